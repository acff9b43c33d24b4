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
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr char module_name[] = "pmetadata_didl_filter";

void fail_at(unsigned line) {
    pu_log_wv(PMETADATA_DIDL_FILTER_TAG, "%s:%u", module_name, line);
}
#define FAIL() fail_at(__LINE__)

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

void fail(state *s, unsigned line) {
    fail_at(line);
    if (s->depth != -1) {
        s->depth = -1;
        XML_StopParser(s->parser, XML_FALSE);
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
    pu_bool ok = pu_xml_element_start(out, element, false);
    for (uint32_t i = 0; ok && atts[i]; i += 2) {
        const char *name = atts[i];
        const char *value = atts[i + 1];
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
    if (!ok) fail(s, __LINE__);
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
        fail(s, __LINE__);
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
    for (; i < length; ++i) {
        const char c = chars[i];
        if (c != '\0' && pu_str_contain(s->condensed, c)) {
            s->pending_blank = true;
            continue;
        }
        if (s->pending_blank) {
            pu_uchar_array_cato(&s->text, ' ');
            s->pending_blank = false;
        }
        pu_uchar_array_cato(&s->text, static_cast<uint8_t>(c));
    }
    if (s->text.failed) fail(s, __LINE__);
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
    if (!ok) FAIL();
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
    if (!ok) FAIL();
    return ok;
}

pu_bool pmetadata_didl_filter_add_res_filter_string(pmetadata_didl_filter *filter,
                                                    const char *text) {
    if (!text) return pu_str_array_truncate(&filter->res_filters);
    if (!pu_str_array_cato(&filter->res_filters, text)) {
        FAIL();
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_add_res_mask_string(pmetadata_didl_filter *filter, const char *text) {
    if (!text) return pu_str_array_truncate(&filter->res_masks);
    if (!pu_str_array_cato(&filter->res_masks, text)) {
        FAIL();
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_set_protocol_info_mask(pmetadata_didl_filter *filter,
                                                     const pu_str_array *mask) {
    if (!mask) return pu_str_array_truncate(&filter->protocol_info_mask);
    if (!pu_str_array_copy(&filter->protocol_info_mask, mask)) {
        FAIL();
        return false;
    }
    return true;
}

pu_bool pmetadata_didl_filter_apply(const pmetadata_didl_filter *filter, const char *text,
                                    pu_uchar_array *out) {
    if (first_is_all(&filter->allowed_names) && first_is_all(&filter->allowed_attributes) &&
        empty_or_blank(&filter->denied_names) && empty_or_blank(&filter->denied_attributes) &&
        empty_or_blank(&filter->res_filters) && empty_or_blank(&filter->res_masks) &&
        empty_or_blank(&filter->protocol_info_mask)) {
        if (!pu_uchar_array_cats(out, text)) {
            FAIL();
            return false;
        }
        return true;
    }
    XML_Parser parser = pu_xml_expat_create(nullptr, 0);
    if (!parser) {
        pu_log_e(PMETADATA_DIDL_FILTER_TAG, "parser creation error");
        return false;
    }
    state s = {};
    s.filter = filter;
    s.out = out;
    pu_uchar_array_init(&s.text);
    pu_uchar_array_init(&s.url);
    s.condensed = pu_xml_parser_config_get_condensed_characters();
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
            FAIL();
            ok = false;
            break;
        }
        done += n;
    } while (done < length);
    pu_array_free(&s.text);
    pu_array_free(&s.url);
    XML_ParserFree(parser);
    return ok;
}
