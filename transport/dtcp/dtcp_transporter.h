// The DTCP transporter's shared module state and the parts of it that need no HTTP request:
// the transfer-event handlers through which streams, moves, uploads and exports report their
// progress, the packet payload size of a stream, and the DLNA operation and flag values of a
// protected recording's resources.
//
// Transfer-event handlers run on the publishing thread with the handler lock held, in the
// order of their addresses. A handler that adds or removes a handler is refused (logged),
// since that would change the list being walked.
#pragma once

#include <stdint.h>

#include <string>

#include "transport/dtcp/transfer_event.h"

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
