// The command-line tools as scripts on the box run them: share-control and language-control
// against a scripted control URL (what they send, what they print, their exit status, the
// usage texts) and against the daemon itself in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

// The daemon's helpers find the program beside the server's tests.
#undef PU_TEST_BINARY_DIR
// Runs the built tools as separate programs and checks exit status, stdout and stderr exactly. For
// the scripted tests a fixture starts a Python server per test, learns its port from one file and
// reads what it received from another. The last test starts the daemon in a network namespace
// instead and runs the tools inside it through a command prefix. The macro must have its new value
// before the daemon header below is included, because its uses there expand with the definition in
// force at that point.
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

using pu_testing::shell_quote;

// The status starts at -1, which matches neither of the values the tests expect, 0 and 1.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs the tool with the arguments (already quoted), stdout and stderr apart; through the
// emulator when this test runs under one, as the daemon's tests start the daemon.
run_result run_tool(const std::string &tool, const std::string &args,
                    const std::string &prefix = "") {
    // Each run gets its own directory, which stays in scope until both files have been read.
    pu_testing::scratch_dir d;
    run_result r;
    const std::string program =
        mediaserverd_test::emulator_prefix() +
        pu_testing::shell_quote(std::string(PU_TOOLS_BINARY_DIR) + "/" + tool);
    // The prefix stands before the emulator and the tool, so "ip netns exec NAME" applies to the
    // whole command. The arguments go through a shell, which is why callers quote URLs and paths.
    pu_testing::run_command(
        prefix + " " + program + " " + args + " >" + d.file("out") + " 2>" + d.file("err"),
        &r.status);
    r.out = pu_testing::read_file(d.file("out"));
    r.err = pu_testing::read_file(d.file("err"));
    return r;
}

// The scripted control URL on loopback, for the life of the fixture.
class ScriptedServer : public ::testing::Test {
protected:
    // Forks the server, then waits until it has written its port, since the URL cannot be built
    // without it.
    void SetUp() override {
        const std::string script = std::string(PU_TEST_SOURCE_DIR) + "/soap_fake.py";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), dir_.file("port").c_str(),
                  dir_.file("log").c_str(), nullptr);
            // Reached only when execl fails. _exit leaves out the exit handlers and the stdio
            // buffers that the child inherited from the test program.
            _exit(127);
        }
        // Polls for at most 100 times 50 ms, 5 seconds; an empty or absent file means the server
        // is not ready yet.
        for (int i = 0; i < 100 && pu_testing::read_file(dir_.file("port")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        url_ = "http://127.0.0.1:" + pu_testing::read_file(dir_.file("port")) + "/control";
    }
    void TearDown() override {
        // pid_ is -1 before SetUp and after a failed fork, and kill(-1) would signal every process
        // the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child, so the server is gone before the fixture's directory is destroyed.
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return pu_testing::read_file(dir_.file("log")); }
    pu_testing::scratch_dir dir_;
    pid_t pid_ = -1;
    std::string url_;
};

// Each case has its exact stdout, so the order of the output lines and the final SUCCESS are both
// fixed, and stderr must stay empty.
TEST_F(ScriptedServer, ShareControlPrintsOutputsThenSuccess) {
    const struct {
        std::string args;
        std::string out;
    } cases[] = {
        {"X_GetSharedFolderList", "PathList: /a,/b\nSUCCESS\n"},
        {"X_GetSharedFileTypeList",
         "FileExtensionList: mp3,jpg\nMimeTypeList: audio/mpeg,image/jpeg\nSUCCESS\n"},
        {"X_SyncStatus", "Status: RUNNING\nPath: /a\nProgress: -5\nSUCCESS\n"},
        {"X_ShareFolder /music", "SUCCESS\n"},
        {"X_UnshareFolder2 /music", "SUCCESS\n"},
        {"X_SetSharedFileTypeList mp3,flac audio/mpeg,audio/flac", "SUCCESS\n"},
        {"X_RemoveSharedFileTypeList flac", "SUCCESS\n"},
        {"X_SyncSuspend", "SUCCESS\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const run_result r = run_tool("share-control", shell_quote(url_) + " " + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // What went out: the three headers, the action, and the argument encoded by the codec.
    const run_result r = run_tool("share-control", shell_quote(url_) + " X_ShareFolder '/a<&b'");
    EXPECT_EQ(r.status, 0);
    // Read after the last run, so the log covers the requests of the loop above as well.
    const std::string sent = log();
    EXPECT_NE(sent.find("\"Connection\": \"close\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"User-Agent\": \"DLNADOC/1.50\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("urn:schemas-upnp-org:service:ContentDirectory:1#X_ShareFolder"),
              std::string::npos)
        << sent;
    // The path is quoted for the shell, where < and & are operators, and reaches the tool as
    // /a<&b. In the XML it must appear escaped, or the body would not be well formed.
    EXPECT_NE(sent.find("<Path>/a&lt;&amp;b</Path>"), std::string::npos) << sent;
}

TEST_F(ScriptedServer, ShareControlFailuresAndUsage) {
    // A SOAP fault: ERROR alone, the fault not printed.
    run_result r = run_tool("share-control", shell_quote(url_) + " X_ShareFolder fault");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The command line itself was valid, so the usage text must not appear.
    EXPECT_EQ(r.err, "ERROR\n");
    // Wrong names and argument counts print the usage, line for line.
    const std::string usage =
        "  [Available action]\n"
        "    X_ShareFolder : share specified folder.\n"
        "    X_UnshareFolder : unshare specified folder.\n"
        "    X_ShareFolder2 : share specified folder. (after unsharing the folder, the data "
        "doesn't remove from the database)\n"
        "    X_UnshareFolder2 : unshare specified folder. (and forcibly remove the data from the "
        "database)\n"
        "    X_GetSharedFolderList : list shared folder(s).\n"
        "    X_SetSharedFileTypeList : set shared file type(s).\n"
        "    X_RemoveSharedFileTypeList : remove shared file type(s).\n"
        "    X_GetSharedFileTypeList : list shared file type(s).\n"
        "    X_SyncDirectory : synchronize specified directory.\n"
        "    X_SyncSuspend : suspend synchronize process.\n"
        "    X_SyncResume : resume synchronize process.\n"
        "    X_SyncStatus : get status of synchronize process.\n"
        "ERROR\n";
    // The usage line shows argv[0], which is the full path that run_tool started, not the bare
    // name.
    const std::string program = std::string(PU_TOOLS_BINARY_DIR) + "/share-control";
    for (const std::string args :
         {"x_sharefolder /a", "X_SetSharedFileTypeList mp3", "X_GetSharedFolderList extra", ""}) {
        // In turn: a name in the wrong case, one argument too few, one too many, and no action at
        // all. With the program and URL counted, the last has argc 2.
        SCOPED_TRACE(args);
        r = run_tool("share-control", shell_quote(url_) + " " + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: " + program + " control_url action_name [args..]\n" + usage);
    }
    // A URL the client cannot use, and one that is not the box: ERROR without the usage.
    for (const std::string url :
         {"nonsense", "http://192.0.2.1:50002/control", "http://127.0.0.1:1/control"}) {
        SCOPED_TRACE(url);
        // The action and its argument count are right in every round, so the tool gets past its
        // table lookup and the failure comes from the URL or the connection.
        r = run_tool("share-control", shell_quote(url) + " X_SyncStatus");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR\n");
    }
}

// Pins how loosely the mode is read: "getting" with one spare word still gets the language and "s"
// is enough to set it, while two spare words bring the usage text.
TEST_F(ScriptedServer, LanguageControlModesAndUsage) {
    run_result r = run_tool("language-control", shell_quote(url_) + " getting extra");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ja\n");
    r = run_tool("language-control", shell_quote(url_) + " s en");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = run_tool("language-control", shell_quote(url_) + " set fr");
    EXPECT_EQ(r.status, 1);
    // An unsupported language gives ERROR alone; the usage is kept for command lines of the wrong
    // form.
    EXPECT_EQ(r.err, "ERROR\n");
    const std::string sent = log();
    EXPECT_NE(sent.find("<Language>en</Language>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("#X_SetLanguage"), std::string::npos) << sent;
    // Unlike share-control, this tool must send neither header. The check works because each test
    // has a fixture and log of its own, so no share-control request can be in it.
    EXPECT_EQ(sent.find("User-Agent"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("\"Connection\""), std::string::npos) << sent;
    const std::string program = std::string(PU_TOOLS_BINARY_DIR) + "/language-control";
    const std::string usage = "Usage: " + program +
                              " control_url (g[et]|s[et]) [(en|ja)]\n"
                              " get  : get current cds language code.\n"
                              " set  : set cds language code. language code must be en or ja.\n"
                              "ERROR\n";
    for (const std::string args : {"s", "x", "get en extra", ""}) {
        SCOPED_TRACE(args);
        r = run_tool("language-control", shell_quote(url_) + " " + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
    }
}

// Against the daemon: a share round trip and the language, from the box itself.
TEST(ControlToolsDaemon, ShareRoundTripAndLanguage) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    // Declared before the daemon, so it is destroyed after it and the namespace outlives the
    // process running inside.
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    mediaserverd_test::conf_copy conf;
    ASSERT_TRUE(conf.ok());
    // The daemon must start without shares, as the folder list is later compared with exactly one
    // path.
    ASSERT_TRUE(conf.share_nothing());
    pu_testing::netns_process daemon(ns, mediaserverd_test::command(conf));
    // Without this wait the first tool run could come before the daemon accepts connections.
    ASSERT_TRUE(mediaserverd_test::wait_for_description(ns, "127.0.0.1", &daemon))
        << daemon.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(mediaserverd_test::kServerPort) +
                            mediaserverd_test::kCdsControl;
    // Loopback is separate in each namespace, so the tool has to enter the daemon's one to reach
    // it at 127.0.0.1.
    const std::string in = "ip netns exec " + ns.name();
    // The list is expected to give the path back character for character, with its trailing slash.
    const std::string share = conf.file("media") + "/";
    run_result r =
        run_tool("share-control", shell_quote(url) + " X_ShareFolder " + shell_quote(share), in);
    EXPECT_EQ(r.status, 0) << r.err << daemon.output();
    EXPECT_EQ(r.out, "SUCCESS\n");
    r = run_tool("share-control", shell_quote(url) + " X_GetSharedFolderList", in);
    EXPECT_EQ(r.out, "PathList: " + share + "\nSUCCESS\n");
    r = run_tool("share-control", shell_quote(url) + " X_ShareFolder " + shell_quote(share), in);
    EXPECT_EQ(r.status, 1);  // already shared: the server's fault
    EXPECT_EQ(r.err, "ERROR\n");
    r = run_tool("language-control", shell_quote(url) + " set ja", in);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tool("language-control", shell_quote(url) + " get", in);
    EXPECT_EQ(r.out, "ja\n");
    r = run_tool("language-control", shell_quote(url) + " set fr", in);
    EXPECT_EQ(r.status, 1);
    // The daemon must still end with status 0 after the requests it refused.
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
