// The DTCP transporter populator: turns a protected recording's first res into a resource of
// the DTCP transporter. The content format gets the AKE address (the "[[IP2]]" placeholder,
// which the content database replaces by the answering address, and the AKE port),
// DLNA.ORG_OP and DLNA.ORG_FLAGS follow the container's copy-control state, the transporter
// is named "dtcp" and internal resources are removed. On a protocol-info list it rewrites
// every entry the same way, without address and with the default flags.
#pragma once

#include <stdint.h>

#include <string>

#include "metadata/pmetadata_populator.h"

typedef struct dtcp_transporter_populator {
    pmetadata_populator head;
    uint16_t ake_port;                                   // 0 until set
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} dtcp_transporter_populator;

extern "C" pmetadata_populator *dtcp_transporter_populator_create(void);
// "43de178a-7f49-4401-ae55-d046758b3839".
const char *dtcp_transporter_populator_get_id(void);
extern "C" void dtcp_transporter_populator_set_ake_port(pmetadata_populator *populator,
                                                        uint16_t port);

// The rewritten protocolInfo of value; path NULL gives the default flags, ake_port NULL keeps
// the content format (a port of 0 fails). False when value has fewer than four fields.
bool dtcp_transporter_populator_modify_protocol_info(const std::string &value, const char *path,
                                                     const uint16_t *ake_port, std::string *out);
