// The chapter getters (automation/downloader/chapter_getter.h), one kind per source device:
// sony, panasonic and sharp recorders publish a chapter document at a URL in the item's
// metadata (av:chapterInfo, pxn:ChapterList of the first res, shp:chapterList), fetched by
// HTTP GET and converted; toshiba recorders answer X_Toshiba_GetChapterList and servers with
// the tag service X_TShrGetTags, both on the remote ContentDirectory control URL.
//
// Every getter makes at most one request per get. An item without the source, or a SOAP call
// that fails, gives the soft outcome (true, empty output); an HTTP fetch that fails (status,
// time-out, a body over CHAPTER_GETTER_HTTP_BODY_MAX) or data that cannot be converted false.
//
// Decisions a reader would not guess:
// - An HTTP getter fetches only a URL whose numeric host is the getter's source_address (where
//   the source's description came from), never the box itself, without redirects and within
//   CHAPTER_GETTER_HTTP_TOTAL_MS in all: a URL in a remote item's metadata must not turn the
//   box against another host or its own services. Another URL, or a getter without
//   source_address, gives the soft outcome with a warning and no connection.
#pragma once

#include "automation/downloader/chapter_getter.h"

#define CHAPTER_GETTER_HTTP_CONNECT_MS 10000
#define CHAPTER_GETTER_HTTP_SEND_MS 10000
#define CHAPTER_GETTER_HTTP_RECEIVE_MS 30000
#define CHAPTER_GETTER_HTTP_TOTAL_MS 60000
#define CHAPTER_GETTER_HTTP_BODY_MAX 1000000u

chapter_getter *chapter_sony_getter_create(void);
chapter_getter *chapter_panasonic_getter_create(void);
chapter_getter *chapter_sharp_getter_create(void);
chapter_getter *chapter_toshiba_getter_create(const char *control_url);
chapter_getter *chapter_tshr_getter_create(const char *control_url);

const char *chapter_sony_getter_get_id(void);       // "68320c1c-966e-46ed-8141-8508a652ba9f"
const char *chapter_panasonic_getter_get_id(void);  // "e040b4e9-4f25-4685-9ca9-55551fa6ee2f"
const char *chapter_sharp_getter_get_id(void);      // "0dfe072f-6198-4bcc-8dce-db99cd8aa56b"
const char *chapter_toshiba_getter_get_id(void);    // "56410a5c-0b81-4cbd-9dfe-4e021cf3d198"
const char *chapter_tshr_getter_get_id(void);       // "aa4c54a7-c25c-4e82-a81f-4978316a79b7"

// The getter of the kind with that id (one of the ids above), with control_url for the SOAP
// kinds and source_address (may be NULL) copied in; NULL for an unknown id or failed memory.
chapter_getter *chapter_getter_create_by_id(const char *id, const char *control_url,
                                            const pu_ip *source_address);
// The id of the HTTP kind whose chapter source the item carries (av:chapterInfo, else
// shp:chapterList, else pxn:ChapterList of the first res); NULL when it carries none.
const char *chapter_getter_id_of_item(const pav_didl_object *item);

// Whether url's host is the getter's source_address (warns when not).
pu_bool chapter_url_on_source(const chapter_getter *getter, const char *url, const char *tag);
// The body of url into out (NUL-terminated), by the rules above; false on any failure.
pu_bool chapter_http_get_document(const chapter_getter *getter, const char *url,
                                  pu_uchar_array *out, const char *tag);
