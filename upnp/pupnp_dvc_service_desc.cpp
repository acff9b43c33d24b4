// The description service and its sender (see the header).
//
// The sender reads the file without namespace processing, so element and attribute names
// arrive as written ("pemra:X_service"), and resolves prefixes itself through the namespace
// declarations it has seen on the open elements. Decisions a reader would not guess:
// - Attribute values arrive decoded and are escaped again as they are written, so a "&" in a
//   value stays well-formed XML.
// - Text is written only at the next tag: text before a start tag as it is (escaped), text
//   before an end tag with the placeholders substituted; a dropped element takes its contents
//   with it, and the text around it is written at the next tag that stays.
// - The parser hands every text over in UTF-8, so a declaration that names another encoding
//   is written with "UTF-8" in its place; the body is then what the declaration says.
// - Comments, processing instructions and the document type are not written.
// - The body goes through a 1024-byte output buffer whose every flush is one chunk of the
//   response (or plain data for HTTP/1.0); the connection's writers keep what the socket does
//   not take at once, so a slow client never holds up the task thread.
#include "upnp/pupnp_dvc_service_desc.h"

#include <expat.h>
#include <string.h>

#include <string_view>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_service_doc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_dvcdsc_software_code.h"
#include "upnp/pupnp_dvcdscmgr.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kTag = "pupnp_dvc_service_desc";
constexpr const char *kServiceId = PUPNP_DVCDSC_DESCRIPTION_SERVICE_ID;
constexpr const char *kContentLanguage = "en";
constexpr const char *kVendorDeclaration = "xmlns:pemra";
constexpr const char *kXmlns = "xmlns";
constexpr const char *kUdn = "UDN";
// Bytes read from the file per parser call. A tag or a character may be split between two pieces,
// since the parser keeps its state from one call to the next.
constexpr uint32_t kFeedPiece = 1024;
constexpr uint32_t kOutputBuffer = 1024;

// Allocated zeroed by service_init, so the hook is null until one is set, and service_http then
// sends with the built-in substitutions alone.
struct private_data {
    pupnp_dvc_service_desc_substitution_hook hook;
    void *argument;
};

// Accepts both spellings in either case, so on_xml_decl writes such a name back as the file has it
// and replaces other names.
bool is_utf8_name(const char *encoding) {
    return pu_str_case_diff(encoding, "UTF-8") == 0 || pu_str_case_diff(encoding, "UTF8") == 0;
}

// The state of one send, passed to the parser's callbacks as user data. send_file owns the arrays
// and the parser and frees them; substitutions, headers, filtered and software_code are borrowed
// and must stay unchanged until the send ends.
struct sender {
    XML_Parser xml;
    pupnp_dvc_context *context;
    pu_output_buffer out;
    uint8_t memory[kOutputBuffer];
    const pu_param *substitutions;
    const pu_str_array *headers;
    const pu_str_array *filtered;  // namespace URI, local name, ...
    const char *software_code;
    pu_uchar_array text;     // collected since the last tag
    pu_uchar_array work;     // substitution output
    pu_uchar_array escaped;  // one escaped piece
    // Holds the substituted text with its NUL, so a count of 0 means that no UDN element has ended
    // yet.
    pu_uchar_array udn;      // the last UDN element's text
    pu_uchar_array sum;
    pu_str_array namespaces;  // prefix, URI, ... of the open elements' declarations
    pu_uint32_array scopes;   // string count of namespaces before each open element
    // A dropped element holding one child takes this to 1, 2, 1 and back to 0 at its own end tag.
    uint32_t dropping;        // depth inside a dropped element; 0 when writing
    bool failed;
};

// Callbacks cannot return an error, so this records it and aborts the parser for good, which ends
// the read loop in send_file. The parser may still deliver a callback after that, hence the checks
// of failed in the handlers.
void stop(sender *s) {
    if (s->failed) return;
    s->failed = true;
    XML_StopParser(s->xml, XML_FALSE);
}

// Called by the output buffer when it empties itself. The user pointer is the context given to
// pu_output_buffer_init, not the sender.
pu_bool sink(const void *data, uint32_t length, void *user) {
    return pupnp_dvc_service_write_chunk(static_cast<pupnp_dvc_context *>(user), data, length);
}

// Does nothing once the send has failed, so callers can write a tag in several calls without
// testing each one.
void write(sender *s, const char *text) {
    if (!s->failed && !pu_output_buffer_writes(&s->out, text)) stop(s);
}

// Reuses s->escaped, which is emptied first, so the text passed in must not live in that array.
void write_escaped(sender *s, const char *text) {
    if (s->failed) return;
    pu_array_truncate(&s->escaped);
    if (!pu_xml_encode_cat(&s->escaped, text) || !pu_uchar_array_cat0(&s->escaped)) {
        stop(s);
        return;
    }
    write(s, pu_uchar_array_str(&s->escaped));
}

// The collected text, NUL-terminated; empty on failure.
const char *collected(sender *s) {
    // The NUL becomes a counted element of s->text. A caller must truncate the array or remove
    // that element before more text is collected, or the NUL would cut the later text off.
    if (!pu_uchar_array_cat0(&s->text)) {
        stop(s);
        return "";
    }
    return pu_uchar_array_str(&s->text);
}

// Substitution comes before escaping, so a placeholder whose value is "a&b" goes out as "a&amp;b".
// The text is truncated last because the pointer being written may still point into it.
void flush_text(sender *s, bool substitute) {
    if (pu_array_count(&s->text) == 0) return;
    const char *text = collected(s);
    if (substitute && !s->failed) {
        if (!pupnp_dvcdsc_parser_translate_placeholders(text, &s->work, s->substitutions)) {
            stop(s);
            return;
        }
        text = pu_uchar_array_str(&s->work);
    }
    write_escaped(s, text);
    pu_array_truncate(&s->text);
}

// The URI a prefix stands for: the innermost declaration, or the prefix itself.
std::string_view resolve(const sender *s, std::string_view prefix) {
    // Inner declarations are appended later, so the search runs from the end. With p, u1, p, u2 in
    // the array, "p" gives u2 at i = 4; once the inner element has closed and the array is back to
    // two strings, it gives u1. Testing i >= 2 keeps the unsigned index from wrapping on an empty
    // array.
    for (uint32_t i = pu_array_count(&s->namespaces.list); i >= 2; i -= 2) {
        if (prefix == pu_str_array_get_pos(&s->namespaces, i - 2)) {
            return pu_str_array_get_pos(&s->namespaces, i - 1);
        }
    }
    // With no default namespace declared, the empty prefix comes back empty, which passes() takes
    // as "no namespace".
    return prefix;
}

// The list is flat, with the URI at even positions and the local name after it. Both must match
// exactly, including case.
bool admitted(const sender *s, std::string_view uri, std::string_view local) {
    for (uint32_t i = 0; i + 1 < pu_array_count(&s->filtered->list); i += 2) {
        if (uri == pu_str_array_get_pos(s->filtered, i) &&
            local == pu_str_array_get_pos(s->filtered, i + 1)) {
            return true;
        }
    }
    return false;
}

// True when at least one vendor name is let through. The vendor prefix declaration must then stay
// in the output, because an admitted name would otherwise carry an undeclared prefix.
bool vendor_admitted(const sender *s) {
    std::string_view vendor = pupnp_urn_harlok_device1();
    for (uint32_t i = 0; i + 1 < pu_array_count(&s->filtered->list); i += 2) {
        if (vendor == pu_str_array_get_pos(s->filtered, i)) return true;
    }
    return false;
}

// Whether an element or attribute name reaches the client.
bool passes(const sender *s, const char *name) {
    std::string_view all(name);
    // This declaration is matched by its literal spelling. Others such as "xmlns:x" fall through
    // to the prefix "xmlns", which normally resolves to itself and so passes.
    if (all == kVendorDeclaration) return vendor_admitted(s);
    size_t colon = all.find(':');
    std::string_view uri;
    std::string_view local = all;
    if (colon == all.npos) {
        uri = resolve(s, "");
        if (uri.empty()) return true;
    } else {
        uri = resolve(s, all.substr(0, colon));
        local = all.substr(colon + 1);
    }
    // The list restricts the vendor namespace alone; a name from another namespace passes without
    // being listed. With an empty list, the names in the vendor namespace are dropped.
    return uri != pupnp_urn_harlok_device1() || admitted(s, uri, local);
}

// Records the namespace declarations among the attributes; false when memory ran out.
bool record_namespaces(sender *s, const XML_Char **attributes) {
    // The parser hands attributes over as name, value, name, value, ending with a null name, hence
    // the steps of two.
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
        std::string_view name(a[0]);
        const char *prefix = nullptr;
        if (name == kXmlns) {
            // The default namespace is stored under an empty prefix, the key passes() looks up for
            // a name without a colon.
            prefix = "";
        } else if (name.substr(0, 6) == "xmlns:") {
            // Skips the six characters of "xmlns:", so "xmlns:pemra" is recorded as "pemra".
            prefix = a[0] + 6;
        } else {
            continue;
        }
        if (!pu_str_array_cato(&s->namespaces, prefix) ||
            !pu_str_array_cato(&s->namespaces, a[1])) {
            // A prefix may be left here without its URI. That does no harm because on_start stops
            // the send, and the pairs are not searched again.
            return false;
        }
    }
    return true;
}

// Compares the part after the colon, so a prefixed UDN element counts too.
bool is_udn(const char *name) {
    const char *colon = strchr(name, ':');
    return strcmp(colon == nullptr ? name : colon + 1, kUdn) == 0;
}

// Runs only if the file has an XML declaration. The unnamed last parameter is the standalone flag,
// which is not passed on to the client.
void XMLCALL on_xml_decl(void *data, const XML_Char *version, const XML_Char *encoding, int) {
    sender *s = static_cast<sender *>(data);
    write(s, "<?xml");
    if (version != nullptr) {
        write(s, " version=\"");
        write_escaped(s, version);
        write(s, "\"");
    }
    if (encoding != nullptr) {
        write(s, " encoding=\"");
        write_escaped(s, is_utf8_name(encoding) ? encoding : "UTF-8");
        write(s, "\"");
    }
    write(s, "?>");
}

// Decides whether the element stays before anything is written. A kept element leaves one entry on
// scopes for on_end to take off; a dropped one leaves none.
void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
    sender *s = static_cast<sender *>(data);
    if (s->failed) return;
    if (s->dropping != 0) {
        ++s->dropping;
        return;
    }
    // The count is taken before the element's own declarations are added, so on_end can cut back
    // to it. The declarations must be recorded before passes() runs, as an element may use a
    // prefix that it declares itself.
    uint32_t scope = pu_array_count(&s->namespaces.list);
    if (!pu_array_catn(&s->scopes, &scope, 1) || !record_namespaces(s, attributes)) {
        stop(s);
        return;
    }
    if (!passes(s, name)) {
        // Undone here because on_end only lowers the depth for a dropped element and does not
        // touch namespaces or scopes.
        pu_str_array_truncate_length(&s->namespaces, scope);
        pu_array_remove_end(&s->scopes);
        s->dropping = 1;
        return;
    }
    // Comes after the check so that a dropped element does not split the text around it: in
    // "A<x/>B</d>" with x dropped, "AB" is still collected as one text when </d> arrives and gets
    // its placeholders substituted.
    flush_text(s, false);
    write(s, "<");
    write(s, name);
    bool has_sum = false;
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
        // Tested before the filter, so a sum in the file prevents a computed one even if the
        // attribute itself is dropped.
        if (strcmp(a[0], PUPNP_DVCDSC_SOFTWARE_CODE_SUM) == 0) has_sum = true;
        if (!passes(s, a[0])) continue;
        write(s, " ");
        write(s, a[0]);
        write(s, "=\"");
        write_escaped(s, a[1]);
        write(s, "\"");
    }
    // Adds the sum when the file gives none. The element name must match as written, prefix
    // included, and a UDN element must have ended earlier in the file, since its text goes into
    // the sum along with the response headers and the software code. If the calculation fails, the
    // element is sent without the attribute and the send goes on.
    if (!has_sum && s->software_code != nullptr &&
        strcmp(name, PUPNP_DVCDSC_SOFTWARE_CODE_ELEMENT) == 0 && pu_array_count(&s->udn) != 0 &&
        pupnp_dvcdsc_software_code_calc_sum(s->headers, pu_uchar_array_str(&s->udn),
                                            s->software_code, &s->sum)) {
        write(s, " " PUPNP_DVCDSC_SOFTWARE_CODE_SUM "=\"");
        write(s, pu_uchar_array_str(&s->sum));
        write(s, "\"");
    }
    // An empty element such as <a/> also gets a separate end tag from on_end and goes out as
    // <a></a>.
    write(s, ">");
}

void XMLCALL on_end(void *data, const XML_Char *name) {
    sender *s = static_cast<sender *>(data);
    if (s->failed) return;
    if (s->dropping != 0) {
        --s->dropping;
        return;
    }
    // The UDN is kept in its substituted form because the sum must be computed from the value the
    // client sees. flush_text then translates the same text again for the output.
    if (is_udn(name)) {
        const char *text = collected(s);
        if (!s->failed &&
            (!pupnp_dvcdsc_parser_translate_placeholders(text, &s->work, s->substitutions) ||
             !pu_uchar_array_copys0(&s->udn, pu_uchar_array_str(&s->work)))) {
            stop(s);
            return;
        }
        // Takes off the NUL that collected() added, so flush_text finds the text as it was and
        // still treats an empty UDN as empty.
        pu_array_remove_end(&s->text);
    }
    flush_text(s, true);
    write(s, "</");
    write(s, name);
    write(s, ">");
    // Drops the declarations made on this element, so a prefix it redefined regains its outer
    // meaning for the siblings that follow.
    uint32_t scopes = pu_array_count(&s->scopes);
    if (scopes != 0) {
        pu_str_array_truncate_length(&s->namespaces, pu_uint32_array_get_end(&s->scopes));
        pu_array_remove_end(&s->scopes);
    }
}

// One run of text may arrive in several calls, and the pieces are not NUL-terminated, so they are
// appended by length and used at the next tag that stays.
void XMLCALL on_text(void *data, const XML_Char *text, int length) {
    sender *s = static_cast<sender *>(data);
    if (s->failed || s->dropping != 0) return;
    if (!pu_array_catn(&s->text, text, static_cast<uint32_t>(length))) stop(s);
}

// Sends the body alone, reading from fd, which the caller opened and must close. Output may
// already have reached the client when it returns false, so a caller can no longer turn the
// failure into an error response.
bool send_file(pupnp_dvc_context *context, int fd, const pu_param *substitutions,
               const pu_str_array *headers) {
    pupnp_impl *state = pupnp_get_impl(pupnp_dvc_context_get_pupnp(context));
    if (state == nullptr) return false;
    sender *s = static_cast<sender *>(pu_alloc_zero(sizeof(sender)));
    if (s == nullptr) return false;
    s->context = context;
    s->substitutions = substitutions;
    s->headers = headers;
    // Points into the live state, as does software_code below. pupnp_dvc_set_software_code frees
    // the old string, so it must not run while a send is under way.
    s->filtered = &state->filtered_names;
    s->software_code = state->software_code;
    pu_output_buffer_init(&s->out, s->memory, sizeof(s->memory), sink, context);
    pu_uchar_array_init(&s->text);
    pu_uchar_array_init(&s->work);
    pu_uchar_array_init(&s->escaped);
    pu_uchar_array_init(&s->udn);
    pu_uchar_array_init(&s->sum);
    pu_str_array_init(&s->namespaces);
    pu_uint32_array_init(&s->scopes);
    s->xml = pu_xml_expat_create(nullptr, 0);
    // The arrays are initialised before this point, so the cleanup at the end is valid even when
    // no parser could be created.
    bool ok = s->xml != nullptr;
    if (ok) {
        XML_SetUserData(s->xml, s);
        XML_SetXmlDeclHandler(s->xml, on_xml_decl);
        XML_SetElementHandler(s->xml, on_start, on_end);
        XML_SetCharacterDataHandler(s->xml, on_text);
        char piece[kFeedPiece];
        for (;;) {
            size_t count = 0;
            if (!pu_file_read(fd, piece, sizeof(piece), &count)) {
                ok = false;
                break;
            }
            // An empty read marks the end of the file and is still given to the parser, which then
            // rejects a document that stops in the middle. A 2500-byte file read in full pieces
            // gives 1024, 1024, 452 and 0 bytes.
            bool last = count == 0;
            if (pu_xml_expat_parse(s->xml, piece, static_cast<int>(count), last) != XML_STATUS_OK ||
                s->failed) {
                ok = false;
                break;
            }
            if (last) break;
        }
        XML_ParserFree(s->xml);
    }
    // The order matters: the rest of the buffer goes out as the last data before the end marker,
    // then the connection is flushed. After a failure the end marker is left out, so a chunked
    // body is not presented as complete.
    ok = ok && pu_output_buffer_flush(&s->out) && pupnp_dvc_service_write_chunk_eos(context) &&
         pupnp_dvc_service_flush_output(context);
    pu_array_free(&s->text);
    pu_array_free(&s->work);
    pu_array_free(&s->escaped);
    pu_array_free(&s->udn);
    pu_array_free(&s->sum);
    pu_str_array_free(&s->namespaces);
    pu_array_free(&s->scopes);
    pu_alloc_free(s);
    return ok;
}

// Returns false in every case, so service_http can answer and leave in one statement.
pu_bool refuse(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

// pu_http_header_find gives the number of headers when the name is absent.
bool has_header(const pu_str_array *headers, const char *name) {
    return pu_http_header_find(headers, name) < pu_array_count(&headers->list);
}

// The file the request asks for: the SCPD of a UPnP entry of the same device, or the
// description itself; NULL when the entry has none.
const char *requested_file(pupnp_dvc_service_instance *instance, const char *path) {
    // The path must equal the entry's SCPD path exactly. For such an entry http_url_path holds the
    // name of the file to open, as service_http hands it straight to pu_file_open_read.
    const pu_array *entries = &instance->device->services;
    for (uint32_t i = 0; i < pu_array_count(entries); ++i) {
        const pupnp_dvcdsc_service *entry =
            static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(entries, i));
        if (entry->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP && entry->upnp_scpd_url_path != nullptr &&
            strcmp(entry->upnp_scpd_url_path, path) == 0) {
            return entry->http_url_path;
        }
    }
    // A path that matches no entry ends up here, so it is answered with the description and not
    // with 404, provided the parameter names a file that can be opened.
    return pu_param_get_value_by_name(&instance->service->params, PUPNP_DVCDSC_DESC_PATH_PARAM);
}

// The stack's placeholders followed by the addresses of the connection's local end.
bool build_substitutions(pupnp_dvc_context *context, pu_param *list) {
    pupnp_impl *state = pupnp_get_impl(pupnp_dvc_context_get_pupnp(context));
    pu_http_server *server = pupnp_dvc_context_get_http_server(context);
    if (state == nullptr || server == nullptr) return false;
    char host[PU_IP_HOST_SIZE];
    pu_ip local;
    // Stays null when the local address cannot be found; pupnp_dvcdsc_set_translate_param is
    // called all the same.
    const char *address = nullptr;
    if (pu_http_server_get_local_ip(server, &local) && pu_ip_get(&local, nullptr, host, nullptr)) {
        address = host;
    }
    pu_param translate;
    pu_str_array_init(&translate);
    // Works on a copy, so the addresses of this connection do not end up in the placeholders
    // shared by other requests. On failure the list may be partly filled, and the caller frees it
    // either way.
    bool ok = pu_str_array_copy(list, &state->placeholders) &&
              pupnp_dvcdsc_set_translate_param(address, &translate) &&
              pu_str_array_cat(list, &translate);
    pu_str_array_free(&translate);
    return ok;
}

// Checks the request and opens the file while an error status can still be sent, then writes the
// headers and, for GET, the body. False covers both a refused request and a send that broke off.
pu_bool service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                     pupnp_dvc_service_http_request *request) {
    // Set first so that it also holds for the refusals below, which return early.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    bool head = strcmp(request->method, pu_http_method_head()) == 0;
    if (!head && strcmp(request->method, pu_http_method_get()) != 0) {
        return refuse(context, pu_http_status_not_implemented());
    }
    const pu_str_array *in = request->headers;
    // These conditions are refused by their mere presence, without looking at their values.
    // If-Modified-Since is not among them, so such a request gets the full document.
    if (has_header(in, pu_http_header_if_match()) ||
        has_header(in, pu_http_header_if_none_match()) ||
        has_header(in, pu_http_header_if_unmodified_since())) {
        return refuse(context, pu_http_status_precondition_failed());
    }
    if (has_header(in, pu_http_header_range())) {
        return refuse(context, pu_http_status_not_acceptable());
    }
    const char *path = pu_uri_get_path(request->uri);
    const char *file = path == nullptr ? nullptr : requested_file(instance, path);
    int fd = -1;
    // Opening before any header is written lets a missing file still be answered 404.
    if (file == nullptr || !pu_file_open_read(&fd, file)) {
        return refuse(context, pu_http_status_not_found());
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    // HTTP/1.0 has no chunked coding, so the header is left out for it. A request without a
    // version is treated like a newer one and gets chunks.
    bool version_1_0 =
        request->version != nullptr && strcmp(request->version, PU_HTTP_VERSION_1_0) == 0;
    // Each step runs only if the ones before it succeeded. Content-Language depends on the
    // presence of Accept-Language, not on the languages it asks for.
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_content_type_xml(&headers, true) &&
              (version_1_0 || pu_http_header_set_str(&headers, pu_http_header_transfer_encoding(),
                                                     PU_HTTP_CODING_CHUNKED, true)) &&
              (!has_header(in, pu_http_header_accept_language()) ||
               pu_http_header_set_str(&headers, pu_http_header_content_language(), kContentLanguage,
                                      true)) &&
              pupnp_dvc_service_write_status_line(
                  context, pu_http_status_ok(),
                  pu_http_server_get_reason(pu_http_status_ok(), nullptr)) &&
              pupnp_dvc_service_write_header(context, &headers) &&
              pupnp_dvc_service_flush_output(context);
    // HEAD ends here with the same headers as GET, and it has already had the same check that the
    // file opens.
    if (ok && !head) {
        pu_param substitutions;
        pu_str_array_init(&substitutions);
        const private_data *data = static_cast<const private_data *>(instance->private_data);
        // The hook runs after the built-in entries are in place, so it receives the complete list
        // and can change it. If it returns false, no body is sent, although the 200 status has
        // already been written.
        ok = build_substitutions(context, &substitutions) &&
             (data == nullptr || data->hook == nullptr ||
              data->hook(context, request, &substitutions, data->argument)) &&
             send_file(context, fd, &substitutions, &headers);
        pu_str_array_free(&substitutions);
    }
    pu_file_close(fd);
    pu_str_array_free(&headers);
    // The status line may be out by now, so an error response is no longer possible; closing the
    // connection is what tells the client that the document is incomplete.
    if (!ok) {
        pu_log_wv(kTag, "description %s not sent", file);
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    }
    return ok;
}

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    auto *data = static_cast<private_data *>(pu_alloc_zero(sizeof(private_data)));
    if (data == nullptr) return false;
    instance->private_data = data;
    return true;
}

// Clearing the pointer makes a later attempt to set a hook return false.
void service_free(pupnp_dvc_service_instance *instance) {
    pu_alloc_free(instance->private_data);
    instance->private_data = nullptr;
}

// Serves as both start and stop, as the service keeps nothing running between requests.
pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}

// Functions are returned under one generic type, so the caller must cast the result back to the
// signature of the interface it asked for. Null means that the service does not offer it.
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, pupnp_dvc_service_interface_name_init()) == 0) {
        return reinterpret_cast<pupnp_function>(service_init);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_free()) == 0) {
        return reinterpret_cast<pupnp_function>(service_free);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_start()) == 0 ||
        strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(service_step);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_http()) == 0) {
        return reinterpret_cast<pupnp_function>(service_http);
    }
    return nullptr;
}

const pupnp_dvc_service_interface kInterface = {kServiceId, query_interface};

// Filled by position, so the entries must follow the member order of pupnp_builtin_service_ops.
// The table is static because its address is handed out.
const pupnp_builtin_service_ops kBuiltinOps = {
    pupnp_dvc_service_desc_get_service_interface,
    pupnp_dvc_service_doc_get_service_interface,
};

}  // namespace

const pupnp_dvc_service_interface *pupnp_dvc_service_desc_get_service_interface(void) {
    return &kInterface;
}

const char *pupnp_dvc_service_desc_get_service_id(void) {
    return kServiceId;
}

// Replaces an earlier hook, and a null hook turns the feature off. The argument is kept as a bare
// pointer and passed to the hook at each GET, so it must stay valid as long as the hook is set.
pu_bool pupnp_dvc_service_desc_set_substitution_params_set_hook(
    pupnp_dvc_service_instance *instance, pupnp_dvc_service_desc_substitution_hook hook,
    void *argument) {
    if (instance == nullptr || instance->private_data == nullptr) return false;
    auto *data = static_cast<private_data *>(instance->private_data);
    data->hook = hook;
    data->argument = argument;
    return true;
}

// Sends a description outside the service's own request handling. The status line and headers must
// be written beforehand, as this produces the body alone.
pu_bool pupnp_dvc_service_desc_sender_send(pupnp_dvc_context *context, const char *path,
                                           const pu_param *substitutions,
                                           const pu_str_array *headers) {
    if (context == nullptr || path == nullptr || substitutions == nullptr) return false;
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) return false;
    bool ok = send_file(context, fd, substitutions, headers);
    pu_file_close(fd);
    return ok;
}

void pupnp_dvc_service_builtin_install(void) {
    pupnp_parts_set_builtin_services(&kBuiltinOps);
}

pu_bool pupnp_dvc_set_dvcdsc_substitution_params_set_hook(
    pupnp *handle, pupnp_dvc_service_desc_substitution_hook hook, void *argument) {
    pu_array instances;
    pu_array_init(&instances, sizeof(pupnp_dvc_service_instance));
    // The array holds instance records, but their private_data points to the service's own
    // allocation, so the hook persists after the array is freed. The first instance alone receives
    // it, and the result is false when there is none.
    bool ok = pupnp_dvc_get_service_info(handle, kServiceId, &instances) &&
              pu_array_count(&instances) != 0 &&
              pupnp_dvc_service_desc_set_substitution_params_set_hook(
                  static_cast<pupnp_dvc_service_instance *>(pu_array_get_pos(&instances, 0)), hook,
                  argument);
    pu_array_free(&instances);
    return ok;
}

// Despite its name, this lists a name that is let through: passes() drops vendor names that are
// not listed here.
pu_bool pupnp_dvc_set_filtered_name(pupnp *handle, const char *namespace_uri,
                                    const char *local_name) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || namespace_uri == nullptr || local_name == nullptr) return false;
    // Remembered so that a failed second append can be undone. With 4 strings, a URI makes 5; if
    // the local name then fails, the list returns to 4. A lone URI would shift the pairs added
    // after it.
    uint32_t count = pu_array_count(&state->filtered_names.list);
    if (!pu_str_array_cato(&state->filtered_names, namespace_uri) ||
        !pu_str_array_cato(&state->filtered_names, local_name)) {
        pu_str_array_truncate_length(&state->filtered_names, count);
        return false;
    }
    return true;
}

pu_bool pupnp_dvc_set_software_code(pupnp *handle, const char *code) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    char *copy = nullptr;
    // The copy is made before the old string is freed, so the old code survives a failed
    // allocation, and the pointer from pupnp_dvc_get_software_code may itself be passed in. A null
    // code clears the setting, and no sum is added from then on.
    if (code != nullptr && !pu_str_clone(code, &copy)) return false;
    pu_alloc_free(state->software_code);
    state->software_code = copy;
    return true;
}

// The string belongs to the handle; the next pupnp_dvc_set_software_code that succeeds frees it.
const char *pupnp_dvc_get_software_code(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : state->software_code;
}
