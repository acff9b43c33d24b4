// The frame's shared routines without a network: the JSON string writer against RapidJSON,
// and the reading of request parameters from the query or the body.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "control/cdsj.h"
#include "control/json_frame.h"
#include "util/http/pu_uri.h"

namespace {

// Texts with quotes, control bytes and multi-byte characters must come back byte for byte. The
// explicit length 5 keeps the NUL inside "nul\0x", which a plain literal would cut off.
TEST(JsonFrame, StringsParseBackToThemselves) {
    const std::string cases[] = {
        "",
        "plain",
        "q\"uote",
        "back\\slash",
        "tab\there",
        "new\nline",
        "cr\rhere",
        std::string("nul\0x", 5),
        "\x01\x1f\x7f",
        "ミュージック é",
    };
    for (const std::string &text : cases) {
        std::string out;
        json_write_string(&out, text);
        // The cast matters where char is signed: the UTF-8 bytes of the Japanese case would be
        // negative and fail the comparison.
        for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << out;
        rapidjson::Document d;
        d.Parse<rapidjson::kParseValidateEncodingFlag>(out.c_str(), out.size());
        ASSERT_FALSE(d.HasParseError()) << out;
        ASSERT_TRUE(d.IsString());
        // Compared by length, since a string built from the pointer alone would end at the NUL.
        EXPECT_EQ(std::string(d.GetString(), d.GetStringLength()), text) << out;
    }
    std::string out;
    json_write_string(&out, "\x01");
    EXPECT_EQ(out, "\"\\u0001\"");
}

struct read_case {
    std::string target;  // request URI
    std::string body;
    bool ok;
    std::string status;  // when not ok
    std::string first;   // "name=value" of the first pair when ok
};

TEST(JsonFrame, ParametersComeFromTheQueryElseTheBody) {
    // An empty query, as in "/p?", counts as none, so the body is read. The NUL case is 7 bytes
    // long, and the last body is 65538 bytes, "a=" plus 64 KiB.
    const read_case cases[] = {
        {"/p?a=1&b=2", "", true, "", "a=1"},
        {"/p?a=1", "b=2", true, "", "a=1"},
        {"/p", "b=x+y%2C", true, "", "b=x y,"},
        {"/p", "", false, "400", ""},
        {"/p", "novalue", false, "400", ""},
        {"/p?", "a=&b=", true, "", "a="},
        {"/p", std::string("a=1\0b=2", 7), false, "400", ""},
        {"/p", "a=" + std::string(64 * 1024, 'x'), false, "413", ""},
    };
    for (const read_case &c : cases) {
        pu_uri uri;
        pu_uri_init(&uri);
        ASSERT_TRUE(pu_uri_parse(&uri, c.target.c_str())) << c.target;
        pupnp_dvc_service_http_request request{};
        request.method = "POST";
        request.uri = &uri;
        request.body = reinterpret_cast<const uint8_t *>(c.body.data());
        request.body_length = static_cast<uint32_t>(c.body.size());
        pu_param params;
        pu_str_array_init(&params);
        const char *status = nullptr;
        const bool ok = json_read_params(&request, &params, &status);
        EXPECT_EQ(ok, c.ok) << c.target << " " << c.body.substr(0, 20);
        if (ok) {
            EXPECT_EQ(
                std::string(pu_param_get_name(&params, 0)) + "=" + pu_param_get_value(&params, 0),
                c.first);
        } else {
            EXPECT_EQ(std::string(status), c.status);
        }
        // The array is initialised before the read and freed after it in both outcomes, so a
        // refused request needs no path of its own.
        pu_str_array_free(&params);
        pu_uri_free(&uri);
    }
}

TEST(JsonFrame, MediaTypesAndFaultCodes) {
    uint32_t v = 0;
    // Only plain digits pass: no sign, no trailing space. 4294967296 is one more than a uint32_t
    // holds, while 4294967295 below is its maximum and is accepted.
    for (const char *bad : {"", "x", "-1", "+1", "7 ", "4294967296"}) {
        EXPECT_FALSE(cdsj_scan_media_type(bad, &v)) << bad;
    }
    EXPECT_TRUE(cdsj_scan_media_type("4294967295", &v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_STREQ(cdsj_folder_fault_status("820"), "484");
    // Null means that the code has no status of its own.
    EXPECT_EQ(cdsj_folder_fault_status("811"), nullptr) << "a nested share is a plain failure";
}

}  // namespace
