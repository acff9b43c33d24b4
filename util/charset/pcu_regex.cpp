// Regular expressions on Oniguruma 6.9.
//
// One process-wide recursive lock serialises every Oniguruma call. It and the library are
// set up once (std::call_once, so a first use from two threads is safe) and torn down by an
// exit handler.
//
// Whole-match offsets are read from an ordinary OnigRegion (beg[0], end[0]). The option bit
// ONIG_OPTION_POSIX_REGION is never passed to Oniguruma, not even when a caller asks for it:
// with it set a search writes POSIX regmatch_t pairs through the region pointer, which
// corrupts an OnigRegion.
//
// After an empty match the next search starts one UTF-8 character further on, so a pattern
// that can match the empty string still moves through the text (as Perl's s///g does: "a*"
// on "baaac" matches at 0, 1-4, 4 and 5).
#include "util/charset/pcu_regex.h"

#include <oniguruma.h>
#include <stdlib.h>

#include <mutex>
#include <utility>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"

// The allocation is zeroed, so reg stays null until onig_new fills it in; pcu_regex_free relies on
// that.
struct pcu_regex {
    OnigRegex reg;
};

namespace {

const char *const kTag = "pcu_regex";

// Exists only after set_up has run, so take it through locked and not directly.
pu_mutex regex_lock;
std::once_flag library_once;

// Exit handlers and static destructors run in reverse order of registration. A static object built
// before the first regex call is therefore destroyed after this handler, and its destructor must
// not call into this module.
void shut_down() {
    onig_end();
    pu_mutex_free(&regex_lock);
}

void set_up() {
    pu_mutex_create(&regex_lock);
    // Only UTF-8 is initialised because onig_new below compiles with no other encoding.
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    atexit(shut_down);
}

// Scope guard that every function calling Oniguruma holds. The lock is recursive, so a thread that
// already holds it may construct another one.
class locked {
public:
    locked() {
        // Has to come before the lock call, since set_up is what creates the mutex.
        std::call_once(library_once, set_up);
        pu_mutex_lock(&regex_lock);
    }
    ~locked() { pu_mutex_unlock(&regex_lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

// Frees the region on every way out of search_locked. onig_region_new can return null, so r is
// tested before use.
struct region_owner {
    OnigRegion *r = onig_region_new();
    ~region_owner() {
        // The 1 frees the region structure itself as well as its offset arrays.
        if (r != nullptr) onig_region_free(r, 1);
    }
};

const OnigUChar *u(const char *s) {
    return reinterpret_cast<const OnigUChar *>(s);
}

// Bytes to step over after an empty match at p: one character, or one byte when it is
// ill-formed.
size_t step_at(const char *p, size_t available) {
    size_t n = 0;
    // The result is at least 1. With 0 the search loop would find the same empty match again and
    // never end.
    if (!pu_utf8_get_char_length(p, available, &n) || n == 0) n = 1;
    return n;
}

// Collects up to maximum whole matches into ranges (may be NULL). Caller holds the lock.
bool search_locked(pcu_regex *regex, const char *text, uint32_t maximum, uint32_t *count,
                   pu_array *ranges) {
    *count = 0;
    const size_t length = pu_str_len(text);
    // Ranges store 32-bit offsets, so a longer text is refused rather than cut.
    if (length > UINT32_MAX) return false;
    region_owner region;
    if (region.r == nullptr) return false;
    const OnigUChar *str = u(text);
    const OnigUChar *end = str + length;
    size_t at = 0;
    // at may equal length, which lets a pattern that matches the empty string match at the very
    // end and lets an empty text be searched once.
    while (at <= length) {
        // str stays at the start of the whole text and only the search start moves. Anchors and
        // look-behind thus see what precedes at, and the offsets in the region count from the
        // start of text.
        const int r = onig_search(regex->reg, str, end, str + at, end, region.r, ONIG_OPTION_NONE);
        if (r == ONIG_MISMATCH) break;
        // A negative result other than ONIG_MISMATCH is an error. Matches found before it stay in
        // ranges and count although the call fails.
        if (r < 0 || region.r->num_regs < 1) return false;
        const pcu_regex_range range = {static_cast<uint32_t>(region.r->beg[0]),
                                       static_cast<uint32_t>(region.r->end[0])};
        if (ranges != nullptr && !pu_array_catn(ranges, &range, 1)) return false;
        ++*count;
        if (maximum != 0 && *count == maximum) break;
        if (range.end > range.start) {
            at = range.end;
        } else {
            // An empty match at the end is the last one possible; stopping here also keeps step_at
            // from being asked about zero bytes.
            if (range.end >= length) break;
            // An empty match in front of a two-byte character at offset 0 continues at 2, not at 1
            // in the middle of the character.
            at = range.end + step_at(text + range.end, length - range.end);
        }
    }
    return true;
}

bool search_ranges(pcu_regex *regex, const char *text, uint32_t maximum, uint32_t *count,
                   pu_array *ranges) {
    // Checked before the lock is taken. count is left untouched here, so callers set it to 0
    // first.
    if (regex == nullptr || text == nullptr) return false;
    locked guard;
    return search_locked(regex, text, maximum, count, ranges);
}

// Owns a match list for one call, so the early returns in get_matches, replace and split need no
// clean-up of their own.
struct range_list {
    pu_array a;
    range_list() { pu_array_init(&a, sizeof(pcu_regex_range)); }
    ~range_list() { pu_array_free(&a); }
    range_list(const range_list &) = delete;
    range_list &operator=(const range_list &) = delete;
    const pcu_regex_range &operator[](uint32_t i) const {
        return static_cast<const pcu_regex_range *>(a.data)[i];
    }
};

}  // namespace

pu_bool pcu_regex_create(pcu_regex **out, const char *pattern, uint32_t options) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (pattern == nullptr) return false;
    auto *regex = static_cast<pcu_regex *>(pu_alloc_zero(sizeof(pcu_regex)));
    if (regex == nullptr) return false;
    const OnigOptionType onig_options = static_cast<OnigOptionType>(options) &
                                        ~static_cast<OnigOptionType>(ONIG_OPTION_POSIX_REGION);
    OnigErrorInfo info;
    int r;
    {
        // The scope also covers onig_error_code_to_str, which is an Oniguruma call too; the lock
        // is released before the wrapper is freed.
        locked guard;
        r = onig_new(&regex->reg, u(pattern), u(pattern) + pu_str_len(pattern), onig_options,
                     ONIG_ENCODING_UTF8, ONIG_SYNTAX_POSIX_EXTENDED, &info);
        if (r != ONIG_NORMAL) {
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, r, &info);
            pu_log_wv(kTag, "onig_new: %s", reinterpret_cast<const char *>(message));
        }
    }
    if (r != ONIG_NORMAL) {
        // Only the wrapper is released, as onig_new yields a compiled regex on success alone.
        pu_alloc_free(regex);
        return false;
    }
    *out = regex;
    return true;
}

void pcu_regex_free(pcu_regex *regex) {
    if (regex == nullptr) return;
    if (regex->reg != nullptr) {
        locked guard;
        onig_free(regex->reg);
    }
    pu_alloc_free(regex);
}

pu_bool pcu_regex_match(pcu_regex *regex, const char *text) {
    if (regex == nullptr || text == nullptr) return false;
    locked guard;
    const OnigUChar *str = u(text);
    const OnigUChar *end = str + pu_str_len(text);
    // No region is passed because only the yes or no matters. Any negative result, a search error
    // included, reads as no match.
    return onig_search(regex->reg, str, end, str, end, nullptr, ONIG_OPTION_NONE) >= 0;
}

pu_bool pcu_regex_search(pcu_regex *regex, const char *text, uint32_t maximum, uint32_t *count,
                         pu_array *matches) {
    uint32_t found = 0;
    // search_locked appends, so ranges left from an earlier call have to go first.
    if (matches != nullptr) pu_array_truncate(matches);
    const bool ok = search_ranges(regex, text, maximum, &found, matches);
    if (count != nullptr) *count = found;
    return ok;
}

pu_bool pcu_regex_get_matches(pcu_regex *regex, const char *text, uint32_t maximum,
                              pu_str_array *strings) {
    pu_str_array_truncate(strings);
    range_list ranges;
    uint32_t n = 0;
    if (!search_ranges(regex, text, maximum, &n, &ranges.a)) return false;
    // The lock is already released here; the ranges are plain offsets and stay valid as long as
    // text does.
    for (uint32_t i = 0; i < n; ++i) {
        const pcu_regex_range &r = ranges[i];
        if (!pu_str_array_caton(strings, text + r.start, r.end - r.start)) return false;
    }
    return true;
}

// Copies the gap before each match, then the replacement, then the tail. Replacing "b" by "X" in
// "abcb" finds 1-2 and 3-4 and appends "a", "X", "c", "X" and an empty tail, giving "aXcX". text
// must not point into result, which is emptied and refilled while text is still being read.
pu_bool pcu_regex_replace(pcu_regex *regex, const char *text, const char *replacement,
                          uint32_t maximum, uint32_t *count, pu_uchar_array *result) {
    if (count != nullptr) *count = 0;
    pu_array_truncate(result);
    if (replacement == nullptr) return false;
    range_list ranges;
    uint32_t n = 0;
    if (!search_ranges(regex, text, maximum, &n, &ranges.a)) return false;
    const size_t replacement_length = pu_str_len(replacement);
    uint32_t done = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const pcu_regex_range &r = ranges[i];
        pu_array_catn(result, text + done, r.start - done);
        pu_array_catn(result, replacement, static_cast<uint32_t>(replacement_length));
        done = r.end;
    }
    pu_uchar_array_cats0(result, text + done);
    // The appends above are not checked one by one; the array's failed flag is tested once for all
    // of them, and count is set only after that.
    if (result->failed) return false;
    if (count != nullptr) *count = n;
    return true;
}

pu_bool pcu_regex_split(pcu_regex *regex, const char *text, uint32_t min_length,
                        pu_str_array *pieces) {
    pu_str_array_truncate(pieces);
    range_list ranges;
    uint32_t n = 0;
    if (!search_ranges(regex, text, 0, &n, &ranges.a)) return false;
    const uint32_t length = static_cast<uint32_t>(pu_str_len(text));
    uint32_t from = 0;
    // Runs n + 1 times, the last round taking the tail after the final match. Splitting "a,b," at
    // "," gives "a", "b" and "" with min_length 0, and only "a" and "b" with min_length 1. Without
    // a match the whole text is the single piece.
    for (uint32_t i = 0; i <= n; ++i) {
        const uint32_t to = i < n ? ranges[i].start : length;
        if (to - from >= min_length && !pu_str_array_caton(pieces, text + from, to - from)) {
            return false;
        }
        if (i < n) from = ranges[i].end;
    }
    return true;
}

pu_bool pcu_regex_array_create(pu_ptr_array *array, const pu_str_array *patterns,
                               uint32_t options) {
    pu_ptr_array_init(array);
    const uint32_t n = pu_array_count(&patterns->list);
    for (uint32_t i = 0; i < n; ++i) {
        pcu_regex *regex = nullptr;
        if (!pcu_regex_create(&regex, pu_str_array_get_pos(patterns, i), options) ||
            !pu_ptr_array_cato(array, regex)) {
            // If compiling failed, regex is null and this does nothing. If the append failed, the
            // array does not own the new regex yet, so it is freed here and the earlier ones by
            // the next call.
            pcu_regex_free(regex);
            pcu_regex_array_free(array);
            return false;
        }
    }
    return true;
}

void pcu_regex_array_free(pu_ptr_array *array) {
    // The regexes go first, because their pointers are stored in the memory that pu_array_free
    // releases.
    pcu_regex_array_truncate_object(array);
    pu_array_free(array);
}

void pcu_regex_array_free_object(pu_ptr_array *array) {
    pcu_regex_array_free(array);
}

// With three regexes and n = 1, indexes 1 and 2 are freed. n equal to the count frees nothing and
// is not an error. The regex lock covers Oniguruma calls only, not the array, so no other thread
// may use the array meanwhile.
pu_bool pcu_regex_array_truncate_length_object(pu_ptr_array *array, uint32_t n) {
    if (array == nullptr) return false;
    const uint32_t count = pu_array_count(array);
    if (n > count) return false;
    for (uint32_t i = n; i < count; ++i) {
        pcu_regex_free(static_cast<pcu_regex *>(pu_ptr_array_get_pos(array, i)));
    }
    return pu_array_truncate_length(array, n);
}

pu_bool pcu_regex_array_truncate_object(pu_ptr_array *array) {
    return pcu_regex_array_truncate_length_object(array, 0);
}

pu_bool pcu_regex_array_remove_object(pu_ptr_array *array, uint32_t n) {
    if (array == nullptr || n >= pu_array_count(array)) return false;
    // Must precede the removal, after which the array no longer holds the pointer.
    pcu_regex_free(static_cast<pcu_regex *>(pu_ptr_array_get_pos(array, n)));
    return pu_array_remove(array, n);
}

// The order of the patterns decides when several match. The lock is taken and released anew for
// each regex tried.
uint32_t pcu_regex_array_find_match(const pu_ptr_array *array, const char *text) {
    const uint32_t count = pu_array_count(array);
    for (uint32_t i = 0; i < count; ++i) {
        if (pcu_regex_match(static_cast<pcu_regex *>(pu_ptr_array_get_pos(array, i)), text)) {
            return i;
        }
    }
    return count;
}

// Each pair works on the text left by the pairs before it, so an inserted value can itself be
// rewritten. With the patterns "%a" and "%b", the text "%a-%b" and the pairs %a=x%b and %b=y, the
// text becomes "x%b-%b" and then "xy-y".
pu_bool pcu_regex_array_replace_by_param(const pu_ptr_array *array, const char *text,
                                         const pu_param *pairs, uint32_t maximum,
                                         pu_uchar_array *result) {
    // Copies from text, not from current, so partly replaced text never reaches the caller.
    auto fail = [&] {
        pu_uchar_array_copys0(result, text != nullptr ? text : "");
        return false;
    };
    if (text == nullptr || text[0] == '\0' || array == nullptr || pairs == nullptr) {
        return fail();
    }
    pu_uchar_array current;
    pu_uchar_array next;
    pu_uchar_array_init(&current);
    pu_uchar_array_init(&next);
    bool ok = pu_uchar_array_copys0(&current, text);
    const uint32_t count = pu_array_count(array);
    const uint32_t pair_count = pu_param_length(pairs);
    for (uint32_t i = 0; ok && i < pair_count; ++i) {
        const char *name = pu_param_get_name(pairs, static_cast<int32_t>(i));
        const char *value = pu_param_get_value(pairs, static_cast<int32_t>(i));
        // One missing name or value fails the whole call and discards the replacements already
        // made.
        if (name == nullptr || value == nullptr) {
            ok = false;
            break;
        }
        const uint32_t k = pcu_regex_array_find_match(array, name);
        // A name that no regex matches is skipped and does not count as a failure.
        if (k == count) continue;
        auto *regex = static_cast<pcu_regex *>(pu_ptr_array_get_pos(array, k));
        // The source and the target must be different arrays, since pcu_regex_replace empties its
        // result before reading the text.
        ok = pcu_regex_replace(regex, pu_uchar_array_str(&current), value, maximum, nullptr, &next);
        // The new text becomes current, and the old buffer serves as the target of the next
        // replacement.
        if (ok) std::swap(current, next);
    }
    if (ok) ok = pu_uchar_array_copy(result, &current);
    pu_array_free(&current);
    pu_array_free(&next);
    return ok ? true : fail();
}
