// The daemon with its web administration plug-in, end to end: the daemon and the plug-in on
// host a of a namespace pair, curl from b (and from a's loopback for the free pass). Static
// files and their refusals, the gate, login by POST only, the waits after failed logins,
// sessions that end after 3600 seconds or at logout, the argon2id password store (verified by
// python3-argon2) and the legacy SHA-1 file, the CSRF token of every change, the renamed
// server in the description and re-announced to GSSDP's browser, a log without secrets, the
// Japanese pieces well-formed, and Debian's chromium (headless) logging in, renaming the server
// to markup that stays text, and logging out; its screenshots stay in the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

// Keep the trailing slash: web_get appends a relative path straight to it, so js/mstweb.js becomes
// /dms/web/js/mstweb.js, and get appends a question mark and the query. post sends to it as it
// stands, with the fields in the body.
constexpr const char *kWeb = "/dms/web/";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Returns the raw text between the first opening tag of that name and the next closing tag after
// it, entities still escaped. An opening tag with attributes does not match. A missing, an
// unclosed and an empty element all give the empty string, so a comparison with "" cannot tell
// them apart. With the state tag at position 0 and success inside it, the tag takes 7 characters,
// the closing tag is found at 14, and 14 - 0 - 7 = 7 characters are returned.
std::string element(const std::string &xml, const std::string &name) {
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos) return "";
    const size_t end = xml.find("</" + name + ">", at);
    return end == std::string::npos ? "" : xml.substr(at + open.size(), end - at - open.size());
}

// Percent-encodes the bytes other than ASCII letters, digits, hyphen, underscore and dot, so a
// field may hold ampersands, equals signs, quotes or line breaks without breaking the body apart.
// A space becomes %20, not a plus sign, and a multi-byte UTF-8 character is encoded byte by byte.
std::string form_escape(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: with a plain signed char a byte above 127 would be
    // negative, which isalnum does not accept and which would make the shift below index outside
    // kHex.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // High half first, then low half: an ampersand is 0x26, so the digits are 2 and 6 and
            // the output is %26.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

using fields = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in the order given and keeps repeated names. The pages rely on that: several
// selected rows travel as several fields of one name, such as share_se twice, which a map would
// reduce to one.
std::string form(const fields &f) {
    std::string out;
    for (const auto &[name, value] : f) {
        if (!out.empty()) out += '&';
        out += form_escape(name) + "=" + form_escape(value);
    }
    return out;
}

// The daemon on a with the plug-in from the build and a private copy of its pages (so that the
// test can plant a symbolic link in them).
class web_daemon {
public:
    // prepare edits the configuration copy before the daemon starts.
    explicit web_daemon(const netns &host,
                        const std::function<bool(const conf_copy &)> &prepare = nullptr) {
        // The trailing slash is part of the replacement text below, because the text it replaces
        // in description.xml ends in one too. The cp command names the same directory without it.
        const std::string www = conf_.file("veltrano_www/");
        int status = -1;
        pu_testing::run_command("cp -a " + shell_quote(source("../../plugins/veltrano/www")) + " " +
                                    shell_quote(conf_.file("veltrano_www")),
                                &status);
        // The conditions run left to right and stop at the first that fails, so prepare sees a
        // configuration whose paths already point at this build and at the private page copy. The
        // mimetype path must be edited before the shorter www path, which is also its beginning:
        // the other way round, the shorter edit could change it first and leave the longer text
        // nowhere to be found.
        ok_ = conf_.ok() && status == 0 &&
              conf_.edit("dms/device_conf.xml", "../build/plugins/veltrano/plugin/",
                         std::string(PU_TEST_BINARY_DIR) + "/../plugins/veltrano/plugin/") &&
              conf_.edit("dms/description.xml", "../plugins/veltrano/www/mimetype",
                         www + "mimetype") &&
              conf_.edit("dms/description.xml", "../plugins/veltrano/www/", www) &&
              (prepare == nullptr || prepare(conf_));
        // The daemon starts last, after the edits and prepare, so it reads the finished
        // configuration. If a step failed there is no process at all, and the tests must assert
        // ok() before they touch process().
        if (ok_) process_ = std::make_unique<netns_process>(host, command(conf_, "PU_LOG_LEVEL=4"));
    }
    bool ok() const { return ok_; }
    const conf_copy &conf() const { return conf_; }
    // Valid only when ok() is true; otherwise the pointer is null.
    netns_process &process() { return *process_; }

private:
    // Declared before process_ on purpose of lifetime: members are destroyed in reverse order, so
    // the daemon's process object goes first and the configuration copy it was started on goes
    // after it.
    conf_copy conf_;
    bool ok_ = false;
    std::unique_ptr<netns_process> process_;
};

answer web_get(const netns &ns, const std::string &host, const std::string &path,
               const std::string &extra = "") {
    // Without --path-as-is curl itself would resolve dot-dot segments before sending, and the
    // refusals of such paths would never be put to the server.
    return request(ns, url(host, kServerPort, std::string(kWeb) + path), "--path-as-is " + extra);
}

answer post(const netns &ns, const std::string &host, const fields &f) {
    // The body is already escaped by form, and --data-binary sends it unaltered. The URL carries
    // no query, so passwords and tokens travel in the body only.
    return request(ns, url(host, kServerPort, kWeb),
                   "-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary " +
                       shell_quote(form(f)));
}

answer get(const netns &ns, const std::string &host, const fields &f) {
    // Sends the same fields as post would, but in the query. The tests use it for reading and to
    // show that a login or a change with otherwise right fields is refused when it comes by GET.
    return request(ns, url(host, kServerPort, std::string(kWeb) + "?" + form(f)));
}

fields partial(const std::string &controller, const std::string &action, fields more = {}) {
    // The three fields that choose the reply come first, then the extra ones in their order.
    // Without extra fields the request is just these three.
    fields f = {{"content", "partial"}, {"controller", controller}, {"action", action}};
    f.insert(f.end(), more.begin(), more.end());
    return f;
}

// The headers of a request (curl -D).
std::string headers_of(const netns &ns, const std::string &target, const std::string &extra) {
    // The headers go to standard output while the body goes to /dev/null, so a match in the result
    // can only come from a header. The time limit keeps a connection left open from hanging the
    // test.
    return ns.run("curl -s --path-as-is --max-time 10 -o /dev/null -D - " + extra + " " +
                  shell_quote(target));
}

bool xml_well_formed(const netns &ns, const std::string &xml) {
    // The status starts at -1, so a command that never reports one counts as not well-formed. The
    // exit status of the pipe is that of xmllint, its last command, and printf with %s passes
    // percent signs and backslashes in the document through unchanged.
    int status = -1;
    ns.run("printf %s " + shell_quote(xml) + " | xmllint --noout - 2>&1", &status);
    return status == 0;
}

TEST(MediaserverdVeltrano, StaticFilesAndTheGate) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    web_daemon d(net.a);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string a = net.link.ip4_a;
    // The link has a permitted extension, lies in a served directory and points to a file that
    // exists. The 404 expected for css/out.css below is therefore due to its being a link, not to
    // its name or a missing target.
    ASSERT_EQ(symlink("/etc/passwd", d.conf().file("veltrano_www/css/out.css").c_str()), 0);

    const std::string css = headers_of(net.b, url(a, kServerPort, "/dms/web/css/mstweb.css"), "");
    EXPECT_TRUE(has(css, "200 OK")) << css;
    EXPECT_TRUE(has(css, "Content-Type: text/css")) << css;
    EXPECT_TRUE(has(css, "Connection: close")) << css;
    EXPECT_TRUE(has(css, "X-Content-Type-Options: nosniff")) << css;
    EXPECT_TRUE(has(css, "X-Frame-Options: DENY")) << css;
    EXPECT_EQ(web_get(net.b, a, "js/mstweb.js").status, 200);
    EXPECT_EQ(web_get(net.b, a, "img/blank.gif").status, 200);
    // One answer for different reasons: a name in the wrong case, a dot file, dot-dot written
    // plainly or percent-encoded, an encoded slash, the planted link, the html and parameter
    // directories, an absent file and an encoded NUL byte. The plain dot-dot case would resolve to
    // a stylesheet that is served under its direct path, so resolving it quietly would show up
    // here as 200.
    const std::vector<std::pair<std::string, int>> statuses = {
        {"img/BLANK.GIF", 404},
        {"css/.hidden.css", 404},
        {"x/../css/mstweb.css", 404},
        {"css/%2e%2e/parameter/a.css", 404},
        {"css/%2e%2e%2fparameter.css", 404},
        {"css%2fmstweb.css", 404},
        {"css/out.css", 404},
        {"html/mstweb.html", 404},
        {"parameter/parameter.xml", 404},
        {"css/missing.css", 404},
        {"css/a%00.css", 404},
    };
    for (const auto &[path, status] : statuses) {
        EXPECT_EQ(web_get(net.b, a, path).status, status) << path;
    }
    // The same path answers 200 when asked plainly, so these three statuses come from the header
    // or the method alone.
    EXPECT_EQ(web_get(net.b, a, "css/mstweb.css", "-H 'Range: bytes=0-1'").status, 406);
    EXPECT_EQ(web_get(net.b, a, "css/mstweb.css", "-H 'If-None-Match: x'").status, 412);
    EXPECT_EQ(web_get(net.b, a, "css/mstweb.css", "-X PUT").status, 501);
    // The content type comes from a file named after the extension in the mimetype directory. The
    // script was already fetched once above; that the type still changes to the general one shows
    // that the lookup is made again for a later request, not remembered.
    ASSERT_EQ(unlink(d.conf().file("veltrano_www/mimetype/.js").c_str()), 0);
    const std::string js = headers_of(net.b, url(a, kServerPort, "/dms/web/js/mstweb.js"), "");
    EXPECT_TRUE(has(js, "Content-Type: application/octet-stream")) << js;
    const answer posted = web_get(net.b, a, "css/mstweb.css", "-X POST -d x=1");
    EXPECT_EQ(posted.status, 200);
    EXPECT_TRUE(posted.body.empty()) << posted.body;
    // With -I curl writes the headers where the body would otherwise go, so the captured text need
    // not be empty. What must not appear in it is mstweb_header, a piece of the stylesheet's
    // content.
    const answer head = web_get(net.b, a, "css/mstweb.css", "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty() || !has(head.body, "mstweb_header")) << head.body;

    // The whole page, with or without a session.
    const answer whole = web_get(net.b, a, "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(has(whole.body, "js/mstweb.js")) << whole.body;

    // Free pass on a's own loopback, no session from b.
    const answer menu = get(net.a, "127.0.0.1", partial("mstweb_body", "get_menu"));
    EXPECT_EQ(element(menu.body, "session_id"), "free-pass") << menu.body;
    EXPECT_EQ(element(menu.body, "state"), "success");
    EXPECT_EQ(element(menu.body, "csrf_token").size(), 32u) << menu.body;
    // The word free-pass in the reply is only a label. Sent back from b as a session id it opens
    // nothing, since the pass depends on where the request comes from.
    const answer none =
        get(net.b, a, partial("mstweb_body", "get_menu", {{"session_id", "free-pass"}}));
    EXPECT_EQ(element(none.body, "message_id"), "MSTWEB_NO_SESSION") << none.body;
    EXPECT_EQ(element(none.body, "body"), "invalid session");
    EXPECT_EQ(get(net.b, a, partial("mstweb_page_login", "other")).body, "");
    // Session ids are file names under var/veltrano/session, as the login test below shows. Joined
    // to that directory this id would lead to var/veltrano/login/password, so it has to be refused
    // like an unknown session.
    const answer sneaky =
        get(net.b, a, partial("mstweb_body", "get_menu", {{"session_id", "../login/password"}}));
    EXPECT_EQ(element(sneaky.body, "message_id"), "MSTWEB_NO_SESSION");

    // Bounds and odd bytes: refused before the controller, or answered well-formed.
    EXPECT_EQ(post(net.b, a, {{"content", "partial"}, {"x", std::string(70000, 'a')}}).status, 413);
    EXPECT_EQ(post(net.b, a, {{"controller", std::string(5000, 'a')}}).status, 400);
    // Written by hand because form would encode the percent signs again. The bytes FF and FE do
    // not occur in valid UTF-8, so the value is refused although the request is otherwise in
    // order.
    EXPECT_EQ(request(net.b, url(a, kServerPort, kWeb),
                      "-X POST --data-binary " + shell_quote("controller=%ff%fe&content=partial"))
                  .status,
              400);
    // The controller and action hold the characters that are special in XML text, attributes and
    // CDATA. Whatever the reply does with the names, it must still parse.
    const answer odd = get(net.b, a, partial("<&'\"", "]]>"));
    EXPECT_EQ(odd.status, 200);
    EXPECT_TRUE(xml_well_formed(net.b, odd.body)) << odd.body;
}

TEST(MediaserverdVeltrano, LoginSessionsPasswordAndServerName) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // An empty result means the GSSDP bindings are not available; the test then runs without the
    // browser and leaves out the announcement checks only.
    const std::string python = pu_testing::gi_python("GSSDP 1.6");
    web_daemon d(net.a);
    ASSERT_TRUE(d.ok());
    std::unique_ptr<netns_process> browser;
    if (!python.empty()) {
        // Started before the wait for the description, so that it is already listening while the
        // daemon comes up. The check after the renames needs the first announcement as well as a
        // later one.
        browser = std::make_unique<netns_process>(
            net.b, python + " " + source("../../upnp/tests/pupnp_ssdp_gssdp_browse.py") +
                       " pu0 urn:schemas-upnp-org:device:MediaServer:1 120");
    }
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string a = net.link.ip4_a;
    const std::string password_file = d.conf().file("var/veltrano/login/password");

    // Before any password, nobody logs in from b; a sets the first one by its free pass.
    const answer menu = post(net.a, "127.0.0.1", partial("mstweb_body", "get_menu"));
    const std::string free_token = element(menu.body, "csrf_token");
    ASSERT_EQ(free_token.size(), 32u) << menu.body;
    const answer unchecked = post(
        net.b, a, partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "x"}}));
    EXPECT_EQ(element(unchecked.body, "message_id"), "MSTWEB_NO_SESSION") << unchecked.body;
    // The free pass replaces the login but not the token: the same request is sent twice, first
    // without it and then with it. The file check in between shows that the refused one stored
    // nothing.
    const answer no_token =
        post(net.a, "127.0.0.1",
             partial("mstweb_page_password", "change_password",
                     {{"password_1", "Firstpass1"}, {"password_2", "Firstpass1"}}));
    EXPECT_EQ(element(no_token.body, "state"), "failure") << no_token.body;
    EXPECT_FALSE(pu_testing::file_exists(password_file));
    const answer first = post(net.a, "127.0.0.1",
                              partial("mstweb_page_password", "change_password",
                                      {{"password_1", "Firstpass1"},
                                       {"password_2", "Firstpass1"},
                                       {"csrf_token", free_token}}));
    EXPECT_EQ(element(first.body, "state"), "success") << first.body;
    const std::string stored = pu_testing::read_file(password_file);
    // Only the first 31 characters can be compared, because the salt and the hash after them
    // differ from run to run. They fix the variant, version 19, 19456 KiB of memory, two passes
    // and one lane.
    EXPECT_EQ(stored.compare(0, 31, "$argon2id$v=19$m=19456,t=2,p=1$"), 0) << stored;
    int status = -1;
    // A second implementation checks the string, so the store does not merely agree with itself.
    // verify raises an exception on a mismatch, which makes python3 exit with a non-zero status.
    // The line break at the end of the file is cut off first; if there is none, the whole text is
    // used.
    pu_testing::run_command(
        "/usr/bin/python3 -c 'import sys, argon2; argon2.PasswordHasher().verify(sys.argv[1], "
        "sys.argv[2])' " +
            shell_quote(stored.substr(0, stored.find('\n'))) + " Firstpass1",
        &status);
    EXPECT_EQ(status, 0) << "python3-argon2 verifies the stored string";

    // Login is POST only; a wrong password is refused, the right one gives a session.
    EXPECT_EQ(element(get(net.b, a,
                          partial("mstweb_page_login", "login",
                                  {{"mstweb_page_login_password", "Firstpass1"}}))
                          .body,
                      "message_id"),
              "MSTWEB_NO_SESSION");
    const answer wrong = post(
        net.b, a, partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "nope"}}));
    EXPECT_EQ(element(wrong.body, "state"), "failure") << wrong.body;
    EXPECT_TRUE(has(wrong.body, "The password is wrong.")) << wrong.body;
    const answer login =
        post(net.b, a,
             partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "Firstpass1"}}));
    const std::string session = element(login.body, "session_id");
    const std::string token = element(login.body, "csrf_token");
    // 36 characters is the text form of a UUID, in groups of 8, 4, 4, 4 and 12. Index 14 is the
    // first digit of the third group (8 + 1 + 4 + 1), where a random UUID carries its version, 4.
    ASSERT_EQ(session.size(), 36u) << login.body;
    EXPECT_EQ(session[14], '4');
    ASSERT_EQ(token.size(), 32u);
    const fields with = {{"session_id", session}, {"csrf_token", token}};

    // The server name: every change needs POST and the session's token.
    const answer page = post(net.b, a, partial("mstweb_page_name", "get_page_name", with));
    EXPECT_TRUE(has(page.body, "mediaserverd example")) << page.body;
    // The flag chooses POST or GET. In turn: no token, a wrong token of the right length, the
    // genuine token of another session (the free pass), and the right token sent by GET. The third
    // shows that a token belongs to its session; the fourth that the token does not make up for
    // the method.
    const std::vector<std::pair<bool, fields>> refused = {
        {true, {{"session_id", session}}},
        {true, {{"session_id", session}, {"csrf_token", std::string(32, '0')}}},
        {true, {{"session_id", session}, {"csrf_token", free_token}}},
        {false, with},
    };
    for (const auto &[by_post, f] : refused) {
        fields q = partial("mstweb_page_name", "change_name", f);
        q.push_back({"server_name", "Hijacked"});
        const answer r = by_post ? post(net.b, a, q) : get(net.b, a, q);
        EXPECT_EQ(element(r.body, "state"), "failure") << r.body;
    }
    // Asks the daemon itself after the four attempts, since a failure reply alone would not prove
    // that the name stayed as it was.
    EXPECT_FALSE(has(request(net.b, url(a, kServerPort, "/dms/desc.xml")).body, "Hijacked"));
    const std::string evil = "<img src=x onerror=alert(1)> & Co";
    fields rename = partial("mstweb_page_name", "change_name", with);
    rename.push_back({"server_name", evil});
    const answer renamed = post(net.b, a, rename);
    EXPECT_EQ(element(renamed.body, "state"), "success") << renamed.body;
    // element does not undo entities, so this compares the reply's text as sent, with the name
    // escaped once. The daemon's description just below must carry it the same way.
    EXPECT_EQ(element(renamed.body, "new_server_name"),
              "&lt;img src=x onerror=alert(1)&gt; &amp; Co");
    const answer desc = request(net.b, url(a, kServerPort, "/dms/desc.xml"));
    EXPECT_TRUE(
        has(desc.body, "<friendlyName>&lt;img src=x onerror=alert(1)&gt; &amp; Co</friendlyName>"))
        << desc.body;
    const answer shown = post(net.b, a, partial("mstweb_page_name", "get_page_name", with));
    // The name passes through two layers here: its less-than sign becomes an entity for the HTML
    // of the page, and the ampersand of that entity is escaped again for the XML reply around it.
    // With only one layer the browser would read the name as markup, which is what the next check
    // rules out.
    EXPECT_TRUE(has(shown.body, "&amp;lt;img src=x")) << "escaped in the page and in the reply";
    EXPECT_FALSE(has(shown.body, "&lt;img src")) << shown.body;
    fields too_long = partial("mstweb_page_name", "change_name", with);
    too_long.push_back({"server_name", std::string(65, 'n')});
    EXPECT_EQ(element(post(net.b, a, too_long).body, "state"), "failure");
    fields plain = partial("mstweb_page_name", "change_name", with);
    plain.push_back({"server_name", "Living Room NAS"});
    EXPECT_EQ(element(post(net.b, a, plain).body, "new_server_name"), "Living Room NAS");
    if (browser) {
        // Announcements arrive in their own time, so the output is polled for up to 50 rounds
        // until two available events are in it: the first start and at least one after a rename.
        // The opening quote in the search text keeps the unavailable events from being counted.
        for (int i = 0; i < 50; ++i) {
            const std::string seen = browser->output();
            size_t count = 0;
            for (size_t at = 0; (at = seen.find("\"available\"", at)) != std::string::npos; ++at) {
                ++count;
            }
            if (count >= 2) break;
            browser->wait(100);
        }
        const std::string seen = browser->output();
        EXPECT_TRUE(has(seen, "\"event\": \"unavailable\"")) << seen;
        // The first and last positions differ only if the event occurs at least twice. With no
        // event both searches return npos, which are equal, so that fails as well.
        EXPECT_NE(seen.find("\"available\""), seen.rfind("\"available\"")) << seen;
    }

    // The password page needs the current password once one is stored.
    fields change = partial("mstweb_page_password", "change_password", with);
    change.push_back({"password_1", "Secondpass2"});
    change.push_back({"password_2", "Secondpass2"});
    fields wrong_current = change;
    wrong_current.push_back({"current_password", "Wrongpass9"});
    EXPECT_EQ(element(post(net.b, a, wrong_current).body, "state"), "failure");
    fields right_current = change;
    right_current.push_back({"current_password", "Firstpass1"});
    EXPECT_EQ(element(post(net.b, a, right_current).body, "state"), "success");

    // Sessions end 3600 seconds after the login, and at logout.
    const std::string session_file = d.conf().file("var/veltrano/session/" + session);
    pu_testing::run_command("touch -d '-3540 seconds' " + shell_quote(session_file));
    EXPECT_EQ(element(post(net.b, a, partial("mstweb_body", "get_menu", with)).body, "state"),
              "success");
    pu_testing::run_command("touch -d '-3601 seconds' " + shell_quote(session_file));
    EXPECT_EQ(element(post(net.b, a, partial("mstweb_body", "get_menu", with)).body, "message_id"),
              "MSTWEB_NO_SESSION");
    const answer again = post(
        net.b, a,
        partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "Secondpass2"}}));
    // Holds the session id but no token: unlike the changes above, the logout is accepted without
    // one. That the same id then gets MSTWEB_NO_SESSION shows that the session ended on the server
    // and not just in the page.
    const fields again_with = {{"session_id", element(again.body, "session_id")}};
    fields logout = partial("mstweb_page_login", "get_page_login", again_with);
    logout.push_back({"lose_session", "no"});
    EXPECT_EQ(element(post(net.b, a, logout).body, "state"), "success");
    EXPECT_EQ(
        element(post(net.b, a, partial("mstweb_body", "get_menu", again_with)).body, "message_id"),
        "MSTWEB_NO_SESSION");

    // A legacy digest logs in once and is rewritten as argon2id.
    pu_testing::run_command("printf %s Legacypass3 | sha1sum | xxd -r -p > " +
                            shell_quote(password_file));
    ASSERT_EQ(pu_testing::read_file(password_file).size(), 20u);
    const answer legacy = post(
        net.b, a,
        partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "Legacypass3"}}));
    EXPECT_EQ(element(legacy.body, "state"), "success") << legacy.body;
    // A successful login is the one moment when the plain password is at hand to be hashed anew,
    // so the file must have changed its form right after it.
    EXPECT_EQ(pu_testing::read_file(password_file).compare(0, 10, "$argon2id$"), 0);

    // The sixth wrong login waits: even the right password is not checked at once. The wait
    // is one second, so the refusal is only certain when the right login's answer came within
    // a second of sending the fifth wrong one (not always so on a slow or emulated machine).
    std::chrono::steady_clock::time_point fifth_sent;
    for (int i = 0; i < 5; ++i) {
        // Overwritten on each pass, so after the loop it holds the time just before the fifth
        // wrong login was sent. Taking it before the request makes the interval measured below too
        // long rather than too short, and the check below is then made only when the wait was
        // surely still running.
        fifth_sent = std::chrono::steady_clock::now();
        post(net.b, a,
             partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "bad"}}));
    }
    const fields right =
        partial("mstweb_page_login", "login", {{"mstweb_page_login_password", "Legacypass3"}});
    const std::string at_once = element(post(net.b, a, right).body, "state");
    if (std::chrono::steady_clock::now() - fifth_sent < std::chrono::milliseconds(1000)) {
        EXPECT_EQ(at_once, "failure");
    }
    // 1.1 seconds outlasts the wait of one second, so the right password must be accepted now,
    // whether the attempt before it was refused or, on a slow machine, already let in.
    usleep(1100 * 1000);
    EXPECT_EQ(element(post(net.b, a, right).body, "state"), "success");

    // No password, session id or token reaches the log.
    EXPECT_EQ(d.process().stop(), 0);
    const std::string log = d.process().output();
    // The log must hold something recognisable first; with an empty one the checks for absent
    // secrets would all pass and prove nothing.
    EXPECT_TRUE(has(log, "## ")) << log;
    // Covers accepted passwords, one that was refused, the session id and both tokens, since a log
    // line about a failed attempt could give a secret away as easily as one about a success.
    for (const std::string &secret :
         {std::string("Firstpass1"), std::string("Secondpass2"), std::string("Legacypass3"),
          std::string("Wrongpass9"), session, token, free_token}) {
        EXPECT_FALSE(has(log, secret)) << secret;
    }
}

// Sets the web password through the box's free pass; true on success.
bool set_password(const netns &host, const std::string &password) {
    // Two requests, because the change needs the token from the menu's reply. host must be the
    // daemon's own namespace, as the free pass holds on its loopback. No current password is sent,
    // so this suits a daemon that has none stored yet.
    const answer menu = post(host, "127.0.0.1", partial("mstweb_body", "get_menu"));
    const answer r = post(host, "127.0.0.1",
                          partial("mstweb_page_password", "change_password",
                                  {{"password_1", password},
                                   {"password_2", password},
                                   {"csrf_token", element(menu.body, "csrf_token")}}));
    return element(r.body, "state") == "success";
}

TEST(MediaserverdVeltrano, JapanesePagesAreWellFormed) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    web_daemon d(net.a);
    ASSERT_TRUE(d.ok());
    // The constructor has already started a daemon in English by now, so the language is changed
    // in its configuration copy and a second daemon is started on that copy. The first must be
    // stopped before that, as both use the same port.
    ASSERT_TRUE(d.conf().edit("settings/veltrano_language.conf", "LANGUAGE=en", "LANGUAGE=ja"));
    d.process().stop();
    netns_process daemon(net.a, command(d.conf(), "PU_LOG_LEVEL=4"));
    // The wait watches the second daemon; d.process() has ended, and d stays only to keep the
    // configuration copy in being.
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &daemon)) << daemon.output();
    for (const char *action :
         {"get_menu", "get_page_setting", "get_page_password", "get_page_name"}) {
        const answer r = post(net.a, "127.0.0.1", partial("mstweb_body", action));
        EXPECT_EQ(element(r.body, "state"), "success") << action << r.body;
        EXPECT_TRUE(xml_well_formed(net.a, r.body)) << action << r.body;
    }
    // Sent from b without a session, since this is the page that someone sees whose session has
    // ended. lose_session set to yes is what brings the notice checked last.
    fields login = partial("mstweb_page_login", "get_page_login", {{"lose_session", "yes"}});
    const answer page = post(net.b, net.link.ip4_a, login);
    EXPECT_TRUE(xml_well_formed(net.b, page.body)) << page.body;
    EXPECT_TRUE(has(page.body, "\xe3\x83\xad\xe3\x82\xb0\xe3\x82\xa4\xe3\x83\xb3"))
        << "the Japanese login title: " << page.body;
    EXPECT_TRUE(has(page.body, "\xe3\x82\xbb\xe3\x83\x83\xe3\x82\xb7\xe3\x83\xa7\xe3\x83\xb3"))
        << "the lost-session notice";
}

TEST(MediaserverdVeltrano, BrowserLogsInRenamesAndLogsOut) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    int status = -1;
    // The probe comes before the namespaces and the daemon are set up, so a machine without the
    // browser skips the test at little cost. status starts at -1 and is reused for the browser run
    // further down.
    pu_testing::run_command(
        "test -x /usr/bin/chromium && test -x /usr/bin/chromedriver && "
        "/usr/bin/python3 -c 'import selenium' 2>/dev/null",
        &status);
    if (status != 0) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is missing";
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    web_daemon d(net.a);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    ASSERT_TRUE(set_password(net.a, "Browserpass1"));
    const std::string evil = "<img src=x onerror=alert(1)>";
    const std::string shots = std::string(PU_TEST_BINARY_DIR) + "/veltrano_browser";
    // The script gets the page's URL, the password, the new name and the folder for screenshots as
    // arguments. Its error output is merged in so that a failed assertion shows the Python
    // traceback, and timeout ends a browser that hangs after 180 seconds.
    const std::string out = net.b.run(
        "timeout 180 /usr/bin/python3 " + shell_quote(source("mediaserverd_veltrano_browser.py")) +
            " " + shell_quote(url(net.link.ip4_a, kServerPort, kWeb)) + " Browserpass1 " +
            shell_quote(evil) + " " + shell_quote(shots) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    // The script reports what the browser showed: the name appears as literal text, brackets
    // included, while no alert opened and no element was injected. The three values belong
    // together, since a name that had vanished would also give zero alerts.
    EXPECT_TRUE(has(out, "\"renamed\": \"<img src=x onerror=alert(1)>\"")) << out;
    EXPECT_TRUE(has(out, "\"alerts\": 0")) << out;
    EXPECT_TRUE(has(out, "\"injected\": 0")) << out;
    EXPECT_TRUE(has(out, "\"logged_out\": true")) << out;
    EXPECT_TRUE(pu_testing::file_exists(shots + "/4_renamed.png"));
    // Looks past the browser to the daemon: its description carries the new name, escaped once for
    // XML.
    const answer desc = request(net.b, url(net.link.ip4_a, kServerPort, "/dms/desc.xml"));
    EXPECT_TRUE(has(desc.body, "<friendlyName>&lt;img src=x onerror=alert(1)&gt;</friendlyName>"))
        << desc.body;
}

// A session from b: the password set through a's free pass, then a login from b.
fields login_from_b(const netns_pair &net, const std::string &password) {
    // An empty list means that the password could not be set. If only the login fails, the list
    // still has its two entries, with empty values. The session id comes first, and the shared
    // folders test reads it by that position.
    if (!set_password(net.a, password)) return {};
    const answer login =
        post(net.b, net.link.ip4_a,
             partial("mstweb_page_login", "login", {{"mstweb_page_login_password", password}}));
    return {{"session_id", element(login.body, "session_id")},
            {"csrf_token", element(login.body, "csrf_token")}};
}

// Puts the session's fields after those of the request. An empty session adds nothing, so the
// request then goes out without one and is refused by the server.
fields with(const fields &session, fields more) {
    more.insert(more.end(), session.begin(), session.end());
    return more;
}

// The text of every list_item of an html_list, joined (the page's HTML).
std::string list_html(const std::string &xml) {
    std::string out;
    // The pieces stay XML-escaped and are joined without a separator; html_texts undoes the
    // escaping later. The 11 below is the length of the opening list_item tag. An item without a
    // closing tag ends the search, and what was collected up to there is returned.
    const std::string list = element(xml, "html_list");
    for (size_t at = list.find("<list_item>"); at != std::string::npos;
         at = list.find("<list_item>", at + 1)) {
        const size_t end = list.find("</list_item>", at);
        if (end == std::string::npos) break;
        out += list.substr(at + 11, end - at - 11);
    }
    return out;
}

// Python's html.parser reads the XML-escaped pieces; prints the text of the cells with class
// (or the values of the inputs with name) so that a test sees what a browser shows.
std::string html_texts(const netns &ns, const std::string &escaped, const std::string &what) {
    // Two layers are undone: html.unescape removes the XML escaping of the reply, and the parser
    // then resolves the entities of the HTML itself. Collecting starts at an element with the
    // class and ends at the next closing td. Start tags met on the way are printed as pieces of
    // their own, so a name whose bold tag were real would give two pieces with a bar between them,
    // while an escaped name gives a single piece including its closing tag.
    const std::string script =
        "import html, html.parser, sys\n"
        "text = html.unescape(sys.stdin.read())\n"
        "class P(html.parser.HTMLParser):\n"
        "    def __init__(self):\n"
        "        super().__init__(); self.take = False; self.out = []\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        a = dict(attrs)\n"
        "        if a.get('class') == sys.argv[1]: self.take = True\n"
        "        if tag == 'input' and a.get('name') == sys.argv[1]: "
        "self.out.append(a.get('value'))\n"
        "        if self.take and tag != 'td': self.out.append('<' + tag + '>')\n"
        "    def handle_endtag(self, tag):\n"
        "        if tag == 'td': self.take = False\n"
        "    def handle_data(self, data):\n"
        "        if self.take: self.out.append(data)\n"
        "p = P(); p.feed(text); p.close(); print('|'.join(p.out))\n";
    // The script and the text are quoted separately: the text goes in through standard input and
    // what becomes sys.argv[1]. The result ends in the line break of print, which callers remove
    // with trim.
    return ns.run("printf %s " + shell_quote(escaped) + " | /usr/bin/python3 -c " +
                  shell_quote(script) + " " + shell_quote(what));
}

answer cds_soap(const netns &ns, const std::string &action, const std::string &arguments) {
    // A second way into the daemon, beside the pages: the tests use it to prepare shares and to
    // see what a page really changed. It goes to the loopback, so ns must be the daemon's
    // namespace. arguments is XML put together by the caller, tags included.
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments);
}

// Removes line ends at the back only; spaces and leading characters stay. It serves the output of
// cat and of Python's print.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Empty text gives no pieces at all, but empty pieces inside or at the end are kept: "a,,b" gives
// a, an empty string and b, and "a," gives a and an empty string. Keeping them matters because two
// such lists are matched by position, and a dropped piece would shift all that follow.
std::vector<std::string> split_csv(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        const size_t comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// The (extension, MIME type) pairs of a file-type list reply, sorted.
std::vector<std::string> pairs(const std::string &reply) {
    // The reply holds two lists of which the entries at the same position belong together: mp3,avi
    // with audio/mpeg,video/avi becomes avi=video/avi and mp3=audio/mpeg. If one list is longer,
    // its surplus is ignored. Sorting lets two replies be compared whatever order the daemon gave.
    const auto exts = split_csv(element(reply, "FileExtensionList"));
    const auto types = split_csv(element(reply, "MimeTypeList"));
    std::vector<std::string> out;
    for (size_t i = 0; i < exts.size() && i < types.size(); ++i)
        out.push_back(exts[i] + "=" + types[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// The pairs in the default file's order: by extension, an extension's types in the daemon's.
std::vector<std::string> pairs_by_extension(const std::string &reply) {
    const auto exts = split_csv(element(reply, "FileExtensionList"));
    const auto types = split_csv(element(reply, "MimeTypeList"));
    std::vector<std::pair<std::string, std::string>> both;
    for (size_t i = 0; i < exts.size() && i < types.size(); ++i)
        both.emplace_back(exts[i], types[i]);
    // Compares the extension only, and the sort has to be stable: an extension with several types
    // keeps them in the daemon's order, which is the order expected in the saved file. Sorting
    // whole pairs, as pairs does, would put the types in order too.
    std::stable_sort(both.begin(), both.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (const auto &p : both) out.push_back(p.first + "=" + p.second);
    return out;
}

TEST(MediaserverdVeltrano, SharedFoldersPage) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // The row check below compares the whole list exactly, so the two folders shared here have to
    // be the only ones.
    web_daemon d(net.a, [](const conf_copy &c) { return c.share_nothing(); });
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string a = net.link.ip4_a;
    // The daemon lists folders with their trailing separator, which the page sends back.
    const std::string one = d.conf().file("media_b/"), two = d.conf().file("media_a/");
    const std::string other = d.conf().file("media_c/");
    for (const std::string &dir : {one, two, other}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(cds_soap(net.a, "X_ShareFolder", "<Path>" + one + "</Path>").status, 200);
    ASSERT_EQ(cds_soap(net.a, "X_ShareFolder", "<Path>" + two + "</Path>").status, 200);
    const fields session = login_from_b(net, "Sharepass1");
    // Guards the session[0] access against the empty list of a failed setup, and 36 characters
    // show that the login gave a real session id.
    ASSERT_EQ(element(session.empty() ? "" : "<s>" + session[0].second + "</s>", "s").size(), 36u);

    const answer page =
        post(net.b, a, with(session, partial("mstweb_page_share", "get_page_share")));
    EXPECT_EQ(element(page.body, "state"), "success") << page.body;
    EXPECT_TRUE(has(page.body, "SHARE_LOADING")) << page.body;
    EXPECT_TRUE(xml_well_formed(net.b, page.body)) << page.body;

    // Sorted by bytes, rows numbered from 000; the rows' values are the paths.
    const answer list =
        post(net.b, a, with(session, partial("mstweb_page_share", "get_share_list")));
    EXPECT_EQ(element(list.body, "state"), "success") << list.body;
    EXPECT_TRUE(xml_well_formed(net.b, list.body)) << list.body;
    const std::string rows = list_html(list.body);
    // two is media_a and therefore comes first, in row 000; one follows in row 001.
    EXPECT_EQ(trim(html_texts(net.b, rows, "share_se")), two + "|" + one) << rows;
    EXPECT_LT(rows.find("share_tr_000"), rows.find(one)) << rows;
    EXPECT_TRUE(has(rows, "share_se_001")) << rows;

    // Changes need POST and the token.
    const answer by_get = get(
        net.b, a,
        with(session, partial("mstweb_page_share", "unregister_share_list", {{"share_se", one}})));
    EXPECT_EQ(element(by_get.body, "state"), "failure") << by_get.body;

    // Repair of a folder that is not shared is refused and named; the shared one is rescanned.
    const answer repair = post(net.b, a,
                               with(session, partial("mstweb_page_share", "repair_database",
                                                     {{"share_se", two}, {"share_se", other}})));
    EXPECT_EQ(element(repair.body, "state"), "failure") << repair.body;
    EXPECT_TRUE(has(element(repair.body, "html"), other)) << repair.body;
    EXPECT_FALSE(has(element(repair.body, "html"), two)) << repair.body;
    const std::string shared = cds_soap(net.a, "X_GetSharedFolderList", "").body;
    EXPECT_TRUE(has(shared, two)) << shared;
    EXPECT_FALSE(has(shared, other)) << shared;
    const answer repaired =
        post(net.b, a,
             with(session, partial("mstweb_page_share", "repair_database", {{"share_se", two}})));
    EXPECT_EQ(element(repaired.body, "state"), "success") << repaired.body;
    EXPECT_TRUE(has(cds_soap(net.a, "X_GetSharedFolderList", "").body, two));

    // Removal; none selected is a success too.
    const answer removed = post(
        net.b, a,
        with(session, partial("mstweb_page_share", "unregister_share_list", {{"share_se", one}})));
    EXPECT_EQ(element(removed.body, "state"), "success") << removed.body;
    EXPECT_FALSE(has(cds_soap(net.a, "X_GetSharedFolderList", "").body, one));
    const answer none =
        post(net.b, a, with(session, partial("mstweb_page_share", "unregister_share_list")));
    EXPECT_EQ(element(none.body, "state"), "success") << none.body;
    // The session is valid, so it is the unknown action itself that is answered with 500.
    EXPECT_EQ(post(net.b, a, with(session, partial("mstweb_page_share", "other"))).status, 500);
}

TEST(MediaserverdVeltrano, FileTypesPageAndDefaultFile) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    web_daemon d(net.a);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string a = net.link.ip4_a;
    const std::string default_file = d.conf().file("var/veltrano/default_filetype.list");
    const fields session = login_from_b(net, "Typepass1");

    // The first request saved the daemon's list, byte for byte in the file's form.
    const std::string saved = pu_testing::read_file(default_file);
    const answer listed = cds_soap(net.a, "X_GetSharedFileTypeList", "");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // The expected file is built from the daemon's reply, down to tabs and line breaks. The
    // spelling extention is that of the file and of the form fields alike; correcting it on one
    // side only would break the match.
    std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<default_filetype_list>\n";
    for (const std::string &pair : pairs_by_extension(listed.body)) {
        // Splits at the first equals sign, since a MIME type may contain one itself, as in
        // charset=utf-8.
        const size_t eq = pair.find('=');
        expected += "\t<filetype>\n\t\t<extention>" + pair.substr(0, eq) +
                    "</extention>\n\t\t<mimetype>" + pair.substr(eq + 1) +
                    "</mimetype>\n\t</filetype>\n";
    }
    expected += "</default_filetype_list>\n";
    EXPECT_EQ(saved, expected);
    int status = -1;
    pu_testing::run_command("xmllint --noout " + shell_quote(default_file), &status);
    EXPECT_EQ(status, 0) << saved;

    const answer page =
        post(net.b, a, with(session, partial("mstweb_page_mimetype", "get_page_mimetype")));
    EXPECT_EQ(element(page.body, "state"), "success") << page.body;
    EXPECT_TRUE(has(page.body, "MIMETYPE_FAILED_REGISTER_INVALID_EXTENSION")) << page.body;

    auto act = [&](const std::string &action, fields more) {
        return post(net.b, a, with(session, partial("mstweb_page_mimetype", action, more)));
    };
    // Asks the daemon anew on each call, so it always shows the state after the latest change.
    auto types = [&]() { return cds_soap(net.a, "X_GetSharedFileTypeList", "").body; };

    // Register: the checks, then the existence test.
    struct reg_case {
        std::string extension, mimetype, message;
    };
    // Apart from the last row, one half of each pair is valid, so the message shows which half was
    // refused. A comma has to be kept out because the daemon lists extensions and types separated
    // by commas, where z,z would read as two entries. The last row is valid in both halves and
    // fails only because mp3 is already there, which the checks before it must not hide.
    for (const reg_case &c : std::vector<reg_case>{
             {".zz", "video/zz", "The extension is not valid."},
             {"z/z", "video/zz", "The extension is not valid."},
             {"z*z", "video/zz", "The extension is not valid."},
             {"", "video/zz", "The extension is not valid."},
             {"z,z", "video/zz", "The extension is not valid."},
             {"z\rz", "video/zz", "The extension is not valid."},
             {"zz", "video", "The MIME type is not valid."},
             {"zz", "/zz", "The MIME type is not valid."},
             {"zz", "video/zz/x", "The MIME type is not valid."},
             {"zz", "vi;deo/zz", "The MIME type is not valid."},
             {"zz", "video/a,b", "The MIME type is not valid."},
             {"zz", "video/a\rb", "The MIME type is not valid."},
             {"mp3", "audio/mpeg", "The extension is already listed."},
         }) {
        const answer r = act("register", {{"extention", c.extension}, {"mimetype", c.mimetype}});
        EXPECT_EQ(element(r.body, "state"), "failure") << c.extension << " " << c.mimetype;
        EXPECT_EQ(element(r.body, "html"), c.message) << r.body;
    }
    EXPECT_FALSE(has(types(), "zz"));
    // The other side of the rules: a semicolon is accepted after the slash, where parameters
    // stand, though vi;deo was refused before it, and the part after the slash may be empty.
    for (const reg_case &c :
         std::vector<reg_case>{{"zz", "text/plain; charset=utf-8", ""}, {"xx", "video/", ""}}) {
        const answer r = act("register", {{"extention", c.extension}, {"mimetype", c.mimetype}});
        EXPECT_EQ(element(r.body, "state"), "success") << c.extension << r.body;
    }
    EXPECT_TRUE(has(types(), "text/plain; charset=utf-8")) << types();

    // The list, sorted by extension with its type.
    const answer list = act("get_mimetype_list", {});
    const std::string rows = list_html(list.body);
    const std::string exts = trim(html_texts(net.b, rows, "mime_se"));
    // The bar is the separator put in by html_texts; with it the search matches the end of an
    // extension and not just the start of a longer one. zz was registered too and sorts after xx,
    // so xx has a bar behind it.
    EXPECT_LT(exts.find("mp3|"), exts.find("xx|")) << exts;
    EXPECT_TRUE(has(rows, "mime_tr_000")) << rows;

    // Edit: to a taken extension refused; to a new one renames; same one changes the type.
    EXPECT_EQ(element(act("edit",
                          {{"prev_extention", "zz"}, {"extention", "mp3"}, {"mimetype", "audio/x"}})
                          .body,
                      "state"),
              "failure");
    const answer renamed =
        act("edit", {{"prev_extention", "zz"}, {"extention", "yy"}, {"mimetype", "video/yy"}});
    EXPECT_EQ(element(renamed.body, "state"), "success") << renamed.body;
    EXPECT_EQ(element(renamed.body, "extention"), "yy") << renamed.body;
    // The extension is already listed, but by the very entry being edited, so the test for a taken
    // one must not refuse it. The old type has to be gone afterwards: an edit replaces, it does
    // not add.
    const answer retyped =
        act("edit", {{"prev_extention", "yy"}, {"extention", "yy"}, {"mimetype", "video/y2"}});
    EXPECT_EQ(element(retyped.body, "state"), "success") << retyped.body;
    EXPECT_TRUE(has(types(), "video/y2"));
    EXPECT_FALSE(has(types(), "video/yy"));
    EXPECT_EQ(element(act("edit", {{"extention", "yy"}, {"mimetype", "video/y"}}).body, "state"),
              "failure");

    // Unregister, then reset restores the saved list exactly.
    EXPECT_EQ(element(act("unregister", {{"mime_se", "yy"}, {"mime_se", "mp3"}}).body, "state"),
              "success");
    // With a comma put at both ends, the search finds mp3 as a whole entry even at the start or
    // end of the list, and does not match a longer extension that contains it.
    EXPECT_FALSE(has("," + element(types(), "FileExtensionList") + ",", ",mp3,")) << types();
    // At this point mp3 is missing and xx is still registered, so the reset has to both add and
    // remove. The comparison uses sorted pairs, as the daemon may list them in another order
    // afterwards.
    const answer reset = act("reset", {});
    EXPECT_EQ(element(reset.body, "state"), "success") << reset.body;
    EXPECT_EQ(pairs(types()), pairs(listed.body));
    EXPECT_EQ(pu_testing::read_file(default_file), saved) << "never rewritten";

    // Without the file reset fails; the next request writes it again.
    ASSERT_EQ(unlink(default_file.c_str()), 0);
    // A directory takes the file's place because a missing file alone would not do: the request
    // for the reset could write it again first. A directory can neither be read as the list nor be
    // written over. It is removed before the last request, which then saves the file again with
    // the same bytes, the daemon's list having been reset.
    ASSERT_EQ(mkdir(default_file.c_str(), 0755), 0);
    EXPECT_EQ(element(act("reset", {}).body, "state"), "failure");
    const answer still = act("get_mimetype_list", {});
    EXPECT_EQ(element(still.body, "state"), "success") << "a missing file fails no other request";
    ASSERT_EQ(rmdir(default_file.c_str()), 0);
    act("get_mimetype_list", {});
    EXPECT_EQ(pu_testing::read_file(default_file), saved);
}

TEST(MediaserverdVeltrano, ClientAccessPage) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string mac_b = trim(net.b.run("cat /sys/class/net/pu0/address"));
    // Six pairs of hexadecimal digits and five colons make 17 characters. Checked early because
    // the address goes into the SQL text below.
    ASSERT_EQ(mac_b.size(), 17u);
    web_daemon d(net.a, [&](const conf_copy &c) {
        int status = -1;
        // Filled before the daemon starts. The checks below show that entries with a 1 at the end
        // appear in the allow list and those with a 2 in the deny list. The allowed ones are
        // inserted as 03, 01, 02, so that the order by MAC address differs from the order of
        // insertion, and the first has markup for a name. b is on the deny list, yet its requests
        // to the pages are answered.
        pu_testing::run_command(
            "sqlite3 " + shell_quote(c.file("var/access_control.db.bak")) +
                " \"INSERT INTO entry VALUES ('00:00:00:00:00:03', '<b>x</b>', '', 1),"
                "('00:00:00:00:00:01', 'one', '', 1), ('00:00:00:00:00:02', 'two', '', 1),"
                "('" +
                mac_b +
                "', 'b', '', 2), ('00:00:00:00:00:05', 'five', '', 2),"
                "('00:00:00:00:00:06', 'six', '', 2), ('00:00:00:00:00:07', 'seven', '', 2)\"",
            &status);
        return status == 0 &&
               c.edit("dms/description.xml",
                      "<pemra:X_url>/dms/web/</pemra:X_url>\n        <pemra:X_paramList>",
                      "<pemra:X_url>/dms/web/</pemra:X_url>\n        <pemra:X_paramList>"
                      "<pemra:X_param><pemra:X_name>max_num_of_allowed_clients</pemra:X_name>"
                      "<pemra:X_value>5</pemra:X_value></pemra:X_param>");
    });
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string a = net.link.ip4_a;
    // b's requests (the description above, the login below) leave its entry in a's ARP table.
    const fields session = login_from_b(net, "Accesspass1");
    auto act = [&](const std::string &action, fields more) {
        return post(net.b, a, with(session, partial("mstweb_page_security", action, more)));
    };
    // Asks the access control service directly on the daemon's loopback, so that a change is
    // confirmed by the service and not by the page that made it.
    auto acs = [&](const std::string &action) {
        return soap(net.a, url("127.0.0.1", kServerPort, "/dms/x_access_control/control"),
                    "urn:schemas-harlok-com:service:X_AccessControl:1", action, "")
            .body;
    };

    const answer page = act("get_page_security", {});
    EXPECT_EQ(element(page.body, "state"), "success") << page.body;
    EXPECT_TRUE(xml_well_formed(net.b, page.body)) << page.body;
    EXPECT_TRUE(has(list_html(page.body), "sec_show_dialog")) << page.body;

    // Both lists by MAC; b's row carries b's address from the ARP table; names stay text.
    const answer allow = act("get_allow_list", {});
    const std::string allow_rows = list_html(allow.body);
    EXPECT_EQ(trim(html_texts(net.b, allow_rows, "sec_host")), "one|two|<b>x</b>") << allow_rows;
    EXPECT_FALSE(has(allow_rows, "&lt;b>")) << allow_rows;
    const answer deny = act("get_deny_list", {});
    const std::string deny_rows = list_html(deny.body);
    // A row's value is the MAC address, a comma and the IP address. The requests below send values
    // of the same form, with nothing after the comma where there is no address.
    EXPECT_TRUE(has(trim(html_texts(net.b, deny_rows, "sec_d_se")), mac_b + "," + net.link.ip4_b))
        << deny_rows;
    EXPECT_TRUE(has(trim(html_texts(net.b, deny_rows, "sec_ip")), net.link.ip4_b)) << deny_rows;

    // The limit of 5: three allowed and three selected is over, two is not; a listed client
    // counts once.
    const answer over = act("to_allow", {{"sec_d_se", "00:00:00:00:00:05,"},
                                         {"sec_d_se", "00:00:00:00:00:06,"},
                                         {"sec_d_se", "00:00:00:00:00:07,"}});
    EXPECT_EQ(element(over.body, "state"), "failure") << over.body;
    EXPECT_TRUE(has(element(over.body, "html"), "at most 5")) << over.body;
    EXPECT_FALSE(has(acs("GetAllowList"), "00:00:00:00:00:05"));
    // 01 is already allowed and adds nothing, so 3 + 2 = 5 just fits. The value with an address
    // behind the comma is accepted like those without.
    const answer moved = act("to_allow", {{"sec_d_se", "00:00:00:00:00:05,10.0.0.9"},
                                          {"sec_a_se", "00:00:00:00:00:01,"},
                                          {"sec_d_se", "00:00:00:00:00:06,"}});
    EXPECT_EQ(element(moved.body, "state"), "success") << moved.body;
    EXPECT_TRUE(has(acs("GetAllowList"), "00:00:00:00:00:06"));
    const answer bad = act("to_deny", {{"sec_a_se", "not-a-mac,1.2.3.4"}});
    EXPECT_EQ(element(bad.body, "state"), "failure") << bad.body;
    EXPECT_EQ(element(act("to_deny", {{"sec_a_se", "00:00:00:00:00:06,"}}).body, "state"),
              "success");
    EXPECT_TRUE(has(element(acs("GetDenyList"), "MacList"), "00:00:00:00:00:06"));
    // remove takes an entry off the list altogether, while to_deny above moved one from the allow
    // list to the deny list.
    EXPECT_EQ(element(act("remove", {{"sec_d_se", "00:00:00:00:00:07,"}}).body, "state"),
              "success");
    EXPECT_FALSE(has(acs("GetDenyList"), "00:00:00:00:00:07"));

    // The default: "Allow" is not "allow".
    EXPECT_EQ(element(act("set_default", {{"default", "Allow"}}).body, "state"), "success");
    EXPECT_TRUE(has(acs("GetDefaultPermission"), ">deny<")) << acs("GetDefaultPermission");
    EXPECT_EQ(element(act("set_default", {{"default", "allow"}}).body, "state"), "success");
    EXPECT_TRUE(has(acs("GetDefaultPermission"), ">allow<"));
    const answer shown = act("get_default", {});
    // The quotes show as entities because element returns the text as it stands in the reply. The
    // checked attribute must stand right behind the value allow, which ties it to that choice and
    // not to the other.
    EXPECT_TRUE(has(element(shown.body, "html"), "value=&quot;allow&quot; checked=&apos;&apos;"))
        << shown.body;

    // The dialog setting: "true" or "false" only.
    EXPECT_EQ(element(act("set_security_dialog_visibility", {{"visibility", "x"}}).body, "state"),
              "failure");
    EXPECT_EQ(
        element(act("set_security_dialog_visibility", {{"visibility", "false"}}).body, "state"),
        "success");
    // The accepted value is looked up in the settings file of the configuration copy, which shows
    // that it was written to disk and is not just held in memory.
    EXPECT_TRUE(has(pu_testing::read_file(d.conf().file("settings/veltrano_view.conf")),
                    "SHOW_SECURITY_DIALOG=false"));
}

TEST(MediaserverdVeltrano, BrowserUsesSharesFileTypesAndClientAccess) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    int status = -1;
    pu_testing::run_command(
        "test -x /usr/bin/chromium && test -x /usr/bin/chromedriver && "
        "/usr/bin/python3 -c 'import selenium' 2>/dev/null",
        &status);
    if (status != 0) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium is missing";
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    // One allowed client with markup for a name, and no shares, so that the script's report can be
    // compared with a known starting state. Both are done before the daemon starts; a failed
    // sqlite3 makes ok() false.
    web_daemon d(net.a, [](const conf_copy &c) {
        int done = -1;
        pu_testing::run_command("sqlite3 " + shell_quote(c.file("var/access_control.db.bak")) +
                                    " \"INSERT INTO entry VALUES ('00:00:00:00:00:0a', "
                                    "'<b>x</b>', '', 1)\"",
                                &done);
        return done == 0 && c.share_nothing();
    });
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &d.process())) << d.process().output();
    const std::string folder = d.conf().file("media_x/");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(cds_soap(net.a, "X_ShareFolder", "<Path>" + folder + "</Path>").status, 200);
    ASSERT_TRUE(set_password(net.a, "Pagespass1"));
    const std::string shots = std::string(PU_TEST_BINARY_DIR) + "/veltrano_browser";
    const std::string out =
        net.b.run("timeout 180 /usr/bin/python3 " +
                      shell_quote(source("mediaserverd_veltrano_pages_browser.py")) + " " +
                      shell_quote(url(net.link.ip4_a, kServerPort, kWeb)) + " Pagespass1 " +
                      shell_quote(shots) + " 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << out;
    // The closing bracket is part of the match, so this folder has to be the only share shown. The
    // list of hosts in the next check is left open at the end for b.
    EXPECT_TRUE(has(out, "\"shares\": [\"" + folder + "\"]")) << out;
    EXPECT_TRUE(has(out, "\"hosts\": [\"<b>x</b>\"")) << out;  // b itself may follow
    EXPECT_TRUE(has(out, "\"injected\": 0")) << out;
    EXPECT_TRUE(has(out, "\"denied\": \"00:00:00:00:00:0a\"")) << out;
    EXPECT_TRUE(has(out, "\"alerts\": 0")) << out;
    EXPECT_TRUE(pu_testing::file_exists(shots + "/pages_3_security.png"));
    // What the pages did shows in the daemon.
    const std::string types = cds_soap(net.a, "X_GetSharedFileTypeList", "").body;
    EXPECT_TRUE(has(types, "video/qq")) << types;
    const std::string denied =
        soap(net.a, url("127.0.0.1", kServerPort, "/dms/x_access_control/control"),
             "urn:schemas-harlok-com:service:X_AccessControl:1", "GetDenyList", "")
            .body;
    EXPECT_TRUE(has(denied, "00:00:00:00:00:0a")) << denied;
}

}  // namespace
