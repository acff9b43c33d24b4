// UPnP SOAP utilities: the fault body (line by line, and as XML that xmllint reads), the
// SOAPACTION header with its length limit, the QueryStateVariable request and answer, and the
// asynchronous-request manager's ids and removals.
#include <gtest/gtest.h>

#include <string>

#include "testing/pu_test_support.h"
#include "upnp/pupnp_asyncsvcmgr.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"

namespace {

// Builds UPnP control messages and headers and checks them as exact text, through xmllint as an
// outside reader, or by reading them back with the library's own parsers. Small holders own the
// byte arrays, header lists and parameter lists, so a failed ASSERT, which leaves the test at
// once, still frees them. The later tests drive the manager of pending asynchronous requests.
// There a release callback raises a global counter, which the tests set to zero first, so they can
// tell how many requests have been let go.
std::string text_of(const pu_uchar_array &a) {
    return std::string(static_cast<const char *>(a.data), a.used);
}

// Owns its array from construction to destruction. Pass it by reference, because the destructor
// frees the storage.
struct byte_buffer {
    pu_uchar_array a;
    byte_buffer() { pu_uchar_array_init(&a); }
    ~byte_buffer() { pu_array_free(&a); }
    std::string str() const { return text_of(a); }
};

struct header_list {
    pu_str_array h;
    header_list() { pu_str_array_init(&h); }
    ~header_list() { pu_str_array_free(&h); }
    uint32_t count() const { return pu_array_count(&h.list); }
    std::string line(uint32_t i) const { return pu_str_array_get_pos(&h, i); }
};

struct param_list {
    pu_param p;
    param_list() { pu_str_array_init(&p); }
    ~param_list() { pu_str_array_free(&p); }
};

// Runs xmllint's XPath on the text; the status is in *status.
std::string xpath(const pu_testing::scratch_dir &dir, const std::string &xml,
                  const std::string &expr, int *status) {
    std::string file = dir.file("fault.xml");
    // The file name is fixed, so a second query in the same scratch directory overwrites the first
    // file; the file is needed just for the length of one call.
    pu_testing::write_file(file, xml);
    // The expression sits in single quotes on the shell's command line, so it must quote its own
    // strings with double quotes. Error output is folded into the result, which lets a failed
    // status be reported with xmllint's message, and the newline xmllint appends is stripped so
    // that results compare exactly.
    std::string out =
        pu_testing::run_command("xmllint --xpath '" + expr + "' '" + file + "' 2>&1", status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(PupnpSoapFault, BodyIsWrittenLineByLine) {
    byte_buffer b;
    // The description holds the characters that would break the XML if they were copied as they
    // are: < and & and the double quote must come out as entities.
    ASSERT_TRUE(pupnp_soap_make_error_response(&b.a, "402", "a < b & \"c\""));
    byte_buffer start;
    // The envelope's opening comes from the library's own writer, so this test fixes the text of
    // the fault and of the closing tags but not that of the opening.
    pu_soap_envelope_start(&start.a);
    std::string expected = start.str() +
                           "<s:Fault>\r\n"
                           "<faultcode>s:Client</faultcode>\r\n"
                           "<faultstring>UPnPError</faultstring>\r\n"
                           "<detail>\r\n"
                           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n"
                           "<errorCode>402</errorCode>\r\n"
                           "<errorDescription>a &lt; b &amp; &quot;c&quot;</errorDescription>\r\n"
                           "</UPnPError>\r\n"
                           "</detail>\r\n"
                           "</s:Fault>\r\n"
                           "</s:Body>\r\n"
                           "</s:Envelope>\r\n";
    EXPECT_EQ(b.str(), expected);
}

TEST(PupnpSoapFault, XmllintReadsCodeAndDefaultDescription) {
    pu_testing::scratch_dir dir;
    byte_buffer b;
    // Text already in the buffer must be gone afterwards. If the writer appended, the document
    // would begin with stray words and xmllint would refuse it.
    pu_uchar_array_cats(&b.a, "left over");
    ASSERT_TRUE(
        pupnp_soap_make_error_response(&b.a, pupnp_soap_error_code_invalid_action(), nullptr));
    int status = -1;
    // The query matches by local name and namespace because no prefixes are bound on xmllint's
    // command line. XPath's string() gives an empty string for a missing node, so the comparison
    // with 401 is what proves that the element is there.
    std::string code = xpath(dir, b.str(),
                             "string(//*[local-name()=\"UPnPError\" and "
                             "namespace-uri()=\"urn:schemas-upnp-org:control-1-0\"]/*[local-name()"
                             "=\"errorCode\"])",
                             &status);
    ASSERT_EQ(status, 0) << code;
    EXPECT_EQ(code, "401");
    std::string description =
        xpath(dir, b.str(), "string(//*[local-name()=\"errorDescription\"])", &status);
    // The null description passed above is replaced by this default text, which keeps the element
    // from being empty.
    EXPECT_EQ(description, "Error");
    // In XPath 1.0 a name without a prefix matches elements in no namespace, so the last step also
    // proves that faultcode is not in the envelope's namespace.
    std::string fault =
        xpath(dir, b.str(),
              "string(/*[local-name()=\"Envelope\" and namespace-uri()=\"http://"
              "schemas.xmlsoap.org/soap/envelope/\"]/*/*[local-name()=\"Fault\"]/faultcode)",
              &status);
    EXPECT_EQ(fault, "s:Client");
}

TEST(PupnpSoapFault, ErrorCodes) {
    // Pairs each getter with the text it must return, since the codes go into the message as
    // strings and not as numbers.
    const struct {
        const char *(*getter)(void);
        const char *code;
    } cases[] = {
        {pupnp_soap_error_code_invalid_action, "401"},
        {pupnp_soap_error_code_invalid_args, "402"},
        {pupnp_soap_error_code_invalid_var, "404"},
        {pupnp_soap_error_code_action_failed, "501"},
        {pupnp_soap_error_code_argument_value_invalid, "600"},
        {pupnp_soap_error_code_argument_value_out_of_range, "601"},
        {pupnp_soap_error_code_optional_action_not_implemented, "602"},
        {pupnp_soap_error_code_out_of_memory, "603"},
        {pupnp_soap_error_code_human_intervention_required, "604"},
        {pupnp_soap_error_code_string_argument_too_long, "605"},
        {pupnp_soap_error_code_action_not_authorized, "606"},
        {pupnp_soap_error_code_signature_failure, "607"},
        {pupnp_soap_error_code_signature_missing, "608"},
        {pupnp_soap_error_code_not_encrypted, "609"},
        {pupnp_soap_error_code_invalid_sequence, "610"},
        {pupnp_soap_error_code_invalid_control_url, "611"},
        {pupnp_soap_error_code_no_such_session, "612"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.getter(), c.code);
}

TEST(PupnpSoapHeader, SoapactionReplacesEveryLineAndIsQuoted) {
    header_list h;
    pu_http_header_set_str(&h.h, "SOAPACTION", "\"old#One\"", false);
    pu_http_header_set_str(&h.h, "Host", "x", false);
    // The same header in other letter case: header names compare without regard to case, so this
    // line has to go as well.
    pu_http_header_set_str(&h.h, "soapaction", "\"old#Two\"", false);
    ASSERT_TRUE(pupnp_soap_header_set_soapaction(
        &h.h, "urn:schemas-upnp-org:service:ContentDirectory:1", "Browse"));
    // Of the two old lines none is left: Host has moved up to place 0 and the new line stands at
    // the end.
    ASSERT_EQ(h.count(), 2u);
    EXPECT_EQ(h.line(0), "Host: x");
    EXPECT_EQ(h.line(1), "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    pu_soapaction parsed;
    pu_soapaction_init(&parsed);
    // Reads the quoted value back through the parser, which has to split it at the # into service
    // type and action.
    ASSERT_TRUE(pu_soapaction_parse(&parsed, pu_http_header_get_value2(&h.h, "SOAPACTION")));
    EXPECT_STREQ(parsed.action_name, "Browse");
    pu_soapaction_free(&parsed);
}

TEST(PupnpSoapHeader, SoapactionLineLimit) {
    // "SOAPACTION" (10) + ": " (2) + type + action + 4 may be 2048 at most.
    std::string action = "A";
    // With a one-character action the type may have 2048 - 10 - 2 - 4 - 1 = 2031 characters, which
    // brings the sum to exactly 2048.
    std::string fits(2048 - 10 - 2 - 4 - action.size(), 't');
    header_list h;
    EXPECT_TRUE(pupnp_soap_header_set_soapaction(&h.h, fits.c_str(), action.c_str()));
    header_list h2;
    // One more character makes 2049, and the refusal must leave the header list as it was, here
    // empty.
    EXPECT_FALSE(pupnp_soap_header_set_soapaction(&h2.h, (fits + "t").c_str(), action.c_str()));
    EXPECT_EQ(h2.count(), 0u);
    // A line break inside the type would end the header line and begin another one, so such a type
    // is refused whatever its length.
    EXPECT_FALSE(pupnp_soap_header_set_soapaction(&h2.h, "urn:a\r\nX: y", "B"));
}

TEST(PupnpSoapHeader, ContentTypeAndUserAgentReplace) {
    header_list h;
    ASSERT_TRUE(pupnp_soap_header_set_content_type(&h.h));
    // Setting the same header again must replace it; with appending, the list would hold four
    // lines instead of two.
    ASSERT_TRUE(pupnp_soap_header_set_content_type(&h.h));
    ASSERT_TRUE(pupnp_soap_header_set_user_agent(&h.h, "a/1"));
    ASSERT_TRUE(pupnp_soap_header_set_user_agent(&h.h, "b/2"));
    ASSERT_EQ(h.count(), 2u);
    EXPECT_EQ(h.line(0), "Content-Type: text/xml; charset=\"utf-8\"");
    EXPECT_EQ(h.line(1), "User-Agent: b/2");
}

TEST(PupnpSoapQuery, RequestParsesBackAndResponseNeedsReturn) {
    EXPECT_STREQ(pupnp_soap_soapaction_fragment_query_state_variable(), "QueryStateVariable");
    byte_buffer b;
    // The variable name contains markup, so the round trip works out only if the writer escapes it
    // and the parser turns the entities back.
    ASSERT_TRUE(pupnp_soap_make_query_request(&b.a, "Volume<&>"));
    EXPECT_NE(b.str().find("<u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"),
              std::string::npos);
    param_list args;
    ASSERT_TRUE(
        pu_soap_envelope_parse_request(&args.p, static_cast<const char *>(b.a.data), b.a.used));
    EXPECT_STREQ(pu_soap_param_array_get_value(&args.p, "varName"), "Volume<&>");

    byte_buffer answer;
    // The answer is put together in document order: envelope, response element, the return value,
    // then the two closing parts.
    pu_soap_envelope_start(&answer.a);
    pu_soap_envelope_response_start(&answer.a, PUPNP_SOAP_NS_CONTROL, "QueryStateVariable");
    pu_uchar_array_cats(&answer.a, "<return>17</return>\r\n");
    pu_soap_envelope_response_end(&answer.a, "QueryStateVariable");
    pu_soap_envelope_end(&answer.a);
    const char *value = nullptr;
    ASSERT_TRUE(pupnp_soap_parse_query_response(static_cast<const char *>(answer.a.data),
                                                answer.a.used, &args.p, &value));
    EXPECT_STREQ(value, "17");

    byte_buffer fault;
    pupnp_soap_make_error_response(&fault.a, "404", nullptr);
    // Cleared so that the 17 read from the answer above cannot be taken for a result of the fault.
    value = nullptr;
    EXPECT_FALSE(pupnp_soap_parse_query_response(static_cast<const char *>(fault.a.data),
                                                 fault.a.used, &args.p, &value));
    EXPECT_EQ(value, nullptr);
}

TEST(PupnpSoapBoolean, Format) {
    EXPECT_STREQ(pupnp_boolean_fmt(true), "1");
    EXPECT_STREQ(pupnp_boolean_fmt(false), "0");
}

// --- The asynchronous-request manager -----------------------------------------------------------

int g_released = 0;
// The manager calls this when it lets go of a request. It deletes an int, so the request stored in
// add() has to be allocated as one.
void count_release(void *request) {
    ++g_released;
    delete static_cast<int *>(request);
}

struct manager {
    pupnp_asyncsvcmgr m;
    manager() { pupnp_asyncsvcmgr_init(&m, nullptr); }
    ~manager() { pupnp_asyncsvcmgr_free(&m); }
    // Registers a request with a fresh context; its id.
    uint32_t add() {
        pupnp_asyncsvcmgr_info info;
        pupnp_asyncsvcmgr_info_init(&info, count_release);
        info.context = pupnp_dvc_context_create();
        uint32_t id = 0;
        // EXPECT is used here because the ASSERT macros return without a value and do not compile
        // in a function that returns an id. Generating the id does not yet make it pending; that
        // takes the call to set below.
        EXPECT_TRUE(pupnp_asyncsvcmgr_generate_id(&m, &id));
        // The id is handed over through the context. The id field of info is not assigned in this
        // function, so the check after set shows that set filled it in.
        info.context->request_id = id;
        info.request = new int(0);
        EXPECT_TRUE(pupnp_asyncsvcmgr_set(&m, &info));
        EXPECT_EQ(info.id, id);
        return id;
    }
};

TEST(PupnpAsyncsvcmgr, IdsCountFromOneAndSkipPendingOnesWhenWrapping) {
    g_released = 0;
    {
        // The inner scope ends the manager's life before the last count is read.
        manager mgr;
        uint32_t a = mgr.add();
        uint32_t b = mgr.add();
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 2u);
        // Moves the counter close to its end, so that the next id is UINT32_MAX and the one after
        // it has to wrap.
        mgr.m.last_id = UINT32_MAX - 1;
        uint32_t c = mgr.add();
        EXPECT_EQ(c, UINT32_MAX);
        uint32_t next = 0;
        ASSERT_TRUE(pupnp_asyncsvcmgr_generate_id(&mgr.m, &next));
        EXPECT_EQ(next, 3u);  // 0 is skipped, 1 and 2 are pending
        EXPECT_TRUE(pupnp_asyncsvcmgr_contains(&mgr.m, b));
        EXPECT_TRUE(pupnp_asyncsvcmgr_remove(&mgr.m, b));
        EXPECT_FALSE(pupnp_asyncsvcmgr_contains(&mgr.m, b));
        // Removing the same id again fails and releases nothing, so the counter stays at 1. The
        // ids 1 and UINT32_MAX are still pending and bring it to 3 when the manager goes.
        EXPECT_FALSE(pupnp_asyncsvcmgr_remove(&mgr.m, b));
        EXPECT_EQ(g_released, 1);
    }
    EXPECT_EQ(g_released, 3);  // freeing the manager releases the pending ones
}

TEST(PupnpAsyncsvcmgr, InfoArrayRemovals) {
    g_released = 0;
    manager mgr;
    for (int i = 0; i < 4; ++i) mgr.add();
    // Four entries with ids 1 to 4 lie at positions 0 to 3. Truncating to a length above the count
    // is refused rather than taken as nothing to do.
    EXPECT_FALSE(pupnp_asyncsvcmgr_info_array_truncate_length_object(&mgr.m.pending, 5));
    EXPECT_EQ(pupnp_asyncsvcmgr_info_array_find_id(&mgr.m.pending, 3), 2u);
    // An unknown id gives the count, one past the last position, so callers must compare the
    // result with the count before they use it as an index.
    EXPECT_EQ(pupnp_asyncsvcmgr_info_array_find_id(&mgr.m.pending, 9), 4u);
    EXPECT_TRUE(pupnp_asyncsvcmgr_info_array_remove_object(&mgr.m.pending, 0));
    EXPECT_EQ(g_released, 1);
    // Three entries are left after the removal, so cutting to one releases two more, 1 + 2 = 3 in
    // all.
    EXPECT_TRUE(pupnp_asyncsvcmgr_info_array_truncate_length_object(&mgr.m.pending, 1));
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(pu_array_count(&mgr.m.pending), 1u);
    EXPECT_FALSE(pupnp_asyncsvcmgr_info_array_remove_object(&mgr.m.pending, 1));
}

}  // namespace
