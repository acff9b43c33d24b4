// The form parser of controller requests: its bounds (64 KiB, 256 fields, 4 KiB a field), text
// that an XML reply could not carry, and the masked log of secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/veltrano/mstweb_request.h"

namespace {

TEST(MstwebRequest, FormsAreBoundedAndMustBeText) {
    // Builds "a=1" followed by 255 times "&a=1", which is exactly the 256 fields allowed; one more
    // "&a=1" in the cases goes over.
    const std::string many = [] {
        std::string s = "a=1";
        for (int i = 1; i < 256; ++i) s += "&a=1";
        return s;
    }();
    // 16 fields of 4093 bytes: one byte short of 64 KiB.
    const std::string full = [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += (i ? "&a=" : "a=") + std::string(4093, 'x');
        return s;
    }();
    struct form_case {
        std::string text;
        mstweb_request_result result;
        // Zero for refused forms: "a=1&novalue" starts with a good field, yet nothing of it may
        // stay in the lists.
        uint32_t fields;
    };
    // %E3%81%82 is one three-byte UTF-8 character, %ff cannot occur in UTF-8, and XML 1.0 does not
    // allow the characters 0 and 1. The explicit length 7 keeps the bytes after the raw nul in the
    // string.
    const std::vector<form_case> cases = {
        {"", MSTWEB_REQUEST_OK, 0},
        {"a=1&b=%E3%81%82&c=", MSTWEB_REQUEST_OK, 3},
        {many, MSTWEB_REQUEST_OK, 256},
        {many + "&a=1", MSTWEB_REQUEST_TOO_LARGE, 0},
        {full + "x", MSTWEB_REQUEST_OK, 16},
        {full + "xx", MSTWEB_REQUEST_TOO_LARGE, 0},
        {"a=" + std::string(MSTWEB_REQUEST_VALUE_MAX, 'x'), MSTWEB_REQUEST_OK, 1},
        {"a=" + std::string(MSTWEB_REQUEST_VALUE_MAX + 1, 'x'), MSTWEB_REQUEST_BAD, 0},
        {"a=%ff", MSTWEB_REQUEST_BAD, 0},
        {"a=%01", MSTWEB_REQUEST_BAD, 0},
        {"a=%00", MSTWEB_REQUEST_BAD, 0},
        {"a=1&&b=2", MSTWEB_REQUEST_BAD, 0},
        {"a=1&novalue", MSTWEB_REQUEST_BAD, 0},
        {std::string("a=1\0b=2", 7), MSTWEB_REQUEST_BAD, 0},
    };
    for (const auto &c : cases) {
        pu_str_array names, values;
        pu_str_array_init(&names);
        pu_str_array_init(&values);
        EXPECT_EQ(mstweb_request_parse_query(c.text.data(), static_cast<uint32_t>(c.text.size()),
                                             &names, &values),
                  c.result)
            << c.text.substr(0, 40);
        EXPECT_EQ(pu_array_count(&names.list), c.fields) << c.text.substr(0, 40);
        EXPECT_EQ(pu_array_count(&values.list), c.fields);
        pu_str_array_free(&names);
        pu_str_array_free(&values);
    }
}

TEST(MstwebRequest, SecretsAreTheFieldsThatTheLogMasks) {
    // Names are not matched by a loose search for "password": password_1 is masked, but plain
    // "password" in the second loop is not.
    for (const char *name : {"mstweb_page_login_password", "password_1", "password_2",
                             "current_password", "session_id", "csrf_token"}) {
        EXPECT_TRUE(mstweb_request_is_secret(name)) << name;
    }
    for (const char *name : {"controller", "action", "server_name", "password"}) {
        EXPECT_FALSE(mstweb_request_is_secret(name)) << name;
    }
}

}  // namespace
