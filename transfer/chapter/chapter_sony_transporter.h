// The chapter_sony transporter of the HttpMediaTransport service: answers the av:chapterInfo
// URL of a protected recording with the sony chapter document, converted on request from the
// recording's stored tag document (an empty document when it has none). Log tag
// "chapter_sony_transporter".
//
// GET sends the document, HEAD the headers only, other methods 501; a Range header 406;
// before start and after stop 503. Content-Type is text/xml;charset="utf-8" exactly. Stop
// returns once every request in progress has ended, cancelling their network waits.
#pragma once

#include "transport/pmsd_transporter.h"

pmsd_transporter chapter_sony_transporter_get_query_interface(void);
