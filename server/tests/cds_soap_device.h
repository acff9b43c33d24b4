// A media server device on loopback for the ContentDirectory and ConnectionManager tests: the
// stack's HTTP server and eventing with both services hosted by the service adapter, the
// ContentDirectory entity behind a small test stub (the production stub is another module's),
// the ConnectionManager stub and entity, on a fresh current-back-end database.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "av/pav_cds_action.h"
#include "server/cds/cds_entity.h"
#include "server/services/pmsd_cms.h"
#include "server/services/pmsd_soap_service.h"
#include "server/tests/categorizer_db.h"
#include "server/tests/media_server_test_device.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_http_header.h"

namespace pu_cds_soap_test {

// Builds a UPnP device description, registers the ContentDirectory and, on request, the
// ConnectionManager with the stack and starts it, so tests can send SOAP requests over HTTP. A
// control request reaches stub::action, which parses the body, looks up the entity component of
// the same service, runs its action and writes one response or fault. The device constructor works
// in an order that matters: description, services, components, database hand-over, start; the
// destructor undoes it. The service ids and the UDN below serve both the description and later
// lookups, so they must agree.
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCmsId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kCmsType = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char *kUdn = "uuid:0d5c2a4e-7b1f-4c3d-9e8a-30ab4c5d6e7f";

// The test stub: Browse, Search and the capability actions parsed with the AV codecs, the
// result collected and answered in one body.
namespace stub {

struct result {
    std::string error;
    std::string didl;
    cds_result_counts counts{};
};

inline pu_bool begin(const cds_result_status *status, void *user) {
    auto *r = static_cast<result *>(user);
    // A failure without a code becomes 501; left empty, it would pass for success in action().
    if (status->failed) r->error = status->error_code != nullptr ? status->error_code : "501";
    return true;
}
inline pu_bool chunk(const char *text, void *user) {
    static_cast<result *>(user)->didl += text;
    return true;
}
inline pu_bool end(const cds_result_counts *counts, void *user) {
    static_cast<result *>(user)->counts = *counts;
    return true;
}

inline pu_bool answer(pupnp_dvc_context *context, const pu_uchar_array *body) {
    return pmsd_soap_service_write_response(context, body);
}

inline pu_bool fault(pupnp_dvc_context *context, const char *code) {
    return pmsd_soap_service_write_fault(context, code);
}

// The entity component of the same service.
inline pupnp_dvc_service_instance *entity_instance(pupnp_dvc_service_instance *instance) {
    // The stub receives its own component instance, so it goes through the handle: service array,
    // index by service id and UDN, then the service's get-component function with the entity's
    // name. The index is used directly, so the service must be registered by then, as the device
    // constructor sees to before the start.
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    const uint32_t i = pupnp_dvc_service_array_find(services, kCdsId, kUdn);
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component()));
    pupnp_dvc_service_instance *entity = nullptr;
    get(&service->instance, "pmsd_cds_entity", nullptr, &entity);
    return entity;
}

inline pu_bool action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                      pupnp_dvc_service_upnp_control_request *control) {
    cds_request request;
    // Tested before the arrays are initialised, so this early return has nothing to free.
    if (!cds_request_set(&request, context, control)) return fault(context, "501");
    pupnp_dvc_service_instance *entity = entity_instance(instance);
    const std::string name = control->action_name;
    const char *body = reinterpret_cast<const char *>(control->body);
    pu_param args;
    pu_str_array_init(&args);
    pu_uchar_array out, text;
    pu_uchar_array_init(&out);
    pu_uchar_array_init(&text);
    result r;
    const char *error = nullptr;
    // Starts false, so a name without a branch below ends in 402 as well.
    bool parsed = false;
    if (name == "Browse" || name == "Search") {
        const char *id = nullptr, *flag = nullptr, *filter = nullptr, *sort = nullptr;
        uint32_t start = 0, count = 0;
        // Both parsers fill the same variables; for Search, flag carries the search criteria, not
        // a browse flag.
        parsed = name == "Browse" ? pav_cds_parse_browse(body, control->body_length, &args, &id,
                                                         &flag, &filter, &start, &count, &sort)
                                  : pav_cds_parse_search(body, control->body_length, &args, &id,
                                                         &flag, &filter, &start, &count, &sort);
        if (parsed) {
            if (name == "Browse") {
                action_browse(entity, &request, id, flag, filter, start, count, sort, begin, chunk,
                              end, &r);
            } else {
                action_search(entity, &request, id, flag, filter, start, count, sort, begin, chunk,
                              end, &r);
            }
            // Points into r, which lives to the end of the function, so the code is still valid
            // when the fault is written.
            error = r.error.empty() ? nullptr : r.error.c_str();
            if (error == nullptr) {
                auto make =
                    name == "Browse" ? pav_cds_make_browse_response : pav_cds_make_search_response;
                make(&out, 1, r.didl.c_str(), r.counts.number_returned, r.counts.total_matches,
                     r.counts.update_id);
            }
        }
    } else if (name == "GetSortCapabilities") {
        parsed = pav_cds_parse_get_sort_capabilities(body, control->body_length, &args);
        if (parsed && action_get_sort_capabilities(entity, &request, &text, &error, nullptr)) {
            pav_cds_make_get_sort_capabilities_response(&out, 1, pu_uchar_array_str(&text));
        }
    } else if (name == "GetSystemUpdateID") {
        uint32_t id = 0;
        parsed = pav_cds_parse_get_system_update_id(body, control->body_length, &args);
        if (parsed && action_get_system_update_id(entity, &request, &id, &error, nullptr)) {
            pav_cds_make_get_system_update_id_response(&out, 1, id);
        }
    }
    pu_bool ok = false;
    // The parse result is tested first, because error is still null after a parse failure and the
    // empty out would be sent as a success. A Browse that fails with no code runs through as 501:
    // begin() stores it, error points at it, fault() writes it.
    if (!parsed) {
        ok = fault(context, "402");
    } else if (error != nullptr) {
        ok = fault(context, error);
    } else {
        ok = answer(context, &out);
    }
    pu_array_free(&out);
    pu_array_free(&text);
    pu_str_array_free(&args);
    return ok;
}

// Serves init, start and stop, which have nothing to do here; free returns nothing and so has
// release().
inline pu_bool step(pupnp_dvc_service_instance *) {
    return true;
}
inline void release(pupnp_dvc_service_instance *) {}
inline const char *name() {
    return "test_cds_stub";
}
inline pu_bool is_action(pupnp_dvc_service_instance *, const char *action,
                         pupnp_dvc_service_upnp_control_request *) {
    const std::string a = action;
    // Must list the same names as the branches in action(); a name accepted here without a branch
    // would be answered with 402.
    return a == "Browse" || a == "Search" || a == "GetSortCapabilities" || a == "GetSystemUpdateID";
}
inline pupnp_function query_interface(const char *n) {
    const std::string s = n;
    // Turns a function into the generic pointer type; the caller has to cast it back to the exact
    // type before the call, as entity_instance() does with its own lookup.
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (s == "pupnp_dvc_service_component_init" || s == "pupnp_dvc_service_component_start" ||
        s == "pupnp_dvc_service_component_stop") {
        return f(step);
    }
    if (s == "pupnp_dvc_service_component_free") return f(release);
    if (s == "pupnp_dvc_service_component_get_component_name") return f(name);
    if (s == "pupnp_dvc_service_component_stub_upnp_is_action_supported") return f(is_action);
    if (s == "pupnp_dvc_service_component_stub_upnp_action") return f(action);
    return nullptr;
}

}  // namespace stub

// Builds one parameter element. Name and value go in unescaped, so they must not contain an
// ampersand or an opening angle bracket.
inline std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// Owns the scratch directory, the database and the stack handle of one device. The constructor
// cannot return a result, so tests check ok() before they use port(), url() or a component.
class device {
public:
    // with_cms: the description declares the ConnectionManager; stub: the ContentDirectory's
    // first component (the test stub when NULL); extra: more service parameters; listen: the
    // address the HTTP server listens on; ssdp: listen for searches and advertise (only inside
    // a network namespace of the test's own).
    explicit device(bool with_cms = true, pupnp_query_interface stub = nullptr,
                    const std::string &extra = "", const std::string &listen = "127.0.0.1",
                    bool ssdp = false)
        : listen_(listen) {
        // A static local is initialised once per process, so the parts are installed a single time
        // however many devices a test program creates.
        static const bool installed = [] {
            pupnp_http_install();
            pupnp_ssdp_part_install();
            pupnp_dvc_evtmgr_install();
            return true;
        }();
        (void)installed;
        db_ = pu_categorizer_test::open_database(dir_.file("cds.db"));
        // Leaves ok_ and inited_ false, so the destructor does not touch the stack.
        if (db_ == nullptr) return;
        rdb_ = {db_, db_, db_};
        pu_testing::write_file(dir_.file("sort_caps"), "dc:title,dc:date,upnp:album\n");
        std::string params;
        // These parameters use their own name as the file name, so sync_dir_list_path points at a
        // file of that name in the scratch directory. The files are not created here, in contrast
        // to sort_caps.
        for (const char *n :
             {"sync_dir_list_path", "sync_mime_type_list_path", "ignore_pattern_list_path",
              "category_ignore_pattern_list_path", "thumbnailer_path"}) {
            params += param(n, dir_.file(n));
        }
        params += param("usable_sort_caps_path", dir_.file("sort_caps"));
        params += param("created_protocol_info_path", dir_.file("created_protocol_info"));
        params += extra;
        std::string services =
            "<service><serviceType>" + std::string(kCdsType) + "</serviceType><serviceId>" +
            kCdsId +
            "</serviceId><SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control"
            "</controlURL><eventSubURL>/dev/cds/event</eventSubURL><pemra:X_paramList>" +
            params + "</pemra:X_paramList></service>";
        if (ssdp) {
            // Serving the description to other hosts takes the built-in description service,
            // which comes with the document service.
            pupnp_dvc_service_builtin_install();
            pu_testing::write_file(dir_.file("mimetype"), "");
            services +=
                "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
                "</pemra:X_serviceType><pemra:X_serviceId>urn:harlok-com:serviceId:document"
                "</pemra:X_serviceId><pemra:X_url>/doc</pemra:X_url><pemra:X_paramList>" +
                param("doc_path", dir_.path()) + param("mimetype_path", dir_.file("mimetype")) +
                "</pemra:X_paramList></pemra:X_service>";
        }
        // The same flag governs the registration further down: description and registered services
        // have to match.
        if (with_cms) {
            services += "<service><serviceType>" + std::string(kCmsType) +
                        "</serviceType><serviceId>" + kCmsId +
                        "</serviceId><SCPDURL>/dev/cms.xml</SCPDURL><controlURL>/dev/cms/control"
                        "</controlURL><eventSubURL>/dev/cms/event</eventSubURL></service>";
        }
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        // Static, so the tables outlive the constructor if the stack holds on to their addresses.
        static const pupnp_dvc_service_interface cds = {
            kCdsId, pupnp_dvc_service_adapter_get_query_interface()};
        static const pupnp_dvc_service_interface cms = {
            kCmsId, pupnp_dvc_service_adapter_get_query_interface()};
        // Kept apart from ok_: once init has succeeded the destructor must stop and free the
        // handle, even if a later step fails.
        inited_ = pupnp_init(&handle_, 0, 0);
        // Stops at the first step that fails. The listen address precedes the HTTP server, and the
        // setup precedes the registration of services. Without ssdp the bracketed part is skipped
        // and counts as true. The two set_component calls add to the same service: the stub goes
        // first, then the entity it looks up.
        ok_ = inited_ && pupnp_set_http_listen_address(&handle_, listen_.c_str(), nullptr) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              (!ssdp || (pupnp_dvc_enable_ssdp_listener(&handle_, true) &&
                         pupnp_dvc_enable_ssdp_advertisement(&handle_, true))) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &cds) &&
              pupnp_dvc_service_adapter_set_component(
                  &handle_, kCdsId, stub != nullptr ? stub : stub::query_interface) &&
              pupnp_dvc_service_adapter_set_component(
                  &handle_, kCdsId, content_directory_service_get_entity_query_interface()) &&
              pupnp_dvc_service_adapter_enable_event_message_handler(&handle_, kCdsId);
        if (ok_ && with_cms) {
            ok_ = pupnp_dvc_register_service(&handle_, &cms) &&
                  pupnp_dvc_service_adapter_set_component(&handle_, kCmsId, pmsd_cms_stub) &&
                  pupnp_dvc_service_adapter_set_component(&handle_, kCmsId, pmsd_cms_entity);
        }
        // Placed before pupnp_start, so the database is in place when the components start.
        content_directory_service_set_dms_rdb(&rdb_);
        ok_ = ok_ && pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_);
    }
    ~device() {
        if (inited_) {
            // The stack stops before the database is freed, since the entity works on it until
            // then.
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        }
        content_directory_service_set_dms_rdb(nullptr);
        if (db_ != nullptr) pcdsrdb_free(db_);
    }
    // The stack and the service are given the addresses of handle_ and rdb_, and a copy would free
    // the same database again.
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    pcdsrdb *db() { return db_; }
    pupnp *handle() { return &handle_; }
    const pu_testing::scratch_dir &dir() const { return dir_; }
    // path brings its own leading slash: /dev/cds.xml follows directly on the port number.
    std::string url(const char *path) const {
        return "http://" + listen_ + ":" + std::to_string(port_) + path;
    }
    // The component instance of the ConnectionManager entity.
    pupnp_dvc_service_instance *cms_entity() {
        // Same lookup as in stub::entity_instance(). It needs a device made with with_cms, as the
        // index is used directly.
        pu_array *services = pupnp_dvc_get_service_array(&handle_);
        const uint32_t i = pupnp_dvc_service_array_find(services, kCmsId, kUdn);
        auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        auto get =
            reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
                service->query_interface, pupnp_dvc_service_interface_name_get_component()));
        pupnp_dvc_service_instance *entity = nullptr;
        get(&service->instance, "pmsd_cms_entity", nullptr, &entity);
        return entity;
    }

    // Objects written in one transaction.
    bool write(const std::vector<std::string> &objects) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db_);
        bool ok = c != nullptr && pcdsrdb_begin_with_flags(db_, c, PCDSRDB_WRITE);
        for (const auto &o : objects) {
            const std::string didl =
                std::string(pu_categorizer_test::didl_start()) + o + "</DIDL-Lite>";
            // After a failure ok short-circuits the remaining creations, yet the EXPECT still
            // reports the objects left over, so the first message is the one that shows the cause.
            ok = ok && pcdsrdb_create_object(db_, c, didl.data(), didl.size());
            EXPECT_TRUE(ok) << o << " error " << (c != nullptr ? pcdsrdb_get_error(db_, c) : 0);
        }
        // Commits when each object was written; otherwise the connection is freed without a commit
        // and the caller gets false.
        ok = ok && pcdsrdb_commit(db_, c);
        if (c != nullptr) pcdsrdb_free_connection(db_, c);
        return ok;
    }

private:
    std::string listen_;
    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    dms_rdb rdb_{};
    pupnp handle_{};
    bool inited_ = false;
    bool ok_ = false;
    uint16_t port_ = 0;
};

}  // namespace pu_cds_soap_test
