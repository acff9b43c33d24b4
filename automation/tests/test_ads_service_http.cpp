// The automatic downloader as the stack runs it, in a namespace of its own (its start searches
// the network for media servers): the start and stop steps, a start that fails and is undone,
// and the JSON paths through curl from a LAN peer and from the box, with the exact reply
// layouts, the status codes and the web policy; the source and destination paths against the
// scripted recorder, which also stands in for the own server where a test points it there.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "automation/ads_http.h"
#include "automation/ads_service.h"
#include "automation/rms_service.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_recorder.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/services/dmspu_upnp.h"
#include "server/tests/media_server_test_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_svcmgr.h"

namespace {

constexpr const char *kUdn = "uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// document_service writes this type into the description and instance() searches with it, so both
// have to use the same constant. The two document services on the device share it and differ in
// their service id.
constexpr const char *kDocumentType = "urn:schemas-harlok-com:service:document:1";
const std::string kSettings = PU_TEST_SOURCE_DIR "/../../conf/settings/ads_settings.xml";

// A load of 0 lies below both load thresholds of the configuration, so the load of the machine
// that runs the tests has no part in the results.
pu_bool load_zero(void *, double *out) {
    *out = 0.0;
    return true;
}
pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}
pu_bool no_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                pupnp_dvc_service_http_request *) {
    return false;
}
// The ResourceMonitor's stand-in: an idle box.
pupnp_function rms_stand_in(const char *name) {
    // Held as a std::string so that == compares the text; two const char pointers would be
    // compared by address.
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(free_nothing);
    if (n == pupnp_dvc_service_interface_name_http()) return f(no_http);
    if (n == rms_interface_name_get_load_average()) return f(load_zero);
    // Null says that the function is not provided, in the same way as the real query interface
    // answers a name outside its table.
    return nullptr;
}

// The own ContentDirectory's stand-in: one record destination on a scratch folder.
std::string g_record_dir;
// Destinations after the first: id, name, directory, container id (empty: the entity's own).
struct extra_destination {
    std::string id, name, dir, container;
};
std::vector<extra_destination> g_extra_destinations;
bool g_destinations_fail = false;
// Builds the list anew on each call: first the destination on g_record_dir, then the extra ones in
// order. That order is the order in which the storage list is expected. A false tells the service
// that the destinations could not be read.
pu_bool current_destinations(pupnp_dvc_service_instance *, pu_array *array) {
    if (g_destinations_fail) return false;
    hdrl_record_destination d{};
    if (!hdrl_record_destination_init(&d, "1", "HDD", g_record_dir.c_str(), g_record_dir.c_str(),
                                      nullptr, nullptr, 1)) {
        return false;
    }
    if (!pu_array_catn(array, &d, 1)) return false;
    for (const extra_destination &e : g_extra_destinations) {
        hdrl_record_destination x{};
        // The chain stops at the first step that fails. A container id is set only if the test
        // gave one; an entry without it makes the service search for the folder by its directory.
        if (!hdrl_record_destination_init(&x, e.id.c_str(), e.name.c_str(), e.dir.c_str(),
                                          e.dir.c_str(), nullptr, nullptr, 1) ||
            (!e.container.empty() &&
             !hdrl_record_destination_set_container_id(&x, e.container.c_str())) ||
            !pu_array_catn(array, &x, 1)) {
            return false;
        }
    }
    return true;
}
void free_destinations(pupnp_dvc_service_instance *, pu_array *array) {
    hdrl_record_destination_array_free_object(array);
}
pupnp_function entity(const char *name) {
    const std::string n = name;
    if (n == hdrl_entity_interface_name_get_current_record_destination_array()) {
        return reinterpret_cast<pupnp_function>(current_destinations);
    }
    if (n == hdrl_entity_interface_name_record_destination_array_free_object()) {
        return reinterpret_cast<pupnp_function>(free_destinations);
    }
    return nullptr;
}
// Answers whatever component is asked for with the same instance and the entity table, which leads
// the caller on to current_destinations and free_destinations.
pu_bool cds_get_component(pupnp_dvc_service_instance *instance, const char *,
                          pupnp_query_interface *qi, pupnp_dvc_service_instance **component) {
    *qi = entity;
    *component = instance;
    return true;
}
// False makes an action fail. The own server is present on the device then but cannot be browsed,
// which the test of an unreadable destination relies on.
pu_bool no_action(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                  pupnp_dvc_service_upnp_control_request *) {
    return false;
}
pu_bool no_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}
pupnp_function cds_stand_in(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_get_component2()) return f(cds_get_component);
    if (n == pupnp_dvc_service_interface_name_upnp_action()) return f(no_action);
    if (n == pupnp_dvc_service_interface_name_upnp_query()) return f(no_action);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return f(no_subscription);
    }
    return rms_stand_in(name);
}

// The value goes into the XML as it is, so it must not contain characters such as & or <; the
// paths and numbers given here have none.
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

std::string document_service(const std::string &id, const std::string &url,
                             const std::string &params) {
    // Without parameters the whole X_paramList element is left out and not written empty; the
    // ResourceMonitor entry is made this way.
    return std::string("<pemra:X_service><pemra:X_serviceType>") + kDocumentType +
           "</pemra:X_serviceType><pemra:X_serviceId>" + id + "</pemra:X_serviceId><pemra:X_url>" +
           url + "</pemra:X_url>" +
           (params.empty() ? "" : "<pemra:X_paramList>" + params + "</pemra:X_paramList>") +
           "</pemra:X_service>";
}

// A status of 0 means that no HTTP answer came: curl then prints 000, which atoi turns into 0.
struct answer {
    int status = 0;
    std::string headers;
    std::string body;
};

// Runs the device in host a of a pair of network namespaces and talks to it from host b, or from a
// itself. A test first sets the members that shape the device, then calls start_device, then sends
// requests with post and curl and checks the stored rows with q. The tables are seeded with source
// 50 and its tasks 5 and 6, so a refused addition leaves a count of 2.
class AdsServiceHttp : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // If the body does not run in this process, no namespaces are made. net_ stays null then,
        // and TearDown takes that as its sign to do nothing.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        db_path_ = dir_.file("ads.db");
        ASSERT_TRUE(ads_testing::make_database(db_path_));
        // The tasks exist before the service is constructed. Their source is known to the database
        // but has not joined, which some tests use to tell stored sources from present ones.
        ads_testing::sql(db_path_,
                         "INSERT INTO source VALUES (50, 'uuid:rec', 'rec', 'Recorder', 3);"
                         "INSERT INTO task (id, src_id, src_container) VALUES (5, 50, 'c1');"
                         "INSERT INTO task (id, src_id, src_container) VALUES (6, 50, 'c2');");
    }
    void TearDown() override {
        // inited_ is true once pupnp_init has succeeded, even if a later step of start_device
        // failed. A half-started stack is thus still stopped and freed, and one that was not
        // initialised is left alone.
        if (!net_ || !inited_) return;
        // A thread belongs to one network namespace, so the stack is stopped and freed on a thread
        // in host a, where it was started.
        net_->a.in_thread([&] {
            pupnp_stop(&handle_);
            pupnp_free(&handle_);
        });
    }

    bool start_device() {
        // The static's initialiser runs once in a process, so the parts are installed a single
        // time however many tests start a device.
        static const bool installed = [] {
            pupnp_http_install();
            pupnp_ssdp_part_install();
            pupnp_ssdp_cp_install();
            pupnp_gena_cp_install();
            return true;
        }();
        (void)installed;
        const std::string cds =
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml"
            "</SCPDURL><controlURL>/cds/control</controlURL><eventSubURL>/cds/event"
            "</eventSubURL></service>";
        // The ContentDirectory appears in the description only on request. Whether it is
        // registered further down depends on the same flag, so the description and the registered
        // services agree.
        const std::string services =
            (with_cds_ ? cds : "") + document_service(RMS_SERVICE_ID, "/rms/", "") +
            document_service(
                ADS_SERVICE_ID, "/json/ads/",
                param("db_path", db_path_) + param("setting_path", settings_) + extra_params_);
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        // Static, so that the tables outlive this call: the stack goes on running after
        // start_device has returned.
        static const pupnp_dvc_service_interface rms = {RMS_SERVICE_ID, rms_stand_in};
        static const pupnp_dvc_service_interface cds_service = {
            "urn:upnp-org:serviceId:ContentDirectory", cds_stand_in};
        static const pupnp_dvc_service_interface ads = {ADS_SERVICE_ID,
                                                        ads_service_query_interface};
        bool ok = false;
        // Sockets are opened in the namespace of the calling thread, so everything from init to
        // start runs in host a.
        net_->a.in_thread([&] {
            inited_ = pupnp_init(&handle_, 0, 0);
            // The steps depend on each other and stop at the first failure: the description is
            // loaded before services are registered for it, all are registered before the start,
            // and the port is asked for once the server runs. inited_ is assigned apart from ok so
            // that TearDown knows of a start that broke off.
            ok = inited_ &&
                 pupnp_set_http_listen_address(&handle_, net_->link.ip4_a.c_str(), nullptr) &&
                 pupnp_dvc_enable_http_server(&handle_, true) &&
                 pupnp_enable_ssdp_listener(&handle_, true) &&
                 pupnp_enable_ssdp_search(&handle_, true) && pupnp_enable_gena_cp(&handle_, true) &&
                 pupnp_dvc_setup(&handle_, conf.c_str()) &&
                 pupnp_dvc_register_service(&handle_, &rms) &&
                 (!with_cds_ || pupnp_dvc_register_service(&handle_, &cds_service)) &&
                 pupnp_dvc_register_service(&handle_, &ads) && pupnp_start(&handle_) &&
                 pupnp_get_http_port(&handle_, &port_);
        });
        return ok;
    }

    // Looks the entry up by type and id on each call and gives null if the description has none.
    // The start test calls the service's own start and stop on this instance.
    pupnp_dvc_service_instance *instance() {
        pupnp_dvc_service *entry = nullptr;
        if (!dmspu_upnp_find_service_by_type(&handle_, kDocumentType, ADS_SERVICE_ID, &entry) ||
            entry == nullptr) {
            return nullptr;
        }
        return &entry->instance;
    }
    // Follows the path the service's own functions take, from private_data to the json_state and
    // to its accessor. Each step is checked, so a device whose service was not initialised gives
    // null and not a crash.
    pemra::dmsp::ads::service *object() {
        pupnp_dvc_service_instance *i = instance();
        auto *state = i != nullptr ? static_cast<json_state *>(i->private_data) : nullptr;
        return state != nullptr ? static_cast<pemra::dmsp::ads::service *>(state->accessor)
                                : nullptr;
    }

    std::string url(const std::string &path) const {
        return "http://" + net_->link.ip4_a + ":" + std::to_string(port_) + "/json/ads" + path;
    }

    // curl from the LAN peer (host b) or from the box itself (host a).
    answer curl(const std::string &path, const std::string &arguments, bool from_box = false) {
        // Headers and body go to files so that the status can be read from curl's output alone.
        // The file names are the same for each call, so calls that run side by side may use the
        // returned status but not the headers or the body.
        const std::string head = dir_.file("head"), body = dir_.file("body");
        // The caller's arguments come after the defaults, and curl takes the last value of a
        // repeated option: "-m 120" among them replaces the limit of 20 seconds.
        const std::string cmd = "curl -s -m 20 -D " + pu_testing::shell_quote(head) + " -o " +
                                pu_testing::shell_quote(body) + " -w '%{http_code}' " + arguments +
                                " " + pu_testing::shell_quote(url(path));
        answer a;
        int status = -1;
        const std::string code = (from_box ? net_->a : net_->b).run(cmd, &status);
        a.status = atoi(code.c_str());
        a.headers = pu_testing::read_file(head);
        a.body = pu_testing::read_file(body);
        // Removed after reading, so that a later request that gets no body does not appear to have
        // the body of this one.
        pu_testing::run_command(
            "rm -f " + pu_testing::shell_quote(head) + " " + pu_testing::shell_quote(body),
            &status);
        return a;
    }
    answer post(const std::string &path, const std::string &body, const std::string &extra = "") {
        // With --data-raw curl sends a POST with form encoding and does not take a leading @ as a
        // file name. An empty body is still a POST.
        return curl(path, "--data-raw " + pu_testing::shell_quote(body) + " " + extra);
    }
    // Goes to the database file directly and not through the service. It serves to check what was
    // stored and to change rows behind the running service.
    std::string q(const std::string &text) { return ads_testing::sql(db_path_, text); }

    // Announces the scripted recorder and waits until the service lists it as joined.
    bool join(ads_testing::recorder &rec) {
        // The device answers on the network in its own time, so the announcement alone proves
        // nothing; the wait below ends when the service has read the description and entered the
        // device, or after 15 seconds.
        rec.command("{\"ssdp\": \"alive\", \"udn\": \"" + std::string(ads_testing::kRecorderUdn) +
                    "\", \"type\": \"" + ads_testing::kServer1 + "\", \"location\": \"" +
                    rec.base() + "/desc.xml\"}");
        pemra::dmsp::ads::service *s = object();
        return s != nullptr && ads_testing::wait_until(
                                   [&] {
                                       // The service's threads work on joined_udns while the test
                                       // looks at it, so each look takes the mutex and gives it
                                       // back before the next wait.
                                       pu_mutex_guard g(s->sources->mutex());
                                       return s->joined_udns.count(ads_testing::kRecorderUdn) == 1;
                                   },
                                   15);
    }
    // The recorder's log lines after the first skip bytes that begin with prefix.
    static std::vector<std::string> lines(const std::string &log, size_t skip,
                                          const std::string &prefix) {
        std::vector<std::string> out;
        // Starting at the log's earlier length leaves out the lines of previous requests. For a
        // caller this means: take output().size() first, then send the request.
        size_t at = skip;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            // A last line without a newline is taken up to the end of the log; at then becomes
            // size() + 1 and the loop ends.
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line.substr(prefix.size()));
            at = end + 1;
        }
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    std::string db_path_;
    // This member, settings_ and with_cds_ are read by start_device, so a test has to set them
    // before that call; later changes have no effect on the running device.
    std::string extra_params_;
    std::string settings_ = kSettings;
    bool with_cds_ = false;
    pupnp handle_{};
    bool inited_ = false;
    uint16_t port_ = 0;
};

bool parses(const std::string &body) {
    rapidjson::Document d;
    // Parsed with its length, so a zero byte in the body would be seen and not taken as the end of
    // the text.
    d.Parse(body.data(), body.size());
    return !d.HasParseError();
}

TEST_F(AdsServiceHttp, StartsStopsAgainAndUndoesAFailedStart) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    pupnp_dvc_service_instance *i = instance();
    ASSERT_NE(i, nullptr);
    pemra::dmsp::ads::service *s = object();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->running());
    // Start registers one listener for created tasks. The count goes back to 0 at each stop, so
    // repeated starts must not pile up.
    EXPECT_EQ(s->task_listeners.size(), 1u);
    // No TransferTool and no scheduled-recording service on this device.
    EXPECT_TRUE(s->transfer_tool.searched);
    EXPECT_FALSE(s->transfer_tool.found);
    EXPECT_TRUE(s->scheduled_recordings.searched);
    EXPECT_FALSE(s->scheduled_recordings.found);
    for (int round = 0; round < 3; ++round) {
        net_->a.in_thread([&] {
            EXPECT_TRUE(ads_service_stop(i));
            EXPECT_FALSE(s->running());
            EXPECT_EQ(s->task_listeners.size(), 0u);
            // Stop forgets what the search for other services gave, so that the next start
            // searches again and does not trust an old address.
            EXPECT_FALSE(s->scheduled_recordings.searched);
            EXPECT_TRUE(ads_service_start(i)) << round;
        });
        EXPECT_TRUE(s->running());
    }
    EXPECT_EQ(post("/filter/list", "").status, 200);
    // The numbers are the steps at which the start is told to fail. Whatever was set up before the
    // step has to be undone: listeners, search results and the reservations' work are looked at
    // after each.
    const uint32_t failing[] = {5, 6, 7, 9};
    for (uint32_t step : failing) {
        net_->a.in_thread([&] {
            // In the first round this stops a running service; in the later ones the start before
            // it has failed, so stop also has to bear being called on a service that is not
            // running. Its result is not checked for that reason.
            ads_service_stop(i);
            s->fail_start_step = step;
            EXPECT_FALSE(ads_service_start(i)) << step;
        });
        EXPECT_FALSE(s->running()) << step;
        EXPECT_EQ(s->task_listeners.size(), 0u) << step;
        EXPECT_FALSE(s->transfer_tool.searched) << step;
        EXPECT_FALSE(s->reservations->busy()) << step;
        // A closed service answers no path.
        EXPECT_EQ(curl("/filter/list", "").status, 503) << step;
    }
    // Zero switches the forced failure off. The same object must start and answer again after four
    // failed starts, which shows that none of them left anything behind.
    s->fail_start_step = 0;
    net_->a.in_thread([&] { EXPECT_TRUE(ads_service_start(i)); });
    EXPECT_TRUE(s->running());
    EXPECT_EQ(curl("/filter/list", "").status, 200);
}

TEST_F(AdsServiceHttp, FilterAndConditionPathsAnswerWithTheirCodesAndLayouts) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    // An empty store: the list opens and closes on its own lines.
    answer a = post("/filter/list", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"filters\":[\n]}");
    EXPECT_NE(a.headers.find("application/json"), std::string::npos);
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin"), std::string::npos);

    // The order of the rows matters: the two additions that succeed create the filters which later
    // rows name as filterId=1. Rows above them change nothing, so an id that is missing there is
    // not yet an error of the table.
    const struct {
        const char *path;
        const char *body;
        int status;
        const char *reply;  // NULL: not compared
    } cases[] = {
        {"/filter/add", "combCond=and", 400, ""},
        {"/filter/add", "filterName=x", 400, ""},
        {"/filter/add", "filterName=x&combCond=xor", 499, ""},
        {"/filter/add", "filterName=x&combCond=and&taskIds=5,z", 488, ""},
        {"/filter/add", "filterName=x&combCond=and&taskIds=5,9", 488, ""},
        {"/filter/add", "filterName=a%22b%5Cc%0A%09d&combCond=AND&taskIds=5,6", 200, nullptr},
        {"/filter/add", "filterName=second&combCond=Or", 200, nullptr},
        {"/filter/del", "", 400, ""},
        {"/filter/del", "filterId=999", 479, ""},
        {"/filter/link", "filterId=999&taskId=5", 479, ""},
        {"/filter/link", "filterId=1&taskId=99", 488, ""},
        {"/filter/link", "filterId=1&taskId=x", 400, ""},
        {"/filter/unlink", "filterId=999&taskId=5", 479, ""},
        {"/filter/name/mod", "filterId=999&name=n", 479, ""},
        {"/filter/comb/mod", "filterId=999&combCond=and", 479, ""},
        {"/cond/add", "filterId=999&name=1&op=1&value=v", 479, ""},
        {"/cond/add", "filterId=1&name=0&op=1&value=v", 400, ""},
        {"/cond/add", "filterId=1&name=12&op=1&value=v", 400, ""},
        {"/cond/add", "filterId=1&name=1&op=13&value=v", 400, ""},
        {"/cond/add", "filterId=1&name=1&op=-1&value=v", 400, ""},
        {"/cond/add", "filterId=1&name=1&op=1", 400, ""},
        {"/cond/del", "condId=999", 495, ""},
        {"/cond/mod", "condId=999&name=1&op=1&value=v", 495, ""},
        {"/cond/list", "filterId=999", 479, ""},
        {"/cond/list", "", 400, ""},
        {"/filters/list", "", 404, ""},
        {"/filter/add", "broken", 400, ""},
    };
    for (const auto &tc : cases) {
        a = post(tc.path, tc.body);
        EXPECT_EQ(a.status, tc.status) << tc.path << " " << tc.body;
        // A refusal carries no JSON, so a brace anywhere in the body would mean that a list or an
        // object was written for a failed request.
        if (tc.reply != nullptr && tc.status != 200) {
            EXPECT_EQ(a.body.find('{'), std::string::npos) << tc.path << " " << tc.body;
        }
        if (tc.status == 200) {
            EXPECT_TRUE(parses(a.body)) << a.body;
        }
    }
    EXPECT_EQ(q("SELECT id, name, comb FROM filter ORDER BY id;").substr(0, 2), "1|");
    const std::string ids = q("SELECT id FROM filter ORDER BY id;");
    // The listing has the form "1\n2", three characters, so the ids are cut out at the positions 0
    // and 2. A third filter, or an id of two digits, would break this and is caught here.
    ASSERT_EQ(ids.size(), 3u) << ids;  // two ids of one digit
    const std::string first = ids.substr(0, 1), second = ids.substr(2, 1);
    // Ordered by rowid, which shows that the links were stored in the order of taskIds=5,6.
    EXPECT_EQ(q("SELECT task_id FROM task_filter WHERE filter_id = " + first + " ORDER BY rowid;"),
              "5\n6");

    a = post("/filter/list", "");
    EXPECT_EQ(a.status, 200);
    // The name arrived as a%22b%5Cc%0A%09d, is stored decoded as a quote, a backslash, a newline
    // and a tab between letters, and leaves escaped for JSON. The combination is shown in capitals
    // although "Or" was sent. Line breaks after each bracket are part of the layout and are
    // compared too.
    EXPECT_EQ(a.body, "{\"filters\":[\n{\"filterId\":" + first +
                          ",\"filterName\":\"a\\\"b\\\\c\\n\\td\",\"combCond\":\"AND\","
                          "\"condIds\":[\n],\"taskIds\":[\n5,6]}\n,{\"filterId\":" +
                          second +
                          ",\"filterName\":\"second\",\"combCond\":\"OR\",\"condIds\":[\n],"
                          "\"taskIds\":[\n]}\n]}");
    ASSERT_TRUE(parses(a.body));

    // Added to the second filter so that the first keeps its empty condition list. The quote has
    // to reach the table as a single character, not as %22 or escaped for JSON.
    a = post("/cond/add", "filterId=" + second + "&name=3&op=2&value=a%22b&value2=x");
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(parses(a.body)) << a.body;
    rapidjson::Document d;
    d.Parse(a.body.c_str());
    ASSERT_TRUE(d.HasMember("condId"));
    const std::string cond = std::to_string(d["condId"].GetUint());
    EXPECT_EQ(q("SELECT value FROM cond WHERE id = " + cond + ";"), "a\"b");
    a = post("/cond/list", "filterId=" + second);
    EXPECT_EQ(a.body, "{\"conds\":[\n{\"condId\":" + cond +
                          ",\"name\":3,\"op\":2,\"value\":\"a\\\"b\",\"value2\":\"x\"}\n]}");
    EXPECT_EQ(post("/cond/mod", "condId=" + cond + "&name=4&op=1&value=z").status, 200);
    // The change gave no value2, so the old "x" is gone and the last column is empty: a change
    // replaces the whole condition and does not merge it.
    EXPECT_EQ(q("SELECT name, op, value, value2 FROM cond WHERE id = " + cond + ";"), "4|1|z|");
    // A deleted condition leaves every filter; its row stays, so a second delete succeeds.
    EXPECT_EQ(post("/cond/del", "condId=" + cond).status, 200);
    EXPECT_EQ(post("/cond/list", "filterId=" + second).body, "{\"conds\":[\n]}");
    EXPECT_EQ(post("/cond/del", "condId=" + cond).status, 200);

    EXPECT_EQ(post("/filter/link", "filterId=" + second + "&taskId=5").status, 200);
    EXPECT_EQ(post("/filter/link", "filterId=" + second + "&taskId=5").status, 200);
    // Linking the same pair twice adds two rows, and one unlink takes both away, from 2 to 0. A
    // caller thus need not know how often a link was made.
    EXPECT_EQ(q("SELECT count(*) FROM task_filter WHERE filter_id = " + second + ";"), "2");
    EXPECT_EQ(post("/filter/unlink", "filterId=" + second + "&taskId=5").status, 200);
    EXPECT_EQ(q("SELECT count(*) FROM task_filter WHERE filter_id = " + second + ";"), "0");
    EXPECT_EQ(post("/filter/name/mod", "filterId=" + second + "&name=renamed").status, 200);
    EXPECT_EQ(post("/filter/comb/mod", "filterId=" + second + "&combCond=AND").status, 200);
    EXPECT_EQ(q("SELECT name, comb FROM filter WHERE id = " + second + ";"), "renamed|1");
    // The path is recognised by its end, so anything in front of /filter/del leads to the same
    // operation.
    EXPECT_EQ(post("/any/prefix/filter/del", "filterId=" + second).status, 200);
    EXPECT_EQ(q("SELECT count(*) FROM filter;"), "1");

    // A HEAD gets the status line and headers (curl writes them to its output) but no body.
    a = curl("/filter/list?x=1", "-I");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.headers.find("Content-Length: "), std::string::npos) << a.headers;
    EXPECT_EQ(a.body.find("{\"filters\""), std::string::npos) << a.body;
}

TEST_F(AdsServiceHttp, ChangingPathsKeepToPostAndTheBoxOrigin) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    // A GET of a changing path is refused and writes nothing.
    EXPECT_EQ(curl("/filter/add?filterName=x&combCond=and", "").status, 405);
    // An address other than the box's own, as a browser would send it for a page from elsewhere. A
    // changing path refuses it with 403 while a read path serves it without the allow header.
    const std::string foreign = "-H 'Origin: http://evil.example'";
    EXPECT_EQ(post("/filter/add", "filterName=x&combCond=and", foreign).status, 403);
    // One count for both refusals above: neither the GET nor the foreign POST may have written a
    // row before it was turned away.
    EXPECT_EQ(q("SELECT count(*) FROM filter;"), "0");
    // The read paths serve the LAN; a foreign Origin gets no allow header.
    answer a = curl("/filter/list", foreign);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin"), std::string::npos);
    // The box's own origin is echoed, and its POST writes.
    const std::string own = "http://" + net_->link.ip4_a + ":" + std::to_string(port_);
    // The Origin is made of scheme, address and port exactly as the device is reached, and it is
    // this text that comes back in the allow header.
    a = post("/filter/add", "filterName=x&combCond=and", "-H 'Origin: " + own + "'");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: " + own), std::string::npos)
        << a.headers;
    EXPECT_EQ(q("SELECT count(*) FROM filter;"), "1");
    // This is how a browser asks beforehand whether a request is allowed; it gets 204 even on a
    // path that takes no GET.
    EXPECT_EQ(curl("/filter/add", "-X OPTIONS").status, 204);
    EXPECT_EQ(curl("/filter/list", "", true).status, 200);
}

TEST_F(AdsServiceHttp, TaskItemAndSettingsPathsAnswerWithTheirCodesAndLayouts) {
    PU_NETNS_OWN_PROCESS();
    // Written before the device starts, so the service finds the rows at construction. None is in
    // state 2, the one that construction puts back to 1, so the states stay 1, 4, 8 and 1.
    q("INSERT INTO reservation (id, task_id, object_id, title, dc_date, state, error_code, "
      "next_res_start_time, last_state_changed_time, sync_start_time_in_registration, "
      "duration_msec) VALUES (20, 5, 'o1', 'one \"q\"', 100, 1, 0, 77, 0, 0, 1000), "
      "(21, 5, 'o2', 'two', 200, 4, 0, 0, 0, 0, 1000), (22, 6, 'o3', 'three', 300, 8, 9, 0, 0, 0, "
      "1000), (23, 6, 'o4', 'four', 400, 1, 0, 0, 0, 0, 1000);");
    ASSERT_TRUE(start_device());
    // Several rows sit at a limit. A start time of 1440 is one minute past the last of a day,
    // 1439; a size of 18446744073709551616 is one more than 64 bits hold. A timed reservation
    // without a time is a missing parameter, 400, while a time out of range has the code 486.
    const struct {
        const char *path;
        const char *body;
        int status;
    } cases[] = {
        {"/task/del", "", 400},
        {"/task/del", "taskId=99", 488},
        {"/task/mod", "taskId=99&sdFirst=true", 488},
        {"/task/mod", "taskId=5&reservationType=later", 485},
        {"/task/mod", "taskId=5&reservationType=timed", 400},
        {"/task/mod", "taskId=5&reservationType=timed&timedReservationStartTime=1440", 486},
        {"/task/mod", "taskId=5&reservationType=timed&timedReservationStartTime=x", 486},
        {"/item/list", "filter=some", 489},
        {"/item/list", "taskIds=5,x", 400},
        {"/item/del", "taskId=99", 488},
        {"/item/del", "taskId=x", 488},
        {"/item/state/mod", "itemId=20&state=5", 477},
        {"/item/state/mod", "itemId=99&state=8", 478},
        {"/item/state/mod", "state=8", 400},
        {"/item/state/mod", "itemId=20", 400},
        {"/settings/space/set", "", 400},
        {"/settings/space/set", "size=-1", 491},
        {"/settings/space/set", "size=18446744073709551616", 491},
        {"/settings/move/set", "allowMove=maybe", 490},
        {"/settings/move/set", "other=1", 400},
    };
    for (const auto &tc : cases) {
        const answer a = post(tc.path, tc.body);
        EXPECT_EQ(a.status, tc.status) << tc.path << " " << tc.body;
        EXPECT_TRUE(a.body.find('{') == std::string::npos) << tc.path << " " << a.body;
    }
    // Nothing the refusals touched changed.
    EXPECT_EQ(q("SELECT id, state FROM reservation ORDER BY id;"), "20|1\n21|4\n22|8\n23|1");

    answer a = post("/task/mod",
                    "taskId=5&sdFirst=TRUE&reservationType=Timed&timedReservationStartTime=1439");
    EXPECT_EQ(a.status, 200);
    // "TRUE" and "Timed" are taken without regard to case and stored as 1 and 2; 1439 is the
    // highest start time accepted.
    EXPECT_EQ(q("SELECT sd_first, res_type, timed_res_start_time FROM task WHERE id = 5;"),
              "1|2|1439");
    // Back to asap keeps the stored start time.
    EXPECT_EQ(post("/task/mod", "taskId=5&reservationType=asap").status, 200);
    EXPECT_EQ(q("SELECT res_type, timed_res_start_time FROM task WHERE id = 5;"), "1|1439");
    a = post("/task/list", "");
    EXPECT_EQ(a.status, 200);
    const std::string head =
        "{\"tasks\":[\n{\"taskId\":5,\"srcUdn\":\"uuid:rec\",\"srcFriendlyName\":\"Recorder\","
        "\"srcType\":\"rec\",\"srcContainerId\":\"c1\",\"dstContainerId\":\"\",";
    // Compared as a prefix: the members after dstContainerId are left to the parse check that
    // follows.
    EXPECT_EQ(a.body.substr(0, head.size()), head);
    EXPECT_TRUE(parses(a.body)) << a.body;

    a = post("/item/list", "filter=FINISHED");
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(parses(a.body)) << a.body;
    rapidjson::Document d;
    d.Parse(a.body.c_str());
    // The states 4 and 8 count as finished, so items 21 and 22 are listed. Item 22 has the later
    // date, 300 against 200, and comes first; its next start time is 0 and is left out of the
    // reply.
    ASSERT_EQ(d["items"].Size(), 2u);
    EXPECT_EQ(d["items"][0]["itemId"].GetUint(), 22u);  // newest first
    EXPECT_FALSE(d["items"][0].HasMember("nextReservationStartTime"));
    // Task 5 has the items 20 and 21, and 20 is the unfinished one. A requestedCount of 0 sets no
    // limit; taken literally it would give an empty list.
    a = post("/item/list", "taskIds=5&filter=unfinished&requestedCount=0");
    d.Parse(a.body.c_str());
    ASSERT_FALSE(d.HasParseError()) << a.body;
    ASSERT_EQ(d["items"].Size(), 1u);
    EXPECT_STREQ(d["items"][0]["title"].GetString(), "one \"q\"");
    EXPECT_EQ(d["items"][0]["nextReservationStartTime"].GetUint(), 77u);
    // By falling date the order is 23, 22, 21, 20. Skipping one and taking two leaves 22 and 21.
    a = post("/item/list", "startingIndex=1&requestedCount=2");
    d.Parse(a.body.c_str());
    ASSERT_EQ(d["items"].Size(), 2u);
    EXPECT_EQ(d["items"][0]["itemId"].GetUint(), 22u);

    // Ending: state 4 clears the error code, 8 without one gives 507; a finished item stays.
    EXPECT_EQ(post("/item/state/mod", "itemId=20&state=4&errorCode=12").status, 200);
    // Two items in one request with different results: 23 is still open and becomes 8 with 507,
    // while 21 has already ended in state 4 and keeps it. The finished one does not make the
    // request fail.
    EXPECT_EQ(post("/item/state/mod", "itemIds=23,21&state=8").status, 200);
    EXPECT_EQ(q("SELECT id, state, error_code FROM reservation ORDER BY id;"),
              "20|4|0\n21|4|0\n22|8|9\n23|8|507");
    // Given a task, the deletion takes that task's items 22 and 23; without parameters, as in the
    // next request, it takes the rest.
    EXPECT_EQ(post("/item/del", "taskId=6").status, 200);
    EXPECT_EQ(q("SELECT id FROM reservation ORDER BY id;"), "20\n21");
    EXPECT_EQ(post("/item/del", "").status, 200);
    EXPECT_EQ(q("SELECT count(*) FROM reservation;"), "0");
    EXPECT_EQ(post("/task/del", "taskId=6").status, 200);
    EXPECT_EQ(q("SELECT id FROM task;"), "5");

    EXPECT_EQ(post("/settings/space/get", "").body, "{\"size\":0}");
    // The largest 64-bit number has to come back digit for digit. A signed type or a double on the
    // way would change it.
    EXPECT_EQ(post("/settings/space/set", "size=18446744073709551615").status, 200);
    EXPECT_EQ(post("/settings/space/get", "").body, "{\"size\":18446744073709551615}");
    EXPECT_EQ(post("/settings/move/get", "").body, "{\"allowMove\":true}");
    EXPECT_EQ(post("/settings/move/set", "allowMove=FALSE").status, 200);
    EXPECT_EQ(post("/settings/move/get", "").body, "{\"allowMove\":false}");
    EXPECT_EQ(post("/settings/move/set", "allowMove=True").status, 200);
    EXPECT_EQ(post("/settings/move/get", "").body, "{\"allowMove\":true}");
    // The row is removed behind the service's back. A value that cannot be read is answered with
    // 500 and not with a default, so the client does not take a guess for the setting.
    q("DELETE FROM system_info WHERE key = 'allow_move';");
    EXPECT_EQ(post("/settings/move/get", "").status, 500);
}

TEST_F(AdsServiceHttp, TaskAddChecksItsParametersTheTaskCountAndTheSourceInOrder) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    // Each of the first six bodies breaks one rule: a missing parameter, or in the fourth both
    // ways of naming the destination at once. The last one is complete and names a source that is
    // in the database but has not joined. Its destination /etc would be refused as well, so 480
    // shows that the source is checked first.
    const struct {
        const char *body;
        int status;
    } cases[] = {
        {"srcContainerId=c9&dstContainerPath=/tmp&sdFirst=true&reservationType=asap", 400},
        {"srcUdn=uuid:x&dstContainerPath=/tmp&sdFirst=true&reservationType=asap", 400},
        {"srcUdn=uuid:x&srcContainerId=c9&sdFirst=true&reservationType=asap", 400},
        {"srcUdn=uuid:x&srcContainerId=c9&dstContainerId=1&dstContainerPath=/tmp&sdFirst=true&"
         "reservationType=asap",
         400},
        {"srcUdn=uuid:x&srcContainerId=c9&dstContainerPath=/tmp&reservationType=asap", 400},
        {"srcUdn=uuid:x&srcContainerId=c9&dstContainerPath=/tmp&sdFirst=true", 400},
        // A source that has not joined.
        {"srcUdn=uuid:rec&srcContainerId=c9&dstContainerPath=/etc&sdFirst=true&"
         "reservationType=asap",
         480},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(post("/task/add", tc.body).status, tc.status) << tc.body;
    }
    EXPECT_EQ(q("SELECT count(*) FROM task;"), "2");
}

TEST_F(AdsServiceHttp, TaskAddRefusesAFullTableBeforeLookingAtTheSource) {
    PU_NETNS_OWN_PROCESS();
    // Set before start_device, which writes it into the description. With the two seeded tasks the
    // table is full from the beginning.
    extra_params_ = param("max_task_count", "2");
    ASSERT_TRUE(start_device());
    EXPECT_EQ(post("/task/add",
                   "srcUdn=uuid:none&srcContainerId=c9&dstContainerPath=/etc&sdFirst=true&"
                   "reservationType=asap")
                  .status,
              487);
    // The row goes directly from the database and the service is not told. The next request gets
    // past the count and stops at the source, so the number of tasks is read from the table at
    // each request.
    q("DELETE FROM task WHERE id = 6;");
    EXPECT_EQ(post("/task/add",
                   "srcUdn=uuid:none&srcContainerId=c9&dstContainerPath=/etc&sdFirst=true&"
                   "reservationType=asap")
                  .status,
              480);
}

TEST_F(AdsServiceHttp, TaskAddOfAJoinedSourceChecksTheDestinationAndAddsEachContainerOnce) {
    PU_NETNS_OWN_PROCESS();
    // A settings file of the test's own takes the place of the one the box ships; it must be in
    // place before start_device reads the member.
    settings_ = dir_.file("settings.xml");
    ASSERT_TRUE(pu_testing::write_file(settings_, ads_testing::settings()));
    const std::string records = dir_.file("records");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((records + "/sub").c_str(), 0755), 0);
    g_record_dir = records;
    // The service stores the resolved path, and the scratch directory may itself be reached
    // through a symbolic link, so the expected value is resolved too. realpath allocates the
    // result; it is copied to a string and then freed.
    char *resolved = realpath(records.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real_records = resolved;
    free(resolved);
    with_cds_ = true;
    // The recorder runs in host b, across the link from the device. Its description and state are
    // in place before the device starts, so that its first requests find an answer.
    ads_testing::recorder rec(net_->b, net_->link.ip4_b);
    rec.put("desc.xml", ads_testing::description());
    rec.state("{\"update_id\": 1, \"items\": []}");
    ASSERT_TRUE(start_device());
    rec.command("{\"ssdp\": \"alive\", \"udn\": \"" + std::string(ads_testing::kRecorderUdn) +
                "\", \"type\": \"" + ads_testing::kServer1 + "\", \"location\": \"" + rec.base() +
                "/desc.xml\"}");
    pemra::dmsp::ads::service *s = object();
    ASSERT_NE(s, nullptr);
    // Two waits, because the source shows up in memory and in the database at separate times. A
    // request before the first would get 480, and the new task refers to a row of the source
    // table.
    ASSERT_TRUE(ads_testing::wait_until(
        [&] { return s->copy_source(ads_testing::kRecorderUdn) != nullptr; }, 15))
        << rec.output();
    ASSERT_TRUE(ads_testing::wait_until(
        [&] {
            return q("SELECT count(*) FROM source WHERE udn = '" +
                     std::string(ads_testing::kRecorderUdn) + "';") == "1";
        },
        10));
    const std::string udn = std::string("srcUdn=") + ads_testing::kRecorderUdn;
    const std::string rest = "&sdFirst=true&reservationType=timed&timedReservationStartTime=";
    // The paths are judged after they are resolved: records followed by /../ begins with an
    // allowed directory and still leads out of it, so it gets 494. The bad start time and the bad
    // type use a good destination, which lets the check get as far as them.
    const struct {
        std::string body;
        int status;
    } cases[] = {
        // Outside every record destination, or no directory at all.
        {udn + "&srcContainerId=c1&dstContainerPath=/etc" + rest + "60", 494},
        {udn + "&srcContainerId=c1&dstContainerPath=" + records + "/../" + rest + "60", 494},
        {udn + "&srcContainerId=c1&dstContainerPath=" + records + "/none" + rest + "60", 494},
        // No container-directory function on this ContentDirectory.
        {udn + "&srcContainerId=c1&dstContainerId=HARLOK.COM_AnyContainer" + rest + "60", 484},
        {udn + "&srcContainerId=c1&dstContainerPath=" + records + "/sub" + rest + "1440", 486},
        {udn + "&srcContainerId=c1&dstContainerPath=" + records + "/sub" +
             "&sdFirst=true&reservationType=soon",
         485},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(post("/task/add", tc.body).status, tc.status) << tc.body;
    }
    EXPECT_EQ(q("SELECT count(*) FROM task;"), "2");
    // Ten equal requests at once: one task.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to an element of its own and the vector does
    // not move while they run.
    std::vector<int> statuses(10);
    // The path ends in "/sub/.", another way of writing sub; the stored value below has it
    // resolved.
    const std::string good =
        udn + "&srcContainerId=c1&dstContainerPath=" + records + "/sub/." + rest + "1439";
    for (int i = 0; i < 10; ++i) {
        // i is captured by value, since the loop changes it while the thread runs. Only the status
        // is kept, because the calls share the files that curl writes headers and bodies to.
        threads.emplace_back([&, i] { statuses[i] = post("/task/add", good).status; });
    }
    for (auto &t : threads) t.join();
    int ok = 0, duplicate = 0;
    for (int st : statuses) {
        if (st == 200) ++ok;
        if (st == 483) ++duplicate;
    }
    // Whichever request is first adds the task and the other nine get 483. This holds under load
    // only if looking for the duplicate and adding the row cannot be split by another request.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(duplicate, 9);
    // The condition on src_id leaves out the seeded tasks. dst_container is empty because the
    // destination was given as a path, and the title was read from the recorder.
    EXPECT_EQ(q("SELECT src_container, dst_container, src_container_title, dst_container_path, "
                "sd_first, res_type, timed_res_start_time FROM task WHERE src_id <> 50;"),
              "c1||c|" + real_records + "/sub|1|2|1439");
}

// The recorder's Browse state: n items i0.. in pages of page (0: all), with more members.
std::string items_state(int n, int page, const std::string &more = "") {
    std::string items;
    for (int i = 0; i < n; ++i) {
        items += std::string(i == 0 ? "" : ", ") + "{\"id\": \"i" + std::to_string(i) + "\"}";
    }
    // For n = 2 and page = 1 this gives an update_id of 7, the items i0 and i1 and "page": 1. The
    // text in more goes directly before the closing brace, so it has to begin with a comma.
    return "{\"update_id\": 7, \"items\": [" + items + "]" +
           (page > 0 ? ", \"page\": " + std::to_string(page) : std::string()) + more + "}";
}

// Both codes are 0 where no failed Browse reply is there to report: the request was refused before
// one was sent, was ended early or ran into the page limit. A Browse that fails puts its own
// numbers here.
const char *const kNoBrowse = "{\n\"httpStatus\":0,\n\"soapErrorCode\":0\n}";

// Adds the scripted recorder to the fixture. A test starts both with start_with_recorder, sets
// what the recorder is to answer, notes the length of its log, sends a request to the service and
// reads from the log which Browse requests the service made for it.
class AdsServiceBrowse : public AdsServiceHttp {
protected:
    // Starts the device with the scripted recorder joined.
    void start_with_recorder(const std::string &inner = "") {
        // An ASSERT needs a function that returns void, and a failed one ends this function but
        // not the test that called it. Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
        settings_ = dir_.file("settings.xml");
        ASSERT_TRUE(pu_testing::write_file(settings_, ads_testing::settings()));
        rec_ = std::make_unique<ads_testing::recorder>(net_->b, net_->link.ip4_b);
        rec_->put("desc.xml", ads_testing::description("/cds", "/event", "REC",
                                                       ads_testing::kRecorderUdn, inner));
        rec_->state("{\"update_id\": 1, \"items\": []}");
        ASSERT_TRUE(start_device());
        ASSERT_TRUE(join(*rec_)) << rec_->output();
    }
    // The own ContentDirectory is the recorder's.
    void own_cds_on_recorder() {
        // Needs the service object, so it can be called only after the device was started. From
        // then on calls meant for the own server arrive at the recorder and appear in its log.
        pemra::dmsp::ads::service *s = object();
        ASSERT_NE(s, nullptr);
        s->own_cds.control_url = rec_->base() + "/cds";
        s->own_cds.found = true;
    }
    // The recorder's log lines with the prefix that came after skip bytes, once count of them
    // are there (the log reaches the test through a pipe).
    std::vector<std::string> seen(size_t skip, const std::string &prefix, size_t count) {
        // Waits at most five seconds and then returns what is there, be it fewer lines or more, so
        // the caller has to compare the result. The wait ends as soon as count lines are there; a
        // surplus line that comes later is not waited for.
        ads_testing::wait_until([&] { return lines(rec_->output(), skip, prefix).size() >= count; },
                                5);
        return lines(rec_->output(), skip, prefix);
    }
    std::string browse_query() const {
        return std::string("udn=") + ads_testing::kRecorderUdn +
               "&objectId=c1&browseFlag=BrowseDirectChildren";
    }
    // A member of the derived class is destroyed before those of the base, so the recorder is gone
    // before net_ takes down the namespace it runs in.
    std::unique_ptr<ads_testing::recorder> rec_;
};

TEST_F(AdsServiceBrowse, SourceListShowsEachJoinedSourceWithItsIcons) {
    PU_NETNS_OWN_PROCESS();
    settings_ = dir_.file("settings.xml");
    ASSERT_TRUE(pu_testing::write_file(settings_, ads_testing::settings()));
    rec_ = std::make_unique<ads_testing::recorder>(net_->b, net_->link.ip4_b);
    rec_->put("desc.xml",
              ads_testing::description(
                  "/cds", "/event", "REC", ads_testing::kRecorderUdn,
                  "<sptv:X_SPTVCAP xmlns:sptv=\"urn:schemas-skyperfectv-co-jp:device-1-0\">"
                  "cap\"1</sptv:X_SPTVCAP><iconList><icon><mimetype>image/png</mimetype>"
                  "<width>48</width><height>32</height><depth>24</depth><url>/icon.png</url>"
                  "</icon><icon><mimetype>image/jpeg</mimetype><width>120</width><height>120"
                  "</height><depth>8</depth><url>/big.jpg</url></icon></iconList>"));
    ASSERT_TRUE(start_device());
    // Without a joined source the list is empty although the database holds source 50: presence on
    // the network decides, not the stored row.
    EXPECT_EQ(curl("/src/list", "").body, "{\"sources\":[\n]}");
    ASSERT_TRUE(join(*rec_)) << rec_->output();
    // The description gives the icons as /icon.png and /big.jpg. The reply must turn them into
    // full addresses on the recorder's host and port, as a client cannot know the base they were
    // relative to.
    const std::string host = "http://" + net_->link.ip4_b + ":8080";
    const std::string listed =
        std::string("{\"sources\":[\n{\"udn\":\"") + ads_testing::kRecorderUdn +
        "\",\"friendlyName\":\"recorder\",\"type\":\"rec\",\"sptvCap\":\"cap\\\"1\",\"icons\":[\n"
        "{\"width\":48,\"height\":32,\"depth\":24,\"mimetype\":\"image/png\",\"url\":\"" +
        host +
        "/icon.png\"}\n,{\"width\":120,\"height\":120,\"depth\":8,\"mimetype\":"
        "\"image/jpeg\",\"url\":\"" +
        host + "/big.jpg\"}\n]}\n]}";
    // A read path: served by GET and POST alike, to a foreign Origin without an allow header.
    answer a = curl("/src/list", "-H 'Origin: http://evil.example'");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, listed);
    EXPECT_TRUE(parses(a.body));
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_EQ(post("/src/list", "").body, listed);
    // A device that leaves is no longer listed, nor browsed.
    rec_->command("{\"ssdp\": \"byebye\", \"udn\": \"" + std::string(ads_testing::kRecorderUdn) +
                  "\", \"type\": \"" + ads_testing::kServer1 + "\"}");
    // The leaving is announced over the network and handled some time later, so the list is asked
    // for again until it is empty.
    EXPECT_TRUE(ads_testing::wait_until(
        [&] { return curl("/src/list", "").body == "{\"sources\":[\n]}"; }, 10));
    a = post("/src/browse", browse_query());
    EXPECT_EQ(a.status, 480);
    EXPECT_EQ(a.body, kNoBrowse);
}

TEST_F(AdsServiceBrowse, SourceBrowseReadsThePagesItNeedsAndAnswersEachFailure) {
    PU_NETNS_OWN_PROCESS();
    // The variables are removed before the device starts. If the environment of the test run had
    // one of them set, a header would be missing and the list of headers checked below would not
    // match.
    unsetenv("DMSP_DISABLE_SPTV");
    unsetenv("DMSP_DISABLE_CATV");
    unsetenv("DMSP_TT_DNBROWSE_DISABLE_SPTV");
    unsetenv("DMSP_TT_DNBROWSE_DISABLE_CATV");
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    const std::string udn = std::string("udn=") + ads_testing::kRecorderUdn;
    const std::string children = "&objectId=c1&browseFlag=BrowseDirectChildren";
    // The numbers of the failed Browse are passed on to the client: HTTP status 500 and the code
    // 701 which the recorder is told to fail with.
    const std::string error = "{\n\"httpStatus\":500,\n\"soapErrorCode\":701\n}";
    // The Browse requests show how the pages are read. With 10 asked of pages of 4, the requests
    // ask for 10, then 6, then 2, since each subtracts what has arrived. Without a requested count
    // each asks for 0, and 250 children in pages of 100 need three. A change between pages throws
    // away what was read, so the starts are 0, 3, 0, 3. The 1001 children in pages of one run into
    // the limit of 1000 requests.
    const struct {
        const char *what;
        std::string state;
        std::string query;
        int status;
        uint32_t returned;               // numberReturned and objects of a 200
        const char *error_body;          // the body of any other status
        size_t browses;                  // Browse requests made
        std::vector<std::string> first;  // "flag start count" of the first of them
    } cases[] = {
        {"250 children in pages of 100",
         items_state(250, 100),
         udn + children,
         200,
         250,
         nullptr,
         3,
         {"BrowseDirectChildren 0 0", "BrowseDirectChildren 100 0", "BrowseDirectChildren 200 0"}},
        {"10 asked of pages of 4",
         items_state(20, 4),
         udn + children + "&requestedCount=10",
         200,
         10,
         nullptr,
         3,
         {"BrowseDirectChildren 0 10", "BrowseDirectChildren 4 6", "BrowseDirectChildren 8 2"}},
        {"from the fourth child",
         items_state(6, 0),
         udn + children + "&startingIndex=3",
         200,
         3,
         nullptr,
         1,
         {"BrowseDirectChildren 3 0"}},
        {"an empty page ends the browse",
         items_state(6, 2, ", \"empty_from\": 2"),
         udn + children,
         200,
         2,
         nullptr,
         2,
         {"BrowseDirectChildren 0 0", "BrowseDirectChildren 2 0"}},
        {"a change between pages starts again",
         items_state(6, 3, ", \"change_count\": 1"),
         udn + children,
         200,
         6,
         nullptr,
         4,
         {"BrowseDirectChildren 0 0", "BrowseDirectChildren 3 0", "BrowseDirectChildren 0 0",
          "BrowseDirectChildren 3 0"}},
        {"the container itself",
         items_state(6, 0),
         udn + "&objectId=c1&browseFlag=BrowseMetadata",
         200,
         1,
         nullptr,
         1,
         {"BrowseMetadata 0 0"}},
        {"no browseFlag", items_state(6, 0), udn + "&objectId=c1", 400, 0, kNoBrowse, 0, {}},
        {"no objectId",
         items_state(6, 0),
         udn + "&browseFlag=BrowseMetadata",
         400,
         0,
         kNoBrowse,
         0,
         {}},
        {"no udn", items_state(6, 0), children.substr(1), 400, 0, kNoBrowse, 0, {}},
        {"no parameters", items_state(6, 0), "", 400, 0, kNoBrowse, 0, {}},
        {"a startingIndex that is no number",
         items_state(6, 0),
         udn + children + "&startingIndex=-1",
         400,
         0,
         kNoBrowse,
         0,
         {}},
        {"a requestedCount past 32 bits",
         items_state(6, 0),
         udn + children + "&requestedCount=4294967296",
         400,
         0,
         kNoBrowse,
         0,
         {}},
        {"a device that has not joined",
         items_state(6, 0),
         "udn=uuid:other" + children,
         480,
         0,
         kNoBrowse,
         0,
         {}},
        {"a Browse that fails",
         "{\"fail\": 701}",
         udn + children,
         500,
         0,
         error.c_str(),
         1,
         {"BrowseDirectChildren 0 0"}},
        {"a container that does not end within 1000 pages",
         items_state(1001, 1),
         udn + children,
         500,
         0,
         kNoBrowse,
         1000,
         {"BrowseDirectChildren 0 0"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        rec_->state(tc.state);
        // Taken after the new state was set and before the request, so that the lines counted
        // below belong to this case alone.
        const size_t skip = rec_->output().size();
        // Longer than the usual limit, because the case with 1000 pages needs as many requests to
        // the recorder.
        const answer a = post("/src/browse", tc.query, "-m 120");
        EXPECT_EQ(a.status, tc.status);
        EXPECT_NE(a.headers.find("application/json"), std::string::npos) << a.headers;
        EXPECT_TRUE(parses(a.body)) << a.body;
        // An error is compared as a whole body. A success is parsed, and both the count it states
        // and the number of objects it holds have to match.
        if (tc.error_body != nullptr) {
            EXPECT_EQ(a.body, tc.error_body);
        } else {
            rapidjson::Document d;
            d.Parse(a.body.c_str());
            ASSERT_FALSE(d.HasParseError()) << a.body;
            EXPECT_EQ(d["numberReturned"].GetUint(), tc.returned);
            EXPECT_EQ(d["objects"].Size(), tc.returned);
        }
        const std::vector<std::string> browses = seen(skip, "REQ POST /cds ", tc.browses);
        EXPECT_EQ(browses.size(), tc.browses);
        // Rows with many requests list just the first of them. The min keeps the copy inside the
        // vector if fewer lines arrived than expected; the comparison then fails and the test does
        // not read past the end.
        const std::vector<std::string> first(
            browses.begin(), browses.begin() + std::min(browses.size(), tc.first.size()));
        EXPECT_EQ(first, tc.first);
    }

    // The layout, the headers sent, and titles as they are shown.
    rec_->state(
        "{\"update_id\": 9, \"items\": [{\"id\": \"r1\", \"title\": \"abcde\", \"rating\": "
        "\"0x00000010\"}, {\"id\": \"r2\", \"title\": \"abcde\", \"rating\": \"0xfffffffd\"}, "
        "{\"id\": \"r3\", \"title\": \"abcde\", \"rating\": \"16\"}, {\"id\": \"r4\", "
        "\"title\": \"a\\\"b\\\\c\\nd\\te\"}, {\"id\": \"r5\", \"title\": \"\u65e5\u672c\u8a9e\", "
        "\"rating\": \"0x1\"}, {\"id\": \"r6\", \"title\": \"x\", \"rating\": \"0xzz\"}, "
        "{\"id\": \"c\\\"7\", \"title\": \"box\", \"class\": "
        "\"object.container.storageFolder\"}]}");
    const size_t skip = rec_->output().size();
    // Three full-width asterisks of three bytes each. Five of them, stars and its first six bytes,
    // replace the five letters of "abcde".
    const std::string stars = "\xef\xbc\x8a\xef\xbc\x8a\xef\xbc\x8a";
    answer a = post("/src/browse", udn + children);
    EXPECT_EQ(a.status, 200);
    // Whether a title is masked follows from the rating: 0x00000010 and 0x1 mask it, while
    // 0xfffffffd, a number without the prefix, 0xzz and a missing rating leave it readable.
    // Masking counts characters, not bytes: the title of r5 has three characters in nine bytes and
    // becomes three asterisks. Quotes, backslashes and control characters are escaped in ids and
    // titles alike.
    EXPECT_EQ(a.body,
              "{\n\"numberReturned\":7,\n\"totalMatches\":7,\n\"updateId\":9,\n\"objects\":[\n"
              "  {\"objectId\":\"r1\",\"class\":\"object.item.videoItem\",\"title\":\"" +
                  stars + stars.substr(0, 6) +
                  "\"},\n"
                  "  {\"objectId\":\"r2\",\"class\":\"object.item.videoItem\",\"title\":"
                  "\"abcde\"},\n"
                  "  {\"objectId\":\"r3\",\"class\":\"object.item.videoItem\",\"title\":"
                  "\"abcde\"},\n"
                  "  {\"objectId\":\"r4\",\"class\":\"object.item.videoItem\",\"title\":"
                  "\"a\\\"b\\\\c\\nd\\te\"},\n"
                  "  {\"objectId\":\"r5\",\"class\":\"object.item.videoItem\",\"title\":\"" +
                  stars +
                  "\"},\n"
                  "  {\"objectId\":\"r6\",\"class\":\"object.item.videoItem\",\"title\":\"x\"},"
                  "\n  {\"objectId\":\"c\\\"7\",\"class\":\"object.container.storageFolder\","
                  "\"title\":\"box\"}\n]\n}");
    EXPECT_TRUE(parses(a.body)) << a.body;
    // The order is compared too. With none of the variables set, the three headers are sent with
    // the one Browse of this request.
    EXPECT_EQ(seen(skip, "HDR ", 3),
              (std::vector<std::string>{"X-ParentalLock", "X_JLABS_PLR", "PEMRA-PPL"}));
    // A broadcast mark in a title is shown in its text form.
    const dmspu_arib_symbol *mark = nullptr;
    // Takes the first row whose text differs from its symbol; with an equal pair the test could
    // not tell a replaced mark from an untouched one.
    for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) {
        if (row.text != nullptr && strcmp(row.text, row.symbol) != 0) {
            mark = &row;
            break;
        }
    }
    ASSERT_NE(mark, nullptr);
    // The mark stands between x and y, which shows that the characters around it are kept.
    rec_->state(std::string("{\"update_id\": 1, \"items\": [{\"id\": \"m\", \"title\": \"x") +
                mark->symbol + "y\"}]}");
    a = post("/src/browse", browse_query());
    rapidjson::Document marked;
    marked.Parse(a.body.c_str());
    ASSERT_FALSE(marked.HasParseError()) << a.body;
    EXPECT_EQ(std::string(marked["objects"][0]["title"].GetString()),
              std::string("x") + mark->text + "y");
    // An empty container closes its list on the next line.
    rec_->state("{\"update_id\": 3, \"items\": []}");
    // The same query goes in the address of a GET this time; a read path takes its parameters from
    // there as well as from a body.
    a = curl("/src/browse?" + browse_query(), "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(
        a.body,
        "{\n\"numberReturned\":0,\n\"totalMatches\":0,\n\"updateId\":3,\n\"objects\":[\n]\n}");
}

TEST_F(AdsServiceBrowse, TheCatvHeaderStaysOutWhenItsVariableIsSet) {
    PU_NETNS_OWN_PROCESS();
    // Set before the device starts. The other variables are removed, so that a missing header can
    // be put down to this one.
    setenv("DMSP_DISABLE_CATV", "", 1);
    unsetenv("DMSP_DISABLE_SPTV");
    unsetenv("DMSP_TT_DNBROWSE_DISABLE_SPTV");
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    rec_->state(items_state(2, 0));
    const size_t skip = rec_->output().size();
    EXPECT_EQ(post("/src/browse", browse_query()).status, 200);
    EXPECT_EQ(seen(skip, "REQ POST /cds ", 1).size(), 1u);
    // X_JLABS_PLR, the second of the three headers in the test before, is absent, and the other
    // two keep their order.
    EXPECT_EQ(seen(skip, "HDR ", 2), (std::vector<std::string>{"X-ParentalLock", "PEMRA-PPL"}));
}

TEST_F(AdsServiceBrowse, AContainerThatNeverHoldsStillIsShownAsTheLastAttemptReadIt) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    // With change_after_first the container differs at the second page of each attempt, so no
    // attempt can be completed and the service has to give up at some point.
    rec_->state(items_state(4, 2, ", \"change_after_first\": true"));
    const size_t skip = rec_->output().size();
    // A hundred attempts with their pauses: more than the usual time-out.
    const answer a = post("/src/browse", browse_query(), "-m 120");
    EXPECT_EQ(a.status, 200);
    rapidjson::Document d;
    d.Parse(a.body.c_str());
    ASSERT_FALSE(d.HasParseError()) << a.body;
    // Each attempt ended at its second page: the reply holds the first page of the last one.
    EXPECT_EQ(d["numberReturned"].GetUint(), 2u);
    EXPECT_EQ(d["objects"].Size(), 2u);
    // A hundred attempts of two requests each. The reply is still a 200 with what the last attempt
    // had read before the change.
    EXPECT_EQ(seen(skip, "REQ POST /cds ", 200).size(), 200u);
}

TEST_F(AdsServiceBrowse, StopEndsABrowseThatIsStillReadingPages) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    // One child to a page makes for a browse of up to 1000 requests, long enough to be
    // interrupted.
    rec_->state(items_state(1001, 1));
    const size_t skip = rec_->output().size();
    answer a;
    // The thread writes a, so the test must not look at it before the join. No other curl runs in
    // the meantime, which matters because the calls share their files.
    std::thread client([&] { a = post("/src/browse", browse_query(), "-m 120"); });
    // Waits until the fifth Browse was seen, so that the stop falls into a browse that is under
    // way and not before it.
    EXPECT_EQ(seen(skip, "REQ POST /cds ", 5).size() >= 5, true);
    pupnp_dvc_service_instance *i = instance();
    net_->a.in_thread([&] { EXPECT_TRUE(ads_service_stop(i)); });
    client.join();
    // The browse ended at the page after stop began instead of reading on to its limit.
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, kNoBrowse);
    // Fewer requests than the page limit means that the stop ended the browse and not the limit,
    // which would also have been answered with an error.
    EXPECT_LT(lines(rec_->output(), skip, "REQ POST /cds ").size(), 1000u);
}

TEST_F(AdsServiceBrowse, SixteenRequestsRunAtOnceAndASeventeenthIsRefused) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    // Long enough for all of them to be waiting at once, also under the emulator.
    const int delay = 4 * pu_testing::emulation_slowdown();
    // The recorder holds back each reply for this long, which keeps all the clients' requests open
    // together while the test sends one more.
    rec_->state("{\"update_id\": 1, \"items\": [{\"id\": \"i0\"}], \"delay\": " +
                std::to_string(delay) + "}");
    const size_t skip = rec_->output().size();
    // One element for each client, made before the threads start, so they write side by side
    // without sharing one.
    std::vector<int> statuses(ADS_HTTP_MAX_REQUESTS);
    std::vector<std::thread> clients;
    for (uint32_t i = 0; i < ADS_HTTP_MAX_REQUESTS; ++i) {
        clients.emplace_back(
            [&, i] { statuses[i] = post("/src/browse", browse_query(), "-m 120").status; });
    }
    // Every one of them is waiting on the recorder: the service runs sixteen requests.
    ASSERT_EQ(seen(skip, "REQ POST /cds ", ADS_HTTP_MAX_REQUESTS).size(), ADS_HTTP_MAX_REQUESTS);
    // The limit counts requests of all paths: even a list that needs no other device is refused
    // while sixteen are running. The refusal comes at once and is not queued.
    EXPECT_EQ(curl("/filter/list", "").status, 503);
    for (auto &c : clients) c.join();
    for (int st : statuses) EXPECT_EQ(st, 200);
    // A finished request gives its place back, so the same path is served again after the clients
    // are done.
    EXPECT_EQ(curl("/filter/list", "").status, 200);
}

TEST_F(AdsServiceBrowse, ASharedFolderTakesDownloadsAsARecordDestinationDoes) {
    PU_NETNS_OWN_PROCESS();
    const std::string records = dir_.file("records");
    const std::string shared = dir_.file("shared");
    // The order matters because mkdir makes one level: shared has to exist before shared/sub. The
    // directory with "-not" added to its name and "elsewhere" lie next to the share and not in it.
    for (const std::string &d :
         {records, shared, shared + "/sub", shared + "-not", dir_.file("elsewhere")}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    g_record_dir = records;
    with_cds_ = true;
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    own_cds_on_recorder();
    // The own server shares one folder; the recorder's items stay its source's.
    rec_->state("{\"update_id\": 1, \"items\": [], \"folders\": [\"" + shared + "/\"]}");
    // The expected path is resolved in the same way as in the stored row; the buffer from realpath
    // is freed once it is copied.
    char *resolved = realpath(shared.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real_shared = resolved;
    free(resolved);
    const std::string task = std::string("srcUdn=") + ads_testing::kRecorderUdn +
                             "&sdFirst=true&reservationType=timed&timedReservationStartTime=60";
    // The path is resolved and then compared by whole names. sub/../../elsewhere starts inside the
    // share but ends next to it, and "shared-not" would pass a plain comparison of beginnings.
    // Each row names its own source container, so a refusal as a duplicate cannot hide the result.
    const struct {
        std::string container, path;
        int status;
    } cases[] = {
        {"c1", shared + "/sub", 200},
        {"c2", shared + "/sub/../../elsewhere", 494},  // leaves the share through ".."
        {"c3", dir_.file("elsewhere"), 494},
        {"c4", shared + "-not", 494},  // a sibling whose name begins like the share's
    };
    for (const auto &c : cases) {
        EXPECT_EQ(post("/task/add",
                       task + "&srcContainerId=" + c.container + "&dstContainerPath=" + c.path)
                      .status,
                  c.status)
            << c.path;
    }
    // Of the four requests one left a row. The share was given with a slash at its end, which must
    // not show up doubled in the stored path.
    EXPECT_EQ(q("SELECT src_container, dst_container_path FROM task WHERE src_id <> 50;"),
              "c1|" + real_shared + "/sub");
}

TEST_F(AdsServiceBrowse, DestinationPathsListTheRecordDestinationsAndBrowseTheOwnServer) {
    PU_NETNS_OWN_PROCESS();
    // The name contains a quote and a backslash, the two characters that have a meaning inside the
    // quoted search criteria.
    const std::string records = dir_.file("rec\"q\\d");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    g_record_dir = records;
    // The destinations 2, 3 and 4 come with container ids of different kinds and are listed as
    // they are. Destination 5 has none and, like the first one, has to be searched for by its
    // directory.
    g_extra_destinations = {{"2", "USB", "/media/usb", "FS-7"},
                            {"3", "Root", "/media/root", "0"},
                            {"4", "Cat", "/media/cat", "CAT-9"},
                            {"5", "Lost", "/media/lost", ""}};
    with_cds_ = true;
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    own_cds_on_recorder();
    const std::string folder =
        "<container id=\"FS-42\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>f</dc:title>"
        "<upnp:class>object.container.storageFolder</upnp:class></container>";
    // Builds the SOAP reply to a Search. Result carries the DIDL-Lite document as text, so its
    // markup is escaped. An ampersand is not replaced, so the objects passed in must not contain
    // one.
    const auto search_answer = [](const std::string &objects, int returned) {
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
            objects + "</DIDL-Lite>";
        std::string escaped;
        for (char c : didl) {
            escaped += c == '<'   ? "&lt;"
                       : c == '>' ? "&gt;"
                       : c == '"' ? "&quot;"
                                  : std::string(1, c);
        }
        return "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<u:SearchResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
               "<Result>" +
               escaped + "</Result><NumberReturned>" + std::to_string(returned) +
               "</NumberReturned><TotalMatches>" + std::to_string(returned) +
               "</TotalMatches><UpdateID>1</UpdateID></u:SearchResponse></s:Body></s:Envelope>";
    };
    // Destination 1 and 5 are looked up; only one folder answers for each.
    rec_->put("Search.soap", search_answer(folder, 1));
    size_t skip = rec_->output().size();
    answer a = curl("/dst/storage/list", "");
    EXPECT_EQ(a.status, 200);
    // The entries that need no search, used in each expected list below. The text starts without a
    // comma and ends with a newline, so it fits both after destination 1 and at the head of the
    // list.
    const std::string others =
        "{\"id\":\"2\",\"name\":\"USB\",\"containerId\":\"FS-7\"}\n,{\"id\":\"3\",\"name\":"
        "\"Root\",\"containerId\":\"0\"}\n,{\"id\":\"4\",\"name\":\"Cat\",\"containerId\":"
        "\"CAT-9\"}\n";
    EXPECT_EQ(a.body,
              "{\"storages\":[\n{\"id\":\"1\",\"name\":\"HDD\",\"containerId\":\"FS-42\"}"
              "\n," +
                  others + ",{\"id\":\"5\",\"name\":\"Lost\",\"containerId\":\"FS-42\"}\n]}");
    EXPECT_TRUE(parses(a.body)) << a.body;
    // The directory's quote and backslash cannot end the quoted criteria.
    std::string quoted;
    // Builds the expected criteria separately from the service: each quote and each backslash gets
    // a backslash in front, and other characters stay as they are.
    for (char c : records) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // Two lines in the log for five destinations: those with a container id cause no search.
    EXPECT_EQ(seen(skip, "SEARCH ", 2),
              (std::vector<std::string>{"FS-Folder container@pemra:file = \"" + quoted + "\"",
                                        "FS-Folder container@pemra:file = \"/media/lost\""}));
    // Two folders, or one without a class, make no container: those destinations are left out.
    const std::string second =
        "<container id=\"FS-43\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>g</dc:title>"
        "<upnp:class>object.container.storageFolder</upnp:class></container>";
    const std::string classless =
        "<container id=\"FS-44\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>g</dc:title>"
        "</container>";
    // Four ways to get no usable folder: two matches, a match without a class, no match and a
    // reply that is not SOAP. The request still succeeds, and just the two destinations that
    // depend on the search are missing. The first entry of the list then has no comma before it.
    for (const std::string &reply : {search_answer(folder + second, 2), search_answer(classless, 1),
                                     search_answer("", 0), std::string("not a SOAP reply")}) {
        rec_->put("Search.soap", reply);
        a = curl("/dst/storage/list", "");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"storages\":[\n" + others + "]}") << reply;
    }
    // The flag is put back right after the request, before the checks, so that it is off again
    // whatever they find.
    g_destinations_fail = true;
    a = curl("/dst/storage/list", "");
    g_destinations_fail = false;
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;

    // The own server is browsed as a source is, without a udn.
    rec_->state(items_state(5, 2));
    skip = rec_->output().size();
    // Three objects from pages of two: the first request asks for 3 and gets 2, the second starts
    // at 2 and asks for the 1 still missing.
    a = post("/dst/browse", "objectId=0&browseFlag=BrowseDirectChildren&requestedCount=3");
    EXPECT_EQ(a.status, 200);
    rapidjson::Document d;
    d.Parse(a.body.c_str());
    ASSERT_FALSE(d.HasParseError()) << a.body;
    EXPECT_EQ(d["numberReturned"].GetUint(), 3u);
    EXPECT_EQ(seen(skip, "REQ POST /cds ", 2),
              (std::vector<std::string>{"BrowseDirectChildren 0 3", "BrowseDirectChildren 2 1"}));
    a = post("/dst/browse", "browseFlag=BrowseDirectChildren");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, kNoBrowse);
    rec_->state("{\"fail\": 710}");
    a = curl("/dst/browse?objectId=0&browseFlag=BrowseMetadata", "");
    EXPECT_EQ(a.status, 500);
    // A failed Browse of the own server is reported in the same form as one of a source, with the
    // code 710 from the recorder.
    EXPECT_EQ(a.body, "{\n\"httpStatus\":500,\n\"soapErrorCode\":710\n}");
    // The list is a global and would otherwise stay filled for whatever runs next in this process.
    g_extra_destinations.clear();
}

TEST_F(AdsServiceHttp, DestinationPathsWithoutTheOwnServerAnswerTheirCodes) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    // No ContentDirectory on this device: no record destinations and nothing to browse.
    answer a = curl("/dst/storage/list", "");
    // A missing own server has codes of its own, 492 for the list and 493 for the browse, which
    // sets it apart from a list that could not be read, 500.
    EXPECT_EQ(a.status, 492);
    EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
    a = post("/dst/browse", "objectId=0&browseFlag=BrowseDirectChildren");
    EXPECT_EQ(a.status, 493);
    EXPECT_EQ(a.body, kNoBrowse);
    // A HEAD learns the error body's length but gets no body.
    a = curl("/dst/browse?objectId=0&browseFlag=BrowseDirectChildren", "-I");
    EXPECT_EQ(a.status, 493);
    // The length is that of the body a GET would have, so the error text is built for a HEAD as
    // well and then held back.
    EXPECT_NE(a.headers.find("Content-Length: " + std::to_string(strlen(kNoBrowse))),
              std::string::npos)
        << a.headers;
}

TEST_F(AdsServiceBrowse, TaskAddTellsAnUnreadableSourceFromAnUnreadableDestination) {
    PU_NETNS_OWN_PROCESS();
    const std::string records = dir_.file("records");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    g_record_dir = records;
    with_cds_ = true;
    ASSERT_NO_FATAL_FAILURE(start_with_recorder());
    // An asap reservation needs no start time, so each row adds just the destination and the
    // difference between the rows lies in who cannot answer.
    const std::string add = std::string("srcUdn=") + ads_testing::kRecorderUdn +
                            "&srcContainerId=c1&sdFirst=false&reservationType=asap";
    // The source container is read before the destination: with a failing recorder the code is
    // 481. If the source can be read, an own server that refuses the Browse gives 482, and one
    // that answers with a container without a local directory gives 484.
    const struct {
        const char *what;
        std::string state;
        std::string destination;
        bool own_cds_on_recorder;
        int status;
    } cases[] = {
        {"the source container cannot be read", "{\"fail\": 701}", "&dstContainerPath=" + records,
         false, 481},
        {"the source answers for no container", "{\"drop\": true}", "&dstContainerPath=" + records,
         false, 481},
        // The own server's stand-in answers no action.
        {"the destination container cannot be read", "{\"update_id\": 1, \"items\": []}",
         "&dstContainerId=FS-1", false, 482},
        // The recorder's container has no local directory.
        {"the destination has no directory", "{\"update_id\": 1, \"items\": []}",
         "&dstContainerId=FS-1", true, 484},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Redirecting the own server is not undone within the loop, so the row that asks for it
        // has to stay the last one.
        if (tc.own_cds_on_recorder) own_cds_on_recorder();
        rec_->state(tc.state);
        const answer a = post("/task/add", add + tc.destination);
        EXPECT_EQ(a.status, tc.status);
        EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
    }
    // None of the four failures may leave a task behind; the two are the seeded ones.
    EXPECT_EQ(q("SELECT count(*) FROM task;"), "2");
}

TEST_F(AdsServiceHttp, AFailedSettingsWriteAnswers500AndKeepsTheValue) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_TRUE(start_device());
    // Known values are stored first, different from the ones tried below, so that the final reads
    // can tell a kept value from a changed one and from the initial one.
    ASSERT_EQ(post("/settings/space/set", "size=5").status, 200);
    ASSERT_EQ(post("/settings/move/set", "allowMove=false").status, 200);
    // Both inserts and updates are made to fail, so the test holds whichever of the two the
    // service uses to write. The condition on the key limits this to the two settings and leaves
    // other rows of the table writable.
    q("CREATE TRIGGER no_insert BEFORE INSERT ON system_info WHEN NEW.key IN ('min_free_space', "
      "'allow_move') BEGIN SELECT RAISE(ABORT, 'read only'); END;"
      "CREATE TRIGGER no_update BEFORE UPDATE ON system_info WHEN NEW.key IN ('min_free_space', "
      "'allow_move') BEGIN SELECT RAISE(ABORT, 'read only'); END;");
    const struct {
        const char *path;
        const char *body;
    } cases[] = {
        {"/settings/space/set", "size=7"},
        {"/settings/move/set", "allowMove=true"},
    };
    for (const auto &tc : cases) {
        const answer a = post(tc.path, tc.body);
        // The values sent are valid, so the failure lies in the write alone and is a 500, not one
        // of the codes for a bad size or a bad flag.
        EXPECT_EQ(a.status, 500) << tc.path;
        EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
    }
    // Read back through the service and not with q: this also shows that the service does not hold
    // on to the new value in memory after the write was refused.
    EXPECT_EQ(post("/settings/space/get", "").body, "{\"size\":5}");
    EXPECT_EQ(post("/settings/move/get", "").body, "{\"allowMove\":false}");
}

}  // namespace
