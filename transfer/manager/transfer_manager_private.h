// What the transfer manager's files share: the log record writer, the object removal and the
// download and upload steps.
#pragma once

#include <string>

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

// Removes the object from the content database. Called with the main lock held.
bool transfer_manager_destroy_object(transfer_manager *m, const char *id);
// The schedule step of an upload: the task's schedule id, or a refusal whose log status is in
// *log_status ("AS" or "SS" with the code, or "2"). Called with the main lock released.
pu_bool transfer_manager_upload_schedule(transfer_manager *m, transfer_task *task,
                                         std::string *log_status);
// Copy or move of a protected local file from its copy control. Called with the lock held.
pu_bool transfer_manager_upload_copy_or_move(transfer_manager *m, transfer_task *task);
// The upload step of one task, with the main lock released.
pu_bool transfer_local_to_network(transfer_manager *m, transfer_task *task);
