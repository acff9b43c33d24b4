// The control point's side of SSDP: the search sockets on which M-SEARCH requests leave and
// their unicast answers arrive, the sending of searches on every usable interface, and the
// dispatch of announcements (NOTIFY alive and byebye, received by the SSDP part on its
// multicast sockets) and of search answers to registered handlers.
//
// Decisions a reader would not guess:
// - The search sockets are bound to the any-address, one per IP version, and are not tied to an
//   interface: each search sets the outgoing multicast interface before sending, so one socket
//   serves every interface and an interface change needs no reopening.
// - A search port of 0 lets the system choose, but never accepts 1900 or a port of 1024 or
//   below; a refused port is replaced by a random step upwards that stays within 1025-65535.
// - The search sockets and their task ids are guarded by the SSDP part's mutex, which a search
//   holds while it sends, so no datagram leaves through a socket being closed. Announcements
//   reach the handlers with that mutex held (the SSDP part's receive path holds it), so an
//   alive or byebye handler must not wait for another thread that sends a search. Answers to
//   searches reach the handlers on the task thread without it.
// - The control point's listener flag is the SSDP part's (pupnp_ssdp.cp_listener).
//
// This part plugs into the SSDP part through pupnp_ssdp_set_cp_ops; pupnp_ssdp_cp_install puts
// it there, once, before the first stack is created.
#pragma once

#include "upnp/pupnp_ssdp.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/net/pu_socket.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;

// The search target that asks every device and service to answer.
#define PUPNP_SSDP_CP_SEARCH_ALL PUPNP_SSDP_ST_ALL
// Attempts at binding a search port chosen by the system, and the random step between them
// (the low bits of the random number).
#define PUPNP_SSDP_CP_PORT_ATTEMPTS 128u
#define PUPNP_SSDP_CP_PORT_STEP_MASK 1023u
// Search ports are taken from this range (inclusive), never the SSDP port.
#define PUPNP_SSDP_CP_PORT_MIN 1025u
#define PUPNP_SSDP_CP_PORT_MAX 65535u
// Every M-SEARCH is sent this many times per interface.
#define PUPNP_SSDP_CP_SEARCH_COPIES 2
// Initial room of the request buffer.
#define PUPNP_SSDP_CP_REQUEST_RESERVE 320u

// Handlers. The message lives in the stack's scratch memory and is valid only during the call;
// the results of the alive and response handlers are not used.
typedef pu_bool (*pupnp_ssdp_cp_alive_handler)(const pupnp_ssdp_message *message, void *argument);
typedef void (*pupnp_ssdp_cp_byebye_handler)(const pupnp_ssdp_message *message, void *argument);
typedef pu_bool (*pupnp_ssdp_cp_response_handler)(const pupnp_ssdp_message *message,
                                                  void *argument);
// Called before a search leaves on an interface: false aborts the whole search, *skip leaves
// this interface out.
typedef pu_bool (*pupnp_ssdp_cp_pre_search_hook)(pupnp_impl *state, const pu_netif *record,
                                                 pu_bool *skip, void *argument);

struct pupnp_ssdp_cp {
    pupnp_impl *state;
    uint16_t port;      // the search port: the stack's port, then the port actually bound
    pu_socket socket4;  // PU_SOCKET_INVALID when closed
    pu_socket socket6;
    int32_t task_id4;  // 0 when not registered
    int32_t task_id6;
    uint8_t search_enabled;
    pu_ptr_array alive_handlers;  // (function, argument) pairs
    pu_ptr_array byebye_handlers;
    pu_ptr_array response_handlers;
    pupnp_ssdp_cp_pre_search_hook pre_search_hook;
    void *pre_search_hook_argument;
    pupnp_ssdp *part;  // the SSDP part this state lives in
};

// Installs this part into the SSDP part (see the top of this file).
void pupnp_ssdp_cp_install(void);

pu_bool pupnp_ssdp_cp_init(pupnp_ssdp_cp *cp, pupnp_ssdp *part);
void pupnp_ssdp_cp_free(pupnp_ssdp_cp *cp);

pu_bool pupnp_ssdp_cp_set_alive_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler,
                                        void *argument);
pu_bool pupnp_ssdp_cp_set_byebye_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_byebye_handler handler,
                                         void *argument);
pu_bool pupnp_ssdp_cp_set_response_handler(pupnp_ssdp_cp *cp,
                                           pupnp_ssdp_cp_response_handler handler, void *argument);
// Remove every pair with the function.
pu_bool pupnp_ssdp_cp_remove_alive_handler(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler);
pu_bool pupnp_ssdp_cp_remove_byebye_handler(pupnp_ssdp_cp *cp,
                                            pupnp_ssdp_cp_byebye_handler handler);
pu_bool pupnp_ssdp_cp_remove_response_handler(pupnp_ssdp_cp *cp,
                                              pupnp_ssdp_cp_response_handler handler);
// Remove the first pair equal to both; true also when there is none.
pu_bool pupnp_ssdp_cp_remove_alive_handler2(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_alive_handler handler,
                                            void *argument);
pu_bool pupnp_ssdp_cp_remove_byebye_handler2(pupnp_ssdp_cp *cp,
                                             pupnp_ssdp_cp_byebye_handler handler, void *argument);
pu_bool pupnp_ssdp_cp_remove_response_handler2(pupnp_ssdp_cp *cp,
                                               pupnp_ssdp_cp_response_handler handler,
                                               void *argument);

// Stores the control point's listener flag and applies the SSDP part's listener flags.
pu_bool pupnp_ssdp_cp_enable_listener(pupnp_ssdp_cp *cp, pu_bool flag);
// Stores the flag; while the stack runs, switching on opens the search sockets unless one is
// open, switching off closes them.
pu_bool pupnp_ssdp_cp_enable_search(pupnp_ssdp_cp *cp, pu_bool flag);
// Run by the SSDP part's start and stop.
pu_bool pupnp_ssdp_cp_start(pupnp_ssdp_cp *cp);
void pupnp_ssdp_cp_stop(pupnp_ssdp_cp *cp);
// Dispatches one NOTIFY by its NTS (task thread).
void pupnp_ssdp_cp_notify_handler(pupnp_ssdp_cp *cp, const pupnp_ssdp_message *message);
// Sends one search for the target on every usable interface of every IP version in use. Extra
// header lines may be NULL; lines named Host, MAN, MX or ST among them are dropped.
pu_bool pupnp_ssdp_cp_search(pupnp_ssdp_cp *cp, const pu_str_array *extra, const char *target,
                             uint32_t mx);
void pupnp_ssdp_cp_set_pre_search_hook(pupnp_ssdp_cp *cp, pupnp_ssdp_cp_pre_search_hook hook,
                                       void *argument);

// Stack-level forms; false when the stack has no SSDP control point.
pupnp_ssdp_cp *pupnp_ssdp_cp_get(pupnp *handle);
pu_bool pupnp_set_ssdp_alive_handler(pupnp *handle, pupnp_ssdp_cp_alive_handler handler,
                                     void *argument);
pu_bool pupnp_set_ssdp_byebye_handler(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler,
                                      void *argument);
pu_bool pupnp_set_ssdp_response_handler(pupnp *handle, pupnp_ssdp_cp_response_handler handler,
                                        void *argument);
pu_bool pupnp_remove_ssdp_alive_handler(pupnp *handle, pupnp_ssdp_cp_alive_handler handler);
pu_bool pupnp_remove_ssdp_alive_handler2(pupnp *handle, pupnp_ssdp_cp_alive_handler handler,
                                         void *argument);
pu_bool pupnp_remove_ssdp_byebye_handler(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler);
pu_bool pupnp_remove_ssdp_byebye_handler2(pupnp *handle, pupnp_ssdp_cp_byebye_handler handler,
                                          void *argument);
pu_bool pupnp_remove_ssdp_response_handler(pupnp *handle, pupnp_ssdp_cp_response_handler handler);
pu_bool pupnp_remove_ssdp_response_handler2(pupnp *handle, pupnp_ssdp_cp_response_handler handler,
                                            void *argument);
pu_bool pupnp_enable_ssdp_listener(pupnp *handle, pu_bool flag);
pu_bool pupnp_enable_ssdp_search(pupnp *handle, pu_bool flag);
pu_bool pupnp_ssdp_search(pupnp *handle, const pu_str_array *extra, const char *target,
                          uint32_t mx);
pu_bool pupnp_set_ssdp_pre_search_hook(pupnp *handle, pupnp_ssdp_cp_pre_search_hook hook,
                                       void *argument);
// "ssdp:all".
const char *pupnp_ssdp_all(void);
