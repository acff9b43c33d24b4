// The DTCP transport task manager: every protected transfer (a stream or move sent, an upload
// received, an export, a download of the recorder) registers a task before it moves data and
// removes it when it ends. The manager holds the number at `max_dtcp_stream_count` (0: no
// limit), makes room for a live recording by cancelling another transfer, replaces the stream
// a client asks for again, and at stop cancels every task and waits until all have removed
// themselves.
//
// Cancelling only sets the task's cancel flag and cancels its poll set; the transfer ends on
// its own thread and removes its task, which wakes an add that waits for the room. Such a wait
// lasts at most 10 s at a time, after which the add goes on anyway, so a transfer that never
// ends cannot block new ones for good.
#pragma once

#include <stdint.h>

#include "util/net/pu_ip.h"
#include "util/net/pu_poll.h"

enum {
    dtcp_transport_task_type_download = 0,
    dtcp_transport_task_type_move = 1,
    dtcp_transport_task_type_upload = 2,
    dtcp_transport_task_type_export = 3,
    dtcp_transport_task_type_stream = 4,
};

typedef struct dtcp_transport_task {
    int type;
    int mode;              // 1 for an upload in the Streaming transfer mode (a live recording)
    pu_poll *poll;         // not owned; cancelled with the task
    pu_ip peer;            // the client (stream and move)
    char *uri;             // owned, or NULL: the request's URL path
    char *destination;     // owned, or NULL: the local target path
    uint8_t *cancel_flag;  // not owned, or NULL: set to 1 (atomically) on cancel
    int id;                // given by add; 0 before
} dtcp_transport_task;

// Strings are copied; false (nothing left allocated) when a copy fails.
bool dtcp_transport_task_init(dtcp_transport_task *task, int type, int mode, pu_poll *poll,
                              const pu_ip *peer, const char *uri, const char *destination);
void dtcp_transport_task_set_cancel_flag(dtcp_transport_task *task, uint8_t *flag);
void dtcp_transport_task_free(dtcp_transport_task *task);
// Whether the task's cancel flag was set; false without a flag.
bool dtcp_transport_task_is_cancelled(const dtcp_transport_task *task);

typedef struct dtcp_transport_task_manager dtcp_transport_task_manager;

dtcp_transport_task_manager *dtcp_transport_task_manager_create(void);
void dtcp_transport_task_manager_free(dtcp_transport_task_manager *manager);
void dtcp_transport_task_manager_set_max(dtcp_transport_task_manager *manager, uint32_t count);
void dtcp_transport_task_manager_start(dtcp_transport_task_manager *manager);
// Cancels every task and returns once each has been removed.
void dtcp_transport_task_manager_stop(dtcp_transport_task_manager *manager);
// The stored copy (valid until its remove) with the id also written to task, or NULL.
const dtcp_transport_task *dtcp_transport_task_manager_add(dtcp_transport_task_manager *manager,
                                                           dtcp_transport_task *task);
// Removes the stored task of the task's id, if any.
void dtcp_transport_task_manager_remove(dtcp_transport_task_manager *manager,
                                        const dtcp_transport_task *task);
// Whether an add waits for a cancelled task to end.
bool dtcp_transport_task_manager_is_waiting(dtcp_transport_task_manager *manager);
