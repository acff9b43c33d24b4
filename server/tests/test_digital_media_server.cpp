// The media server object in a child process inside a namespace of its own (its state is
// process-wide): first starts that fail before and after the service registration leave a
// clean object that a later start initialises again with every service registered once; start
// while running, stop, restart, and a start after the stop signal that starts nothing. The
// upload capability read from dlna:X_DLNACAP. Starting the server's device advertises it by
// SSDP, which needs the multicast interface options. A start on an empty database logs nothing
// at warning or error level: what a first start finds missing is expected, not a fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "server/app/digital_media_server.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"
#include "server/tests/mediaserverd_test_daemon.h"
#include "testing/pu_test_log.h"
#include "upnp/pupnp_dvc.h"

namespace {

using mediaserverd_test::conf_copy;

uint32_t count_services(digital_media_server *server, const char *id) {
    pu_array *services = pupnp_dvc_get_service_array(dms_get_device(server));
    uint32_t n = 0;
    for (uint32_t i = 0; services != nullptr && i < pu_array_count(services); ++i) {
        auto *s = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        if (strcmp(s->service_id, id) == 0) ++n;
    }
    return n;
}

TEST(DigitalMediaServer, FailedFirstStartsLeaveACleanObject) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    const std::string device_conf = conf.file("dms/device_conf.xml");
    const std::string original = pu_testing::read_file(device_conf);
    const std::string result = ns.in_child(
        [&]() -> std::string {
            if (chdir(conf.path().c_str()) != 0) return "chdir";
            dms_install_stack_parts();
            digital_media_server server;
            if (!digital_media_server_create(&server, conf.path().c_str())) return "create";
            std::string error;
            // Fails before the registration: no back end for the type.
            setenv("PEMRA_DMS_DB_TYPE", "9", 1);
            if (digital_media_server_start(&server)) error = "started with database type 9";
            unsetenv("PEMRA_DMS_DB_TYPE");
            if (error.empty() && (server.initialised || server.running)) error = "flags left set";
            // Fails after the registration: no key-exchange port for the populators.
            if (error.empty() &&
                !mediaserverd_test::conf_copy::edit_text(device_conf, "[[AKE_PORT]]", "[[NONE]]")) {
                error = "edit";
            }
            if (error.empty() && digital_media_server_start(&server))
                error = "started without port";
            if (error.empty() && !pu_testing::write_file(device_conf, original)) error = "restore";
            if (error.empty() && !digital_media_server_start(&server)) error = "later start failed";
            if (error.empty() && (!server.initialised || !server.running)) error = "not running";
            for (const char *id : {"urn:upnp-org:serviceId:ContentDirectory",
                                   "urn:upnp-org:serviceId:ConnectionManager",
                                   "urn:harlok-com:serviceId:X_MediaTransportManager",
                                   "urn:harlok-com:serviceId:HttpMediaTransport",
                                   "urn:harlok-com:serviceId:X_AccessControl",
                                   "urn:harlok-com:serviceId:X_DeviceConfiguration"}) {
                if (error.empty() && count_services(&server, id) != 1) {
                    error = std::string("registered other than once: ") + id;
                }
            }
            if (error.empty() && !digital_media_server_start(&server))
                error = "start while running";
            digital_media_server_stop(&server);
            if (error.empty() && server.running) error = "running after stop";
            digital_media_server_stop(&server);
            if (error.empty() && !digital_media_server_start(&server)) error = "restart failed";
            digital_media_server_stop(&server);
            dms_signal_handler(SIGTERM);
            if (error.empty() && !digital_media_server_start(&server)) error = "start after signal";
            if (error.empty() && server.running) error = "started after the stop signal";
            digital_media_server_free(&server);
            return error;
        },
        30000 * pu_testing::emulation_slowdown());
    EXPECT_EQ(result, "");
}

TEST(DigitalMediaServer, AStartOnAnEmptyDatabaseLogsNoWarning) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    const std::string result = ns.in_child(
        [&]() -> std::string {
            if (chdir(conf.path().c_str()) != 0) return "chdir";
            std::string warnings;
            {
                pu_testing::log_capture log;
                dms_install_stack_parts();
                digital_media_server server;
                if (!digital_media_server_create(&server, conf.path().c_str())) return "create";
                const bool started = digital_media_server_start(&server);
                // A stop while the first crawl runs cancels it, and says so: that is the stop's
                // message, not the start's, so the crawl of the shared folder ends first.
                const uint32_t wait_ms = 20000 * pu_testing::emulation_slowdown();
                for (uint32_t waited = 0; started && waited < wait_ms; waited += 50) {
                    if (log.contains("synced [") || log.contains("synced with error")) break;
                    usleep(50 * 1000);
                }
                digital_media_server_stop(&server);
                digital_media_server_free(&server);
                if (!started) return "start failed:\n" + log.all();
                // Every line at warning or error level, which level 3 would print.
                const std::string all = log.all();
                for (size_t at = 0; at < all.size();) {
                    size_t end = all.find('\n', at);
                    if (end == std::string::npos) end = all.size();
                    const std::string line = all.substr(at, end - at);
                    if (line.rfind("W: ", 0) == 0 || line.rfind("E: ", 0) == 0)
                        warnings += line + "\n";
                    at = end + 1;
                }
            }
            return warnings;
        },
        30000 * pu_testing::emulation_slowdown());
    EXPECT_EQ(result, "");
}

TEST(DigitalMediaServer, UploadCapabilityFromTheDescription) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    struct row {
        const char *cap;
        bool capable;
    };
    const row rows[] = {{"", false},
                        {"<dlna:X_DLNACAP>IPv6</dlna:X_DLNACAP>", false},
                        {"<dlna:X_DLNACAP>image-upload,av-upload</dlna:X_DLNACAP>", true},
                        {"<dlna:X_DLNACAP>audio-upload</dlna:X_DLNACAP>", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.cap);
        conf_copy conf;
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                              std::string(r.cap) + "<dlna:X_DLNADOC>"));
        const std::string result = ns.in_child([&]() -> std::string {
            if (chdir(conf.path().c_str()) != 0) return "chdir";
            dms_install_stack_parts();
            digital_media_server server;
            if (!digital_media_server_create(&server, conf.path().c_str())) return "create";
            std::string error;
            pu_uchar_array buffer;
            pu_uchar_array_init(&buffer);
            pu_bool capable = true;
            if (!dms_device_init(&server, 0) ||
                !dms_device_setup(&server, conf.file("dms/device_conf.xml").c_str())) {
                error = "device";
            } else if (!dms_upload_capability_get(dms_get_device(&server), &capable, &buffer)) {
                error = "no answer";
            } else if (static_cast<bool>(capable) != r.capable) {
                error = "capable is " + std::to_string(capable);
            }
            dms_device_free(&server);
            pu_array_free(&buffer);
            digital_media_server_free(&server);
            return error;
        });
        EXPECT_EQ(result, "");
    }
}

}  // namespace
