// The guarded expat parser (see the header).
//
// Expat hands its declaration handlers the caller's user data, not the parser, and every
// caller sets its own user data. The parser being fed is therefore kept per thread by
// pu_xml_expat_parse: handlers run inside XML_Parse on the feeding thread, and a parse started
// from inside a handler saves and restores the outer one.
#include "util/pu_xml_expat.h"

#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pu_xml_expat";

thread_local XML_Parser t_feeding = nullptr;

void refuse() {
    if (t_feeding == nullptr) return;
    pu_log_wv(kTag, "document with a DOCTYPE or an entity declaration refused");
    XML_StopParser(t_feeding, XML_FALSE);
}

void XMLCALL on_doctype(void *, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    refuse();
}

void XMLCALL on_entity(void *, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                       const XML_Char *, const XML_Char *, const XML_Char *) {
    refuse();
}

}  // namespace

XML_Parser pu_xml_expat_create(const XML_Char *encoding, XML_Char ns_separator) {
    XML_Parser parser =
        ns_separator != 0 ? XML_ParserCreateNS(encoding, ns_separator) : XML_ParserCreate(encoding);
    if (parser == nullptr) return nullptr;
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity);
    return parser;
}

enum XML_Status pu_xml_expat_parse(XML_Parser parser, const char *data, int length, int is_final) {
    XML_Parser outer = t_feeding;
    t_feeding = parser;
    enum XML_Status status = XML_Parse(parser, data, length, is_final);
    t_feeding = outer;
    return status;
}
