// A media server device on loopback for the media transport manager's tests: the
// X_MediaTransportManager service, and in place of the HttpMediaTransport service a small test
// transporter under "/MediaServer/" that serves any object of a fresh content database by the
// object id in its URL, firing the pre- and post-transport events around each answer (a
// request with the header "X-Test-Abort" is reported as aborted). The manager runs on the
// device with a synchroniser that only counts its requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/services/media_transport_manager.h"
#include "server/services/pmtm_action.h"
#include "server/services/pmtm_service.h"
#include "server/tests/categorizer_db.h"
#include "server/tests/media_server_test_device.h"
#include "transport/pmsd_transport_event.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_taskmgr.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_http_header.h"

namespace pu_mtm_test {

// Builds a complete device in the constructor of device: database, description files, stack,
// services, then the manager, with ok() telling whether the whole chain succeeded. A GET under
// "/MediaServer/" reaches transporter_http, which reads the object through the global
// g_transporter and fires the two events that the manager can react to. Tests then look at the
// manager's state, force its task with run_task(), or read the request count of counting_sync. The
// global ties the handlers to one device, so two must not be alive at the same time.
constexpr const char *kUdn = "uuid:6a1e04c2-93d5-4b7e-8f20-5c0d1e2f3a4b";
constexpr const char *kMtmControl = "/dev/mtm/control";
constexpr const char *kMtmEvent = "/dev/mtm/event";

// A synchroniser whose only operation is the synchronisation request.
struct counting_sync {
    // Must stay the first member: the callback gets a pointer to base and casts it to the
    // enclosing counting_sync, which works only while both have the same address.
    fs_sync base{};
    // Atomic, so that a test can read the count while another thread, such as the task thread,
    // raises it.
    std::atomic<int> requests{0};
    counting_sync() {
        // The lambda captures nothing, which is what lets it convert to a plain function pointer;
        // the object is found again through the argument s.
        base.ops.sync_directory2 = [](fs_sync *s, const char *path, pu_bool categorize) -> pu_bool {
            EXPECT_EQ(path, nullptr);
            EXPECT_TRUE(categorize);
            reinterpret_cast<counting_sync *>(s)->requests++;
            return true;
        };
    }
};

struct transporter_state {
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *connection = nullptr;
};
// Filled by the constructor of device and cleared by its destructor; transporter_http takes its
// database and connection from here and not from its service instance.
inline transporter_state g_transporter;

inline pu_bool transporter_step(pupnp_dvc_service_instance *) {
    return true;
}
inline void transporter_free(pupnp_dvc_service_instance *) {}

// Looks the object up first and answers 404 without firing an event when it is not found;
// otherwise the order is pre event, response, post event.
inline pu_bool transporter_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_http_request *request) {
    const std::string path = pu_uri_get_path(request->uri);
    // For "/MediaServer/12_1.mp4" the part after the last slash is "12_1.mp4", and cutting at the
    // first "_" or "." leaves the id "12". An id that itself contains one of these characters
    // would be cut short.
    std::string id = path.substr(path.rfind('/') + 1);
    id = id.substr(0, id.find_first_of("_."));
    pu_uchar_array didl;
    pu_uchar_array_init(&didl);
    pcdsrdb *db = g_transporter.db;
    pcdsrdb_connection *c = g_transporter.connection;
    pu_ip local{};
    pu_http_server_get_local_ip(pupnp_dvc_context_get_http_server(context), &local);
    // The transaction only reads, so it is ended by a rollback whether or not the browse
    // succeeded; if it could not begin, there is nothing to roll back.
    bool found = pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ);
    if (found) {
        // The terminating zero is appended because both events receive the DIDL as a C string.
        found = pcdsrdb_browse_metadata(db, c, &local, nullptr, id.c_str(), "*", nullptr, &didl,
                                        nullptr) &&
                pu_uchar_array_cat0(&didl);
        pcdsrdb_rollback(db, c);
    }
    if (!found) {
        pu_array_free(&didl);
        pupnp_dvc_service_write_error_response2(context, "404", nullptr);
        return false;
    }
    // The event borrows the text inside didl, as the post event does below, so the array may be
    // freed only after both have been fired.
    pmsd_transport_event pre = {"test", context, request, pu_uchar_array_str(&didl), nullptr};
    pmsd_mt_http_fire_pre_transport_event(instance->handle, PMSD_MT_HTTP_SERVICE_ID, &pre);
    pu_str_array headers;
    pu_str_array_init(&headers);
    // The chain stops at the first failure, so no response is written with incomplete headers. The
    // length 4 is that of "body" and has to match the header, the write and the post event.
    const bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
                    pu_http_header_set_uint32(&headers, "Content-Length", 4, true) &&
                    pupnp_dvc_service_write_response(context, "200", nullptr, &headers, "body", 4);
    // Fired whatever the value of ok. The presence of X-Test-Abort alone decides the aborted flag,
    // whatever the header's value; the client still gets the full body.
    pmsd_transport_end_event post = {
        "test",
        context,
        request,
        pu_uchar_array_str(&didl),
        "200",
        static_cast<uint8_t>(pu_http_header_get_value2(request->headers, "X-Test-Abort") !=
                             nullptr),
        4,
        nullptr};
    pmsd_mt_http_fire_post_transport_event(instance->handle, PMSD_MT_HTTP_SERVICE_ID, &post);
    pu_str_array_free(&headers);
    pu_array_free(&didl);
    return ok;
}

// Init, start and stop share one function because they have the same signature and nothing to do.
inline pupnp_function transporter(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(transporter_step);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(transporter_free);
    if (n == pupnp_dvc_service_interface_name_http()) return f(transporter_http);
    return nullptr;
}

class device {
public:
    // Without with_mtm the service is neither described nor registered, but the manager itself is
    // still initialised and started.
    explicit device(bool with_mtm = true) {
        // A static initialiser runs once per process, so further devices do not install the HTTP
        // support again.
        static const bool installed = [] {
            pupnp_http_install();
            return true;
        }();
        (void)installed;
        db_ = pu_categorizer_test::open_database(dir_.file("cds.db"));
        // Leaves the flags false, so ok() reports the failure and the destructor skips the manager
        // and the stack.
        if (db_ == nullptr) return;
        g_transporter.db = db_;
        g_transporter.connection = pcdsrdb_create_connection(db_);
        std::string services =
            // The stack routes a whole path prefix only to a service of the document type.
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>" +
            std::string(PMSD_MT_HTTP_SERVICE_ID) +
            "</pemra:X_serviceId><pemra:X_url>/MediaServer/</pemra:X_url></pemra:X_service>";
        if (with_mtm) {
            services += "<service><serviceType>" + std::string(pmtm_urn(1)) +
                        "</serviceType><serviceId>" + PMTM_SERVICE_ID +
                        "</serviceId><SCPDURL>/dev/mtm.xml</SCPDURL><controlURL>" + kMtmControl +
                        "</controlURL><eventSubURL>" + kMtmEvent + "</eventSubURL></service>";
        }
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        static const pupnp_dvc_service_interface mt = {PMSD_MT_HTTP_SERVICE_ID, transporter};
        static const pupnp_dvc_service_interface mtm = {PMTM_SERVICE_ID,
                                                        pmtm_service_get_query_interface()};
        // Kept apart from ok_: once the stack is initialised the destructor has to free it, even
        // if a later step fails.
        inited_ = pupnp_init(&handle_, 0, 0);
        ok_ = inited_ && g_transporter.connection != nullptr &&
              pupnp_set_http_listen_address(&handle_, "127.0.0.1", nullptr) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &mt) &&
              (!with_mtm || pupnp_dvc_register_service(&handle_, &mtm)) &&
              media_transport_manager_init(&manager_, &handle_, db_, &sync_.base);
        // Recorded before ok_ takes in the start steps, so a manager that was initialised is freed
        // even when starting fails.
        manager_inited_ = ok_;
        // The port is asked for after the start, and url() depends on it; until then port_ is 0.
        ok_ = ok_ && pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_) &&
              media_transport_manager_start(&manager_);
    }
    // Takes things down in reverse: the manager uses the stack and the database, and the handlers
    // use the connection, so the database goes last.
    ~device() {
        if (manager_inited_) media_transport_manager_free(&manager_);
        if (inited_) {
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        }
        if (g_transporter.connection != nullptr) {
            pcdsrdb_free_connection(db_, g_transporter.connection);
        }
        g_transporter = {};
        if (db_ != nullptr) pcdsrdb_free(db_);
    }
    // The manager and the stack hold addresses of members, which a copy would not share.
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    bool ok() const { return ok_; }
    pupnp *handle() { return &handle_; }
    pcdsrdb *db() { return db_; }
    media_transport_manager *manager() { return &manager_; }
    counting_sync &sync() { return sync_; }
    const pu_testing::scratch_dir &dir() const { return dir_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // curl with the arguments against the path.
    pupnp_test::http_answer get(const std::string &path, const std::string &arguments = "") {
        return pupnp_test::curl(dir_, arguments + " '" + url(path) + "'");
    }

    // Runs the manager's task now, on the task thread, and waits until it has run (it then
    // sets its next run 5 s ahead).
    bool run_task() {
        pupnp_schedtaskmgr *tasks = pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(&handle_));
        if (!pupnp_schedtaskmgr_modify_scheduled_task(tasks, manager_.task_id, 0)) return false;
        pu_scheduled_task task{};
        // Setting the time to 0 made the task due; a time other than 0 shows that it has run and
        // set its next run. At most 1500 rounds of 10 ms, about 15 s, are waited, and a task that
        // can no longer be found ends the wait as a failure.
        for (int i = 0; i < 1500; ++i) {
            if (!pupnp_schedtaskmgr_get_scheduled_task(tasks, manager_.task_id, &task)) break;
            if (task.time != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    uint8_t need_sync() {
        // Takes the queue's lock, as the manager may change the flag from another thread.
        pu_mutex_lock(&manager_.queue_lock);
        const uint8_t v = manager_.need_sync;
        pu_mutex_unlock(&manager_.queue_lock);
        return v;
    }

    // Objects written in one transaction.
    bool write(const std::vector<std::string> &objects) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        bool ok = c != nullptr && pcdsrdb_begin_with_flags(db_, c, PCDSRDB_WRITE);
        for (const auto &o : objects) {
            const std::string didl =
                std::string(pu_categorizer_test::didl_start()) + o + "</DIDL-Lite>";
            // After the first failure the remaining objects are not tried, though each of them
            // also reports a failed expectation.
            ok = ok && pcdsrdb_create_object(db_, c, didl.data(), didl.size());
            EXPECT_TRUE(ok) << o;
        }
        // Commits only if all objects were created; otherwise the connection is freed without a
        // commit.
        ok = ok && pcdsrdb_commit(db_, c);
        if (c != nullptr) pcdsrdb_free_connection(db_, c);
        return ok;
    }

private:
    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    counting_sync sync_;
    pupnp handle_{};
    media_transport_manager manager_{};
    bool inited_ = false;
    bool manager_inited_ = false;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace pu_mtm_test
