// DLNA protocolInfo, flag and header texts. The flag texts are edited in place: a set reads
// the 8 leading hex digits into a 32-bit number, changes one bit, and writes the 8 digits back
// in lower case, leaving the rest of the text as it was.
#include "av/pav_dlna.h"

#include <string.h>

#include "util/http/pu_http_header.h"
#include "util/pu_npt.h"
#include "util/pu_str.h"

namespace {

// The parameter parse compares names byte for byte, so its length rules apply only to names
// spelled in exactly this case.
const char k_org_pn[] = "DLNA.ORG_PN";
const char k_org_op[] = "DLNA.ORG_OP";
const char k_org_ps[] = "DLNA.ORG_PS";
const char k_org_ci[] = "DLNA.ORG_CI";
const char k_org_flags[] = "DLNA.ORG_FLAGS";
const char k_org_maxsp[] = "DLNA.ORG_MAXSP";

const char k_get_content_features[] = "getcontentfeatures.dlna.org";
const char k_content_features[] = "contentfeatures.dlna.org";
const char k_time_seek_range[] = "timeseekrange.dlna.org";
const char k_play_speed[] = "playspeed.dlna.org";
const char k_real_time_info[] = "realtimeinfo.dlna.org";
const char k_transfer_mode[] = "transfermode.dlna.org";

// The index is the mode number minus 1: the scan returns i + 1 and the setter reads entry mode -
// 1, so the order must follow the PAV_TRANSFER_MODE_ numbers.
const char *const k_transfer_mode_names[] = {"Streaming", "Interactive", "Background"};

// This needs its own test: taken modulo 256, -1 would become 255, give the mask 0, and let a set
// succeed without doing anything.
constexpr int32_t k_no_bit = -1;

// Reads exactly 8 hex digits at text into *value; the 9th character is not looked at.
bool read_hex8(const char *text, uint32_t *value) {
    // Eight shifts by 4 bits fill the 32 bits exactly, so nothing overflows: "0000001F" gives 31.
    // A text shorter than 8 characters stops at its NUL, which is no hex digit, and *value is
    // written only on success.
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (!pu_uchar_is_hex(c)) return false;
        v = (v << 4) | pu_uchar_hex_to_uint8(c);
    }
    *value = v;
    return true;
}

// Callers run read_hex8 on the same text first, which proves that 8 characters are there to
// overwrite. No NUL may be added: in a flags text the next character is the first reserved digit.
void write_hex8(char *text, uint32_t value) {
    pu_str_fmt_0xint32(text, value, 8);
}

// The mask of a bit number: taken modulo 256, and 0 for numbers that lie past the 32 bits.
uint32_t bit_mask(int32_t bit) {
    // Bit 24 gives 0x01000000, 256 wraps to bit 0 and gives 1, and 32 gives 0. The comparison also
    // keeps the shift below 32, since shifting a 32-bit value by its width or more is undefined in
    // C++.
    uint32_t n = static_cast<uint32_t>(bit) & 0xffu;
    return n < 32 ? (UINT32_C(1) << n) : 0;
}

// The count test makes a list that was only initialised, reset or emptied by a failed parse answer
// NULL instead of being indexed.
const char *get_field(const pav_protocol_info *info, uint32_t index) {
    if (info == nullptr || pu_array_count(&info->list) != 4) return nullptr;
    return pu_str_array_get_pos(info, index);
}

bool cat_npt(pu_uchar_array *buffer, uint32_t msec) {
    char text[PU_NPT_SEC_FMT_MAX];
    size_t n = pu_npt_sec_fmt(text, msec);
    return pu_array_catn(buffer, text, static_cast<uint32_t>(n));
}

// The header builders ignore the results of their single appends and ask here once at their end.
bool buffer_ok(const pu_uchar_array *buffer) {
    return buffer->failed == 0;
}

const char *skip_blanks(const char *p) {
    return p + pu_str_skip_space(p);
}

// A time in the seconds form or, failing that, in the H:MM:SS form; NULL when neither reads.
const char *scan_npt_time(const char *p, uint32_t *msec) {
    // The order relies on the seconds scan giving 0 for an H:MM:SS text. If it took only the
    // hours, the caller would find ":" where it expects "-".
    size_t n = pu_npt_sec_scan(p, msec);
    if (n == 0) n = pu_npt_hhmmss_scan(p, msec);
    return n == 0 ? nullptr : p + n;
}

}  // namespace

pu_bool pav_protocol_info_init(pav_protocol_info *info) {
    pu_str_array_init(info);
    return true;
}

void pav_protocol_info_free(pav_protocol_info *info) {
    pu_str_array_free(info);
}

void pav_protocol_info_reset(pav_protocol_info *info) {
    pu_str_array_truncate(info);
}

// Collects one field at a time in a scratch buffer, unescaping as it goes, and moves it to the
// list at each separator. The list must be initialised beforehand; its old fields are dropped even
// when text is NULL.
pu_bool pav_protocol_info_parse(pav_protocol_info *info, const char *text) {
    pu_str_array_truncate(info);
    if (text == nullptr) return false;
    pu_uchar_array field;
    pu_uchar_array_init(&field);
    bool escaped = false;
    bool ok = true;
    for (const char *p = text;; ++p) {
        char c = *p;
        // The NUL is handled like a separator so that the last field is stored too. It ends the
        // text even after a backslash, so a lone trailing backslash is dropped.
        if (c == '\0' || (c == ':' && !escaped)) {
            // A field without characters may have no buffer yet; the empty literal supplies a
            // valid pointer, so that "a::b:c" still counts four fields.
            const void *bytes = field.data != nullptr ? field.data : static_cast<const void *>("");
            ok = pu_str_array_caton(info, bytes, pu_array_bytes(&field));
            pu_array_truncate(&field);
            if (!ok || c == '\0') break;
            continue;
        }
        // The backslash itself is not stored: "a\:b" becomes the field "a:b", and a doubled
        // backslash leaves a single one.
        if (c == '\\' && !escaped) {
            escaped = true;
            continue;
        }
        escaped = false;
        pu_uchar_array_cato(&field, static_cast<uint8_t>(c));
    }
    // The fields are counted only after the whole text is read, so a fifth one is stored first and
    // then makes the parse fail. Emptying the list on failure is what makes the getters return
    // NULL.
    ok = ok && field.failed == 0 && info->list.failed == 0 && pu_array_count(&info->list) == 4;
    pu_array_free(&field);
    if (!ok) pu_str_array_truncate(info);
    return ok;
}

const char *pav_protocol_info_get_protocol(const pav_protocol_info *info) {
    return get_field(info, 0);
}
const char *pav_protocol_info_get_network(const pav_protocol_info *info) {
    return get_field(info, 1);
}
const char *pav_protocol_info_get_content_format(const pav_protocol_info *info) {
    return get_field(info, 2);
}
const char *pav_protocol_info_get_additional_info(const pav_protocol_info *info) {
    return get_field(info, 3);
}

void pav_dlna_params_init(pav_dlna_params *params) {
    pu_str_array_init(params);
}

void pav_dlna_params_free(pav_dlna_params *params) {
    pu_str_array_free(params);
}

void pav_dlna_params_reset(pav_dlna_params *params) {
    pu_str_array_truncate(params);
}

pu_param *pav_dlna_params_get_param(pav_dlna_params *params) {
    return params;
}

// Works in two passes: the first splits the text into the list, the second checks value lengths.
// An empty text fails for lack of a "=", unlike "*".
pu_bool pav_dlna_params_parse(pav_dlna_params *params, const char *text) {
    pu_str_array_truncate(params);
    if (text == nullptr) return false;
    if (strcmp(text, "*") == 0) return true;
    bool ok = true;
    const char *p = text;
    while (ok) {
        // pu_str_chr gives the offset of the character, or of the NUL when it is absent. After a
        // trailing ";" the rest is empty, so this test rejects it. Only the first "=" separates:
        // "X=a=b" has the value "a=b".
        size_t name_length = pu_str_chr(p, '=');
        if (p[name_length] == '\0') {
            ok = false;
            break;
        }
        const char *value = p + name_length + 1;
        size_t value_length = pu_str_chr(value, ';');
        // Name and value go in together, which keeps the names at even positions as the pair
        // accessors below expect.
        ok = pu_str_array_caton(params, p, static_cast<uint32_t>(name_length)) &&
             pu_str_array_caton(params, value, static_cast<uint32_t>(value_length));
        if (value[value_length] == '\0') break;
        p = value + value_length + 1;
    }
    // Each pair is checked, repeated names included. Only the length counts here, not the
    // characters: "DLNA.ORG_OP=1" empties the whole list.
    uint32_t pairs = pu_param_length(params);
    for (uint32_t i = 0; ok && i < pairs; ++i) {
        const char *name = pu_param_get_name(params, static_cast<int32_t>(i));
        size_t length = strlen(pu_param_get_value(params, static_cast<int32_t>(i)));
        if ((strcmp(name, k_org_op) == 0 && length != 2) ||
            (strcmp(name, k_org_ci) == 0 && length != 1) ||
            (strcmp(name, k_org_flags) == 0 && length != 32))
            ok = false;
    }
    if (!ok) pu_str_array_truncate(params);
    return ok;
}

pu_bool pav_dlna_is_unconverted(const char *fourth) {
    if (fourth == nullptr || *fourth == '\0') return true;
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    // Stays false when the parse fails, so "DLNA.ORG_CI=00" counts as converted because of its
    // length. A "*" parses to an empty list, finds no DLNA.ORG_CI and gives true.
    bool unconverted = false;
    if (pav_dlna_params_parse(&params, fourth)) {
        const char *ci =
            pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_ci());
        unconverted = ci == nullptr || strcmp(ci, "0") == 0;
    }
    // The list is freed only after ci has been compared, because ci was looked up in it.
    pav_dlna_params_free(&params);
    return unconverted;
}

const char *pav_dlna_org_pn(void) {
    return k_org_pn;
}
const char *pav_dlna_org_op(void) {
    return k_org_op;
}
const char *pav_dlna_org_ps(void) {
    return k_org_ps;
}
const char *pav_dlna_org_ci(void) {
    return k_org_ci;
}
const char *pav_dlna_org_flags(void) {
    return k_org_flags;
}
const char *pav_dlna_org_maxsp(void) {
    return k_org_maxsp;
}

void pav_dlna_flags_init(char *buffer) {
    // Fills with the character "0", not zero bytes, so that the text can be read as hex digits at
    // once.
    memset(buffer, '0', PAV_DLNA_FLAGS_SIZE - 1);
    buffer[PAV_DLNA_FLAGS_SIZE - 1] = '\0';
}

pu_bool pav_dlna_flags_set(char *flags, int32_t bit) {
    uint32_t value = 0;
    if (flags == nullptr || bit == k_no_bit || !read_hex8(flags, &value)) return false;
    // On a fresh text, bit 24 turns the first 8 digits into "01000000" and leaves the other 24.
    // All 8 digits are rewritten even when the mask is 0, so upper-case digits become lower case.
    write_hex8(flags, value | bit_mask(bit));
    return true;
}

pu_bool pav_dlna_flags_is_set(const char *flags, int32_t bit) {
    uint32_t value = 0;
    if (flags == nullptr || bit == k_no_bit || !read_hex8(flags, &value)) return false;
    return (value & bit_mask(bit)) != 0;
}

void pav_dlna_managed_init(char *buffer) {
    memset(buffer, '0', PAV_DLNA_MANAGED_SIZE - 1);
    buffer[PAV_DLNA_MANAGED_SIZE - 1] = '\0';
}

pu_bool pav_dlna_managed_set(char *value, int32_t bit, pu_bool on) {
    uint32_t v = 0;
    // The order matters: value[8] may be read only once read_hex8 has found 8 digits, as a shorter
    // text would end before it.
    if (value == nullptr || bit == k_no_bit || !read_hex8(value, &v) || value[8] != '\0')
        return false;
    uint32_t mask = bit_mask(bit);
    // Clearing bit 1 of "0000000f" gives "0000000d"; clearing a bit that is already clear changes
    // nothing.
    write_hex8(value, on ? (v | mask) : (v & ~mask));
    return true;
}

// The result tells whether the text could be read and *is_set carries the bit, so a caller can
// tell a clear bit from a bad text. On false, *is_set is not written.
pu_bool pav_dlna_managed_is_set(const char *value, int32_t bit, pu_bool *is_set) {
    uint32_t v = 0;
    if (value == nullptr || is_set == nullptr || bit == k_no_bit || !read_hex8(value, &v) ||
        value[8] != '\0')
        return false;
    *is_set = (v & bit_mask(bit)) != 0;
    return true;
}

const char *pav_http_header_get_content_features(void) {
    return k_get_content_features;
}
const char *pav_http_header_content_features(void) {
    return k_content_features;
}
const char *pav_http_header_time_seek_range(void) {
    return k_time_seek_range;
}
const char *pav_http_header_play_speed(void) {
    return k_play_speed;
}
const char *pav_http_header_real_time_info(void) {
    return k_real_time_info;
}
const char *pav_http_header_transfer_mode(void) {
    return k_transfer_mode;
}

void pav_transfer_mode_scan(const char *text, int32_t *mode) {
    *mode = PAV_TRANSFER_MODE_NONE;
    if (text == nullptr) return;
    for (int32_t i = 0; i < 3; ++i) {
        if (strcmp(text, k_transfer_mode_names[i]) == 0) *mode = i + 1;
    }
}

pu_bool pav_http_header_set_transfer_mode(pu_str_array *headers, int32_t mode) {
    // The range test also protects the table index below; having no mode to send counts as
    // success.
    if (mode < PAV_TRANSFER_MODE_STREAMING || mode > PAV_TRANSFER_MODE_BACKGROUND) return true;
    return pu_http_header_set_str(headers, k_transfer_mode, k_transfer_mode_names[mode - 1], true);
}

// Begins a line that the cat functions continue in the order start, end, duration. With 10000,
// 20000 and 60000 ms the value becomes "npt=10-20/60".
pu_bool pav_http_header_time_seek_range_start(pu_uchar_array *buffer) {
    pu_array_truncate(buffer);
    pu_uchar_array_cats(buffer, k_time_seek_range);
    pu_uchar_array_cats(buffer, ": npt=");
    return buffer_ok(buffer);
}

pu_bool pav_http_header_time_seek_range_cat_start(pu_uchar_array *buffer, uint32_t start_msec) {
    cat_npt(buffer, start_msec);
    pu_uchar_array_cato(buffer, '-');
    return buffer_ok(buffer);
}

pu_bool pav_http_header_time_seek_range_cat_end(pu_uchar_array *buffer, uint32_t end_msec) {
    // After the start has been appended the buffer already ends with "-", and a second one would
    // break the range. The size is tested first because an empty buffer has no last byte.
    if (pu_array_bytes(buffer) == 0 || pu_uchar_array_get_end(buffer) != '-')
        pu_uchar_array_cato(buffer, '-');
    cat_npt(buffer, end_msec);
    return buffer_ok(buffer);
}

pu_bool pav_http_header_time_seek_range_cat_duration(pu_uchar_array *buffer,
                                                     uint32_t duration_msec) {
    pu_uchar_array_cato(buffer, '/');
    cat_npt(buffer, duration_msec);
    return buffer_ok(buffer);
}

pu_bool pav_http_header_time_seek_range_cat_any_duration(pu_uchar_array *buffer) {
    pu_uchar_array_cats(buffer, "/*");
    return buffer_ok(buffer);
}

pu_bool pav_http_header_play_speed_start(pu_uchar_array *buffer) {
    pu_array_truncate(buffer);
    pu_uchar_array_cats(buffer, k_play_speed);
    pu_uchar_array_cats(buffer, ": speed=");
    return buffer_ok(buffer);
}

pu_bool pav_http_header_play_speed_cat_int(pu_uchar_array *buffer, int32_t speed) {
    // The longest value, "-2147483648", takes 11 characters, so 16 bytes leave room for a NUL.
    char text[16];
    size_t n = pu_str_fmt_int32(text, speed);
    pu_array_catn(buffer, text, static_cast<uint32_t>(n));
    return buffer_ok(buffer);
}

pu_bool pav_http_header_play_speed_cat_fraction(pu_uchar_array *buffer, int32_t numerator,
                                                uint32_t denominator) {
    char text[16];
    size_t n = pu_str_fmt_int32(text, numerator);
    // The numerator must be appended before the denominator is formatted, since both use the same
    // text buffer.
    pu_array_catn(buffer, text, static_cast<uint32_t>(n));
    pu_uchar_array_cato(buffer, '/');
    n = pu_str_fmt_uint32(text, denominator);
    pu_array_catn(buffer, text, static_cast<uint32_t>(n));
    return buffer_ok(buffer);
}

// Takes the header's value without its name and walks it token by token. The outputs are filled
// along the way, so after a false result they may hold parts of a rejected value and must not be
// used.
pu_bool pav_http_header_time_seek_range_scan(const char *value, uint32_t *start_msec,
                                             uint32_t *end_msec, pu_bool *has_end) {
    if (value == nullptr) return false;
    const char *p = skip_blanks(value);
    if (pu_str_case_diffn(p, 3, "npt") != 0) return false;
    p = skip_blanks(p + 3);
    if (*p != '=') return false;
    p = scan_npt_time(skip_blanks(p + 1), start_msec);
    if (p == nullptr) return false;
    p = skip_blanks(p);
    if (*p != '-') return false;
    p = skip_blanks(p + 1);
    *end_msec = 0;
    *has_end = false;
    // An open range such as "npt=10-" ends here, with no end reported.
    if (*p == '\0') return true;
    // A digit decides that an end follows. Otherwise only a duration may come, so "npt=10-/60" is
    // accepted without an end and "npt=10-x" fails at the test for "/".
    if (*p >= '0' && *p <= '9') {
        p = scan_npt_time(p, end_msec);
        if (p == nullptr) return false;
        *has_end = true;
        p = skip_blanks(p);
        if (*p == '\0') return true;
    }
    if (*p != '/') return false;
    p = skip_blanks(p + 1);
    if (*p == '*') {
        ++p;
    } else {
        uint32_t duration = 0;
        p = scan_npt_time(p, &duration);
        if (p == nullptr) return false;
    }
    return *skip_blanks(p) == '\0';
}
