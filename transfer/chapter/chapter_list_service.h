// ChapterPanasonicService and ChapterSharpService: plain HTTP services of the media server
// device that answer the chapter URLs the panasonic and sharp populators publish
// (".../dms/cps/<id>" and ".../dms/css/<id>.xml", the id percent-encoded) with the chapter
// list of the protected recording in the recorder's format, converted on request from its
// stored tag document (the empty list of the format when it has none). Read-only and open to
// the LAN: TVs and recorders fetch them.
//
// GET sends the list as one chunk and the last chunk, HEAD the headers only, other methods
// 501; a request line other than "HTTP/1.1" 505; a Range header 406; a query (or, without
// one, a body) that is no name/value list closes the connection without an answer; no id 404;
// no database 503; an object that does not exist 400; other failures 500. At most
// CHAPTER_LIST_SERVICE_MAX_REQUESTS requests run at once (more get 503), each on a detached
// thread of its own; stop waits for them. The panasonic reply carries
// Access-Control-Allow-Origin only for an Origin of the box itself (with "Vary: Origin").
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define CHAPTER_PANASONIC_SERVICE_ID "urn:harlok-com:serviceId:ChapterPanasonicService"
#define CHAPTER_SHARP_SERVICE_ID "urn:harlok-com:serviceId:ChapterSharpService"
#define CHAPTER_LIST_SERVICE_MAX_REQUESTS 8

pupnp_function chapter_panasonic_service_get_query_interface(const char *name);
pupnp_function chapter_sharp_service_get_query_interface(const char *name);

struct digital_media_server;
pu_bool chapter_panasonic_service_register_service(digital_media_server *server);
pu_bool chapter_sharp_service_register_service(digital_media_server *server);
