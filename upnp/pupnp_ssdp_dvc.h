// The device side of SSDP: announcing the stack's devices (NOTIFY alive and byebye), the
// periodic re-advertisement, and answering M-SEARCH requests, with the hooks through which the
// user of the stack may take over any of them.
//
// Every description, device and UPnP service of the stack is announced on every usable
// interface whose IP version is enabled: non-loopback interfaces when the family has one,
// otherwise the loopback ones, so a box without a network still advertises on loopback. An
// announcement sends all its messages twice with a pause between the copies.
//
// Search answers never hold up the task thread: an accepted search waits for its random delay
// in a bounded queue, and its answers then leave one by one, spaced by a timer of the task
// loop. Past the bounds the oldest waiting searches and answers are dropped, so a flood of
// searches costs bounded memory and a bounded rate of answers.
//
// Announcements are paced by the same timer: their datagrams are queued with the moment each
// is due, and an announcement made on the task thread returns at once. One made on another
// thread (starting, stopping, switching advertising, a description change, the facade) sends
// the queue out on that thread as it comes due before it returns, so that the byebye of a stop
// has left before the sockets close; the task thread keeps serving meanwhile.
#pragma once

#include "upnp/pupnp_ssdp.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Searches waiting for their delay, and answer datagrams waiting for their turn.
#define PUPNP_SSDP_SEARCH_QUEUE_MAX 64u
#define PUPNP_SSDP_ANSWER_QUEUE_MAX 256u
// Spacing of search answers, and the longest random delay before the first one.
#define PUPNP_SSDP_ANSWER_SPACING_MSEC 23u
#define PUPNP_SSDP_MX_DELAY_MAX_SEC 10u

// Stores the device listener flag and applies the listener flags.
pu_bool pupnp_ssdp_dvc_enable_listener(pupnp_ssdp *part, pu_bool flag);
// While the stack runs, switching on sends a byebye announcement and starts the
// re-advertisement; switching off stops it and sends a byebye announcement.
pu_bool pupnp_ssdp_dvc_enable_advertisement(pupnp_ssdp *part, pu_bool flag);
pu_bool pupnp_ssdp_dvc_start(pupnp_ssdp *part);
void pupnp_ssdp_dvc_stop(pupnp_ssdp *part);
// One announcement now; extra header lines may be NULL. With use_hooks the matching hook, when
// set, replaces it. The plain alive form runs on the task thread only (scratch memory); the
// other forms may run on any thread.
pu_bool pupnp_ssdp_dvc_send_alive(pupnp_ssdp *part, const pu_str_array *extra, pu_bool use_hooks);
pu_bool pupnp_ssdp_dvc_send_alive_no_shared_memory(pupnp_ssdp *part, const pu_str_array *extra,
                                                   pu_bool use_hooks);
pu_bool pupnp_ssdp_dvc_send_byebye(pupnp_ssdp *part, const pu_str_array *extra, pu_bool use_hooks);
// Queues the answers to one search, due after a random whole number of seconds below the
// smaller of MX and 10; false when an IPv6 sender's scope differs from the interface's or the
// socket is not open.
pu_bool pupnp_ssdp_dvc_send_search_response(pupnp_ssdp *part, const pu_str_array *extra,
                                            pu_socket socket, const pu_ip *ifaddr,
                                            const pu_ip *sender, uint32_t mx, const char *st);
// Validates one M-SEARCH received on the socket and answers it (or hands it to the hook).
void pupnp_ssdp_dvc_search_handler(pupnp_ssdp *part, pu_socket socket,
                                   const pupnp_ssdp_message *request);
void pupnp_ssdp_dvc_set_alive_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_alive_hook hook,
                                   void *argument);
void pupnp_ssdp_dvc_set_byebye_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_byebye_hook hook,
                                    void *argument);
void pupnp_ssdp_dvc_set_search_response_hook(pupnp_ssdp *part,
                                             pupnp_ssdp_dvc_search_response_hook hook,
                                             void *argument);
void pupnp_ssdp_dvc_set_pre_adv_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_pre_adv_hook hook,
                                     void *argument);
void pupnp_ssdp_dvc_set_max_age(pupnp_ssdp *part, uint32_t seconds);

// Facade forms.
pu_bool pupnp_dvc_enable_ssdp_listener(pupnp *handle, pu_bool flag);
pu_bool pupnp_dvc_enable_ssdp_advertisement(pupnp *handle, pu_bool flag);
// Bypass the hooks; may be called from any thread (this is how a hook sends with its own
// headers).
pu_bool pupnp_dvc_send_ssdp_alive(pupnp *handle, const pu_str_array *extra);
pu_bool pupnp_dvc_send_ssdp_byebye(pupnp *handle, const pu_str_array *extra);
pu_bool pupnp_dvc_send_ssdp_search_response(pupnp *handle, const pu_str_array *extra,
                                            pu_socket socket, const pu_ip *ifaddr,
                                            const pu_ip *sender, uint32_t mx, const char *st);
pu_bool pupnp_dvc_set_ssdp_alive_hook(pupnp *handle, pupnp_ssdp_dvc_alive_hook hook,
                                      void *argument);
pu_bool pupnp_dvc_set_ssdp_byebye_hook(pupnp *handle, pupnp_ssdp_dvc_byebye_hook hook,
                                       void *argument);
pu_bool pupnp_dvc_set_ssdp_search_response_hook(pupnp *handle,
                                                pupnp_ssdp_dvc_search_response_hook hook,
                                                void *argument);
pu_bool pupnp_dvc_set_ssdp_pre_adv_hook(pupnp *handle, pupnp_ssdp_dvc_pre_adv_hook hook,
                                        void *argument);
pu_bool pupnp_dvc_set_ssdp_max_age(pupnp *handle, uint32_t seconds);
