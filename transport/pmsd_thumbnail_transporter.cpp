// The thumbnail transporter (see transport/pmsd_thumbnail_transporter.h): its hooks into the
// picture request sequence and its entries.
#include "transport/pmsd_thumbnail_transporter.h"

#include <mutex>
#include <string>

#include "media/pmedia_extract_source.h"
#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_param.h"
#include "transport/pmsd_picture_transport_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_log.h"

namespace {

// Turns the picture embedded in a media file into the body of an HTTP answer, through hooks that
// the shared picture sequence calls. entry_init clears the decoder and extractor pointers, the
// setters fill them in, and entry_start refuses while either is missing. For a request, prepare
// checks the parameters in the matched property's query; produce reads them again, pulls the
// picture out of the source file and either transcodes it to JPEG or copies its bytes into the
// sink. One mutex guards the pointers and is not held while a picture is made.
const char kTag[] = "pmsd_thumbnail_transporter";
const char kName[] = "thumbnail";

pmsd_picture_transport_state g_state;

// The lock covers reading and replacing the two pointers, not the use of the lists behind them, so
// the lists have to stay valid while a picture is being made.
struct settings {
    std::mutex lock;
    pmedia_image_decoder_factory_list *selector = nullptr;
    const pmedia_extractor_list *extractors = nullptr;
};

settings &module() {
    static settings s;
    return s;
}

// Ties the array's free to scope, so the early returns in prepare and produce need no cleanup;
// copying is deleted because two owners would free the same array.
class params {
public:
    params() { pu_str_array_init(&p_); }
    ~params() { pu_str_array_free(&p_); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    pu_param *get() { return &p_; }

private:
    pu_param p_;
};

// Goes by the type of the answer, not of the embedded picture: a PNG cover served as image/jpeg is
// transcoded, and so is a picture that is a JPEG already.
bool is_jpeg(const pmsd_picture_transport_job *job) {
    const char *type = job->content_type.c_str();
    return pu_mime_type_major_equal(type, "image") && pu_mime_type_sub_equal(type, "jpeg");
}

// The picture's parameters from the query of the stored property the request matched; false
// when they do not read or name a side outside 1 to the largest one.
bool read_parameters(const pmsd_picture_transport_job *job, pu_param *out) {
    const std::string uri = "/p?" + job->query;
    if (!pmedia_param_parse_query(uri.c_str(), out)) return false;
    const char *resolution = pu_param_get_value_by_name(out, pmedia_param_name_resolution());
    uint32_t width = 0;
    uint32_t height = 0;
    // A missing resolution passes here, since an unchanged copy needs none; 4096x4096 passes and
    // 4097x100 does not.
    return resolution == nullptr ||
           pmsd_picture_transport_scan_size(resolution, PMSD_THUMBNAIL_TRANSPORTER_MAX_SIDE, &width,
                                            &height);
}

// The tag keeps the results of one source file apart: tag I5 gives I5.jpg for image/jpeg, and a
// type outside the four listed gives plain I5.
bool variant(const pmsd_picture_transport_job *job, std::string *out) {
    const char *type = job->content_type.c_str();
    const char *extension = "";
    if (pu_mime_type_major_equal(type, "image")) {
        if (pu_mime_type_sub_equal(type, "jpeg")) extension = ".jpg";
        if (pu_mime_type_sub_equal(type, "png")) extension = ".png";
        if (pu_mime_type_sub_equal(type, "bmp")) extension = ".bmp";
        if (pu_mime_type_sub_equal(type, "gif")) extension = ".gif";
    }
    *out = job->tag + extension;
    return true;
}

// Checks the parameters before the head; a JPEG without a size still gets its head and then
// fails in produce.
bool prepare(pmsd_picture_transport_job *job) {
    params p;
    if (read_parameters(job, p.get())) return true;
    pu_log_wv(kTag, "unusable picture parameters for %s", job->path.c_str());
    return false;
}

// The extracted picture's bytes unchanged, then the end of the sink.
bool copy_picture(pmedia_source *source, pmedia_sink *sink, uint64_t *bytes) {
    uint64_t size = 0;
    if (!source->open(source)) return false;
    bool ok = source->get_size(source, &size);
    uint8_t piece[PMSD_THUMBNAIL_TRANSPORTER_BUFFER_SIZE];
    // The loop runs to the announced size, so a read of nothing before that is a failure and not
    // the end: 5000 bytes are read as 2048, 2048 and 904 if no read falls short. *bytes must be
    // zero on entry, since it is the position too.
    while (ok && *bytes < size) {
        const uint64_t left = size - *bytes;
        const uint32_t want = left < sizeof piece ? static_cast<uint32_t>(left) : sizeof piece;
        uint32_t n = 0;
        ok = source->read(source, piece, want, &n) && n > 0;
        // The sink may take less than it is offered, so the rest of the piece is offered again; a
        // write that takes nothing ends the copy instead of looping forever.
        for (uint32_t done = 0; ok && done < n;) {
            uint32_t written = 0;
            ok = sink->write(sink, piece + done, n - done, &written) && written > 0;
            done += written;
            *bytes += written;
        }
    }
    source->close(source);
    // A failed copy skips the flush, so a cut-off picture is not ended like a whole one.
    return ok && sink->flush(sink);
}

// A JPEG of the "resolution" size from the picture's own format, or the picture unchanged.
bool produce(pmsd_picture_transport_job *job, pmedia_sink *sink, uint64_t *bytes) {
    *bytes = 0;
    params p;
    pmedia_image_decoder_factory_list *selector = nullptr;
    const pmedia_extractor_list *extractors = nullptr;
    {
        settings &s = module();
        std::lock_guard guard(s.lock);
        selector = s.selector;
        extractors = s.extractors;
    }
    if (extractors == nullptr || !read_parameters(job, p.get())) return false;
    pmedia_source *source = pmedia_extract_source_create(extractors, p.get(), job->path.c_str());
    if (source == nullptr) return false;
    if (!is_jpeg(job)) {
        const bool ok = copy_picture(source, sink, bytes);
        source->free(source);
        return ok;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    pmedia_image_decoder *decoder =
        selector != nullptr
            ? pmedia_image_decoder_factory_list_create_for_thumbnail(selector, p.get())
            : nullptr;
    pmedia_image_encoder *encoder = pmedia_jpeg_encoder_create();
    pmedia_image_transcoder *transcoder = pmedia_image_transcoder_create();
    bool ok = decoder != nullptr && encoder != nullptr && transcoder != nullptr &&
              pmedia_param_get_resolution(p.get(), &width, &height);
    if (ok) {
        pmedia_image_transcoder_set_decoder(transcoder, decoder);
        pmedia_image_transcoder_set_encoder(transcoder, encoder);
        pmedia_image_transcoder_set_source(transcoder, source);
        pmedia_image_transcoder_set_sink(transcoder, sink);
        pmedia_image_transcoder_set_width(transcoder, width);
        pmedia_image_transcoder_set_height(transcoder, height);
        ok = pmedia_image_transcoder_transcode(transcoder);
        *bytes = pmedia_image_transcoder_get_output_size(transcoder);
    }
    // The transcoder goes first because it was given the other objects, which are freed here on
    // success and failure alike; the sink stays the caller's.
    pmedia_image_transcoder_free(transcoder);
    if (encoder != nullptr) encoder->free(encoder);
    if (decoder != nullptr) decoder->free(decoder);
    source->free(source);
    return ok;
}

const pmsd_picture_transport_frame kFrame = {
    kName,
    kTag,
    &g_state,
    variant,
    prepare,
    produce,
    PMSD_THUMBNAIL_TRANSPORTER_BUFFER_SIZE,
    PMSD_THUMBNAIL_TRANSPORTER_BUFFER_SIZE,
    nullptr,
    "Failed to create cache data. Try to send it by real-time transcoding.",
};

// --- Entries ----------------------------------------------------------------------------------

pu_bool entry_init() {
    {
        settings &s = module();
        std::lock_guard guard(s.lock);
        s.selector = nullptr;
        s.extractors = nullptr;
    }
    return pmsd_picture_transport_init(&kFrame);
}

pu_bool entry_start() {
    {
        settings &s = module();
        std::lock_guard guard(s.lock);
        if (s.selector == nullptr || s.extractors == nullptr) {
            pu_log_e(kTag, "cannot start without the image decoders and the media extractors");
            return false;
        }
    }
    return pmsd_picture_transport_start(&kFrame);
}

}  // namespace

// The frame's address is a template argument, so the returned function is bound to this
// transporter at compile time and needs no context pointer.
pmsd_transporter pmsd_thumbnail_transporter_get_query_interface(void) {
    return pmsd_picture_transporter<&kFrame, entry_init, entry_start>::query_interface;
}

// The pointer is stored as given, so passing null makes the next start fail.
pu_bool pmsd_thumbnail_transporter_set_image_decoder_selector(
    pmedia_image_decoder_factory_list *selector) {
    settings &s = module();
    std::lock_guard guard(s.lock);
    s.selector = selector;
    return true;
}

pu_bool pmsd_thumbnail_transporter_set_extractor_list(const pmedia_extractor_list *list) {
    settings &s = module();
    std::lock_guard guard(s.lock);
    s.extractors = list;
    return true;
}
