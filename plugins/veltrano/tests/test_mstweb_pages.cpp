// The shared folders and file types pages against a scripted ContentDirectory in a namespace
// of its own (the loopback SOAP client's URL set by its test hook): rows sorted with their
// numbers, a special folder's 801 refusal naming the folder, the repair's order (every
// unshare, then every share), and the edits' order: a new extension is added before the old
// one goes, and a failed change of type puts the old pair back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugins/veltrano/mstweb_controller.h"
#include "plugins/veltrano/mstweb_model_login.h"
#include "plugins/veltrano/mstweb_util.h"
#include "plugins/veltrano/util_soap.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// Gives the text between the first opening tag and the next closing tag, still escaped as in the
// reply. An absent element and an empty one both give "", and a tag with attributes is not matched
// because the search is for the bare "<name>".
std::string element(const std::string &xml, const std::string &name) {
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return "";
    const size_t end = xml.find("</" + name + ">", at);
    return end == std::string::npos ? "" : xml.substr(at + open.size(), end - at - open.size());
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The tables that SetUp loads and the control URL override belong to the process, not to the
// fixture object, so TearDown has to release what SetUp set. token_ and seen_ carry state from one
// request to the next within a test.
class MstwebPages : public ::testing::Test {
protected:
    void SetUp() override {
        // The slash at the end matters: [[HOME]] is replaced as plain text, so "[[HOME]]lang.conf"
        // turns into a path inside doc only when the directory name brings its own separator.
        const std::string doc = scratch_.file("doc") + "/";
        const std::string www = std::string(PU_TEST_SOURCE_DIR) + "/../www/";
        mkdir(scratch_.file("doc").c_str(), 0755);
        mkdir((doc + "parameter").c_str(), 0755);
        // The text and HTML directories point at the real www tree, while settings and file types
        // live in the scratch directory. The pages are therefore built from the real templates
        // without the test writing into them.
        pu_testing::write_file(
            doc + "parameter/parameter.xml",
            "<parameter_list>"
            "<parameter><id>LANG_CONFIG_PATH</id><value>[[HOME]]lang.conf</value></parameter>"
            "<parameter><id>VIEW_CONFIG_PATH</id><value>[[HOME]]view.conf</value></parameter>"
            "<parameter><id>CONFIG_RESOURCE_DIR</id><value>[[HOME]]config</value></parameter>"
            "<parameter><id>FILETYPE_DEFAULT_FILETYPE_FILE</id><value>default.list</value>"
            "</parameter><parameter><id>TEXT_RESOURCE_DIR</id><value>" +
                www + "text</value></parameter><parameter><id>HTML_RESOURCE_DIR</id><value>" + www +
                "html</value></parameter>"
                "<parameter><id>TEXT_RESOURCE_FILE_PREFIX</id><value>text_</value></parameter>"
                "<parameter><id>TEXT_RESOURCE_FILE_SUFFIX</id><value>.xml</value></parameter>"
                "</parameter_list>");
        // English is chosen here because the test later looks for an English sentence in the
        // refusal.
        pu_testing::write_file(doc + "lang.conf", "LANGUAGE=en\n");
        pu_testing::write_file(doc + "view.conf", "SHOW_SECURITY_DIALOG=true\n");
        // The order matters: the parameter table holds the paths of the two settings files, so it
        // is loaded before they are read, and the texts come last, once the language is known.
        ASSERT_TRUE(mstweb_util_parameter_init(doc.c_str()));
        ASSERT_TRUE(mstweb_util_config_init());
        ASSERT_TRUE(mstweb_util_config_read_lang_conf());
        ASSERT_TRUE(mstweb_util_config_read_view_conf());
        ASSERT_TRUE(mstweb_util_text_init());
        // This is the directory that CONFIG_RESOURCE_DIR names; the test later writes its
        // default.list there.
        ASSERT_TRUE(mstweb_model_login_prepare_dir((doc + "config").c_str()));
        // The port has to be the one the scripted server is started with. With an override set,
        // the URL lookup returns before it looks at the device handle, which is why call() can
        // pass null for it.
        util_soap_set_control_url_override("http://127.0.0.1:18081/cds");
    }
    void TearDown() override {
        // Left set, the override would send the SOAP calls of later tests in this process to a
        // server that is gone.
        util_soap_set_control_url_override(nullptr);
        mstweb_util_text_free();
        mstweb_util_config_free();
        mstweb_util_parameter_free();
    }

    // One request from the box itself (the free pass) by POST.
    static std::string call(const fields &f) {
        // Names and values are parallel lists matched by position. A name may occur more than
        // once, as share_se does for several ticked rows, so the fields travel as a list of pairs
        // and not as a map.
        pu_str_array names, values, headers;
        pu_str_array_init(&names);
        pu_str_array_init(&values);
        pu_str_array_init(&headers);
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        for (const auto &[n, v] : f) {
            pu_str_array_cato(&names, n.c_str());
            pu_str_array_cato(&values, v.c_str());
        }
        pu_ip local, peer;
        pu_ip_set(&local, "127.0.0.1", 50002);
        pu_ip_set(&peer, "127.0.0.1", 40000);
        const bool ok = mstweb_controller_control(nullptr, nullptr, 0, "POST", &names, &values,
                                                  &local, &peer, &headers, &body);
        // A refused request becomes "500", which holds no elements, so element() gives "" for it
        // and a check of the state fails with that text in the message.
        std::string out =
            ok ? std::string(reinterpret_cast<const char *>(body.data), pu_array_count(&body))
               : "500";
        pu_str_array_free(&names);
        pu_str_array_free(&values);
        pu_str_array_free(&headers);
        pu_array_free(&body);
        return out;
    }
    // Needs token_ to be filled from the menu reply first. The extra fields go after the four
    // fixed ones in the order given, which keeps repeated selections in their order.
    std::string act(const std::string &controller, const std::string &action, fields more = {}) {
        fields f = {{"content", "partial"},
                    {"controller", controller},
                    {"action", action},
                    {"csrf_token", token_}};
        f.insert(f.end(), more.begin(), more.end());
        return call(f);
    }
    // The actions the scripted server saw since the last call.
    std::string actions() {
        // Reads the whole log again and returns the part past seen_. With seen_ at 40 and a log of
        // 65 bytes it returns the last 25 and moves seen_ to 65; with nothing new it returns "".
        const std::string all = pu_testing::read_file(log_ + ".actions");
        std::string fresh = all.substr(seen_ < all.size() ? seen_ : all.size());
        seen_ = all.size();
        return fresh;
    }

    // Has to be declared before log_, whose initialiser asks it for a path; members are
    // initialised in the order of their declaration.
    pu_testing::scratch_dir scratch_;
    std::string log_ = scratch_.file("requests.log");
    std::string token_;
    size_t seen_ = 0;
};

TEST_F(MstwebPages, SharesAndFileTypesAgainstAScriptedServer) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::netns_process server(ns, "/usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                             "/fixtures/soap_scripted_server.py 18081 " +
                                             pu_testing::shell_quote(log_));
    // Waits up to 100 times 50 ms, five seconds in all, for the server to say it is ready. Without
    // the wait the first request could come before the port is open.
    for (int i = 0; i < 100 && server.output().find("ready") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(server.output().find("ready"), std::string::npos) << server.output();

    std::string list, special, repair, renamed, refused, menu;
    std::string after_list, after_special, after_repair, after_renamed, after_refused;
    std::string after_unregister, reset, after_reset;
    ASSERT_TRUE(ns.in_thread([&] {
        // Sent by call() and not act(), since there is no token yet: this reply is what delivers
        // it.
        menu =
            call({{"content", "partial"}, {"controller", "mstweb_body"}, {"action", "get_menu"}});
        token_ = element(menu, "csrf_token");
        // Moves seen_ past whatever the menu request logged, so that the next part belongs to the
        // list alone.
        actions();
        list = act("mstweb_page_share", "get_share_list");
        after_list = actions();
        // The folder that gets refused is sent first, so the log shows whether the request goes on
        // to /mnt/a after a failure.
        special = act("mstweb_page_share", "unregister_share_list",
                      {{"share_se", "/mnt/special"}, {"share_se", "/mnt/a"}});
        after_special = actions();
        repair = act("mstweb_page_share", "repair_database",
                     {{"share_se", "/mnt/a"}, {"share_se", "/mnt/b"}});
        after_repair = actions();
        // The extension stays avi and only the type changes, so adding the new pair before
        // removing the old one is not possible here; fail/x is a type the scripted server refuses.
        refused = act("mstweb_page_mimetype", "edit",
                      {{"prev_extention", "avi"}, {"extention", "avi"}, {"mimetype", "fail/x"}});
        after_refused = actions();
        // Relies on the step before having put avi back, since avi is the extension renamed here.
        renamed =
            act("mstweb_page_mimetype", "edit",
                {{"prev_extention", "avi"}, {"extention", "divx"}, {"mimetype", "video/divx"}});
        after_renamed = actions();
        // divx is there to remove because the rename just added it.
        act("mstweb_page_mimetype", "unregister", {{"mime_se", "avi,mp3"}, {"mime_se", "divx"}});
        after_unregister = actions();
        // A default pair the server refuses makes the reset a failure; the others still go.
        pu_testing::write_file(scratch_.file("doc/config/default.list"),
                               "<default_filetype_list><filetype><extention>zz</extention>"
                               "<mimetype>fail/z</mimetype></filetype><filetype><extention>yy"
                               "</extention><mimetype>video/yy</mimetype></filetype>"
                               "</default_filetype_list>");
        reset = act("mstweb_page_mimetype", "reset");
        after_reset = actions();
    }));
    // Checked first and fatally: without a token the replies below would be wrong for a reason
    // that has nothing to do with shares or file types.
    ASSERT_EQ(token_.size(), 32u) << menu;

    // /mnt/b,/mnt/a,/mnt/special listed by bytes with their row numbers.
    const std::string rows = element(list, "html_list");
    EXPECT_EQ(element(list, "state"), "success") << list;
    const size_t a = rows.find("/mnt/a"), b = rows.find("/mnt/b"), s = rows.find("/mnt/special");
    EXPECT_TRUE(a < b && b < s) << rows;
    // Rows count from zero, and a row's id stands in the markup before its folder, so a smaller
    // offset ties 000 to /mnt/a, 001 to /mnt/b and 002 to /mnt/special.
    EXPECT_LT(rows.find("share_tr_000"), a);
    EXPECT_LT(rows.find("share_se_001"), b);
    EXPECT_LT(rows.find("share_tr_002"), s);

    // 801 names the folder; the other folder is still sent.
    EXPECT_EQ(element(special, "state"), "failure") << special;
    EXPECT_TRUE(has(element(special, "html"), "This folder cannot be removed: /mnt/special"))
        << special;
    EXPECT_EQ(after_special, "X_UnshareFolder /mnt/special\nX_UnshareFolder /mnt/a\n");

    // Repair: the shared list first, then every unshare, then every share (a failed one
    // again).
    EXPECT_EQ(element(repair, "state"), "success") << repair;
    // A log line is the action, a space and its argument, hence the space after the list action,
    // which has none. /mnt/b appears twice among the shares because its first attempt is refused
    // and the second accepted.
    EXPECT_EQ(after_repair,
              "X_GetSharedFolderList \nX_UnshareFolder /mnt/a\nX_UnshareFolder /mnt/b\n"
              "X_ShareFolder /mnt/a\nX_ShareFolder /mnt/b\nX_ShareFolder /mnt/b\n")
        << "a failed share is tried once more";

    // A refused change of type puts the old pair back.
    EXPECT_EQ(element(refused, "state"), "failure") << refused;
    // The request does not carry video/avi, so the page has to know the old type before it removes
    // the pair. has() allows other calls around these three lines but not between them.
    EXPECT_TRUE(has(after_refused,
                    "X_RemoveSharedFileTypeList avi\nX_SetSharedFileTypeList avi=fail/x\n"
                    "X_SetSharedFileTypeList avi=video/avi\n"))
        << after_refused;
    // A new extension is added before the old one is removed.
    EXPECT_EQ(element(renamed, "state"), "success") << renamed;
    // In this order a refused addition would leave the avi entry still in place.
    EXPECT_TRUE(has(after_renamed,
                    "X_SetSharedFileTypeList divx=video/divx\n"
                    "X_RemoveSharedFileTypeList avi\n"))
        << after_renamed;
    // A selection that is no extension is passed over.
    EXPECT_EQ(after_unregister, "X_RemoveSharedFileTypeList divx\n");
    EXPECT_EQ(element(reset, "state"), "failure") << reset;
    EXPECT_TRUE(has(after_reset,
                    "X_SetSharedFileTypeList zz=fail/z\n"
                    "X_SetSharedFileTypeList yy=video/yy\n"))
        << after_reset;
}

}  // namespace
