// The scheduled-recording service's rules on their own: the conflict rule's peak count, the
// media-remain value in 64 bits, the log form of client text, and the JSON list writer of the
// scheduled-recording JSON service.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "control/xsrs_schedule.h"
#include "control/xsrs_sptv.h"
#include "control/xsrsj.h"

namespace {

// Checks the scheduling rules as plain functions, mostly with tables of cases and without a
// database. For the conflict rule, windows given in minutes become schedule arrays, one for the
// stored rows and one for the candidate, and the rule answers whether the candidate fits under the
// limit. The remaining tests pass numbers or text straight in and compare the returned string. The
// JSON tests wrap items in a list document, compare the output text exactly and, for the table
// cases, also parse it with RapidJSON.
struct window {
    const char *id;
    int from;  // minutes after 20:00
    int to;
};

// The schedules as the store lists them, freed at the end.
class schedules {
public:
    explicit schedules(const std::vector<window> &rows) {
        xsrs_schedule_array_init(&list);
        for (const window &w : rows) {
            xsrs_schedule s;
            xsrs_schedule_init(&s);
            EXPECT_TRUE(xsrs_schedule_set_string(&s.id, w.id));
            // Minutes become seconds: a window from 45 starts 2700 seconds after the base. The
            // rule compares times with each other, so the base itself does not matter.
            s.start_time = kEight + w.from * 60;
            s.end_time = kEight + w.to * 60;
            s.has_start_time = s.has_end_time = true;
            // The record is copied into the array together with its string pointers, so the array
            // now owns them. Freeing s here as well would free the id twice.
            EXPECT_TRUE(pu_array_catn(&list, &s, 1));
        }
    }
    ~schedules() { xsrs_schedule_array_free_object(&list); }
    static constexpr int64_t kEight = 1767297600;  // a day at 20:00
    pu_array list;
};

bool accepts(const std::vector<window> &stored, window candidate, uint32_t max) {
    schedules listed(stored);
    // The candidate goes through the same builder as the stored rows, which also frees it; the
    // pointer passed below is valid while c exists.
    schedules c({candidate});
    return xsrs_sptv_conflict_accepts(&listed.list, xsrs_schedule_array_get(&c.list, 0), max);
}

TEST(XsrsConflictRule, RefusesOnlyWhenMoreThanTheLimitRecordAtOneMoment) {
    struct row {
        const char *what;
        std::vector<window> stored;
        window candidate;
        uint32_t max;
        bool accepted;
    };
    // What counts is the peak number of simultaneous recordings, candidate included, not the
    // number of overlaps. In the first row three run from 20:45 to 21:00, above the limit of 2.
    // With four schedules and a limit of 3, the two short ones lie at 0 to 30 and 120 to 150 and
    // never meet, so the peak is 3. Ends are exclusive, so windows that touch at 60 do not add up.
    // A stored row with the candidate's id is left out, and with a limit of zero the candidate
    // alone is already too many.
    const row rows[] = {
        {"three at 20:45", {{"1", 0, 60}, {"2", 30, 90}}, {"", 45, 75}, 2, false},
        {"touching the second's end", {}, {"", 90, 120}, 2, true},
        {"stored apart, each meets the candidate alone",
         {{"1", 0, 60}, {"2", 120, 180}},
         {"", 30, 150},
         2,
         true},
        {"at most three record though four overlap",
         {{"1", 0, 180}, {"2", 0, 30}, {"3", 120, 150}},
         {"", 0, 180},
         3,
         true},
        {"the same with a limit of two", {{"1", 0, 180}, {"2", 0, 30}}, {"", 0, 180}, 2, false},
        {"touching ends never count together",
         {{"1", 0, 60}, {"2", 60, 120}},
         {"", 0, 120},
         2,
         true},
        {"an update does not count its own row",
         {{"7", 0, 60}, {"2", 0, 60}},
         {"7", 0, 90},
         2,
         true},
        {"overlaps among others outside the candidate's window do not count",
         {{"1", 30, 120}, {"2", 90, 150}},
         {"", 0, 60},
         2,
         true},
        {"a limit of zero refuses everything", {}, {"", 0, 60}, 0, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(accepts(r.stored, r.candidate, r.max), r.accepted) << r.what;
    }
}

TEST(XsrsMediaRemain, ComparesTheRoomLeftWithTheCapacityIn64Bits) {
    struct row {
        const char *what;
        // In bytes, while the capacity below is in units of 1024 * 1024 bytes.
        uint64_t available;
        uint32_t bitrate;
        uint64_t duration;
        uint32_t capacity;
        const char *value;
    };
    const uint64_t mb = 1024 * 1024;
    // 16384 * 3600 * 128 bytes is 7200 MB, so 10000 MB available leaves 2800. The answer is "1"
    // when less than the capacity is left, and also when nothing is left, even with a capacity of
    // 0. Needing more than is available must give "1" too, not an unsigned wrap-around to a huge
    // remainder. In the 2^32 row the need is 2^52 + 2^36 bytes against 2^52; a product cut to 32
    // bits would shrink it to 2^36 and wrongly give "0".
    const row rows[] = {
        {"2800 MB left below 3000", 10000 * mb, 16384, 3600, 3000, "1"},
        {"2800 MB left at the capacity", 10000 * mb, 16384, 3600, 2800, "0"},
        {"just below the capacity", 10000 * mb, 16384, 3600, 2801, "1"},
        {"nothing left", 7200 * mb, 16384, 3600, 0, "1"},
        {"more needed than there is", 100 * mb, 16384, 3600, 0, "1"},
        {"rate x duration past 2^32", 1ull << 52, 8192u * 65536u, 65537, 1, "1"},
        {"no schedules", 10 * mb, 16384, 0, 10, "0"},
        {"the product past 2^64", UINT64_MAX, UINT32_MAX, UINT64_MAX / 2, 0, "1"},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(xsrs_sptv_media_remain_value(r.available, r.bitrate, r.duration, r.capacity),
                     r.value)
            << r.what;
    }
}

TEST(XsrsLogText, CutsAndEscapesClientText) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The literal is split because a hexadecimal escape takes as many digits as follow, and the c
    // would otherwise become part of it.
    xsrs_sptv_log_text(
        "a\nb\x1b"
        "c",
        512, &out);
    // Control characters become a backslash, an x and two lower-case hex digits, so one client
    // string cannot spread over several log lines.
    EXPECT_STREQ(static_cast<const char *>(pu_array_get_pos(&out, 0)), "a\\x0ab\\x1bc");
    const std::string long_text(2000, 'x');
    xsrs_sptv_log_text(long_text.c_str(), XSRS_SPTV_LOG_TEXT_MAX, &out);
    // Built from a C string, so this also depends on the terminator being placed right after the
    // cut.
    EXPECT_EQ(std::string(static_cast<const char *>(pu_array_get_pos(&out, 0))).size(), 512u);
    xsrs_sptv_log_text(nullptr, 512, &out);
    // Null input gives an empty, terminated string, and the 512 characters of the previous call
    // are gone: each call replaces the buffer.
    EXPECT_STREQ(static_cast<const char *>(pu_array_get_pos(&out, 0)), "");
    pu_array_free(&out);
}

std::string item(const std::string &id, const std::string &inner) {
    return "<item id=\"" + id + "\">" + inner + "</item>";
}
const std::string kRequired =
    "<scheduledStartDateTime>2026-01-01T20:00:00</scheduledStartDateTime>"
    "<scheduledDuration>3600</scheduledDuration><scheduledChannelID>0x10</scheduledChannelID>";
const std::string kOptional =
    "<desiredQualityMode>100</desiredQualityMode><recordDestinationID>d1</recordDestinationID>";
// Uses the namespace of the written schedule lists, not the one that the item parser reads.
std::string list(const std::string &items) {
    return "<xsrs xmlns=\"urn:schema-xsrs-org:metadata-1-0/x_srs/\">" + items + "</xsrs>";
}
// The JSON expected for kRequired. The duration is a string, not a number, and the channel member
// ends in "Id" where the XML element ends in "ID".
const std::string kTail =
    "\"scheduledStartDateTime\":\"2026-01-01T20:00:00\",\"scheduledDuration\":\"3600\","
    "\"scheduledChannelId\":\"0x10\"";

TEST(XsrsjWriter, WritesTheListMembersInOrder) {
    struct row {
        const char *what;
        std::string result;
        const char *json;  // NULL: refused
    };
    const std::string all =
        kTail + ",\"desiredQualityMode\":\"100\",\"recordDestinationId\":\"d1\"";
    // Absent values are treated differently: a missing or empty title drops the member, while a
    // missing quality mode or destination is written as an empty string. A missing id or duration
    // makes the whole list fail, as does input that is empty or not well-formed.
    const row rows[] = {
        {"empty list", list(""),
         "{\"totalMatches\":4,\"numberReturned\":5,\"updateId\":6,"
         "\"results\": []}"},
        {"one item with title",
         list(item("1", "<title>a\"b\\c\td\ne</title>" + kRequired + kOptional)), nullptr},
        {"no title", list(item("1", kRequired + kOptional)), nullptr},
        {"empty title", list(item("1", "<title></title>" + kRequired + kOptional)), nullptr},
        {"no destination nor quality", list(item("1", kRequired)), nullptr},
        {"comment before the first item",
         list("<!-- x -->" + item("1", kRequired + kOptional) + item("2", kRequired + kOptional)),
         nullptr},
        {"an item without id", list("<item>" + kRequired + "</item>"), nullptr},
        {"an item without duration",
         list(item("1",
                   "<scheduledStartDateTime>t</scheduledStartDateTime><scheduledChannelID>c"
                   "</scheduledChannelID>")),
         nullptr},
        {"not well-formed", "<xsrs><item>", nullptr},
        {"empty", "", nullptr},
    };
    // Entry i belongs to rows[i], so the two tables must keep the same order. A "-" means the call
    // must fail; other text is what goes between the brackets of "results". The first entry is
    // unused because that row carries its complete document.
    const std::string expected[] = {
        "",
        "{\"id\":\"1\",\"title\":\"a\\\"b\\\\c\\td\\ne\"," + all + "}",
        "{\"id\":\"1\"," + all + "}",
        "{\"id\":\"1\"," + all + "}",
        "{\"id\":\"1\"," + kTail + ",\"desiredQualityMode\":\"\",\"recordDestinationId\":\"\"}",
        "{\"id\":\"1\"," + all + "},{\"id\":\"2\"," + all + "}",
        "-",
        "-",
        "-",
        "-",
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const row &r = rows[i];
        std::string out;
        // Three different numbers, so that swapped counters would show up in the output.
        const bool ok = xsrsj_write_schedule_list(r.result.data(), r.result.size(), 4, 5, 6, &out);
        if (expected[i] == "-") {
            EXPECT_FALSE(ok) << r.what;
            continue;
        }
        ASSERT_TRUE(ok) << r.what;
        const std::string json = r.json != nullptr
                                     ? r.json
                                     : "{\"totalMatches\":4,\"numberReturned\":5,\"updateId\":6,"
                                       "\"results\": [" +
                                           expected[i] + "]}";
        EXPECT_EQ(out, json) << r.what;
        rapidjson::Document d;
        // A second check independent of the text comparison: the output must parse as JSON and be
        // valid UTF-8.
        d.Parse<rapidjson::kParseValidateEncodingFlag>(out.c_str(), out.size());
        EXPECT_FALSE(d.HasParseError()) << r.what;
    }
}

TEST(XsrsjWriter, TitlesGoThroughTheAribSymbols) {
    // U+E0F8 (the "HV" mark), one of the additional symbols, becomes its text form.
    const std::string symbol = list(item("1", "<title>\xee\x83\xb8</title>" + kRequired));
    std::string out;
    ASSERT_TRUE(xsrsj_write_schedule_list(symbol.data(), symbol.size(), 1, 1, 0, &out));
    // The raw symbol bytes must be gone as well, so the text form replaces the symbol and is not
    // merely added to it.
    EXPECT_EQ(out.find("\xee\x83\xb8"), std::string::npos) << out;
    EXPECT_NE(out.find("\"title\":\"[HV]\""), std::string::npos) << out;
}

}  // namespace
