// The DTCP transporter's life around the bridge and the task manager: which parameters it
// takes, a start without configuration refused, transfers registered only while
// transportable and within the limit, and a stop that cancels the running transfers and
// waits until they have gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcpbridge.h"
#include "util/pu_str_array.h"

namespace {

using pemra::dmsp::dtcp::dtcpbridge;

// Holds a configuration for one scope: the list is filled from the pairs in the order given and
// freed on leaving, so a row of a table needs no clean-up of its own.
struct params {
    params(std::vector<std::pair<std::string, std::string>> pairs) {
        pu_str_array_init(&p);
        for (const auto &kv : pairs) pu_param_set(&p, kv.first.c_str(), kv.second.c_str());
    }
    ~params() { pu_str_array_free(&p); }
    pu_param p;
};

class DtcpTransporterLife : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(pupnp_init(&upnp, 0, 0));
        ASSERT_TRUE(dtcp_transporter_init());
    }
    // Undoes SetUp in reverse. The stop also runs in tests that never started the transporter and
    // in the one that has already stopped it, so it has to accept both.
    void TearDown() override {
        dtcp_transporter_stop();
        dtcp_transporter_free();
        pupnp_free(&upnp);
    }
    pupnp upnp{};
    pu_testing::scratch_dir home;
};

TEST_F(DtcpTransporterLife, ParametersAreCheckedWhole) {
    // SetUp has already made the one instance, so this second call has to be refused and leave the
    // first usable.
    EXPECT_FALSE(dtcp_transporter_init());  // one per process
    const std::string path = home.path();
    struct {
        std::vector<std::pair<std::string, std::string>> pairs;
        bool ok;
        // Compared for accepted rows only.
        uint32_t reserved;
    } cases[] = {
        {{{"ake_port", "8999"}, {"private_data_home_path", path}}, true, 0},
        {{{"ake_port", "8999"}, {"private_data_home_path", path}, {"reserved_space_mb", "12"}},
         true,
         12},
        {{{"ake_port", "8999"}, {"private_data_home_path", path}, {"max_dtcp_stream_count", "2"}},
         true,
         0},
        {{{"private_data_home_path", path}}, false, 0},
        {{{"ake_port", "8999"}}, false, 0},
        {{{"ake_port", "70000"}, {"private_data_home_path", path}}, false, 0},
        {{{"ake_port", "89x"}, {"private_data_home_path", path}}, false, 0},
        {{{"ake_port", ""}, {"private_data_home_path", path}}, false, 0},
        {{{"ake_port", "1"}, {"private_data_home_path", path}, {"max_dtcp_stream_count", "-1"}},
         false,
         0},
        {{{"ake_port", "1"}, {"private_data_home_path", path}, {"reserved_space_mb", "4294967296"}},
         false,
         0},
    };
    // The rows share one transporter, so their order matters: the third row names no reserve and
    // expects 0 although the second has just set 12, which shows that an accepted set replaces the
    // whole earlier one. Among the refused values, 70000 is above the highest port, 65535, and
    // 4294967296 is one more than 32 bits can hold.
    for (const auto &c : cases) {
        params p(c.pairs);
        pu_testing::log_capture log;
        EXPECT_EQ(dtcp_transporter_set_parameters(&p.p), c.ok) << c.pairs.size();
        if (c.ok) {
            EXPECT_EQ(dtcp_transporter_get_reserved_space_mb(), c.reserved);
        } else {
            EXPECT_TRUE(log.contains("the DTCP transporter's parameters are refused"));
        }
    }
}

// No parameters are set in this test, so the start has to fail and leave the transporter closed to
// transfers.
TEST_F(DtcpTransporterLife, StartNeedsTheConfiguration) {
    pu_testing::log_capture log;
    EXPECT_FALSE(dtcp_transporter_start());
    EXPECT_TRUE(log.contains("Invalid configuration."));
    EXPECT_FALSE(dtcp_transporter_is_transportable());
}

// A registered stream that ends once its task is cancelled.
struct stream {
    // The task keeps the address of this object's flag and the thread captures this, so the object
    // must not move once it is built.
    stream(const char *host, const char *uri) {
        pu_ip ip;
        pu_ip_init(&ip);
        pu_ip_set(&ip, host, 0);
        dtcp_transport_task_init(&task, dtcp_transport_task_type_stream, 0, nullptr, &ip, uri,
                                 nullptr);
        dtcp_transport_task_set_cancel_flag(&task, &cancelled);
    }
    // The thread uses the task until its last statement, so it is joined before the task is freed.
    // After a refused start there is no thread and only the free remains.
    ~stream() {
        if (thread.joinable()) thread.join();
        dtcp_transport_task_free(&task);
    }
    // The count check also registers the task, so the thread that follows owes the matching
    // removal.
    bool start() {
        if (!dtcp_transporter_check_stream_count(&task)) return false;
        thread = std::thread([this] {
            // The limit keeps a cancellation that never comes from hanging the test: the task then
            // leaves by itself and the checks on its cancel flag fail.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!dtcp_transport_task_is_cancelled(&task) &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            dtcp_transporter_remove_task(&task);
        });
        return true;
    }
    dtcp_transport_task task;
    uint8_t cancelled = 0;
    std::thread thread;
};

TEST_F(DtcpTransporterLife, TransfersRegisterWhileTransportableAndStopWaitsForThem) {
    params p({{"ake_port", "0"},
              {"private_data_home_path", home.path()},
              {"max_dtcp_stream_count", "2"}});
    // Port 0 is "no port" for the configuration; a real one is taken from the test's range.
    pu_param_set(&p.p, "ake_port", "47631");
    ASSERT_TRUE(dtcp_transporter_set_parameters(&p.p));
    // A stack without a device description is refused, yet kept for the bridge.
    EXPECT_FALSE(dtcp_transporter_set_upnp(&upnp));
    // The configuration is complete by now, so this refusal comes from the missing start.
    stream early("10.0.0.1", "/a");
    EXPECT_FALSE(early.start());  // not transportable yet

    ASSERT_TRUE(dtcp_transporter_start());
    EXPECT_TRUE(dtcp_transporter_is_transportable());
    // Hosts and paths all differ, so the third is turned away for the count and not as a
    // duplicate.
    stream a("10.0.0.1", "/a"), b("10.0.0.2", "/b"), c("10.0.0.3", "/c");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_FALSE(c.start());  // the limit of two

    // Both threads are still polling here. The stop flags their tasks, each thread sees that at
    // its next 5 ms check and removes its task, and the call returns once none is left.
    dtcp_transporter_stop();
    EXPECT_FALSE(dtcp_transporter_is_transportable());
    EXPECT_TRUE(dtcp_transport_task_is_cancelled(&a.task));
    EXPECT_TRUE(dtcp_transport_task_is_cancelled(&b.task));
    EXPECT_FALSE(dtcpbridge::is_started());
    // Both places are free again, so it is the stopped state that refuses this one, not the limit.
    stream late("10.0.0.1", "/a");
    EXPECT_FALSE(late.start());
}

}  // namespace
