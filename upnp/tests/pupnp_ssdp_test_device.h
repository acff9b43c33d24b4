// The test device of the SSDP, description and document tests: a stack with the HTTP server,
// SSDP and the built-in services, set up from the ssdp_* fixtures copied into a scratch
// directory, with a document root and MIME type files of its own.
#pragma once

#include <string>

#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "upnp/tests/pupnp_test_files.h"

namespace pupnp_test {

inline void install_parts() {
    static const bool installed = [] {
        pupnp_http_install();
        pupnp_ssdp_part_install();
        pupnp_dvc_service_builtin_install();
        return true;
    }();
    (void)installed;
}

constexpr const char *kDeviceUdn = "uuid:3d5a1c2e-8f4b-4c6d-9e0a-7b1c2d3e4f50";
constexpr const char *kDeviceType = "urn:schemas-upnp-org:device:MediaServer:2";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kCmsType = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char *kDescPath = "/dev/desc.xml";

struct test_device_options {
    const char *listen4 = nullptr;  // NULL: every address
    bool ssdp = false;              // listen and advertise
    bool netif_monitor = false;
};

class test_device {
public:
    test_device() {
        install_parts();
        install(dir_, "ssdp_desc.xml");
        install(dir_, "ssdp_scpd.xml");
        conf_ = install(dir_, "ssdp_device_conf.xml");
        pu_testing::run_command("mkdir -p '" + dir_.file("doc") + "' '" + dir_.file("mimetype") +
                                "'");
        ok_ = pupnp_init(&handle_, 0, 0);
    }
    ~test_device() {
        if (!ok_) return;
        pupnp_stop(&handle_);
        pupnp_free(&handle_);
    }
    test_device(const test_device &) = delete;
    test_device &operator=(const test_device &) = delete;

    // Configures the stack and sets it up; call the pupnp_dvc_* setters between this and start.
    bool setup(const test_device_options &options) {
        if (!ok_) return false;
        if (options.listen4 != nullptr &&
            !pupnp_set_http_listen_address(&handle_, options.listen4, nullptr)) {
            return false;
        }
        if (options.netif_monitor && !pupnp_enable_netif_monitor(&handle_, true)) return false;
        if (!pupnp_dvc_enable_http_server(&handle_, true)) return false;
        if (options.ssdp && (!pupnp_dvc_enable_ssdp_listener(&handle_, true) ||
                             !pupnp_dvc_enable_ssdp_advertisement(&handle_, true))) {
            return false;
        }
        return pupnp_dvc_setup(&handle_, conf_.c_str());
    }
    bool start() { return ok_ && pupnp_start(&handle_); }
    bool stop() { return ok_ && pupnp_stop(&handle_); }

    pupnp *handle() { return &handle_; }
    uint16_t port() {
        uint16_t port = 0;
        pupnp_get_http_port(&handle_, &port);
        return port;
    }
    const pu_testing::scratch_dir &dir() const { return dir_; }

private:
    static void write_file(const std::string &path, const std::string &text) {
        pu_testing::run_command("mkdir -p \"$(dirname '" + path + "')\"");
        pu_testing::write_file(path, text);
    }

    pu_testing::scratch_dir dir_;
    std::string conf_;
    pupnp handle_{};
    bool ok_ = false;
};

}  // namespace pupnp_test
