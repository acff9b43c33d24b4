// The service manager: registration by service id and interface names, the lifecycle steps in
// order, a failed start, the lookup by request path, service plug-ins, and the device setup
// that ties them together.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/tests/pupnp_test_files.h"

// The event manager as these tests stand it in: it only remembers its settings.
struct pupnp_dvc_evtmgr {
    // Both values come straight from evt_create. The tests check them through its trace line, not
    // by reading the struct.
    uint32_t timeout;
    uint32_t rate;
};

namespace {

using pupnp_test::log_capture;

// These ids must match the ones sample_description declares, because registration looks a service
// up by its id. kDesc is the exception: the sample does not declare it, and setup adds its entry.
const char *kUp = "urn:test-org:serviceId:Up";
const char *kWeb = "urn:test-org:serviceId:Web";
const char *kDoc = "urn:harlok-com:serviceId:document";
const char *kDesc = "urn:harlok-com:serviceId:description";
const char *kBad = "urn:test-org:serviceId:BadParam";
const char *kPlugin = "urn:harlok-com:serviceId:PluginTest";
// The eight characters after "uuid:" differ between the two devices, which lets who() tell their
// instances apart in the trace.
const char *kRootUdn = "uuid:aaaaaaaa-0000-0000-0000-000000000001";
const char *kSubUdn = "uuid:bbbbbbbb-0000-0000-0000-000000000002";

// Shared trace of the service steps, event manager calls and pre-action handlers, in call order.
// Tests compare it whole, so an extra call fails them as surely as a missing one.
std::vector<std::string> g_log;
std::string g_fail;  // "<step> <service id>" that fails

std::string who(const pupnp_dvc_service_instance *i) {
    // Skips the five characters of "uuid:" and keeps the next eight, so the Up service on the root
    // device becomes "urn:test-org:serviceId:Up@aaaaaaaa". A UDN shorter than five characters
    // would make substr throw.
    std::string udn = i->device->udn;
    return std::string(i->service->service_id) + "@" + udn.substr(5, 8);
}

bool step(const char *name, pupnp_dvc_service_instance *i) {
    // Logged before the result is decided, so a step that is told to fail still appears in the
    // trace.
    g_log.push_back(std::string(name) + " " + who(i));
    // The comparison uses the bare service id without the device part, so a value such as "start
    // urn:test-org:serviceId:Web" fails that step for whichever device's instance reaches it.
    return g_fail != std::string(name) + " " + i->service->service_id;
}

pu_bool svc_init(pupnp_dvc_service_instance *i) {
    // A failed init returns before allocating, so private_data is set only for instances whose
    // init succeeded.
    if (!step("init", i)) return false;
    // Each instance gets its own heap string, owned by the instance until svc_free deletes it.
    i->private_data = new std::string(who(i));
    return true;
}
void svc_free(pupnp_dvc_service_instance *i) {
    // Free has no result to report, so the value of step is dropped. The trace line has to come
    // from the instance while it is still intact.
    step("free", i);
    delete static_cast<std::string *>(i->private_data);
}
pu_bool svc_start_before(pupnp_dvc_service_instance *i) {
    return step("start_before", i);
}
pu_bool svc_start(pupnp_dvc_service_instance *i) {
    return step("start", i);
}
pu_bool svc_start_after(pupnp_dvc_service_instance *i) {
    return step("start_after", i);
}
pu_bool svc_stop_before(pupnp_dvc_service_instance *i) {
    return step("stop_before", i);
}
pu_bool svc_stop(pupnp_dvc_service_instance *i) {
    return step("stop", i);
}
pu_bool svc_stop_after(pupnp_dvc_service_instance *i) {
    return step("stop_after", i);
}
pu_bool svc_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                 pupnp_dvc_service_http_request *) {
    return true;
}
pu_bool svc_control(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                    pupnp_dvc_service_upnp_control_request *) {
    return true;
}
pu_bool svc_accept(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                   pupnp_dvc_service_upnp_accept_subscription_request *) {
    return true;
}

template <typename F>
pupnp_function fn(F f) {
    // The lookup functions return one generic pointer type for functions of different signatures.
    // Such a pointer may be called only after it is cast back to the function's real type, so each
    // name in qi_full must be paired with a function of the signature that name stands for.
    return reinterpret_cast<pupnp_function>(f);
}

// Every interface of a service, the optional steps included.
pupnp_function qi_full(const char *name) {
    std::string n = name;
    if (n == "pupnp_dvc_service_init") return fn(svc_init);
    if (n == "pupnp_dvc_service_free") return fn(svc_free);
    if (n == "pupnp_dvc_service_start_before") return fn(svc_start_before);
    if (n == "pupnp_dvc_service_start") return fn(svc_start);
    if (n == "pupnp_dvc_service_start_after") return fn(svc_start_after);
    if (n == "pupnp_dvc_service_stop_before") return fn(svc_stop_before);
    if (n == "pupnp_dvc_service_stop") return fn(svc_stop);
    if (n == "pupnp_dvc_service_stop_after") return fn(svc_stop_after);
    if (n == "pupnp_dvc_service_http") return fn(svc_http);
    // Action and query share one stub because both take the same control request type. No test
    // here sends a control request; these entries matter only by being present.
    if (n == "pupnp_dvc_service_upnp_action") return fn(svc_control);
    if (n == "pupnp_dvc_service_upnp_query") return fn(svc_control);
    if (n == "pupnp_dvc_service_upnp_accept_subscription") return fn(svc_accept);
    // Null is the answer for a name the service does not implement, which is what qi_no_query and
    // qi_minimal produce on purpose.
    return nullptr;
}

// A UPnP module that forgot QueryStateVariable.
pupnp_function qi_no_query(const char *name) {
    return std::string(name) == "pupnp_dvc_service_upnp_query" ? nullptr : qi_full(name);
}

// The required interfaces only.
pupnp_function qi_minimal(const char *name) {
    std::string n = name;
    // Matching on the suffix drops the four optional steps, start_before, start_after, stop_before
    // and stop_after, and leaves the rest to qi_full, so init, free, start and stop are still
    // traced.
    if (n.find("_before") != std::string::npos || n.find("_after") != std::string::npos) {
        return nullptr;
    }
    return qi_full(name);
}

pu_bool silent_step(pupnp_dvc_service_instance *) {
    // Reports success without touching g_log, so the exact traces the tests expect hold only the
    // services they register themselves.
    return true;
}
void silent_free(pupnp_dvc_service_instance *) {}

// The stand-ins of the built-in services do their steps without a trace.
pupnp_function qi_silent(const char *name) {
    std::string n = name;
    // One function serves all three names since init, start and stop share a signature. Nothing is
    // stored in private_data, so silent_free has nothing to release.
    if (n == "pupnp_dvc_service_init" || n == "pupnp_dvc_service_start" ||
        n == "pupnp_dvc_service_stop") {
        return fn(silent_step);
    }
    if (n == "pupnp_dvc_service_free") return fn(silent_free);
    if (n == "pupnp_dvc_service_http") return fn(svc_http);
    return nullptr;
}

const pupnp_dvc_service_interface kUpService = {kUp, qi_full};
const pupnp_dvc_service_interface kWebService = {kWeb, qi_full};
const pupnp_dvc_service_interface kBadService = {kBad, qi_minimal};
const pupnp_dvc_service_interface kDescService = {kDesc, qi_silent};
const pupnp_dvc_service_interface kDocService = {kDoc, qi_silent};

const pupnp_dvc_service_interface *desc_service() {
    return &kDescService;
}
const pupnp_dvc_service_interface *doc_service() {
    return &kDocService;
}
// SetupRegistersTheBuiltinServices expects the description service at index 0 and the document
// service at index 1.
const pupnp_builtin_service_ops kBuiltins = {desc_service, doc_service};

pupnp_dvc_evtmgr *evt_create(pupnp *, uint32_t timeout, uint32_t rate) {
    // The trace carries the two settings so that a test can see what was read from the
    // description: BadParam on the root device gives "evt.create 600 2", and Up, which has no
    // parameters, gives "evt.create 0 0".
    g_log.push_back("evt.create " + std::to_string(timeout) + " " + std::to_string(rate));
    // Ownership passes to the service manager, which gives the object back through evt_free.
    return new pupnp_dvc_evtmgr{timeout, rate};
}
void evt_free(pupnp_dvc_evtmgr *m) {
    g_log.push_back("evt.free");
    delete m;
}
pu_bool evt_start(pupnp_dvc_evtmgr *) {
    g_log.push_back("evt.start");
    return true;
}
void evt_stop(pupnp_dvc_evtmgr *) {
    g_log.push_back("evt.stop");
}
// The null entries are operations these tests do not exercise. They only create, free, start and
// stop event managers.
const pupnp_dvc_evtmgr_ops kEvtmgr = {evt_create, evt_free, evt_start, evt_stop, nullptr,
                                      nullptr,    nullptr,  nullptr,   nullptr,  nullptr};

std::string param(const char *name, const char *value) {
    // Name and value are pasted in without escaping, so they must already be valid XML text. The
    // pemra prefix is bound on the root element in sample_description.
    return std::string("<pemra:X_param><pemra:X_name>") + name + "</pemra:X_name><pemra:X_value>" +
           value + "</pemra:X_value></pemra:X_param>";
}

std::string upnp_service(const char *type, const char *id, const std::string &prefix,
                         const std::string &params = "") {
    // All three URLs grow from one prefix. The relative prefix "up" resolves against
    // /dev/desc.xml, so its control path is /dev/up/control, while "/sub/up" is absolute and gives
    // /sub/up/control. The parameter list element is left out altogether when there are no
    // parameters.
    return std::string("<service><serviceType>") + type + "</serviceType><serviceId>" + id +
           "</serviceId><SCPDURL>" + prefix + ".xml</SCPDURL><controlURL>" + prefix +
           "/control</controlURL><eventSubURL>" + prefix + "/event</eventSubURL>" +
           (params.empty() ? "" : "<pemra:X_paramList>" + params + "</pemra:X_paramList>") +
           "</service>";
}

std::string http_service(const char *type, const char *id, const char *url) {
    return std::string("<pemra:X_service><pemra:X_serviceType>") + type +
           "</pemra:X_serviceType><pemra:X_serviceId>" + id + "</pemra:X_serviceId><pemra:X_url>" +
           url + "</pemra:X_url></pemra:X_service>";
}

// A root device and an embedded one that both declare the Up and BadParam services.
std::string sample_description(const char *bad_timeout) {
    // bad_timeout reaches only the BadParam service of the embedded device; the root's BadParam
    // keeps the valid values 600 and 2. That split lets a test have the first declaration register
    // and the second one fail.
    return std::string(
               "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
               "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
               "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>") +
           kRootUdn + "</UDN><serviceList>" +
           upnp_service("urn:schemas-upnp-org:service:Up:1", kUp, "up") +
           http_service("urn:test-org:service:web:1", kWeb, "/web/exact") +
           http_service("urn:schemas-harlok-com:service:document:1", kDoc, "/doc") +
           http_service("urn:harlok-com:service:plugin:1", kPlugin, "/plugin") +
           upnp_service("urn:schemas-upnp-org:service:Bad:1", kBad, "bad",
                        param("subscription_timeout", "600") + param("maximum_rate", "2")) +
           "</serviceList><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>" +
           kSubUdn + "</UDN><serviceList>" +
           upnp_service("urn:schemas-upnp-org:service:Up:1", kUp, "/sub/up") +
           upnp_service("urn:schemas-upnp-org:service:Bad:1", kBad, "/sub/bad",
                        param("subscription_timeout", bad_timeout)) +
           "</serviceList></device></deviceList></device></root>\n";
}

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        g_fail.clear();
        // Both tables are installed before any setup runs, since setup registers the built-in
        // services and creating a service's event manager goes through kEvtmgr.
        pupnp_parts_set_builtin_services(&kBuiltins);
        pupnp_parts_set_evtmgr(&kEvtmgr);
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        // ASSERT_TRUE leaves SetUp when pupnp_init fails, and gtest still runs TearDown. The flag
        // keeps TearDown from freeing a handle that was not initialised.
        inited = true;
    }
    void TearDown() override {
        // The handle is freed before the tables are reset, because pupnp_free still releases event
        // managers through evt_free.
        if (inited) pupnp_free(&handle);
        pupnp_parts_set_builtin_services(nullptr);
        pupnp_parts_set_evtmgr(nullptr);
        // The environment belongs to the whole process, so it is cleared here too in case a
        // plug-in test stops at a failed assertion before its own unsetenv.
        unsetenv("PUPNP_TEST_PLUGIN_FAIL");
    }

    // Writes the description and a configuration naming it (and the plug-in directory).
    std::string write_conf(const char *bad_timeout = "700", const std::string &plugin_dir = "") {
        pupnp_test::write(dir, "desc.xml", sample_description(bad_timeout));
        // The location /dev/desc.xml is the path the description is served under, and relative
        // service URLs resolve against it. An empty plugin_dir leaves the plugin element out, so
        // no plug-in directory is configured.
        std::string conf =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
            dir.file("desc.xml") + "</path><location>/dev/desc.xml</location></desc></desc_list>" +
            (plugin_dir.empty() ? "" : "<plugin>" + plugin_dir + "</plugin>") + "</root>\n";
        return pupnp_test::write(dir, "conf.xml", conf);
    }
    bool setup(const char *bad_timeout = "700", const std::string &plugin_dir = "") {
        bool ok = pupnp_dvc_setup(&handle, write_conf(bad_timeout, plugin_dir).c_str());
        // The trace is dropped whether or not setup succeeded, so after this call g_log holds only
        // what the test itself causes. Tests that check setup do so through its result, the
        // service array and the log.
        g_log.clear();
        return ok;
    }
    pu_array *services() { return pupnp_dvc_get_service_array(&handle); }
    uint32_t count() { return pu_array_count(services()); }
    pupnp_dvc_service *service(uint32_t i) {
        return static_cast<pupnp_dvc_service *>(pu_array_get_pos(services(), i));
    }
    uint32_t count_id(const char *id) {
        uint32_t n = 0;
        // The comparison adds 1 or 0, giving the number of registered instances with this id
        // across all devices.
        for (uint32_t i = 0; i < count(); ++i) n += std::string(service(i)->service_id) == id;
        return n;
    }
    // Reaches into the implementation because the path lookup and the pre-action callback are
    // called on the service manager, not on the public handle.
    pupnp_svcmgr *svcmgr() { return &pupnp_get_impl(&handle)->svcmgr; }

    pu_testing::scratch_dir dir;
    pupnp handle = {nullptr};
    // LifecycleOrder clears this after freeing the handle itself, so that TearDown does not free
    // it again.
    bool inited = false;
};

TEST_F(Services, SetupRegistersTheBuiltinServices) {
    ASSERT_TRUE(setup());
    ASSERT_EQ(count(), 2u);
    EXPECT_STREQ(service(0)->service_id, kDesc);
    EXPECT_STREQ(service(1)->service_id, kDoc);
    // The description service's entry was added to the root device.
    const pupnp_dvcdsc_service *entry = service(0)->instance.service;
    EXPECT_STREQ(entry->http_url_path, "/dev/desc.xml");
    EXPECT_EQ(std::string(pu_param_get_value_by_name(&entry->params, "desc_path")),
              dir.file("desc.xml"));
    EXPECT_STREQ(service(0)->instance.device->udn, kRootUdn);
    // A second setup is a success without work.
    EXPECT_TRUE(pupnp_dvc_setup(&handle, "/nonexistent"));
}

TEST_F(Services, UnknownServiceId) {
    ASSERT_TRUE(setup());
    log_capture log;
    // The interface table is complete, so only the undeclared id can be the reason for the
    // failure.
    const pupnp_dvc_service_interface unknown = {"urn:test-org:serviceId:Nowhere", qi_full};
    EXPECT_FALSE(pupnp_dvc_register_service(&handle, &unknown));
    EXPECT_TRUE(
        log.contains("E: pupnp_svcmgr: serviceId(urn:test-org:serviceId:Nowhere) was not found in "
                     "descriptions"));
    // The two remaining services are the built-in ones; the failed registration added nothing.
    EXPECT_EQ(count(), 2u);
}

TEST_F(Services, MissingInterfaceIsReportedAndNothingRegistered) {
    ASSERT_TRUE(setup());
    log_capture log;
    const pupnp_dvc_service_interface broken = {kUp, qi_no_query};
    EXPECT_FALSE(pupnp_dvc_register_service(&handle, &broken));
    EXPECT_TRUE(log.contains("pupnp_dvc_service_upnp_query"));
    // Up is declared in the description, so this rules out the other cause of failure, an id that
    // is not found.
    EXPECT_FALSE(log.contains("was not found"));
    EXPECT_EQ(count_id(kUp), 0u);
    EXPECT_TRUE(g_log.empty());  // init never ran
}

TEST_F(Services, OneRegistrationPerDeclaration) {
    ASSERT_TRUE(setup());
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kUpService));
    ASSERT_EQ(count_id(kUp), 2u);
    // One call registers both declarations, the root device first. For each, the event manager is
    // created before init runs.
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "evt.create 0 0", "init " + std::string(kUp) + "@aaaaaaaa",
                         "evt.create 0 0", "init " + std::string(kUp) + "@bbbbbbbb"}));
    uint32_t root = pupnp_dvc_service_array_find(services(), kUp, kRootUdn);
    uint32_t sub = pupnp_dvc_service_array_find(services(), kUp, kSubUdn);
    // The find functions return an index, and a miss is reported as the array's count. The index
    // must therefore be checked against count() before it is used.
    ASSERT_LT(root, count());
    ASSERT_LT(sub, count());
    EXPECT_NE(root, sub);
    EXPECT_NE(service(root)->instance.private_data, service(sub)->instance.private_data);
    EXPECT_NE(service(root)->evtmgr, service(sub)->evtmgr);
    EXPECT_EQ(pupnp_dvc_service_array_find(services(), kUp, "uuid:none"), count());
    // A search by id alone stops at the first match, so it yields the lower of the two indexes.
    EXPECT_EQ(pupnp_dvc_service_array_find_service_id(services(), kUp), root < sub ? root : sub);

    // Each is found by its own paths.
    EXPECT_EQ(pupnp_svcmgr_get_service_by_url_path(svcmgr(), "/dev/up/control"), service(root));
    EXPECT_EQ(pupnp_svcmgr_get_service_by_url_path(svcmgr(), "/sub/up/event"), service(sub));

    pu_array info;
    // The element size must be that of pupnp_dvc_service_instance, because the result holds
    // instances, not whole services. The array belongs to the caller, who frees it.
    pu_array_init(&info, sizeof(pupnp_dvc_service_instance));
    ASSERT_TRUE(pupnp_dvc_get_service_info(&handle, kUp, &info));
    EXPECT_EQ(pu_array_count(&info), 2u);
    // An unknown id counts as success with an empty result. Reusing the filled array shows that
    // the two earlier entries are cleared first.
    ASSERT_TRUE(pupnp_dvc_get_service_info(&handle, "urn:none", &info));
    EXPECT_EQ(pu_array_count(&info), 0u);
    pu_array_free(&info);
}

TEST_F(Services, BadParameterFailsTheWholeRegistration) {
    // "abc" lands in the embedded device's declaration, which comes after the root's valid one.
    ASSERT_TRUE(setup("abc"));
    log_capture log;
    EXPECT_FALSE(pupnp_dvc_register_service(&handle, &kBadService));
    EXPECT_TRUE(log.contains(
        "W: pupnp_svcmgr: invalid subscription_timeout param value (abc) in device description"));
    EXPECT_TRUE(
        log.contains("E: pupnp_svcmgr: Failed to initialized service: " + std::string(kBad)));
    // The root's declaration had registered; it was freed again.
    EXPECT_EQ(count_id(kBad), 0u);
    // The parameter is rejected before the embedded declaration gets an event manager or an init
    // call, so there is no second evt.create. The rollback then frees the root's service first and
    // its event manager after it.
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "evt.create 600 2", "init " + std::string(kBad) + "@aaaaaaaa",
                         "free " + std::string(kBad) + "@aaaaaaaa", "evt.free"}));
}

TEST_F(Services, FailedInitFailsTheRegistration) {
    ASSERT_TRUE(setup());
    // Web is declared once, on the root device only, so this failure has no earlier registration
    // to undo.
    g_fail = std::string("init ") + kWeb;
    log_capture log;
    EXPECT_FALSE(pupnp_dvc_register_service(&handle, &kWebService));
    EXPECT_TRUE(log.contains("Failed to initialized service: " + std::string(kWeb)));
    EXPECT_EQ(count_id(kWeb), 0u);
}

TEST_F(Services, LifecycleOrder) {
    ASSERT_TRUE(setup());
    // Web is registered before Up although the description lists Up first, so the traces below
    // show that the steps follow registration order.
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kWebService));
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kUpService));
    g_log.clear();
    const std::string web = std::string(kWeb) + "@aaaaaaaa";
    const std::string up1 = std::string(kUp) + "@aaaaaaaa";
    const std::string up2 = std::string(kUp) + "@bbbbbbbb";

    ASSERT_TRUE(pupnp_start(&handle));
    // Each phase finishes for all services before the next begins. An event manager starts right
    // after its own service; Web is an HTTP service and has none.
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "start_before " + web, "start_before " + up1, "start_before " + up2,
                         "start " + web, "start " + up1, "evt.start", "start " + up2, "evt.start",
                         "start_after " + web, "start_after " + up1, "start_after " + up2}));
    g_log.clear();
    ASSERT_TRUE(pupnp_stop(&handle));
    // Within a service the order is mirrored: the event manager stops before the service that
    // feeds it. The services themselves are still walked in registration order.
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "stop_before " + web, "stop_before " + up1, "stop_before " + up2,
                         "stop " + web, "evt.stop", "stop " + up1, "evt.stop", "stop " + up2,
                         "stop_after " + web, "stop_after " + up1, "stop_after " + up2}));
    // A stopped stack runs only the stop-before step.
    g_log.clear();
    ASSERT_TRUE(pupnp_stop(&handle));
    EXPECT_EQ(g_log, (std::vector<std::string>{"stop_before " + web, "stop_before " + up1,
                                               "stop_before " + up2}));
    // And it starts again.
    g_log.clear();
    ASSERT_TRUE(pupnp_start(&handle));
    // Three start_before, three start, two evt.start and three start_after lines make eleven, the
    // same as the first start.
    EXPECT_EQ(g_log.size(), 11u);
    ASSERT_TRUE(pupnp_stop(&handle));
    g_log.clear();
    pupnp_free(&handle);
    // The handle is already freed, and TearDown must not free it a second time.
    inited = false;
    EXPECT_EQ(g_log, (std::vector<std::string>{"free " + web, "free " + up1, "evt.free",
                                               "free " + up2, "evt.free"}));
}

TEST_F(Services, FailedStartStopsWhatStarted) {
    ASSERT_TRUE(setup());
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kUpService));
    // Registering Web last means both Up instances are already running when its start fails.
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kWebService));
    g_fail = std::string("start ") + kWeb;
    g_log.clear();
    log_capture log;
    EXPECT_FALSE(pupnp_start(&handle));
    EXPECT_FALSE(pupnp_is_running(&handle));
    EXPECT_TRUE(log.contains("E: pupnp_svcmgr: Failed to start service: " + std::string(kWeb)));
    const std::string up1 = std::string(kUp) + "@aaaaaaaa";
    const std::string up2 = std::string(kUp) + "@bbbbbbbb";
    const std::string web = std::string(kWeb) + "@aaaaaaaa";
    // The rollback walks backwards over what started: up2, then up1, each with its event manager
    // first. Web's own stop is not called because its start failed, and no start_after,
    // stop_before or stop_after step runs.
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "start_before " + up1, "start_before " + up2, "start_before " + web,
                         "start " + up1, "evt.start", "start " + up2, "evt.start", "start " + web,
                         "evt.stop", "stop " + up2, "evt.stop", "stop " + up1}));
    // The services' change handler is gone again.
    EXPECT_EQ(pu_array_count(&pupnp_get_impl(&handle)->netif_monitor.handlers), 0u);
}

TEST_F(Services, FailedStartBeforeStartsNothing) {
    ASSERT_TRUE(setup());
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kWebService));
    g_fail = std::string("start_before ") + kWeb;
    g_log.clear();
    log_capture log;
    EXPECT_FALSE(pupnp_start(&handle));
    EXPECT_TRUE(log.contains("Failed to start_before service: " + std::string(kWeb)));
    // The single line is the failing step itself. No start follows, and no stop either, since
    // nothing had started.
    EXPECT_EQ(g_log, (std::vector<std::string>{"start_before " + std::string(kWeb) + "@aaaaaaaa"}));
}

TEST_F(Services, LookupByRequestPath) {
    ASSERT_TRUE(setup());
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kWebService));
    ASSERT_TRUE(pupnp_dvc_register_service(&handle, &kUpService));
    struct path_case {
        const char *path;
        const char *service_id;  // NULL: none
    };
    // A UPnP service answers on its control and event paths only, so /dev/up matches nothing. The
    // HTTP cases turn on the trailing slash: /doc/ belongs to the document service while /doc does
    // not.
    const path_case kCases[] = {
        {"/dev/up/control", kUp},  {"/dev/up/event", kUp}, {"/dev/up", nullptr},
        {"/dev/desc.xml", kDesc},  {"/dev/up.xml", kDesc},  // an SCPD path of the same device
        {"/sub/up.xml", kDesc},                             // an SCPD path of an embedded device
        {"/doc/", kDoc},           {"/doc/a/b.png", kDoc},  // anything under a document service
        {"/doc", nullptr},         {"/web/exact/", kWeb},   // other HTTP services: exactly
        {"/web/exact/x", nullptr}, {"/nothing", nullptr},
    };
    for (const path_case &c : kCases) {
        pupnp_dvc_service *s = pupnp_svcmgr_get_service_by_url_path(svcmgr(), c.path);
        if (c.service_id == nullptr) {
            EXPECT_EQ(s, nullptr) << c.path;
        } else {
            // A fatal assertion is needed here, since the next line dereferences s.
            ASSERT_NE(s, nullptr) << c.path;
            EXPECT_STREQ(s->service_id, c.service_id) << c.path;
        }
    }
}

int g_pre_calls;
void pre_handler(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                 pupnp_dvc_service_upnp_control_request *, void *argument) {
    // The argument is read at call time, so the caller's int must stay alive for as long as the
    // handler can be called. The other parameters are not touched, which is why the test can pass
    // null for them.
    g_log.push_back("pre " + std::to_string(*static_cast<int *>(argument)));
    ++g_pre_calls;
}

TEST_F(Services, PreActionHandlers) {
    ASSERT_TRUE(setup());
    int one = 1, two = 2;
    ASSERT_TRUE(pupnp_dvc_add_pre_upnp_action_handler(&handle, pre_handler, &one));
    ASSERT_TRUE(pupnp_dvc_add_pre_upnp_action_handler(&handle, pre_handler, &two));
    // A handler is identified by function and argument together. Repeating the same pair succeeds
    // but adds no second entry, so the trace shows "pre 1" once, while the same function with &two
    // counts as another handler.
    ASSERT_TRUE(pupnp_dvc_add_pre_upnp_action_handler(&handle, pre_handler, &one));
    g_log.clear();
    pupnp_svcmgr_callback_pre_upnp_action_handler(svcmgr(), nullptr, nullptr, nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pre 1", "pre 2"}));
    ASSERT_TRUE(pupnp_dvc_remove_pre_upnp_action_handler(&handle, pre_handler, &one));
    // Removing a pair that is no longer registered still reports success.
    ASSERT_TRUE(pupnp_dvc_remove_pre_upnp_action_handler(&handle, pre_handler, &one));
    g_log.clear();
    pupnp_svcmgr_callback_pre_upnp_action_handler(svcmgr(), nullptr, nullptr, nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"pre 2"}));
}

std::string plugin_file(const char *name) {
    return std::string(PUPNP_TEST_PLUGIN_DIR) + "/" + name;
}

bool install_plugin(const std::string &from, const std::string &to, mode_t mode) {
    // Starts as a failure, so a command that never reports a status is not taken for a successful
    // copy.
    int status = -1;
    pu_testing::run_command("cp '" + from + "' '" + to + "'", &status);
    // The mode is set explicitly after the copy, because the permissions cp leaves depend on the
    // source file and the umask.
    return status == 0 && chmod(to.c_str(), mode) == 0;
}

TEST_F(Services, PluginRegistersAService) {
    pu_testing::scratch_dir plugins;
    ASSERT_TRUE(install_plugin(plugin_file("pupnptestplugin.so"), plugins.file("a.so"), 0755));
    // Skipped with a warning: a file that is not a plug-in, a copy others may change, and a
    // directory.
    ASSERT_TRUE(
        install_plugin(plugin_file("pupnptestplugin.so"), plugins.file("b.so.disabled"), 0755));
    // Mode 0757 gives other users write permission, which is what gets this copy skipped; the
    // group has none.
    ASSERT_TRUE(install_plugin(plugin_file("pupnptestplugin.so"), plugins.file("c.so"), 0757));
    ASSERT_TRUE(
        install_plugin(plugin_file("pupnptestplugin.so"), plugins.file(".hidden.so"), 0755));
    // The name looks like a plug-in, so only the file type check can turn it away.
    ASSERT_EQ(mkdir(plugins.file("d.so").c_str(), 0755), 0);
    log_capture log;
    // The configuration's directory has no trailing separator; one is added.
    ASSERT_TRUE(setup("700", plugins.path()));
    // Exactly one registration shows that a.so alone was loaded out of the five entries.
    EXPECT_EQ(count_id(kPlugin), 1u);
    uint32_t i = pupnp_dvc_service_array_find_service_id(services(), kPlugin);
    ASSERT_LT(i, count());
    EXPECT_STREQ(static_cast<const char *>(service(i)->instance.private_data), "plugin");
    EXPECT_TRUE(log.contains("not a plugin, skipped: " + plugins.file("b.so.disabled")));
    EXPECT_TRUE(log.contains("writable by other users, skipped: " + plugins.file("c.so")));
    EXPECT_TRUE(log.contains("not a regular file, skipped: " + plugins.file("d.so")));
    // Hidden entries are passed over without any message, unlike the other skipped ones.
    EXPECT_FALSE(log.contains(".hidden.so"));
    // Plug-in services start with the stack and are freed before their library goes.
    ASSERT_TRUE(pupnp_start(&handle));
    ASSERT_TRUE(pupnp_stop(&handle));
}

TEST_F(Services, PluginWithoutEntryFailsTheSetup) {
    pu_testing::scratch_dir plugins;
    ASSERT_TRUE(install_plugin(plugin_file("pupnptestnoentry.so"), plugins.file("n.so"), 0755));
    log_capture log;
    // The directory is given with its trailing separator here, so both forms are covered across
    // the plug-in tests.
    EXPECT_FALSE(setup("700", plugins.path() + "/"));
    EXPECT_TRUE(log.contains("W: pupnp_svcmgr: no pu_bool load_plugin(pupnp*) interface in " +
                             plugins.file("n.so")));
    // A plug-in failure undoes the whole setup: the loaded description and the built-in services
    // are gone as well.
    EXPECT_EQ(pu_array_count(pupnp_dvc_get_desc_array(&handle)), 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(Services, FailingPluginFailsTheSetupAndLeavesNothing) {
    pu_testing::scratch_dir plugins;
    ASSERT_TRUE(install_plugin(plugin_file("pupnptestplugin.so"), plugins.file("p.so"), 0755));
    // The plug-in is loaded into this process, so it sees the variable as soon as it is set.
    setenv("PUPNP_TEST_PLUGIN_FAIL", "1", 1);
    log_capture log;
    EXPECT_FALSE(setup("700", plugins.path()));
    EXPECT_TRUE(
        log.contains("E: pupnp_svcmgr: Failed to load plugin[" + plugins.file("p.so") + "]"));
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(pu_array_count(pupnp_dvc_get_desc_array(&handle)), 0u);
    // After the failure the stack can be set up again.
    unsetenv("PUPNP_TEST_PLUGIN_FAIL");
    EXPECT_TRUE(setup("700", plugins.path()));
    // A setup on a stack that is already set up returns success without work, so the result alone
    // would prove little. The registered plug-in service shows that this setup really ran.
    EXPECT_EQ(count_id(kPlugin), 1u);
}

TEST_F(Services, PluginFolderWritableByOthersLoadsNothing) {
    pu_testing::scratch_dir plugins;
    ASSERT_TRUE(install_plugin(plugin_file("pupnptestplugin.so"), plugins.file("a.so"), 0755));
    // The file itself keeps mode 0755, so it is the folder's permission alone that stops a.so from
    // loading.
    ASSERT_EQ(chmod(plugins.path().c_str(), 0777), 0);
    log_capture log;
    // A rejected folder is only a warning: the setup succeeds, just without plug-ins.
    EXPECT_TRUE(setup("700", plugins.path() + "/"));
    EXPECT_EQ(count_id(kPlugin), 0u);
    EXPECT_TRUE(
        log.contains("W: pupnp_svcmgr: plugin folder writable by other users, nothing "
                     "loaded: " +
                     plugins.path() + "/"))
        << log.all();
}

TEST_F(Services, UnreadablePluginDirectoryHasNoPlugins) {
    // The name inside the scratch directory is never created. A missing plug-in directory, unlike
    // a plug-in that fails to load, does not fail the setup.
    EXPECT_TRUE(setup("700", dir.file("no-such-dir")));
    EXPECT_EQ(count_id(kPlugin), 0u);
}

}  // namespace
