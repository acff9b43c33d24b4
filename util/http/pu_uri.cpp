// URI parsing, resolution, percent-coding and query strings.
//
// The parser splits by hand rather than by a grammar: request targets, Location values and
// description URLs from devices in the field are often sloppy, and the split has to accept
// what they send while never misreading a path for an authority. Decoding never produces a NUL
// byte, so decoded text can always be used as a C string or a file name.
#include "util/http/pu_uri.h"

#include <string.h>

#include <string_view>

#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// A parsed pu_uri holds exactly this many strings, with "" for absent parts; any other count means
// that nothing valid is stored.
constexpr uint32_t kPartCount = 5;
constexpr size_t kMaxFilePath = 4095;
constexpr uint32_t kMaxPort = 65535;

// Positions in the string list. They must match the order in which pu_uri_parse adds the parts.
enum { kScheme = 0, kHost = 1, kPort = 2, kPath = 3, kQuery = 4 };

// Gives null for a URI that was never parsed, was reset or ran into a failed append, so one null
// check on any part covers all five.
const char *part(const pu_uri *uri, uint32_t index) {
    if (uri->list.failed || uri->pool.failed || pu_array_count(&uri->list) != kPartCount)
        return nullptr;
    return pu_str_array_get_pos(uri, index);
}

pu_bool add(pu_uri *uri, std::string_view s) {
    return pu_str_array_caton(uri, s.data(), static_cast<uint32_t>(s.size()));
}

pu_bool cat(pu_uchar_array *out, std::string_view s) {
    // An empty view may have a null data pointer, and adding it counts as success whatever the
    // array reports.
    return pu_array_catn(out, s.data(), static_cast<uint32_t>(s.size())) || s.empty();
}

// Ends a text built in out with its NUL; false when any append failed.
pu_bool finish(pu_uchar_array *out) {
    // On success the used count includes this NUL, which is why callers that append the text
    // elsewhere take used - 1. The failed flag sticks, so the appends before this need no checks
    // of their own.
    pu_uchar_array_cat0(out);
    return !out->failed;
}

// An array that failed once refuses every append until freed; start such an array afresh.
void restart(pu_uchar_array *out) {
    if (out->failed) pu_array_free(out);
    pu_array_truncate(out);
}

// Decimal digits whose value is a TCP port (at most 65535); leading zeros are allowed.
bool is_port(std::string_view s) {
    uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Leaving at the first value above the limit also keeps the sum from overflowing: the
        // largest next value is 65535 * 10 + 9. Empty text passes, so "host:" is accepted with an
        // empty port.
        if (value > kMaxPort) return false;
    }
    return true;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Percent-codes text byte by byte, so a multi-byte character becomes several escapes, and "/" is
// coded as well. The text must not lie in out, which is emptied before the text is read.
pu_bool escape(const char *text, pu_uchar_array *out, bool space_as_plus) {
    restart(out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (is_unreserved(*p)) {
            pu_uchar_array_cato(out, *p);
        } else if (*p == ' ' && space_as_plus) {
            pu_uchar_array_cato(out, '+');
        } else {
            // The byte is unsigned, so the shift gives 0 to 15 even above 127. A space, 0x20,
            // gives the digits 2 and 0.
            const char enc[3] = {'%', static_cast<char>(pu_uchar_uint8_to_hex(*p >> 4)),
                                 static_cast<char>(pu_uchar_uint8_to_hex(*p & 0x0f))};
            pu_array_catn(out, enc, 3);
        }
    }
    return finish(out);
}

// Decodes s into out (appending, no NUL). Returns false on "%00". With plus_as_space, "+"
// becomes a space. When slash_seen is given it is set when a "%2f" was decoded.
bool decode(std::string_view s, pu_uchar_array *out, bool plus_as_space, bool *slash_seen) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Both digits must lie inside the view. An incomplete or malformed escape such as "%4" or
        // "%zz" is not an error and is copied as it stands.
        if (c == '%' && i + 2 < s.size() && pu_uchar_is_hex(s[i + 1]) &&
            pu_uchar_is_hex(s[i + 2])) {
            unsigned char v = static_cast<unsigned char>(pu_uchar_hex_to_uint8(s[i + 1]) << 4 |
                                                         pu_uchar_hex_to_uint8(s[i + 2]));
            // What was decoded before this point stays in out; the callers discard it.
            if (v == 0) return false;
            if (v == '/' && slash_seen) *slash_seen = true;
            pu_uchar_array_cato(out, v);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            pu_uchar_array_cato(out, ' ');
        } else {
            pu_uchar_array_cato(out, c);
        }
    }
    return true;
}

// Decodes s and appends it as a new string of list.
bool append_decoded(pu_str_array *list, std::string_view s) {
    pu_uchar_array tmp;
    pu_uchar_array_init(&tmp);
    // Nothing is allocated for an empty result, so data can be null and "" takes its place. This
    // is how "a=" yields an empty value.
    bool ok = decode(s, &tmp, true, nullptr) && !tmp.failed &&
              pu_str_array_caton(list, tmp.data ? tmp.data : "", tmp.used);
    pu_array_free(&tmp);
    return ok;
}

// Walks "n=v&n=v": calls fn(name, value) for every pair; false for an empty query or a pair
// without "=".
template <typename Fn>
bool for_each_pair(const char *query, Fn fn) {
    // Pairs are handed to fn as they are found, so those before a malformed one have already been
    // delivered: "a=1&b" calls fn once and then returns false. A trailing "&" leaves an empty last
    // pair and fails the same way.
    std::string_view q(query);
    if (q.empty()) return false;
    size_t pos = 0;
    for (;;) {
        size_t amp = q.find('&', pos);
        std::string_view pair = q.substr(pos, amp == std::string_view::npos ? q.npos : amp - pos);
        // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        if (!fn(pair.substr(0, eq), pair.substr(eq + 1))) return false;
        if (amp == std::string_view::npos) return true;
        pos = amp + 1;
    }
}

}  // namespace

void pu_uri_init(pu_uri *uri) {
    pu_str_array_init(uri);
}

// Leaves the list empty, which makes the part getters return null.
void pu_uri_reset(pu_uri *uri) {
    if (uri->list.failed || uri->pool.failed) pu_str_array_free(uri);
    pu_str_array_truncate(uri);
}

void pu_uri_free(pu_uri *uri) {
    pu_str_array_free(uri);
}

// Splits text into the five parts and stores them together or not at all. The old parts are
// dropped before text is read, so text must not be a string obtained from the same uri.
pu_bool pu_uri_parse(pu_uri *uri, const char *text) {
    pu_uri_reset(uri);
    if (text == nullptr) return false;
    std::string_view t(text);
    std::string_view scheme, host, port, rest = t;

    size_t sep = t.find("://");
    if (sep != std::string_view::npos && t.substr(0, sep).find_first_of("/?") == t.npos) {
        scheme = t.substr(0, sep);
        std::string_view after = t.substr(sep + 3);
        // The authority ends at the path or, when there is no path, at the query.
        size_t slash = after.find_first_of("/?");
        std::string_view authority = after.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
        // Userinfo would be taken for part of the host, and these URIs never carry one.
        if (authority.find('@') != std::string_view::npos) return false;
        std::string_view tail;
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            // Refuses a missing "]" and an empty "[]".
            if (close == std::string_view::npos || close == 1) return false;
            // The brackets are not stored: "[::1]:80" gives the host "::1" and the tail ":80".
            // pu_uri_to_string puts them back.
            host = authority.substr(1, close - 1);
            tail = authority.substr(close + 1);
            if (!tail.empty() && tail[0] != ':') return false;
        } else {
            // The host ends at the first colon. A second one lands in the port text, where is_port
            // refuses it, so an IPv6 address has to be written in brackets.
            size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            if (colon != std::string_view::npos) tail = authority.substr(colon);
        }
        if (!tail.empty()) {
            port = tail.substr(1);
            if (!is_port(port)) return false;
        }
    }

    // Only "?" splits here; a "#" gets no special treatment and stays in the path or query.
    size_t q = rest.find('?');
    std::string_view path = rest.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    // Empty parts are added too, since the getters rely on fixed positions.
    bool ok = add(uri, scheme) && add(uri, host) && add(uri, port);
    // A stored path begins with "/" or "*": "" becomes "/" and "a/b" becomes "/a/b". The "*" is
    // kept because HTTP allows it as a request target.
    if (ok && (path.empty() || (path[0] != '/' && path[0] != '*'))) {
        pu_uchar_array p;
        pu_uchar_array_init(&p);
        pu_uchar_array_cato(&p, '/');
        cat(&p, path);
        ok = !p.failed && pu_str_array_caton(uri, p.data, p.used);
        pu_array_free(&p);
    } else if (ok) {
        ok = add(uri, path);
    }
    ok = ok && add(uri, query);
    // Drops the parts added so far, so a failure never leaves a partly filled list.
    if (!ok) pu_uri_reset(uri);
    return ok;
}

const char *pu_uri_get_protocol(const pu_uri *uri) {
    return part(uri, kScheme);
}
const char *pu_uri_get_host(const pu_uri *uri) {
    return part(uri, kHost);
}
const char *pu_uri_get_port(const pu_uri *uri) {
    return part(uri, kPort);
}
const char *pu_uri_get_path(const pu_uri *uri) {
    return part(uri, kPath);
}
const char *pu_uri_get_query(const pu_uri *uri) {
    return part(uri, kQuery);
}

pu_bool pu_uri_to_string(const pu_uri *uri, pu_uchar_array *out) {
    restart(out);
    const char *scheme = pu_uri_get_protocol(uri);
    // One check is enough, because part returns null for every index or for none.
    if (scheme == nullptr) return false;
    const char *host = pu_uri_get_host(uri);
    const char *port = pu_uri_get_port(uri);
    const char *query = pu_uri_get_query(uri);
    if (*scheme) {
        pu_uchar_array_cats(out, scheme);
        pu_uchar_array_cats(out, "://");
    }
    // A colon in a stored host means that it came from brackets. Without them the output would
    // read as host and port.
    bool bracket = pu_str_contain(host, ':');
    if (bracket) pu_uchar_array_cato(out, '[');
    pu_uchar_array_cats(out, host);
    if (bracket) pu_uchar_array_cato(out, ']');
    if (*port) {
        pu_uchar_array_cato(out, ':');
        pu_uchar_array_cats(out, port);
    }
    pu_uchar_array_cats(out, pu_uri_get_path(uri));
    // An empty query isn't told apart from a missing one, so "/p?" comes back as "/p".
    if (*query) {
        pu_uchar_array_cato(out, '?');
        pu_uchar_array_cats(out, query);
    }
    return finish(out);
}

// Joins a reference to a base by cutting and appending text; "." and ".." segments are copied, not
// collapsed. Neither input may lie in out, which is emptied first.
pu_bool pu_uri_resolve(const char *base, const char *reference, pu_uchar_array *out) {
    restart(out);
    if (reference == nullptr) return false;
    std::string_view ref(reference);
    bool letter =
        !ref.empty() && ((ref[0] >= 'A' && ref[0] <= 'Z') || (ref[0] >= 'a' && ref[0] <= 'z'));
    // Taken as absolute and copied unchanged. Without a base, a reference that starts with a
    // letter is copied as well, and others fail below.
    if (letter && (base == nullptr || ref.find(':') != ref.npos)) {
        cat(out, ref);
        return finish(out);
    }
    if (base == nullptr) return false;
    std::string_view b(base);
    size_t colon = b.find(':');
    // The base needs "://" right after its scheme and at least one more character.
    if (colon == b.npos || b.substr(colon + 1, 2) != "//" || b.size() < colon + 4) return false;
    size_t host_start = colon + 3;
    size_t path_start = b.find('/', host_start);
    if (!ref.empty() && ref[0] == '/') {
        cat(out, b.substr(0, path_start));
    } else if (path_start == b.npos) {
        cat(out, b);
        pu_uchar_array_cato(out, '/');
    } else {
        cat(out, b.substr(0, b.rfind('/') + 1));
    }
    cat(out, ref);
    return finish(out);
}

pu_bool pu_uri_trim_path_prefix(char *text) {
    if (text == nullptr) return false;
    if (text[0] == '/') return true;
    std::string_view t(text);
    size_t colon = t.find("://");
    if (colon == t.npos || t.size() < colon + 4) return false;
    size_t slash = t.find('/', colon + 3);
    if (slash == t.npos) {
        text[0] = '/';
        text[1] = '\0';
        return true;
    }
    std::string_view path = t.substr(slash);
    // An encoded ":/" after one character marks a path with a drive letter, and its leading slash
    // is dropped: "/c%3a%2fdir" becomes "c%3a%2fdir". Only lower-case hex digits match.
    if (path.size() >= 8 && path.substr(2, 6) == "%3a%2f") path.remove_prefix(1);
    // Source and destination overlap, which memcpy doesn't allow. The view excludes the NUL, so it
    // is written separately.
    memmove(text, path.data(), path.size());
    text[path.size()] = '\0';
    return true;
}

pu_bool pu_uri_unescape(const char *text, pu_uchar_array *out) {
    restart(out);
    if (text == nullptr) return false;
    if (!decode(text, out, true, nullptr)) {
        pu_array_truncate(out);
        return false;
    }
    return finish(out);
}

// Decodes segment by segment, so that an escape can't change how the path is divided: "a%2fb" is
// refused, and so is "%2e%2e", because the test for ".." looks at the decoded text. A "+" stays a
// plus here, unlike in pu_uri_unescape.
pu_bool pu_uri_unescape_path(const char *path, pu_uchar_array *out) {
    restart(out);
    if (path == nullptr) return false;
    std::string_view p(path);
    size_t pos = 0;
    bool ok = true;
    while (ok) {
        size_t slash = p.find('/', pos);
        std::string_view seg = p.substr(pos, slash == p.npos ? p.npos : slash - pos);
        // An offset is kept instead of a pointer because the appends may move the array's memory.
        uint32_t seg_start = out->used;
        bool slash_seen = false;
        ok = decode(seg, out, false, &slash_seen) && !slash_seen;
        if (ok) {
            std::string_view decoded(static_cast<const char *>(out->data) + seg_start,
                                     out->used - seg_start);
            ok = !out->failed && decoded != "..";
        }
        // Leaves before a slash is added, so the output has exactly the separators of the input.
        if (slash == p.npos) break;
        pu_uchar_array_cato(out, '/');
        pos = slash + 1;
    }
    if (!ok) {
        pu_array_truncate(out);
        return false;
    }
    return finish(out);
}

pu_bool pu_uri_escape(const char *text, pu_uchar_array *out) {
    return text != nullptr && escape(text, out, true);
}

pu_bool pu_uri_escape_uri_component(const char *text, pu_uchar_array *out) {
    return text != nullptr && escape(text, out, false);
}

// Stops at the first text that can't be escaped; out then keeps the ones already done. The two
// arrays must be different, since out is emptied first.
pu_bool pu_uri_escape_uri_components(const pu_str_array *texts, pu_str_array *out) {
    pu_str_array_truncate(out);
    pu_uchar_array tmp;
    pu_uchar_array_init(&tmp);
    bool ok = true;
    uint32_t n = pu_array_count(&texts->list);
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *s = pu_str_array_get_pos(texts, i);
        // The temporary array is reused, as each escape starts by emptying it; used - 1 leaves out
        // its NUL.
        ok = s != nullptr && pu_uri_escape_uri_component(s, &tmp) &&
             pu_str_array_caton(out, tmp.data, tmp.used - 1);
    }
    pu_array_free(&tmp);
    return ok;
}

// One well-formed escape anywhere is enough, so this is a guess about the whole text.
pu_bool pu_uri_is_escaped(const char *text) {
    for (const char *p = text; *p; ++p)
        if (p[0] == '%' && pu_uchar_is_hex(p[1]) && pu_uchar_is_hex(p[2])) return true;
    return false;
}

pu_bool pu_uri_should_escape(const char *text) {
    // Guards against coding twice, at the price that "a b%20" is left alone despite its space.
    if (pu_uri_is_escaped(text)) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (!is_unreserved(*p)) return true;
    return false;
}

// Names and values match by position after success. After a failure both keep the pairs read
// before it, and names may hold one entry more when a value couldn't be decoded.
pu_bool pu_uri_parse_query(const char *query, pu_str_array *names, pu_str_array *values) {
    pu_str_array_truncate(names);
    pu_str_array_truncate(values);
    if (query == nullptr) return false;
    return for_each_pair(query, [&](std::string_view n, std::string_view v) {
        return append_decoded(names, n) && append_decoded(values, v);
    });
}

// Name and value go into one list in turn: "a=1&b=2" gives a, 1, b, 2. After a failure the list
// may end with a name that has no value.
pu_bool pu_uri_parse_query2(const char *query, pu_param *list) {
    pu_str_array_truncate(list);
    if (query == nullptr) return false;
    return for_each_pair(query, [&](std::string_view n, std::string_view v) {
        return append_decoded(list, n) && append_decoded(list, v);
    });
}

pu_bool pu_uri_is_supported_path(const char *path) {
    return path != nullptr && pu_file_is_absolute_path(path);
}

pu_bool pu_uri_path_to_file_uri(const char *path, pu_uchar_array *out) {
    restart(out);
    if (!pu_uri_is_supported_path(path) || pu_str_len(path) > kMaxFilePath) return false;
    pu_str_array parts;
    pu_str_array_init(&parts);
    pu_uchar_array enc;
    pu_uchar_array_init(&enc);
    bool ok = pu_str_split_by_char(path, '/', &parts);
    pu_uchar_array_cats(out, "file://");
    uint32_t n = ok ? pu_array_count(&parts.list) : 0;
    // The piece before the leading separator is empty and has no place in the URI.
    for (uint32_t i = 1; ok && i < n; ++i) {
        // The component form is needed because it codes a space as "%20"; pu_uri_escape would
        // write "+".
        ok = pu_uri_escape_uri_component(pu_str_array_get_pos(&parts, i), &enc);
        pu_uchar_array_cato(out, '/');
        if (ok) pu_array_catn(out, enc.data, enc.used - 1);
    }
    pu_array_free(&enc);
    pu_str_array_free(&parts);
    if (!ok) {
        pu_array_truncate(out);
        return false;
    }
    // Also catches any append in the loop that failed without being checked.
    return finish(out);
}
