// The AutoRemover as the stack runs it, on loopback: its start against stand-ins of the
// ContentDirectory entity (a scratch upload folder, the remover's database stand-in and a real
// populator manager with the common populator) and of the EventDelegater, the transfer events
// it then hears, and its six JSON paths through curl with the web policy, the exact reply
// layouts, the threshold's maximum from the scratch folder's real file system and the
// remove-protect flag in the database and in the recordings' container files.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/ars_http.h"
#include "automation/ars_service.h"
#include "automation/downloader/eds_service.h"
#include "automation/tests/ars_test_db.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "server/tests/media_server_test_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "util/pu_file.h"

using pemra::dmsp::util::transfer_event;
using pemra::dmsp::util::transfer_event_handler;
using pu_testing::read_file;
using pu_testing::scratch_dir;
using pu_testing::write_file;

namespace {

constexpr const char *kUdn = "uuid:5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";

// What the stand-ins hand out; one device runs at a time.
ars_test::fake_db *g_db = nullptr;
std::string g_upload_dir;
pmetadata_populator_manager *g_manager = nullptr;
// Guards g_handler and g_handler_user together, so that event() never pairs a handler with the
// user pointer of another registration.
std::mutex g_handler_mutex;
transfer_event_handler g_handler = nullptr;
void *g_handler_user = nullptr;

// The instance is ignored: whatever service asks, it gets the fixture's database, which the
// fixture keeps and frees as its own member.
pcdsrdb *entity_get_db(pupnp_dvc_service_instance *) {
    return g_db;
}
pu_bool entity_get_manager(pupnp_dvc_service_instance *, pmetadata_populator_manager **out) {
    *out = g_manager;
    return true;
}
// The upload folder is appended to the caller's array; the two other output parameters are ignored
// and keep what the caller put in them.
pu_bool entity_get_dir(pupnp_dvc_service_instance *, const void *, pu_uchar_array *path,
                       const char **, pu_uchar_array *) {
    return pu_uchar_array_cats0(path, g_upload_dir.c_str());
}
// Each function is cast to the generic pointer type and must be cast back to its real signature
// before it is called. An unknown name gives null.
pupnp_function entity(const char *name) {
    const std::string n = name;
    if (n == "pmsd_cds_entity_get_pcdsrdb") return reinterpret_cast<pupnp_function>(entity_get_db);
    if (n == "pmsd_cds_entity_get_populator_manager") {
        return reinterpret_cast<pupnp_function>(entity_get_manager);
    }
    if (n == "X_GetDefaultUploadDirectory") return reinterpret_cast<pupnp_function>(entity_get_dir);
    return nullptr;
}
// Stands for the lookup of the ContentDirectory's inner component. The requested component name is
// ignored, and the service's own instance is handed back as the component, which works because the
// entity functions above never look at their instance.
pu_bool cds_get_component(pupnp_dvc_service_instance *instance, const char *,
                          pupnp_query_interface *qi, pupnp_dvc_service_instance **component) {
    *qi = entity;
    *component = instance;
    return true;
}

// There is room for one handler; a second registration would replace the first.
bool eds_add(void *, transfer_event_handler handler, void *user) {
    std::lock_guard<std::mutex> guard(g_handler_mutex);
    g_handler = handler;
    g_handler_user = user;
    return true;
}
// Clears the slot only for the handler that is stored, so removing a different one leaves the
// current registration in place. The result is true in both cases. The user pointer stays behind,
// but event() checks the handler before it uses it.
bool eds_del(void *, transfer_event_handler handler) {
    std::lock_guard<std::mutex> guard(g_handler_mutex);
    if (g_handler == handler) g_handler = nullptr;
    return true;
}

pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}
pu_bool no_action(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                  pupnp_dvc_service_upnp_control_request *) {
    return false;
}
pu_bool no_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                pupnp_dvc_service_http_request *) {
    return false;
}
pu_bool no_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

pupnp_function stand_in(const char *name) {
    const std::string n = name;
    // The functions have different signatures, so the lambda is generic and casts each of them to
    // the common pointer type.
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(free_nothing);
    if (n == pupnp_dvc_service_interface_name_upnp_action()) return f(no_action);
    if (n == pupnp_dvc_service_interface_name_upnp_query()) return f(no_action);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return f(no_subscription);
    }
    if (n == pupnp_dvc_service_interface_name_http()) return f(no_http);
    if (n == pupnp_dvc_service_interface_name_get_component2()) return f(cds_get_component);
    if (n == eds_interface_name_add_event_handler()) return f(eds_add);
    if (n == eds_interface_name_del_event_handler()) return f(eds_del);
    return nullptr;
}

// Name and value go into the XML without escaping, so neither may hold characters such as < or &.
// The callers pass fixed names and scratch paths.
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// A container file of the stand-in DRM library holding the DIDL-Lite text.
bool make_container(const std::string &path, const std::string &didl) {
    pdrm_cipher_file_header h{};
    h.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    h.cci = PDRM_CCI_NO_MORE_COPIES;
    h.movable = 1;
    // Must equal the number of payload bytes appended below: 188 here and 188 times 'G' there.
    h.content_length = 188;
    h.block_length = 0;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&h, bytes);
    // The length is given explicitly because the binary header may contain zero bytes, at which a
    // plain C string would end.
    std::string data(reinterpret_cast<const char *>(bytes), sizeof bytes);
    data += std::string(188, 'G');
    // The container has to exist before its parameters are written, since
    // dmspu_cipher_file_write_params takes the path of a finished file.
    if (!write_file(path, data)) return false;
    pu_param list;
    pu_str_array_init(&list);
    // The parameters are written only if the list could be filled. The list is freed on both
    // outcomes, which is why the result is kept in a variable first.
    const bool ok = pu_param_set(&list, dmspu_cipher_file_param_name_didl_lite(), didl.c_str()) &&
                    dmspu_cipher_file_write_params(path.c_str(), &list,
                                                   cipher_file_context_global_get_instance());
    pu_str_array_free(&list);
    return ok;
}

// Reads the DIDL-Lite text back from a container. A file that cannot be read and a file without
// the parameter both give an empty string, so a search for an info value in the result fails in
// either case. The text is copied before the list is freed.
std::string container_didl(const std::string &path) {
    pu_param list;
    pu_str_array_init(&list);
    std::string didl;
    if (dmspu_cipher_file_read_params(path.c_str(), &list,
                                      cipher_file_context_global_get_instance())) {
        const char *v = pu_param_get_value_by_name(&list, dmspu_cipher_file_param_name_didl_lite());
        if (v != nullptr) didl = v;
    }
    pu_str_array_free(&list);
    return didl;
}

// Each test gets a fresh fixture with its own folders, settings files and database. SetUp prepares
// these but does not start the device: a test first adapts files and rows and then calls
// start_device(), so that the remover meets them at its start.
class remover_http : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static runs its initializer once per process, so the HTTP part is
        // installed a single time however many tests use the fixture.
        static const bool installed = [] {
            pupnp_http_install();
            return true;
        }();
        (void)installed;
        // The trailing slash belongs to the value: the tests append file names to it directly.
        upload_ = root_.path() + "/rec/";
        ASSERT_EQ(mkdir(upload_.c_str(), 0755), 0);
        g_upload_dir = upload_;
        g_db = &db_;
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, common));
        // The same populator seen through its concrete type, which hooks() needs to reach the hook
        // list. The fixture does not free it separately; the manager it was added to is freed in
        // TearDown.
        common_ = reinterpret_cast<pmetadata_common_populator *>(common);
        g_manager = &manager_;
        // The four settings files whose paths start_device() passes to the remover. They end in a
        // newline, while the remover writes its values without one, so an exact comparison also
        // shows whether a file was rewritten.
        ASSERT_TRUE(write_file(root_.file("availability"), "yes\n"));
        ASSERT_TRUE(write_file(root_.file("protect"), "yes\n"));
        ASSERT_TRUE(write_file(root_.file("ratio"), "20\n"));
        ASSERT_TRUE(write_file(root_.file("threshold"), "1000\n"));
        struct statvfs vfs;
        ASSERT_EQ(statvfs(upload_.c_str(), &vfs), 0);
        pu_file_system_status st;
        ASSERT_TRUE(pu_file_get_system_status(upload_.c_str(), &st));
        // The expected maximum for the ratio of 20 written above, in floating point and then cut
        // to whole bytes. A total of 1000007 gives 10000.07 * 20 = 200001.4, so 200001. The tests
        // compare this with the remover's own figure to the last digit, so the steps and the
        // rounding matter.
        max_ = static_cast<uint64_t>(static_cast<double>(st.total) / 100.0 * 20.0);
    }

    void TearDown() override {
        // Set as soon as pupnp_init succeeds, so a device that failed in a later step is released
        // too. A test may already have stopped the device itself, in which case this is a second
        // stop.
        if (inited_) {
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        }
        // Comes after the stop, because a running remover has its hook in the common populator of
        // this manager.
        pmetadata_populator_manager_free(&manager_);
        g_db = nullptr;
        g_manager = nullptr;
    }

    bool start_device(const char *address = "127.0.0.1") {
        host_ = address;
        const std::string services =
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>" +
            std::string(kCdsId) +
            "</serviceId><SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control</controlURL>"
            "<eventSubURL>/dev/cds/event</eventSubURL></service>"
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>" +
            EDS_SERVICE_ID +
            "</pemra:X_serviceId><pemra:X_url>/eds/</pemra:X_url></pemra:X_service>"
            "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
            "</pemra:X_serviceType><pemra:X_serviceId>" +
            ARS_SERVICE_ID +
            "</pemra:X_serviceId><pemra:X_url>/json/ars/</pemra:X_url><pemra:X_paramList>" +
            param("availability_path", root_.file("availability")) +
            param("default_remove_protect_flag_value_path", root_.file("protect")) +
            param("free_space_threshold_path", root_.file("threshold")) +
            param("max_free_space_threshold_ratio_path", root_.file("ratio")) +
            "</pemra:X_paramList></pemra:X_service>";
        // The remover's X_url, /json/ars/, is the prefix that url() puts before each path, so the
        // two have to change together.
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        // Static, so that the interface tables outlive this call while the stack may still refer
        // to them.
        static const pupnp_dvc_service_interface cds = {kCdsId, stand_in};
        static const pupnp_dvc_service_interface eds = {EDS_SERVICE_ID, stand_in};
        static const pupnp_dvc_service_interface ars = {ARS_SERVICE_ID,
                                                        ars_service_query_interface};
        // Stored before the other steps so that TearDown knows whether there is a handle to free.
        inited_ = pupnp_init(&handle_, 0, 0);
        return inited_ && pupnp_set_http_listen_address(&handle_, address, nullptr) &&
               pupnp_dvc_enable_http_server(&handle_, true) &&
               pupnp_dvc_setup(&handle_, conf.c_str()) &&
               pupnp_dvc_register_service(&handle_, &cds) &&
               pupnp_dvc_register_service(&handle_, &eds) &&
               pupnp_dvc_register_service(&handle_, &ars) && pupnp_start(&handle_) &&
               pupnp_get_http_port(&handle_, &port_);
    }

    // The path has to begin with a slash.
    std::string url(const std::string &path) const { return origin() + "/json/ars" + path; }
    std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

    // Each call has its own scratch folder, so requests running at the same time in several
    // threads do not share curl's files. The URL stands in single quotes for the shell, which lets
    // &, double quotes and backslashes through; a path must not contain a single quote itself.
    pupnp_test::http_answer request(const std::string &path, const std::string &arguments = "") {
        scratch_dir files;
        return pupnp_test::curl(files, arguments + " '" + url(path) + "'");
    }
    // With --data-raw curl sends a POST and takes the body literally, even one that starts with @.
    pupnp_test::http_answer post(const std::string &path, const std::string &body,
                                 const std::string &arguments = "") {
        return request(path, arguments + " --data-raw " + pu_testing::shell_quote(body));
    }

    // Calls the registered handler on the test's own thread and returns when it has finished. The
    // mutex is held during the call, so a handler that added or removed a registration from here
    // would block forever. A failed assertion leaves this helper but not the test that called it.
    void event(uint32_t type, uint32_t status, uint64_t total, const char *id = nullptr) {
        transfer_event e{type, status, id, nullptr, total, 0};
        std::lock_guard<std::mutex> guard(g_handler_mutex);
        ASSERT_NE(g_handler, nullptr);
        g_handler(e, g_handler_user);
    }

    // The tests compare this count before and after a step rather than with a fixed number, so
    // hooks that were there already do not matter.
    uint32_t hooks() { return pu_array_count(&common_->post_populate_hooks->pairs); }

    scratch_dir root_;
    scratch_dir dir_;
    std::string upload_;
    ars_test::fake_db db_;
    pmetadata_populator_manager manager_{};
    pmetadata_common_populator *common_ = nullptr;
    uint64_t max_ = 0;
    pupnp handle_{};
    bool inited_ = false;
    uint16_t port_ = 0;
    std::string host_ = "127.0.0.1";
};

TEST_F(remover_http, StartBindsTheHookAndTheHandlerAndLowersAThresholdAboveItsMaximum) {
    // One byte above the maximum is the smallest value that has to be lowered.
    ASSERT_TRUE(write_file(root_.file("threshold"), std::to_string(max_ + 1) + "\n"));
    const uint32_t before = hooks();
    ASSERT_TRUE(start_device());
    // No newline at the end: the text comes from the remover, not from the fixture.
    EXPECT_EQ(read_file(root_.file("threshold")), std::to_string(max_));
    EXPECT_EQ(hooks(), before + 1);
    {
        std::lock_guard<std::mutex> guard(g_handler_mutex);
        EXPECT_NE(g_handler, nullptr);
    }
    // Stopping must undo both bindings, or the populator and the delegater would keep calling into
    // a service that has gone.
    pupnp_stop(&handle_);
    EXPECT_EQ(hooks(), before);
    std::lock_guard<std::mutex> guard(g_handler_mutex);
    EXPECT_EQ(g_handler, nullptr);
}

TEST_F(remover_http, AnIncomingStartThroughTheDelegaterDeletesWhatMayGo) {
    // A threshold as large as the file system: there is never room enough, so every
    // recording that may go goes, and the real free-space reading is the only one used.
    ASSERT_TRUE(write_file(root_.file("ratio"), "100\n"));
    // max_ is a fifth of the file system cut to whole bytes, so five times max_ does not exceed
    // the full size that a ratio of 100 allows, and the start does not lower it. With a total of
    // 1000007 it is 200001 * 5 = 1000005.
    ASSERT_TRUE(write_file(root_.file("threshold"), std::to_string(max_ * 5) + "\n"));
    for (const char *name : {"a", "b", "p", "s"}) {
        ASSERT_TRUE(write_file(upload_ + name + ".dtcp", std::string(8192, 'x')));
    }
    // The third value is the info field, where the bit of value 2 protects a recording. That makes
    // p the protected one, while s, a and b all have 0 and differ only by the events below.
    db_.rows = {{"p", upload_ + "p.dtcp", 2, true},
                {"s", upload_ + "s.dtcp", 0, true},
                {"a", upload_ + "a.dtcp", 0, true},
                {"b", upload_ + "b.dtcp", 0, true}};
    ASSERT_TRUE(start_device());
    // Availability off: nothing goes.
    ASSERT_EQ(post("/settings/availability/set", "availability=false").status, 200);
    event(4, 1, 4096);
    EXPECT_TRUE(pu_testing::file_exists(upload_ + "a.dtcp"));
    ASSERT_EQ(post("/settings/availability/set", "availability=true").status, 200);
    // Names s in an event before the one that makes room. The recording s is then kept although
    // its row looks like those of a and b.
    event(1, 1, 0, "s");
    event(2, 1, 4096);
    // There is no waiting here: the handler has to have deleted the files by the time event()
    // returns.
    EXPECT_FALSE(pu_testing::file_exists(upload_ + "a.dtcp"));
    EXPECT_FALSE(pu_testing::file_exists(upload_ + "b.dtcp"));
    EXPECT_TRUE(pu_testing::file_exists(upload_ + "p.dtcp"));
    EXPECT_TRUE(pu_testing::file_exists(upload_ + "s.dtcp"));
}

TEST_F(remover_http, SettingsPathsAnswerInTheirLayoutsAndCodes) {
    ASSERT_TRUE(start_device());
    auto a = request("/settings/availability/get");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"availability\":true}");
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin"));
    // Any prefix before the path's end is served.
    EXPECT_EQ(request("/more/settings/availability/get").status, 200);

    struct set_case {
        std::string body;
        int status;
        const char *file;  // the availability file afterwards
    };
    // The rows run in this order against one device, and each starts from the file the previous
    // one left. The refused values and the unchanged one keep the fixture's newline; the first
    // real change writes "no" without it.
    const set_case sets[] = {
        {"availability=1", 400, "yes\n"},    {"other=true", 400, "yes\n"},
        {"availability=TRUE", 200, "yes\n"},  // the current value: not rewritten
        {"availability=False", 200, "no"},   {"availability=true", 200, "yes"},
    };
    for (const set_case &c : sets) {
        EXPECT_EQ(post("/settings/availability/set", c.body).status, c.status) << c.body;
        EXPECT_EQ(read_file(root_.file("availability")), c.file) << c.body;
    }
    // In the query as well as in the body.
    EXPECT_EQ(request("/settings/availability/set?availability=false", "-X POST").status, 200);
    EXPECT_EQ(request("/settings/availability/get").body, "{\"availability\":false}");

    auto t = request("/settings/freeSpaceThreshold/get");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, "{\"freeSpaceThreshold\":1000,\"maxFreeSpaceThreshold\":" +
                          std::to_string(max_) + "}");
    struct threshold_case {
        std::string value;
        int status;
        std::string file;
    };
    // Also a sequence. The maximum itself is accepted and one byte more gets 480, while text that
    // is not a plain unsigned number gets 400. A refused value leaves the file as it was, and the
    // final 0 is what the HEAD request below reports.
    const threshold_case thresholds[] = {
        {std::to_string(max_ + 1), 480, "1000\n"},
        {"12x", 400, "1000\n"},
        {"-5", 400, "1000\n"},
        {std::to_string(max_), 200, std::to_string(max_)},
        {"0", 200, "0"},
    };
    for (const threshold_case &c : thresholds) {
        EXPECT_EQ(post("/settings/freeSpaceThreshold/set", "freeSpaceThreshold=" + c.value).status,
                  c.status)
            << c.value;
        EXPECT_EQ(read_file(root_.file("threshold")), c.file) << c.value;
    }
    EXPECT_EQ(request("/settings/nothing/get").status, 404);
    // HEAD: the headers with the length, no body.
    auto head = request("/settings/freeSpaceThreshold/get", "-I");
    EXPECT_EQ(head.status, 200);
    // The length is that of the body a GET would give at this point, with the threshold 0 set by
    // the last case above.
    EXPECT_EQ(head.header("Content-Length"),
              std::to_string(std::string("{\"freeSpaceThreshold\":0,\"maxFreeSpaceThreshold\":" +
                                         std::to_string(max_) + "}")
                                 .size()));
    // curl -I writes the header block where the body would go: no JSON follows it.
    EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
}

TEST_F(remover_http, ChangingPathsTakeOnlyPostAndTheBoxsOwnOrigin) {
    // Info 0 means that the protect bit is clear, so an accepted change would show as 2.
    db_.rows = {{"v", upload_ + "v.dtcp", 0, true}};
    ASSERT_TRUE(start_device());
    const std::string foreign = " -H 'Origin: http://evil.example'";
    struct policy_case {
        std::string path;
        std::string body;
        std::string arguments;
        int status;
    };
    // The first three rows have no body and go out as GET with the arguments in the query, which
    // gives 405. The last three are proper POSTs that fail only because of their Origin, which
    // gives 403.
    const policy_case cases[] = {
        {"/settings/availability/set?availability=false", "", "", 405},
        {"/settings/freeSpaceThreshold/set?freeSpaceThreshold=5", "", "", 405},
        {"/items/removeProtect/set?objectIds=v&protectFlag=1", "", "", 405},
        {"/settings/availability/set", "availability=false", foreign, 403},
        {"/settings/freeSpaceThreshold/set", "freeSpaceThreshold=5", foreign, 403},
        {"/items/removeProtect/set", "objectIds=v&protectFlag=1", foreign, 403},
    };
    for (const policy_case &c : cases) {
        auto a = c.body.empty() ? request(c.path, c.arguments) : post(c.path, c.body, c.arguments);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << c.path;
    }
    // The newline is still there, so the files were not written at all, not even with the same
    // value.
    EXPECT_EQ(read_file(root_.file("availability")), "yes\n");
    EXPECT_EQ(read_file(root_.file("threshold")), "1000\n");
    EXPECT_EQ(db_.rows[0].info, 0u);
    // The reads answer any origin, without echoing a foreign one.
    auto read = request("/settings/availability/get", foreign);
    EXPECT_EQ(read.status, 200);
    EXPECT_FALSE(read.has_header("Access-Control-Allow-Origin"));
    // The box's own origin is echoed with Vary.
    auto own =
        post("/settings/availability/set", "availability=false", " -H 'Origin: " + origin() + "'");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.header("Access-Control-Allow-Origin"), origin());
    EXPECT_EQ(own.header("Vary"), "Origin");
    EXPECT_EQ(request("/settings/availability/get", "-X OPTIONS").status, 204);
}

TEST_F(remover_http, RemoveProtectFlagsAreReadInTheRequestsOrder) {
    // The rows are stored in a different order from the one requested, so an answer in database
    // order would fail. The flag follows the bit of value 2: set in 2 and in 7 (4+2+1), clear in
    // 1. An id without a row counts as unprotected.
    db_.rows = {{"b", "", 2, true}, {"a\"q\\", "", 1, true}, {"c", "", 7, true}};
    ASSERT_TRUE(start_device());
    auto a = request("/items/removeProtect/get?objectIds=c,a\"q\\\\,b,unknown");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body,
              "{\"protectFlags\":[\n"
              "{\"objectId\":\"c\",\"protectFlag\":true}\n"
              ",{\"objectId\":\"a\\\"q\\\\\",\"protectFlag\":false}\n"
              ",{\"objectId\":\"b\",\"protectFlag\":true}\n"
              ",{\"objectId\":\"unknown\",\"protectFlag\":false}\n"
              "]}\n");
    rapidjson::Document d;
    d.Parse(a.body.c_str());
    EXPECT_FALSE(d.HasParseError());
    // An empty list is a valid request with an empty answer, whereas a missing objectIds is an
    // error.
    EXPECT_EQ(request("/items/removeProtect/get?objectIds=").body, "{\"protectFlags\":[\n]}\n");
    EXPECT_EQ(request("/items/removeProtect/get?other=1").status, 400);
    std::string many = "objectIds=";
    // Counts from 0 up to and including 1000, which makes 1001 ids.
    for (int i = 0; i <= 1000; ++i) many += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(post("/items/removeProtect/get", many).status, 400);
}

TEST_F(remover_http, RemoveProtectSetChangesTheDatabaseAndTheContainersAndNamesFailures) {
    const std::string good = upload_ + "good.dtcp";
    const std::string bare = upload_ + "bare.dtcp";
    ASSERT_TRUE(make_container(
        good,
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item id=\"g\" "
        "parentID=\"0\" restricted=\"1\"><pemra:info>5</pemra:info></item></DIDL-Lite>"));
    // No pemra namespace and no info yet.
    ASSERT_TRUE(make_container(bare,
                               "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
                               "<item id=\"n\" parentID=\"0\" restricted=\"1\"/></DIDL-Lite>"));
    ASSERT_TRUE(write_file(upload_ + "broken.dtcp", "not a container"));
    // The last two rows differ in kind: x names a file that is no container, so its rewrite fails,
    // while nofile has no path and therefore nothing to rewrite, which is not a failure.
    db_.rows = {{"g", good, 5, true},
                {"n", bare, 0, true},
                {"x", upload_ + "broken.dtcp", 0, true},
                {"nofile", "", 0, true}};
    ASSERT_TRUE(start_device());

    // A flag that cannot be read refuses the whole request; the values checked further down start
    // from the untouched 5 and 0.
    EXPECT_EQ(post("/items/removeProtect/set", "objectIds=g,n&protectFlag=maybe").status, 400);
    auto set = post("/items/removeProtect/set", "objectIds=g,n,nofile&protectFlag=1");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "");
    // Only the protect bit is added: 5 (4+1) becomes 7, and 0 becomes 2. The other bits belong to
    // other uses and have to survive.
    EXPECT_EQ(db_.rows[0].info, 7u);
    EXPECT_EQ(db_.rows[1].info, 2u);
    EXPECT_NE(container_didl(good).find(">7</pemra:info>"), std::string::npos)
        << container_didl(good);
    // This container had neither the pemra namespace nor an info element, so both had to be added.
    EXPECT_NE(container_didl(bare).find(">2</pemra:info>"), std::string::npos)
        << container_didl(bare);
    EXPECT_EQ(request("/items/removeProtect/get?objectIds=g,n").body,
              "{\"protectFlags\":[\n{\"objectId\":\"g\",\"protectFlag\":true}\n"
              ",{\"objectId\":\"n\",\"protectFlag\":true}\n]}\n");

    // The failing x stands between two good ids: the reply is 500 and names x alone, yet g before
    // it and n after it are still changed.
    auto clear = post("/items/removeProtect/set", "objectIds=g,x,n&protectFlag=false");
    EXPECT_EQ(clear.status, 500);
    EXPECT_EQ(clear.body, "{\"failedObjectIds\":[\"x\"]}");
    EXPECT_EQ(db_.rows[0].info, 5u);
    EXPECT_EQ(db_.rows[2].info, 0u);
    EXPECT_NE(container_didl(good).find(">5</pemra:info>"), std::string::npos);
    // Clearing leaves the element in place with the value 0 instead of removing it.
    EXPECT_NE(container_didl(bare).find(">0</pemra:info>"), std::string::npos);

    // A database that refuses the change: 500 and no container is touched.
    db_.fail_set = true;
    // The database has to be changed before the container. In the other order the file would
    // already say 7 while the database still said 5.
    EXPECT_EQ(post("/items/removeProtect/set", "objectIds=g&protectFlag=1").status, 500);
    EXPECT_NE(container_didl(good).find(">5</pemra:info>"), std::string::npos);
}

TEST_F(remover_http, ASeventeenthRequestAtOnceGets503) {
    db_.rows = {{"a", "", 0, true}};
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    // Holds each flag request inside the database lookup. Waiting releases the mutex, so the next
    // request can enter and be counted. The hook refers to locals of this test, so no flag request
    // may still be running when the test body ends.
    db_.before_infos = [&] {
        std::unique_lock<std::mutex> lock(m);
        ++held;
        cv.notify_all();
        // Bounded: the test releases them, and a lost release ends after 20 s.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    ASSERT_TRUE(start_device());
    std::vector<std::thread> clients;
    // Atomic because 16 client threads count in it.
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            if (request("/items/removeProtect/get?objectIds=a").status == 200) ++ok;
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return held == 16; });
        // Deliberately not an assertion that leaves the test: returning with threads not yet
        // joined would end the process through std::terminate.
        EXPECT_EQ(held, 16);
    }
    // Asks for a different path from the held ones, which shows that the limit counts the requests
    // of all paths together.
    EXPECT_EQ(request("/settings/availability/get").status, 503);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    // Joining first makes the count of successes final before it is compared.
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(ok.load(), 16);
    // The finished requests have given their places back, so a new one is served again.
    EXPECT_EQ(request("/settings/availability/get").status, 200);
}

// From another host of the LAN the three changing paths work by POST, as from the box itself,
// and are refused by GET and with a foreign Origin, changing nothing; the reads are served.
TEST_F(remover_http, APeerOnTheLanChangesByPostOnly) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    db_.rows = {{"v", "", 0, true}};
    // The device runs on side a and curl on side b. Failures are gathered as text, which is the
    // return value and is checked once at the end.
    const std::string result = net.a.in_child(
        [&]() -> std::string {
            if (!start_device(net.link.ip4_a.c_str())) return "the stack does not start";
            std::string failures;
            // Status code and Access-Control-Allow-Origin of one curl run on the peer.
            auto peer = [&](const std::string &arguments, const std::string &path) {
                // The body is thrown away and -D - prints the headers, so the output begins with
                // the status line.
                return net.b.run("curl -s --max-time 15 -o /dev/null -D - " + arguments + " '" +
                                 url(path) + "'");
            };
            auto expect = [&](const std::string &arguments, const std::string &path,
                              const std::string &status, bool allow_origin) {
                const std::string head = peer(arguments, path);
                // Twelve characters cover "HTTP/1.1 " (9) and the three digits of the status.
                if (head.compare(0, 12, "HTTP/1.1 " + status) != 0 ||
                    (head.find("Access-Control-Allow-Origin") != std::string::npos) !=
                        allow_origin) {
                    failures += arguments + " " + path + ": " + head + "\n";
                }
            };
            const std::string foreign = "-H 'Origin: http://evil.example' ";
            // Each entry is a path and its arguments, kept apart so that the same pair can be sent
            // in the query by GET or as the body of a POST.
            const std::string posts[][2] = {
                {"/settings/availability/set", "availability=false"},
                {"/settings/freeSpaceThreshold/set", "freeSpaceThreshold=5"},
                {"/items/removeProtect/set", "objectIds=v&protectFlag=1"},
            };
            for (const auto &p : posts) {
                expect("", p[0] + "?" + p[1], "405", false);
                expect(foreign + "--data-raw '" + p[1] + "'", p[0], "403", false);
            }
            // Checked before the accepted changes below, which would hide a change made by a
            // refused request.
            if (read_file(root_.file("availability")) != "yes\n") failures += "availability\n";
            if (read_file(root_.file("threshold")) != "1000\n") failures += "threshold\n";
            if (db_.rows[0].info != 0) failures += "flag\n";
            expect("", "/settings/availability/get", "200", false);
            expect("", "/settings/freeSpaceThreshold/get", "200", false);
            expect("", "/items/removeProtect/get?objectIds=v", "200", false);
            // A POST without any Origin passes the web policy and reaches the check of the value,
            // hence 480 and not 403.
            expect("--data-raw 'freeSpaceThreshold=" + std::to_string(max_ + 1) + "'",
                   "/settings/freeSpaceThreshold/set", "480", false);
            for (const auto &p : posts) {
                expect("-H 'Origin: " + origin() + "' --data-raw '" + p[1] + "'", p[0], "200",
                       true);
            }
            // Now all three changes have arrived, and the flag is 2 because it started from 0.
            if (read_file(root_.file("availability")) != "no") failures += "availability set\n";
            if (read_file(root_.file("threshold")) != "5") failures += "threshold set\n";
            if (db_.rows[0].info != 2) failures += "flag set\n";
            return failures;
        },
        120000);
    EXPECT_EQ(result, "");
}

// Calls the rewrite directly on texts, so it needs neither the fixture nor a running device.
TEST(ArsProtect, TheRewriteSetsAndClearsBitTwoAndKeepsTheRest) {
    struct rewrite_case {
        std::string didl;
        bool set;
        bool ok;
        const char *info;
    };
    const std::string ns =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
    // Has no pemra namespace, so the rewrite must declare it before it can add an info element.
    const std::string bare = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
    // With the bit of value 2, 9 (8+1) becomes 11 and back. The row with 4294967295 shows that the
    // full unsigned 32-bit range is handled: less 2 it is 4294967293. An info that is no number, a
    // text without an item and broken XML are refused.
    const rewrite_case cases[] = {
        {ns + "<item id=\"1\"><pemra:info>9</pemra:info></item></DIDL-Lite>", true, true, ">11<"},
        {ns + "<item id=\"1\"><pemra:info>11</pemra:info></item></DIDL-Lite>", false, true, ">9<"},
        {ns + "<item id=\"1\"><pemra:info>4294967295</pemra:info></item></DIDL-Lite>", false, true,
         ">4294967293<"},
        {bare + "<item id=\"1\"/></DIDL-Lite>", true, true, ">2<"},
        {bare + "<item id=\"1\"/></DIDL-Lite>", false, true, ">0<"},
        {bare + "<container id=\"c\"/><item id=\"1\"/></DIDL-Lite>", true, true, ">2<"},
        {ns + "<item id=\"1\"><pemra:info>two</pemra:info></item></DIDL-Lite>", true, false, ""},
        {bare + "<container id=\"c\"/></DIDL-Lite>", true, false, ""},
        {"<DIDL-Lite", true, false, ""},
        // A declaration that is no declaration to a namespace-aware reader: the flag written
        // would not read back, so nothing is written.
        {"<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:pemra:s=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item "
         "restricted=\"1\"/></DIDL-Lite>",
         true, false, ""},
    };
    for (const rewrite_case &c : cases) {
        // Filled beforehand so that a refused rewrite can be seen to leave its output alone.
        std::string out = "untouched";
        EXPECT_EQ(ars_protect_rewrite(c.didl, c.set, &out), c.ok) << c.didl;
        if (!c.ok) {
            EXPECT_EQ(out, "untouched");
            continue;
        }
        EXPECT_NE(out.find(c.info), std::string::npos) << out;
        std::string again;
        // Applying the same change again must give the identical text, so a namespace or info
        // element added the first time is found and not added twice.
        EXPECT_TRUE(ars_protect_rewrite(out, c.set, &again)) << out;
        EXPECT_EQ(again, out);
    }
}

}  // namespace
