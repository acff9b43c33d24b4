// Service lookup in the server's own stack: by id and UDN, by type in the same or a higher
// version (a version-2 service answers a version-1 request, not the reverse), and inside one
// device, with the log line of a type the device does not list.
#include <gtest/gtest.h>

#include <string>

#include "server/services/dmspu_upnp.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/tests/pupnp_test_files.h"

namespace {

// The two UDNs tell the root device from the device embedded in it. Both devices offer a Thing
// service, so the tests compare the UDN of the entry they get to see which device was chosen.
const char *kRootUdn = "uuid:aaaaaaaa-0000-0000-0000-000000000001";
const char *kSubUdn = "uuid:bbbbbbbb-0000-0000-0000-000000000002";
const char *kThingId = "urn:test-org:serviceId:Thing";
const char *kOtherId = "urn:test-org:serviceId:Other";

// The path keeps the three URLs of each service apart: "thing" gives /dev/thing.xml,
// /dev/thing/control and /dev/thing/event, while "subthing" gives its own set for the same service
// id.
std::string service(const std::string &type, const std::string &id, const std::string &path) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><SCPDURL>/dev/" + path + ".xml</SCPDURL><controlURL>/dev/" + path +
           "/control</controlURL><eventSubURL>/dev/" + path + "/event</eventSubURL></service>";
}

class DmspuUpnp : public ::testing::Test {
protected:
    // Builds the stack from files, so the order matters: the description is written first because
    // the configuration names its path, then come init, set-up and registration. The root lists
    // Thing:2, the embedded device Other:1 and Thing:3. That spread of versions is what the
    // expected results below rest on.
    void SetUp() override {
        pupnp_test::write(
            dir, "desc.xml",
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>test</friendlyName><UDN>" +
                std::string(kRootUdn) + "</UDN><serviceList>" +
                service("urn:test-org:service:Thing:2", kThingId, "thing") +
                "</serviceList><deviceList><device>"
                "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><UDN>" +
                kSubUdn + "</UDN><serviceList>" +
                service("urn:test-org:service:Other:1", kOtherId, "other") +
                service("urn:test-org:service:Thing:3", kThingId, "subthing") +
                "</serviceList></device></deviceList></device></root>\n");
        const std::string conf = pupnp_test::write(
            dir, "conf.xml",
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
                dir.file("desc.xml") +
                "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
        // Static storage keeps both descriptors valid after SetUp returns, since the stack is
        // handed their addresses.
        static const pupnp_dvc_service_interface thing = {
            kThingId, pupnp_dvc_service_adapter_get_query_interface()};
        static const pupnp_dvc_service_interface other = {
            kOtherId, pupnp_dvc_service_adapter_get_query_interface()};
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        // Set directly after init, so that TearDown frees the handle even when a later assertion
        // ends SetUp early, and leaves it alone when init itself failed.
        inited = true;
        ASSERT_TRUE(pupnp_dvc_setup(&handle, conf.c_str()));
        ASSERT_TRUE(pupnp_dvc_register_service(&handle, &thing));
        ASSERT_TRUE(pupnp_dvc_register_service(&handle, &other));
    }
    void TearDown() override {
        if (inited) pupnp_free(&handle);
    }
    // Takes the first loaded description, so SetUp must have succeeded. The devices lie in one
    // flat list there: 0 is the root and 1 the embedded device.
    const pupnp_dvcdsc_device *device(uint32_t i) {
        const auto *desc = static_cast<const pupnp_dvcdsc *>(
            pu_array_get_pos(pupnp_dvc_get_desc_array(&handle), 0));
        return static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, i));
    }

    pu_testing::scratch_dir dir;
    pupnp handle = {nullptr};
    bool inited = false;
};

TEST_F(DmspuUpnp, Lookup) {
    pupnp_dvc_service *entry = dmspu_upnp_get_service(&handle, kOtherId, kSubUdn);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->instance.device->udn, kSubUdn);
    // The service id exists, but only under the embedded device. Id and UDN have to match
    // together.
    EXPECT_EQ(dmspu_upnp_get_service(&handle, kOtherId, kRootUdn), nullptr);

    struct {
        const char *type;
        const char *id;
        bool found;
        const char *udn;
    } cases[] = {
        {"urn:test-org:service:Thing:1", kThingId, true, kRootUdn},  // version 2 serves 1
        {"urn:test-org:service:Thing:3", kThingId, true, kSubUdn},   // the root has only 2
        {"urn:test-org:service:Other:1", kOtherId, true, kSubUdn},
        {"urn:test-org:service:Other:2", kOtherId, false, nullptr},  // 1 does not serve 2
        {"urn:test-org:service:None:1", kOtherId, false, nullptr},
        // The first device listing the type decides, even when the id is elsewhere.
        {"urn:test-org:service:Thing:1", kOtherId, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.id);
        // The handle's address is only a recognisable non-null start value. A successful lookup
        // has to replace it before the entry is read.
        pupnp_dvc_service *found = reinterpret_cast<pupnp_dvc_service *>(&handle);
        // Thing:1 stops at the root, whose version 2 is enough, although the embedded device has
        // version 3. Thing:3 passes over the root because 2 is lower than 3, and ends at the
        // embedded device.
        EXPECT_EQ(dmspu_upnp_find_service_by_type(&handle, c.type, c.id, &found), c.found);
        if (c.found) {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->instance.device->udn, c.udn);
            EXPECT_STREQ(found->service_id, c.id);
        }
    }
    // No device with the type: the entry is untouched.
    pupnp_dvc_service *untouched = reinterpret_cast<pupnp_dvc_service *>(&handle);
    EXPECT_FALSE(dmspu_upnp_find_service_by_type(&handle, "urn:test-org:service:None:1", kThingId,
                                                 &untouched));
    EXPECT_EQ(untouched, reinterpret_cast<pupnp_dvc_service *>(&handle));
}

TEST_F(DmspuUpnp, InsideOneDevice) {
    pupnp_dvc_service *entry = nullptr;
    // The search stays inside the given device: the same request for Thing:1 yields version 2 from
    // device 0 and version 3 from device 1.
    ASSERT_TRUE(
        dmspu_upnp_get_device_service(&handle, device(0), "urn:test-org:service:Thing:1", &entry));
    EXPECT_STREQ(entry->instance.device->udn, kRootUdn);
    ASSERT_TRUE(
        dmspu_upnp_get_device_service(&handle, device(1), "urn:test-org:service:Thing:1", &entry));
    EXPECT_STREQ(entry->instance.device->udn, kSubUdn);
    pu_testing::log_capture log;
    // The embedded device does list Other:1, yet a lookup in the root must not descend to it. The
    // log line names the root's UDN as the place searched.
    EXPECT_FALSE(
        dmspu_upnp_get_device_service(&handle, device(0), "urn:test-org:service:Other:1", &entry));
    EXPECT_TRUE(log.contains("dmspu_upnp: urn:test-org:service:Other:1 is not found in device(" +
                             std::string(kRootUdn) + ")"))
        << log.all();
}

}  // namespace
