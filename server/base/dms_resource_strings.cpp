// Localised resource strings and the language switch.
//
// The file is read whole into a per-entry table before anything is kept, so that a value
// missing for one language (or a language first named by a later entry) leaves an empty slot
// in that entry alone instead of moving every later value by one.
#include "server/base/dms_resource_strings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "server/base/dms_file.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Loads texts for several languages from an XML file and looks them up by id in the current one.
// The load parses into vectors first and then flattens them into one string table, in which each
// entry takes its id and one slot per language. Lookups scan that table by this stride and pick
// the slot that current selects. Switching the language therefore changes one index and never
// touches the table, but the code is written to the language file first.
const char kTag[] = "dms_resource_strings";
// The language file's first line holds a code of at most this many characters.
constexpr size_t kLanguageMax = 7;

bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// One parsed entry. A language may be missing or repeated in it; dms_resource_strings_load settles
// both when it flattens the entry.
struct entry {
    std::string id;
    std::vector<std::pair<std::string, std::string>> values;  // language, text
};

// Text of an attribute, empty when missing.
std::string attribute(const xmlNode *node, const char *name, const xmlChar *ns) {
    // xmlGetNoNsProp finds attributes without a namespace, so xml:lang has to be asked for with
    // the XML namespace.
    xmlChar *v = ns ? xmlGetNsProp(node, BAD_CAST name, ns) : xmlGetNoNsProp(node, BAD_CAST name);
    std::string out = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

// Fills both vectors in file order and skips elements of other names. An entry without an id, or a
// value without language or text, rejects the whole file; the vectors may then be partly filled
// and must not be used.
bool read_entries(const char *path, std::vector<entry> *entries,
                  std::vector<std::string> *languages) {
    xmlDoc *doc = xmlReadFile(path, nullptr,
                              XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NSCLEAN |
                                  XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        pu_log_ev(kTag, "cannot read the resource file %s", path);
        return false;
    }
    bool ok = true;
    const xmlNode *root = xmlDocGetRootElement(doc);
    for (const xmlNode *e = root ? root->children : nullptr; ok && e; e = e->next) {
        if (!named(e, "entry")) continue;
        entry item;
        item.id = attribute(e, "id", nullptr);
        ok = !item.id.empty();
        for (const xmlNode *v = e->children; ok && v; v = v->next) {
            if (!named(v, "value")) continue;
            std::string lang = attribute(v, "lang", XML_XML_NAMESPACE);
            xmlChar *text = xmlNodeGetContent(v);
            std::string value = text ? reinterpret_cast<const char *>(text) : "";
            xmlFree(text);
            ok = !lang.empty() && !value.empty();
            if (!ok) break;
            bool known = false;
            for (const auto &l : *languages) known = known || l == lang;
            if (!known) languages->push_back(lang);
            // This moves lang away, so the search and the copy into languages have to come before
            // it.
            item.values.emplace_back(std::move(lang), std::move(value));
        }
        if (ok) entries->push_back(std::move(item));
    }
    xmlFreeDoc(doc);
    if (!ok) pu_log_ev(kTag, "an entry without id, language or text in %s", path);
    return ok;
}

// Gives the index of the language; the callers take a result at or beyond the language count as
// not found.
uint32_t find_language(const dms_resource_strings *s, const char *code) {
    return pu_str_array_find(&s->languages, code);
}

// entry_at is the table position of the entry's id, not the number of the entry. With two
// languages the stride is 3, so the second entry starts at 3 and its text for current 1 is at 3 +
// 1 + 1 = 5.
const char *value_of(const dms_resource_strings *s, uint32_t entry_at) {
    return pu_str_array_get_pos(&s->table, entry_at + 1 + s->current);
}

}  // namespace

pu_bool dms_resource_strings_init(dms_resource_strings *strings, const char *language_path,
                                  const char *resource_path) {
    // Zeroed first so that both path pointers have a defined value when the cleanup runs after a
    // failed clone.
    pu_byte_zero(strings, sizeof(*strings));
    pu_str_array_init(&strings->languages);
    pu_str_array_init(&strings->table);
    if (pu_str_clone(language_path, &strings->language_path) &&
        pu_str_clone(resource_path, &strings->resource_path)) {
        return true;
    }
    dms_resource_strings_free(strings);
    return false;
}

void dms_resource_strings_free(dms_resource_strings *strings) {
    pu_str_array_free(&strings->languages);
    pu_str_array_free(&strings->table);
    pu_alloc_free(strings->language_path);
    pu_alloc_free(strings->resource_path);
    strings->language_path = nullptr;
    strings->resource_path = nullptr;
}

void dms_resource_strings_set_localized_titles(dms_resource_strings *strings, pu_bool flag) {
    strings->localized_titles = flag ? 1 : 0;
}

// The old texts are dropped before anything is read, so a resource file that fails leaves an empty
// table. A failure over the language file comes later and is different: the texts stay loaded,
// with the first language current.
pu_bool dms_resource_strings_load(dms_resource_strings *strings) {
    pu_str_array_truncate(&strings->languages);
    pu_str_array_truncate(&strings->table);
    strings->current = 0;
    if (strings->resource_path == nullptr) return false;
    std::vector<entry> entries;
    std::vector<std::string> languages;
    if (!read_entries(strings->resource_path, &entries, &languages)) return false;
    bool ok = true;
    for (const auto &l : languages) ok = ok && pu_str_array_cato(&strings->languages, l.c_str());
    for (const auto &e : entries) {
        ok = ok && pu_str_array_cato(&strings->table, e.id.c_str());
        // Each entry must add exactly one string per language after its id, or the fixed stride
        // would misplace the entries after it.
        for (const auto &l : languages) {
            const char *text = "";
            // The first value given for a language counts.
            for (auto it = e.values.rbegin(); it != e.values.rend(); ++it) {
                // The walk runs backwards without stopping, so the earliest value is assigned
                // last: with "A" and then "B" for one language, text becomes "B" first and ends as
                // "A".
                if (it->first == l) text = it->second.c_str();
            }
            ok = ok && pu_str_array_cato(&strings->table, text);
        }
    }
    if (!ok) {
        pu_str_array_truncate(&strings->languages);
        pu_str_array_truncate(&strings->table);
        return false;
    }
    // Without a language file, index 0 stays current, the language the resource file names first.
    if (strings->language_path == nullptr || !pu_file_is_file(strings->language_path)) return true;
    // A line too long for any code, like an unknown code, fails the load.
    char line[kLanguageMax + 2] = "";
    const bool read = pu_file_get_first_line(strings->language_path, line, sizeof line);
    if (read && line[0] == '\0') return true;
    // A failed read is turned into the language count, an index out of range, and so shares the
    // error path of an unknown code.
    const uint32_t at =
        read ? find_language(strings, line) : pu_array_count(&strings->languages.list);
    if (at >= pu_array_count(&strings->languages.list)) {
        pu_log_ev(kTag, "unknown language in %s: %s", strings->language_path, line);
        return false;
    }
    strings->current = at;
    return true;
}

pu_bool dms_resource_strings_set_language(dms_resource_strings *strings, const char *code) {
    if (code == nullptr) return false;
    const uint32_t at = find_language(strings, code);
    if (at >= pu_array_count(&strings->languages.list)) {
        pu_log_wv(kTag, "unknown language: %s", code);
        return false;
    }
    // The code goes to disk without a NUL or a line end, as strlen gives the length.
    if (!dms_file_replace(strings->language_path, code, strlen(code))) {
        pu_log_ev(kTag, "cannot write the language file %s",
                  strings->language_path ? strings->language_path : "(none)");
        return false;
    }
    strings->current = at;
    return true;
}

const char *dms_resource_strings_get_language(const dms_resource_strings *strings) {
    // Before a load both current and the count are 0, so this test also covers the empty list.
    if (strings->current >= pu_array_count(&strings->languages.list)) return "";
    return pu_str_array_get_pos(&strings->languages, strings->current);
}

pu_bool dms_resource_strings_get(const dms_resource_strings *strings, const char *id,
                                 pu_uchar_array *out) {
    pu_array_truncate(out);
    const uint32_t stride = pu_array_count(&strings->languages.list) + 1;
    // A stride below 2 means that no language is loaded. The result is then empty and the call
    // still succeeds, as it does for an unknown id.
    if (id == nullptr || stride < 2) return true;
    const uint32_t n = pu_array_count(&strings->table.list);
    for (uint32_t i = 0; i + stride <= n; i += stride) {
        if (strcmp(pu_str_array_get_pos(&strings->table, i), id) != 0) continue;
        // With the flag set, id "{{CDS:Video}}" and text "Video" give "{{CDS:Video}}Video". The
        // scan goes on after a hit, so the texts of entries that share an id are joined in table
        // order.
        if (strings->localized_titles) pu_uchar_array_cats(out, id);
        pu_uchar_array_cats(out, value_of(strings, i));
    }
    return true;
}

// out is not emptied first, and a failed set ends the loop at once, so it may be left partly
// filled.
pu_bool dms_resource_strings_get_all(const dms_resource_strings *strings, pu_param *out) {
    const uint32_t stride = pu_array_count(&strings->languages.list) + 1;
    if (stride < 2) return true;
    const uint32_t n = pu_array_count(&strings->table.list);
    for (uint32_t i = 0; i + stride <= n; i += stride) {
        if (!pu_param_set(out, pu_str_array_get_pos(&strings->table, i), value_of(strings, i))) {
            return false;
        }
    }
    return true;
}
