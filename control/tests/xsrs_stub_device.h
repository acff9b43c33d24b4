// A media server device on loopback for the scheduled-recording stub's tests: the stack's HTTP
// server with the X_ScheduledRecordingExt service hosted by the service adapter, a test
// component answering the five action names with the handlers below, then the stub. The SCPD
// served is the bundled one of conf/.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "control/pxsrs_stub.h"
#include "control/xsrs_item.h"
#include "server/tests/media_server_test_device.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_ssdp_dvc.h"

namespace xsrs_stub_test {

// The same string goes into the device description, the service interface table and both
// set_component calls of the device below, so these places have to keep agreeing on it.
constexpr const char *kId = "urn:xsrs-org:serviceId:X_ScheduledRecordingExt";
constexpr const char *kType = "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1";
constexpr const char *kUdn = "uuid:6a0e3c1d-5b2f-4e7a-9c8d-1f2e3d4c5b6a";

// What the handlers saw and how they behave.
struct handlers_state {
    // Each of the five action handlers adds one on entry, before any early return; init, start,
    // stop and free do not count. The handlers never set it back, so a second device in the same
    // process continues from the earlier value.
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};  // a delete of "hold" is inside its handler
    // Set by a test to end the wait in remove. While it stays true, a later delete of "hold"
    // passes through without waiting.
    std::atomic<bool> release{false};
    bool without_conflict_list = false;  // set before the device starts
    // The last list's criteria: written by the worker, read by the test, under the lock.
    void set_last_search(const std::string &text) {
        std::lock_guard<std::mutex> guard(lock_);
        last_search_ = text;
    }
    std::string last_search() {
        // The returned copy is made before the guard unlocks, so the caller's string is
        // independent of later searches.
        std::lock_guard<std::mutex> guard(lock_);
        return last_search_;
    }

private:
    std::mutex lock_;
    std::string last_search_;
};
// One object serves the whole process, even when several source files include this header, because
// the static lives in an inline function. Handlers need it since they get no user pointer of their
// own.
inline handlers_state &state() {
    static handlers_state s;
    return s;
}

namespace component {

// The elements text picks the outcome: "conflict" fails with code 830, "conflict with text" fails
// with 830 and a description, "no code" fails without one, and anything else, null included,
// succeeds with id 1.
inline pu_bool create(pupnp_dvc_service_instance *, const char *elements, pu_uchar_array *id,
                      pu_uchar_array *result, uint32_t *update_id, const char **error,
                      pu_uchar_array *description) {
    ++state().calls;
    const std::string e = elements != nullptr ? elements : "";
    if (e == "conflict") {
        *error = "830";
        return false;
    }
    if (e == "conflict with text") {
        *error = "830";
        pu_uchar_array_cats(description, "Too many reservations");
        return false;
    }
    // *error is left untouched here, so the caller meets a failure for which the handler supplied
    // no code.
    if (e == "no code") return false;
    *update_id = 0;
    return pu_uchar_array_cats(id, "1") && xsrs_write_result(result, "1", "0");
}

// Answers with a list document that has no items, built by the real writer from an empty array.
inline pu_bool conflict(pupnp_dvc_service_instance *, const char *, pu_uchar_array *result,
                        const char **, pu_uchar_array *) {
    ++state().calls;
    pu_array none;
    xsrs_schedule_array_init(&none);
    const pu_bool ok = xsrs_write_schedule_list(&none, result);
    pu_array_free(&none);
    return ok;
}

inline pu_bool remove(pupnp_dvc_service_instance *, const char *id, const char **,
                      pu_uchar_array *) {
    ++state().calls;
    if (id != nullptr && std::string(id) == "hold") {
        state().holding = true;
        // Waits at most 1000 turns of 10 ms, about 10 seconds, so a test that never sets release
        // cannot block the worker for good. The delete reports success either way.
        for (int i = 0; i < 1000 && !state().release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state().holding = false;
    }
    return true;
}

// The numbers echo the request: start 5 and count 10 give 10 returned and 15 in total, so a test
// can tell from the answer that both arguments arrived.
inline pu_bool list(pupnp_dvc_service_instance *, const char *search, const char *, uint32_t start,
                    uint32_t count, const char *, pu_uchar_array *result, uint32_t *returned,
                    uint32_t *total, uint32_t *update_id, const char **, pu_uchar_array *) {
    ++state().calls;
    state().set_last_search(search != nullptr ? search : "");
    *returned = count;
    *total = start + count;
    *update_id = 7;
    return pu_uchar_array_cats(result, "<xsrs/>");
}

inline pu_bool update(pupnp_dvc_service_instance *, const char *, pu_uchar_array *result,
                      const char **, pu_uchar_array *) {
    ++state().calls;
    // Id 3 and alert 1 differ from the 1 and 0 that create writes, which tells the two answers
    // apart.
    return xsrs_write_result(result, "3", "1");
}

// Stands in for init, start and stop alike, since all three only have to report success.
inline pu_bool step(pupnp_dvc_service_instance *) {
    return true;
}
inline void release(pupnp_dvc_service_instance *) {}
inline const char *name() {
    return "test_xsrs_handlers";
}

inline pupnp_function query_interface(const char *n) {
    const std::string s = n;
    // The cast erases the signature, so the compiler cannot notice a handler whose parameters
    // differ from those its caller uses. Change a handler's parameters only together with the type
    // it is called through.
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (s == "pupnp_dvc_service_component_init" || s == "pupnp_dvc_service_component_start" ||
        s == "pupnp_dvc_service_component_stop") {
        return f(step);
    }
    if (s == "pupnp_dvc_service_component_free") return f(release);
    if (s == "pupnp_dvc_service_component_get_component_name") return f(name);
    if (s == "X_CreateRecordSchedule") return f(create);
    // With without_conflict_list set, the name falls through to the null at the end, as for a
    // function the component does not have.
    if (s == "X_GetConflictList" && !state().without_conflict_list) return f(conflict);
    if (s == "X_DeleteRecordSchedule") return f(remove);
    if (s == "X_GetRecordScheduleList") return f(list);
    if (s == "X_UpdateRecordSchedule") return f(update);
    return nullptr;
}

}  // namespace component

inline std::string scpd_path() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../../conf/dms/x_scheduled_recording_ext.xml";
}

class device {
public:
    // listen: the HTTP server's address; ssdp: answer searches and advertise (only inside a
    // network namespace of the test's own).
    explicit device(const std::string &listen = "127.0.0.1", bool ssdp = false) : listen_(listen) {
        // The static initialiser runs the installs once per process, before the first device's
        // pupnp_init; later devices skip them.
        static const bool installed = [] {
            pupnp_http_install();
            pupnp_ssdp_part_install();
            pupnp_dvc_evtmgr_install();
            pupnp_dvc_service_builtin_install();
            return true;
        }();
        (void)installed;
        // The document service configured below is given this path, so the file is made first,
        // though empty.
        pu_testing::write_file(dir_.file("mimetype"), "");
        const std::string services =
            std::string("<service><serviceType>") + kType + "</serviceType><serviceId>" + kId +
            "</serviceId><SCPDURL>/dev/xsrs.xml</SCPDURL><controlURL>/dev/xsrs/control"
            "</controlURL><eventSubURL>/dev/xsrs/event</eventSubURL><pemra:X_descPath>" +
            scpd_path() +
            "</pemra:X_descPath></service>"
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>urn:harlok-com:serviceId:document"
            "</pemra:X_serviceId><pemra:X_url>/doc</pemra:X_url><pemra:X_paramList>"
            "<pemra:X_param><pemra:X_name>doc_path</pemra:X_name><pemra:X_value>" +
            dir_.path() +
            "</pemra:X_value></pemra:X_param><pemra:X_param><pemra:X_name>mimetype_path"
            "</pemra:X_name><pemra:X_value>" +
            dir_.file("mimetype") +
            "</pemra:X_value></pemra:X_param></pemra:X_paramList></pemra:X_service>";
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        // Static, so the pointer given to the registration stays valid after the constructor
        // returns.
        static const pupnp_dvc_service_interface xsrs = {
            kId, pupnp_dvc_service_adapter_get_query_interface()};
        inited_ = pupnp_init(&handle_, 0, 0);
        // The chain stops at the first failing step and leaves ok_ false. The order matters: the
        // service is registered before components are attached under its id, the test handlers go
        // in before the stub, and the port is read only after the start.
        ok_ = inited_ && pupnp_set_http_listen_address(&handle_, listen_.c_str(), nullptr) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              (!ssdp || (pupnp_dvc_enable_ssdp_listener(&handle_, true) &&
                         pupnp_dvc_enable_ssdp_advertisement(&handle_, true))) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &xsrs) &&
              pupnp_dvc_service_adapter_set_component(&handle_, kId, component::query_interface) &&
              pupnp_dvc_service_adapter_set_component(&handle_, kId,
                                                      pxsrs_stub_get_query_interface()) &&
              pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_);
    }
    ~device() {
        // Tests inited_ and not ok_, because a device whose setup failed halfway still holds an
        // initialised handle to free.
        if (inited_) {
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        }
    }
    // A copy would stop and free the same handle a second time.
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    bool ok() const { return ok_; }
    // Meaningful only once ok() is true; until the port has been read, port_ is 0.
    std::string url(const char *path) const {
        return "http://" + listen_ + ":" + std::to_string(port_) + path;
    }
    const pu_testing::scratch_dir &dir() const { return dir_; }

private:
    std::string listen_;
    // Removed only after the destructor body has freed the handle, so the files outlive the server
    // that was configured with them.
    pu_testing::scratch_dir dir_;
    pupnp handle_{};
    bool inited_ = false;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace xsrs_stub_test
