// The controller (see the header).
//
// Decisions a reader would not guess:
// - The reply repeats controller and action; the request parser has already refused any field
//   that is not legal XML text, so the reply is well-formed whatever was sent.
// - A template value that comes from outside (the server name) is escaped before it goes into
//   the page, and the page is escaped again as the text of its html element; the browser
//   therefore gets the name as text, never as markup.
// - A refused change (no POST, no or a wrong CSRF token) answers the ordinary failure reply and
//   changes nothing; the refusal is logged with the peer.
#include "plugins/veltrano/mstweb_controller.h"

#include <string.h>

#include <string>

#include "plugins/veltrano/mstweb_controller_private.h"
#include "plugins/veltrano/mstweb_model_login.h"
#include "plugins/veltrano/mstweb_model_server_name.h"
#include "plugins/veltrano/mstweb_page_mimetype.h"
#include "plugins/veltrano/mstweb_page_security.h"
#include "plugins/veltrano/mstweb_page_share.h"
#include "plugins/veltrano/mstweb_util.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "mstweb";
// The value of the content field that asks for an XML reply. Any other value, or no such field,
// gets the whole page shell instead.
constexpr const char *kPartial = "partial";
// Body text for a request that names a controller and an action but has no valid session. A
// request lacking either name gets the no-session reply without a body element.
constexpr const char *kNoSessionBody = "invalid session";

// A growing byte buffer that frees itself.
struct buffer {
    // The array is plain C and needs its init and free calls. Copying is deleted because two
    // copies would free the same memory twice.
    pu_uchar_array a;
    buffer() { pu_uchar_array_init(&a); }
    ~buffer() { pu_array_free(&a); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    // The bytes as a C string; the NUL stays behind the counted bytes.
    const char *str() {
        // The NUL is appended and then taken off the count, so a later append overwrites it and a
        // length taken from the count does not include it. The returned pointer holds only until
        // the buffer grows or is destroyed, so fetch it again after an append.
        pu_uchar_array_cat0(&a);
        pu_uchar_array_remove0(&a);
        return pu_uchar_array_str(&a);
    }
};

// Takes an int because the static text tables in this module are int arrays; the cast back to the
// enum is done in this one place.
const char *text(int id) {
    return mstweb_util_text_get(static_cast<mstweb_text_id>(id));
}

// The session and password calls in this module all get this same directory. It can be null, which
// is why the log line in change_password tests it before printing.
const char *config_dir() {
    return mstweb_util_parameter_get(CONFIG_RESOURCE_DIR);
}

// A null on either side compares as different, even null with null. Callers can therefore pass
// request fields that may be absent without testing them first.
bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

}  // namespace

// A template with markers that are each replaced by the text of the same name.
pu_bool mstweb_controller_read_template(const char *name, const char *const *markers,
                                        const int *texts, uint32_t n,
                                        const char *const *extra_markers,
                                        const char *const *extra_values, uint32_t extra,
                                        pu_uchar_array *out) {
    const char *m[24];
    const char *v[24];
    // One of the 24 slots is kept for the closing null, so at most 23 pairs fit: 17 texts with 6
    // extra values pass, 18 with 6 are refused. Raise both array sizes and this limit together.
    if (n + extra >= 24) return false;
    for (uint32_t i = 0; i < n; ++i) {
        m[i] = markers[i];
        v[i] = text(texts[i]);
    }
    for (uint32_t i = 0; i < extra; ++i) {
        // Extra pairs follow the text pairs. The login page with 3 texts and 2 extras fills slots
        // 0 to 2 and then 3 and 4, and the closing null goes to slot 5.
        m[n + i] = extra_markers[i];
        v[n + i] = extra_values[i];
    }
    // The lists are handed on without a count, so a null pair has to mark their end.
    m[n + extra] = nullptr;
    v[n + extra] = nullptr;
    return mstweb_util_read_html(out, name, m, v);
}

// The html element of a page: the page escaped, or COMMON_FAILED when it could not be built.
pu_bool mstweb_controller_append_html(pu_uchar_array *body, pu_uchar_array *page, bool built) {
    // A template that failed still yields an html element, so the caller can send a regular reply
    // that reports the failure. The content of page is ignored in this case.
    if (!built) {
        return mstweb_util_append_node("html", text(COMMON_FAILED), nullptr, nullptr, true, body);
    }
    // The node function takes a C string, so the page is terminated first. This NUL stays in the
    // page's count, so the page must not be appended to or measured afterwards.
    return pu_uchar_array_cat0(page) &&
           mstweb_util_append_node("html", pu_uchar_array_str(page), nullptr, nullptr, true, body);
}

bool html_message(pu_uchar_array *body, const char *message) {
    return mstweb_util_append_node("html", message, nullptr, nullptr, true, body);
}

// POST and the session's CSRF token; logs a refusal.
pu_bool mstweb_controller_change_allowed(mstweb_controller *c) {
    // The method is tested before the session store is asked, so a request with the wrong method
    // costs no lookup and gets its own log line.
    if (!same(c->method, pu_http_method_post())) {
        pu_log_wv(kTag, "refused %s/%s from %s: not a POST", c->controller, c->action,
                  c->remote_host);
        return false;
    }
    buffer token;
    const char *given = mstweb_controller_get_query_value(c, "csrf_token");
    // The token is looked up by the session id of this request, so a token issued for another
    // session does not match. If the lookup fails, the comparison is skipped and the change
    // refused, so an empty buffer is never compared with what the client sent. Local clients with
    // the free pass go through the same test.
    if (!mstweb_model_session_get_csrf_token(config_dir(), c->session_id, &token.a) ||
        !mstweb_model_token_equal(token.str(), given)) {
        pu_log_wv(kTag, "refused %s/%s from %s: no valid csrf_token", c->controller, c->action,
                  c->remote_host);
        return false;
    }
    return true;
}

namespace {

bool read_template(const char *name, const char *const *markers, const int *texts, uint32_t n,
                   const char *const *extra_markers, const char *const *extra_values,
                   uint32_t extra, pu_uchar_array *out) {
    return mstweb_controller_read_template(name, markers, texts, n, extra_markers, extra_values,
                                           extra, out);
}

bool append_html(pu_uchar_array *body, pu_uchar_array *page, bool built) {
    return mstweb_controller_append_html(body, page, built);
}

bool change_allowed(mstweb_controller *c) {
    return mstweb_controller_change_allowed(c);
}

// ---- pages of this module ----

bool page_setting(mstweb_controller *c) {
    // Markers and texts are paired by position, and the count passed to read_template must equal
    // the length of both tables. Adding a marker means changing all three places.
    static const char *const markers[] = {"[[COMMON_LOADING_PAGE]]", "[[SETTING_TITLE_DATABASE]]",
                                          "[[SETTING_TITLE_NAME]]",  "[[SETTING_TITLE_MIMETYPE]]",
                                          "[[SETTING_TITLE_VIEW]]",  "[[SETTING_TITLE_PASSWORD]]"};
    static const int texts[] = {COMMON_LOADING_PAGE, SETTING_TITLE_DATABASE,
                                SETTING_TITLE_NAME,  SETTING_TITLE_MIMETYPE,
                                SETTING_TITLE_VIEW,  SETTING_TITLE_PASSWORD};
    buffer page, body;
    bool built = read_template("mstweb_page_setting.html.part", markers, texts, 6, nullptr, nullptr,
                               0, &page.a);
    if (!append_html(&body.a, &page.a, built)) return false;
    return mstweb_controller_make_result_reply(c, built, &body.a);
}

bool page_message(mstweb_controller *c) {
    // Unlike the buffers, this array does not free itself. There is no return before the free call
    // below, and a new early exit must not be added in between.
    pu_str_array names;
    pu_str_array_init(&names);
    buffer list, body;
    // The msg field may be repeated, and each occurrence asks for one text. No msg field at all is
    // not an error: the loop does not run and the reply is a success with an empty message_list.
    bool ok = mstweb_controller_get_query_values(c, "msg", &names);
    // Two flags are kept apart: ok turns false when something cannot be built and ends the request
    // as failed, while found turns false on an unknown name and still produces a reply.
    bool found = ok;
    ok = ok && pu_uchar_array_cats(&list.a, "<message_list>");
    for (uint32_t i = 0; ok && found && i < pu_array_count(&names.list); ++i) {
        const char *name = pu_str_array_get_pos(&names, i);
        mstweb_text_id id = mstweb_util_text_get_id(name);
        const char *t = id != MSTWEB_TEXT_NONE ? mstweb_util_text_get(id) : nullptr;
        if (t == nullptr) {
            // One unknown name discards the whole list. With two msg fields of which the second is
            // unknown, the first message is already in the list buffer, but that buffer is not
            // copied into the body.
            found = false;
            break;
        }
        ok = pu_uchar_array_cats(&list.a, "<message>") &&
             mstweb_util_append_node("id", t, nullptr, nullptr, true, &list.a) &&
             mstweb_util_append_node("value", name, nullptr, nullptr, true, &list.a) &&
             pu_uchar_array_cats(&list.a, "</message>");
    }
    pu_str_array_free(&names);
    ok = ok && pu_uchar_array_cats(&list.a, "</message_list>");
    if (!ok) return false;
    if (!found) {
        ok = mstweb_util_append_node("html", text(COMMON_FAILED), nullptr, nullptr, false, &body.a);
    } else {
        // The list was built in a buffer of its own so that it can be left out on failure. The
        // html element comes first and is empty here, then the finished list is copied behind it.
        ok = mstweb_util_append_node("html", "", nullptr, nullptr, false, &body.a) &&
             pu_array_catn(&body.a, list.a.data, pu_array_count(&list.a));
    }
    return ok && mstweb_controller_make_result_reply(c, found, &body.a);
}

// ---- login and password ----

bool page_login(mstweb_controller *c) {
    buffer body, page, name, escaped;
    bool built = true;
    // Asking for the login page ends the current session, so this action also works as the logout.
    // The free pass is a fixed constant and not an id made by a login, so it is not handed to the
    // session store for removal.
    if (c->session_id != nullptr && !same(c->session_id, MSTWEB_FREE_PASS)) {
        if (!mstweb_model_session_remove(config_dir(), c->session_id)) {
            pu_log_wv(kTag, "cannot end the session of %s", c->remote_host);
            built = false;
        }
        // Cleared even when the removal failed, so that nothing later in this request goes on
        // working with the old session.
        c->session_id = nullptr;
    }
    if (built && !mstweb_model_server_name_get(c->handle, c->udn, &name.a)) built = false;
    // The field is required and must not be empty; without it the page counts as not built and the
    // reply reports a failure. Only its first letter matters: a value starting with y shows the
    // lost-session text, any other value leaves that place blank.
    const char *lose = mstweb_controller_get_query_value(c, "lose_session");
    if (built && (lose == nullptr || *lose == '\0')) built = false;
    if (built) {
        static const char *const markers[] = {"[[LOGIN_TITLE]]", "[[LOGIN_PASSWORD]]",
                                              "[[LOGIN_LOGIN]]"};
        static const int texts[] = {LOGIN_TITLE, LOGIN_PASSWORD, LOGIN_LOGIN};
        pu_xml_encode_cat(&escaped.a, name.str());
        const char *lost = lose[0] == 'y' ? text(LOGIN_LOST_SESSION) : "";
        const char *extra_m[] = {"[[server_name]]", "[[lose_session]]"};
        const char *extra_v[] = {escaped.str(), lost != nullptr ? lost : ""};
        built = read_template("mstweb_page_login.html.part", markers, texts, 3, extra_m, extra_v, 2,
                              &page.a);
    }
    if (!append_html(&body.a, &page.a, built)) return false;
    return mstweb_controller_make_result_reply(c, built, &body.a);
}

// Login: 1 menu with a new session, 0 wrong password (reply built), -1 no check possible.
int login(mstweb_controller *c) {
    // Only the method is tested here and no CSRF token, because a token belongs to a session and
    // the client usually logs in before it has one.
    if (!same(c->method, pu_http_method_post())) {
        pu_log_wv(kTag, "refused a login by %s from %s", c->method, c->remote_host);
        return -1;
    }
    // A monotonic clock is used so that setting the system time neither shortens nor stretches the
    // wait after failed logins.
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    pu_bool match = false;
    bool checked = false;
    // While a peer has to wait, the password is not looked at and match stays false, so the code
    // runs on into the wrong-password reply. The client sees no difference between the two cases;
    // only the log tells them apart. The refused try is not recorded either.
    if (!mstweb_model_login_throttle_allows(c->remote_host, now)) {
        pu_log_wv(kTag, "login from %s refused: waiting after failed logins", c->remote_host);
        checked = true;
    } else {
        checked = mstweb_model_login_check_password(
            config_dir(), mstweb_controller_get_query_value(c, "mstweb_page_login_password"),
            &match);
        // A check that could not run leaves before the record call, so it does not count against
        // the peer as a failed login.
        if (!checked) {
            pu_log_wv(kTag, "login from %s could not be checked", c->remote_host);
            return -1;
        }
        // Both outcomes are passed on, successes as well as failures, with the same time that was
        // used for the throttle question.
        mstweb_model_login_throttle_record(c->remote_host, match, now);
    }
    if (match) {
        pu_log_dv(kTag, "******** login success, make session ********");
        // The new id belongs to the request structure and is released at the end of
        // mstweb_controller_control, after the reply has been built.
        if (!mstweb_model_session_generate(config_dir(), &c->login_session_id)) {
            pu_log_ev(kTag, "no session could be made for %s", c->remote_host);
            return -2;
        }
        // Must be set before the menu is built, because the menu reply carries the session id and
        // looks up the CSRF token by it. Both pointers now name the same memory, and only
        // login_session_id is freed.
        c->session_id = c->login_session_id;
        // The menu function returns false only when no reply could be built. A menu whose template
        // could not be read still gives 1, because a reply reporting the failure is in place.
        return mstweb_controller_page_menu(c) ? 1 : -2;
    }
    pu_log_wv(kTag, "wrong password in a login from %s", c->remote_host);
    buffer body;
    if (!mstweb_util_append_node("html", text(LOGIN_INVALID_PASSWORD), nullptr, nullptr, false,
                                 &body.a)) {
        return -2;
    }
    // A wrong password is a properly answered request: the reply says failure, but the result 0
    // makes the caller treat the request as handled.
    return mstweb_controller_make_result_reply(c, false, &body.a) ? 0 : -2;
}

bool page_password(mstweb_controller *c) {
    static const char *const markers[] = {
        "[[PASSWORD_TITLE]]",        "[[PASSWORD_PASSWORD]]",           "[[PASSWORD_RETYPE]]",
        "[[PASSWORD_NEW_PASSWORD]]", "[[PASSWORD_DIFFERENT_PASSWORD]]", "[[COMMON_APPLY]]",
        "[[COMMON_CLEAR]]"};
    static const int texts[] = {PASSWORD_TITLE,        PASSWORD_PASSWORD,           PASSWORD_RETYPE,
                                PASSWORD_NEW_PASSWORD, PASSWORD_DIFFERENT_PASSWORD, COMMON_APPLY,
                                COMMON_CLEAR};
    buffer page, body;
    bool built = read_template("mstweb_page_password.html.part", markers, texts, 7, nullptr,
                               nullptr, 0, &page.a);
    static const char *const ids[] = {"PASSWORD_FAILED_CHANGE_PASSWORD"};
    static const int msgs[] = {PASSWORD_FAILED_CHANGE_PASSWORD};
    bool listed = append_html(&body.a, &page.a, built) &&
                  mstweb_controller_append_message_list(&body.a, ids, msgs, 1);
    if (pu_array_unallocated(&body.a)) return false;
    return mstweb_controller_make_result_reply(c, built && listed, &body.a);
}

bool change_password(mstweb_controller *c) {
    buffer body;
    bool success = false;
    const char *message = nullptr;
    const char *p1 = mstweb_controller_get_query_value(c, "password_1");
    const char *p2 = mstweb_controller_get_query_value(c, "password_2");
    const char *dir = config_dir();
    // The first test that fails decides the message. Permission comes first, so a refused request
    // gets no verdict on its password fields, and the null test has to precede the tests that read
    // the first character.
    if (!change_allowed(c)) {
        message = text(COMMON_FAILED);
    } else if (p1 == nullptr || p2 == nullptr) {
        message = "Client need to send 'password_1' or 'password_2' query";
    } else if (*p1 == '\0' || *p2 == '\0') {
        message = text(PASSWORD_MISSMATCH_MESSAGE);
    } else if (!mstweb_model_login_password_is_acceptable(p1)) {
        message = text(PASSWORD_INVALIDCHAR_MESSAGE);
    } else if (strcmp(p1, p2) != 0) {
        message = text(PASSWORD_MISSMATCH_MESSAGE);
    } else {
        // At this point both fields are equal, so the acceptability test made on the first one
        // covers the second as well.
        bool current_ok = true;
        // When no password is set yet, the first one can be stored without a current password, and
        // the throttle is neither asked nor updated.
        if (mstweb_model_login_has_password(dir)) {
            uint64_t now = 0;
            pu_time_monotonic_msec(&now);
            pu_bool match = false;
            // The parts run in order and stop at the first failure, so a peer that has to wait
            // gets no password check. The final match is needed because a true result of the check
            // only says that it could be carried out, not that the password was right.
            current_ok =
                mstweb_model_login_throttle_allows(c->remote_host, now) &&
                mstweb_model_login_check_password(
                    dir, mstweb_controller_get_query_value(c, "current_password"), &match) &&
                match;
            // Anything short of a match is recorded as a failed try, including a check that could
            // not run. The peer's address is the key, as it is in login.
            mstweb_model_login_throttle_record(c->remote_host, current_ok, now);
            if (!current_ok) {
                pu_log_wv(kTag, "password change from %s refused: wrong current password",
                          c->remote_host);
            }
        }
        if (!current_ok) {
            message = text(LOGIN_INVALID_PASSWORD);
        } else if (mstweb_model_login_set_password(dir, p1)) {
            message = text(PASSWORD_CHANGED_MESSAGE);
            success = true;
            pu_log_iv(kTag, "web password changed from %s", c->remote_host);
        } else {
            pu_log_wv(kTag, "cannot store the web password in %s", dir != nullptr ? dir : "");
            message = text(COMMON_FAILED);
        }
    }
    if (!html_message(&body.a, message)) return false;
    return mstweb_controller_make_result_reply(c, success, &body.a);
}

// ---- server name ----

bool page_name(mstweb_controller *c) {
    buffer name, escaped, page, body;
    bool read = mstweb_model_server_name_get(c->handle, c->udn, &name.a);
    if (!read) pu_log_wv(kTag, "the server name page has no name");
    static const char *const markers[] = {"[[SERVER_TITLE]]", "[[SERVER_FOOTER_MESSAGE]]",
                                          "[[COMMON_APPLY]]", "[[COMMON_UNDO]]",
                                          "[[COMMON_LOGOUT]]"};
    static const int texts[] = {SERVER_TITLE, SERVER_FOOTER_MESSAGE, COMMON_APPLY, COMMON_UNDO,
                                COMMON_LOGOUT};
    bool built = false;
    // The template is filled only when a name was read. Otherwise built stays false and the reply
    // goes out with an empty html element.
    if (read) {
        pu_xml_encode_cat(&escaped.a, name.str());
        const char *extra_m[] = {"[[SERVER_NAME]]"};
        const char *extra_v[] = {escaped.str()};
        built = read_template("mstweb_page_name.html.part", markers, texts, 5, extra_m, extra_v, 1,
                              &page.a);
    }
    // Differs from the other pages: a missing name or template gives an empty html element, yet
    // the reply state is still success. The two failure texts are part of the message list whether
    // or not the name could be read.
    bool ok = built ? append_html(&body.a, &page.a, true)
                    : mstweb_util_append_node("html", "", nullptr, nullptr, true, &body.a);
    static const char *const ids[] = {"NAME_FAILED_GET_SERVER_NAME", "NAME_FAILED_SET_SERVER_NAME"};
    static const int msgs[] = {SERVER_NAME_FAILED_GET_SERVER_NAME,
                               SERVER_NAME_FAILED_SET_SERVER_NAME};
    ok = ok && mstweb_controller_append_message_list(&body.a, ids, msgs, 2);
    return ok && mstweb_controller_make_result_reply(c, true, &body.a);
}

bool get_name(mstweb_controller *c) {
    buffer name, body;
    bool read = mstweb_model_server_name_get(c->handle, c->udn, &name.a);
    // Both elements are present in either case. On success html is empty and server_name holds the
    // name; on failure html holds the error text and server_name is empty.
    bool ok = html_message(&body.a, read ? "" : text(COMMON_FAILED)) &&
              mstweb_util_append_node("server_name", read ? name.str() : "", nullptr, nullptr, true,
                                      &body.a);
    return ok && mstweb_controller_make_result_reply(c, read, &body.a);
}

bool change_name(mstweb_controller *c) {
    buffer now, body;
    const char *name = mstweb_controller_get_query_value(c, "server_name");
    const char *message = "";
    bool success = false;
    if (!change_allowed(c)) {
        message = text(COMMON_FAILED);
    } else if (name == nullptr) {
        message = "Client need to send 'server_name' query";
    } else {
        // An empty field means going back to the configured default name. The default then passes
        // through the same acceptability test as a typed name, and a missing default ends in the
        // general failure text.
        if (*name == '\0') name = mstweb_util_parameter_get(DEFAULT_SERVER_NAME);
        if (name == nullptr) {
            message = text(COMMON_FAILED);
        } else if (!mstweb_model_server_name_is_acceptable(name)) {
            pu_log_wv(kTag, "refused a server name from %s: not 1 to %u characters of text",
                      c->remote_host, MSTWEB_SERVER_NAME_MAX);
            message = text(SERVER_NAME_FAILED_SET_SERVER_NAME);
        } else if (!mstweb_model_server_name_rename(c->handle, c->udn, name)) {
            message = text(COMMON_FAILED);
        } else if (!mstweb_model_server_name_get(c->handle, c->udn, &now.a)) {
            message = text(COMMON_FAILED);
        } else {
            // Reached only after the name was read back following the rename, so new_server_name
            // in the reply is what the device reports and not an echo of the request.
            success = true;
            pu_log_iv(kTag, "server name changed from %s", c->remote_host);
        }
    }
    bool ok = html_message(&body.a, message) &&
              mstweb_util_append_node("new_server_name", success ? now.str() : "", nullptr, nullptr,
                                      true, &body.a);
    return ok && mstweb_controller_make_result_reply(c, success, &body.a);
}

}  // namespace

// Names and values are parallel arrays, so the index of the name is the index of its value. The
// first match wins: for a=1 and a=2 the result is 1. The pointer is borrowed from the request's
// array and must not be freed. Null means the field is absent, which callers such as change_name
// treat differently from an empty value.
const char *mstweb_controller_get_query_value(const mstweb_controller *c, const char *name) {
    if (c->names == nullptr || name == nullptr) return nullptr;
    const uint32_t n = pu_array_count(&c->names->list);
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(pu_str_array_get_pos(c->names, i), name) == 0) {
            return pu_str_array_get_pos(c->values, i);
        }
    }
    return nullptr;
}

pu_bool mstweb_controller_get_query_values(const mstweb_controller *c, const char *name,
                                           pu_str_array *out) {
    // The caller must have initialised the array; earlier content is dropped. An absent field
    // leaves it empty and returns true. False means a value could not be appended, and the array
    // may then hold only some of the matches.
    pu_str_array_truncate(out);
    if (c->names == nullptr || name == nullptr) return true;
    const uint32_t n = pu_array_count(&c->names->list);
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(pu_str_array_get_pos(c->names, i), name) == 0 &&
            !pu_str_array_cato(out, pu_str_array_get_pos(c->values, i))) {
            return false;
        }
    }
    return true;
}

pu_bool mstweb_controller_make_xml_reply(mstweb_controller *c, const char *state,
                                         const char *message, const char *message_id,
                                         const pu_uchar_array *body) {
    pu_uchar_array *out = c->reply_body;
    // Starting from an empty buffer means the last reply built wins completely, with no remains of
    // an earlier one in front of it.
    pu_array_truncate(out);
    bool ok =
        pu_uchar_array_cats(out, "<?xml version='1.0' encoding='UTF-8'?>") &&
        pu_uchar_array_cats(out, "<root>") && pu_uchar_array_cats(out, "<head>") &&
        pu_xml_element_cat(out, "controller", c->controller) &&
        pu_xml_element_cat(out, "action", c->action) && pu_xml_element_cat(out, "state", state) &&
        pu_xml_element_cat(out, "message", message) &&
        pu_xml_element_cat(out, "message_id", message_id) && pu_uchar_array_cats(out, "</head>");
    // The body is copied in as it stands, without escaping, so the caller must supply finished
    // XML. A null or empty body leaves the body element out altogether.
    if (ok && body != nullptr && pu_array_count(body) > 0) {
        ok = pu_uchar_array_cats(out, "<body>") &&
             pu_array_catn(out, body->data, pu_array_count(body)) &&
             pu_uchar_array_cats(out, "</body>");
    }
    ok = ok && pu_uchar_array_cats(out, "</root>");
    // The headers come last because Content-Length is taken from the finished buffer. Appending to
    // the reply after this call would make the length wrong.
    return ok && mstweb_controller_set_content_headers(c->reply_headers, out, false);
}

pu_bool mstweb_controller_make_result_reply(mstweb_controller *c, pu_bool success,
                                            const pu_uchar_array *body) {
    // The success argument only chooses the state, message and id inside the reply. The return
    // value says whether the reply could be built, so a reply that reports a failure still returns
    // true.
    if (success) {
        return mstweb_controller_make_xml_reply(c, "success", "success", "MSTWEB_SUCCESS", body);
    }
    pu_log_iv(kTag, "is_success : 0 => failed process (%s/%s)", c->controller, c->action);
    return mstweb_controller_make_xml_reply(c, "failure", "internal server error",
                                            "MSTWEB_INTERNAL_SERVER_ERROR", body);
}

pu_bool mstweb_controller_make_no_session_reply(mstweb_controller *c, const char *body) {
    pu_log_dv(kTag, "is_success : -1 => lost session");
    buffer b;
    // A null body leaves the buffer empty, and make_xml_reply then writes no body element. The
    // text is copied into the reply, so the buffer can go at the end of this function.
    if (body != nullptr && !pu_uchar_array_cats(&b.a, body)) return false;
    return mstweb_controller_make_xml_reply(c, "failure", "no session", "MSTWEB_NO_SESSION", &b.a);
}

pu_bool mstweb_controller_set_content_headers(pu_str_array *headers, const pu_uchar_array *body,
                                              pu_bool html) {
    // The html flag is set for the page shell alone; the other replies of this module go out as
    // XML. The length is the count of the array, so a terminating NUL must not be counted in it.
    return pu_http_header_set_str(headers, pu_http_header_content_type(),
                                  html ? "text/html" : "text/xml; charset=\"utf-8\"", true) &&
           pu_http_header_set_uint32(headers, pu_http_header_content_length(), pu_array_count(body),
                                     true);
}

pu_bool mstweb_controller_append_message_list(pu_uchar_array *out, const char *const *ids,
                                              const int *texts, uint32_t n) {
    // With n of 0 the result is an empty message_list element. On failure a partly written list
    // stays in the output, so the caller must not send that buffer as it is.
    bool ok = pu_uchar_array_cats(out, "<message_list>");
    for (uint32_t i = 0; ok && i < n; ++i) {
        ok = pu_uchar_array_cats(out, "<message>") &&
             mstweb_util_append_node("id", ids[i], nullptr, nullptr, true, out) &&
             mstweb_util_append_node("value", text(texts[i]), nullptr, nullptr, true, out) &&
             pu_uchar_array_cats(out, "</message>");
    }
    return ok && pu_uchar_array_cats(out, "</message_list>");
}

pu_bool mstweb_controller_send_whole_page(pu_str_array *reply_headers, pu_uchar_array *reply_body) {
    pu_array_truncate(reply_body);
    // The shell is read without any markers and without looking at the session, so it is the same
    // for a visitor who has not logged in yet.
    if (!mstweb_util_read_html(reply_body, "mstweb.html", nullptr, nullptr)) {
        pu_log_ev(kTag, "cannot read the page shell mstweb.html");
        return false;
    }
    return mstweb_controller_set_content_headers(reply_headers, reply_body, true);
}

// Serves both the get_menu action and a successful login, which calls it directly. The session id
// must already be set in the structure.
pu_bool mstweb_controller_page_menu(mstweb_controller *c) {
    static const char *const markers[] = {"[[COMMON_LOADING_PAGE]]", "[[MENU_TITLE_SHARE]]",
                                          "[[MENU_TITLE_SECURITY]]", "[[MENU_TITLE_BACKUP]]",
                                          "[[MENU_TITLE_CONTROL]]",  "[[MENU_TITLE_SETTING]]",
                                          "[[MENU_TITLE_LOGOUT]]"};
    static const int texts[] = {COMMON_LOADING_PAGE, MENU_TITLE_SHARE,   MENU_TITLE_SECURITY,
                                MENU_TITLE_BACKUP,   MENU_TITLE_CONTROL, MENU_TITLE_SETTING,
                                MENU_TITLE_LOGOUT};
    buffer page, body, token;
    bool built =
        read_template("mstweb_menu.html.part", markers, texts, 7, nullptr, nullptr, 0, &page.a);
    // A missing token does not stop the reply: the csrf_token element is then empty and the reply
    // state becomes failure, since success needs both the template and the token.
    bool has_token = mstweb_model_session_get_csrf_token(config_dir(), c->session_id, &token.a);
    static const char *const ids[] = {"COMMON_FAILED_LOADING_PAGE", "COMMON_FAILED_LOADING_LIST",
                                      "COMMON_CONFIRM_CONNECTION"};
    // Paired with the ids by position, not by name: the id COMMON_FAILED_LOADING_PAGE carries the
    // text COMMON_FAILED_GET_PAGE.
    static const int msgs[] = {COMMON_FAILED_GET_PAGE, COMMON_FAILED_GET_LIST,
                               COMMON_CONFIRM_CONNECTION};
    bool ok =
        append_html(&body.a, &page.a, built) &&
        mstweb_util_append_node("session_id", c->session_id, nullptr, nullptr, false, &body.a) &&
        mstweb_util_append_node("csrf_token", has_token ? token.str() : "", nullptr, nullptr, false,
                                &body.a) &&
        mstweb_controller_append_message_list(&body.a, ids, msgs, 3);
    if (!ok) return false;
    return mstweb_controller_make_result_reply(c, built && has_token, &body.a);
}

pu_bool mstweb_controller_dispatch(mstweb_controller *c) {
    const char *action = c->action;
    const char *controller = c->controller;
    if (action == nullptr || controller == nullptr) return false;
    // The 9 is the length of the prefix and must change with it. Pages are chosen by the action
    // alone, although a controller must still be present. An unknown page ends here and is not
    // tried against the controllers below.
    if (strncmp(action, "get_page_", 9) == 0) {
        if (same(action, "get_page_name")) return page_name(c);
        if (same(action, "get_page_login")) return page_login(c);
        if (same(action, "get_page_setting")) return page_setting(c);
        if (same(action, "get_page_password")) return page_password(c);
        if (same(action, "get_page_security")) return mstweb_controller_page_security(c);
        if (same(action, "get_page_mimetype")) return mstweb_controller_page_mimetype_page(c);
        if (same(action, "get_page_share")) return mstweb_controller_page_share_page(c);
        pu_log_wv(kTag, "no page %s (from %s)", action, c->remote_host);
        return false;
    }
    // A known controller with an unknown action drops out of its branch to the warning at the end.
    // The share, mimetype, security and message branches instead return whatever their handler
    // gives and do not reach that warning.
    if (same(controller, "mstweb_page_name")) {
        if (same(action, "change_name")) return change_name(c);
        if (same(action, "get_name")) return get_name(c);
    } else if (same(controller, "mstweb_page_password")) {
        if (same(action, "change_password")) return change_password(c);
    } else if (same(controller, "mstweb_page_share")) {
        return mstweb_controller_page_share(c);
    } else if (same(controller, "mstweb_page_mimetype")) {
        return mstweb_controller_page_mimetype(c);
    } else if (same(controller, "mstweb_page_security")) {
        return mstweb_controller_page_security_action(c);
    } else if (same(controller, "mstweb_body")) {
        if (same(action, "get_menu")) return mstweb_controller_page_menu(c);
    } else if (same(controller, "mstweb_page_login")) {
        if (same(action, "login")) {
            // Reached when a client that already has a session or the free pass logs in again. The
            // result is mapped as in mstweb_controller_control: a wrong password, 0, is still an
            // answered request.
            int r = login(c);
            if (r == -1) return mstweb_controller_make_no_session_reply(c, nullptr);
            return r >= 0;
        }
    } else if (same(controller, "mstweb_message")) {
        return page_message(c);
    }
    pu_log_wv(kTag, "no action %s of controller %s (from %s)", action, controller, c->remote_host);
    return false;
}

// Fills the request structure, decides whether the peer has a session, then picks one reply. True
// means that handling did not fail, which includes replies that report a failure to the client.
// The query arrays must outlive the call, because the structure only points into them.
pu_bool mstweb_controller_control(pupnp *handle, const pupnp_dvcdsc_device *device,
                                  uint32_t max_allowed_clients, const char *method,
                                  const pu_str_array *names, const pu_str_array *values,
                                  const pu_ip *local, const pu_ip *remote,
                                  pu_str_array *reply_headers, pu_uchar_array *reply_body) {
    mstweb_controller c;
    // Zeroing makes the session pointers null until they are set. That matters for
    // login_session_id, which is freed at the end whether or not a login took place.
    memset(&c, 0, sizeof c);
    c.handle = handle;
    c.udn = device != nullptr ? device->udn : nullptr;
    c.max_allowed_clients = max_allowed_clients;
    c.method = method != nullptr ? method : "";
    c.names = names;
    c.values = values;
    c.reply_headers = reply_headers;
    c.reply_body = reply_body;
    // These lookups read the names and values of the structure, so they must come after those two
    // have been set.
    c.controller = mstweb_controller_get_query_value(&c, "controller");
    c.action = mstweb_controller_get_query_value(&c, "action");
    c.content = mstweb_controller_get_query_value(&c, "content");
    const char *given = mstweb_controller_get_query_value(&c, "session_id");

    char local_host[PU_IP_HOST_SIZE] = "";
    // The local address is needed for the comparison that recognises a client on the same machine.
    // Nothing has been allocated so far, so returning directly leaks nothing.
    if (local == nullptr || !pu_ip_get(local, nullptr, local_host, &c.local_port)) {
        pu_log_ev(kTag, "the connection's local address cannot be read");
        return false;
    }
    bool have_remote = remote != nullptr && pu_ip_get(remote, nullptr, c.remote_host, nullptr);
    // The placeholder gives the log lines and the login throttle a usable string. The have_remote
    // flag keeps it out of the address comparisons that follow.
    if (!have_remote) strcpy(c.remote_host, "?");
    // A client on the device itself, coming over loopback or over the device's own address, needs
    // no login. A session id it sends is ignored, but its changes must still carry a CSRF token.
    if (have_remote && (strcmp(c.remote_host, pu_ip_str_loopback4()) == 0 ||
                        strcmp(c.remote_host, local_host) == 0)) {
        c.session_id = MSTWEB_FREE_PASS;
    } else if (given != nullptr) {
        if (mstweb_model_session_is_valid(config_dir(), given)) {
            // Borrowed from the request's values and not copied. An id that is not valid leaves
            // session_id null, so the request goes on exactly as if none had been sent.
            c.session_id = given;
        } else {
            pu_log_dv(kTag, "session is invalid");
        }
    }
    pu_log_dv(kTag, "controller: %s", c.controller != nullptr ? c.controller : "");
    pu_log_dv(kTag, "action    : %s", c.action != nullptr ? c.action : "");
    pu_log_dv(kTag, "content   : %s", c.content != nullptr ? c.content : "");
    // Only the presence of a session is logged, because the id itself would let a reader of the
    // log act in that session.
    pu_log_dv(kTag, "session_p : %s", c.session_id != nullptr ? "***" : "");

    // The defaults of the file-type page are the list the daemon has when the plug-in first
    // serves a request. A file that cannot be written is logged and the request goes on: a
    // failing disk must not lock the administrator out (reset then fails until it exists).
    if (!mstweb_model_mimetype_write_default_filetype(handle)) {
        pu_log_wv(kTag, "the default file-type file is not written; the request goes on");
    }

    bool ok = true;
    // Tested before the session, so a plain visit gets the shell whatever controller or action it
    // names. A login sent without content=partial is therefore not carried out.
    if (!same(c.content, kPartial)) {
        ok = mstweb_controller_send_whole_page(reply_headers, reply_body);
    } else if (c.session_id != nullptr) {
        ok = mstweb_controller_dispatch(&c);
    } else if (c.controller == nullptr || c.action == nullptr) {
        // From here on there is no session, and get_page_login and login are the only actions that
        // are carried out.
        ok = mstweb_controller_make_no_session_reply(&c, nullptr);
    } else if (!same(c.controller, "mstweb_page_login")) {
        if (!same(c.controller, "mstweb_body")) pu_log_dv(kTag, "lose session");
        ok = mstweb_controller_make_no_session_reply(&c, kNoSessionBody);
    } else if (same(c.action, "get_page_login")) {
        ok = page_login(&c);
    } else if (same(c.action, "login")) {
        // Here login creates the session that the request lacked. Its result -1 becomes a
        // no-session reply, while -2 marks the request as failed.
        int r = login(&c);
        ok = r == -1 ? mstweb_controller_make_no_session_reply(&c, nullptr) : r >= 0;
    }
    // Must stay behind the reply, because session_id may point to this same memory while the menu
    // is being built. Without a successful login the pointer is still null.
    pu_alloc_free(c.login_session_id);
    if (!ok) {
        pu_log_wv(kTag, "request %s/%s from %s failed", c.controller != nullptr ? c.controller : "",
                  c.action != nullptr ? c.action : "", c.remote_host);
    }
    return ok;
}
