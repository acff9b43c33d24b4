// A list of compiled regular expressions for path filters: the category tree's ignore
// patterns and the file-system synchroniser's. Patterns are compiled case-insensitively in
// the extended form (white space in a pattern is ignored) with the longest match, in POSIX
// extended syntax over UTF-8.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct dms_regex_list {
    pu_ptr_array regexes;  // pcu_regex pointers, owned
} dms_regex_list;

void dms_regex_list_init(dms_regex_list *list);
// Frees every compiled pattern and the array; the list may be used again after init.
void dms_regex_list_free(dms_regex_list *list);
// False, adding nothing, when the pattern does not compile.
pu_bool dms_regex_list_add(dms_regex_list *list, const char *pattern);
// True when any pattern matches anywhere in text.
pu_bool dms_regex_list_match(const dms_regex_list *list, const char *text);
uint32_t dms_regex_list_count(const dms_regex_list *list);
