// Fuzzes the stack's HTTP server end to end with what any host on the LAN may send it: a stack
// with a ContentDirectory and a ConnectionManager listens on 127.0.0.1 only (no SSDP part is
// installed, so nothing is announced), and each input is sent whole on one new connection, whose
// sending side is then shut. The request line, the header block, the body (sized or chunked),
// the routing to SOAP control, GENA SUBSCRIBE/renewal/UNSUBSCRIBE through the device's event
// manager, description documents and the error answers all run as they do for a peer.
// Properties: the connection ends within a bound; what came back is a sequence of whole HTTP
// responses, each with a status the server may send and a body of its Content-Length or of whole
// chunks; the event manager holds no more subscriptions than were granted (and one that stands
// before each input for renewals and cancellations to name), the newest granted among them unless
// the input cancelled one. The subscriptions are dropped after each input so that no state is
// carried to the next one (an initial event can only go back to 127.0.0.1).
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_http_exchange.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCmsId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char *kUdn = "uuid:6b1f0c3a-2d4e-4f5a-8b6c-1d2e3f4a5b6c";

// The description, with the document service's root and type folders under dir.
std::string description(const std::string &dir) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Fuzzed device</friendlyName><manufacturer>Pemra</manufacturer>"
           "<modelName>fuzz</modelName><UDN>uuid:6b1f0c3a-2d4e-4f5a-8b6c-1d2e3f4a5b6c</UDN>"
           "<serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
           "<SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control</controlURL>"
           "<eventSubURL>/dev/cds/event</eventSubURL></service><service>"
           "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
           "<SCPDURL>/dev/cms.xml</SCPDURL><controlURL>/dev/cms/control</controlURL>"
           "<eventSubURL>/dev/cms/event</eventSubURL></service><pemra:X_service>"
           "<pemra:X_serviceType>urn:schemas-harlok-com:service:document:1</pemra:X_serviceType>"
           "<pemra:X_serviceId>urn:harlok-com:serviceId:document</pemra:X_serviceId>"
           "<pemra:X_url>/doc</pemra:X_url><pemra:X_paramList><pemra:X_param>"
           "<pemra:X_name>doc_path</pemra:X_name><pemra:X_value>" +
           dir +
           "/doc</pemra:X_value></pemra:X_param><pemra:X_param>"
           "<pemra:X_name>mimetype_path</pemra:X_name><pemra:X_value>" +
           dir +
           "/types</pemra:X_value></pemra:X_param></pemra:X_paramList></pemra:X_service>"
           "</serviceList></device></root>\n";
}

// The subscription that stands before every input, for renewals and cancellations to name.
constexpr const char *kStandingSid = "uuid:00000000-0000-4000-8000-000000000000";

pupnp g_handle;
uint16_t g_port = 0;
std::vector<std::string> g_files;

// The services' module: an action whose arguments parse is answered with them, any other with
// an invalid-arguments fault; subscriptions are accepted.
pu_bool step(pupnp_dvc_service_instance *) {
    return true;
}
void release(pupnp_dvc_service_instance *) {}

pu_bool control(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                pupnp_dvc_service_upnp_control_request *request) {
    pu_soap_param_array arguments;
    pu_str_array_init(&arguments);
    const bool parsed = pu_soap_envelope_parse_request(
        &arguments, reinterpret_cast<const char *>(request->body), request->body_length);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    bool ok;
    if (parsed) {
        pu_soap_envelope_start(&body);
        pu_soap_envelope_response_start(&body, request->service_type, request->action_name);
        for (uint32_t i = 0; i + 1 < pu_array_count(&arguments.list); i += 2) {
            pu_xml_element_cat(&body, "Result", pu_str_array_get_pos(&arguments, i + 1));
        }
        pu_soap_envelope_response_end(&body, request->action_name);
        pu_soap_envelope_end(&body);
        ok = pupnp_dvc_service_set_common_soap_response_header(context, &headers) &&
             pu_http_header_set_uint32(&headers, "Content-Length", body.used, true) &&
             pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data,
                                              body.used);
    } else {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        ok = pupnp_dvc_service_write_soap_fault(context, pupnp_soap_error_code_invalid_args(),
                                                nullptr, &headers, &body);
    }
    pu_array_free(&body);
    pu_str_array_free(&headers);
    pu_str_array_free(&arguments);
    return ok;
}

pu_bool accept(pupnp_dvc_service_instance *, pupnp_dvc_context *,
               pupnp_dvc_service_upnp_accept_subscription_request *) {
    return true;
}

pupnp_function query(const char *name) {
    const std::string n(name);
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

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool setup() {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/fuzz_http_server.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string root = dir;
    const std::string desc = root + "/desc.xml";
    const std::string conf = root + "/conf.xml";
    g_files = {root, root + "/doc", root + "/types"};
    for (const std::string &d : {root + "/doc", root + "/types", root + "/doc/sub"}) {
        if (mkdir(d.c_str(), 0700) != 0) return false;
    }
    g_files.push_back(root + "/doc/sub");
    const std::pair<std::string, std::string> files[] = {
        {desc, description(root)},
        {conf,
         "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
         "<desc_list><desc><path>" +
             desc + "</path><location>/dev/desc.xml</location></desc></desc_list></root>\n"},
        {root + "/doc/index.html", "<html><body>index</body></html>\n"},
        {root + "/doc/a.txt", std::string(3000, 'a')},
        {root + "/doc/sub/index.htm", "<html></html>\n"},
        {root + "/types/.txt", "text/plain\n"},
        {root + "/types/.html", "text/html\n"},
    };
    bool written = true;
    for (const auto &f : files) {
        written = written && write_file(f.first, f.second);
        g_files.push_back(f.first);
    }
    pupnp_http_install();
    pupnp_dvc_service_builtin_install();
    pupnp_dvc_evtmgr_install();
    static const pupnp_dvc_service_interface cds = {kCdsId, query};
    static const pupnp_dvc_service_interface cms = {kCmsId, query};
    const bool ok = written && pupnp_init(&g_handle, 0, 0) &&
                    pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) &&
                    pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
                    pupnp_dvc_enable_http_server(&g_handle, true) &&
                    pupnp_dvc_setup(&g_handle, conf.c_str()) &&
                    pupnp_dvc_register_service(&g_handle, &cds) &&
                    pupnp_dvc_register_service(&g_handle, &cms) && pupnp_start(&g_handle) &&
                    pupnp_get_http_port(&g_handle, &g_port) && g_port != 0 &&
                    pupnp_svcmgr_evtmgr_set_state_variable(&pupnp_get_impl(&g_handle)->svcmgr,
                                                           kCdsId, kUdn, "SystemUpdateID", "1");
    // The description is served from its file; the files go when the program ends.
    atexit([] {
        for (auto f = g_files.rbegin(); f != g_files.rend(); ++f) remove(f->c_str());
    });
    return ok;
}

pupnp_dvc_evtmgr *evtmgr(const char *service_id) {
    pu_array *services = pupnp_dvc_get_service_array(&g_handle);
    const uint32_t i = pupnp_dvc_service_array_find(services, service_id, kUdn);
    auto *s = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    return s == nullptr ? nullptr : s->evtmgr;
}

// The SIDs of the answered subscriptions, in the order of the answers.
std::vector<std::string> granted_sids(const std::vector<fuzz_http::response> &responses) {
    std::vector<std::string> sids;
    for (const auto &r : responses) {
        const std::string *sid = r.header("SID");
        if (r.status == 200 && sid != nullptr && !sid->empty()) sids.push_back(*sid);
    }
    return sids;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    {
        // Its initial event counts as sent, so that nothing is delivered unasked.
        pupnp_dvc_evtmgr *m = evtmgr(kCdsId);
        check(m != nullptr);
        pupnp_dvc_evtmgr_sub_info standing;
        check(pupnp_dvc_evtmgr_sub_info_init(&standing, "<http://127.0.0.1:9/standing>", 300));
        snprintf(standing.sid, sizeof standing.sid, "%s", kStandingSid);
        standing.initial_after = 0;
        pu_mutex_lock(&m->mutex);
        check(pu_array_catn(&m->subscriptions, &standing, 1));
        pu_mutex_unlock(&m->mutex);
    }
    const std::vector<std::string> sids = granted_sids(fuzz_http::read_responses(
        fuzz_http::exchange(g_port, input), input.find("HEAD") != std::string::npos));
    uint32_t held = 0;
    bool last_held = false, standing_held = false;
    for (const char *id : {kCdsId, kCmsId}) {
        pupnp_dvc_evtmgr *m = evtmgr(id);
        check(m != nullptr);
        pu_mutex_lock(&m->mutex);
        const uint32_t count = pu_array_count(&m->subscriptions);
        held += count;
        standing_held = standing_held || pupnp_dvc_evtmgr_sub_info_array_find_sid(
                                             &m->subscriptions, kStandingSid) < count;
        if (!sids.empty()) {
            last_held = last_held || pupnp_dvc_evtmgr_sub_info_array_find_sid(
                                         &m->subscriptions, sids.back().c_str()) < count;
        }
        pu_mutex_unlock(&m->mutex);
    }
    check(held <= sids.size() + 1);
    // The newest subscription is held unless the input went on to cancel one.
    const bool cancels = input.find("UNSUBSCRIBE") != std::string::npos;
    if (!sids.empty() && !cancels) check(last_held);
    // A new subscription of the same callback replaces the standing one.
    if (!cancels && input.find("/standing") == std::string::npos) check(standing_held);
    for (const char *id : {kCdsId, kCmsId}) {
        pupnp_dvc_evtmgr *m = evtmgr(id);
        pu_mutex_lock(&m->mutex);
        pupnp_dvc_evtmgr_sub_info_array_truncate_object(&m->subscriptions);
        pu_mutex_unlock(&m->mutex);
    }
    return 0;
}
