// The scripted recorder of the automatic downloader's network tests (testing/ads_recorder.py)
// in host b of a namespace pair: its description, its Browse state and its commands.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "automation/ads_sourcetype.h"
#include "automation/tests/ads_test_db.h"
#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace ads_testing {

constexpr const char *kRecorderUdn = "uuid:5c0e11aa-0000-4000-8000-0000000000b1";
constexpr const char *kServer1 = "urn:schemas-upnp-org:device:MediaServer:1";

// Source types: "rec" takes devices whose modelName is "REC"; interval and forcibility of its
// periodic sync as given.
inline std::string settings(uint32_t interval = 0, bool force = false) {
    return "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"rec\"><format>"
           "<tag ns=\"urn:schemas-upnp-org:device-1-0\" name=\"modelName\" condition=\"equal\" "
           "value=\"REC\"/></format><periodicSync interval=\"" +
           std::to_string(interval) + "\" forcibility=\"" + (force ? "1" : "0") +
           "\"/></source></sources></ads>";
}

// A description; inner goes inside the device element after the fixed fields.
inline std::string description(const std::string &control = "/cds",
                               const std::string &event = "/event",
                               const std::string &model = "REC",
                               const std::string &udn = kRecorderUdn,
                               const std::string &inner = "") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
           "<major>1</major><minor>0</minor></specVersion><device><deviceType>" +
           std::string(kServer1) + "</deviceType><friendlyName>recorder</friendlyName>" +
           "<modelName>" + model + "</modelName><UDN>" + udn + "</UDN>" + inner +
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
           "</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
           "<SCPDURL>/scpd.xml</SCPDURL><controlURL>" +
           control + "</controlURL><eventSubURL>" + event +
           "</eventSubURL></service></serviceList></device></root>";
}

class recorder {
public:
    recorder(const pu_testing::netns &ns, const std::string &address, int port = 8080)
        : address_(address), port_(port) {
        pu_testing::run_command("mkdir -p " + pu_testing::shell_quote(dir_.file("control")));
        process_ = std::make_unique<pu_testing::netns_process>(
            ns, "python3 -u " +
                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                            "/../../testing/ads_recorder.py") +
                    " " + address + " " + std::to_string(port) + " " +
                    pu_testing::shell_quote(dir_.path()) + " 300");
        for (int i = 0; i < 200 && output().find("READY") == std::string::npos; ++i) usleep(25000);
        // The server binds right after READY; give it a moment.
        usleep(300000);
    }
    std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
    std::string output() const { return process_->output(); }
    void put(const std::string &name, const std::string &text) {
        ASSERT_TRUE(pu_testing::write_file(dir_.file(name), text));
    }
    void state(const std::string &json) { put("state.json", json); }
    // A command file, written under a hidden name and then renamed so it is read whole.
    void command(const std::string &json) {
        std::string hidden = dir_.file("control/.c" + std::to_string(++n_));
        ASSERT_TRUE(pu_testing::write_file(hidden, json));
        char name[32];
        snprintf(name, sizeof name, "c%06d", n_);
        ASSERT_EQ(rename(hidden.c_str(), dir_.file(std::string("control/") + name).c_str()), 0);
    }
    int count(const std::string &what) const {
        std::string log = output();
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    const std::string &dir() const { return dir_.path(); }

private:
    std::string address_;
    int port_;
    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_process> process_;
    int n_ = 0;
};

// Polls done every 20 ms until it holds or the time is up: seconds of the clock, longer under
// the emulator, whose load also slows every poll that reads the database through a tool.
inline bool wait_until(const std::function<bool()> &done, double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration<double>(seconds * pu_testing::emulation_slowdown());
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        usleep(20000);
    }
    return done();
}

}  // namespace ads_testing
