// The WM file transporter: its hooks into the request frame (the res by its URL, the video or
// audio class for the transfer-mode check, the time seek through the ASF file-info reader)
// and its transporter entries.
#include "transport/pmsd_wm_file_transporter.h"

#include <string.h>
#include <strings.h>

#include "transport/pmsd_file_request_frame.h"
#include "transport/pmsd_wm_file_transporter_file_info.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kName = "wm_file";
constexpr const char *kTag = "pmsd_wm_file_transporter";

// Static, so that kFrame can hold its address as a constant.
pmsd_file_request_listeners g_listeners;

// This transporter has no companion files, so side_file is cleared before the lookup; the res is
// chosen by its URL alone.
const pav_didl_object_property *match(const pav_didl_object *object, const char *segment,
                                      pu_bool *side_file) {
    *side_file = false;
    return pmsd_file_request_match_res_url(object, segment);
}

bool is_video(const char *content_type) {
    return content_type != nullptr && strncasecmp(content_type, "video/", 6) == 0;
}

// A type without the "video/" prefix, a null one included, counts as audio.
const char *transfer_mode_class(const char *content_type) {
    return is_video(content_type) ? "object.item.videoItem" : "object.item.audioItem";
}

// Null means no objection. Both conditions are needed: the res must announce time seek and be WMV
// or WMA, otherwise the not-acceptable status is returned.
const char *check_time_seek(const pmsd_file_request_resource *r) {
    const bool seekable = pmsd_file_request_content_type_is(r->content_type, "video", "x-ms-wmv") ||
                          pmsd_file_request_content_type_is(r->content_type, "audio", "x-ms-wma");
    if (!pmsd_file_request_has_time_seek_op(r->content_features) || !seekable) {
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
    pmsd_wm_file_transporter_file_info info;
    pmsd_wm_file_transporter_file_info_init(&info);
    // These three fields must be set before the range call: file_size bounds the walk, is_video
    // picks index or send times, and duration decides whether the end maps to the file's end.
    info.file_size = r->file_size;
    info.is_video = is_video(r->content_type);
    info.duration = r->duration;
    const bool ok = pmsd_wm_file_transporter_file_info_get_range(&info, fd, time, range);
    // The descriptor is closed before the result is looked at, so a failed seek does not leak it.
    pu_file_close(fd);
    if (!ok) pu_log_wv(kTag, "no time seek in %s", r->path);
    return ok;
}

// Its address is a template argument below, so it must be a namespace-scope object with static
// storage.
const pmsd_file_request_frame kFrame = {
    kName, &g_listeners, match, true, transfer_mode_class, check_time_seek, time_seek, nullptr,
};

}  // namespace

pmsd_transporter pmsd_wm_file_transporter_get_query_interface(void) {
    return pmsd_file_request_frame_transporter<&kFrame>();
}
