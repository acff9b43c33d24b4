// The stack's scratch memory: one 1200-byte buffer (the text of one received SSDP datagram or
// one HTTP start line) and a few growable arrays for building messages, lent to code running on
// the stack's task thread so that no buffer is allocated per datagram or request. There is no
// lock: only the task thread may use it. The array getters hand the array out emptied.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp_impl pupnp_impl;

#define PUPNP_SHARED_MEMORY_SIZE 1200u

typedef struct pupnp_shared_memory {
    pupnp_impl *state;
    uint8_t *buffer;  // PUPNP_SHARED_MEMORY_SIZE bytes
    pu_str_array str_array;
    pu_str_array str_array2;
    pu_uchar_array uchar_array;
    pu_uchar_array uchar_array2;
    pu_uchar_array uchar_array3;
    pu_uchar_array uchar_array4;
    pu_uchar_array uchar_array5;
    pu_uchar_array uchar_array6;
} pupnp_shared_memory;

// Allocates the buffer; false when that fails.
pu_bool pupnp_shared_memory_init(pupnp_shared_memory *memory, pupnp_impl *state);
void pupnp_shared_memory_free(pupnp_shared_memory *memory);
uint8_t *pupnp_shared_memory_get_shared_memory(pupnp_shared_memory *memory);
uint32_t pupnp_shared_memory_get_shared_memory_size(pupnp_shared_memory *memory);
pu_str_array *pupnp_shared_memory_get_shared_memory_str_array(pupnp_shared_memory *memory);
pu_str_array *pupnp_shared_memory_get_shared_memory_str_array2(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array2(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array3(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array4(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array5(pupnp_shared_memory *memory);
pu_uchar_array *pupnp_shared_memory_get_shared_memory_uchar_array6(pupnp_shared_memory *memory);
