// Growable arrays of fixed-size elements and their typed facades.
//
// Growth takes the larger of what is needed and capacity plus one eighth; appends round the
// new capacity up to 128-byte steps (4096 for element sizes of 8 and more when rounding is
// asked for) so that byte-by-byte string building stays linear. Storage is always replaced
// through pu_alloc_re (never resized in place), so a failed growth leaves the array intact.
// The failed flag is sticky: appends, inserts, removals, gets and sorts refuse a failed array
// until pu_array_free, so that a run of appends can be checked once at the end.
#include "util/pu_array.h"

#include <string.h>

namespace {

constexpr uint32_t kIndexNone = UINT32_MAX;

// Does no bounds check, so callers must keep index below the element count. The widening to size_t
// keeps the product from wrapping at 32 bits.
unsigned char *elem_at(const pu_array *a, uint32_t index) {
    return static_cast<unsigned char *>(a->data) + static_cast<size_t>(index) * a->elem_size;
}

// Byte offset of an element that lies wholly inside the used bytes, or false.
bool inside_used(const pu_array *a, uint32_t index, uint32_t *offset) {
    uint32_t off;
    // kIndexNone needs its own test because with one-byte elements its product would still fit 32
    // bits.
    if (index == kIndexNone || !pu_uint32_mult(index, a->elem_size, &off)) return false;
    // Subtracting from used avoids a sum that could wrap. With used 10 and elem_size 4, index 1
    // gives offset 4 with 6 bytes left and passes; index 2 gives offset 8 with only 2 left and is
    // refused.
    if (off > a->used || a->used - off < a->elem_size) return false;
    *offset = off;
    return true;
}

// Ignores the failed flag, unlike pu_array_count, and does not count a partial element at the end.
uint32_t raw_count(const pu_array *a) {
    return a->elem_size ? a->used / a->elem_size : 0;
}

// Swaps two elements through a scratch element.
void swap_elems(pu_array *a, uint32_t i, uint32_t j, unsigned char *scratch) {
    // i and j must differ, since memcpy does not allow a source and destination that overlap;
    // quick_sort tests this before calling.
    memcpy(scratch, elem_at(a, i), a->elem_size);
    memcpy(elem_at(a, i), elem_at(a, j), a->elem_size);
    memcpy(elem_at(a, j), scratch, a->elem_size);
}

// Hoare partitioning around the middle element. The smaller side is handled by recursion and
// the larger one by the loop, so the stack stays logarithmic even for adversarial input; the
// partitions are independent, so the result is the same as with any other processing order.
void quick_sort(pu_array *a, int64_t lo, int64_t hi, pu_array_comparator cmp, void *ctx,
                unsigned char *pivot, unsigned char *scratch) {
    while (lo < hi) {
        // The pivot is copied out because the swaps below may move the middle element. Recursive
        // calls overwrite this same buffer, which is harmless because each round of the loop fills
        // it again before use.
        memcpy(pivot, elem_at(a, static_cast<uint32_t>((lo + hi) / 2)), a->elem_size);
        int64_t i = lo;
        // The indexes are signed and 64 bits wide because j can drop below zero: sorting {1, 2}
        // takes 1 as pivot, meets at index 0 and leaves i = 1 and j = -1.
        int64_t j = hi;
        while (i <= j) {
            while (cmp(elem_at(a, static_cast<uint32_t>(i)), pivot, ctx) < 0) ++i;
            while (cmp(elem_at(a, static_cast<uint32_t>(j)), pivot, ctx) > 0) --j;
            // Elements equal to the pivot stop both scans and are swapped too, so the sort is not
            // stable. The scans have no bounds test of their own; they rely on the comparator
            // being a consistent ordering to stop inside the range.
            if (i <= j) {
                if (i != j)
                    swap_elems(a, static_cast<uint32_t>(i), static_cast<uint32_t>(j), scratch);
                ++i;
                --j;
            }
        }
        // Here lo..j and i..hi are the two open parts, and anything between j and i is already in
        // place.
        if (j - lo < hi - i) {
            if (lo < j) quick_sort(a, lo, j, cmp, ctx, pivot, scratch);
            lo = i;
        } else {
            if (i < hi) quick_sort(a, i, hi, cmp, ctx, pivot, scratch);
            hi = j;
        }
    }
}

// Adapts a comparator over stored pointer values to the element-pointer comparator.
struct ptr_cmp_ctx {
    // The caller's comparator and its own context; the wrapper itself lives on the stack of the
    // function that starts the sort or search.
    pu_array_comparator fn;
    void *ctx;
};

int cmp_stored_pointers(const void *a, const void *b, void *context) {
    auto *c = static_cast<ptr_cmp_ctx *>(context);
    void *pa;
    void *pb;
    // The elements arrive as addresses of slots, so the pointer values are first read out and fn
    // sees the pointers themselves.
    memcpy(&pa, a, sizeof pa);
    memcpy(&pb, b, sizeof pb);
    return c->fn(pa, pb, c->ctx);
}

// Key as given, element as its stored pointer value.
int cmp_key_stored_pointer(const void *key, const void *b, void *context) {
    auto *c = static_cast<ptr_cmp_ctx *>(context);
    void *pb;
    memcpy(&pb, b, sizeof pb);
    // The key stays the first argument, as in pu_array_search_position; swapping the two would
    // reverse the direction of the search.
    return c->fn(key, pb, c->ctx);
}

}  // namespace

// Allocates nothing. Calling it on an array that already has storage loses that block, so release
// it with pu_array_free first.
void pu_array_init(pu_array *a, uint32_t elem_size) {
    a->data = nullptr;
    a->elem_size = elem_size;
    a->capacity = 0;
    a->used = 0;
    a->failed = 0;
}

void pu_uchar_array_init(pu_uchar_array *a) {
    pu_array_init(a, 1);
}
// The array holds pointer values only: freeing or truncating it does not release what they point
// to.
void pu_ptr_array_init(pu_ptr_array *a) {
    pu_array_init(a, sizeof(void *));
}
void pu_uint32_array_init(pu_uint32_array *a) {
    pu_array_init(a, 4);
}
void pu_int_array_init(pu_int_array *a) {
    pu_array_init(a, 4);
}
void pu_uint64_array_init(pu_uint64_array *a) {
    pu_array_init(a, 8);
}

// unit_count is the total wanted, not the extra, and used is not changed. A failure here returns
// nullptr without setting the failed flag; pu_array_catn and pu_array_insertn set it themselves.
void *pu_array_allocate_impl(pu_array *a, uint32_t unit_size, uint32_t unit_count, pu_bool round) {
    if (a->failed) return nullptr;
    uint32_t needed;
    if (!pu_uint32_mult(unit_size, unit_count, &needed)) return nullptr;
    // A request for zero bytes on an array without storage also lands here and returns its null
    // data.
    if (a->capacity >= needed) return a->data;
    // One eighth of slack makes a full 1024-byte array grow to at least 1152. If the sum wraps
    // past 32 bits the result is below needed, and the next line raises it.
    uint32_t grown = a->capacity + a->capacity / 8;
    if (grown < needed) grown = needed;
    if (round) {
        // pu_array_catn and pu_array_insertn pass a unit size of 1, so they round to 128 bytes
        // whatever the element size; the 4096 step is reached through pu_array_allocate_align.
        if (unit_size <= 7) {
            // Rounds up to a multiple of 128: 200 becomes 256. Close to the 32-bit limit the
            // addition wraps and the mask leaves 0, which the next test turns into a failure
            // instead of a tiny block.
            grown = (grown + 127u) & ~127u;
            if (grown <= 127) return nullptr;
        } else {
            grown = (grown + 4095u) & ~4095u;
            if (grown < 4096) return nullptr;
        }
    }
    // Only the used bytes are carried over, so data written past used through an earlier returned
    // pointer is lost on growth. As grown exceeds used, the storage is replaced here and older
    // pointers into it become invalid.
    void *fresh = pu_alloc_re(a->data, a->used, grown);
    if (fresh == nullptr) return nullptr;
    a->data = fresh;
    a->capacity = grown;
    return fresh;
}

// Reserves room for count elements in total; the array's count stays as it was.
void *pu_array_allocate(pu_array *a, uint32_t count) {
    return pu_array_allocate_impl(a, a->elem_size, count, false);
}

void *pu_array_allocate_align(pu_array *a, uint32_t count) {
    return pu_array_allocate_impl(a, a->elem_size, count, true);
}

void *pu_array_get_pos(const pu_array *a, uint32_t index) {
    uint32_t off;
    if (a->failed || !inside_used(a, index, &off)) return nullptr;
    // The pointer is valid only until the storage is next replaced or freed.
    return static_cast<unsigned char *>(a->data) + off;
}

void *pu_array_get_end(const pu_array *a) {
    if (a->failed || a->used < a->elem_size || a->elem_size == 0) return nullptr;
    return static_cast<unsigned char *>(a->data) + (a->used - a->elem_size);
}

uint32_t pu_array_bytes(const pu_array *a) {
    return a->failed ? 0 : a->used;
}

uint32_t pu_array_count(const pu_array *a) {
    return a->failed ? 0 : raw_count(a);
}

pu_bool pu_array_unallocated(const pu_array *a) {
    return a->data == nullptr;
}

pu_bool pu_array_equal(const pu_array *a, const pu_array *b) {
    // Compares bytes only, not element size or the failed flag. Two empty arrays are equal even
    // with null data, because pu_byte_diff does not read at length 0.
    return a->used == b->used && pu_byte_diff(a->data, a->used, b->data) == 0;
}

void pu_array_fail(pu_array *a) {
    a->failed = 1;
}

// Can only shorten: a count beyond the current one returns false and changes nothing. The capacity
// is kept for reuse.
pu_bool pu_array_truncate_length(pu_array *a, uint32_t count) {
    uint32_t bytes;
    if (!pu_uint32_mult(count, a->elem_size, &bytes) || bytes > a->used) return false;
    a->used = bytes;
    return true;
}

// Leaves the failed flag as it is, so the copy functions built on it still refuse a failed array.
pu_bool pu_array_truncate(pu_array *a) {
    a->used = 0;
    return true;
}

// Resets everything except elem_size, so the array can be filled again without another init.
void pu_array_free(pu_array *a) {
    pu_alloc_free(a->data);
    a->data = nullptr;
    a->capacity = 0;
    a->used = 0;
    a->failed = 0;
}

pu_bool pu_array_catn(pu_array *a, const void *src, uint32_t count) {
    // Tested before the failed flag, so an empty append succeeds even on a failed array, and src
    // may then be null.
    if (count == 0) return true;
    if (a->failed) return false;
    // Text built piece by piece mostly fits the storage it has: no growth, no size arithmetic.
    if (a->elem_size == 1 && count <= a->capacity - a->used) {
        // memmove, because src may lie in this same storage.
        memmove(static_cast<unsigned char *>(a->data) + a->used, src, count);
        a->used += count;
        return true;
    }
    uint32_t bytes;
    if (!pu_uint32_mult(a->elem_size, count, &bytes)) {
        a->failed = 1;
        return false;
    }
    uint32_t total = a->used + bytes;
    // Unsigned addition wraps on overflow, so a total smaller than used means the array would
    // exceed 32 bits of size.
    if (total < a->used) {
        a->failed = 1;
        return false;
    }
    // The source may lie inside our own storage, which growth replaces: remember its offset.
    const auto *s = static_cast<const unsigned char *>(src);
    const auto *base = static_cast<const unsigned char *>(a->data);
    bool self = base != nullptr && s >= base && s < base + a->capacity;
    size_t self_off = self ? static_cast<size_t>(s - base) : 0;
    if (pu_array_allocate_impl(a, 1, total, true) == nullptr) {
        a->failed = 1;
        return false;
    }
    // Growth has copied the used bytes to the same offsets in the new block, so the saved offset
    // finds the source again. The old address would point into released memory.
    if (self) s = static_cast<const unsigned char *>(a->data) + self_off;
    pu_byte_copy(static_cast<unsigned char *>(a->data) + a->used, bytes, s);
    // used moves only after the copy, so every failure above leaves the old contents in place.
    a->used = total;
    return true;
}

pu_bool pu_array_cat(pu_array *a, const pu_array *other) {
    // A failure in the source passes on to the target, so a chain of appends can still be checked
    // once at the end.
    if (other->failed) {
        a->failed = 1;
        return false;
    }
    if (a->elem_size == 0) return other->used == 0;
    // The count is taken in elements of a, so leftover bytes of other that do not fill one are
    // dropped. Appending an array to itself works: its length is read before the call.
    return pu_array_catn(a, other->data, other->used / a->elem_size);
}

pu_bool pu_array_insertn(pu_array *a, const void *src, uint32_t count, uint32_t index) {
    if (count == 0) return true;
    if (a->failed) return false;
    // An index equal to the count is allowed and appends. A larger one is refused without marking
    // the array failed, unlike pu_array_remove.
    if (index > raw_count(a)) return false;
    uint32_t bytes;
    uint32_t off;
    if (!pu_uint32_mult(a->elem_size, count, &bytes) ||
        !pu_uint32_mult(a->elem_size, index, &off)) {
        a->failed = 1;
        return false;
    }
    uint32_t total = a->used + bytes;
    if (total < a->used) {
        a->failed = 1;
        return false;
    }
    const auto *s = static_cast<const unsigned char *>(src);
    const auto *base = static_cast<const unsigned char *>(a->data);
    bool self = base != nullptr && s >= base && s < base + a->capacity;
    size_t self_off = self ? static_cast<size_t>(s - base) : 0;
    if (pu_array_allocate_impl(a, 1, total, true) == nullptr) {
        a->failed = 1;
        return false;
    }
    auto *d = static_cast<unsigned char *>(a->data);
    // Opens the gap by moving the tail up: with used 10, off 4 and 3 new bytes, bytes 4 to 9 move
    // to 7 to 12. The ranges may overlap, which pu_byte_copy handles.
    pu_byte_copy(d + off + bytes, a->used - off, d + off);
    if (self) {
        // A source inside the moved tail has shifted up by the inserted bytes.
        if (self_off >= off) self_off += bytes;
        s = d + self_off;
        // Example: off 4, bytes 3 and self_off 2 mean the source was bytes 2 to 4. Bytes 2 and 3
        // stayed, byte 4 is now at 7, so head is 2 and the rest comes from off + bytes.
        if (self_off < off && self_off + bytes > off) {
            // The source straddles the gap: copy its two halves from where they now lie.
            size_t head = off - self_off;
            pu_byte_copy(d + off, head, d + self_off);
            pu_byte_copy(d + off + head, bytes - head, d + off + bytes);
            a->used = total;
            return true;
        }
    }
    pu_byte_copy(d + off, bytes, s);
    a->used = total;
    return true;
}

pu_bool pu_array_insert(pu_array *a, const pu_array *other, uint32_t index) {
    if (other->failed) {
        a->failed = 1;
        return false;
    }
    if (a->elem_size == 0) return other->used == 0;
    return pu_array_insertn(a, other->data, other->used / a->elem_size, index);
}

pu_bool pu_array_remove(pu_array *a, uint32_t index) {
    if (a->failed) return false;
    uint32_t off;
    if (!inside_used(a, index, &off)) {
        // A bad index marks the whole array failed, so later appends refuse too; pu_array_seto and
        // pu_array_remove_end merely return false.
        a->failed = 1;
        return false;
    }
    auto *d = static_cast<unsigned char *>(a->data);
    // Closes the gap: removing index 1 of three 4-byte elements moves 4 bytes from offset 8 to 4.
    // For the last element the length is 0.
    pu_byte_copy(d + off, a->used - off - a->elem_size, d + off + a->elem_size);
    a->used -= a->elem_size;
    return true;
}

pu_bool pu_array_remove_end(pu_array *a) {
    if (a->failed || a->elem_size == 0 || a->used < a->elem_size) return false;
    a->used -= a->elem_size;
    return true;
}

// Overwrites an existing element only; an index equal to the count is refused, not appended.
pu_bool pu_array_seto(pu_array *a, const void *src, uint32_t index) {
    uint32_t off;
    if (a->failed || !inside_used(a, index, &off)) return false;
    pu_byte_copy(static_cast<unsigned char *>(a->data) + off, a->elem_size, src);
    return true;
}

uint32_t pu_array_find(const pu_array *a, const void *key) {
    if (a->failed) return a->used;
    uint32_t n = raw_count(a);
    for (uint32_t i = 0; i < n; ++i) {
        // Equality is bytewise, so for struct elements padding bytes count as well.
        if (pu_byte_diff(elem_at(a, i), a->elem_size, key) == 0) return i;
    }
    return n;
}

uint32_t pu_array_find2(const pu_array *a, const void *key, pu_array_comparator cmp,
                        void *context) {
    if (a->failed) return a->used;
    uint32_t n = raw_count(a);
    for (uint32_t i = 0; i < n; ++i) {
        if (cmp(key, elem_at(a, i), context) == 0) return i;
    }
    return n;
}

// Binary search that needs the array sorted by the same cmp. Returns the index of a match, or the
// position where key would keep the order. Among equal elements it may return any one of them.
uint32_t pu_array_search_position(const pu_array *a, const void *key, pu_array_comparator cmp,
                                  void *context, pu_bool *found) {
    *found = false;
    uint32_t n = raw_count(a);
    if (n == 0) return 0;
    uint32_t lo = 0;
    uint32_t hi = n - 1;
    while (hi != lo) {
        // Rounding up keeps mid above lo, so setting lo to mid always makes progress. The sum is
        // taken in 64 bits so that it cannot wrap.
        uint32_t mid = static_cast<uint32_t>((static_cast<uint64_t>(lo) + hi + 1) / 2);
        int r = cmp(key, elem_at(a, mid), context);
        if (r == 0) {
            *found = true;
            return mid;
        }
        if (r > 0) {
            if (mid == hi) break;
            lo = mid;
        } else {
            // Example with {10, 20, 30} and key 25: mid 1 sets lo to 1, then mid 2 equals hi and
            // is too large, so hi drops to 1. The final comparison with 20 then returns position
            // 2.
            if (mid == hi)
                hi = hi - 1;
            else
                hi = mid;
            if (hi == lo) break;
        }
    }
    // The remaining element may not have been compared yet, so it decides between a match, the
    // place before it and the place after it.
    int r = cmp(key, elem_at(a, hi), context);
    if (r == 0) {
        *found = true;
        return hi;
    }
    return r > 0 ? hi + 1 : hi;
}

uint32_t pu_array_find_in_sort(const pu_array *a, const void *key, pu_array_comparator cmp,
                               void *context) {
    pu_bool found;
    uint32_t pos = pu_array_search_position(a, key, cmp, context, &found);
    // A miss returns the element count, as in the linear searches, not the insert position.
    return found ? pos : raw_count(a);
}

pu_bool pu_array_inserto_in_sort(pu_array *a, const void *key, pu_array_comparator cmp,
                                 void *context) {
    if (a->failed) return false;
    pu_bool found;
    uint32_t pos = pu_array_search_position(a, key, cmp, context, &found);
    // Duplicates are not rejected: an equal key goes in directly before the match that was found.
    return pu_array_insertn(a, key, 1, pos);
}

pu_bool pu_array_sort(pu_array *a, pu_array_comparator cmp, void *context) {
    if (a->failed) return false;
    uint32_t n = raw_count(a);
    if (n <= 1) return true;
    // One block serves as both pivot and swap buffer. If it cannot be allocated the array stays
    // unsorted but is not marked failed.
    auto *scratch = static_cast<unsigned char *>(pu_alloc(static_cast<size_t>(a->elem_size) * 2));
    if (scratch == nullptr) return false;
    quick_sort(a, 0, static_cast<int64_t>(n) - 1, cmp, context, scratch, scratch + a->elem_size);
    pu_alloc_free(scratch);
    return true;
}

// context must point to a uint32_t holding the length in bytes. The order is that of the bytes,
// not of numbers: on a little-endian machine a 32-bit 256 sorts before 1.
int pu_array_comparator_default(const void *a, const void *b, void *context) {
    return pu_byte_diff(a, *static_cast<const uint32_t *>(context), b);
}

int pu_array_comparator_defaultr(const void *a, const void *b, void *context) {
    return pu_byte_diff(b, *static_cast<const uint32_t *>(context), a);
}

// Bytes.

uint8_t pu_uchar_array_get_pos(const pu_uchar_array *a, uint32_t index) {
    const void *p = pu_array_get_pos(a, index);
    return p ? *static_cast<const uint8_t *>(p) : 0;
}

uint8_t pu_uchar_array_get_end(const pu_uchar_array *a) {
    const void *p = pu_array_get_end(a);
    return p ? *static_cast<const uint8_t *>(p) : 0;
}

uint32_t pu_uchar_array_find(const pu_uchar_array *a, uint8_t byte) {
    return pu_array_find(a, &byte);
}

// The terminator of s is not compared, so an array that stores its own trailing zero byte is not
// equal to the same text.
pu_bool pu_uchar_array_equals(const pu_uchar_array *a, const char *s) {
    size_t n = strlen(s);
    return a->used == n && pu_byte_diff(a->data, n, s) == 0;
}

pu_bool pu_uchar_array_cats(pu_uchar_array *a, const char *s) {
    size_t n = strlen(s);
    // Array counts have 32 bits; without this test the cast would silently append only part of a
    // longer string.
    if (n > UINT32_MAX) {
        a->failed = 1;
        return false;
    }
    return pu_array_catn(a, s, static_cast<uint32_t>(n));
}

pu_bool pu_uchar_array_cats0(pu_uchar_array *a, const char *s) {
    // Counting the terminator of s copies it along with the text in a single append.
    size_t n = strlen(s) + 1;
    if (n > UINT32_MAX) {
        a->failed = 1;
        return false;
    }
    return pu_array_catn(a, s, static_cast<uint32_t>(n));
}

pu_bool pu_uchar_array_cato(pu_uchar_array *a, uint8_t byte) {
    return pu_array_catn(a, &byte, 1);
}

pu_bool pu_uchar_array_cat0(pu_uchar_array *a) {
    return pu_uchar_array_cato(a, 0);
}

pu_bool pu_uchar_array_catn0(pu_uchar_array *a, const void *src, uint32_t n) {
    // If only the second append fails, the bytes of src remain without their terminator, but the
    // failed flag is set.
    return pu_array_catn(a, src, n) && pu_uchar_array_cat0(a);
}

pu_bool pu_uchar_array_copy(pu_uchar_array *a, const pu_uchar_array *other) {
    // other must be a different array, since truncating first would empty the source before it is
    // read.
    pu_array_truncate(a);
    return pu_array_cat(a, other);
}

pu_bool pu_uchar_array_copyn(pu_uchar_array *a, const void *src, uint32_t n) {
    // src may point into a's own storage: truncation leaves the bytes there, and the append copes
    // with overlap.
    pu_array_truncate(a);
    return pu_array_catn(a, src, n);
}

pu_bool pu_uchar_array_copyn0(pu_uchar_array *a, const void *src, uint32_t n) {
    pu_array_truncate(a);
    return pu_uchar_array_catn0(a, src, n);
}

pu_bool pu_uchar_array_copys(pu_uchar_array *a, const char *s) {
    pu_array_truncate(a);
    return pu_uchar_array_cats(a, s);
}

pu_bool pu_uchar_array_copys0(pu_uchar_array *a, const char *s) {
    pu_array_truncate(a);
    return pu_uchar_array_cats0(a, s);
}

pu_bool pu_uchar_array_remove0(pu_uchar_array *a) {
    // The empty test comes first because data may be null then. Only one trailing zero byte is
    // removed per call.
    if (a->used == 0 || static_cast<const uint8_t *>(a->data)[a->used - 1] != 0) return false;
    a->used -= 1;
    return true;
}

pu_bool pu_uchar_array_insert0(pu_uchar_array *a, uint32_t index) {
    if (index > a->used) return false;
    const uint8_t zero = 0;
    return pu_array_insertn(a, &zero, 1, index);
}

// Pointers.

pu_bool pu_ptr_array_cato(pu_ptr_array *a, const void *p) {
    // Passes the address of the parameter, so the pointer value itself becomes the element.
    return pu_array_catn(a, &p, 1);
}

pu_bool pu_ptr_array_cat0(pu_ptr_array *a) {
    return pu_ptr_array_cato(a, nullptr);
}

void *pu_ptr_array_get_pos(const pu_ptr_array *a, uint32_t index) {
    const void *slot = pu_array_get_pos(a, index);
    // A null result means either no such element or a stored null pointer.
    if (slot == nullptr) return nullptr;
    void *p;
    memcpy(&p, slot, sizeof p);
    return p;
}

void *pu_ptr_array_get_end(const pu_ptr_array *a) {
    const void *slot = pu_array_get_end(a);
    if (slot == nullptr) return nullptr;
    void *p;
    memcpy(&p, slot, sizeof p);
    return p;
}

uint32_t pu_ptr_array_find(const pu_ptr_array *a, const void *p) {
    // Matches by pointer value, not by what the pointers refer to.
    return pu_array_find(a, &p);
}

uint32_t pu_ptr_array_find2(const pu_ptr_array *a, const void *key, pu_array_comparator fn,
                            void *context) {
    uint32_t n = raw_count(a);
    for (uint32_t i = 0; i < n; ++i) {
        void *p;
        memcpy(&p, elem_at(a, i), sizeof p);
        if (fn(key, p, context) == 0) return i;
    }
    return n;
}

pu_bool pu_ptr_array_inserto(pu_ptr_array *a, const void *p, uint32_t index) {
    return pu_array_insertn(a, &p, 1, index);
}

pu_bool pu_ptr_array_sort2(pu_ptr_array *a, pu_array_comparator fn, void *context) {
    // Living on this stack frame is enough, as the sort is finished before the function returns.
    ptr_cmp_ctx c{fn, context};
    return pu_array_sort(a, cmp_stored_pointers, &c);
}

uint32_t pu_ptr_array_find_in_sort(const pu_ptr_array *a, const void *p) {
    uint32_t size = sizeof(void *);
    // Works only on an array sorted by the bytes of the pointer values, as
    // pu_array_comparator_default does with the same size. On little-endian machines that is not
    // address order.
    return pu_array_find_in_sort(a, &p, pu_array_comparator_default, &size);
}

uint32_t pu_ptr_array_find_in_sortr(const pu_ptr_array *a, const void *p) {
    uint32_t size = sizeof(void *);
    return pu_array_find_in_sort(a, &p, pu_array_comparator_defaultr, &size);
}

uint32_t pu_ptr_array_find_in_sort2(const pu_ptr_array *a, const void *key, pu_array_comparator fn,
                                    void *context) {
    ptr_cmp_ctx c{fn, context};
    // The key goes in as given, not by its address, because cmp_key_stored_pointer unwraps only
    // the stored side.
    return pu_array_find_in_sort(a, key, cmp_key_stored_pointer, &c);
}

pu_bool pu_ptr_array_inserto_in_sort2(pu_ptr_array *a, const void *p, pu_array_comparator fn,
                                      void *context) {
    if (a->failed) return false;
    ptr_cmp_ctx c{fn, context};
    pu_bool found;
    // p serves twice: as the search key by value here, and by address below as the element to
    // store.
    uint32_t pos = pu_array_search_position(a, p, cmp_key_stored_pointer, &c, &found);
    return pu_array_insertn(a, &p, 1, pos);
}

// Integers.

template <typename T>
static T value_at(const pu_array *a, uint32_t index) {
    const void *p = pu_array_get_pos(a, index);
    // A missing element reads as 0. The array's elements must be as wide as T, since memcpy reads
    // sizeof v bytes.
    T v = 0;
    if (p) memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
static T value_last(const pu_array *a) {
    const void *p = pu_array_get_end(a);
    T v = 0;
    if (p) memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
static int numeric_cmp(const void *a, const void *b) {
    T x;
    T y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // Compares instead of subtracting, because an unsigned difference wraps: 1 - 2 would come out
    // as a large positive number.
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t pu_uint32_array_get_pos(const pu_uint32_array *a, uint32_t index) {
    return value_at<uint32_t>(a, index);
}

uint32_t pu_uint32_array_get_end(const pu_uint32_array *a) {
    return value_last<uint32_t>(a);
}

int pu_uint32_array_comparator_default(const void *a, const void *b, void *) {
    return numeric_cmp<uint32_t>(a, b);
}

int pu_uint32_array_comparator_defaultr(const void *a, const void *b, void *) {
    // Swapping the operands gives descending order; a search must use the same comparator as the
    // sort.
    return numeric_cmp<uint32_t>(b, a);
}

pu_bool pu_uint32_array_copy(pu_uint32_array *a, const pu_uint32_array *other) {
    pu_array_truncate(a);
    return pu_array_cat(a, other);
}

pu_bool pu_uint32_array_copyn(pu_uint32_array *a, const uint32_t *src, uint32_t n) {
    pu_array_truncate(a);
    // n counts elements, not bytes; pu_array_catn multiplies by the element size.
    return pu_array_catn(a, src, n);
}

uint64_t pu_uint64_array_get(const pu_uint64_array *a, uint32_t index) {
    return value_at<uint64_t>(a, index);
}

uint64_t pu_uint64_array_get_last(const pu_uint64_array *a) {
    return value_last<uint64_t>(a);
}

int pu_uint64_array_comparator_default(const void *a, const void *b, void *) {
    return numeric_cmp<uint64_t>(a, b);
}

int pu_uint64_array_comparator_defaultr(const void *a, const void *b, void *) {
    return numeric_cmp<uint64_t>(b, a);
}

int32_t pu_int_array_get(const pu_int_array *a, uint32_t index) {
    return value_at<int32_t>(a, index);
}

int32_t pu_int_array_get_last(const pu_int_array *a) {
    return value_last<int32_t>(a);
}
