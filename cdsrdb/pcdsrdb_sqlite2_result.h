// Result building of the current content database back end: the rows that browse and search
// keep in a connection become the DIDL-Lite text a client receives. Each row's fragment is its
// stored description with the attributes that live in the tables put back (escaped), passed
// through the result filter (cdsrdb/pmetadata_didl_filter.h) with the connection's Filter,
// additional filter, res masks and filters and protocolInfo mask, and stripped of the
// DIDL-Lite tags around it; the address placeholders "[[IP]]", "[[IP2]]" and "[[PORT]]" of
// resource URLs then receive the address of the interface on which the request arrived.
//
// The result byte limit ("make-result-max-didl-bytes") counts the bytes a client receives:
// fragments are counted after their placeholders are rewritten, and a result that is not bare
// keeps room for its end tag.
#pragma once

#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// The placeholders of stored resource URLs and the Filter token that asks for one res line per
// interface.
#define PCDSRDB_SQLITE2_PLACEHOLDER_IP "[[IP]]"
#define PCDSRDB_SQLITE2_PLACEHOLDER_IP2 "[[IP2]]"
#define PCDSRDB_SQLITE2_PLACEHOLDER_PORT "[[PORT]]"
#define PCDSRDB_SQLITE2_FILTER_ALLINTIP "ALLINTIP"

// Slot 31: the DIDL-Lite of the kept rows start to start + count - 1 (fewer when the rows end
// or the byte limit is reached), without the DIDL-Lite tags when bare. *returned (may be NULL)
// gets the number of rows included; with a NULL result only that number is reported. The text
// is appended to result NUL-terminated.
pu_bool pcdsrdb_sqlite2_make_result(pcdsrdb *db, pcdsrdb_connection *c, pu_bool bare,
                                    uint32_t start, uint32_t count, uint32_t *returned,
                                    pu_uchar_array *result);

// Stores the Filter, the additional filter (copies; NULL allowed) and the host and port texts
// of the local address and the hosts of the other addresses (both may be NULL) for the results
// of the next browse or search, and restarts the result byte count.
pu_bool pcdsrdb_sqlite2_set_result_context(pcdsrdb_sqlite2_connection *c, const pu_ip *local,
                                           const pu_ip_array *others, const char *filter,
                                           const char *additional_filter);
// Appends the filtered fragment of one row (no NUL); parent_id NULL takes the row's parent.
pu_bool pcdsrdb_sqlite2_make_object_didl(pcdsrdb_sqlite2_connection *c, pu_uchar_array *out,
                                         const pcdsrdb_sqlite2_object_row *row,
                                         const char *parent_id);
// Inserts name="value" (value escaped), framed by blanks, right after the first "<item"
// (is_item) or "<container" of the NUL-terminated text; false when there is none.
pu_bool pcdsrdb_sqlite2_insert_attribute(pu_uchar_array *text, pu_bool is_item, const char *name,
                                         const char *value);
// Keeps of the text (NUL-terminated or not) the bytes after its first ">" and before its last
// "<": the object elements of a DIDL-Lite document without its tags. No NUL is added.
pu_bool pcdsrdb_sqlite2_strip_didl_lite(pu_uchar_array *text);
// The placeholder values of one host text and port text: "[[IP]]" is the host, in brackets for
// IPv6; "[[IP2]]" the host with a backslash before every ":". ip and ip2 (NUL-terminated) and
// params (the three pairs in this order) are replaced.
pu_bool pcdsrdb_sqlite2_make_address_params(const char *host, pu_uchar_array *ip,
                                            pu_uchar_array *ip2, pu_param *params,
                                            const char *port);
// Appends the NUL-terminated text with its placeholders rewritten for the connection's local
// host (no NUL). With "ALLINTIP" in the Filter every res line also stands once for each other
// host, those copies before the line, the last host first.
pu_bool pcdsrdb_sqlite2_replace_placeholders(pcdsrdb_sqlite2_connection *c, const char *text,
                                             pu_uchar_array *out);
