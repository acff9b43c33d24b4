// The access-control action codecs and the client list read from an allow or deny list.
#include <gtest/gtest.h>

#include <string>

#include "server/services/pacs_action.h"

namespace {

// Holds the two buffers that the action tests pass between the codecs: a make call writes a
// message into body_, and the matching parse call reads it back through text() and length(), using
// params_ as its argument storage. GoogleTest builds a new fixture for each test, so nothing
// carries over between tests. Within one test both buffers are reused, so values from one parse
// are checked before the next call.
class PacsAction : public ::testing::Test {
protected:
    void SetUp() override {
        pu_uchar_array_init(&body_);
        pu_str_array_init(&params_);
    }
    // Runs even when an ASSERT ends the test body early, so the test bodies need no cleanup of
    // their own for these two arrays.
    void TearDown() override {
        pu_array_free(&body_);
        pu_str_array_free(&params_);
    }
    const char *text() const { return reinterpret_cast<const char *>(body_.data); }
    size_t length() const { return body_.used; }

    pu_uchar_array body_;
    pu_param params_;
};

// Pins the exact spelling of the service type, action names and state variable names. Version 1 is
// the only one of the three tried that has a service type; 0 and 2 on either side of it must give
// null.
TEST_F(PacsAction, NamesAndServiceType) {
    EXPECT_STREQ(pacs_urn_acs(1), "urn:schemas-harlok-com:service:X_AccessControl:1");
    EXPECT_EQ(pacs_urn_acs(0), nullptr);
    EXPECT_EQ(pacs_urn_acs(2), nullptr);
    EXPECT_STREQ(pacs_action_name_set_permissions(), "SetPermissions");
    EXPECT_STREQ(pacs_action_name_remove_entries(), "RemoveEntries");
    EXPECT_STREQ(pacs_action_name_get_allow_list(), "GetAllowList");
    EXPECT_STREQ(pacs_action_name_get_deny_list(), "GetDenyList");
    EXPECT_STREQ(pacs_action_name_set_default_permission(), "SetDefaultPermission");
    EXPECT_STREQ(pacs_action_name_get_default_permission(), "GetDefaultPermission");
    EXPECT_STREQ(pacs_action_name_get_permissions_update_id(), "GetPermissionsUpdateID");
    EXPECT_STREQ(pacs_state_variable_name_a_arg_type_mac_list(), "A_ARG_TYPE_MacList");
    EXPECT_STREQ(pacs_state_variable_name_a_arg_type_permission(), "A_ARG_TYPE_Permission");
    EXPECT_STREQ(pacs_state_variable_name_a_arg_type_friendly_name_list(),
                 "A_ARG_TYPE_FriendlyNameList");
    EXPECT_STREQ(pacs_state_variable_name_a_arg_type_device_description_url_list(),
                 "A_ARG_TYPE_DeviceDescriptionUrlList");
    EXPECT_STREQ(pacs_state_variable_name_default_permission(), "DefaultPermission");
    EXPECT_STREQ(pacs_state_variable_name_permissions_update_id(), "PermissionsUpdateID");
}

TEST_F(PacsAction, RequestsRoundTrip) {
    ASSERT_TRUE(
        pacs_make_set_permissions(&body_, 1, "aa:bb:cc:dd:ee:ff,00:11:22:33:44:55", "allow"));
    // Building a string from text() alone relies on the body ending in a NUL; the parse calls take
    // an explicit length instead.
    EXPECT_NE(std::string(text()).find("urn:schemas-harlok-com:service:X_AccessControl:1"),
              std::string::npos);
    const char *macs = nullptr, *permission = nullptr;
    ASSERT_TRUE(pacs_parse_set_permissions(text(), length(), &params_, &macs, &permission));
    EXPECT_STREQ(macs, "aa:bb:cc:dd:ee:ff,00:11:22:33:44:55");
    EXPECT_STREQ(permission, "allow");
    // A request with too few arguments is refused.
    ASSERT_TRUE(pacs_make_remove_entries(&body_, 1, "aa:bb:cc:dd:ee:ff"));
    EXPECT_FALSE(pacs_parse_set_permissions(text(), length(), &params_, &macs, &permission));
    // The body just refused by the SetPermissions parser is read again here, so a failed parse
    // must leave params_ fit for another use.
    ASSERT_TRUE(pacs_parse_remove_entries(text(), length(), &params_, &macs));
    EXPECT_STREQ(macs, "aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(pacs_make_set_default_permission(&body_, 1, "deny"));
    ASSERT_TRUE(pacs_parse_set_default_permission(text(), length(), &params_, &permission));
    EXPECT_STREQ(permission, "deny");
    ASSERT_TRUE(pacs_make_get_allow_list(&body_, 1));
    // This request has no arguments to hand back, so the result of the parse is the whole check.
    EXPECT_TRUE(pacs_parse_get_allow_list(text(), length(), &params_));
    // An unknown version writes nothing usable.
    EXPECT_FALSE(pacs_make_get_deny_list(&body_, 2));
}

TEST_F(PacsAction, ResponsesRoundTrip) {
    // The name contains both a ready-made entity and raw markup. It must come back character for
    // character: if &amp; returned as a bare &, one side would be unescaping text that the other
    // had not escaped.
    ASSERT_TRUE(pacs_make_get_deny_list_response(&body_, 1, "aa:00:00:00:00:01", "TV &amp; <b>",
                                                 "http://10.0.0.2/d.xml"));
    const char *macs = nullptr, *names = nullptr, *urls = nullptr;
    ASSERT_TRUE(
        pacs_parse_get_deny_list_response(text(), length(), &params_, &macs, &names, &urls));
    EXPECT_STREQ(macs, "aa:00:00:00:00:01");
    EXPECT_STREQ(names, "TV &amp; <b>");
    EXPECT_STREQ(urls, "http://10.0.0.2/d.xml");
    ASSERT_TRUE(pacs_make_get_default_permission_response(&body_, 1, "allow"));
    const char *permission = nullptr;
    ASSERT_TRUE(
        pacs_parse_get_default_permission_response(text(), length(), &params_, &permission));
    EXPECT_STREQ(permission, "allow");
    // 4294967295 is the largest uint32_t, so a codec that went through a signed 32-bit value would
    // fail here.
    ASSERT_TRUE(pacs_make_get_permissions_update_id_response(&body_, 1, 4294967295u));
    uint32_t id = 0;
    ASSERT_TRUE(pacs_parse_get_permissions_update_id_response(text(), length(), &params_, &id));
    EXPECT_EQ(id, 4294967295u);
    ASSERT_TRUE(pacs_make_set_permissions_response(&body_, 1));
    EXPECT_TRUE(pacs_parse_set_permissions_response(text(), length(), &params_));
}

// Feeds the update ID parser values that its own make function cannot produce, since that one
// takes a number. A response carrying free text is built instead and its element names are
// rewritten. 4294967295 fits in 32 bits and 4294967296 is one too many; trailing letters, a minus
// sign and an empty value must also be refused.
TEST_F(PacsAction, UpdateIdMustBeAWholeNumber) {
    struct {
        const char *value;
        bool ok;
    } cases[] = {
        {"4294967295", true}, {"4294967296", false}, {"12a", false}, {"-1", false}, {"", false}};
    for (const auto &c : cases) {
        const char *value = c.value;
        SCOPED_TRACE(value);
        ASSERT_TRUE(pacs_make_get_default_permission_response(&body_, 1, value));
        // The same envelope with the element renamed to Id.
        std::string envelope(text(), length());
        // The search includes the closing bracket, so it matches element tags but not
        // GetDefaultPermissionResponse. Only the 10 letters of Permission are replaced, which
        // keeps the bracket, and the loop ends because Id> no longer matches.
        for (size_t at; (at = envelope.find("Permission>")) != std::string::npos;)
            envelope.replace(at, 10, "Id");
        // 28 is the length of GetDefaultPermissionResponse. The first replacement changes the
        // opening tag, leaving the closing tag for rfind below; if either name were absent,
        // replace would throw std::out_of_range.
        envelope.replace(envelope.find("GetDefaultPermissionResponse"), 28,
                         "GetPermissionsUpdateIDResponse");
        envelope.replace(envelope.rfind("GetDefaultPermissionResponse"), 28,
                         "GetPermissionsUpdateIDResponse");
        uint32_t id = 0;
        EXPECT_EQ(pacs_parse_get_permissions_update_id_response(envelope.data(), envelope.size(),
                                                                &params_, &id),
                  c.ok);
    }
}

// The three comma-separated lists must agree in entry count. One MAC with empty names and URLs is
// accepted as one entry with empty fields, while two MACs with one name, or a name with no MAC,
// are refused. Refused input, including a null MAC list, leaves the length at 0.
TEST(PacsClientList, SetResponse) {
    struct {
        const char *macs, *names, *urls;
        bool ok;
        uint32_t length;
    } cases[] = {
        {"", "", "", true, 0},
        {"aa:00:00:00:00:01", "", "", true, 1},
        {"aa:00:00:00:00:01,aa:00:00:00:00:02", "A,B", "u1,u2", true, 2},
        {"aa:00:00:00:00:01,aa:00:00:00:00:02", "A", "u1,u2", false, 0},
        {"aa:00:00:00:00:01", "A,B", "u1", false, 0},
        {"", "A", "", false, 0},
        {nullptr, "", "", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.macs != nullptr ? c.macs : "NULL");
        pacs_client_list list;
        pacs_client_list_init(&list);
        EXPECT_EQ(pacs_client_list_set_response(&list, c.macs, c.names, c.urls), c.ok);
        EXPECT_EQ(pacs_client_list_get_length(&list), c.length);
        pacs_client_list_entry entry;
        // Indexes start at 0, so the length itself is the first one out of range. For empty and
        // refused lists this also checks that index 0 yields nothing.
        EXPECT_FALSE(pacs_client_list_get(&list, c.length, &entry));
        if (c.length > 0) {
            ASSERT_TRUE(pacs_client_list_get(&list, 0, &entry));
            EXPECT_STREQ(entry.mac, "aa:00:00:00:00:01");
            // Only the single-entry row has empty names and URLs; the two-entry row fills them in.
            if (c.length == 1) {
                EXPECT_STREQ(entry.friendly_name, "");
                EXPECT_STREQ(entry.dvcdsc_url, "");
            }
        }
        pacs_client_list_free(&list);
    }
}

// A backslash before a comma keeps it inside the name and is dropped from the result. The names
// therefore split into two, matching the two MACs; splitting at every comma would give three and
// the list would be refused. The lone comma passed for the URLs stands for two empty entries.
TEST(PacsClientList, EscapedCommasStayInOneEntry) {
    pacs_client_list list;
    pacs_client_list_init(&list);
    ASSERT_TRUE(pacs_client_list_set_response(&list, "aa:00:00:00:00:01,aa:00:00:00:00:02",
                                              "Living\\, room,Kitchen", ","));
    pacs_client_list_entry entry;
    ASSERT_TRUE(pacs_client_list_get(&list, 0, &entry));
    EXPECT_STREQ(entry.friendly_name, "Living, room");
    ASSERT_TRUE(pacs_client_list_get(&list, 1, &entry));
    EXPECT_STREQ(entry.friendly_name, "Kitchen");
    EXPECT_STREQ(entry.dvcdsc_url, "");
    pacs_client_list_free(&list);
}

}  // namespace
