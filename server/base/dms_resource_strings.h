// The localised texts behind the title keys of the form "{{CDS:key}}" (category titles and
// folder names), read from the resource XML file, with the current language kept in a small
// language file that X_SetLanguage rewrites.
//
// The resource file: a root element whose "entry" children carry an "id" and one "value"
// child per language, each with xml:lang and text. Languages are numbered in the order they
// first appear. Every entry keeps its own value for each language: an entry that lacks one
// gives an empty text for that language and does not disturb the entries after it.
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct dms_resource_strings {
    pu_str_array languages;  // language codes, in order of first appearance
    uint32_t current;        // index into languages
    // Per entry its id followed by one value per language (stride: languages + 1).
    pu_str_array table;
    char *language_path;
    char *resource_path;
    uint8_t localized_titles;  // set: looked-up texts are prefixed with their key
} dms_resource_strings;

pu_bool dms_resource_strings_init(dms_resource_strings *strings, const char *language_path,
                                  const char *resource_path);
void dms_resource_strings_free(dms_resource_strings *strings);
void dms_resource_strings_set_localized_titles(dms_resource_strings *strings, pu_bool flag);
// Reads the resource file, then the language file when there is one (at most its first 7
// characters); a language the resource file does not know fails the load.
pu_bool dms_resource_strings_load(dms_resource_strings *strings);
// Writes the code to the language file atomically and then makes it current. An unknown code,
// or a failed write, changes neither the file nor the current language.
pu_bool dms_resource_strings_set_language(dms_resource_strings *strings, const char *code);
// The current language code, or "" before a successful load.
const char *dms_resource_strings_get_language(const dms_resource_strings *strings);
// out = the text of id in the current language (empty for an unknown id), without a NUL.
pu_bool dms_resource_strings_get(const dms_resource_strings *strings, const char *id,
                                 pu_uchar_array *out);
// Every id with its text in the current language.
pu_bool dms_resource_strings_get_all(const dms_resource_strings *strings, pu_param *out);
