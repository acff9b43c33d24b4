// The media server's configuration: the settings of the MediaServer device (not of another
// device in front of it) in their three forms, the directory lines with the empty-line guard,
// the first-line limits, the sync settings and the two values from outside the parameter list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "server/app/dms_conf.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "util/pu_caltime.h"

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. Changing "a" to "aa" in "bab" replaces at 1 and searches on from 3. The
// searched text must not be empty, as it would then be found at every position.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One function serves init, start and stop, which share this signature here.
pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}

void service_free(pupnp_dvc_service_instance *) {}

pu_bool service_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                     pupnp_dvc_service_http_request *) {
    return false;
}

// A service that answers no request, standing in for the HttpMediaTransport service.
pupnp_function init_only(const char *name) {
    // As a string_view the name is compared by its characters; comparing the char pointers would
    // compare addresses.
    std::string_view n = name;
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop())
        return reinterpret_cast<pupnp_function>(service_step);
    if (n == pupnp_dvc_service_interface_name_free())
        return reinterpret_cast<pupnp_function>(service_free);
    if (n == pupnp_dvc_service_interface_name_http())
        return reinterpret_cast<pupnp_function>(service_http);
    // Any other name gets null, which says that the service has no such function.
    return nullptr;
}

// SetUp initialises the device without configuring it, so a test can look at the state before
// set-up; the others call setup() first.
class DmsConf : public ::testing::Test {
protected:
    void SetUp() override {
        pu_uchar_array_init(&out);
        // The directory has to exist before install() writes files into it.
        ASSERT_EQ(mkdir(dir.file("dms").c_str(), 0755), 0);
        install("device_conf.xml");
        install("desc.xml");
        ASSERT_TRUE(pupnp_init(&device, 0, 0));
    }
    void TearDown() override {
        pupnp_free(&device);
        pu_array_free(&out);
    }
    // The fixtures carry placeholders because the scratch directory differs from run to run and
    // the port differs between cases. The filled-in copy goes under "dms" in the scratch
    // directory.
    void install(const std::string &name) {
        std::string text =
            pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/conf/dms/" + name);
        text = replace_all(text, "@DIR@", dir.path());
        text = replace_all(text, "@AKE_PORT@", ake_port);
        ASSERT_TRUE(pu_testing::write_file(dir.file("dms/" + name), text));
    }
    void setup() {
        // Written again although SetUp did so already, because a test may have changed ake_port
        // since; the new value would otherwise not reach the device.
        install("device_conf.xml");
        ASSERT_TRUE(dms_conf_get_device_conf_path(dir.path().c_str(), &out));
        ASSERT_TRUE(pupnp_dvc_setup(&device, pu_uchar_array_str(&out)));
    }
    void write(const std::string &name, const std::string &text) {
        ASSERT_TRUE(pu_testing::write_file(dir.file(name), text));
    }
    std::string text() const { return pu_uchar_array_str(&out); }

    pu_testing::scratch_dir dir;
    std::string ake_port = "8999";
    pupnp device = {nullptr};
    pu_uchar_array out;
};

TEST_F(DmsConf, PlainSettingsComeFromTheMediaServerDevice) {
    setup();
    struct {
        pu_bool (*get)(pupnp *, pu_uchar_array *);
        const char *file;
    } cases[] = {
        {dms_conf_get_dms_db_path, "dms.db"},
        {dms_conf_get_dms_lite_db_path, "lite.db"},
        {dms_conf_get_metadata_xml_path, "metadata.xml"},
        {dms_conf_get_cache_db_path, "cache.db"},
        {dms_conf_get_upload_dir_conf_path, "upload_dir.conf"},
        {dms_conf_get_resource_xml_path, "resource.xml"},
        {dms_conf_get_cds_language_conf_path, "language.conf"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.get(&device, &out)) << c.file;
        EXPECT_EQ(text(), dir.file(c.file));
    }
    // The capture has to exist before the reads whose log line is checked.
    pu_testing::log_capture log;
    EXPECT_FALSE(dms_conf_get_value(&device, "no_such_key", &out));
    EXPECT_TRUE(dms_conf_get_value(&device, "dms_db_path", &out));
    EXPECT_TRUE(log.contains("D: dms_conf: dms_db_path=" + dir.file("dms.db")));
}

TEST_F(DmsConf, EveryReadFailsWithoutAMediaServerDevice) {
    // Before set-up there is no description at all.
    EXPECT_EQ(dms_conf_get_param_list(&device), nullptr);
    // The device is initialised but pupnp_dvc_setup has not run, so the getters must fail and not
    // work on a missing description.
    EXPECT_FALSE(dms_conf_get_dms_db_path(&device, &out));
    dms_conf_sync_info info;
    EXPECT_FALSE(dms_conf_get_sync_info(&device, &info));
}

TEST_F(DmsConf, DirectoryLines) {
    setup();
    // A relative line is joined to the given base and an absolute one is taken as it stands, both
    // without their line ending. Just the first line counts, so a blank first line fails even when
    // a path follows it.
    struct {
        const char *line;
        std::string expected;  // empty: the read fails
    } cases[] = {
        {"tmp\n", "/etc/ms/tmp"},
        {"/var/tmp/ms\r\n", "/var/tmp/ms"},
        {"cache/sub", "/etc/ms/cache/sub"},
        // An empty line must not name the configuration directory, which would be emptied.
        {"", ""},
        {"\n/var/tmp", ""},
    };
    for (const auto &c : cases) {
        write("temp_dir.conf", c.line);
        pu_bool ok =
            dms_conf_get_path_from_file("/etc/ms", dir.file("temp_dir.conf").c_str(), &out);
        // An empty expected text stands for failure, so this one comparison covers both outcomes.
        EXPECT_EQ(ok, !c.expected.empty()) << c.line;
        if (ok) {
            EXPECT_EQ(text(), c.expected);
        }
    }
    write("temp_dir.conf", "tmp");
    write("cache_dir.conf", "/srv/cache");
    // The directory given here is the base for the relative line, so "tmp" lands inside the
    // scratch directory.
    ASSERT_TRUE(dms_conf_get_temp_dir_conf_path(&device, dir.path().c_str(), &out));
    EXPECT_EQ(text(), dir.file("tmp"));
    ASSERT_TRUE(dms_conf_get_cache_dir_conf_path(&device, dir.path().c_str(), &out));
    EXPECT_EQ(text(), "/srv/cache");
    // The file that cache_temp_dir_conf_path names does not exist.
    EXPECT_FALSE(dms_conf_get_cache_temp_dir_conf_path(&device, dir.path().c_str(), &out));
    // The longest directory line is 4096 bytes.
    write("cache_temp_dir.conf", "/" + std::string(4095, 'd'));
    EXPECT_TRUE(dms_conf_get_cache_temp_dir_conf_path(&device, dir.path().c_str(), &out));
    // The slash and 4096 letters make 4097 bytes, one more than the limit; the line before had
    // exactly 4096.
    write("cache_temp_dir.conf", "/" + std::string(4096, 'd'));
    EXPECT_FALSE(dms_conf_get_cache_temp_dir_conf_path(&device, dir.path().c_str(), &out));
}

TEST_F(DmsConf, FirstLines) {
    setup();
    write("locale.conf", "JA\nKO\n");
    ASSERT_TRUE(dms_conf_get_locale_conf_path(&device, &out));
    EXPECT_EQ(text(), "JA");
    // A first line may have up to 511 bytes; 512 is refused and not cut short.
    write("locale.conf", std::string(511, 'x'));
    EXPECT_TRUE(dms_conf_get_locale_conf_path(&device, &out));
    write("locale.conf", std::string(512, 'x'));
    EXPECT_FALSE(dms_conf_get_locale_conf_path(&device, &out));

    // The whole line has to be a number, so "12ab" fails instead of giving 12. The two rows of
    // zeros have the same value and differ in length alone: 39 digits are accepted and 40 are not.
    struct {
        std::string line;
        bool ok;
        uint32_t size;
    } heaps[] = {
        {"1048576\n", true, 1048576},
        {"abc", false, 0},
        {"12ab", false, 0},
        {"", false, 0},
        {"99999999999", false, 0},  // above 32 bits
        {std::string(39, '0'), true, 0},
        {std::string(40, '0'), false, 0},
    };
    for (const auto &h : heaps) {
        write("max_heap_size.conf", h.line);
        // No case expects 7, so a read that reports success without storing a size is noticed.
        uint32_t size = 7;
        EXPECT_EQ(dms_conf_get_max_heap_size_conf_path(&device, &size), h.ok) << h.line;
        if (h.ok) {
            EXPECT_EQ(size, h.size);
        }
    }
}

// The expected times go through the local calendar like the settings do, so the test does not
// depend on the time zone of the machine. If the conversion fails, the failure is recorded and 0
// is returned.
int32_t local_time(const pu_caltime &base, int hour, int minute) {
    pu_caltime cal = base;
    cal.hour = hour;
    cal.minute = minute;
    cal.second = 0;
    int32_t t = 0;
    EXPECT_TRUE(pu_caltime_local_to_time(&cal, &t));
    return t;
}

TEST_F(DmsConf, SyncSettings) {
    // A date far from any change of daylight saving time, at 04:00 local time.
    pu_caltime day = {2026, 1, 14, 0, 0, 0, 0};
    const int32_t four = local_time(day, 4, 0);
    pu_caltime tomorrow = day;
    tomorrow.day = 15;
    // Times are judged against 04:00. 3:30 has passed, so the first run falls on the next day;
    // 4:00 is exactly now and still counts for today; 23:05 is later today. A fixed time repeats
    // after 86400 seconds, one day. An interval leaves the first due time at 0.
    struct {
        const char *line;
        bool ok;
        uint32_t mode;
        int32_t first;
        uint32_t interval;
    } cases[] = {
        {"auto", true, DMS_CONF_SYNC_MODE_AUTO, 0, 0},
        {"manual", true, DMS_CONF_SYNC_MODE_MANUAL, 0, 0},
        {"interval,3600", true, DMS_CONF_SYNC_MODE_PERIODIC, 0, 3600},
        {"fixed_time,3:30", true, DMS_CONF_SYNC_MODE_PERIODIC, local_time(tomorrow, 3, 30), 86400},
        {"fixed_time,4:00", true, DMS_CONF_SYNC_MODE_PERIODIC, four, 86400},
        {"fixed_time,23:05", true, DMS_CONF_SYNC_MODE_PERIODIC, local_time(day, 23, 5), 86400},
        {"interval", false, 0, 0, 0},
        {"interval,", false, 0, 0, 0},
        {"interval,10m", false, 0, 0, 0},
        {"interval,-5", false, 0, 0, 0},
        {"fixed_time", false, 0, 0, 0},
        {"fixed_time,330", false, 0, 0, 0},
        {"fixed_time,3:", false, 0, 0, 0},
        {"fixed_time,:30", false, 0, 0, 0},
        {"fixed_time,25:00", false, 0, 0, 0},
        {"weekly,1", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"Auto", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The nines match no expected result, so they show whether the scan wrote anything.
        dms_conf_sync_info info = {9, 9, 9};
        ASSERT_EQ(dms_conf_sync_info_scan(c.line, four, &info), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(info.mode, c.mode) << c.line;
            EXPECT_EQ(info.first_due_time, c.first) << c.line;
            EXPECT_EQ(info.interval, c.interval) << c.line;
        } else {
            // A refused line must leave the mode as the caller set it.
            EXPECT_EQ(info.mode, 9u) << c.line;
        }
    }
    setup();
    dms_conf_sync_info info;
    // Through the file the line carries its newline, which the read has to remove before the scan.
    write("sync_info.conf", "interval,600\n");
    ASSERT_TRUE(dms_conf_get_sync_info(&device, &info));
    EXPECT_EQ(info.interval, 600u);
    write("sync_info.conf", "interval\n");
    EXPECT_FALSE(dms_conf_get_sync_info(&device, &info));
}

TEST_F(DmsConf, PrivateDataHomeAndAkePort) {
    setup();
    // The parameter is read from the registered HttpMediaTransport service.
    EXPECT_FALSE(dms_conf_get_private_data_home_path(&device, &out));
    pupnp_dvc_service_interface mt = {"urn:harlok-com:serviceId:HttpMediaTransport", init_only};
    // The same call failed above and succeeds after this registration, so the service has to be
    // registered before the path is asked for.
    ASSERT_TRUE(pupnp_dvc_register_service(&device, &mt));
    ASSERT_TRUE(dms_conf_get_private_data_home_path(&device, &out));
    EXPECT_EQ(text(), dir.file("drm"));

    uint16_t port = 0;
    ASSERT_TRUE(dms_conf_get_ake_port(&device, &port));
    EXPECT_EQ(port, 8999);
    // The first value is one above the 16-bit range and would become 0 if cut to size; the second
    // has a letter behind the digits, and the third a sign.
    for (const char *bad : {"65536", "80x", "-1"}) {
        // The device is already set up, so it is replaced by a fresh one for each value. The last
        // one is left initialised for TearDown to free.
        pupnp_free(&device);
        ASSERT_TRUE(pupnp_init(&device, 0, 0));
        ake_port = bad;
        setup();
        EXPECT_FALSE(dms_conf_get_ake_port(&device, &port)) << bad;
    }
}

}  // namespace
