// The X_DeviceManager codecs: every request and response made and read back, the booleans as
// UPnP booleans, SetAutoRun without its argument or with a word that is no boolean, and the
// service type of version 1 only.
#include <gtest/gtest.h>

#include <string>

#include "server/services/xdms_action.h"

namespace {

// Makes messages with the codecs and parses them back, with no device or network involved. This
// helper owns the message body and the parameter list that the codecs fill, and frees both when a
// test or a table row ends. Bodies that the makers cannot produce, such as one with a missing or
// wrong argument, are written by hand through request().
struct buffers {
    buffers() {
        pu_uchar_array_init(&body);
        pu_str_array_init(&params);
    }
    ~buffers() {
        pu_array_free(&body);
        pu_str_array_free(&params);
    }
    // Use together with length(), since the text is not taken to end in a zero byte.
    const char *text() const { return reinterpret_cast<const char *>(body.data); }
    size_t length() const { return body.used; }
    pu_uchar_array body;
    pu_param params;
};

// Puts the arguments in as raw XML without escaping, so a row can leave the argument out or
// misname it.
std::string request(const char *action, const std::string &arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           std::string(action) + " xmlns:u=\"urn:schemas-harlok-com:service:X_DeviceManager:1\">" +
           arguments + "</u:" + action + "></s:Body></s:Envelope>";
}

TEST(XdmsAction, RequestsAndResponsesReadBack) {
    buffers b;
    ASSERT_TRUE(xdms_make_start(&b.body, 1));
    EXPECT_NE(std::string(b.text(), b.length()).find("X_DeviceManager:1\""), std::string::npos);
    EXPECT_TRUE(xdms_parse_start(b.text(), b.length(), &b.params));
    ASSERT_TRUE(xdms_make_stop_response(&b.body, 1));
    EXPECT_TRUE(xdms_parse_stop_response(b.text(), b.length(), &b.params));
    for (const pu_bool flag : {pu_bool(true), pu_bool(false)}) {
        // Starts as the opposite of the expected flag, so a parser that returns true without
        // writing the value fails the check. The same reset comes before each later parse.
        pu_bool out = !flag;
        ASSERT_TRUE(xdms_make_get_status_response(&b.body, 1, flag));
        EXPECT_TRUE(xdms_parse_get_status_response(b.text(), b.length(), &b.params, &out));
        EXPECT_EQ(out, flag);
        out = !flag;
        ASSERT_TRUE(xdms_make_set_auto_run(&b.body, 1, flag));
        EXPECT_TRUE(xdms_parse_set_auto_run(b.text(), b.length(), &b.params, &out));
        EXPECT_EQ(out, flag);
        out = !flag;
        ASSERT_TRUE(xdms_make_get_auto_run_response(&b.body, 1, flag));
        EXPECT_TRUE(xdms_parse_get_auto_run_response(b.text(), b.length(), &b.params, &out));
        EXPECT_EQ(out, flag);
    }
    EXPECT_FALSE(xdms_make_get_status(&b.body, 2)) << "no service type for version 2";
    EXPECT_EQ(xdms_urn(2), nullptr);
    EXPECT_STREQ(xdms_state_variable_name_auto_run(), "A_ARG_TYPE_AutoRun");
}

TEST(XdmsAction, SetAutoRunNeedsAUpnpBoolean) {
    struct row {
        const char *arguments;
        bool parses;
        pu_bool value;
    };
    // Words and digits both count as booleans, so "yes" gives true and "0" gives false. An unknown
    // word, an empty element, no element and a wrongly named one all fail to parse.
    const row rows[] = {
        {"<AutoRun>yes</AutoRun>", true, true},
        {"<AutoRun>true</AutoRun>", true, true},
        {"<AutoRun>0</AutoRun>", true, false},
        {"<AutoRun>no</AutoRun>", true, false},
        {"<AutoRun>maybe</AutoRun>", false, false},
        {"<AutoRun></AutoRun>", false, false},
        {"", false, false},
        {"<Other>1</Other>", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.arguments);
        // New buffers for each row keep parameters of an earlier parse from making a later one
        // pass.
        buffers b;
        const std::string body = request("SetAutoRun", r.arguments);
        pu_bool value = !r.value;
        EXPECT_EQ(
            static_cast<bool>(xdms_parse_set_auto_run(body.data(), body.size(), &b.params, &value)),
            r.parses);
        // On failure the content of value is left open, so it is compared only for rows that
        // parse.
        if (r.parses) {
            EXPECT_EQ(value, r.value);
        }
    }
    buffers b;
    // The envelope is never closed, so this is not well-formed XML.
    const std::string bad = "<s:Envelope>";
    EXPECT_FALSE(xdms_parse_get_status(bad.data(), bad.size(), &b.params));
}

}  // namespace
