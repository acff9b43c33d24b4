// The built-in document service: a small static file server for the documents a description
// points to (icons, presentation pages, the web pages of a plug-in). Each X_service entry of
// the document type gives a URL path, a document root ("doc_path") and a directory of MIME type
// files ("mimetype_path"): a file ".jpg" there holds the type of the suffix jpg on its first
// line.
//
// Paths are decoded before they are looked at; a path with a dot segment, a hidden name, a NUL
// or an encoded "/" is answered 404, and no file outside the document root is served, also not
// through a symbolic link. A folder is answered by its index.htm or index.html, after a 301 to
// the path with a "/" when the request lacked it. The query parameter "pemra-cl" (or the same
// parameter in the body of a request without query) names the content language of the answer.
// Large files are sent without blocking the task thread, as the socket takes them.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define PUPNP_DVC_SERVICE_DOC_SERVICE_ID "urn:harlok-com:serviceId:document"
#define PUPNP_DVC_SERVICE_DOC_PATH_PARAM "doc_path"
#define PUPNP_DVC_SERVICE_DOC_MIMETYPE_PATH_PARAM "mimetype_path"
#define PUPNP_DVC_SERVICE_DOC_LANGUAGE_PARAM "pemra-cl"
// A streamed file may wait this long for the socket to take more.
#define PUPNP_DVC_SERVICE_DOC_SEND_TIMEOUT_MSEC 30000
// A content language has fewer characters than this.
#define PUPNP_DVC_SERVICE_DOC_LANGUAGE_MAX 128u
// A type file's first line has fewer bytes than this.
#define PUPNP_DVC_SERVICE_DOC_MIMETYPE_LINE_MAX 128u

const pupnp_dvc_service_interface *pupnp_dvc_service_doc_get_service_interface(void);
const char *pupnp_dvc_service_doc_get_service_id(void);
