// Regular expressions on Oniguruma: POSIX extended syntax over UTF-8, used to match result
// masks and filters and to rewrite placeholders by name/value pairs.
//
// Oniguruma is not relied on to be thread-safe: every call into it (compile, search, free)
// of every thread runs under one process-wide recursive lock, so searches in different
// threads run one at a time. Texts are NUL-terminated; offsets are bytes from the start of
// the text. Results that are strings (replace, replace_by_param) hold the text followed by
// a terminating NUL, so they can be used with pu_uchar_array_str; the text's length is the
// used byte count minus one. Output containers are emptied at the start of each operation.
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// A compiled expression; created by pcu_regex_create and owned by the caller.
typedef struct pcu_regex pcu_regex;

// One whole match: the bytes [start, end) of the searched text. Match lists are pu_arrays of
// this element (pu_array_init(&list, sizeof(pcu_regex_range))).
typedef struct pcu_regex_range {
    uint32_t start;
    uint32_t end;
} pcu_regex_range;

// Compiles pattern with the Oniguruma option bits (ONIG_OPTION_*, from its header) in UTF-8
// and POSIX extended syntax. A pattern that does not compile logs a warning and fails.
pu_bool pcu_regex_create(pcu_regex **out, const char *pattern, uint32_t options);
// NULL is ignored.
void pcu_regex_free(pcu_regex *regex);
// True when the expression matches anywhere in text.
pu_bool pcu_regex_match(pcu_regex *regex, const char *text);
// Finds successive matches from the start of text, each search starting where the previous
// match ended (one character further after an empty match), up to maximum (0: all). count
// gets the number found; matches (may be NULL) gets their ranges.
pu_bool pcu_regex_search(pcu_regex *regex, const char *text, uint32_t maximum, uint32_t *count,
                         pu_array *matches);
// The matched substrings, in order.
pu_bool pcu_regex_get_matches(pcu_regex *regex, const char *text, uint32_t maximum,
                              pu_str_array *strings);
// text with up to maximum matches (0: all) replaced by replacement, taken literally; count
// (may be NULL) gets the number of replacements. Without a match the result is text.
pu_bool pcu_regex_replace(pcu_regex *regex, const char *text, const char *replacement,
                          uint32_t maximum, uint32_t *count, pu_uchar_array *result);
// The pieces of text before, between and after the matches that are at least min_length
// bytes long.
pu_bool pcu_regex_split(pcu_regex *regex, const char *text, uint32_t min_length,
                        pu_str_array *pieces);

// Regex arrays: pu_ptr_arrays of pcu_regex pointers that own them.
// Initialises array and compiles every pattern into it; when one fails, the ones made so far
// are freed, the array is left empty and the call fails.
pu_bool pcu_regex_array_create(pu_ptr_array *array, const pu_str_array *patterns, uint32_t options);
// Free every regex and the array.
void pcu_regex_array_free(pu_ptr_array *array);
void pcu_regex_array_free_object(pu_ptr_array *array);
// Frees the regexes from index n on and shortens the array to n; false for n beyond the count.
pu_bool pcu_regex_array_truncate_length_object(pu_ptr_array *array, uint32_t n);
pu_bool pcu_regex_array_truncate_object(pu_ptr_array *array);
// Frees and removes the regex at index n; false when n is out of range.
pu_bool pcu_regex_array_remove_object(pu_ptr_array *array, uint32_t n);
// Index of the first regex that matches text; the count when none does.
uint32_t pcu_regex_array_find_match(const pu_ptr_array *array, const char *text);
// For each pair in order, the first regex matching the pair's name has up to maximum of its
// matches in the current text replaced by the pair's value. Fails for an empty text; on any
// failure the result holds the unchanged text.
pu_bool pcu_regex_array_replace_by_param(const pu_ptr_array *array, const char *text,
                                         const pu_param *pairs, uint32_t maximum,
                                         pu_uchar_array *result);
