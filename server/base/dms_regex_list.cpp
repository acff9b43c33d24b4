// The compiled path-filter list (see server/base/dms_regex_list.h).
#include "server/base/dms_regex_list.h"

#include <oniguruma.h>

#include "util/charset/pcu_regex.h"

namespace {

// Keeps an array of compiled patterns and tells whether a text matches one of them. Each pattern
// is compiled once, on add, with these shared options, and a match tries the array in order until
// the first hit.
constexpr uint32_t kOptions =
    ONIG_OPTION_IGNORECASE | ONIG_OPTION_EXTEND | ONIG_OPTION_FIND_LONGEST;

}  // namespace

void dms_regex_list_init(dms_regex_list *list) {
    pu_ptr_array_init(&list->regexes);
}

void dms_regex_list_free(dms_regex_list *list) {
    pcu_regex_array_free(&list->regexes);
    // Leaves an empty, initialised array instead of pointers to freed patterns.
    pu_ptr_array_init(&list->regexes);
}

pu_bool dms_regex_list_add(dms_regex_list *list, const char *pattern) {
    pcu_regex *regex = nullptr;
    if (pattern == nullptr || !pcu_regex_create(&regex, pattern, kOptions)) return false;
    if (!pu_ptr_array_cato(&list->regexes, regex)) {
        // The list owns the regex once its pointer is stored; until then a failure has to free it
        // here.
        pcu_regex_free(regex);
        return false;
    }
    return true;
}

pu_bool dms_regex_list_match(const dms_regex_list *list, const char *text) {
    if (text == nullptr) return false;
    for (uint32_t i = 0; i < pu_array_count(&list->regexes); ++i) {
        if (pcu_regex_match(static_cast<pcu_regex *>(pu_ptr_array_get_pos(&list->regexes, i)),
                            text)) {
            return true;
        }
    }
    return false;
}

uint32_t dms_regex_list_count(const dms_regex_list *list) {
    return pu_array_count(&list->regexes);
}
