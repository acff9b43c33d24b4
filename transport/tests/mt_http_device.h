// A device on loopback for the HTTP media transport's tests: the HttpMediaTransport service
// under "/MediaTransport/" with the file transporter, and in place of the ContentDirectory a
// small service whose component answers the object lookup from a table of objects (keyed by
// the last segment of their URLs). The post-transport events are recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_mt_http.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/tests/pupnp_http_test_client.h"

namespace pmsd_mt_test {

// Used both in the device description and in the registration; the two must agree for the stack to
// match them.
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kUdn = "uuid:2f0c1d7a-5b8e-4c3f-9a61-7e2d4b8c9f10";

// Leaves the root element open; add() appends the item and the closing tag. The prefixes declared
// here are the ones an item may use without declaring its own.
inline const char *didl_start() {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
}

struct object {
    std::string didl;
    std::string transporter;
};

// A copy of the transport end event with its own string, so that tests can read it after the
// callback has returned.
struct end_event {
    std::string status;
    bool aborted;
    uint64_t bytes;
};

// The lock covers both containers; each access in this header takes it, because the stack's
// callbacks and the test itself use them.
struct tables {
    std::mutex lock;
    std::map<std::string, object> objects;  // last URL segment -> object
    std::vector<end_event> ends;
};
// Global because lookup gets no pointer to the device. The device constructor empties it, so two
// devices alive at once would share and disturb each other's objects and events.
inline tables g_tables;

// Stands in for the ContentDirectory's object lookup; false means that no such object was added.
inline pu_bool lookup(pupnp_dvc_service_instance *, const char *url_path, const pu_ip *,
                      pu_uchar_array *didl, pu_uchar_array *transporter) {
    std::string segment = url_path;
    // "/MediaTransport/a.wma" becomes "a.wma". Without a slash rfind gives npos, and npos + 1
    // wraps to 0, so the whole string is kept.
    segment = segment.substr(segment.rfind('/') + 1);
    std::lock_guard guard(g_tables.lock);
    auto it = g_tables.objects.find(segment);
    if (it == g_tables.objects.end()) return false;
    return pu_uchar_array_cats(didl, it->second.didl.c_str()) &&
           pu_uchar_array_cats(transporter, it->second.transporter.c_str());
}

// Answers the one function name the tests need. The caller must cast the pointer back to lookup's
// exact signature, as the cast hides any mismatch from the compiler.
inline pupnp_function component(const char *name) {
    if (std::string(name) == "pmsd_cds_entity_get_object_by_url_path") {
        return reinterpret_cast<pupnp_function>(lookup);
    }
    return nullptr;
}

// Init, start and stop share this step, since the service keeps no state of its own.
inline pu_bool cds_step(pupnp_dvc_service_instance *) {
    return true;
}
inline void cds_free(pupnp_dvc_service_instance *) {}
// Hands back the service's own instance whatever component name is asked for; the name check
// happens later, in component().
inline pu_bool cds_get_component(pupnp_dvc_service_instance *instance, const char *,
                                 pupnp_query_interface *qi, pupnp_dvc_service_instance **out) {
    *qi = component;
    *out = instance;
    return true;
}

// Handles no request: this service exists for the lookup and not for being called over HTTP.
inline pu_bool cds_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_http_request *) {
    return false;
}

inline pupnp_function cds(const char *name) {
    const std::string n = name;
    // Brings the differing function types to the one generic pointer type that the query interface
    // returns.
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(cds_step);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(cds_free);
    if (n == pupnp_dvc_service_interface_name_get_component2()) return f(cds_get_component);
    if (n == pupnp_dvc_service_interface_name_http()) return f(cds_http);
    return nullptr;
}

// The status may be null and is then stored as an empty string. The strings are copied before the
// lock is released.
inline void record_end(void *record) {
    auto *e = static_cast<pmsd_transport_end_event *>(record);
    std::lock_guard guard(g_tables.lock);
    g_tables.ends.push_back(
        {e->status != nullptr ? e->status : "", e->aborted != 0, e->bytes_sent});
}

class device {
public:
    // Sets the whole device up but does not start it; failures show in ok() and not as exceptions.
    // The parameters text goes unescaped into the transport service's parameter list, so it must
    // be complete X_param elements.
    explicit device(const std::string &parameters = "") {
        // A function-local static runs its initializer once per process, so creating several
        // devices in turn does not install the HTTP support again.
        static const bool installed = [] {
            pupnp_http_install();
            return true;
        }();
        (void)installed;
        {
            // Drops what an earlier test left behind, so that wait_ends counts this device's
            // events alone.
            std::lock_guard guard(g_tables.lock);
            g_tables.objects.clear();
            g_tables.ends.clear();
        }
        // The stack routes a whole path prefix only to a service of the document type.
        const std::string services =
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-upnp-org:service:"
            "ContentDirectory:1</pemra:X_serviceType><pemra:X_serviceId>" +
            std::string(kCdsId) +
            "</pemra:X_serviceId><pemra:X_url>/cds</pemra:X_url></pemra:X_service>"
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>" +
            std::string(PMSD_MT_HTTP_SERVICE_ID) +
            "</pemra:X_serviceId><pemra:X_url>/MediaTransport/</pemra:X_url><pemra:X_paramList>"
            "<pemra:X_param><pemra:X_name>self_body_reading_methods</pemra:X_name>"
            "<pemra:X_value>POST</pemra:X_value></pemra:X_param>" +
            parameters + "</pemra:X_paramList></pemra:X_service>";
        pu_testing::write_file(
            dir_.file("desc.xml"),
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>test</friendlyName><UDN>" +
                std::string(kUdn) + "</UDN><serviceList>" + services +
                "</serviceList></device></root>\n");
        // The configuration names the description by its path, so both files must be on disk
        // before pupnp_dvc_setup reads them.
        const std::string conf = dir_.file("conf.xml");
        pu_testing::write_file(
            conf,
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
                dir_.file("desc.xml") +
                "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
        // Static, so the interface records stay valid for the rest of the program, however long
        // the stack refers to them.
        static const pupnp_dvc_service_interface cds_interface = {kCdsId, cds};
        static const pupnp_dvc_service_interface mt = {PMSD_MT_HTTP_SERVICE_ID,
                                                       pmsd_mt_http_get_query_interface()};
        // Kept apart from ok_: when a later step fails, the handle is still initialized and the
        // destructor must release it.
        inited_ = pupnp_init(&handle_, 0, 0);
        // The order matters: the setup comes before the services are registered, and the transport
        // service must be registered before a transporter and a listener can be added to it. The
        // first failure skips the rest.
        ok_ = inited_ && pupnp_set_http_listen_address(&handle_, "127.0.0.1", nullptr) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &cds_interface) &&
              pupnp_dvc_register_service(&handle_, &mt) &&
              pmsd_mt_http_add_transporter(&handle_, PMSD_MT_HTTP_SERVICE_ID,
                                           pmsd_file_transporter_get_query_interface()) &&
              pmsd_mt_http_add_post_transport_event_listener(&handle_, PMSD_MT_HTTP_SERVICE_ID,
                                                             record_end, nullptr);
    }
    ~device() {
        if (inited_) {
            // The listener goes first, with the same function and data as at registration; then
            // the stack is stopped, and freed last.
            pmsd_mt_http_remove_post_transport_event_listener(&handle_, PMSD_MT_HTTP_SERVICE_ID,
                                                              record_end, nullptr);
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        }
    }
    // The stack was given the address of handle_, and a copy would also free it twice.
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    // port_ stays 0 until this succeeds, so url(), get() and raw() are useful only afterwards.
    bool start() { return ok_ && pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_); }
    bool ok() const { return ok_; }
    pupnp *handle() { return &handle_; }
    const pu_testing::scratch_dir &dir() const { return dir_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string &segment) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/MediaTransport/" + segment;
    }

    // An object served under the URL segment; the DIDL-Lite body goes inside DIDL-Lite.
    void add(const std::string &segment, const std::string &item,
             const std::string &transporter = "file") {
        // Adding a segment again replaces its object, which lets a test change a resource while
        // the device runs.
        std::lock_guard guard(g_tables.lock);
        g_tables.objects[segment] = {std::string(didl_start()) + item + "</DIDL-Lite>",
                                     transporter};
    }

    // The arguments come before the URL as curl options, for example a range or a header.
    pupnp_test::http_answer get(const std::string &segment, const std::string &arguments = "") {
        return pupnp_test::curl(dir_, arguments + " '" + url(segment) + "'");
    }

    // Returns a copy made under the lock, so the caller can go through it while more events
    // arrive.
    std::vector<end_event> ends() {
        std::lock_guard guard(g_tables.lock);
        return g_tables.ends;
    }
    // Waits (bounded) until n end events were recorded.
    std::vector<end_event> wait_ends(size_t n) {
        // 300 rounds of 10 ms make about 3 s. The inner block releases the lock before sleeping,
        // otherwise record_end could not add the awaited event. After a timeout fewer than n
        // events may come back, so callers must check the size.
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard guard(g_tables.lock);
                if (g_tables.ends.size() >= n) return g_tables.ends;
            }
            usleep(10000);
        }
        return ends();
    }

    // One raw request; the whole answer until the server closes (at most 5 s).
    std::string raw(const std::string &request) {
        // Speaks to the socket directly, so a test can send requests that an HTTP client would not
        // produce. An empty answer may also mean that connecting or sending failed.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return {};
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE would end the
        // test process. A partly sent request counts as failed.
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // Bounds the answer at 1000 reads of up to 4096 bytes, 4096000 bytes in total.
            for (int i = 0; i < 1000; ++i) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                // 0 means that the server closed the connection, a negative value an error or the
                // receive timeout; either way the bytes received so far are returned.
                if (n <= 0) break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
        close(fd);
        return answer;
    }

private:
    // Declared first and therefore destroyed last, after the destructor body has stopped the stack
    // that was set up from its files.
    pu_testing::scratch_dir dir_;
    pupnp handle_{};
    bool inited_ = false;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace pmsd_mt_test
