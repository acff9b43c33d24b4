// The device configuration (see the header). The reader keeps a stack of element kinds;
// elements outside the configuration namespace, or with no meaning at their place, are skipped
// with everything inside them. Any violation stops the parser and makes the file invalid.
#include "upnp/pupnp_dvcconf.h"

#include <string.h>

#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_urn.h"
#include "upnp/pupnp_xml_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_expat.h"

namespace {

// Reads a device configuration with Expat into a pupnp_dvcconf and manages the memory of its
// description records. pupnp_dvcconf_parse runs the XML reading and then the checks that need the
// whole list. While reading, on_start pushes the kind of each element, on_text collects the text
// of leaves, and on_end pops the kind and stores what was completed, for leaves through end_leaf.
// The callbacks share one conf_parser, passed as Expat's user data. The configuration must be
// initialised before it is parsed, and after a failure it keeps what was read so far until the
// caller frees it.
constexpr const char *kTag = "pupnp_dvcconf";
constexpr const char *kParserTag = "pupnp_dvcconf_parser";

enum kind {
    // Not pushed by on_start: it is what top_kind reports while no element is open.
    K_DOCUMENT,
    K_ROOT,
    K_PORT,
    K_MAX_AGE,
    K_PLUGIN,
    K_DESC_LIST,
    K_DESC,
    K_DESC_PATH,
    K_DESC_LOCATION,
    K_URL,
    K_ALIAS,
    K_PLACEHOLDER_LIST,
    K_PLACEHOLDER,
    K_KEY,
    K_VALUE,
    // Pushed like the other kinds, so that each end tag has an entry to pop.
    K_SKIP,
};

// Lives on the stack of pupnp_dvcconf_parser_parse, which frees the strings and buffers at the
// end, whether the reading succeeded or not.
struct conf_parser {
    XML_Parser xml;
    pupnp_dvcconf *conf;
    // Once set it stays set, and the callbacks then do nothing more.
    bool invalid;
    pu_uint32_array kinds;
    // One buffer is enough, since classify gives the child of a leaf the kind K_SKIP and leaves
    // therefore do not nest.
    pupnp_xml_text text;
    // Overwritten by each substituted() call, so its text must be used or cloned before the next
    // one.
    pu_uchar_array value;
    // Kept apart from conf->plugin, because an empty element counts as seen but sets no directory.
    bool plugin_seen;
    pupnp_dvcdsc_info desc;  // the desc being read
    char *url_path;          // the path attribute of the url being read
    char *key;               // the placeholder being read
    char *placeholder_value;
};

pupnp_dvcdsc_info *info_at(const pu_array *infos, uint32_t i) {
    return static_cast<pupnp_dvcdsc_info *>(pu_array_get_pos(infos, i));
}

// Refuses to replace a string that is already there, which would lose the old allocation. To
// change a value, free the record first.
bool set_owned(char **field, const char *value) {
    if (*field != nullptr || value == nullptr) return false;
    return pu_str_clone(value, field);
}

// XML_FALSE makes the stop final. Expat may still deliver some callbacks after it, which is why
// each of them tests the invalid flag first.
void fail(conf_parser *p) {
    if (p->invalid) return;
    p->invalid = true;
    XML_StopParser(p->xml, XML_FALSE);
}

uint32_t top_kind(const conf_parser *p) {
    uint32_t n = pu_array_count(&p->kinds);
    return n == 0 ? static_cast<uint32_t>(K_DOCUMENT) : pu_uint32_array_get_pos(&p->kinds, n - 1);
}

// The meaning depends on the parent: "path" counts inside desc and is skipped directly under root.
// When the parent is a leaf, the default case skips the child.
kind classify(uint32_t parent, const char *name) {
    std::string_view uri, local;
    pupnp_xml_split_name(name, &uri, &local);
    if (uri != pupnp_urn_harlok_device_conf1()) return K_SKIP;
    switch (parent) {
        case K_DOCUMENT:
            return local == "root" ? K_ROOT : K_SKIP;
        case K_ROOT:
            if (local == "port") return K_PORT;
            if (local == "max_age") return K_MAX_AGE;
            if (local == "plugin") return K_PLUGIN;
            if (local == "desc_list") return K_DESC_LIST;
            if (local == "url") return K_URL;
            if (local == "placeholder_list") return K_PLACEHOLDER_LIST;
            return K_SKIP;
        case K_DESC_LIST:
            return local == "desc" ? K_DESC : K_SKIP;
        case K_DESC:
            if (local == "path") return K_DESC_PATH;
            if (local == "location") return K_DESC_LOCATION;
            return K_SKIP;
        case K_URL:
            return local == "alias" ? K_ALIAS : K_SKIP;
        case K_PLACEHOLDER_LIST:
            return local == "placeholder" ? K_PLACEHOLDER : K_SKIP;
        case K_PLACEHOLDER:
            if (local == "key") return K_KEY;
            if (local == "value") return K_VALUE;
            return K_SKIP;
        default:
            return K_SKIP;
    }
}

// The kinds whose text matters. K_URL is not one of them: its value comes from an attribute, read
// at the start tag.
bool is_leaf(uint32_t k) {
    switch (k) {
        case K_PORT:
        case K_MAX_AGE:
        case K_PLUGIN:
        case K_DESC_PATH:
        case K_DESC_LOCATION:
        case K_ALIAS:
        case K_KEY:
        case K_VALUE:
            return true;
        default:
            return false;
    }
}

// The whole text is one unsigned decimal that fits the type.
template <typename T, typename Scan>
bool scan_all(const char *text, T *out, Scan scan) {
    // For "8080" the scan ends on the terminator and the value is taken; for "80 81" it ends on
    // the space and the text is refused. The target is left untouched on failure.
    T value = 0;
    size_t n = scan(text, &value);
    if (n == 0 || text[n] != '\0') return false;
    *out = value;
    return true;
}

// The text with the placeholders read so far replaced, in p->value.
const char *substituted(conf_parser *p, const char *text) {
    // Works on the list as filled so far, so a placeholder defined further down in the file has no
    // effect here.
    if (!pupnp_dvcdsc_parser_translate_placeholders(text, &p->value, &p->conf->placeholders)) {
        return nullptr;
    }
    return pu_uchar_array_str(&p->value);
}

void end_leaf(conf_parser *p, uint32_t k) {
    const char *text = pupnp_xml_text_get(&p->text);
    if (text == nullptr) {
        fail(p);
        return;
    }
    pupnp_dvcconf *conf = p->conf;
    switch (k) {
        case K_PORT:
            // An empty element counts as absent and does not set the flag, so a later one may
            // still give the port. A second one with text makes the file invalid.
            if (*text == '\0') break;
            if (conf->port_set || !scan_all(text, &conf->port, pu_str_scan_uint16)) {
                fail(p);
            } else {
                // Tells a configured 0 from a missing port, as both leave the number at 0.
                conf->port_set = 1;
            }
            break;
        case K_MAX_AGE:
            // When empty, the default from pupnp_dvcconf_init stays. A value below the minimum is
            // accepted here and raised later by pupnp_dvcconf_parse.
            if (*text == '\0') break;
            if (conf->max_age_set || !scan_all(text, &conf->max_age, pu_str_scan_uint32)) {
                fail(p);
            } else {
                conf->max_age_set = 1;
            }
            break;
        case K_PLUGIN: {
            // A second plugin element is a violation even if the first was empty.
            if (p->plugin_seen) {
                fail(p);
                break;
            }
            p->plugin_seen = true;
            const char *dir = substituted(p, text);
            // An empty element names no directory (it would otherwise become the root).
            if (dir == nullptr || (*dir != '\0' && !pupnp_dvcconf_set_plugin(conf, dir))) fail(p);
            break;
        }
        case K_DESC_PATH:
        case K_DESC_LOCATION: {
            char **field = k == K_DESC_PATH ? &p->desc.path : &p->desc.location;
            // Later ones are ignored rather than refused. An empty first one still counts, and
            // on_end then rejects the whole desc.
            if (*field != nullptr) break;  // the first one counts
            const char *v = substituted(p, text);
            if (v == nullptr || !pu_str_clone(v, field)) fail(p);
            break;
        }
        case K_ALIAS: {
            const char *alias = substituted(p, text);
            if (alias == nullptr) {
                fail(p);
            } else if (!pu_str_end(alias, "/")) {
                pu_log_ev(kParserTag, "\"alias\" must end with /: %s", alias);
                // The alias is a path prefix, so it must end on a segment boundary, just as
                // start_url demands of the target.
                fail(p);
            } else if (!pupnp_dvcconf_set_url_alias(conf, alias, p->url_path)) {
                // start_url has already set url_path, as an alias is recognised only inside a url.
                // Several aliases may share that target.
                fail(p);
            }
            break;
        }
        case K_KEY:
        case K_VALUE: {
            char **field = k == K_KEY ? &p->key : &p->placeholder_value;
            // Stored as written: placeholders inside a key or a value are not replaced.
            if (*field == nullptr && !pu_str_clone(text, field)) fail(p);
            break;
        }
        default:
            break;
    }
}

void start_url(conf_parser *p, const char **attributes) {
    const char *path = "";
    // Expat passes names and values in turn, ended by a null name. A missing "path" leaves the
    // empty text, which the check below refuses. The value is used as written, without placeholder
    // replacement.
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (strcmp(a[0], "path") == 0) path = a[1];
    }
    if (!pu_str_end(path, "/") || *path == '\0') {
        pu_log_ev(kParserTag, "\"path\" must end with /: %s", path);
        fail(p);
        return;
    }
    // Drops the path of the url element before this one.
    pu_alloc_free(p->url_path);
    p->url_path = nullptr;
    if (!pu_str_clone(path, &p->url_path)) fail(p);
}

void XMLCALL on_start(void *data, const char *name, const char **attributes) {
    conf_parser *p = static_cast<conf_parser *>(data);
    if (p->invalid) return;
    uint32_t parent = top_kind(p);
    // Below a skipped element nothing is classified, so a known name in there has no effect
    // either.
    uint32_t k = parent == K_SKIP ? static_cast<uint32_t>(K_SKIP)
                                  : static_cast<uint32_t>(classify(parent, name));
    // A foreign document element must fail here; skipped like other unknown elements, it would
    // make an unrelated file read as a valid configuration made of defaults.
    if (parent == K_DOCUMENT && k != K_ROOT) {
        fail(p);
        return;
    }
    // Done for skipped elements too; otherwise on_end would pop the kind of an outer element.
    if (!pu_array_catn(&p->kinds, &k, 1)) {
        fail(p);
        return;
    }
    // A skipped child does not clear the text of the leaf around it: <port>80<x>1</x>81</port>
    // reads as 8081.
    if (is_leaf(k)) pupnp_xml_text_reset(&p->text);
    switch (k) {
        case K_DESC:
            // Empties the record, so that a desc without a path cannot take over one left from
            // before.
            pupnp_dvcdsc_info_free(&p->desc);
            break;
        case K_URL:
            start_url(p, attributes);
            break;
        case K_PLACEHOLDER:
            pu_alloc_free(p->key);
            pu_alloc_free(p->placeholder_value);
            p->key = p->placeholder_value = nullptr;
            break;
        default:
            break;
    }
}

void XMLCALL on_end(void *data, const char *) {
    conf_parser *p = static_cast<conf_parser *>(data);
    if (p->invalid) return;
    uint32_t k = top_kind(p);
    pu_array_remove_end(&p->kinds);
    if (is_leaf(k)) {
        end_leaf(p, k);
        return;
    }
    if (k == K_DESC) {
        // Both texts are required and must not be empty. If the append fails, the strings still
        // belong to p->desc and are freed with the parser.
        if (p->desc.path == nullptr || *p->desc.path == '\0' || p->desc.location == nullptr ||
            *p->desc.location == '\0' || !pu_array_catn(&p->conf->desc_list, &p->desc, 1)) {
            fail(p);
            return;
        }
        // The record now belongs to the list.
        pupnp_dvcdsc_info_init(&p->desc);
    } else if (k == K_PLACEHOLDER) {
        // Stored only at the end tag, so the placeholder takes effect for the elements that
        // follow.
        if (p->key == nullptr || *p->key == '\0' || p->placeholder_value == nullptr ||
            *p->placeholder_value == '\0' ||
            !pupnp_dvcconf_set_placeholder(p->conf, p->key, p->placeholder_value)) {
            fail(p);
        }
    }
}

void XMLCALL on_text(void *data, const char *chars, int length) {
    conf_parser *p = static_cast<conf_parser *>(data);
    // Expat may split one text over several calls and does not terminate the pieces, so each is
    // added by its length.
    if (!p->invalid && is_leaf(top_kind(p))) pupnp_xml_text_add(&p->text, chars, length);
}

}  // namespace

// Releases nothing, so it is meant for a fresh structure or one already freed; on a filled one it
// would leak.
void pupnp_dvcconf_init(pupnp_dvcconf *conf) {
    pu_byte_zero(conf, sizeof(*conf));
    conf->max_age = PUPNP_DVCCONF_DEFAULT_MAX_AGE;
    pu_array_init(&conf->desc_list, sizeof(pupnp_dvcdsc_info));
    pu_str_array_init(&conf->url_aliases);
    pu_str_array_init(&conf->placeholders);
}

void pupnp_dvcconf_free(pupnp_dvcconf *conf) {
    pupnp_dvcdsc_info_array_free_object(&conf->desc_list);
    pu_alloc_free(conf->plugin);
    pu_str_array_free(&conf->url_aliases);
    pu_str_array_free(&conf->placeholders);
    // Leaves an empty configuration with the defaults, ready to be filled again.
    pupnp_dvcconf_init(conf);
}

pu_bool pupnp_dvcconf_parse(pupnp_dvcconf *conf, const char *path) {
    if (!pupnp_dvcconf_parser_parse(conf, path)) return false;
    uint32_t n = pu_array_count(&conf->desc_list);
    // Compares each pair once, for three records 0-1, 0-2 and 1-2. The strings cannot be null, as
    // on_end admits only complete records. They are compared as text, so two spellings of the same
    // file pass as different.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            const pupnp_dvcdsc_info *a = info_at(&conf->desc_list, i);
            const pupnp_dvcdsc_info *b = info_at(&conf->desc_list, j);
            if (strcmp(a->path, b->path) == 0 || strcmp(a->location, b->location) == 0) {
                pu_log_e(kTag, "Duplicated location or path detected in device conf xml");
                return false;
            }
        }
    }
    // 30 becomes 60; the default of 1800 is not affected.
    if (conf->max_age < PUPNP_DVCCONF_MIN_MAX_AGE) conf->max_age = PUPNP_DVCCONF_MIN_MAX_AGE;
    return true;
}

pu_bool pupnp_dvcconf_parser_parse(pupnp_dvcconf *conf, const char *path) {
    if (path == nullptr) return false;
    conf_parser p;
    // The frees at the end also run when a callback never set the pointers, so these must start as
    // null.
    pu_byte_zero(&p, sizeof(p));
    p.conf = conf;
    pu_uint32_array_init(&p.kinds);
    pupnp_xml_text_init(&p.text);
    pu_uchar_array_init(&p.value);
    pupnp_dvcdsc_info_init(&p.desc);
    // Names are delivered as namespace URI, separator and local name, the form that classify takes
    // apart.
    p.xml = pu_xml_expat_create(nullptr, kPupnpXmlNsSeparator);
    bool ok = p.xml != nullptr;
    if (ok) {
        XML_SetUserData(p.xml, &p);
        XML_SetElementHandler(p.xml, on_start, on_end);
        XML_SetCharacterDataHandler(p.xml, on_text);
        // Both are needed: the file must be read without an error, and no callback may have found
        // a violation.
        ok = pupnp_xml_parse_file(p.xml, path) && !p.invalid;
        XML_ParserFree(p.xml);
    }
    pu_array_free(&p.kinds);
    pupnp_xml_text_free(&p.text);
    pu_array_free(&p.value);
    pupnp_dvcdsc_info_free(&p.desc);
    pu_alloc_free(p.url_path);
    pu_alloc_free(p.key);
    pu_alloc_free(p.placeholder_value);
    return ok;
}

// "/plug" is stored as "/plug/", so a file name can be appended directly.
pu_bool pupnp_dvcconf_set_plugin(pupnp_dvcconf *conf, const char *directory) {
    if (conf->plugin != nullptr || directory == nullptr) return false;
    pu_uchar_array dir;
    pu_uchar_array_init(&dir);
    pu_uchar_array_cats(&dir, directory);
    char separator[2] = {pu_file_separator(), '\0'};
    if (!pu_str_end(directory, separator))
        pu_uchar_array_cato(&dir, static_cast<uint8_t>(separator[0]));
    bool ok = pu_uchar_array_cat0(&dir) && pu_str_clone(pu_uchar_array_str(&dir), &conf->plugin);
    pu_array_free(&dir);
    return ok;
}

// Does not check for the closing "/"; the reader does that in end_leaf, so other callers must see
// to it themselves.
pu_bool pupnp_dvcconf_set_url_alias(pupnp_dvcconf *conf, const char *alias, const char *target) {
    if (alias == nullptr || target == nullptr) return false;
    return pu_param_set(&conf->url_aliases, alias, target);
}

// Empty strings are accepted here, while the reader refuses them before calling.
pu_bool pupnp_dvcconf_set_placeholder(pupnp_dvcconf *conf, const char *key, const char *value) {
    if (key == nullptr || value == nullptr) return false;
    return pu_param_set(&conf->placeholders, key, value);
}

const char *pupnp_dvcconf_get_placeholder(const pupnp_dvcconf *conf, const char *key) {
    return pu_param_get_value_by_name(&conf->placeholders, key);
}

void pupnp_dvcdsc_info_init(pupnp_dvcdsc_info *info) {
    info->path = nullptr;
    info->location = nullptr;
}

void pupnp_dvcdsc_info_free(pupnp_dvcdsc_info *info) {
    pu_alloc_free(info->path);
    pu_alloc_free(info->location);
    pupnp_dvcdsc_info_init(info);
}

pu_bool pupnp_dvcdsc_info_set_path(pupnp_dvcdsc_info *info, const char *path) {
    return set_owned(&info->path, path);
}

pu_bool pupnp_dvcdsc_info_set_location(pupnp_dvcdsc_info *info, const char *location) {
    return set_owned(&info->location, location);
}

// Can only shrink the list: with five records and a count of 2, the strings of records 2, 3 and 4
// are freed before their slots go. A count above the present length is refused and changes
// nothing.
pu_bool pupnp_dvcdsc_info_array_truncate_length_object(pu_array *infos, uint32_t count) {
    uint32_t n = pu_array_count(infos);
    if (count > n) return false;
    for (uint32_t i = count; i < n; ++i) pupnp_dvcdsc_info_free(info_at(infos, i));
    return pu_array_truncate_length(infos, count);
}

pu_bool pupnp_dvcdsc_info_array_truncate_object(pu_array *infos) {
    return pupnp_dvcdsc_info_array_truncate_length_object(infos, 0);
}

// The strings go first, as they can be reached only through the records in the storage freed after
// them.
void pupnp_dvcdsc_info_array_free_object(pu_array *infos) {
    pupnp_dvcdsc_info_array_truncate_object(infos);
    pu_array_free(infos);
}

// The strings are freed while the record is still at its index; afterwards the index may name
// another record.
pu_bool pupnp_dvcdsc_info_array_remove_object(pu_array *infos, uint32_t index) {
    if (index >= pu_array_count(infos)) return false;
    pupnp_dvcdsc_info_free(info_at(infos, index));
    return pu_array_remove(infos, index);
}
