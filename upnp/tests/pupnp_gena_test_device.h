// The device of the eventing tests: a stack with the HTTP server and eventing, set up from the
// gena_* fixtures, with a ContentDirectory and a ConnectionManager served by a test module
// whose acceptance of subscriptions the tests switch; and helpers to run scripted peers and
// curl.
#pragma once

#include <fcntl.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/tests/pupnp_test_files.h"

// Runs a UPnP device inside the test process and drives it from outside with curl and scripted
// peers. The device class installs the fixtures, prepares the stack for start() and takes it down
// again in its destructor; the module functions answer the stack's calls, and one process-wide
// flag decides whether subscriptions are accepted. Peers run as child processes that write to log
// files, which the tests poll first for a number and then for JSON records.
extern char **environ;

namespace pupnp_gena_test {

constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCmsId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char *kUdn = "uuid:6b1f0c3a-2d4e-4f5a-8b6c-1d2e3f4a5b6c";
constexpr const char *kCdsEvent = "/dev/cds/event";
constexpr const char *kCmsEvent = "/dev/cms/event";
const std::string kScripts = PU_TEST_SOURCE_DIR;

// Whether the test module accepts subscriptions.
inline std::atomic<bool> &accepting() {
    // The function-local static gives one flag for the whole program, whichever source file
    // includes the header; it is atomic because the stack may ask from another thread than the one
    // switching it.
    static std::atomic<bool> flag{true};
    return flag;
}

namespace module {
inline pu_bool step(pupnp_dvc_service_instance *) {
    return true;
}
inline void release(pupnp_dvc_service_instance *) {}
inline pu_bool control(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                       pupnp_dvc_service_upnp_control_request *) {
    return false;
}
inline pu_bool accept(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                      pupnp_dvc_service_upnp_accept_subscription_request *) {
    return accepting().load();
}
inline pupnp_function query(const char *name) {
    // Names are compared by content, and each cast pointer has to match the signature that goes
    // with its name, since the cast removes the compiler's check. Start shares a function with
    // init, and stop with free.
    std::string n(name);
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start())
        return reinterpret_cast<pupnp_function>(step);
    if (n == pupnp_dvc_service_interface_name_free() ||
        n == pupnp_dvc_service_interface_name_stop())
        return reinterpret_cast<pupnp_function>(release);
    if (n == pupnp_dvc_service_interface_name_upnp_action() ||
        n == pupnp_dvc_service_interface_name_upnp_query())
        return reinterpret_cast<pupnp_function>(control);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription())
        return reinterpret_cast<pupnp_function>(accept);
    return nullptr;
}
}  // namespace module

inline void install_parts() {
    // The initialiser runs once, so later devices in the same program do not install the parts
    // again.
    static const bool installed = [] {
        pupnp_http_install();
        pupnp_dvc_evtmgr_install();
        return true;
    }();
    (void)installed;
}

class device {
public:
    // listen4: the address the HTTP server listens on (NULL: every address).
    explicit device(const char *listen4 = "127.0.0.1") {
        install_parts();
        // A refusal left over from an earlier test ends here.
        accepting() = true;
        pupnp_test::install(dir_, "gena_desc.xml");
        std::string conf = pupnp_test::install(dir_, "gena_device_conf.xml");
        static const pupnp_dvc_service_interface cds = {kCdsId, module::query};
        static const pupnp_dvc_service_interface cms = {kCmsId, module::query};
        ok_ = pupnp_init(&handle_, 0, 0);
        // Kept apart from ok_: when a later step fails, the destructor still has to free the
        // handle, but after a failed init it must not touch it.
        inited_ = ok_;
        ok_ = ok_ &&
              (listen4 == nullptr || pupnp_set_http_listen_address(&handle_, listen4, nullptr)) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &cds) &&
              pupnp_dvc_register_service(&handle_, &cms);
    }
    ~device() {
        if (!inited_) return;
        pupnp_stop(&handle_);
        pupnp_free(&handle_);
    }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    bool ok() const { return ok_; }
    bool start() { return ok_ && pupnp_start(&handle_); }
    pupnp *handle() { return &handle_; }
    uint16_t port() {
        uint16_t port = 0;
        pupnp_get_http_port(&handle_, &port);
        return port;
    }
    pupnp_dvc_evtmgr *evtmgr(const char *service_id) {
        pu_array *services = pupnp_dvc_get_service_array(&handle_);
        uint32_t i = pupnp_dvc_service_array_find(services, service_id, kUdn);
        auto *s = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        return s == nullptr ? nullptr : s->evtmgr;
    }
    bool set(const char *name, const char *value, const char *service_id = kCdsId) {
        return pupnp_svcmgr_evtmgr_set_state_variable(&pupnp_get_impl(&handle_)->svcmgr, service_id,
                                                      kUdn, name, value);
    }
    const pu_testing::scratch_dir &dir() const { return dir_; }

private:
    pu_testing::scratch_dir dir_;
    pupnp handle_{};
    bool inited_ = false;
    bool ok_ = false;
};

// A command run in the background through /bin/sh with its output in a file; stopped by the
// destructor.
class background {
public:
    background(const pu_testing::scratch_dir &dir, const std::string &cmd)
        : log_(dir.file("background." + std::to_string(++counter()) + ".log")) {
        // exec puts the command in the shell's place, so pid_ is the command itself and SIGTERM
        // reaches it. It therefore has to be one simple command: in "a; b" the shell would be gone
        // before b.
        std::string line = "exec " + cmd + " > '" + log_ + "' 2>&1";
        const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
    }
    ~background() {
        // kill with -1 or 0 would signal whole sets of processes instead of one child.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child and blocks until it has ended, so the command must end on SIGTERM.
        waitpid(pid_, nullptr, 0);
    }
    background(const background &) = delete;
    background &operator=(const background &) = delete;

    std::string output() const { return pu_testing::read_file(log_); }
    // The number printed on the first line (a port), waiting for it up to 10 s; 0 when none.
    int first_number() const {
        for (int i = 0; i < 200; ++i) {
            std::string out = output();
            size_t end = out.find('\n');
            // The newline proves the number is complete; without it "80" could be read while
            // "8080" is being written. A first line that is no number gives 0 as well.
            if (end != std::string::npos) return atoi(out.substr(0, end).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // The JSON lines after the first line.
    std::vector<rapidjson::Document> records() const {
        std::vector<rapidjson::Document> out;
        std::string text = output();
        size_t pos = text.find('\n');
        // pos stays on the newline before the next record: with "8080\n{}\n" it is 4, the record
        // is the two characters from 5, and the next pos, 7, ends the loop.
        while (pos != std::string::npos && pos + 1 < text.size()) {
            size_t end = text.find('\n', pos + 1);
            // A line without its newline is still being written and is left for a later call.
            if (end == std::string::npos) break;
            rapidjson::Document d;
            if (!d.Parse(text.substr(pos + 1, end - pos - 1).c_str()).HasParseError() &&
                d.IsObject())
                out.push_back(std::move(d));
            pos = end;
        }
        return out;
    }
    // Waits up to ms for at least n records.
    bool wait_records(size_t n, int ms = 10000) const {
        for (int waited = 0; waited < ms; waited += 50) {
            if (records().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return records().size() >= n;
    }

private:
    static int &counter() {
        static int n = 0;
        return n;
    }
    std::string log_;
    pid_t pid_ = -1;
};

struct answer {
    int status = 0;
    std::string headers;

    std::string header(const std::string &name) const {
        size_t pos = 0;
        while (pos < headers.size()) {
            size_t end = headers.find("\r\n", pos);
            if (end == std::string::npos) end = headers.size();
            std::string line = headers.substr(pos, end - pos);
            // The length test makes the index valid, and the colon keeps a name from matching a
            // longer one that begins with it. For "SID" in "SID: uuid:a" the value starts at 4
            // and, past the space, at 5.
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                size_t v = name.size() + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                return line.substr(v);
            }
            pos = end + 2;
        }
        return "";
    }
};

// One request by curl: method, URL and extra arguments (headers); prefix runs it elsewhere.
inline answer curl(const pu_testing::scratch_dir &dir, const std::string &method,
                   const std::string &url, const std::string &arguments,
                   const std::string &prefix = "") {
    const std::string head = dir.file("curl.head");
    // Emptied first, so that a request without an answer leaves status 0 instead of the headers of
    // the previous one.
    pu_testing::write_file(head, "");
    pu_testing::run_command(
        prefix + "curl -s --max-time " + std::to_string(15 * pu_testing::emulation_slowdown()) +
        " -o /dev/null -D '" + head + "' -X " + method + " " + arguments + " '" + url + "'");
    answer a;
    a.headers = pu_testing::read_file(head);
    if (a.headers.compare(0, 5, "HTTP/") == 0) {
        // In "HTTP/1.1 412 Precondition Failed" the first space is at 8, so atoi starts at 9 and
        // stops after 412.
        size_t space = a.headers.find(' ');
        if (space != std::string::npos) a.status = atoi(a.headers.c_str() + space + 1);
    }
    return a;
}

inline std::string callback_header(const std::string &urls) {
    // The quotes keep the shell from taking the angle brackets round callback URLs as
    // redirections; urls goes in as given.
    return "-H 'CALLBACK: " + urls + "'";
}

}  // namespace pupnp_gena_test
