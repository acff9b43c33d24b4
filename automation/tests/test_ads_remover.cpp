// The automatic remover on a scratch upload folder: which recordings go and which stay, the
// free-space edges (through a free-space hook that counts the recordings still on disk, so no
// disk is ever filled), the transfer events, the reserved list of the TransferTool, the
// settings files with the threshold's maximum, and the default remove-protect flag of new
// protected items.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "automation/ars_service.h"
#include "automation/tests/ars_test_db.h"
#include "media/pmedia_metadata.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_param.h"
#include "util/pu_xml_dom.h"

using pemra::dmsp::ars::service;
using pemra::dmsp::util::transfer_event;
using pu_testing::file_exists;
using pu_testing::read_file;
using pu_testing::scratch_dir;
using pu_testing::write_file;

namespace {

// Size of the simulated disk in bytes. With the ratio of 20 from SetUp the threshold may be at
// most 200000.
constexpr uint64_t kTotal = 1000000;

// A service on a scratch folder: settings files, an upload directory, the stand-in database
// and a simulated file system whose free space is a base figure plus the sizes of the
// recordings that are gone.
class remover : public ::testing::Test {
protected:
    // The settings files must exist before make_service, because init reads the availability. A
    // threshold of 100000 is the base for the free-space figures in the tests.
    void SetUp() override {
        dir_ = root_.path() + "/rec/";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(root_.file("availability"), "yes\n"));
        ASSERT_TRUE(write_file(root_.file("protect"), "no\n"));
        ASSERT_TRUE(write_file(root_.file("threshold"), "100000\n"));
        ASSERT_TRUE(write_file(root_.file("ratio"), "20\n"));
        make_service();
    }

    // Also called by tests that need a service without memory of earlier events, tasks or a
    // reserved list. The old one is dropped, and the hooks have to be set again on the new one.
    void make_service() {
        s_ = std::make_unique<service>(root_.file("availability"), root_.file("protect"),
                                       root_.file("threshold"), root_.file("ratio"));
        ASSERT_TRUE(s_->init());
        s_->db = &db_;
        // Reads dir_ at every call, so a test can move the upload folder without building a new
        // service.
        s_->hook.upload_dir = [this](std::string *out) {
            *out = dir_;
            return true;
        };
        // Counts each reading and can be told to fail. Normally free space grows as files vanish;
        // with frozen_ it stays at the base figure, as if deleting had no effect.
        s_->hook.fs_status = [this](const char *, uint64_t *total, uint64_t *free) {
            ++readings_;
            if (fail_reading_) return false;
            *total = total_;
            *free = frozen_ ? base_free_ : base_free_ + freed();
            return true;
        };
    }

    // A recording of size bytes in the database's order; its path is relative to the root.
    void recording(const std::string &id, const std::string &rel, uint64_t size,
                   uint32_t info = 0) {
        const std::string path = root_.path() + "/" + rel;
        // UINT64_MAX means that only the database row is made. The caller then creates the file,
        // for instance when its folder does not exist yet.
        if (size != UINT64_MAX) {
            ASSERT_TRUE(write_file(path, std::string(size, 'x'))) << path;
            // Remembered so that freed() can add the size once the file is gone.
            sizes_[path] = size;
        }
        db_.rows.push_back({id, path, info, true});
    }

    // Works out the space won from the disk itself: each known file that can no longer be found
    // adds its size. A file that is left alone adds nothing.
    uint64_t freed() {
        uint64_t n = 0;
        for (const auto &[path, size] : sizes_) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) n += size;
        }
        return n;
    }

    // Uses lstat, so a symbolic link counts as itself and not as its target.
    bool exists(const std::string &rel) {
        struct stat st;
        return lstat((root_.path() + "/" + rel).c_str(), &st) == 0;
    }

    // Sends a transfer event through the static callback. In these tests status 1 starts a
    // transfer, 2 reports progress and 3 ends it; types 2 and 4 come in, while 1 and 5 stream an
    // object out.
    void event(uint32_t type, uint32_t status, uint64_t total, const char *id = nullptr,
               uint64_t done = 0) {
        transfer_event e{type, status, id, nullptr, total, done};
        service::on_event(e, s_.get());
    }

    scratch_dir root_;
    std::string dir_;
    // Declared before the service, which holds a pointer to it, so that it is destroyed later.
    ars_test::fake_db db_;
    std::unique_ptr<service> s_;
    std::map<std::string, uint64_t> sizes_;
    uint64_t total_ = kTotal;
    // Free space before any deletion; the tests set it just before the step that should or should
    // not remove something.
    uint64_t base_free_ = 0;
    bool frozen_ = false;
    bool fail_reading_ = false;
    int readings_ = 0;
};

TEST_F(remover, AnIncomingStartDeletesOnlyWhatMayGoInTheDatabasesOrder) {
    // Everything that must stay comes first in the database's order.
    ASSERT_EQ(mkdir((root_.path() + "/rec2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_.path() + "/out").c_str(), 0755), 0);
    // The info value of 2 carries the remove-protect bit, the same one the populator sets on new
    // items.
    recording("protected", "rec/protected.dtcp", 1000, 2);
    recording("hidden", "rec/.hidden.dtcp", 1000);
    recording("empty", "rec/empty.dtcp", 0);
    recording("streamed", "rec/streamed.dtcp", 1000);
    recording("reserved", "rec/reserved.dtcp", 1000);
    recording("outside", "out/target.dtcp", 1000);
    // The row names the link inside the folder, while the data lies outside it. Neither the link
    // nor its target may go.
    ASSERT_EQ(symlink((root_.path() + "/out/target.dtcp").c_str(),
                      (root_.path() + "/rec/link.dtcp").c_str()),
              0);
    db_.rows.push_back({"link", root_.path() + "/rec/link.dtcp", 0, true});
    recording("hardlinked", "rec/hard.dtcp", 1000);
    // A second name for the same file: deleting one of them would free no space.
    ASSERT_EQ(link((root_.path() + "/rec/hard.dtcp").c_str(),
                   (root_.path() + "/out/hard-copy.dtcp").c_str()),
              0);
    // A row whose path climbs out of the folder still matches "<dir>/*.dtcp".
    recording("climbing", "out/climb.dtcp", 1000);
    // recording() first creates the file under its plain path; only the row is changed, so that it
    // begins with the upload folder.
    db_.rows.back().file = dir_ + "../out/climb.dtcp";
    // "rec2" begins with "rec", so a comparison of plain prefixes would take it for a part of the
    // folder.
    recording("beside", "rec2/beside.dtcp", 1000);
    recording("notdtcp", "rec/plain.mpg", 1000);
    // Then the recordings that may go.
    recording("a", "rec/a.dtcp", 3000);
    // The row must come between a and c, but the folder "sub" does not exist yet, so the file is
    // made by hand below and its size is registered there.
    recording("b", "rec/sub/b.dtcp", UINT64_MAX);
    ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir_ + "sub/b.dtcp", std::string(3000, 'x')));
    sizes_[dir_ + "sub/b.dtcp"] = 3000;
    recording("c", "rec/c.dtcp", 3000);
    recording("d", "rec/d.dtcp", 3000);

    s_->transfertool_found = true;
    int gets = 0;
    // Only the upload with a text identifier reserves something. The entry for "a" is a move and
    // must not protect it, and the one with a number as its identifier is passed over without
    // failing the list.
    s_->hook.transfertool_get = [&](const std::string &, const char *path, std::string *body) {
        ++gets;
        EXPECT_STREQ(path, "api/reservation_list");
        *body = R"({"results":[{"objectId":"reserved","type":"upload"},)"
                R"({"objectId":"a","type":"move"},{"objectId":7,"type":"upload"}]})";
        return true;
    };
    // Marks the object as in use. base_free_ is still 0 here, so a removal run started by this
    // event would take d as well.
    event(1, 1, 0, "streamed");
    // threshold 100000 + needed 5000 >= free: 100000 + 5000 - 8000 = 97000 free at first, so
    // three recordings of 3000 must go (free 106000 > 105000 after the third).
    base_free_ = 97000;
    event(4, 1, 5000);
    // One run reads the reserved list once, not once for each candidate.
    EXPECT_EQ(gets, 1);
    EXPECT_FALSE(exists("rec/a.dtcp"));
    EXPECT_FALSE(exists("rec/sub/b.dtcp"));
    EXPECT_FALSE(exists("rec/c.dtcp"));
    EXPECT_TRUE(exists("rec/d.dtcp"));
    for (const char *stays :
         {"rec/protected.dtcp", "rec/.hidden.dtcp", "rec/empty.dtcp", "rec/streamed.dtcp",
          "rec/reserved.dtcp", "rec/link.dtcp", "out/target.dtcp", "rec/hard.dtcp",
          "out/hard-copy.dtcp", "out/climb.dtcp", "rec2/beside.dtcp", "rec/plain.mpg"}) {
        EXPECT_TRUE(exists(stays)) << stays;
    }
    // The incoming transfer is remembered as a task; the stream is not.
    EXPECT_EQ(s_->task_count(), 1u);
    EXPECT_EQ(db_.connections, 0);
}

TEST_F(remover, AFolderWithGlobCharactersMatchesOnlyItself) {
    struct folder_case {
        const char *upload;  // the upload directory below the root
        const char *beside;  // a folder that an unescaped pattern would also match
    };
    // In a glob, "up[1]" would match "up1" and not itself, and the asterisk and question mark
    // would match the folders beside them. The last pair checks that a mere common beginning is
    // not enough.
    const folder_case cases[] = {
        {"up[1]", "up1"},
        {"a*b", "axxb"},
        {"q?", "qz"},
        {"pre", "pre2"},
    };
    for (const folder_case &c : cases) {
        // Drops the rows and sizes of the case before, so that files deleted there no longer count
        // as freed space.
        db_.rows.clear();
        sizes_.clear();
        const std::string up = root_.path() + "/" + c.upload;
        const std::string beside = root_.path() + "/" + c.beside;
        ASSERT_EQ(mkdir(up.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
        dir_ = up;  // without a trailing slash: the pattern adds one
        // Placed first in the database's order, so a pattern that is too wide would reach it
        // before the folder's own file.
        recording("beside", std::string(c.beside) + "/x.dtcp", 1000);
        recording("own", std::string(c.upload) + "/y.dtcp", 1000);
        base_free_ = 0;
        // Threshold plus need are 300000, which the small files can't free, so the run goes
        // through all candidates.
        s_->remove(200000);
        EXPECT_TRUE(exists(std::string(c.beside) + "/x.dtcp")) << c.upload;
        EXPECT_FALSE(exists(std::string(c.upload) + "/y.dtcp")) << c.upload;
    }
}

TEST_F(remover, FreeSpaceEqualToThresholdPlusNeededRemovesOneByteMoreDoesNot) {
    struct edge_case {
        uint64_t free;
        bool removes;
    };
    // threshold 100000, needed 5000.
    const edge_case cases[] = {
        {104999, true},
        {105000, true},
        {105001, false},
        {kTotal, false},
    };
    for (const edge_case &c : cases) {
        db_.rows.clear();
        sizes_.clear();
        // Written anew for each case, because the one before may have deleted it.
        recording("a", "rec/a.dtcp", 10);
        base_free_ = c.free;
        s_->remove(5000);
        EXPECT_EQ(!exists("rec/a.dtcp"), c.removes) << c.free;
    }
}

TEST_F(remover, ReadingsThatCannotBeTrustedDeleteNothing) {
    struct reading_case {
        const char *name;
        bool fail;
        uint64_t total;
        uint64_t free;
    };
    // Each row has little or no free space, so a run that believed the figures would delete the
    // recording.
    const reading_case cases[] = {
        {"failed", true, kTotal, 0},
        {"no total", false, 0, 0},
        {"free above total", false, 1000, 2000},
    };
    // One file is enough for all cases, since none of them may remove it.
    recording("a", "rec/a.dtcp", 10);
    for (const reading_case &c : cases) {
        fail_reading_ = c.fail;
        total_ = c.total;
        base_free_ = c.free;
        s_->remove(5000);
        EXPECT_TRUE(exists("rec/a.dtcp")) << c.name;
    }
}

TEST_F(remover, AFrozenReadingStopsAfterThreeDeletions) {
    for (const char *id : {"a", "b", "c", "d", "e"}) {
        recording(id, std::string("rec/") + id + ".dtcp", 10);
    }
    // Free space stays at 0 however much is deleted. The limit keeps such a run from emptying the
    // whole folder.
    frozen_ = true;
    base_free_ = 0;
    s_->remove(5000);
    int left = 0;
    for (const char *id : {"a", "b", "c", "d", "e"})
        left += exists(std::string("rec/") + id + ".dtcp");
    // Five recordings less the three deletions allowed without any visible gain.
    EXPECT_EQ(left, 2);
}

TEST_F(remover, CandidatesComeInPagesOfAHundred) {
    // Each file frees one byte, so the readings do move and the stop after three useless deletions
    // does not end the run. All 250 together are still far below the 300000 needed.
    for (int i = 0; i < 250; ++i) {
        recording("p" + std::to_string(i), "rec/p" + std::to_string(i) + ".dtcp", 1);
    }
    // Deleted files stay in the database until the crawler notices: every page is full.
    base_free_ = 0;
    s_->remove(200000);
    // The offset grows by the full page size even though files were deleted, as their rows remain.
    // The third page has 50 rows and is the last.
    EXPECT_EQ(db_.offsets, (std::vector<uint32_t>{0, 100, 200}));
    EXPECT_FALSE(exists("rec/p249.dtcp"));
}

// If it is unknown what is reserved, nothing may go. Only the absence of the tool, or a list that
// was read and is empty, lets the run continue.
TEST_F(remover, AnUnreadableTransferToolStopsTheRunWithNothingDeleted) {
    struct tool_case {
        const char *name;
        bool found;
        bool answers;
        const char *body;
        bool removes;
    };
    const tool_case cases[] = {
        {"no TransferTool", false, false, "", true},
        {"unreachable", true, false, "", false},
        {"not JSON", true, true, "<html>", false},
        {"no results array", true, true, R"({"results":{}})", false},
        {"empty list", true, true, R"({"results":[]})", true},
    };
    for (const tool_case &c : cases) {
        // A new service for each case, since a reserved list read in the case before would still
        // be fresh enough to be used again.
        make_service();
        db_.rows.clear();
        sizes_.clear();
        recording("a", "rec/a.dtcp", 10);
        s_->transfertool_found = c.found;
        s_->hook.transfertool_get = [&](const std::string &, const char *, std::string *body) {
            *body = c.body;
            return c.answers;
        };
        base_free_ = 0;
        s_->remove(5000);
        EXPECT_EQ(!exists("rec/a.dtcp"), c.removes) << c.name;
    }
}

TEST_F(remover, WithAvailabilityOffAnIncomingStartDeletesNothingAndAddsNoTask) {
    recording("a", "rec/a.dtcp", 10);
    ASSERT_TRUE(s_->set_availability(false));
    // The setter writes the bare word without a line break, so the text also tells a written file
    // from the one made in SetUp.
    EXPECT_EQ(read_file(root_.file("availability")), "no");
    base_free_ = 0;
    event(2, 1, 5000);
    EXPECT_TRUE(exists("rec/a.dtcp"));
    EXPECT_EQ(s_->task_count(), 0u);
    // Not even the free space was read: the setting is checked before anything else is done.
    EXPECT_EQ(readings_, 0);
    // The periodic run obeys the same setting, although free space is 0.
    s_->monitor_cycle();
    EXPECT_TRUE(exists("rec/a.dtcp"));
}

TEST_F(remover, TasksAreMatchedByTypeAndTotalAndCountWhatTheyStillNeed) {
    base_free_ = kTotal;  // never short of room
    event(2, 1, 1000);
    event(4, 1, 1000);
    event(2, 1, 3000);
    EXPECT_EQ(s_->task_count(), 3u);
    EXPECT_EQ(s_->needed_from_tasks(), 5000u);
    // Matches the task by type 4 and total 1000, not the download of the same size: 1000 + 600 +
    // 3000 is 4600.
    event(4, 2, 1000, nullptr, 400);  // progress of the upload, not the download
    EXPECT_EQ(s_->needed_from_tasks(), 4600u);
    // A transfer that has reached its announced total and still goes on has an unknown rest, for
    // which a fixed figure is counted.
    event(2, 2, 3000, nullptr, 3000);  // done reached total: counts 100000000
    EXPECT_EQ(s_->needed_from_tasks(), 1000u + 600u + 100000000u);
    event(2, 3, 1000);
    // The first end already took the only download of 1000, so this one finds no task. The upload
    // of the same size must stay.
    event(2, 3, 1000);  // no second download of 1000
    EXPECT_EQ(s_->task_count(), 2u);
    event(3, 3, 3000);  // an outgoing type never ends an incoming task
    EXPECT_EQ(s_->task_count(), 2u);
    event(6, 1, 10);  // other types change nothing
    EXPECT_EQ(s_->task_count(), 2u);
}

TEST_F(remover, AnObjectStreamedTwiceStaysExcludedUntilBothEnd) {
    recording("s", "rec/s.dtcp", 10);
    event(1, 1, 0, "s");
    event(5, 1, 0, "s");
    // One entry for each stream, duplicates included. With a set, the end of the first stream
    // would free the object while the second still runs.
    EXPECT_EQ(s_->in_use(), (std::vector<std::string>{"s", "s"}));
    base_free_ = 0;
    s_->remove(5000);
    EXPECT_TRUE(exists("rec/s.dtcp"));
    // Removes a single entry, so one is left and the recording is still kept.
    event(1, 3, 0, "s");
    EXPECT_EQ(s_->in_use(), (std::vector<std::string>{"s"}));
    s_->remove(5000);
    EXPECT_TRUE(exists("rec/s.dtcp"));
    event(5, 3, 0, "s");
    EXPECT_TRUE(s_->in_use().empty());
    s_->remove(5000);
    EXPECT_FALSE(exists("rec/s.dtcp"));
}

TEST_F(remover, AStartWithTotalZeroUsesTheRunningTasksNeeds) {
    recording("a", "rec/a.dtcp", 10);
    base_free_ = 100000;  // threshold 100000: any need triggers
    // Threshold plus a need of 0 would equal the free space and trigger a deletion, so the run
    // must stop earlier; the reading count of 0 confirms it.
    event(2, 1, 0);       // no tasks yet: nothing removed
    EXPECT_TRUE(exists("rec/a.dtcp"));
    EXPECT_EQ(readings_, 0);
    base_free_ = kTotal;
    // Adds a task that needs 700 while the disk is empty, so this start itself removes nothing.
    event(4, 1, 700);
    base_free_ = 100000;
    // The event brings no size, so the 700 of the running task count: 100000 free is not more than
    // 100700, and the recording goes.
    event(2, 1, 0);
    EXPECT_FALSE(exists("rec/a.dtcp"));
}

TEST_F(remover, TheMonitorRefreshesTheReservedListAndRunsForTheTasks) {
    recording("r", "rec/r.dtcp", 10);
    recording("a", "rec/a.dtcp", 10);
    s_->transfertool_found = true;
    std::string list = R"({"results":[]})";
    s_->hook.transfertool_get = [&](const std::string &, const char *, std::string *body) {
        *body = list;
        return true;
    };
    // Free space is 0 at this point; both recordings survive only because no task needs room.
    s_->monitor_cycle();  // no tasks: nothing to do, but the list is read
    base_free_ = kTotal;
    event(2, 1, 100);
    // The list changes after it has been read. The next cycle must fetch it again, or "r", the
    // first in the database's order, would be deleted.
    list = R"({"results":[{"objectId":"r","type":"upload"}]})";
    base_free_ = 0;
    frozen_ = true;
    // The simulated space does not move, but only one recording may go, so the limit of three
    // deletions is not reached.
    s_->monitor_cycle();
    EXPECT_EQ(s_->reserved(), (std::vector<std::string>{"r"}));
    EXPECT_TRUE(exists("rec/r.dtcp"));
    EXPECT_FALSE(exists("rec/a.dtcp"));
}

TEST_F(remover, TheReservedListIsReadAgainOnlyWhenItIsOlderThanThirtySeconds) {
    recording("a", "rec/a.dtcp", 10);
    s_->transfertool_found = true;
    int gets = 0;
    s_->hook.transfertool_get = [&](const std::string &, const char *, std::string *body) {
        ++gets;
        *body = R"({"results":[]})";
        return true;
    };
    base_free_ = kTotal;
    event(2, 1, 100);
    event(2, 1, 200);
    // Together with the two starts this makes three runs within a moment, and they share one
    // request to the tool. Free space is ample, so no file is touched.
    s_->remove(300);
    EXPECT_EQ(gets, 1);
    // The monitor reads it at every cycle.
    s_->monitor_cycle();
    EXPECT_EQ(gets, 2);
}

TEST(ArsServiceSteps, InitNeedsTheFourParametersAndAReadableAvailability) {
    scratch_dir root;
    // "off" is a readable setting, so init succeeds with the remover switched off; only a file
    // that can't be read is an error.
    ASSERT_TRUE(write_file(root.file("a"), "off\n"));
    const std::string names[] = {"availability_path", "default_remove_protect_flag_value_path",
                                 "free_space_threshold_path",
                                 "max_free_space_threshold_ratio_path"};
    struct init_case {
        int missing;  // index of the parameter left out, -1: none
        bool readable;
        bool ok;
    };
    // First the complete set, then each parameter missing in turn, then all four given but with
    // the availability file absent.
    const init_case cases[] = {{-1, true, true}, {0, true, false}, {1, true, false},
                               {2, true, false}, {3, true, false}, {-1, false, false}};
    for (const init_case &c : cases) {
        pupnp_dvcdsc_service entry{};
        pu_str_array_init(&entry.params);
        for (int i = 0; i < 4; ++i) {
            if (i == c.missing) continue;
            // The last three parameters name a file that does not exist, which init accepts: it
            // needs their paths, not their contents.
            const std::string value =
                i == 0 ? (c.readable ? root.file("a") : root.file("missing")) : root.file("x");
            ASSERT_TRUE(pu_param_set(&entry.params, names[i].c_str(), value.c_str()));
        }
        pupnp_dvc_service_instance instance{};
        instance.service = &entry;
        EXPECT_EQ(ars_service_init(&instance), c.ok) << c.missing << " " << c.readable;
        if (c.ok) {
            EXPECT_NE(instance.private_data, nullptr);
            // Must clear the pointer as well as free the service, so that the instance does not
            // keep a stale address.
            ars_service_free(&instance);
            EXPECT_EQ(instance.private_data, nullptr);
        }
        pu_str_array_free(&entry.params);
    }
}

TEST(ArsServiceSteps, TheQueryInterfaceAnswersTheStacksNames) {
    struct name_case {
        const char *name;
        pupnp_function function;
    };
    // The functions have different signatures, so they are cast to the common pointer type for the
    // comparison. The action name gives null, like a name that is not known.
    const name_case cases[] = {
        {"pupnp_dvc_service_init", reinterpret_cast<pupnp_function>(ars_service_init)},
        {"pupnp_dvc_service_free", reinterpret_cast<pupnp_function>(ars_service_free)},
        {"pupnp_dvc_service_start", reinterpret_cast<pupnp_function>(ars_service_start)},
        {"pupnp_dvc_service_stop", reinterpret_cast<pupnp_function>(ars_service_stop)},
        {"pupnp_dvc_service_upnp_action", nullptr},
        {"unknown", nullptr},
    };
    for (const name_case &c : cases) {
        EXPECT_EQ(ars_service_query_interface(c.name), c.function) << c.name;
    }
    EXPECT_NE(ars_service_query_interface("pupnp_dvc_service_http"), nullptr);
}

TEST_F(remover, AThresholdAboveTheMaximumIsLoweredAndSetsAreChecked) {
    // ratio 20 of a total of 1000000: the maximum is 200000.
    ASSERT_TRUE(write_file(root_.file("threshold"), "300000\n"));
    uint64_t max = 0;
    // A fifth of the total, 1000000 * 20 / 100.
    ASSERT_TRUE(s_->max_threshold(&max));
    EXPECT_EQ(max, 200000u);
    ASSERT_TRUE(s_->clamp_threshold());
    EXPECT_EQ(read_file(root_.file("threshold")), "200000");
    // No temporary file may be left beside the setting after the write.
    EXPECT_FALSE(file_exists(root_.file("threshold.tmp")));
    ASSERT_TRUE(write_file(root_.file("threshold"), "150\n"));
    ASSERT_TRUE(s_->clamp_threshold());
    // The line break is still there. The service writes numbers without one, so the file can't
    // have been written again.
    EXPECT_EQ(read_file(root_.file("threshold")), "150\n");  // not rewritten

    // One above the maximum is refused and not lowered, unlike the value that clamp_threshold
    // finds in the file. The maximum itself is allowed.
    EXPECT_EQ(s_->set_threshold(200001), service::set_result::above_max);
    EXPECT_EQ(read_file(root_.file("threshold")), "150\n");
    EXPECT_EQ(s_->set_threshold(200000), service::set_result::ok);
    EXPECT_EQ(read_file(root_.file("threshold")), "200000");
    fail_reading_ = true;
    // Without a reading there is no maximum to compare with, so even a small value fails and the
    // old one stays.
    EXPECT_EQ(s_->set_threshold(5), service::set_result::failed);
    EXPECT_EQ(read_file(root_.file("threshold")), "200000");
}

TEST_F(remover, SettingTheCurrentAvailabilityDoesNotRewriteTheFile) {
    // Any text that is not one of the words for "off" counts as on, so this odd line can show
    // whether the file was rewritten.
    ASSERT_TRUE(write_file(root_.file("availability"), "Yes please\n"));
    // Init reads the file, so the new text needs a new service.
    make_service();
    EXPECT_TRUE(s_->availability());
    // The value does not change, so the file is left as the user wrote it.
    ASSERT_TRUE(s_->set_availability(true));
    EXPECT_EQ(read_file(root_.file("availability")), "Yes please\n");
    ASSERT_TRUE(s_->set_availability(false));
    EXPECT_EQ(read_file(root_.file("availability")), "no");
    ASSERT_TRUE(s_->set_availability(true));
    EXPECT_EQ(read_file(root_.file("availability")), "yes");
}

TEST(ArsSettings, FlagsNumbersAndPatterns) {
    struct flag_case {
        const char *line;
        bool on;
    };
    // Only a full match with a word for "off", in any case of letters, switches the flag off. An
    // empty line is on, and so is "off " because of its trailing space.
    const flag_case flags[] = {
        {"yes", true}, {"1", true},  {"", true},       {"OFF", false},
        {"No", false}, {"0", false}, {"FALSE", false}, {"off ", true},
    };
    for (const flag_case &c : flags) {
        EXPECT_EQ(pemra::dmsp::ars::settings_flag_value(c.line), c.on) << c.line;
    }
    struct number_case {
        const char *text;
        bool ok;
        uint64_t value;
    };
    // Stricter than strtoull, which takes signs and leading blanks: only digits are allowed, and
    // the number one above the 64-bit maximum is an error and does not wrap.
    const number_case numbers[] = {
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1e3", false, 0},
        {"", false, 0},
        {" 5", false, 0},
    };
    for (const number_case &c : numbers) {
        uint64_t v = 0;
        EXPECT_EQ(pemra::dmsp::ars::settings_parse_uint64(c.text, &v), c.ok) << c.text;
        // The output is compared only after a success; what it holds after a failure is left open.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct pattern_case {
        const char *dir;
        const char *pattern;
    };
    // Special characters are put in brackets so that they stand for themselves: "[" becomes "[[]".
    // A lone "]" needs no treatment. The slash is added only when it is missing.
    const pattern_case patterns[] = {
        {"/mnt/rec/", "/mnt/rec/*.dtcp"},
        {"/mnt/rec", "/mnt/rec/*.dtcp"},
        {"/mnt/up[1]/", "/mnt/up[[]1]/*.dtcp"},
        {"/a*b?/", "/a[*]b[?]/*.dtcp"},
    };
    for (const pattern_case &c : patterns) {
        EXPECT_EQ(pemra::dmsp::ars::removable_pattern(c.dir), c.pattern) << c.dir;
    }
}

TEST(ArsSettings, AFirstLineLongerThanItsBufferIsRefused) {
    scratch_dir root;
    // 39 characters before the line break are the most that are accepted. A longer line is refused
    // and not cut, since a number cut short would be a different, valid number.
    ASSERT_TRUE(write_file(root.file("t"), std::string(39, '1') + "\n"));
    std::string line;
    EXPECT_TRUE(pemra::dmsp::ars::settings_read_line(root.file("t"), &line));
    EXPECT_EQ(line.size(), 39u);
    ASSERT_TRUE(write_file(root.file("t"), std::string(40, '1') + "\n"));
    EXPECT_FALSE(pemra::dmsp::ars::settings_read_line(root.file("t"), &line));
}

// Wraps the given elements in an item, applies the default and returns the document as text. The
// result of the call goes to ok, so a case can check both that it failed and that the item was
// left alone.
std::string populate(const std::string &item_inner, bool protect, bool *ok) {
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
        "<item id=\"1\">" +
        item_inner + "</item></DIDL-Lite>";
    xmlDoc *doc = pu_xml_dom_doc_parse(didl.data(), didl.size(), nullptr);
    EXPECT_NE(doc, nullptr);
    *ok = pemra::dmsp::ars::populator::apply_default_protect(doc, protect);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const char *text = pu_xml_dom_doc_dump(doc, &out, true);
    // Copied with its length before the buffer that holds the text is freed.
    std::string result = text != nullptr ? std::string(text, out.used) : std::string();
    pu_array_free(&out);
    xmlFreeDoc(doc);
    return result;
}

TEST(ArsPopulator, NewProtectedItemsGetTheDefaultFlag) {
    struct populate_case {
        const char *inner;
        bool protect;
        bool ok;
        const char *info;  // the pemra:info element expected in the result
    };
    // The flag is the bit with the value 2 and is only ever added: 5 becomes 7 with protection on,
    // and an existing 2 survives with it off. A missing element is created with 2 or 0. Text that
    // is no number fails and stays as it is.
    const populate_case cases[] = {
        {"", true, true, "<pemra:info>2</pemra:info>"},
        {"", false, true, "<pemra:info>0</pemra:info>"},
        {"<pemra:info>5</pemra:info>", true, true, "<pemra:info>7</pemra:info>"},
        {"<pemra:info>5</pemra:info>", false, true, "<pemra:info>5</pemra:info>"},
        {"<pemra:info>2</pemra:info>", false, true, "<pemra:info>2</pemra:info>"},
        {"<pemra:info>x</pemra:info>", true, false, "<pemra:info>x</pemra:info>"},
    };
    for (const populate_case &c : cases) {
        bool ok = false;
        const std::string out = populate(c.inner, c.protect, &ok);
        EXPECT_EQ(ok, c.ok) << c.inner;
        EXPECT_NE(out.find(c.info), std::string::npos) << c.inner << " -> " << out;
    }
}

TEST(ArsPopulator, OnlyApplicationXDtcp1MediaAreTouched) {
    scratch_dir root;
    ASSERT_TRUE(write_file(root.file("a"), "yes"));
    ASSERT_TRUE(write_file(root.file("p"), "yes"));
    // The files "t" and "r" are not created; neither init nor the reading of the default needs the
    // threshold settings.
    service s(root.file("a"), root.file("p"), root.file("t"), root.file("r"));
    ASSERT_TRUE(s.init());
    // The populator takes the default from the service, so it has to be read before the first item
    // is handled.
    ASSERT_TRUE(s.read_default_protect());
    struct mime_case {
        const char *mime;
        bool touched;
    };
    // The type is compared without regard to case and up to the semicolon, so parameters are
    // allowed, but "x-dtcp10" is a different type. Media without a type are left alone.
    const mime_case cases[] = {
        {"application/x-dtcp1", true},
        {"application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"", true},
        {"APPLICATION/X-DTCP1", true},
        {"application/x-dtcp10", false},
        {"video/mpeg", false},
        {nullptr, false},
    };
    for (const mime_case &c : cases) {
        // Unlike in populate(), the pemra namespace is not declared here, so the flag has to be
        // added to a document that does not know it yet.
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item "
            "id=\"1\"/></DIDL-Lite>";
        xmlDoc *doc = pu_xml_dom_doc_parse(didl.data(), didl.size(), nullptr);
        ASSERT_NE(doc, nullptr);
        pmedia_metadata metadata;
        pmedia_metadata_init(&metadata);
        metadata.set_mime_type(&metadata, c.mime);
        // Succeeds for the other types too: an item that is not concerned is no error. The service
        // is handed over as the last argument.
        EXPECT_TRUE(pemra::dmsp::ars::populator::post_common_populator_populate(nullptr, &metadata,
                                                                                doc, nullptr, &s));
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const char *text = pu_xml_dom_doc_dump(doc, &out, true);
        ASSERT_NE(text, nullptr);
        // Looks for the value alone, because the prefix of the added element is not what this test
        // is about.
        EXPECT_EQ(std::string(text, out.used).find(">2</") != std::string::npos, c.touched)
            << (c.mime != nullptr ? c.mime : "(none)");
        pu_array_free(&out);
        metadata.free(&metadata);
        xmlFreeDoc(doc);
    }
}

}  // namespace
