// Codecs of the X_DeviceManager service's five actions (Start, Stop, GetStatus, SetAutoRun,
// GetAutoRun), its state-variable names and service type. Every action has five functions
// named after it: its name, a request maker and parser, a response maker and parser. Makers
// empty the body and write the envelope in the service type of the version (false for an
// unknown version or a failed buffer); parsers parse the envelope into the parameter list and
// read the arguments by name. Booleans are written "1" or "0" and read as UPnP booleans.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "urn:schemas-harlok-com:service:X_DeviceManager:1" for version 1, NULL for any other.
const char *xdms_urn(uint32_t version);

const char *xdms_state_variable_name_status(void);
const char *xdms_state_variable_name_auto_run(void);

const char *xdms_action_name_start(void);
pu_bool xdms_make_start(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_start(const char *body, size_t length, pu_param *params);
pu_bool xdms_make_start_response(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_start_response(const char *body, size_t length, pu_param *params);

const char *xdms_action_name_stop(void);
pu_bool xdms_make_stop(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_stop(const char *body, size_t length, pu_param *params);
pu_bool xdms_make_stop_response(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_stop_response(const char *body, size_t length, pu_param *params);

const char *xdms_action_name_get_status(void);
pu_bool xdms_make_get_status(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_get_status(const char *body, size_t length, pu_param *params);
pu_bool xdms_make_get_status_response(pu_uchar_array *body, uint32_t version, pu_bool status);
pu_bool xdms_parse_get_status_response(const char *body, size_t length, pu_param *params,
                                       pu_bool *status);

const char *xdms_action_name_set_auto_run(void);
pu_bool xdms_make_set_auto_run(pu_uchar_array *body, uint32_t version, pu_bool auto_run);
pu_bool xdms_parse_set_auto_run(const char *body, size_t length, pu_param *params,
                                pu_bool *auto_run);
pu_bool xdms_make_set_auto_run_response(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_set_auto_run_response(const char *body, size_t length, pu_param *params);

const char *xdms_action_name_get_auto_run(void);
pu_bool xdms_make_get_auto_run(pu_uchar_array *body, uint32_t version);
pu_bool xdms_parse_get_auto_run(const char *body, size_t length, pu_param *params);
pu_bool xdms_make_get_auto_run_response(pu_uchar_array *body, uint32_t version, pu_bool auto_run);
pu_bool xdms_parse_get_auto_run_response(const char *body, size_t length, pu_param *params,
                                         pu_bool *auto_run);
