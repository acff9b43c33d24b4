// The JSON services of the media server device against scripted stand-ins of the services they
// call, on loopback: the read paths' JSON (checked with RapidJSON), the write paths' SOAP
// arguments and parameter rules, the fault statuses of the folder paths, the reply framing
// (HEAD, empty replies, Content-Length), the web policy (methods, origins, OPTIONS, sizes),
// the friendly name and transfer status, IPv6-only control URLs, the limit of requests at once
// and stop while requests run.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/tests/json_test_device.h"

namespace {

using json_test::device;
using json_test::g_script;
using json_test::reply;

const std::string kCds = "/json/cds/";
const std::string kDcs = "/json/dcs/";
const std::string kMtms = "/json/mtms/";
const std::string kPost = "-X POST ";

// Encoding validation makes invalid UTF-8 a parse error too, so callers check HasParseError before
// they read members.
rapidjson::Document parse(const std::string &text) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    return d;
}

// Builds a successful scripted reply from output argument names and values. A test may leave an
// argument out, or pass none, to script an incomplete answer.
reply out(std::vector<std::pair<std::string, std::string>> args) {
    reply r;
    r.out = std::move(args);
    return r;
}

// Builds a reply that is a SOAP fault with this error code.
reply fault(const std::string &code) {
    reply r;
    r.fault = code;
    return r;
}

// Returns the single SOAP call recorded since the last take_calls, as the action name followed by
// a space and its name=value arguments joined with "&". With any other count it returns "calls:
// N", so a failed comparison shows how many there were. Taking the calls empties the record, so a
// second use sees only newer ones.
std::string only_call() {
    const std::vector<std::string> calls = g_script.take_calls();
    return calls.size() == 1 ? calls[0] : "calls: " + std::to_string(calls.size());
}

TEST(JsonServices, FolderListsBecomeArraysWithTheirTextsKept) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // A comma behind a backslash stays in its item; quote, tab and newline survive the trip.
    g_script.set("X_GetSharedFolderList", out({{"PathList", "/a\\,b,/q\"t\tn\nx,/c"}}));
    auto a = dev.get(kCds + "shared_folder/get");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.body.find('\t'), std::string::npos) << "control bytes are escaped";
    rapidjson::Document d = parse(a.body);
    ASSERT_FALSE(d.HasParseError()) << a.body;
    ASSERT_TRUE(d["sharedFolders"].IsArray());
    // The list text splits at two commas, not three: the escaped one belongs to the first item,
    // which loses its backslash and becomes "/a,b".
    ASSERT_EQ(d["sharedFolders"].Size(), 3u);
    EXPECT_STREQ(d["sharedFolders"][0].GetString(), "/a,b");
    EXPECT_STREQ(d["sharedFolders"][1].GetString(), "/q\"t\tn\nx");
    EXPECT_EQ(only_call(), "X_GetSharedFolderList");

    // An empty list text must give an empty array, not an array holding one empty string.
    g_script.set("X_GetSharedFolderList", out({{"PathList", ""}}));
    a = dev.get(kCds + "shared_folder/get");
    EXPECT_EQ(a.body, "{\"sharedFolders\": []}");
    // Drops the call just made, so that only_call further down counts the get2 request alone.
    g_script.take_calls();

    // The two lists are paired by position: the second path, /b, gets the second class, 2. The
    // class is written as a JSON number, without quotes.
    g_script.set("X_GetSharedFolderList2",
                 out({{"PathList", "/a,/b"}, {"TargetMediaClassList", "7,2"}}));
    a = dev.get(kCds + "shared_folder/get2");
    EXPECT_EQ(a.body,
              "{\"sharedFolders\": [{\"path\":\"/a\",\"mediaType\":7},"
              "{\"path\":\"/b\",\"mediaType\":2}]}");
    EXPECT_EQ(only_call(), "X_GetSharedFolderList2") << "get2 is not taken for get";

    g_script.set("X_GetSharedFileTypeList", out({{"FileExtensionList", "jpg,mp3"},
                                                 {"MimeTypeList", "image/jpeg,audio/mpeg"}}));
    a = dev.get(kCds + "shared_type/get");
    EXPECT_EQ(a.body,
              "{\"sharedTypes\": [{\"extension\":\"jpg\",\"mimeType\":\"image/jpeg\"},"
              "{\"extension\":\"mp3\",\"mimeType\":\"audio/mpeg\"}]}");

    g_script.set("X_GetLanguage", out({{"Language", "ja"}}));
    EXPECT_EQ(dev.get(kCds + "language/get").body, "{\"language\":\"ja\"}");
}

TEST(JsonServices, UnusableListsAnswer500) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // In order: two paths with one class, a class that is not a number, two extensions with one
    // MIME type, a reply without PathList, and a fault. A missing PathList is an error, unlike the
    // empty one in the test above, which gives an empty array with status 200.
    const struct {
        const char *path;
        const char *action;
        reply r;
    } cases[] = {
        {"shared_folder/get2", "X_GetSharedFolderList2",
         out({{"PathList", "/a,/b"}, {"TargetMediaClassList", "7"}})},
        {"shared_folder/get2", "X_GetSharedFolderList2",
         out({{"PathList", "/a"}, {"TargetMediaClassList", "video"}})},
        {"shared_type/get", "X_GetSharedFileTypeList",
         out({{"FileExtensionList", "jpg,png"}, {"MimeTypeList", "image/jpeg"}})},
        {"shared_folder/get", "X_GetSharedFolderList", out({})},
        {"language/get", "X_GetLanguage", fault("501")},
    };
    for (const auto &c : cases) {
        g_script.set(c.action, c.r);
        const auto a = dev.get(kCds + c.path);
        EXPECT_EQ(a.status, 500) << c.path << " " << a.body;
        EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << a.headers;
    }
}

TEST(JsonServices, ASoapReplyOverTheLimitFailsTheCall) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // The value alone is as long as the limit, so the envelope around it takes the reply over.
    g_script.set("X_GetLanguage",
                 out({{"Language", std::string(SOAPCLIENT_MAX_RESPONSE_BYTES, 'a')}}));
    EXPECT_EQ(dev.get(kCds + "language/get").status, 500);
    g_script.set("X_GetLanguage", out({{"Language", std::string(400 * 1024, 'a')}}));
    const auto a = dev.get(kCds + "language/get");
    EXPECT_EQ(a.status, 200);
    // The 15 bytes are the JSON around the value: {"language":""}.
    EXPECT_EQ(a.body.size(), 400u * 1024u + 15u);
}

TEST(JsonServices, WritePathsPassTheirParameters) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // The rows fix the parameter rules. Adding a folder without mediaType sends class 7, while
    // setting one without it is refused. Sync without a folder is allowed and sends an empty Path.
    // "a+b%2Cc" arrives as "a b,c", because the body is form-decoded. A refused row has an empty
    // call, since parameters are checked before any SOAP request goes out.
    const struct {
        std::string path;
        std::string args;
        int status;
        std::string call;  // "": no SOAP request
    } cases[] = {
        {"shared_folder/add", "-d sharedFolder=/srv/a", 200,
         "X_ShareFolder3 Path=/srv/a&Persistence=0&TargetMediaClass=7"},
        {"shared_folder/add", "-d 'sharedFolder=/srv/a&mediaType=2'", 200,
         "X_ShareFolder3 Path=/srv/a&Persistence=0&TargetMediaClass=2"},
        {"shared_folder/add", "-d 'sharedFolder=/srv/a&mediaType=x'", 400, ""},
        {"shared_folder/add", "-d 'sharedFolder=/srv/a&mediaType=-1'", 400, ""},
        {"shared_folder/add", "-d mediaType=2", 400, ""},
        {"shared_folder/add", "-d sharedFolder", 400, ""},
        {"shared_folder/add", "", 400, ""},
        {"shared_folder/del", "-d sharedFolder=/srv/a+b%2Cc", 200,
         "X_UnshareFolder Path=/srv/a b,c"},
        {"shared_folder/set", "-d 'sharedFolder=/srv/a&mediaType=4'", 200,
         "X_SetSharedFolder Path=/srv/a&TargetMediaClass=4"},
        {"shared_folder/set", "-d sharedFolder=/srv/a", 400, ""},
        {"shared_folder/sync", "", 200, "X_SyncDirectory Path="},
        {"shared_folder/sync", "-d sharedFolder=/srv/a", 200, "X_SyncDirectory Path=/srv/a"},
        {"shared_type/set", "-d 'extensions=jpg,png&mimeTypes=image/jpeg,image/png'", 200,
         "X_SetSharedFileTypeList FileExtensionList=jpg,png&MimeTypeList=image/jpeg,image/png"},
        {"shared_type/set", "-d extensions=jpg", 400, ""},
        {"shared_type/reset", "", 200, "X_ResetSharedFileTypeList"},
        {"shared_type/del", "-d extensions=jpg", 200,
         "X_RemoveSharedFileTypeList FileExtensionList=jpg"},
        {"shared_type/del2", "-d 'extensions=jpg&mimeTypes=image/jpeg'", 200,
         "X_RemoveSharedFileTypeList2 FileExtensionList=jpg&MimeTypeList=image/jpeg"},
        {"language/set", "-d language=en", 200, "X_SetLanguage Language=en"},
        {"language/set", "-d lang=en", 400, ""},
    };
    for (const auto &c : cases) {
        const auto a = dev.get(kCds + c.path, kPost + c.args);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.args;
        // Taken for each row, also the refused ones, so a stray call is reported at the row that
        // made it and cannot leak into the next.
        const std::vector<std::string> calls = g_script.take_calls();
        if (c.call.empty()) {
            // The message is built only when the check fails, so calls[0] is not read from an
            // empty vector.
            EXPECT_TRUE(calls.empty()) << c.path << " " << c.args << ": " << calls[0];
        } else {
            // ASSERT rather than EXPECT, because the next line indexes the vector.
            ASSERT_EQ(calls.size(), 1u) << c.path;
            EXPECT_EQ(calls[0], c.call);
        }
        if (c.status == 200) {
            EXPECT_TRUE(a.body.empty()) << a.body;
            EXPECT_FALSE(a.has_header("Content-Length")) << "an empty reply has none";
        }
    }
}

TEST(JsonServices, QueryWinsOverBodyAndOversizedTextIsRefused) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // Both places carry the parameter with different values. The recorded call must show q, from
    // the query, and not b.
    auto a = dev.get(kCds + "language/set?language=q", kPost + "-d language=b");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(only_call(), "X_SetLanguage Language=q");

    const std::string big = dev.dir().file("big.txt");
    // The body goes through a file, which keeps 64 KiB off the curl command line. The name and "="
    // add 9 bytes, so the body is 65545 bytes long.
    pu_testing::write_file(big, "language=" + std::string(64 * 1024, 'a'));
    a = dev.get(kCds + "language/set", kPost + "--data-binary @" + big);
    EXPECT_EQ(a.status, 413);
    // The size is refused before the language service is called.
    EXPECT_TRUE(g_script.take_calls().empty());
}

TEST(JsonServices, FolderFaultsHaveStatusesOfTheirOwn) {
    device dev;
    ASSERT_TRUE(dev.ok());
    const struct {
        const char *path;
        const char *action;
        const char *args;
    } paths[] = {
        {"shared_folder/add", "X_ShareFolder3", "-d sharedFolder=/a"},
        {"shared_folder/del", "X_UnshareFolder", "-d sharedFolder=/a"},
        {"shared_folder/set", "X_SetSharedFolder", "-d 'sharedFolder=/a&mediaType=1'"},
        {"shared_folder/sync", "X_SyncDirectory", "-d sharedFolder=/a"},
        {"shared_type/set", "X_SetSharedFileTypeList", "-d 'extensions=a&mimeTypes=b'"},
        {"shared_type/reset", "X_ResetSharedFileTypeList", ""},
        {"shared_type/del", "X_RemoveSharedFileTypeList", "-d extensions=a"},
        {"shared_type/del2", "X_RemoveSharedFileTypeList2", "-d 'extensions=a&mimeTypes=b'"},
        {"language/set", "X_SetLanguage", "-d language=a"},
    };
    // Parallel to the statuses below by index: 820 at index 4 gives 484 on a folder path. 811 has
    // no status of its own and gives 500 there as well.
    const char *codes[] = {"800", "801", "810", "811", "820"};
    // The status for each code, on a folder path and on any other.
    const int folder[] = {480, 481, 482, 500, 484};
    for (const auto &p : paths) {
        // rfind from position 0 finds the text only at the start, so this is a prefix test. The
        // shared_type and language paths do not match and must give 500 for each code.
        const bool is_folder = std::string(p.path).rfind("shared_folder/", 0) == 0;
        for (size_t i = 0; i < 5; ++i) {
            g_script.set(p.action, fault(codes[i]));
            const auto a = dev.get(kCds + p.path, kPost + p.args);
            EXPECT_EQ(a.status, is_folder ? folder[i] : 500) << p.path << " fault " << codes[i];
        }
        // A plain HTTP error without a fault code is neither passed on as 503 nor mapped: the
        // client gets 500. Setting it replaces the last scripted fault, 820, which would still
        // give 484 on the folder paths.
        reply broken;
        broken.http_status = "503";
        g_script.set(p.action, broken);
        EXPECT_EQ(dev.get(kCds + p.path, kPost + p.args).status, 500) << p.path;
    }
}

TEST(JsonServices, ReplyFramingAndPathChoice) {
    device dev;
    ASSERT_TRUE(dev.ok());
    g_script.set("X_GetLanguage", out({{"Language", "en"}}));
    // HEAD: the headers with Content-Length, no body (curl -I puts the headers in its output).
    auto a = dev.get(kCds + "language/get", "-I");
    EXPECT_EQ(a.status, 200);
    // 17 is the length of {"language":"en"}, the body that a GET would have got.
    EXPECT_EQ(a.header("Content-Length"), "17");
    EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
    // Another method gets the headers alone too, then without a length it would not keep: curl
    // reads the reply whole (exit 0) instead of waiting for 17 bytes that never come.
    a = dev.get(kCds + "language/get", "-X PUT");
    EXPECT_EQ(a.exit, 0);
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has_header("Content-Length")) << a.headers;
    EXPECT_EQ(a.body, "");
    // Any text before a path's end reaches it; text after it does not.
    EXPECT_EQ(dev.get("/json/cds/x/y/language/get").status, 200);
    EXPECT_EQ(dev.get(kCds + "language/get/").status, 404);
    EXPECT_EQ(dev.get(kCds + "nothing").status, 404);
    // status/mod is a path of the management device's JSON service. Here it must be unknown and
    // not be taken for status/get.
    EXPECT_EQ(dev.get(kMtms + "status/mod").status, 404);
}

TEST(JsonServices, ChangingPathsTakePostFromTheBoxOriginOnly) {
    device dev;
    ASSERT_TRUE(dev.ok());
    g_script.set("X_GetLanguage", out({{"Language", "en"}}));
    // The device's own address serves as the Origin value, which by its format is scheme, host and
    // port without a path.
    const std::string own = dev.url("");
    const std::string own_origin = own.substr(0, own.size());
    // A changing path refuses other methods before anything runs.
    auto a = dev.get(kCds + "language/set?language=x");
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.header("Allow"), "POST");
    // A foreign Origin is refused on a changing path, and gets no ACAO anywhere.
    a = dev.get(kCds + "language/set", kPost + "-d language=x -H 'Origin: http://evil.example'");
    EXPECT_EQ(a.status, 403);
    a = dev.get(kCds + "language/get", "-H 'Origin: http://evil.example'");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << a.headers;
    // Same host, other port: foreign.
    a = dev.get(kCds + "language/get", "-H 'Origin: http://127.0.0.1:1'");
    EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << a.headers;
    // The two calls are the two language/get requests with foreign origins, which are answered
    // without the header. The requests refused with 405 and 403 made none.
    EXPECT_TRUE(g_script.take_calls().size() == 2);
    // The box's own origin is echoed, with Vary, on replies and errors alike.
    a = dev.get(kCds + "language/set", kPost + "-d language=x -H 'Origin: " + own_origin + "'");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), own_origin);
    EXPECT_EQ(a.header("Vary"), "Origin");
    // No parameter is sent, so this is the 400 case. The header must be there too, or a page of
    // the box's own origin could not read the error.
    a = dev.get(kCds + "language/set", kPost + "-H 'Origin: " + own_origin + "'");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), own_origin);
    // OPTIONS runs no path.
    g_script.take_calls();
    a = dev.get(kCds + "language/set", "-X OPTIONS -H 'Origin: " + own_origin + "'");
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), own_origin);
    EXPECT_TRUE(g_script.take_calls().empty());
}

TEST(JsonServices, FriendlyNameAndTransferStatus) {
    device dev;
    ASSERT_TRUE(dev.ok());
    // The name is My "box"\1, so the body must escape both quotes and the backslash once each.
    g_script.set("GetFriendlyName", out({{"FriendlyName", "My \"box\"\\1"}}));
    auto a = dev.get(kDcs + "friendly_name/get");
    EXPECT_EQ(a.body, "{\"friendlyName\":\"My \\\"box\\\"\\\\1\"}");
    EXPECT_EQ(only_call(), "GetFriendlyName");
    g_script.set("GetFriendlyName", fault("501"));
    EXPECT_EQ(dev.get(kDcs + "friendly_name/get").status, 500) << "no invented empty name";
    // Removes the failed GetFriendlyName from the record, so that the next only_call sees the set
    // request alone.
    g_script.take_calls();

    // An empty name is a valid value and is passed on. A missing friendlyName is different and
    // gives 400 below.
    EXPECT_EQ(dev.get(kDcs + "friendly_name/set", kPost + "-d friendlyName=").status, 200);
    EXPECT_EQ(only_call(), "SetFriendlyName FriendlyName=");
    EXPECT_EQ(dev.get(kDcs + "friendly_name/set", kPost + "-d friendlyName=Den+TV").status, 200);
    EXPECT_EQ(only_call(), "SetFriendlyName FriendlyName=Den TV");
    EXPECT_EQ(dev.get(kDcs + "friendly_name/set", kPost + "-d name=x").status, 400);
    EXPECT_EQ(dev.get(kDcs + "friendly_name/reset?friendlyName=x", kPost).status, 200);
    // Also proves that the refused request two lines up made no call, as only_call would then
    // report two. Reset is a set with the empty name, and the x in the query is ignored.
    EXPECT_EQ(only_call(), "SetFriendlyName FriendlyName=") << "reset reads no parameter";

    // The SOAP value is text, but the JSON carries it as a number, without quotes.
    g_script.set("GetStatus", out({{"Status", "3"}}));
    a = dev.get(kMtms + "status/get");
    EXPECT_EQ(a.body, "{\"status\":3}");
    g_script.set("GetStatus", fault("501"));
    EXPECT_EQ(dev.get(kMtms + "status/get").status, 500);
}

TEST(JsonServices, WithoutTheConfigurationServiceNameCallsFail) {
    json_test::options o;
    // The device runs without the service that holds the name. The set request has its parameter,
    // so its 500 comes from the call that cannot be made and not from the parameter check.
    o.with_dcs = false;
    device dev(o);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev.get(kDcs + "friendly_name/get").status, 500);
    EXPECT_EQ(dev.get(kDcs + "friendly_name/set", kPost + "-d friendlyName=x").status, 500);
    EXPECT_TRUE(g_script.take_calls().empty());
}

TEST(JsonServices, IpV6OnlyStackCallsTheLoopbackV6Address) {
    json_test::options o;
    o.ipv6_only = true;
    device dev(o);
    // A device that does not start is taken to mean that the machine has no IPv6 loopback, so the
    // test is skipped and not failed.
    if (!dev.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    g_script.set("X_GetLanguage", out({{"Language", "de"}}));
    const auto a = dev.get(kCds + "language/get");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"language\":\"de\"}");
    EXPECT_EQ(dev.get(kCds + "language/set", kPost + "-d language=fr").status, 200);
    EXPECT_EQ(g_script.take_calls().size(), 2u);
}

// Eight requests wait for SOAP answers that never come: a ninth is refused at once; stopping
// the stack cancels the eight calls and waits for their requests, which end (with 503) before
// the stack's connections go; after a restart the service answers again.
TEST(JsonServices, AtMostEightRequestsAtOnceAndStopWaitsForThem) {
    device dev;
    ASSERT_TRUE(dev.ok());
    reply never;
    never.delay_ms = -1;
    g_script.set("X_GetLanguage", never);
    std::vector<std::thread> clients;
    // Sized before the threads start and not resized afterwards, so each thread writes its own
    // element without a lock. The values are read only after the joins.
    std::vector<int> statuses(8, -1);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and must outlive them.
        clients.emplace_back([&, i] { statuses[i] = dev.get(kCds + "language/get").status; });
    }
    // Bounded wait until all eight have reached the stand-in.
    size_t reached = 0;
    // At most 200 waits of 50 ms, about 10 seconds. The ninth request makes sense only once the
    // eight places are taken.
    for (int i = 0; i < 200 && reached < 8; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_script.mutex);
            reached = g_script.calls.size();
        }
        if (reached < 8) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(reached, 8u);
    EXPECT_EQ(dev.get(kCds + "language/get").status, 503);
    // A 500 shows that the request got past the limit and failed later. A limit shared between the
    // services would give 503 here.
    EXPECT_EQ(dev.get(kMtms + "status/get").status, 500) << "each service has its own eight";

    // Stop comes before the joins: the clients wait for answers that only the cancelled calls can
    // bring, so joining first would hang.
    dev.stop();
    for (std::thread &t : clients) t.join();
    for (int status : statuses) EXPECT_EQ(status, 503);
    ASSERT_TRUE(dev.start());
    // Replaces the reply that never comes, or the request after the restart would hang like the
    // eight before it. Its 200 also shows that their places were given back.
    g_script.set("X_GetLanguage", out({{"Language", "en"}}));
    EXPECT_EQ(dev.get(kCds + "language/get").status, 200);
}

}  // namespace
