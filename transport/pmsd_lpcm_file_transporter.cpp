// The LPCM file transporter: its hooks into the request frame (the res among the URI-valued
// properties, the audio class for the transfer-mode check, the byte-rate time seek aligned to
// sample frames) and its transporter entries.
#include "transport/pmsd_lpcm_file_transporter.h"

#include <string.h>
#include <strings.h>

#include "av/pav_didl_name.h"
#include "transport/pmsd_file_request_frame.h"
#include "util/pu_str.h"

namespace {

// Supplies the hooks through which a shared request frame serves raw PCM files: finding the
// requested res, naming the transfer class, and checking and converting time seeks. kFrame binds
// them to the listeners, and the query interface wraps that frame as a transporter. Both time-seek
// hooks read the channel count from the content type, because it sets the frame size that byte
// offsets must respect.
constexpr const char *kName = "lpcm_file";
constexpr uint64_t kBytesPerSample = 2;

pmsd_file_request_listeners g_listeners;

const char *last_segment(const char *url) {
    const char *slash = url != nullptr ? strrchr(url, '/') : nullptr;
    return slash != nullptr ? slash + 1 : url;
}

// The first URI-valued property ending in the segment, when it is a res.
const pav_didl_object_property *match(const pav_didl_object *object, const char *segment,
                                      pu_bool *side_file) {
    *side_file = false;
    if (object->properties == nullptr) return nullptr;
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        if (p->name == nullptr || p->value == nullptr ||
            pav_didl_get_element_value_type(p->name) != PAV_DIDL_VALUE_TYPE_URI ||
            strcmp(last_segment(p->value), segment) != 0) {
            continue;
        }
        // The search ends here even when the property is no res, so a later res with the same last
        // segment is not considered. Names are compared by address, not by text.
        return p->name == pav_didl_element_name_res() ? p : nullptr;
    }
    return nullptr;
}

const char *transfer_mode_class(const char *) {
    return "object.item.audioItem";
}

// The decimal value of the content type's parameter, false when it has none.
bool decimal_parameter(const char *content_type, const char *name, uint32_t *out) {
    const char *value = pmsd_lpcm_file_transporter_get_mime_parameter(content_type, name);
    if (value == nullptr) return false;
    const size_t n = pu_str_scan_uint32(value, out);
    // The number must fill the whole value: "2" and "2;rate=44100" pass, "2 ;" does not.
    return n > 0 && (value[n] == '\0' || value[n] == ';');
}

const char *check_time_seek(const pmsd_file_request_resource *r) {
    if (!pmsd_file_request_has_time_seek_op(r->content_features) ||
        !pmsd_file_request_content_type_is(r->content_type, "audio", "L16")) {
        return pu_http_status_not_acceptable();
    }
    uint32_t rate = 0;
    uint32_t channels = 0;
    if (!decimal_parameter(r->content_type, "rate", &rate) ||
        !decimal_parameter(r->content_type, "channels", &channels) || channels == 0) {
        return pu_http_status_internal_server_error();
    }
    return nullptr;
}

pu_bool time_seek(const pmsd_file_request_resource *r, pmsd_time_range *time,
                  pu_http_range *range) {
    uint32_t channels = 0;
    // Zero channels would make the frame size zero, and the remainders below would divide by it.
    if (!decimal_parameter(r->content_type, "channels", &channels) || channels == 0) return false;
    const uint64_t frame = channels * kBytesPerSample;
    const uint64_t size = r->file_size;
    // With 2 channels and 176400 bytes per second, 3 ms gives byte 529, lowered to 528; an end of
    // 5 ms gives 882, raised to 884.
    uint64_t start = static_cast<uint64_t>(time->start) * r->bitrate / 1000;
    start -= start % frame;
    uint64_t end = size;
    if (time->end != time->duration) {
        end = static_cast<uint64_t>(time->end) * r->bitrate / 1000;
        if (end % frame != 0) end += frame - end % frame;
    }
    // Clamping comes after the alignment, since rounding the end up can pass the file's end. A
    // start beyond the file yields an empty range at its end, so the length below cannot wrap.
    if (start > size) start = size;
    if (end > size) end = size;
    if (end < start) end = start;
    *range = {start, end - start, size};
    return true;
}

const pmsd_file_request_frame kFrame = {
    kName, &g_listeners, match, true, transfer_mode_class, check_time_seek, time_seek, nullptr,
};

}  // namespace

pmsd_transporter pmsd_lpcm_file_transporter_get_query_interface(void) {
    return pmsd_file_request_frame_transporter<&kFrame>();
}

const char *pmsd_lpcm_file_transporter_get_mime_parameter(const char *mime, const char *name) {
    if (mime == nullptr || name == nullptr || *name == '\0') return nullptr;
    const size_t n = strlen(name);
    for (const char *p = mime; *p != '\0'; ++p) {
        // A match of n characters proves that p[n] is still within the string. The result points
        // into mime and runs on past any ';', so callers must find the value's end themselves.
        if (strncasecmp(p, name, n) == 0 && p[n] == '=') return p + n + 1;
    }
    return nullptr;
}
