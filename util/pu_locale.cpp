// The process locale. The locale is only read, never switched: a process-wide setlocale()
// would change the text functions of every other thread while it lasts. What a process
// that never chose a locale would get from its environment is worked out from the variables
// with the precedence that setlocale(LC_ALL, "") gives the messages category.
#include "util/pu_locale.h"

#include <locale.h>
#include <string.h>

#include <mutex>

#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"

namespace {

constexpr const char *k_tag = "pu_locale";
constexpr size_t k_part_size = 128;

// Serialises the reading of setlocale's answer, which a later setlocale overwrites.
std::mutex g_locale_lock;

// The name found in a parsed list, by the precedence of the locale categories.
const char *pick_name(const pu_param *list) {
    static const char *const k_keys[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
                                         PU_LOCALE_NOT_DEFINED_NAME};
    for (const char *key : k_keys)
        if (const char *value = pu_param_get_value_by_name(list, key)) return value;
    return nullptr;
}

bool is_default(const char *name) {
    return pu_str_case_diff(name, "C") == 0 || pu_str_case_diff(name, "POSIX") == 0;
}

const char *environment_name() {
    static const char *const k_vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *var : k_vars) {
        const char *value = pu_env_get(var);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

// Splits the copied name in place at the first "_", "." and "@".
void split(pu_locale *locale) {
    char *name = locale->name;
    char *territory = strchr(name, '_');
    char *codeset = strchr(name, '.');
    char *modifier = strchr(name, '@');
    locale->language = name;
    if (territory != nullptr) {
        *territory = '\0';
        locale->territory = territory + 1;
    }
    if (codeset != nullptr) {
        *codeset = '\0';
        locale->codeset = codeset + 1;
    }
    if (modifier != nullptr) {
        *modifier = '\0';
        locale->modifier = modifier + 1;
    }
    // "japanese", "japan" and the like name the language by word; the detectors want "ja".
    if (pu_str_case_diffn(name, 5, "japan") == 0) name[2] = '\0';
}

}  // namespace

pu_bool pu_locale_parse(const char *text, pu_param *out) {
    pu_str_array_truncate(out);
    const char *segment = text;
    for (;;) {
        size_t length = strcspn(segment, ";");
        const char *equals = static_cast<const char *>(memchr(segment, '=', length));
        char name[k_part_size];
        char value[k_part_size];
        size_t value_length = 0;
        if (equals == nullptr) {
            if (length >= k_part_size) return false;
            strcpy(name, PU_LOCALE_NOT_DEFINED_NAME);
            memcpy(value, segment, length);
            value_length = length;
        } else {
            size_t name_length = static_cast<size_t>(equals - segment);
            if (name_length >= k_part_size) return false;
            memcpy(name, segment, name_length);
            name[name_length] = '\0';
            for (const char *p = equals + 1; p < segment + length; ++p) {
                if (*p == '=') continue;
                if (value_length + 1 >= k_part_size) return false;
                value[value_length++] = *p;
            }
        }
        value[value_length] = '\0';
        if (!pu_param_set(out, name, value)) return false;
        if (segment[length] == '\0') return true;
        segment += length + 1;
    }
}

pu_bool pu_locale_get(pu_locale *locale) {
    memset(locale, 0, sizeof(*locale));
    char chosen[k_part_size * 4];
    {
        std::lock_guard<std::mutex> guard(g_locale_lock);
        pu_param list;
        pu_str_array_init(&list);
        const char *current = setlocale(LC_ALL, nullptr);
        const char *name = nullptr;
        if (current != nullptr && pu_locale_parse(current, &list)) name = pick_name(&list);
        if (name == nullptr || is_default(name)) {
            if (const char *from_env = environment_name()) name = from_env;
        }
        if (name == nullptr) {
            pu_str_array_free(&list);
            return false;
        }
        size_t length = strlen(name);
        if (length >= sizeof(chosen)) length = sizeof(chosen) - 1;
        memcpy(chosen, name, length);
        chosen[length] = '\0';
        pu_str_array_free(&list);
    }
    if (chosen[0] == '\0') return false;
    if (is_default(chosen)) return true;
    size_t length = strlen(chosen);
    if (length >= sizeof(locale->name) - 1) {
        pu_log_wv(k_tag, "locale name %.64s... of %zu characters is too long", chosen, length);
        return false;
    }
    memcpy(locale->name, chosen, length + 1);
    split(locale);
    return true;
}
