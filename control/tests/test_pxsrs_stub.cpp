// Tests of the scheduled-recording SOAP stub on loopback with a test handler component: curl
// sends the requests, xmllint reads the faults, the action codec reads the responses. The
// worker: an action held in its handler leaves the stack answering descriptions, and only
// PXSRS_STUB_MAX_WAITING actions wait behind it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "control/tests/xsrs_stub_device.h"
#include "server/recorder/pxsrs_action.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

namespace {

using xsrs_stub_test::kType;
using xsrs_stub_test::state;

// Exercises the stub end to end: a test builds a request body with the action codec or by hand,
// post() sends it through curl to the control URL, and the returned status, body and file are
// checked as a fault or parsed as a response. The handlers and the tests meet in the shared
// state() object, through which a test holds or releases an action, counts handler calls and reads
// the last search. Since that state outlives a device, flags that matter to a test are set before
// they are needed and put back afterwards or in SetUp.
struct reply {
    std::string status;
    std::string body;
    std::string file;
};

// Builds a request by hand, for the unknown actions and bad arguments that the codec's own makers
// are not used for. args is inserted unescaped, so it has to be well-formed XML already.
std::string envelope(const std::string &action, const std::string &args) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + kType + "\">" + args + "</u:" + action +
           "></s:Body></s:Envelope>";
}

// Copies by the used length, so the buffer needs no terminating zero.
std::string text_of(const pu_uchar_array &b) {
    return std::string(static_cast<const char *>(b.data), b.used);
}

// gtest constructs a new fixture for each test, so each one gets its own device and directory.
class PxsrsStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dev.ok());
        // The queue test leaves this flag at true, which would let a later held action run
        // straight through.
        state().release = false;
    }

    // Sends one action and waits for its answer. The tag names the request and output files, so
    // posts that run at the same time need different tags, or they would overwrite each other.
    // extra goes into the shell command as it stands, so the caller quotes it.
    reply post(const std::string &action, const std::string &body, const std::string &extra = "",
               const std::string &tag = "r") {
        reply r;
        const std::string request = dev.dir().file(tag + ".req");
        r.file = dev.dir().file(tag + ".out");
        pu_testing::write_file(request, body);
        // curl writes the body to r.file and prints only the HTTP code, which becomes the status.
        // Without a fail option it also keeps the body of a 500 answer, where the SOAP fault is.
        r.status = pu_testing::run_command(
            "curl -s --max-time 20 -o " + pu_testing::shell_quote(r.file) +
            " -w '%{http_code}' -H 'Content-Type: text/xml; charset=\"utf-8\"' -H " +
            pu_testing::shell_quote("SOAPACTION: \"" + std::string(kType) + "#" + action + "\"") +
            " " + extra + " --data-binary @" + pu_testing::shell_quote(request) + " " +
            pu_testing::shell_quote(dev.url("/dev/xsrs/control")));
        r.body = pu_testing::read_file(r.file);
        return r;
    }

    // Reads from the reply's file, not from body, so it must run before another post with the same
    // tag overwrites that file. local-name() matches the element whatever its namespace prefix,
    // and a missing element gives an empty string.
    static std::string fault_field(const reply &r, const char *name) {
        std::string v = pu_testing::run_command("xmllint --xpath 'string(//*[local-name()=\"" +
                                                std::string(name) + "\"])' " +
                                                pu_testing::shell_quote(r.file) + " 2>/dev/null");
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    // Runs a codec maker that takes a single argument and returns its output as a string, copied
    // before the buffer is freed.
    static std::string made(pu_bool (*make)(pu_uchar_array *, const char *), const char *arg) {
        pu_uchar_array b;
        pu_uchar_array_init(&b);
        make(&b, arg);
        std::string s = text_of(b);
        pu_array_free(&b);
        return s;
    }

    xsrs_stub_test::device dev;
};

// The faults and HTTP errors of the stub, each with what it answers.
TEST_F(PxsrsStubTest, RequestChecksAndFaults) {
    // A valid request, so the first three rows can fail only because of the extra header.
    const std::string del = made(pxsrs_make_x_delete_record_schedule, "5");
    struct row {
        const char *name;
        // An empty code marks a refusal at the HTTP level, without a SOAP envelope. Otherwise code
        // and description are the fault's fields, which are separate from the HTTP status: an
        // unknown action gives status 500 with errorCode 401.
        std::string action, body, extra, status, code, description;
    };
    // The last three rows use the argument to steer the test handler. With a code alone the
    // description falls back to Error, with a text of its own that text is passed on, and a
    // failure without a code becomes 501.
    const std::vector<row> rows = {
        {"Range", "X_DeleteRecordSchedule", del, "-H 'Range: bytes=0-10'", "406", "", ""},
        {"If-Match", "X_DeleteRecordSchedule", del, "-H 'If-Match: \"x\"'", "412", "", ""},
        {"If-None-Match", "X_DeleteRecordSchedule", del, "-H 'If-None-Match: *'", "412", "", ""},
        {"unknown action", "X_Nope", envelope("X_Nope", ""), "", "500", "401", "Error"},
        {"no RecordScheduleID", "X_DeleteRecordSchedule", envelope("X_DeleteRecordSchedule", ""),
         "", "500", "402", "Error"},
        {"StartingIndex abc", "X_GetRecordScheduleList",
         envelope("X_GetRecordScheduleList",
                  "<SearchCriteria></SearchCriteria><Filter>*</Filter><StartingIndex>abc"
                  "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria>"
                  "</SortCriteria>"),
         "", "500", "402", "Error"},
        {"not an envelope", "X_UpdateRecordSchedule", "<x/>", "", "500", "402", "Error"},
        {"handler code 830", "X_CreateRecordSchedule",
         made(pxsrs_make_x_create_record_schedule, "conflict"), "", "500", "830", "Error"},
        {"handler text", "X_CreateRecordSchedule",
         made(pxsrs_make_x_create_record_schedule, "conflict with text"), "", "500", "830",
         "Too many reservations"},
        {"handler without code", "X_CreateRecordSchedule",
         made(pxsrs_make_x_create_record_schedule, "no code"), "", "500", "501", "Error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Calls add up over the rows, so the check compares with the count just before this
        // request and not with zero.
        const int before = state().calls;
        const reply got = post(r.action, r.body, r.extra);
        EXPECT_EQ(got.status, r.status) << got.body;
        if (r.code.empty()) {
            EXPECT_EQ(got.body.find("Envelope"), std::string::npos) << got.body;
            EXPECT_EQ(state().calls, before) << "no handler runs after a refused request";
        } else {
            EXPECT_EQ(fault_field(got, "errorCode"), r.code) << got.body;
            EXPECT_EQ(fault_field(got, "errorDescription"), r.description) << got.body;
        }
    }
}

TEST_F(PxsrsStubTest, ResponsesCarryTheHandlersOutputs) {
    const reply created =
        post("X_CreateRecordSchedule", made(pxsrs_make_x_create_record_schedule, "<xsrs/>"));
    ASSERT_EQ(created.status, "200") << created.body;
    const size_t id = created.body.find("<RecordScheduleID>");
    const size_t result = created.body.find("<Result>");
    const size_t update = created.body.find("<UpdateID>");
    ASSERT_NE(update, std::string::npos) << created.body;
    // Checks the order of the output elements. npos is the largest size_t, so with update known to
    // be found, the two comparisons also prove that the other elements are present.
    EXPECT_LT(id, result);
    EXPECT_LT(result, update);
    // Initialised once and passed to each parse below, then freed once at the end; the strings
    // returned by the parsers are not freed one by one.
    pu_param args;
    pu_str_array_init(&args);
    const char *out_id = nullptr;
    const char *out_result = nullptr;
    // Starts at 9 so that the expected 0 shows the parser really wrote it.
    uint32_t out_update = 9;
    ASSERT_TRUE(pxsrs_parse_x_create_record_schedule_response(
        created.body.data(), created.body.size(), &args, &out_id, &out_result, &out_update));
    EXPECT_STREQ(out_id, "1");
    EXPECT_EQ(out_update, 0u);
    // Finding the text at position 0 means that the result begins with it. The document travels as
    // text inside the Result element and comes out of the parser as plain XML again.
    EXPECT_EQ(std::string(out_result).find("<?xml version=\"1.0\"?>\r\n<xsrs xmlns=\"urn:schemas-"),
              0u);

    pu_uchar_array b;
    pu_uchar_array_init(&b);
    // The quotes in the search criteria test the escaping on the way in: the handler must see the
    // same text that was given here.
    ASSERT_TRUE(pxsrs_make_x_get_record_schedule_list(&b, "@id = \"1\"", "*", 2, 3,
                                                      "+scheduledStartDateTime"));
    const reply listed = post("X_GetRecordScheduleList", text_of(b));
    ASSERT_EQ(listed.status, "200") << listed.body;
    const char *r = nullptr;
    uint32_t returned = 0, total = 0;
    ASSERT_TRUE(pxsrs_parse_x_get_record_schedule_list_response(
        listed.body.data(), listed.body.size(), &args, &r, &returned, &total, &out_update));
    EXPECT_STREQ(r, "<xsrs/>");
    // The three numbers 3, 5 and 7 differ, so outputs swapped in the response or the parser would
    // be noticed.
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(out_update, 7u);
    EXPECT_EQ(state().last_search(), "@id = \"1\"");

    const reply updated =
        post("X_UpdateRecordSchedule", made(pxsrs_make_x_update_record_schedule, "<xsrs/>"));
    ASSERT_EQ(updated.status, "200");
    ASSERT_TRUE(pxsrs_parse_x_update_record_schedule_response(updated.body.data(),
                                                              updated.body.size(), &args, &r));
    EXPECT_NE(std::string(r).find("<item id=\"3\">"), std::string::npos);
    const reply conflicts =
        post("X_GetConflictList", made(pxsrs_make_x_get_conflict_list, "<xsrs/>"));
    ASSERT_EQ(conflicts.status, "200");
    const reply deleted =
        post("X_DeleteRecordSchedule", made(pxsrs_make_x_delete_record_schedule, "4"));
    ASSERT_EQ(deleted.status, "200");
    EXPECT_TRUE(pxsrs_parse_x_delete_record_schedule_response(deleted.body.data(),
                                                              deleted.body.size(), &args));
    pu_str_array_free(&args);
    pu_array_free(&b);
}

// While one action is held in its handler the stack still serves descriptions at once; 16
// more actions wait, the next one gets 503, and the waiting ones are answered in turn.
TEST_F(PxsrsStubTest, HeldActionsWaitOnTheWorkerAndTheQueueIsBounded) {
    // Created before the first request, so that the queue messages awaited below are captured.
    pu_testing::log_capture log;
    const std::string hold = made(pxsrs_make_x_delete_record_schedule, "hold");
    const std::string quick = made(pxsrs_make_x_delete_record_schedule, "q");
    reply first;
    // Runs in a thread because post() blocks until the handler is released. first is written there
    // and may be read only after the join.
    std::thread held([&] { first = post("X_DeleteRecordSchedule", hold, "", "held"); });
    // Polls for up to 500 x 10 ms = 5 seconds until the handler reports that it is holding.
    // Requests sent earlier might not find the worker busy.
    for (int i = 0; i < 500 && !state().holding; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(state().holding);

    // The limit of 5 seconds makes curl give up if the stack is blocked behind the held action,
    // and the search for the service name then fails.
    const std::string desc = pu_testing::run_command(
        "curl -s --max-time 5 " + pu_testing::shell_quote(dev.url("/dev/desc.xml")));
    EXPECT_NE(desc.find("X_ScheduledRecordingExt"), std::string::npos) << desc;
    const std::string scpd = pu_testing::run_command(
        "curl -s --max-time 5 " + pu_testing::shell_quote(dev.url("/dev/xsrs.xml")));
    EXPECT_NE(scpd.find("X_GetRecordScheduleList"), std::string::npos) << scpd;
    // Without this check the descriptions could have been served after the action had ended, which
    // would prove nothing.
    EXPECT_TRUE(state().holding) << "the description came while the action was held";

    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves while they run.
    std::vector<reply> waiting(PXSRS_STUB_MAX_WAITING);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < waiting.size(); ++i) {
        // i is captured by value, as the loop changes it while the threads run; it also gives each
        // post its own file tag.
        threads.emplace_back([&, i] {
            waiting[i] = post("X_DeleteRecordSchedule", quick, "", "w" + std::to_string(i));
        });
    }
    const std::string full = "(" + std::to_string(PXSRS_STUB_MAX_WAITING) + " waiting)";
    // Waits up to 10 seconds for the log to report a full queue. Starting the threads does not
    // mean that their requests have arrived, and an extra request sent too early would take a free
    // place instead of being refused.
    for (int i = 0; i < 1000 && !log.contains(full); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(log.contains(full)) << log.all();
    const reply refused = post("X_DeleteRecordSchedule", quick, "", "refused");
    EXPECT_EQ(refused.status, "503");
    // Still holding, so the 503 came from the full queue while the worker was occupied.
    EXPECT_TRUE(state().holding);

    // Has to come within the 20 seconds that curl allows the held request, or first would have no
    // 200 to show. The joins then make the replies complete before they are read.
    state().release = true;
    held.join();
    for (auto &t : threads) t.join();
    EXPECT_EQ(first.status, "200");
    for (const reply &r : waiting) EXPECT_EQ(r.status, "200") << r.body;
}

// Handlers are found at the first start; an action that no component answers gets 401.
TEST(PxsrsStubHandlers, AnActionWithoutHandlerIsInvalid) {
    // Set before the device exists, because handlers are looked up when it starts. This is also
    // why the test does without the fixture, whose device is constructed before the test body
    // runs.
    state().without_conflict_list = true;
    {
        // The inner block destroys the device before the flag is put back.
        xsrs_stub_test::device dev;
        ASSERT_TRUE(dev.ok());
        pu_testing::write_file(dev.dir().file("c.req"),
                               envelope("X_GetConflictList", "<Elements></Elements>"));
        const std::string status = pu_testing::run_command(
            "curl -s --max-time 20 -o " + pu_testing::shell_quote(dev.dir().file("c.out")) +
            " -w '%{http_code}' -H 'Content-Type: text/xml' -H " +
            pu_testing::shell_quote("SOAPACTION: \"" + std::string(kType) +
                                    "#X_GetConflictList\"") +
            " --data-binary @" + pu_testing::shell_quote(dev.dir().file("c.req")) + " " +
            pu_testing::shell_quote(dev.url("/dev/xsrs/control")));
        // The missing handler shows as a SOAP fault: HTTP status 500, with the 401 inside the
        // body.
        EXPECT_EQ(status, "500");
        EXPECT_NE(pu_testing::read_file(dev.dir().file("c.out")).find("<errorCode>401</errorCode>"),
                  std::string::npos);
    }
    // Put back for later tests in the same process, which need the X_GetConflictList handler.
    state().without_conflict_list = false;
}

}  // namespace
