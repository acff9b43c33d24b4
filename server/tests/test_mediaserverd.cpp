// The daemon end to end, always inside network namespaces of the test: the usage text; the
// example configuration served (descriptions, Browse of the category tree over SOAP, the vendor
// services, the platform registration rows in the log); SSDP alive and byebye on the namespace
// link, GSSDP's resource browser and a GUPnP control point that reads the localised titles;
// detaching into program_path with the log in DMSP_LOG_PATH; the auto-run file with Start, Stop,
// SetAutoRun and the refusals of the management service; SIGTERM; start-up failures that name what
// is wrong. The daemon advertises itself by SSDP, so the tests that start it need the multicast
// interface options that qemu's user-mode emulation lacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

// Plain case-sensitive substring test. The polling loops below call it on output that is still
// growing, so a false result there only means "not yet".
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(Mediaserverd, WrongArgumentCountGivesTheUsageText) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // The arguments are appended unquoted, so the shell splits them: "" gives the program no
    // argument at all and "a b c" gives it three. Those are the counts just outside the one or two
    // that the usage text allows.
    for (const std::string args : {"", "a b c"}) {
        int status = -1;
        // timeout exits with 124 when it has to end the command, so a daemon that kept running
        // instead of refusing would fail the check for status 1.
        const std::string out =
            ns.run("timeout 60 " + program_command() + " " + args + " 2>&1", &status);
        EXPECT_EQ(status, 1) << args;
        EXPECT_TRUE(has(out, "Usage: " + program() + " conf_path [program_path]")) << out;
        // A daemon that really runs prints a "start" line, which the next test looks for. Its
        // absence here shows that the arguments are refused before that point.
        EXPECT_FALSE(has(out, "start")) << out;
    }
}

TEST(Mediaserverd, ServesTheExampleConfigurationAndStopsOnSigterm) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    netns_process daemon(ns, command(conf, "PU_LOG_LEVEL=4"));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();

    const answer desc = request(ns, url("127.0.0.1", kServerPort, "/dms/desc.xml"));
    EXPECT_TRUE(has(desc.body, "urn:schemas-upnp-org:device:MediaServer:1")) << desc.body;
    EXPECT_TRUE(has(desc.body, "<friendlyName>mediaserverd example</friendlyName>"));
    EXPECT_FALSE(has(desc.body, "dms_lite_db_path")) << "vendor parameters stay hidden";
    EXPECT_EQ(request(ns, url("127.0.0.1", kServerPort, "/dms/content_directory.xml")).status, 200);

    const answer root = browse_children(ns, "127.0.0.1", "0");
    ASSERT_EQ(root.status, 200) << root.body;
    // The Browse result is an XML document carried as text inside the SOAP answer, so its quotes
    // arrive escaped and the ids have to be matched with &quot; around them. The closing &quot;
    // also keeps CAT-AUDIO from matching a longer id such as CAT-AUDIO-ALBUM.
    for (const char *id : {"CAT-VIDEO", "CAT-AUDIO", "CAT-IMAGE", "FS-Folder"}) {
        EXPECT_TRUE(has(root.body, std::string("id=&quot;") + id + "&quot;")) << root.body;
    }
    // Four matches for the four ids above: together the two checks show that the root has these
    // children and no further one.
    EXPECT_TRUE(has(root.body, "<TotalMatches>4</TotalMatches>")) << root.body;
    const answer music = browse_children(ns, "127.0.0.1", "CAT-AUDIO");
    EXPECT_TRUE(has(music.body, "CAT-AUDIO-ALBUM")) << music.body;

    // The vendor services of the media server device.
    const answer name =
        soap(ns, url("127.0.0.1", kServerPort, "/dms/x_device_configuration/control"),
             "urn:schemas-harlok-com:service:X_DeviceConfiguration:1", "GetFriendlyName", "");
    EXPECT_TRUE(has(name.body, "<FriendlyName>mediaserverd example</FriendlyName>")) << name.body;
    const answer permission =
        soap(ns, url("127.0.0.1", kServerPort, "/dms/x_access_control/control"),
             "urn:schemas-harlok-com:service:X_AccessControl:1", "GetDefaultPermission", "");
    EXPECT_EQ(permission.status, 200) << permission.body;
    const answer transfers =
        soap(ns, url("127.0.0.1", kServerPort, "/dms/x_media_transport_manager/control"),
             "urn:schemas-harlok-com:service:X_MediaTransportManager:1", "GetStatus", "");
    EXPECT_TRUE(has(transfers.body, "<Status>0</Status>")) << transfers.body;

    const answer status = manager(ns, "GetStatus");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(has(status.body, "<Status>1</Status>")) << status.body;

    EXPECT_EQ(daemon.stop(), 0);
    // The output is taken after stop() because the signal and stop lines looked for below are only
    // written while the daemon shuts down.
    const std::string out = daemon.output();
    EXPECT_TRUE(has(out, "start\n")) << out;
    EXPECT_TRUE(has(out, "received signal (15)")) << out;
    // Every row of the platform table, in order, and nothing after the last.
    size_t at = 0;
    for (int row = 0; row < 18; ++row) {
        for (const char *mark : {" +++", " ---"}) {
            const std::string line = "dms_service_register_platform: " + std::to_string(row) + mark;
            const size_t next = out.find(line, at);
            // This has to be an assertion that ends the test: with npos as the next starting
            // point, all later searches would fail as well and bury the first missing row.
            ASSERT_NE(next, std::string::npos) << line << "\n" << out;
            at = next;
        }
    }
    // Rows are numbered from 0, so 17 is the last of the 18 and a row 18 would mean that the table
    // has grown without this test.
    EXPECT_FALSE(has(out, "dms_service_register_platform: 18"));
    EXPECT_TRUE(has(out, "I: digital_media_server: --- stop")) << out;
}

TEST(Mediaserverd, AdvertisedOnTheLinkFoundByGupnpAndGoneAfterByebye) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    const std::string python = pu_testing::gi_python("GSSDP 1.6 GUPnP 1.6 GUPnPAV 1.0");
    if (python.empty()) GTEST_SKIP() << "GSSDP, GUPnP and GUPnP-AV for Python are missing";
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    // Written before the daemon starts; the Japanese titles expected further down depend on this
    // language setting, while the friendly name stays as configured.
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/language.conf"), "ja"));
    const std::string upnp_tests = source("../../upnp/tests/");
    // Both observers run on side b and start before the daemon on side a, so that they can hear
    // its first announcements and not just the later ones.
    netns_process listener(net.b, upnp_tests + "pupnp_ssdp_listen.py " + net.link.ip4_b + " 60");
    netns_process browser(net.b, python + " " + upnp_tests +
                                     "pupnp_ssdp_gssdp_browse.py pu0 "
                                     "urn:schemas-upnp-org:device:MediaServer:1 60");
    // Gives the listener up to 50 rounds to report that it is ready. Running out of rounds is not
    // an error here; a listener that never came up shows in the ssdp:alive check at the end.
    for (int i = 0; i < 50 && !has(listener.output(), "listening"); ++i) listener.wait(100);
    netns_process daemon(net.a, command(conf));
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &daemon)) << daemon.output();

    int status = -1;
    const std::string found =
        net.b.run("timeout 60 " + python + " " + source("mediaserverd_gupnp_browse.py") +
                      " pu0 30 0 CAT-AUDIO",
                  &status);
    EXPECT_EQ(status, 0) << found;
    EXPECT_TRUE(has(found, "\"friendly_name\": \"mediaserverd example\"")) << found;
    // The titles are compared as literal characters, so the browse script has to print its JSON
    // without escaping non-ASCII letters.
    for (const char *title : {"\"title\": \"ミュージック\"", "\"title\": \"ビデオ\"",
                              "\"id\": \"CAT-AUDIO-ALBUM\"", "\"title\": \"アルバム\""}) {
        EXPECT_TRUE(has(found, title)) << title << "\n" << found;
    }
    // The management device answers its own host only.
    const answer remote = manager(net.b, "GetStatus", "", net.link.ip4_a);
    // Two different numbers: 500 is the HTTP status that carries a SOAP fault, and 401 is the UPnP
    // error code inside the fault, not an HTTP status.
    EXPECT_EQ(remote.status, 500);
    EXPECT_EQ(error_code(remote), "401");

    EXPECT_EQ(daemon.stop(), 0);
    // The byebye crosses the link to processes that print in their own time, so it may show up
    // after the daemon has exited. Both outputs are polled first and only then copied for the
    // checks.
    for (int i = 0; i < 50 && !has(listener.output(), "ssdp:byebye"); ++i) listener.wait(100);
    for (int i = 0; i < 50 && !has(browser.output(), "unavailable"); ++i) browser.wait(100);
    const std::string heard = listener.output();
    EXPECT_TRUE(has(heard, "ssdp:alive")) << heard;
    EXPECT_TRUE(has(heard, "ssdp:byebye")) << heard;
    // The advertised location must carry the daemon's address on the link; a loopback address
    // would be useless to the other side.
    EXPECT_TRUE(has(heard, "http://" + net.link.ip4_a + ":50002/dms/desc.xml")) << heard;
    EXPECT_FALSE(has(heard, "X_DMSManager")) << "the management device is never advertised";
    const std::string seen = browser.output();
    EXPECT_TRUE(has(seen, "\"event\": \"available\"")) << seen;
    EXPECT_TRUE(has(seen, "\"event\": \"unavailable\"")) << seen;
}

// Eight clients on another host that browse as fast as they can, one connection per request
// (the server closes after every SOAP answer): each answer lets go of its connection at once, so the
// per-address cap is never reached by connections that are done. A finished asynchronous answer
// used to keep its connection until the next one-second look, and such clients met 503 from
// their 33rd request of that second on.
TEST(Mediaserverd, BrowsingFastFromAnotherHostIsNeverRefused) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    netns_process daemon(net.a, command(conf));
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &daemon)) << daemon.output();
    pu_testing::scratch_dir dir;
    // Eight threads send 100 requests each and count the outcomes under a shared lock, by HTTP
    // status or, when the connection fails, by the name of the exception. The script is a C++ raw
    // string, so it must not contain a closing parenthesis directly followed by a double quote,
    // which would end it early.
    pu_testing::write_file(dir.file("browse.py"), R"(import collections, http.client, sys, threading
body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
        '<s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
        '<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>'
        '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria>'
        '</SortCriteria></u:Browse></s:Body></s:Envelope>').encode()
headers = {"Content-Type": 'text/xml; charset="utf-8"',
           "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'}
seen = collections.Counter()
lock = threading.Lock()
def client():
    for _ in range(100):
        c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)
        try:
            c.request("POST", "/dms/content_directory/control", body, headers)
            r = c.getresponse()
            r.read()
            what = str(r.status)
        except (OSError, http.client.HTTPException) as e:
            what = type(e).__name__
        c.close()
        with lock:
            seen[what] += 1
threads = [threading.Thread(target=client) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join("%s:%d" % kv for kv in sorted(seen.items())))
)");
    int status = -1;
    const std::string out = net.b.run("timeout 120 /usr/bin/python3 " + dir.file("browse.py") +
                                          " " + net.link.ip4_a + " 50002",
                                      &status);
    EXPECT_EQ(status, 0) << out;
    // 8 threads times 100 requests make 800. The comparison is exact because any other outcome
    // adds an entry: a single refusal would print "200:799 503:1".
    EXPECT_EQ(out, "200:800\n");
    EXPECT_EQ(daemon.stop(), 0);
}

// The pids of the processes inside the namespace.
std::vector<int> pids_in(const netns &ns) {
    std::vector<int> pids;
    // The command prints one pid per line, and no line at all for a namespace without processes,
    // which yields an empty vector.
    const std::string out = pu_testing::run_command("ip netns pids " + shell_quote(ns.name()));
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        // Takes the text up to the newline, or the rest when the last line has none. For
        // "12\n345\n" the first pass cuts at 2 and moves on to 3, the second cuts at 6 and moves
        // on to 7, which is the size, so the loop ends with 12 and 345.
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) pids.push_back(atoi(line.c_str()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return pids;
}

TEST(Mediaserverd, DetachesIntoProgramPathAndLogsToDmspLogPath) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    // Nothing shared, so no thumbnail command runs beside the daemon while its processes are
    // counted.
    ASSERT_TRUE(conf.share_nothing());
    const std::string log = conf.file("var/daemon.log");
    // Runs the daemon with a program path and checks only the invoking process: it must exit with
    // 0 and leave no log lines in its output. What becomes of the detached child is for the caller
    // to find out.
    auto detached = [&](const std::string &program_path) {
        // The child keeps the standard streams: a file, so that the run ends with the parent.
        const std::string output = conf.file("var/daemon.out");
        int status = -1;
        // Starting from / means that relative paths in the configuration can resolve only if the
        // daemon itself changes into the program path. PU_LOG_PATH asks for standard output at the
        // same time, so the check for an empty log there shows that DMSP_LOG_PATH wins.
        ns.run("cd / && timeout 60 env DMSP_LOG_PATH=" + shell_quote(log) +
                   " PU_LOG_PATH=STDOUT PU_LOG_LEVEL=3 " + program_command() + " " +
                   shell_quote(conf.path()) + " " + shell_quote(program_path) + " </dev/null >" +
                   shell_quote(output) + " 2>&1",
               &status);
        const std::string out = pu_testing::read_file(output);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(has(out, "digital_media_server")) << "the log goes to DMSP_LOG_PATH: " << out;
    };

    // The invoking process ends at once; a child that cannot change into the path ends too.
    detached("/no/such/dir");
    bool gone = false;
    // Polls every 100 ms and stops at the first empty list; wait_tries() bounds the number of
    // rounds.
    for (int i = 0; i < wait_tries() && !gone; ++i) {
        gone = pids_in(ns).empty();
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone);

    // In the configuration directory the relative paths resolve, as a session leader.
    detached(conf.path());
    // No process object exists for a daemon that has detached, hence the null pointer. From here
    // on it is reached by its pid alone.
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", nullptr));
    const std::vector<int> pids = pids_in(ns);
    // Ends the test unless there is exactly one process, since pids[0] is read and then signalled
    // below.
    ASSERT_EQ(pids.size(), 1u);
    // ps pads the number with spaces and ends it with a newline; tr removes both so that the text
    // can be compared directly. A session id equal to the pid is what makes the process a session
    // leader.
    const std::string sid =
        pu_testing::run_command("ps -o sid= -p " + std::to_string(pids[0]) + " | tr -d ' \n'");
    EXPECT_EQ(sid, std::to_string(pids[0]));
    // A network namespace does not separate pids, so the pid listed above is valid for the test
    // process too and can be signalled from outside.
    ASSERT_EQ(kill(pids[0], SIGTERM), 0);
    gone = false;
    for (int i = 0; i < wait_tries() && !gone; ++i) {
        gone = pids_in(ns).empty();
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone);
    // Read only once the process is gone, because the stop line is among the last things it logs.
    const std::string written = pu_testing::read_file(log);
    EXPECT_TRUE(has(written, "I: digital_media_server: +++ start")) << written;
    EXPECT_TRUE(has(written, "I: digital_media_server: --- stop")) << written;
}

TEST(Mediaserverd, StartsOnStartOrByTheAutoRunFile) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    const std::string auto_run = conf.file("dm/auto_run");
    // The removal must succeed, which also proves that the copied configuration contains the file.
    // Left in place, it would let the media server start without waiting for Start.
    ASSERT_EQ(unlink(auto_run.c_str()), 0);
    netns_process daemon(ns, command(conf));
    ASSERT_TRUE(wait_for_manager(ns, &daemon)) << daemon.output();
    EXPECT_TRUE(has(manager(ns, "GetStatus").body, "<Status>0</Status>"));
    // A status of 0 is no HTTP status: it stands for no answer at all, as nothing serves this port
    // before Start.
    EXPECT_EQ(request(ns, url("127.0.0.1", kServerPort, "/dms/desc.xml")).status, 0)
        << "the media server waits for Start";
    EXPECT_TRUE(has(manager(ns, "GetAutoRun").body, "<AutoRun>0</AutoRun>"));

    // Refusals before any action runs.
    const std::string v2 = "urn:schemas-harlok-com:service:X_DeviceManager:2";
    // The refused calls use Start on purpose. If one of them got through, the media server would
    // run and the GetStatus check after this group would no longer read 0.
    EXPECT_EQ(manager(ns, "Start", "", "127.0.0.1", v2).status, 404);
    EXPECT_EQ(manager(ns, "Start", "", "127.0.0.1", "", "-H 'Range: bytes=0-1'").status, 406);
    EXPECT_EQ(manager(ns, "Start", "", "127.0.0.1", "", "-H 'If-Match: \"x\"'").status, 412);
    // UPnP error codes again: 402 for arguments that are wrong or missing, 401 for an action the
    // service does not have.
    EXPECT_EQ(error_code(manager(ns, "SetAutoRun", "<AutoRun>maybe</AutoRun>")), "402");
    EXPECT_EQ(error_code(manager(ns, "SetAutoRun")), "402");
    EXPECT_EQ(error_code(manager(ns, "Restart")), "401");
    // No state variable is ever answered; a body that is no envelope is a bad request.
    const std::string query = "urn:schemas-upnp-org:control-1-0";
    const answer variable = soap(ns, url("127.0.0.1", kManagerPort, kXdmControl), query,
                                 "QueryStateVariable", "<varName>A_ARG_TYPE_Status</varName>");
    EXPECT_EQ(error_code(variable), "402") << variable.body;
    // Sent with request() rather than soap() because the body must not be an envelope. The headers
    // are otherwise those of a proper query, so the refusal is down to the body.
    EXPECT_EQ(request(ns, url("127.0.0.1", kManagerPort, kXdmControl),
                      "-X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: \"" + query +
                          "#QueryStateVariable\"' --data-binary 'not xml'")
                  .status,
              400);
    EXPECT_TRUE(has(manager(ns, "GetStatus").body, "<Status>0</Status>"));

    EXPECT_EQ(manager(ns, "SetAutoRun", "<AutoRun>yes</AutoRun>").status, 200);
    EXPECT_TRUE(pu_testing::file_exists(auto_run));
    // The file stays empty: its presence alone is the setting, as GetAutoRun shows by answering 0
    // without it and 1 with it.
    EXPECT_EQ(pu_testing::read_file(auto_run), "");
    EXPECT_TRUE(has(manager(ns, "GetAutoRun").body, "<AutoRun>1</AutoRun>"));

    EXPECT_EQ(manager(ns, "Start").status, 200);
    EXPECT_EQ(manager(ns, "Start").status, 200) << "a second Start changes nothing";
    EXPECT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon));
    EXPECT_TRUE(has(manager(ns, "GetStatus").body, "<Status>1</Status>"));
    EXPECT_EQ(browse_children(ns, "127.0.0.1", "0").status, 200);

    EXPECT_EQ(manager(ns, "Stop").status, 200);
    // Checked once without polling, so Stop may answer only after the media server has given up
    // its port. Start is treated differently: its effect is waited for.
    EXPECT_EQ(request(ns, url("127.0.0.1", kServerPort, "/dms/desc.xml")).status, 0);
    EXPECT_TRUE(has(manager(ns, "GetStatus").body, "<Status>0</Status>"));
    // A restart rebuilds the category tree on the same database.
    EXPECT_EQ(manager(ns, "Start").status, 200);
    EXPECT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon));
    // Still 4, as in a first run: categories added again beside those already in the database
    // would raise the count.
    EXPECT_TRUE(has(browse_children(ns, "127.0.0.1", "0").body, "<TotalMatches>4</TotalMatches>"));

    EXPECT_EQ(manager(ns, "SetAutoRun", "<AutoRun>0</AutoRun>").status, 200);
    EXPECT_FALSE(pu_testing::file_exists(auto_run));
    EXPECT_TRUE(has(manager(ns, "GetAutoRun").body, "<AutoRun>0</AutoRun>"));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(Mediaserverd, StartUpFailuresNameWhatIsWrong) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    // One way to make start-up fail. prepare changes the configuration copy and returns false if
    // it could not, env and args go to command(), and message is the text that the output must
    // contain.
    struct failure {
        const char *name;
        std::function<bool(const conf_copy &)> prepare;
        std::string env, args, message;
    };
    // The lambdas receive the copy as a parameter because it does not exist yet: each case gets
    // its own inside the loop. The expected message need not name the file that was changed;
    // broken sync settings, for example, are reported by the parameter that points to them.
    const std::vector<failure> cases = {
        {"missing configuration", [](const conf_copy &) { return true; }, "", "/no/such/conf",
         "/no/such/conf/dm/device_conf.xml"},
        {"malformed description",
         [](const conf_copy &c) {
             return pu_testing::write_file(c.file("dms/description.xml"), "<root><device>");
         },
         "", "", "dms/device_conf.xml"},
        {"malformed sync settings",
         [](const conf_copy &c) {
             return pu_testing::write_file(c.file("settings/sync_info.conf"), "sometimes\n");
         },
         "", "", "sync_info_conf_path"},
        {"database folder that cannot be written",
         [](const conf_copy &c) {
             // Puts the database below a path that is a file and not a folder. Unlike removed
             // write permission, this also stops root.
             return c.edit("dms/description.xml", "var/dms_lite.db",
                           "settings/sort_caps.conf/x.db");
         },
         "", "", "settings/sort_caps.conf/x.db"},
        {"unknown database type", [](const conf_copy &) { return true; }, "PEMRA_DMS_DB_TYPE=9", "",
         "PEMRA_DMS_DB_TYPE=9"},
        {"port already in use", [](const conf_copy &) { return true; }, "", "", "port 50002"},
        {"management port already in use", [](const conf_copy &) { return true; }, "", "",
         "port 50001"},
    };
    for (const failure &f : cases) {
        SCOPED_TRACE(f.name);
        // A fresh namespace and a fresh copy per case, so that neither an occupied port nor a
        // damaged file carries over to the next one.
        netns ns;
        ASSERT_TRUE(ns.ok()) << ns.error();
        conf_copy conf;
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(f.prepare(conf));
        std::unique_ptr<netns_process> holder;
        // The expected message also selects the set-up: "port 50002" starts with "port ", and the
        // text from position 5, "50002", is the port to occupy. Rewording these messages therefore
        // changes which port is held, or whether one is held at all.
        if (f.message.rfind("port ", 0) == 0) {
            holder = std::make_unique<netns_process>(
                ns,
                "exec /usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
                "s.bind((\"0.0.0.0\", " +
                    f.message.substr(5) +
                    ")); s.listen(); print(\"bound\", flush=True); time.sleep(60)'");
            // Without this wait the daemon could take the port before the holder does and start
            // normally.
            for (int i = 0; i < 50 && !has(holder->output(), "bound"); ++i) holder->wait(100);
        }
        int status = -1;
        // The command is quoted as a single argument for sh -c, so the time limit covers all of
        // it. An expired limit would give 124 and not the expected 1, so a daemon that starts
        // after all fails the case.
        const std::string out = ns.run(
            "timeout 120 sh -c " + shell_quote(command(conf, f.env, f.args)) + " 2>&1", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_TRUE(has(out, f.message)) << out;
    }
}

}  // namespace
