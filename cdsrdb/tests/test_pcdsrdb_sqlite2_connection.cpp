// Tests of the connections and transactions of the current content database back end: begin
// rules, readers beside one writer and the write commit that waits for them, time-outs,
// interruption, commit notification with the SystemUpdateID and container update ids, the
// number blocks, failing commits that leave the connection usable, and the connection
// parameters. The sqlite3 tool reads what the commits stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"

using namespace pcdsrdb_testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A query that runs until it is interrupted (billions of rows).
const char endless_query[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 4000000000) "
    "SELECT count(*) FROM c";

// Counts and figures that a listener leaves for the test. The numbers are atomic but
// first_container is a plain string, so read it once the commit that runs the listener has
// returned.
struct listener_log {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> system_update_id{0};
    std::atomic<uint32_t> list_sizes{0};
    std::string first_container;  // "id,update id" of the first pair
};

// Copies figures out of info into the listener_log passed as user and keeps no pointer into info,
// so a test can look at them after the commit.
pu_bool record_update(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *info,
                      void *user) {
    auto *log = static_cast<listener_log *>(user);
    log->system_update_id = info->system_update_id;
    // Sums three lists so that one number checks them together: one changed container without
    // events gives 1 id + 1 update id + 0 events = 2, and a doubled container or a stray event
    // would raise it.
    log->list_sizes = pu_array_count(&info->container_ids.list) +
                      pu_array_count(&info->container_update_ids) + pu_array_count(&info->events);
    // Position 0 exists only in a non-empty list; with no container updates first_container keeps
    // what an earlier call stored.
    if (pu_array_count(&info->container_update_ids) > 0) {
        log->first_container = std::string(pu_str_array_get_pos(&info->container_ids, 0)) + "," +
                               std::to_string(*static_cast<const uint32_t *>(
                                   pu_array_get_pos(&info->container_update_ids, 0)));
    }
    // Raised last, so a thread that sees the new count also sees the figures that belong to it.
    ++log->calls;
    return true;
}

// Calls the function held by user once (it is cleared before it runs).
pu_bool run_once(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *, void *user) {
    auto *f = static_cast<std::function<void()> *>(user);
    if (*f) {
        // The holder is emptied before the call because the function may lead to another commit,
        // which calls this listener again and must then find nothing to run. A moved-from
        // std::function has an unspecified value, hence the explicit nullptr.
        std::function<void()> g = std::move(*f);
        *f = nullptr;
        g();
    }
    return true;
}

// Polls every 5 ms, so the default of 10000 makes at most 2000 rounds and a msec below 5 makes
// none. The last load catches a flag that was set during the final sleep.
bool wait_until(const std::atomic<bool> &flag, int msec = 10000) {
    for (int i = 0; i < msec / 5 && !flag.load(); ++i) std::this_thread::sleep_for(milliseconds(5));
    return flag.load();
}

// Waits (at most 10 s) until another thread holds the mutex.
bool wait_until_held_elsewhere(pu_mutex *lock) {
    for (int i = 0; i < 2000; ++i) {
        // A failed trylock is taken as the sign that another thread has the mutex, so the caller
        // must not hold it itself. A lock won here is given back at once, since keeping it over
        // the sleep would hold up the very thread being waited for.
        if (!pu_mutex_trylock(lock)) return true;
        pu_mutex_unlock(lock);
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

// Gives a test one started back end on a scratch database and five connections, so that readers
// and writers can be set against each other. A test that frees a connection itself must clear or
// refill its slot, because TearDown frees what the slots hold. A test that starts worker must join
// it before it ends: destroying a joinable std::thread ends the process.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("cds.db");
        make_template(path + ".bak");
        db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db));
        for (auto &c : conns) {
            c = pcdsrdb_create_connection(db);
            ASSERT_NE(c, nullptr);
        }
    }
    void TearDown() override {
        // Connections go before the back end that created them. A slot may be null here, which
        // pcdsrdb_free_connection accepts.
        for (auto *c : conns) pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    // Looks the private structure up anew on each call, so it follows a slot that a test has
    // refilled with another connection.
    pcdsrdb_sqlite2_connection *inner(int i) { return pcdsrdb_sqlite2_connection_of(conns[i]); }
    uint32_t error(int i) { return pcdsrdb_get_error(db, conns[i]); }

    // Stands in for a content change of the write transaction of connection i: counts it,
    // gives the root container (oid 1) its update id and marks the transaction changed.
    void change(int i) {
        // The id comes from the transaction's running count: with 40 stored, the first call gets
        // 41 and the second 42. A failing ASSERT leaves just this helper, and the calling test
        // goes on.
        uint32_t update_id = 0;
        ASSERT_TRUE(pcdsrdb_sqlite2_count_change(inner(i), &update_id));
        // The pending list belongs to the back end and not to connection i, which works because
        // there is one writer at a time.
        ASSERT_TRUE(
            pcdsrdb_sqlite2_add_pending_container_update(pcdsrdb_sqlite2_of(db), 1, update_id));
        inner(i)->changed = 1;
    }

    // Runs the endless query on connection i's handle in a thread until it is interrupted.
    void start_endless(int i) {
        // Cleared before the thread starts, because a test may run several rounds: a finished left
        // over from the last round would make interrupt_until_finished return true without
        // interrupting anything. The previous worker must have been joined, as assigning to a
        // joinable std::thread ends the process.
        running = false;
        finished = false;
        worker = std::thread([this, i] {
            running = true;
            query_ok = pcdsrdb_sqlite2db_exec(inner(i)->handle, endless_query);
            // The exec call above gets the bare SQLite handle and knows nothing of the connection.
            // This call gets the connection, and it comes before finished is set, so that the
            // tests find the interrupt code in error(i) afterwards.
            pcdsrdb_sqlite2_check_interrupt(inner(i), __LINE__);
            finished = true;
        });
        // The flag says that the thread runs, not that the query has begun; an interrupt sent
        // right after this may still come too early.
        ASSERT_TRUE(wait_until(running));
    }
    // Calls interrupt from connection i until the endless query ends or msec have passed.
    bool interrupt_until_finished(int i, pu_bool all, int msec) {
        // SQLite forgets an interrupt that arrives while no statement runs, so one call could be
        // lost and the loop repeats it every 20 ms; 300 ms make 15 tries. When the result is false
        // the query still runs, and the test must end it another way before it joins worker.
        for (int waited = 0; waited < msec && !finished; waited += 20) {
            EXPECT_TRUE(pcdsrdb_interrupt(db, conns[i], all));
            std::this_thread::sleep_for(milliseconds(20));
        }
        return finished;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    pcdsrdb *db = nullptr;
    // Starts as null pointers, so that a SetUp that stops halfway leaves TearDown no stray values.
    pcdsrdb_connection *conns[5] = {};
    std::thread worker;
    std::atomic<bool> running{false}, finished{false}, query_ok{false};
};

TEST_F(ConnectionTest, BeginRules) {
    log_capture log;
    // Neither flag, or INTERRUPTIBLE alone, names a kind of transaction and is refused. When READ
    // and WRITE are both given READ wins, so that row expects success but no write transaction.
    struct {
        uint32_t flags;
        bool ok;
        bool write;
    } cases[] = {{0, false, false},           {PCDSRDB_INTERRUPTIBLE, false, false},
                 {PCDSRDB_READ, true, false}, {PCDSRDB_READ | PCDSRDB_WRITE, true, false},
                 {PCDSRDB_WRITE, true, true}, {PCDSRDB_WRITE | PCDSRDB_INTERRUPTIBLE, true, true}};
    for (const auto &k : cases) {
        EXPECT_EQ(pcdsrdb_begin_with_flags(db, conns[0], k.flags), k.ok) << k.flags;
        if (!k.ok) continue;
        EXPECT_EQ(pcdsrdb_sqlite2_in_write(inner(0)), k.write) << k.flags;
        // The recovery file stands for an open write transaction: it appears with the begin, is
        // gone after the commit, and a read never makes one.
        EXPECT_EQ(file_exists(path + ".rec"), k.write) << k.flags;
        EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
        EXPECT_FALSE(file_exists(path + ".rec"));
    }
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2: Cannot begin transaction"));

    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    // A second begin on a busy connection fails and must not turn the open write transaction into
    // a read one.
    EXPECT_FALSE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    EXPECT_TRUE(pcdsrdb_sqlite2_in_write(inner(0)));
    // Planted by hand to follow the life of an error code: the commit leaves it in place for the
    // caller to read, and the next successful begin sets it back to 0.
    inner(0)->error = PCDSRDB_ERROR_BAD_METADATA;
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(error(0), static_cast<uint32_t>(PCDSRDB_ERROR_BAD_METADATA));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    EXPECT_EQ(error(0), 0u);
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));

    // The rollback above ended the transaction, so there is nothing left to end; both calls must
    // fail and log instead of passing as empty successes.
    EXPECT_FALSE(pcdsrdb_commit(db, conns[0]));
    EXPECT_FALSE(pcdsrdb_rollback(db, conns[0]));
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2: Cannot commit transaction."));
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2: Cannot rollback transaction."));
}

TEST_F(ConnectionTest, WriteCommitWaitsForOpenReadersAndHoldsNewOnesBack) {
    // Two readers, so that the test can tell a commit that waits for the last one from a commit
    // that goes on as soon as the first has left.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[1], PCDSRDB_READ));

    // A transaction ends on the thread that began it: the writer runs on its own thread.
    std::atomic<bool> go{false}, committing{false}, committed{false}, late_reader_in{false};
    std::atomic<bool> commit_done_before_reader{false};
    std::thread writer([&] {
        EXPECT_TRUE(pcdsrdb_begin(db, conns[2]));
        EXPECT_TRUE(file_exists(path + ".rec"));
        change(2);
        committing = true;
        // Holds the writer just before its commit, so that the test thread decides when the commit
        // starts.
        wait_until(go);
        EXPECT_TRUE(pcdsrdb_commit(db, conns[2]));
        committed = true;
    });
    ASSERT_TRUE(wait_until(committing));
    go = true;
    // The commit closes the begin lock while it waits for the readers.
    ASSERT_TRUE(wait_until_held_elsewhere(&pcdsrdb_sqlite2_of(db)->begin_lock));
    // Leaves a commit that wrongly ignores the readers time to finish; without the pause the check
    // below could pass merely because the writer had not got that far.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(committed);
    // Begins while the commit has the begin lock, so it has to block until the commit is through.
    // Its transaction stays open after the thread ends, and the test reads through it below.
    std::thread late_reader([&] {
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db, conns[3], PCDSRDB_READ));
        // The commit removes the recovery file before it lets readers in again.
        commit_done_before_reader = !file_exists(path + ".rec");
        late_reader_in = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(committed);
    EXPECT_FALSE(late_reader_in);
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(committed);  // one reader is still open
    // Ended by rollback where the other reader used commit: either way of leaving must count the
    // reader out, or the writer would never finish and the join below would hang.
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[1]));
    writer.join();
    late_reader.join();
    EXPECT_TRUE(committed);
    EXPECT_TRUE(commit_done_before_reader);
    uint32_t id = 0;
    // The late reader began after the commit and so sees its count: the template's 0 plus one
    // change is 1.
    EXPECT_TRUE(pcdsrdb_get_system_update_id(db, conns[3], &id));
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(pcdsrdb_commit(db, conns[3]));
}

TEST_F(ConnectionTest, BeginWithTimeoutGivesUpWithItsCode) {
    std::atomic<bool> holding{false}, release{false}, committing{false}, committed{false};
    std::thread writer([&] {
        EXPECT_TRUE(pcdsrdb_begin(db, conns[0]));
        holding = true;
        wait_until(release);
        committing = true;
        EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
        committed = true;
    });
    ASSERT_TRUE(wait_until(holding));
    auto start = steady_clock::now();
    // A time-out of 0 tries without waiting while the other thread has the write lock. The bound
    // of one second is generous, so that a slow machine does not fail the test.
    EXPECT_FALSE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(error(1), static_cast<uint32_t>(PCDSRDB_ERROR_TIMEOUT));
    EXPECT_FALSE(
        pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE | PCDSRDB_INTERRUPTIBLE, 50));
    EXPECT_EQ(error(1), static_cast<uint32_t>(PCDSRDB_ERROR_TIMEOUT));
    // Readers are not held back by an open writer, only by a committing one.
    ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, conns[2], PCDSRDB_READ, 0));
    // The reader on connection 2 must be open before the writer is released: it keeps the commit
    // waiting, and with it the begin lock taken, for as long as the checks below need.
    release = true;
    ASSERT_TRUE(wait_until(committing));
    ASSERT_TRUE(wait_until_held_elsewhere(&pcdsrdb_sqlite2_of(db)->begin_lock));
    EXPECT_FALSE(pcdsrdb_begin_with_timeout(db, conns[3], PCDSRDB_READ, 20));
    EXPECT_EQ(error(3), static_cast<uint32_t>(PCDSRDB_ERROR_TIMEOUT));
    // Shows that the reader's time-out came from a commit still in progress and not from one that
    // had already finished.
    EXPECT_FALSE(committed);
    EXPECT_TRUE(pcdsrdb_commit(db, conns[2]));
    writer.join();
    // The same begin that timed out above now succeeds at once, and it replaces the old time-out
    // code with 0.
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
    EXPECT_EQ(error(1), 0u);
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[1]));
    // The failed begins left their connections idle and counted no reader.
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[3], PCDSRDB_WRITE, -1));
    // A reader counted by mistake in the timed-out read begin would keep this commit waiting.
    EXPECT_TRUE(pcdsrdb_commit(db, conns[3]));
}

TEST_F(ConnectionTest, TwoChangesStoreBasePlusTwoAndCallEachListenerOnce) {
    // A base other than 0 shows that the commit adds to the stored value instead of starting over:
    // 40 + 1 + 1 = 42.
    make_database(path, "UPDATE system_update_id SET value = 40");
    listener_log first, second;
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &first));
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &first));  // held once
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &second));

    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    change(0);
    uint32_t id = 0;
    ASSERT_TRUE(pcdsrdb_get_system_update_id(db, conns[0], &id));
    EXPECT_EQ(id, 42u);  // the writer sees its own uncommitted count
    // This is the same 2 that a single change leaves in the test with the writer begun during the
    // listeners: a second change of the same container does not lengthen the list.
    EXPECT_EQ(pu_array_count(&pcdsrdb_sqlite2_of(db)->pending_container_updates), 2u);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.system_update_id, 42u);
    EXPECT_EQ(first.list_sizes, 2u);  // the one container changed: its id and its update id
    // Listeners are given the container's object_id string and not its oid, so the expected pair
    // is put together from object_cache.
    EXPECT_EQ(first.first_container, sqlite_tool(path,
                                                 "SELECT object_id FROM object_cache "
                                                 "WHERE oid = 1") +
                                         ",42");
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "42");
    // The two changes gave the root container 41 and then 42; the later one is stored.
    EXPECT_EQ(sqlite_tool(path, "SELECT uid FROM object WHERE oid = 1"), "42");
    EXPECT_EQ(pu_array_count(&pcdsrdb_sqlite2_of(db)->pending_container_updates), 0u);

    // No change: nothing stored, nobody called; a read commit calls nobody either.
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(first.calls, 1);

    // A rolled back change is forgotten.
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    ASSERT_TRUE(pcdsrdb_rollback(db, conns[0]));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "42");

    ASSERT_TRUE(pcdsrdb_remove_listener(db, record_update, &first));
    // Removing a listener that is no longer held succeeds as well.
    ASSERT_TRUE(pcdsrdb_remove_listener(db, record_update, &first));
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 2);
    // The rolled back change had also counted to 43; as that was never stored, this commit gets 43
    // again and not 44.
    EXPECT_EQ(second.system_update_id, 43u);
}

TEST_F(ConnectionTest, ReadersDoNotTouchTheWritersPendingContainerUpdates) {
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[1], PCDSRDB_READ));
    // The pending list is shared through the back end, so ending this read must leave it alone; if
    // it were emptied here, the root container would not get its uid of 1. The reader also has to
    // end before the next line, because the write commit waits for open readers and both run on
    // this thread.
    ASSERT_TRUE(pcdsrdb_commit(db, conns[1]));
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(sqlite_tool(path, "SELECT uid FROM object WHERE oid = 1"), "1");
}

// The listeners of a commit run after the write lock is given up: a writer that begins
// meanwhile keeps the container update ids it adds.
TEST_F(ConnectionTest, WriterBegunDuringTheLastCommitsListenersKeepsItsContainerUpdates) {
    // Runs inside the commit of connection 0, on the same thread. The begin can succeed there
    // because the write lock is already free; otherwise the thread would wait for itself.
    std::function<void()> next = [this] {
        ASSERT_TRUE(pcdsrdb_begin(db, conns[1]));
        change(1);
    };
    ASSERT_TRUE(pcdsrdb_add_listener(db, run_once, &next));
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    // run_once empties the function when it runs it, so an empty one proves that the listener was
    // called.
    ASSERT_FALSE(next);
    // These are the entries of connection 1, whose transaction is open; the first commit must not
    // clear the list after its listeners have run.
    EXPECT_EQ(pu_array_count(&pcdsrdb_sqlite2_of(db)->pending_container_updates), 2u);
    // This commit calls run_once again, which now finds an empty function and does nothing.
    ASSERT_TRUE(pcdsrdb_commit(db, conns[1]));
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "2");
    EXPECT_EQ(sqlite_tool(path, "SELECT uid FROM object WHERE oid = 1"), "2");
}

TEST_F(ConnectionTest, NumberBlocks) {
    // The start lies just below 2^31 (2147483648), so the later blocks check that numbers are not
    // cut to a signed 32-bit value.
    make_database(path, "UPDATE number_sequence SET value = 2147483640");
    uint64_t n = 0;
    EXPECT_FALSE(pcdsrdb_get_next_number(db, conns[0], &n));  // needs a write transaction
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    for (uint64_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[0], &n));
        // The first request takes a block of 100 numbers, 2147483641 to 2147483740, and the
        // following ones are served from it: k = 1, 2, 3 give ...641, ...642 and ...643.
        EXPECT_EQ(n, 2147483640u + k);
    }
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_begin(db, conns[1]));
    ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[1], &n));
    // Connection 1 takes a block of its own, which starts after the whole first one although just
    // three of its numbers were used: 2147483640 + 100 + 1.
    EXPECT_EQ(n, 2147483741u);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[1]));
    // The first connection's block outlives its commit ...
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[0], &n));
    // The fourth number of the block that connection 0 took before connection 1 began, so numbers
    // are unique but do not rise from one transaction to the next.
    EXPECT_EQ(n, 2147483644u);
    ASSERT_TRUE(pcdsrdb_rollback(db, conns[0]));
    // ... but not a rollback.
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[0], &n));
    // The rollback threw away the rest of the first block, so a third one starts after connection
    // 1's, which ended at 2147483840. The numbers dropped are not handed out again.
    EXPECT_EQ(n, 2147483841u);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    // The table holds the end of the last block taken, not the last number used: 2147483840 + 100.
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM number_sequence"), "2147483940");

    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[2], PCDSRDB_READ));
    log_capture log;
    // A read transaction is not enough, since taking a block has to store the new end of the
    // sequence.
    EXPECT_FALSE(pcdsrdb_get_next_number(db, conns[2], &n));
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2: Cannot get sequence number"));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[2]));
}

TEST_F(ConnectionTest, OidBlocks) {
    uint64_t oid = 0;
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    ASSERT_TRUE(pcdsrdb_sqlite2_next_oid(inner(0), &oid));
    EXPECT_EQ(oid, 2u);  // the template's root container holds oid 1
    ASSERT_TRUE(pcdsrdb_sqlite2_next_oid(inner(0), &oid));
    EXPECT_EQ(oid, 3u);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    // The sequence stood at 1 and the block covers 2 to 101, so its end is stored though two oids
    // were used.
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM oid_sequence"), "101");
    log_capture log;
    // The commit has ended the write transaction, and without one no oid is given.
    EXPECT_FALSE(pcdsrdb_sqlite2_next_oid(inner(0), &oid));
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2: Cannot get oid sequence number"));
}

TEST_F(ConnectionTest, InterruptReachesOnlyTheTransactionsItIsMeantFor) {
    // An interruptible writer gives way to an interrupt that spares the others.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_WRITE | PCDSRDB_INTERRUPTIBLE));
    start_endless(0);
    EXPECT_TRUE(interrupt_until_finished(1, false, 10000));
    worker.join();
    // A false result shows that the query was cut off; the error code below shows that the
    // connection learned why.
    EXPECT_FALSE(query_ok);
    EXPECT_EQ(error(0), static_cast<uint32_t>(PCDSRDB_ERROR_INTERRUPT));
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));

    // A writer begun with begin, and a reader without the flag, are spared; all reaches them.
    struct {
        int flags;  // -1: begin
    } spared[] = {{-1}, {PCDSRDB_READ}, {PCDSRDB_WRITE}};
    for (const auto &k : spared) {
        SCOPED_TRACE(k.flags);
        if (k.flags < 0)
            ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
        else
            ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], static_cast<uint32_t>(k.flags)));
        start_endless(0);
        // Fifteen interrupts without all must leave this transaction's query running. The next
        // line has to end it, or the join would wait for billions of rows.
        EXPECT_FALSE(interrupt_until_finished(1, false, 300));
        EXPECT_TRUE(interrupt_until_finished(1, true, 10000));
        worker.join();
        EXPECT_EQ(error(0), static_cast<uint32_t>(PCDSRDB_ERROR_INTERRUPT));
        EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));
    }

    // Never the caller's own transaction.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ | PCDSRDB_INTERRUPTIBLE));
    start_endless(0);
    // Connection 0 interrupts with all set while its own query runs, and even its INTERRUPTIBLE
    // flag must not make it hit itself.
    EXPECT_FALSE(interrupt_until_finished(0, true, 300));
    // The same transaction does give way to another connection, without all, because it was begun
    // as interruptible.
    EXPECT_TRUE(interrupt_until_finished(1, false, 10000));
    worker.join();
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));
}

TEST_F(ConnectionTest, FailedCountersFailTheCommitAndLeaveTheConnectionUsable) {
    listener_log calls;
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &calls));
    // One trigger refuses the update of the system counter and the other the update of the
    // container's uid, so the commit fails at two different steps. RAISE(FAIL) stops the statement
    // but leaves SQLite's transaction open, so the back end itself has to roll it back.
    const char *refusals[] = {
        "CREATE TRIGGER refuse BEFORE UPDATE ON system_update_id BEGIN SELECT RAISE(FAIL, "
        "'refused'); END",
        "CREATE TRIGGER refuse BEFORE UPDATE OF uid ON object BEGIN SELECT RAISE(FAIL, "
        "'refused'); END",
    };
    for (const char *refusal : refusals) {
        SCOPED_TRACE(refusal);
        make_database(path, refusal);
        ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
        change(0);
        uint64_t number = 0;
        ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[0], &number));
        // change and the number request have succeeded with the trigger in place; the refused
        // update comes with the commit.
        EXPECT_FALSE(pcdsrdb_commit(db, conns[0]));
        EXPECT_EQ(calls.calls, 0);
        EXPECT_FALSE(file_exists(path + ".rec"));
        EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "0");
        EXPECT_EQ(sqlite_tool(path, "SELECT value FROM number_sequence"), "0");  // rolled back
        // The write lock is free and the connection idle.
        ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
        ASSERT_TRUE(pcdsrdb_rollback(db, conns[1]));
        // The next round creates a trigger of the same name, and the commit after the loop needs
        // the tables without one.
        make_database(path, "DROP TRIGGER refuse");
    }
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    uint64_t number = 0;
    ASSERT_TRUE(pcdsrdb_get_next_number(db, conns[0], &number));
    EXPECT_EQ(number, 1u);  // the block of the failed commit was dropped with it
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(calls.calls, 1);
    EXPECT_EQ(calls.system_update_id, 1u);
}

TEST_F(ConnectionTest, FailedCommitStatementLeavesTheConnectionUsable) {
    listener_log calls;
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &calls));
    // An open reader makes the commit go through its waiting phase before COMMIT fails, so the
    // failure happens with the begin lock closed.
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[2], PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    // A deferred foreign key that is still violated makes COMMIT itself fail.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(inner(0)->handle, "PRAGMA defer_foreign_keys = ON"));
    // No object has oid 999. With the check deferred the insert itself is accepted, and the broken
    // reference is noticed at COMMIT.
    ASSERT_TRUE(
        pcdsrdb_sqlite2db_exec(inner(0)->handle, "INSERT INTO didl (oid, didl) VALUES (999, 'x')"));
    std::thread reader_end([&] {
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_TRUE(pcdsrdb_commit(db, conns[2]));
    });
    // Waits for the reader thread first and then fails. SQLite keeps the transaction open after
    // such a COMMIT, so the back end must still roll it back.
    EXPECT_FALSE(pcdsrdb_commit(db, conns[0]));
    reader_end.join();
    EXPECT_EQ(calls.calls, 0);
    // The one row left is the template's own; the row for 999 is gone.
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM didl"), "1");
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "0");
    EXPECT_FALSE(file_exists(path + ".rec"));
    // A read with time-out 0 shows that the begin lock is open again, and the write below shows
    // the same for the write lock.
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_READ, 0));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[1]));
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[0], PCDSRDB_WRITE, 0));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
}

// Child of the disk-full test: runs in a mount namespace whose tiny file system is named by
// PCDSRDB_TEST_DIR and holds the database.
TEST(DiskFullChildTest, DISABLED_CommitOnAFullFileSystem) {
    const char *where = getenv("PCDSRDB_TEST_DIR");
    ASSERT_NE(where, nullptr);
    std::string path = std::string(where) + "/cds.db";
    make_template(path + ".bak");
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(pcdsrdb_start(db));
    listener_log calls;
    ASSERT_TRUE(pcdsrdb_add_listener(db, record_update, &calls));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    pcdsrdb_connection *other = pcdsrdb_create_connection(db);
    ASSERT_TRUE(c && other);
    auto *inner = pcdsrdb_sqlite2_connection_of(c);

    ASSERT_TRUE(pcdsrdb_begin(db, c));
    uint32_t update_id = 0;
    ASSERT_TRUE(pcdsrdb_sqlite2_count_change(inner, &update_id));
    inner->changed = 1;
    // More than the file system holds, little enough to stay in SQLite's page cache until
    // the commit writes it.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(
        inner->handle,
        "INSERT INTO object_info (oid, name, value) VALUES (1, 'big', randomblob(1500000))"));
    // The blob of 1500000 bytes is larger than the file system of 1m, so writing the pages has to
    // fail here and not at the insert.
    EXPECT_FALSE(pcdsrdb_commit(db, c));
    EXPECT_EQ(calls.calls, 0);
    EXPECT_FALSE(file_exists(path + ".rec"));

    // Nothing of it was stored, the file is sound, and both connections work on.
    ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, other, PCDSRDB_READ, 0));
    EXPECT_TRUE(pcdsrdb_sqlite2db_integrity_check(pcdsrdb_sqlite2_connection_of(other)->handle));
    // The reader must end before the next write commit, which would wait for it.
    EXPECT_TRUE(pcdsrdb_commit(db, other));
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM object_info"), "0");
    EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    // A small transaction on the connection whose commit failed: it has to find the lock free, and
    // its few pages fit.
    ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, c, PCDSRDB_WRITE, 0));
    ASSERT_TRUE(pcdsrdb_sqlite2_count_change(inner, &update_id));
    inner->changed = 1;
    EXPECT_TRUE(pcdsrdb_commit(db, c));
    EXPECT_EQ(calls.calls, 1);
    // The count of the failed commit was not kept, so the second try again makes 0 + 1.
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "1");
    pcdsrdb_free_connection(db, c);
    pcdsrdb_free_connection(db, other);
    pcdsrdb_free(db);
}

TEST(DiskFullTest, FailedCommitOnAFullDiskLeavesTheConnectionUsable) {
    std::string why = mount_namespace_unavailable();
    // Not every system lets the test make a mount namespace; the test is then skipped with the
    // reason and does not fail.
    if (!why.empty()) GTEST_SKIP() << why;
    pu_testing::scratch_dir dir;
    std::string out;
    // The scratch directory is both the place where the small file system goes and the value
    // handed to the child. The child's output is shown if its result is not 0.
    EXPECT_EQ(run_child_test("DiskFullChildTest.DISABLED_CommitOnAFullFileSystem",
                             "PCDSRDB_TEST_DIR=" + shell_quote(dir.path()) + " ",
                             tiny_file_system(dir.path(), "1m"), &out),
              0)
        << out;
}

TEST_F(ConnectionTest, RollbackOfAReadWhoseSqliteTransactionIsGone) {
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    // Ends the SQLite transaction behind the back end's back, so that the connection still counts
    // as a reader while SQLite has nothing left to roll back.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(inner(0)->handle, "COMMIT"));
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));
    // The reader count went back to 0: a write commit does not wait.
    ASSERT_TRUE(pcdsrdb_begin(db, conns[1]));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[1]));
}

TEST_F(ConnectionTest, FreeingAConnectionInATransactionReleasesItsLocks) {
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    // Freed in the middle of a write transaction, with neither commit nor rollback.
    pcdsrdb_free_connection(db, conns[0]);
    // Keeps TearDown from freeing the same connection twice.
    conns[0] = nullptr;
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[1]));
    pcdsrdb_free_connection(db, nullptr);
}

// A freed connection leaves its open handle to the next one; a stop closes what they left, so
// that no file of the database stays open, and a start gives later connections new handles.
TEST_F(ConnectionTest, FreedConnectionsLeaveTheirHandlesUntilStop) {
    // One short read on each connection makes sure that it has an open SQLite handle before it is
    // freed.
    for (auto *&c : conns) {
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
        ASSERT_TRUE(pcdsrdb_commit(db, c));
    }
    sqlite3 *first = inner(0)->handle;
    pcdsrdb_free_connection(db, conns[0]);
    conns[0] = pcdsrdb_create_connection(db);
    ASSERT_NE(conns[0], nullptr);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    // The new connection must get the very handle its predecessor left, not a freshly opened one.
    EXPECT_EQ(inner(0)->handle, first);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    for (auto *&c : conns) {
        pcdsrdb_free_connection(db, c);
        c = nullptr;
    }
    // SQLite deletes the -wal and -shm files when the last handle on a database closes. The file
    // still being here shows that handles outlive their connections, and both being gone after the
    // stop shows that none was left open.
    EXPECT_TRUE(file_exists(path + "-wal"));
    ASSERT_TRUE(pcdsrdb_stop(db));
    EXPECT_FALSE(file_exists(path + "-wal"));
    EXPECT_FALSE(file_exists(path + "-shm"));
    ASSERT_TRUE(pcdsrdb_start(db));
    for (auto *&c : conns) {
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
    }
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    change(0);
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
}

TEST_F(ConnectionTest, ResetTokenAndSystemUpdateIdNeedATransaction) {
    pu_uchar_array token;
    pu_uchar_array_init(&token);
    uint32_t id = 0;
    EXPECT_FALSE(pcdsrdb_get_reset_token(db, conns[0], &token));
    EXPECT_FALSE(pcdsrdb_get_system_update_id(db, conns[0], &id));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_get_reset_token(db, conns[0], &token));
    // The test does not know the token in advance, so it compares it with what the table holds.
    EXPECT_EQ(pu_uchar_array_str(&token), sqlite_tool(path, "SELECT value FROM reset_token"));
    EXPECT_TRUE(pcdsrdb_get_system_update_id(db, conns[0], &id));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    pu_array_free(&token);
}

TEST_F(ConnectionTest, ConnectionParameters) {
    auto *c = inner(0);
    auto set = [&](const char *name, const char *value) {
        return pcdsrdb_set_connection_parameter(db, conns[0], name, value);
    };
    // Without a setting the threshold is the largest 64-bit value, and a null value brings it back
    // below.
    EXPECT_EQ(c->zero_total_matches_threshold, UINT64_MAX);
    EXPECT_EQ(c->file_res_visible, 0u);

    EXPECT_TRUE(set("disable-sptv-rating", "1"));
    // The field is a flag: "10" is stored as 1, not as 10. Both "0" and null switch it off.
    EXPECT_TRUE(set("disable-catv-rating", "10"));
    EXPECT_EQ(c->disable_sptv_rating, 1);
    EXPECT_EQ(c->disable_catv_rating, 1);
    EXPECT_TRUE(set("disable-sptv-rating", "0"));
    EXPECT_TRUE(set("disable-catv-rating", nullptr));
    EXPECT_EQ(c->disable_sptv_rating, 0);
    EXPECT_EQ(c->disable_catv_rating, 0);

    // The last number is the largest that fits in 32 bits; one more, 4294967296, is refused below.
    EXPECT_TRUE(set("attr-ids-for-skipping-elem", "3,17,4294967295"));
    EXPECT_EQ(pu_array_count(&c->attribute_ids), 3u);
    EXPECT_EQ(pu_uint32_array_get_pos(&c->attribute_ids, 2), 4294967295u);
    // Reading stops at the first bad entry and the call fails, but the earlier list of three is
    // already gone: 5 stays as the one element, and 6 is not reached.
    EXPECT_FALSE(set("attr-ids-for-skipping-elem", "5,x,6"));
    EXPECT_EQ(pu_array_count(&c->attribute_ids), 1u);
    EXPECT_FALSE(set("attr-ids-for-skipping-elem", "4294967296"));
    EXPECT_TRUE(set("attr-ids-for-skipping-elem", ""));
    EXPECT_EQ(pu_array_count(&c->attribute_ids), 0u);

    EXPECT_TRUE(set("res-mask-string", "http:"));
    EXPECT_STREQ(c->res_mask, "http:");
    // An empty value clears the string to a null pointer, as null does for res-filter-string
    // below, so the field never holds an empty text here.
    EXPECT_TRUE(set("res-mask-string", ""));
    EXPECT_EQ(c->res_mask, nullptr);
    EXPECT_TRUE(set("res-filter-string", "file:"));
    EXPECT_TRUE(set("protocolinfo-mask-string", "DLNA.ORG_OP"));
    EXPECT_STREQ(c->res_filter, "file:");
    EXPECT_STREQ(c->protocol_info_mask, "DLNA.ORG_OP");
    EXPECT_TRUE(set("res-filter-string", nullptr));
    EXPECT_EQ(c->res_filter, nullptr);

    c->result_bytes = 500;
    EXPECT_TRUE(set("make-result-max-didl-bytes", "20000"));
    EXPECT_EQ(c->result_byte_limit, 20000u);
    // Set again so that the refused call has something to clear: it keeps the old limit but
    // restarts the count of bytes.
    c->result_bytes = 500;
    EXPECT_FALSE(set("make-result-max-didl-bytes", "lots"));
    EXPECT_EQ(c->result_byte_limit, 20000u);  // kept ...
    EXPECT_EQ(c->result_bytes, 0u);           // ... but the count restarted
    EXPECT_TRUE(set("make-result-max-didl-bytes", ""));
    EXPECT_EQ(c->result_byte_limit, 0u);

    // One below the largest 64-bit value, so that a stored threshold can be told from the default.
    EXPECT_TRUE(set("zero-total-matches-threshold-db-bytes", "18446744073709551614"));
    EXPECT_EQ(c->zero_total_matches_threshold, 18446744073709551614u);
    // A minus sign must be refused: C's strtoull would accept it and wrap -1 round to the largest
    // value.
    EXPECT_FALSE(set("zero-total-matches-threshold-db-bytes", "-1"));
    EXPECT_TRUE(set("zero-total-matches-threshold-db-bytes", nullptr));
    EXPECT_EQ(c->zero_total_matches_threshold, UINT64_MAX);

    log_capture log;
    // The beginning of a known name, res-mask-string, is not enough; names have to match in full.
    EXPECT_FALSE(set("res-mask", "x"));
    EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2: Unknown parameter: res-mask")) << log.all();

    EXPECT_TRUE(pcdsrdb_set_file_res_visible(db, conns[0], true));
    EXPECT_EQ(c->file_res_visible, 1u);
    EXPECT_TRUE(pcdsrdb_set_show_disabled(db, conns[0], true));
    EXPECT_EQ(c->show_disabled, 1);
}

TEST_F(ConnectionTest, RefusedWriteLeavesTheTransactionUsable) {
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    // A well-formed document that contains no object; 12 is its length in bytes.
    EXPECT_FALSE(pcdsrdb_create_object(db, conns[0], "<DIDL-Lite/>", 12));
    EXPECT_EQ(error(0), static_cast<uint32_t>(PCDSRDB_ERROR_BAD_METADATA));
    // Rollback fails on an idle connection, so success here shows that the refused call left the
    // transaction open.
    EXPECT_TRUE(pcdsrdb_rollback(db, conns[0]));
}

}  // namespace
