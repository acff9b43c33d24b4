// Fuzzes the regular expressions on outside text: the client's DIDL-Lite of an upload goes
// through the dlna namespace rewrite, titles through the categorizer's placeholder, paths
// through the ignore patterns. Byte 0 chooses the pattern (one of the server's own, a few
// constructs that match empty strings or many characters, or a short pattern taken from the
// input), byte 1 the options, the maximum and the split length; then come the text and, after
// a NUL, the replacement. Properties: the matches lie within the text, in order and without
// overlap, never two empty ones at the same place; on valid UTF-8 every match starts and ends on
// a character boundary; a maximum gives the first matches of the full list; a match exists
// exactly when the full search finds one; the matched strings, the replaced text and the split
// pieces are what those ranges make of the text; the regex array finds the first regex that
// matches and replaces by name as that regex alone does.
#include <oniguruma.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/charset/pcu_regex.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr size_t kMaxInput = 4096;
// Patterns from the input stay short, so that a run measures the text's handling rather than
// the library's backtracking on a pattern no outside peer can send.
constexpr size_t kMaxPattern = 24;

const char *const kPatterns[] = {
    "dlna=\"[^\"]+\"",                     // the upload's namespace rewrite
    "\\[\\[PARENT_CONTAINER_TITLE\\]\\]",  // the categorizer's placeholder
    "^\\.|/\\.",                           // an ignore pattern of hidden files
    "\\.(mp3|m4a|flac)$",
    "a*",
    "",
    "$",
    "(ab|a)*c?",
    "[[:alpha:]]+",
    "\xc3\xa9+",  // U+00E9, several times
    ".",
    "[^[:space:]]*",
};
constexpr size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

const uint32_t kOptions[] = {
    0, ONIG_OPTION_IGNORECASE,
    ONIG_OPTION_IGNORECASE | ONIG_OPTION_EXTEND | ONIG_OPTION_FIND_LONGEST,
    ONIG_OPTION_POSIX_REGION,  // never passed on to the library
};

bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = 0;
        if (!pu_utf8_get_char_length(s.data() + i, s.size() - i, &n) || n == 0) return false;
        i += n;
    }
    return true;
}

// The byte offsets at which characters of a valid UTF-8 text begin, and its length.
std::vector<bool> boundaries(const std::string &s) {
    std::vector<bool> at(s.size() + 1, false);
    size_t i = 0;
    while (i < s.size()) {
        at[i] = true;
        size_t n = 0;
        pu_utf8_get_char_length(s.data() + i, s.size() - i, &n);
        i += n == 0 ? 1 : n;
    }
    at[s.size()] = true;
    return at;
}

std::vector<pcu_regex_range> ranges_of(pcu_regex *regex, const std::string &text, uint32_t maximum,
                                       bool *ok) {
    pu_array list;
    pu_array_init(&list, sizeof(pcu_regex_range));
    uint32_t count = 0;
    *ok = pcu_regex_search(regex, text.c_str(), maximum, &count, &list);
    std::vector<pcu_regex_range> out;
    if (*ok) {
        check(count == pu_array_count(&list));
        const auto *r = static_cast<const pcu_regex_range *>(list.data);
        out.assign(r, r + count);
    }
    pu_array_free(&list);
    return out;
}

std::string str_of(const pu_uchar_array *a) {
    check(a->used >= 1 && static_cast<const char *>(a->data)[a->used - 1] == '\0');
    return std::string(static_cast<const char *>(a->data), a->used - 1);
}

void check_regex(pcu_regex *regex, const std::string &text, const std::string &replacement,
                 uint32_t maximum, uint32_t min_length) {
    bool ok = false;
    const std::vector<pcu_regex_range> all = ranges_of(regex, text, 0, &ok);
    if (!ok) return;  // the library refused the search (its own limits)
    const bool utf8 = valid_utf8(text);
    const std::vector<bool> at = utf8 ? boundaries(text) : std::vector<bool>();
    uint32_t previous_end = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const pcu_regex_range &r = all[i];
        check(r.start <= r.end && r.end <= text.size());
        check(r.start >= previous_end);
        if (i > 0 && r.start == r.end) check(r.start > all[i - 1].start);
        if (utf8) check(at[r.start] && at[r.end]);
        previous_end = r.end;
    }
    check(pcu_regex_match(regex, text.c_str()) == !all.empty());

    const std::vector<pcu_regex_range> some = ranges_of(regex, text, maximum, &ok);
    check(ok);
    const size_t expected = maximum == 0 || maximum > all.size() ? all.size() : maximum;
    check(some.size() == expected);
    for (size_t i = 0; i < some.size(); ++i) {
        check(some[i].start == all[i].start && some[i].end == all[i].end);
    }

    pu_str_array strings;
    pu_str_array_init(&strings);
    check(pcu_regex_get_matches(regex, text.c_str(), maximum, &strings));
    check(pu_array_count(&strings.list) == some.size());
    for (size_t i = 0; i < some.size(); ++i) {
        check(text.compare(some[i].start, some[i].end - some[i].start,
                           pu_str_array_get_pos(&strings, static_cast<uint32_t>(i))) == 0);
    }
    pu_str_array_free(&strings);

    std::string rebuilt;
    uint32_t done = 0;
    for (const pcu_regex_range &r : some) {
        rebuilt.append(text, done, r.start - done).append(replacement);
        done = r.end;
    }
    rebuilt.append(text, done, std::string::npos);
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t replaced = UINT32_MAX;
    check(pcu_regex_replace(regex, text.c_str(), replacement.c_str(), maximum, &replaced, &result));
    check(replaced == some.size() && str_of(&result) == rebuilt);
    pu_array_free(&result);

    pu_str_array pieces;
    pu_str_array_init(&pieces);
    check(pcu_regex_split(regex, text.c_str(), min_length, &pieces));
    std::vector<std::string> gaps;
    uint32_t from = 0;
    for (size_t i = 0; i <= all.size(); ++i) {
        const uint32_t to = i < all.size() ? all[i].start : static_cast<uint32_t>(text.size());
        if (to - from >= min_length) gaps.push_back(text.substr(from, to - from));
        if (i < all.size()) from = all[i].end;
    }
    check(pu_array_count(&pieces.list) == gaps.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
        check(gaps[i] == pu_str_array_get_pos(&pieces, static_cast<uint32_t>(i)));
    }
    pu_str_array_free(&pieces);
}

// The array of the chosen pattern behind one that matches few texts: the first match is the
// first regex that matches alone, and replacing by a pair whose name only the chosen one
// matches is the chosen regex's own replace.
void check_array(const char *pattern, uint32_t options, const std::string &text,
                 const std::string &replacement, uint32_t maximum) {
    pu_str_array patterns;
    pu_str_array_init(&patterns);
    check(pu_str_array_cato(&patterns, "^\x01\x02\x03$") && pu_str_array_cato(&patterns, pattern));
    pu_ptr_array array;
    if (!pcu_regex_array_create(&array, &patterns, options)) {
        check(pu_array_count(&array) == 0);
        pu_str_array_free(&patterns);
        return;
    }
    auto *chosen = static_cast<pcu_regex *>(pu_ptr_array_get_pos(&array, 1));
    const uint32_t found = pcu_regex_array_find_match(&array, text.c_str());
    const bool matches = pcu_regex_match(chosen, text.c_str());
    const bool first =
        pcu_regex_match(static_cast<pcu_regex *>(pu_ptr_array_get_pos(&array, 0)), text.c_str());
    check(found == (first ? 0u : matches ? 1u : 2u));
    if (!text.empty() && !first) {
        pu_param pairs;
        pu_str_array_init(&pairs);
        check(pu_param_set(&pairs, text.c_str(), replacement.c_str()));
        pu_uchar_array by_param, alone;
        pu_uchar_array_init(&by_param);
        pu_uchar_array_init(&alone);
        const bool ok =
            pcu_regex_array_replace_by_param(&array, text.c_str(), &pairs, maximum, &by_param);
        if (!matches) {
            check(ok && str_of(&by_param) == text);
        } else if (pcu_regex_replace(chosen, text.c_str(), replacement.c_str(), maximum, nullptr,
                                     &alone)) {
            check(ok && str_of(&by_param) == str_of(&alone));
        }
        pu_array_free(&by_param);
        pu_array_free(&alone);
        pu_str_array_free(&pairs);
    }
    pcu_regex_array_free(&array);
    pu_str_array_free(&patterns);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const size_t choice = data[0] % (kPatternCount + 1);
    const uint32_t options = kOptions[data[1] & 3];
    const uint32_t maximum = (data[1] >> 2) & 7;
    const uint32_t min_length = data[1] >> 5;
    std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string pattern;
    if (choice == kPatternCount) {
        const size_t end = rest.find('\0');
        if (end == std::string::npos || end > kMaxPattern) return 0;
        pattern = rest.substr(0, end);
        rest.erase(0, end + 1);
    } else {
        pattern = kPatterns[choice];
    }
    // The text ends at the first NUL, as the C strings the callers pass do.
    const size_t nul = rest.find('\0');
    const std::string text = rest.substr(0, nul);
    const std::string replacement =
        nul == std::string::npos ? std::string("x") : rest.substr(nul + 1).c_str();
    pcu_regex *regex = nullptr;
    if (!pcu_regex_create(&regex, pattern.c_str(), options)) {
        check(regex == nullptr && choice == kPatternCount);
        return 0;
    }
    check_regex(regex, text, replacement, maximum, min_length);
    pcu_regex_free(regex);
    check_array(pattern.c_str(), options, text, replacement, maximum);
    return 0;
}
