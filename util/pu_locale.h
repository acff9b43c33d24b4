// The process locale: which locale the process runs in, split into language, territory,
// code set and modifier ("ja_JP.UTF-8@mod"), for the character-set detectors' weights.
#pragma once

#include "util/pu_param.h"

// Name under which pu_locale_parse stores a segment that has no "=".
#define PU_LOCALE_NOT_DEFINED_NAME "PEMRA-NOT_DEFINED_NAME"

// The four parts point into name, where the separators "_", "." and "@" were replaced by
// NUL bytes; absent parts are NULL. The record must not be copied by value.
typedef struct pu_locale {
    const char *language;
    const char *territory;
    const char *codeset;
    const char *modifier;
    char name[128];  // at most 126 characters
} pu_locale;

// The locale of the process. When the process locale is the start-up default ("C" or
// "POSIX") the environment decides (LC_ALL, LC_MESSAGES, LANG), as it would if the process had
// applied it, without switching the locale under other threads. "C" and "POSIX" give true
// with all parts NULL; false when no name can be found or it is empty or too long.
pu_bool pu_locale_get(pu_locale *locale);
// "name=value;name=value" into out (emptied first); a segment without "=" is stored under
// PU_LOCALE_NOT_DEFINED_NAME, a later pair replaces an earlier one of the same name. A name or
// value of 128 bytes or more is refused.
pu_bool pu_locale_parse(const char *text, pu_param *out);
