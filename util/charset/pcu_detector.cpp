// Character-set detection with locale weights and the fallback byte scan, over the engine.
//
// The process-wide default locale and the logged-once flag are atomics: the default is meant
// to be set once at start, but detectors may be created on any thread at any time.
#include "util/charset/pcu_detector.h"

#include <string.h>

#include <atomic>

#include "util/pu_locale.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"

namespace {

// Guesses the character set of a byte stream by feeding it to an external engine while keeping a
// copy of the bytes. When the engine gives no name, a scan of the start of that copy picks one, so
// asking for the charset of a created detector yields a name unless the engine cannot finish its
// data. The locale chosen at creation, or set later, steers the engine's filter, its weights and
// the final renaming of the answer. The order is create, feed as often as needed, get the charset,
// then reset or free. A separate alias table maps charset spellings to a canonical row, from which
// the unit size is read.
const char kTag[] = "pcu_detector";
const char kEnvLocale[] = "PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE";
// Upper bound on the bytes the fallback looks at. The cut may fall inside a multi-byte character,
// which is why the scans below accept one that is incomplete at the end.
constexpr size_t kScanLimit = 256;

// PCU_DETECTOR_LOCALE_ALL doubles as "no default set": choose_locale then goes on to the
// environment and the system locale.
std::atomic<uint32_t> g_default_locale{PCU_DETECTOR_LOCALE_ALL};
std::atomic<bool> g_locale_logged{false};

// 1 for "JA"/"ja", 2 for "KO", 0 otherwise.
uint32_t locale_of(const char *text) {
    if (!text) return PCU_DETECTOR_LOCALE_ALL;
    if (pu_str_case_diff(text, "JA") == 0) return PCU_DETECTOR_LOCALE_JAPANESE;
    if (pu_str_case_diff(text, "KO") == 0) return PCU_DETECTOR_LOCALE_KOREAN;
    return PCU_DETECTOR_LOCALE_ALL;
}

// The first source that applies wins: the process default, then the environment variable, then the
// system locale. A variable that is set ends the search even when its value is unsupported; the
// result is then PCU_DETECTOR_LOCALE_ALL and the system locale is not asked.
uint32_t choose_locale() {
    uint32_t locale = g_default_locale.load();
    if (locale != PCU_DETECTOR_LOCALE_ALL) return locale;
    const char *env = pu_env_get(kEnvLocale);
    if (env) {
        locale = locale_of(env);
        if (locale == PCU_DETECTOR_LOCALE_ALL) {
            pu_log_w(kTag,
                     "invalid environment variable (PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE) "
                     "value is set");
        } else if (!g_locale_logged.exchange(true)) {
            pu_log_dv(
                kTag,
                "detector accepted %s locale from PEMRA_CHAR_UTIL_DETECTOR_DEFAULT_LOCALE env var",
                env);
        }
        return locale;
    }
    pu_locale system;
    if (!pu_locale_get(&system)) return PCU_DETECTOR_LOCALE_ALL;
    locale = locale_of(system.language);
    if (locale != PCU_DETECTOR_LOCALE_ALL && !g_locale_logged.exchange(true)) {
        pu_log_dv(kTag, "detector accepted %s locale from pu_locate_get()", system.language);
    }
    return locale;
}

uint32_t filter_of(uint32_t locale) {
    if (locale == PCU_DETECTOR_LOCALE_JAPANESE) return PCU_DETECTOR_FILTER_JAPANESE;
    if (locale == PCU_DETECTOR_LOCALE_KOREAN) return PCU_DETECTOR_FILTER_KOREAN;
    return PCU_DETECTOR_FILTER_ALL;
}

// The range from tab to carriage return is 0x09 to 0x0D. ESC (0x1B) and DEL (0x7F) fail, so 7-bit
// text containing them is not called ASCII.
bool is_printable_or_space(uint8_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= '\t' && c <= '\r');
}

// Valid UTF-8 by the scan's rules; a sequence cut off at the end still counts.
bool scan_utf8(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i++];
        if (c < 0x80) continue;
        size_t follow;
        // The narrowed range applies to the second byte only and is widened again after it. For
        // example 0xE0 0x80 fails because 0x80 is below 0xA0, which keeps out overlong forms; 0xF4
        // 0x90 fails as a value above U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            if (c == 0xE0) lo = 0xA0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Running out of input ends the loop without an error, so 0xE3 0x81 at the very end
        // passes.
        for (size_t k = 0; k < follow && i < n; k++, i++) {
            if (s[i] < lo || s[i] > hi) return false;
            lo = 0x80;
            hi = 0xBF;
        }
    }
    return true;
}

// Plausible Shift_JIS with more than 5 % of the bytes in 0x80..0x9F.
bool scan_sjis(const uint8_t *s, size_t n) {
    size_t count = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i++];
        if (c < 0x80) continue;
        if (c <= 0x9F) count++;
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        // High bytes that are no lead, such as half-width katakana, stand alone. A lead as the
        // last byte has no trail to check and is accepted.
        if (!lead || i == n) continue;
        uint8_t t = s[i++];
        if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) return false;
        if (t >= 0x80 && t <= 0x9F) count++;
    }
    // Integer form of the 5 % test, strictly greater: in 20 bytes a count of 1 gives 100 > 100 and
    // fails, a count of 2 passes.
    return count * 100 > n * 5;
}

// Valid EUC-JP; a character cut off at the end still counts.
bool scan_eucjp(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i++];
        if (c < 0x80) continue;
        size_t follow;
        uint8_t lo;
        if (c == 0x8E) {
            follow = 1;
            lo = 0x81;
        } else if (c == 0x8F) {
            follow = 2;
            lo = 0x81;
        } else if (c >= 0xA1 && c <= 0xFE) {
            follow = 1;
            lo = 0xA1;
        } else {
            return false;
        }
        for (size_t k = 0; k < follow && i < n; k++, i++) {
            if (s[i] < lo || (lo == 0xA1 && s[i] == 0xFF)) return false;
        }
    }
    return true;
}

// Cuts a name that is too long, so the caller's buffer needs PCU_DETECTOR_CHARSET_SIZE bytes,
// terminator included.
void copy_name(char *name, const char *value) {
    size_t n = strlen(value);
    if (n >= PCU_DETECTOR_CHARSET_SIZE) n = PCU_DETECTOR_CHARSET_SIZE - 1;
    memcpy(name, value, n);
    name[n] = '\0';
}

}  // namespace

// Column 0 is the canonical name that lookups return and compare; the further columns are accepted
// spellings, padded with null. The empty last row ends the search and must stay last.
const char *const pcu_subdetector_id_alias[25][PCU_CHARSET_ALIAS_NAMES] = {
    {"UTF-8", "UTF-8", "UTF8"},
    {"UTF-16", "UTF-16", "UTF16"},
    {"UTF-16LE", "UTF-16LE", "UTF16LE"},
    {"UTF-16BE", "UTF-16BE", "UTF16BE"},
    {"UCS-4", "UCS-4", "UCS4"},
    {"UCS-4LE", "UCS-4LE", "UCS4LE"},
    {"UCS-4BE", "UCS-4BE", "UCS4BE"},
    {"UCS-2", "UCS-2", "UCS2"},
    {"UCS-2LE", "UCS-2LE", "UCS2LE"},
    {"UCS-2BE", "UCS-2BE", "UCS2BE"},
    {"ISO-8859-1", "ISO-8859-1", "8859_1", "ISO8859-1", "ISO88591", "ISO_8859-1"},
    {"ISO-8859-2", "ISO-8859-2", "8859_2", "ISO8859-2", "ISO88592", "ISO_8859-2"},
    {"ISO-8859-3", "ISO-8859-3", "8859_3", "ISO8859-3", "ISO88593", "ISO_8859-3"},
    {"ISO-8859-4", "ISO-8859-4", "8859_4", "ISO8859-4", "ISO88594", "ISO_8859-4"},
    {"ISO-8859-5", "ISO-8859-5", "8859_5", "ISO8859-5", "ISO88595", "ISO_8859-5"},
    {"ISO-8859-6", "ISO-8859-6", "8859_6", "ISO8859-6", "ISO88596", "ISO_8859-6"},
    {"ISO-8859-7", "ISO-8859-7", "8859_7", "ISO8859-7", "ISO88597", "ISO_8859-7"},
    {"ISO-8859-8", "ISO-8859-8", "8859_8", "ISO8859-8", "ISO88598", "ISO_8859-8"},
    {"ISO-8859-9", "ISO-8859-9", "8859_9", "ISO8859-9", "ISO88599", "ISO_8859-9"},
    {"ISO-2022-JP", "ISO-2022-JP", "CSISO2022JP", "ISO2022JP"},
    {"Shift_JIS", "Shift_JIS", "SHIFT-JIS", "CSSHIFTJIS", "SHIFT_JIS", "SJIS", "MS_KANJI"},
    {"EUC-JP", "EUC-JP", "EUCJP", "EXTENDED_UNIX_CODE_PACKED_FORMAT_FOR_JAPANESE",
     "CSEUCPKDFMTJAPANESE"},
    {"ASCII", "ASCII"},
    {"CP932", "CP932"},
    {},
};

pu_bool pcu_detector_create(pcu_detector **detector) {
    if (!detector) return false;
    *detector = nullptr;
    pcu_detector *d = static_cast<pcu_detector *>(pu_alloc_zero(sizeof(pcu_detector)));
    if (!d) return false;
    uint32_t locale = choose_locale();
    // The engine must exist before the locale is set, since that call passes the filter to it. On
    // failure only the structure is released, as the byte array is not yet initialised.
    if (dll_detector_create(&d->engine) != 0) {
        pu_alloc_free(d);
        return false;
    }
    pcu_detector_set_locale(d, locale);
    pu_uchar_array_init(&d->bytes);
    *detector = d;
    return true;
}

void pcu_detector_free(pcu_detector *detector) {
    if (!detector) return;
    dll_detector_destroy(detector->engine);
    pu_array_free(&detector->bytes);
    pu_alloc_free(detector);
}

// Affects this detector only. The filter changes at once, while the weights follow from the stored
// locale when the charset is asked for.
pu_bool pcu_detector_set_locale(pcu_detector *detector, uint32_t locale) {
    if (!detector) return false;
    detector->locale = locale;
    dll_detector_set_filter(detector->engine, filter_of(locale));
    return true;
}

// Changes the default for detectors created afterwards; existing ones keep their locale.
pu_bool pcu_detector_set_locale2(uint32_t locale) {
    g_default_locale.store(locale);
    return true;
}

pu_bool pcu_detector_set_locale2_by_str(const char *text) {
    uint32_t locale = locale_of(text);
    // Null and unsupported names are refused here, and the current default stays as it was.
    if (locale == PCU_DETECTOR_LOCALE_ALL) {
        pu_log_wv(kTag, "pcu_detector_set_locale2_by_str: %s locale isn't supported",
                  text ? text : "(null)");
        return false;
    }
    return pcu_detector_set_locale2(locale);
}

// The engine stays owned by the detector and ends with it. Bytes handed directly to it do not
// reach the copy that the fallback scan reads.
DllDetector *pcu_detector_get_handle(pcu_detector *detector) {
    return detector ? detector->engine : nullptr;
}

pu_bool pcu_detector_reset(pcu_detector *detector) {
    if (!detector) return false;
    // The copy and the engine start over together; otherwise the fallback could judge bytes of the
    // previous text. The locale is kept.
    pu_array_truncate(&detector->bytes);
    return dll_detector_reset(detector->engine) == 0;
}

pu_bool pcu_detector_feed(pcu_detector *detector, const void *bytes, size_t length) {
    // Widened first: on a 32-bit box size_t can never exceed the engine's 32-bit count.
    uint64_t wide = length;
    if (!detector || (!bytes && length > 0) || wide > UINT32_MAX) return false;
    uint32_t n = static_cast<uint32_t>(length);
    // The engine gets the bytes even when the copy failed, but the call then reports false.
    pu_bool copied = pu_array_catn(&detector->bytes, bytes, n);
    int fed = dll_detector_handle_data(detector->engine, static_cast<const char *>(bytes), n);
    return copied && fed == 0;
}

pu_bool pcu_detector_get_charset(pcu_detector *detector, char *name) {
    if (!detector || !name) return false;
    DllDetector *engine = detector->engine;
    // Weights are applied on each call, before the engine is told that the data has ended, so the
    // locale in force now counts, not the one at creation.
    if (detector->locale == PCU_DETECTOR_LOCALE_JAPANESE) {
        dll_detector_set_weight(engine, "Shift_JIS", 2.0f);
        dll_detector_set_weight(engine, "EUC-JP", 2.0f);
        dll_detector_set_weight(engine, "windows-1252", 0.3f);
    } else if (detector->locale == PCU_DETECTOR_LOCALE_KOREAN) {
        dll_detector_set_weight(engine, "windows-1252", 0.3f);
    } else {
        dll_detector_set_weight(engine, nullptr, 1.0f);
    }
    if (dll_detector_data_end(engine) != 0) return false;
    char answer[PCU_DETECTOR_CHARSET_SIZE];
    const char *result = answer;
    // An engine error and an empty answer are treated alike: both lead to the byte scan.
    if (dll_detector_get_charset(engine, answer, sizeof(answer)) != 0 || answer[0] == '\0') {
        result =
            pcu_detector_guess_by_bytes(detector->bytes.data, pu_array_bytes(&detector->bytes));
    }
    // CP932 is Microsoft's extension of Shift_JIS, so the wider set is named whether the answer
    // came from the engine or the scan.
    if (strcmp(result, "Shift_JIS") == 0) {
        result = "CP932";
    } else if (detector->locale == PCU_DETECTOR_LOCALE_KOREAN && strcmp(result, "EUC-JP") == 0) {
        result = "EUC-KR";
    }
    copy_name(name, result);
    return true;
}

pu_bool pcu_detector_detect(const void *bytes, size_t length, char *name) {
    pcu_detector *d;
    if (!pcu_detector_create(&d)) return false;
    pu_bool ok = pcu_detector_feed(d, bytes, length) && pcu_detector_get_charset(d, name);
    pcu_detector_free(d);
    return ok;
}

const char *pcu_detector_guess_by_bytes(const void *bytes, size_t length) {
    const uint8_t *s = static_cast<const uint8_t *>(bytes);
    size_t n = length < kScanLimit ? length : kScanLimit;
    if (!s) n = 0;
    const uint8_t *nul = n ? static_cast<const uint8_t *>(memchr(s, 0, n)) : nullptr;
    // Only the part before the first NUL is judged. "A" in UTF-16LE is 0x41 0x00, which leaves one
    // byte and gives ASCII; a leading NUL leaves none and gives ASCII as well.
    if (nul) n = static_cast<size_t>(nul - s);
    if (n == 0) return "ASCII";

    bool ascii = true;
    bool high = false;
    for (size_t i = 0; i < n; i++) {
        if (s[i] >= 0x80) high = true;
        if (!is_printable_or_space(s[i])) ascii = false;
    }
    if (ascii) return "ASCII";
    // 7-bit bytes are valid UTF-8 too; they are left to the next rule, which names such text
    // (controls such as ESC among ASCII) ISO-2022-JP.
    if (high && scan_utf8(s, n)) return "UTF-8";
    if (!high) return "ISO-2022-JP";
    // The order decides between overlapping encodings: UTF-8 has the strictest form and comes
    // first, Shift_JIS must reach its byte share, and ISO-8859-1 takes what remains.
    if (scan_sjis(s, n)) return "Shift_JIS";
    if (scan_eucjp(s, n)) return "EUC-JP";
    return "ISO-8859-1";
}

// Returns a row of the static table, not to be freed, or null for an unknown name. Case is ignored
// and any column may match.
const char *const *pcu_charset_find_alias(const char *name) {
    if (!name) return nullptr;
    for (const auto &row : pcu_subdetector_id_alias) {
        if (!row[0]) break;
        for (const char *alias : row) {
            if (alias && pu_str_case_diff(alias, name) == 0) return row;
        }
    }
    return nullptr;
}

// Gives the size of the code unit, not of a whole character: UTF-8 and Shift_JIS yield 1 although
// their characters may take more bytes. Unknown names yield 0, which callers must check before
// dividing by it.
uint32_t pcu_charset_get_char_size(const char *name) {
    const char *const *row = pcu_charset_find_alias(name);
    if (!row) return 0;
    const char *canonical = row[0];
    if (strncmp(canonical, "UTF-16", 6) == 0 || strncmp(canonical, "UCS-2", 5) == 0) return 2;
    if (strncmp(canonical, "UCS-4", 5) == 0) return 4;
    return 1;
}
