// Device configuration files: the sample file, the defaults, and the rules that make a file
// invalid.
#include <gtest/gtest.h>

#include <string>

#include "upnp/pupnp_dvcconf.h"
#include "upnp/tests/pupnp_test_files.h"

namespace {

using pupnp_test::log_capture;

// Parses configuration files written to a scratch directory and checks the fields that the parser
// fills in. The fixture owns one pupnp_dvcconf, initialised before and freed after each test;
// parse_body wraps a fragment in a valid root element, so that a case differs only in what it is
// about. Most tests make one parse and read conf, while tests that parse repeatedly for refusals
// reuse the same object. The last test covers the setters of a single description entry without
// any file.
const pupnp_dvcdsc_info *info(const pupnp_dvcconf &conf, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_info *>(pu_array_get_pos(&conf.desc_list, i));
}

class DvcConf : public ::testing::Test {
protected:
    void SetUp() override { pupnp_dvcconf_init(&conf); }
    void TearDown() override { pupnp_dvcconf_free(&conf); }

    // Parses a configuration whose root holds body.
    bool parse_body(const std::string &body) {
        // The body goes in unescaped, so it can hold elements; an empty one gives a root without
        // children. Each call writes conf.xml anew.
        std::string text =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">" +
            body + "</root>\n";
        return pupnp_dvcconf_parse(&conf, pupnp_test::write(dir, "conf.xml", text).c_str());
    }

    pu_testing::scratch_dir dir;
    pupnp_dvcconf conf;
};

TEST_F(DvcConf, SampleFile) {
    std::string path = pupnp_test::install(dir, "device_conf.xml");
    ASSERT_TRUE(pupnp_dvcconf_parse(&conf, path.c_str()));
    EXPECT_TRUE(conf.port_set);
    EXPECT_EQ(conf.port, 49152);
    EXPECT_TRUE(conf.max_age_set);
    // The value 60 acts as a lower limit here, while max_age_set still records that the file gave
    // a number.
    EXPECT_EQ(conf.max_age, 60u);  // 30 is raised
    ASSERT_EQ(pu_array_count(&conf.desc_list), 2u);
    // Placeholders defined earlier in the file are replaced in the paths.
    EXPECT_EQ(std::string(info(conf, 0)->path), dir.path() + "/desc.xml");
    EXPECT_STREQ(info(conf, 0)->location, "/dev/desc.xml");
    EXPECT_EQ(std::string(info(conf, 1)->path), dir.path() + "/desc2.xml");
    EXPECT_STREQ(info(conf, 1)->location, "/mgmt/desc.xml");
    // Aliases are stored with the alias as the name and the url path as the value, so several
    // aliases can lead to one path.
    EXPECT_STREQ(pu_param_get_value_by_name(&conf.url_aliases, "/old/"), "/dev/");
    EXPECT_STREQ(pu_param_get_value_by_name(&conf.url_aliases, "/older/"), "/dev/");
    EXPECT_STREQ(pupnp_dvcconf_get_placeholder(&conf, "[[MODEL]]"), "NAS-1");
    EXPECT_EQ(conf.plugin, nullptr);
}

TEST_F(DvcConf, Defaults) {
    ASSERT_TRUE(parse_body(""));
    EXPECT_EQ(conf.max_age, 1800u);
    // The flag is what tells a default from a value in the file; for the port, 0 likewise comes
    // with port_set false.
    EXPECT_FALSE(conf.max_age_set);
    EXPECT_FALSE(conf.port_set);
    EXPECT_EQ(conf.port, 0);
    EXPECT_EQ(pu_array_count(&conf.desc_list), 0u);
}

// A blank element does not count as the first value. Otherwise the 80 after it would be refused as
// a second port, as in InvalidFiles.
TEST_F(DvcConf, EmptyNumbersAreIgnored) {
    ASSERT_TRUE(parse_body("<port> </port><port>80</port><max_age/><max_age>120</max_age>"));
    EXPECT_EQ(conf.port, 80);
    EXPECT_EQ(conf.max_age, 120u);
}

TEST_F(DvcConf, PluginGetsSeparator) {
    ASSERT_TRUE(
        parse_body("<placeholder_list><placeholder><key>@P@</key><value>/opt</value></placeholder>"
                   "</placeholder_list><plugin>@P@/plugins</plugin>"));
    // The placeholder is replaced and the missing slash added: @P@/plugins becomes /opt/plugins
    // and then /opt/plugins/.
    EXPECT_STREQ(conf.plugin, "/opt/plugins/");
    // The value from the file occupies the field, so the setter refuses another one.
    EXPECT_FALSE(pupnp_dvcconf_set_plugin(&conf, "/other/"));
}

// Inside a desc a repeated element is ignored and the first one kept, unlike port, max_age and
// plugin, where a second value makes the whole file invalid.
TEST_F(DvcConf, FirstPathAndLocationOfADescCount) {
    ASSERT_TRUE(
        parse_body("<desc_list><desc><path>/a.xml</path><path>/b.xml</path>"
                   "<location>/a</location><location>/b</location></desc></desc_list>"));
    ASSERT_EQ(pu_array_count(&conf.desc_list), 1u);
    EXPECT_STREQ(info(conf, 0)->path, "/a.xml");
    EXPECT_STREQ(info(conf, 0)->location, "/a");
}

// Each body breaks one rule. 65536 is one more than a 16-bit port can hold, and "8o" ends in a
// letter, so a number must be decimal to its last character. For two desc entries, sharing either
// the path or the location is enough to be refused.
TEST_F(DvcConf, InvalidFiles) {
    struct invalid_case {
        const char *name;
        const char *body;
    };
    static const invalid_case kCases[] = {
        {"second port", "<port>80</port><port>81</port>"},
        {"port out of range", "<port>65536</port>"},
        {"port not decimal", "<port>8o</port>"},
        {"second max_age", "<max_age>100</max_age><max_age>200</max_age>"},
        {"negative max_age", "<max_age>-1</max_age>"},
        {"second plugin", "<plugin>/a</plugin><plugin>/b</plugin>"},
        {"desc without location", "<desc_list><desc><path>/a.xml</path></desc></desc_list>"},
        {"desc with empty path",
         "<desc_list><desc><path> </path><location>/a</location></desc></desc_list>"},
        {"duplicate location",
         "<desc_list><desc><path>/a.xml</path><location>/x</location></desc>"
         "<desc><path>/b.xml</path><location>/x</location></desc></desc_list>"},
        {"duplicate path",
         "<desc_list><desc><path>/a.xml</path><location>/x</location></desc>"
         "<desc><path>/a.xml</path><location>/y</location></desc></desc_list>"},
        {"url path without slash", "<url path=\"/dev\"><alias>/old/</alias></url>"},
        {"url without path", "<url><alias>/old/</alias></url>"},
        {"alias without slash", "<url path=\"/dev/\"><alias>/old</alias></url>"},
        {"placeholder without value",
         "<placeholder_list><placeholder><key>k</key></placeholder></placeholder_list>"},
        {"placeholder with empty key",
         "<placeholder_list><placeholder><key/><value>v</value></placeholder></placeholder_list>"},
    };
    for (const invalid_case &c : kCases) {
        // Clears what the previous case left behind. A port kept from "second port", for example,
        // could get the next case refused for the wrong reason. The first round frees an object
        // that was merely initialised.
        pupnp_dvcconf_free(&conf);
        EXPECT_FALSE(parse_body(c.body)) << c.name;
    }
}

// Four ways to have no usable root: no namespace, a foreign namespace, no file at all, and a
// document that ends inside an open element although its namespace is right.
TEST_F(DvcConf, RootMustBeInTheConfigurationNamespace) {
    std::string path = pupnp_test::write(dir, "conf.xml", "<root><port>80</port></root>");
    EXPECT_FALSE(pupnp_dvcconf_parse(&conf, path.c_str()));
    path = pupnp_test::write(dir, "conf.xml", "<root xmlns=\"urn:x\"/>");
    EXPECT_FALSE(pupnp_dvcconf_parse(&conf, path.c_str()));
    EXPECT_FALSE(pupnp_dvcconf_parse(&conf, dir.file("missing.xml").c_str()));
    path = pupnp_test::write(dir, "conf.xml",
                             "<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\"><port>");
    EXPECT_FALSE(pupnp_dvcconf_parse(&conf, path.c_str()));
}

// The messages must carry the offending value, so that a user can find it in the file. The log
// keeps collecting across the three parses, which is harmless as the expected texts differ.
TEST_F(DvcConf, Messages) {
    log_capture log;
    EXPECT_FALSE(parse_body("<url path=\"/dev\"/>"));
    EXPECT_TRUE(log.contains("E: pupnp_dvcconf_parser: \"path\" must end with /: /dev"));
    pupnp_dvcconf_free(&conf);
    EXPECT_FALSE(parse_body("<url path=\"/dev/\"><alias>/a</alias></url>"));
    EXPECT_TRUE(log.contains("E: pupnp_dvcconf_parser: \"alias\" must end with /: /a"));
    pupnp_dvcconf_free(&conf);
    EXPECT_FALSE(
        parse_body("<desc_list><desc><path>/a.xml</path><location>/x</location></desc>"
                   "<desc><path>/a.xml</path><location>/y</location></desc></desc_list>"));
    EXPECT_TRUE(
        log.contains("E: pupnp_dvcconf: Duplicated location or path detected in device conf xml"));
}

TEST(DvcDscInfo, SettersRefuseASecondValue) {
    pupnp_dvcdsc_info i;
    pupnp_dvcdsc_info_init(&i);
    EXPECT_TRUE(pupnp_dvcdsc_info_set_path(&i, "/a"));
    EXPECT_FALSE(pupnp_dvcdsc_info_set_path(&i, "/b"));
    EXPECT_TRUE(pupnp_dvcdsc_info_set_location(&i, "/l"));
    EXPECT_FALSE(pupnp_dvcdsc_info_set_location(&i, "/m"));
    // The refused second call must leave the first value in place.
    EXPECT_STREQ(i.path, "/a");
    pupnp_dvcdsc_info_free(&i);
}

}  // namespace
