// stub_action_queue: one worker thread that answers a SOAP stub's actions one at a time, off
// the stack's task thread, so that an action waiting for the database (a commit waits for the
// readers) never stalls SSDP, eventing or other HTTP requests.
//
// The stub checks what needs no work on the task thread, then submits the action: the queue
// hands the connection to the worker (the context's asynchronous mode) and keeps the job; the
// worker calls its run function, which writes the whole answer with the job's own buffers,
// then completes the asynchronous request and releases the job. Jobs run in submission order
// and never two at once, which services whose handlers share working arrays rely on. At most
// max_waiting jobs wait behind the running one; a submission beyond that is refused and the
// caller answers it at once (HTTP 503).
#pragma once

#include "upnp/pupnp_dvc_context.h"
#include "util/pu_types.h"

typedef struct stub_action_queue stub_action_queue;

// Writes the whole answer of the job on its context.
typedef void (*stub_action_queue_run)(void *job);
// Frees the job; called once after run, or when a submitted job is dropped.
typedef void (*stub_action_queue_release)(void *job);

// A queue whose worker thread starts at once; name is for the log. NULL on failure.
stub_action_queue *stub_action_queue_create(const char *name, uint32_t max_waiting);
// Answers every job still waiting and stops the worker; later submissions are refused. The
// task thread may still submit while this runs. NULL is ignored.
void stub_action_queue_close(stub_action_queue *queue);
// Closes the queue and frees it, once no thread can submit to it any more. NULL is ignored.
void stub_action_queue_free(stub_action_queue *queue);
// Called on the task thread by the stub's action handler. True: the job is the queue's (the
// answer will come from the worker). False: nothing was kept, the context is still
// synchronous and the caller answers; *full tells that the queue was full.
pu_bool stub_action_queue_submit(stub_action_queue *queue, pupnp_dvc_context *context, void *job,
                                 stub_action_queue_run run, stub_action_queue_release release,
                                 pu_bool *full);
// Jobs waiting now (not counting the running one).
uint32_t stub_action_queue_waiting(stub_action_queue *queue);
