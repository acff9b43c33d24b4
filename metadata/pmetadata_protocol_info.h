// Rewriting of protocolInfo strings: normalisation with defaults (what the common populator
// and the ConnectionManager's source list use), building with overrides, normalisation of a
// res element's protocolInfo in place, and the internal form of a resource for the server's
// own use.
//
// Decisions a reader would not guess:
// - The DLNA parameters are written in a fixed order, DLNA.ORG_PN, DLNA.ORG_OP, DLNA.ORG_CI,
//   DLNA.ORG_FLAGS, then every other parameter in its input order; later copies of the four
//   named parameters are dropped.
// - Normalisation drops a present DLNA.ORG_OP of "00" (the resource supports no seeking) and
//   does not replace it by the default.
// - Fields are read with their "\" escapes undone and written with ":" and "\" escaped
//   again, so the result always splits into the same four fields. A fourth field without
//   parameters is written "*".
// - Outputs are NUL-terminated strings; a failed call leaves a partial output.
#pragma once

#include <libxml/tree.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// False when the string does not have exactly four fields or its fourth field does not parse.
// default_op, default_ci and default_flags may be NULL (then nothing is added for them).
pu_bool pmetadata_protocol_info_normalize(const char *protocol_info, const char *default_protocol,
                                          const char *default_op, const char *default_ci,
                                          const char *default_flags, pu_uchar_array *out);
// Every given value replaces the present one; a parameter neither present nor given is left
// out.
pu_bool pmetadata_protocol_info_make(const char *protocol_info, const char *protocol,
                                     const char *pn, const char *op, const char *ci,
                                     const char *flags, pu_uchar_array *out);
// Normalises the element's protocolInfo attribute in place; false when it has none or it does
// not parse. scratch receives the new value.
pu_bool pmetadata_res_normalize_protocol_info(xmlNode *res, const char *default_protocol,
                                              const char *default_op, const char *default_ci,
                                              const char *default_flags, pu_uchar_array *scratch);
// "internal:127.0.0.1:" content format ":" the parameters that do not start with "DLNA.ORG_",
// with DLNA.ORG_PN and DLNA.ORG_CI, in their order ("*" when none remains).
pu_bool pmetadata_protocol_info_make_internal(const char *protocol_info, pu_uchar_array *out);
