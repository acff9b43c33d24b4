// The broadcast capability queries and their switches. The switches are read once per
// process, so every environment runs in a fresh child ("threadsafe" death tests re-execute).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testing/pu_emulation.h"
#include "transfer/remote/dvcdsc_device.h"

namespace {

// Owns a device whose two capability lists come from comma-separated text; the destructor frees it
// when a test leaves its scope.
struct one_device {
    dvcdsc_device d;
    explicit one_device(const char *sptv, const char *jlabs) {
        dvcdsc_device_init(&d);
        add(&d.sptvcap, sptv);
        add(&d.jlabscap, jlabs);
    }
    ~one_device() { dvcdsc_device_free(&d); }
    // "REC-1.00,DLMV-1.00" gives two entries. Empty text adds none, which is how the tests
    // describe a device without that list. The pieces are passed with a length because they are
    // not terminated at the comma.
    static void add(pu_str_array *l, const char *csv) {
        std::string s = csv;
        size_t start = 0;
        while (start < s.size()) {
            size_t c = s.find(',', start);
            if (c == std::string::npos) c = s.size();
            pu_str_array_caton(l, s.data() + start, static_cast<uint32_t>(c - start));
            start = c + 1;
        }
    }
};

// Holds MOVE_RES- but no MOVE- entry, so bit 2 is missing from every expected mask. The trailing 9
// here and 30 below are the counts that run_with() checks.
const char *kSptv = "REC-1.00,DLMV-1.00,MOVE_RES-1.00,NEXT_MOVE_COPY-9";
const char *kJlabs = "upload_dub_sink-1.0,margin_move-1.0-30";

// Answers as a bit mask: rec, move, dlmv, move_res, next, catv move, catv move_res, margin.
unsigned answers(const dvcdsc_device *d, uint32_t *next, uint32_t *margin) {
    // With no switch set, the test device gives 1 + 4 + 8 + 16 + 32 + 64 + 128 = 253.
    unsigned m = 0;
    m |= dvcdsc_device_is_sptv_rec_supported(d) ? 1u : 0;
    m |= dvcdsc_device_is_sptv_move_supported(d) ? 2u : 0;
    m |= dvcdsc_device_is_sptv_dlmv_supported(d) ? 4u : 0;
    m |= dvcdsc_device_is_sptv_move_res_supported(d) ? 8u : 0;
    m |= dvcdsc_device_get_sptv_next_move_copy(d, next) ? 16u : 0;
    m |= dvcdsc_device_is_catv_move_supported(d) ? 32u : 0;
    m |= dvcdsc_device_is_catv_move_res_supported(d) ? 64u : 0;
    m |= dvcdsc_device_get_catv_margin_move(d, margin) ? 128u : 0;
    return m;
}

// Runs in the death test's child and ends it through exit(): 0 for success, 2 for a wrong mask, 3
// for wrong counts. The variable is set to an empty string, so its presence alone must throw the
// switch.
void run_with(const char *variable, unsigned expected) {
    // An inherited value would turn the SKY PerfecTV queries off in every case. It has to go
    // before the first query, and before the setenv that may put it back.
    unsetenv("DMSP_DISABLE_SPTV");
    if (variable) setenv(variable, "", 1);
    one_device dev(kSptv, kJlabs);
    uint32_t next = 0, margin = 0;
    const unsigned got = answers(&dev.d, &next, &margin);
    if (got != expected) {
        fprintf(stderr, "mask %#x, expected %#x\n", got, expected);
        exit(2);
    }
    // Both counts must be delivered whichever switch is set, so they are checked in every case.
    exit(next == 9 && margin == 30 ? 0 : 3);
}

TEST(DvcdscSwitches, EachEnvironmentInItsOwnProcess) {
    pu_testing::use_threadsafe_death_tests();
    const struct {
        const char *variable;
        unsigned expected;
    } cases[] = {
        {nullptr, 1 | 4 | 8 | 16 | 32 | 64 | 128},
        // Every SKY PerfecTV query answers false; the counts still answer.
        {"DMSP_DISABLE_SPTV", 16 | 32 | 64 | 128},
        {"DMSP_DISABLE_SPTV_REC", 4 | 8 | 16 | 32 | 64 | 128},
        {"DMSP_DISABLE_SPTV_DLMV", 1 | 8 | 16 | 32 | 64 | 128},
        {"DMSP_DISABLE_SPTV_MOVE_RES", 1 | 4 | 16 | 32 | 64 | 128},
        {"DMSP_DISABLE_CATV", 1 | 4 | 8 | 16 | 128},
        {"DMSP_DISABLE_CATV_MOVE", 1 | 4 | 8 | 16 | 128},
        {"DMSP_DISABLE_CATV_MOVE_RES", 1 | 4 | 8 | 16 | 32 | 128},
    };
    // The child runs this test again up to its own death test, so nothing before it may query a
    // device. As an example of the masks, DMSP_DISABLE_CATV_MOVE takes away the catv move_res
    // answer too, 253 - 32 - 64 = 157, while DMSP_DISABLE_CATV_MOVE_RES takes only its own, 253 -
    // 64 = 189.
    for (const auto &c : cases)
        EXPECT_EXIT(run_with(c.variable, c.expected), ::testing::ExitedWithCode(0), ::testing::_)
            << (c.variable ? c.variable : "(none)");
}

TEST(DvcdscSwitches, MovePrefixIsNotMoveRes) {
    one_device dev("MOVE_RES-1.00", "");
    // The prefix includes the hyphen, where the entry has an underscore. A match returns the whole
    // entry, not the part after the prefix.
    EXPECT_STREQ(dvcdsc_device_find_sptv_cap(&dev.d, "MOVE-"), nullptr);
    EXPECT_STREQ(dvcdsc_device_find_sptv_cap(&dev.d, "MOVE_RES-"), "MOVE_RES-1.00");
}

// Found and value are separate answers: "NEXT_MOVE_COPY-" is found with a count of 0, while
// "margin_move-30" lacks the version part and is not found.
TEST(DvcdscSwitches, Counts) {
    const struct {
        const char *sptv, *jlabs;
        bool next_found;
        uint32_t next;
        bool margin_found;
        uint32_t margin;
    } cases[] = {
        {"NEXT_MOVE_COPY-9", "margin_move-1.0-30", true, 9, true, 30},
        {"NEXT_MOVE_COPY-", "margin_move-30", true, 0, false, 0},
        {"NEXT_MOVE_COPY-x", "margin_move-1.0-x", true, 0, true, 0},
        {"", "", false, 0, false, 0},
    };
    for (const auto &c : cases) {
        one_device dev(c.sptv, c.jlabs);
        // Starting from 77 shows that a query writes 0 even when it finds nothing.
        uint32_t next = 77, margin = 77;
        EXPECT_EQ(!!dvcdsc_device_get_sptv_next_move_copy(&dev.d, &next), c.next_found) << c.sptv;
        EXPECT_EQ(next, c.next) << c.sptv;
        EXPECT_EQ(!!dvcdsc_device_get_catv_margin_move(&dev.d, &margin), c.margin_found) << c.jlabs;
        EXPECT_EQ(margin, c.margin) << c.jlabs;
    }
}

// A variable set after the first query changes nothing until the process starts again.
TEST(DvcdscSwitches, ReadOncePerProcess) {
    // The child must start from a fresh process image; values already read by the parent would
    // otherwise hide the environment set here.
    pu_testing::use_threadsafe_death_tests();
    EXPECT_EXIT(
        {
            unsetenv("DMSP_DISABLE_SPTV");
            unsetenv("DMSP_TT_DNBROWSE_DISABLE_SPTV");
            one_device dev(kSptv, kJlabs);
            const bool before = dvcdsc_device_is_sptv_rec_supported(&dev.d);
            const bool browse_before = dvcdsc_dnbrowse_sptv_disabled();
            setenv("DMSP_DISABLE_SPTV", "1", 1);
            const bool after = dvcdsc_device_is_sptv_rec_supported(&dev.d);
            const bool browse_after = dvcdsc_dnbrowse_sptv_disabled();
            exit(before && after && !browse_before && !browse_after ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), ::testing::_);
    // Needs a child of its own, as the one above has already fixed its switches. An empty value is
    // enough, and the CATV switch leaves the SPTV one alone.
    EXPECT_EXIT(
        {
            setenv("DMSP_TT_DNBROWSE_DISABLE_CATV", "", 1);
            exit(dvcdsc_dnbrowse_catv_disabled() && !dvcdsc_dnbrowse_sptv_disabled() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), ::testing::_);
}

}  // namespace
