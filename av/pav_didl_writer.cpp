// The DIDL-Lite writer. Objects are written by hand with the XML writer of util/pu_xml.h;
// every name comes from the registry, every value is escaped except the raw XML of a kept
// desc.
//
// Values come from media files and clients, so they may hold bytes that no XML document can
// carry: every character that XML 1.0 forbids (C0 controls other than tab, LF and CR, the
// surrogates, U+FFFE and U+FFFF) and every byte that is not part of valid shortest-form UTF-8
// is written as U+FFFD. CR is written as "&#13;" so that a reader's line-end normalisation
// keeps it; in attribute values tab and LF are written as references too, since readers turn
// them into spaces there. A pemra:file path is the exception: its bytes are written in the
// reversible form of pu_path_to_xml_text, so that a name in another encoding reads back exact.
#include "av/pav_didl_writer.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_urn.h"
#include "util/pu_array.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

constexpr size_t k_max_prefix = 128;

bool ok(const pu_uchar_array *buffer) {
    return buffer->failed == 0;
}

constexpr char k_replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid shortest-form UTF-8 sequence of an XML character at p, or 0.
size_t xml_char_length(const unsigned char *p) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    uint32_t cp = 0;
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        cp = c & 0x1F;
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        cp = c & 0x0F;
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        cp = c & 0x07;
        n = 4;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF) return 0;  // overlong or beyond Unicode
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;    // surrogates
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;    // not XML characters
    return n;
}

// The text escaped and cleaned as the file comment says.
void cat_text(pu_uchar_array *buffer, const char *text, bool attribute) {
    if (text == nullptr) return;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *run = p;
    auto flush = [&](const unsigned char *end) {
        if (end > run) pu_array_catn(buffer, run, static_cast<uint32_t>(end - run));
    };
    while (*p != '\0') {
        const char *replacement = nullptr;
        size_t n = 1;
        switch (*p) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            case '\'':
                replacement = "&apos;";
                break;
            case '\r':
                replacement = "&#13;";
                break;
            case '\n':
                replacement = attribute ? "&#10;" : nullptr;
                break;
            case '\t':
                replacement = attribute ? "&#9;" : nullptr;
                break;
            default:
                if (*p < 0x20) {
                    replacement = k_replacement;
                } else if (*p >= 0x80) {
                    n = xml_char_length(p);
                    if (n == 0) {
                        replacement = k_replacement;
                        n = 1;
                    }
                }
                break;
        }
        if (replacement != nullptr) {
            flush(p);
            pu_uchar_array_cats(buffer, replacement);
            run = p + n;
        }
        p += n;
    }
    flush(p);
}

void cat_attribute(pu_uchar_array *buffer, const char *name, const char *value) {
    pu_uchar_array_cato(buffer, ' ');
    pu_uchar_array_cats(buffer, name);
    pu_uchar_array_cats(buffer, "=\"");
    cat_text(buffer, value, true);
    pu_uchar_array_cato(buffer, '"');
}

void cat_attributes(pu_uchar_array *buffer, const pav_didl_object_attribute_array *array) {
    if (array == nullptr) return;
    const char *hidden = pav_didl_attribute_name_pemra_no_need_to_escape();
    for (uint32_t i = 0; i < array->count; ++i) {
        const pav_didl_object_attribute &a = array->attributes[i];
        if (a.name == hidden || a.name == nullptr) continue;
        if (a.name == pav_didl_attribute_name_pemra_file() && a.value != nullptr &&
            !pu_path_is_xml_text(a.value)) {
            // A path keeps every byte of its name: its XML form reads back to the same bytes.
            pu_uchar_buffer path;
            if (pu_path_to_xml_text(a.value, path.get())) {
                cat_attribute(buffer, a.name, path.str());
                continue;
            }
        }
        cat_attribute(buffer, a.name, a.value != nullptr ? a.value : "");
    }
}

// Only a desc that is marked keeps its raw XML.
bool is_raw(const pav_didl_object_property &p) {
    if (p.name != pav_didl_element_name_desc()) return false;
    pu_bool raw = false;
    const char *mark = pav_didl_object_attribute_array_get_value(
        p.attributes, pav_didl_attribute_name_pemra_no_need_to_escape());
    return pav_didl_boolean_scan(mark, &raw) && raw;
}

void cat_property(pu_uchar_array *buffer, const pav_didl_object_property &p) {
    if (p.name == nullptr) return;
    pu_xml_element_start(buffer, p.name, false);
    cat_attributes(buffer, p.attributes);
    pu_uchar_array_cato(buffer, '>');
    if (p.value != nullptr) {
        if (is_raw(p))
            pu_uchar_array_cats(buffer, p.value);
        else
            cat_text(buffer, p.value, false);
    }
    pu_xml_element_end(buffer, p.name);
}

// Adds the namespace of a qualified name's prefix to the list, once.
void use_prefix(pu_param *list, const char *name) {
    if (name == nullptr) return;
    size_t colon = pu_str_chr(name, ':');
    if (name[colon] == '\0' || colon >= k_max_prefix) return;
    char prefix[k_max_prefix];
    memcpy(prefix, name, colon);
    prefix[colon] = '\0';
    if (pu_param_contains_by_name(list, prefix)) return;
    const char *uri = pav_didl_get_namespace_uri(prefix);
    if (uri != nullptr) pu_param_set(list, prefix, uri);
}

void use_attribute_prefixes(pu_param *list, const pav_didl_object_attribute_array *array) {
    if (array == nullptr) return;
    for (uint32_t i = 0; i < array->count; ++i) use_prefix(list, array->attributes[i].name);
}

// The default namespace and the namespaces of the object's names, in the order of first use:
// the object's attribute names, then its property names, then the properties' attributes.
bool used_namespaces(const pav_didl_object *object, pu_param *list) {
    pu_param_set(list, "", pav_urn_upnp_metadata1_didl_lite());
    use_attribute_prefixes(list, object->attributes);
    const pav_didl_object_property_array *props = object->properties;
    const uint32_t count = props != nullptr ? props->count : 0;
    bool raw = false;
    for (uint32_t i = 0; i < count; ++i) {
        use_prefix(list, props->properties[i].name);
        raw = raw || is_raw(props->properties[i]);
    }
    for (uint32_t i = 0; i < count; ++i)
        use_attribute_prefixes(list, props->properties[i].attributes);
    // The raw XML of a kept desc may use any registered prefix; declaring the rest of the
    // registry after the used ones keeps the document well-formed.
    if (raw) {
        const pu_param *all = pav_didl_get_namespace_param();
        for (uint32_t i = 0; i < pu_param_length(all); ++i) {
            const char *prefix = pu_param_get_name(all, static_cast<int32_t>(i));
            if (!pu_param_contains_by_name(list, prefix))
                pu_param_set(list, prefix, pu_param_get_value(all, static_cast<int32_t>(i)));
        }
    }
    return list->list.failed == 0 && list->pool.failed == 0;
}

}  // namespace

pu_bool pav_didl_lite_start(pu_uchar_array *buffer) {
    return pav_didl_lite_start2(nullptr, buffer);
}

pu_bool pav_didl_lite_start2(const pu_param *namespaces, pu_uchar_array *buffer) {
    if (buffer == nullptr) return false;
    if (namespaces == nullptr) namespaces = pav_didl_get_namespace_param();
    pu_array_truncate(buffer);
    pu_uchar_array_cats(buffer, "<DIDL-Lite");
    const uint32_t pairs = pu_param_length(namespaces);
    for (uint32_t i = 0; i < pairs; ++i) {
        pu_xml_ns_cat(buffer, pu_param_get_name(namespaces, static_cast<int32_t>(i)),
                      pu_param_get_value(namespaces, static_cast<int32_t>(i)));
    }
    pu_uchar_array_cato(buffer, '>');
    pu_uchar_array_cats(buffer, pu_str_crlf());
    if (!ok(buffer)) {
        pu_array_truncate(buffer);
        return false;
    }
    return true;
}

pu_bool pav_didl_lite_end(pu_uchar_array *buffer) {
    if (buffer == nullptr) return false;
    pu_uchar_array_cats(buffer, "</DIDL-Lite>");
    pu_uchar_array_cats(buffer, pu_str_crlf());
    return ok(buffer);
}

pu_bool pav_didl_object_make_xml(const pav_didl_object *object, pu_uchar_array *buffer) {
    return pav_didl_object_make_xml_impl(object, true, false, buffer);
}

pu_bool pav_didl_object_make_xml2(const pav_didl_object *object, pu_bool wrap,
                                  pu_uchar_array *buffer) {
    return pav_didl_object_make_xml_impl(object, wrap, false, buffer);
}

pu_bool pav_didl_object_make_xml3(const pav_didl_object *object, pu_bool wrap, pu_bool used_only,
                                  pu_uchar_array *buffer) {
    return pav_didl_object_make_xml_impl(object, wrap, used_only, buffer);
}

pu_bool pav_didl_object_make_xml_impl(const pav_didl_object *object, pu_bool wrap,
                                      pu_bool used_only, pu_uchar_array *buffer) {
    if (buffer == nullptr) return false;
    pu_array_truncate(buffer);
    if (object == nullptr || object->name == nullptr) return false;
    if (wrap) {
        bool started = false;
        if (used_only) {
            pu_param list;
            pu_str_array_init(&list);
            started = used_namespaces(object, &list) && pav_didl_lite_start2(&list, buffer);
            pu_str_array_free(&list);
        } else {
            started = pav_didl_lite_start2(nullptr, buffer);
        }
        if (!started) return false;
    }

    pu_xml_element_start(buffer, object->name, false);
    cat_attributes(buffer, object->attributes);
    pu_uchar_array_cato(buffer, '>');
    pu_uchar_array_cats(buffer, pu_str_crlf());

    const pav_didl_object_property_array *props = object->properties;
    const uint32_t count = props != nullptr ? props->count : 0;
    const char *title = pav_didl_property_name_dc_title();
    for (uint32_t i = count; i-- > 0;) {
        if (props->properties[i].name == title) cat_property(buffer, props->properties[i]);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (props->properties[i].name != title) cat_property(buffer, props->properties[i]);
    }

    pu_xml_element_end(buffer, object->name);
    if (wrap) pav_didl_lite_end(buffer);
    return ok(buffer);
}
