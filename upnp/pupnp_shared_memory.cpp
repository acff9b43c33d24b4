// The stack's scratch memory (see the header): a fixed buffer allocated once and arrays that
// keep their storage between uses, emptied when handed out.
#include "upnp/pupnp_shared_memory.h"

#include "util/pu_alloc.h"

namespace {

// Emptying on hand-out means a caller never sees the contents of the previous use. It also means
// that asking for the same array again wipes what an earlier holder still has in it.
pu_str_array *emptied(pu_str_array *a) {
    pu_str_array_truncate(a);
    return a;
}

pu_uchar_array *emptied(pu_uchar_array *a) {
    pu_array_truncate(a);
    return a;
}

}  // namespace

// Everything is zeroed before the one allocation that can fail, so after a false return the buffer
// is null and the arrays are all zero.
pu_bool pupnp_shared_memory_init(pupnp_shared_memory *memory, pupnp_impl *state) {
    pu_byte_zero(memory, sizeof(*memory));
    memory->buffer = static_cast<uint8_t *>(pu_alloc_zero(PUPNP_SHARED_MEMORY_SIZE));
    if (memory->buffer == nullptr) return false;
    // The state is only stored here; pupnp_shared_memory_free does not release it.
    memory->state = state;
    pu_str_array_init(&memory->str_array);
    pu_str_array_init(&memory->str_array2);
    pu_uchar_array_init(&memory->uchar_array);
    pu_uchar_array_init(&memory->uchar_array2);
    pu_uchar_array_init(&memory->uchar_array3);
    pu_uchar_array_init(&memory->uchar_array4);
    pu_uchar_array_init(&memory->uchar_array5);
    pu_uchar_array_init(&memory->uchar_array6);
    return true;
}

// Releases the buffer and the storage of all the arrays, so pointers handed out by the getters
// must no longer be used.
void pupnp_shared_memory_free(pupnp_shared_memory *memory) {
    pu_alloc_free(memory->buffer);
    memory->buffer = nullptr;
    pu_str_array_free(&memory->str_array);
    pu_str_array_free(&memory->str_array2);
    pu_array_free(&memory->uchar_array);
    pu_array_free(&memory->uchar_array2);
    pu_array_free(&memory->uchar_array3);
    pu_array_free(&memory->uchar_array4);
    pu_array_free(&memory->uchar_array5);
    pu_array_free(&memory->uchar_array6);
}

// Unlike the arrays, the buffer is not cleared on hand-out. It is zero only until its first use;
// later callers find the bytes of earlier ones and must rely only on what they write themselves.
uint8_t *pupnp_shared_memory_get_shared_memory(pupnp_shared_memory *memory) {
    return memory->buffer;
}

uint32_t pupnp_shared_memory_get_shared_memory_size(pupnp_shared_memory *) {
    // The size is the same for every stack, so the argument is not looked at.
    return PUPNP_SHARED_MEMORY_SIZE;
}

// The numbered getters return separate arrays. Code that needs several at once takes different
// numbers, since emptying one leaves the others as they are.
pu_str_array *pupnp_shared_memory_get_shared_memory_str_array(pupnp_shared_memory *memory) {
    return emptied(&memory->str_array);
}
pu_str_array *pupnp_shared_memory_get_shared_memory_str_array2(pupnp_shared_memory *memory) {
    return emptied(&memory->str_array2);
}
// Follows the same rule for bytes: uchar_array and uchar_array2 can be filled side by side, but a
// nested call that asks for the same number would empty its caller's data.
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array);
}
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array2(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array2);
}
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array3(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array3);
}
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array4(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array4);
}
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array5(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array5);
}
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array6(pupnp_shared_memory *memory) {
    return emptied(&memory->uchar_array6);
}
