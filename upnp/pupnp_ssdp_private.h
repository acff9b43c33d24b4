// Internals that the SSDP sockets (pupnp_ssdp.cpp) and the device side (pupnp_ssdp_dvc.cpp)
// share: the lock guard, socket lookups done under the part's mutex, and the life of the
// search-answer queue that the device side keeps in the part.
#pragma once

#include <stddef.h>

#include "upnp/pupnp_ssdp.h"

class pupnp_ssdp_lock {
public:
    explicit pupnp_ssdp_lock(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~pupnp_ssdp_lock() { pu_mutex_unlock(m_); }
    pupnp_ssdp_lock(const pupnp_ssdp_lock &) = delete;
    pupnp_ssdp_lock &operator=(const pupnp_ssdp_lock &) = delete;

private:
    pu_mutex *m_;
};

// Whether the socket is one of the part's open multicast sockets; the caller holds the mutex.
bool pupnp_ssdp_socket_is_open(pupnp_ssdp *part, pu_socket socket);

// Logs why a datagram was refused (a warning, and the datagram at debug level when text is
// given), unless a line was logged less than a period ago: then the datagram is only counted,
// and the next line says how many went unlogged. Any thread.
void pupnp_ssdp_log_refused(pupnp_ssdp *part, const char *tag, const char *reason, const char *text,
                            size_t length);

// The search-answer queue: created with the part, emptied when the part stops, and told of every
// socket that closes so that nothing queued is sent through it.
bool pupnp_ssdp_answers_init(pupnp_ssdp *part);
void pupnp_ssdp_answers_free(pupnp_ssdp *part);
void pupnp_ssdp_answers_clear(pupnp_ssdp *part);
void pupnp_ssdp_answers_drop_socket(pupnp_ssdp *part, pu_socket socket);
