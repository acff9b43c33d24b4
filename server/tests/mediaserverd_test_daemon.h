// The daemon as its tests run it: a copy of the bundled example configuration in a scratch
// directory, the program started inside a network namespace of the test with the copy as its
// working directory and logging to its standard error, and curl requests from inside the same
// namespace (or another one) to its two devices.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace mediaserverd_test {

constexpr int kManagerPort = 50001;
constexpr int kServerPort = 50002;
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kXdmType = "urn:schemas-harlok-com:service:X_DeviceManager:1";
constexpr const char *kCdsControl = "/dms/content_directory/control";
constexpr const char *kXdmControl = "/dm/x_device_manager/control";

inline std::string program() {
    return std::string(PU_TEST_BINARY_DIR) + "/mediaserverd";
}
// What goes before a program of this build in a shell command: the emulator (with a space)
// when this test runs under one (the emulator that starts this test's own copies), else "".
inline std::string emulator_prefix() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string own = pu_testing::self_command();
    const std::string me = n > 0 ? pu_testing::shell_quote(std::string(self, n)) : "";
    if (!me.empty() && own.size() > me.size() &&
        own.compare(own.size() - me.size(), me.size(), me) == 0) {
        return own.substr(0, own.size() - me.size());
    }
    return "";
}
// The shell command that starts the program, through the emulator when there is one.
inline std::string program_command() {
    return emulator_prefix() + pu_testing::shell_quote(program());
}
// Bounded waits allow this many tries of 100 ms.
inline int wait_tries() {
    return 100 * pu_testing::emulation_slowdown();
}
inline std::string source(const std::string &name) {
    return std::string(PU_TEST_SOURCE_DIR) + "/" + name;
}

// A copy of conf/ (without what earlier runs left in var/) with the databases' templates,
// which `make run` makes the same way.
class conf_copy {
public:
    conf_copy() {
        const std::string from = std::string(PU_TEST_SOURCE_DIR) + "/../../conf";
        int status = -1;
        const auto q = pu_testing::shell_quote;
        pu_testing::run_command(
            "cp -a " + q(from) + " " + q(path()) + " && find " + q(path() + "/var") +
                " -mindepth 1 ! -name .gitignore -delete && sqlite3 " +
                q(file("var/dms_lite.db.bak")) + " < " +
                q(from + "/../cdsrdb/schema/cdsrdb_4_2.sql") + " && sqlite3 " +
                q(file("var/access_control.db.bak")) + " < " + q(file("dms/access_control.sql")) +
                " && sqlite3 " + q(file("var/xsrs_schedule.db.bak")) + " < " +
                q(from + "/../control/schema/xsrs_schedule.sql") +
                " && for db in cache remove_directory transfer_log device_info; do sqlite3 " +
                q(path() + "/var/") + "$db.db.bak < " + q(from + "/../cdsrdb/kv/prdb_data.sql") +
                " || exit 1; done && printf '0000,0\\0' > " + q(file("var/pin_code.bak")),
            &status);
        ok_ = status == 0;
    }
    bool ok() const { return ok_; }
    std::string path() const { return dir_.file("conf"); }
    std::string file(const std::string &name) const { return path() + "/" + name; }
    // A box whose user has shared nothing: the example would share its samples at the first
    // start, which a test of its own share does not want.
    bool share_nothing() const { return pu_testing::write_file(file("var/shares.list"), ""); }
    // Replaces the first occurrence of from in the file.
    bool edit(const std::string &name, const std::string &from, const std::string &to) const {
        return edit_text(file(name), from, to);
    }
    static bool edit_text(const std::string &path, const std::string &from, const std::string &to) {
        std::string text = pu_testing::read_file(path);
        const size_t at = text.find(from);
        if (at == std::string::npos) return false;
        text.replace(at, from.size(), to);
        return pu_testing::write_file(path, text);
    }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

// The command that runs the daemon on the copy: env assignments, then the arguments.
inline std::string command(const conf_copy &conf, const std::string &env = "",
                           const std::string &args = "") {
    return "cd " + pu_testing::shell_quote(conf.path()) +
           " && exec env DMSP_LOG_PATH=STDERR PU_LOG_LEVEL=${PU_LOG_LEVEL:-3} " + env + " " +
           program_command() + " " + (args.empty() ? pu_testing::shell_quote(conf.path()) : args);
}

struct answer {
    int status = 0;  // HTTP status; 0 when there was no answer
    std::string body;
};

// One request with curl inside the namespace; extra holds curl options. The limit only ends
// a request that never answers: pages that make many SOAP calls take long under the sanitizers.
inline answer request(const pu_testing::netns &ns, const std::string &url,
                      const std::string &extra = "") {
    static int counter = 0;
    const std::string out = std::string(PU_TEST_BINARY_DIR) + "/mediaserverd_test_" +
                            std::to_string(getpid()) + "_" + std::to_string(++counter);
    const std::string code =
        ns.run("curl -s --max-time 60 -o " + pu_testing::shell_quote(out) + " -w '%{http_code}' " +
               extra + " " + pu_testing::shell_quote(url));
    answer a;
    a.status = atoi(code.c_str());
    a.body = pu_testing::read_file(out);
    unlink(out.c_str());
    return a;
}

inline std::string envelope(const std::string &type, const std::string &action,
                            const std::string &arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

// A SOAP action; the SOAPACTION names the type given (the body's type by default).
inline answer soap(const pu_testing::netns &ns, const std::string &url, const std::string &type,
                   const std::string &action, const std::string &arguments,
                   const std::string &soapaction_type = "", const std::string &extra = "") {
    const std::string header_type = soapaction_type.empty() ? type : soapaction_type;
    const std::string body = envelope(type, action, arguments);
    return request(ns, url,
                   "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" +
                       header_type + "#" + action + "\"' --data-binary " +
                       pu_testing::shell_quote(body) + " " + extra);
}

inline std::string url(const std::string &host, int port, const std::string &path) {
    return "http://" + host + ":" + std::to_string(port) + path;
}

inline answer browse_children(const pu_testing::netns &ns, const std::string &host,
                              const std::string &id) {
    return soap(ns, url(host, kServerPort, kCdsControl), kCdsType, "Browse",
                "<ObjectID>" + id +
                    "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                    "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                    "<SortCriteria></SortCriteria>");
}

inline answer manager(const pu_testing::netns &ns, const std::string &action,
                      const std::string &arguments = "", const std::string &host = "127.0.0.1",
                      const std::string &soapaction_type = "", const std::string &extra = "") {
    return soap(ns, url(host, kManagerPort, kXdmControl), kXdmType, action, arguments,
                soapaction_type, extra);
}

// The UPnP error code of a fault, or "".
inline std::string error_code(const answer &a) {
    const size_t at = a.body.find("<errorCode>");
    return at == std::string::npos ? "" : a.body.substr(at + 11, 3);
}

// Waits (bounded: wait_tries() tries 100 ms apart) until the media server's description answers
// 200.
inline bool wait_for_description(const pu_testing::netns &ns, const std::string &host,
                                 pu_testing::netns_process *daemon) {
    for (int i = 0; i < wait_tries(); ++i) {
        if (request(ns, url(host, kServerPort, "/dms/desc.xml")).status == 200) return true;
        // A refused connection answers at once: each try waits its 100 ms either way.
        if (daemon == nullptr) {
            usleep(100000);
        } else if (daemon->wait(100) >= 0) {
            return false;
        }
    }
    return false;
}

// Waits (bounded) until the management device answers GetStatus.
inline bool wait_for_manager(const pu_testing::netns &ns, pu_testing::netns_process *daemon) {
    for (int i = 0; i < wait_tries(); ++i) {
        if (manager(ns, "GetStatus").status == 200) return true;
        if (daemon->wait(100) >= 0) return false;
    }
    return false;
}

}  // namespace mediaserverd_test
