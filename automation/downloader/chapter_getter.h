// The chapter getter: fetches the chapter list of one item of a remote server or recorder and
// gives it as a tag document (UTF-8 text). Whoever creates a getter owns it and fills every
// field; the downloader holds at most one per download and calls only get, once the content
// has arrived. The kinds of getter and how each fetches its data live with the chapter
// modules; this record is the one contract both sides share.
//
// get(getter, item, out) empties out first, then gives
//   true with a document in out: the item's chapters;
//   true with out empty: the item offers no chapters, or the server could not be asked;
//   false with out empty: the data fetched could not be converted (the download fails).
// A getter holds no shared state: get runs on the caller's thread and blocks at most for the
// time-outs of its kind. After free the getter must not be used.
#pragma once

#include "av/pav_didl_object.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"

typedef struct chapter_getter chapter_getter;

struct chapter_getter {
    // Releases the getter and everything it owns.
    void (*free)(chapter_getter *getter);
    bool (*get)(chapter_getter *getter, const pav_didl_object *item, pu_uchar_array *out);
    // Owned copy of the remote ContentDirectory control URL, for the kinds that call the
    // server by SOAP; NULL for the others.
    char *control_url;
    // Where the source server's description came from (its control-point sender), set by
    // whoever creates the getter; addrlen 0 means none. A getter that fetches by HTTP fetches
    // only from this address.
    pu_ip source_address;
    // The kind's own data.
    void *data;
};
