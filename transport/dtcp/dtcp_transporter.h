// The DTCP transporter's shared module state and the parts of it that need no HTTP request:
// its life (init, parameters, start, stop, free) around the DTCP bridge and the task manager,
// the upload-handler lists, the transfer-event handlers through which streams, moves, uploads
// and exports report their progress, the packet payload size of a stream, and the DLNA
// operation and flag values of a protected recording's resources.
//
// Start sets `transportable` last and stop clears it first (an atomic read by every sender
// and receiver, which stop at their next piece of data); stop then cancels the registered
// tasks and waits until each has gone.
//
// Transfer-event handlers run on the publishing thread with the handler lock held, in the
// order of their addresses. A handler that adds or removes a handler is refused (logged),
// since that would change the list being walked.
#pragma once

#include <stdint.h>

#include <string>

#include "transport/dtcp/dtcp_transport_task.h"
#include "transport/dtcp/dtcp_transporter_exporter.h"
#include "transport/dtcp/transfer_event.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_transporter.h"
#include "upnp/pupnp.h"
#include "util/pu_param.h"

// The transporter "dtcp" for the HTTP media transport.
pmsd_transporter dtcp_transporter_get_query_interface(void);

// Life. init creates the task manager and the bridge; free undoes init.
bool dtcp_transporter_init(void);
void dtcp_transporter_free(void);
// Service parameters: ake_port and private_data_home_path required, max_dtcp_stream_count
// and reserved_space_mb optional, numbers in decimal.
bool dtcp_transporter_set_parameters(pu_param *parameters);
// Keeps the first stack it is given.
bool dtcp_transporter_set_upnp(pupnp *upnp);
bool dtcp_transporter_start(void);
void dtcp_transporter_stop(void);
bool dtcp_transporter_is_transportable(void);

// Run before an upload's body is read, and after an upload ended; fill before start.
bool dtcp_transporter_add_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                             void *user);
bool dtcp_transporter_add_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                              void *user);
uint32_t dtcp_transporter_get_reserved_space_mb(void);

// The exporter (dtcp_transporter_exporter.h), given the stack of set_upnp and the AKE port of
// start.
dtcp_transporter_exporter *dtcp_transporter_get_exporter(void);
// The manager that describes received recordings; not owned.
struct pmetadata_populator_manager;
bool dtcp_transporter_set_populator_manager(pmetadata_populator_manager *manager);
pmetadata_populator_manager *dtcp_transporter_get_populator_manager(void);

// Registers a transfer (false when not transportable or refused by the limit); the stored
// task stays until dtcp_transporter_remove_task.
bool dtcp_transporter_check_stream_count(dtcp_transport_task *task);
bool dtcp_transporter_remove_task(const dtcp_transport_task *task);

bool dtcp_transporter_add_event_handler(pemra::dmsp::util::transfer_event_handler handler,
                                        void *user);
// The user is not looked at: the handler's entry goes.
bool dtcp_transporter_remove_event_handler(pemra::dmsp::util::transfer_event_handler handler,
                                           void *user = nullptr);
// Calls every handler with the record.
void dtcp_transporter_publish_event(const pemra::dmsp::util::transfer_event &event);

// The packet payload for a stream of the given rate: a multiple of 192 bytes (whole
// transport packets with their time stamps) between 130944 and 4194240.
uint32_t dtcp_transporter_pcp_payload_size(uint32_t bytes_per_sec);

// DLNA.ORG_OP and DLNA.ORG_FLAGS of a container's resource from its copy-control state; path
// NULL gives the defaults. Always true.
bool get_additional_info(const char *path, std::string *op, std::string *flags);
