// Codecs of the X_MediaTransportManager service: its service type, its one action GetStatus and
// its state-variable name. Makers empty the body and write the envelope in the service type of
// the version (false for an unknown version or a failed buffer); parsers parse the envelope
// into the parameter list. The status is the bit mask of running transfers: 1 streaming (GET),
// 2 upload (POST), 4 DTCP move.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// Status bits of GetStatus.
enum {
    PMTM_STATUS_STREAMING = 1,
    PMTM_STATUS_UPLOAD = 2,
    PMTM_STATUS_DTCP_MOVE = 4,
};

// "urn:schemas-harlok-com:service:X_MediaTransportManager:1" for version 1, NULL otherwise.
const char *pmtm_urn(uint32_t version);
// "A_ARG_TYPE_Status".
const char *pmtm_state_variable_name_a_arg_type_status(void);

// "GetStatus".
const char *pmtm_action_name_get_status(void);
// A request without arguments.
pu_bool pmtm_make_get_status(pu_uchar_array *body, uint32_t version);
// The envelope must parse; any number of arguments is accepted.
pu_bool pmtm_parse_get_status(const char *body, size_t length, pu_param *params);
// One element "Status" in decimal.
pu_bool pmtm_make_get_status_response(pu_uchar_array *body, uint32_t version, int16_t status);
// "Status" must be present and be a 16-bit signed decimal number taking up the whole value.
pu_bool pmtm_parse_get_status_response(const char *body, size_t length, pu_param *params,
                                       int16_t *status);
