// The HttpMediaTransport service: transporter registration, start and stop, the streaming
// monitor, request routing to the transporters and plug-in loading.
#include "transport/pmsd_mt_http.h"

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_dlib.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pmsd_mt_http";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kLookupName = PMSD_MT_HTTP_CDS_LOOKUP_NAME;
// Shortest length of one monitor round. The sleep of this length is not interrupted, so ending the
// monitor can take about a second.
constexpr int kMonitorPeriodMsec = 1000;
constexpr int kMonitorStepMsec = 100;

// Answers a request path with the item's DIDL text in didl and the name of the transporter that
// serves it in transporter. service_http appends the terminating zeros itself before it reads
// either as a string.
typedef pu_bool (*lookup_function)(pupnp_dvc_service_instance *instance, const char *url_path,
                                   const pu_ip *local, pu_uchar_array *didl,
                                   pu_uchar_array *transporter);

// A transporter with its own copy of the name it gave at registration. Requests are routed by
// comparing this name, so the transporter is not asked again.
struct registered {
    pmsd_transporter transporter;
    std::string name;
};

// Everything one service instance keeps between its entries, owned through private_data from
// service_init to service_free. started records that the service was asked to run, running that
// the transporters are started; they differ while streaming is restricted.
struct service_state {
    pupnp *device = nullptr;
    std::string service_id;
    pupnp_dvc_service_instance *instance = nullptr;
    std::vector<registered> transporters;
    // Plug-in libraries stay loaded until service_free, because the entries of the transporters
    // they supplied are code inside them.
    std::vector<pu_dlib> libraries;
    lookup_function lookup = nullptr;
    // The instance that came with the lookup function and has to be passed to it; it is the
    // component's, not this service's.
    pupnp_dvc_service_instance *lookup_instance = nullptr;
    bool plugins_loaded = false;
    bool started = false;
    // Atomic because service_http reads it without taking the lock; start, stop and the monitor
    // change it with the lock held.
    std::atomic<bool> running{false};
    // True until service_start is about to create the thread, and true again once end_monitor has
    // asked it to finish.
    std::atomic<bool> monitor_stop{true};
    std::thread monitor;
    // Held while transporters are started or stopped and while one is added, so a service start or
    // stop and the monitor cannot interleave. The thread that holds it may take it again.
    std::recursive_mutex lock;
};

// Requests served on threads of their own, counted from the hand-over until the thread has
// given the connection back to the stack: the service's stop and free wait for none to be
// left, so that no thread completes its request on a device that is being freed. Module-wide
// (not per instance) so that the count outlives any instance a finishing thread belonged to.
std::mutex g_jobs_lock;
std::condition_variable g_jobs_done;
uint32_t g_jobs = 0;

// The notification is sent with the lock still held, so a waiter returns from its wait after the
// count has been lowered and the lock released.
void job_ended() {
    std::lock_guard guard(g_jobs_lock);
    --g_jobs;
    g_jobs_done.notify_all();
}

// Has no overall time limit: each 30 seconds with requests left produce a warning and another
// wait. As the count is shared by the module, requests of other service instances are waited for
// too.
void wait_for_jobs() {
    std::unique_lock guard(g_jobs_lock);
    while (!g_jobs_done.wait_for(guard, std::chrono::seconds(30), [] { return g_jobs == 0; })) {
        pu_log_wv(kTag, "waiting for %u requests served on their own threads", g_jobs);
    }
}

std::mutex g_module_lock;
// Set by the latest service_init and cleared by service_free. The flag beside it separates an
// empty path from no path at all.
std::string g_base_path;
bool g_have_base_path = false;
pmsd_cacher *g_cacher = nullptr;

// Looks up an entry by name and casts it to the type the caller states; nothing checks that name
// and type belong together. Entries that add requires can be called directly, optional ones have
// to be compared with null first.
template <typename F>
F entry(pmsd_transporter t, const char *name) {
    return reinterpret_cast<F>(pupnp_query_interface_get(t, name));
}

// Maps a device and service id to this module's state, or null when the id is unknown or the
// service has no state.
service_state *find_state(pupnp *device, const char *service_id) {
    pu_array *services = device != nullptr ? pupnp_dvc_get_service_array(device) : nullptr;
    if (services == nullptr || service_id == nullptr) return nullptr;
    const uint32_t i = pupnp_dvc_service_array_find_service_id(services, service_id);
    if (i >= pu_array_count(services)) return nullptr;
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    // private_data is a service_state just for services that use this module's query function.
    // Without this comparison another service's data would be cast to the wrong type.
    if (service->query_interface != pmsd_mt_http_get_query_interface()) return nullptr;
    return static_cast<service_state *>(service->instance.private_data);
}

// Listener that add installs in a transporter, with the service state as its user pointer. It
// passes the event on to the listeners of the device and service that the state belongs to.
void fan_out_pre(void *record) {
    auto *event = static_cast<pmsd_transport_event *>(record);
    auto *s = static_cast<service_state *>(event->user);
    if (s != nullptr)
        pmsd_mt_http_fire_pre_transport_event(s->device, s->service_id.c_str(), event);
}

void fan_out_post(void *record) {
    auto *event = static_cast<pmsd_transport_end_event *>(record);
    auto *s = static_cast<service_state *>(event->user);
    if (s != nullptr) {
        pmsd_mt_http_fire_post_transport_event(s->device, s->service_id.c_str(), event);
    }
}

// Registers a transporter in three steps: check its entries, initialise it, attach the listeners.
// It does not start it; start_transporters does that later. Names are not checked for duplicates,
// and service_http takes the first match, so a later transporter with the same name gets no
// requests.
bool add(service_state *s, pmsd_transporter t) {
    const char *required[] = {
        pmsd_transporter_interface_name_init(),
        pmsd_transporter_interface_name_start(),
        pmsd_transporter_interface_name_stop(),
        pmsd_transporter_interface_name_free(),
        pmsd_transporter_interface_name_get_transporter_name(),
        pmsd_transporter_interface_name_transport(),
        pmsd_transporter_interface_name_enable_thread(),
    };
    // Checked before init, so a transporter that lacks an entry is refused while there is still
    // nothing to release.
    for (const char *name : required) {
        if (pupnp_query_interface_get(t, name) == nullptr) return false;
    }
    // From here on the transporter is initialised, and each failure below has to call its free
    // entry before returning.
    if (!entry<pmsd_transporter_init_function>(t, pmsd_transporter_interface_name_init())()) {
        return false;
    }
    auto release = entry<pmsd_transporter_free_function>(t, pmsd_transporter_interface_name_free());
    auto set_pre = entry<pmsd_transporter_set_transport_event_listener_function>(
        t, pmsd_transporter_interface_name_set_pre_transport_event_listener());
    auto set_post = entry<pmsd_transporter_set_transport_event_listener_function>(
        t, pmsd_transporter_interface_name_set_post_transport_event_listener());
    // Both listener setters are optional. A missing one is skipped, but one that exists and
    // answers false makes the registration fail.
    if ((set_pre != nullptr && !set_pre(fan_out_pre, s)) ||
        (set_post != nullptr && !set_post(fan_out_post, s))) {
        release();
        return false;
    }
    const char *name = entry<pmsd_transporter_get_transporter_name_function>(
        t, pmsd_transporter_interface_name_get_transporter_name())();
    // The name is copied into the list, which can run out of memory; the transporter is then
    // released as for the other failures. A null name is stored as an empty one.
    try {
        s->transporters.push_back({t, name != nullptr ? name : ""});
    } catch (...) {
        release();
        return false;
    }
    return true;
}

// Stops the first count transporters in registration order, ignoring what their stop entries
// answer.
void stop_transporters(service_state *s, size_t count) {
    for (size_t i = 0; i < count && i < s->transporters.size(); ++i) {
        entry<pmsd_transporter_stop_function>(s->transporters[i].transporter,
                                              pmsd_transporter_interface_name_stop())();
    }
}

// Undoes a partial start, last started first. count must not exceed the number of transporters.
// The index runs one ahead because size_t cannot go below zero.
void stop_transporters_reverse(service_state *s, size_t count) {
    for (size_t i = count; i > 0; --i) {
        entry<pmsd_transporter_stop_function>(s->transporters[i - 1].transporter,
                                              pmsd_transporter_interface_name_stop())();
    }
}

// enable_cache (and, on a service start, set_upnp and set_parameters) and start for each.
bool start_transporters(service_state *s, bool full) {
    for (size_t i = 0; i < s->transporters.size(); ++i) {
        pmsd_transporter t = s->transporters[i].transporter;
        auto cache = entry<pmsd_transporter_enable_cache_function>(
            t, pmsd_transporter_interface_name_enable_cache());
        auto upnp = entry<pmsd_transporter_set_upnp_function>(
            t, pmsd_transporter_interface_name_set_upnp());
        auto params = entry<pmsd_transporter_set_parameters_function>(
            t, pmsd_transporter_interface_name_set_parameters());
        // The cacher is read at each start, so one set later takes effect the next time the
        // transporters start. Without a cacher, or without the entry, the step counts as done.
        bool ok = cache == nullptr || g_cacher == nullptr || cache(g_cacher);
        // A restart by the monitor skips these two, since the service start before it has already
        // handed over the device and parameters.
        if (ok && full) {
            ok = (upnp == nullptr || upnp(s->device)) &&
                 (params == nullptr || params(&s->instance->service->params));
        }
        ok = ok &&
             entry<pmsd_transporter_start_function>(t, pmsd_transporter_interface_name_start())();
        if (!ok) {
            // Stops the transporters before the one that failed, not that one itself: a failure at
            // index 2 stops 1 and then 0.
            stop_transporters_reverse(s, i);
            return false;
        }
    }
    return true;
}

// Streaming is switched off by the mere presence of the file; its content is not read.
bool streaming_allowed() {
    return !pu_file_is_file(PMSD_MT_HTTP_RESTRICT_STREAMING_FILE);
}

// Thread body that compares the restriction file with the running state about once a second, then
// starts or stops the transporters. service_stop leaves it running; it ends when monitor_stop is
// set.
void monitor(service_state *s) {
    while (!s->monitor_stop) {
        uint64_t begun = 0;
        pu_time_monotonic_msec(&begun);
        std::this_thread::sleep_for(std::chrono::milliseconds(kMonitorPeriodMsec));
        // The stop request may have come during the sleep; leaving here avoids touching the
        // transporters once more.
        if (s->monitor_stop) break;
        const bool allowed = streaming_allowed();
        {
            std::lock_guard guard(s->lock);
            // started keeps the monitor from restarting transporters after service_stop. If the
            // start fails, running stays false and the next round tries again.
            if (allowed && s->started && !s->running) {
                pu_log_it(kTag, "enabled streaming");
                if (start_transporters(s, false)) s->running = true;
            } else if (!allowed && s->running) {
                pu_log_it(kTag, "disabled streaming");
                stop_transporters(s, s->transporters.size());
                s->running = false;
            }
        }
        // Fills up the round in short steps so that a stop request is noticed early. With begun at
        // 5000 and now at 6000 the difference is not yet above 1000, so one more 100 ms step
        // follows; if the work itself took long, the loop ends at once.
        for (;;) {
            uint64_t now = 0;
            pu_time_monotonic_msec(&now);
            if (now - begun > static_cast<uint64_t>(kMonitorPeriodMsec) || s->monitor_stop) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kMonitorStepMsec));
        }
    }
}

// Must not be called with the state's lock held: the monitor may be waiting for that lock, and the
// join would then never return. Does nothing more when no thread was started.
void end_monitor(service_state *s) {
    s->monitor_stop = true;
    if (s->monitor.joinable()) s->monitor.join();
}

// Loads each regular file in dir as a plug-in and registers its transporter. The first failure
// ends the scan and gives false, while transporters registered before it stay in the list. readdir
// gives no fixed order, so neither has the registration.
bool load_plugins(service_state *s, const char *dir) {
    pu_bool refused = false;
    pu_dir d = pu_dlib_plugin_dir_open(dir, kTag, &refused);
    // A directory that does not open counts as having no plug-ins, unless it was refused; a
    // refusal makes the service start fail.
    if (d == nullptr) return !refused;
    bool ok = true;
    while (ok) {
        const dirent *e = readdir(d);
        if (e == nullptr) break;
        // Skips the entries for the directory itself and its parent, and hidden files with them.
        if (e->d_name[0] == '.') continue;
        // No separator is inserted, so dir has to end in a slash: "plugins/" and "a.so" give
        // "plugins/a.so".
        const std::string path = std::string(dir) + e->d_name;
        if (!pu_file_is_file(path.c_str())) continue;
        pu_dlib library = nullptr;
        const int fd = pu_dlib_plugin_file_open(path.c_str(), kTag);
        const bool loaded = fd >= 0 && pu_dlib_load_fd(&library, fd, path.c_str());
        // The descriptor is needed just for the load, and is closed whether that worked or not.
        if (fd >= 0) close(fd);
        if (!loaded) {
            pu_log_ev(kTag, "Failed to load transporter plugin %s", path.c_str());
            ok = false;
            break;
        }
        auto get = reinterpret_cast<pmsd_transporter (*)(void)>(
            pu_dlib_name(library, PMSD_MT_HTTP_PLUGIN_SYMBOL));
        if (get == nullptr) {
            pu_log_ev(kTag, "Doesn't have get_query_interface() interface in %s", path.c_str());
            pu_dlib_free(library);
            ok = false;
            break;
        }
        pmsd_transporter t = get();
        // When add gives false the transporter is either uninitialised or already released, so its
        // library can be unloaded here.
        if (t == nullptr || !add(s, t)) {
            pu_dlib_free(library);
            ok = false;
            break;
        }
        try {
            s->libraries.push_back(library);
        } catch (...) {
            pu_dlib_free(library);
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

// The ContentDirectory entity's lookup, through the ContentDirectory service of the device.
bool find_lookup(service_state *s) {
    pupnp_dvc_service_instance *instance = s->instance;
    if (instance->device == nullptr) return false;
    const pu_array *described = &instance->device->services;
    // This index counts in the device description, not in the array of running services. The
    // description supplies the service id, and a second search by that id and the device's UDN
    // finds the running service.
    const uint32_t at = pupnp_dvcdsc_service_array_find_service_type_ge(described, kCdsType);
    if (at >= pu_array_count(described)) {
        pu_log_ev(kTag, "cds service is not found in device(%s)",
                  instance->device->udn != nullptr ? instance->device->udn : "");
        return false;
    }
    const auto *cds = static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(described, at));
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    if (services == nullptr) return false;
    const uint32_t i =
        pupnp_dvc_service_array_find(services, cds->service_id, instance->device->udn);
    if (i >= pu_array_count(services)) return false;
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    // The ContentDirectory service hands out the component's query function together with its
    // instance; the lookup is taken from the first and called with the second.
    if (get == nullptr || !get(&service->instance, kLookupName, &qi, &component)) return false;
    s->lookup = reinterpret_cast<lookup_function>(pupnp_query_interface_get(qi, kLookupName));
    s->lookup_instance = component;
    return s->lookup != nullptr;
}

// --- Service entries --------------------------------------------------------------------------

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    auto *s = new (std::nothrow) service_state;
    if (s == nullptr) return false;
    s->device = instance->handle;
    s->instance = instance;
    try {
        s->service_id = instance->service != nullptr && instance->service->service_id != nullptr
                            ? instance->service->service_id
                            : "";
        std::lock_guard guard(g_module_lock);
        const char *path =
            instance->service != nullptr ? instance->service->http_url_path : nullptr;
        g_base_path = path != nullptr ? path : "";
        g_have_base_path = true;
    } catch (...) {
        delete s;
        return false;
    }
    instance->private_data = s;
    return true;
}

// The order matters: the monitor must end before the transporters go, since it could start them
// again, and requests on their own threads must finish while their transporter and the state still
// exist. Calling it again does nothing, as private_data is null by then.
void service_free(pupnp_dvc_service_instance *instance) {
    auto *s = static_cast<service_state *>(instance->private_data);
    if (s == nullptr) return;
    end_monitor(s);
    wait_for_jobs();
    for (const registered &r : s->transporters) {
        entry<pmsd_transporter_free_function>(r.transporter,
                                              pmsd_transporter_interface_name_free())();
    }
    // Unloaded after the loop above, because a plug-in transporter's free entry is code in its
    // library.
    for (pu_dlib library : s->libraries) pu_dlib_free(library);
    delete s;
    instance->private_data = nullptr;
    std::lock_guard guard(g_module_lock);
    g_base_path.clear();
    g_have_base_path = false;
}

// Starts the monitor if none is running, then under the lock loads the plug-ins, finds the lookup
// and starts the transporters. Calling it while running succeeds without repeating those steps.
// The restriction file is not consulted here; the monitor applies it in its next round.
pu_bool service_start(pupnp_dvc_service_instance *instance) {
    auto *s = static_cast<service_state *>(instance->private_data);
    if (s == nullptr) return false;
    pu_log_dt(kTag, "+++ start");
    // A monitor left over from an earlier start is reused, as service_stop does not end it.
    if (!s->monitor.joinable()) {
        s->monitor_stop = false;
        try {
            s->monitor = std::thread(monitor, s);
        } catch (...) {
            s->monitor_stop = true;
            pu_log_dt(kTag, "!!! start");
            return false;
        }
    }
    std::unique_lock guard(s->lock);
    // The stack's service records may have moved since init.
    s->instance = instance;
    s->started = true;
    // Already running: nothing to do, and the transporters keep running.
    if (s->running) {
        pu_log_dt(kTag, "--- start");
        return true;
    }
    bool ok = true;
    if (!s->plugins_loaded) {
        // Set before the load, so a later start does not load the directory again, whatever the
        // outcome, and no plug-in is registered twice.
        s->plugins_loaded = true;
        const char *dir = pu_param_get_value_by_name(&instance->service->params,
                                                     PMSD_MT_HTTP_PLUGIN_DIR_PARAMETER);
        if (dir != nullptr && *dir != '\0') ok = load_plugins(s, dir);
    }
    ok = ok && find_lookup(s) && start_transporters(s, true);
    if (ok) {
        s->running = true;
        pu_log_dt(kTag, "--- start");
        return true;
    }
    // Cleared while the lock is still held, so the monitor cannot start the transporters in the
    // gap before it ends.
    s->started = false;
    // The monitor may be waiting for this lock; joining it with the lock held would block both
    // threads.
    guard.unlock();
    end_monitor(s);
    pu_log_dt(kTag, "!!! start");
    return false;
}

// Stops the transporters if they run and waits for the threaded requests. If the monitor has
// already stopped them because of the restriction file, they are not stopped a second time.
pu_bool service_stop(pupnp_dvc_service_instance *instance) {
    auto *s = static_cast<service_state *>(instance->private_data);
    if (s == nullptr) return true;
    pu_log_dt(kTag, "+++ stop");
    {
        std::lock_guard guard(s->lock);
        s->started = false;
        if (s->running) {
            stop_transporters(s, s->transporters.size());
            s->running = false;
            pu_log_dt(kTag, "--- stop");
        } else {
            pu_log_dt(kTag, "!!! stop");
        }
    }
    // The transporters' stops end their transfers; their threads then give the connections back.
    wait_for_jobs();
    return true;
}

// What a request's own thread needs after service_http has returned. context and request are plain
// pointers that must stay valid until the task is reported complete; the DIDL text is a copy, as
// the original is freed before the thread starts.
struct job {
    pmsd_transporter_transport_function transport;
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;
    std::string didl;
};

// Answers with an error status and has the connection closed afterwards. The result is always
// false, so callers can return it directly.
bool refuse(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

// Checks the request, has the lookup name the item and its transporter, then runs the transport on
// this thread or on a new one, as the transporter decides. A refused request is answered here;
// true from the threaded case means the request was handed over, not that it succeeded.
pu_bool service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                     pupnp_dvc_service_http_request *request) {
    auto *s = static_cast<service_state *>(instance->private_data);
    // Covers a stopped service as well as one whose streaming is restricted.
    if (s == nullptr || !s->running) return refuse(context, pu_http_status_service_unavailable());
    char host[PU_IP_HOST_SIZE] = "";
    uint16_t port = 0;
    int family = 0;
    pu_ip_get(&request->remote, &family, host, &port);
    const char *path = pu_uri_get_path(request->uri);
    pu_log_dv(kTag, "%15s:%5d %s", host, port, path != nullptr ? path : "");
    const char *method = request->method != nullptr ? request->method : "";
    if (strcmp(method, "HEAD") != 0 && strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0) {
        return refuse(context, pu_http_status_not_implemented());
    }
    const char *ask = pu_http_header_get_value2(request->headers, "getcontentfeatures.dlna.org");
    // A request without this header passes; one that has it must give exactly "1".
    if (ask != nullptr && strcmp(ask, "1") != 0)
        return refuse(context, pu_http_status_bad_request());
    if (path == nullptr) return refuse(context, pu_http_status_not_found());

    // The lookup key is the path with its query: "/a/b" and "x=1" give "/a/b?x=1". A missing or
    // empty query adds no question mark.
    std::string key = path;
    const char *query = pu_uri_get_query(request->uri);
    if (query != nullptr && *query != '\0') {
        key += '?';
        key += query;
    }
    pu_ip local{};
    pu_http_server_get_local_ip(pupnp_dvc_context_get_http_server(context), &local);
    pu_uchar_array didl;
    pu_uchar_array_init(&didl);
    pu_uchar_array name;
    pu_uchar_array_init(&name);
    // Both results need a terminating zero before they can be used as strings. A failure to append
    // one is treated like an item that was not found.
    bool found = s->lookup != nullptr &&
                 s->lookup(s->lookup_instance, key.c_str(), &local, &didl, &name) &&
                 pu_uchar_array_cat0(&didl) && pu_uchar_array_cat0(&name);
    if (!found) {
        pu_array_free(&didl);
        pu_array_free(&name);
        return refuse(context, pu_http_status_not_found());
    }
    pmsd_transporter t = nullptr;
    for (const registered &r : s->transporters) {
        if (r.name == pu_uchar_array_str(&name)) {
            t = r.transporter;
            break;
        }
    }
    pu_array_free(&name);
    // The item exists, but no registered transporter has the name the lookup gave, so the answer
    // is a server error and not 404.
    if (t == nullptr) {
        pu_array_free(&didl);
        return refuse(context, pu_http_status_internal_server_error());
    }
    // Points into didl, so it is valid until that array is freed.
    const char *text = pu_uchar_array_str(&didl);
    auto threaded = entry<pmsd_transporter_enable_thread_function>(
        t, pmsd_transporter_interface_name_enable_thread());
    auto transport =
        entry<pmsd_transporter_transport_function>(t, pmsd_transporter_interface_name_transport());
    if (threaded(context, request, text)) {
        job *j = new (std::nothrow) job{transport, context, request, {}};
        bool ok = j != nullptr;
        if (ok) {
            try {
                // The copy has to be made before didl is freed just below.
                j->didl = text;
            } catch (...) {
                ok = false;
            }
        }
        pu_array_free(&didl);
        if (ok) ok = pupnp_dvc_context_set_async_mode(context, nullptr);
        if (ok) {
            {
                std::lock_guard guard(g_jobs_lock);
                // Counted before the thread exists; otherwise service_stop could see zero and
                // return while the request is just being handed over.
                ++g_jobs;
            }
            try {
                // The new thread owns the job. It gives the connection back before it lowers the
                // count, so wait_for_jobs cannot return while a context is still in use.
                std::thread([j] {
                    j->transport(j->context, j->request, j->didl.c_str());
                    pupnp_dvc_context_async_task_completed(j->context);
                    delete j;
                    job_ended();
                }).detach();
                // The thread may already have finished, so neither the job nor the context may be
                // touched from here on.
                return true;
            } catch (...) {
                // No thread was created: take the count back, then complete the request here,
                // because the context is already in async mode and nobody else would.
                job_ended();
                ok = false;
            }
            pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
            pupnp_dvc_context_async_task_completed(context);
        } else {
            // Async mode was not entered, so there is no task to complete; closing the connection
            // is enough.
            pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
        }
        // The job was not handed to a thread, so it is still owned here; it may be null when the
        // allocation failed.
        delete j;
        return false;
    }
    const bool ok = transport(context, request, text);
    // Freed after the transport, which reads its text from this array.
    pu_array_free(&didl);
    if (!ok) pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    return ok;
}

// The table of entries the stack calls, null for a name it does not have. Its address also
// identifies this kind of service in find_state.
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (strcmp(name, pupnp_dvc_service_interface_name_init()) == 0) return f(service_init);
    if (strcmp(name, pupnp_dvc_service_interface_name_free()) == 0) return f(service_free);
    if (strcmp(name, pupnp_dvc_service_interface_name_start()) == 0) return f(service_start);
    if (strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) return f(service_stop);
    if (strcmp(name, pupnp_dvc_service_interface_name_http()) == 0) return f(service_http);
    return nullptr;
}

}  // namespace

pupnp_query_interface pmsd_mt_http_get_query_interface(void) {
    return query_interface;
}

// For transporters that do not come from plug-ins. One added while the service runs is registered
// but not started until the transporters are next started as a group.
pu_bool pmsd_mt_http_add_transporter(pupnp *device, const char *service_id,
                                     pmsd_transporter transporter) {
    service_state *s = find_state(device, service_id);
    if (s == nullptr || transporter == nullptr) return false;
    std::lock_guard guard(s->lock);
    return add(s, transporter);
}

// Offers the parameter to the transporters in order and stops at the first that refuses it; those
// before it keep the new value. Transporters without the entry are skipped, so true does not prove
// that one accepted it.
pu_bool pmsd_mt_http_set_transporter_parameter(pupnp *device, const char *service_id,
                                               const char *name, const char *value) {
    service_state *s = find_state(device, service_id);
    if (s == nullptr) return false;
    for (const registered &r : s->transporters) {
        auto set = entry<pmsd_transporter_set_parameter_function>(
            r.transporter, pmsd_transporter_interface_name_set_parameter());
        if (set != nullptr && !set(name, value)) return false;
    }
    return true;
}

// The first transporter with a value for name wins. Null stands both for an unknown service and
// for a parameter without a value.
const char *pmsd_mt_http_get_transporter_parameter2(pupnp *device, const char *service_id,
                                                    const char *name) {
    service_state *s = find_state(device, service_id);
    if (s == nullptr) return nullptr;
    for (const registered &r : s->transporters) {
        auto get = entry<pmsd_transporter_get_parameter2_function>(
            r.transporter, pmsd_transporter_interface_name_get_parameter2());
        const char *value = get != nullptr ? get(name) : nullptr;
        if (value != nullptr) return value;
    }
    return nullptr;
}

// Stores the pointer without taking ownership; start_transporters passes it on, so the cacher has
// to outlive its use there.
void pmsd_mt_http_set_cacher(pmsd_cacher *cacher) {
    std::lock_guard guard(g_module_lock);
    g_cacher = cacher;
}

// Null before service_init and after service_free. The pointer refers to the module's own string,
// so it must not be kept across either of those calls.
const char *pmsd_mt_http_get_base_path(void) {
    std::lock_guard guard(g_module_lock);
    return g_have_base_path ? g_base_path.c_str() : nullptr;
}
