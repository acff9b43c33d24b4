// The description service through the stack's HTTP server on loopback, with curl as the client:
// the description rewritten for the client (placeholders, vendor elements, escaping), the
// refused requests, SCPDs, admitted vendor elements with the software code's check value, the
// substitution hook; and the software code's check value itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "upnp/pupnp_dvcdsc_software_code.h"
#include "upnp/pupnp_urn.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_ssdp_test_device.h"
#include "util/http/pu_http_header.h"

namespace {

using pupnp_test::curl;
using pupnp_test::http_answer;

// Frees the list in its destructor, because a failing ASSERT returns from the test early and would
// skip a call at the end.
struct header_list {
    pu_str_array h;
    header_list() { pu_str_array_init(&h); }
    ~header_list() { pu_str_array_free(&h); }
};

// The answer's header lines as a list (the status line left out).
void header_lines(const http_answer &answer, pu_str_array *out) {
    // Each round starts at the line break before a header. In "HTTP/1.1 200 OK\r\nDate: x\r\n\r\n"
    // the first break is at 15, so the line runs from 17 to 24 and "Date: x" is added. The next
    // line would start at 26, where another break stands, and this empty line ends the loop.
    size_t pos = answer.headers.find("\r\n");
    while (pos != std::string::npos) {
        pos += 2;
        size_t end = answer.headers.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        pu_str_array_cato(out, answer.headers.substr(pos, end - pos).c_str());
        pos = end;
    }
}

// Relies on the exit status of xmllint, which is 0 only for a document it could parse. A missing
// xmllint therefore shows up as a failed check too. Every call overwrites check.xml.
bool well_formed(const pu_testing::scratch_dir &dir, const std::string &xml) {
    pu_testing::write_file(dir.file("check.xml"), xml);
    int status = -1;
    pu_testing::run_command("xmllint --noout '" + dir.file("check.xml") + "' 2>&1", &status);
    return status == 0;
}

// The device is set up in SetUp but started by each test, which leaves room to set filtered names,
// the software code or a hook before the server runs.
class DescriptionService : public ::testing::Test {
protected:
    void SetUp() override {
        pupnp_test::test_device_options options;
        options.listen4 = "127.0.0.1";
        ASSERT_TRUE(device_.setup(options));
    }
    void start() {
        ASSERT_TRUE(device_.start());
        // The port is read after the start, and get needs the result, so start has to come first.
        base_ = "http://127.0.0.1:" + std::to_string(device_.port());
    }
    // The options go into a command line as they are, so values with spaces need their own single
    // quotes.
    http_answer get(const std::string &path, const std::string &options = "") {
        return curl(client_, options + " '" + base_ + path + "'");
    }

    pupnp_test::test_device device_;
    pu_testing::scratch_dir client_;
    std::string base_;
};

TEST_F(DescriptionService, DescriptionIsRewrittenForTheClient) {
    start();
    http_answer a = get(pupnp_test::kDescPath);
    ASSERT_EQ(a.status, 200) << a.headers;
    // Only the first eight characters are compared, so a charset after the type does not matter.
    EXPECT_EQ(a.header("Content-Type").substr(0, 8), "text/xml");
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_FALSE(a.has_header("Content-Language"));
    EXPECT_TRUE(well_formed(client_, a.body)) << a.body;
    // 38 is the length of the declaration, so it must be the very first thing in the body.
    EXPECT_EQ(a.body.compare(0, 38, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"), 0) << a.body;
    // The escaped ampersands show that text and attribute values are escaped again when the
    // description is written out.
    for (const char *part :
         {"<presentationURL>http://127.0.0.1:8080/doc/index.html</presentationURL>",
          "<modelURL>http://127.0.0.1/model</modelURL>",
          "<friendlyName>Test &amp; Device</friendlyName>", "note=\"major &amp; minor\"",
          "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>",
          "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"", "<SCPDURL>/dev/cds.xml</SCPDURL>"}) {
        EXPECT_NE(a.body.find(part), std::string::npos) << part << "\n" << a.body;
    }
    // None of these may reach a client: vendor elements and their values, the namespace
    // declaration that only they needed, unreplaced placeholders and comments.
    for (const char *hidden : {"X_paramList", "X_service", "X_descPath", "hidden-value",
                               "softwareCode", "xmlns:pemra", "[[", "<!--"}) {
        EXPECT_EQ(a.body.find(hidden), std::string::npos) << hidden << "\n" << a.body;
    }
}

TEST_F(DescriptionService, HeadLanguageAndHttp10) {
    start();
    http_answer head = get(pupnp_test::kDescPath, "-I");
    EXPECT_EQ(head.status, 200);
    // curl -I writes the header block where the body would go.
    EXPECT_EQ(head.body.find("<root"), std::string::npos) << head.body;

    http_answer japanese = get(pupnp_test::kDescPath, "-H 'Accept-Language: ja'");
    EXPECT_EQ(japanese.status, 200);
    // The header appears only when the client sent Accept-Language, as the test above shows. It
    // names the language that is served, not the one asked for.
    EXPECT_EQ(japanese.header("Content-Language"), "en");

    http_answer chunked = get(pupnp_test::kDescPath);
    // HTTP/1.0 has no chunked coding, so the body has to come without it. It must equal the body
    // that curl put together from the chunks.
    http_answer old = get(pupnp_test::kDescPath, "-0");
    EXPECT_EQ(old.status, 200);
    EXPECT_FALSE(old.has_header("Transfer-Encoding"));
    EXPECT_EQ(old.body, chunked.body);
}

TEST_F(DescriptionService, RefusedRequests) {
    start();
    struct refusal {
        const char *path;
        const char *options;
        int status;
    };
    // Conditions and ranges are refused outright and not ignored, since the description is
    // generated for each client.
    const refusal cases[] = {
        {pupnp_test::kDescPath, "-H 'If-Match: \"x\"'", 412},
        {pupnp_test::kDescPath, "-H 'If-None-Match: \"x\"'", 412},
        {pupnp_test::kDescPath, "-H 'If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT'", 412},
        {pupnp_test::kDescPath, "-H 'Range: bytes=0-10'", 406},
        {pupnp_test::kDescPath, "-X POST --data x", 501},
        {"/dev/cms.xml", "", 404},  // an SCPD without a file
    };
    for (const refusal &c : cases) {
        http_answer a = get(c.path, c.options);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.options << "\n" << a.headers;
        // Looks through all headers, so an answer that began as a success before the refusal is
        // caught as well.
        EXPECT_EQ(a.headers.find("200 OK"), std::string::npos) << a.headers;
    }
}

TEST_F(DescriptionService, ScpdIsServed) {
    start();
    http_answer a = get("/dev/cds.xml");
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(well_formed(client_, a.body)) << a.body;
    EXPECT_NE(a.body.find("<name>GetSystemUpdateID</name>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<stateVariable sendEvents=\"yes\">"), std::string::npos) << a.body;
}

TEST_F(DescriptionService, AdmittedVendorElementCarriesTheSoftwareCode) {
    // Admits a single name in the vendor namespace. X_paramList belongs to the same namespace and
    // must stay hidden, which is checked below.
    ASSERT_TRUE(
        pupnp_dvc_set_filtered_name(device_.handle(), pupnp_urn_harlok_device1(), "softwareCode"));
    ASSERT_TRUE(pupnp_dvc_set_software_code(device_.handle(), "code-one,code-two"));
    EXPECT_STREQ(pupnp_dvc_get_software_code(device_.handle()), "code-one,code-two");
    start();
    http_answer a = get(pupnp_test::kDescPath);
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(well_formed(client_, a.body)) << a.body;
    // The namespace declaration is back, because an element that uses it is now kept.
    EXPECT_NE(a.body.find("xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\""), std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<pemra:softwareCode sum=\""), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("X_paramList"), std::string::npos) << a.body;

    // The check value depends on the response headers as well as the body, so the parser is given
    // both, as a receiving peer would have them.
    header_list headers;
    header_lines(a, &headers.h);
    pupnp_dvcdsc_software_code check;
    pupnp_dvcdsc_software_code_init(&check);
    ASSERT_TRUE(pupnp_dvcdsc_software_code_parser_parse(
        a.body.data(), static_cast<uint32_t>(a.body.size()), &headers.h, &check));
    EXPECT_EQ(check.result, static_cast<uint32_t>(PUPNP_DVCDSC_SOFTWARE_CODE_VERIFIED));
    ASSERT_EQ(pu_array_count(&check.codes.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&check.codes, 0), "code-one");
    EXPECT_STREQ(pu_str_array_get_pos(&check.codes, 1), "code-two");

    // The value is bound to the response it came with.
    ASSERT_TRUE(pu_http_header_set_str(&headers.h, "Date", "Sun, 06 Nov 1994 08:49:37 GMT", true));
    // The parse itself still succeeds. Only the result changes, because the sum in the body was
    // made with the original Date.
    ASSERT_TRUE(pupnp_dvcdsc_software_code_parser_parse(
        a.body.data(), static_cast<uint32_t>(a.body.size()), &headers.h, &check));
    EXPECT_EQ(check.result, static_cast<uint32_t>(PUPNP_DVCDSC_SOFTWARE_CODE_NOT_VERIFIED));
    pupnp_dvcdsc_software_code_free(&check);
}

// Written by the hook on the task thread, read by the test.
struct hook_record {
    // Counts the hook's runs, which shows whether a request got as far as the substitution.
    std::atomic<int> calls{0};
    std::atomic<bool> refuse{false};
};

// Overrides one value and leaves the others as they were. The value is set even when the hook
// refuses, and returning false is what ends the answer.
pu_bool substitution_hook(pupnp_dvc_context *, pupnp_dvc_service_http_request *, pu_param *list,
                          void *argument) {
    auto *record = static_cast<hook_record *>(argument);
    ++record->calls;
    pu_param_set(list, "[[IP]]", "hooked.example");
    return !record->refuse;
}

TEST_F(DescriptionService, SubstitutionHookChangesTheValuesOrEndsTheAnswer) {
    hook_record record;
    ASSERT_TRUE(pupnp_dvc_set_dvcdsc_substitution_params_set_hook(device_.handle(),
                                                                  substitution_hook, &record));
    start();
    http_answer a = get(pupnp_test::kDescPath);
    EXPECT_EQ(a.status, 200);
    // The new host replaces the address only. The port and path around the placeholder stay the
    // same.
    EXPECT_NE(a.body.find("http://hooked.example:8080/doc/index.html"), std::string::npos)
        << a.body;
    EXPECT_EQ(record.calls.load(), 1);

    http_answer head = get(pupnp_test::kDescPath, "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(record.calls.load(), 1) << "a HEAD answer has no body to substitute";

    record.refuse = true;
    http_answer cut = get(pupnp_test::kDescPath);
    // The status line has gone out by the time the hook refuses, so it still says 200. The client
    // can tell only from the missing last chunk, which makes curl exit with an error.
    EXPECT_EQ(cut.status, 200);
    EXPECT_NE(cut.exit, 0) << "the body must end without its last chunk";
    EXPECT_EQ(cut.body.find("</root>"), std::string::npos);
    // The task thread may still be in the hook: it stops before the record goes.
    EXPECT_TRUE(device_.stop());
}

TEST(PupnpDvcdscSoftwareCode, CheckValue) {
    header_list headers;
    ASSERT_TRUE(pu_http_header_set_str(&headers.h, "Date", "Sun, 06 Nov 1994 08:49:37 GMT", true));
    pu_uchar_array sum;
    pu_uchar_array_init(&sum);
    ASSERT_TRUE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "uuid:a", "code", &sum));
    std::string first = pu_uchar_array_str(&sum);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // The same input into the same buffer gives the same text, so the value is repeatable and
    // replaces what the buffer held. The next two calls change one input each, and either change
    // must alter the value.
    ASSERT_TRUE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "uuid:a", "code", &sum));
    EXPECT_EQ(first, pu_uchar_array_str(&sum));
    ASSERT_TRUE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "uuid:b", "code", &sum));
    EXPECT_NE(first, pu_uchar_array_str(&sum));
    ASSERT_TRUE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "uuid:a", "other", &sum));
    EXPECT_NE(first, pu_uchar_array_str(&sum));

    // An empty device name, a null code and headers without a Date are each refused, as the value
    // needs all three.
    EXPECT_FALSE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "", "code", &sum));
    EXPECT_FALSE(pupnp_dvcdsc_software_code_calc_sum(&headers.h, "uuid:a", nullptr, &sum));
    header_list undated;
    EXPECT_FALSE(pupnp_dvcdsc_software_code_calc_sum(&undated.h, "uuid:a", "code", &sum));
    pu_array_free(&sum);
}

TEST(PupnpDvcdscSoftwareCode, PeerDescriptions) {
    header_list headers;
    ASSERT_TRUE(pu_http_header_set_str(&headers.h, "Date", "Sun, 06 Nov 1994 08:49:37 GMT", true));
    pupnp_dvcdsc_software_code check;
    pupnp_dvcdsc_software_code_init(&check);
    // All calls share one check object, so each parse has to replace the result of the one before.
    auto parse = [&](const std::string &xml) {
        return pupnp_dvcdsc_software_code_parser_parse(
            xml.data(), static_cast<uint32_t>(xml.size()), &headers.h, &check);
    };
    // A description without any software code is a valid one, and spaces around the UDN do no
    // harm.
    EXPECT_TRUE(parse("<root><device><UDN> uuid:a </UDN></device></root>"));
    EXPECT_EQ(check.result, static_cast<uint32_t>(PUPNP_DVCDSC_SOFTWARE_CODE_NONE));
    EXPECT_TRUE(
        parse("<root><device><UDN>uuid:a</UDN><pemra:softwareCode>x</pemra:softwareCode>"
              "</device></root>"));
    // The code has no sum to compare, so it is listed but not verified.
    EXPECT_EQ(check.result, static_cast<uint32_t>(PUPNP_DVCDSC_SOFTWARE_CODE_NOT_VERIFIED));
    EXPECT_EQ(pu_array_count(&check.codes.list), 1u);
    // Without a UDN there is nothing to compute the value from, so the parse fails. The last input
    // fails because its root element is never closed.
    EXPECT_FALSE(parse("<root><device><pemra:softwareCode>x</pemra:softwareCode></device></root>"));
    EXPECT_FALSE(parse("<root><UDN>uuid:a</UDN>"));
    pupnp_dvcdsc_software_code_free(&check);
}

}  // namespace
