// What the transfer manager's files share: the log record writer and the download step.
#pragma once

#include "transfer/manager/transfer_manager.h"

#define TRANSFER_MANAGER_DIRECTION_DOWNLOAD 3u
#define TRANSFER_MANAGER_DIRECTION_UPLOAD 2u

// Writes one transfer log record for the task (1 ms after the previous one) and marks it
// logged. Called with the main lock held.
void transfer_manager_write_log(transfer_manager *m, transfer_task *task, const char *status,
                                uint32_t direction);
// Reads move or copy, dtcp1host, dtcp1port and the URL of the task's chosen res, and checks
// that URL and host name the source server. Called with the main lock held.
pu_bool transfer_manager_read_dtcp_params(transfer_manager *m, transfer_task *task);
// The download step of one task, with the main lock released.
pu_bool transfer_network_to_local(transfer_manager *m, transfer_task *task);
