// The X_DeviceConfiguration service on loopback: its codecs, GetFriendlyName for any client,
// SetFriendlyName only from the box (127.0.0.2 stands for a client on the network), the default
// name for an empty one, the description file left alone when nothing changes, and the refused
// requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "server/tests/acs_test_device.h"

namespace {

using namespace pacs_test;

// Checks the service from both ends: the codecs alone, then a running device that gets real HTTP
// requests on loopback. Each service test calls start() first, since set() and get() post through
// the device it creates. Extra curl options passed to them change the source address or add
// headers. The results are judged by HTTP status, by SOAP fault code, and by what the description
// file in the scratch directory holds.
constexpr const char *kNetworkSource = "--interface 127.0.0.2";

TEST(XdcsAction, RequestsAndResponsesRoundTrip) {
    EXPECT_STREQ(xdcs_urn(1), "urn:schemas-harlok-com:service:X_DeviceConfiguration:1");
    // Version 1 alone is tested as having a service type. Without one there is no request to
    // build, so the maker for version 2 fails at the end of this test.
    EXPECT_EQ(xdcs_urn(2), nullptr);
    EXPECT_STREQ(xdcs_state_variable_name_friendly_name(), "A_ARG_TYPE_FriendlyName");
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_param params;
    pu_str_array_init(&params);
    const char *name = nullptr;
    // The name has characters that XML must escape, so it comes back whole only if making and
    // parsing agree on the escaping.
    ASSERT_TRUE(xdcs_make_set_friendly_name(&body, 1, "Den & <Kitchen>"));
    ASSERT_TRUE(xdcs_parse_set_friendly_name(static_cast<const char *>(body.data), body.used,
                                             &params, &name));
    EXPECT_STREQ(name, "Den & <Kitchen>");
    ASSERT_TRUE(xdcs_make_get_friendly_name_response(&body, 1, "Box \"1\""));
    ASSERT_TRUE(xdcs_parse_get_friendly_name_response(static_cast<const char *>(body.data),
                                                      body.used, &params, &name));
    EXPECT_STREQ(name, "Box \"1\"");
    // A SetFriendlyName without its argument, a response without FriendlyName.
    ASSERT_TRUE(xdcs_make_get_friendly_name(&body, 1));
    EXPECT_TRUE(
        xdcs_parse_get_friendly_name(static_cast<const char *>(body.data), body.used, &params));
    // The same body that just parsed as GetFriendlyName has no name argument, so it cannot pass as
    // SetFriendlyName.
    EXPECT_FALSE(xdcs_parse_set_friendly_name(static_cast<const char *>(body.data), body.used,
                                              &params, &name));
    ASSERT_TRUE(xdcs_make_set_friendly_name_response(&body, 1));
    EXPECT_TRUE(xdcs_parse_set_friendly_name_response(static_cast<const char *>(body.data),
                                                      body.used, &params));
    EXPECT_FALSE(xdcs_parse_get_friendly_name_response(static_cast<const char *>(body.data),
                                                       body.used, &params, &name));
    EXPECT_FALSE(xdcs_make_get_friendly_name(&body, 2));
    pu_str_array_free(&params);
    pu_array_free(&body);
}

class XdcsService : public ::testing::Test {
protected:
    // Takes the service parameters as text; an empty string means that no default friendly name is
    // configured.
    void start(const std::string &params) {
        dev_ = std::make_unique<device>(dir_.path(), "127.0.0.1", "", params, false);
        ASSERT_TRUE(dev_->ok());
    }
    pupnp_test::http_answer set(const std::string &name, const std::string &extra = "") {
        return dev_->post(kDcsControl, xdcs_urn(1), xdcs_action_name_set_friendly_name(),
                          text(xdcs_make_set_friendly_name, name.c_str()), "", extra);
    }
    // The friendly name as GetFriendlyName answers it; "" on failure.
    std::string get(const std::string &extra = "") {
        // Failure and an empty name both come back as "", so tests that care about the reason look
        // at the answer from set() or post().
        pupnp_test::http_answer a =
            dev_->post(kDcsControl, xdcs_urn(1), xdcs_action_name_get_friendly_name(),
                       text(xdcs_make_get_friendly_name), "", extra);
        if (a.status != 200) return "";
        pu_param params;
        pu_str_array_init(&params);
        const char *name = nullptr;
        std::string out;
        // The name is copied into a string of its own before the parameter list is freed.
        if (xdcs_parse_get_friendly_name_response(a.body.data(), a.body.size(), &params, &name))
            out = name;
        pu_str_array_free(&params);
        return out;
    }
    // Runs one of the xdcs_make functions for version 1 and returns the body as a string, whatever
    // further arguments the function takes. A failed make gives "", which the device then gets as
    // an empty request.
    template <typename F, typename... A>
    static std::string text(F make, A... arguments) {
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        std::string out = make(&body, 1, arguments...) ? pu_uchar_array_str(&body) : "";
        pu_array_free(&body);
        return out;
    }
    // A file that is replaced gets another inode, while one left alone keeps its own, even if both
    // hold the same text. Zero means that the file could not be read.
    ino_t description_inode() const {
        struct stat st {};
        return stat(dir_.file("desc.xml").c_str(), &st) == 0 ? st.st_ino : 0;
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<device> dev_;
};

TEST_F(XdcsService, AnyClientReadsOnlyTheBoxChanges) {
    start(param("default_friendly_name", "Media Box"));
    // The configured default does not replace the name already in the description; it counts only
    // when an empty name is set.
    EXPECT_EQ(get(), "Box");
    EXPECT_EQ(get(kNetworkSource), "Box");

    pupnp_test::http_answer refused = set("Intruder", kNetworkSource);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(fault_code(refused.body), "401");
    EXPECT_EQ(get(), "Box");

    EXPECT_EQ(set("Den & <Kitchen>").status, 200);
    EXPECT_EQ(get(kNetworkSource), "Den & <Kitchen>");
    // The name stands escaped in the file, yet GetFriendlyName returned it in plain form above.
    EXPECT_NE(pu_testing::read_file(dir_.file("desc.xml"))
                  .find("<friendlyName>Den &amp; &lt;Kitchen&gt;</friendlyName>"),
              std::string::npos);

    // The current name again leaves the description file as it is.
    const ino_t before = description_inode();
    EXPECT_EQ(set("Den & <Kitchen>").status, 200);
    EXPECT_EQ(description_inode(), before);

    // An empty name stands for the default.
    EXPECT_EQ(set("").status, 200);
    EXPECT_EQ(get(), "Media Box");
}

// With no default to fall back on, an empty name is an error: status 500 with code 501, and the
// old name stays.
TEST_F(XdcsService, EmptyNameWithoutDefaultFails) {
    start("");
    pupnp_test::http_answer a = set("");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(fault_code(a.body), "501");
    EXPECT_EQ(get(), "Box");
}

TEST_F(XdcsService, RefusedRequests) {
    start("");
    struct row {
        const char *what;
        const char *action;
        std::string body;
        std::string extra;
        int status;
        const char *code;
    };
    // This body is valid for GetFriendlyName, so in the rows that use it the action name or the
    // extra header causes the refusal.
    const std::string get_body = text(xdcs_make_get_friendly_name);
    // Faults in the action come as status 500 with a SOAP code. Refused headers end in a plain 412
    // or 406 without a SOAP fault, hence the empty code.
    const row rows[] = {
        {"unknown action", "Rename", get_body, "", 500, "401"},
        {"unknown action from another host", "Rename", get_body, kNetworkSource, 500, "401"},
        {"SetFriendlyName without its argument", "SetFriendlyName", get_body, "", 500, "402"},
        {"GetFriendlyName that does not parse", "GetFriendlyName", "<x", "", 500, "402"},
        {"If-Match", "GetFriendlyName", get_body, "-H 'If-Match: \"a\"'", 412, ""},
        {"If-Unmodified-Since", "GetFriendlyName", get_body,
         "-H 'If-Unmodified-Since: Sat, 29 Oct 1994 19:43:31 GMT'", 412, ""},
        {"Range", "GetFriendlyName", get_body, "-H 'Range: bytes=0-1'", 406, ""},
    };
    for (const row &r : rows) {
        pupnp_test::http_answer a =
            dev_->post(kDcsControl, xdcs_urn(1), r.action, r.body, "", r.extra);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(fault_code(a.body), r.code) << r.what;
    }
    pu_uchar_array query;
    pu_uchar_array_init(&query);
    ASSERT_TRUE(pupnp_soap_make_query_request(&query, xdcs_state_variable_name_friendly_name()));
    const std::string query_text(static_cast<const char *>(query.data), query.used);
    pu_array_free(&query);
    pupnp_test::http_answer q =
        dev_->post(kDcsControl, PUPNP_SOAP_NS_CONTROL, PUPNP_SOAP_QUERY_STATE_VARIABLE, query_text);
    // The query itself is well formed and names a known variable, but the service answers no
    // queries, so it gets fault 402. Broken XML gets a plain 400 instead.
    EXPECT_EQ(q.status, 500);
    EXPECT_EQ(fault_code(q.body), "402");
    q = dev_->post(kDcsControl, PUPNP_SOAP_NS_CONTROL, PUPNP_SOAP_QUERY_STATE_VARIABLE, "<x");
    EXPECT_EQ(q.status, 400);
    // Subscriptions are refused.
    pupnp_test::http_answer sub =
        dev_->curl("-X SUBSCRIBE -H 'CALLBACK: <http://127.0.0.1:9/>' -H 'NT: upnp:event' '" +
                       dev_->url("/dms/event/X_DeviceConfiguration") + "'",
                   "");
    EXPECT_NE(sub.status, 200);
    EXPECT_FALSE(sub.has_header("SID"));
    // None of the refused requests may have changed the name.
    EXPECT_EQ(get(), "Box");
}

}  // namespace
