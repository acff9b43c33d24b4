// Shared pieces of the tests of joined servers: a stack in namespace a that is a control point
// (SSDP listener) and also serves a description of its own, its device manager with the
// transfer tool's part played by the test (an allow-join handler that parses the description
// and attaches the record with the sender as the device's address, a leave handler that frees
// it), and a scripted server (remote_server_peer.py) in namespace b.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/dvcdsc_device.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/pu_alloc.h"

namespace remote_test {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

constexpr int kPeerPort = 8093;

// Stands in for the transfer tool's join handling: one dvcdsc_device per joined server.
struct transfer_tool {
    std::atomic<int> joins{0};
    std::atomic<int> leaves{0};

    static pu_bool allow(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                         const pupnp_cp_dvcmgr_dvcdsc *description, void *argument) {
        pu_array records;
        dvcdsc_device_array_init(&records);
        bool ok = dvcdsc_device_parser_parse(&records, description->body, description->length,
                                             description->location) &&
                  pu_array_count(&records) > 0;
        if (ok) {
            auto *d = static_cast<dvcdsc_device *>(pu_alloc_zero(sizeof(dvcdsc_device)));
            ok = d && dvcdsc_device_clone(
                          static_cast<const dvcdsc_device *>(pu_array_get_pos(&records, 0)), d);
            if (ok) {
                dvcdsc_device_set_address(d, &device->sender);
                device->user_data = d;
            } else {
                pu_alloc_free(d);
            }
        }
        dvcdsc_device_array_free_object(&records);
        if (ok) ++static_cast<transfer_tool *>(argument)->joins;
        return ok;
    }
    static void leave(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *argument) {
        auto *d = static_cast<dvcdsc_device *>(device->user_data);
        if (d) {
            dvcdsc_device_free(d);
            pu_alloc_free(d);
        }
        ++static_cast<transfer_tool *>(argument)->leaves;
    }
};

// The stack (control point and a device of its own) in a, the peer in b.
class JoinedServer : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        pupnp_cp_test::install_parts();
        ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
        stack_ready_ = true;
        ASSERT_TRUE(pupnp_cp_dvcmgr_init(&manager_, &stack_));
        manager_ready_ = true;
        ASSERT_TRUE(
            pupnp_cp_dvcmgr_set_allow_join_handler(&manager_, transfer_tool::allow, &tool_));
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_leave_handler(&manager_, transfer_tool::leave, &tool_));
    }
    void TearDown() override {
        peer_.reset();
        if (stack_ready_) pupnp_stop(&stack_);
        if (manager_ready_) {
            if (pupnp_cp_dvcmgr_is_running(&manager_)) pupnp_cp_dvcmgr_stop(&manager_);
        }
        // The modules under test go after the stack's task thread has ended, before the
        // manager they refer to.
        if (release_) release_();
        free_stack();
    }
    void free_stack() {
        if (manager_ready_) pupnp_cp_dvcmgr_free(&manager_);
        manager_ready_ = false;
        if (stack_ready_) pupnp_free(&stack_);
        stack_ready_ = false;
    }

    // Starts the stack in a, serving its own description at /own/desc.xml.
    bool start() {
        const std::string desc =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
            "<friendlyName>box</friendlyName>"
            "<UDN>uuid:0b0c0000-0000-4000-8000-000000000001</UDN><serviceList>"
            "<pemra:X_service xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\">"
            "<pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>urn:harlok-com:serviceId:document"
            "</pemra:X_serviceId><pemra:X_url>/doc/</pemra:X_url></pemra:X_service>"
            "</serviceList></device></root>\n";
        pu_testing::write_file(dir_.file("own.xml"), desc);
        const std::string conf =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
            dir_.file("own.xml") +
            "</path><location>/own/desc.xml</location></desc></desc_list></root>";
        pu_testing::write_file(dir_.file("conf.xml"), conf);
        failed_ = "namespace";
        net_->a.in_thread([&] {
            const std::pair<const char *, std::function<bool()>> steps[] = {
                {"ip version", [&] { return pupnp_set_ip_version(&stack_, PUPNP_IP_VERSION_V4); }},
                {"listener", [&] { return pupnp_enable_ssdp_listener(&stack_, true); }},
                {"search", [&] { return pupnp_enable_ssdp_search(&stack_, false); }},
                {"http server", [&] { return pupnp_dvc_enable_http_server(&stack_, true); }},
                {"listen",
                 [&] {
                     return pupnp_set_http_listen_address(&stack_, net_->link.ip4_a.c_str(),
                                                          nullptr);
                 }},
                {"setup", [&] { return pupnp_dvc_setup(&stack_, dir_.file("conf.xml").c_str()); }},
                {"target",
                 [&] {
                     return pupnp_cp_dvcmgr_set_target_device_type(
                         &manager_, "urn:schemas-upnp-org:device:MediaServer:1");
                 }},
                {"start", [&] { return pupnp_start(&stack_); }},
                {"manager", [&] { return pupnp_cp_dvcmgr_start(&manager_); }},
                {"port", [&] { return pupnp_get_http_port(&stack_, &own_port_) && own_port_; }},
            };
            failed_.clear();
            for (const auto &s : steps) {
                if (!s.second()) {
                    failed_ = s.first;
                    return;
                }
            }
        });
        return failed_.empty();
    }

    // The scripted server in b with the config's keys (JSON object members, without braces).
    void start_peer(const std::string &udn, const std::string &members) {
        udn_ = udn;
        const std::string config = "{\"address\": \"" + net_->link.ip4_b +
                                   "\", \"port\": " + std::to_string(kPeerPort) + ", \"udn\": \"" +
                                   udn + "\", " + members + "}";
        pu_testing::write_file(dir_.file("peer.json"), config);
        peer_ = std::make_unique<pu_testing::netns_process>(
            net_->b,
            pupnp_cp_test::python_script("remote_server_peer.py") + " " + dir_.file("peer.json"));
        ASSERT_TRUE(wait_until([&] { return !requests("ready").empty(); }, 10)) << peer_->output();
    }
    // The peer's lines of that event ("ready") or request method ("GET", "POST").
    std::vector<rapidjson::Document> requests(const std::string &kind) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(peer_->output())) {
            if (l.HasMember("event") ? kind == l["event"].GetString()
                                     : kind == l["method"].GetString())
                out.push_back(std::move(l));
        }
        return out;
    }
    int actions(const std::string &name) const {
        int n = 0;
        for (const auto &l : requests("POST")) n += name == l["action"].GetString();
        return n;
    }
    std::string peer_url(const std::string &path) const {
        return "http://" + net_->link.ip4_b + ":" + std::to_string(kPeerPort) + path;
    }
    // Runs fn on the joined record of the peer under the control point's lock; false when the
    // peer has not joined.
    bool with_record(const std::function<void(const dvcdsc_device &)> &fn) {
        struct visit {
            const std::function<void(const dvcdsc_device &)> *fn;
            bool seen;
        } v{&fn, false};
        pupnp_cp_dvcmgr_visit_device_by_udn(
            &manager_, udn_.c_str(),
            [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
                auto *v = static_cast<visit *>(argument);
                if (!d->user_data) return true;
                (*v->fn)(*static_cast<const dvcdsc_device *>(d->user_data));
                v->seen = true;
                return false;
            },
            &v);
        return v.seen;
    }

    pu_testing::log_capture log_;
    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    pupnp stack_{};
    bool stack_ready_ = false;
    pupnp_cp_dvcmgr manager_{};
    bool manager_ready_ = false;
    transfer_tool tool_;
    uint16_t own_port_ = 0;
    std::string udn_;
    std::unique_ptr<pu_testing::netns_process> peer_;
    std::function<void()> release_;
    std::string failed_;  // the step of start that failed
};

}  // namespace remote_test
