// The PIN code file and the age limit: the stored form, the setter's refusals, the restore from
// ".bak", the lockout after wrong codes, the file mode, the log, and readers beside a setter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/tool/transfer_tool_pin.h"

namespace {

using pu_testing::read_file;
using pu_testing::write_file;

// The stored form is the code, a comma, the age as text and one NUL byte, so stored("1234", "0")
// has 7 bytes. The NUL is added as a std::string of length one because a "\0" literal would append
// nothing.
std::string stored(const std::string &code, const std::string &age) {
    return code + "," + age + std::string(1, '\0');
}

// The file and its ".bak" start with different codes, 1234 and 0000, so a match tells which of the
// two an open has read.
class Pin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(write_file(path, stored("1234", "0")));
        ASSERT_TRUE(write_file(path + ".bak", stored("0000", "0")));
        ASSERT_TRUE(transfer_tool_pin_open(&pin, path.c_str()));
    }
    pu_testing::scratch_dir dir;
    // Members are initialized in declaration order, so dir has to stand before path, which is made
    // from it.
    const std::string path = dir.file("pin");
    transfer_tool_pin pin;
};

TEST_F(Pin, AgeLimitIsStoredPlusThreeAndZeroStaysZero) {
    struct {
        const char *given;
        bool ok;
        uint32_t stored;
    } const cases[] = {{"15", true, 18},   {"0", true, 0},           {"1", true, 4},
                       {"17", true, 20},   {"18", false, 0},         {"-1", false, 0},
                       {"", false, 0},     {"4294967296", false, 0}, {"1x", false, 0},
                       {nullptr, false, 0}};
    for (const auto &c : cases) {
        // Back to age 0 before the case itself: a refused value then leaves 0 behind. Without
        // this, "18" would still show the 20 that "17" had stored.
        ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "1234", "0"));
        EXPECT_EQ(!!transfer_tool_pin_set(&pin, path.c_str(), "1234", "1234", c.given), c.ok)
            << (c.given ? c.given : "(none)");
        std::string code;
        // No case expects 99, so a get that succeeds without filling in the age is noticed.
        uint32_t age = 99;
        ASSERT_TRUE(transfer_tool_pin_get(&pin, "1234", &code, &age));
        EXPECT_EQ(age, c.stored) << (c.given ? c.given : "(none)");
        EXPECT_EQ(transfer_tool_pin_age_limit(&pin, nullptr), c.stored);
    }
    // The last case, a null age, is refused, so the file still holds what the reset wrote.
    EXPECT_EQ(read_file(path), stored("1234", "0"));
}

TEST_F(Pin, TheRightCodeLiftsTheLimitAndAWrongOneIsTreatedAsAbsent) {
    ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "1234", "15"));
    EXPECT_EQ(transfer_tool_pin_age_limit(&pin, "1234"), TRANSFER_TOOL_AGE_UNLIMITED);
    EXPECT_EQ(transfer_tool_pin_age_limit(&pin, "9999"), 18u);
    EXPECT_EQ(transfer_tool_pin_age_limit(&pin, nullptr), 18u);
    EXPECT_TRUE(transfer_tool_pin_match(&pin, "1234"));
    // One character short and one too long: neither a prefix of the code nor an extension of it
    // may match.
    EXPECT_FALSE(transfer_tool_pin_match(&pin, "123"));
    EXPECT_FALSE(transfer_tool_pin_match(&pin, "12345"));
    EXPECT_FALSE(transfer_tool_pin_match(&pin, nullptr));
}

TEST_F(Pin, ACodeWithCommaAndBackslashSurvivesARestart) {
    ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "1,2\\3", "15"));
    // A second object knows just what the file holds, so its match covers both the writing and the
    // reading.
    transfer_tool_pin again;
    ASSERT_TRUE(transfer_tool_pin_open(&again, path.c_str()));
    std::string code;
    uint32_t age = 0;
    ASSERT_TRUE(transfer_tool_pin_get(&again, "1,2\\3", &code, &age));
    EXPECT_EQ(code, "1,2\\3");
    EXPECT_EQ(age, 18u);
}

TEST_F(Pin, NewCodesOutsideTheRulesAreRefusedAndChangeNothing) {
    const std::string before = read_file(path);
    // One character over the limit; the last check of this test shows that a code of exactly the
    // maximum length is accepted.
    const std::string too_long(TRANSFER_TOOL_PIN_CODE_MAX + 1, '7');
    for (const char *bad : {"", "12\n34", "12\r", "\t1", "a\x7f", too_long.c_str()}) {
        EXPECT_FALSE(transfer_tool_pin_set(&pin, path.c_str(), "1234", bad, "1"));
    }
    EXPECT_FALSE(transfer_tool_pin_set(&pin, path.c_str(), "1234", nullptr, "1"));
    // Here the new code is fine and the current one is wrong.
    EXPECT_FALSE(transfer_tool_pin_set(&pin, path.c_str(), "4321", "5555", "1"));
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234",
                                      std::string(TRANSFER_TOOL_PIN_CODE_MAX, '7').c_str(), "1"));
}

TEST_F(Pin, TheFileIsWrittenForItsOwnerAlone) {
    // The file starts out readable by others, so the 0600 checked below has to come from the
    // setter.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "5678", "2"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The age "2" is stored as 5.
    EXPECT_EQ(read_file(path), stored("5678", "5"));
    EXPECT_FALSE(pu_testing::file_exists(path + ".new"));
}

TEST_F(Pin, AMissingFileIsNotCreatedBySetting) {
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The current code is right, so the refusal comes from the file's absence.
    EXPECT_FALSE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "5678", "2"));
    EXPECT_FALSE(pu_testing::file_exists(path));
}

TEST_F(Pin, ADamagedFileIsRestoredFromItsBackup) {
    // In turn: no comma, one comma too many, an age that is not a number, an empty file, and an
    // age beyond 32 bits.
    for (const std::string &damaged :
         {std::string("1234"), std::string("1234,1,2"), std::string("1234,x"), std::string(""),
          std::string("1234,99999999999")}) {
        ASSERT_TRUE(write_file(path, damaged));
        pu_testing::log_capture log;
        transfer_tool_pin fresh;
        ASSERT_TRUE(transfer_tool_pin_open(&fresh, path.c_str())) << damaged;
        EXPECT_TRUE(transfer_tool_pin_match(&fresh, "0000")) << damaged;
        // The open also rewrites the damaged file itself with the backup's bytes, including the
        // final NUL.
        EXPECT_EQ(read_file(path), stored("0000", "0"));
        EXPECT_TRUE(log.contains("W: transfer_tool: the PIN code file")) << log.all();
    }
    // Only the first line counts; a CR LF line end is accepted.
    ASSERT_TRUE(write_file(path, "42,7\r\nrest,9\n"));
    transfer_tool_pin lined;
    ASSERT_TRUE(transfer_tool_pin_open(&lined, path.c_str()));
    // The 7 is taken as it stands: the three years are added when an age is set, not when the file
    // is read.
    EXPECT_EQ(transfer_tool_pin_age_limit(&lined, nullptr), 7u);
}

TEST_F(Pin, WithoutABackupTheOpenFailsAndLeavesNoCode) {
    ASSERT_TRUE(write_file(path, "broken"));
    ASSERT_EQ(unlink((path + ".bak").c_str()), 0);
    transfer_tool_pin fresh;
    EXPECT_FALSE(transfer_tool_pin_open(&fresh, path.c_str()));
    // The unreadable text must not end up as a code that matches.
    EXPECT_FALSE(transfer_tool_pin_match(&fresh, "broken"));
    EXPECT_EQ(transfer_tool_pin_age_limit(&fresh, nullptr), 0u);
}

TEST_F(Pin, FiveWrongCodesLockEveryComparisonOutForAWhile) {
    // The 400 ms sleep at the end outlasts the lockout set here.
    transfer_tool_pin_set_lockout(&pin, 300, 1000);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(transfer_tool_pin_match(&pin, "0000"));
    EXPECT_TRUE(transfer_tool_pin_match(&pin, "1234"));  // a right code resets the count
    // Eight wrong codes so far, but four since the right one, so the lockout has not begun yet.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(transfer_tool_pin_match(&pin, "0000"));
    // The fifth wrong code comes through another path: a list's pin_code.
    EXPECT_EQ(transfer_tool_pin_age_limit(&pin, "0000"), 0u);
    // During the lockout even the right code fails, the age limit stays at the stored 0 instead of
    // being lifted, and the setter is refused because it compares the current code too.
    EXPECT_FALSE(transfer_tool_pin_match(&pin, "1234"));
    EXPECT_EQ(transfer_tool_pin_age_limit(&pin, "1234"), 0u);
    EXPECT_FALSE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "5678", "1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(transfer_tool_pin_match(&pin, "1234"));
}

TEST_F(Pin, NoLogLineHoldsACode) {
    pu_testing::log_capture log;
    ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "86420", "15"));
    EXPECT_FALSE(transfer_tool_pin_match(&pin, "97531"));
    for (int i = 0; i < 5; ++i) transfer_tool_pin_match(&pin, "97531");
    // The log shows the age as it was given, 15, and not the stored 18.
    EXPECT_TRUE(log.contains("age_limit     : 15")) << log.all();
    EXPECT_FALSE(log.contains("86420")) << log.all();
    EXPECT_FALSE(log.contains("97531")) << log.all();
    EXPECT_FALSE(log.contains("1234")) << log.all();
}

// Readers always see a code with its own age: "A" goes with 4, "B" with 5.
TEST_F(Pin, ReadersSeeACodeWithItsOwnAgeWhileItChanges) {
    // The readers' wrong half of the tries must not lock the setter out.
    transfer_tool_pin_set_lockout(&pin, 0, 0);
    // The age "1" is stored as 4, the pair the readers expect for "A".
    ASSERT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), "1234", "A", "1"));
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string code;
                uint32_t age = 0;
                for (const char *c : {"A", "B"}) {
                    // At most one of the two codes is current, so a failed get is normal here; a
                    // mismatch is a successful get whose code and age belong to different
                    // settings.
                    if (transfer_tool_pin_get(&pin, c, &code, &age) &&
                        !((code == "A" && age == 4) || (code == "B" && age == 5))) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const bool even = i % 2 == 0;
        // Even steps go from A to B with "2", stored as 5; odd steps go back with "1", stored as
        // 4. The current code given is the one the step before has set, so one failed step would
        // make the next fail as well.
        EXPECT_TRUE(transfer_tool_pin_set(&pin, path.c_str(), even ? "A" : "B", even ? "B" : "A",
                                          even ? "2" : "1"));
    }
    // The readers loop until this is set, so it has to come before the joins.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
