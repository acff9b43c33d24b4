// The web administration plug-in's files beside the program and the reply pieces built from
// them: the parameter table (named directories, file names and defaults from
// "parameter/parameter.xml" in the document directory), the settings table (the interface
// language and the security-dialog switch, from two KEY=VALUE files), the text table (the
// localised interface texts of the configured language), the templates with their markers,
// and the XML pieces of the replies.
//
// The tables are loaded by the service init before the device starts and then read by the
// request threads; only the settings table changes afterwards, under its own lock, and each
// change is written to its file at once (through a ".tmp" file and a rename), so a crash
// loses no setting.
#pragma once

#include "plugins/veltrano/mstweb_text_names.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Parameter ids, as the parameter file names them.
typedef enum mstweb_parameter_id {
    MSTWEB_PARAMETER_NONE = 0,
    MS_CONFIG_DIR = 1,
    LANG_CONFIG_PATH = 2,
    VIEW_CONFIG_PATH = 3,
    SETTING_RESOURCE_DIR = 4,
    CONFIG_RESOURCE_DIR = 5,
    IMAGE_RESOURCE_DIR = 6,
    TEXT_RESOURCE_DIR = 7,
    HTML_RESOURCE_DIR = 8,
    TEXT_RESOURCE_FILE_PREFIX = 9,
    TEXT_RESOURCE_FILE_SUFFIX = 10,
    DEFAULT_SERVER_ICON_FILE = 11,
    FILETYPE_DEFAULT_FILETYPE_FILE = 12,
    DEFAULT_SERVER_NAME = 13,
} mstweb_parameter_id;

// Settings keys.
typedef enum mstweb_config_id {
    MSTWEB_CONFIG_NONE = 0,
    LANGUAGE = 1,
    SHOW_SECURITY_DIALOG = 2,
} mstweb_config_id;

// Text ids: 0 is no text, then the names of the list in their order.
#define MSTWEB_TEXT_ENUM(name) name,
typedef enum mstweb_text_id {
    MSTWEB_TEXT_NONE = 0,
    MSTWEB_TEXT_NAMES(MSTWEB_TEXT_ENUM) MSTWEB_TEXT_COUNT
} mstweb_text_id;
#undef MSTWEB_TEXT_ENUM

// Bounds of the files (their bytes come from disk, which the pages can change in part).
#define MSTWEB_UTIL_XML_FILE_MAX (1024u * 1024u)  // a parameter or text file
#define MSTWEB_UTIL_TEMPLATE_MAX (1024u * 1024u)  // a template or page shell
#define MSTWEB_UTIL_CONFIG_LINE_MAX 255u          // a settings line
#define MSTWEB_UTIL_NODE2_PIECE 2047u             // bytes of one chunked piece

// Parameter table.
pu_bool mstweb_util_parameter_init(const char *doc_path);
const char *mstweb_util_parameter_get(mstweb_parameter_id id);
mstweb_parameter_id mstweb_util_parameter_get_id(const char *name);
void mstweb_util_parameter_free(void);

// Settings table.
pu_bool mstweb_util_config_init(void);
pu_bool mstweb_util_config_read_lang_conf(void);
pu_bool mstweb_util_config_read_view_conf(void);
// A copy of the value (the caller frees it with pu_alloc_free), or NULL.
char *mstweb_util_config_get(mstweb_config_id id);
// Refuses values with a CR or LF, a LANGUAGE that is not two lower-case letters and keys that
// were not read; writes the key's file at once.
pu_bool mstweb_util_config_set(mstweb_config_id id, const char *value);
pu_bool mstweb_util_config_write_lang_conf(void);
pu_bool mstweb_util_config_write_view_conf(void);
void mstweb_util_config_clear(void);
void mstweb_util_config_free(void);
mstweb_config_id get_config_id(const char *key);
pu_bool append_parameter_name_by_string(mstweb_config_id id, pu_uchar_array *out);
// Parses one settings file's bytes into (key id, value) pairs; exposed for the fuzz target.
pu_bool mstweb_util_config_parse(const char *text, uint32_t length, pu_str_array *keys,
                                 pu_str_array *values);

// Text table.
pu_bool mstweb_util_text_init(void);
const char *mstweb_util_text_get(mstweb_text_id id);
pu_bool mstweb_util_text_get2(mstweb_text_id id, const char *marker, const char *value,
                              pu_uchar_array *out);
mstweb_text_id mstweb_util_text_get_id(const char *name);
void mstweb_util_text_free(void);
// Loads a parameter (kind 0, with doc_path for its markers) or text (kind 1) file's bytes into
// a fresh list of (id text, value) pairs, as init does; exposed for the tests and fuzz target.
pu_bool mstweb_util_xml_load_bytes(int kind, const char *doc_path, const char *bytes,
                                   uint32_t length, pu_str_array *ids, pu_str_array *values);

// Templates and XML.
pu_bool mstweb_util_get_html_path(const char *name, pu_uchar_array *out);
pu_bool mstweb_util_read_html(pu_uchar_array *out, const char *name, const char *const *markers,
                              const char *const *values);
pu_bool mstweb_util_read_file_and_translate_str(const char *path, const char *const *markers,
                                                const char *const *values, pu_bool escape,
                                                pu_uchar_array *out);
pu_bool mstweb_util_get_file_content(const char *path, pu_uchar_array *out);
// markers ends with NULL; values runs in step (a NULL value keeps its marker).
pu_bool mstweb_util_translate_str(const char *text, uint32_t length, const char *const *markers,
                                  const char *const *values, pu_uchar_array *out);
pu_bool mstweb_util_append_node(const char *name, const char *text, const char *const *attr_names,
                                const char *const *attr_values, pu_bool escape,
                                pu_uchar_array *out);
pu_bool mstweb_util_append_node2(const char *outer, const char *inner, const char *text,
                                 const char *const *attr_names, const char *const *attr_values,
                                 pu_bool escape, pu_uchar_array *out);
pu_bool mstweb_util_sort_str_array(pu_str_array *list);
pu_bool mstweb_util_sort_str_array2(pu_str_array *keys, pu_str_array *values);
// The length of the longest start of text[0..length) that is no longer than limit bytes and
// does not cut a UTF-8 sequence.
uint32_t mstweb_util_utf8_cut(const char *text, uint32_t length, uint32_t limit);
