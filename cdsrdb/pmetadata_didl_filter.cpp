// The result filter (see the header).
//
// Design decisions a reader would not guess:
// - The parser never builds a tree: start, end and character handlers write the kept parts
//   straight into the output, and a res element is written first and cut back to where it
//   started when its URL fails a res mask or filter. An element with children (a res stored
//   from a client's CreateObject may hold one) writes its text so far before each child; only
//   the text of the res itself, before and after its children, is its URL.
// - Element text is collected per element: leading blanks, tabs and line ends are dropped and
//   every run of the process-wide condensed characters becomes one blank written only before
//   the next other character, so trailing ones vanish.
// - A denied item or container disappears with all its properties, and so do the children of
//   any element below DIDL-Lite that is not an object, since they cannot stand alone.
// - A failure inside a handler sets the depth to -1 and stops the parser; the handlers do
//   nothing afterwards and the apply fails.
// - A protocolInfo rewritten by the mask keeps its four fields (an emptied third field stays
//   empty) with ":" and "\" inside a field escaped again, so that it still parses.
#include "cdsrdb/pmetadata_didl_filter.h"

#include <expat.h>

#include "av/pav_dlna.h"
#include "cdsrdb/pcdsrdb_log.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

#define FAIL(what) pcdsrdb_log_fail(PMETADATA_DIDL_FILTER_TAG, what)

constexpr const char *kept_names[] = {"DIDL-Lite", "item", "container", "dc:title", "upnp:class"};
constexpr const char *kept_attributes[] = {
    "item@id",          "item@parentID",      "item@restricted",
    "container@id",     "container@parentID", "container@restricted",
    "res@protocolInfo", "desc@nameSpace"};

pu_bool equals(const char *a, const char *b) {
    return pu_str_diff(a, b) == 0;
}

pu_bool is_object(const char *name) {
    return equals(name, "item") || equals(name, "container");
}

pu_bool sort_list(pu_str_array *list) {
    return pu_ptr_array_sort2(&list->list, pu_str_array_comparator_default, nullptr);
}

pu_bool in_sorted(const pu_str_array *list, const char *s) {
    uint32_t count = pu_array_count(&list->list);
    if (count == 0) return false;
    return pu_ptr_array_find_in_sort2(&list->list, s, pu_str_array_comparator_default, nullptr) <
           count;
}

// Empty, or its first entry (the smallest, for a sorted list) is the empty text.
pu_bool empty_or_blank(const pu_str_array *list) {
    if (pu_array_count(&list->list) == 0) return true;
    const char *first = pu_str_array_get_pos(list, 0);
    return first && first[0] == '\0';
}

// Empty, or the empty text alone (which no "element@name" key equals).
pu_bool only_blank(const pu_str_array *list) {
    const uint32_t count = pu_array_count(&list->list);
    return count == 0 || (count == 1 && empty_or_blank(list));
}

pu_bool first_is_all(const pu_str_array *list) {
    const char *first = pu_array_count(&list->list) ? pu_str_array_get_pos(list, 0) : nullptr;
    return first && equals(first, "*");
}

// Splits a Filter text at commas; the empty text is one empty entry.
pu_bool split(const char *text, pu_str_array *pieces) {
    if (text[0] == '\0') {
        pu_str_array_truncate(pieces);
        return pu_str_array_cato(pieces, "");
    }
    return pu_csv_split(text, pieces);
}

// Distributes the pieces of text over names and attributes (entries holding "@").
pu_bool split_into(const char *text, pu_str_array *names, pu_str_array *attributes,
                   pu_bool both_for_all) {
    pu_str_array pieces;
    pu_str_array_init(&pieces);
    pu_bool ok = split(text, &pieces);
    uint32_t count = ok ? pu_array_count(&pieces.list) : 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        const char *piece = pu_str_array_get_pos(&pieces, i);
        if (!piece) {
            ok = false;
        } else if (both_for_all && (piece[0] == '\0' || equals(piece, "*"))) {
            ok = pu_str_array_cato(names, piece) && pu_str_array_cato(attributes, piece);
        } else if (pu_str_contain(piece, '@')) {
            ok = pu_str_array_cato(attributes, piece);
        } else {
            ok = pu_str_array_cato(names, piece);
        }
    }
    pu_str_array_free(&pieces);
    return ok;
}

// Whether some list entry is contained in text (empty entries count for nothing).
pu_bool contains_any(const pu_str_array *list, const char *text) {
    uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *s = pu_str_array_get_pos(list, i);
        if (s && s[0] && text[pu_str_find(text, s)] != '\0') return true;
    }
    return false;
}

pu_bool lacks_any(const pu_str_array *list, const char *text) {
    uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *s = pu_str_array_get_pos(list, i);
        if (s && s[0] && text[pu_str_find(text, s)] == '\0') return true;
    }
    return false;
}

pu_bool starts_with_any(const pu_str_array *list, const char *text) {
    uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *s = pu_str_array_get_pos(list, i);
        if (s && s[0] && pu_str_diffn(text, pu_str_len(s), s) == 0) return true;
    }
    return false;
}

void cat_field(pu_uchar_array *out, const char *field) {
    for (const char *s = field; *s; ++s) {
        if (*s == ':' || *s == '\\') pu_uchar_array_cato(out, '\\');
        pu_uchar_array_cato(out, static_cast<uint8_t>(*s));
    }
}

// The protocolInfo value without the parameters of its third field that begin with a mask
// string, NUL-terminated in out.
pu_bool mask_protocol_info(const pu_str_array *mask, const char *value, pu_uchar_array *out) {
    pav_protocol_info info;
    if (!pav_protocol_info_init(&info)) return false;
    pu_bool ok = pav_protocol_info_parse(&info, value);
    if (ok) {
        const char *format = pav_protocol_info_get_content_format(&info);
        pu_uchar_array third;
        pu_uchar_array_init(&third);
        size_t index = 0;
        for (const char *part = format;; ++index) {
            size_t n = pu_str_chr(part, ';');
            pu_uchar_array piece;
            pu_uchar_array_init(&piece);
            pu_uchar_array_catn0(&piece, part, static_cast<uint32_t>(n));
            if (!starts_with_any(mask, pu_uchar_array_str(&piece))) {
                if (index != 0) pu_uchar_array_cato(&third, ';');
                pu_array_catn(&third, part, static_cast<uint32_t>(n));
            }
            ok = ok && !piece.failed;
            pu_array_free(&piece);
            if (part[n] == '\0') break;
            part += n + 1;
        }
        pu_uchar_array_cat0(&third);
        pu_array_truncate(out);
        cat_field(out, pav_protocol_info_get_protocol(&info));
        pu_uchar_array_cato(out, ':');
        cat_field(out, pav_protocol_info_get_network(&info));
        pu_uchar_array_cato(out, ':');
        cat_field(out, pu_uchar_array_str(&third));
        pu_uchar_array_cato(out, ':');
        cat_field(out, pav_protocol_info_get_additional_info(&info));
        pu_uchar_array_cat0(out);
        ok = ok && !third.failed && !out->failed;
        pu_array_free(&third);
    }
    pav_protocol_info_free(&info);
    return ok;
}

struct state {
    const pmetadata_didl_filter *filter;
    pu_uchar_array *out;
    pu_uchar_array text;  // characters of the current element
    pu_bool skip_property;
    pu_bool skip_object;
    pu_bool in_res;      // a kept res is open
    pu_uchar_array url;  // text of the open res already written before its child elements
    uint32_t res_start;
    int depth;
    pu_bool pending_blank;
    const char *condensed;
    XML_Parser parser;
};

void fail(state *s, const char *what) {
    FAIL(what);
    if (s->depth != -1) {
        s->depth = -1;
        if (s->parser) XML_StopParser(s->parser, XML_FALSE);
    }
}

// Allowed attributes that restrict: given, not empty and without "*".
pu_bool attributes_restricted(const pmetadata_didl_filter *f) {
    return pu_array_count(&f->allowed_attributes.list) > 0 &&
           !in_sorted(&f->allowed_attributes, "*");
}

pu_bool attribute_kept(const pmetadata_didl_filter *f, const char *element, const char *key) {
    for (const char *k : kept_attributes) {
        if (equals(k, key)) return true;
    }
    if (is_object(element) &&
        (pu_str_end(key, "@id") || pu_str_end(key, "@parentID") || pu_str_end(key, "@restricted")))
        return true;
    return in_sorted(&f->allowed_attributes, key);
}

// "<" element, the attributes the rules keep, ">".
pu_bool write_start_tag(state *s, const char *element, const char **atts, pu_bool use_mask) {
    const pmetadata_didl_filter *f = s->filter;
    pu_uchar_array *out = s->out;
    pu_uchar_array key;
    pu_uchar_array_init(&key);
    pu_uchar_array masked;
    pu_uchar_array_init(&masked);
    const pu_bool restricted = attributes_restricted(f);
    const pu_bool masking = use_mask && pu_array_count(&f->protocol_info_mask.list) > 0;
    // Without a list to look the attributes up in, none needs its "element@name" key.
    const pu_bool keyed = restricted || !only_blank(&f->denied_attributes);
    pu_bool ok = pu_xml_element_start(out, element, false);
    for (uint32_t i = 0; ok && atts[i]; i += 2) {
        const char *name = atts[i];
        const char *value = atts[i + 1];
        if (keyed) {
            pu_array_truncate(&key);
            pu_uchar_array_cats(&key, element);
            pu_uchar_array_cato(&key, '@');
            if (!pu_uchar_array_cats0(&key, name)) {
                ok = false;
                break;
            }
            const char *k = pu_uchar_array_str(&key);
            if (in_sorted(&f->denied_attributes, k)) continue;
            if (restricted && !attribute_kept(f, element, k)) continue;
        }
        if (masking && equals(name, "protocolInfo") && value[0] != '\0') {
            ok = mask_protocol_info(&f->protocol_info_mask, value, &masked) &&
                 pu_xml_attribute_cat(out, name, pu_uchar_array_str(&masked));
        } else {
            ok = pu_xml_attribute_cat(out, name, value);
        }
    }
    ok = ok && pu_uchar_array_cats(out, ">");
    pu_array_free(&key);
    pu_array_free(&masked);
    return ok;
}

pu_bool write_all_attributes(pu_uchar_array *out, const char *element, const char **atts) {
    pu_bool ok = pu_xml_element_start(out, element, false);
    for (uint32_t i = 0; ok && atts[i]; i += 2)
        ok = pu_xml_attribute_cat(out, atts[i], atts[i + 1]);
    return ok && pu_uchar_array_cats(out, ">");
}

pu_bool property_skipped(const pmetadata_didl_filter *f, const char *name) {
    if (in_sorted(&f->denied_names, name)) return true;
    if (pu_array_count(&f->allowed_names.list) > 0 && in_sorted(&f->allowed_names, "*"))
        return false;
    for (const char *k : kept_names) {
        if (equals(k, name)) return false;
    }
    return !in_sorted(&f->allowed_names, name);
}

// Writes the text collected so far for an element that goes on after a child element, so
// that text before and after the child both stay; the part of a res text also counts for its
// URL.
pu_bool flush_text(state *s) {
    if (s->pending_blank && s->text.used > 0) pu_uchar_array_cato(&s->text, ' ');
    s->pending_blank = false;
    if (!pu_uchar_array_cat0(&s->text)) return false;
    const char *text = pu_uchar_array_str(&s->text);
    if (s->depth == 4 && s->in_res && !pu_uchar_array_cats(&s->url, text)) return false;
    pu_bool ok = pu_xml_encode_cat(s->out, text);
    pu_array_truncate(&s->text);
    return ok;
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
    auto *s = static_cast<state *>(user);
    if (s->depth == -1) return;
    ++s->depth;
    const pmetadata_didl_filter *f = s->filter;
    pu_bool ok = true;
    if (s->depth <= 3) {
        pu_array_truncate(&s->text);
        s->pending_blank = false;
        s->res_start = 0;
        s->in_res = false;
        pu_array_truncate(&s->url);
    }
    switch (s->depth) {
        case 1:
            if (equals(name, "DIDL-Lite"))
                ok = write_all_attributes(s->out, name, atts) &&
                     pu_uchar_array_cats(s->out, pu_str_crlf());
            break;
        case 2:
            s->skip_object = !is_object(name) || in_sorted(&f->denied_names, name);
            if (!s->skip_object)
                ok = write_start_tag(s, name, atts, false) &&
                     pu_uchar_array_cats(s->out, pu_str_crlf());
            break;
        case 3:
            s->skip_property = s->skip_object || property_skipped(f, name);
            if (equals(name, "res")) s->res_start = s->out->used;
            s->in_res = !s->skip_property && equals(name, "res");
            if (!s->skip_property) ok = write_start_tag(s, name, atts, true);
            break;
        default:
            // The text of the parent so far belongs before the child.
            if (!s->skip_property) ok = flush_text(s) && write_all_attributes(s->out, name, atts);
            break;
    }
    if (!ok) fail(s, "write a start tag of the filtered DIDL-Lite");
}

pu_bool write_text_and_end(state *s, const char *name) {
    return pu_uchar_array_cat0(&s->text) &&
           pu_xml_encode_cat(s->out, pu_uchar_array_str(&s->text)) &&
           pu_xml_element_end(s->out, name);
}

void XMLCALL on_end(void *user, const XML_Char *name) {
    auto *s = static_cast<state *>(user);
    if (s->depth == -1) return;
    const pmetadata_didl_filter *f = s->filter;
    pu_bool ok = true;
    switch (s->depth) {
        case 1:
            if (equals(name, "DIDL-Lite")) ok = pu_xml_element_end(s->out, name);
            break;
        case 2:
            if (!s->skip_object) ok = pu_xml_element_end(s->out, name);
            break;
        case 3:
            if (s->skip_property) break;
            if (s->in_res) {
                if (!pu_uchar_array_catn0(&s->url, static_cast<const char *>(s->text.data),
                                          s->text.used)) {
                    ok = false;
                    break;
                }
                const char *url = pu_uchar_array_str(&s->url);
                if (contains_any(&f->res_filters, url) || lacks_any(&f->res_masks, url)) {
                    ok = pu_array_truncate_length(s->out, s->res_start);
                    break;
                }
            }
            ok = write_text_and_end(s, name);
            break;
        default:
            if (!s->skip_property) ok = write_text_and_end(s, name);
            break;
    }
    if (!ok || s->out->failed) {
        fail(s, "write an end tag of the filtered DIDL-Lite");
        return;
    }
    pu_array_truncate(&s->text);
    s->pending_blank = false;
    if (s->depth == 3) {
        s->res_start = 0;
        s->in_res = false;
        pu_array_truncate(&s->url);
    }
    --s->depth;
}

void XMLCALL on_characters(void *user, const XML_Char *chars, int length) {
    auto *s = static_cast<state *>(user);
    if (s->depth == -1 || length <= 0) return;
    int i = 0;
    if (s->text.used == 0) {
        while (i < length &&
               (chars[i] == ' ' || chars[i] == '\t' || chars[i] == '\r' || chars[i] == '\n'))
            ++i;
    }
    const char *condensed = s->condensed;
    while (i < length) {
        // The run up to the next condensed character goes in at once.
        int j = i;
        if (condensed[0] == '\0') {
            j = length;
        } else {
            while (j < length && (chars[j] == '\0' || !pu_str_contain(condensed, chars[j]))) ++j;
        }
        if (j == i) {
            s->pending_blank = true;
            ++i;
            continue;
        }
        if (s->pending_blank) {
            pu_uchar_array_cato(&s->text, ' ');
            s->pending_blank = false;
        }
        pu_array_catn(&s->text, chars + i, static_cast<uint32_t>(j - i));
        i = j;
    }
    if (s->text.failed) fail(s, "store the text of the filtered DIDL-Lite: out of memory");
}

// The direct scan: the handlers above driven straight from the text, without expat, for the
// plain XML that the content database stores. Whatever lies beyond it (a declaration, DOCTYPE,
// comment, processing instruction or CDATA section, a name outside ASCII, an entity other than
// the five predefined ones and character references, and anything malformed) leaves the text
// to expat, which then decides as before; so the scan only takes text that expat reads without
// an error, and hands the handlers what expat would: line ends normalized, references decoded,
// blanks in attribute values normalized. Character data may come in other pieces than from
// expat; the handler's result does not depend on them while every condensed character is a
// blank (see scan_allowed).
enum scan_outcome { scan_done, scan_failed, scan_beyond };

constexpr int scan_max_depth = 64;
constexpr int scan_max_attributes = 32;

pu_bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

pu_bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

pu_bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The length of the UTF-8 sequence at p, which starts with a byte of 0x80 or more, when it
// encodes a character that XML allows; 0 otherwise (p points into NUL-terminated text).
size_t xml_utf8_length(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    auto tail = [u](int i) { return u[i] >= 0x80 && u[i] <= 0xBF; };
    const unsigned char c = u[0];
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!tail(1) || !tail(2)) return 0;
        if (c == 0xE0 && u[1] < 0xA0) return 0;                                     // overlong
        if (c == 0xED && u[1] > 0x9F) return 0;                                     // surrogate
        if (c == 0xEF && u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)) return 0;  // FFFE, FFFF
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        if (c == 0xF0 && u[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && u[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

pu_bool cat_utf8(pu_uchar_array *out, uint32_t v) {
    uint8_t b[4];
    uint32_t n = 0;
    if (v < 0x80) {
        b[n++] = static_cast<uint8_t>(v);
    } else if (v < 0x800) {
        b[n++] = static_cast<uint8_t>(0xC0 | (v >> 6));
        b[n++] = static_cast<uint8_t>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        b[n++] = static_cast<uint8_t>(0xE0 | (v >> 12));
        b[n++] = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
        b[n++] = static_cast<uint8_t>(0x80 | (v & 0x3F));
    } else {
        b[n++] = static_cast<uint8_t>(0xF0 | (v >> 18));
        b[n++] = static_cast<uint8_t>(0x80 | ((v >> 12) & 0x3F));
        b[n++] = static_cast<uint8_t>(0x80 | ((v >> 6) & 0x3F));
        b[n++] = static_cast<uint8_t>(0x80 | (v & 0x3F));
    }
    return pu_array_catn(out, b, n);
}

// Decodes the reference at *p ('&') into out and moves *p past it; false when it is not one
// of the predefined entities or a character reference to a character XML allows.
pu_bool decode_reference(const char **p, pu_uchar_array *out) {
    const char *r = *p + 1;
    static const struct {
        const char *name;
        char value;
    } entities[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto &e : entities) {
        const size_t n = pu_str_len(e.name);
        if (pu_str_diffn(r, n, e.name) == 0) {
            *p = r + n;
            return pu_uchar_array_cato(out, static_cast<uint8_t>(e.value));
        }
    }
    if (*r++ != '#') return false;
    const pu_bool hex = *r == 'x';
    if (hex) ++r;
    uint32_t v = 0;
    int digits = 0;
    for (;; ++r, ++digits) {
        uint32_t d = 0;
        if (*r >= '0' && *r <= '9')
            d = static_cast<uint32_t>(*r - '0');
        else if (hex && *r >= 'a' && *r <= 'f')
            d = static_cast<uint32_t>(*r - 'a' + 10);
        else if (hex && *r >= 'A' && *r <= 'F')
            d = static_cast<uint32_t>(*r - 'A' + 10);
        else
            break;
        v = v * (hex ? 16 : 10) + d;
        if (v > 0x10FFFF) return false;
    }
    if (digits == 0 || *r != ';') return false;
    const pu_bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                            (v >= 0xE000 && v <= 0xFFFD) || v >= 0x10000;
    if (!allowed) return false;
    *p = r + 1;
    return cat_utf8(out, v);
}

// Whether the direct scan gives the handlers' result: character data reaches on_characters
// in other pieces than from expat, which only matters when a condensed character is no blank.
pu_bool scan_allowed(const char *condensed) {
    for (const char *c = condensed; *c; ++c) {
        if (!is_blank(*c)) return false;
    }
    return true;
}

struct scanner {
    state *s;
    const char *p;
    pu_uchar_array buffer;  // decoded text, names and attribute values
    const char *open_names[scan_max_depth];
    size_t open_lengths[scan_max_depth];
    int open = 0;
};

// Character data up to the next markup.
scan_outcome scan_text(scanner *sc) {
    const char *start = sc->p;
    const char *run = start;
    pu_bool decoded = false;
    pu_array_truncate(&sc->buffer);
    const char *p = start;
    for (;;) {
        const char c = *p;
        if (c == '<' || c == '\0') break;
        if (c == '&' || c == '\r') {
            pu_array_catn(&sc->buffer, run, static_cast<uint32_t>(p - run));
            decoded = true;
            if (c == '&') {
                if (!decode_reference(&p, &sc->buffer)) return scan_beyond;
            } else {
                pu_uchar_array_cato(&sc->buffer, '\n');
                p += p[1] == '\n' ? 2 : 1;
            }
            run = p;
            continue;
        }
        if (c == ']' && p[1] == ']' && p[2] == '>') return scan_beyond;
        if (static_cast<unsigned char>(c) >= 0x80) {
            const size_t n = xml_utf8_length(p);
            if (n == 0) return scan_beyond;
            p += n;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return scan_beyond;
        ++p;
    }
    sc->p = p;
    if (*p == '\0') return scan_beyond;  // an element is still open
    if (!decoded) {
        on_characters(sc->s, start, static_cast<int>(p - start));
    } else {
        pu_array_catn(&sc->buffer, run, static_cast<uint32_t>(p - run));
        if (sc->buffer.failed) return scan_failed;
        on_characters(sc->s, static_cast<const char *>(sc->buffer.data),
                      static_cast<int>(sc->buffer.used));
    }
    return sc->s->depth == -1 ? scan_failed : scan_done;
}

const char *skip_name(const char *p) {
    if (!is_name_start(*p)) return p;
    while (is_name_char(*p)) ++p;
    return p;
}

const char *skip_blanks(const char *p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Appends the quoted value at *p, normalized and decoded, with a NUL.
scan_outcome scan_value(const char **at, pu_uchar_array *out) {
    const char *p = *at;
    const char quote = *p++;
    if (quote != '"' && quote != '\'') return scan_beyond;
    const char *run = p;
    for (;;) {
        const char c = *p;
        if (c == quote) break;
        if (c == '\0' || c == '<') return scan_beyond;
        if (c == '&' || c == '\t' || c == '\n' || c == '\r') {
            pu_array_catn(out, run, static_cast<uint32_t>(p - run));
            if (c == '&') {
                if (!decode_reference(&p, out)) return scan_beyond;
            } else {
                pu_uchar_array_cato(out, ' ');
                p += c == '\r' && p[1] == '\n' ? 2 : 1;
            }
            run = p;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            const size_t n = xml_utf8_length(p);
            if (n == 0) return scan_beyond;
            p += n;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) return scan_beyond;
        ++p;
    }
    pu_array_catn(out, run, static_cast<uint32_t>(p - run));
    *at = p + 1;
    return pu_uchar_array_cat0(out) ? scan_done : scan_failed;
}

// A start tag at sc->p ('<' and a name start).
scan_outcome scan_start_tag(scanner *sc) {
    const char *name = sc->p + 1;
    const char *p = skip_name(name);
    const size_t name_length = static_cast<size_t>(p - name);
    pu_array_truncate(&sc->buffer);
    // Offsets of the element name, then of each attribute's name and value, in the buffer.
    uint32_t offsets[1 + 2 * scan_max_attributes];
    size_t name_lengths[scan_max_attributes];
    int count = 0;
    offsets[0] = 0;
    pu_array_catn(&sc->buffer, name, static_cast<uint32_t>(name_length));
    pu_uchar_array_cat0(&sc->buffer);
    pu_bool empty = false;
    for (;;) {
        const char *after = skip_blanks(p);
        const pu_bool blank = after != p;
        p = after;
        if (*p == '>') {
            ++p;
            break;
        }
        if (*p == '/') {
            if (p[1] != '>') return scan_beyond;
            p += 2;
            empty = true;
            break;
        }
        if (!blank || !is_name_start(*p) || count == scan_max_attributes) return scan_beyond;
        const char *attribute = p;
        p = skip_name(p);
        const size_t n = static_cast<size_t>(p - attribute);
        for (int i = 0; i < count; ++i) {
            const char *other = static_cast<const char *>(sc->buffer.data) + offsets[1 + 2 * i];
            if (name_lengths[i] == n && pu_str_diffn(other, n, attribute) == 0)
                return scan_beyond;  // a repeated attribute, which expat refuses
        }
        p = skip_blanks(p);
        if (*p != '=') return scan_beyond;
        p = skip_blanks(p + 1);
        offsets[1 + 2 * count] = sc->buffer.used;
        name_lengths[count] = n;
        pu_array_catn(&sc->buffer, attribute, static_cast<uint32_t>(n));
        pu_uchar_array_cat0(&sc->buffer);
        offsets[2 + 2 * count] = sc->buffer.used;
        const scan_outcome value = scan_value(&p, &sc->buffer);
        if (value != scan_done) return value;
        ++count;
    }
    if (sc->buffer.failed) return scan_failed;
    if (sc->open == scan_max_depth) return scan_beyond;
    const char *atts[2 * scan_max_attributes + 1];
    const auto *base = static_cast<const char *>(sc->buffer.data);
    for (int i = 0; i < 2 * count; ++i) atts[i] = base + offsets[1 + i];
    atts[2 * count] = nullptr;
    sc->p = p;
    on_start(sc->s, base, atts);
    if (sc->s->depth == -1) return scan_failed;
    if (empty) {
        on_end(sc->s, base);
        return sc->s->depth == -1 ? scan_failed : scan_done;
    }
    sc->open_names[sc->open] = name;
    sc->open_lengths[sc->open] = name_length;
    ++sc->open;
    return scan_done;
}

// An end tag at sc->p ("</").
scan_outcome scan_end_tag(scanner *sc) {
    const char *name = sc->p + 2;
    const char *p = skip_name(name);
    const size_t n = static_cast<size_t>(p - name);
    p = skip_blanks(p);
    if (n == 0 || *p != '>' || sc->open == 0) return scan_beyond;
    --sc->open;
    if (sc->open_lengths[sc->open] != n || pu_str_diffn(sc->open_names[sc->open], n, name) != 0)
        return scan_beyond;
    pu_array_truncate(&sc->buffer);
    if (!pu_array_catn(&sc->buffer, name, static_cast<uint32_t>(n)) ||
        !pu_uchar_array_cat0(&sc->buffer))
        return scan_failed;
    sc->p = p + 1;
    on_end(sc->s, static_cast<const char *>(sc->buffer.data));
    return sc->s->depth == -1 ? scan_failed : scan_done;
}

scan_outcome scan_document(scanner *sc) {
    sc->p = skip_blanks(sc->p);
    pu_bool root_seen = false;
    while (!root_seen || sc->open > 0) {
        const char *p = sc->p;
        scan_outcome step = scan_beyond;
        if (p[0] == '<' && p[1] == '/')
            step = scan_end_tag(sc);
        else if (p[0] == '<' && is_name_start(p[1]))
            step = scan_start_tag(sc);
        else if (sc->open > 0 && p[0] != '<')
            step = scan_text(sc);
        if (step != scan_done) return step;
        root_seen = true;
    }
    return *skip_blanks(sc->p) == '\0' ? scan_done : scan_beyond;
}

void state_init(state *s, const pmetadata_didl_filter *filter, pu_uchar_array *out) {
    *s = {};
    s->filter = filter;
    s->out = out;
    pu_uchar_array_init(&s->text);
    pu_uchar_array_init(&s->url);
    s->condensed = pu_xml_parser_config_get_condensed_characters();
}

void state_free(state *s) {
    pu_array_free(&s->text);
    pu_array_free(&s->url);
}

// The filtered text through the direct scan; out is left as it was unless the outcome is
// scan_done.
scan_outcome apply_scanned(const pmetadata_didl_filter *filter, const char *text,
                           pu_uchar_array *out) {
    state s;
    state_init(&s, filter, out);
    if (!scan_allowed(s.condensed)) {
        state_free(&s);
        return scan_beyond;
    }
    const uint32_t before = out->used;
    scanner sc;
    sc.s = &s;
    sc.p = text;
    pu_uchar_array_init(&sc.buffer);
    const scan_outcome outcome = scan_document(&sc);
    if (outcome == scan_beyond) pu_array_truncate_length(out, before);
    pu_array_free(&sc.buffer);
    state_free(&s);
    return outcome;
}

pu_bool apply_with_expat(const pmetadata_didl_filter *filter, const char *text,
                         pu_uchar_array *out) {
    XML_Parser parser = pu_xml_expat_create(nullptr, 0);
    if (!parser) {
        pu_log_e(PMETADATA_DIDL_FILTER_TAG, "parser creation error");
        return false;
    }
    state s;
    state_init(&s, filter, out);
    s.parser = parser;
    XML_SetUserData(parser, &s);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_characters);
    const size_t length = pu_str_len(text);
    size_t done = 0;
    pu_bool ok = true;
    do {
        size_t n = length - done;
        if (n > PMETADATA_DIDL_FILTER_CHUNK) n = PMETADATA_DIDL_FILTER_CHUNK;
        const int final = done + n == length;
        if (pu_xml_expat_parse(parser, text + done, static_cast<int>(n), final) != XML_STATUS_OK ||
            s.depth == -1) {
            FAIL("filter the DIDL-Lite");
            ok = false;
            break;
        }
        done += n;
    } while (done < length);
    state_free(&s);
    XML_ParserFree(parser);
    return ok;
}

// Nothing to remove: the text stays as it is. True when it was copied (or the copy failed,
// with *ok false).
pu_bool copied_unfiltered(const pmetadata_didl_filter *filter, const char *text,
                          pu_uchar_array *out, pu_bool *ok) {
    if (!first_is_all(&filter->allowed_names) || !first_is_all(&filter->allowed_attributes) ||
        !empty_or_blank(&filter->denied_names) || !empty_or_blank(&filter->denied_attributes) ||
        !empty_or_blank(&filter->res_filters) || !empty_or_blank(&filter->res_masks) ||
        !empty_or_blank(&filter->protocol_info_mask))
        return false;
    *ok = pu_uchar_array_cats(out, text);
    if (!*ok) FAIL("copy the DIDL-Lite unfiltered: out of memory");
    return true;
}

}  // namespace

pu_bool pmetadata_didl_filter_init(pmetadata_didl_filter *filter) {
    pu_str_array_init(&filter->allowed_names);
    pu_str_array_init(&filter->allowed_attributes);
    pu_str_array_init(&filter->denied_names);
    pu_str_array_init(&filter->denied_attributes);
    pu_str_array_init(&filter->res_filters);
    pu_str_array_init(&filter->res_masks);
    pu_str_array_init(&filter->protocol_info_mask);
    return true;
}

pu_bool pmetadata_didl_filter_free(pmetadata_didl_filter *filter) {
    pu_str_array_free(&filter->allowed_names);
    pu_str_array_free(&filter->allowed_attributes);
    pu_str_array_free(&filter->denied_names);
    pu_str_array_free(&filter->denied_attributes);
    pu_str_array_free(&filter->res_filters);
    pu_str_array_free(&filter->res_masks);
    pu_str_array_free(&filter->protocol_info_mask);
    return true;
}

pu_bool pmetadata_didl_filter_set_filter(pmetadata_didl_filter *filter, const char *text) {
    pu_str_array *names = &filter->allowed_names;
    pu_str_array *attributes = &filter->allowed_attributes;
    pu_str_array_truncate(names);
    pu_str_array_truncate(attributes);
    pu_bool ok = split_into(text ? text : "*", names, attributes, true);
    // Each attribute entry also allows its element: "@x" stands for item@x and container@x.
    uint32_t count = ok ? pu_array_count(&attributes->list) : 0;
    pu_str_array additions;
    pu_str_array_init(&additions);
    for (uint32_t i = 0; ok && i < count; ++i) {
        const char *entry = pu_str_array_get_pos(attributes, i);
        if (!entry) {
            ok = false;
        } else if (entry[0] == '@') {
            pu_uchar_array joined;
            pu_uchar_array_init(&joined);
            pu_uchar_array_cats(&joined, "item");
            ok = pu_uchar_array_cats0(&joined, entry) &&
                 pu_str_array_cato(&additions, pu_uchar_array_str(&joined));
            pu_array_truncate(&joined);
            pu_uchar_array_cats(&joined, "container");
            ok = ok && pu_uchar_array_cats0(&joined, entry) &&
                 pu_str_array_cato(&additions, pu_uchar_array_str(&joined));
            pu_array_free(&joined);
        } else {
            ok = pu_str_array_caton(&additions, entry,
                                    static_cast<uint32_t>(pu_str_chr(entry, '@')));
        }
    }
    ok = ok && pu_str_array_cat(names, &additions) && pu_str_array_cat(attributes, &additions);
    pu_str_array_free(&additions);
    ok = ok && sort_list(names) && sort_list(attributes);
    if (!ok) FAIL("set the filter");
    return ok;
}

pu_bool pmetadata_didl_filter_set_additional_filter(pmetadata_didl_filter *filter,
                                                    const char *text) {
    pu_str_array *names = &filter->denied_names;
    pu_str_array *attributes = &filter->denied_attributes;
    pu_str_array_truncate(names);
    pu_str_array_truncate(attributes);
    pu_bool ok = text ? split_into(text, names, attributes, false)
                      : pu_str_array_cato(names, "") && pu_str_array_cato(attributes, "");
    ok = ok && sort_list(names) && sort_list(attributes);
    if (!ok) FAIL("set the additional filter: out of memory");
    return ok;
}

pu_bool pmetadata_didl_filter_add_res_filter_string(pmetadata_didl_filter *filter,
                                                    const char *text) {
    if (!text) return pu_str_array_truncate(&filter->res_filters);
    if (!pu_str_array_cato(&filter->res_filters, text)) {
        FAIL("add a res filter: out of memory");
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_add_res_mask_string(pmetadata_didl_filter *filter, const char *text) {
    if (!text) return pu_str_array_truncate(&filter->res_masks);
    if (!pu_str_array_cato(&filter->res_masks, text)) {
        FAIL("add a res mask: out of memory");
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_set_protocol_info_mask(pmetadata_didl_filter *filter,
                                                     const pu_str_array *mask) {
    if (!mask) return pu_str_array_truncate(&filter->protocol_info_mask);
    if (!pu_str_array_copy(&filter->protocol_info_mask, mask)) {
        FAIL("set the protocolInfo mask");
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_apply(const pmetadata_didl_filter *filter, const char *text,
                                    pu_uchar_array *out) {
    pu_bool ok = false;
    if (copied_unfiltered(filter, text, out, &ok)) return ok;
    switch (apply_scanned(filter, text, out)) {
        case scan_done:
            return true;
        case scan_failed:
            FAIL("apply the DIDL-Lite filter");
            return false;
        case scan_beyond:
            break;
    }
    return apply_with_expat(filter, text, out);
}

pu_bool pmetadata_didl_filter_apply_with_expat(const pmetadata_didl_filter *filter,
                                               const char *text, pu_uchar_array *out) {
    pu_bool ok = false;
    if (copied_unfiltered(filter, text, out, &ok)) return ok;
    return apply_with_expat(filter, text, out);
}
