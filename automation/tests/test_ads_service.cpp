// The automatic downloader service's frame without a stack: its keys and defaults, the
// construction on a scratch database and the settings file the box ships, the download hook,
// the task-created listeners and the query interface.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "automation/ads_http.h"
#include "automation/ads_service.h"
#include "automation/tests/ads_test_db.h"
#include "automation/tests/ads_test_http.h"
#include "control/json_frame.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

using pemra::dmsp::ads::read_service_config;
using pemra::dmsp::ads::service;
using pemra::dmsp::ads::service_config;
using pemra::dmsp::ads::task_listener_list;
namespace rdb = pemra::dmsp::ads::rdb;

namespace {

// The compiler joins adjacent literals, so PU_TEST_SOURCE_DIR has to expand to a string literal.
// The rest climbs two directories from there to reach conf, which ties the path to the source tree
// and not to the directory the test runs in.
const std::string kSettings = PU_TEST_SOURCE_DIR "/../../conf/settings/ads_settings.xml";

// Ties pu_str_array_init and pu_str_array_free to a scope. A failed ASSERT returns from the test
// at once, and the destructor still releases the list then.
class param_list {
public:
    explicit param_list(const std::vector<std::pair<std::string, std::string>> &pairs) {
        pu_str_array_init(&list_);
        for (const auto &p : pairs) pu_param_set(&list_, p.first.c_str(), p.second.c_str());
    }
    ~param_list() { pu_str_array_free(&list_); }
    // The pointer refers to the member, so it is good for as long as this object lives; the tests
    // keep the object in a local beside the call that reads it.
    const pu_param *get() const { return &list_; }

private:
    pu_param list_;
};

TEST(AdsServiceConfig, DefaultsApplyWhenOnlyThePathsAreGiven) {
    param_list params({{"db_path", "/x/ads.db"}, {"setting_path", "/x/s.xml"}});
    service_config c;
    ASSERT_TRUE(read_service_config(params.get(), &c));
    EXPECT_EQ(c.db_path, "/x/ads.db");
    EXPECT_EQ(c.setting_path, "/x/s.xml");
    // The list names none of the keys behind these values, so they are what read_service_config
    // supplies by itself. A changed default has to be changed here as well.
    EXPECT_EQ(c.max_task_count, 8u);
    EXPECT_EQ(c.min_sync_period_sec, 300u);
    EXPECT_EQ(c.max_log_count, 10000u);
    EXPECT_EQ(c.load_average_threshold_for_start, 20u);
    EXPECT_EQ(c.load_average_threshold_for_stop, 60u);
    EXPECT_FALSE(c.manual_download);
}

TEST(AdsServiceConfig, GivenValuesAreRead) {
    // Each optional value differs from its default, for example 3 against 8 and 15 against 20, so
    // a key that was ignored would show. The 0 has to be taken as a given value and not as a
    // missing one, and 4294967295 is the largest number that 32 bits hold.
    param_list params({{"db_path", "d"},
                       {"setting_path", "s"},
                       {"max_task_count", "3"},
                       {"min_sync_period_sec", "0"},
                       {"max_log_count", "4294967295"},
                       {"load_average_threshold_for_start", "15"},
                       {"load_average_threshold_for_stop", "90"},
                       {"manual_download", "true"}});
    service_config c;
    ASSERT_TRUE(read_service_config(params.get(), &c));
    EXPECT_EQ(c.max_task_count, 3u);
    EXPECT_EQ(c.min_sync_period_sec, 0u);
    EXPECT_EQ(c.max_log_count, 4294967295u);
    EXPECT_EQ(c.load_average_threshold_for_start, 15u);
    EXPECT_EQ(c.load_average_threshold_for_stop, 90u);
    EXPECT_TRUE(c.manual_download);
}

TEST(AdsServiceConfig, ManualDownloadReadsOnlyTheSixWords) {
    // A word outside the six is no error: "maybe" and the empty text read as false and the call
    // still succeeds. This differs from the number keys, where a bad text fails the whole
    // configuration.
    const struct {
        const char *text;
        bool expected;
    } cases[] = {{"yes", true}, {"1", true},      {"true", true},   {"no", false},
                 {"0", false},  {"false", false}, {"maybe", false}, {"", false}};
    for (const auto &tc : cases) {
        // List and configuration are new in each round, so a true left by one word cannot pass for
        // the result of the next.
        param_list params({{"db_path", "d"}, {"setting_path", "s"}, {"manual_download", tc.text}});
        service_config c;
        ASSERT_TRUE(read_service_config(params.get(), &c)) << tc.text;
        EXPECT_EQ(c.manual_download, tc.expected) << tc.text;
    }
}

TEST(AdsServiceConfig, MissingPathsAndBadNumbersFail) {
    // The first three cases lack a path or give an empty one. The others hold one bad number each:
    // the text must consist of digits from end to end, so a sign, a trailing blank, a hexadecimal
    // prefix and an empty text all fail. 4294967296 is one more than 32 bits hold and must be
    // refused, not wrapped to 0.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"setting_path", "s"}},
        {{"db_path", "d"}},
        {{"db_path", ""}, {"setting_path", "s"}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"max_task_count", "eight"}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"max_task_count", "-1"}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"max_task_count", ""}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"max_task_count", "8 "}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"max_log_count", "4294967296"}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"min_sync_period_sec", "+5"}},
        {{"db_path", "d"}, {"setting_path", "s"}, {"load_average_threshold_for_stop", "0x10"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        param_list params(cases[i]);
        service_config c;
        // The index is printed because the cases carry no label; it counts from 0 in the order of
        // the table.
        EXPECT_FALSE(read_service_config(params.get(), &c)) << "case " << i;
    }
}

// A scratch database with the settings file the box ships.
class AdsServiceObject : public ::testing::Test {
protected:
    // The database has to exist before a test constructs a service on it. If it cannot be made,
    // the ASSERT in SetUp keeps the test body from running at all.
    void SetUp() override {
        config.db_path = dir.file("ads.db");
        config.setting_path = kSettings;
        ASSERT_TRUE(ads_testing::make_database(config.db_path));
    }
    // The fixture is destroyed after the test body, so the directory with the database outlasts a
    // service that is a local of the body.
    pu_testing::scratch_dir dir;
    service_config config;
};

TEST_F(AdsServiceObject, ConstructionPutsInterruptedDownloadsBackToWaiting) {
    // Four rows in the states 2, 3, 2 and 4. Construction alone has to turn both 2s into 1 and
    // leave the 3 and the 4 as they are, which gives 1, 3, 1, 4 in id order.
    ads_testing::sql(config.db_path,
                     "INSERT INTO reservation (id, task_id, object_id, state) VALUES "
                     "(1, 1, 'a', 2), (2, 1, 'b', 3), (3, 1, 'c', 2), (4, 1, 'd', 4);");
    { service s(nullptr, nullptr, config); }
    // The service object is already gone here, so this reads what it left in the file and not
    // something it held in memory.
    EXPECT_EQ(ads_testing::sql(config.db_path, "SELECT id, state FROM reservation ORDER BY id;"),
              "1|1\n2|3\n3|1\n4|4");
}

TEST_F(AdsServiceObject, ConstructionFailsOnABadSettingsFileOrDatabase) {
    service_config bad_settings = config;
    // No file of this name is written, so this is the failure to open; the broken file below can
    // be opened and fails in the parser, because its text ends inside a tag.
    bad_settings.setting_path = dir.file("missing.xml");
    EXPECT_THROW(service(nullptr, nullptr, bad_settings), std::runtime_error);
    ASSERT_TRUE(pu_testing::write_file(dir.file("broken.xml"), "<sourceTypes"));
    bad_settings.setting_path = dir.file("broken.xml");
    EXPECT_THROW(service(nullptr, nullptr, bad_settings), std::runtime_error);

    service_config bad_db = config;
    // The directory "nowhere" is not created, so the database can neither be opened nor be made
    // anew. The settings path is the good one here, which leaves the database as the cause of the
    // throw.
    bad_db.db_path = dir.file("nowhere/ads.db");
    EXPECT_THROW(service(nullptr, nullptr, bad_db), std::runtime_error);
}

// Distinct functions have distinct addresses, so hook_a and hook_b can be told apart although
// their bodies are alike. The tests compare the stored pointers and do not run the hooks.
int hook_a(const pemra::dmsp::ads::download_hook_request *, std::atomic<uint32_t> *, void *,
           pemra::dmsp::ads::download_context *) {
    return 1;
}
int hook_b(const pemra::dmsp::ads::download_hook_request *, std::atomic<uint32_t> *, void *,
           pemra::dmsp::ads::download_context *) {
    return 1;
}

TEST_F(AdsServiceObject, ASecondHookReplacesTheFirstAndOnlyTheStoredOneIsRemoved) {
    service s(nullptr, nullptr, config);
    int user_a = 0, user_b = 0;
    s.set_download_hook(hook_a, &user_a);
    // There is room for one hook: the second call replaces the function and its user pointer
    // together, so hook_b is never left paired with user_a.
    s.set_download_hook(hook_b, &user_b);
    EXPECT_EQ(s.reservations->context().hook, hook_b);
    EXPECT_EQ(s.reservations->context().hook_user, &user_b);
    // Clearing names the hook to remove. hook_a is no longer the stored one, so this late call
    // must not take away hook_b, which another caller has set since.
    s.clear_download_hook(hook_a);
    EXPECT_EQ(s.reservations->context().hook, hook_b);
    s.clear_download_hook(hook_b);
    EXPECT_EQ(s.reservations->context().hook, nullptr);
    EXPECT_EQ(s.reservations->context().hook_user, nullptr);
}

// The own ContentDirectory answers on the stack's loopback address, which calls to other
// devices may not reach: its Browse and the Search for a record destination's folder get there.
TEST_F(AdsServiceObject, TheOwnContentDirectoryIsBrowsedAndSearchedOnLoopback) {
    const std::string folder =
        "<container id=\"FS-7\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>rec</dc:title>"
        "<upnp:class>object.container.storageFolder</upnp:class></container>";
    const std::string open =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    const std::string item =
        "<item id=\"i1\" parentID=\"0\" restricted=\"1\"><dc:title>News</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class></item>";
    // The handler captures the strings by reference. They are declared before the server, so they
    // are destroyed after it and stay valid for as long as it can answer.
    ads_testing::fake_http cds([&](const ads_testing::http_request &r) {
        // A SOAP request names its action after a # in the SOAPACTION header, so the head is
        // enough to tell a Search from the Browse.
        if (r.head.find("#Search") != std::string::npos) {
            pu_uchar_buffer b;
            const char *body = pav_cds_make_search_response(
                b.get(), 1, (open + folder + "</DIDL-Lite>").c_str(), 1, 1, 1);
            return ads_testing::fake_http::reply(200, body != nullptr ? body : "");
        }
        return ads_testing::fake_http::browse(open + folder + item + "</DIDL-Lite>", 2);
    });
    ASSERT_GT(cds.port(), 0);
    service s(nullptr, nullptr, config);
    // Filled in by hand, the record counts as looked up and found, and calls to the own server go
    // to the fake one on its loopback port.
    s.own_cds.searched = s.own_cds.found = true;
    s.own_cds.control_url = cds.base() + "cds/control";

    pemra::dmsp::ads::browse_result out;
    const char *status = nullptr;
    bool changed = false;
    ASSERT_TRUE(s.browse(nullptr, "0", "BrowseDirectChildren", 0, 0, &out, &status, &changed));
    ASSERT_EQ(out.objects.size(), 2u);
    EXPECT_EQ(out.objects[0].id, "FS-7");
    EXPECT_EQ(out.objects[1].title, "News");

    // The third field is empty, so the container has to be found through the last one, the
    // directory; the Search below is checked for that path.
    const pemra::dmsp::ads::record_destination d = {"2", "USB", "", "/mnt/usb/rec"};
    std::string container;
    ASSERT_TRUE(s.destination_container(d, &container));
    EXPECT_EQ(container, "FS-7");
    const std::vector<ads_testing::http_request> requests = cds.requests();
    // Two calls made one after the other give two requests, so index 0 is the Browse and index 1
    // the Search. A repeated or additional request would show in the count.
    ASSERT_EQ(requests.size(), 2u);
    // The browse carries its request headers; the search names the folder's directory.
    EXPECT_NE(requests[0].head.find("PEMRA-PPL"), std::string::npos);
    EXPECT_NE(requests[1].body.find("/mnt/usb/rec"), std::string::npos);
}

TEST_F(AdsServiceObject, TheHookOperationsReachTheServiceThroughItsRecord) {
    // The operations get an instance, not a service: they go from private_data to the json_state
    // and from its accessor to this object. Both records hold plain pointers, so the test deletes
    // the service itself at the end.
    service *s = new service(nullptr, nullptr, config);
    json_state state;
    state.accessor = s;
    pupnp_dvc_service_instance instance{};
    instance.private_data = &state;
    // The query interface returns one general function type. The pointer must be cast back to the
    // function's real type before the call, since calling through a different type is undefined;
    // decltype takes that type from the declaration.
    auto add = reinterpret_cast<decltype(&ads_service_add_download_hook)>(
        ads_service_query_interface("ads_add_download_hook"));
    auto remove = reinterpret_cast<decltype(&ads_service_remove_download_hook)>(
        ads_service_query_interface("ads_remove_download_hook"));
    ASSERT_NE(add, nullptr);
    ASSERT_NE(remove, nullptr);
    int user = 0;
    EXPECT_TRUE(add(&instance, hook_a, &user));
    EXPECT_EQ(s->reservations->context().hook, hook_a);
    // Removing a hook that is not the stored one still reports true; the check after it shows that
    // hook_a stayed.
    EXPECT_TRUE(remove(&instance, hook_b));
    EXPECT_EQ(s->reservations->context().hook, hook_a);
    EXPECT_TRUE(remove(&instance, hook_a));
    EXPECT_EQ(s->reservations->context().hook, nullptr);
    delete s;
}

// A listener is a plain function pointer and cannot capture a local, so the calls are logged in a
// global. It has to be cleared before each notify whose calls are to be checked.
std::vector<std::string> g_calls;
bool listener_first(const rdb::task *row, void *user) {
    // The value is read as a C string, so this listener must be added with one; listener_late
    // ignores its value and can be added with null.
    g_calls.push_back("first:" + std::to_string(row->id) + ":" + static_cast<const char *>(user));
    return true;
}
bool listener_stop(const rdb::task *, void *user) {
    g_calls.push_back(std::string("stop:") + static_cast<const char *>(user));
    return false;
}
bool listener_late(const rdb::task *, void *) {
    g_calls.push_back("late");
    return true;
}

// Names and values are stored as the requests gave them; a reply shows each byte that is not
// part of well-formed UTF-8 as U+FFFD and stays JSON, and leaves well-formed text as it is.
TEST(AdsJsonStrings, IllFormedUtf8GoesOutAsReplacementCharacters) {
    // Some literals are split after an escape because \xff followed by b would be read as one
    // longer hexadecimal escape. The count goes by bytes: \xe3\x81\xd5\xc7 followed by 2 and \xff
    // gives four replacement characters, the 2, and one more.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"News \xe3\x81\x82 \xf0\x9f\x93\xba", "News \xe3\x81\x82 \xf0\x9f\x93\xba"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe3\x81\xd5\xc7"
         "2\xff",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "2\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"cut \xe3\x81", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"q\"\\\n\xff", "q\"\\\n\xef\xbf\xbd"},
    };
    for (const auto &tc : cases) {
        // Both writers run over the same table, so they must treat a bad byte alike.
        for (bool text : {false, true}) {
            std::string body = "{";
            if (text) {
                ads_json_append_text(&body, "name", tc.in);
            } else {
                ads_json_append_string(&body, "name", tc.in);
            }
            body += "}";
            rapidjson::Document d;
            // By default RapidJSON does not check the encoding inside strings; without this flag
            // an ill-formed byte in the body would parse without an error.
            d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
            ASSERT_FALSE(d.HasParseError()) << body;
            ASSERT_TRUE(d.IsObject() && d.HasMember("name") && d["name"].IsString()) << body;
            EXPECT_EQ(std::string(d["name"].GetString(), d["name"].GetStringLength()), tc.out)
                << body;
        }
    }
}

TEST(AdsTaskListeners, CalledInAddressOrderUntilOneRefusesAndReAddingReplacesTheValue) {
    task_listener_list list;
    std::vector<task_listener_list::listener> fns = {listener_first, listener_stop, listener_late};
    char a[] = "a", b[] = "b", c[] = "c";
    list.add(listener_first, a);
    list.add(listener_first, b);
    list.add(listener_stop, c);
    // Three adds leave two entries because the function is the key: the second add of
    // listener_first changed its value from a to b.
    EXPECT_EQ(list.size(), 2u);
    rdb::task row;
    row.id = 7;
    g_calls.clear();
    list.notify(row);
    // The map's order is the functions' addresses; both come before a refusal ends the run.
    const bool first_before_stop =
        std::less<task_listener_list::listener>()(listener_first, listener_stop);
    // The addresses decide which branch applies, so both are written out. If listener_first comes
    // first, it logs "first:7:b" with the row's id and the replaced value, and listener_stop then
    // ends the run. Otherwise listener_stop comes first and nothing follows it.
    if (first_before_stop) {
        EXPECT_EQ(g_calls, (std::vector<std::string>{"first:7:b", "stop:c"}));
    } else {
        EXPECT_EQ(g_calls, (std::vector<std::string>{"stop:c"}));
    }
    list.remove(listener_stop);
    list.add(listener_late, nullptr);
    g_calls.clear();
    list.notify(row);
    // With listener_stop removed nobody refuses, so both remaining listeners run. Their order
    // still depends on the addresses, so the number is compared and not the contents.
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST(AdsServiceQueryInterface, NamesOutsideTheTableGiveNothing) {
    // The name must match in full: "ads_add_download_hooks" is one letter longer than a known name
    // and still gives null, as the empty name does.
    const struct {
        const char *name;
        pupnp_function expected;
    } cases[] = {
        {"pupnp_dvc_service_init", reinterpret_cast<pupnp_function>(ads_service_init)},
        {"pupnp_dvc_service_free", reinterpret_cast<pupnp_function>(ads_service_free)},
        {"pupnp_dvc_service_start_before",
         reinterpret_cast<pupnp_function>(ads_service_start_before)},
        {"pupnp_dvc_service_start", reinterpret_cast<pupnp_function>(ads_service_start)},
        {"pupnp_dvc_service_stop", reinterpret_cast<pupnp_function>(ads_service_stop)},
        {"pupnp_dvc_service_stop_after", reinterpret_cast<pupnp_function>(ads_service_stop_after)},
        {"ads_add_download_hook", reinterpret_cast<pupnp_function>(ads_service_add_download_hook)},
        {"ads_remove_download_hook",
         reinterpret_cast<pupnp_function>(ads_service_remove_download_hook)},
        {"pupnp_dvc_service_upnp_action", nullptr},
        {"ads_add_download_hooks", nullptr},
        {"", nullptr},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(ads_service_query_interface(tc.name), tc.expected) << tc.name;
    }
    EXPECT_NE(ads_service_query_interface("pupnp_dvc_service_http"), nullptr);
    EXPECT_EQ(ads_service_query_interface(nullptr), nullptr);
    EXPECT_EQ(ads_service_get_query_interface(), ads_service_query_interface);
}

TEST(AdsServiceInit, ABadMaxTaskCountLeavesNoServiceObject) {
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(ads_testing::make_database(dir.file("ads.db")));
    pupnp_dvcdsc_service entry{};
    // The zeroed entry is not yet a usable list; it has to be initialised before the first
    // pu_param_set.
    pu_str_array_init(&entry.params);
    pu_param_set(&entry.params, "db_path", dir.file("ads.db").c_str());
    pu_param_set(&entry.params, "setting_path", kSettings.c_str());
    pu_param_set(&entry.params, "max_task_count", "x8");
    pupnp_dvc_service_instance instance{};
    instance.service = &entry;
    EXPECT_FALSE(ads_service_init(&instance));
    // A refused init leaves private_data null, and so the same instance can be initialised again
    // below once the number is corrected.
    EXPECT_EQ(instance.private_data, nullptr);
    // Setting the key again replaces "x8" in the list; the init that follows succeeds, which shows
    // that the number was the one thing wrong.
    pu_param_set(&entry.params, "max_task_count", "8");
    ASSERT_TRUE(ads_service_init(&instance));
    EXPECT_NE(instance.private_data, nullptr);
    ads_service_free(&instance);
    EXPECT_EQ(instance.private_data, nullptr);
    // Freed last, after ads_service_free, because the instance refers to this entry and its
    // parameters while it is in use.
    pu_str_array_free(&entry.params);
}

}  // namespace
