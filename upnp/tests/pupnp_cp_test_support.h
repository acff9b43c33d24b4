// Shared pieces of the control point's tests: the part tables installed once per test program,
// a control-point-only stack, bounded waiting, and the JSON lines the peer scripts print.
#pragma once

#include <rapidjson/document.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"

namespace pupnp_cp_test {

inline void install_parts() {
    static const bool installed = [] {
        pupnp_http_install();
        pupnp_ssdp_part_install();
        pupnp_dvc_service_builtin_install();
        pupnp_ssdp_cp_install();
        pupnp_gena_cp_install();
        return true;
    }();
    (void)installed;
}

inline const std::string &scripts() {
    static const std::string dir = PU_TEST_SOURCE_DIR;
    return dir;
}

inline std::string python_script(const std::string &name) {
    return "/usr/bin/python3 -u " + scripts() + "/" + name;
}

inline bool python_has(const std::string &module, const std::string &version) {
    return !pu_testing::gi_python(module + " " + version).empty();
}

// Polls until done holds, at most seconds; the last answer of done.
inline bool wait_until(const std::function<bool()> &done, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
        if (done()) return true;
        usleep(20000);
    }
    return done();
}

// JSON objects printed one per line.
inline std::vector<rapidjson::Document> json_lines(const std::string &text) {
    std::vector<rapidjson::Document> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] != '{') continue;
        rapidjson::Document d;
        if (!d.Parse(line.c_str()).HasParseError()) lines.push_back(std::move(d));
    }
    return lines;
}

struct cp_options {
    uint32_t ip_version = PUPNP_IP_VERSION_V4;
    bool listener = true;
    bool search = true;
    bool gena = false;
};

// A stack that is only a control point (no description). Start it inside the namespace it
// should work in: its sockets and its task thread belong to the namespace they were made in.
class cp_stack {
public:
    cp_stack() {
        install_parts();
        ok_ = pupnp_init(&handle_, 0, 0);
    }
    ~cp_stack() {
        if (!ok_) return;
        pupnp_stop(&handle_);
        pupnp_free(&handle_);
    }
    cp_stack(const cp_stack &) = delete;
    cp_stack &operator=(const cp_stack &) = delete;

    bool configure(const cp_options &options) {
        return ok_ && pupnp_set_ip_version(&handle_, options.ip_version) &&
               pupnp_enable_ssdp_listener(&handle_, options.listener) &&
               pupnp_enable_ssdp_search(&handle_, options.search) &&
               (!options.gena || pupnp_enable_gena_cp(&handle_, true));
    }
    bool start() { return ok_ && pupnp_start(&handle_); }
    bool stop() { return ok_ && pupnp_stop(&handle_); }
    pupnp *handle() { return &handle_; }
    pupnp_ssdp_cp *cp() { return pupnp_ssdp_cp_get(&handle_); }

private:
    pupnp handle_{};
    bool ok_ = false;
};

}  // namespace pupnp_cp_test
