// The controller on the plug-in's own templates and texts, without a stack: the reply document
// byte for byte, the gate (free pass, no session), the whole page, the dispatch refusals, the
// message lookup and the password change with its checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugins/veltrano/mstweb_controller.h"
#include "plugins/veltrano/mstweb_model_login.h"
#include "plugins/veltrano/mstweb_util.h"
#include "testing/pu_test_support.h"
#include "util/http/pu_http_header.h"

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// Holds copies taken by call(), because the arrays the controller fills are freed before call()
// returns. content_type keeps the whole header line, name included, and is empty when the reply
// has no such header.
struct reply {
    bool ok = false;
    std::string body;
    std::string content_type;
};

// The parameters, settings and texts are set up once and shared by the tests here, and so is the
// config directory. A password set by one test therefore stays for the tests after it. The
// password test needs to find none stored, so a new test that sets one has to come later or use
// another directory.
class MstwebController : public ::testing::Test {
protected:
    // Writes a small document root first and then starts the modules on it. The language, view and
    // config paths lie under [[HOME]], which has to lead to doc, while texts and templates come
    // from the plug-in's own www directory, so the replies contain real texts.
    static void SetUpTestSuite() {
        scratch_ = new pu_testing::scratch_dir();
        // Both paths end in a slash because names are appended to them directly, as in doc +
        // "config" and www + "text".
        const std::string doc = scratch_->file("doc") + "/";
        const std::string www = std::string(PU_TEST_SOURCE_DIR) + "/../www/";
        // The outer directory has to exist before "parameter" can be made inside it. The mkdir
        // results are not checked; a failure shows up when the parameters are read.
        mkdir(scratch_->file("doc").c_str(), 0755);
        mkdir((doc + "parameter").c_str(), 0755);
        pu_testing::write_file(
            doc + "parameter/parameter.xml",
            "<parameter_list>"
            "<parameter><id>LANG_CONFIG_PATH</id><value>[[HOME]]lang.conf</value></parameter>"
            "<parameter><id>VIEW_CONFIG_PATH</id><value>[[HOME]]view.conf</value></parameter>"
            "<parameter><id>CONFIG_RESOURCE_DIR</id><value>[[HOME]]config</value></parameter>"
            "<parameter><id>TEXT_RESOURCE_DIR</id><value>" +
                www + "text</value></parameter><parameter><id>HTML_RESOURCE_DIR</id><value>" + www +
                "html</value></parameter>"
                "<parameter><id>TEXT_RESOURCE_FILE_PREFIX</id><value>text_</value></parameter>"
                "<parameter><id>TEXT_RESOURCE_FILE_SUFFIX</id><value>.xml</value></parameter>"
                "</parameter_list>");
        // The names must match LANG_CONFIG_PATH and VIEW_CONFIG_PATH above, and both files must be
        // there before the two read calls below. The expected English texts, such as "Apply",
        // depend on LANGUAGE=en.
        pu_testing::write_file(doc + "lang.conf", "LANGUAGE=en\n");
        pu_testing::write_file(doc + "view.conf", "SHOW_SECURITY_DIALOG=true\n");
        // Has to be the same directory as CONFIG_RESOURCE_DIR above. The tests look at the
        // password store directly through this path, and would see a different store from the
        // controller's if the two drifted apart.
        config_ = doc + "config";
        // The parameters come first because they hold the paths of the settings and texts that are
        // read next. A failed ASSERT returns from this function, so the later steps do not run on
        // a half-built setup.
        ASSERT_TRUE(mstweb_util_parameter_init(doc.c_str()));
        ASSERT_TRUE(mstweb_util_config_init());
        ASSERT_TRUE(mstweb_util_config_read_lang_conf());
        ASSERT_TRUE(mstweb_util_config_read_view_conf());
        ASSERT_TRUE(mstweb_util_text_init());
        ASSERT_TRUE(mstweb_model_login_prepare_dir(config_.c_str()));
    }
    // Frees in the reverse order of the setup, and drops the scratch directory after the modules
    // that were given paths in it.
    static void TearDownTestSuite() {
        mstweb_util_text_free();
        mstweb_util_config_free();
        mstweb_util_parameter_free();
        delete scratch_;
    }

    static reply call(const fields &f, const char *remote = "10.77.1.2",
                      const char *method = "POST") {
        pu_str_array names, values, headers;
        pu_str_array_init(&names);
        pu_str_array_init(&values);
        pu_str_array_init(&headers);
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        // Names and values are parallel arrays: entry i of both belongs to one field. A repeated
        // name stays as two entries in the order given, which the message test relies on with its
        // two "msg" fields.
        for (const auto &[n, v] : f) {
            pu_str_array_cato(&names, n.c_str());
            pu_str_array_cato(&values, v.c_str());
        }
        pu_ip local, peer;
        pu_ip_set(&local, "10.77.1.1", 50002);
        pu_ip_set(&peer, remote, 40000);
        reply r;
        r.ok = mstweb_controller_control(nullptr, nullptr, 0, method, &names, &values, &local,
                                         &peer, &headers, &body);
        // The length comes from the array's count, so the body needs no terminating zero.
        r.body.assign(reinterpret_cast<const char *>(body.data), pu_array_count(&body));
        const char *type = nullptr;
        const uint32_t at = pu_http_header_find(&headers, "Content-Type");
        // The lookup gives a position, and one at or past the count means that the header is
        // absent. type then stays null and content_type becomes empty.
        if (at < pu_array_count(&headers.list)) type = pu_str_array_get_pos(&headers, at);
        // The string is built before the arrays are freed below, since type may point into the
        // headers.
        r.content_type = type != nullptr ? type : "";
        pu_str_array_free(&names);
        pu_str_array_free(&values);
        pu_str_array_free(&headers);
        pu_array_free(&body);
        return r;
    }
    // Puts the three routing fields first and the extra ones after them in their given order.
    static fields partial(const std::string &controller, const std::string &action,
                          fields more = {}) {
        fields f = {{"content", "partial"}, {"controller", controller}, {"action", action}};
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }
    // Reads the token out of a menu reply sent to the box itself, which needs no login. The 12
    // skipped characters are the length of "<csrf_token>". Without the tag the result is empty,
    // which the caller catches by checking the size.
    static std::string free_token() {
        const std::string body = call(partial("mstweb_body", "get_menu"), "127.0.0.1").body;
        const size_t at = body.find("<csrf_token>");
        return at == std::string::npos ? "" : body.substr(at + 12, MSTWEB_CSRF_TOKEN_LENGTH);
    }

    static pu_testing::scratch_dir *scratch_;
    static std::string config_;
};

pu_testing::scratch_dir *MstwebController::scratch_ = nullptr;
std::string MstwebController::config_;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A refused request is still a completed one: the controller returns true and the refusal is in
// the document. The comparison is on the exact bytes, so a change to line ends, quotes or element
// order in the reply fails here.
TEST_F(MstwebController, NoSessionReplyIsExactlyTheDocument) {
    const reply r = call(partial("mstweb_body", "get_menu"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body,
              "<?xml version='1.0' encoding='UTF-8'?><root><head>"
              "<controller>mstweb_body</controller>\r\n<action>get_menu</action>\r\n"
              "<state>failure</state>\r\n<message>no session</message>\r\n"
              "<message_id>MSTWEB_NO_SESSION</message_id>\r\n</head>"
              "<body>invalid session</body></root>");
    EXPECT_EQ(r.content_type, "Content-Type: text/xml; charset=\"utf-8\"");
    // With neither controller nor action named, the root closes right after the head, without a
    // body element.
    const reply empty = call({{"content", "partial"}});
    EXPECT_TRUE(has(empty.body, "</head></root>")) << empty.body;
}

// Shows what decides access: the peer's address gives the free pass, a request without "partial"
// gets the whole page from any of these hosts, and other partial requests from outside need a
// session.
TEST_F(MstwebController, TheGate) {
    const reply box = call(partial("mstweb_body", "get_menu"), "127.0.0.1");
    EXPECT_TRUE(has(box.body, "<session_id>free-pass</session_id>")) << box.body;
    EXPECT_TRUE(has(box.body, "<state>success</state>"));
    // Here the remote address equals the local one that call() sets, so the box counts as its own
    // client even when it does not use loopback.
    const reply self = call(partial("mstweb_body", "get_menu"), "10.77.1.1");
    EXPECT_TRUE(has(self.body, "<session_id>free-pass</session_id>")) << "the box's own address";

    const reply page = call({{"controller", "mstweb_body"}});
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.content_type, "Content-Type: text/html");
    EXPECT_TRUE(has(page.body, "<!DOCTYPE html>"));
    // The login controller answers another host without the "no session" document. An action it
    // does not know gives true with no body and no content type.
    const reply other = call(partial("mstweb_page_login", "something"));
    EXPECT_TRUE(other.ok);
    EXPECT_TRUE(other.body.empty());
    EXPECT_TRUE(other.content_type.empty());
    // None of these may pass as a session from another host: a path that leads to the password
    // file, the free-pass word itself, an empty id and a directory name. The free pass has to come
    // from the address and cannot be claimed in the query.
    for (const char *id : {"../login/password", "free-pass", "", "."}) {
        const reply r = call(partial("mstweb_body", "get_menu", {{"session_id", id}}));
        EXPECT_TRUE(has(r.body, "MSTWEB_NO_SESSION")) << id;
    }
    // Sent from loopback so that the gate lets them through and the false result comes from the
    // dispatch: an unknown page, an unknown action and an unknown controller.
    EXPECT_FALSE(call(partial("mstweb_body", "get_page_unknown"), "127.0.0.1").ok);
    EXPECT_FALSE(call(partial("mstweb_body", "no_action"), "127.0.0.1").ok);
    EXPECT_FALSE(call(partial("no_controller", "x"), "127.0.0.1").ok);
}

TEST_F(MstwebController, MessagesAreLookedUpInQueryOrder) {
    // The reply carries the text in <id> and the queried name in <value>, so COMMON_APPLY comes
    // back beside "Apply". On success the html element is empty.
    const reply r =
        call(partial("mstweb_message", "any", {{"msg", "COMMON_APPLY"}, {"msg", "COMMON_UNDO"}}),
             "127.0.0.1");
    EXPECT_TRUE(has(r.body,
                    "<html/><message_list><message><id>Apply</id>"
                    "<value>COMMON_APPLY</value></message><message><id>Undo</id>"
                    "<value>COMMON_UNDO</value></message></message_list>"))
        << r.body;
    // An unknown name turns the whole reply into a failure with the general message.
    const reply bad = call(partial("mstweb_message", "any", {{"msg", "NOT_A_TEXT"}}), "127.0.0.1");
    EXPECT_TRUE(has(bad.body, "<state>failure</state>"));
    EXPECT_TRUE(has(bad.body, "<html>The operation failed.</html>")) << bad.body;
}

// The steps build on each other: refusals while no password is stored, the first password, a
// change that needs the old one, then a login from another host with the new one.
TEST_F(MstwebController, PasswordChangesNeedPostTheTokenAndGoodPasswords) {
    // One token serves for the whole test; it is still accepted after the password has been
    // changed.
    const std::string token = free_token();
    ASSERT_EQ(token.size(), static_cast<size_t>(MSTWEB_CSRF_TOKEN_LENGTH));
    struct change_case {
        fields f;
        const char *method;
        const char *message;
    };
    // Each row breaks one condition. The first lacks the token and the second uses GET; both get
    // the general message. An empty password_2 counts as sent, so it is reported as a difference
    // and not as a missing query. "Abcd-efgh1" is long enough and fails on its hyphen, while
    // "Abc1" has four characters where eight are needed.
    const std::vector<change_case> cases = {
        {{{"password_1", "Abcdefgh1"}, {"password_2", "Abcdefgh1"}},
         "POST",
         "The operation failed."},
        {{{"password_1", "Abcdefgh1"}, {"password_2", "Abcdefgh1"}, {"csrf_token", token}},
         "GET",
         "The operation failed."},
        {{{"password_1", "Abcdefgh1"}, {"csrf_token", token}},
         "POST",
         "Client need to send &apos;password_1&apos; or &apos;password_2&apos; query"},
        {{{"password_1", "Abcdefgh1"}, {"password_2", ""}, {"csrf_token", token}},
         "POST",
         "The two new passwords differ."},
        {{{"password_1", "Abcd-efgh1"}, {"password_2", "Abcd-efgh1"}, {"csrf_token", token}},
         "POST",
         "A password has 8 to 128 letters and digits."},
        {{{"password_1", "Abc1"}, {"password_2", "Abc1"}, {"csrf_token", token}},
         "POST",
         "A password has 8 to 128 letters and digits."},
        {{{"password_1", "Abcdefgh1"}, {"password_2", "Abcdefgh2"}, {"csrf_token", token}},
         "POST",
         "The two new passwords differ."},
    };
    for (const auto &c : cases) {
        const reply r =
            call(partial("mstweb_page_password", "change_password", c.f), "127.0.0.1", c.method);
        EXPECT_TRUE(has(r.body, "<state>failure</state>")) << r.body;
        EXPECT_TRUE(has(r.body, std::string("<html>") + c.message + "</html>")) << r.body;
    }
    // None of the seven refused requests may have stored anything.
    EXPECT_FALSE(mstweb_model_login_has_password(config_.c_str()));
    // No current_password is sent, which is accepted as long as none is stored.
    const fields good = {
        {"password_1", "Abcdefgh1"}, {"password_2", "Abcdefgh1"}, {"csrf_token", token}};
    EXPECT_TRUE(
        has(call(partial("mstweb_page_password", "change_password", good), "127.0.0.1").body,
            "<state>success</state>"));
    // Now the current password is needed.
    fields next = {{"password_1", "Bcdefghi2"}, {"password_2", "Bcdefghi2"}, {"csrf_token", token}};
    EXPECT_TRUE(
        has(call(partial("mstweb_page_password", "change_password", next), "127.0.0.1").body,
            "<state>failure</state>"));
    // The same request with this one field added now succeeds, so its absence was the reason for
    // the refusal.
    next.push_back({"current_password", "Abcdefgh1"});
    EXPECT_TRUE(
        has(call(partial("mstweb_page_password", "change_password", next), "127.0.0.1").body,
            "<state>success</state>"));
    pu_bool match = false;
    ASSERT_TRUE(mstweb_model_login_check_password(config_.c_str(), "Bcdefghi2", &match));
    EXPECT_TRUE(match);

    // A login from another host by POST gives a session and its token.
    const reply login =
        call(partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "Bcdefghi2"}}));
    const size_t at = login.body.find("<session_id>");
    ASSERT_NE(at, std::string::npos) << login.body;
    // The 12 skipped characters are the length of "<session_id>". The cut has a fixed length, so
    // the form check below also shows that the id really is that long.
    const std::string session = login.body.substr(at + 12, MSTWEB_SESSION_ID_LENGTH);
    EXPECT_TRUE(mstweb_model_session_id_is_well_formed(session.c_str())) << session;
    // The id from the login now lets the other host through the gate that refused it without one.
    const reply page =
        call(partial("mstweb_page_password", "get_page_password", {{"session_id", session}}));
    EXPECT_TRUE(has(page.body, "<state>success</state>")) << page.body;
    EXPECT_TRUE(has(page.body, "<id>PASSWORD_FAILED_CHANGE_PASSWORD</id>"));
    const reply setting =
        call(partial("mstweb_body", "get_page_setting", {{"session_id", session}}));
    EXPECT_TRUE(has(setting.body, "Server name")) << setting.body;
}

}  // namespace
