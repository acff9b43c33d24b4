// The MPEG file transporter: its hooks into the request frame (the res by its URL or its side
// file's URL, the video class for the transfer-mode check, the time-seek qualification and the
// seek by stream type, the Pragma line naming the side file) and its transporter entries.
#include "transport/pmsd_mpeg_file_transporter.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "transport/pmsd_file_request_frame.h"
#include "transport/pmsd_mpeg_file_transporter_ps.h"
#include "transport/pmsd_mpeg_file_transporter_ts.h"
#include "transport/pmsd_mpeg_stream_type.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

// Supplies the callbacks through which the shared file request frame serves MPEG files. One picks
// the res a URL segment names, one fixes the class for the transfer-mode check, and two deal with
// time seek: a gate that turns unsuitable resources away and the seek that works out the byte
// range. They share no state with each other; kFrame ties them together, and the query interface
// is built from its address.
constexpr const char *kName = "mpeg_file";
constexpr const char *kTag = "pmsd_mpeg_file_transporter";

pmsd_file_request_listeners g_listeners;

const char *last_segment(const char *url) {
    const char *slash = url != nullptr ? strrchr(url, '/') : nullptr;
    return slash != nullptr ? slash + 1 : url;
}

// The first res whose URL, or else whose dlna:ifoFileURI, ends in the segment.
const pav_didl_object_property *match(const pav_didl_object *object, const char *segment,
                                      pu_bool *side_file) {
    if (object->properties == nullptr) return nullptr;
    const char *res = pav_didl_element_name_res();
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        // Compares addresses, not text: this relies on a res property carrying the very pointer
        // that pav_didl_element_name_res returns.
        if (p->name != res) continue;
        if (p->value != nullptr && strcmp(last_segment(p->value), segment) == 0) {
            *side_file = false;
            return p;
        }
        const char *ifo = pmsd_file_request_attribute(p, "dlna:ifoFileURI");
        if (ifo != nullptr && strcmp(last_segment(ifo), segment) == 0) {
            *side_file = true;
            return p;
        }
    }
    return nullptr;
}

// MPEG recordings are checked as video whatever class the object has.
const char *transfer_mode_class(const char *) {
    return "object.item.videoItem";
}

// Null lets the request go on; otherwise the result is the status to answer with. Duration and
// bitrate must be nonzero because the seek turns times into byte positions with them.
const char *check_time_seek(const pmsd_file_request_resource *r) {
    const bool mpeg =
        pmsd_file_request_content_type_is(r->content_type, "video", "mpeg") ||
        pmsd_file_request_content_type_is(r->content_type, "video", "vnd.dlna.mpeg-tts");
    if (!pmsd_file_request_has_time_seek_op(r->content_features) || r->duration == 0 ||
        r->bitrate == 0 || !mpeg) {
        return pu_http_status_not_acceptable();
    }
    return nullptr;
}

pu_bool time_seek(const pmsd_file_request_resource *r, pmsd_time_range *time,
                  pu_http_range *range) {
    int fd = -1;
    if (!pu_file_open_read(&fd, r->path)) {
        pu_log_ev(kTag, "cannot open %s", r->path);
        return false;
    }
    // Set before the probe because the warning at the end logs it even when the probe fails.
    pmsd_mpeg_stream_type type = pmsd_mpeg_stream_type_none;
    bool ok = pmsd_mpeg_file_transporter_get_stream_type(fd, r->file_size, &type);
    if (ok) {
        switch (type) {
            case pmsd_mpeg_stream_type_ps_mpeg1:
            case pmsd_mpeg_stream_type_ps_mpeg2:
                ok = pmsd_mpeg_file_transporter_ps_time_seek(range, time, r->bitrate, fd,
                                                             r->file_size);
                break;
            case pmsd_mpeg_stream_type_ts_188:
            case pmsd_mpeg_stream_type_ts_192_zero:
            case pmsd_mpeg_stream_type_ts_192_stamped: {
                // The source belongs to this case: a failed create leaves ok false without calling
                // the seek, and a created one is freed whether or not the seek succeeds.
                pmsd_mpeg_file_transporter_ts_source *source =
                    pmsd_mpeg_file_transporter_ts_file_source_create();
                ok = source != nullptr && pmsd_mpeg_file_transporter_ts_time_seek(
                                              type, range, time, r->bitrate, r->path, source);
                if (source != nullptr) source->free(source);
                break;
            }
            default:
                ok = false;
                break;
        }
    }
    // Every path after a successful open comes through here, which is why the cases set ok instead
    // of returning.
    pu_file_close(fd);
    if (!ok)
        pu_log_wv(kTag, "no time seek in %s (stream type %u)", r->path,
                  static_cast<unsigned>(type));
    return ok;
}

// The initialisers are positional, so their order must follow the fields of
// pmsd_file_request_frame.
const pmsd_file_request_frame kFrame = {
    kName, &g_listeners, match, false, transfer_mode_class, check_time_seek, time_seek, nullptr,
};

}  // namespace

pmsd_transporter pmsd_mpeg_file_transporter_get_query_interface(void) {
    return pmsd_file_request_frame_transporter<&kFrame>();
}
