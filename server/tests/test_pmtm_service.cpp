// The X_MediaTransportManager service: the GetStatus codec, the counters behind the status,
// and the service's answers over the stack's real SOAP on loopback (status bits, faults 401
// and 402, the conditional and ranged requests, QueryStateVariable, SUBSCRIBE).
#include <gtest/gtest.h>

#include <string>

#include "server/services/pmtm_action.h"
#include "server/services/pmtm_service.h"
#include "server/tests/mtm_device.h"
#include "util/pu_str.h"

namespace {

// The response flag adds "Response" to both the opening and the closing tag, as SOAP answers need.
// The arguments are inserted as markup without escaping.
std::string envelope(const char *action, const std::string &arguments, bool response = false) {
    return std::string(
               "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
               "<u:") +
           action + (response ? "Response" : "") + " xmlns:u=\"" + pmtm_urn(1) + "\">" + arguments +
           "</u:" + action + (response ? "Response" : "") + "></s:Body></s:Envelope>";
}

TEST(PmtmAction, Codec) {
    EXPECT_STREQ(pmtm_urn(1), "urn:schemas-harlok-com:service:X_MediaTransportManager:1");
    // Version 1 is the only one tested as known; for 2 there is no URN, and building a request for
    // it fails below.
    EXPECT_EQ(pmtm_urn(2), nullptr);
    EXPECT_STREQ(pmtm_action_name_get_status(), "GetStatus");
    EXPECT_STREQ(pmtm_state_variable_name_a_arg_type_status(), "A_ARG_TYPE_Status");
    EXPECT_STREQ(pmtm_service_interface_name_notify_status(), "pmtm_service_notify_status");

    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_param params;
    // A pu_param is set up and freed as a string array, and one of them serves all the parse
    // calls.
    pu_str_array_init(&params);
    ASSERT_TRUE(pmtm_make_get_status(&body, 1));
    EXPECT_TRUE(pmtm_parse_get_status(static_cast<const char *>(body.data), body.used, &params));
    EXPECT_FALSE(pmtm_make_get_status(&body, 2));
    // Both ends of the 16-bit range make the round trip. The output starts at 1, which is not in
    // the list, so a parser that never wrote it would be noticed.
    for (int16_t v : {int16_t(0), int16_t(5), int16_t(7), int16_t(-32768), int16_t(32767)}) {
        ASSERT_TRUE(pmtm_make_get_status_response(&body, 1, v));
        int16_t out = 1;
        ASSERT_TRUE(pmtm_parse_get_status_response(static_cast<const char *>(body.data), body.used,
                                                   &params, &out));
        EXPECT_EQ(out, v);
    }
    // Extra arguments in a request are accepted.
    const std::string extra = envelope("GetStatus", "<Foo>1</Foo>");
    EXPECT_TRUE(pmtm_parse_get_status(extra.data(), extra.size(), &params));
    // The length 11 covers the whole text, which stops inside the start tag and so is not XML.
    EXPECT_FALSE(pmtm_parse_get_status("<s:Envelope", 11, &params));

    // Values must fit 16 bits: 32768 and -32769 are each one step outside. Trailing characters, an
    // empty element and a missing Status are refused too, instead of being read as 4 or 0.
    struct {
        const char *status;
        bool ok;
    } responses[] = {{"<Status>4</Status>", true},      {"<Status>-1</Status>", true},
                     {"<Status>32768</Status>", false}, {"<Status>-32769</Status>", false},
                     {"<Status>4x</Status>", false},    {"<Status></Status>", false},
                     {"<Other>4</Other>", false}};
    for (const auto &r : responses) {
        const std::string text = envelope("GetStatus", r.status, true);
        int16_t out = 0;
        EXPECT_EQ(pmtm_parse_get_status_response(text.data(), text.size(), &params, &out), r.ok)
            << r.status;
    }
    pu_str_array_free(&params);
    pu_array_free(&body);
}

TEST(PmtmService, NotifyStatus) {
    pupnp_query_interface qi = pmtm_service_get_query_interface();
    // The functions are looked up by name and arrive as a generic pointer, so each cast has to
    // match the signature that belongs to the name.
    auto init = reinterpret_cast<pupnp_dvc_service_step_function>(
        pupnp_query_interface_get(qi, pupnp_dvc_service_interface_name_init()));
    auto release = reinterpret_cast<pupnp_dvc_service_free_function>(
        pupnp_query_interface_get(qi, pupnp_dvc_service_interface_name_free()));
    auto notify = reinterpret_cast<pmtm_service_notify_status_function>(
        pupnp_query_interface_get(qi, pmtm_service_interface_name_notify_status()));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(notify, nullptr);
    // An interface that the service does not offer gives null, which callers can test for.
    EXPECT_EQ(pupnp_query_interface_get(qi, "pupnp_dvc_service_http"), nullptr);
    // The instance starts zeroed, and init must run before the first notification; release ends
    // its use.
    pupnp_dvc_service_instance instance{};
    ASSERT_TRUE(init(&instance));
    // A kind is a number in its own right and not a bit of the status: 4 is refused here, although
    // the status can contain that bit.
    for (int kind : {0, 4, -1}) {
        EXPECT_FALSE(notify(&instance, kind, true)) << kind;
    }
    EXPECT_TRUE(notify(&instance, PMTM_KIND_STREAMING, true));
    EXPECT_TRUE(notify(&instance, PMTM_KIND_STREAMING, false));
    EXPECT_FALSE(notify(nullptr, PMTM_KIND_STREAMING, true));
    release(&instance);
}

class PmtmSoap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dev.ok()); }
    // The body travels through a file with --data-binary, so curl sends it byte for byte. The
    // action goes into the SOAPACTION header separately from the body, and headers holds raw curl
    // options that the caller must quote.
    pupnp_test::http_answer post(const std::string &action, const std::string &body,
                                 const std::string &headers = "") {
        pupnp_test::write(dev.dir(), "req.xml", body);
        return pupnp_test::curl(
            dev.dir(), "-X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: \"" +
                           std::string(pmtm_urn(1)) + "#" + action + "\"' --data-binary @'" +
                           dev.dir().file("req.xml") + "' " + headers + " '" +
                           dev.url(pu_mtm_test::kMtmControl) + "'");
    }
    std::string fault_code(const std::string &body) {
        const size_t at = body.find("<errorCode>");
        // The tag is 11 characters long and UPnP error codes have three digits. A body without a
        // fault gives an empty string.
        return at == std::string::npos ? "" : body.substr(at + 11, 3);
    }
    // The checks are EXPECT and not ASSERT, because ASSERT cannot be used in a function that
    // returns a value. If parsing fails, the caller may see the initial -1.
    int16_t status() {
        const pupnp_test::http_answer a = post("GetStatus", envelope("GetStatus", ""));
        EXPECT_EQ(a.status, 200);
        pu_param params;
        pu_str_array_init(&params);
        int16_t value = -1;
        EXPECT_TRUE(pmtm_parse_get_status_response(a.body.data(), a.body.size(), &params, &value));
        pu_str_array_free(&params);
        return value;
    }
    // This is the running device's own instance, so notifications given to it change the status
    // that the SOAP answers report.
    pupnp_dvc_service_instance *service() { return dev.manager()->notifier_context; }
    pu_mtm_test::device dev;
};

TEST_F(PmtmSoap, StatusBits) {
    EXPECT_EQ(status(), 0);
    ASSERT_TRUE(pmtm_service_notify_status(service(), PMTM_KIND_STREAMING, true));
    ASSERT_TRUE(pmtm_service_notify_status(service(), PMTM_KIND_DTCP_MOVE, true));
    // Streaming and the DTCP move together give 5; the upload started next adds 2 and makes 7.
    EXPECT_EQ(status(), 5);
    ASSERT_TRUE(pmtm_service_notify_status(service(), PMTM_KIND_UPLOAD, true));
    ASSERT_TRUE(pmtm_service_notify_status(service(), PMTM_KIND_STREAMING, true));
    // Streaming has been started twice and ended once, so its bit must stay set. The service
    // counts starts and does not just keep a flag.
    ASSERT_TRUE(pmtm_service_notify_status(service(), PMTM_KIND_STREAMING, false));
    EXPECT_EQ(status(), 7);
    // One more end for each kind brings every count to zero, streaming with 2 - 1 - 1, and the
    // status returns to 0.
    for (int kind : {PMTM_KIND_STREAMING, PMTM_KIND_UPLOAD, PMTM_KIND_DTCP_MOVE}) {
        ASSERT_TRUE(pmtm_service_notify_status(service(), kind, false));
    }
    EXPECT_FALSE(pmtm_service_notify_status(service(), PMTM_KIND_NONE, true));
    EXPECT_EQ(status(), 0);
    // Extra arguments still succeed.
    const pupnp_test::http_answer extra = post("GetStatus", envelope("GetStatus", "<X>1</X>"));
    EXPECT_EQ(extra.status, 200);
    EXPECT_NE(extra.body.find("<Status>0</Status>"), std::string::npos) << extra.body;
}

TEST_F(PmtmSoap, Refusals) {
    // The request is well formed, so the unknown action name is what brings fault 401.
    pupnp_test::http_answer a = post("GetOther", envelope("GetOther", ""));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(fault_code(a.body), "401");
    EXPECT_NE(a.body.find("<errorDescription>Error</errorDescription>"), std::string::npos);
    // Here the action is known but the body is never closed, which counts as invalid arguments,
    // 402, and not as a plain HTTP error.
    a = post("GetStatus", "<s:Envelope>");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(fault_code(a.body), "402");

    // These requests are valid apart from one header. The refusal is a plain HTTP status without a
    // SOAP body: 406 for a range and 412 for any of the conditions listed.
    struct {
        const char *header;
        int status;
    } plain[] = {{"Range: bytes=0-", 406},
                 {"If-Match: \"x\"", 412},
                 {"If-None-Match: \"x\"", 412},
                 {"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT", 412}};
    for (const auto &p : plain) {
        a = post("GetStatus", envelope("GetStatus", ""), std::string("-H '") + p.header + "'");
        EXPECT_EQ(a.status, p.status) << p.header;
        EXPECT_EQ(a.body.find("Envelope"), std::string::npos) << p.header;
    }

    // No state variable can be queried; an unreadable query is a bad request.
    const std::string query =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:QueryStateVariable xmlns:u=\"urn:schemas-upnp-org:control-1-0\"><u:varName>"
        "A_ARG_TYPE_Status</u:varName></u:QueryStateVariable></s:Body></s:Envelope>";
    pupnp_test::write(dev.dir(), "query.xml", query);
    // The helper post cannot be used here, because the SOAPACTION of a state query names the UPnP
    // control URN and not that of the service.
    auto query_post = [&](const std::string &file, const std::string &headers = "") {
        return pupnp_test::curl(
            dev.dir(),
            "-X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: "
            "\"urn:schemas-upnp-org:control-1-0#QueryStateVariable\"' --data-binary @'" +
                file + "' " + headers + " '" + dev.url(pu_mtm_test::kMtmControl) + "'");
    };
    a = query_post(dev.dir().file("query.xml"));
    EXPECT_EQ(a.status, 500);
    // The queried name is one the service's codec knows, and the answer is still a fault.
    EXPECT_EQ(fault_code(a.body), "402");
    a = query_post(dev.dir().file("query.xml"), "-H 'Range: bytes=0-'");
    // The same query without the range gave 500, so the range is refused before the query is
    // answered.
    EXPECT_EQ(a.status, 406);
    pupnp_test::write(dev.dir(), "bad.xml", "<s:Envelope");
    a = query_post(dev.dir().file("bad.xml"));
    // An unreadable query ends in 400, unlike the unreadable action above, which gets a SOAP fault
    // with 500.
    EXPECT_EQ(a.status, 400);

    // GENA subscriptions are refused.
    a = pupnp_test::curl(dev.dir(),
                         "-X SUBSCRIBE -H 'CALLBACK: <http://127.0.0.1:9/>' -H "
                         "'NT: upnp:event' -H 'TIMEOUT: Second-300' '" +
                             dev.url(pu_mtm_test::kMtmEvent) + "'");
    // Any error status will do. The missing SID confirms that no subscription was handed out.
    EXPECT_GE(a.status, 400);
    EXPECT_EQ(a.header("SID"), "");
}

}  // namespace
