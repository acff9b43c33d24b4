// XML writer functions and the process-wide condensed-characters setting.
//
// Escaping scans the text once and appends runs of ordinary bytes in one piece. The
// condensed-characters copies are never released (see condensed_copy).
#include "util/pu_xml.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

pu_bool cats(pu_uchar_array *buffer, const char *s) {
    pu_uchar_array_cats(buffer, s);
    return !buffer->failed;
}

const char *entity_of(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        default:
            return nullptr;
    }
}

// Every distinct set ever stored, kept until the process ends: a reader takes the current
// pointer once and uses it for a whole parse, so no copy may be freed while any thread could
// still hold it. The list only grows by the distinct values set, normally one at start-up.
struct condensed_copy {
    condensed_copy *next;
    char *text;
};

std::mutex condensed_lock;
condensed_copy *condensed_copies = nullptr;  // guarded by condensed_lock
std::atomic<const char *> condensed_characters{nullptr};

}  // namespace

pu_bool pu_xml_encode_cat(pu_uchar_array *buffer, const char *text) {
    if (text == nullptr) return true;
    const char *run = text;
    const char *p = text;
    for (; *p != '\0'; ++p) {
        const char *entity = entity_of(*p);
        if (entity == nullptr) continue;
        if (p > run) pu_array_catn(buffer, run, static_cast<uint32_t>(p - run));
        pu_uchar_array_cats(buffer, entity);
        run = p + 1;
    }
    if (p > run) pu_array_catn(buffer, run, static_cast<uint32_t>(p - run));
    return true;
}

pu_bool pu_xml_element_start(pu_uchar_array *buffer, const char *name, pu_bool close) {
    pu_uchar_array_cato(buffer, '<');
    pu_uchar_array_cats(buffer, name);
    if (close) pu_uchar_array_cato(buffer, '>');
    return !buffer->failed;
}

pu_bool pu_xml_element_end(pu_uchar_array *buffer, const char *name) {
    pu_uchar_array_cats(buffer, "</");
    pu_uchar_array_cats(buffer, name);
    pu_uchar_array_cato(buffer, '>');
    return cats(buffer, pu_str_crlf());
}

pu_bool pu_xml_element_cat(pu_uchar_array *buffer, const char *name, const char *value) {
    pu_xml_element_start(buffer, name, true);
    if (value != nullptr && value[0] != '\0') pu_xml_encode_cat(buffer, value);
    return pu_xml_element_end(buffer, name);
}

pu_bool pu_xml_attribute_cat(pu_uchar_array *buffer, const char *name, const char *value) {
    pu_uchar_array_cato(buffer, ' ');
    pu_uchar_array_cats(buffer, name);
    pu_uchar_array_cats(buffer, "=\"");
    pu_xml_encode_cat(buffer, value);
    return cats(buffer, "\"");
}

pu_bool pu_xml_ns_cat(pu_uchar_array *buffer, const char *prefix, const char *uri) {
    pu_uchar_array_cats(buffer, " xmlns");
    if (prefix != nullptr && prefix[0] != '\0') {
        pu_uchar_array_cato(buffer, ':');
        pu_uchar_array_cats(buffer, prefix);
    }
    pu_uchar_array_cats(buffer, "=\"");
    pu_xml_encode_cat(buffer, uri);
    return cats(buffer, "\"");
}

pu_bool pu_xml_is_legal_value(const char *text) {
    if (text == nullptr) return true;
    const size_t length = pu_str_len(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        size_t n = 0;
        if (!pu_utf8_get_char_length(text + i, length - i, &n) || n == 0) return false;
        // U+FFFE and U+FFFF are well-formed UTF-8 but no XML character: a parser refuses them.
        if (n == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            return false;
        }
        i += n;
    }
    return true;
}

pu_bool pu_xml_parser_config_set_condensed_characters(const char *chars) {
    if (chars == nullptr || *chars == '\0') {
        condensed_characters.store(nullptr);
        return true;
    }
    std::lock_guard<std::mutex> guard(condensed_lock);
    for (condensed_copy *c = condensed_copies; c != nullptr; c = c->next) {
        if (strcmp(c->text, chars) == 0) {
            condensed_characters.store(c->text);
            return true;
        }
    }
    auto *fresh = static_cast<condensed_copy *>(pu_alloc(sizeof(condensed_copy)));
    if (fresh == nullptr) return false;
    if (!pu_str_clone(chars, &fresh->text)) {
        pu_alloc_free(fresh);
        return false;
    }
    fresh->next = condensed_copies;
    condensed_copies = fresh;
    condensed_characters.store(fresh->text);
    return true;
}

const char *pu_xml_parser_config_get_condensed_characters(void) {
    const char *current = condensed_characters.load();
    return current != nullptr ? current : "";
}
