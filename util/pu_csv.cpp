// Escaped comma-separated text: one text field holding a list of strings.
//
// The last-value helpers walk the text from its start with the same escape rule as the split
// ("\" takes the next byte literally), so an escaped "\," inside the last value is never taken
// for a separator.
#include "util/pu_csv.h"

#include "util/pu_str.h"

namespace {

// Offset of the last unescaped "," of text; the length when there is none.
size_t last_separator(const char *text, size_t *length) {
    size_t last = SIZE_MAX, i = 0;
    while (text[i] != '\0') {
        if (text[i] == '\\') {
            if (text[++i] == '\0') break;
        } else if (text[i] == ',') {
            last = i;
        }
        ++i;
    }
    *length = i;
    return last == SIZE_MAX ? i : last;
}

}  // namespace

pu_bool pu_csv_cat(pu_uchar_array *buf, const char *value) {
    if (buf->failed) return false;
    for (;;) {
        size_t run = pu_str_skip_till(value, ",\\");
        if (run > UINT32_MAX || !pu_array_catn(buf, value, static_cast<uint32_t>(run)))
            return false;
        value += run;
        if (*value == '\0') break;
        const char escaped[2] = {'\\', *value++};
        if (!pu_array_catn(buf, escaped, 2)) return false;
    }
    return pu_uchar_array_cato(buf, ',');
}

pu_bool pu_csv_end(pu_uchar_array *buf) {
    if (buf->failed) return false;
    if (buf->used == 0) return true;
    return pu_array_remove_end(buf);
}

pu_bool pu_csv_make2(const char *const *values, uint32_t count, pu_uchar_array *buf) {
    pu_array_truncate(buf);
    if (buf->failed) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!pu_csv_cat(buf, values[i])) return false;
    return pu_csv_end(buf);
}

pu_bool pu_csv_make(const pu_str_array *values, pu_uchar_array *buf) {
    if (values->list.failed || values->pool.failed) {
        pu_array_truncate(buf);
        return false;
    }
    return pu_csv_make2(pu_str_array_get(values), pu_array_count(&values->list), buf);
}

pu_bool pu_csv_split(const char *text, pu_str_array *out) {
    if (text == nullptr) return false;
    pu_str_array_truncate(out);
    if (out->list.failed || out->pool.failed) return false;
    if (*text == '\0') return true;
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    bool ok = true;
    for (size_t i = 0;; ++i) {
        char c = text[i];
        if (c == '\\') {
            c = text[++i];
            // A lone "\" at the very end is dropped and ends the last value.
            if (c != '\0') {
                pu_uchar_array_cato(&value, static_cast<uint8_t>(c));
                continue;
            }
        }
        if (c == ',' || c == '\0') {
            ok = !value.failed && pu_str_array_caton(out, value.data, value.used);
            pu_array_truncate(&value);
            if (!ok || c == '\0') break;
        } else {
            pu_uchar_array_cato(&value, static_cast<uint8_t>(c));
        }
    }
    pu_array_free(&value);
    return ok;
}

const char *pu_csv_get_last_value(const char *text) {
    if (text == nullptr || *text == '\0') return nullptr;
    size_t length;
    size_t comma = last_separator(text, &length);
    return comma == length ? text : text + comma + 1;
}

void pu_csv_remove_last_value(char *text) {
    if (text == nullptr) return;
    size_t length;
    size_t comma = last_separator(text, &length);
    text[comma == length ? 0 : comma] = '\0';
}
