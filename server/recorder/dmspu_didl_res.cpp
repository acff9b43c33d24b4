// Scoring and choosing the res elements of a remote item.
#include "server/recorder/dmspu_didl_res.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

constexpr char kLogTag[] = "dmspu_didl";
constexpr uint64_t kWordMax = 65535;
constexpr int32_t kFlagLinkProtected = 16;
constexpr int32_t kFlagCleartextByteFull = 12;
constexpr int32_t kFlagCleartextLimited = 13;
constexpr size_t kContentFormatMax = 128;

// The protocolInfo of a res, read with its DLNA parameters.
class res_info {
public:
    // Both structures are initialised before anything is parsed, so the destructor can free them
    // whichever step fails. The DLNA parameters are read from the additional-info field of the
    // protocolInfo, hence the fixed order of the two parses. A res without the attribute ends up
    // as not parsed.
    explicit res_info(const pav_didl_object_property *res) {
        pav_protocol_info_init(&info_);
        pav_dlna_params_init(&params_);
        const char *text = attribute(res, pav_didl_attribute_name_protocol_info());
        parsed_ = text && pav_protocol_info_parse(&info_, text) &&
                  pav_dlna_params_parse(&params_, pav_protocol_info_get_additional_info(&info_));
    }
    ~res_info() {
        pav_dlna_params_free(&params_);
        pav_protocol_info_free(&info_);
    }
    // The object owns what its two structures hold; a copy would free the same contents a second
    // time.
    res_info(const res_info &) = delete;
    res_info &operator=(const res_info &) = delete;

    bool parsed() const { return parsed_; }
    // The text belongs to params_, so it is valid only while this res_info lives; callers copy it
    // into the profile before that.
    const char *param(const char *name) {
        return parsed_ ? pu_param_get_value_by_name(pav_dlna_params_get_param(&params_), name)
                       : nullptr;
    }
    // A missing DLNA.ORG_FLAGS or an unreadable protocolInfo reads as a bit that is not set.
    bool flag(int32_t bit) {
        const char *flags = param(pav_dlna_org_flags());
        return flags && pav_dlna_flags_is_set(flags, bit);
    }
    const char *content_format() const {
        return parsed_ ? pav_protocol_info_get_content_format(&info_) : nullptr;
    }

    // Static, so that the bitrate and resolution of a res can be read without parsing its
    // protocolInfo.
    static const char *attribute(const pav_didl_object_property *res, const char *name) {
        return pav_didl_object_attribute_array_get_value(res->attributes, name);
    }

private:
    pav_protocol_info info_;
    pav_dlna_params params_;
    bool parsed_ = false;
};

// A decimal number of at most 20 digits, saturated at UINT64_MAX; 0 when the text is not one.
uint64_t scan_u64(const char *text, size_t length) {
    if (!text || length == 0) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The test comes before the multiplication so that v cannot wrap. With v at
        // 1844674407370955161, a next digit of 5 still gives exactly UINT64_MAX, while 6 lowers
        // the bound to 1844674407370955160 and saturates. Once saturated, v stays there for the
        // remaining digits.
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v;
}

uint64_t saturate_word(uint64_t v) {
    return v > kWordMax ? kWordMax : v;
}

// Bytes per second: the bitrate attribute, else cleartextSize x 1000 / duration.
uint64_t bitrate_of(const pav_didl_object_property *res) {
    const char *bitrate = res_info::attribute(res, pav_didl_attribute_name_bitrate());
    // A bitrate attribute that is present decides alone: if it does not scan, the result is 0 and
    // the size and duration are not tried.
    if (bitrate) return scan_u64(bitrate, strlen(bitrate));
    const char *size = res_info::attribute(res, pav_didl_attribute_name_dlna_cleartext_size());
    const char *duration = res_info::attribute(res, pav_didl_attribute_name_duration());
    uint32_t msec = 0;
    if (!size || !duration || pav_didl_duration_scan(duration, &msec) == 0 || msec == 0) return 0;
    // The factor 1000 offsets the duration being in milliseconds: 90000000 bytes over 60000 ms
    // give 1500000 bytes per second. The zero check above keeps the division defined.
    const double rate = static_cast<double>(scan_u64(size, strlen(size))) * 1000.0 / msec;
    // The bound is the largest double below 2^64. Converting a double of 2^64 or more to uint64_t
    // is undefined, so such rates are cut off before the cast.
    return rate >= 18446744073709549568.0 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

// Pixels: width x height of a "WxH" resolution, the product saturated at 32 bits; 0 when the
// attribute is absent or malformed.
uint64_t pixels_of(const pav_didl_object_property *res) {
    const char *text = res_info::attribute(res, pav_didl_attribute_name_resolution());
    if (!text) return 0;
    const size_t length = strlen(text);
    const char *x = strchr(text, 'x');
    // Nineteen characters are the most that two numbers of 9 digits and the x can take.
    // "1920x1080" has length 9 and splits into 4 and 4 digits, giving 2073600.
    if (length <= 2 || length >= 20 || !x) return 0;
    const size_t w_length = static_cast<size_t>(x - text), h_length = length - w_length - 1;
    if (w_length == 0 || w_length > 9 || h_length == 0 || h_length > 9) return 0;
    // A second x, as in "1x2x3", lands in the height part, which then scans as 0 and makes the
    // product 0.
    const uint64_t w = scan_u64(text, w_length), h = scan_u64(x + 1, h_length);
    const uint64_t product = w * h;  // below 10^18: both have at most 9 digits
    return product > UINT32_MAX ? UINT32_MAX : product;
}

// A content format "application/x-dtcp1;...;CONTENTFORMAT=..." whose inner format (its first
// kContentFormatMax bytes) names an MPEG transport stream with time stamps.
bool carries_mpeg_tts(const char *format) {
    static const char kDtcp[] = "application/x-dtcp1";
    static const char kInner[] = "CONTENTFORMAT=";
    static const char kTts[] = "video/vnd.dlna.mpeg-tts";
    // The semicolon has to follow the type directly, so a longer type name with the same beginning
    // is not accepted.
    if (!format || strncmp(format, kDtcp, sizeof kDtcp - 1) != 0 || format[sizeof kDtcp - 1] != ';')
        return false;
    // sizeof counts the terminating NUL, so this start is one past the semicolon just checked.
    for (const char *p = format + sizeof kDtcp; *p;) {
        const char *end = strchr(p, ';');
        const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        if (length > sizeof kInner - 1 && strncmp(p, kInner, sizeof kInner - 1) == 0) {
            const char *value = p + sizeof kInner - 1;
            size_t n = length - (sizeof kInner - 1);
            if (n > kContentFormatMax) n = kContentFormatMax;
            // The value is not terminated at n, so the search is bounded by length. The first
            // CONTENTFORMAT parameter with a value decides; later ones are not looked at.
            return memmem(value, n, kTts, sizeof kTts - 1) != nullptr;
        }
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// A lower rank is better: the listed profiles get 0 to 2, and an unlisted or NULL name gets 65535,
// the far end of the 16-bit word.
uint64_t rank_of(const char *pn) {
    static const char *const ranked[] = {"DTCP_MPEG_TS_JP_T", "DTCP_AVC_TS_JP_AAC_T",
                                         "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T"};
    for (uint64_t i = 0; pn && i < sizeof ranked / sizeof ranked[0]; ++i)
        if (strcmp(pn, ranked[i]) == 0) return i;
    return kWordMax;
}

// Appends text to a NUL-terminated growable string.
bool append(pu_uchar_array *s, const char *text) {
    // The closing NUL is dropped first so that the new text joins the old one; left in place, it
    // would end the string before the suffix.
    if (s->used > 0 && pu_uchar_array_get_end(s) == 0) s->used--;
    return pu_uchar_array_cats0(s, text) && !s->failed;
}

// Leaves "" and not a bare empty array, so the profile can be read as a string even when nothing
// is appended later.
bool empty(pu_uchar_array *s) {
    pu_array_truncate(s);
    return pu_uchar_array_cat0(s) && !s->failed;
}

const char *property_value(const pav_didl_object *object, const char *name) {
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(object->properties, name, 0);
    return p ? p->value : nullptr;
}

}  // namespace

pu_bool dmspu_didl_get_original_res_profile(const pav_didl_object *object,
                                            const pav_didl_object_property **res,
                                            uint8_t *link_protected, pu_uchar_array *profile,
                                            const char *network_name) {
    *link_protected = 0;
    if (profile && !empty(profile)) return false;
    if (!object) return false;
    const char *band = property_value(object, pav_didl_property_name_upnp_radio_band());
    const bool radio = band && strcmp(band, "Satellite") == 0;
    const char *res_name = pav_didl_element_name_res();
    // The search has no upper count here; it ends at the first qualifying res or when the object
    // has no further res.
    for (uint32_t i = 0;; ++i) {
        const pav_didl_object_property *p =
            pav_didl_object_property_array_find(object->properties, res_name, i);
        if (!p) return false;
        res_info info(p);
        if (!info.parsed()) continue;
        const char *ci = info.param(pav_dlna_org_ci());
        if (ci && strcmp(ci, "0") != 0) continue;
        *res = p;
        *link_protected = info.flag(kFlagLinkProtected) ? 1 : 0;
        const char *pn = info.param(pav_dlna_org_pn());
        // The suffixes depend on a DLNA.ORG_PN being there; without one the profile stays "" and
        // the call still succeeds. A satellite radio item on a "CATV_" network with
        // DTCP_MPEG_TS_JP_T gives "DTCP_MPEG_TS_JP_T_RADIO_CATV".
        if (profile && pn) {
            if (!append(profile, pn) || (radio && !append(profile, "_RADIO")) ||
                (network_name && strncmp(network_name, "CATV_", 5) == 0 &&
                 !append(profile, "_CATV")))
                return false;
        }
        return true;
    }
}

pu_bool dmspu_didl_find_suitable_res(const pav_didl_object *object,
                                     const pav_didl_object_property **res, uint8_t *is_protected,
                                     uint32_t *index, pu_uchar_array *profile, uint8_t prefer_small,
                                     uint8_t transferable_only) {
    *is_protected = 0;
    *index = 0;
    if (profile && !empty(profile)) return false;
    if (!object) return false;
    const char *res_name = pav_didl_element_name_res();
    uint64_t best = 0;
    const pav_didl_object_property *chosen = nullptr;
    for (uint32_t i = 0; i < DMSPU_DIDL_RES_MAX; ++i) {
        const pav_didl_object_property *p =
            pav_didl_object_property_array_find(object->properties, res_name, i);
        if (!p) break;
        res_info info(p);
        // Position only breaks ties between otherwise equal scores. It stays within 8 bits, since
        // i is below 32.
        const uint64_t order = prefer_small ? i : 255 - i;
        uint64_t bitrate = saturate_word(bitrate_of(p) / 1000);
        uint64_t resolution = saturate_word(pixels_of(p) / 1000);
        // Subtracting from the word's maximum reverses the order within 16 bits: 2250 becomes
        // 63285, so a smaller bitrate or resolution scores higher.
        if (prefer_small) {
            bitrate = kWordMax - bitrate;
            resolution = kWordMax - resolution;
        }
        uint64_t unconverted = 0, rank = 0;
        bool transferable = false, dtcp_ts = false;
        if (info.parsed()) {
            const char *ci = info.param(pav_dlna_org_ci());
            if (ci && strcmp(ci, prefer_small ? "1" : "0") == 0) unconverted = 1ull << 56;
            const uint64_t r = rank_of(info.param(pav_dlna_org_pn()));
            // The rank fills the top 16 bits. Without prefer_small a listed profile gives at least
            // 65533 there and an unlisted one 0, so a listed profile outweighs the CI bit, which
            // counts as 256 in that word.
            rank = (prefer_small ? r : kWordMax - r) << 48;
            dtcp_ts = carries_mpeg_tts(info.content_format());
            transferable =
                dtcp_ts && (info.flag(kFlagCleartextByteFull) || info.flag(kFlagCleartextLimited));
        }
        // From the top, 16 bits each: rank with the CI bit, resolution, bitrate, position. Without
        // prefer_small, the first res with CI "0", an unlisted profile, 2073600 pixels and 2250000
        // bytes per second scores 0x0100081908ca00ff.
        uint64_t score = order | bitrate << 16 | resolution << 32 | unconverted | rank;
        if (transferable_only && !transferable) score = 0;
        pu_log_dv(kLogTag,
                  "score: %u, %016llx [%016llx %016llx %016llx %016llx %016llx] "
                  "(dis:%d,mime:%d,v:%s)",
                  i, static_cast<unsigned long long>(score), static_cast<unsigned long long>(order),
                  static_cast<unsigned long long>(bitrate << 16),
                  static_cast<unsigned long long>(resolution << 32),
                  static_cast<unsigned long long>(unconverted),
                  static_cast<unsigned long long>(rank), transferable ? 1 : 0, dtcp_ts ? 1 : 0,
                  p->value);
        const char *pi = res_info::attribute(p, pav_didl_attribute_name_protocol_info());
        pu_log_dv(kLogTag, "     : pi:%s", pi ? pi : "");
        // The strict comparison keeps the earlier res on equal scores, and a score of 0 can never
        // be chosen.
        if (score > best) {
            best = score;
            chosen = p;
            *index = i;
        }
    }
    if (!chosen) {
        pu_log_wv(kLogTag, "suitable res not found");
        *index = 0;
        return false;
    }
    *res = chosen;
    // The res_info of the loop is gone by now, so the winner is parsed again. If its protocolInfo
    // is unreadable, it counts as unprotected and the profile stays "".
    res_info info(chosen);
    *is_protected = info.flag(kFlagLinkProtected) || info.flag(kFlagCleartextByteFull) ||
                            info.flag(kFlagCleartextLimited)
                        ? 1
                        : 0;
    if (profile) {
        for (const char *name :
             {pav_dlna_org_pn(), "PIONEER.CO.JP_PN", "SONY.COM_PN", "DTV_MVP_PN"}) {
            const char *value = info.param(name);
            if (!value) continue;
            if (!append(profile, value)) return false;
            break;
        }
    }
    pu_log_dv(kLogTag, "suitable res found: %u", *index);
    return true;
}
