// The SOAP vocabulary of UPnP control on top of the plain envelopes of pu_soap: the UPnP fault
// body with its error codes, the SOAPACTION and User-Agent headers of a control request, the
// QueryStateVariable request and its answer, and the text form of the UPnP boolean.
//
// The fault body is written line by line, every line ending in CR LF, so that control points
// that read faults line-wise (older renderers do) find each element on a line of its own. A
// service answers it with HTTP status 500 (pupnp_dvc_service_write_soap_fault).
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The namespace of UPnP control: of the UPnPError element and of QueryStateVariable.
#define PUPNP_SOAP_NS_CONTROL "urn:schemas-upnp-org:control-1-0"
// The action name of a state-variable query and its argument and result names.
#define PUPNP_SOAP_QUERY_STATE_VARIABLE "QueryStateVariable"
#define PUPNP_SOAP_QUERY_VAR_NAME "varName"
#define PUPNP_SOAP_QUERY_RETURN "return"
// The description of a fault that is given none.
#define PUPNP_SOAP_DEFAULT_ERROR_DESCRIPTION "Error"
// A SOAPACTION header line (name, ": ", quoted value and line end) is at most this long.
#define PUPNP_SOAP_SOAPACTION_LINE_MAX 2048u

// Empties buffer and writes the fault envelope carrying code and the XML-escaped description
// (NULL gives "Error"). False when memory runs out or code is NULL.
pu_bool pupnp_soap_make_error_response(pu_uchar_array *buffer, const char *code,
                                       const char *description);

// UPnP error codes as texts.
const char *pupnp_soap_error_code_invalid_action(void);                   // "401"
const char *pupnp_soap_error_code_invalid_args(void);                     // "402"
const char *pupnp_soap_error_code_invalid_var(void);                      // "404"
const char *pupnp_soap_error_code_action_failed(void);                    // "501"
const char *pupnp_soap_error_code_argument_value_invalid(void);           // "600"
const char *pupnp_soap_error_code_argument_value_out_of_range(void);      // "601"
const char *pupnp_soap_error_code_optional_action_not_implemented(void);  // "602"
const char *pupnp_soap_error_code_out_of_memory(void);                    // "603"
const char *pupnp_soap_error_code_human_intervention_required(void);      // "604"
const char *pupnp_soap_error_code_string_argument_too_long(void);         // "605"
const char *pupnp_soap_error_code_action_not_authorized(void);            // "606"
const char *pupnp_soap_error_code_signature_failure(void);                // "607"
const char *pupnp_soap_error_code_signature_missing(void);                // "608"
const char *pupnp_soap_error_code_not_encrypted(void);                    // "609"
const char *pupnp_soap_error_code_invalid_sequence(void);                 // "610"
const char *pupnp_soap_error_code_invalid_control_url(void);              // "611"
const char *pupnp_soap_error_code_no_such_session(void);                  // "612"

// Content-Type text/xml; charset="utf-8", replacing one present.
pu_bool pupnp_soap_header_set_content_type(pu_str_array *headers);
// Removes every SOAPACTION line and adds one with "service_type#action" in double quotes.
// Refused when the line would be longer than PUPNP_SOAP_SOAPACTION_LINE_MAX, and when either
// text holds CR or LF.
pu_bool pupnp_soap_header_set_soapaction(pu_str_array *headers, const char *service_type,
                                         const char *action);
// User-Agent, replacing one present.
pu_bool pupnp_soap_header_set_user_agent(pu_str_array *headers, const char *text);

// "QueryStateVariable".
const char *pupnp_soap_soapaction_fragment_query_state_variable(void);
// Empties buffer and writes the QueryStateVariable request for the variable.
pu_bool pupnp_soap_make_query_request(pu_uchar_array *buffer, const char *variable_name);
// Parses a QueryStateVariable answer into arguments; *value points at its "return" argument
// inside the list. False when the body does not parse or has no "return".
pu_bool pupnp_soap_parse_query_response(const char *body, size_t length, pu_param *arguments,
                                        const char **value);

// "1" or "0".
const char *pupnp_boolean_fmt(pu_bool flag);
