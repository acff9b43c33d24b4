// SOAP 1.1 envelopes as UPnP actions use them: the text written around every action request
// and response, the parse of a request or response back into its argument list, and the
// SOAPACTION header value split into service type and action name.
//
// The writers append to a pu_uchar_array without a terminating NUL; the argument elements
// between the start and end of an action are written by the caller (escaped with the XML
// writer). Parsed arguments land in a pu_param whose names are the local element names, in
// document order; a name may repeat.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// The arguments of an action: names and values alternating (a pu_param).
typedef pu_param pu_soap_param_array;

// "http://schemas.xmlsoap.org/soap/envelope/", the same without its final "/", and
// "http://schemas.xmlsoap.org/soap/encoding/".
const char *pu_soap_ns_envelope(void);
const char *pu_soap_ns_envelope_noslash(void);
const char *pu_soap_ns_encoding(void);

// Empties text, then writes the Envelope start tag (with the encoding style) and "<s:Body>".
pu_bool pu_soap_envelope_start(pu_uchar_array *text);
// "<u:" action " xmlns:u=\"" service type "\">" CR LF / "</u:" action ">" CR LF.
pu_bool pu_soap_envelope_request_start(pu_uchar_array *text, const char *service_type,
                                       const char *action);
pu_bool pu_soap_envelope_request_end(pu_uchar_array *text, const char *action);
// The same with "Response" after the action name.
pu_bool pu_soap_envelope_response_start(pu_uchar_array *text, const char *service_type,
                                        const char *action);
pu_bool pu_soap_envelope_response_end(pu_uchar_array *text, const char *action);
// "</s:Body>" CR LF "</s:Envelope>" CR LF.
pu_bool pu_soap_envelope_end(pu_uchar_array *text);

// Most bytes of one argument's text; an envelope with a longer one is refused.
#define PU_SOAP_ARGUMENT_MAX 524288u

// Parse an envelope into the arguments of its action (the list is emptied first). The root
// must be Envelope in the SOAP envelope namespace (with or without its final "/"); other
// children of the Envelope (a Header) are skipped, as are elements nested in an argument. For
// a response only an action element whose name ends in "Response" counts, so a Fault gives no
// arguments. A NUL counted in length is ignored. Argument text loses leading and trailing white
// space, and runs of the XML readers' condensed characters become one space. A document with a
// DOCTYPE is refused, and so is a request that names one argument twice.
pu_bool pu_soap_envelope_parse_request(pu_soap_param_array *arguments, const char *text,
                                       size_t length);
pu_bool pu_soap_envelope_parse_response(pu_soap_param_array *arguments, const char *text,
                                        size_t length);
const char *pu_soap_param_array_get_value(const pu_soap_param_array *arguments, const char *name);
uint32_t pu_soap_param_array_get_length(const pu_soap_param_array *arguments);

// A SOAPACTION value split at its first "#"; both fields point into the owned copy.
typedef struct pu_soapaction {
    const char *service_type;
    const char *action_name;  // "" when the value has no "#"
    char *copy;
} pu_soapaction;

void pu_soapaction_init(pu_soapaction *action);
void pu_soapaction_free(pu_soapaction *action);
// The value must be a double-quoted text of at least one character with no other double quote;
// true when the service type is not empty.
pu_bool pu_soapaction_parse(pu_soapaction *action, const char *value);
