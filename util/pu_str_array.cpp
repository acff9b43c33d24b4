// String arrays: a byte pool of NUL-terminated strings and a pointer list into it, kept in step.
//
// Design decisions a reader would not guess:
// - Every change first reserves the room it needs in both parts and only then copies, so a
//   failed growth leaves the strings exactly as they were (both parts are then marked failed).
// - A source that lies inside this array's own pool (appending or inserting one of its own
//   strings) is found by address and re-read after growth or copied aside first, because growth
//   releases the old pool and an insert moves the bytes behind the insertion point.
// - The pointer list is rebuilt by walking the pool, never by shifting old pointers, since the
//   old pool is gone by then.
// - A string never holds a NUL byte: bytes given with a length end at their first NUL, so the
//   walk over the pool always meets the same strings as the list.
#include "util/pu_str_array.h"

#include <functional>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

uint32_t count_of(const pu_str_array *a) {
    return pu_array_count(&a->list);
}

// Entries held, also in a failed array.
uint32_t raw_count(const pu_str_array *a) {
    return a->list.used / static_cast<uint32_t>(sizeof(char *));
}

char **entries(const pu_str_array *a) {
    return static_cast<char **>(a->list.data);
}

uint8_t *pool_bytes(const pu_str_array *a) {
    return static_cast<uint8_t *>(a->pool.data);
}

bool failed(const pu_str_array *a) {
    return a->list.failed || a->pool.failed;
}

void fail(pu_str_array *a) {
    pu_array_fail(&a->list);
    pu_array_fail(&a->pool);
}

// True when p points into the used bytes of the pool.
bool in_pool(const pu_str_array *a, const void *p) {
    const uint8_t *data = pool_bytes(a);
    if (data == nullptr || p == nullptr) return false;
    std::less_equal<const void *> le;
    std::less<const void *> lt;
    return le(data, p) && lt(p, data + a->pool.used);
}

// Points every list entry at its string, walking the pool from its start; entries beyond the
// pool's strings (a NULL added by pu_str_array_cat0) become NULL.
void rebuild(pu_str_array *a) {
    uint32_t n = raw_count(a);
    char **list = entries(a);
    uint8_t *data = pool_bytes(a);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (offset < a->pool.used) {
            list[i] = reinterpret_cast<char *>(data + offset);
            offset += static_cast<uint32_t>(pu_str_len(list[i])) + 1;
        } else {
            list[i] = nullptr;
        }
    }
}

// Pool offset of string index (the pool's end for index = count).
uint32_t offset_of(const pu_str_array *a, uint32_t index) {
    if (index < raw_count(a) && entries(a)[index] != nullptr)
        return static_cast<uint32_t>(reinterpret_cast<uint8_t *>(entries(a)[index]) -
                                     pool_bytes(a));
    return a->pool.used;
}

// Grows both parts so that extra_bytes more pool bytes and extra_entries more pointers fit
// without another allocation. On failure marks both failed.
bool reserve(pu_str_array *a, uint32_t extra_bytes, uint32_t extra_entries) {
    if (failed(a)) return false;
    uint64_t pool_need = static_cast<uint64_t>(a->pool.used) + extra_bytes;
    uint64_t list_need =
        static_cast<uint64_t>(a->list.used) + static_cast<uint64_t>(extra_entries) * sizeof(char *);
    void *before = a->pool.data;
    bool ok =
        pool_need <= UINT32_MAX && list_need <= UINT32_MAX &&
        pu_array_allocate_impl(&a->pool, 1, static_cast<uint32_t>(pool_need), true) != nullptr &&
        pu_array_allocate_impl(&a->list, 1, static_cast<uint32_t>(list_need), true) != nullptr;
    if (a->pool.data != before) rebuild(a);
    if (!ok) fail(a);
    return ok;
}

// Adds count placeholder entries at the list's end (room was reserved) and rebuilds the list.
void add_entries(pu_str_array *a, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) pu_ptr_array_cat0(&a->list);
    rebuild(a);
}

// Inserts length pool bytes (whole strings with their NULs) holding count strings before string
// index. The bytes must not lie inside this array's pool.
bool insert_bytes(pu_str_array *a, const void *bytes, uint32_t length, uint32_t count,
                  uint32_t index) {
    if (failed(a)) return false;
    if (index > count_of(a)) return false;
    if (count == 0) return true;
    uint32_t offset = offset_of(a, index);
    if (!reserve(a, length, count)) return false;
    pu_array_insertn(&a->pool, bytes, length, offset);
    add_entries(a, count);
    return true;
}

}  // namespace

void pu_str_array_init(pu_str_array *a) {
    pu_ptr_array_init(&a->list);
    pu_uchar_array_init(&a->pool);
}

void *pu_str_array_allocate(pu_str_array *a, uint32_t bytes) {
    void *before = a->pool.data;
    void *data = pu_array_allocate(&a->pool, bytes);
    if (data != nullptr && data != before) rebuild(a);
    return data;
}

void *pu_str_array_allocate_align(pu_str_array *a, uint32_t bytes) {
    void *before = a->pool.data;
    void *data = pu_array_allocate_align(&a->pool, bytes);
    if (data != nullptr && data != before) rebuild(a);
    return data;
}

char **pu_str_array_get(const pu_str_array *a) {
    return failed(a) ? nullptr : entries(a);
}

const char *pu_str_array_get_pos(const pu_str_array *a, uint32_t index) {
    return static_cast<const char *>(pu_ptr_array_get_pos(&a->list, index));
}

const char *pu_str_array_get_end(const pu_str_array *a) {
    return static_cast<const char *>(pu_ptr_array_get_end(&a->list));
}

uint32_t pu_str_array_find(const pu_str_array *a, const char *s) {
    uint32_t n = count_of(a);
    for (uint32_t i = 0; i < n; ++i) {
        const char *e = entries(a)[i];
        if (e != nullptr && pu_str_diff(e, s) == 0) return i;
    }
    return n;
}

pu_bool pu_str_array_truncate_length(pu_str_array *a, uint32_t count) {
    if (count >= raw_count(a)) return true;
    pu_array_truncate_length(&a->pool, offset_of(a, count));
    pu_array_truncate_length(&a->list, count);
    return true;
}

pu_bool pu_str_array_truncate(pu_str_array *a) {
    pu_array_truncate(&a->list);
    pu_array_truncate(&a->pool);
    return true;
}

void pu_str_array_free(pu_str_array *a) {
    pu_array_free(&a->list);
    pu_array_free(&a->pool);
}

pu_bool pu_str_array_caton(pu_str_array *a, const void *bytes, uint32_t length) {
    length = static_cast<uint32_t>(pu_str_chrn(static_cast<const char *>(bytes), length, '\0'));
    bool inside = in_pool(a, bytes);
    uint32_t source =
        inside ? static_cast<uint32_t>(static_cast<const uint8_t *>(bytes) - pool_bytes(a)) : 0;
    if (length == UINT32_MAX || !reserve(a, length + 1, 1)) {
        fail(a);
        return false;
    }
    if (inside) bytes = pool_bytes(a) + source;
    uint32_t offset = a->pool.used;
    pu_array_catn(&a->pool, bytes, length);
    pu_uchar_array_cat0(&a->pool);
    pu_ptr_array_cato(&a->list, pool_bytes(a) + offset);
    return true;
}

pu_bool pu_str_array_cato(pu_str_array *a, const char *s) {
    size_t n = pu_str_len(s);
    if (n >= UINT32_MAX) {
        fail(a);
        return false;
    }
    return pu_str_array_caton(a, s, static_cast<uint32_t>(n));
}

pu_bool pu_str_array_catn(pu_str_array *a, const pu_str_array *other, uint32_t count) {
    if (count == 0) return true;
    return pu_str_array_insertn(a, other, count, count_of(a));
}

pu_bool pu_str_array_cat(pu_str_array *a, const pu_str_array *other) {
    if (failed(other)) {
        fail(a);
        return false;
    }
    return pu_str_array_catn(a, other, count_of(other));
}

pu_bool pu_str_array_cat0(pu_str_array *a) {
    if (failed(a)) return false;
    if (!pu_ptr_array_cat0(&a->list)) {
        fail(a);
        return false;
    }
    return true;
}

pu_bool pu_str_array_copy(pu_str_array *a, const pu_str_array *other) {
    if (a == other) return !failed(a);
    pu_str_array_truncate(a);
    return pu_str_array_cat(a, other);
}

pu_bool pu_str_array_copyn(pu_str_array *a, const pu_str_array *other, uint32_t count) {
    if (a == other) return pu_str_array_truncate_length(a, count) && !failed(a);
    pu_str_array_truncate(a);
    return pu_str_array_catn(a, other, count);
}

pu_bool pu_str_array_remove(pu_str_array *a, uint32_t index) {
    if (failed(a)) return false;
    uint32_t n = count_of(a);
    if (index == PU_ARRAY_INDEX_NONE || index >= n) {
        fail(a);
        return false;
    }
    uint32_t start = offset_of(a, index);
    uint32_t end = index + 1 < n ? offset_of(a, index + 1) : a->pool.used;
    uint8_t *data = pool_bytes(a);
    if (end > start) {
        pu_byte_copy(data + start, a->pool.used - end, data + end);
        pu_array_truncate_length(&a->pool, a->pool.used - (end - start));
    }
    pu_array_remove_end(&a->list);
    rebuild(a);
    return true;
}

pu_bool pu_str_array_remove_end(pu_str_array *a) {
    uint32_t n = count_of(a);
    if (n == 0) return false;
    return pu_str_array_remove(a, n - 1);
}

pu_bool pu_str_array_inserton(pu_str_array *a, const void *bytes, uint32_t length, uint32_t index) {
    if (failed(a)) return false;
    uint32_t n = count_of(a);
    if (index > n) return false;
    if (index == n) return pu_str_array_caton(a, bytes, length);
    length = static_cast<uint32_t>(pu_str_chrn(static_cast<const char *>(bytes), length, '\0'));
    if (length == UINT32_MAX) {
        fail(a);
        return false;
    }
    // The string with its NUL, copied aside: the source may lie in the pool.
    uint8_t *copy = static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr) {
        fail(a);
        return false;
    }
    pu_byte_copy(copy, length, bytes);
    copy[length] = 0;
    bool ok = insert_bytes(a, copy, length + 1, 1, index);
    pu_alloc_free(copy);
    return ok;
}

pu_bool pu_str_array_inserto(pu_str_array *a, const char *s, uint32_t index) {
    size_t n = pu_str_len(s);
    if (n >= UINT32_MAX) {
        fail(a);
        return false;
    }
    return pu_str_array_inserton(a, s, static_cast<uint32_t>(n), index);
}

pu_bool pu_str_array_insertn(pu_str_array *a, const pu_str_array *other, uint32_t count,
                             uint32_t index) {
    if (count == 0) return true;
    if (failed(a)) return false;
    if (failed(other)) {
        fail(a);
        return false;
    }
    if (index > count_of(a) || count > count_of(other)) return false;
    uint32_t bytes = offset_of(other, count);  // the first count strings with their NULs
    if (a != other) return insert_bytes(a, other->pool.data, bytes, count, index);
    uint8_t *copy = static_cast<uint8_t *>(pu_alloc(bytes));
    if (copy == nullptr) {
        fail(a);
        return false;
    }
    pu_byte_copy(copy, bytes, other->pool.data);
    bool ok = insert_bytes(a, copy, bytes, count, index);
    pu_alloc_free(copy);
    return ok;
}

pu_bool pu_str_array_insert(pu_str_array *a, const pu_str_array *other, uint32_t index) {
    if (failed(other)) {
        fail(a);
        return false;
    }
    return pu_str_array_insertn(a, other, count_of(other), index);
}

int pu_str_array_diff(const pu_str_array *a, const pu_str_array *b) {
    uint32_t n = count_of(a);
    if (n != count_of(b)) return 1;
    return pu_str_array_diffn(a, n, b);
}

int pu_str_array_diffn(const pu_str_array *a, uint32_t count, const pu_str_array *b) {
    if (count == 0) return 0;
    uint32_t na = count_of(a), nb = count_of(b);
    if (na < count || nb < count) {
        if (na != nb) return 1;
        count = na;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const char *x = entries(a)[i];
        const char *y = entries(b)[i];
        if (x == nullptr || y == nullptr) {
            if (x != y) return 1;
        } else if (pu_str_diff(x, y) != 0) {
            return 1;
        }
    }
    return 0;
}

int pu_str_array_comparator_default(const void *a, const void *b, void *) {
    return pu_str_diff(static_cast<const char *>(a), static_cast<const char *>(b));
}

int pu_str_array_comparator_defaultr(const void *a, const void *b, void *) {
    return pu_str_diff(static_cast<const char *>(b), static_cast<const char *>(a));
}
