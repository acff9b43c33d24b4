// The software code of a device description: an optional vendor element (pemra:softwareCode)
// through which a device proves to a peer that knows the code that its description comes from
// a genuine device. The element's "sum" attribute carries a 128-bit check value, written as 32
// lower-case hexadecimal digits, made from the response's Date header, the device's UDN and
// the code.
//
// The check value is HMAC-MD5 keyed with the code over the Date value, a line feed and the
// UDN: the Date ties a value to one response, so a value copied from another answer does not
// fit, and the keyed construction does not let a peer that sees values derive others.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Element name, as written in descriptions (read without namespace processing), and its
// attribute.
#define PUPNP_DVCDSC_SOFTWARE_CODE_ELEMENT "pemra:softwareCode"
#define PUPNP_DVCDSC_SOFTWARE_CODE_SUM "sum"
// Hexadecimal digits of a check value.
#define PUPNP_DVCDSC_SOFTWARE_CODE_SUM_LENGTH 32u

// Results of a check.
enum {
    PUPNP_DVCDSC_SOFTWARE_CODE_NONE = 1,          // the description has no software code
    PUPNP_DVCDSC_SOFTWARE_CODE_VERIFIED = 2,      // its check value fits
    PUPNP_DVCDSC_SOFTWARE_CODE_NOT_VERIFIED = 3,  // it has none, or one that does not fit
};

typedef struct pupnp_dvcdsc_software_code {
    uint32_t result;     // PUPNP_DVCDSC_SOFTWARE_CODE_*
    pu_str_array codes;  // the element's text split at commas
} pupnp_dvcdsc_software_code;

void pupnp_dvcdsc_software_code_init(pupnp_dvcdsc_software_code *check);
void pupnp_dvcdsc_software_code_free(pupnp_dvcdsc_software_code *check);
// The check value, NUL-terminated in out; false without a Date header, a UDN or a code.
pu_bool pupnp_dvcdsc_software_code_calc_sum(const pu_str_array *headers, const char *udn,
                                            const char *code, pu_uchar_array *out);
// Checks a peer's description, given with the headers of the response that carried it: false
// without a UDN or when the text is not well-formed XML; otherwise the result and the codes.
pu_bool pupnp_dvcdsc_software_code_parser_parse(const char *text, uint32_t length,
                                                const pu_str_array *headers,
                                                pupnp_dvcdsc_software_code *check);
