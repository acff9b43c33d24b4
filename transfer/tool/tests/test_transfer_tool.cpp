// The TransferTool's small rules: the AKE port read from the stack's HttpMediaTransport (a start
// without it fails), the statuses of move reservation results, the busy check over idle
// managers, the move reservation manager's empty life cycle, and the servers never admitted.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "control/json_frame.h"
#include "testing/pu_test_support.h"
#include "transfer/tool/move_reservation_manager.h"
#include "transfer/tool/transfer_tool.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_svcmgr.h"

namespace {

// A stack set up from a description whose HttpMediaTransport carries the given parameters.
bool ake_port_of(const std::string &params, uint16_t *port) {
    static const bool installed = [] {
        pupnp_http_install();
        return true;
    }();
    (void)installed;
    pu_testing::scratch_dir dir;
    pu_testing::write_file(
        dir.file("desc.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<friendlyName>test</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000090</UDN>"
        "<serviceList><pemra:X_service><pemra:X_serviceType>"
        "urn:schemas-harlok-com:service:document:1</pemra:X_serviceType><pemra:X_serviceId>"
        "urn:harlok-com:serviceId:HttpMediaTransport</pemra:X_serviceId>"
        "<pemra:X_url>/MediaTransport/</pemra:X_url><pemra:X_paramList>" +
            params + "</pemra:X_paramList></pemra:X_service></serviceList></device></root>\n");
    pu_testing::write_file(
        dir.file("conf.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
            dir.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
    // The transport itself is not under test: a service of the JSON frame that holds no state
    // stands in (its steps do nothing without one).
    static const pupnp_dvc_service_interface transport = {
        "urn:harlok-com:serviceId:HttpMediaTransport", [](const char *name) -> pupnp_function {
            return json_service_query_interface(
                name, [](pupnp_dvc_service_instance *) -> pu_bool { return true; });
        }};
    pupnp handle{};
    bool ok = pupnp_init(&handle, 0, 0);
    ok = ok && pupnp_dvc_setup(&handle, dir.file("conf.xml").c_str()) &&
         pupnp_dvc_register_service(&handle, &transport) &&
         transfer_tool_get_ake_port(&handle, port);
    pupnp_free(&handle);
    return ok;
}

std::string param(const char *name, const char *value) {
    return std::string("<pemra:X_param><pemra:X_name>") + name + "</pemra:X_name><pemra:X_value>" +
           value + "</pemra:X_value></pemra:X_param>";
}

TEST(TransferToolStart, TheAkePortComesFromHttpMediaTransport) {
    uint16_t port = 0;
    EXPECT_TRUE(ake_port_of(param("ake_port", "50003"), &port));
    EXPECT_EQ(port, 50003u);
    for (const std::string &bad : {std::string(), param("ake_port", ""), param("ake_port", "65536"),
                                   param("ake_port", "5x"), param("akeport", "50003")}) {
        EXPECT_FALSE(ake_port_of(bad, &port)) << bad;
    }
}

// A server is never the box: its own UDN and a sender on loopback are refused before anything
// of the description is read (a process on the box could otherwise pose as a server and take
// the box's uploads).
TEST(TransferToolAllowJoin, TheOwnUdnAndALoopbackSenderAreRefused) {
    transfer_tool t;
    t.udn = "uuid:own";
    std::string own = "uuid:own", other = "uuid:other";
    std::string type = "urn:schemas-upnp-org:device:MediaServer:1";
    const struct {
        const char *what;
        std::string *udn;
        const char *sender;
    } cases[] = {
        {"its own UDN", &own, "10.77.1.9"},
        {"a loopback sender", &other, "127.0.0.1"},
        {"another loopback sender", &other, "127.0.0.2"},
    };
    for (const auto &c : cases) {
        pupnp_cp_dvcmgr_device d{};
        d.udn = c.udn->data();
        d.device_type = type.data();
        ASSERT_TRUE(pu_ip_set(&d.sender, c.sender, 0)) << c.what;
        pupnp_cp_dvcmgr_dvcdsc desc{};
        EXPECT_FALSE(transfer_tool_allow_join(nullptr, &d, &desc, &t)) << c.what;
        EXPECT_EQ(d.user_data, nullptr) << c.what;
    }
}

TEST(TransferToolStatus, ReservationResultsMapToTheirStatuses) {
    const struct {
        uint32_t code;
        const char *status;
    } cases[] = {{0, nullptr}, {1, "470"}, {2, "478"},  {3, "477"}, {4, "400"},
                 {8, "471"},   {9, "472"}, {10, "473"}, {11, "400"}};
    for (const auto &c : cases) {
        const char *s = transfer_tool_reservation_error_status(c.code);
        if (c.status == nullptr) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr) << c.code;
            EXPECT_STREQ(s, c.status) << c.code;
        }
    }
}

TEST(MoveReservationManager, AnEmptyListNeverBlocksAndItsFileIsKept) {
    pu_testing::scratch_dir dir;
    move_reservation_manager m;
    ASSERT_TRUE(
        move_reservation_manager_init(&m, nullptr, nullptr, nullptr, (dir.path() + "/").c_str()));
    ASSERT_TRUE(move_reservation_manager_start(&m, nullptr));
    EXPECT_TRUE(pu_testing::file_exists(dir.file("ResList")));
    EXPECT_FALSE(move_reservation_manager_is_imminent(&m));
    EXPECT_TRUE(move_reservation_manager_fits_before_next(&m, "a,b", 0));
    EXPECT_TRUE(move_reservation_manager_fits_before_next_tree(&m, nullptr, 0));
    std::vector<move_reservation> list{move_reservation{}};
    EXPECT_TRUE(move_reservation_manager_get_list(&m, &list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(move_reservation_manager_stop(&m));
    move_reservation_manager_free(&m);
    // A list that exists is not rewritten by a start.
    ASSERT_TRUE(pu_testing::write_file(dir.file("ResList"), "kept\r\n"));
    move_reservation_manager again;
    ASSERT_TRUE(move_reservation_manager_init(&again, nullptr, nullptr, nullptr,
                                              (dir.path() + "/").c_str()));
    ASSERT_TRUE(move_reservation_manager_start(&again, nullptr));
    EXPECT_EQ(pu_testing::read_file(dir.file("ResList")), "kept\r\n");
    move_reservation_manager_free(&again);
}

}  // namespace
