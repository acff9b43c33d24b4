// The tag document's writers: the empty document, escaping, posTime forms and tag ids with
// and without CU_TEST (read once per process, so each case runs in a fresh child).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testing/pu_test_log.h"
#include "transfer/chapter/chapter_converter.h"
#include "transfer/tag/tshr_xml.h"

namespace {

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
    ASSERT_TRUE(tshr_xml_indent(out.get(), 2));
    ASSERT_TRUE(tshr_xml_cat_text(out.get(), text.get()));
    EXPECT_EQ(text_of(out), "    Tom &amp; Jerry&apos;s &lt;best&gt;");
    EXPECT_EQ(text.get()->used, strlen("Tom & Jerry's <best>"));

    const struct {
        uint32_t msec;
        const char *text;
    } writes[] = {{62500, "0:01:02.500"}, {3600000, "1:00:00"}, {5, "0:00:00.005"}, {0, "0:00:00"}};
    for (const auto &w : writes) {
        pu_uchar_buffer b;
        ASSERT_TRUE(tshr_xml_cat_pos_time(b.get(), w.msec));
        EXPECT_EQ(text_of(b), w.text);
    }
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
        if (r.ok) {
            EXPECT_EQ(msec, r.msec) << r.text;
        }
    }
}

// Makes two ids and checks them in a fresh process, where CU_TEST is read for the first time.
void two_ids(bool fixed) {
    if (fixed) {
        setenv("CU_TEST", "1", 1);
    } else {
        unsetenv("CU_TEST");
    }
    pu_testing::log_capture log;
    pu_uchar_buffer a, b;
    if (!tshr_xml_make_tag_id(a.get()) || !tshr_xml_make_tag_id(b.get())) exit(2);
    const std::string x = a.str(), y = b.str();
    if (fixed) exit(x == "uuid:" && y == "uuid:" && log.contains("CU_TEST is set") ? 0 : 3);
    const bool ok = x != y && x.size() == 5 + 36 && y.size() == 5 + 36 &&
                    x.rfind("uuid:", 0) == 0 && x[5 + 8] == '-' && x[5 + 13] == '-' &&
                    !log.contains("CU_TEST");
    exit(ok ? 0 : 4);
}

TEST(TshrXml, TagIds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(two_ids(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(two_ids(false), ::testing::ExitedWithCode(0), "");
}

TEST(TshrXml, ConvertedChaptersShareTheFixedId) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("CU_TEST", "", 1);
            pu_uchar_buffer out;
            const bool ok = cc_toshiba2pemra(
                "<ChapterList><Chapter>0:00:01</Chapter><Chapter>0:00:02</Chapter></ChapterList>",
                out.get());
            pu_uchar_array_cat0(out.get());
            const std::string t = out.str();
            const size_t first = t.find("<tag id=\"uuid:\" type=\"Chapter\">");
            exit(ok && first != std::string::npos &&
                         t.find("<tag id=\"uuid:\" type=\"Chapter\">", first + 1) !=
                             std::string::npos
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
