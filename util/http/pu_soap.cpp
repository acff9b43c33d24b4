// SOAP envelope writing and parsing, and SOAPACTION values.
//
// The parse is event-driven (expat with namespace processing, "uri|local" names) and keeps only
// the element depth and one skip mark: depth 1 is the Envelope, 2 its Body, 3 the action
// element and 4 its arguments; anything that does not fit is skipped with its whole content.
// The text is fed in pieces of at most 1024 bytes, as it would arrive from a socket.
#include "util/http/pu_soap.h"

#include <expat.h>
#include <string.h>

#include <string_view>

#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char *kEnvelopeNsNoSlash = "http://schemas.xmlsoap.org/soap/envelope";
constexpr const char *kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kNsSeparator = '|';
constexpr size_t kFeedPiece = 1024;

enum { kDepthEnvelope = 1, kDepthBody = 2, kDepthAction = 3, kDepthArgument = 4 };

// The writers below test only their last append, which relies on failed staying set once an
// earlier one has failed.
pu_bool cats(pu_uchar_array *text, const char *s) {
    pu_uchar_array_cats(text, s);
    return !text->failed;
}

// Searches from the end because a namespace URI may itself contain the separator, while a local
// name cannot: "urn:x|Play" gives "Play". A name without a namespace comes back whole.
std::string_view local_name(std::string_view name) {
    size_t sep = name.rfind(kNsSeparator);
    return sep == name.npos ? name : name.substr(sep + 1);
}

// "uri|local" in the envelope namespace, either form of the URI.
bool is_soap_element(std::string_view name, std::string_view local) {
    size_t sep = name.rfind(kNsSeparator);
    if (sep == name.npos || name.substr(sep + 1) != local) return false;
    std::string_view ns = name.substr(0, sep);
    return ns == kEnvelopeNs || ns == kEnvelopeNsNoSlash;
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Shared by the three expat callbacks through the user pointer. Expat may deliver one text in
// several calls, so the progress of white space handling has to live here and not in on_text.
struct parse_state {
    XML_Parser parser;
    pu_param *arguments;
    bool response;
    bool aborted;
    int depth;
    int skip_depth;  // depth of the element being skipped; 0 when none
    const char *condensed;
    pu_uchar_array text;
    bool started;  // a character other than white space was seen
    bool pending;  // a run of condensed characters waits to become one space
};

// The stop is final, not resumable. Expat may still deliver some callbacks after it, so the
// handlers keep depth balanced, and aborted makes parse_envelope fail whatever status expat
// returns.
void abort_parse(parse_state *st) {
    st->aborted = true;
    XML_StopParser(st->parser, XML_FALSE);
}

bool has_argument(const pu_param *arguments, std::string_view name) {
    uint32_t n = pu_param_length(arguments);
    for (uint32_t i = 0; i < n; ++i) {
        if (name == pu_param_get_name(arguments, static_cast<int32_t>(i))) return true;
    }
    return false;
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **) {
    auto *st = static_cast<parse_state *>(user);
    // Counted before the skip test, since on_end also counts down inside skipped content;
    // otherwise the depth would drift.
    ++st->depth;
    if (st->skip_depth) return;
    std::string_view n(name);
    switch (st->depth) {
        case kDepthEnvelope:
            // A wrong root ends the parse, whereas a misplaced element further down is only
            // skipped.
            if (!is_soap_element(n, "Envelope")) abort_parse(st);
            break;
        case kDepthBody:
            // A Header beside the Body lands here: skip_depth becomes 2 and its content is ignored
            // until its own end tag.
            if (!is_soap_element(n, "Body")) st->skip_depth = st->depth;
            break;
        case kDepthAction:
            // A request takes any element name here. In a response a Fault is skipped, so such an
            // envelope parses successfully with no arguments from it.
            if (st->response && !local_name(n).ends_with("Response")) st->skip_depth = st->depth;
            break;
        case kDepthArgument:
            // One text array serves all arguments, so the previous value and both flags must be
            // cleared at each start.
            pu_array_truncate(&st->text);
            st->started = false;
            st->pending = false;
            break;
        default:
            // Elements inside an argument are dropped, but the text around them is joined:
            // "a<b>x</b>c" gives "ac".
            st->skip_depth = st->depth;
            break;
    }
}

void XMLCALL on_end(void *user, const XML_Char *name) {
    auto *st = static_cast<parse_state *>(user);
    if (st->skip_depth) {
        // Only the element that began the skip ends it. With a Header at depth 2, the end of its
        // child at depth 3 leaves the mark set, and the Header's own end clears it.
        if (st->depth == st->skip_depth) st->skip_depth = 0;
        --st->depth;
        return;
    }
    if (st->depth == kDepthArgument) {
        // Leading white space never entered the text, so only the tail is trimmed, by shortening
        // n. An argument without text has n 0 and is stored with an empty value.
        uint32_t n = st->text.used;
        const char *t = static_cast<const char *>(st->text.data);
        while (n > 0 && is_white(t[n - 1])) --n;
        std::string_view local = local_name(name);
        // A repeated argument would be read as its first or its last value depending on who
        // reads it.
        if (!st->response && has_argument(st->arguments, local)) {
            // Only requests are refused for a repeated name, compared with exact case; a response
            // keeps each occurrence as a further pair.
            abort_parse(st);
            --st->depth;
            return;
        }
        // The list holds names and values alternately, so both appends must succeed. A failure
        // between them would leave a name without its value, hence the abort.
        if (st->text.failed ||
            !pu_str_array_caton(st->arguments, local.data(), static_cast<uint32_t>(local.size())) ||
            !pu_str_array_caton(st->arguments, t ? t : "", n)) {
            abort_parse(st);
        }
    }
    --st->depth;
}

void XMLCALL on_text(void *user, const XML_Char *s, int len) {
    auto *st = static_cast<parse_state *>(user);
    // White space between elements and text outside an argument are dropped here.
    if (st->skip_depth || st->depth != kDepthArgument) return;
    for (int i = 0; i < len; ++i) {
        char c = s[i];
        if (!st->started) {
            if (is_white(c)) continue;
            st->started = true;
        }
        // strchr also finds the terminator of the set, so NUL has to be excluded first.
        if (c != '\0' && strchr(st->condensed, c) != nullptr) {
            st->pending = true;
            continue;
        }
        // The space is written only when another character follows. A run of three condensed
        // characters between "a" and "b" gives "a b", and a run at the end leaves nothing.
        if (st->pending) {
            pu_uchar_array_cato(&st->text, ' ');
            st->pending = false;
        }
        pu_uchar_array_cato(&st->text, static_cast<uint8_t>(c));
    }
    // Tested after each delivered run; a text of exactly PU_SOAP_ARGUMENT_MAX bytes still passes.
    // White space at the end counts, as it is trimmed later.
    if (st->text.used > PU_SOAP_ARGUMENT_MAX) abort_parse(st);
}

// Empties the list first, then lets the callbacks fill it while expat consumes the text. On
// failure the list may still hold the arguments read so far, so callers must go by the result.
pu_bool parse_envelope(pu_param *arguments, const char *text, size_t length, bool response) {
    pu_str_array_truncate(arguments);
    if (text == nullptr) return false;
    // A length that counts the terminator is accepted; NUL is not a legal XML character and would
    // fail the parse.
    if (length > 0 && text[length - 1] == '\0') --length;
    parse_state st{};
    st.parser = pu_xml_expat_create(nullptr, kNsSeparator);
    if (st.parser == nullptr) return false;
    st.arguments = arguments;
    st.response = response;
    st.condensed = pu_xml_parser_config_get_condensed_characters();
    pu_uchar_array_init(&st.text);
    XML_SetUserData(st.parser, &st);
    XML_SetElementHandler(st.parser, on_start, on_end);
    XML_SetCharacterDataHandler(st.parser, on_text);
    bool ok = true;
    size_t pos = 0;
    // The body runs once even for length 0, so expat gets its final call and reports the missing
    // root. A length of 2500 is fed as 1024, 1024 and 452 bytes, with last set on the third.
    do {
        size_t piece = length - pos < kFeedPiece ? length - pos : kFeedPiece;
        // The final flag makes expat reject a document that ends with elements still open.
        bool last = pos + piece == length;
        ok = pu_xml_expat_parse(st.parser, text + pos, static_cast<int>(piece), last) ==
             XML_STATUS_OK;
        pos += piece;
    } while (ok && pos < length);
    ok = ok && !st.aborted;
    pu_array_free(&st.text);
    XML_ParserFree(st.parser);
    return ok;
}

}  // namespace

const char *pu_soap_ns_envelope(void) {
    return kEnvelopeNs;
}
const char *pu_soap_ns_envelope_noslash(void) {
    return kEnvelopeNsNoSlash;
}
const char *pu_soap_ns_encoding(void) {
    return kEncodingNs;
}

// Starts a new message by discarding what text held; the other writers append. The order is this
// one, a request or response start, the arguments, the matching end, then pu_soap_envelope_end.
pu_bool pu_soap_envelope_start(pu_uchar_array *text) {
    pu_array_truncate(text);
    cats(text, "<s:Envelope xmlns:s=\"");
    cats(text, kEnvelopeNs);
    cats(text, "\"\r\ns:encodingStyle=\"");
    cats(text, kEncodingNs);
    return cats(text, "\">\r\n<s:Body>\r\n");
}

// Both names go into the markup as they are, so they must already be valid there. The end call
// needs the same action for the tags to match.
pu_bool pu_soap_envelope_request_start(pu_uchar_array *text, const char *service_type,
                                       const char *action) {
    cats(text, "<u:");
    cats(text, action);
    cats(text, " xmlns:u=\"");
    cats(text, service_type);
    return cats(text, "\">\r\n");
}

pu_bool pu_soap_envelope_request_end(pu_uchar_array *text, const char *action) {
    cats(text, "</u:");
    cats(text, action);
    return cats(text, ">\r\n");
}

// "Play" opens "u:PlayResponse", the suffix that parsing a response looks for.
pu_bool pu_soap_envelope_response_start(pu_uchar_array *text, const char *service_type,
                                        const char *action) {
    cats(text, "<u:");
    cats(text, action);
    cats(text, "Response xmlns:u=\"");
    cats(text, service_type);
    return cats(text, "\">\r\n");
}

pu_bool pu_soap_envelope_response_end(pu_uchar_array *text, const char *action) {
    cats(text, "</u:");
    cats(text, action);
    return cats(text, "Response>\r\n");
}

pu_bool pu_soap_envelope_end(pu_uchar_array *text) {
    return cats(text, "</s:Body>\r\n</s:Envelope>\r\n");
}

pu_bool pu_soap_envelope_parse_request(pu_param *arguments, const char *text, size_t length) {
    return parse_envelope(arguments, text, length, false);
}

pu_bool pu_soap_envelope_parse_response(pu_param *arguments, const char *text, size_t length) {
    return parse_envelope(arguments, text, length, true);
}

const char *pu_soap_param_array_get_value(const pu_param *arguments, const char *name) {
    return pu_param_get_value_by_name(arguments, name);
}

uint32_t pu_soap_param_array_get_length(const pu_param *arguments) {
    return pu_param_length(arguments);
}

// Needed before the first parse or free, because both release whatever copy holds.
void pu_soapaction_init(pu_soapaction *action) {
    action->service_type = nullptr;
    action->action_name = nullptr;
    action->copy = nullptr;
}

// service_type and action_name point into copy, so all three are reset together.
void pu_soapaction_free(pu_soapaction *action) {
    pu_alloc_free(action->copy);
    pu_soapaction_init(action);
}

// Splits one private copy in place, so both results last until the next parse or free. The old
// copy is released first: value must not point into it, and a refused value leaves no earlier
// result behind.
pu_bool pu_soapaction_parse(pu_soapaction *action, const char *value) {
    pu_soapaction_free(action);
    if (value == nullptr) return false;
    std::string_view v(value);
    // The quotes must be the very first and last characters, with at least one character between
    // them.
    if (v.size() <= 2 || v.front() != '"' || v.back() != '"') return false;
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.find('"') != inner.npos) return false;
    char *copy = static_cast<char *>(pu_alloc(inner.size() + 1));
    if (copy == nullptr) return false;
    memcpy(copy, inner.data(), inner.size());
    copy[inner.size()] = '\0';
    action->copy = copy;
    action->service_type = copy;
    // The first "#" splits: for urn:a#Play the index is 5, copy[5] becomes NUL and the action name
    // starts at copy + 6. Later "#" characters stay in the action name.
    size_t hash = inner.find('#');
    if (hash == inner.npos) {
        // Without "#" the action name points at the terminator, so it is empty and not null.
        action->action_name = copy + inner.size();
    } else {
        copy[hash] = '\0';
        action->action_name = copy + hash + 1;
    }
    // An inner text such as #Play gives false for its empty service type, yet copy stays held
    // until the next parse or free.
    return *action->service_type != '\0';
}
