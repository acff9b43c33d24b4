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

pmsd_file_request_listeners g_listeners;

const pav_didl_object_property *match(const pav_didl_object *object, const char *segment,
                                      pu_bool *side_file) {
    *side_file = false;
    return pmsd_file_request_match_res_url(object, segment);
}

bool is_video(const char *content_type) {
    return content_type != nullptr && strncasecmp(content_type, "video/", 6) == 0;
}

const char *transfer_mode_class(const char *content_type) {
    return is_video(content_type) ? "object.item.videoItem" : "object.item.audioItem";
}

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
    info.file_size = r->file_size;
    info.is_video = is_video(r->content_type);
    info.duration = r->duration;
    const bool ok = pmsd_wm_file_transporter_file_info_get_range(&info, fd, time, range);
    pu_file_close(fd);
    if (!ok) pu_log_wv(kTag, "no time seek in %s", r->path);
    return ok;
}

const pmsd_file_request_frame kFrame = {
    kName, &g_listeners, match, true, transfer_mode_class, check_time_seek, time_seek, nullptr,
};

pu_bool entry_init() {
    g_listeners = {};
    return true;
}

pu_bool entry_start() {
    return true;
}

void entry_nothing() {}

const char *entry_name() {
    return kName;
}

pu_bool entry_transport(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                        const char *didl) {
    return pmsd_file_request_frame_serve(&kFrame, context, request, didl);
}

pu_bool entry_enable_thread(pupnp_dvc_context *, pupnp_dvc_service_http_request *, const char *) {
    return false;
}

pu_bool entry_set_pre(pmsd_transport_event_listener listener, void *user) {
    g_listeners.pre = listener;
    g_listeners.pre_user = user;
    return true;
}

pu_bool entry_set_post(pmsd_transport_event_listener listener, void *user) {
    g_listeners.post = listener;
    g_listeners.post_user = user;
    return true;
}

pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    const struct {
        const char *name;
        pupnp_function function;
    } kTable[] = {
        {pmsd_transporter_interface_name_init(), f(entry_init)},
        {pmsd_transporter_interface_name_start(), f(entry_start)},
        {pmsd_transporter_interface_name_stop(), f(entry_nothing)},
        {pmsd_transporter_interface_name_free(), f(entry_nothing)},
        {pmsd_transporter_interface_name_get_transporter_name(), f(entry_name)},
        {pmsd_transporter_interface_name_transport(), f(entry_transport)},
        {pmsd_transporter_interface_name_enable_thread(), f(entry_enable_thread)},
        {pmsd_transporter_interface_name_set_pre_transport_event_listener(), f(entry_set_pre)},
        {pmsd_transporter_interface_name_set_post_transport_event_listener(), f(entry_set_post)},
    };
    for (const auto &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

}  // namespace

pmsd_transporter pmsd_wm_file_transporter_get_query_interface(void) {
    return query_interface;
}
