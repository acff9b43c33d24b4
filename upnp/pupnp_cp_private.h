// Internals shared by the control point's modules (SSDP search, the device manager, GENA
// subscriptions and the subscription keeper): handler lists of (function, argument) pairs kept
// flat in a pointer array, a guard for the recursive mutexes, the reader of search answers,
// the search-port step, and the detaching of a subscription owner.
//
// A function pointer is stored in a data-pointer slot; the platforms we build for (POSIX, with
// dlsym) make that conversion lossless.
#pragma once

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

struct pupnp_gena;

namespace pupnp_cp {

class lock {
public:
    explicit lock(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~lock() { pu_mutex_unlock(m_); }
    lock(const lock &) = delete;
    lock &operator=(const lock &) = delete;

private:
    pu_mutex *m_;
};

template <typename F>
void *fn_ptr(F function) {
    return reinterpret_cast<void *>(function);
}

template <typename F>
F fn_cast(void *pointer) {
    return reinterpret_cast<F>(pointer);
}

inline uint32_t pair_count(const pu_ptr_array *pairs) {
    return pu_array_count(pairs) / 2;
}

inline void *pair_function(const pu_ptr_array *pairs, uint32_t i) {
    return pu_ptr_array_get_pos(pairs, 2 * i);
}

inline void *pair_argument(const pu_ptr_array *pairs, uint32_t i) {
    return pu_ptr_array_get_pos(pairs, 2 * i + 1);
}

// Appends the pair unless it is present (then true without change). When the argument cannot
// be appended the function is taken off again.
inline bool pair_add(pu_ptr_array *pairs, void *function, void *argument) {
    if (function == nullptr) return false;
    for (uint32_t i = 0; i < pair_count(pairs); ++i) {
        if (pair_function(pairs, i) == function && pair_argument(pairs, i) == argument) return true;
    }
    if (!pu_ptr_array_cato(pairs, function)) return false;
    if (!pu_ptr_array_cato(pairs, argument)) {
        pu_array_remove_end(pairs);
        return false;
    }
    return true;
}

// Removes every pair with the function, scanning from the end.
inline bool pair_remove_all(pu_ptr_array *pairs, void *function) {
    for (uint32_t i = pair_count(pairs); i-- > 0;) {
        if (pair_function(pairs, i) != function) continue;
        pu_array_remove(pairs, 2 * i + 1);
        pu_array_remove(pairs, 2 * i);
    }
    return true;
}

// Removes the first pair equal to both; true also when there is none.
inline bool pair_remove(pu_ptr_array *pairs, void *function, void *argument) {
    for (uint32_t i = 0; i < pair_count(pairs); ++i) {
        if (pair_function(pairs, i) != function || pair_argument(pairs, i) != argument) continue;
        pu_array_remove(pairs, 2 * i + 1);
        pu_array_remove(pairs, 2 * i);
        return true;
    }
    return true;
}

// Reads an answer to a search, a NUL-free datagram of length bytes: "HTTP/..." and a 2xx
// status on a first line ended by CR LF, then header lines into headers (scratch is work
// space). True when it is one and carries every header an answer must have.
bool parse_search_response(const char *text, uint32_t length, pu_str_array *headers,
                           pu_uchar_array *scratch);

// The next search port to try after a refused one: the port plus the random step, kept within
// PUPNP_SSDP_CP_PORT_MIN-PUPNP_SSDP_CP_PORT_MAX and off the SSDP port.
uint16_t next_search_port(uint16_t port, uint32_t random);

// Clears every callback of the control point's subscriptions and requests that was given the
// argument, so that an owner going away is told nothing afterwards.
void gena_forget_argument(struct pupnp_gena *gena, const void *argument);

}  // namespace pupnp_cp
