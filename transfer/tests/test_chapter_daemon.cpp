// The tag and chapter services of the daemon end to end, in a network namespace: the vendor
// actions through SOAP and the chapter list services with curl refuse what they cannot serve
// with their codes (a shared music file stands for an object that is no protected video).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

std::string unescape(std::string s) {
    const std::pair<const char *, const char *> kMap[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &m : kMap) {
        for (size_t at = s.find(m.first); at != std::string::npos; at = s.find(m.first, at + 1)) {
            s.replace(at, strlen(m.first), m.second);
        }
    }
    return s;
}

// The value of the first attribute name="..." after from, or "".
std::string attribute(const std::string &text, const std::string &name, size_t from = 0) {
    const size_t at = text.find(name + "=\"", from);
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    return text.substr(start, text.find('"', start) - start);
}

class ChapterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(conf.ok());
        share = media.file("rec") + "/";
        int status = -1;
        pu_testing::run_command("mkdir -p " + shell_quote(share), &status);
        ASSERT_EQ(status, 0);
        pu_testing::run_command(
            "cp " + shell_quote(conf.file("media/tone_440hz.mp3")) + " " + shell_quote(share),
            &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), share + "\n"));
        daemon = std::make_unique<netns_process>(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();
        for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body);
            folder = attribute(body, "<container id");
            if (folder.empty()) folder = attribute(body, "container id");
            if (folder.empty()) usleep(100 * 1000);
        }
        ASSERT_FALSE(folder.empty()) << daemon->output();
    }

    // The id of the first item of the shared folder (bounded wait), or "".
    std::string first_item() {
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", folder).body);
            const std::string id = attribute(body, "<item id");
            if (!id.empty()) return id;
            usleep(100 * 1000);
        }
        return "";
    }

    netns ns;
    conf_copy conf;
    pu_testing::scratch_dir media;
    std::string share, folder;
    std::unique_ptr<netns_process> daemon;
};

TEST_F(ChapterDaemon, TagAndToshibaActionsRefuseWhatTheyCannotServe) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty()) << daemon->output();
    struct row {
        const char *name;
        std::string action, arguments, extra;
        int status;
        std::string code;
    };
    const std::string any = "<TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>";
    const row rows[] = {
        {"audio item", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any, "", 500, "851"},
        {"audio item create", "X_TShrCreateTags",
         "<ObjectID>" + audio + "</ObjectID><TagList>x</TagList>", "", 500, "851"},
        {"no object", "X_TShrGetTags", "<ObjectID>nope</ObjectID>" + any, "", 500, "701"},
        {"no object remove", "X_TShrRemoveTags", "<ObjectID>nope</ObjectID><TagIDs>a</TagIDs>", "",
         500, "701"},
        {"unpaired before the object", "X_TShrSetTags",
         "<ObjectID>nope</ObjectID><TagIDs>a,b</TagIDs><newTags></newTags>", "", 500, "402"},
        {"missing argument", "X_TShrRemoveTags", "<ObjectID>" + audio + "</ObjectID>", "", 500,
         "402"},
        {"toshiba on audio", "X_Toshiba_GetChapterList", "<ObjectID>" + audio + "</ObjectID>", "",
         500, "501"},
        {"toshiba no object", "X_Toshiba_GetChapterList", "<ObjectID>nope</ObjectID>", "", 500,
         "701"},
        {"If-Match", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any,
         "-H 'If-Match: x'", 412, ""},
        {"Range", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any,
         "-H 'Range: bytes=0-1'", 406, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, r.action,
                              r.arguments, "", r.extra);
        EXPECT_EQ(a.status, r.status) << a.body;
        EXPECT_EQ(error_code(a), r.code) << a.body;
    }
}

TEST_F(ChapterDaemon, ChapterListServicesAnswerHttpAlone) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty());
    const std::string cps = url("127.0.0.1", kServerPort, "/dms/cps/" + audio);
    struct row {
        const char *name;
        std::string url, extra;
        int status;
    };
    const row rows[] = {
        {"HTTP/1.0", cps, "-0", 505},
        {"Range", cps, "-H 'Range: bytes=0-1'", 406},
        {"POST", url("127.0.0.1", kServerPort, "/dms/css/" + audio + ".xml"), "-X POST -d a=b",
         501},
        {"unknown id", url("127.0.0.1", kServerPort, "/dms/cps/nope"), "", 400},
        {"unknown id sharp", url("127.0.0.1", kServerPort, "/dms/css/nope.xml"), "", 400},
        {"trailing slash", url("127.0.0.1", kServerPort, "/dms/css/"), "", 404},
        {"bad escape", url("127.0.0.1", kServerPort, "/dms/cps/a%2"), "", 404},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(request(ns, r.url, r.extra).status, r.status);
    }
}

}  // namespace
