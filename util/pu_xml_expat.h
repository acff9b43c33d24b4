// The one way to make and feed an expat parser for outside input.
//
// A document with a DOCTYPE (and so with entity declarations) is refused: none of the documents
// the system reads (SOAP envelopes, property sets, descriptions, service descriptions, DIDL-Lite,
// device configurations) has one, and internal entities let a few hundred bytes expand to
// megabytes. The refusal stops the parser from inside its declaration handlers, which only
// happens while the parser is fed through pu_xml_expat_parse; every parser of outside input is
// therefore made by pu_xml_expat_create and fed by pu_xml_expat_parse.
#pragma once

#include <expat.h>

// XML_ParserCreate, or XML_ParserCreateNS when ns_separator is not 0, with the declaration
// guard; NULL when expat cannot make one. Free it with XML_ParserFree. A caller must not replace
// the DOCTYPE or entity declaration handlers.
XML_Parser pu_xml_expat_create(const XML_Char *encoding, XML_Char ns_separator);
// XML_Parse; a DOCTYPE or an entity declaration stops the parser, and the call fails with
// XML_STATUS_ERROR (expat's error code is then XML_ERROR_ABORTED).
enum XML_Status pu_xml_expat_parse(XML_Parser parser, const char *data, int length, int is_final);
