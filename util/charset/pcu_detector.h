// Character-set detection of text with no declared character set (tags, side files): the
// statistical engine of pcu_detector_engine.h weighted by a language preference, with a simple
// byte scan when the engine has no answer. The answer is a name for the converter
// (pcu_converter.h): "Shift_JIS" is reported as "CP932", and with the Korean preference
// "EUC-JP" as "EUC-KR". Also the table of character-set aliases.
//
// The preference comes from, in order: the process-wide default (pcu_detector_set_locale2,
// set once at start from the product's configured language), the environment variable
// PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE ("JA" or "KO"), the language of the process locale.
// Detectors are independent; the process-wide state is atomic, so detectors may be created on
// any threads.
#pragma once

#include "util/charset/pcu_detector_engine.h"
#include "util/pu_array.h"

enum {
    PCU_DETECTOR_LOCALE_ALL = 0,
    PCU_DETECTOR_LOCALE_JAPANESE = 1,
    PCU_DETECTOR_LOCALE_KOREAN = 2,
};

// Room for a detected name, terminating NUL included.
#define PCU_DETECTOR_CHARSET_SIZE 64

typedef struct pcu_detector {
    DllDetector *engine;
    uint32_t locale;       // PCU_DETECTOR_LOCALE_*
    pu_uchar_array bytes;  // every byte fed so far, for the fallback scan
} pcu_detector;

// False only when memory runs out.
pu_bool pcu_detector_create(pcu_detector **detector);
void pcu_detector_free(pcu_detector *detector);
// Stores the locale and gives the engine its language filter; true.
pu_bool pcu_detector_set_locale(pcu_detector *detector, uint32_t locale);
// The process-wide default locale of later creations (0 leaves the choice to the environment
// and the process locale); true.
pu_bool pcu_detector_set_locale2(uint32_t locale);
// "JA" or "KO" in any case; anything else is logged and refused.
pu_bool pcu_detector_set_locale2_by_str(const char *text);
DllDetector *pcu_detector_get_handle(pcu_detector *detector);
// Forgets the fed bytes for a new detection.
pu_bool pcu_detector_reset(pcu_detector *detector);
pu_bool pcu_detector_feed(pcu_detector *detector, const void *bytes, size_t length);
// Ends the data and writes the answer into name (PCU_DETECTOR_CHARSET_SIZE bytes): always
// some name when true.
pu_bool pcu_detector_get_charset(pcu_detector *detector, char *name);
// Create, feed, get the charset, free.
pu_bool pcu_detector_detect(const void *bytes, size_t length, char *name);
// The fallback scan of the first 256 bytes (up to a NUL): "ASCII", "UTF-8", "ISO-2022-JP",
// "Shift_JIS", "EUC-JP" or "ISO-8859-1".
const char *pcu_detector_guess_by_bytes(const void *bytes, size_t length);

// Alias rows: the canonical name, then its names (the canonical one first), NULL-padded; an
// all-NULL row ends the table.
#define PCU_CHARSET_ALIAS_NAMES 8
extern const char *const pcu_subdetector_id_alias[25][PCU_CHARSET_ALIAS_NAMES];
// The row in which any entry equals name without regard to case; NULL when none.
const char *const *pcu_charset_find_alias(const char *name);
// Bytes per code unit by the alias row: 1 for UTF-8 and the other rows, 2 for the UTF-16 and
// UCS-2 rows, 4 for the UCS-4 rows, 0 for a name not in the table.
uint32_t pcu_charset_get_char_size(const char *name);
