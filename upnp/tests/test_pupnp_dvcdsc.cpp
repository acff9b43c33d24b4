// Device descriptions: loading the sample descriptions, the validity rules, UDN generation,
// placeholders, reading elements from the file and rewriting them.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "upnp/pupnp_dvcdsc.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/net/pu_ip.h"

namespace {

using pupnp_test::log_capture;

// Loads device descriptions from scratch files, then reads and rewrites elements in them, checking
// the parsed structure and the file on disk. DvcDsc owns the description and the placeholder list,
// and its load writes a text, drops the previous result and parses anew. DvcDscFile builds on it:
// it parses the sample once, which also gives the embedded device a UDN, and keeps that UDN for
// the calls that work on the file by path and UDN. Those calls do not go through the parsed
// description, so a rewrite is checked by reading the file again. The last test covers a single
// service entry without a file.
const pupnp_dvcdsc_device *device(const pupnp_dvcdsc &d, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(&d.devices, i));
}

const pupnp_dvcdsc_service *entry(const pupnp_dvcdsc_device *v, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(&v->services, i));
}

// A failed lookup gives an empty string, so callers can compare it without a check of their own.
std::string host_name() {
    char buffer[PU_HOSTNAME_SIZE];
    return pu_hostname_get(buffer) ? buffer : "";
}

// xmllint checks that the document is well-formed, not that it follows a schema. The status starts
// at -1, so a command that never reports one counts as a failure.
bool xml_valid(const std::string &path) {
    int status = -1;
    pu_testing::run_command("xmllint --noout '" + path + "' 2>&1", &status);
    return status == 0;
}

// A description whose root device holds body.
std::string description(const std::string &body, const std::string &before_device = "") {
    // Declares the pemra prefix on the root, so fragments can use the X_ elements directly.
    // before_device lets a test put elements such as URLBase ahead of the device.
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\">" +
           before_device + "<device>" + body + "</device></root>\n";
}

// The elements a device needs to be accepted. The UDN is already valid, so loading a text built on
// it causes no new one to be generated.
const char *kDeviceHead =
    "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
    "<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>";

// Adds the device head itself, so the result is a complete device body.
std::string service_list(const std::string &services) {
    return std::string(kDeviceHead) + "<serviceList>" + services + "</serviceList>";
}

// A complete service with relative URLs, so that tests can see which base they were resolved
// against.
const char *kService =
    "<service><serviceType>urn:schemas-upnp-org:service:X:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:X</serviceId><SCPDURL>x.xml</SCPDURL>"
    "<controlURL>control</controlURL><eventSubURL>event</eventSubURL></service>";

// Holds the state for one description at a time. The placeholder list must be filled before a
// parse, because paths in the sample files contain its keys.
class DvcDsc : public ::testing::Test {
protected:
    void SetUp() override {
        pupnp_dvcdsc_init(&desc);
        pu_str_array_init(&placeholders);
        pu_param_set(&placeholders, "[[DIR]]", dir.path().c_str());
        pu_param_set(&placeholders, "[[MODEL]]", "NAS-1");
        pu_param_set(&placeholders, "[[HOST_NAME]]", host_name().c_str());
    }
    void TearDown() override {
        pupnp_dvcdsc_free(&desc);
        pu_str_array_free(&placeholders);
    }

    bool load(const std::string &text, const char *location = "/dev/desc.xml") {
        // Frees the previous result, so one test can load several texts in turn.
        pupnp_dvcdsc_free(&desc);
        std::string path = pupnp_test::write(dir, "d.xml", text);
        return pupnp_dvcdsc_parse(&desc, location, path.c_str(), &placeholders);
    }

    pu_testing::scratch_dir dir;
    pupnp_dvcdsc desc;
    pu_param placeholders;
};

TEST_F(DvcDsc, SampleDescription) {
    std::string path = pupnp_test::install(dir, "desc.xml");
    ASSERT_TRUE(pupnp_dvcdsc_parse(&desc, "/dev/desc.xml", path.c_str(), &placeholders));
    EXPECT_STREQ(desc.location, "/dev/desc.xml");
    EXPECT_STREQ(desc.url_base_path, "/dev/");
    // The array is flat: the root device is entry 0 and its embedded device entry 1.
    ASSERT_EQ(pu_array_count(&desc.devices), 2u);

    const pupnp_dvcdsc_device *root = device(desc, 0);
    EXPECT_STREQ(root->udn, "uuid:0f3b5f2a-6c1d-4e6b-9a2e-1d2c3b4a5f60");
    EXPECT_STREQ(root->device_type, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_FALSE(root->ipv6);
    EXPECT_STREQ(pu_param_get_value_by_name(&root->params, "model"), "NAS-1");
    ASSERT_EQ(pu_array_count(&root->services), 3u);

    const pupnp_dvcdsc_service *cds = entry(root, 0);
    EXPECT_EQ(cds->type, (uint32_t)PUPNP_DVCDSC_SERVICE_TYPE_UPNP);
    EXPECT_STREQ(cds->service_type, "urn:schemas-upnp-org:service:ContentDirectory:2");
    EXPECT_STREQ(cds->service_id, "urn:upnp-org:serviceId:ContentDirectory");
    // Relative URLs are made absolute against the location's directory.
    EXPECT_STREQ(cds->upnp_control_url_path, "/dev/cds/control");
    EXPECT_STREQ(cds->upnp_event_sub_url_path, "/dev/cds/event");
    EXPECT_STREQ(cds->upnp_scpd_url_path, "/dev/cds.xml");
    // This field has two uses. For a UPnP service it holds the local file with the service
    // description, for an HTTP service the URL path it answers on, as with doc below.
    EXPECT_EQ(std::string(cds->http_url_path), dir.path() + "/cds.xml");
    EXPECT_STREQ(pu_param_get_value_by_name(&cds->params, "subscription_timeout"), "600");
    EXPECT_STREQ(pu_param_get_value_by_name(&cds->params, "component_order"), "stub,entity");

    const pupnp_dvcdsc_service *doc = entry(root, 2);
    EXPECT_EQ(doc->type, (uint32_t)PUPNP_DVCDSC_SERVICE_TYPE_HTTP);
    EXPECT_STREQ(doc->http_url_path, "/doc/");  // gets its trailing "/"
    EXPECT_EQ(doc->upnp_control_url_path, nullptr);
    EXPECT_EQ(std::string(pu_param_get_value_by_name(&doc->params, "doc_path")),
              dir.path() + "/doc");

    // The embedded device had an empty UDN: it got a new one, written into the file.
    const pupnp_dvcdsc_device *sub = device(desc, 1);
    ASSERT_NE(sub->udn, nullptr);
    // Copied, because desc is freed and parsed again further down.
    std::string udn = sub->udn;
    // The prefix "uuid:" has 5 characters and a UUID in text form 36: 32 hex digits and 4 hyphens.
    EXPECT_EQ(udn.size(), 5u + 36u);
    EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
    std::string text = pu_testing::read_file(path);
    EXPECT_NE(text.find("<UDN>" + udn + "</UDN>"), std::string::npos);
    EXPECT_TRUE(xml_valid(path));
    // The rewrite kept the comment and the escaped text of the file.
    EXPECT_NE(text.find("<!-- A media server with one embedded device. -->"), std::string::npos);
    // No text may remain under the temporary name next to the description once the rewrite is
    // done.
    EXPECT_EQ(pu_testing::read_file(dir.file(".tmp.desc.xml")), "");

    // The next load reads the same UDN and leaves the file alone.
    pupnp_dvcdsc_free(&desc);
    ASSERT_TRUE(pupnp_dvcdsc_parse(&desc, "/dev/desc.xml", path.c_str(), &placeholders));
    EXPECT_EQ(std::string(device(desc, 1)->udn), udn);
    EXPECT_EQ(pu_testing::read_file(path), text);
}

// The base from the file takes the place of the location's directory: a control URL resolves to
// /mgmt/base/settings/control and not to /mgmt/settings/control. It applies to the HTTP service as
// well.
TEST_F(DvcDsc, UrlBase) {
    std::string path = pupnp_test::install(dir, "desc2.xml");
    ASSERT_TRUE(pupnp_dvcdsc_parse(&desc, "/mgmt/desc.xml", path.c_str(), &placeholders));
    EXPECT_STREQ(desc.url_base_path, "/mgmt/base/");
    const pupnp_dvcdsc_device *root = device(desc, 0);
    EXPECT_STREQ(entry(root, 0)->upnp_control_url_path, "/mgmt/base/settings/control");
    EXPECT_STREQ(entry(root, 0)->upnp_scpd_url_path, "/mgmt/base/settings.xml");
    // Without a local description file for the service the field stays null.
    EXPECT_EQ(entry(root, 0)->http_url_path, nullptr);
    EXPECT_STREQ(entry(root, 1)->http_url_path, "/mgmt/base/json/");
}

TEST_F(DvcDsc, UrlBaseAfterTheDeviceStillApplies) {
    std::string text =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<device>" +
        service_list(kService) + "</device><URLBase>http://10.0.0.1/base/x</URLBase></root>";
    ASSERT_TRUE(load(text));
    EXPECT_STREQ(entry(device(desc, 0), 0)->upnp_control_url_path, "/base/control");
}

// An absolute base without a path resolves against "/", so the directory /a/b/ of the location
// must not show up in the result.
TEST_F(DvcDsc, UrlBaseWithoutPathIsTheServerRoot) {
    ASSERT_TRUE(load(description(service_list(kService), "<URLBase>http://10.0.0.1:80</URLBase>"),
                     "/a/b/desc.xml"));
    EXPECT_STREQ(entry(device(desc, 0), 0)->upnp_control_url_path, "/control");
    // An empty URLBase leaves the location's directory.
    ASSERT_TRUE(load(description(service_list(kService), "<URLBase> </URLBase>"), "/a/b/desc.xml"));
    EXPECT_STREQ(entry(device(desc, 0), 0)->upnp_control_url_path, "/a/b/control");
}

// Each text breaks one rule and the rest of it is valid, so the refusal can be traced to the rule
// in its name. Parameters need a non-empty name followed by a non-empty value, in that order.
// Single elements such as deviceType, UDN and controlURL may not be repeated, and the URNs must be
// of the right kind: a device URN is refused as a serviceType.
TEST_F(DvcDsc, InvalidDescriptions) {
    struct invalid_case {
        const char *name;
        std::string text;
    };
    // The opening and closing tags around one parameter; the cases put different contents between
    // them.
    const std::string cap = "<pemra:X_paramList><pemra:X_param>";
    const std::string end = "</pemra:X_param></pemra:X_paramList>";
    // The last case cuts a valid text after 120 characters, which is inside the <device> tag.
    const invalid_case kCases[] = {
        {"empty X_value", description(std::string(kDeviceHead) + cap +
                                      "<pemra:X_name>n</pemra:X_name><pemra:X_value/>" + end)},
        {"X_name without X_value",
         description(std::string(kDeviceHead) + cap + "<pemra:X_name>n</pemra:X_name>" + end)},
        {"empty X_name",
         description(std::string(kDeviceHead) + cap +
                     "<pemra:X_name></pemra:X_name><pemra:X_value>v</pemra:X_value>" + end)},
        {"X_value before X_name",
         description(std::string(kDeviceHead) + cap +
                     "<pemra:X_value>v</pemra:X_value><pemra:X_name>n</pemra:X_name>" + end)},
        {"root outside the namespace",
         "<root><device>" + std::string(kDeviceHead) + "</device></root>"},
        {"two devices under root", "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>" +
                                       std::string(kDeviceHead) + "</device><device>" +
                                       std::string(kDeviceHead) + "</device></root>"},
        {"no deviceType", description("<UDN>uuid:1</UDN>")},
        {"two deviceTypes",
         description(std::string(kDeviceHead) +
                     "<deviceType>urn:schemas-upnp-org:device:B:1</deviceType>")},
        {"deviceType not a device URN",
         description("<deviceType>urn:schemas-upnp-org:service:B:1</deviceType><UDN>uuid:1</UDN>")},
        {"two UDNs", description(std::string(kDeviceHead) + "<UDN>uuid:2</UDN>")},
        {"service without controlURL",
         description(
             service_list("<service><serviceType>urn:schemas-upnp-org:service:X:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:X</serviceId><SCPDURL>x.xml</SCPDURL>"
                          "<eventSubURL>event</eventSubURL></service>"))},
        {"two controlURLs",
         description(
             service_list("<service><serviceType>urn:schemas-upnp-org:service:X:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:X</serviceId><SCPDURL>x.xml</SCPDURL>"
                          "<controlURL>a</controlURL><controlURL>b</controlURL>"
                          "<eventSubURL>event</eventSubURL></service>"))},
        {"serviceType not a service URN",
         description(
             service_list("<service><serviceType>urn:schemas-upnp-org:device:X:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:X</serviceId><SCPDURL>x.xml</SCPDURL>"
                          "<controlURL>a</controlURL><eventSubURL>event</eventSubURL></service>"))},
        {"serviceId not a service-id URN",
         description(
             service_list("<service><serviceType>urn:schemas-upnp-org:service:X:1</serviceType>"
                          "<serviceId>urn:upnp-org:service:X:1</serviceId><SCPDURL>x.xml</SCPDURL>"
                          "<controlURL>a</controlURL><eventSubURL>event</eventSubURL></service>"))},
        {"X_service without X_url",
         description(service_list(
             "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
             "</pemra:X_serviceType><pemra:X_serviceId>urn:harlok-com:serviceId:document"
             "</pemra:X_serviceId></pemra:X_service>"))},
        {"URLBase that is no URI",
         description(std::string(kDeviceHead), "<URLBase>http://[::1/</URLBase>")},
        {"not well-formed", description(std::string(kDeviceHead)).substr(0, 120)},
    };
    for (const invalid_case &c : kCases) {
        EXPECT_FALSE(load(c.text)) << c.name;
        // A refused description must leave no devices behind, not even those read before the
        // error.
        EXPECT_EQ(pu_array_count(&desc.devices), 0u) << c.name;
    }
}

// Both decoys would do harm if the parser looked inside unknown elements: the device in iconList
// has an invalid type, and the service in other is incomplete. Their element names alone must not
// be enough.
TEST_F(DvcDsc, OtherElementsAreSkippedWithTheirContents) {
    ASSERT_TRUE(
        load(description(std::string(kDeviceHead) +
                         "<iconList><device><deviceType>not a urn</deviceType></device></iconList>"
                         "<serviceList><other><service>broken</service></other>" +
                         kService + "</serviceList>")));
    ASSERT_EQ(pu_array_count(&desc.devices), 1u);
    EXPECT_EQ(pu_array_count(&device(desc, 0)->services), 1u);
}

// IPv6 counts as one item of a comma-separated list, and the namespace decides whether the element
// is looked at, not its local name.
TEST_F(DvcDsc, Ipv6Capability) {
    ASSERT_TRUE(load(description(std::string(kDeviceHead) +
                                 "<dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
                                 "av-upload,IPv6</dlna:X_DLNACAP>")));
    EXPECT_TRUE(device(desc, 0)->ipv6);
    // The same element outside the DLNA namespace means nothing.
    ASSERT_TRUE(load(description(std::string(kDeviceHead) + "<X_DLNACAP>IPv6</X_DLNACAP>")));
    EXPECT_FALSE(device(desc, 0)->ipv6);
}

// A UDN is kept when it starts with "uuid:" in lower case once the blanks around it are removed;
// the bare prefix is enough. Anything else is replaced, in the description as well as in the file.
TEST_F(DvcDsc, UdnRules) {
    struct udn_case {
        const char *text;
        bool kept;
    };
    static const udn_case kCases[] = {
        {"uuid:", true}, {"uuid:abc", true}, {"  uuid:abc  ", true},
        {"", false},     {"abc", false},     {"UUID:abc", false},
    };
    for (const udn_case &c : kCases) {
        std::string text = description(
            std::string("<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>") +
            c.text + "</UDN>");
        // Stops here on failure, since the next line reads device 0, which a refused description
        // does not have.
        ASSERT_TRUE(load(text)) << c.text;
        std::string udn = device(desc, 0)->udn;
        std::string after = pu_testing::read_file(dir.file("d.xml"));
        if (c.kept) {
            // The expected value is the text without its blanks, which works because no case has
            // blanks inside the UDN.
            EXPECT_EQ(udn, pupnp_test::replace_all(c.text, " ", "")) << c.text;
            // A kept UDN leaves the file untouched, with the surrounding blanks still in it.
            EXPECT_EQ(after, text) << c.text;
        } else {
            EXPECT_EQ(udn.size(), 41u) << c.text;
            EXPECT_NE(after.find("<UDN>" + udn + "</UDN>"), std::string::npos) << c.text;
        }
    }
}

// A new UDN goes into an existing UDN element, as UdnRules shows for an empty one. Without the
// element the description is invalid.
TEST_F(DvcDsc, DeviceWithoutUdnElementFails) {
    EXPECT_FALSE(load(description("<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>")));
}

TEST_F(DvcDsc, Placeholders) {
    pu_param list;
    pu_str_array_init(&list);
    pu_param_set(&list, "[[A]]", "x");
    // Matches at the same place as [[A]], which was set first and is also longer. The expected
    // result shows that [[A]] wins.
    pu_param_set(&list, "[[A", "never");
    pu_param_set(&list, "", "empty keys never match");
    pu_param_set(&list, "[[B]]", "[[A]]");
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // Traced through: [[A]] gives x, [[B]] gives the text [[A]], and [[C]] is not in the list and
    // stays as it is.
    ASSERT_TRUE(pupnp_dvcdsc_parser_translate_placeholders("a[[A]]b[[B]]c[[C]]", &out, &list));
    // Replacements are not scanned again.
    EXPECT_STREQ(pu_uchar_array_str(&out), "axb[[A]]c[[C]]");
    // The output still holds the previous result, so the call must replace it and not append to
    // it.
    ASSERT_TRUE(pupnp_dvcdsc_parser_translate_placeholders("", &out, &list));
    EXPECT_STREQ(pu_uchar_array_str(&out), "");
    pu_array_free(&out);
    pu_str_array_free(&list);
}

// [[IP2]] is the form for use in a URL, where an IPv6 address needs square brackets; for IPv4 both
// values are the same. Setting an address again replaces the earlier values.
TEST_F(DvcDsc, TranslateParameters) {
    pu_param list;
    pu_str_array_init(&list);
    ASSERT_TRUE(pupnp_dvcdsc_set_translate_param("192.168.0.10", &list));
    EXPECT_STREQ(pu_param_get_value_by_name(&list, "[[IP]]"), "192.168.0.10");
    EXPECT_STREQ(pu_param_get_value_by_name(&list, "[[IP2]]"), "192.168.0.10");
    EXPECT_EQ(std::string(pu_param_get_value_by_name(&list, "[[HOST_NAME]]")), host_name());
    ASSERT_TRUE(pupnp_dvcdsc_set_translate_param("fe80::1", &list));
    EXPECT_STREQ(pu_param_get_value_by_name(&list, "[[IP]]"), "fe80::1");
    EXPECT_STREQ(pu_param_get_value_by_name(&list, "[[IP2]]"), "[fe80::1]");
    ASSERT_TRUE(pupnp_dvcdsc_set_translate_param(nullptr, &list));
    // A null address must also remove the two address entries of the calls before, so that no
    // stale address is inserted later.
    EXPECT_EQ(pu_param_length(&list), 1u);
    pu_str_array_free(&list);
}

// Adds a parsed sample file and a second placeholder list. The base SetUp has to run first, since
// it prepares the placeholders the parse needs, and the base TearDown runs last.
class DvcDscFile : public DvcDsc {
protected:
    void SetUp() override {
        DvcDsc::SetUp();
        path = pupnp_test::install(dir, "desc.xml");
        ASSERT_TRUE(pupnp_dvcdsc_parse(&desc, "/dev/desc.xml", path.c_str(), &placeholders));
        // The UDN was generated during the parse above, so it differs between runs and has to be
        // read from the result.
        sub_udn = device(desc, 1)->udn;
        pu_uchar_array_init(&out);
        pu_str_array_init(&host_only);
        // A null address leaves [[HOST_NAME]] as the one entry, which lets the tests tell replaced
        // placeholders from untouched ones.
        pupnp_dvcdsc_set_translate_param(nullptr, &host_only);
    }
    void TearDown() override {
        pu_array_free(&out);
        pu_str_array_free(&host_only);
        DvcDsc::TearDown();
    }

    // Looks the element up in the file, so it sees a rewrite at once although desc does not
    // change. The result lands in out, replacing that of the previous call.
    bool read(const char *udn, const char *name) {
        return pupnp_dvcdsc_parser_get_element(path.c_str(), udn, name, &out, &host_only);
    }
    std::string text() const { return pu_uchar_array_str(&out); }

    // The UDN of the sample's root device, the same one that SampleDescription expects.
    static constexpr const char *kRoot = "uuid:0f3b5f2a-6c1d-4e6b-9a2e-1d2c3b4a5f60";
    std::string path;
    std::string sub_udn;
    pu_uchar_array out;
    pu_param host_only;
};

TEST_F(DvcDscFile, ReadElement) {
    ASSERT_TRUE(read(kRoot, "friendlyName"));
    // The file has two blanks and a line break inside this name, so runs of white space are
    // reduced to one blank when it is read.
    EXPECT_EQ(text(), "Sample Server on " + host_name());
    // The name is given with its prefix, as it is written in the file.
    ASSERT_TRUE(read(kRoot, "dlna:X_DLNACAP"));
    EXPECT_EQ(text(), "av-upload,image-upload");
    ASSERT_TRUE(read(sub_udn.c_str(), "friendlyName"));
    EXPECT_EQ(text(), "Embedded");
    // Only the placeholders of the list are replaced.
    ASSERT_TRUE(read(kRoot, "modelName"));
    EXPECT_EQ(text(), "[[MODEL]]");
    // The root's own elements after its embedded devices are not searched, and the embedded
    // device is not searched past its end.
    EXPECT_FALSE(read(kRoot, "presentationURL"));
    EXPECT_FALSE(read(sub_udn.c_str(), "presentationURL"));
    // An element must follow the UDN.
    EXPECT_FALSE(read(sub_udn.c_str(), "deviceType"));
    EXPECT_FALSE(read("uuid:unknown", "friendlyName"));
}

// The value is passed as plain text and must read back unchanged, which requires both escaping
// when writing and unescaping when reading. Elements of the other device and unrelated text must
// not change.
TEST_F(DvcDscFile, WriteElementEscapesAndKeepsTheRest) {
    // Taken after SetUp, so it already contains the UDN written for the embedded device.
    std::string before = pu_testing::read_file(path);
    ASSERT_TRUE(pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), kRoot, "friendlyName",
                                                      "Tom & Jerry <\"Home\">"));
    EXPECT_TRUE(xml_valid(path));
    ASSERT_TRUE(read(kRoot, "friendlyName"));
    EXPECT_EQ(text(), "Tom & Jerry <\"Home\">");
    ASSERT_TRUE(read(sub_udn.c_str(), "friendlyName"));
    EXPECT_EQ(text(), "Embedded");
    std::string after = pu_testing::read_file(path);
    EXPECT_NE(after.find("<!-- A media server with one embedded device. -->"), std::string::npos);
    // Text that is merely copied keeps its placeholders; they are replaced when reading, not in
    // the file.
    EXPECT_NE(after.find("<modelName>[[MODEL]]</modelName>"), std::string::npos);
    // Writing back the old text restores the file byte for byte.
    ASSERT_TRUE(pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), kRoot, "friendlyName",
                                                      "Sample  Server\n      on [[HOST_NAME]]"));
    // Holds only if copying keeps all white space and markup, and if [[HOST_NAME]] and the line
    // break in the new value are written as given.
    EXPECT_EQ(pu_testing::read_file(path), before);
}

// Four attempts fail for different reasons, and the file is compared once at the end, so none of
// them may have changed it.
TEST_F(DvcDscFile, WriteElementThatIsNotThereFailsAndLeavesTheFile) {
    log_capture log;
    std::string before = pu_testing::read_file(path);
    // deviceType precedes the UDN element.
    EXPECT_FALSE(pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), kRoot, "deviceType",
                                                       "urn:schemas-upnp-org:device:X:1"));
    EXPECT_TRUE(log.contains("no deviceType after the UDN"));
    EXPECT_FALSE(
        pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), "uuid:unknown", "friendlyName", "x"));
    // The embedded device has no presentationURL; the root's after it is not its own.
    EXPECT_FALSE(pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), sub_udn.c_str(),
                                                       "presentationURL", "/x"));
    // A value that may not stand in XML is refused.
    EXPECT_FALSE(
        pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), kRoot, "friendlyName", "bell\x07"));
    // XML 1.0 does not allow the bell character even as a character reference, so that value
    // cannot be saved by escaping it.
    EXPECT_EQ(pu_testing::read_file(path), before);
    EXPECT_EQ(pu_testing::read_file(dir.file(".tmp.desc.xml")), "");
}

// A rewrite replaces one element but writes the whole file. If two ran at the same time, the one
// finishing last could put back an old copy and undo the other's change, although both reported
// success.
TEST_F(DvcDscFile, ConcurrentWritersAreSerialised) {
    auto writer = [this](const char *udn, const char *prefix) {
        for (int i = 0; i < 20; ++i) {
            std::string value = prefix + std::to_string(i);
            EXPECT_TRUE(pupnp_dvcdsc_rewriter_rewrite_element(path.c_str(), udn, "friendlyName",
                                                              value.c_str()));
        }
    };
    std::thread a(writer, kRoot, "root ");
    std::thread b(writer, sub_udn.c_str(), "sub ");
    // Both threads must be done before the file is read and before the lambda and the strings it
    // uses go out of scope.
    a.join();
    b.join();
    EXPECT_TRUE(xml_valid(path));
    ASSERT_TRUE(read(kRoot, "friendlyName"));
    // The loop runs from 0 to 19, so each device must end with its own writer's last value.
    EXPECT_EQ(text(), "root 19");
    ASSERT_TRUE(read(sub_udn.c_str(), "friendlyName"));
    EXPECT_EQ(text(), "sub 19");
}

// A file without a UDN element gives the rewriter nothing to replace, so it fails and leaves the
// content alone; a missing file fails as well.
TEST_F(DvcDscFile, RewriteWithoutUdnFails) {
    std::string other = pupnp_test::write(dir, "plain.xml", "<?xml version=\"1.0\"?><a><b/></a>");
    EXPECT_FALSE(pupnp_dvcdsc_rewriter_rewrite_udn(other.c_str()));
    EXPECT_EQ(pu_testing::read_file(other), "<?xml version=\"1.0\"?><a><b/></a>");
    EXPECT_FALSE(pupnp_dvcdsc_rewriter_rewrite_udn(dir.file("missing.xml").c_str()));
}

// The file is converted, not just copied: the Latin-1 byte fc becomes the two bytes c3 bc, and the
// XML declaration must name the new encoding or the file would no longer be read correctly. The
// UDN is already valid and is kept, and the output ends with a line break that the input did not
// have.
TEST_F(DvcDscFile, RewriteWritesUtf8) {
    std::string latin =
        pupnp_test::write(dir, "latin.xml",
                          "<?xml version=\"1.0\" "
                          "encoding=\"ISO-8859-1\"?>\n<root><UDN>uuid:1</UDN><n>\xfc</n></root>");
    ASSERT_TRUE(pupnp_dvcdsc_rewriter_rewrite_udn(latin.c_str()));
    EXPECT_EQ(pu_testing::read_file(latin),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><UDN>uuid:1</UDN><n>\xc3\xbc</n>"
              "</root>\n");
    EXPECT_TRUE(xml_valid(latin));
}

// The functions return an index, and the length of the array when nothing matches: 3 for the
// services, 2 for the devices. A caller must compare the result with the count before using it.
TEST_F(DvcDscFile, ServiceArrays) {
    const pu_array *services = &device(desc, 0)->services;
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type(
                  services, "urn:schemas-upnp-org:service:ConnectionManager:1"),
              1u);
    // The plain search needs the exact version, so version 1 does not find the entry that offers
    // version 2.
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type(
                  services, "urn:schemas-upnp-org:service:ContentDirectory:1"),
              3u);
    // The entry offers version 2.
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type_ge(
                  services, "urn:schemas-upnp-org:service:ContentDirectory:1"),
              0u);
    // Here the entry must offer at least the version asked for, and 2 is less than 3.
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type_ge(
                  services, "urn:schemas-upnp-org:service:ContentDirectory:3"),
              3u);
    // The opposite direction: the entry's version may be at most the one asked for, so 2 fits 3
    // but not 1.
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type_le(
                  services, "urn:schemas-upnp-org:service:ContentDirectory:3"),
              0u);
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_service_type_le(
                  services, "urn:schemas-upnp-org:service:ContentDirectory:1"),
              3u);
    // Control and event paths match for UPnP services and the URL path for HTTP services. The
    // description path /dev/cds.xml does not, as the lookup below it shows.
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_url_path(services, "/dev/cds/event"), 0u);
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_url_path(services, "/dev/cms/control"), 1u);
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_url_path(services, "/doc/"), 2u);
    EXPECT_EQ(pupnp_dvcdsc_service_array_find_url_path(services, "/dev/cds.xml"), 3u);
    EXPECT_EQ(pupnp_dvcdsc_device_array_find_udn(&desc.devices, sub_udn.c_str()), 1u);
    EXPECT_EQ(pupnp_dvcdsc_device_array_find_udn(&desc.devices, "uuid:x"), 2u);
}

// The setters collect the strings, and pack moves them into one block that the public fields point
// into. The fields must not be read before pack, and no string can be set after it.
TEST(DvcDscService, PackedStrings) {
    pupnp_dvcdsc_service s;
    pupnp_dvcdsc_service_init(&s);
    ASSERT_TRUE(pupnp_dvcdsc_service_set_service_type(&s, "urn:a:service:b:1"));
    ASSERT_TRUE(pupnp_dvcdsc_service_set_service_id(&s, "urn:a:serviceId:b"));
    ASSERT_TRUE(pupnp_dvcdsc_service_set_type(&s, PUPNP_DVCDSC_SERVICE_TYPE_UPNP));
    ASSERT_TRUE(pupnp_dvcdsc_service_set_upnp_control_url_path(&s, "/c"));
    ASSERT_TRUE(pupnp_dvcdsc_service_set_desc_path(&s, "/files/b.xml"));
    // A type outside the known ones is refused, and the type set before remains usable.
    EXPECT_FALSE(pupnp_dvcdsc_service_set_type(&s, 3));
    // Still null although the setter succeeded, because the field gets its value from pack.
    EXPECT_EQ(s.service_type, nullptr);
    ASSERT_TRUE(pupnp_dvcdsc_service_pack(&s));
    EXPECT_STREQ(s.service_type, "urn:a:service:b:1");
    EXPECT_STREQ(s.service_id, "urn:a:serviceId:b");
    EXPECT_STREQ(s.upnp_control_url_path, "/c");
    // The description path set above appears in http_url_path, since the two share that field.
    EXPECT_STREQ(s.http_url_path, "/files/b.xml");
    // A string that was never set stays null after packing and does not become an empty string.
    EXPECT_EQ(s.upnp_scpd_url_path, nullptr);
    // The service type comes first in the block, so both pointers are equal. The fields are
    // therefore not to be freed one by one.
    EXPECT_EQ(s.service_type, s.packed);
    EXPECT_FALSE(pupnp_dvcdsc_service_set_service_id(&s, "late"));
    pupnp_dvcdsc_service_free(&s);
}

}  // namespace
