// The access-control JSON service against a scripted X_AccessControl on loopback: the device
// lists byte for byte (sorted by MAC, one member a line, CR LF, names escaped), the default
// permission both ways, the setters' arguments and refusals, the exact path segments, SOAP
// failures, and stop while the monitor waits. In a network namespace with static ARP entries
// and a private /etc/hosts: the monitor's first cycle names the devices although the
// PermissionsUpdateID is 0, a friendly name wins over a host name, and a MAC without ARP entry
// or an address without a name gives empty fields; at most 32 addresses are resolved a cycle.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/tests/json_test_device.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

using json_test::device;
using json_test::g_script;
using json_test::reply;

// It ends in a slash, so tests append only the last segment, and appending an empty string
// requests the bare directory, which must give 404.
const std::string kAcs = "/json/acs/";

json_test::options with_acs() {
    json_test::options o;
    o.with_acs = true;
    return o;
}

reply out(std::vector<std::pair<std::string, std::string>> args) {
    reply r;
    r.out = std::move(args);
    return r;
}

// The three arguments are comma-separated lists matched by position. ",," stands for three empty
// entries and "" for none, while a comma that belongs to a name is written with a backslash before
// it.
reply list(const std::string &macs, const std::string &names, const std::string &urls) {
    return out(
        {{"MacList", macs}, {"FriendlyNameList", names}, {"DeviceDescriptionUrlList", urls}});
}

// Taking the calls also empties the log, so calls of other actions are lost here and a second call
// sees only what came in between. The match is by prefix, because an entry holds the action
// followed by its arguments; "SetPermission" would thus match SetPermissions as well.
std::vector<std::string> calls_of(const std::string &action) {
    std::vector<std::string> out;
    for (const std::string &c : g_script.take_calls()) {
        if (c.compare(0, action.size(), action) == 0) out.push_back(c);
    }
    return out;
}

// The text leaves out the opening brace, which callers add because it follows either the array's
// "[" or the comma after the previous device. Arguments are pasted in unchanged, so a name with
// quotes or newlines must be passed in its JSON-escaped form.
std::string device_json(const std::string &host, const std::string &ip, const std::string &mac) {
    return "\"host\": \"" + host + "\",\r\n\"ip\": \"" + ip + "\",\r\n\"mac\": \"" + mac +
           "\"\r\n}\r\n";
}

TEST(Acj, DeviceListsAreSortedByMacOneMemberALine) {
    device dev(with_acs());
    ASSERT_TRUE(dev.ok());
    // A comma inside a name is escaped in the list; quote and newline reach the JSON escaped.
    g_script.set("GetAllowList", list("02:00:5e:00:00:0b,02:00:5e:00:00:0a,02:00:5e:00:00:0b",
                                      "Den \"TV\",Kitchen\nRadio\\, left,second b", ",,"));
    // The scripted MACs end in 0b, 0a, 0b. Sorting moves the second entry to the front together
    // with its name, and the two equal MACs both stay, in the order the device listed them: Den
    // "TV" before second b.
    auto a = dev.get(kAcs + "GetAllowList");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    // ip is empty in each entry because addresses come from the monitor, and this request arrives
    // long before its first cycle. The friendly names need no monitor and show at once.
    EXPECT_EQ(a.body, "{\r\n\"AllowList\": [\r\n{\r\n" +
                          device_json("Kitchen\\nRadio, left", "", "02:00:5e:00:00:0a") + ",{\r\n" +
                          device_json("Den \\\"TV\\\"", "", "02:00:5e:00:00:0b") + ",{\r\n" +
                          device_json("second b", "", "02:00:5e:00:00:0b") + "]\r\n}\r\n");
    // Comparing bytes does not prove that the body is valid JSON, so it is parsed too. The parse
    // check has to be an ASSERT, since indexing a document that failed to parse would trip an
    // assertion inside rapidjson.
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(a.body.c_str(), a.body.size());
    ASSERT_FALSE(d.HasParseError());
    EXPECT_STREQ(d["AllowList"][0]["host"].GetString(), "Kitchen\nRadio, left");

    // Three empty strings must give an empty array, not one device with an empty MAC. The request
    // also shows that a reading path accepts POST, while the changing paths below refuse GET.
    g_script.set("GetDenyList", list("", "", ""));
    a = dev.get(kAcs + "GetDenyList", "-X POST");
    EXPECT_EQ(a.body, "{\r\n\"DenyList\": [\r\n]\r\n}\r\n");
    // Lists of unequal length and SOAP faults fail.
    g_script.set("GetDenyList", list("02:00:5e:00:00:01,02:00:5e:00:00:02", "a,b,c", ""));
    EXPECT_EQ(dev.get(kAcs + "GetDenyList").status, 500);
    reply fault;
    fault.fault = "501";
    g_script.set("GetAllowList", fault);
    EXPECT_EQ(dev.get(kAcs + "GetAllowList").status, 500);
}

TEST(Acj, PermissionWordsAndSetterArguments) {
    device dev(with_acs());
    ASSERT_TRUE(dev.ok());
    // The SOAP side uses lower-case words and the JSON side capitalised ones. The match is exact:
    // "Allow" coming from the device is as much a failure as an empty value. The body column
    // counts only for rows with status 200.
    const struct {
        std::string soap;
        int status;
        std::string body;
    } defaults[] = {
        {"allow", 200, "{\r\n\"DefaultPermission\": \"Allow\"\r\n}\r\n"},
        {"deny", 200, "{\r\n\"DefaultPermission\": \"Deny\"\r\n}\r\n"},
        {"Allow", 500, ""},
        {"", 500, ""},
    };
    for (const auto &c : defaults) {
        g_script.set("GetDefaultPermission", out({{"Permission", c.soap}}));
        const auto a = dev.get(kAcs + "GetDefaultPermission");
        EXPECT_EQ(a.status, c.status) << c.soap;
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body);
        }
    }
    // The getter calls above are in the log as well. Without this the first setter row would find
    // them next to its own call and fail.
    g_script.take_calls();

    // The call column holds the action, a space and the arguments as name=value joined by "&".
    // MacList is sent percent-encoded and must reach the action decoded, so "02:00:5e:00:00:01,x"
    // arrives as written. The path SetPermission maps to the action SetPermissions. A 400 row
    // expects that no action was called at all.
    const struct {
        std::string path;
        std::string args;
        int status;
        std::string call;  // "" : none
    } setters[] = {
        {"SetDefaultPermission", "-d DefaultPermission=Allow", 200,
         "SetDefaultPermission Permission=allow"},
        {"SetDefaultPermission", "-d DefaultPermission=Deny", 200,
         "SetDefaultPermission Permission=deny"},
        {"SetDefaultPermission", "-d DefaultPermission=allow", 400, ""},
        {"SetDefaultPermission", "-d Other=Allow", 400, ""},
        {"SetDefaultPermission", "-d DefaultPermission", 400, ""},
        {"SetPermission", "--data-urlencode 'MacList=02:00:5e:00:00:01,x' -d Permission=Deny", 200,
         "SetPermissions MacList=02:00:5e:00:00:01,x&Permission=deny"},
        {"SetPermission", "-d MacList=a -d Permission=deny", 400, ""},
        {"SetPermission", "-d Permission=Allow", 400, ""},
        {"RemoveEntries", "--data-urlencode 'Entries=a b,c'", 200, "RemoveEntries MacList=a b,c"},
        {"RemoveEntries", "-d Other=1", 400, ""},
    };
    for (const auto &c : setters) {
        const auto a = dev.get(kAcs + c.path, "-X POST " + c.args);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.args;
        if (c.status == 200) {
            EXPECT_TRUE(a.body.empty());
            EXPECT_FALSE(a.has_header("Content-Length"));
        }
        // Taking the calls in every round keeps the rows apart. Comparing the whole vector catches
        // a missing call, a wrong argument and an extra call alike.
        const std::vector<std::string> calls = g_script.take_calls();
        EXPECT_EQ(calls,
                  c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.path << " " << c.args;
    }
    // Changing paths take POST only.
    EXPECT_EQ(dev.get(kAcs + "SetPermission?MacList=a&Permission=Allow").status, 405);
    // The refused GET carried a complete, valid argument set, so the method alone caused the 405,
    // and it must do so before any action reaches the device.
    EXPECT_TRUE(g_script.take_calls().empty());
    // The request below is the one that got 200 in the first setter row; the scripted fault is the
    // only difference.
    reply fault;
    fault.fault = "606";
    g_script.set("SetDefaultPermission", fault);
    EXPECT_EQ(dev.get(kAcs + "SetDefaultPermission", "-X POST -d DefaultPermission=Allow").status,
              500);
}

TEST(Acj, OnlyTheExactLastSegmentSelectsAPath) {
    device dev(with_acs());
    ASSERT_TRUE(dev.ok());
    g_script.set("GetAllowList", list("", "", ""));
    EXPECT_EQ(dev.get(kAcs + "GetAllowList").status, 200);
    EXPECT_EQ(dev.get("/json/acs/any/GetAllowList").status, 200);
    // GetAllowList is scripted to succeed, so each 404 comes from the path alone. A trailing slash
    // makes the last segment empty, and "GetAllowList/x" ends in x, whereas the extra segment in
    // the middle above does no harm.
    for (const std::string path : {"getallowlist", "GetAllowList/", "XGetAllowList",
                                   "GetAllowListX", "", "GetAllowList/x"}) {
        EXPECT_EQ(dev.get(kAcs + path).status, 404) << path;
    }
}

// The monitor asks nothing before its first cycle, and stop wakes it at once.
TEST(Acj, StopWakesTheMonitorMidWait) {
    device dev(with_acs());
    ASSERT_TRUE(dev.ok());
    // The pause gives the monitor time to enter its wait, yet stays far below the 5000 ms at which
    // the first cycle starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(calls_of("GetPermissionsUpdateID").empty());
    const auto start = std::chrono::steady_clock::now();
    dev.stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // About 4700 ms of the wait are left when stop is called, so a stop that sat it out would miss
    // this limit by a wide margin.
    EXPECT_LT(took.count(), 100) << "the monitor was not woken";
}

// Runs in a child inside the namespace, with a mount namespace of its own that holds the
// private /etc/hosts and a resolver that fails at once.
std::string names_after_first_cycle(const pu_testing::scratch_dir &dir) {
    // The order matters: the mounts are made private before the two binds, otherwise the binds
    // could propagate to the mount namespace this one was copied from and replace the resolver
    // files there. Failures are returned as text, because the parent judges the child by comparing
    // its result with an empty string.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0) {
        return "cannot mount the private resolver files";
    }
    // The device starts only after the mounts, so that its threads inherit the mount namespace and
    // look names up in the private files.
    device dev(with_acs());
    if (!dev.ok()) return "the device did not start";
    g_script.set("GetPermissionsUpdateID", out({{"Id", "0"}}));
    g_script.set("GetAllowList",
                 list("02:00:5e:00:00:06,02:00:5e:00:00:05,02:00:5e:00:00:07", "Den TV,,", ",,"));
    g_script.set("GetDenyList", list("02:00:5e:00:00:09,02:00:5e:00:00:08", ",", ","));
    // 05 has no friendly name and takes box-five.local from the hosts file, cut at the dot. 06
    // keeps Den TV although its address resolves to den-host. 07 has no ARP entry, so there is no
    // address to look up and both fields stay empty.
    const std::string want_allow =
        "{\r\n\"AllowList\": [\r\n{\r\n" +
        device_json("box-five", "10.77.1.5", "02:00:5e:00:00:05") + ",{\r\n" +
        device_json("Den TV", "10.77.1.6", "02:00:5e:00:00:06") + ",{\r\n" +
        device_json("", "", "02:00:5e:00:00:07") + "]\r\n}\r\n";
    // 08 has an ARP entry but no line in the hosts file, so its address is given without a name.
    // The quote in the host name of 09 has to be escaped just like one in a friendly name.
    const std::string want_deny =
        "{\r\n\"DenyList\": [\r\n{\r\n" + device_json("", "10.77.1.8", "02:00:5e:00:00:08") +
        ",{\r\n" + device_json("we\\\"ird", "10.77.1.9", "02:00:5e:00:00:09") + "]\r\n}\r\n";
    std::string allow, deny;
    // Bounded: the first cycle comes 5000 ms after start.
    for (int i = 0; i < 100 && (allow != want_allow || deny != want_deny); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        allow = dev.get(kAcs + "GetAllowList").body;
        deny = dev.get(kAcs + "GetDenyList").body;
    }
    if (allow != want_allow) return "allow list:\n" + allow + "\nwanted:\n" + want_allow;
    if (deny != want_deny) return "deny list:\n" + deny + "\nwanted:\n" + want_deny;
    if (calls_of("GetPermissionsUpdateID").empty()) return "the monitor never asked the id";
    return "";
}

// 40 listed devices with names: the first cycle resolves 32 of them, the next one the rest.
std::string names_in_two_cycles(const pu_testing::scratch_dir &dir) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return "cannot mount the private hosts file";
    }
    device dev(with_acs());
    if (!dev.ok()) return "the device did not start";
    std::string macs, names;
    // The names list ends up as 39 commas, meaning 40 empty entries, and also serves as the URL
    // list. With no friendly names, each host shown must come from the resolver.
    for (int i = 0; i < 40; ++i) {
        char mac[32];
        snprintf(mac, sizeof mac, "02:00:5e:01:00:%02x", i);
        macs += std::string(i == 0 ? "" : ",") + mac;
        names += i == 0 ? "" : ",";
    }
    g_script.set("GetPermissionsUpdateID", out({{"Id", "7"}}));
    g_script.set("GetAllowList", list(macs, names, names));
    g_script.set("GetDenyList", list("", "", ""));
    // Counts the devices that have a host name by now. A body that does not parse gives -1, which
    // keeps the loops below polling until their limit.
    const auto named = [&dev] {
        rapidjson::Document d;
        const std::string body = dev.get(kAcs + "GetAllowList").body;
        d.Parse(body.c_str(), body.size());
        int n = 0;
        if (d.HasParseError()) return -1;
        for (const auto &v : d["AllowList"].GetArray()) n += v["host"].GetStringLength() > 0;
        return n;
    };
    int n = 0;
    for (int i = 0; i < 80 && n < 32; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = named();
    }
    // The loop also ends when more than 32 names appear, so this catches a cycle that resolved too
    // many as well as one that never finished.
    if (n != 32) return "named after the first cycle: " + std::to_string(n);
    // The scripted id stays at 7, so the remaining 8 addresses must be resolved although the id
    // has not changed.
    for (int i = 0; i < 80 && n < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = named();
    }
    return n == 40 ? "" : "named after the second cycle: " + std::to_string(n);
}

TEST(Acj, MonitorResolvesAtMost32AddressesACycle) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::string hosts = "127.0.0.1 localhost\n";
    // The MAC format must stay the same as in names_in_two_cycles, or the listed devices would
    // find no ARP entry. For i = 39 the pair is 02:00:5e:01:00:27 and 10.77.1.139.
    for (int i = 0; i < 40; ++i) {
        char mac[32];
        snprintf(mac, sizeof mac, "02:00:5e:01:00:%02x", i);
        const std::string ip = "10.77.1." + std::to_string(100 + i);
        int status = -1;
        net.a.run("ip neigh replace " + ip + " lladdr " + mac + " dev pu0 nud permanent", &status);
        ASSERT_EQ(status, 0) << ip;
        hosts += ip + " device-" + std::to_string(i) + "\n";
    }
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("hosts"), hosts));
    EXPECT_EQ(net.a.in_child([&] { return names_in_two_cycles(dir); }, 30000), "");
}

TEST(Acj, MonitorNamesDevicesAfterItsFirstCycle) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // One digit serves as the end of both the address and the MAC. 7 is left out on purpose: it is
    // the listed device without an ARP entry.
    for (const char *n : {"5", "6", "8", "9"}) {
        int status = -1;
        net.a.run(std::string("ip neigh replace 10.77.1.") + n + " lladdr 02:00:5e:00:00:0" + n +
                      " dev pu0 nud permanent",
                  &status);
        ASSERT_EQ(status, 0) << n;
    }
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("hosts"),
                                       "127.0.0.1 localhost\n10.77.1.5 box-five.local\n"
                                       "10.77.1.6 den-host\n10.77.1.9 we\"ird\n"));
    ASSERT_TRUE(pu_testing::write_file(dir.file("resolv.conf"),
                                       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    EXPECT_EQ(net.a.in_child([&] { return names_after_first_cycle(dir); }, 30000), "");
}

}  // namespace
