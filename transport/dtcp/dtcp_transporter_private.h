// What the DTCP transporter's request handling shares with its module state: the transport
// listeners the HTTP media transport set and whether the task manager waits for cancelled
// transfers to end.
#pragma once

#include "transport/pmsd_transport_event.h"

struct dtcp_transporter_listener {
    pmsd_transport_event_listener listener;
    void *user;
};

bool dtcp_transporter_set_pre_listener(pmsd_transport_event_listener listener, void *user);
bool dtcp_transporter_set_post_listener(pmsd_transport_event_listener listener, void *user);
dtcp_transporter_listener dtcp_transporter_get_pre_listener(void);
dtcp_transporter_listener dtcp_transporter_get_post_listener(void);
bool dtcp_transporter_is_waiting(void);
