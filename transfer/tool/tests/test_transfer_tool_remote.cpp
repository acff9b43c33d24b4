// The TransferTool's paths about other servers against scripted servers that join its control
// point from another namespace (remote_server_peer.py): the upload and download server lists
// with servers only didb remembers, the own device never listed and the empty list's bytes;
// the recording destinations of a joined and of a departed server; forgetting a server; the
// host name; and the remote browse with its parental-lock headers, its metadata reference
// request, its failures and the bytes of its tail.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "av/pav_didl_name.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/didb.h"
#include "transfer/tool/transfer_tool.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_remote.h"
#include "transfer/tool/wol.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/http/pu_http_header.h"

namespace {

using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// The servers are told apart by these UDNs alone. Several tests search the replies or the stored
// keys for them, so they have to stay different from one another.
constexpr const char *kOwnUdn = "uuid:0b0c0000-0000-4000-8000-0000000000aa";
constexpr const char *kUploader = "uuid:5e4e0000-0000-4000-8000-000000000001";
constexpr const char *kSource = "uuid:5e4e0000-0000-4000-8000-000000000002";
constexpr const char *kRemembered = "uuid:5e4e0000-0000-4000-8000-000000000003";
constexpr const char *kNoProfiles = "uuid:5e4e0000-0000-4000-8000-000000000004";
const std::string kCrlf = "\r\n";

// The length comes from the array's count and not from a terminator, so the comparisons of whole
// replies cover exactly the bytes that were built.
std::string text_of(pu_uchar_array *a) {
    return std::string(static_cast<const char *>(a->data), pu_array_count(a));
}

// A scripted server in b.
struct peer {
    std::string udn;
    std::string quiet;  // the file that makes it leave
    std::string mute;   // the file that ends its announcements without a byebye
    std::unique_ptr<pu_testing::netns_process> process;

    // Parses the whole output of the process again at each call, so the result grows over the
    // test: the counts compared below are totals since the server started. A line is matched by
    // its "event", or by its "method" when it has no "event"; one of the two has to be there.
    std::vector<rapidjson::Document> lines(const std::string &kind) const {
        std::vector<rapidjson::Document> out;
        for (auto &l : json_lines(process->output())) {
            if (l.HasMember("event") ? kind == l["event"].GetString()
                                     : kind == l["method"].GetString()) {
                out.push_back(std::move(l));
            }
        }
        return out;
    }
};

// The TransferTool's state with what these paths use (its control point on a stack in a, didb,
// the PIN code) and its real join handlers; the servers in b.
class RemoteServers : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        // Where the test does not run in this process nothing is built, so TearDown and the tests
        // must not rely on the members below being set.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<pu_testing::netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        pupnp_cp_test::install_parts();
        int status = -1;
        // Makes just the ".bak" file from the SQL text. didb_open further down is given the name
        // without that suffix, which no step of this set-up creates.
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir_.file("didb.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        tool_ = std::make_unique<transfer_tool>();
        ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
        // The two ready flags are set right after their init calls. A later assertion may leave
        // SetUp early, and TearDown then releases what had been initialized and nothing else.
        stack_ready_ = true;
        tool_->upnp = &stack_;
        tool_->udn = kOwnUdn;
        ASSERT_TRUE(pupnp_cp_dvcmgr_init(&tool_->control_point, &stack_));
        manager_ready_ = true;
        pupnp_cp_dvcmgr *m = &tool_->control_point;
        // The handlers are set while the manager is still stopped, so no join can pass them by,
        // and they cannot run before didb and the PIN code are open: start() is what sets the
        // manager going. They receive the bare tool pointer, so tool_ has to outlive the manager.
        ASSERT_TRUE(
            pupnp_cp_dvcmgr_set_allow_join_handler(m, transfer_tool_allow_join, tool_.get()));
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_join_handler(m, transfer_tool_on_join, tool_.get()));
        ASSERT_TRUE(pupnp_cp_dvcmgr_set_leave_handler(m, transfer_tool_on_leave, tool_.get()));
        ASSERT_TRUE(didb_open(&tool_->devices, dir_.file("didb.db").c_str(), nullptr));
        ASSERT_TRUE(pu_testing::write_file(dir_.file("pin"), "1234,0\n"));
        ASSERT_TRUE(transfer_tool_pin_open(&tool_->pin, dir_.file("pin").c_str()));
    }
    void TearDown() override {
        // The order matters. The servers go first, then the stack stops, and the manager is
        // stopped and freed before didb is closed, because its handlers work on the tool that
        // holds didb. The stack is freed last, since the manager was initialized on it.
        peers_.clear();
        if (stack_ready_) pupnp_stop(&stack_);
        if (manager_ready_) {
            // The manager runs only if start() got as far as its last step, so a test that failed
            // earlier or never called start() skips the stop.
            if (pupnp_cp_dvcmgr_is_running(&tool_->control_point)) {
                pupnp_cp_dvcmgr_stop(&tool_->control_point);
            }
            pupnp_cp_dvcmgr_free(&tool_->control_point);
        }
        if (tool_ && tool_->devices) didb_close(tool_->devices);
        if (stack_ready_) pupnp_free(&stack_);
    }

    // The stack in a: SSDP listener and search, a description of its own.
    void start() {
        pu_testing::write_file(
            dir_.file("own.xml"),
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
            "<friendlyName>box</friendlyName><UDN>" +
                std::string(kOwnUdn) +
                "</UDN><serviceList><pemra:X_service "
                "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><pemra:X_serviceType>"
                "urn:schemas-harlok-com:service:document:1</pemra:X_serviceType>"
                "<pemra:X_serviceId>urn:harlok-com:serviceId:document</pemra:X_serviceId>"
                "<pemra:X_url>/doc/</pemra:X_url></pemra:X_service></serviceList></device>"
                "</root>\n");
        // The configuration names the description file written above and the path, /own/desc.xml,
        // at which the stack offers it.
        pu_testing::write_file(
            dir_.file("conf.xml"),
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
                dir_.file("own.xml") +
                "</path><location>/own/desc.xml</location></desc></desc_list></root>");
        // This text remains if the function never runs in a's thread. Once it runs, the text is
        // cleared and then names the step that failed, so the assertion at the end tells where the
        // start broke off.
        std::string failed = "namespace";
        // A socket belongs to the network namespace of the thread that creates it, so the whole
        // start runs on a thread inside a.
        net_->a.in_thread([&] {
            pupnp_cp_dvcmgr *m = &tool_->control_point;
            // The steps run in this order and end at the first failure: the settings come before
            // pupnp_start, and the manager starts last, on a stack that already runs.
            const std::pair<const char *, std::function<bool()>> steps[] = {
                {"ip version", [&] { return pupnp_set_ip_version(&stack_, PUPNP_IP_VERSION_V4); }},
                {"listener", [&] { return pupnp_enable_ssdp_listener(&stack_, true); }},
                {"search", [&] { return pupnp_enable_ssdp_search(&stack_, true); }},
                {"http server", [&] { return pupnp_dvc_enable_http_server(&stack_, true); }},
                {"listen",
                 [&] {
                     return pupnp_set_http_listen_address(&stack_, net_->link.ip4_a.c_str(),
                                                          nullptr);
                 }},
                {"setup", [&] { return pupnp_dvc_setup(&stack_, dir_.file("conf.xml").c_str()); }},
                {"target",
                 [&] {
                     return pupnp_cp_dvcmgr_set_target_device_type(
                         m, "urn:schemas-upnp-org:device:MediaServer:1");
                 }},
                {"start", [&] { return pupnp_start(&stack_); }},
                {"manager", [&] { return pupnp_cp_dvcmgr_start(m); }},
            };
            failed.clear();
            for (const auto &s : steps) {
                if (!s.second()) {
                    failed = s.first;
                    return;
                }
            }
        });
        ASSERT_EQ(failed, "");
    }

    // A server in b at port with the config's members (JSON, without braces).
    peer &add_peer(const std::string &udn, int port, const std::string &members) {
        // peers_ is a vector and may move its elements when it grows, so a peer reference from an
        // earlier call must not be used after this one. Tests with several servers go through
        // peers_[0] or peers_.back() instead.
        peers_.emplace_back();
        peer &p = peers_.back();
        p.udn = udn;
        // The port is part of the names of the control files and of the configuration, so servers
        // of one test need different ports; 8093, 8094 and 8095 are in use.
        p.quiet = dir_.file("quiet" + std::to_string(port));
        p.mute = dir_.file("mute" + std::to_string(port));
        // The members are pasted in as they are, so they have to be valid JSON already, without a
        // comma at either end.
        const std::string config = "{\"address\": \"" + net_->link.ip4_b +
                                   "\", \"port\": " + std::to_string(port) + ", \"udn\": \"" + udn +
                                   "\", \"quiet\": \"" + p.quiet + "\", \"mute\": \"" + p.mute +
                                   "\", " + members + "}";
        const std::string path = dir_.file("peer" + std::to_string(port) + ".json");
        pu_testing::write_file(path, config);
        p.process = std::make_unique<pu_testing::netns_process>(
            net_->b, pupnp_cp_test::python_script("remote_server_peer.py") + " " + path);
        // Waits until the server reports that it is ready. EXPECT is used because a fatal
        // assertion cannot leave a function that returns a reference; the test then goes on and
        // fails at its own wait for the join.
        EXPECT_TRUE(wait_until([&] { return !p.lines("ready").empty(); }, 10))
            << p.process->output();
        return p;
    }
    // The upload target: uploadable by its move support (MPEG_TTS_CP gives its profile), with
    // an icon and LC_POWEROFF.
    peer &add_uploader(const std::string &more = "") {
        // The name is escaped twice, for C++ and for JSON: the configuration holds Rec \"A\"\\1
        // and the server announces Rec "A"\1. That makes the list builder escape both quotes and
        // backslashes. Text passed in more is put after the last member and therefore has to begin
        // with a comma.
        return add_peer(kUploader, 8093,
                        "\"friendly_name\": \"Rec \\\"A\\\"\\\\1\", \"dlnacap\": \"av-upload\", "
                        "\"hdlnkdoc\": \"HDLNK-1.00\", \"move_support\": "
                        "\"MPEG_TTS_CP,LC_POWEROFF\", \"icon\": true" +
                            more);
    }
    peer &add_source() {
        // No move support and no av-upload, so this server belongs on the download list alone.
        return add_peer(kSource, 8094,
                        "\"friendly_name\": \"Source\", \"dlnacap\": \"dtcp-copy\", "
                        "\"hdlnkdoc\": \"HDLNK-2.00\"");
    }
    bool joined(const char *udn) {
        bool found = false;
        // The visitor is a plain function pointer, so its lambda cannot capture; the result
        // travels through the void pointer. Returning false ends the visit at the first hit.
        pupnp_cp_dvcmgr_visit_device_by_udn(
            &tool_->control_point, udn,
            [](const pupnp_cp_dvcmgr_device *, void *a) -> pu_bool {
                *static_cast<bool *>(a) = true;
                return false;
            },
            &found);
        return found;
    }
    void leave(peer &p) {
        // Creating the file makes the server leave; the wait then lasts until the control point
        // has dropped it, not merely until the server has gone. A failed assertion ends only this
        // function, hence the ASSERT_NO_FATAL_FAILURE around its call.
        pu_testing::write_file(p.quiet, "");
        ASSERT_TRUE(wait_until([&] { return !joined(p.udn.c_str()); }, 20)) << p.process->output();
    }
    void remember(const char *udn, const char *name, const std::vector<const char *> &profiles,
                  bool lc_poweroff = false) {
        // Writes to didb directly what would be there after an earlier join, so a test can have a
        // known server that is not on the network. The MAC address turns up again in the wake-up
        // test's log line.
        dms_info_record r;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        ASSERT_TRUE(dms_info_record_init(&r, udn, name, mac, "HDLNK-9", false, lc_poweroff));
        ASSERT_TRUE(didb_put_device_info(tool_->devices, &r));
        dms_info_record_free(&r);
        // With no profiles the key for them is not written at all, which is the case of a server
        // known by its device information alone.
        if (profiles.empty()) return;
        pu_str_array list;
        pu_str_array_init(&list);
        for (const char *p : profiles) ASSERT_TRUE(pu_str_array_cato(&list, p));
        ASSERT_TRUE(didb_put_upload_profiles(tool_->devices, udn, &list));
        pu_str_array_free(&list);
    }
    // Runs fn on a thread inside a, so that its requests leave from there.
    void in_a(const std::function<void()> &fn) { ASSERT_TRUE(net_->a.in_thread(fn)); }
    std::string list(uint32_t mode) {
        // The text stays if the builder refuses or the thread does not run. It cannot be mistaken
        // for a reply, since those begin with "{".
        std::string out = "(failed)";
        in_a([&] {
            pu_uchar_buffer text;
            if (transfer_tool_build_server_list(tool_.get(), mode, text.get())) {
                out = text_of(text.get());
            }
        });
        return out;
    }
    std::string dest_list(const char *udn) {
        // As in list(), the text is replaced only when the builder succeeds.
        std::string out = "(failed)";
        in_a([&] {
            pu_uchar_buffer text;
            if (transfer_tool_build_rec_dest_list(tool_.get(), udn, text.get())) {
                out = text_of(text.get());
            }
        });
        return out;
    }
    // dn_browse with "name=value&..." parameters: the reply, or "(STATUS)".
    std::string dn_browse(const std::string &query) {
        // The parameters are one flat list of names and values in turn: "udn=x&id=c1" becomes udn,
        // x, id, c1.
        pu_param params;
        pu_str_array_init(&params);
        size_t at = 0;
        while (at < query.size()) {
            size_t amp = query.find('&', at);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(at, amp - at);
            // Nothing is percent-decoded, so a value must not contain "&". A pair such as
            // "browse_flag=" yields an empty value, which is different from leaving the parameter
            // out; the bad-parameter test relies on that.
            const size_t eq = pair.find('=');
            pu_str_array_cato(&params, pair.substr(0, eq).c_str());
            pu_str_array_cato(&params, pair.substr(eq + 1).c_str());
            at = amp + 1;
        }
        std::string out;
        in_a([&] {
            pu_uchar_buffer text;
            // Starts as null, so a builder that fails without setting a status gives "(null)" and
            // does not pass for "(400)" or "(500)".
            const char *status = nullptr;
            if (transfer_tool_build_dn_browse(tool_.get(), &params, text.get(), &status)) {
                out = text_of(text.get());
            } else {
                out = std::string("(") + (status ? status : "null") + ")";
            }
        });
        pu_str_array_free(&params);
        return out;
    }
    size_t stored_keys(const std::string &udn) {
        int status = -1;
        // Counts the server's three keys, the plain UDN and those ending in -UP and -DE, through a
        // separate sqlite3 process. It therefore sees what has reached the database file, not what
        // the tool holds in memory.
        const std::string n =
            pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir_.file("didb.db")) +
                                        " \"select count(*) from data where key in ('" + udn +
                                        "', '" + udn + "-UP', '" + udn + "-DE')\"",
                                    &status);
        EXPECT_EQ(status, 0);
        return static_cast<size_t>(atoi(n.c_str()));
    }

    // Members are destroyed in reverse order, so the log capture and the scratch directory outlast
    // the tool and the servers that write to them.
    pu_testing::log_capture log_;
    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns_pair> net_;
    pupnp stack_{};
    bool stack_ready_ = false;
    bool manager_ready_ = false;
    std::unique_ptr<transfer_tool> tool_;
    std::vector<peer> peers_;
};

rapidjson::Document parse(const std::string &text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    // Not a fatal assertion, because the function returns a value. A caller that goes on to index
    // the result should first check that it is an object with "results", as the larger tests do.
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

TEST_F(RemoteServers, AnEmptyListIsItsOpeningAndClosingLines) {
    // Stands before any use of the fixture, since SetUp leaves the members empty in a process
    // where the test does not run.
    PU_NETNS_OWN_PROCESS();
    // A fatal assertion inside start() would leave only start(); this macro makes the test end as
    // well.
    ASSERT_NO_FATAL_FAILURE(start());
    // The own device in didb is never listed, nor one without stored profiles.
    remember(kOwnUdn, "box", {"DTCP_MPEG_TS_JP_T"});
    remember(kNoProfiles, "nothing", {});
    const std::string empty = "{\r\n\"results\": [\r\n]\r\n}\r\n";
    // With no entry to list, both lists still have their opening and closing lines, and they are
    // the same bytes.
    EXPECT_EQ(list(TRANSFER_TOOL_LIST_UPLOAD), empty);
    EXPECT_EQ(list(TRANSFER_TOOL_LIST_DOWNLOAD), empty);
    // 7 is neither of the two list modes: the builder refuses it and does not fall back to one of
    // them.
    EXPECT_EQ(list(7), "(failed)");
}

TEST_F(RemoteServers, TheListsHoldJoinedServersThenRememberedOnes) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    // The quotes in the name and the comma inside "P,2" test two different escapings: JSON's for
    // the name, and the stored profile list's, which marks a comma that is part of a profile.
    remember(kRemembered, "Old \"one\"", {"P1", "P,2"}, true);
    remember(kNoProfiles, "nothing", {});
    add_uploader();
    add_source();
    // Joins happen on other threads some time after the servers start, so both have to be seen
    // before the lists are built.
    ASSERT_TRUE(wait_until([&] { return joined(kUploader) && joined(kSource); }, 20)) << log_.all();
    const std::string up = list(TRANSFER_TOOL_LIST_UPLOAD);
    // Entries after the first start with a bare ",".
    EXPECT_NE(up.find("}\r\n,{\r\n"), std::string::npos) << up;
    // rfind with position 0 looks at the start of the text alone, so 0 means that the reply begins
    // with these bytes.
    EXPECT_EQ(up.rfind("{\r\n\"results\": [\r\n{\r\n\"udn\": \"", 0), 0u) << up;
    rapidjson::Document d = parse(up);
    ASSERT_TRUE(d.IsObject() && d["results"].IsArray()) << up;
    const auto &r = d["results"];
    // Four servers are known, but the source does not take uploads and kNoProfiles has no stored
    // profiles, which leaves two. The joined one comes before the remembered one.
    ASSERT_EQ(r.Size(), 2u) << up;
    EXPECT_STREQ(r[0]["udn"].GetString(), kUploader);
    EXPECT_TRUE(r[0]["alive"].GetBool());
    // The parser has undone the JSON escaping, so this is the announced name again.
    EXPECT_STREQ(r[0]["friendlyName"].GetString(), "Rec \"A\"\\1");
    EXPECT_NE(std::string(r[0]["deviceIcon"].GetString()).find("icon.png"), std::string::npos);
    EXPECT_STREQ(r[0]["supportedProfiles"].GetString(), "DTCP_MPEG_TS_JP_T");
    EXPECT_STREQ(r[0]["hdlnkdoc"].GetString(), "HDLNK-1.00");
    EXPECT_TRUE(r[0]["moveRes"].GetBool());
    EXPECT_TRUE(r[0]["lcPoweroff"].GetBool());
    EXPECT_STREQ(r[1]["udn"].GetString(), kRemembered);
    EXPECT_FALSE(r[1]["alive"].GetBool());
    EXPECT_STREQ(r[1]["friendlyName"].GetString(), "Old \"one\"");
    // A remembered server has no icon, but the member is still there, with an empty string.
    EXPECT_STREQ(r[1]["deviceIcon"].GetString(), "");
    // The stored text as it is, with its escaped comma.
    EXPECT_STREQ(r[1]["supportedProfiles"].GetString(), "P1,P\\,2");
    EXPECT_STREQ(r[1]["hdlnkdoc"].GetString(), "HDLNK-9");
    EXPECT_TRUE(r[1]["lcPoweroff"].GetBool());
    // The members in their order, one per line.
    const std::vector<std::string> order = {
        "udn",      "alive",   "friendlyName", "deviceIcon", "supportedProfiles",
        "hdlnkdoc", "moveRes", "lcPoweroff"};
    // The parsed document finds members by name and cannot show their order, so the raw text is
    // searched, with each search starting where the last one ended.
    size_t at = 0;
    for (const std::string &m : order) {
        const size_t next = up.find("\"" + m + "\": ", at);
        ASSERT_NE(next, std::string::npos) << m << "\n" << up;
        at = next;
    }

    // The download list: the download source alone, without profiles.
    const std::string dn = list(TRANSFER_TOOL_LIST_DOWNLOAD);
    rapidjson::Document dd = parse(dn);
    // The uploader and the remembered servers do not appear here.
    ASSERT_EQ(dd["results"].Size(), 1u) << dn;
    EXPECT_STREQ(dd["results"][0]["udn"].GetString(), kSource);
    EXPECT_FALSE(dd["results"][0].HasMember("supportedProfiles"));
    EXPECT_STREQ(dd["results"][0]["hdlnkdoc"].GetString(), "HDLNK-2.00");

    // The uploader leaves: didb still lists it, as not alive and without its icon.
    ASSERT_NO_FATAL_FAILURE(leave(peers_[0]));
    // The name and the profile of the departed server can come only from didb now, so this also
    // shows that they had been stored while it was joined. The move from alive to not alive must
    // neither lose the entry nor list it twice.
    rapidjson::Document after = parse(list(TRANSFER_TOOL_LIST_UPLOAD));
    ASSERT_EQ(after["results"].Size(), 2u);
    EXPECT_STREQ(after["results"][0]["udn"].GetString(), kUploader);
    EXPECT_FALSE(after["results"][0]["alive"].GetBool());
    EXPECT_STREQ(after["results"][0]["deviceIcon"].GetString(), "");
    EXPECT_STREQ(after["results"][0]["supportedProfiles"].GetString(), "DTCP_MPEG_TS_JP_T");
    EXPECT_STREQ(after["results"][0]["friendlyName"].GetString(), "Rec \"A\"\\1");
    rapidjson::Document dn_after = parse(list(TRANSFER_TOOL_LIST_DOWNLOAD));
    // The source has not left, so the download list is unchanged.
    EXPECT_EQ(dn_after["results"].Size(), 1u);
}

// A GUPnP media server (python3-gi) that announces av-upload and dtcp-copy is on both lists;
// once it has stopped and left, didb keeps it on the upload list as not alive.
TEST_F(RemoteServers, AGupnpServerIsListedAndStaysListedAfterItStops) {
    PU_NETNS_OWN_PROCESS();
    const std::string python = pu_testing::gi_python("GUPnP 1.6");
    // Comes before start(), so that a machine without the library does not set up the network for
    // nothing.
    if (python.empty()) GTEST_SKIP() << "no Python with GUPnP 1.6";
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string udn = "uuid:5e4e0000-0000-4000-8000-0000000000c1";
    std::string services;
    // The two services differ in name alone, so their entries are generated; the name supplies the
    // type, the identifier and the three paths.
    for (const char *s : {"ContentDirectory", "ConnectionManager"}) {
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + s +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + s +
                    "</serviceId><SCPDURL>/" + s + ".xml</SCPDURL><controlURL>/" + s +
                    "/control</controlURL><eventSubURL>/" + s + "/event</eventSubURL></service>";
    }
    ASSERT_TRUE(pu_testing::write_file(
        dir_.file("gupnp.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
        "<major>1</major><minor>0</minor></specVersion><device><deviceType>"
        "urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>GUPnP &amp; Rec"
        "</friendlyName><manufacturer>t</manufacturer><modelName>t</modelName><UDN>" +
            udn +
            "</UDN><dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
            "av-upload,dtcp-copy</dlna:X_DLNACAP><m:X_move_support "
            "xmlns:m=\"urn:schemas-toshiba-co-jp:movemetadata-1-0/\">MPEG_TTS_CP"
            "</m:X_move_support><serviceList>" +
            services + "</serviceList></device></root>\n"));
    // This process is not in peers_, so TearDown does not look after it: the local pointer
    // releases it at the end of the test, before TearDown stops the stack.
    auto server = std::make_unique<pu_testing::netns_process>(
        net_->b, python + " " + PU_TEST_SOURCE_DIR +
                     "/../../tests/dvcdsc_gupnp_peer.py device pu0 " + dir_.file("gupnp.xml") +
                     " 60");
    ASSERT_TRUE(wait_until([&] { return joined(udn.c_str()); }, 30))
        << server->output() << log_.all();
    rapidjson::Document up = parse(list(TRANSFER_TOOL_LIST_UPLOAD));
    ASSERT_EQ(up["results"].Size(), 1u);
    // One side is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(up["results"][0]["udn"].GetString(), udn);
    EXPECT_TRUE(up["results"][0]["alive"].GetBool());
    // The description has "&amp;"; the list has to show the decoded character.
    EXPECT_STREQ(up["results"][0]["friendlyName"].GetString(), "GUPnP & Rec");
    EXPECT_STREQ(up["results"][0]["supportedProfiles"].GetString(), "DTCP_MPEG_TS_JP_T");
    rapidjson::Document dn = parse(list(TRANSFER_TOOL_LIST_DOWNLOAD));
    ASSERT_EQ(dn["results"].Size(), 1u);
    EXPECT_EQ(dn["results"][0]["udn"].GetString(), udn);
    // Stopped without a byebye, it would stay joined until its announcement expires: its leave
    // is brought forward.
    server->stop();
    ASSERT_TRUE(pupnp_cp_dvcmgr_remove_device(&tool_->control_point, udn.c_str()));
    rapidjson::Document after = parse(list(TRANSFER_TOOL_LIST_UPLOAD));
    ASSERT_EQ(after["results"].Size(), 1u);
    EXPECT_FALSE(after["results"][0]["alive"].GetBool());
    EXPECT_STREQ(after["results"][0]["deviceIcon"].GetString(), "");
    EXPECT_STREQ(after["results"][0]["supportedProfiles"].GetString(), "DTCP_MPEG_TS_JP_T");
    // The download list holds joined servers only, so nothing is left on it, while the same server
    // is still on the upload list.
    EXPECT_EQ(parse(list(TRANSFER_TOOL_LIST_DOWNLOAD))["results"].Size(), 0u);
}

TEST_F(RemoteServers, TheOwnDeviceNeverJoinsNorIsListed) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    // The server in b uses the box's own UDN and announces both capabilities, so it would be on
    // both lists if the UDN were not looked at.
    add_peer(kOwnUdn, 8095,
             "\"friendly_name\": \"me\", \"dlnacap\": \"av-upload,dtcp-copy\", "
             "\"move_support\": \"MPEG_TTS_CP\"");
    add_source();
    // That something does not join cannot be waited for. The source is started after the other
    // server, so its join shows that announcements are being handled and gives the absence checked
    // next its meaning.
    ASSERT_TRUE(wait_until([&] { return joined(kSource); }, 20))
        << peers_.back().process->output() << log_.all();
    EXPECT_FALSE(joined(kOwnUdn));
    EXPECT_EQ(list(TRANSFER_TOOL_LIST_UPLOAD).find(kOwnUdn), std::string::npos);
    EXPECT_EQ(list(TRANSFER_TOOL_LIST_DOWNLOAD).find(kOwnUdn), std::string::npos);
}

TEST_F(RemoteServers, RecordDestinationsAreTheRecordableOnesInOrder) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    // d1 is recordable and states its capacities, d2 has no information at all, d3 says 0 and d4
    // says "yes". The total capacity is the largest unsigned 64-bit number, which a signed or
    // floating-point path would not print correctly.
    add_uploader(
        ", \"destinations\": [[\"d1\", \"HDD\"], [\"d2\", \"BD\"], [\"d3\", \"Off\"], "
        "[\"d4\", \"USB \\\"x\\\"\"]], \"dest_info\": {\"d1\": \"recordable=\\\"1\\\" "
        "availableCapacity=\\\"1000\\\" totalCapacity=\\\"18446744073709551615\\\"\", "
        "\"d3\": \"recordable=\\\"0\\\"\", \"d4\": \"recordable=\\\"yes\\\"\"}");
    ASSERT_TRUE(wait_until([&] { return joined(kUploader); }, 20)) << log_.all();
    // d2's information request fails and d3 cannot record: both are left out.
    EXPECT_EQ(dest_list(kUploader),
              "{\r\n\"udn\": \"" + std::string(kUploader) +
                  "\",\r\n\"results\": [\r\n"
                  "{\r\n\"id\": \"d1\",\r\n\"friendlyName\": \"HDD\",\r\n"
                  "\"availableCapacity\": 1000,\r\n\"totalCapacity\": 18446744073709551615\r\n}\r\n"
                  ",{\r\n\"id\": \"d4\",\r\n\"friendlyName\": \"USB \\\"x\\\"\"\r\n}\r\n"
                  "]\r\n}\r\n");
    // One request for the list and one for each of the four destinations: the failure for d2 does
    // not keep d3 and d4 from being asked.
    EXPECT_EQ(peers_[0].lines("POST").size(), 5u);  // the list and four infos
}

TEST_F(RemoteServers, ADepartedServersStoredDestinationsAreListed) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    remember(kRemembered, "Old", {"P1"});
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    // The name comes first and the identifier second, the reverse of their order in the reply
    // below.
    ASSERT_TRUE(record_destination_pair_array_add(&pairs, "HDD", "d1"));
    ASSERT_TRUE(record_destination_pair_array_add(&pairs, "BD", "d2"));
    ASSERT_TRUE(didb_put_record_destinations(tool_->devices, kRemembered, &pairs));
    record_destination_pair_array_free(&pairs);
    // No server answers here, so the entries have just the stored identifier and name, without
    // capacities.
    EXPECT_EQ(dest_list(kRemembered),
              "{\r\n\"udn\": \"" + std::string(kRemembered) +
                  "\",\r\n\"results\": [\r\n"
                  "{\r\n\"id\": \"d1\",\r\n\"friendlyName\": \"HDD\"\r\n}\r\n"
                  ",{\r\n\"id\": \"d2\",\r\n\"friendlyName\": \"BD\"\r\n}\r\n]\r\n}\r\n");
    // Neither joined nor remembered: no destinations.
    EXPECT_EQ(dest_list(kNoProfiles), "{\r\n\"udn\": \"" + std::string(kNoProfiles) +
                                          "\",\r\n\"results\": [\r\n]\r\n}\r\n");
}

TEST_F(RemoteServers, RemovingAServerClearsItsThreeKeysJoinedOrNot) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    remember(kRemembered, "Old", {"P1"});
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    // Together with the device information and the profile that remember() stored, this makes the
    // third key, so the removal below is tested on all of them.
    ASSERT_TRUE(record_destination_pair_array_add(&pairs, "HDD", "d1"));
    ASSERT_TRUE(didb_put_record_destinations(tool_->devices, kRemembered, &pairs));
    record_destination_pair_array_free(&pairs);
    ASSERT_EQ(stored_keys(kRemembered), 3u);
    EXPECT_TRUE(transfer_tool_remove_server(tool_.get(), kRemembered));
    EXPECT_EQ(stored_keys(kRemembered), 0u);
    // A joined server leaves the control point too.
    add_uploader();
    // The server being joined and its keys being in the database are awaited together, because the
    // one does not show that the other has happened. Removing it too early would leave nothing to
    // clear.
    ASSERT_TRUE(wait_until([&] { return joined(kUploader) && stored_keys(kUploader) >= 2; }, 20));
    // Silent from now on, so that it cannot join again meanwhile.
    pu_testing::write_file(peers_[0].mute, "");
    // The server reports that it has seen the file. Until then another announcement could still go
    // out and bring it back after the removal.
    ASSERT_TRUE(wait_until([&] { return !peers_[0].lines("muted").empty(); }, 10));
    // Falling silent is not leaving: the server is still joined, so its departure below is the
    // work of the removal.
    EXPECT_TRUE(joined(kUploader));
    EXPECT_TRUE(transfer_tool_remove_server(tool_.get(), kUploader));
    EXPECT_FALSE(joined(kUploader));
    EXPECT_EQ(stored_keys(kUploader), 0u);
    // The removal runs the leave handler just as a real departure does, and the handler logs the
    // server's name.
    EXPECT_TRUE(log_.contains("LEAVE: Rec")) << log_.all();
}

TEST_F(RemoteServers, TheHostNameIsTheSystems) {
    PU_NETNS_OWN_PROCESS();
    int status = -1;
    std::string expected = pu_testing::run_command("hostname", &status);
    ASSERT_EQ(status, 0);
    // The command's output ends in a line break that is not part of the name.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    // No start() here: the host name needs neither the network nor the tool's state.
    pu_uchar_buffer text;
    ASSERT_TRUE(transfer_tool_build_host_name(text.get()));
    EXPECT_EQ(text_of(text.get()), "{\r\n\"hostname\": \"" + expected + "\"\r\n}\r\n");
}

// The browse tree of the uploader: "-1" holds container c1, c1 holds two items; c9 has
// children but no metadata, c2 metadata but no children.
std::string browse_members() {
    // This text becomes part of a JSON configuration, so quotes inside the DIDL are written with a
    // backslash of their own. In the XML the server sends they are plain quotes.
    auto didl = [](const std::string &body) {
        return "<DIDL-Lite xmlns=\\\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\\\" "
               "xmlns:dc=\\\"http://purl.org/dc/elements/1.1/\\\" "
               "xmlns:upnp=\\\"urn:schemas-upnp-org:metadata-1-0/upnp/\\\">" +
               body + "</DIDL-Lite>";
    };
    auto container = [](const std::string &id, const std::string &parent) {
        return "<container id=\\\"" + id + "\\\" parentID=\\\"" + parent +
               "\\\" restricted=\\\"1\\\"><dc:title>Box " + id +
               "</dc:title><upnp:class>object.container</upnp:class></container>";
    };
    auto item = [](const std::string &id, const std::string &title) {
        return "<item id=\\\"" + id + "\\\" parentID=\\\"c1\\\" restricted=\\\"1\\\"><dc:title>" +
               title + "</dc:title><upnp:class>object.item.videoItem</upnp:class></item>";
    };
    // n is how many objects the reply says it returns and total how many there are. Keeping them
    // different, as with 2 and 7 for c1, shows if the two are swapped in the tail of the reply.
    auto entry = [](const std::string &result, int n, int total) {
        return "{\"result\": \"" + result + "\", \"returned\": " + std::to_string(n) +
               ", \"total\": " + std::to_string(total) + "}";
    };
    // After C++ and JSON have each removed their escapes, the second title holds a real line
    // break, one backslash and a quoted q, which the reply builder has to escape again.
    const std::string items = item("i1", "First") + item("i2", "Line\\nbreak \\\\ \\\"q\\\"");
    // The text starts with a comma because add_uploader puts it after its last member. The keys
    // are an object and a browse flag; "-1" has no metadata entry, so asking for that would fail.
    return ", \"browse\": {\"-1|BrowseDirectChildren\": " +
           entry(didl(container("c1", "0")), 1, 1) +
           ", \"c1|BrowseMetadata\": " + entry(didl(container("c1", "0")), 1, 1) +
           ", \"c1|BrowseDirectChildren\": " + entry(didl(items), 2, 7) +
           ", \"c9|BrowseDirectChildren\": " + entry(didl(items), 2, 2) +
           ", \"c2|BrowseMetadata\": " + entry(didl(container("c2", "0")), 1, 1) + "}";
}

TEST_F(RemoteServers, BrowsingChildrenAsksForTheMetadataFirstExceptAtTheRoot) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    peer &p = add_uploader(browse_members());
    ASSERT_TRUE(wait_until([&] { return joined(kUploader); }, 20)) << log_.all();
    const std::string udn = kUploader;

    const std::string root = dn_browse("udn=" + udn + "&id=-1");
    ASSERT_EQ(root.rfind("{\r\n\"results\": [\r\n{\r\n", 0), 0u) << root;
    // A copy of the requests so far. It has to be read again after the next browse.
    auto posts = p.lines("POST");
    ASSERT_EQ(posts.size(), 1u) << p.process->output();
    EXPECT_STREQ(posts[0]["browse_flag"].GetString(), "BrowseDirectChildren");
    // Neither number was given, so these are the defaults: start at 0 and ask for 10.
    EXPECT_STREQ(posts[0]["start"].GetString(), "0");
    EXPECT_STREQ(posts[0]["count"].GetString(), "10");

    // The start of 3 and the count of 2 are meant for the children alone; the metadata request
    // before it goes out with 0 and 1, as the checks below show.
    const std::string children =
        dn_browse("udn=" + udn + "&id=c1&starting_index=3&requested_count=2&filter=x");
    // No line break between the last number and "}".
    const std::string tail =
        "],\r\n\"startingIndex\": 3,\r\n\"totalMatches\": 7,\r\n\"numberReturned\": 2}\r\n";
    // Without this, a reply shorter than the tail would make the unsigned subtraction wrap around,
    // and substr would throw.
    ASSERT_GE(children.size(), tail.size());
    EXPECT_EQ(children.substr(children.size() - tail.size()), tail) << children;
    rapidjson::Document d = parse(children);
    ASSERT_TRUE(d.IsObject() && d["results"].IsArray()) << children;
    ASSERT_EQ(d["results"].Size(), 2u);
    EXPECT_STREQ(d["results"][1]["title"].GetString(), "Line\nbreak \\ \"q\"");
    posts = p.lines("POST");
    // One request from the root browse and two from this one: the metadata, then the children.
    ASSERT_EQ(posts.size(), 3u) << p.process->output();
    EXPECT_STREQ(posts[1]["object_id"].GetString(), "c1");
    EXPECT_STREQ(posts[1]["browse_flag"].GetString(), "BrowseMetadata");
    EXPECT_STREQ(posts[1]["start"].GetString(), "0");
    EXPECT_STREQ(posts[1]["count"].GetString(), "1");
    EXPECT_STREQ(posts[2]["browse_flag"].GetString(), "BrowseDirectChildren");
    EXPECT_STREQ(posts[2]["start"].GetString(), "3");
    EXPECT_STREQ(posts[2]["count"].GetString(), "2");
    // Without a disabling variable every request carries the three parental-lock headers.
    for (const auto &post : posts) {
        // The names are compared in lower case, the form in which the server logs them.
        std::vector<std::string> names;
        for (const auto &h : post["headers"].GetArray()) names.push_back(h.GetString());
        for (const char *h : {"x-parentallock", "x_jlabs_plr", "pemra-ppl"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), h), names.end()) << h;
        }
    }

    // "metadata" asks for the object itself, once.
    const std::string meta = dn_browse("udn=" + udn + "&id=c1&browse_flag=metadata");
    EXPECT_EQ(parse(meta)["results"].Size(), 1u) << meta;
    // One more than before: asking for the metadata does not lead to a second request for
    // reference.
    EXPECT_EQ(p.lines("POST").size(), 4u);
}

// The parental-lock headers the server receives, for each setting of the switches: every
// setting runs in a fresh copy of this program (the switches are read once per process), which
// browses and compares the headers of the server's log with those it was told to expect.
TEST_F(RemoteServers, BrowseRequestsCarryTheHeadersOfTheirEnvironment) {
    PU_NETNS_OWN_PROCESS();
    // The variable carries the expected headers to the copy and also tells it that it is the copy.
    const char *const kExpect = "PU_TEST_DN_BROWSE_HEADERS";
    // In the order of the server's log (sorted).
    const char *const all[] = {"pemra-ppl", "x-parentallock", "x_jlabs_plr"};
    // The test is for presence, not content: the last case expects no headers and passes an empty
    // value. If that counted as unset, the copy would start copies of its own.
    if (const char *expect = getenv(kExpect)) {
        ASSERT_NO_FATAL_FAILURE(start());
        peer &p = add_uploader(browse_members());
        ASSERT_TRUE(wait_until([&] { return joined(kUploader); }, 20)) << log_.all();
        // A reply starts with "{" and a failure with "(", so this makes sure that the browse has
        // worked before its headers are judged.
        ASSERT_NE(dn_browse(std::string("udn=") + kUploader + "&id=c1").rfind("{", 0),
                  std::string::npos);
        const auto posts = p.lines("POST");
        ASSERT_EQ(posts.size(), 2u) << p.process->output();
        for (const auto &post : posts) {
            // The other headers of the request are skipped; the three of interest are joined in
            // the order of the log, which is why the expected texts are sorted too.
            std::string got;
            for (const auto &h : post["headers"].GetArray()) {
                for (const char *name : all) {
                    if (std::string(h.GetString()) == name) got += std::string(name) + ";";
                }
            }
            EXPECT_EQ(got, expect) << post["browse_flag"].GetString();
        }
        return;
    }
    // A switch counts as soon as it is set, even to nothing, as in the third case. With both
    // groups off the third header goes too, although neither switch alone removes it.
    const struct {
        const char *set;
        const char *headers;
    } cases[] = {
        {"", "pemra-ppl;x-parentallock;x_jlabs_plr;"},
        {"DMSP_DISABLE_SPTV=1", "pemra-ppl;x_jlabs_plr;"},
        {"DMSP_TT_DNBROWSE_DISABLE_CATV=", "pemra-ppl;x-parentallock;"},
        {"DMSP_DISABLE_SPTV=1 DMSP_DISABLE_CATV=1", ""},
    };
    for (const auto &c : cases) {
        int status = -1;
        // The four switches are first removed from the inherited environment, so that settings of
        // the calling shell cannot change a case.
        const std::string out = pu_testing::run_command(
            std::string("env -u DMSP_DISABLE_SPTV -u DMSP_DISABLE_CATV -u "
                        "DMSP_TT_DNBROWSE_DISABLE_SPTV -u DMSP_TT_DNBROWSE_DISABLE_CATV ") +
                c.set + " " + kExpect + "='" + c.headers + "' " + pu_testing::self_command() +
                " --gtest_filter=RemoteServers.BrowseRequestsCarryTheHeadersOfTheirEnvironment "
                "2>&1",
            &status);
        EXPECT_EQ(status, 0) << c.set << "\n" << out;
        // The exit status is not enough: a run whose filter matches no test, or whose test is
        // skipped, also ends with 0.
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << c.set << "\n" << out;
    }
}

TEST_F(RemoteServers, BrowseFailuresAndBadParameters) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    peer &p = add_uploader(browse_members());
    ASSERT_TRUE(wait_until([&] { return joined(kUploader); }, 20)) << log_.all();
    // Unlike in the test above, this string already includes "udn=".
    const std::string udn = std::string("udn=") + kUploader;
    const struct {
        std::string query;
        const char *result;
    } cases[] = {
        {"id=c1", "(400)"},
        {udn, "(400)"},
        {udn + "&id=c1&browse_flag=all", "(400)"},
        {udn + "&id=c1&browse_flag=", "(400)"},
        {udn + "&id=c1&starting_index=-1", "(400)"},
        {udn + "&id=c1&starting_index=", "(400)"},
        {udn + "&id=c1&requested_count=4294967296", "(400)"},
        {udn + "&id=c1&requested_count=1x", "(400)"},
        {"udn=uuid:absent&id=c1", "(500)"},  // not joined: no wake-up, no request
    };
    // In turn: no server, no object, an unknown and an empty flag, a negative and an empty start,
    // a count of 2^32 that is one too large for 32 bits, and a count with trailing text. These are
    // refused with 400, while a well-formed request for an unknown server gives 500.
    for (const auto &c : cases) EXPECT_EQ(dn_browse(c.query), c.result) << c.query;
    // All of them were turned down before anything was sent to the server.
    EXPECT_TRUE(p.lines("POST").empty()) << p.process->output();
    // The metadata of c9 cannot be read: its children are not asked for.
    EXPECT_EQ(dn_browse(udn + "&id=c9"), "(500)");
    // The caller gets a bare 500; the server's own error is found in the log.
    EXPECT_TRUE(log_.contains("http:500 soap:701(No such object)")) << log_.all();
    // One request, the metadata: the children that the server could have listed were not asked
    // for.
    ASSERT_EQ(p.lines("POST").size(), 1u);
    // The metadata of c2 reads, its children request fails.
    EXPECT_EQ(dn_browse(udn + "&id=c2&browse_flag=children&starting_index=0"), "(500)");
    // i1 appears in the listing of c1, but the server has no entry for it by itself, so its
    // metadata request fails.
    EXPECT_EQ(dn_browse(udn + "&id=i1&browse_flag=metadata"), "(500)");
}

// Escapes quotes and backslashes and nothing else, so the text must not hold line breaks or other
// control characters; the DIDL strings built below have none.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A protected listing (its container's "sptv:dlmvListInfo" in any case) makes even a movable
// recording not movable: the container's metadata, asked for first, is the reference.
TEST_F(RemoteServers, AProtectedListingIsNotMovable) {
    PU_NETNS_OWN_PROCESS();
    // The names have to be known before a reply is read, and the namespace prefix is registered
    // before the element that uses it.
    ASSERT_TRUE(
        pav_didl_register_namespace("sptv", "urn:schemas-skyperfectv-co-jp:elements-1-0/") &&
        pav_didl_register_element_name("sptv:dlmvListInfo", PAV_DIDL_VALUE_TYPE_STRING) &&
        transfer_tool_json_register_names());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string head =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:sptv=\"urn:schemas-skyperfectv-co-jp:elements-1-0/\">";
    auto container = [&](const std::string &id, const std::string &more) {
        return head + "<container id=\"" + id +
               "\" parentID=\"0\" restricted=\"1\"><dc:title>Box</dc:title>"
               "<upnp:class>object.container</upnp:class>" +
               more + "</container></DIDL-Lite>";
    };
    // The same recording is served from all four containers, so any difference in the result comes
    // from the container's metadata.
    const std::string item =
        head +
        "<item id=\"rec\" parentID=\"c\" restricted=\"1\"><dc:title>Rec</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:"
        "application/x-dtcp1;DTCP1HOST=10.0.0.2;DTCP1PORT=5000;CONTENTFORMAT=video/"
        "vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_FLAGS="
        "00001000000000000000000000000000\" size=\"99\" dlna:cleartextSize=\"77\">"
        "http://peer/rec.ts</res></item></DIDL-Lite>";
    auto entry = [](const std::string &didl) {
        return "{\"result\": " + json_string(didl) + ", \"returned\": 1, \"total\": 1}";
    };
    std::string members = ", \"browse\": {";
    // No mark, the mark in two spellings, and the same element with another value. The last one
    // shows that it is the value that counts and not the presence of the element.
    const std::vector<std::pair<std::string, std::string>> listings = {
        {"open", ""},
        {"upper", "<sptv:dlmvListInfo>PROTECTED</sptv:dlmvListInfo>"},
        {"mixed", "<sptv:dlmvListInfo>Protected</sptv:dlmvListInfo>"},
        {"other", "<sptv:dlmvListInfo>MOVABLE</sptv:dlmvListInfo>"},
    };
    for (const auto &l : listings) {
        members += json_string(l.first + "|BrowseMetadata") + ": " +
                   entry(container(l.first, l.second)) + ", " +
                   json_string(l.first + "|BrowseDirectChildren") + ": " + entry(item) + ", ";
    }
    // Drops the comma and the space left after the last entry, which would make the configuration
    // invalid JSON.
    members.resize(members.size() - 2);
    add_uploader(members + "}");
    ASSERT_TRUE(wait_until([&] { return joined(kUploader); }, 20)) << log_.all();
    const struct {
        const char *id;
        bool movable;
    } cases[] = {{"open", true}, {"upper", false}, {"mixed", false}, {"other", true}};
    for (const auto &c : cases) {
        const std::string reply = dn_browse(std::string("udn=") + kUploader + "&id=" + c.id);
        rapidjson::Document d = parse(reply);
        // Fatal, because the line below indexes the first result.
        ASSERT_TRUE(d.IsObject() && d["results"].IsArray() && d["results"].Size() == 1) << reply;
        EXPECT_EQ(d["results"][0]["dn_movable"].GetBool(), c.movable) << c.id << "\n" << reply;
    }
}

// A sleeping server: woken by its remembered MAC, it joins a while later and its join ends
// the wait (which would otherwise last a minute).
TEST_F(RemoteServers, AWokenServerEndsTheWaitWhenItJoins) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start());
    // The wake-up takes the MAC address from this record; the server itself has not been started
    // yet.
    remember(kUploader, "Rec", {"DTCP_MPEG_TS_JP_T"});
    // A minute is far more than the join needs, so an early end of the wait cannot be its timeout.
    transfer_tool_set_wake_wait_ms(60000);
    // -1 means that the call has not returned yet; afterwards it is 1 for success and 0 for
    // failure.
    std::atomic<int> woken{-1};
    // Not atomic: it is written on the waiting thread and read after the join of that thread,
    // which orders the two.
    std::chrono::steady_clock::time_point ended;
    std::thread waiter([&] {
        net_->a.in_thread([&] {
            woken = transfer_tool_wake_server(tool_.get(), kUploader) ? 1 : 0;
            ended = std::chrono::steady_clock::now();
        });
    });
    ASSERT_TRUE(wait_until(
        [&] {
            // Other threads change the list of waits, so it is read under the tool's lock. One
            // entry means that the call is really waiting; a server started earlier could join
            // before there was a wait to end.
            std::lock_guard<std::recursive_mutex> guard(tool_->lock);
            return tool_->waits.size() == 1;
        },
        10));
    // Two seconds without a server show that the call does not return by itself soon after sending
    // the packet.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(woken.load(), -1);  // still waiting
    // Taken before add_uploader, which itself waits for the server to be ready, so the 30 seconds
    // cover its start as well.
    const auto announced = std::chrono::steady_clock::now();
    add_uploader();
    waiter.join();
    EXPECT_EQ(woken.load(), 1) << log_.all();
    EXPECT_TRUE(joined(kUploader));
    EXPECT_LT(ended - announced, std::chrono::seconds(30));
    // The address is the one that remember() stored, printed as hexadecimal pairs.
    EXPECT_TRUE(log_.contains("Send MagicPacket to 02:00:00:00:00:09")) << log_.all();
}

// The parental-lock headers by the environment, each setting in a child process of its own
// (the switches are read once per process): changing the environment afterwards changes
// nothing.
TEST(DnBrowseHeaders, TheSwitchesDecideTheHeadersOnceAProcess) {
    // Each group has two switches with the same effect, and any one from both groups together
    // empties the list. The headers are in the order in which they are built, unlike the sorted
    // order of the server's log above.
    const struct {
        std::vector<const char *> set;
        std::vector<std::string> headers;
    } cases[] = {
        {{}, {"X-ParentalLock", "X_JLABS_PLR", "PEMRA-PPL"}},
        {{"DMSP_DISABLE_SPTV"}, {"X_JLABS_PLR", "PEMRA-PPL"}},
        {{"DMSP_TT_DNBROWSE_DISABLE_SPTV"}, {"X_JLABS_PLR", "PEMRA-PPL"}},
        {{"DMSP_DISABLE_CATV"}, {"X-ParentalLock", "PEMRA-PPL"}},
        {{"DMSP_TT_DNBROWSE_DISABLE_CATV"}, {"X-ParentalLock", "PEMRA-PPL"}},
        {{"DMSP_DISABLE_SPTV", "DMSP_TT_DNBROWSE_DISABLE_CATV"}, {}},
        {{"DMSP_TT_DNBROWSE_DISABLE_SPTV", "DMSP_DISABLE_CATV"}, {}},
    };
    auto names = [] {
        pu_str_array h;
        pu_str_array_init(&h);
        std::string out;
        if (!transfer_tool_dn_browse_headers(&h)) out = "(failed)";
        for (uint32_t i = 0; i < pu_array_count(&h.list); ++i) {
            // A header is stored as one line with its value after the colon; the part before it is
            // the name.
            const std::string line = pu_str_array_get_pos(&h, i);
            out += line.substr(0, line.find(':')) + ";";
        }
        pu_str_array_free(&h);
        return out;
    };
    for (const auto &c : cases) {
        std::string expected;
        for (const auto &h : c.headers) expected += h + ";";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The switches are read once per process, so the parent must not build the headers itself
        // before this: a child would inherit the result, and its own environment would no longer
        // matter.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (const char *v : {"DMSP_DISABLE_SPTV", "DMSP_TT_DNBROWSE_DISABLE_SPTV",
                                  "DMSP_DISABLE_CATV", "DMSP_TT_DNBROWSE_DISABLE_CATV"}) {
                unsetenv(v);
            }
            // Set to an empty value: being present is what counts.
            for (const char *v : c.set) setenv(v, "", 1);
            std::string out = names();
            // Read once: a later change of the environment is not seen.
            setenv("DMSP_DISABLE_SPTV", "1", 1);
            // With the setting above, this changes the environment in both directions, so cases
            // that began with a switch on and those that began with it off are both put to the
            // test.
            unsetenv("DMSP_TT_DNBROWSE_DISABLE_CATV");
            unsetenv("DMSP_DISABLE_CATV");
            out += "|" + names();
            ssize_t unused = write(fds[1], out.data(), out.size());
            (void)unused;
            // Ends the child at once, without the exit handlers and static destructors it shares
            // with the test program, and without going on to the remaining tests.
            _exit(0);
        }
        // As long as the parent holds a writing end of its own, the read loop below would never
        // see the end of the data.
        close(fds[1]);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        // Collects the child after its output has been read to the end, so that none is left
        // behind as a zombie.
        waitpid(pid, &status, 0);
        // Both halves have to be the same. With DMSP_DISABLE_SPTV set, for example, the child
        // sends "X_JLABS_PLR;PEMRA-PPL;|X_JLABS_PLR;PEMRA-PPL;".
        EXPECT_EQ(got, expected + "|" + expected) << c.set.size();
    }
}

}  // namespace
