// The tag document's writers: the empty document, escaping, posTime forms and tag ids with
// and without CU_TEST (read once per process, so each case runs in a fresh child).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testing/pu_emulation.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/chapter/chapter_converter.h"
#include "transfer/tag/tshr_xml.h"

namespace {

// The length comes from used, not from a terminator, so the comparison covers exactly the bytes
// the writer counted. A buffer whose data is still null is read as an empty string, because
// std::string must not be built from a null pointer.
std::string text_of(pu_uchar_buffer &b) {
    return std::string(static_cast<const char *>(b.get()->data ? b.get()->data : ""),
                       b.get()->used);
}

TEST(TshrXml, EmptyDocument) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<TSHR xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\r\n";
    const std::string tail = "    <tagList>\r\n    </tagList>\r\n  </item>\r\n</TSHR>\r\n";
    // Three ids cover the attribute's edge cases: a plain ampersand, a null id, which must give an
    // empty id attribute instead of a failure, and the remaining four characters that XML escapes.
    const struct {
        const char *id;
        std::string item;
    } cases[] = {
        {"a&b", "  <item id=\"a&amp;b\">\r\n"},
        {nullptr, "  <item id=\"\">\r\n"},
        {"<\"'>", "  <item id=\"&lt;&quot;&apos;&gt;\">\r\n"},
    };
    for (const auto &c : cases) {
        pu_uchar_buffer out;
        // A fresh buffer is used for each id, so the whole text can be compared with head, item
        // line and tail, and a stray or missing CRLF fails the case.
        ASSERT_TRUE(tshr_xml_make_empty(out.get(), c.id));
        EXPECT_EQ(text_of(out), head + c.item + tail);
    }
    EXPECT_STREQ(ptshrsc_cds_urn_tshr(), "urn:schemas-harlok-com:tshr-1-0");
    EXPECT_STREQ(ptshrsc_cds_element_name_tshr(), "TSHR");
    EXPECT_STREQ(ptshrsc_cds_element_name_tag_list(), "tagList");
    EXPECT_STREQ(ptshrsc_cds_element_name_tag(), "tag");
    EXPECT_STREQ(ptshrsc_cds_element_name_pos_time(), "posTime");
}

TEST(TshrXml, TextIndentAndPositions) {
    pu_uchar_buffer out, text;
    ASSERT_TRUE(pu_uchar_array_cats(text.get(), "Tom & Jerry's <best>"));
    // The indent goes into the same buffer first and the text is appended behind it. Level 2 gives
    // four spaces, so a level is two spaces wide.
    ASSERT_TRUE(tshr_xml_indent(out.get(), 2));
    ASSERT_TRUE(tshr_xml_cat_text(out.get(), text.get()));
    EXPECT_EQ(text_of(out), "    Tom &amp; Jerry&apos;s &lt;best&gt;");
    // Escaping writes to out alone: the source text keeps its length and can be used again.
    EXPECT_EQ(text.get()->used, strlen("Tom & Jerry's <best>"));

    // 62500 ms is 62 s and 500 ms, so 0:01:02.500. A whole second drops the fraction, as 3600000
    // shows with 1:00:00, while 5 ms keeps its leading zeros as .005. Hours are not padded to two
    // digits.
    const struct {
        uint32_t msec;
        const char *text;
    } writes[] = {{62500, "0:01:02.500"}, {3600000, "1:00:00"}, {5, "0:00:00.005"}, {0, "0:00:00"}};
    for (const auto &w : writes) {
        pu_uchar_buffer b;
        ASSERT_TRUE(tshr_xml_cat_pos_time(b.get(), w.msec));
        EXPECT_EQ(text_of(b), w.text);
    }
    // The reader takes more forms than the writer makes. A fraction may be a quotient, so
    // 0:00:01.1/4 is 1000 + 250 = 1250 ms; hours may have three digits, 123 * 3600 * 1000 =
    // 442800000; and text behind a complete time is ignored. Empty text and text with no time in
    // it are refused.
    const struct {
        const char *text;
        bool ok;
        uint32_t msec;
    } reads[] = {
        {"0:01:02.500", true, 62500},
        {"123:00:00", true, 442800000},
        {"0:00:01.1/4", true, 1250},
        {"0:00:02 and more", true, 2000},
        {"", false, 0},
        {"soon", false, 0},
    };
    for (const auto &r : reads) {
        uint32_t msec = 0;
        EXPECT_EQ(tshr_xml_scan_pos_time(r.text, &msec), r.ok) << r.text;
        // The value is compared for accepted texts alone, so the test fixes no rule for what msec
        // holds after a refusal.
        if (r.ok) {
            EXPECT_EQ(msec, r.msec) << r.text;
        }
    }
}

// CU_TEST is read once per process, so each case runs in a fresh copy of this program: the
// parent starts the copy with the variable as the case wants it and one disabled test of the
// copy's own, which checks and exits with its status.
int run_fresh_copy(const std::string &test, const char *cu_test) {
    // A null cu_test takes the variable out of the environment with -u, because the parent may
    // itself have been started with CU_TEST set and the copy would inherit it.
    const std::string env = cu_test == nullptr
                                ? "env -u CU_TEST "
                                : "env CU_TEST=" + pu_testing::shell_quote(cu_test) + " ";
    // Starting at -1 keeps a status that was not filled in from reading as success, which is 0.
    int status = -1;
    // The DISABLED_ prefix keeps the copy's test out of a normal run, so the copy needs the flag
    // for disabled tests as well as the filter. Its output is thrown away; to see why one failed,
    // run the same command by hand.
    pu_testing::run_command(env + "TSHR_XML_FRESH_COPY=1 " + pu_testing::self_command() +
                                " --gtest_also_run_disabled_tests --gtest_filter=" + test +
                                " >/dev/null 2>&1",
                            &status);
    return status;
}

// The marker tells a copy started by run_fresh_copy from a run in which someone merely enabled the
// disabled tests. In the latter CU_TEST may be in either state, so those tests skip.
bool in_fresh_copy() {
    return getenv("TSHR_XML_FRESH_COPY") != nullptr;
}

TEST(TshrXmlFreshCopy, DISABLED_FixedIdsWhenCuTestIsSet) {
    if (!in_fresh_copy()) GTEST_SKIP() << "runs only in a fresh copy";
    pu_testing::log_capture log;
    pu_uchar_buffer a, b;
    ASSERT_TRUE(tshr_xml_make_tag_id(a.get()) && tshr_xml_make_tag_id(b.get()));
    // With CU_TEST set the id is the bare prefix with no UUID behind it, and two calls give the
    // same text.
    EXPECT_STREQ(a.str(), "uuid:");
    EXPECT_STREQ(b.str(), "uuid:");
    EXPECT_TRUE(log.contains("CU_TEST is set"));
}

TEST(TshrXmlFreshCopy, DISABLED_DistinctIdsWithoutCuTest) {
    if (!in_fresh_copy()) GTEST_SKIP() << "runs only in a fresh copy";
    pu_testing::log_capture log;
    pu_uchar_buffer a, b;
    ASSERT_TRUE(tshr_xml_make_tag_id(a.get()) && tshr_xml_make_tag_id(b.get()));
    const std::string x = a.str(), y = b.str();
    EXPECT_NE(x, y);
    // The size is 5 characters of prefix and 36 of UUID text. This one is an ASSERT because the
    // indexing of x below, up to position 18, relies on it.
    ASSERT_EQ(x.size(), 5u + 36u);
    EXPECT_EQ(y.size(), 5u + 36u);
    EXPECT_EQ(x.rfind("uuid:", 0), 0u);
    // UUID text is grouped 8-4-4-4-12, so its first two hyphens stand at offsets 8 and 13 behind
    // the prefix.
    EXPECT_EQ(x[5 + 8], '-');
    EXPECT_EQ(x[5 + 13], '-');
    EXPECT_FALSE(log.contains("CU_TEST"));
}

TEST(TshrXmlFreshCopy, DISABLED_ConvertedChaptersShareTheFixedId) {
    if (!in_fresh_copy()) GTEST_SKIP() << "runs only in a fresh copy";
    pu_uchar_buffer out;
    ASSERT_TRUE(cc_toshiba2pemra(
        "<ChapterList><Chapter>0:00:01</Chapter><Chapter>0:00:02</Chapter></ChapterList>",
        out.get()));
    // The terminator is appended before str() is read as a C string.
    pu_uchar_array_cat0(out.get());
    const std::string t = out.str();
    const size_t first = t.find("<tag id=\"uuid:\" type=\"Chapter\">");
    ASSERT_NE(first, std::string::npos) << t;
    // The search resumes one character past the first hit, so a match here must be a second tag
    // and not the first one found again.
    EXPECT_NE(t.find("<tag id=\"uuid:\" type=\"Chapter\">", first + 1), std::string::npos) << t;
}

TEST(TshrXml, TagIds) {
    EXPECT_EQ(run_fresh_copy("TshrXmlFreshCopy.DISABLED_FixedIdsWhenCuTestIsSet", "1"), 0);
    EXPECT_EQ(run_fresh_copy("TshrXmlFreshCopy.DISABLED_DistinctIdsWithoutCuTest", nullptr), 0);
}

TEST(TshrXml, ConvertedChaptersShareTheFixedId) {
    EXPECT_EQ(run_fresh_copy("TshrXmlFreshCopy.DISABLED_ConvertedChaptersShareTheFixedId", ""), 0);
}

}  // namespace
