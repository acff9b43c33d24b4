// Transporter interface names, the shared response header builder and the transfer-mode check.
#include "transport/pmsd_transporter.h"

#include <string.h>

#include <string>

#include "av/pav_didl_object.h"
#include "av/pav_dlna.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

// Gives transporters three shared pieces: lookup of their entries by interface name, building and
// sending the response headers, and deciding whether a DLNA transfer mode is acceptable. The code
// keeps no state of its own between calls. The mode check reads the resource's DLNA field and may
// fill in the mode; the header builder takes a mode and such a field too, so a transporter can
// pass the checked mode on. The builder adds its lines to the caller's list and sends the block
// only after every step before it has succeeded.
#define INTERFACE_NAME(getter)                                   \
    const char *pmsd_transporter_interface_name_##getter(void) { \
        return "pmsd_transporter_" #getter;                      \
    }
// Each use defines one getter; this one is pmsd_transporter_interface_name_init and returns
// "pmsd_transporter_init". A new interface also needs a row in the table of
// pmsd_transporter_entry, or its name finds nothing.
INTERFACE_NAME(init)
INTERFACE_NAME(start)
INTERFACE_NAME(stop)
INTERFACE_NAME(free)
INTERFACE_NAME(get_transporter_name)
INTERFACE_NAME(enable_cache)
INTERFACE_NAME(transport)
INTERFACE_NAME(enable_thread)
INTERFACE_NAME(set_pre_transport_event_listener)
INTERFACE_NAME(set_post_transport_event_listener)
INTERFACE_NAME(set_parameters)
INTERFACE_NAME(set_parameter)
INTERFACE_NAME(get_parameter)
INTERFACE_NAME(get_parameter2)
INTERFACE_NAME(set_upnp)
#undef INTERFACE_NAME

pupnp_function pmsd_transporter_entry(const pmsd_transporter_entries *entries, const char *name) {
    if (entries == nullptr || name == nullptr) return nullptr;
    // Entries of different signatures share one table through this cast, so a caller must cast the
    // result back to the entry's own type before calling it.
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    const struct {
        const char *name;
        pupnp_function function;
    } table[] = {
        {pmsd_transporter_interface_name_init(), f(entries->init)},
        {pmsd_transporter_interface_name_start(), f(entries->start)},
        {pmsd_transporter_interface_name_stop(), f(entries->stop)},
        {pmsd_transporter_interface_name_free(), f(entries->free)},
        {pmsd_transporter_interface_name_get_transporter_name(), f(entries->get_transporter_name)},
        {pmsd_transporter_interface_name_enable_cache(), f(entries->enable_cache)},
        {pmsd_transporter_interface_name_transport(), f(entries->transport)},
        {pmsd_transporter_interface_name_enable_thread(), f(entries->enable_thread)},
        {pmsd_transporter_interface_name_set_pre_transport_event_listener(),
         f(entries->set_pre_transport_event_listener)},
        {pmsd_transporter_interface_name_set_post_transport_event_listener(),
         f(entries->set_post_transport_event_listener)},
        {pmsd_transporter_interface_name_set_parameters(), f(entries->set_parameters)},
        {pmsd_transporter_interface_name_set_parameter(), f(entries->set_parameter)},
        {pmsd_transporter_interface_name_get_parameter(), f(entries->get_parameter)},
        {pmsd_transporter_interface_name_get_parameter2(), f(entries->get_parameter2)},
        {pmsd_transporter_interface_name_set_upnp(), f(entries->set_upnp)},
    };
    for (const auto &e : table) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

namespace {

// Bits of DLNA.ORG_FLAGS.
constexpr int32_t kFlagTransferStreaming = 24;
constexpr int32_t kFlagTransferInteractive = 23;
constexpr int32_t kFlagTransferBackground = 22;
// The three transfer bits above count only when this one is set; otherwise the object class
// decides.
constexpr int32_t kFlagDlnaV15 = 20;

bool has_header(const pu_str_array *headers, const char *name) {
    return pu_http_header_find(headers, name) < pu_array_count(&headers->list);
}

// Vary and contentfeatures.dlna.org from the fourth field.
bool add_content_features(pu_str_array *headers, const char *features) {
    bool time_seek = false;
    bool play_speed = false;
    const char *p = features;
    // Walks the fields between semicolons. In "DLNA.ORG_PN=X;DLNA.ORG_OP=10" the first field has
    // 13 characters, so p moves on by 13 and then past the semicolon to the second.
    while (*p != '\0') {
        const char *end = strchr(p, ';');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        const std::string field(p, n);
        // The prefix has 12 characters, so field[12] is the first digit of the value: "10" and
        // "11" turn time seek on, "01" does not. The size test leaves out a field with an empty
        // value.
        if (field.rfind("DLNA.ORG_OP=", 0) == 0 && field.size() > 12 && field[12] == '1') {
            time_seek = true;
        } else if (field.rfind("DLNA.ORG_PS=", 0) == 0) {
            play_speed = true;
        }
        p += n;
        if (*p == ';') ++p;
    }
    // The answer can differ with these request headers, which Vary tells to caches; with both set,
    // the value is the two names joined by a comma.
    if (time_seek || play_speed) {
        std::string vary;
        if (time_seek) vary = pav_http_header_time_seek_range();
        if (play_speed) {
            if (!vary.empty()) vary += ',';
            vary += pav_http_header_play_speed();
        }
        if (!pu_http_header_set_str(headers, "Vary", vary.c_str(), false)) return false;
    }
    return pu_http_header_set_str(headers, pav_http_header_content_features(), features, false);
}

// Pragma and Cache-Control next to a time-seek or play-speed answer.
bool add_no_cache(pu_str_array *headers, bool version_1_0) {
    // Looks at the response lines gathered so far, so a seek or speed line must already be in the
    // list when this runs.
    if (!has_header(headers, pav_http_header_time_seek_range()) &&
        !has_header(headers, pav_http_header_play_speed())) {
        return true;
    }
    const char *old = pu_http_header_get_value2(headers, "Pragma");
    std::string pragma = "no-cache";
    if (old != nullptr && *old != '\0') {
        // A position below the length means found. An old value that already holds no-cache is
        // kept as it is, while an old "x" becomes "no-cache,x".
        if (pu_str_case_find(old, "no-cache") < strlen(old)) {
            pragma = old;
        } else {
            pragma += ',';
            pragma += old;
        }
    }
    if (!pu_http_header_set_str(headers, "Pragma", pragma.c_str(), true)) return false;
    return version_1_0 || pu_http_header_set_str(headers, "Cache-Control", "no-cache", false);
}

// A null class counts as neither, which makes interactive the default mode when the flags do not
// decide.
bool is_audio_or_video(const char *upnp_class) {
    return upnp_class != nullptr &&
           (pav_didl_class_is_derived_from(upnp_class, "object.item.audioItem") ||
            pav_didl_class_is_derived_from(upnp_class, "object.item.videoItem"));
}

}  // namespace

pu_bool pmsd_transporter_write_response_header(pupnp_dvc_context *context, const char *content_type,
                                               const char *content_features, int32_t mtime,
                                               const char *last_modified_text,
                                               uint64_t content_length, int32_t transfer_mode,
                                               pu_bool chunked, pu_str_array *headers,
                                               pu_uchar_array *scratch) {
    (void)scratch;
    if (context == nullptr || content_type == nullptr || headers == nullptr) return false;
    pu_http_server *server = pupnp_dvc_context_get_http_server(context);
    const bool version_1_0 = server != nullptr && pu_http_server_is_request_version_1_0(server);
    if (!pupnp_dvc_service_set_common_response_header(context, headers)) return false;
    if (last_modified_text != nullptr) {
        const int64_t now = pu_time_sec(nullptr);
        // Widening to 64 bits first keeps the addition from overflowing. With mtime 1000 the line
        // is left out at 1005 and sent from 1006 on; an mtime in the future leaves it out as well.
        if (static_cast<int64_t>(mtime) + 5 < now &&
            !pu_http_header_set_str(headers, "Last-Modified", last_modified_text, false)) {
            return false;
        }
    }
    if (!pu_http_header_set_str(headers, "Content-Type", content_type, false)) return false;
    // A chunked answer ignores content_length. Otherwise a length of 0 is still sent, since only
    // the unknown marker suppresses the line.
    if (chunked) {
        if (!version_1_0 && !pu_http_header_set_str(headers, "Transfer-Encoding", "chunked", false))
            return false;
    } else if (content_length != PMSD_TRANSPORTER_LENGTH_UNKNOWN &&
               !pu_http_header_set_uint64(headers, "Content-Length", content_length, false)) {
        return false;
    }
    // A mode outside these bounds adds no line and is not an error.
    if (transfer_mode >= PAV_TRANSFER_MODE_STREAMING &&
        transfer_mode <= PAV_TRANSFER_MODE_BACKGROUND &&
        !pav_http_header_set_transfer_mode(headers, transfer_mode)) {
        return false;
    }
    if (content_features != nullptr && !add_content_features(headers, content_features)) {
        return false;
    }
    if (!add_no_cache(headers, version_1_0)) return false;
    return pupnp_dvc_service_write_header(context, headers) &&
           pupnp_dvc_service_flush_output(context);
}

pu_bool pmsd_transporter_check_transfer_mode(const char *content_features, const char *upnp_class,
                                             int32_t *mode, const char **status_out) {
    if (content_features == nullptr || mode == nullptr) return false;
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    if (!pav_dlna_params_parse(&params, content_features)) {
        pav_dlna_params_free(&params);
        return false;
    }
    // The switch below reads flags again after this lookup in params, so params is freed only once
    // the switch is done.
    const char *flags =
        pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_flags());
    const bool by_flags = flags != nullptr && pav_dlna_flags_is_set(flags, kFlagDlnaV15);
    const bool av = is_audio_or_video(upnp_class);
    bool allowed = true;
    auto flag = [flags](int32_t bit) { return pav_dlna_flags_is_set(flags, bit) != 0; };
    switch (*mode) {
        case PAV_TRANSFER_MODE_STREAMING:
            // Without usable flags, streaming is for audio and video, interactive is for the rest,
            // and background is open to both. An image requested as streaming is then refused.
            allowed = by_flags ? flag(kFlagTransferStreaming) : av;
            break;
        case PAV_TRANSFER_MODE_INTERACTIVE:
            allowed = by_flags ? flag(kFlagTransferInteractive) : !av;
            break;
        case PAV_TRANSFER_MODE_BACKGROUND:
            allowed = by_flags ? flag(kFlagTransferBackground) : true;
            break;
        default:
            // A mode that is none of the three above is replaced here and never refused.
            // Background is not chosen on the client's behalf: if neither the streaming nor the
            // interactive bit is set, the mode becomes none.
            if (by_flags) {
                *mode = flag(kFlagTransferStreaming)     ? PAV_TRANSFER_MODE_STREAMING
                        : flag(kFlagTransferInteractive) ? PAV_TRANSFER_MODE_INTERACTIVE
                                                         : PAV_TRANSFER_MODE_NONE;
            } else {
                *mode = av ? PAV_TRANSFER_MODE_STREAMING : PAV_TRANSFER_MODE_INTERACTIVE;
            }
            break;
    }
    pav_dlna_params_free(&params);
    if (!allowed && status_out != nullptr) *status_out = pu_http_status_not_acceptable();
    return allowed;
}
