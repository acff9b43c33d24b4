// The device facade: setup from the sample configuration, placeholders, the IPv6 capability,
// UDNs that stay across restarts, failed setups, and reading and writing elements of the
// description files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/tests/pupnp_test_files.h"

namespace {

using pupnp_test::log_capture;

// These two must match the UDNs in the installed sample files: kRootUdn is looked up in desc.xml,
// and kMgmtUdn is the first device of desc2.xml.
const char *kMgmtUdn = "uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char *kRootUdn = "uuid:0f3b5f2a-6c1d-4e6b-9a2e-1d2c3b4a5f60";

// The stub functions below append to this in call order, so comparing the whole vector checks
// arguments, order and the absence of further recorded calls.
std::vector<std::string> g_calls;

void ssdp_set_port(pupnp_impl *, uint16_t port) {
    g_calls.push_back("ssdp.port " + std::to_string(port));
}
void ssdp_set_max_age(pupnp_impl *, uint32_t seconds) {
    g_calls.push_back("ssdp.max_age " + std::to_string(seconds));
}
void ssdp_announce(pupnp_impl *) {
    g_calls.push_back("ssdp.announce");
}
void http_set_port(pupnp_impl *, uint16_t port) {
    g_calls.push_back("http.port " + std::to_string(port));
}
// The initialisers are positional: each stub must stand at the place of its member in the ops
// struct, and a member added before it there would shift it. Calls through the null places leave
// no trace in g_calls.
const pupnp_ssdp_part_ops kSsdp = {nullptr, nullptr,       nullptr,          nullptr,      nullptr,
                                   nullptr, ssdp_set_port, ssdp_set_max_age, ssdp_announce};
const pupnp_http_part_ops kHttp = {nullptr,       nullptr, nullptr, nullptr,
                                   http_set_port, nullptr, nullptr, nullptr};

// Without a validation option xmllint checks well-formedness, not a schema. The status starts at
// -1, so a command that never reports an exit status counts as a failure.
bool xml_valid(const std::string &path) {
    int status = -1;
    pu_testing::run_command("xmllint --noout '" + path + "' 2>&1", &status);
    return status == 0;
}

// The pointer leads into the array owned by the handle, so it must not be used after pupnp_free().
// Descriptions are indexed in configuration order: 0 is desc.xml, 1 is desc2.xml.
const pupnp_dvcdsc *desc_at(pupnp *h, uint32_t i) {
    return static_cast<const pupnp_dvcdsc *>(pu_array_get_pos(pupnp_dvc_get_desc_array(h), i));
}

const pupnp_dvcdsc_device *device_at(const pupnp_dvcdsc *d, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(&d->devices, i));
}

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        // An IP version inherited from the shell could change the result of the tests that expect
        // IPv4 alone, or IPv6 through the description.
        unsetenv(PUPNP_IP_VERSION_ENV);
        // The recording parts are registered before pupnp_init() and withdrawn after pupnp_free(),
        // so they are in place for the whole life of the handle.
        pupnp_parts_set_ssdp(&kSsdp);
        pupnp_parts_set_http(&kHttp);
        conf = pupnp_test::install(dir, "device_conf.xml");
        pupnp_test::install(dir, "desc.xml");
        pupnp_test::install(dir, "desc2.xml");
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        inited = true;
        pu_uchar_array_init(&out);
    }
    void TearDown() override {
        pu_array_free(&out);
        if (inited) pupnp_free(&handle);
        pupnp_parts_set_ssdp(nullptr);
        pupnp_parts_set_http(nullptr);
    }
    // The scratch directory is kept, so what the new instance knows of the old one can come only
    // from the files on disk. Pointers taken from the handle before this call are dead afterwards.
    void restart() {
        pupnp_free(&handle);
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
    }
    // A failed read gives "(none)", which a comparison can tell from an element that is present
    // but empty. The buffer is shared by successive reads, hence the returned string.
    std::string read(const char *udn, const char *name) {
        if (!pupnp_dvc_read_dvcdsc_element(&handle, udn, name, &out)) return "(none)";
        return pu_uchar_array_str(&out);
    }

    pu_testing::scratch_dir dir;
    std::string conf;
    pupnp handle = {nullptr};
    bool inited = false;
    pu_uchar_array out;
};

TEST_F(Facade, SampleSetup) {
    ASSERT_TRUE(pupnp_dvc_set_dvcdsc_placeholder(&handle, "[[EXTRA]]", "x"));
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    // Setup hands the configured port to both parts and the maximum age to SSDP. The exact match
    // also shows that setup alone announces nothing.
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"http.port 49152", "ssdp.port 49152", "ssdp.max_age 60"}));
    ASSERT_EQ(pu_array_count(pupnp_dvc_get_desc_array(&handle)), 2u);
    EXPECT_STREQ(desc_at(&handle, 0)->location, "/dev/desc.xml");
    EXPECT_EQ(pu_array_count(&desc_at(&handle, 0)->devices), 2u);
    EXPECT_STREQ(device_at(desc_at(&handle, 1), 0)->udn, kMgmtUdn);
    // Both the configuration's placeholders and those set before setup.
    EXPECT_STREQ(pupnp_dvc_get_dvcdsc_placeholder(&handle, "[[MODEL]]"), "NAS-1");
    EXPECT_STREQ(pupnp_dvc_get_dvcdsc_placeholder(&handle, "[[EXTRA]]"), "x");
    // Three in all: [[EXTRA]] from the test, [[MODEL]], and one more that the test did not set
    // itself.
    EXPECT_EQ(pu_param_length(pupnp_dvc_get_dvcdsc_placeholders(&handle)), 3u);
    // The configuration's placeholders reached the descriptions.
    EXPECT_STREQ(pu_param_get_value_by_name(&device_at(desc_at(&handle, 0), 0)->params, "model"),
                 "NAS-1");
    pupnp_impl *state = pupnp_get_impl(&handle);
    EXPECT_STREQ(pu_param_get_value_by_name(&state->url_aliases, "/older/"), "/dev/");
    EXPECT_EQ(state->ip_version, PUPNP_IP_VERSION_V4);

    log_capture log;
    // Setup has already put the placeholders into the descriptions, so a later one would have no
    // effect there; it is refused and logged.
    EXPECT_FALSE(pupnp_dvc_set_dvcdsc_placeholder(&handle, "[[LATE]]", "y"));
    EXPECT_TRUE(log.contains("E: pupnp_dvc: placeholder must be set before pupnp_dvc_setup()"));
}

TEST_F(Facade, UdnStaysAcrossRestarts) {
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    // Copied into a string because restart() frees the array the UDN lives in.
    std::string generated = device_at(desc_at(&handle, 0), 1)->udn;
    EXPECT_TRUE(xml_valid(dir.file("desc.xml")));
    // Taken after the first setup, which has stored the generated UDN in the file. The second
    // setup must find it there and leave the file byte for byte the same.
    std::string file = pu_testing::read_file(dir.file("desc.xml"));
    restart();
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    EXPECT_EQ(std::string(device_at(desc_at(&handle, 0), 1)->udn), generated);
    EXPECT_EQ(pu_testing::read_file(dir.file("desc.xml")), file);
}

TEST_F(Facade, ReadAndWriteTheSecondDescription) {
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    // This is read after setup, since setup itself may rewrite desc.xml to store a UDN.
    std::string first = pu_testing::read_file(dir.file("desc.xml"));
    EXPECT_EQ(read(kMgmtUdn, "friendlyName"), "Management");
    EXPECT_EQ(read(kRootUdn, "dlna:X_DLNACAP"), "av-upload,image-upload");
    // The ampersand tests both directions: the raw text goes in, the file holds it as &amp;, and
    // reading turns it back into the raw text.
    ASSERT_TRUE(pupnp_dvc_write_dvcdsc_element(&handle, kMgmtUdn, "friendlyName", "Mgmt & Co"));
    EXPECT_EQ(read(kMgmtUdn, "friendlyName"), "Mgmt & Co");
    EXPECT_TRUE(xml_valid(dir.file("desc2.xml")));
    EXPECT_NE(pu_testing::read_file(dir.file("desc2.xml")).find("Mgmt &amp; Co"),
              std::string::npos);
    // The first description, which does not hold the device, was not touched.
    EXPECT_EQ(pu_testing::read_file(dir.file("desc.xml")), first);
    // A device no description holds: nothing written anywhere.
    std::string second = pu_testing::read_file(dir.file("desc2.xml"));
    EXPECT_FALSE(pupnp_dvc_write_dvcdsc_element(&handle, "uuid:none", "friendlyName", "x"));
    EXPECT_EQ(pu_testing::read_file(dir.file("desc.xml")), first);
    EXPECT_EQ(pu_testing::read_file(dir.file("desc2.xml")), second);
    EXPECT_EQ(read("uuid:none", "friendlyName"), "(none)");
    // The host name placeholder is replaced when reading.
    char host[PU_HOSTNAME_SIZE];
    ASSERT_TRUE(pu_hostname_get(host));
    EXPECT_EQ(read(kRootUdn, "friendlyName"), std::string("Sample Server on ") + host);
}

TEST_F(Facade, WritingAnnouncesOnlyWhileRunning) {
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    // Drops the port and age calls recorded by setup, so that whatever is found from here on comes
    // from the writes and the start.
    g_calls.clear();
    ASSERT_TRUE(pupnp_dvc_write_dvcdsc_element(&handle, kMgmtUdn, "friendlyName", "one"));
    EXPECT_TRUE(g_calls.empty());
    ASSERT_TRUE(pupnp_start(&handle));
    ASSERT_TRUE(pupnp_dvc_write_dvcdsc_element(&handle, kMgmtUdn, "friendlyName", "two"));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"ssdp.announce"}));
    EXPECT_FALSE(pupnp_dvc_write_dvcdsc_element(&handle, kMgmtUdn, "noSuchElement", "x"));
    // Still the one announcement of the write of "two": a write that finds no such element fails
    // and must not announce, even while running.
    EXPECT_EQ(g_calls.size(), 1u);
    ASSERT_TRUE(pupnp_stop(&handle));
}

TEST_F(Facade, Ipv6CapabilityAddsIpv6) {
    std::string text = pu_testing::read_file(dir.file("desc2.xml"));
    // The capability goes into the second description only, and before setup, which is when
    // descriptions are loaded. One description asking for IPv6 is enough to add it for the whole
    // instance.
    text = pupnp_test::replace_all(
        text, "<friendlyName>",
        "<dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">IPv6</dlna:X_DLNACAP>"
        "<friendlyName>");
    pupnp_test::write(dir, "desc2.xml", text);
    ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    uint32_t flags = 0;
    pupnp_get_ip_version(&handle, &flags);
    EXPECT_EQ(flags, PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6);
}

TEST_F(Facade, FailedSetupLeavesNoDescription) {
    // The second description is invalid: an X_param without a value.
    std::string good = pu_testing::read_file(dir.file("desc2.xml"));
    pupnp_test::write(
        dir, "desc2.xml",
        pupnp_test::replace_all(good, "<friendlyName>",
                                "<pemra:X_paramList><pemra:X_param><pemra:X_name>n"
                                "</pemra:X_name><pemra:X_value></pemra:X_value>"
                                "</pemra:X_param></pemra:X_paramList><friendlyName>"));
    EXPECT_FALSE(pupnp_dvc_setup(&handle, conf.c_str()));
    // The first description is valid, so a setup that merely stopped at the second would leave one
    // entry. Zero shows that the ones already loaded are dropped as well.
    EXPECT_EQ(pu_array_count(pupnp_dvc_get_desc_array(&handle)), 0u);
    EXPECT_FALSE(pupnp_get_impl(&handle)->setup);
    // Placeholders may still be set, and a repaired setup succeeds.
    EXPECT_TRUE(pupnp_dvc_set_dvcdsc_placeholder(&handle, "[[A]]", "b"));
    pupnp_test::write(dir, "desc2.xml", good);
    EXPECT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
    EXPECT_EQ(pu_array_count(pupnp_dvc_get_desc_array(&handle)), 2u);

    // The setup before this succeeded, so a fresh instance is needed to see failures caused by the
    // configuration file: one that does not exist, then one that is well-formed XML without the
    // expected content.
    restart();
    EXPECT_FALSE(pupnp_dvc_setup(&handle, dir.file("missing.xml").c_str()));
    pupnp_test::write(dir, "bad_conf.xml", "<root/>");
    EXPECT_FALSE(pupnp_dvc_setup(&handle, dir.file("bad_conf.xml").c_str()));
}

}  // namespace
