// Tests of the schedule item XML: reading items in their namespace, the write order and the
// two namespaces of the written documents (checked by xmllint), and write-then-read.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_format.h"
#include "control/xsrs_item.h"
#include "testing/pu_test_support.h"

namespace {

// Builds small XML documents by hand, runs them through the item parser and compares the resulting
// records, then runs records through the writers and compares the exact text. The fixture keeps
// one record array and one output buffer for the whole test, and the tests reuse them across
// calls, so they rely on a parse or a document write replacing what was there before. The root
// here uses the "schemas-xsrs-org" spelling that the parser reads and the result document carries,
// while the schedule writers emit "schema-xsrs-org", one letter shorter. The last test closes the
// loop by parsing written items back into equal records.
const std::string kRoot = "<xsrs xmlns=\"urn:schemas-xsrs-org:metadata-1-0/x_srs/\">";

std::string doc(const std::string &items) {
    return kRoot + items + "</xsrs>";
}

// Takes the length from the used count, so the buffer needs no terminating zero.
std::string text_of(const pu_uchar_array &b) {
    return std::string(static_cast<const char *>(b.data), b.used);
}

class XsrsItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        xsrs_schedule_array_init(&records);
        pu_uchar_array_init(&out);
    }
    void TearDown() override {
        // The records own their strings, so they need the object form of the free; the output
        // buffer is plain bytes and takes the ordinary array free.
        xsrs_schedule_array_free_object(&records);
        pu_array_free(&out);
    }
    bool parse(const std::string &text) {
        return xsrs_parse_items(text.data(), text.size(), &records);
    }
    // Points into the shared array, so a later parse invalidates it; a record that must outlive
    // the next parse has to be copied first.
    const xsrs_schedule *at(uint32_t i) { return xsrs_schedule_array_get(&records, i); }

    // xmllint's answer to an XPath expression on the document text.
    static std::string xpath(const pu_testing::scratch_dir &dir, const std::string &document,
                             const std::string &expression) {
        const std::string file = dir.file("doc.xml");
        pu_testing::write_file(file, document);
        // Starts as a failure value, so the check below passes only if the command really reported
        // 0.
        int status = -1;
        // The expressions contain quotes and parentheses, hence the shell quoting. Error output is
        // merged into the result so that a failing xmllint run shows its own message in the
        // assertion.
        std::string r =
            pu_testing::run_command("xmllint --xpath " + pu_testing::shell_quote(expression) + " " +
                                        pu_testing::shell_quote(file) + " 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << r;
        while (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    }

    pu_array records;
    pu_uchar_array out;
};

TEST_F(XsrsItemTest, OneItemWithStartAndDurationInEitherOrder) {
    // The two documents differ in element order and in how the empty title is spelled (a start and
    // end tag here, a self-closing tag below), yet they have to give equal records.
    const std::string a =
        doc("<item id=\"\"><scheduledStartDateTime>2015-04-01T21:00:00</scheduledStartDateTime>"
            "<scheduledDuration>1800</scheduledDuration><title></title></item>");
    const std::string b =
        doc("<item id=\"\"><title/><scheduledDuration>1800</scheduledDuration>"
            "<scheduledStartDateTime>2015-04-01T21:00:00</scheduledStartDateTime></item>");
    ASSERT_TRUE(parse(a));
    ASSERT_EQ(pu_array_count(&records), 1u);
    xsrs_schedule first;
    // A full copy is needed because parsing the second document refills the array that at(0)
    // points into.
    ASSERT_TRUE(xsrs_schedule_copy(&first, at(0)));
    EXPECT_STREQ(first.id, "");
    EXPECT_STREQ(first.title, "");  // empty, not absent
    EXPECT_STREQ(first.start_date_time, "2015-04-01T21:00:00");
    int64_t expected = 0;
    // The text names no time zone, so the expected seconds come from the same date scanner and not
    // from a fixed number.
    ASSERT_NE(pav_didl_date_scan64("2015-04-01T21:00:00", &expected), 0u);
    EXPECT_TRUE(first.has_start_time);
    EXPECT_EQ(first.start_time, expected);
    EXPECT_TRUE(first.has_end_time);
    // No end element exists in the XML: the parser derives the end as start plus duration, here
    // 1800 seconds later.
    EXPECT_EQ(first.end_time, expected + 1800);
    EXPECT_TRUE(first.has_duration);
    // Absent elements stay distinguishable from empty ones: a missing flag leaves its has_ member
    // false and a missing string stays null, whereas the empty title above became "".
    EXPECT_FALSE(first.has_priority_flag);
    EXPECT_EQ(first.channel_id, nullptr);
    ASSERT_TRUE(parse(b));
    // Here the duration arrives before the start, so the end time cannot depend on the start
    // having been read already.
    EXPECT_TRUE(xsrs_schedule_equal(&first, at(0)));
    xsrs_schedule_free(&first);
}

TEST_F(XsrsItemTest, ReadCases) {
    struct row {
        const char *name;
        std::string text;
        bool ok;
        // Number of records left after the call, checked for refused input too.
        uint32_t count;
    };
    // Reading is all or nothing: with two good items followed by one without an id, the count is
    // 0, not 2. Flags have to be numbers, so both "true" and an empty element are refused.
    // 4294967296 is 2^32, one more than a 32-bit duration holds. The DOCTYPE row is refused even
    // though its entity is properly declared. Elements outside the namespace are skipped without
    // an error, but the id attribute is still read.
    const row rows[] = {
        {"no namespace: only the id", "<xsrs><item id=\"7\"><title>t</title></item></xsrs>", true,
         1},
        {"empty root", doc(""), true, 0},
        {"flag true", doc("<item id=\"\"><priorityFlag>true</priorityFlag></item>"), false, 0},
        {"flag empty", doc("<item id=\"\"><recordingFlag/></item>"), false, 0},
        {"two items, third without id",
         doc("<item id=\"1\"/><item id=\"2\"/><item><title>x</title></item>"), false, 0},
        {"duration not a number",
         doc("<item id=\"\"><scheduledDuration>18x</scheduledDuration></item>"), false, 0},
        {"duration beyond 32 bits",
         doc("<item id=\"\"><scheduledDuration>4294967296</scheduledDuration></item>"), false, 0},
        {"channel attribute not a number",
         doc("<item id=\"\"><scheduledChannelID "
             "broadcastingType=\"-1\">c</scheduledChannelID></item>"),
         false, 0},
        {"month 13",
         doc("<item "
             "id=\"\"><scheduledStartDateTime>2015-13-01T00:00:00</scheduledStartDateTime></item>"),
         false, 0},
        {"year only",
         doc("<item id=\"\"><scheduledStartDateTime>2015</scheduledStartDateTime></item>"), false,
         0},
        {"trailing text after the date",
         doc("<item id=\"\"><scheduledStartDateTime>2015-04-01T21:00:00 "
             "x</scheduledStartDateTime></item>"),
         false, 0},
        {"not XML", "<xsrs><item id=\"1\">", false, 0},
        {"a DOCTYPE", "<!DOCTYPE xsrs [<!ENTITY a \"b\">]>" + doc("<item id=\"&a;\"/>"), false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse(r.text), r.ok);
        // The second row expects 0 directly after a row that left one record, so a parse must
        // clear the array before filling it.
        EXPECT_EQ(pu_array_count(&records), r.count);
    }
    // The last table row left the array empty, so the first document is parsed again to look at
    // its fields.
    ASSERT_TRUE(parse(rows[0].text));
    EXPECT_STREQ(at(0)->id, "7");
    EXPECT_EQ(at(0)->title, nullptr);
}

TEST_F(XsrsItemTest, DatesPastThe32BitRangeKeepTheirValue) {
    // The Z suffix fixes the zone, which lets the test use a constant. The start, 4102444800, is
    // above the signed 32-bit maximum of 2147483647, and adding the largest duration gives
    // 8397412095, which needs 64-bit arithmetic.
    ASSERT_TRUE(
        parse(doc("<item id=\"\"><scheduledStartDateTime>2100-01-01T00:00:00Z"
                  "</scheduledStartDateTime><scheduledDuration>4294967295"
                  "</scheduledDuration></item>")));
    EXPECT_EQ(at(0)->start_time, 4102444800LL);
    EXPECT_EQ(at(0)->end_time, 4102444800LL + 4294967295LL);
}

TEST_F(XsrsItemTest, ItemCountsAreBounded) {
    const std::string two = doc("<item id=\"1\"/><item id=\"2\"/>");
    // The limit is inclusive: two items fail against a limit of 1 and pass against a limit of 2.
    EXPECT_FALSE(xsrs_parse_items_at_most(two.data(), two.size(), &records, 1));
    EXPECT_TRUE(xsrs_parse_items_at_most(two.data(), two.size(), &records, 2));
    std::string many;
    // The loop runs through the limit itself, so it makes one item more than XSRS_ITEMS_MAX.
    for (int i = 0; i <= XSRS_ITEMS_MAX; ++i) many += "<item id=\"\"/>";
    EXPECT_FALSE(parse(doc(many)));
    // The array still held two records from the successful call above, so a refused parse also
    // drops earlier results.
    EXPECT_EQ(pu_array_count(&records), 0u);
}

// Fills nearly every member, leaving the recording flag unset so that its element is missing from
// the output. The strings are allocated and pass to the caller with the returned struct, so each
// caller frees its record.
xsrs_schedule full_record() {
    xsrs_schedule s;
    xsrs_schedule_init(&s);
    xsrs_schedule_set_string(&s.id, "12");
    xsrs_schedule_set_string(&s.title, "News & <Weather>");
    xsrs_schedule_set_string(&s.start_date_time, "2015-04-01T21:00:00");
    // Scanned from the text set just above, so the text and the number agree as they do in a
    // parsed record; the round trip compares equal only because of that.
    pav_didl_date_scan64(s.start_date_time, &s.start_time);
    s.has_start_time = true;
    s.duration = 1800;
    s.has_duration = true;
    s.end_time = s.start_time + 1800;
    s.has_end_time = true;
    xsrs_schedule_set_string(&s.condition_id, "mv1");
    xsrs_schedule_set_string(&s.channel_id, "0x7fe0");
    s.broadcasting_type = 200;
    s.has_broadcasting_type = true;
    s.branch_number = 3;
    s.has_branch_number = true;
    // The quotes, like the ampersand and angle brackets in the title, are there to exercise
    // escaping in element text and in attributes.
    xsrs_schedule_set_string(&s.desired_matching_id, "m\"1");
    xsrs_schedule_set_string(&s.desired_matching_id_type, "t'1");
    xsrs_schedule_set_string(&s.desired_quality_mode, "100");
    xsrs_schedule_set_string(&s.genre_id, "g");
    s.genre_id_type = 4;
    s.has_genre_id_type = true;
    // Only the presence is set; the value stays as initialised and is written as 0.
    s.has_priority_flag = true;
    xsrs_schedule_set_string(&s.conflict_id, "");
    xsrs_schedule_set_string(&s.media_remain_alert_id, "1");
    xsrs_schedule_set_string(&s.reservation_creator_id, "2220");
    s.title_new_flag = true;
    s.has_title_new_flag = true;
    xsrs_schedule_set_string(&s.record_destination_id, "dest");
    return s;
}

TEST_F(XsrsItemTest, WriteOrderAndListNamespace) {
    xsrs_schedule s = full_record();
    ASSERT_TRUE(xsrs_write_single_schedule(&s, &out));
    // Compared as a whole, so element order, CRLF line ends and escaping are all fixed. The empty
    // conflict id is still written, as an empty element.
    EXPECT_EQ(text_of(out),
              "<xsrs xmlns=\"urn:schema-xsrs-org:metadata-1-0/x_srs/\">\r\n"
              "<item id=\"12\">\r\n"
              "<title>News &amp; &lt;Weather&gt;</title>\r\n"
              "<scheduledStartDateTime>2015-04-01T21:00:00</scheduledStartDateTime>\r\n"
              "<scheduledDuration>1800</scheduledDuration>\r\n"
              "<scheduledConditionID>mv1</scheduledConditionID>\r\n"
              "<scheduledChannelID broadcastingType=\"200\" branchNum=\"3\">0x7fe0"
              "</scheduledChannelID>\r\n"
              "<desiredMatchingID type=\"t&apos;1\">m&quot;1</desiredMatchingID>\r\n"
              "<desiredQualityMode>100</desiredQualityMode>\r\n"
              "<genreID type=\"4\">g</genreID>\r\n"
              "<priorityFlag>0</priorityFlag>\r\n"
              "<conflictID></conflictID>\r\n"
              "<mediaRemainAlertID>1</mediaRemainAlertID>\r\n"
              "<reservationCreatorID>2220</reservationCreatorID>\r\n"
              "<titleNewFlag>1</titleNewFlag>\r\n"
              "<recordDestinationID>dest</recordDestinationID>\r\n"
              "</item>\r\n"
              "</xsrs>\r\n");
    pu_testing::scratch_dir dir;
    EXPECT_EQ(xpath(dir, text_of(out),
                    "string(//*[namespace-uri()='urn:schema-xsrs-org:metadata-1-0/x_srs/' and "
                    "local-name()='scheduledChannelID']/@broadcastingType)"),
              "200");
    // Confirms that no element is in the namespace with the longer spelling, which a glance at the
    // text could easily miss.
    EXPECT_EQ(xpath(dir, text_of(out),
                    "count(//*[namespace-uri()='urn:schemas-xsrs-org:metadata-1-0/x_srs/'])"),
              "0");

    // Without an end time neither the start nor the duration is written.
    s.has_end_time = false;
    // Writes into the same buffer. If the text were appended, the search below would find the
    // start element of the first document.
    ASSERT_TRUE(xsrs_write_single_schedule(&s, &out));
    // Start and duration come before the condition id in the write order, so if the first
    // "scheduled" is the one in scheduledConditionID, neither was written.
    EXPECT_EQ(text_of(out).find("scheduled"), text_of(out).find("scheduledConditionID"));
    xsrs_schedule_free(&s);

    xsrs_schedule_array_truncate_object(&records);
    // A list without records is still a complete document: the root element with nothing inside.
    ASSERT_TRUE(xsrs_write_schedule_list(&records, &out));
    EXPECT_EQ(text_of(out),
              "<xsrs xmlns=\"urn:schema-xsrs-org:metadata-1-0/x_srs/\">\r\n</xsrs>\r\n");
}

TEST_F(XsrsItemTest, ResultDocument) {
    // Unlike the schedule writers, this one begins with an XML declaration and uses the namespace
    // that the parser reads.
    ASSERT_TRUE(xsrs_write_result(&out, "1", "0"));
    EXPECT_EQ(text_of(out),
              "<?xml version=\"1.0\"?>\r\n"
              "<xsrs xmlns=\"urn:schemas-xsrs-org:metadata-1-0/x_srs/\">\r\n"
              "<item id=\"1\">\r\n"
              "<mediaRemainAlertID>0</mediaRemainAlertID>\r\n"
              "</item>\r\n"
              "</xsrs>\r\n");
    pu_testing::scratch_dir dir;
    EXPECT_EQ(xpath(dir, text_of(out),
                    "string(//*[namespace-uri()='urn:schemas-xsrs-org:metadata-1-0/x_srs/' and "
                    "local-name()='item']/@id)"),
              "1");
}

TEST_F(XsrsItemTest, WrittenItemsReadBackEqual) {
    xsrs_schedule s = full_record();
    xsrs_schedule t = full_record();
    // The second record covers the opposite cases: an empty id, no times, and the recording flag
    // that the first one lacks.
    xsrs_schedule_set_string(&t.id, "");
    t.has_start_time = t.has_end_time = t.has_duration = false;
    xsrs_schedule_set_string(&t.start_date_time, nullptr);
    t.start_time = t.end_time = 0;
    t.duration = 0;
    t.recording_flag = true;
    t.has_recording_flag = true;
    pu_uchar_array items;
    pu_uchar_array_init(&items);
    // The item writer appends just an item element, so the root is put around the two items by
    // hand, in the namespace that the parser reads.
    ASSERT_TRUE(pu_uchar_array_cats(&items, kRoot.c_str()));
    ASSERT_TRUE(xsrs_write_item(&items, &s));
    ASSERT_TRUE(xsrs_write_item(&items, &t));
    ASSERT_TRUE(pu_uchar_array_cats(&items, "</xsrs>"));
    ASSERT_TRUE(parse(text_of(items)));
    ASSERT_EQ(pu_array_count(&records), 2u);
    // Equality also shows that the escaped characters were decoded and that the end time was
    // derived again from start and duration.
    EXPECT_TRUE(xsrs_schedule_equal(at(0), &s));
    EXPECT_TRUE(xsrs_schedule_equal(at(1), &t));
    xsrs_schedule_free(&s);
    xsrs_schedule_free(&t);
    pu_array_free(&items);
}

}  // namespace
