// The plug-in's parameter, settings and text tables, templates and XML pieces (see the header).
//
// Decisions a reader would not guess:
// - The parameter and text files share one expat loader; it keeps a depth counter and skips
//   unknown elements with everything inside them, so a file can carry comments or additions
//   of a later version without failing the load, while a text name the program does not know
//   fails it (a misspelt name would otherwise leave a page silently untranslated).
// - Settings files are read up to the first empty line; the table keeps one value per key and
//   the first line of a key wins, a later repetition is skipped.
// - Chunked elements cut at the last UTF-8 boundary at or before 2047 bytes, so no piece holds
//   half a character (ASCII still cuts at 2047).
#include "plugins/veltrano/mstweb_util.h"

#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "mstweb";
constexpr uint32_t kReadPiece = 8192;
constexpr uint32_t kXmlPiece = 512;

// ---- parameter table ----

constexpr const char *kParameterNames[] = {
    nullptr,
    "MS_CONFIG_DIR",
    "LANG_CONFIG_PATH",
    "VIEW_CONFIG_PATH",
    "SETTING_RESOURCE_DIR",
    "CONFIG_RESOURCE_DIR",
    "IMAGE_RESOURCE_DIR",
    "TEXT_RESOURCE_DIR",
    "HTML_RESOURCE_DIR",
    "TEXT_RESOURCE_FILE_PREFIX",
    "TEXT_RESOURCE_FILE_SUFFIX",
    "DEFAULT_SERVER_ICON_FILE",
    "FILETYPE_DEFAULT_FILETYPE_FILE",
    "DEFAULT_SERVER_NAME",
};

#define MSTWEB_TEXT_STRING(name) #name,
// Built from the same name list as the mstweb_text_id enum, so a text's index here equals its id
// without a second list to keep in step.
constexpr const char *kTextNames[] = {nullptr, MSTWEB_TEXT_NAMES(MSTWEB_TEXT_STRING)};
#undef MSTWEB_TEXT_STRING

// Entries keep the order of the file, and loaded turns true only after a whole file has been
// accepted, so a failed load can be tried again.
struct table {
    bool loaded = false;
    std::vector<std::pair<int, std::string>> entries;
};

// Neither table has a lock: loading or freeing one must not overlap with readers, and freeing it
// ends the life of each pointer handed out from it.
table g_parameters;
table g_texts;

// Linear search in file order, so when a file lists an id twice the first entry is the one
// returned. The pointer refers into the table and lasts until its entries are replaced or freed.
const std::string *table_get(const table &t, int id) {
    for (const auto &e : t.entries) {
        if (e.first == id) return &e.second;
    }
    return nullptr;
}

// ---- XML loader shared by the parameter and text files ----

enum { kKindParameter = 0, kKindText = 1 };

// State of one parse, passed to the expat callbacks as user data. Depth 1 is the root, 2 an entry,
// 3 its id or value; completed entries collect in out and reach the caller only if the whole file
// parses.
struct xml_loader {
    int kind = 0;
    std::string doc_path;
    int depth = 0;
    int skip_depth = 0;  // > 0: inside an element being skipped, which started at this depth
    bool error = false;
    int field = 0;  // 1 id, 2 value, while inside one of them
    bool has_id = false;
    bool has_value = false;
    std::string id_text;
    std::string value_text;
    std::vector<std::pair<std::string, std::string>> out;
    XML_Parser parser = nullptr;
};

const char *root_name(int kind) {
    return kind == kKindParameter ? "parameter_list" : "text_list";
}
const char *entry_name(int kind) {
    return kind == kKindParameter ? "parameter" : "text";
}

// Logs only the first failure and stops the parser for good (XML_FALSE means not resumable). Expat
// may still deliver some callbacks after a stop, so the handlers test error before they do
// anything.
void fail_load(xml_loader *l, const char *where) {
    if (!l->error) pu_log_ev(kTag, "%s: error: depth=%d", where, l->depth);
    l->error = true;
    XML_StopParser(l->parser, XML_FALSE);
}

void XMLCALL element_start(void *data, const XML_Char *name, const XML_Char **) {
    auto *l = static_cast<xml_loader *>(data);
    if (l->error) return;
    // Depth is counted even inside a skipped element, because element_end needs it to recognise
    // where that element closes.
    ++l->depth;
    if (l->skip_depth > 0) return;
    if (l->depth == 1) {
        if (strcmp(name, root_name(l->kind)) != 0) fail_load(l, "element_start_handler");
    } else if (l->depth == 2) {
        if (strcmp(name, entry_name(l->kind)) == 0) {
            // Each entry starts empty, so an entry without a value cannot inherit the one before
            // it.
            l->has_id = l->has_value = false;
            l->id_text.clear();
            l->value_text.clear();
        } else {
            l->skip_depth = l->depth;
        }
    } else if (l->depth == 3) {
        if (strcmp(name, "id") == 0) {
            // A second id in one entry fails the load, whereas a second value simply replaces the
            // first because its text is cleared on opening.
            if (l->has_id) {
                fail_load(l, "element_start_handler");
                return;
            }
            l->field = 1;
            l->id_text.clear();
        } else if (strcmp(name, "value") == 0) {
            l->field = 2;
            l->value_text.clear();
        } else {
            l->skip_depth = l->depth;
        }
    } else {
        // Elements nested in an id or value are skipped, but field stays set, so the text on both
        // sides is joined: LANG, a nested element, then UAGE gives LANGUAGE.
        l->skip_depth = l->depth;
    }
}

void XMLCALL element_end(void *data, const XML_Char *) {
    auto *l = static_cast<xml_loader *>(data);
    if (l->error) return;
    if (l->skip_depth > 0) {
        // Only the end tag at the depth where skipping began ends it. With skip_depth 2, closing a
        // child at depth 3 just lowers depth to 2, and the next end tag clears the skip.
        if (l->depth == l->skip_depth) l->skip_depth = 0;
        --l->depth;
        return;
    }
    if (l->depth == 3) {
        if (l->field == 1) {
            l->has_id = true;
        } else if (l->field == 2) {
            l->has_value = true;
        }
        l->field = 0;
    } else if (l->depth == 2) {
        // An entry is checked when it closes, since id and value may come in either order. A
        // missing id and an unknown name both leave id at 0 and fail the load, for parameters as
        // well as texts.
        int id = 0;
        if (l->has_id) {
            id = l->kind == kKindParameter
                     ? static_cast<int>(mstweb_util_parameter_get_id(l->id_text.c_str()))
                     : static_cast<int>(mstweb_util_text_get_id(l->id_text.c_str()));
            if (id == 0) {
                pu_log_ev(
                    kTag,
                    l->kind == kKindParameter ? "parameter not found: %s" : "text not found: %s",
                    l->id_text.c_str());
            }
        }
        if (id == 0) {
            fail_load(l, "element_end_handler");
            return;
        }
        // An entry without a value element is accepted and stored as an empty string.
        std::string value = l->has_value ? l->value_text : std::string();
        if (l->kind == kKindParameter) {
            // Only parameter values have markers replaced. With the document path /www/, the value
            // [[HOME]]data[[SEPARATOR]]x becomes /www/data/x.
            const char *markers[] = {"[[HOME]]", "[[SEPARATOR]]", nullptr};
            const char *values[] = {l->doc_path.c_str(), "/", nullptr};
            pu_uchar_array t;
            pu_uchar_array_init(&t);
            bool ok = mstweb_util_translate_str(value.data(), static_cast<uint32_t>(value.size()),
                                                markers, values, &t);
            if (ok) value.assign(reinterpret_cast<const char *>(t.data), pu_array_count(&t));
            pu_array_free(&t);
            if (!ok) {
                fail_load(l, "element_end_handler");
                return;
            }
        }
        // The name is stored rather than the number, because mstweb_util_xml_load_bytes returns
        // names; load_table looks the id up again.
        l->out.emplace_back(l->id_text, value);
    }
    --l->depth;
}

// Expat may deliver one run of text in several calls, so the text is appended. Whitespace between
// elements arrives at depth 1 or 2 and is dropped by the depth test.
void XMLCALL character_data(void *data, const XML_Char *text, int length) {
    auto *l = static_cast<xml_loader *>(data);
    if (l->error || l->skip_depth > 0 || l->depth != 3) return;
    std::string &target = l->field == 1 ? l->id_text : l->value_text;
    if (l->field == 0) return;
    // The bound is checked before appending, so neither an id nor a value grows beyond the file
    // limit.
    if (target.size() + static_cast<size_t>(length) > MSTWEB_UTIL_XML_FILE_MAX) {
        fail_load(l, "element_end_handler");
        return;
    }
    target.append(text, static_cast<size_t>(length));
}

// Feeds the bytes in 512-byte pieces and a final call; false on any error.
bool xml_load(xml_loader *l, const char *bytes, uint32_t length) {
    // The length is refused before a parser exists, so this return has nothing to free.
    if (length > MSTWEB_UTIL_XML_FILE_MAX) return false;
    l->parser = XML_ParserCreate("UTF-8");
    if (l->parser == nullptr) return false;
    XML_SetUserData(l->parser, l);
    XML_SetElementHandler(l->parser, element_start, element_end);
    XML_SetCharacterDataHandler(l->parser, character_data);
    bool ok = true;
    uint32_t at = 0;
    // Both conditions are needed: ok reports expat's own syntax errors, while error reports
    // entries that the handlers rejected.
    while (ok && !l->error && at < length) {
        uint32_t n = std::min(kXmlPiece, length - at);
        ok = XML_Parse(l->parser, bytes + at, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
        at += n;
    }
    // The empty final call tells expat that the input has ended; without it a file cut off in the
    // middle of an element would pass as well formed so far.
    ok = ok && !l->error && XML_Parse(l->parser, "", 0, XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(l->parser);
    l->parser = nullptr;
    return ok && !l->error && l->depth == 0;
}

// Replaces out with the file's bytes. A file of exactly limit bytes is accepted, one byte more is
// not; after a failure out may hold a part of the file and must not be used.
bool read_whole(const char *path, uint32_t limit, std::string *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buffer[kReadPiece];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked against the bytes really read rather than a size asked for beforehand, so a file
        // that grows during the read is still bounded.
        if (out->size() + static_cast<size_t>(n) > limit) {
            pu_log_wv(kTag, "file larger than %u bytes, not read: %s", limit, path);
            ok = false;
            break;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// Reads, parses and only then replaces the entries, so an unreadable or malformed file leaves the
// table as it was.
bool load_table(int kind, const char *doc_path, const char *path, table *t) {
    std::string bytes;
    if (!read_whole(path, MSTWEB_UTIL_XML_FILE_MAX, &bytes)) {
        pu_log_ev(kTag, "cannot read %s", path);
        return false;
    }
    pu_str_array ids, values;
    pu_str_array_init(&ids);
    pu_str_array_init(&values);
    bool ok = mstweb_util_xml_load_bytes(kind, doc_path, bytes.data(),
                                         static_cast<uint32_t>(bytes.size()), &ids, &values);
    if (ok) {
        t->entries.clear();
        for (uint32_t i = 0; i < pu_array_count(&ids.list); ++i) {
            const char *name = pu_str_array_get_pos(&ids, i);
            // The lookup cannot yield 0 here, because element_end already failed the load for
            // names without an id.
            int id = kind == kKindParameter ? static_cast<int>(mstweb_util_parameter_get_id(name))
                                            : static_cast<int>(mstweb_util_text_get_id(name));
            t->entries.emplace_back(id, pu_str_array_get_pos(&values, i));
        }
        t->loaded = true;
    } else {
        pu_log_ev(kTag, "malformed file, not loaded: %s", path);
    }
    pu_str_array_free(&ids);
    pu_str_array_free(&values);
    return ok;
}

// ---- settings table ----

struct config_file {
    std::string path;
    std::vector<mstweb_config_id> keys;
};

struct config_table {
    bool ready = false;
    std::vector<std::pair<mstweb_config_id, std::string>> slots;
    std::vector<config_file> files;  // the files to keep written
};

// Recursive because mstweb_util_config_set holds it while calling schedule_write, which takes it
// again; a plain mutex would deadlock there.
std::recursive_mutex g_config_lock;
config_table g_config;

constexpr const char *kConfigKeys[] = {nullptr, "LANGUAGE", "SHOW_SECURITY_DIALOG"};

// Applied to values from a file and from mstweb_util_config_set alike. A line break is refused
// because it would become a new line in the KEY=VALUE file. For LANGUAGE, en passes while EN and
// eng do not.
bool valid_config_value(mstweb_config_id id, const std::string &value) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return false;
    if (value.size() > MSTWEB_UTIL_CONFIG_LINE_MAX) return false;
    if (id == LANGUAGE) {
        return value.size() == 2 && value[0] >= 'a' && value[0] <= 'z' && value[1] >= 'a' &&
               value[1] <= 'z';
    }
    return true;
}

const char *config_path_of(mstweb_config_id id) {
    return mstweb_util_parameter_get(id == LANGUAGE ? LANG_CONFIG_PATH : VIEW_CONFIG_PATH);
}

// Merges a file into the settings table without overwriting: a key that already has a value keeps
// it, whichever file it came from. Picking up changed files therefore takes
// mstweb_util_config_clear first.
bool read_config_file(const char *path) {
    if (path == nullptr) return false;
    std::string bytes;
    if (!read_whole(path, 64u * 1024u, &bytes)) {
        pu_log_ev(kTag, "cannot read the settings file %s", path);
        return false;
    }
    pu_str_array keys, values;
    pu_str_array_init(&keys);
    pu_str_array_init(&values);
    bool ok =
        mstweb_util_config_parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &keys, &values);
    if (ok) {
        std::lock_guard<std::recursive_mutex> guard(g_config_lock);
        // Indexing kConfigKeys by this id further down is in range, since mstweb_util_config_parse
        // returns only keys that get_config_id knows.
        for (uint32_t i = 0; i < pu_array_count(&keys.list); ++i) {
            mstweb_config_id id = get_config_id(pu_str_array_get_pos(&keys, i));
            std::string value = pu_str_array_get_pos(&values, i);
            bool known = std::any_of(g_config.slots.begin(), g_config.slots.end(),
                                     [id](const auto &s) { return s.first == id; });
            if (known) continue;
            // An invalid value takes no slot, so a later line for the same key can still supply
            // one: LANGUAGE=EN followed by LANGUAGE=de ends up as de.
            if (!valid_config_value(id, value)) {
                pu_log_wv(kTag, "setting %s of %s has an invalid value, skipped", kConfigKeys[id],
                          path);
                continue;
            }
            g_config.slots.emplace_back(id, value);
        }
    }
    pu_str_array_free(&keys);
    pu_str_array_free(&values);
    return ok;
}

// Writes path.tmp with the keys that have a value, then renames it over path.
bool write_config_file(const config_file &file) {
    std::string text;
    for (mstweb_config_id id : file.keys) {
        for (const auto &s : g_config.slots) {
            if (s.first == id) text += std::string(kConfigKeys[id]) + "=" + s.second + "\n";
        }
    }
    // The temporary file lies beside the target, so the rename stays within one directory and
    // replaces the old file in a single step.
    std::string tmp = file.path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        pu_log_wv(kTag, "cannot create the settings file %s", tmp.c_str());
        return false;
    }
    bool ok = text.empty() || pu_file_write_all(fd, text.data(), text.size());
    // Synced before the rename, so that the new name does not point to data that has not reached
    // the disk. The call stands before ok in the expression so that it runs even after a failed
    // write; the same order makes sure the descriptor is closed.
    ok = (fsync(fd) == 0) && ok;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), file.path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        pu_log_wv(kTag, "cannot write the settings file %s, the old one stays", file.path.c_str());
    }
    return ok;
}

// Finds or creates the record for the setting's file, adds the id to it and writes the file at
// once, despite the name. Settings whose paths are equal share one record.
bool schedule_write(mstweb_config_id id) {
    const char *path = config_path_of(id);
    if (path == nullptr) return false;
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    auto it = std::find_if(g_config.files.begin(), g_config.files.end(),
                           [path](const config_file &f) { return f.path == path; });
    if (it == g_config.files.end()) {
        g_config.files.push_back(config_file{path, {id}});
        // The iterator is fetched again because push_back may have moved the vector's elements.
        it = g_config.files.end() - 1;
    } else if (std::find(it->keys.begin(), it->keys.end(), id) == it->keys.end()) {
        it->keys.push_back(id);
    }
    return write_config_file(*it);
}

}  // namespace

// ---- parameter table ----

pu_bool mstweb_util_parameter_init(const char *doc_path) {
    if (g_parameters.loaded) return true;
    if (doc_path == nullptr) return false;
    // No separator is added, so doc_path has to end with a slash: /www/ gives
    // /www/parameter/parameter.xml.
    std::string path = std::string(doc_path) + "parameter/parameter.xml";
    return load_table(kKindParameter, doc_path, path.c_str(), &g_parameters);
}

// The returned string belongs to the table; callers must not free it or keep it past
// mstweb_util_parameter_free.
const char *mstweb_util_parameter_get(mstweb_parameter_id id) {
    const std::string *v = table_get(g_parameters, id);
    if (v == nullptr) {
        pu_log_ev(kTag, "parameter %d is not in the parameter file", static_cast<int>(id));
        return nullptr;
    }
    return v->c_str();
}

mstweb_parameter_id mstweb_util_parameter_get_id(const char *name) {
    if (name == nullptr) return MSTWEB_PARAMETER_NONE;
    // The last enum value is the loop bound, so an id added after DEFAULT_SERVER_NAME needs this
    // bound changed along with kParameterNames.
    for (int i = 1; i <= DEFAULT_SERVER_NAME; ++i) {
        if (strcmp(kParameterNames[i], name) == 0) return static_cast<mstweb_parameter_id>(i);
    }
    return MSTWEB_PARAMETER_NONE;
}

void mstweb_util_parameter_free(void) {
    g_parameters = table();
}

pu_bool mstweb_util_xml_load_bytes(int kind, const char *doc_path, const char *bytes,
                                   uint32_t length, pu_str_array *ids, pu_str_array *values) {
    xml_loader l;
    l.kind = kind;
    l.doc_path = doc_path != nullptr ? doc_path : "";
    // Both lists are emptied first and filled only after a complete parse, so a malformed file
    // leaves them empty. Entries at the same position belong together.
    pu_str_array_truncate(ids);
    pu_str_array_truncate(values);
    if (!xml_load(&l, bytes, length)) return false;
    for (const auto &e : l.out) {
        if (!pu_str_array_cato(ids, e.first.c_str()) ||
            !pu_str_array_caton(values, e.second.data(), static_cast<uint32_t>(e.second.size()))) {
            return false;
        }
    }
    return true;
}

// ---- settings table ----

pu_bool mstweb_util_config_init(void) {
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    g_config.ready = true;
    return true;
}

pu_bool mstweb_util_config_read_lang_conf(void) {
    return read_config_file(mstweb_util_parameter_get(LANG_CONFIG_PATH));
}

pu_bool mstweb_util_config_read_view_conf(void) {
    return read_config_file(mstweb_util_parameter_get(VIEW_CONFIG_PATH));
}

// Returns a copy made under the lock, because mstweb_util_config_set may replace the stored string
// as soon as the lock is released.
char *mstweb_util_config_get(mstweb_config_id id) {
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    for (const auto &s : g_config.slots) {
        if (s.first == id) {
            char *copy = nullptr;
            return pu_str_clone(s.second.c_str(), &copy) ? copy : nullptr;
        }
    }
    pu_log_ev(kTag, "parameter not found: %d", static_cast<int>(id));
    return nullptr;
}

// Changes only settings that already have a slot; it does not add one, so the settings file must
// have supplied the key before.
pu_bool mstweb_util_config_set(mstweb_config_id id, const char *value) {
    if (value == nullptr || !valid_config_value(id, value)) {
        pu_log_wv(kTag, "refused an invalid value for setting %d", static_cast<int>(id));
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    for (auto &s : g_config.slots) {
        if (s.first == id) {
            // The new value has to be in the slot before the write, since write_config_file takes
            // its text from the slots. If the write fails, the old value returns and the caller
            // sees no change.
            std::string old = s.second;
            s.second = value;
            if (schedule_write(id)) return true;
            s.second = old;
            return false;
        }
    }
    pu_log_ev(kTag, "set:config parameter %d not found", static_cast<int>(id));
    return false;
}

// LANGUAGE serves here only to select the file through config_path_of; the write goes through the
// same path as a changed setting.
pu_bool mstweb_util_config_write_lang_conf(void) {
    return schedule_write(LANGUAGE);
}

pu_bool mstweb_util_config_write_view_conf(void) {
    return schedule_write(SHOW_SECURITY_DIALOG);
}

// Drops the values but keeps the file records. Until a file is read again, mstweb_util_config_get
// returns null and mstweb_util_config_set refuses.
void mstweb_util_config_clear(void) {
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    g_config.slots.clear();
}

void mstweb_util_config_free(void) {
    std::lock_guard<std::recursive_mutex> guard(g_config_lock);
    // Every change was written when it was made; nothing is left to write here.
    g_config = config_table();
}

mstweb_config_id get_config_id(const char *key) {
    if (key == nullptr) return MSTWEB_CONFIG_NONE;
    for (int i = 1; i <= SHOW_SECURITY_DIALOG; ++i) {
        if (strcmp(kConfigKeys[i], key) == 0) return static_cast<mstweb_config_id>(i);
    }
    return MSTWEB_CONFIG_NONE;
}

// The reverse of get_config_id: it appends the key's name for an id. The test keeps the index
// inside kConfigKeys and away from its null first slot.
pu_bool append_parameter_name_by_string(mstweb_config_id id, pu_uchar_array *out) {
    if (id != LANGUAGE && id != SHOW_SECURITY_DIALOG) return false;
    return pu_uchar_array_cats(out, kConfigKeys[id]);
}

pu_bool mstweb_util_config_parse(const char *text, uint32_t length, pu_str_array *keys,
                                 pu_str_array *values) {
    pu_str_array_truncate(keys);
    pu_str_array_truncate(values);
    uint32_t at = 0;
    while (at < length) {
        uint32_t end = at;
        while (end < length && text[end] != '\n') ++end;
        // For LANGUAGE=en with CR LF, end is 12 and the line holds 12 bytes with the CR; the next
        // line starts at 13. A last line without a line feed moves at to length and ends the loop.
        std::string line(text + at, end - at);
        at = end < length ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line ends the parse, whereas comments, indented lines and faulty lines are only
        // skipped. A line holding just a space counts as indented, so reading goes on after it.
        if (line.empty()) break;
        if (line.size() > MSTWEB_UTIL_CONFIG_LINE_MAX) {
            pu_log_wv(kTag, "settings line longer than %u characters, skipped",
                      MSTWEB_UTIL_CONFIG_LINE_MAX);
            continue;
        }
        char first = line[0];
        if (first == '\t' || first == '\r' || first == ' ' || first == '#') continue;
        size_t eq = line.find('=');
        // Key and value must both be non-empty. The split is at the first equals sign, so a value
        // may contain further ones.
        if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) continue;
        // A carriage return inside the line or a NUL would let a value span lines when the
        // file is written back.
        if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos) continue;
        std::string key = line.substr(0, eq);
        if (get_config_id(key.c_str()) == MSTWEB_CONFIG_NONE) {
            pu_log_wv(kTag, "unknown settings key %s, skipped", key.c_str());
            continue;
        }
        std::string value = line.substr(eq + 1);
        if (!pu_str_array_cato(keys, key.c_str()) || !pu_str_array_cato(values, value.c_str())) {
            return false;
        }
    }
    return true;
}

// ---- text table ----

pu_bool mstweb_util_text_init(void) {
    if (g_texts.loaded) return true;
    const char *dir = mstweb_util_parameter_get(TEXT_RESOURCE_DIR);
    const char *prefix = mstweb_util_parameter_get(TEXT_RESOURCE_FILE_PREFIX);
    const char *suffix = mstweb_util_parameter_get(TEXT_RESOURCE_FILE_SUFFIX);
    char *language = mstweb_util_config_get(LANGUAGE);
    bool ok = dir != nullptr && prefix != nullptr && suffix != nullptr && language != nullptr;
    if (ok) {
        // With the directory /www/text, prefix text_, language en and suffix .xml, the path is
        // /www/text/text_en.xml.
        std::string path = std::string(dir) + "/" + prefix + language + suffix;
        pu_log_dv(kTag, "text xml: %s", path.c_str());
        ok = load_table(kKindText, nullptr, path.c_str(), &g_texts);
    }
    pu_alloc_free(language);
    return ok;
}

// Returns null and logs when the language's file has no entry for the id, so callers must handle a
// missing text. The string stays owned by the table.
const char *mstweb_util_text_get(mstweb_text_id id) {
    const std::string *v = table_get(g_texts, id);
    if (v == nullptr) {
        pu_log_ev(kTag, "text_id not found: %d", static_cast<int>(id));
        return nullptr;
    }
    return v->c_str();
}

// Appends the text to out with one marker replaced; a null value leaves the marker standing in the
// text.
pu_bool mstweb_util_text_get2(mstweb_text_id id, const char *marker, const char *value,
                              pu_uchar_array *out) {
    const char *text = mstweb_util_text_get(id);
    if (text == nullptr) return false;
    const char *markers[] = {marker, nullptr};
    const char *values[] = {value, nullptr};
    return mstweb_util_translate_str(text, static_cast<uint32_t>(strlen(text)), markers, values,
                                     out);
}

mstweb_text_id mstweb_util_text_get_id(const char *name) {
    if (name == nullptr) return MSTWEB_TEXT_NONE;
    for (int i = 1; i < MSTWEB_TEXT_COUNT; ++i) {
        if (strcmp(kTextNames[i], name) == 0) return static_cast<mstweb_text_id>(i);
    }
    return MSTWEB_TEXT_NONE;
}

void mstweb_util_text_free(void) {
    g_texts = table();
}

// ---- templates and XML ----

pu_bool mstweb_util_get_html_path(const char *name, pu_uchar_array *out) {
    const char *dir = mstweb_util_parameter_get(HTML_RESOURCE_DIR);
    if (dir == nullptr || name == nullptr) return false;
    // Unlike the functions that append to out, this one replaces its content. It adds no
    // terminating NUL, so mstweb_util_read_html appends one before using the path as a C string.
    pu_array_truncate(out);
    return pu_uchar_array_cats(out, dir) && pu_uchar_array_cato(out, '/') &&
           pu_uchar_array_cats(out, name);
}

pu_bool mstweb_util_read_html(pu_uchar_array *out, const char *name, const char *const *markers,
                              const char *const *values) {
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    bool ok = mstweb_util_get_html_path(name, &path) && pu_uchar_array_cat0(&path) &&
              mstweb_util_read_file_and_translate_str(pu_uchar_array_str(&path), markers, values,
                                                      false, out);
    pu_array_free(&path);
    return ok;
}

pu_bool mstweb_util_read_file_and_translate_str(const char *path, const char *const *markers,
                                                const char *const *values, pu_bool escape,
                                                pu_uchar_array *out) {
    pu_uchar_array content;
    pu_uchar_array_init(&content);
    bool ok = mstweb_util_get_file_content(path, &content);
    if (ok) {
        // Without markers or values the bytes are appended as they are, and escape is not looked
        // at.
        if (markers == nullptr || values == nullptr) {
            ok = pu_array_catn(out, content.data, pu_array_count(&content));
        } else {
            pu_uchar_array translated;
            pu_uchar_array_init(&translated);
            ok = mstweb_util_translate_str(reinterpret_cast<const char *>(content.data),
                                           pu_array_count(&content), markers, values, &translated);
            // Escaping happens after the replacement, so it covers the template's text and the
            // inserted values together. The encoder takes a C string, hence the NUL added first.
            if (ok && escape) {
                ok = pu_uchar_array_cat0(&translated) &&
                     pu_xml_encode_cat(out, pu_uchar_array_str(&translated));
            } else if (ok) {
                ok = pu_array_catn(out, translated.data, pu_array_count(&translated));
            }
            pu_array_free(&translated);
        }
    } else {
        pu_log_wv(kTag, "cannot read the template %s", path);
    }
    pu_array_free(&content);
    return ok;
}

pu_bool mstweb_util_get_file_content(const char *path, pu_uchar_array *out) {
    if (path == nullptr) return false;
    std::string bytes;
    if (!read_whole(path, MSTWEB_UTIL_TEMPLATE_MAX, &bytes)) return false;
    return pu_array_catn(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Scans once from left to right and appends to out. Inserted values are not scanned again, so a
// marker inside a value stays as text. On false, out may already hold part of the result.
pu_bool mstweb_util_translate_str(const char *text, uint32_t length, const char *const *markers,
                                  const char *const *values, pu_uchar_array *out) {
    uint32_t at = 0;
    while (at < length) {
        bool replaced = false;
        for (uint32_t m = 0; markers != nullptr && markers[m] != nullptr; ++m) {
            size_t n = strlen(markers[m]);
            // The length test comes before memcmp so that the comparison stays within the text;
            // empty markers are passed over because they would match without moving forward.
            if (n == 0 || n > length - at || memcmp(text + at, markers[m], n) != 0) continue;
            if (values[m] != nullptr) {
                if (!pu_uchar_array_cats(out, values[m])) return false;
                at += static_cast<uint32_t>(n);
                replaced = true;
            }
            // The first matching marker decides, even when its value is null. In that case one
            // byte is copied and the scan goes on at the next, so the marker comes through
            // unchanged.
            break;
        }
        if (!replaced) {
            if (!pu_uchar_array_cato(out, static_cast<uint8_t>(text[at]))) return false;
            ++at;
        }
    }
    return true;
}

// Appends one element, in the short closed form when text is null or empty. With escape false the
// text must already be valid markup, as when mstweb_util_append_node2 passes its finished pieces.
// A failure can leave half an element in out.
pu_bool mstweb_util_append_node(const char *name, const char *text, const char *const *attr_names,
                                const char *const *attr_values, pu_bool escape,
                                pu_uchar_array *out) {
    bool ok = pu_uchar_array_cato(out, '<') && pu_uchar_array_cats(out, name);
    for (uint32_t i = 0; ok && attr_names != nullptr && attr_names[i] != nullptr; ++i) {
        ok = pu_xml_attribute_cat(out, attr_names[i], attr_values[i]);
    }
    if (!ok) return false;
    if (text == nullptr || *text == '\0') return pu_uchar_array_cats(out, "/>");
    ok = pu_uchar_array_cato(out, '>');
    ok = ok && (escape ? pu_xml_encode_cat(out, text) : pu_uchar_array_cats(out, text));
    return ok && pu_uchar_array_cats(out, "</") && pu_uchar_array_cats(out, name) &&
           pu_uchar_array_cato(out, '>');
}

uint32_t mstweb_util_utf8_cut(const char *text, uint32_t length, uint32_t limit) {
    if (length <= limit) return length;
    uint32_t cut = limit;
    // Step back over continuation bytes to the start of the sequence the cut falls into.
    uint32_t back = 0;
    // A continuation byte at the cut means that a character began earlier. For abc plus a
    // three-byte character and a limit of 4, byte 4 is a continuation and byte 3 the start, so the
    // cut becomes 3. Three steps suffice, as UTF-8 sequences have at most four bytes.
    while (cut > 0 && back < 3 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) return limit;  // not UTF-8: cut bytes
    // Returning 0 would keep the loop in mstweb_util_append_node2 from advancing, so the limit
    // itself is returned when no earlier boundary exists. The limit must therefore be above 0.
    return cut == 0 ? limit : cut;
}

pu_bool mstweb_util_append_node2(const char *outer, const char *inner, const char *text,
                                 const char *const *attr_names, const char *const *attr_values,
                                 pu_bool escape, pu_uchar_array *out) {
    pu_uchar_array pieces;
    pu_uchar_array_init(&pieces);
    const uint32_t length = text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
    bool ok = true;
    std::string piece;
    for (uint32_t at = 0; ok && at < length;) {
        // Cut before escaping, so the bound counts source bytes and an escape sequence is not
        // split between pieces. An ASCII text of 5000 bytes gives pieces of 2047, 2047 and 906.
        uint32_t n = mstweb_util_utf8_cut(text + at, length - at, MSTWEB_UTIL_NODE2_PIECE);
        piece.assign(text + at, n);
        ok = mstweb_util_append_node(inner, piece.c_str(), nullptr, nullptr, escape, &pieces);
        at += n;
    }
    // The pieces are already elements with escaped text, so the outer element is written with
    // escape false; escaping again would turn their tags into text. For an empty text there are no
    // pieces, and the outer element gets the short form.
    ok = ok && pu_uchar_array_cat0(&pieces) &&
         mstweb_util_append_node(outer, pu_uchar_array_str(&pieces), attr_names, attr_values, false,
                                 out);
    pu_array_free(&pieces);
    return ok;
}

pu_bool mstweb_util_sort_str_array(pu_str_array *list) {
    return mstweb_util_sort_str_array2(list, nullptr);
}

// Sorts the keys and moves each value along with its key. Lists of different length are refused
// before anything changes.
pu_bool mstweb_util_sort_str_array2(pu_str_array *keys, pu_str_array *values) {
    const uint32_t n = pu_array_count(&keys->list);
    if (values != nullptr && pu_array_count(&values->list) != n) return false;
    // The rows are copies, because the lists are emptied before being refilled in the new order.
    // If an append then fails, the lists hold only the rows added so far.
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        rows.emplace_back(pu_str_array_get_pos(keys, i),
                          values != nullptr ? pu_str_array_get_pos(values, i) : "");
    }
    // The stable sort keeps rows with equal keys in the order they came in.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return pu_str_diff(a.first.c_str(), b.first.c_str()) < 0;
    });
    pu_str_array_truncate(keys);
    if (values != nullptr) pu_str_array_truncate(values);
    for (const auto &r : rows) {
        if (!pu_str_array_cato(keys, r.first.c_str())) return false;
        if (values != nullptr && !pu_str_array_cato(values, r.second.c_str())) return false;
    }
    return true;
}
