// The X_AccessControl service: the friendly name read from a device description, and, inside
// network namespaces (the service's control point speaks SSDP), the admission check by MAC on
// hosts with chosen MACs, the actions and their faults over SOAP, and the state-variable
// queries. The server of each namespace test runs in a child process of its own, because the
// interface listing keeps one query socket per process, made in the namespace of its first use.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "server/tests/acs_test_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "upnp/tests/pupnp_gena_test_device.h"
#include "util/net/pu_netif.h"

namespace {

using namespace pacs_test;

// Runs one of the pacs_make_ functions on a temporary array and returns the request body as a
// string. The text is copied before the array is freed. A maker that fails gives an empty body,
// which then shows up as an unexpected answer from the server.
template <typename F, typename... A>
std::string made(F make, A... arguments) {
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    const bool ok = make(&body, 1, arguments...);
    std::string text = ok ? pu_uchar_array_str(&body) : "";
    pu_array_free(&body);
    return text;
}

// ---- friendly names ----

constexpr const char *kRootUdn = "uuid:root-1";
constexpr const char *kEmbeddedUdn = "uuid:embedded-2";

// Wraps the inner markup in a root element. Elements without a prefix fall into the UPnP device
// namespace and those written with x: into a foreign one, so a row can test namespace handling by
// the prefix alone.
std::string description(const std::string &inner) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:x=\"urn:example:x\"><specVersion><major>1</major></specVersion>" +
           inner + "</root>";
}

// The root device gives its name before its UDN, the embedded one its UDN before its name. A
// reader therefore has to hold both until the device element ends, and must not mix the embedded
// device's values with those of the root around it.
const std::string kTwoDevices = description(
    "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>Root TV</friendlyName><UDN>uuid:root-1</UDN><deviceList>"
    "<device><UDN>uuid:embedded-2</UDN><friendlyName>Kitchen Speaker</friendlyName></device>"
    "</deviceList></device>");

// The result and the name are checked separately. A well-formed description without a matching
// device, or whose device has no name, is a success with an empty name; a wrong document element,
// broken markup or an entity declaration is a failure, and the name stays empty then too.
TEST(PacsFriendlyName, NameOfTheDeviceWithTheUdn) {
    struct row {
        const char *what;
        std::string text;
        const char *udn;
        bool ok;
        const char *name;
    };
    const row rows[] = {
        {"root device", kTwoDevices, kRootUdn, true, "Root TV"},
        {"embedded device", kTwoDevices, kEmbeddedUdn, true, "Kitchen Speaker"},
        {"no device with the UDN", kTwoDevices, "uuid:other", true, ""},
        {"white space around the name",
         description("<device><friendlyName>\r\n\t Living Room \t\r\n</friendlyName>"
                     "<UDN> uuid:root-1\n</UDN></device>"),
         kRootUdn, true, "Living Room"},
        {"markup inside the name is left out",
         description("<device><friendlyName>Den<x:b>ignored</x:b> TV</friendlyName>"
                     "<UDN>uuid:root-1</UDN></device>"),
         kRootUdn, true, "Den TV"},
        {"names of other namespaces are not read",
         description("<device><x:friendlyName>Wrong</x:friendlyName><friendlyName>Right"
                     "</friendlyName><UDN>uuid:root-1</UDN></device>"),
         kRootUdn, true, "Right"},
        {"a friendly name outside a device is not read",
         description("<friendlyName>Stray</friendlyName><device><UDN>uuid:root-1</UDN></device>"),
         kRootUdn, true, ""},
        {"document element other than root",
         "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<friendlyName>X</friendlyName><UDN>uuid:root-1</UDN></device></scpd>",
         kRootUdn, false, ""},
        {"root in no namespace",
         "<root><device><friendlyName>X</friendlyName><UDN>uuid:root-1</UDN></device></root>",
         kRootUdn, false, ""},
        {"not well-formed", description("<device><friendlyName>X</device>"), kRootUdn, false, ""},
        {"entity declarations",
         "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaa\">]><root "
         "xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>&a;</friendlyName>"
         "<UDN>uuid:root-1</UDN></device></root>",
         kRootUdn, false, ""},
    };
    for (const row &r : rows) {
        // A fresh array for each row, so that a name left by one row cannot satisfy the next.
        pu_uchar_array name;
        pu_uchar_array_init(&name);
        const bool ok = pacs_service_get_friendly_name(
            reinterpret_cast<const uint8_t *>(r.text.data()), r.text.size(), r.udn, &name);
        EXPECT_EQ(ok, r.ok) << r.what;
        EXPECT_STREQ(pu_uchar_array_str(&name), r.name) << r.what;
        pu_array_free(&name);
    }
}

TEST(PacsFriendlyName, LongDescriptionFedInPieces) {
    std::string padding;
    // The 400 elements carry 15 bytes of tags each plus 1090 digits in total, 7090 bytes, so the
    // name and the UDN both lie well beyond the first 4096 bytes.
    for (int i = 0; i < 400; ++i) padding += "<x:pad>" + std::to_string(i) + "</x:pad>";
    const std::string text = description("<device>" + padding +
                                         "<friendlyName>After the padding</friendlyName>"
                                         "<UDN>uuid:root-1</UDN></device>");
    // Guards the purpose of the test: with less padding it would still pass, but would no longer
    // cover a long input.
    ASSERT_GT(text.size(), 4096u);
    pu_uchar_array name;
    pu_uchar_array_init(&name);
    EXPECT_TRUE(pacs_service_get_friendly_name(reinterpret_cast<const uint8_t *>(text.data()),
                                               text.size(), kRootUdn, &name));
    EXPECT_STREQ(pu_uchar_array_str(&name), "After the padding");
    pu_array_free(&name);
}

// ---- the service in network namespaces ----

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Waits until the address is listed among the namespace's interfaces (the stack takes its
// list at start).
bool wait_for_address(const std::string &ip4) {
    // 50 tries with 100 ms between them, so the wait ends after about five seconds of sleeping.
    for (int i = 0; i < 50; ++i) {
        pu_netif_array list;
        pu_netif_array_init(&list);
        // The search returns an index, and one below the count means that the address was found.
        // If the listing itself fails, the search is skipped and the round counts as not listed.
        const bool listed = pu_netif_get_list3(nullptr, nullptr, &list) &&
                            pu_netif_array_find_ip(&list, ip4.c_str()) < pu_array_count(&list);
        pu_array_free(&list);
        if (listed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The HTTP status and the fault code are kept apart because they answer different questions. A
// refused action comes as status 500 with a code such as 800, a refused header as status 412 or
// 406, and a device that is not admitted gets status 403.
struct soap_answer {
    int status = 0;
    std::string code;  // the fault's error code
    std::string body;
};

// Posts an action to the control URL of the service. The prefix goes before the client command,
// for example to run it in another network namespace, and extra adds curl options such as a source
// address or a header. A null action sends the request without SOAPACTION.
soap_answer acs(const device &dev, const char *action, const std::string &body,
                const std::string &prefix = "", const std::string &extra = "") {
    pupnp_test::http_answer a = dev.post(kAcsControl, pacs_urn_acs(1), action, body, prefix, extra);
    return {a.status, fault_code(a.body), a.body};
}

// The MACs are one comma-separated string, and the permission is a word: allow, deny or default.
soap_answer set_permissions(const device &dev, const std::string &macs, const char *permission) {
    return acs(dev, pacs_action_name_set_permissions(),
               made(pacs_make_set_permissions, macs.c_str(), permission));
}

// The MAC list of GetAllowList or GetDenyList, as the box asks for it.
std::string device_list(const device &dev, bool allow) {
    const soap_answer a =
        allow ? acs(dev, pacs_action_name_get_allow_list(), made(pacs_make_get_allow_list))
              : acs(dev, pacs_action_name_get_deny_list(), made(pacs_make_get_deny_list));
    // Errors are returned as text in place of the list, so that a comparison with the expected
    // MACs fails and shows the reason.
    if (a.status != 200) return "status " + std::to_string(a.status);
    pu_param params;
    pu_str_array_init(&params);
    const char *macs = nullptr, *names = nullptr, *urls = nullptr;
    // Either answer may have arrived, so the parser for the allow list is tried first and the one
    // for the deny list when that does not match. Both fill the same variables.
    const bool ok = pacs_parse_get_allow_list_response(a.body.data(), a.body.size(), &params, &macs,
                                                       &names, &urls) ||
                    pacs_parse_get_deny_list_response(a.body.data(), a.body.size(), &params, &macs,
                                                      &names, &urls);
    // The MACs are copied into a string of their own before params, which the parser filled, is
    // freed.
    std::string out = ok ? macs : "unparsable";
    pu_str_array_free(&params);
    return out;
}

uint32_t update_id(const device &dev) {
    const soap_answer a = acs(dev, pacs_action_name_get_permissions_update_id(),
                              made(pacs_make_get_permissions_update_id));
    pu_param params;
    pu_str_array_init(&params);
    // A failed parse gives 0. The counter wraps to 1 and the tests here start it above 0, so 0
    // cannot be mistaken for an expected value.
    uint32_t id = 0;
    if (!pacs_parse_get_permissions_update_id_response(a.body.data(), a.body.size(), &params,
                                                       &id)) {
        id = 0;
    }
    pu_str_array_free(&params);
    return id;
}

// Three clients with chosen MACs and the server on one LAN; at most two devices may be allowed
// and only allowed devices may use X_DeviceConfiguration.
TEST(PacsServiceNetns, AdmissionByMacWithClientLimit) {
    PU_REQUIRE_NETNS();
    // Host 0 is the server and hosts 1 to 3 are the clients.
    pu_testing::netns_lan lan(4, 41);
    ASSERT_TRUE(lan.ok()) << lan.error();
    // Index 0 stays empty so that an index here equals the host number. The leading 02 marks the
    // addresses as locally administered, which keeps them apart from those assigned to hardware.
    const std::string macs[] = {"", "02:41:00:00:00:01", "02:41:00:00:00:02", "02:41:00:00:00:03"};
    std::string prefix[4];
    for (int i = 1; i < 4; ++i) {
        int status = -1;
        // The link goes down first because some network drivers refuse a new address while the
        // interface is up.
        lan.host(i).run(
            "ip link set pu0 down && ip link set pu0 address " + macs[i] + " && ip link set pu0 up",
            &status);
        ASSERT_EQ(status, 0) << "MAC of host " << i;
        // Put before a request, this runs the client inside that host's namespace, so the server
        // sees the MAC set above.
        prefix[i] = "ip netns exec " + lan.host(i).name() + " ";
    }
    // Needed later to show that the server made no entry for itself.
    const std::string server_mac = trimmed(lan.host(0).run("cat /sys/class/net/pu0/address"));
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    ASSERT_TRUE(make_db(db_path, PACS_PERMISSION_ALLOW, 5));
    const std::string ip4 = lan.ip4(0);
    // The server runs in a child process, where a failed gtest check would not reach the parent.
    // The checks are therefore collected as text and returned, an early return names the step that
    // failed, and an empty string means that everything passed.
    const std::string result = lan.host(0).in_child([&]() -> std::string {
        // Without this, writing to a connection that the other side has closed would end the child
        // process.
        signal(SIGPIPE, SIG_IGN);
        if (!wait_for_address(ip4)) return "address not listed";
        // The default permission is allow, so it is the limit of two that turns the third device
        // away.
        device dev(dir.path(), ip4,
                   param("db_path", db_path) + param("service_ids", XDCS_SERVICE_ID) +
                       param("max_allowed_clients", "2"));
        if (!dev.ok()) return "device did not start";
        checks c;
        // The first two devices are entered as allowed, the third would exceed the limit.
        c.equal(dev.get_friendly_name(prefix[1]), 200, "first device");
        c.equal(dev.get_friendly_name(prefix[2]), 200, "second device");
        c.equal(dev.get_friendly_name(prefix[3]), 403, "third device");
        // The second request finds the entry made by the first. The table below still has three
        // rows and the counter rose by three, so a known device is not entered again.
        c.equal(dev.get_friendly_name(prefix[3]), 403, "third device again");
        // Rows read as MAC=permission, with 1 for allow and 2 for deny. The third device is stored
        // as denied although the default is allow.
        c.equal(entries(db_path), macs[1] + "=1\n" + macs[2] + "=1\n" + macs[3] + "=2",
                "entries after the first requests");
        // The counter starts at 5 and each of the three new entries adds one: 5 + 3 = 8.
        c.equal(update_id(dev), 8u, "update id after three new devices");
        // A service outside service_ids admits the denied device (its actions are the box's).
        const soap_answer other = acs(dev, pacs_action_name_get_default_permission(),
                                      made(pacs_make_get_default_permission), prefix[3]);
        c.equal(other.status, 500, "denied device at X_AccessControl");
        c.equal(other.code, "401", "denied device's action");
        // The box itself passes without an entry, also from its address on the LAN.
        c.equal(dev.get_friendly_name("", "--interface " + ip4), 200, "the box's own address");
        c.that(entries(db_path).find(server_mac) == std::string::npos, "the box was entered");

        // Allowing the third device would exceed the limit: fault 800, nothing changes.
        const soap_answer refused = set_permissions(dev, macs[3], "allow");
        c.equal(refused.status, 500, "allow over the limit");
        c.equal(refused.code, "800", "allow over the limit");
        c.equal(entries(db_path), macs[1] + "=1\n" + macs[2] + "=1\n" + macs[3] + "=2",
                "entries after fault 800");
        c.equal(update_id(dev), 8u, "update id after fault 800");
        c.equal(dev.get_friendly_name(prefix[3]), 403, "third device after fault 800");

        // Permission changes take effect on the next request.
        c.equal(set_permissions(dev, macs[1], "deny").status, 200, "deny the first device");
        c.equal(dev.get_friendly_name(prefix[1]), 403, "first device once denied");
        c.equal(set_permissions(dev, macs[3], "allow").status, 200, "allow the third device");
        c.equal(dev.get_friendly_name(prefix[3]), 200, "third device once allowed");
        // The list is in MAC order and joined with commas, so device 2 comes before device 3
        // although device 3 was allowed last.
        c.equal(device_list(dev, true), macs[2] + "," + macs[3], "allow list");
        c.equal(device_list(dev, false), macs[1], "deny list");
        // The refused call added nothing, so the two successful ones take the counter from 8 to
        // 10.
        c.equal(update_id(dev), 10u, "update id after two changes");
        return c.text();
    });
    EXPECT_EQ(result, "");
}

// A peer whose MAC reads all zeros (an ARP entry still being resolved, or a link without link
// addresses, shows it so) is refused and logged, also while new devices are allowed, and is
// never entered; the same host from its address on the link is admitted. The server reaches
// the peer's second address through the host's link address, so its all-zero entry only names
// that address.
TEST(PacsServiceNetns, AllZeroMacIsRefused) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net(44);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string hidden = "10.78.44.2";
    int status = -1;
    // With a prefix length of 32 the address brings no subnet route of its own, so the server
    // reaches it through the route added next.
    net.b.run("ip addr add " + hidden + "/32 dev pu0", &status);
    ASSERT_EQ(status, 0) << "second address of the peer";
    // Because the route names the peer's link address as gateway, packets to the hidden address
    // are sent to the MAC of the gateway, and answers arrive in spite of the zero entry. The entry
    // is permanent so that the kernel does not replace it with a resolved one.
    net.a.run("ip route add " + hidden + "/32 via " + net.link.ip4_b + " && ip neigh add " +
                  hidden + " lladdr 00:00:00:00:00:00 dev pu0 nud permanent",
              &status);
    ASSERT_EQ(status, 0) << "all-zero ARP entry";
    const std::string mac_b = trimmed(net.b.run("cat /sys/class/net/pu0/address"));
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    ASSERT_TRUE(make_db(db_path, PACS_PERMISSION_ALLOW, 5));
    const std::string ip4 = net.link.ip4_a;
    const std::string prefix = "ip netns exec " + net.b.name() + " ";
    const std::string result = net.a.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        // Created before the device, so that messages from its whole run are collected.
        pu_testing::log_capture log;
        if (!wait_for_address(ip4)) return "address not listed";
        device dev(dir.path(), ip4,
                   param("db_path", db_path) + param("service_ids", XDCS_SERVICE_ID));
        if (!dev.ok()) return "device did not start";
        checks c;
        // curl uses the hidden address as its source, for which the server's ARP table holds
        // zeros. The default permission is allow and no client limit is given, so the 403 can be
        // put down to the MAC.
        c.equal(dev.get_friendly_name(prefix, "--interface " + hidden), 403, "all-zero MAC");
        c.that(log.contains("pacs_service: Remote MAC address is invalid[00:00:00:00:00:00]."),
               "refusal logged: " + log.all());
        c.equal(entries(db_path), "", "entries after the all-zero MAC");
        // The counter still has its starting value, which confirms that nothing was written and
        // then taken back.
        c.equal(update_id(dev), 5u, "update id after the all-zero MAC");
        c.equal(dev.get_friendly_name(prefix), 200, "the peer's link address");
        // The same host is entered under its real MAC with the default permission, 1 for allow.
        c.equal(entries(db_path), mac_b + "=1", "entries after the link address");
        return c.text();
    });
    EXPECT_EQ(result, "");
}

// The actions, their faults and the state-variable queries, asked from the box and from a
// loopback address that is not the box's (a client whose MAC the stack does not know).
TEST(PacsServiceNetns, ActionsFaultsAndQueries) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    const char *a = "02:00:00:00:00:0a";
    const char *b = "02:00:00:00:00:0b";
    // The table starts with two allowed devices and the counter at the largest uint32_t, so that
    // the first successful change below also tests the wrap.
    ASSERT_TRUE(
        make_db(db_path, PACS_PERMISSION_ALLOW, 4294967295u, {allow_entry(a), allow_entry(b)}));
    const std::string result = ns.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        device dev(dir.path(), "127.0.0.1",
                   param("db_path", db_path) + param("service_ids", XDCS_SERVICE_ID) +
                       param("max_allowed_clients", "3"));
        if (!dev.ok()) return "device did not start";
        checks c;
        const std::string other = "--interface 127.0.0.2";

        // Two MACs to allow with two allowed: 4 > 3, also though one of them is allowed.
        const soap_answer over =
            set_permissions(dev, std::string(a) + ",02:00:00:00:00:0c", "allow");
        c.equal(over.code, "800", "two more allowed");
        c.equal(entries(db_path), std::string(a) + "=1\n" + b + "=1", "entries after 800");
        // 2 + 1 = 3 reaches the limit without exceeding it, so the call succeeds.
        c.equal(set_permissions(dev, "02:00:00:00:00:0c", "allow").status, 200, "one more");
        c.equal(update_id(dev), 1u, "update id wraps to 1");
        c.equal(set_permissions(dev, a, "maybe").code, "402", "unknown permission");
        // The RemoveEntries body has a MAC list but no Permission, which makes it a SetPermissions
        // request with one argument left out.
        c.equal(
            acs(dev, pacs_action_name_set_permissions(), made(pacs_make_remove_entries, a)).code,
            "402", "SetPermissions without Permission");
        c.equal(acs(dev, "Reboot", made(pacs_make_get_allow_list)).code, "401", "unknown action");
        // The null action leaves the header out. The refusal is an HTTP status, not a SOAP fault,
        // so status is compared here and not code.
        const soap_answer no_soapaction = acs(dev, nullptr, made(pacs_make_get_allow_list));
        c.equal(no_soapaction.status, 412, "no SOAPACTION");
        c.equal(acs(dev, pacs_action_name_get_allow_list(), made(pacs_make_get_allow_list), "",
                    "-H 'If-Match: \"x\"'")
                    .status,
                412, "If-Match");
        c.equal(acs(dev, pacs_action_name_get_allow_list(), made(pacs_make_get_allow_list), "",
                    "-H 'Range: bytes=0-'")
                    .status,
                406, "Range");
        // A caller that is not the box gets 401 before its arguments are read.
        c.equal(acs(dev, pacs_action_name_set_permissions(), "not xml", "", other).code, "401",
                "SetPermissions from another host");

        // The default permission: "default" follows it, queries and the action report it.
        const soap_answer deny_default = acs(dev, pacs_action_name_set_default_permission(),
                                             made(pacs_make_set_default_permission, "deny"));
        c.equal(deny_default.status, 200, "SetDefaultPermission deny");
        // The word default is resolved when the call is made. With deny in force, the first MAC
        // changes from 1 to 2 and the new one is entered with 2, while the two devices that are
        // not listed keep their 1.
        c.equal(set_permissions(dev, std::string(a) + ",02:00:00:00:00:0d", "default").status, 200,
                "SetPermissions default");
        c.equal(entries(db_path),
                std::string(a) + "=2\n" + b + "=1\n02:00:00:00:00:0c=1\n02:00:00:00:00:0d=2",
                "entries after default while deny");
        // The default cannot refer to itself, so the word that SetPermissions accepts is an
        // invalid argument here.
        c.equal(acs(dev, pacs_action_name_set_default_permission(),
                    made(pacs_make_set_default_permission, "default"))
                    .code,
                "402", "SetDefaultPermission default");
        const soap_answer current = acs(dev, pacs_action_name_get_default_permission(),
                                        made(pacs_make_get_default_permission));
        c.that(current.body.find("<Permission>deny</Permission>") != std::string::npos,
               "GetDefaultPermission: " + current.body);
        // A state-variable query goes to the same control URL, but with the UPnP control namespace
        // and QueryStateVariable in place of the service's type and an action name. It therefore
        // posts directly instead of going through acs.
        const auto query = [&](const char *name) {
            pu_uchar_array body;
            pu_uchar_array_init(&body);
            pupnp_soap_make_query_request(&body, name);
            // The body is copied by its length, so it does not depend on a terminating zero.
            const std::string text(static_cast<const char *>(body.data), body.used);
            pu_array_free(&body);
            pupnp_test::http_answer q =
                dev.post(kAcsControl, PUPNP_SOAP_NS_CONTROL, PUPNP_SOAP_QUERY_STATE_VARIABLE, text);
            return soap_answer{q.status, fault_code(q.body), q.body};
        };
        const soap_answer q1 = query("DefaultPermission");
        c.that(q1.status == 200 && q1.body.find(">deny</") != std::string::npos,
               "QueryStateVariable DefaultPermission: " + q1.body);
        // The counter went from 1 to 2 with the SetPermissions call for two MACs. Setting the
        // default permission did not raise it.
        const soap_answer q2 = query("PermissionsUpdateID");
        c.that(q2.status == 200 && q2.body.find(">2</") != std::string::npos,
               "QueryStateVariable PermissionsUpdateID: " + q2.body);
        c.equal(query("SomethingElse").code, "404", "QueryStateVariable of an unknown variable");

        // A peer whose MAC is unknown gets the default permission and is never stored.
        c.equal(dev.get_friendly_name("", other), 403, "unknown MAC while deny");
        c.equal(acs(dev, pacs_action_name_set_default_permission(),
                    made(pacs_make_set_default_permission, "allow"))
                    .status,
                200, "SetDefaultPermission allow");
        // Allowed are now the second initial device, the one ending in 0c and this one: 3 of 3.
        // The counter goes to 3.
        c.equal(set_permissions(dev, "02:00:00:00:00:0e", "allow").status, 200, "third allowed");
        // Three allowed devices: one more would exceed the limit.
        c.equal(dev.get_friendly_name("", other), 403, "unknown MAC at the limit");
        // One of the two MACs is in the table. Its removal brings the allowed devices down to 2
        // and raises the counter by one, and the unknown MAC does not make the call fail.
        c.equal(acs(dev, pacs_action_name_remove_entries(),
                    made(pacs_make_remove_entries, "02:00:00:00:00:0c,02:00:00:00:00:ff"))
                    .status,
                200, "RemoveEntries");
        c.equal(dev.get_friendly_name("", other), 200, "unknown MAC while allow");
        c.equal(entries(db_path),
                std::string(a) + "=2\n" + b + "=1\n02:00:00:00:00:0d=2\n02:00:00:00:00:0e=1",
                "entries after the unknown peer");
        // Traced from the query above: 2, then 3 for the device ending in 0e, then 4 for the
        // removal. The requests of the unknown peer added nothing.
        c.equal(update_id(dev), 4u, "update id after RemoveEntries");
        return c.text();
    });
    EXPECT_EQ(result, "");
}

// DefaultPermission and PermissionsUpdateID are evented: the initial event, a change of the
// default, a change of the table; setting the default it already has sends nothing.
TEST(PacsServiceNetns, EventsDefaultPermissionAndUpdateId) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    ASSERT_TRUE(make_db(db_path, PACS_PERMISSION_ALLOW, 41));
    const std::string result = ns.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        device dev(dir.path(), "127.0.0.1", param("db_path", db_path));
        if (!dev.ok()) return "device did not start";
        // The peer has to be listening before SUBSCRIBE is sent, because the callback URL contains
        // its port. It prints that port as its first number, and 0 means that none was read.
        pupnp_gena_test::background peer(
            dir, "/usr/bin/python3 " + pupnp_gena_test::kScripts +
                     "/../../upnp/tests/pupnp_gena_notify_peer.py --lifetime 60");
        const int port = peer.first_number();
        if (port == 0) return "no subscriber: " + peer.output();
        const pupnp_gena_test::answer sub =
            pupnp_gena_test::curl(dir, "SUBSCRIBE", dev.url("/dms/event/X_AccessControl"),
                                  "-H 'CALLBACK: <http://127.0.0.1:" + std::to_string(port) +
                                      "/cb>' -H 'NT: upnp:event'");
        checks c;
        c.equal(sub.status, 200, "SUBSCRIBE");
        // Each step waits for its event before the next change is made, so that the records can be
        // matched to the changes by position.
        c.that(peer.wait_records(1), "initial event");
        const auto set_default = [&](const char *p) {
            return acs(dev, pacs_action_name_set_default_permission(),
                       made(pacs_make_set_default_permission, p))
                .status;
        };
        // This must not cause an event. If it did, the second record would not hold the change to
        // deny that is checked below.
        c.equal(set_default("allow"), 200, "the default it has");
        c.equal(set_default("deny"), 200, "deny by default");
        c.that(peer.wait_records(2), "event of the default");
        c.equal(set_permissions(dev, "02:00:00:00:00:01", "allow").status, 200, "a new device");
        c.that(peer.wait_records(3), "event of the update id");
        // Gives a surplus event time to arrive. Counting at once could miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto records = peer.records();
        c.equal(records.size(), 3u, "events: " + peer.output());
        // An absent record or variable reads as (none), so a lost event fails the comparison
        // instead of reading beyond the records.
        const auto value = [&](size_t i, const char *name) -> std::string {
            if (i >= records.size() || !records[i]["variables"].HasMember(name)) return "(none)";
            return records[i]["variables"][name].GetString();
        };
        c.equal(value(0, "DefaultPermission"), "allow", "initial DefaultPermission");
        c.equal(value(0, "PermissionsUpdateID"), "41", "initial PermissionsUpdateID");
        c.equal(value(1, "DefaultPermission"), "deny", "DefaultPermission event");
        // The counter started at 41 and the one new device raised it to 42. The change of the
        // default in between left it alone.
        c.equal(value(2, "PermissionsUpdateID"), "42", "PermissionsUpdateID event");
        return c.text();
    });
    EXPECT_EQ(result, "");
}

// The control point records a MediaRenderer that announces itself: its MAC from the ARP table,
// the friendly name of the embedded device whose UDN it announced (stored as data), its
// description URL, and the default permission.
TEST(PacsServiceNetns, RecordsAnnouncedRenderer) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net(42);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string mac_b = "02:42:00:00:00:0b";
    int status = -1;
    net.b.run("ip link set pu0 down && ip link set pu0 address " + mac_b + " && ip link set pu0 up",
              &status);
    ASSERT_EQ(status, 0);
    pu_testing::scratch_dir dir;
    pu_testing::scratch_dir peer_dir;
    // The echo runs only if mkdir succeeded, so the expected output proves that both directories
    // exist.
    ASSERT_TRUE(pu_testing::run_command("mkdir -p '" + peer_dir.file("www") + "' '" +
                                        peer_dir.file("control") + "' && echo ok") == "ok\n");
    const std::string renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
    // The renderer is embedded in a root device of another type and with another name, so taking
    // the first name in the document would give Root Box. The name holds an apostrophe, escaped
    // angle brackets and a comma, which have to survive XML, SQL and the comma-separated lists.
    pu_testing::write_file(
        peer_dir.file("www/desc.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
        "<friendlyName>Root Box</friendlyName><UDN>uuid:box-root</UDN><deviceList><device>"
        "<deviceType>" +
            renderer +
            "</deviceType><friendlyName>Bob's &lt;TV&gt;, 'den'</friendlyName>"
            "<UDN>uuid:box-renderer</UDN></device></deviceList></device></root>\n");
    // The -u option turns off Python's output buffering, so the line with the port can be read
    // while the script is still running.
    pu_testing::netns_process peer(net.b, "/usr/bin/python3 -u " + std::string(PU_TEST_SOURCE_DIR) +
                                              "/../../upnp/tests/pupnp_cp_scripted_device.py " +
                                              peer_dir.path() + " 60 " + net.link.ip4_b);
    std::string port;
    // 200 tries with 50 ms between them give the script about ten seconds to report its port.
    for (int i = 0; i < 200 && port.empty(); ++i) {
        const std::string out = peer.output();
        const size_t at = out.find("\"" + net.link.ip4_b + "\": ");
        if (at != std::string::npos) {
            // The 4 covers the opening quote, the closing quote, the colon and the space around
            // the address, so start is the first digit of the port.
            const size_t start = at + net.link.ip4_b.size() + 4;
            port = out.substr(start, out.find_first_not_of("0123456789", start) - start);
        }
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << peer.output();
    const std::string location = "http://" + net.link.ip4_b + ":" + port + "/desc.xml";
    const std::string db_path = dir.file("acs.db");
    ASSERT_TRUE(make_db(db_path, PACS_PERMISSION_ALLOW, 3));
    const std::string ip4 = net.link.ip4_a, from = net.link.ip4_b;
    const std::string result = net.a.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        if (!wait_for_address(ip4)) return "address not listed";
        device dev(dir.path(), ip4, param("db_path", db_path));
        if (!dev.ok()) return "device did not start";
        // The doubled backslashes keep the line ends as escape sequences, because the text is
        // placed in a JSON string, where raw line breaks are not allowed. The USN carries the UDN
        // of the embedded renderer, which selects the name to be recorded.
        const std::string notify =
            "NOTIFY * HTTP/1.1\\r\\nHost: 239.255.255.250:1900\\r\\nCache-Control: "
            "max-age=1800\\r\\nLocation: " +
            location + "\\r\\nNT: " + renderer +
            "\\r\\nNTS: ssdp:alive\\r\\nServer: t/1 UPnP/1.0 p/1\\r\\nUSN: "
            "uuid:box-renderer::" +
            renderer + "\\r\\n\\r\\n";
        // Written under a temporary name and then renamed. A rename within one directory is
        // atomic, so the script cannot pick up a half-written alive.json.
        pu_testing::write_file(peer_dir.file("control/alive.tmp"),
                               "[{\"from\": \"" + from +
                                   "\", \"to\": \"239.255.255.250\", \"text\": \"" + notify +
                                   "\"}]");
        std::rename(peer_dir.file("control/alive.tmp").c_str(),
                    peer_dir.file("control/alive.json").c_str());
        int status = -1;
        // In SQL, joining with NULL gives NULL. The output therefore starts with the MAC only once
        // the name and the URL are stored too, which is what the loop below waits for.
        const std::string query =
            "SELECT mac || '|' || friendly_name || '|' || dvcdsc_url || '|' || permission FROM "
            "entry;";
        std::string row;
        // Until the row is there; a read that meets the service's write is read again.
        for (int i = 0; i < 100 && row.compare(0, mac_b.size(), mac_b) != 0; ++i) {
            // The loop sleeps before each read, for about ten seconds at most. If the row does not
            // appear, the comparison below reports what was read last.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            row = pu_testing::sqlite_tool(db_path, query, true, &status);
        }
        checks c;
        c.equal(row, mac_b + "|Bob's <TV>, 'den'|" + location + "|1", "recorded device");
        // The allow list carries the name back as it was announced.
        const soap_answer list =
            acs(dev, pacs_action_name_get_allow_list(), made(pacs_make_get_allow_list));
        pu_param params;
        pu_str_array_init(&params);
        const char *macs = nullptr, *names = nullptr, *urls = nullptr;
        pacs_client_list clients;
        pacs_client_list_init(&clients);
        // Filled by the last call of the chain below. The chain stops at the first failure, so the
        // fields are read only when parsed is true.
        pacs_client_list_entry entry{};
        const bool parsed = pacs_parse_get_allow_list_response(list.body.data(), list.body.size(),
                                                               &params, &macs, &names, &urls) &&
                            pacs_client_list_set_response(&clients, macs, names, urls) &&
                            pacs_client_list_get(&clients, 0, &entry);
        c.that(parsed, "allow list: " + list.body);
        if (parsed) {
            c.equal(std::string(entry.mac), mac_b, "listed MAC");
            c.equal(std::string(entry.friendly_name), "Bob's <TV>, 'den'", "listed name");
            c.equal(std::string(entry.dvcdsc_url), location, "listed URL");
        }
        // Released after the comparisons, since the entry was obtained from this list.
        pacs_client_list_free(&clients);
        pu_str_array_free(&params);
        return c.text();
    });
    EXPECT_EQ(result, "") << peer.output();
}

// While another connection holds the database locked, a new device is refused at once (fail
// closed) instead of holding the task thread for the database's full retries, the box is still
// served, and an action waits on the action thread until the lock goes.
TEST(PacsServiceNetns, LockedDatabaseNeverHoldsTheTaskThread) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net(43);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string mac_b = "02:43:00:00:00:0b";
    int status = -1;
    net.b.run("ip link set pu0 down && ip link set pu0 address " + mac_b + " && ip link set pu0 up",
              &status);
    ASSERT_EQ(status, 0);
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    ASSERT_TRUE(make_db(db_path, PACS_PERMISSION_ALLOW, 3));
    const std::string ip4 = net.link.ip4_a;
    const std::string client = "ip netns exec " + net.b.name() + " ";
    const std::string result = net.a.in_child([&]() -> std::string {
        signal(SIGPIPE, SIG_IGN);
        if (!wait_for_address(ip4)) return "address not listed";
        device dev(dir.path(), ip4,
                   param("db_path", db_path) + param("service_ids", XDCS_SERVICE_ID));
        if (!dev.ok()) return "device did not start";
        checks c;
        // The lock is taken after the device has started, so that it affects the requests and not
        // the opening of the database. The connection is opened in the child because an SQLite
        // connection must not be carried across a fork.
        sqlite3 *locker = nullptr;
        c.that(sqlite3_open(db_path.c_str(), &locker) == SQLITE_OK &&
                   sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK,
               "exclusive lock");
        // Well within curl's limit, far below the action thread's retries.
        c.equal(dev.get_friendly_name(client, "--max-time 3"), 403, "new device while locked");
        // Written by the thread and read after join, so no further synchronisation is needed.
        int action_status = 0;
        // This request cannot finish while the lock is held, so it runs in a thread of its own
        // while the test goes on to query the server and then release the lock. Its limit of 20
        // seconds leaves room for the wait.
        std::thread action([&] {
            pupnp_test::http_answer a = dev.curl(
                "--max-time 20 -X POST -H 'Content-Type: text/xml' "
                "-H 'SOAPACTION: \"" +
                    std::string(pacs_urn_acs(1)) + "#SetPermissions\"' --data-binary '" +
                    made(pacs_make_set_permissions, "02:43:00:00:00:99", "deny") + "' '" +
                    dev.url(kAcsControl) + "'",
                "");
            action_status = a.status;
        });
        // Gives the action time to reach the locked database, so that the next request really runs
        // while it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        c.equal(dev.get_friendly_name("", "--max-time 3"), 200, "the box while an action waits");
        // Ends the transaction and with it the lock. This has to happen before join, because the
        // action is waiting for it.
        sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(locker);
        action.join();
        c.equal(action_status, 200, "the waiting action");
        // The earlier refusal was not stored as a denial: with the database free again, the same
        // device is entered with the default permission and admitted.
        c.equal(dev.get_friendly_name(client, "--max-time 3"), 200, "new device after the lock");
        c.equal(entries(db_path), mac_b + "=1\n02:43:00:00:00:99=2", "entries");
        return c.text();
    });
    EXPECT_EQ(result, "");
}

// Init fails without db_path and without a database or backup; a zero-length file is replaced
// by the backup; start and stop run twice.
TEST(PacsServiceNetns, InitNeedsADatabase) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string db_path = dir.file("acs.db");
    const std::string result = ns.in_child([&]() -> std::string {
        checks c;
        {
            device dev(dir.path(), "127.0.0.1", param("service_ids", XDCS_SERVICE_ID));
            c.that(!dev.registered(), "registered without db_path");
        }
        {
            // The path is given, but there is no file at it and no backup beside it yet.
            device dev(dir.path(), "127.0.0.1", param("db_path", db_path));
            c.that(!dev.registered(), "registered without a database");
        }
        // No parameter names the backup, so it is expected under the database path with .bak
        // appended.
        c.that(make_db(db_path + ".bak", PACS_PERMISSION_DENY, 9), "backup");
        // A zero-length table file is replaced by the backup.
        c.that(pu_testing::write_file(db_path, ""), "zero-length file");
        {
            device dev(dir.path(), "127.0.0.1", param("db_path", db_path));
            c.that(dev.ok(), "started from the backup");
            // 9 is the counter written to the backup, so the value shows which file was used.
            c.equal(update_id(dev), 9u, "update id of the backup");
            c.equal(device_list(dev, true), "", "allow list of an empty table");
            c.equal(device_list(dev, false), "", "deny list of an empty table");
            // The same handle is stopped and started again, and the counter read afterwards must
            // come from the database that is already in place.
            c.that(pupnp_stop(dev.handle()) && pupnp_start(dev.handle()), "restart");
            c.equal(update_id(dev), 9u, "update id after a restart");
        }
        return c.text();
    });
    EXPECT_EQ(result, "");
}

}  // namespace
