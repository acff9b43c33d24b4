// The JPEG transporter (see transport/pmsd_jpeg_transporter.h): its hooks into the picture
// request sequence and its entries.
#include "transport/pmsd_jpeg_transporter.h"

#include <string.h>
#include <strings.h>

#include <mutex>

#include "av/pav_didl_name.h"
#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_jpeg_info.h"
#include "transport/pmsd_picture_transport_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

const char kTag[] = "pmsd_jpeg_transporter";
const char kName[] = "jpeg";

pmsd_picture_transport_state g_state;
std::mutex g_selector_lock;
pmedia_image_decoder_factory_list *g_selector = nullptr;

pmedia_image_decoder_factory_list *selector() {
    std::lock_guard guard(g_selector_lock);
    return g_selector;
}

const char *extension(const std::string &path) {
    const char *slash = strrchr(path.c_str(), '/');
    const char *dot = strrchr(slash != nullptr ? slash : path.c_str(), '.');
    return dot != nullptr ? dot + 1 : "";
}

// Cover art by its file's extension, a res by the original picture's type.
pmedia_image_decoder *create_decoder(const pmsd_picture_transport_job &job) {
    pmedia_image_decoder_factory_list *list = selector();
    if (list == nullptr) return nullptr;
    if (job.album_art)
        return pmedia_image_decoder_factory_list_create_decoder_by_extension(list,
                                                                             extension(job.path));
    if (job.source_mime.empty()) return nullptr;
    return pmedia_image_decoder_factory_list_create_decoder(list, job.source_mime.c_str());
}

bool source_is_jpeg(const pmsd_picture_transport_job &job) {
    if (job.album_art) {
        const char *ext = extension(job.path);
        return strcasecmp(ext, "jpg") == 0 || strcasecmp(ext, "jpeg") == 0;
    }
    return strncasecmp(job.source_mime.c_str(), "image/jpeg", 10) == 0 &&
           (job.source_mime[10] == '\0' || job.source_mime[10] == ';');
}

pmedia_source *file_source(const std::string &path) {
    pmedia_source *source = pmedia_file_source_create();
    if (source != nullptr && !pmedia_file_source_set_path(source, path.c_str())) {
        source->free(source);
        return nullptr;
    }
    return source;
}

// The source's Exif orientation on the encoder, in the small block transcoded pictures carry.
bool keep_orientation(const std::string &path, pmedia_image_encoder *encoder) {
    pmedia_source *source = file_source(path);
    if (source == nullptr) return false;
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    bool ok = pmedia_jpeg_info_parse(&info, source, false);
    if (ok) {
        uint8_t *data = nullptr;
        uint32_t length = 0;
        ok = pmedia_jpeg_exif_build(&info, &data, &length) &&
             pmedia_jpeg_encoder_set_exif(encoder, data, length);
        pu_alloc_free(data);
    }
    pmedia_jpeg_info_free(&info);
    source->free(source);
    return ok;
}

bool variant(const pmsd_picture_transport_job *job, std::string *out) {
    *out = job->tag + ".jpg";
    return true;
}

// The target: the res's resolution, or cover art fitted into the thumbnail box.
bool prepare(pmsd_picture_transport_job *job) {
    if (!job->album_art) {
        const char *resolution = pav_didl_object_attribute_array_get_value(
            job->property->attributes, pav_didl_get_attribute_name("resolution"));
        if (pmsd_picture_transport_scan_size(resolution, PMSD_JPEG_TRANSPORTER_MAX_SIDE,
                                             &job->width, &job->height)) {
            return true;
        }
        pu_log_wv(kTag, "no usable resolution for %s", job->path.c_str());
        return false;
    }
    pmedia_image_decoder *decoder = create_decoder(*job);
    pmedia_source *source = file_source(job->path);
    uint32_t width = 0;
    uint32_t height = 0;
    const bool ok =
        decoder != nullptr && source != nullptr && decoder->set_source(decoder, source) &&
        decoder->get_size(decoder, &width, &height) &&
        pmsd_jpeg_transporter_fit_size(width, height, PMSD_JPEG_TRANSPORTER_ALBUM_ART_SIDE,
                                       PMSD_JPEG_TRANSPORTER_ALBUM_ART_SIDE, &job->width,
                                       &job->height);
    if (decoder != nullptr) decoder->free(decoder);
    if (source != nullptr) source->free(source);
    if (!ok) pu_log_wv(kTag, "cannot size the cover art %s", job->path.c_str());
    return ok;
}

bool produce(pmsd_picture_transport_job *job, pmedia_sink *sink, uint64_t *bytes) {
    pmedia_image_decoder *decoder = create_decoder(*job);
    pmedia_image_encoder *encoder = pmedia_jpeg_encoder_create();
    pmedia_source *source = file_source(job->path);
    pmedia_image_transcoder *transcoder = pmedia_image_transcoder_create();
    bool ok = decoder != nullptr && encoder != nullptr && source != nullptr &&
              transcoder != nullptr &&
              (!source_is_jpeg(*job) || keep_orientation(job->path, encoder));
    if (ok) {
        pmedia_image_transcoder_set_decoder(transcoder, decoder);
        pmedia_image_transcoder_set_encoder(transcoder, encoder);
        pmedia_image_transcoder_set_source(transcoder, source);
        pmedia_image_transcoder_set_sink(transcoder, sink);
        pmedia_image_transcoder_set_width(transcoder, job->width);
        pmedia_image_transcoder_set_height(transcoder, job->height);
        ok = pmedia_image_transcoder_transcode(transcoder);
        *bytes = pmedia_image_transcoder_get_output_size(transcoder);
    }
    pmedia_image_transcoder_free(transcoder);
    if (source != nullptr) source->free(source);
    if (encoder != nullptr) encoder->free(encoder);
    if (decoder != nullptr) decoder->free(decoder);
    return ok;
}

const pmsd_picture_transport_frame kFrame = {
    kName,
    kTag,
    &g_state,
    variant,
    prepare,
    produce,
    PMSD_JPEG_TRANSPORTER_REALTIME_BUFFER_SIZE,
    PMSD_JPEG_TRANSPORTER_CACHED_BUFFER_SIZE,
    "jpeg !!!!!!!!!!!!!!",
    "failed to cache transcoded resource. try to send it by real-time transcoding.",
};

// --- Entries ----------------------------------------------------------------------------------

pu_bool entry_init() {
    pmsd_jpeg_transporter_set_image_decoder_selector(nullptr);
    return pmsd_picture_transport_init(&kFrame);
}

pu_bool entry_start() {
    return pmsd_picture_transport_start(&kFrame);
}

}  // namespace

pmsd_transporter pmsd_jpeg_transporter_get_query_interface(void) {
    return pmsd_picture_transporter<&kFrame, entry_init, entry_start>::query_interface;
}

pu_bool pmsd_jpeg_transporter_set_image_decoder_selector(pmedia_image_decoder_factory_list *list) {
    std::lock_guard guard(g_selector_lock);
    g_selector = list;
    return true;
}
