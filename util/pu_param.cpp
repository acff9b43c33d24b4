// Name/value pair lists over a pu_str_array (name of pair i at string 2i, value at 2i + 1).
//
// Names and values given to a changing operation may point into the list itself (a value read
// with pu_param_get_value and set again); such arguments are cloned first, since every change
// moves the pool's bytes. A pair whose value cannot be appended is taken off again, so that a
// list never ends in a name without its value.
#include "util/pu_param.h"

#include <functional>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

uint32_t strings(const pu_str_array *p) {
    return pu_array_count(&p->list);
}

uint32_t pairs(const pu_str_array *p) {
    return strings(p) / 2;
}

const char *name_at(const pu_str_array *p, uint32_t pair) {
    return pu_str_array_get_pos(p, 2 * pair);
}

const char *value_at(const pu_str_array *p, uint32_t pair) {
    return pu_str_array_get_pos(p, 2 * pair + 1);
}

bool equal(const char *a, const char *b) {
    return a != nullptr && pu_str_diff(a, b) == 0;
}

// Index of the first pair whose name (which = 0) or value (which = 1) equals s; the pair count
// when none.
uint32_t find_by(const pu_str_array *p, uint32_t which, const char *s) {
    uint32_t n = pairs(p);
    for (uint32_t i = 0; i < n; ++i)
        if (equal(pu_str_array_get_pos(p, 2 * i + which), s)) return i;
    return n;
}

uint32_t find_pair(const pu_str_array *p, const char *name, const char *value) {
    uint32_t n = pairs(p);
    for (uint32_t i = 0; i < n; ++i)
        if (equal(name_at(p, i), name) && equal(value_at(p, i), value)) return i;
    return n;
}

// s, or a clone of it when it lies inside p's pool.
class own_str {
public:
    own_str(const pu_str_array *p, const char *s) : s_(s) {
        const uint8_t *data = static_cast<const uint8_t *>(p->pool.data);
        std::less_equal<const void *> le;
        std::less<const void *> lt;
        if (data != nullptr && le(data, s) && lt(s, data + p->pool.used)) {
            ok_ = pu_str_clone(s, &copy_);
            s_ = copy_;
        }
    }
    ~own_str() { pu_alloc_free(copy_); }
    own_str(const own_str &) = delete;
    own_str &operator=(const own_str &) = delete;
    bool ok() const { return ok_; }
    const char *get() const { return s_; }

private:
    const char *s_;
    char *copy_ = nullptr;
    bool ok_ = true;
};

bool append_pair(pu_str_array *p, const char *name, const char *value) {
    own_str n(p, name), v(p, value);
    if (!n.ok() || !v.ok()) return false;
    uint32_t count = strings(p);
    if (!pu_str_array_cato(p, n.get())) return false;
    if (!pu_str_array_cato(p, v.get())) {
        // Take the name off again; the failed flag stays to report the lost growth.
        pu_str_array_truncate_length(p, count);
        return false;
    }
    return true;
}

const char *get_string(const pu_str_array *p, int32_t index, uint32_t which) {
    if (index < 0) return nullptr;
    return pu_str_array_get_pos(p, 2 * static_cast<uint32_t>(index) + which);
}

bool remove_pair(pu_str_array *p, int32_t index) {
    if (index < 0) return false;
    uint32_t i = static_cast<uint32_t>(index);
    return pu_str_array_remove(p, 2 * i + 1) && pu_str_array_remove(p, 2 * i);
}

// Removes, from the end, every pair whose name (which = 0) or value (which = 1) equals s.
bool remove_all_by(pu_str_array *p, uint32_t which, const char *s) {
    own_str key(p, s);
    if (!key.ok()) return false;
    for (uint32_t i = pairs(p); i > 0; --i) {
        if (!equal(pu_str_array_get_pos(p, 2 * (i - 1) + which), key.get())) continue;
        if (!remove_pair(p, static_cast<int32_t>(i - 1))) return false;
    }
    return !(p->list.failed || p->pool.failed);
}

// Empties out and adds the name (which = 0) or value (which = 1) of every pair, each distinct
// string once.
bool distinct(const pu_str_array *p, uint32_t which, pu_str_array *out) {
    pu_str_array_truncate(out);
    if (out->list.failed || out->pool.failed) return false;
    uint32_t n = pairs(p);
    for (uint32_t i = 0; i < n; ++i) {
        const char *s = pu_str_array_get_pos(p, 2 * i + which);
        if (s == nullptr || pu_str_array_find(out, s) < strings(out)) continue;
        if (!pu_str_array_cato(out, s)) return false;
    }
    return true;
}

// Empties out and adds string `take` of every pair whose string `match` equals s.
bool select(const pu_str_array *p, uint32_t match, const char *s, uint32_t take,
            pu_str_array *out) {
    pu_str_array_truncate(out);
    if (out->list.failed || out->pool.failed) return false;
    uint32_t n = pairs(p);
    for (uint32_t i = 0; i < n; ++i) {
        if (!equal(pu_str_array_get_pos(p, 2 * i + match), s)) continue;
        const char *t = pu_str_array_get_pos(p, 2 * i + take);
        if (t != nullptr && !pu_str_array_cato(out, t)) return false;
    }
    return true;
}

}  // namespace

uint32_t pu_param_length(const pu_param *p) {
    return pairs(p);
}

const char *pu_param_get_name(const pu_param *p, int32_t index) {
    return get_string(p, index, 0);
}

const char *pu_param_get_value(const pu_param *p, int32_t index) {
    return get_string(p, index, 1);
}

const char *pu_param_get_value_by_name(const pu_param *p, const char *name) {
    uint32_t i = find_by(p, 0, name);
    return i < pairs(p) ? value_at(p, i) : nullptr;
}

pu_bool pu_param_set(pu_param *p, const char *name, const char *value) {
    uint32_t i = find_by(p, 0, name);
    if (i == pairs(p)) return append_pair(p, name, value);
    // The new value goes in front of the old one, which is removed only once that worked.
    if (!pu_str_array_inserto(p, value, 2 * i + 1)) return false;
    return pu_str_array_remove(p, 2 * i + 2);
}

pu_bool pu_param_remove(pu_param *p, const char *name) {
    uint32_t i = find_by(p, 0, name);
    if (i == pairs(p)) return false;
    return remove_pair(p, static_cast<int32_t>(i));
}

pu_bool pu_param_remove_by_index(pu_param *p, int32_t index) {
    return remove_pair(p, index);
}

pu_bool pu_param_contains(const pu_param *p, const char *name, const char *value) {
    return find_pair(p, name, value) < pairs(p);
}

pu_bool pu_param_contains_by_name(const pu_param *p, const char *name) {
    return find_by(p, 0, name) < pairs(p);
}

pu_bool pu_param_contains_by_value(const pu_param *p, const char *value) {
    return find_by(p, 1, value) < pairs(p);
}

pu_bool pu_multi_param_add(pu_multi_param *p, const char *name, const char *value) {
    if (find_pair(p, name, value) < pairs(p)) return true;
    return append_pair(p, name, value);
}

uint32_t pu_multi_param_length(const pu_multi_param *p) {
    return pairs(p);
}

const char *pu_multi_param_get_name(const pu_multi_param *p, int32_t index) {
    return get_string(p, index, 0);
}

const char *pu_multi_param_get_value(const pu_multi_param *p, int32_t index) {
    return get_string(p, index, 1);
}

pu_bool pu_multi_param_get_names(const pu_multi_param *p, pu_str_array *out) {
    return distinct(p, 0, out);
}

pu_bool pu_multi_param_get_values(const pu_multi_param *p, pu_str_array *out) {
    return distinct(p, 1, out);
}

pu_bool pu_multi_param_get_names_by_value(const pu_multi_param *p, const char *value,
                                          pu_str_array *out) {
    return select(p, 1, value, 0, out);
}

pu_bool pu_multi_param_get_values_by_name(const pu_multi_param *p, const char *name,
                                          pu_str_array *out) {
    return select(p, 0, name, 1, out);
}

pu_bool pu_multi_param_remove(pu_multi_param *p, const char *name, const char *value) {
    if (p->list.failed || p->pool.failed) return false;
    for (uint32_t i = pairs(p); i > 0; --i)
        if (equal(name_at(p, i - 1), name) && equal(value_at(p, i - 1), value))
            return remove_pair(p, static_cast<int32_t>(i - 1));
    return true;
}

pu_bool pu_multi_param_remove_by_index(pu_multi_param *p, int32_t index) {
    return remove_pair(p, index);
}

pu_bool pu_multi_param_remove_by_name(pu_multi_param *p, const char *name) {
    return remove_all_by(p, 0, name);
}

pu_bool pu_multi_param_remove_by_value(pu_multi_param *p, const char *value) {
    return remove_all_by(p, 1, value);
}

pu_bool pu_multi_param_contains(const pu_multi_param *p, const char *name, const char *value) {
    return find_pair(p, name, value) < pairs(p);
}

pu_bool pu_multi_param_contains_by_name(const pu_multi_param *p, const char *name) {
    return find_by(p, 0, name) < pairs(p);
}

pu_bool pu_multi_param_contains_by_value(const pu_multi_param *p, const char *value) {
    return find_by(p, 1, value) < pairs(p);
}

uint32_t pu_multi_param_find(const pu_multi_param *p, const char *name, const char *value) {
    return find_pair(p, name, value);
}
