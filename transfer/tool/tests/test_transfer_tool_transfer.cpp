// The TransferTool's transfer, reservation and log replies byte for byte (and as JSON read by
// RapidJSON, as the automatic downloader reads the reservation list), their masking by the
// age limit, the transfer log read back newest first from a real store, and the readers of
// "res_criteria", "shutdown" and "start_time".
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "testing/pu_test_support.h"
#include "transfer/manager/logdb.h"
#include "transfer/manager/transfer_task.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "transfer/tool/transfer_tool_transfer.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

const std::string kEmpty = "{\r\n\"results\": [\r\n]\r\n}\r\n";
// "＊" in UTF-8.
const std::string kStar = "\xEF\xBC\x8A";

// A copy owned by the record or task (freed with pu_alloc_free).
char *dup(const char *s) {
    // The extra byte takes the terminator along, as the copy is later read as a C string.
    const size_t n = strlen(s) + 1;
    auto *out = static_cast<char *>(pu_alloc(n));
    memcpy(out, s, n);
    return out;
}

// Takes the bytes by count, so the array needs no terminator, and frees the array. A test that
// writes again into the same variable must call pu_uchar_array_init first.
std::string text_of(pu_uchar_array *text) {
    std::string out(static_cast<const char *>(text->data), pu_array_count(text));
    pu_array_free(text);
    return out;
}

// Builds the expected date with the formatter itself, so the golden texts hold no literal date.
// Without msec_part the text after the first 19 characters, the length of "2030-01-02T03:04:05",
// must be ".000".
std::string local(int64_t sec, bool msec_part = false, int msec = 0) {
    char b[PAV_DIDL_DATE_LENGTH + 1] = {};
    // The formatter takes milliseconds: 1893553445 s with msec 123 becomes 1893553445123.
    const int64_t m = sec * 1000 + msec;
    std::string s(b, pav_didl_date_fmt_msec(b, &m));
    if (!msec_part) {
        EXPECT_EQ(s.substr(19), ".000");
    }
    return s;
}

TEST(TransferToolParams, ResCriteriaShutdownAndStartTime) {
    const struct {
        const char *value;
        uint32_t criteria;
    } criteria[] = {
        {"lowest", TRANSFER_RES_CRITERIA_LOWEST},     {"LOWEST", TRANSFER_RES_CRITERIA_ORIGINAL},
        {"original", TRANSFER_RES_CRITERIA_ORIGINAL}, {"", TRANSFER_RES_CRITERIA_ORIGINAL},
        {"lowest ", TRANSFER_RES_CRITERIA_ORIGINAL},  {nullptr, TRANSFER_RES_CRITERIA_ORIGINAL}};
    for (const auto &c : criteria) {
        // The null row is printed as "-", because a null char pointer must not be streamed. The
        // same guard stands in the two loops below.
        EXPECT_EQ(transfer_tool_res_criteria(c.value), c.criteria) << (c.value ? c.value : "-");
    }
    // A leading digit other than 0 sets the flag, whatever follows it, as "7x" shows. " 1" must
    // stay false, which rules out atoi, since that skips the blank and returns 1.
    const struct {
        const char *value;
        bool flag;
    } shutdown[] = {{"1", true}, {"0", false},  {"7x", true},  {"x1", false},
                    {"", false}, {"00", false}, {" 1", false}, {nullptr, false}};
    for (const auto &c : shutdown) {
        EXPECT_EQ(!!transfer_tool_shutdown_flag(c.value), c.flag) << (c.value ? c.value : "-");
    }
    // A date alone, a zone and a fraction are accepted, but text left over after the time refuses
    // the whole value.
    const struct {
        const char *value;
        bool ok;
    } starts[] = {{"2030-01-02T03:04:05", true},
                  {"2030-01-02", true},
                  {"2030-01-02T03:04:05Z", true},
                  {"2030-01-02T03:04:05.000", true},
                  {"2030-01-02T03:04:05junk", false},
                  {"tomorrow", false},
                  {"", false},
                  {nullptr, false}};
    for (const auto &c : starts) {
        // Only the return value is compared in this loop; the scanned time is checked once, below,
        // with a value whose zone is given.
        int64_t start = -1;
        EXPECT_EQ(!!transfer_tool_scan_start_time(c.value, &start), c.ok)
            << (c.value ? c.value : "-");
    }
    int64_t start = 0;
    ASSERT_TRUE(transfer_tool_scan_start_time("2030-01-02T03:04:05Z", &start));
    // 2030-01-01T00:00:00Z is 1893456000; one day (86400) and 3:04:05 (11045) more make
    // 1893553445. The "Z" keeps the result independent of the machine's time zone.
    EXPECT_EQ(start, 1893553445);
}

TEST(TransferToolLists, EmptyListsAreTheFixedBytes) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array records;
    transfer_log_record_array_init(&records);
    ASSERT_TRUE(transfer_tool_write_log_list(&text, &records, 0));
    EXPECT_EQ(text_of(&text), kEmpty);
    // No record was added, so there are no strings to release and freeing the bare array is
    // enough.
    pu_array_free(&records);
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_reservation_list(&text, {}, {}, 0));
    EXPECT_EQ(text_of(&text), kEmpty);
    pu_array tasks;
    transfer_task_array_init(&tasks);
    pu_uchar_array_init(&text);
    // Without tasks there is no destination to name, so the lookup and its context may be null
    // here.
    ASSERT_TRUE(transfer_tool_write_transfer_status(&text, &tasks, 0, nullptr, nullptr));
    EXPECT_EQ(text_of(&text), kEmpty);
    transfer_task_array_free(&tasks);
}

// One upload and one download that differ in each optional part of the reply: storage, rating and
// whether the server is alive. The second starts where the first ends: 1893553445 + 1980 =
// 1893555425, and it ends 600 s later.
std::vector<move_reservation> two_reservations() {
    move_reservation up;
    up.id = "r-1";
    up.object_id = "obj-1";
    // The quotes in the title make the golden text cover JSON escaping.
    up.title = "News \"9\"";
    up.start = 1893553445;
    up.end = up.start + 1980;
    up.peer_udn = "uuid:rec";
    up.peer_name = "Recorder";
    up.storage_name = "HDD";
    move_reservation down = up;
    down.id = "r-2";
    down.object_id = "obj-2";
    down.title = "Film";
    down.start = up.end;
    down.end = down.start + 600;
    down.peer_udn = "uuid:gone";
    down.peer_name = "Away";
    // down began as a copy of up, so the storage name has to be cleared; an empty one leaves the
    // "storage" member out of the reply.
    down.storage_name.clear();
    down.download = true;
    down.has_rating = true;
    down.rating = 15;
    return {up, down};
}

TEST(TransferToolLists, TheReservationListIsWrittenAsTheDownloaderReadsIt) {
    const auto list = two_reservations();
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // Rating 15 against the stored limit 18: 15 + 3 is not above 18, nothing is masked.
    ASSERT_TRUE(transfer_tool_write_reservation_list(&text, list, {"uuid:rec"}, 18));
    const std::string plain = text_of(&text);
    // From the second entry on, the comma opens the entry's line. "serverAlive" is true for
    // "uuid:rec" alone, the one UDN in the list passed in.
    const std::string golden =
        "{\r\n\"results\": [\r\n"
        "{\r\n\"id\": \"r-1\",\r\n\"type\": \"upload\",\r\n\"objectId\": \"obj-1\",\r\n"
        "\"title\": \"News \\\"9\\\"\",\r\n\"server\": \"Recorder\",\r\n\"storage\": \"HDD\",\r\n"
        "\"serverAlive\": true,\r\n\"startTime\": \"" +
        local(list[0].start) + "\",\r\n\"endTime\": \"" + local(list[0].end) +
        "\"\r\n}\r\n"
        ",{\r\n\"id\": \"r-2\",\r\n\"type\": \"download\",\r\n\"objectId\": \"obj-2\",\r\n"
        "\"title\": \"Film\",\r\n\"server\": \"Away\",\r\n\"serverAlive\": false,\r\n"
        "\"startTime\": \"" +
        local(list[1].start) + "\",\r\n\"endTime\": \"" + local(list[1].end) +
        "\"\r\n}\r\n]\r\n}\r\n";
    EXPECT_EQ(plain, golden);
    // At limit 17 it is masked and restricted; with the PIN code nothing is.
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_reservation_list(&text, list, {}, 17));
    const std::string masked = text_of(&text);
    // The four letters of "Film" become four wide stars, and "restricted" stands between title and
    // server. The golden text above, where nothing is masked, has no such member.
    EXPECT_NE(masked.find("\"title\": \"" + kStar + kStar + kStar + kStar +
                          "\",\r\n\"restricted\": true,\r\n\"server\": \"Away\""),
              std::string::npos)
        << masked;
    // The real title must not show up anywhere else in the reply either.
    EXPECT_EQ(masked.find("Film"), std::string::npos);
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_reservation_list(&text, list, {}, TRANSFER_TOOL_AGE_UNLIMITED));
    EXPECT_EQ(text_of(&text).find("restricted"), std::string::npos);
    // RapidJSON reads what the automatic downloader reads.
    rapidjson::Document doc;
    doc.Parse(masked.c_str(), masked.size());
    // These checks end the test before the indexing below, since RapidJSON's accessors require a
    // value of the matching type.
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(doc["results"].IsArray());
    ASSERT_EQ(doc["results"].Size(), 2u);
    EXPECT_EQ(std::string(doc["results"][1]["startTime"].GetString()), local(list[1].start));
    EXPECT_EQ(std::string(doc["results"][1]["endTime"].GetString()), local(list[1].end));
    EXPECT_TRUE(doc["results"][1]["restricted"].GetBool());
}

// Makes a log record that owns copies of its strings, so it must end in transfer_log_record_free
// or in an array freed with transfer_log_record_array_free. A null storage stays null, which
// leaves that member out of the list.
transfer_log_record record(uint64_t msec, const char *title, const char *storage,
                           uint32_t direction, bool rated, uint32_t rating) {
    transfer_log_record r;
    transfer_log_record_init(&r);
    r.time = msec;
    r.title = dup(title);
    r.server = dup("Recorder");
    r.storage = storage != nullptr ? dup(storage) : nullptr;
    r.status = dup("1");
    r.direction = direction;
    r.has_rating = rated;
    r.rating = rating;
    return r;
}

TEST(TransferToolLists, TheLogIsListedNewestFirstWithItsOptionalMembers) {
    pu_array records;
    transfer_log_record_array_init(&records);
    // Log times are in milliseconds, unlike the seconds of the reservations; the 123 must reappear
    // in the dates.
    const uint64_t t0 = 1893553445123ull;
    transfer_log_record a = record(t0, "Old", nullptr, 0, false, 0);
    transfer_log_record b = record(t0 + 1000, "New", "HDD", 3, true, 15);
    // The older record goes in first, so the expected order shows that the writer walks the array
    // from its end. a and b are not freed separately: their strings go with the array at the end
    // of the test.
    ASSERT_TRUE(pu_array_catn(&records, &a, 1));
    ASSERT_TRUE(pu_array_catn(&records, &b, 1));
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_log_list(&text, &records, 18));
    // "Old" has a null storage and direction 0, and both members are missing from its entry. "New"
    // is rated 15, and 15 + 3 is not above 18, so its title stays readable.
    const std::string golden =
        "{\r\n\"results\": [\r\n"
        "{\r\n\"date\": \"" +
        local(static_cast<int64_t>(t0 / 1000) + 1, true, 123) +
        "\",\r\n\"title\": \"New\",\r\n\"server\": \"Recorder\",\r\n"
        "\"storage\": \"HDD\",\r\n\"status\": \"1\",\r\n\"direction\": "
        "3\r\n}\r\n"
        ",{\r\n\"date\": \"" +
        local(static_cast<int64_t>(t0 / 1000), true, 123) +
        "\",\r\n\"title\": \"Old\",\r\n\"server\": \"Recorder\",\r\n"
        "\"status\": \"1\"\r\n}\r\n]\r\n}\r\n";
    EXPECT_EQ(text_of(&text), golden);
    pu_uchar_array_init(&text);
    // One lower and 15 + 3 = 18 exceeds the limit, so the three letters of "New" turn into three
    // stars.
    ASSERT_TRUE(transfer_tool_write_log_list(&text, &records, 17));
    EXPECT_NE(text_of(&text).find("\"title\": \"" + kStar + kStar + kStar + "\""),
              std::string::npos);
    transfer_log_record_array_free(&records);
}

// The store and the writer together: after 70 entries the newest 64, newest first.
TEST(TransferToolLists, TheStoredLogReadsBackNewestFirst) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("log.db");
    int status = -1;
    // Only the ".bak" beside the store is created, from the SQL dump; it has to exist before
    // logdb_open is given the path without that suffix.
    pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(path + ".bak") + " < " +
                                pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                        "/../../../cdsrdb/kv/prdb_data.sql"),
                            &status);
    ASSERT_EQ(status, 0);
    logdb *db = nullptr;
    ASSERT_TRUE(logdb_open(&db, path.c_str(), nullptr));
    const uint64_t t0 = 1893553445000ull;
    for (int i = 0; i < 70; ++i) {
        // The temporary string behind c_str() lives until the end of this statement, which is long
        // enough because record() copies it. Entries lie one second apart.
        transfer_log_record r =
            record(t0 + i * 1000u, ("T" + std::to_string(i)).c_str(), nullptr, 2, false, 0);
        ASSERT_TRUE(logdb_add(db, &r));
        // logdb_add leaves the record with the caller, so it is freed in each round.
        transfer_log_record_free(&r);
    }
    pu_array records;
    transfer_log_record_array_init(&records);
    ASSERT_TRUE(logdb_get_list(db, &records));
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_log_list(&text, &records, 0));
    const std::string listed = text_of(&text);
    rapidjson::Document doc;
    doc.Parse(listed.c_str(), listed.size());
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_EQ(doc["results"].Size(), LOGDB_MAX_ENTRIES);
    EXPECT_EQ(std::string(doc["results"][0]["title"].GetString()), "T69");
    // Entries T0 to T69 were added and 64 are kept: 70 - 64 = 6, so T0 to T5 are gone and T6 is
    // the oldest.
    EXPECT_EQ(std::string(doc["results"][LOGDB_MAX_ENTRIES - 1]["title"].GetString()), "T6");
    EXPECT_EQ(doc["results"][0]["direction"].GetUint(), 2u);
    ASSERT_TRUE(logdb_clear(db));
    // The array still holds the 64 records read before, so the empty reply below also shows that
    // logdb_get_list replaces the contents and does not append.
    ASSERT_TRUE(logdb_get_list(db, &records));
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_log_list(&text, &records, 0));
    EXPECT_EQ(text_of(&text), kEmpty);
    transfer_log_record_array_free(&records);
    logdb_close(db);
}

// Context for name_of: the joined servers' names by UDN, and a switch that makes the lookup itself
// fail.
struct names {
    std::map<std::string, std::string> joined;
    bool fail = false;
};

// Keeps two outcomes apart: false means the lookup failed, while true with *joined false means it
// worked and the server is not there. In that second case name is left untouched.
pu_bool name_of(void *context, const char *udn, std::string *name, bool *joined) {
    auto *n = static_cast<names *>(context);
    if (n->fail) return false;
    auto it = n->joined.find(udn);
    *joined = it != n->joined.end();
    if (*joined) *name = it->second;
    return true;
}

// Returns void because ASSERT_TRUE leaves the function with a bare return. The strings are copied
// and are released with the array by transfer_task_array_free.
void add_task(pu_array *tasks, const char *id, const char *title, uint32_t state,
              const char *dst_udn, bool rated, uint32_t rating, uint32_t src, uint32_t dst) {
    transfer_task t;
    // Zeroing gives the fields not set below a defined value, null for pointers, before the
    // array's free looks at the task.
    memset(&t, 0, sizeof t);
    t.id = dup(id);
    t.title = dup(title);
    t.state = state;
    // Both sizes exceed 4294967295, so a writer that cut them to 32 bits would fail the golden
    // text.
    t.transferred = 5000000000ull;
    t.total = 6000000000ull;
    t.dst_udn = dst_udn != nullptr ? dup(dst_udn) : nullptr;
    t.has_rating = rated;
    t.rating = rating;
    t.src_type = src;
    t.dst_type = dst;
    ASSERT_TRUE(pu_array_catn(tasks, &t, 1));
}

TEST(TransferToolLists, TheStatusListNamesJoinedDestinationsAndItsWords) {
    pu_array tasks;
    transfer_task_array_init(&tasks);
    add_task(&tasks, "1", "Done", TRANSFER_STATE_DONE, "uuid:rec", false, 0, TRANSFER_TYPE_LOCAL,
             TRANSFER_TYPE_NETWORK);
    add_task(&tasks, "2", "Busy", TRANSFER_STATE_TRANSFERRING, "uuid:gone", true, 15,
             TRANSFER_TYPE_NETWORK, TRANSFER_TYPE_LOCAL);
    // State 11 and the types 0 and 7 have no word of their own and must come out as "unknown".
    add_task(&tasks, "3", "Odd", 11, nullptr, false, 0, 0, 7);
    names n;
    n.joined["uuid:rec"] = "Recorder";
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(transfer_tool_write_transfer_status(&text, &tasks, 17, name_of, &n));
    // "uuid:gone" is not joined, so the second entry lacks both "dst_udn" and the name, just like
    // the third, which has no destination. With 15 + 3 above 17, "Busy" is masked. In this list
    // the comma closes an entry's line, not opening the next one as in the other two lists.
    const std::string golden =
        "{\r\n\"results\": [\r\n"
        "{\r\n\"id\": \"1\",\r\n\"title\": \"Done\",\r\n\"status\": \"done\",\r\n"
        "\"transferred\": 5000000000,\r\n\"total\": 6000000000,\r\n\"dst_udn\": \"uuid:rec\",\r\n"
        "\"dst_friendry_name\": \"Recorder\",\r\n\"src_type\": \"local\",\r\n"
        "\"dst_type\": \"network\"\r\n},\r\n"
        "{\r\n\"id\": \"2\",\r\n\"title\": \"" +
        kStar + kStar + kStar + kStar +
        "\",\r\n\"status\": \"transferring\",\r\n"
        "\"transferred\": 5000000000,\r\n\"total\": 6000000000,\r\n\"src_type\": \"network\",\r\n"
        "\"dst_type\": \"local\"\r\n},\r\n"
        "{\r\n\"id\": \"3\",\r\n\"title\": \"Odd\",\r\n\"status\": \"unknown\",\r\n"
        "\"transferred\": 5000000000,\r\n\"total\": 6000000000,\r\n\"src_type\": \"unknown\",\r\n"
        "\"dst_type\": \"unknown\"\r\n}\r\n]\r\n}\r\n";
    EXPECT_EQ(text_of(&text), golden);
    // Every state word.
    const char *const words[] = {"unknown",
                                 "waiting",
                                 "done",
                                 "transferring",
                                 "cancelled",
                                 "stopped",
                                 "errorUnsupported",
                                 "errorCannotRemove",
                                 "error",
                                 "errorNoSpace",
                                 "errorReservationConflicted",
                                 "unknown"};
    // The index is the state number, so the order of the words is part of the check. States 0 and
    // 11, the two ends of the table, both give "unknown".
    for (uint32_t state = 0; state < sizeof words / sizeof words[0]; ++state) {
        pu_array one;
        transfer_task_array_init(&one);
        add_task(&one, "x", "x", state, nullptr, false, 0, 1, 2);
        pu_uchar_array_init(&text);
        ASSERT_TRUE(transfer_tool_write_transfer_status(&text, &one, 0, name_of, &n));
        EXPECT_NE(text_of(&text).find(std::string("\"status\": \"") + words[state] + "\""),
                  std::string::npos)
            << state;
        transfer_task_array_free(&one);
    }
    // A lookup that fails fails the reply.
    n.fail = true;
    pu_uchar_array_init(&text);
    // The first task has a destination, so the lookup is reached and its failure must come back as
    // false, not as a server that is not joined.
    EXPECT_FALSE(transfer_tool_write_transfer_status(&text, &tasks, 17, name_of, &n));
    // text_of is not called after the failed write, so the array is freed here, along with
    // whatever was written before the failure.
    pu_array_free(&text);
    transfer_task_array_free(&tasks);
}

}  // namespace
