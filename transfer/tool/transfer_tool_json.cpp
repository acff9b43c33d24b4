// The TransferTool's JSON writers and the content-object writer of its browse and search
// replies.
#include "transfer/tool/transfer_tool_json.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "control/hdrl_record_destination.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/recorder/dmspu_didl_res.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "transfer_tool";
constexpr const char *kCrlf = "\r\n";
constexpr const char *kMaskChar = "\xef\xbc\x8a";     // U+FF0A
constexpr const char *kReplacement = "\xef\xbf\xbd";  // U+FFFD
// Copy counts of these sources above this bound are not counts.
constexpr uint32_t kCopyCountBound = 11;
// Bits of the primary DLNA.ORG_FLAGS and of pemra:info.
constexpr int32_t kFlagCopyCount = 12;
// A mask, tested with & against pemra:info: a value of 6 has it set (6 & 2 = 2), a value of 4 does
// not. kFlagCopyCount is used differently: it goes unchanged to pav_dlna_flags_is_set.
constexpr uint32_t kInfoAutoRemoveProtected = 2;
// One above the four ranks that transfer_tool_jpeg_profile_rank gives to named profiles, so an
// unknown profile compares as the worst.
constexpr uint32_t kRankOther = 5;

// Takes a view, so pieces without a terminating NUL, such as the formatted numbers below, are
// appended by their length.
bool cat(pu_uchar_array *text, std::string_view s) {
    return pu_array_catn(text, s.data(), static_cast<uint32_t>(s.size()));
}

// The name is written unescaped, so callers must pass a plain literal without quotes, backslashes
// or control characters.
bool cat_name(pu_uchar_array *text, const char *name) {
    return cat(text, "\"") && cat(text, name) && cat(text, "\": ");
}

// The attribute and property arrays are searched by the interned name, not by the caller's text,
// so the lookups below convert the name first. A null result makes them report the value as
// absent.
const char *attr_name(const char *text) {
    return pav_didl_get_attribute_name(text);
}
const char *elem_name(const char *text) {
    return pav_didl_get_element_name(text);
}

// The object must not be null here, unlike in property().
const char *object_attr(const pav_didl_object *o, const char *name) {
    const char *interned = attr_name(name);
    return interned == nullptr ? nullptr
                               : pav_didl_object_attribute_array_get_value(o->attributes, interned);
}

// n selects among repeated elements, counted from 0. A null object is accepted, which lets the
// writer ask for values of a reference it was not given.
const pav_didl_object_property *property(const pav_didl_object *o, const char *name,
                                         uint32_t n = 0) {
    const char *interned = elem_name(name);
    return o == nullptr || interned == nullptr
               ? nullptr
               : pav_didl_object_property_array_find(o->properties, interned, n);
}

// Reads the object without a null test, so callers with an optional object test it first, as
// first_non_empty does.
uint32_t property_count(const pav_didl_object *o, const char *name) {
    const char *interned = elem_name(name);
    return interned == nullptr ? 0 : pav_didl_object_property_array_count(o->properties, interned);
}

// Null means either that the element is absent or that it has no value; an element with empty text
// gives "".
const char *first_value(const pav_didl_object *o, const char *name) {
    const pav_didl_object_property *p = property(o, name);
    return p != nullptr ? p->value : nullptr;
}

// Passes over empty occurrences where first_value stops at the first one: for the values "" and
// "x" this returns "x", first_value returns "".
const char *first_non_empty(const pav_didl_object *o, const char *name) {
    const uint32_t n = o == nullptr ? 0 : property_count(o, name);
    for (uint32_t i = 0; i < n; ++i) {
        const pav_didl_object_property *p = property(o, name, i);
        if (p != nullptr && p->value != nullptr && *p->value != '\0') return p->value;
    }
    return nullptr;
}

// Accepts a null property, so the result of a failed lookup can be passed straight in.
const char *prop_attr(const pav_didl_object_property *p, const char *name) {
    const char *interned = attr_name(name);
    return p == nullptr || interned == nullptr
               ? nullptr
               : pav_didl_object_attribute_array_get_value(p->attributes, interned);
}

// The number must fill the whole text: "12" passes, "12a" does not, because the scanned length is
// compared with strlen. Empty text is refused beforehand, since a scan of length 0 would match its
// length. Callers use *out only after a true result.
bool whole_uint32(const char *text, uint32_t *out) {
    return text != nullptr && *text != '\0' && pu_str_scan_uint32(text, out) == strlen(text);
}
bool whole_uint64(const char *text, uint64_t *out) {
    return text != nullptr && *text != '\0' && pu_str_scan_uint64(text, out) == strlen(text);
}
// Expects bare hexadecimal digits; callers step over a "0x" prefix first, so a text of only "0x"
// arrives empty and is refused.
bool whole_xint32(const char *text, uint32_t *out) {
    return text != nullptr && *text != '\0' && pu_str_scan_xint32(text, out) == strlen(text);
}

bool is_item(const char *cls) {
    return cls != nullptr && pav_didl_class_is_derived_from(cls, "object.item");
}

// The parsed protocolInfo of a res and its fourth field.
struct res_info {
    // Both members are initialised here so that the destructor can free them even when parse()
    // failed halfway or was not called.
    res_info() {
        pav_protocol_info_init(&info);
        pav_dlna_params_init(&params);
    }
    ~res_info() {
        pav_protocol_info_free(&info);
        pav_dlna_params_free(&params);
    }
    // The destructor frees what the members hold, so a copy would free it a second time.
    res_info(const res_info &) = delete;
    res_info &operator=(const res_info &) = delete;
    // False when the protocolInfo or its fourth field does not parse.
    bool parse(const pav_didl_object_property *res) {
        // The DLNA parameters are parsed out of the protocolInfo already held in info, hence the
        // order. A res without a protocolInfo attribute counts as one that does not parse.
        const char *pi = prop_attr(res, "protocolInfo");
        return pi != nullptr && pav_protocol_info_parse(&info, pi) &&
               pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    }
    // The returned text belongs to params and must not be kept beyond this res_info.
    const char *param(const char *name) {
        return pu_param_get_value_by_name(pav_dlna_params_get_param(&params), name);
    }
    pav_protocol_info info;
    pav_dlna_params params;
};

// The member separator: "," CRLF before every member but the first.
struct members {
    pu_uchar_array *text;
    bool first = true;
    // Call it directly before writing a member and only when that member will be written;
    // otherwise a comma is left without a member after it.
    bool next() {
        if (first) {
            first = false;
            return true;
        }
        return cat(text, ",") && cat(text, kCrlf);
    }
};

// Looks for a count on the resource itself: first pxn:CopyCount, then the MOVE entry of
// allowedUse. The result is false only when the list cannot be split; a resource without a count
// returns true with *found untouched, so the caller must set it to false beforehand.
bool copy_count_of_res(const pav_didl_object_property *res, bool *found, uint32_t *count) {
    uint32_t n = 0;
    // A value of 10 is taken; 11 or more is not a count, and the search goes on to allowedUse.
    if (whole_uint32(prop_attr(res, "pxn:CopyCount"), &n) && n < kCopyCountBound) {
        *found = true;
        *count = n;
        return true;
    }
    const char *allowed = prop_attr(res, "allowedUse");
    if (allowed == nullptr) return true;
    pu_str_array tokens;
    pu_str_array_init(&tokens);
    const bool ok = pu_str_split_by_char(allowed, ',', &tokens);
    if (ok) {
        const uint32_t count_tokens = pu_array_count(&tokens.list);
        for (uint32_t i = 0; i < count_tokens; ++i) {
            const char *t = pu_str_array_get_pos(&tokens, i);
            // The first entry starting with "MOVE:" decides, even if its number does not parse.
            // With "COPY:1,MOVE:9" the count is 9; no upper bound applies here.
            if (t != nullptr && strncmp(t, "MOVE:", 5) == 0) {
                if (whole_uint32(t + 5, &n)) {
                    *found = true;
                    *count = n;
                }
                break;
            }
        }
    }
    // Reached after a failed split too, so the token list is released on both outcomes.
    pu_str_array_free(&tokens);
    return ok;
}

// The fallback for a resource without a count: the makers' elements are tried in a fixed order and
// the first usable one wins. A value that does not parse, or is out of range where a bound
// applies, passes the turn to the next element.
bool copy_count_of_object(const pav_didl_object *o, uint32_t *count) {
    uint32_t n = 0;
    // A stored 0 is reported as 1, so this source does not yield a count of 0.
    if (whole_uint32(first_value(o, "pemra:copyCount"), &n)) {
        *count = n == 0 ? 1 : n;
        return true;
    }
    if (whole_uint32(first_value(o, "av:COGCount"), &n) && n < kCopyCountBound) {
        *count = n;
        return true;
    }
    const char *ccnum = first_value(o, "shp:ccnum");
    // The prefix is optional. "0x0A" and "A" both give 10, which is accepted; "0x10" gives 16,
    // which fails the bound. A null ccnum skips this step and is refused by whole_xint32.
    if (ccnum != nullptr && (strncmp(ccnum, "0x", 2) == 0 || strncmp(ccnum, "0X", 2) == 0)) {
        ccnum += 2;
    }
    if (whole_xint32(ccnum, &n) && n < kCopyCountBound) {
        *count = n;
        return true;
    }
    if (whole_uint32(first_value(o, "regza:copycount"), &n)) {
        *count = n;
        return true;
    }
    return false;
}

// Folders carry their directory with a final separator, destinations often without one.
bool same_dir(const char *a, const char *b) {
    // Two null paths do not match either, so a destination without a directory matches no object.
    if (a == nullptr || b == nullptr) return false;
    // Trailing separators are trimmed from both lengths before comparing, so "/a/b/" equals
    // "/a/b". At least one character is kept, which leaves the root "/" distinct from an empty
    // path.
    size_t na = strlen(a), nb = strlen(b);
    while (na > 1 && a[na - 1] == '/') --na;
    while (nb > 1 && b[nb - 1] == '/') --nb;
    return na == nb && memcmp(a, b, na) == 0;
}

// Step 12: the thumbnail among the albumArtURIs, else among the JPEG res elements.
const char *choose_thumbnail(const pav_didl_object *o) {
    // The rank of the chosen profile is kept, not the profile: a res's profile text lives only
    // as long as the parsed protocolInfo it came from.
    const char *chosen = nullptr;
    bool chosen_has_profile = false;
    uint32_t chosen_rank = 0;
    bool have = false;
    // Keeps the best candidate so far. A profiled URL replaces a profiled one of equal or worse
    // rank, so the later of two equals wins: after JPEG_MED (3), a JPEG_SM (2) is taken and a
    // JPEG_LRG (4) is not. A URL without a profile replaces the choice, and whatever follows it
    // replaces that one: JPEG_TN, none, JPEG_LRG ends with the JPEG_LRG.
    auto consider = [&](const char *url, const char *profile) {
        const uint32_t rank = transfer_tool_jpeg_profile_rank(profile);
        if (profile == nullptr || !have || !chosen_has_profile || rank <= chosen_rank) {
            chosen = url;
            chosen_has_profile = profile != nullptr;
            chosen_rank = rank;
            have = true;
        }
    };
    const uint32_t arts = property_count(o, "upnp:albumArtURI");
    for (uint32_t i = 0; i < arts; ++i) {
        const pav_didl_object_property *p = property(o, "upnp:albumArtURI", i);
        consider(p->value, prop_attr(p, "dlna:profileID"));
    }
    // One albumArtURI is enough to leave the res elements unread, even if the chosen art has no
    // value.
    if (arts > 0) return chosen;
    const uint32_t resources = property_count(o, "res");
    for (uint32_t i = 0; i < resources; ++i) {
        const pav_didl_object_property *res = property(o, "res", i);
        res_info info;
        // A res that does not parse is merely passed over here, while in
        // transfer_tool_write_object_json the same failure on the selected res fails the object.
        if (!info.parse(res)) continue;
        const char *format = pav_protocol_info_get_content_format(&info.info);
        if (format == nullptr || strcmp(format, "image/jpeg") != 0) continue;
        consider(res->value, info.param(pav_dlna_org_pn()));
    }
    return chosen;
}

}  // namespace

pu_bool transfer_tool_browser_hooks_add(transfer_tool_browser_hooks *hooks,
                                        transfer_tool_browser_hook hook, void *data) {
    // Held over both the search and the insertion, so two threads adding the same pair cannot both
    // find it absent.
    std::lock_guard<std::mutex> guard(hooks->lock);
    const transfer_tool_browser_hook_entry entry{hook, data};
    for (const auto &e : hooks->entries) {
        if (e == entry) return true;
    }
    // Allocation failure is turned into the false result instead of leaving as an exception;
    // push_back leaves the list as it was in that case.
    try {
        hooks->entries.push_back(entry);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A reply that copied the list earlier may still call the hook after this returns, so data has to
// stay valid until such replies are done.
pu_bool transfer_tool_browser_hooks_del(transfer_tool_browser_hooks *hooks,
                                        transfer_tool_browser_hook hook, void *data) {
    std::lock_guard<std::mutex> guard(hooks->lock);
    const transfer_tool_browser_hook_entry entry{hook, data};
    for (auto it = hooks->entries.begin(); it != hooks->entries.end(); ++it) {
        if (*it == entry) {
            // Erasing invalidates the iterator, so the loop must end here. One removal is enough
            // because transfer_tool_browser_hooks_add admits no duplicates.
            hooks->entries.erase(it);
            break;
        }
    }
    return true;
}

// With the offset of 3 and an age limit of 15, rating 12 is shown (15 > 15 is false) and rating 13
// is masked (16 > 15). The unlimited value is tested separately, so it does not take part in the
// comparison.
pu_bool transfer_tool_is_masked(pu_bool rated, uint32_t rating, uint32_t age_limit) {
    return rated && age_limit != TRANSFER_TOOL_AGE_UNLIMITED &&
           static_cast<uint64_t>(rating) + TRANSFER_TOOL_AGE_OFFSET > age_limit;
}

// "0x0c" gives 12. The prefix is case-sensitive and required, so "0X0C" or "12" returns false, and
// the object functions below then treat the object as unrated.
pu_bool transfer_tool_parse_rating(const char *text, uint32_t *rating) {
    return text != nullptr && strncmp(text, "0x", 2) == 0 && whole_xint32(text + 2, rating);
}

pu_bool transfer_tool_utf8_repair(std::string_view value, pu_uchar_array *out) {
    pu_array_truncate(out);
    size_t i = 0;
    while (i < value.size()) {
        size_t length = 0;
        if (pu_utf8_get_char_length(value.data() + i, value.size() - i, &length)) {
            if (!pu_array_catn(out, value.data() + i, static_cast<uint32_t>(length))) return false;
            i += length;
        } else {
            if (!cat(out, kReplacement)) return false;
            // Advances by a single byte, so text after a broken sequence is kept: for the bytes E3
            // 81 22, the first two each become U+FFFD and the quote 22 survives as a character.
            ++i;
        }
    }
    return true;
}

// Repairs first, then escapes byte by byte. That works on UTF-8 because the bytes of multi-byte
// characters are all 0x80 or higher and cannot be mistaken for a quote, a backslash or a control
// character.
pu_bool json_cat_escaped(pu_uchar_array *text, std::string_view value) {
    pu_uchar_array repaired;
    pu_uchar_array_init(&repaired);
    bool ok = transfer_tool_utf8_repair(value, &repaired);
    const auto *bytes = static_cast<const unsigned char *>(repaired.data);
    const uint32_t n = pu_array_count(&repaired);
    // A failed append ends the loop through ok rather than by returning, so the repaired copy is
    // still freed below.
    for (uint32_t i = 0; ok && i < n; ++i) {
        const unsigned char c = bytes[i];
        switch (c) {
            case '"':
                ok = cat(text, "\\\"");
                break;
            case '\\':
                ok = cat(text, "\\\\");
                break;
            case '\n':
                ok = cat(text, "\\n");
                break;
            case '\r':
                ok = cat(text, "\\r");
                break;
            case '\t':
                ok = cat(text, "\\t");
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    snprintf(escape, sizeof escape, "\\u%04x", c);
                    ok = cat(text, escape);
                } else {
                    ok = pu_uchar_array_cato(text, c);
                }
        }
    }
    pu_array_free(&repaired);
    return ok;
}

pu_bool json_cat_string(pu_uchar_array *text, const char *name, std::string_view value) {
    return cat_name(text, name) && cat(text, "\"") && json_cat_escaped(text, value) &&
           cat(text, "\"");
}

pu_bool json_cat_uint32(pu_uchar_array *text, const char *name, uint32_t value) {
    char number[16];
    // Ten digits are the most a uint32_t needs; the returned length bounds the view.
    const size_t n = pu_str_fmt_uint32(number, value);
    return cat_name(text, name) && cat(text, std::string_view(number, n));
}

pu_bool json_cat_int32(pu_uchar_array *text, const char *name, int32_t value) {
    char number[16];
    snprintf(number, sizeof number, "%d", static_cast<int>(value));
    return cat_name(text, name) && cat(text, number);
}

pu_bool json_cat_uint64(pu_uchar_array *text, const char *name, uint64_t value) {
    char number[24];
    const size_t n = pu_str_fmt_uint64(number, value);
    return cat_name(text, name) && cat(text, std::string_view(number, n));
}

pu_bool json_cat_bool(pu_uchar_array *text, const char *name, pu_bool value) {
    return cat_name(text, name) && cat(text, value ? "true" : "false");
}

// The symbols are converted on repaired text and before escaping, so the text forms they expand to
// are escaped like the rest of the title.
pu_bool json_cat_title(pu_uchar_array *text, const char *name, std::string_view value) {
    pu_uchar_array repaired;
    pu_uchar_array converted;
    pu_uchar_array_init(&repaired);
    pu_uchar_array_init(&converted);
    const bool ok = transfer_tool_utf8_repair(value, &repaired) &&
                    dmspu_arib_symbols_to_text(static_cast<const char *>(repaired.data),
                                               pu_array_count(&repaired), &converted) &&
                    json_cat_string(text, name,
                                    std::string_view(static_cast<const char *>(converted.data),
                                                     pu_array_count(&converted)));
    // Both buffers are initialised before the chain starts, so they can be freed whichever step
    // stopped it.
    pu_array_free(&repaired);
    pu_array_free(&converted);
    return ok;
}

// The characters are counted after the repair, so each replacement character counts as one. A
// title of 5 characters gives 5 mask characters (15 bytes), and an empty title gives an empty
// string. The mask needs no escaping.
pu_bool json_cat_masked_title(pu_uchar_array *text, const char *name, std::string_view value) {
    pu_uchar_array repaired;
    pu_uchar_array_init(&repaired);
    size_t characters = 0;
    bool ok = transfer_tool_utf8_repair(value, &repaired) &&
              pu_utf8_get_length(repaired.data, pu_array_count(&repaired), &characters) &&
              cat_name(text, name) && cat(text, "\"");
    for (size_t i = 0; ok && i < characters; ++i) ok = cat(text, kMaskChar);
    ok = ok && cat(text, "\"");
    pu_array_free(&repaired);
    return ok;
}

// Each namespace prefix is registered before the name that uses it, and the chain stops at the
// first failure. Run it before objects are parsed or written, since the lookups treat a name
// without an interned form as absent.
pu_bool transfer_tool_json_register_names(void) {
    return pav_didl_register_namespace("sptv", "urn:schemas-skyperfectv-co-jp:elements-1-0/") &&
           pav_didl_register_element_name("sptv:dlmvListInfo", PAV_DIDL_VALUE_TYPE_STRING) &&
           pav_didl_register_namespace("av", "urn:schemas-sony-com:av") &&
           pav_didl_register_element_name("av:COGCount", PAV_DIDL_VALUE_TYPE_STRING) &&
           pav_didl_register_namespace("shp", "urn:schemas-sharp-co-jp:shp") &&
           pav_didl_register_element_name("shp:ccnum", PAV_DIDL_VALUE_TYPE_STRING) &&
           pav_didl_register_namespace("pxn", "urn:schemas-panasonic-com:pxn") &&
           pav_didl_register_attribute_name("pxn:CopyCount", PAV_DIDL_VALUE_TYPE_STRING) &&
           pav_didl_register_namespace("regza", "urn:schemas-toshiba-co-jp:regzadata-1-0/") &&
           pav_didl_register_element_name("regza:copycount", PAV_DIDL_VALUE_TYPE_STRING);
}

// Lower is preferred by choose_thumbnail. The comparison is exact, and a null profile shares rank
// 5 with unknown ones, so choose_thumbnail has to track separately whether a profile was present.
uint32_t transfer_tool_jpeg_profile_rank(const char *profile) {
    if (profile == nullptr) return kRankOther;
    const char *const kRanks[] = {"JPEG_TN", "JPEG_SM", "JPEG_MED", "JPEG_LRG"};
    for (uint32_t i = 0; i < 4; ++i) {
        if (strcmp(profile, kRanks[i]) == 0) return i + 1;
    }
    return kRankOther;
}

pu_bool transfer_tool_is_upload_dir(const pav_didl_object *object, const pu_array *destinations) {
    const char *file = object_attr(object, "pemra:file");
    // False for null destinations means only that no match was found;
    // transfer_tool_object_is_removable tests for null itself so that this is not read as
    // permission to remove.
    if (file == nullptr || destinations == nullptr) return false;
    const uint32_t n = pu_array_count(destinations);
    for (uint32_t i = 0; i < n; ++i) {
        const auto *d =
            static_cast<const hdrl_record_destination *>(pu_array_get_pos(destinations, i));
        if (same_dir(d->upload_dir, file) || same_dir(d->rating_upload_dir, file)) {
            return true;
        }
    }
    return false;
}

// Looks at the first res alone. An item without any res and an object that is not an item both
// return false.
pu_bool transfer_tool_item_has_empty_res(const pav_didl_object *object) {
    if (!is_item(first_value(object, "upnp:class"))) return false;
    const pav_didl_object_property *res = property(object, "res");
    return res != nullptr && (res->value == nullptr || *res->value == '\0');
}

// Compares the text with "0", so "false" does not count as unrestricted here, and an absent
// attribute does. The removal test below differs on the absent attribute: it demands that
// "restricted" be present.
pu_bool transfer_tool_object_is_modifiable(const pav_didl_object *object) {
    const char *restricted = object_attr(object, "restricted");
    return (restricted == nullptr || strcmp(restricted, "0") == 0) &&
           !transfer_tool_item_has_empty_res(object);
}

pu_bool transfer_tool_object_is_removable(const pav_didl_object *object, uint32_t age_limit,
                                          const pu_array *destinations) {
    const char *restricted = object_attr(object, "restricted");
    // Starts as restricted, so only a successful scan to false opens the way to removal.
    pu_bool restricted_value = true;
    uint32_t rating = 0;
    const bool rated = transfer_tool_parse_rating(first_value(object, "upnp:rating"), &rating);
    return restricted != nullptr && pav_didl_boolean_scan(restricted, &restricted_value) &&
           !restricted_value && destinations != nullptr &&
           !transfer_tool_is_masked(rated, rating, age_limit) &&
           !transfer_tool_item_has_empty_res(object) &&
           !transfer_tool_is_upload_dir(object, destinations);
}

// Appends one object in a fixed order: identity, title, class, then for items the resource details
// and copy count, and last what the hooks add. Once ok turns false the remaining members are
// skipped, but control still reaches the cleanup. Nothing already appended is taken back, so on
// false the caller must discard the text.
pu_bool transfer_tool_write_object_json(transfer_tool_browser_hooks *hooks,
                                        const pav_didl_object *object,
                                        const pav_didl_object *reference, pu_uchar_array *text,
                                        uint32_t age_limit, const pu_array *destinations,
                                        pu_bool remote) {
    const char *id = object_attr(object, "id");
    const char *parent = object_attr(object, "parentID");
    const char *title = first_value(object, "dc:title");
    const char *cls = first_value(object, "upnp:class");
    // Tested before the first append, so an object lacking one of these leaves text unchanged.
    if (id == nullptr || parent == nullptr || title == nullptr || cls == nullptr) {
        pu_log_wv(kTag, "object %s lacks its id, parentID, dc:title or upnp:class",
                  id != nullptr ? id : "(no id)");
        return false;
    }
    uint32_t rating = 0;
    const bool rated = transfer_tool_parse_rating(first_value(object, "upnp:rating"), &rating);
    const bool masked = transfer_tool_is_masked(rated, rating, age_limit);
    members m{text};
    bool ok = cat(text, "{") && cat(text, kCrlf) && m.next() && json_cat_string(text, "id", id) &&
              m.next() && json_cat_string(text, "parentId", parent);
    const char *ref = object_attr(object, "refID");
    if (ok && ref != nullptr) ok = m.next() && json_cat_string(text, "refId", ref);
    // "removable" is left out for another server's objects instead of being written as false.
    if (ok && !remote) {
        ok = m.next() &&
             json_cat_bool(text, "removable",
                           transfer_tool_object_is_removable(object, age_limit, destinations));
    }
    // Masking replaces the title but leaves the id and class readable, so the object can still be
    // addressed.
    ok = ok && m.next() &&
         (masked ? json_cat_masked_title(text, "title", title)
                 : json_cat_title(text, "title", title));
    // A container ends here apart from the hooks: it gets no resource, lock or copy count members.
    if (ok && !is_item(cls)) {
        ok = m.next() && json_cat_string(text, "class", "container");
    } else if (ok) {
        ok = m.next() && json_cat_string(text, "class", "item");
        // An item of another class is written without a mediaType.
        const char *media = pav_didl_class_is_derived_from(cls, "object.item.videoItem")   ? "video"
                            : pav_didl_class_is_derived_from(cls, "object.item.audioItem") ? "audio"
                            : pav_didl_class_is_derived_from(cls, "object.item.imageItem")
                                ? "image"
                                : nullptr;
        if (ok && media != nullptr) ok = m.next() && json_cat_string(text, "mediaType", media);
        const char *date = first_non_empty(object, "dc:date");
        char normal[PAV_DIDL_DATE_NORMALIZE_SIZE];
        // A date that cannot be normalised is omitted without failing the object.
        if (ok && date != nullptr && pav_didl_date_normalize(date, normal)) {
            ok = m.next() && json_cat_string(text, "date", normal);
        }
        const char *arib = first_value(object, "arib:objectType");
        if (ok && arib != nullptr) ok = m.next() && json_cat_string(text, "aribObjectType", arib);
        const char *write_status = first_non_empty(object, "upnp:writeStatus");
        // The item's own status takes precedence; the listed container's value stands in only when
        // the item has none or an empty one. It also feeds the PROTECTED test below.
        if (write_status == nullptr) write_status = first_non_empty(reference, "sptv:dlmvListInfo");
        if (ok && write_status != nullptr) {
            ok = m.next() && json_cat_string(text, "writeStatus", write_status);
        }
        const pav_didl_object_property *res = nullptr;
        uint8_t is_protected = 0;
        pu_uchar_array profile;
        // From here to the matching free there must be no early return, or the profile buffer
        // leaks.
        pu_uchar_array_init(&profile);
        bool movable = false;
        if (ok && remote) {
            uint32_t index = 0;
            // Download mode: only protected resources that can be moved count.
            if (!masked &&
                (write_status == nullptr || strcasecmp(write_status, "PROTECTED") != 0)) {
                movable = dmspu_didl_find_suitable_res(object, &res, &is_protected, &index,
                                                       &profile, 0, 1);
            }
            // Written for each remote item, so a masked or PROTECTED one says false explicitly.
            ok = m.next() && json_cat_bool(text, "dn_movable", movable);
        }
        const char *thumbnail = ok ? choose_thumbnail(object) : nullptr;
        if (ok && thumbnail != nullptr)
            ok = m.next() && json_cat_string(text, "thumbnailUrl", thumbnail);
        // Without a movable resource, and for local items, the original resource is described
        // instead. res and is_protected are cleared first so that nothing from the search above
        // carries over.
        if (ok && !movable) {
            res = nullptr;
            is_protected = 0;
            if (!dmspu_didl_get_original_res_profile(object, &res, &is_protected, &profile, arib)) {
                res = nullptr;
            }
        }
        bool count_written = false;
        bool flag_copy_count = false;
        // Without a resource, the url, profile, size, duration and upload members are all absent.
        if (ok && res != nullptr) {
            const char *profile_text =
                pu_array_count(&profile) > 0 ? pu_uchar_array_str(&profile) : "";
            ok = m.next() &&
                 json_cat_string(text, "url", res->value != nullptr ? res->value : "") &&
                 m.next() && json_cat_string(text, "profile", profile_text);
            // For a protected resource the reported size is that of the clear content, taken from
            // its own attribute.
            const char *size_text = prop_attr(res, is_protected ? "dlna:cleartextSize" : "size");
            uint64_t size = 0;
            if (ok && size_text != nullptr) {
                // A malformed size fails the object and with it the whole reply, while an absent
                // size just omits the member. An unreadable duration below is only omitted.
                if (!whole_uint64(size_text, &size)) {
                    pu_log_wv(kTag, "object %s: res size \"%s\" is not a number", id, size_text);
                    ok = false;
                } else {
                    ok = m.next() && json_cat_uint64(text, "size", size);
                }
            }
            uint32_t msec = 0;
            const char *duration = prop_attr(res, "duration");
            if (ok && duration != nullptr && pav_didl_duration_scan(duration, &msec) > 0) {
                ok = m.next() && json_cat_uint32(text, "duration", msec);
            }
            // First of three sources for copyCount: the resource, then the object's elements, then
            // the flag. count_written keeps a later source from writing the member twice.
            uint32_t count = 0;
            bool found = false;
            if (ok && !copy_count_of_res(res, &found, &count)) ok = false;
            if (ok && found) {
                ok = m.next() && json_cat_uint32(text, "copyCount", count);
                count_written = true;
            }
            res_info info;
            if (ok && !info.parse(res)) {
                pu_log_wv(kTag, "object %s: the protocolInfo of its res does not parse", id);
                ok = false;
            }
            // Only remembered here, because a real count from the object's elements may still
            // follow and takes precedence.
            if (ok) {
                const char *flags = info.param(pav_dlna_org_flags());
                flag_copy_count = flags != nullptr && pav_dlna_flags_is_set(flags, kFlagCopyCount);
            }
            if (ok && !remote) {
                uint32_t pemra_info = 0;
                const bool auto_remove =
                    whole_uint32(first_value(object, "pemra:info"), &pemra_info) &&
                    (pemra_info & kInfoAutoRemoveProtected) != 0;
                ok = m.next() &&
                     json_cat_bool(text, "uploadable",
                                   !masked && res->value != nullptr && *res->value != '\0') &&
                     m.next() && json_cat_bool(text, "autoRemoveProtected", auto_remove);
            }
        }
        // Follows the presence of a rating, not the masking, so a rated item keeps the mark after
        // the PIN code was given. It is omitted, not false, for unrated items.
        if (ok && rated) ok = m.next() && json_cat_bool(text, "parentalLock", true);
        uint32_t count = 0;
        if (ok && !count_written && copy_count_of_object(object, &count)) {
            ok = m.next() && json_cat_uint32(text, "copyCount", count);
            count_written = true;
        }
        // -1 stands for a resource flagged as having a copy count when no source gave the number.
        if (ok && !count_written && res != nullptr && flag_copy_count) {
            ok = m.next() && json_cat_int32(text, "copyCount", -1);
        }
        pu_array_free(&profile);
    }
    // The lock covers only the copy. A hook may therefore add or remove hooks itself without
    // deadlocking on the non-recursive mutex. The list is copied again for each object, and hooks
    // run for containers as well as items.
    if (ok && hooks != nullptr) {
        std::vector<transfer_tool_browser_hook_entry> copy;
        {
            std::lock_guard<std::mutex> guard(hooks->lock);
            copy = hooks->entries;
        }
        // Members precede this point in every object, so a hook that adds one must write the ","
        // separator itself.
        for (const auto &e : copy) e.hook(object, text, e.data);
    }
    // The failed flag is tested because the hooks' results are ignored: an append that failed
    // inside a hook is noticed only here.
    return ok && cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf) && !text->failed;
}

// Parses the whole DIDL text first, then writes object by object and stops at the first failure.
// Objects written before that failure stay in text, so the caller must drop the reply.
pu_bool transfer_tool_write_didl_json(transfer_tool_browser_hooks *hooks, const char *didl,
                                      size_t didl_length, const char *reference_didl,
                                      pu_uchar_array *text, uint32_t age_limit, pu_bool continuing,
                                      const pu_array *destinations, pu_bool remote) {
    pu_array objects;
    pu_array references;
    pu_array_init(&objects, sizeof(pav_didl_object));
    pu_array_init(&references, sizeof(pav_didl_object));
    bool ok = didl != nullptr && pav_didl_parser_packed_parse(didl, didl_length, &objects);
    const pav_didl_object *reference = nullptr;
    if (ok && reference_didl != nullptr) {
        ok = pav_didl_parser_packed_parse(reference_didl, strlen(reference_didl), &references);
        // Only the first object of the reference text is used; a text that parses but holds none
        // leaves reference null, which the object writer accepts.
        if (ok && pu_array_count(&references) > 0) {
            reference = static_cast<const pav_didl_object *>(pu_array_get_pos(&references, 0));
        }
    }
    if (!ok) pu_log_wv(kTag, "a DIDL-Lite text of %zu bytes does not parse", didl_length);
    const uint32_t n = ok ? pu_array_count(&objects) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        // With two objects and continuing false there is one separator, before the second; with
        // continuing true there are two.
        if (i > 0 || continuing) ok = cat(text, ",") && cat(text, kCrlf);
        ok = ok && transfer_tool_write_object_json(
                       hooks, static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i)),
                       reference, text, age_limit, destinations, remote);
    }
    // Freed only after the loop, since reference and the objects passed to the writer point into
    // these arrays. Both are initialised at the top, so this also holds when parsing failed.
    pav_didl_object_array_free_object(&objects);
    pav_didl_object_array_free_object(&references);
    return ok;
}
