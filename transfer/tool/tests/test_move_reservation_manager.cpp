// The scheduled moves: reserving end to end and its refusals, the list file and its reading
// rules, the restart, removing and moving reservations, the fitting checks and the two timer
// stages with their hand-over to the manager's own thread.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "testing/pu_test_support.h"
#include "transfer/tool/move_reservation_manager.h"

namespace {

using pu_testing::read_file;
using pu_testing::write_file;

// The udn SetUp joins to the world. Another udn, such as "uuid:gone", misses in World::peers,
// which is how a request gets MOVE_RESERVATION_NO_PEER.
constexpr const char *kPeer = "uuid:peer-1";
// Given to the peer by cable_recorder only; a peer fresh from SetUp has an empty xsrs URL and so
// counts as one without that service.
constexpr const char *kXsrs = "http://10.0.0.2/xsrs";

// 01:00 local time of the day after today.
int64_t tomorrow_at_one() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // mktime normalises the fields, so a day past the end of the month rolls into the next month.
    tm.tm_mday += 1;
    tm.tm_hour = 1;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Minus one lets mktime work out whether daylight saving time holds on that day; the flag of
    // today could shift the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// Gives a time as the list file writes its dates, through the same formatter family the tests
// compare against: local date and time in 19 characters, then the milliseconds, which are ".000"
// because the input is whole seconds.
std::string local_text(int64_t sec) {
    // One byte beyond the formatted length and zero-filled, so the text is terminated when it
    // becomes a string.
    char buffer[PAV_DIDL_DATE_LENGTH + 1] = {};
    const int64_t msec = sec * 1000;
    pav_didl_date_fmt_msec(buffer, &msec);
    return buffer;
}

// The network and the content database as the hooks see them, with a clock of its own.
struct World {
    // Taken by peer_info, wake, start_transfer and fake_now. The test with the manager's own
    // thread also waits on moved with it, so what that thread records is read under the lock.
    std::mutex lock;
    // Signalled by wake and by start_transfer, so a waiter has to test which of the two has
    // happened.
    std::condition_variable moved;
    // Read through fake_now. Tests set it directly, which they can do because a manager on the
    // fake clock runs no thread.
    int64_t now = 0;
    std::map<std::string, move_reservation_peer> peers;
    std::map<std::string, move_reservation_item> items;
    // Container id to the summed seconds of the items below it; an id that is not here is a read
    // failure.
    std::map<std::string, uint64_t> trees;
    // False makes the storage_name hook fail, which a request naming a destination reports as
    // MOVE_RESERVATION_NO_DESTINATIONS.
    bool destinations_readable = true;
    std::string refuse_object;  // X_CreateRecordSchedule for it is refused with schedule_error
    std::string schedule_error;
    // Lives as long as the world, not the manager, and clearing created does not reset it, so the
    // schedule ids S1, S2 and so on are not reused within a test.
    int next_schedule = 1;
    // What the hooks were called with, in call order: created holds "object@schedule", deleted
    // holds schedule ids, the other three hold object ids.
    std::vector<std::string> created, deleted, woken, started, failures;
    // The answer of start_transfer; false sends the reservation down the failure path, which ends
    // in log_failure.
    bool start_ok = true;
    // Lets start_transfer call back into the manager that is running it.
    move_reservation_manager *manager = nullptr;
    bool list_seen_during_start = false;
};

// Copies the peer out under the lock; 0 means joined, as the hook's contract has it.
uint32_t peer_info(void *c, const char *udn, move_reservation_peer *out) {
    auto *w = static_cast<World *>(c);
    std::lock_guard<std::mutex> g(w->lock);
    auto it = w->peers.find(udn);
    if (it == w->peers.end()) return MOVE_RESERVATION_NO_PEER;
    *out = it->second;
    return 0;
}

// Makes the name out of the id, so "D1" is stored as "HDD D1" and a test can tell that the id
// reached the hook.
pu_bool storage_name(void *c, const move_reservation_peer *, const char *dst_id, std::string *out) {
    auto *w = static_cast<World *>(c);
    if (!w->destinations_readable) return false;
    *out = std::string("HDD ") + dst_id;
    return true;
}

// Leaves the peer argument unused, so uploads and downloads are served from the same table of
// items.
pu_bool read_item(void *c, const move_reservation_peer *, const char *id, uint32_t,
                  move_reservation_item *out) {
    auto *w = static_cast<World *>(c);
    auto it = w->items.find(id);
    if (it == w->items.end()) return false;
    *out = it->second;
    return true;
}

pu_bool tree_seconds(void *c, const char *id, uint32_t, uint64_t *out) {
    auto *w = static_cast<World *>(c);
    auto it = w->trees.find(id);
    if (it == w->trees.end()) return false;
    *out = it->second;
    return true;
}

pu_bool create_schedule(void *c, const char *, const move_reservation *r, std::string *id,
                        std::string *error) {
    auto *w = static_cast<World *>(c);
    // Tested before the counter moves: a refused booking uses up no id and adds nothing to
    // created, so created.back() stays the last booking that succeeded.
    if (r->object_id == w->refuse_object) {
        *error = w->schedule_error;
        return false;
    }
    *id = "S" + std::to_string(w->next_schedule++);
    w->created.push_back(r->object_id + "@" + *id);
    return true;
}

void delete_schedule(void *c, const char *, const char *id) {
    static_cast<World *>(c)->deleted.push_back(id);
}

void wake(void *c, const move_reservation *r) {
    auto *w = static_cast<World *>(c);
    std::lock_guard<std::mutex> g(w->lock);
    w->woken.push_back(r->object_id);
    w->moved.notify_all();
}

// Runs with the manager's lock released, which it proves by calling back into the manager; were
// the lock held, that call could not finish.
pu_bool start_transfer(void *c, const move_reservation *r) {
    auto *w = static_cast<World *>(c);
    // The list can be read meanwhile: the manager's lock is not held.
    std::vector<move_reservation> list;
    // The list is read before the world's lock is taken, so the manager is not entered with that
    // lock held.
    const bool read = move_reservation_manager_get_list(w->manager, &list);
    std::lock_guard<std::mutex> g(w->lock);
    w->list_seen_during_start = read;
    w->started.push_back(r->object_id);
    w->moved.notify_all();
    return w->start_ok;
}

void log_failure(void *c, const move_reservation *r) {
    static_cast<World *>(c)->failures.push_back(r->object_id);
}

int64_t fake_now(void *c) {
    auto *w = static_cast<World *>(c);
    std::lock_guard<std::mutex> g(w->lock);
    return w->now;
}

// Runs one manager against a World and a scratch directory. Both outlive the manager, so calling
// start again acts as a restart: the new manager finds the old list file, and the world still
// holds what the earlier one did. Tests set world.now and call the step function by hand, and the
// recorded vectors then show which hooks ran.
class Reservations : public ::testing::Test {
protected:
    void SetUp() override {
        // Six hours ahead of the first usual start, so neither the wake-up lead nor the imminence
        // window of 300 s has begun when a test reserves.
        world.now = tomorrow_at_one() - 6 * 3600;
        world.manager = &m;
        move_reservation_peer peer;
        peer.friendly_name = "Recorder";
        peer.cds_control_url = "http://10.0.0.2/cds";
        peer.mac[0] = 0x02;
        peer.mac[5] = 0x5a;
        world.peers[kPeer] = peer;
        // Items "0" to "29", more than the 24 reservations allowed. At 1800 s each, plus the end
        // margin of 180 s, one reservation takes 1980 s, or 33 minutes.
        for (int i = 0; i < 30; ++i) {
            move_reservation_item item;
            item.title = "Item " + std::to_string(i);
            item.duration_sec = 1800;
            // Uploads are refused without a profile; one test clears this to show it.
            item.has_profile = true;
            world.items[std::to_string(i)] = item;
        }
        start(true);
    }
    void TearDown() override { move_reservation_manager_free(&m); }

    // Serves as first start and as restart. It frees the manager first, even in SetUp where it was
    // never initialised, so free has to accept that state and init has to make a freed manager
    // usable again.
    void start(bool fake_clock) {
        move_reservation_manager_free(&m);
        // No UPnP stack, control point or service is needed because each lookup and action the
        // tests cause goes through the hooks set below. The path ends in a slash, as the tests
        // append "ResList" to it.
        ASSERT_TRUE(move_reservation_manager_init(&m, nullptr, nullptr, nullptr, dir_path.c_str()));
        move_reservation_hooks hooks;
        hooks.context = &world;
        hooks.peer_info = peer_info;
        hooks.storage_name = storage_name;
        hooks.read_item = read_item;
        hooks.tree_seconds = tree_seconds;
        hooks.create_schedule = create_schedule;
        hooks.delete_schedule = delete_schedule;
        hooks.wake = wake;
        hooks.start_transfer = start_transfer;
        hooks.log_failure = log_failure;
        // A null clock makes the manager use the system's.
        hooks.now = fake_clock ? fake_now : nullptr;
        move_reservation_manager_set_hooks(&m, &hooks);
        // The clock and the thread go together: with the fake clock the test owns the timer and
        // calls the step function, with the real one the manager's thread does. Hooks and this
        // setting must be in place before start.
        move_reservation_manager_set_threaded(&m, !fake_clock);
        ASSERT_TRUE(move_reservation_manager_start(&m, nullptr));
    }

    std::vector<move_reservation> list() {
        std::vector<move_reservation> out;
        EXPECT_TRUE(move_reservation_manager_get_list(&m, &out));
        return out;
    }

    // Sets up the conditions for booking on the recorder: a peer that takes cable move
    // reservations, its xsrs URL, and CATV items. Call it before reserving, since the booking is
    // made during the request.
    void cable_recorder() {
        world.peers[kPeer].catv_move_res = true;
        world.peers[kPeer].xsrs_control_url = kXsrs;
        for (auto &item : world.items) item.second.catv = true;
    }

    // The member order matters: dir_path is built from dir, so dir comes first, and the manager
    // comes last so that it is destroyed before the world its hooks point to.
    pu_testing::scratch_dir dir;
    const std::string dir_path = dir.path() + "/";
    World world;
    move_reservation_manager m;
};

TEST_F(Reservations, ItemsAreLaidEndToEndWithPowerOffOnTheLastOnly) {
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1,2,3", true, one, false, 1), 0u);
    const auto l = list();
    ASSERT_EQ(l.size(), 3u);
    // Each start is the end of the one before: 1800 s plus the margin of 180 s is 1980 s, which is
    // 33 minutes, so the third begins 66 minutes after the first.
    const int64_t starts[] = {one, one + 33 * 60, one + 66 * 60};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l[i].start, starts[i]) << i;
        EXPECT_EQ(l[i].end, starts[i] + 1800 + 180) << i;
        EXPECT_EQ(l[i].power_off, i == 2) << i;
        // The peer does not take cable move reservations, so nothing is booked and the placeholder
        // id is stored instead.
        EXPECT_EQ(l[i].schedule_id, MOVE_RESERVATION_INTERNAL_SCHEDULE);
        EXPECT_EQ(l[i].storage_name, "HDD D1");
        EXPECT_EQ(l[i].peer_name, "Recorder");
        EXPECT_EQ(l[i].id.size(), 36u);
    }
    EXPECT_NE(l[0].id, l[1].id);
    // The file: 16 lines per reservation, each ending in CR LF.
    const std::string text = read_file(dir_path + "ResList");
    size_t crlf = 0;
    // Steps over both bytes of a match; three reservations of 16 lines give 48.
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++crlf;
    EXPECT_EQ(crlf, 48u);
    // The first line feed is the one inside the first CR LF, so no bare one comes before it.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    // Cut at the first marker, so the searches below cannot match in the second or third
    // reservation.
    const std::string first = text.substr(0, text.find(MOVE_RESERVATION_MARKER));
    EXPECT_NE(first.find("\r\nItem 1\r\n" + local_text(one) + "\r\n"), std::string::npos) << first;
    // Three neighbouring lines: the MAC, the power-off flag, which is 0 for the first item, and an
    // empty rating, as the item has none.
    EXPECT_NE(first.find("\r\n02:00:00:00:00:5a\r\n0\r\n\r\n"), std::string::npos) << first;
    EXPECT_EQ(local_text(one).substr(19), ".000");
    // Restarting reads the same list back.
    start(true);
    // Compares whole reservations, ids included, so a restart must read the stored ids and not
    // make new ones.
    EXPECT_EQ(list(), l);
}

TEST_F(Reservations, RefusalsGiveTheirCodeAndLeaveTheListAsItWas) {
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1", false, one, false, 1), 0u);
    // The raw bytes, so that a refusal which rewrote the file with other content would show too.
    const std::string before = read_file(dir_path + "ResList");
    // Object 1 holds [one, one + 1980). A start at one + 600 falls inside it; a start at one -
    // 1000 ends at one + 980. The request for 2 and 3 runs from one - 1900 to one + 2060, around
    // the stored one, and its first item already reaches 80 s into it.
    struct {
        const char *what;
        const char *ids;
        int64_t start;
        uint32_t code;
    } const cases[] = {
        {"the same object again", "1", one + 86400, MOVE_RESERVATION_DUPLICATE},
        {"the same object later in a request", "5,1", one + 86400, MOVE_RESERVATION_DUPLICATE},
        {"a start inside another", "2", one + 600, MOVE_RESERVATION_OVERLAP},
        {"an end inside another", "2", one - 1000, MOVE_RESERVATION_OVERLAP},
        {"enclosing another", "2,3", one - 1900, MOVE_RESERVATION_OVERLAP},
        {"an unreadable object", "999", one + 86400, MOVE_RESERVATION_NO_OBJECT},
        {"a start in the past", "2", world.now - 1, MOVE_RESERVATION_PAST},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            move_reservation_manager_reserve(&m, kPeer, nullptr, c.ids, false, c.start, false, 1),
            c.code)
            << c.what;
        // For "5,1" this also shows that 5, which is acceptable by itself, does not stay behind
        // when 1 is refused.
        EXPECT_EQ(list().size(), 1u) << c.what;
        EXPECT_EQ(read_file(dir_path + "ResList"), before) << c.what;
    }
    // Ending exactly where the next one starts is no overlap.
    EXPECT_EQ(
        move_reservation_manager_reserve(&m, kPeer, nullptr, "2", false, one - 1980, false, 1), 0u);
    // The udn was never joined, so the request fails before its free time slot counts for
    // anything.
    EXPECT_EQ(move_reservation_manager_reserve(&m, "uuid:gone", nullptr, "3", false, one + 86400,
                                               false, 1),
              MOVE_RESERVATION_NO_PEER);
    world.items["4"].has_profile = false;
    EXPECT_EQ(
        move_reservation_manager_reserve(&m, kPeer, nullptr, "4", false, one + 86400, false, 1),
        MOVE_RESERVATION_NO_PROFILE);
    // A download needs no profile.
    EXPECT_EQ(
        move_reservation_manager_reserve(&m, kPeer, nullptr, "4", false, one + 86400, true, 2), 0u);
    // The request below names "D1", whose storage name has to be looked up; the requests before it
    // passed no destination.
    world.destinations_readable = false;
    EXPECT_EQ(
        move_reservation_manager_reserve(&m, kPeer, "D1", "5", false, one + 2 * 86400, false, 1),
        MOVE_RESERVATION_NO_DESTINATIONS);
    // Objects 1 and 2 and the download of 4; the refused requests added nothing.
    EXPECT_EQ(list().size(), 3u);
}

TEST_F(Reservations, NoMoreThanTwentyFourExist) {
    const int64_t one = tomorrow_at_one();
    std::string ids;
    // Builds "0,1,...,19", with a comma before each id but the first.
    for (int i = 0; i < 20; ++i) ids += (i ? "," : "") + std::to_string(i);
    ASSERT_EQ(
        move_reservation_manager_reserve(&m, kPeer, nullptr, ids.c_str(), false, one, false, 1),
        0u);
    // 20 stored and 5 asked for would be 25, so the request is refused as a whole. The next one
    // asks for 20 to 23 again and succeeds, which it could not if these had been left in the list
    // as duplicates.
    EXPECT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "20,21,22,23,24", false,
                                               one + 86400, false, 1),
              MOVE_RESERVATION_TOO_MANY);
    EXPECT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "20,21,22,23", false,
                                               one + 86400, false, 1),
              0u);
    EXPECT_EQ(list().size(), 24u);
}

// Follows the recorder's side of a request: one schedule per item, its id kept in the reservation,
// and a fault code from the recorder turned into the result of the request.
TEST_F(Reservations, RecorderSchedulesAreBookedAndGiveBackWhatTheyRefuse) {
    cable_recorder();
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1,2", false, one, false, 1), 0u);
    EXPECT_EQ(world.created, (std::vector<std::string>{"1@S1", "2@S2"}));
    EXPECT_EQ(list()[1].schedule_id, "S2");
    // A refusal of the second item of a request takes the first one out again, with its schedule.
    struct {
        // The fault code the hook hands back; "830" is told apart as a full schedule, while
        // another code or none gives the general failure.
        const char *error;
        uint32_t code;
    } const cases[] = {{"830", MOVE_RESERVATION_SCHEDULE_FULL},
                       {"402", MOVE_RESERVATION_FAILED},
                       {"", MOVE_RESERVATION_FAILED}};
    for (const auto &c : cases) {
        // Emptied for each round, so that the single deletion expected below belongs to this
        // round.
        world.deleted.clear();
        // 5 comes first in the request and is booked, then 6 is refused, so there is something to
        // undo.
        world.refuse_object = "6";
        world.schedule_error = c.error;
        EXPECT_EQ(
            move_reservation_manager_reserve(&m, kPeer, "D1", "5,6", false, one + 86400, false, 1),
            c.code)
            << c.error;
        EXPECT_EQ(list().size(), 2u) << c.error;
        ASSERT_EQ(world.deleted.size(), 1u) << c.error;
        // Ties the deletion to the booking of this round: S1 and S2 are taken, so in the first
        // round 5 gets S3, and S3 is what must be deleted.
        EXPECT_EQ(world.created.back(), "5@" + world.deleted[0]) << c.error;
    }
    // Otherwise the failure expected next could come from the refusal and not from the absent
    // service.
    world.refuse_object.clear();
    // Without an xsrs service a cable recorder takes no CATV upload.
    world.peers[kPeer].xsrs_control_url.clear();
    EXPECT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "6", false, one + 86400, false, 1),
              MOVE_RESERVATION_NO_XSRS);
}

// Shows the undo when the clash comes late in a request. 9 holds [one + 8400, one + 10380). The
// request starts at one + 3540, so 1 ends at one + 5520, 2 at one + 7500 and 3 would end at one +
// 9480, inside 9.
TEST_F(Reservations, AFailedRequestRemovesWhatItAddedWithTheirSchedules) {
    cable_recorder();
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(
        move_reservation_manager_reserve(&m, kPeer, "D1", "9", false, one + 140 * 60, false, 1),
        0u);
    // 1 and 2 fit, 3 runs into 9.
    world.created.clear();
    EXPECT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1,2,3", false, one + 3600 - 60,
                                               false, 1),
              MOVE_RESERVATION_OVERLAP);
    // 1 and 2 only: 3 is found to overlap before a schedule is booked for it.
    EXPECT_EQ(world.created.size(), 2u);
    // 9 was booked first as S1 and keeps it; S2 and S3 belong to the request that failed.
    EXPECT_EQ(world.deleted, (std::vector<std::string>{"S2", "S3"}));
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].object_id, "9");
}

TEST_F(Reservations, TitlesAreOneLineAndCutAtACharacterBoundary) {
    const int64_t one = tomorrow_at_one();
    // CR, LF, tab and DEL each become one blank, so two blanks follow "News" and one stays at the
    // end.
    world.items["1"].title = "News\r\nat\tnine\x7f";
    // 999 one-byte letters, so the next character would take bytes 1000 to 1002. It does not fit
    // whole within 1000, and the title ends at 999 bytes rather than with a third of a character.
    std::string long_title(MOVE_RESERVATION_TITLE_MAX - 1, 'a');
    long_title += "\xE3\x81\x82tail";  // a three-byte character across the limit
    world.items["2"].title = long_title;
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1,2", false, one, false, 1),
              0u);
    // Restarted so that the titles compared are those read back from the file, which a line break
    // inside a title would have put out of step.
    start(true);
    const auto l = list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].title, "News  at nine ");
    EXPECT_EQ(l[1].title, std::string(MOVE_RESERVATION_TITLE_MAX - 1, 'a'));
}

TEST_F(Reservations, ARestartDropsThePastAndRewritesTheFile) {
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1,2", false, one, false, 1),
              0u);
    ASSERT_EQ(
        move_reservation_manager_reserve(&m, kPeer, nullptr, "3", false, one + 86400, false, 1),
        0u);
    // One minute after 1 began. It is dropped although its end is still ahead, because a
    // reservation counts as past by its start; 2 starts 33 minutes after one and stays.
    world.now = one + 60;
    start(true);
    auto l = list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].object_id, "2");
    std::vector<move_reservation> on_disk;
    const std::string text = read_file(dir_path + "ResList");
    ASSERT_TRUE(move_reservation_list_parse(text.data(), text.size(), &on_disk));
    // The file was rewritten at start and agrees with the list in memory, so the dropped
    // reservation does not come back at the next restart.
    EXPECT_EQ(on_disk, l);
    // The timer is armed for 2: its wake-up is due at one + 1980 - 300, which is 1620 s from now.
    EXPECT_GT(move_reservation_manager_step(&m), 0);
    // All past: an empty file and an idle timer.
    world.now = one + 2 * 86400;
    start(true);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(read_file(dir_path + "ResList"), "");
    EXPECT_EQ(move_reservation_manager_step(&m), -1);
    // Past reservations are dropped silently, without a late wake-up or transfer.
    EXPECT_TRUE(world.woken.empty());
    EXPECT_TRUE(world.started.empty());
}

// Walks one request of two items through both timer stages. The step function returns 0 for a turn
// in which a stage ran, and otherwise the seconds until the next stage, so a test steps once to
// run a stage and once more to read the new wait.
TEST_F(Reservations, TheTimerWakesThePeerAheadAndStartsTheTransferOnTime) {
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1,2", true, one, false, 1), 0u);
    // One second short of the wake-up: the step reports that second and runs no hook.
    world.now = one - MOVE_RESERVATION_LEAD_SEC - 1;
    EXPECT_EQ(move_reservation_manager_step(&m), 1);
    EXPECT_TRUE(world.woken.empty());
    world.now += 1;
    EXPECT_EQ(move_reservation_manager_step(&m), 0);
    EXPECT_EQ(world.woken, (std::vector<std::string>{"1"}));
    // After the wake-up the timer waits for the start itself, a full lead of 300 s away.
    EXPECT_EQ(move_reservation_manager_step(&m), MOVE_RESERVATION_LEAD_SEC);
    EXPECT_TRUE(world.started.empty());
    world.now = one - 10;
    EXPECT_TRUE(move_reservation_manager_is_imminent(&m));
    EXPECT_EQ(move_reservation_manager_step(&m), 10);
    world.now = one;
    EXPECT_EQ(move_reservation_manager_step(&m), 0);
    EXPECT_EQ(world.started, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(world.list_seen_during_start);
    // The reservation leaves the list once its transfer is handed over, and the next one becomes
    // the first.
    ASSERT_EQ(list().size(), 1u);
    // The second one is woken 300 s before its start, not at once.
    EXPECT_EQ(move_reservation_manager_step(&m), 33 * 60 - MOVE_RESERVATION_LEAD_SEC);
    // The second starts 1980 s after the first, so its wake-up is due after 1680 s and its start
    // 300 s later.
    world.now = one + 33 * 60 - MOVE_RESERVATION_LEAD_SEC;
    move_reservation_manager_step(&m);
    world.now = one + 33 * 60;
    move_reservation_manager_step(&m);
    EXPECT_EQ(world.started, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(world.failures.empty());
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(move_reservation_manager_step(&m), -1);
    EXPECT_EQ(read_file(dir_path + "ResList"), "");
}

TEST_F(Reservations, AFollowerDueAlreadyIsWokenFiveSecondsLater) {
    const int64_t one = tomorrow_at_one();
    // Without a duration, 1 lasts only the margin of 180 s, so 2 starts at one + 180 and its
    // wake-up was due at one - 120, before the transfer of 1 even starts.
    world.items["1"].duration_sec = 0;
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1,2", false, one, false, 1),
              0u);
    world.now = one;
    move_reservation_manager_step(&m);  // wake-up, late
    move_reservation_manager_step(&m);  // start
    // The wake-up of 2 is overdue, yet it is put off by the minimum gap instead of running in the
    // same moment as the start of 1.
    EXPECT_EQ(move_reservation_manager_step(&m), MOVE_RESERVATION_NEXT_MIN_SEC);
}

TEST_F(Reservations, ATransferThatDoesNotStartIsLoggedAndItsScheduleDeleted) {
    cable_recorder();
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1", false, one, false, 1), 0u);
    world.start_ok = false;
    // The clock jumps straight to the start, so the first step below runs the overdue wake-up and
    // the second the transfer.
    world.now = one;
    move_reservation_manager_step(&m);
    move_reservation_manager_step(&m);
    EXPECT_EQ(world.failures, (std::vector<std::string>{"1"}));
    EXPECT_EQ(world.deleted, (std::vector<std::string>{"S1"}));
    // A failed start is not retried: the reservation is gone from the list just as after a
    // successful one.
    EXPECT_TRUE(list().empty());
}

TEST_F(Reservations, RemovingTheFirstReArmsForTheSecond) {
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1,2", false, one, false, 1),
              0u);
    const auto l = list();
    // An unknown id is reported and leaves the list alone, as the removals that follow rely on
    // both entries.
    EXPECT_FALSE(move_reservation_manager_remove(&m, "no-such-id"));
    ASSERT_TRUE(move_reservation_manager_remove(&m, l[0].id.c_str()));
    // Ten seconds before the wake-up of the second. A timer still armed for the removed first one
    // would be long overdue here and would wake its peer.
    world.now = l[1].start - MOVE_RESERVATION_LEAD_SEC - 10;
    EXPECT_EQ(move_reservation_manager_step(&m), 10);
    ASSERT_TRUE(move_reservation_manager_remove(&m, l[1].id.c_str()));
    // With the last reservation gone the timer is idle.
    EXPECT_EQ(move_reservation_manager_step(&m), -1);
    EXPECT_TRUE(world.woken.empty());
}

// A booked reservation can be removed or moved only while its recorder is reachable, because the
// schedule there has to be deleted along with it. Dropping just the local entry would leave a
// booking on the recorder that nothing here knows of.
TEST_F(Reservations, ARecorderThatIsAwayKeepsItsBookedReservation) {
    cable_recorder();
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1", false, one, false, 1), 0u);
    const std::string id = list()[0].id;
    // Kept so that the same peer can join again further down.
    const move_reservation_peer peer = world.peers[kPeer];
    world.peers.erase(kPeer);
    EXPECT_FALSE(move_reservation_manager_remove(&m, id.c_str()));
    EXPECT_EQ(move_reservation_manager_update(&m, id.c_str(), one + 86400),
              MOVE_RESERVATION_NO_PEER);
    EXPECT_EQ(list().size(), 1u);
    world.peers[kPeer] = peer;
    EXPECT_TRUE(move_reservation_manager_remove(&m, id.c_str()));
    // Deleted once, by the removal that succeeded; the two refused calls did not touch the
    // schedule.
    EXPECT_EQ(world.deleted, (std::vector<std::string>{"S1"}));
}

// Moving takes the reservation out and stores it at the new start, so each refusal here is
// followed by a look at whether the old entry is still what it was.
TEST_F(Reservations, UpdateMovesKeepingTheLengthOrPutsTheOldOneBack) {
    cable_recorder();
    const int64_t one = tomorrow_at_one();
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, "D1", "1,2", false, one, false, 1), 0u);
    const auto l = list();
    EXPECT_EQ(move_reservation_manager_update(&m, l[0].id.c_str(), world.now - 1),
              MOVE_RESERVATION_PAST);
    EXPECT_EQ(move_reservation_manager_update(&m, "no-such-id", one + 86400),
              MOVE_RESERVATION_FAILED);
    // Into the second one: refused, the first is stored again (with a new schedule).
    EXPECT_EQ(move_reservation_manager_update(&m, l[0].id.c_str(), l[1].start + 60),
              MOVE_RESERVATION_OVERLAP);
    // Id and start are compared, not the whole entry, since the schedule id changes when the old
    // reservation is stored again.
    auto after = list();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, l[0].id);
    EXPECT_EQ(after[0].start, l[0].start);
    // A day later, after the second one.
    ASSERT_EQ(move_reservation_manager_update(&m, l[0].id.c_str(), one + 86400), 0u);
    after = list();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].id, l[0].id);
    EXPECT_EQ(after[1].start, one + 86400);
    // The update is given only a start; the end moves with it, so the length stays at 1980 s.
    EXPECT_EQ(after[1].end - after[1].start, l[0].end - l[0].start);
    EXPECT_EQ(after[0].id, l[1].id);
    // The other reservation is now first, and the timer must follow: one second before its wake-up
    // the step returns 1.
    world.now = l[1].start - MOVE_RESERVATION_LEAD_SEC - 1;
    EXPECT_EQ(move_reservation_manager_step(&m), 1);
}

TEST_F(Reservations, FittingNeedsTheMarginAndTheDurationsBeforeTheFirst) {
    const int64_t one = tomorrow_at_one();
    // The item is marked as a container and its length is kept apart in trees, so only the tree
    // form of the check can learn it.
    world.items["c"].container = true;
    world.trees["c"] = 7200;
    // No reservation: always fits, nothing read.
    EXPECT_TRUE(move_reservation_manager_fits_before_next(&m, "missing", 1));
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "9", false, one, false, 1), 0u);
    // Six hours, plenty for the cases that use it: their failures come from the container or the
    // unreadable object and not from lack of time.
    const int64_t ahead = one - world.now;
    // The time ahead must exceed the durations plus the margin of 600 s. For "1" 2400 s is refused
    // and 2401 s fits. For "c,1" the tree form adds 7200 and 1800 to the margin, which makes
    // exactly the 9600 s ahead, so it does not fit.
    struct {
        const char *ids;
        int64_t ahead;
        bool tree;
        bool fits;
    } const cases[] = {
        {"1", 600 + 1800 + 1, false, true},   {"1", 600 + 1800, false, false},
        {"1,2", 600 + 3600 + 1, false, true}, {"c", ahead, false, false},
        {"c", 600 + 7200 + 1, true, true},    {"c,1", 600 + 7200 + 1800, true, false},
        {"missing", ahead, false, false},     {"missing", ahead, true, false},
    };
    for (const auto &c : cases) {
        world.now = one - c.ahead;
        const bool fits = c.tree ? move_reservation_manager_fits_before_next_tree(&m, c.ids, 1)
                                 : move_reservation_manager_fits_before_next(&m, c.ids, 1);
        EXPECT_EQ(fits, c.fits) << c.ids << " " << c.ahead;
    }
    // The window is open at both ends: 299 s ahead is imminent, 300 s is not, and at the start
    // itself it is over.
    world.now = one - 299;
    EXPECT_TRUE(move_reservation_manager_is_imminent(&m));
    world.now = one - 300;
    EXPECT_FALSE(move_reservation_manager_is_imminent(&m));
    world.now = one;
    EXPECT_FALSE(move_reservation_manager_is_imminent(&m));
    // The second value narrows the window to 2 s, with the same open ends.
    move_reservation_manager_set_lead(&m, 2, 2);
    world.now = one - 1;
    EXPECT_TRUE(move_reservation_manager_is_imminent(&m));
    world.now = one - 2;
    EXPECT_FALSE(move_reservation_manager_is_imminent(&m));
}

// The groups of the file: what is skipped, what is accepted empty.
TEST(ReservationList, GroupsThatDoNotParseAreSkipped) {
    // Ends each line in CR LF, the last one too, so groups can be joined by plain concatenation.
    auto group = [](std::vector<std::string> lines) {
        std::string out;
        for (const auto &l : lines) out += l + "\r\n";
        return out;
    };
    // One group in file order. The two empty lines after the peer's name stand for absent values,
    // and the marker on the fourteenth line is what identifies the group.
    const std::vector<std::string> good = {"id-1",
                                           "obj-1",
                                           MOVE_RESERVATION_INTERNAL_SCHEDULE,
                                           "Title",
                                           "2030-01-02T03:04:05.000",
                                           "2030-01-02T04:04:05.000",
                                           "uuid:p",
                                           "Peer",
                                           "",
                                           "",
                                           "01:02:03:04:05:06",
                                           "1",
                                           "12",
                                           MOVE_RESERVATION_MARKER,
                                           "0",
                                           "2"};
    // Each case replaces one line, counted from 0, and says whether the group is still read. The
    // longer marker shows that the whole line has to match, and 4294967296 is one more than 32
    // bits hold. A null value stands for a line one byte over the limit.
    struct {
        const char *what;
        size_t line;
        const char *value;
        bool kept;
    } const cases[] = {
        {"as written", 0, "id-1", true},
        {"another marker", 13, "PEMRA_TRANSFER_RESERVED", false},
        {"a date that is no date", 4, "tomorrow", false},
        {"an empty date", 5, "", true},
        {"a short MAC", 10, "01:02:03:04:05", false},
        {"an empty MAC", 10, "", true},
        {"a flag of 2", 11, "2", false},
        {"an empty flag", 14, "", true},
        {"a rating with a letter", 12, "12a", false},
        {"no rating", 12, "", true},
        {"a rating beyond 32 bits", 12, "4294967296", false},
        {"an empty res choice", 15, "", true},
        {"a negative res choice", 15, "-1", false},
        {"an over-long line", 1, nullptr, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines = good;
        lines[c.line] =
            c.value != nullptr ? c.value : std::string(MOVE_RESERVATION_LINE_MAX + 1, 'x');
        // The case's group between two good ones, so that alignment is checked too.
        std::vector<std::string> second = good;
        second[0] = "id-2";
        second[1] = "obj-2";
        // Later than the start of the first group, so after sorting this one is last whether or
        // not the first was kept.
        second[4] = "2031-01-01T00:00:00.000";
        const std::string text = group(lines) + group(second);
        std::vector<move_reservation> out;
        ASSERT_TRUE(move_reservation_list_parse(text.data(), text.size(), &out));
        ASSERT_EQ(out.size(), c.kept ? 2u : 1u) << c.what;
        // Read correctly only if a skipped group still used up its 16 lines; one line more or less
        // would shift this group's fields.
        EXPECT_EQ(out.back().id, "id-2") << c.what;
    }
    const std::string text = group(good);
    std::vector<move_reservation> out;
    ASSERT_TRUE(move_reservation_list_parse(text.data(), text.size(), &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].power_off);
    EXPECT_TRUE(out[0].has_rating);
    EXPECT_EQ(out[0].rating, 12u);
    EXPECT_EQ(out[0].res_criteria, 2u);
    EXPECT_EQ(out[0].mac[5], 6u);
    std::string again;
    ASSERT_TRUE(move_reservation_list_format(out, &again));
    // Byte for byte the same, so writing keeps the order of the lines, the empty ones and the line
    // ends.
    EXPECT_EQ(again, text);
    // Bare LF line ends and a missing last line end read alike.
    std::string lf;
    for (const auto &l : good) lf += l + "\n";
    // Takes off the last line end, so the final line stops at the end of the data.
    lf.pop_back();
    ASSERT_TRUE(move_reservation_list_parse(lf.data(), lf.size(), &out));
    // The vector still held the reservation parsed before; one entry means that parsing replaces
    // the content and does not append.
    EXPECT_EQ(out.size(), 1u);
}

TEST(ReservationList, NoMoreThanTwentyFourAreReadAndTheyAreSorted) {
    std::vector<move_reservation> many;
    for (int i = 0; i < 30; ++i) {
        move_reservation r;
        r.id = "id-" + std::to_string(i);
        // Each start is 10 s earlier than the one before, so the list is written in falling order
        // and reading has to sort it.
        r.start = 2000000000 - i * 10;
        r.end = r.start + 5;
        many.push_back(r);
    }
    std::string text;
    ASSERT_TRUE(move_reservation_list_format(many, &text));
    std::vector<move_reservation> out;
    ASSERT_TRUE(move_reservation_list_parse(text.data(), text.size(), &out));
    ASSERT_EQ(out.size(), MOVE_RESERVATION_MAX);
    // Neighbours in rising order are enough to show that the whole list is sorted.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].start, out[i].start);
}

// What a list file may hold reads back the same after it is written again.
TEST(ReservationList, WritingWhatWasReadAndReadingAgainGivesTheSameList) {
    auto group = [](std::vector<std::string> lines) {
        std::string out;
        for (const auto &l : lines) out += l + "\r\n";
        return out;
    };
    // Values a file may hold that this code might not write itself. Reading may change them, so
    // the text is not compared; what matters is that the first reading is already the final form
    // and a second pass changes nothing more.
    struct {
        const char *what;
        size_t line;
        // A string with its own length rather than a char pointer, because one case holds a NUL
        // byte, at which a pointer's text would end.
        std::string value;
    } const cases[] = {
        {"a CR inside an id", 0, "a\rb"},
        {"a CR at the end of an id", 1, "obj\r"},
        {"a NUL in a name", 7, std::string("Pe\0er", 6)},
        {"control characters in a title", 3, "a\tb\x01c"},
        {"a date before 1970", 4, "1969-12-31T23:59:59.500"},
        {"a date with a zone", 4, "2030-01-02T03:04:05+09:00"},
        {"a date with milliseconds", 5, "2030-01-02T03:04:05.999"},
        {"an upper-case MAC", 10, "AA:BB:CC:DD:EE:FF"},
        {"an empty date", 4, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines = {"id",
                                          "obj",
                                          "S",
                                          "T",
                                          "2030-01-02T03:04:05.000",
                                          "2030-01-02T04:04:05.000",
                                          "u",
                                          "n",
                                          "",
                                          "",
                                          "",
                                          "0",
                                          "",
                                          MOVE_RESERVATION_MARKER,
                                          "0",
                                          "1"};
        lines[c.line] = c.value;
        const std::string text = group(lines);
        std::vector<move_reservation> first;
        ASSERT_TRUE(move_reservation_list_parse(text.data(), text.size(), &first));
        // Each value has to be accepted first; a skipped group would make the comparison of two
        // empty lists pass without meaning.
        ASSERT_EQ(first.size(), 1u) << c.what;
        std::string written;
        ASSERT_TRUE(move_reservation_list_format(first, &written)) << c.what;
        std::vector<move_reservation> again;
        ASSERT_TRUE(move_reservation_list_parse(written.data(), written.size(), &again));
        EXPECT_EQ(again, first) << c.what;
    }
}

// The real clock with a lead of 2 s: the wake-up and the start come on the manager's thread.
TEST_F(Reservations, TheThreadRunsBothStagesWithAShortLead) {
    // Replaces the manager from SetUp by one with the system's clock and its own thread; nothing
    // is stepped by hand from here on.
    start(false);
    // Set before reserving: with the usual lead of 300 s, a start 4 s away would have its wake-up
    // overdue at once.
    move_reservation_manager_set_lead(&m, 2, 2);
    // Four seconds ahead with a lead of two, so the wake-up falls due after about 2 s and the
    // start after about 4 s.
    const int64_t at = static_cast<int64_t>(time(nullptr)) + 4;
    ASSERT_EQ(move_reservation_manager_reserve(&m, kPeer, nullptr, "1", false, at, false, 1), 0u);
    // Held while the vectors are read and released when the test body ends, before TearDown frees
    // the manager whose hooks take the same lock.
    std::unique_lock<std::mutex> g(world.lock);
    ASSERT_TRUE(
        world.moved.wait_for(g, std::chrono::seconds(60), [&] { return !world.started.empty(); }));
    // Exactly one entry, so the thread's repeated looks at the clock did not run the wake-up
    // twice.
    EXPECT_EQ(world.woken, (std::vector<std::string>{"1"}));
    EXPECT_EQ(world.started, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(world.list_seen_during_start);
}

}  // namespace
