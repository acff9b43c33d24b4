// The client access page (see the header).
//
// Decisions a reader would not guess:
// - Selections are MAC addresses or nothing: a value whose first field does not read as a MAC
//   is refused with the request, so the page cannot hand the daemon arbitrary list text.
// - The allow-list limit counts each client once: a selected client already on the list, or
//   selected twice, takes no second place.
// - Names and addresses from the daemon and the ARP table go into the rows HTML-escaped; the
//   rows are escaped again as the text of their list_item elements.
#include "plugins/veltrano/mstweb_page_security.h"

#include <string.h>

#include <map>

#include "plugins/veltrano/mstweb_controller_private.h"
#include "plugins/veltrano/mstweb_util.h"
#include "plugins/veltrano/util_soap.h"
#include "server/services/pacs_action.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"

namespace {

// Serves the client access page of the web console: its frame, the default permission, the allow
// and deny lists, and the changes to them. A request enters through the page function or the
// action dispatcher. Handlers that change something check that the change is allowed, then call a
// model function, which posts one SOAP action through a writer that builds the body and, where
// output is wanted, a reader that parses the reply. Lists travel as parallel string arrays matched
// by index, from the reader through sort and ARP lookup to the row builder, so every step has to
// keep their lengths and order equal. Handlers return whether a reply was built; whether the
// action succeeded is carried inside the reply.
constexpr const char *kTag = "mstweb";

// Takes a plain int so that the message tables below can be int arrays. Several callers substitute
// an empty string or stop when the result is null, so new callers should allow for null as well.
const char *text(int id) {
    return mstweb_util_text_get(static_cast<mstweb_text_id>(id));
}

// Owns a string array for the length of a scope, so the early returns in the handlers release it.
// Copying is deleted because two copies would free the same storage.
struct str_list {
    pu_str_array a;
    str_list() { pu_str_array_init(&a); }
    ~str_list() { pu_str_array_free(&a); }
    str_list(const str_list &) = delete;
    str_list &operator=(const str_list &) = delete;
    uint32_t count() const { return pu_array_count(&a.list); }
    const char *at(uint32_t i) const { return pu_str_array_get_pos(&a, i); }
};

// What read_list gets through its untyped data pointer. The arrays belong to the caller, and allow
// picks which of the two response parsers runs.
struct client_lists {
    bool allow;
    pu_str_array *macs;
    pu_str_array *names;
};

// The two texts write_move needs, bundled because a writer receives a single pointer. Both are
// borrowed and have to stay alive until post returns.
struct move_arg {
    const char *macs;
    const char *permission;
};

pu_bool write_get_default(const void *, pu_uchar_array *out) {
    return pacs_make_get_default_permission(out, 1);
}

// Appends the permission to the buffer behind data, while params is still alive, so nothing points
// into the parsed reply after it is freed. A reply that parses but carries no permission counts as
// a failure.
pu_bool read_get_default(const char *body, size_t length, void *data) {
    pu_param params;
    pu_str_array_init(&params);
    const char *permission = nullptr;
    bool ok = pacs_parse_get_default_permission_response(body, length, &params, &permission) &&
              permission != nullptr &&
              pu_uchar_array_cats(static_cast<pu_uchar_array *>(data), permission);
    pu_str_array_free(&params);
    return ok;
}

pu_bool write_set_default(const void *permission, pu_uchar_array *out) {
    return pacs_make_set_default_permission(out, 1, static_cast<const char *>(permission));
}

pu_bool write_get_allow(const void *, pu_uchar_array *out) {
    return pacs_make_get_allow_list(out, 1);
}

pu_bool write_get_deny(const void *, pu_uchar_array *out) {
    return pacs_make_get_deny_list(out, 1);
}

// Turns the reply's separate MAC, name and URL texts into entries, then copies MAC and name
// pairwise into the caller's arrays. A failure part way can leave some entries behind, so the
// arrays mean something only when the result is true.
pu_bool read_list(const char *body, size_t length, void *data) {
    auto *lists = static_cast<client_lists *>(data);
    pu_param params;
    pu_str_array_init(&params);
    const char *macs = nullptr, *names = nullptr, *urls = nullptr;
    bool ok = lists->allow
                  ? pacs_parse_get_allow_list_response(body, length, &params, &macs, &names, &urls)
                  : pacs_parse_get_deny_list_response(body, length, &params, &macs, &names, &urls);
    pacs_client_list clients;
    pacs_client_list_init(&clients);
    // A column missing from the reply is passed on as an empty text instead of null; whether the
    // columns fit together is decided by this call's result.
    ok = ok &&
         pacs_client_list_set_response(&clients, macs != nullptr ? macs : "",
                                       names != nullptr ? names : "", urls != nullptr ? urls : "");
    const uint32_t n = ok ? pacs_client_list_get_length(&clients) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        // A client without a friendly name still gets an empty entry in names. Skipping it would
        // shift the later names onto the wrong MAC addresses.
        pacs_client_list_entry e;
        ok = pacs_client_list_get(&clients, i, &e) && pu_str_array_cato(lists->macs, e.mac) &&
             pu_str_array_cato(lists->names, e.friendly_name != nullptr ? e.friendly_name : "");
    }
    pacs_client_list_free(&clients);
    pu_str_array_free(&params);
    return ok;
}

pu_bool write_move(const void *argument, pu_uchar_array *out) {
    const auto *m = static_cast<const move_arg *>(argument);
    return pacs_make_set_permissions(out, 1, m->macs, m->permission);
}

pu_bool write_remove(const void *macs, pu_uchar_array *out) {
    return pacs_make_remove_entries(out, 1, static_cast<const char *>(macs));
}

// Common path of all the SOAP calls here. The control URL is looked up again on each call, and if
// that fails no request is sent. Actions whose reply holds nothing of interest pass a null reader
// and null data.
bool post(pupnp *handle, const char *name, util_soap_body_writer writer,
          util_soap_reply_reader reader, const void *argument, void *data) {
    std::string url;
    if (!mstweb_model_security_get_control_url(handle, &url)) return false;
    // The action borrows the characters of url, so url has to outlive the request below.
    const util_soap_action action = {pacs_urn_acs(1), name, url.c_str(), writer, reader};
    return util_soap_request(&action, argument, data);
}

// Empties both arrays before asking, since read_list appends. The sort takes the two arrays
// together because rows are later matched by index; sorting macs alone would give clients each
// other's names.
bool get_list(pupnp *handle, bool allow, pu_str_array *macs, pu_str_array *names) {
    pu_str_array_truncate(macs);
    pu_str_array_truncate(names);
    client_lists lists = {allow, macs, names};
    const char *name = allow ? pacs_action_name_get_allow_list() : pacs_action_name_get_deny_list();
    return post(handle, name, allow ? write_get_allow : write_get_deny, read_list, nullptr,
                &lists) &&
           mstweb_util_sort_str_array2(macs, names);
}

// Appends one html element to body, with a null message written as an empty one. With escape false
// the message goes in as markup, so the caller answers for its content.
bool html(pu_uchar_array *body, const char *message, bool escape) {
    return mstweb_util_append_node("html", message != nullptr ? message : "", nullptr, nullptr,
                                   escape, body);
}

// Wraps the message and makes the complete reply. The success flag is what the browser is told;
// the return value says whether the reply could be built, so a refused action normally still
// returns true.
bool reply(mstweb_controller *c, bool success, const char *message, bool escape) {
    mstweb_buffer body;
    return html(&body.a, message, escape) &&
           mstweb_controller_make_result_reply(c, success, &body.a);
}

// Null on either side is no match, which lets handlers compare c->action without testing it first.
bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// ---- page and actions ----

bool page(mstweb_controller *c) {
    // Paired by index with texts below, 20 entries in each, and the count is repeated in the
    // template call. The names do not always agree: [[SECURITY_ALLOW]] at index 1 takes
    // SECURITY_ALLOW_LIST, and [[SECURITY_TO_ALLOW]] at index 6 takes SECURITY_PUBLIC. Insert or
    // remove in both tables at the same position and adjust the 20.
    static const char *const markers[] = {"[[SECURITY_TITLE]]",
                                          "[[SECURITY_ALLOW]]",
                                          "[[SECURITY_DENY]]",
                                          "[[SECURITY_BUTTON_DELETE]]",
                                          "[[SECURITY_BUTTON_PUBLIC]]",
                                          "[[SECURITY_BUTTON_PRIVATE]]",
                                          "[[SECURITY_TO_ALLOW]]",
                                          "[[SECURITY_TO_DENY]]",
                                          "[[SECURITY_DEFAULT]]",
                                          "[[SECURITY_ALLOW_LIST]]",
                                          "[[SECURITY_DENY_LIST]]",
                                          "[[SECURITY_HOST]]",
                                          "[[SECURITY_IP_MAC]]",
                                          "[[SECURITY_DEFAULT_FOOTER_MESSAGE]]",
                                          "[[SECURITY_ALLOW_LIST_FOOTNOTE]]",
                                          "[[SECURITY_DENY_LIST_FOOTNOTE]]",
                                          "[[SECURITY_SHOW_SECURITY_DIALOG]]",
                                          "[[COMMON_RELOAD]]",
                                          "[[COMMON_SELECT_ALL]]",
                                          "[[COMMON_UNSELECT_ALL]]"};
    static const int texts[] = {SECURITY_TITLE,
                                SECURITY_ALLOW_LIST,
                                SECURITY_DENY_LIST,
                                SECURITY_BUTTON_DELETE,
                                SECURITY_BUTTON_PUBLIC,
                                SECURITY_BUTTON_PRIVATE,
                                SECURITY_PUBLIC,
                                SECURITY_PRIVATE,
                                SECURITY_DEFAULT,
                                SECURITY_ALLOW_LIST,
                                SECURITY_DENY_LIST,
                                SECURITY_HOST,
                                SECURITY_IP_MAC,
                                SECURITY_DEFAULT_FOOTER_MESSAGE,
                                SECURITY_ALLOW_LIST_FOOTNOTE,
                                SECURITY_DENY_LIST_FOOTNOTE,
                                SECURITY_SHOW_SECURITY_DIALOG,
                                COMMON_RELOAD,
                                COMMON_SELECT_ALL,
                                COMMON_UNSELECT_ALL};
    mstweb_buffer shell, loading, body, list;
    char *view = mstweb_util_config_get(SHOW_SECURITY_DIALOG);
    pu_log_dv(kTag, "view: %s", view != nullptr ? view : "");
    // built records whether the page's own parts could be made. Once it is false the later
    // template is skipped and the failure text is sent instead, but the function still goes on to
    // reply.
    bool built = view != nullptr;
    if (built) {
        const char *em[] = {"[[SECURITY_CHECK_SHOW_SECURITY_DIALOG]]"};
        // An exact "true" ticks the box; any other stored value leaves it unticked. ev points at
        // literals and not into view, so view can be freed once the template is read.
        const char *ev[] = {strcmp(view, "true") == 0 ? "checked=\"checked\"" : ""};
        built = mstweb_controller_read_template("mstweb_page_security.html.part", markers, texts,
                                                20, em, ev, 1, &shell.a);
    }
    pu_alloc_free(view);
    static const char *const lm[] = {"[[LIST_LOADING]]"};
    static const int lt[] = {LIST_LOADING};
    built = built &&
            mstweb_controller_read_template("mstweb_page_security_client_list_loading.html.part",
                                            lm, lt, 1, nullptr, nullptr, 0, &loading.a);
    // Paired by index with values, eight of each, matching the loop bound below. These are the
    // identifiers sent to the browser and differ in places from the enum names:
    // SECURITY_FAILED_UNREGISTER carries the text SECURITY_FAILED_UNREGISTER_CLIENT.
    const char *ids[] = {"SECURITY_FAILED_CHANGE_SECURITY",
                         "SECURITY_FAILED_UNREGISTER",
                         "SECURITY_FAILED_CHANGE_DEFAULT",
                         "SECURITY_FAILED_GET_DEFAULT",
                         "SECURITY_FAILED_CHANGE_SECURITY_DIALOG_VISIBILITY",
                         "SECURITY_SECURITY_DIALOG_TOALLOW",
                         "SECURITY_SECURITY_DIALOG_DEFAULT_ALLOW",
                         "SECURITY_LOADING"};
    const char *values[] = {text(SECURITY_FAILED_CHANGE_SECURITY),
                            text(SECURITY_FAILED_UNREGISTER_CLIENT),
                            text(SECURITY_FAILED_CHANGE_DEFAULT_SECURITY),
                            text(SECURITY_FAILED_GET_DEFAULT_SECURITY),
                            text(SECURITY_FAILED_CHANGE_SECURITY_DIALOG_VISIBILITY),
                            text(SECURITY_SECURITY_DIALOG_TOALLOW),
                            text(SECURITY_SECURITY_DIALOG_DEFAULT_ALLOW),
                            built ? loading.str() : ""};
    bool listed = pu_uchar_array_cats(&list.a, "<message_list>");
    for (int i = 0; listed && i < 8; ++i) {
        listed = pu_uchar_array_cats(&list.a, "<message>") &&
                 mstweb_util_append_node("id", ids[i], nullptr, nullptr, true, &list.a) &&
                 mstweb_util_append_node("value", values[i] != nullptr ? values[i] : "", nullptr,
                                         nullptr, true, &list.a) &&
                 pu_uchar_array_cats(&list.a, "</message>");
    }
    listed = listed && pu_uchar_array_cats(&list.a, "</message_list>");
    // On success the page shell goes out as a single list_item, on failure as a plain html
    // message. The message list follows in both cases, and built becomes the result flag of the
    // reply.
    bool ok = built ? mstweb_util_append_node2("html_list", "list_item", shell.str(), nullptr,
                                               nullptr, true, &body.a)
                    : html(&body.a, text(COMMON_FAILED), true);
    // Copied as raw bytes because list already holds finished elements whose texts were escaped
    // one by one; escaping here would turn the tags into text.
    ok = ok && listed && pu_array_catn(&body.a, list.a.data, pu_array_count(&list.a));
    return ok && mstweb_controller_make_result_reply(c, built, &body.a);
}

// Asks the daemon for the current permission and fills the fragment with the two choices. If
// either step fails, the reply carries the failure text.
bool get_default(mstweb_controller *c) {
    mstweb_buffer permission, piece;
    bool ok = mstweb_model_security_get_default(c->handle, &permission.a);
    if (ok) {
        // Any answer other than exactly "allow" is shown as deny. For "allow",
        // [[DEFAULT_IS_ALLOW]] becomes checked='' and [[DEFAULT_IS_DENY]] becomes empty; for
        // "deny" it is the other way round, so exactly one choice is marked.
        const bool allow = strcmp(permission.str(), "allow") == 0;
        const char *m[] = {"[[SECURITY_DEFAULT_ALLOW]]", "[[SECURITY_DEFAULT_DENY]]",
                           "[[DEFAULT_IS_ALLOW]]", "[[DEFAULT_IS_DENY]]", nullptr};
        const char *v[] = {text(SECURITY_PUBLIC), text(SECURITY_PRIVATE), allow ? "checked=''" : "",
                           allow ? "" : "checked=''", nullptr};
        ok = mstweb_util_read_html(&piece.a, "mstweb_page_security_default.html.part", m, v);
    }
    return reply(c, ok, ok ? piece.str() : text(COMMON_FAILED), true);
}

bool set_default(mstweb_controller *c) {
    const char *value = mstweb_controller_get_query_value(c, "default");
    if (!mstweb_controller_change_allowed(c) || value == nullptr || *value == '\0') {
        return reply(c, false, text(COMMON_FAILED), true);
    }
    // A missing or empty value was refused above. Of the rest, "allow" opens the default and every
    // other text is sent as deny.
    const bool allow = strcmp(value, "allow") == 0;
    if (!mstweb_model_security_set_default(c->handle, allow)) {
        return reply(c, false, text(COMMON_FAILED), true);
    }
    pu_log_iv(kTag, "default permission set to %s from %s", allow ? "allow" : "deny",
              c->remote_host);
    return reply(c, true, "", true);
}

// The checks run in order and stop at the first failure, so the daemon is not asked to delete
// anything if the change is not allowed or a selection is refused.
bool remove_clients(mstweb_controller *c) {
    str_list macs;
    bool ok = mstweb_controller_change_allowed(c) &&
              mstweb_controller_split_selected_ids(c, &macs.a) &&
              mstweb_model_security_delete(c->handle, &macs.a);
    // The count is of distinct addresses, since the split drops repeats; it can be lower than the
    // number of boxes ticked.
    if (ok) pu_log_iv(kTag, "%u clients removed from %s", macs.count(), c->remote_host);
    return reply(c, ok, ok ? "" : text(COMMON_FAILED), true);
}

bool set_dialog(mstweb_controller *c) {
    const char *value = mstweb_controller_get_query_value(c, "visibility");
    // Limits the stored setting to the two words, which is what page relies on when it compares
    // the setting with "true".
    bool ok = mstweb_controller_change_allowed(c) && value != nullptr &&
              (strcmp(value, "true") == 0 || strcmp(value, "false") == 0);
    // Reached for a bad value and also for a good one when the change is not allowed. A request
    // with no visibility value fails without a log line.
    if (!ok && value != nullptr) {
        pu_log_wv(kTag, "refused a security dialog setting from %s", c->remote_host);
    }
    ok = ok && mstweb_util_config_set(SHOW_SECURITY_DIALOG, value);
    return reply(c, ok, ok ? "" : text(COMMON_FAILED), false);
}

}  // namespace

pu_bool mstweb_model_security_get_control_url(pupnp *handle, std::string *url) {
    return util_soap_control_url(handle, UTIL_SOAP_ACS_SERVICE_ID, url);
}

// The reader appends, so out has to be emptied first: a buffer still holding "deny" would
// otherwise end as "denyallow" and match neither word.
pu_bool mstweb_model_security_get_default(pupnp *handle, pu_uchar_array *out) {
    pu_array_truncate(out);
    return post(handle, pacs_action_name_get_default_permission(), write_get_default,
                read_get_default, nullptr, out);
}

pu_bool mstweb_model_security_set_default(pupnp *handle, pu_bool allow) {
    return post(handle, pacs_action_name_set_default_permission(), write_set_default, nullptr,
                allow ? "allow" : "deny", nullptr);
}

pu_bool mstweb_model_security_get_allow_list(pupnp *handle, pu_str_array *macs,
                                             pu_str_array *names) {
    return get_list(handle, true, macs, names);
}

pu_bool mstweb_model_security_get_deny_list(pupnp *handle, pu_str_array *macs,
                                            pu_str_array *names) {
    return get_list(handle, false, macs, names);
}

// Moves all the clients in one request, with the addresses joined as CSV. Both csv and m are
// locals that the writer reads through pointers, so they have to live until post returns.
pu_bool mstweb_model_security_move(pupnp *handle, const pu_str_array *macs, pu_bool to_allow) {
    mstweb_buffer csv;
    if (!pu_csv_make(macs, &csv.a)) return false;
    const move_arg m = {csv.str(), to_allow ? "allow" : "deny"};
    return post(handle, pacs_action_name_set_permissions(), write_move, nullptr, &m, nullptr);
}

pu_bool mstweb_model_security_delete(pupnp *handle, const pu_str_array *macs) {
    mstweb_buffer csv;
    if (!pu_csv_make(macs, &csv.a)) return false;
    return post(handle, pacs_action_name_remove_entries(), write_remove, nullptr, csv.str(),
                nullptr);
}

// Gives one entry per MAC in the same order, with an empty text for a client that is not in the
// ARP table, so ips lines up with macs. An unreadable table makes the whole call fail and leaves
// ips empty.
pu_bool mstweb_model_security_get_ip_list(const pu_str_array *macs, pu_str_array *ips) {
    pu_str_array_truncate(ips);
    pu_arp_array table;
    pu_arp_array_init(&table);
    std::map<std::string, std::string> by_mac;
    bool ok = pu_arp_get_list(&table);
    if (!ok) pu_log_wv(kTag, "the ARP table /proc/net/arp cannot be read");
    for (uint32_t i = 0; ok && i < pu_array_count(&table); ++i) {
        const auto *e = static_cast<const pu_arp_entry *>(pu_array_get_pos(&table, i));
        char mac[PU_NETIF_MAC_TEXT_LENGTH + 1];
        // The formatter's return value is used as the text length, and the terminator is placed
        // there; the array has one byte more than the text for it.
        mac[pu_netif_mac_fmt(mac, e->mac)] = '\0';
        char host[PU_IP_HOST_SIZE];
        // An entry whose address cannot be turned into text is left out. If a MAC occurs twice in
        // the table, the later entry replaces the earlier, so one address is shown per client.
        if (pu_ip_get(&e->addr, nullptr, host, nullptr)) by_mac[mac] = host;
    }
    pu_array_free(&table);
    const uint32_t n = pu_array_count(&macs->list);
    for (uint32_t i = 0; ok && i < n; ++i) {
        // The lookup compares text exactly, so an address is found when macs spells it the way
        // pu_netif_mac_fmt does.
        auto it = by_mac.find(pu_str_array_get_pos(macs, i));
        ok = pu_str_array_cato(ips, it != by_mac.end() ? it->second.c_str() : "");
    }
    return ok;
}

// Collects the ticked clients from the request's name and value arrays as distinct, uniformly
// written MAC addresses. A request without parameters or ticks gives an empty list and true. After
// false the list may hold the selections read so far, and callers here discard it.
pu_bool mstweb_controller_split_selected_ids(const mstweb_controller *c, pu_str_array *macs) {
    pu_str_array_truncate(macs);
    const uint32_t n = c->names != nullptr ? pu_array_count(&c->names->list) : 0;
    uint32_t selected = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = pu_str_array_get_pos(c->names, i);
        // These names are the ones the row builder makes from "sec_a" or "sec_d" plus "_se";
        // change both places together. Ticks from either list are accepted whatever the action is.
        if (strcmp(name, "sec_a_se") != 0 && strcmp(name, "sec_d_se") != 0) continue;
        // Counts ticks before splitting and before repeats are dropped, so the limit bounds the
        // work done for one request and not the number of distinct clients. Exactly the maximum
        // passes; one more refuses the whole request.
        if (++selected > MSTWEB_SECURITY_SELECTIONS_MAX) {
            pu_log_wv(kTag, "refused over %u selected clients from %s",
                      MSTWEB_SECURITY_SELECTIONS_MAX, c->remote_host);
            return false;
        }
        str_list fields;
        const char *value = pu_str_array_get_pos(c->values, i);
        // A value that cannot be split or has no fields is skipped and the others still count,
        // unlike the cases further down that refuse the request.
        if (!pu_csv_split(value, &fields.a) || fields.count() == 0) {
            pu_log_wv(kTag, "a selection from %s cannot be split; passed over", c->remote_host);
            continue;
        }
        uint8_t mac[6];
        // The row builder sends "MAC,IP" as the value. Only the MAC is used; the IP field and
        // anything after it are ignored.
        const char *first = fields.at(0);
        // The scan has to use up the whole field: if it reads 17 characters of an 18-character
        // field, the lengths differ and the request is refused.
        if (pu_netif_mac_scan(first, mac) != strlen(first)) {
            pu_log_wv(kTag, "refused the selection [%s] from %s: not a MAC address", first,
                      c->remote_host);
            return false;
        }
        // Writing the address again from its bytes gives every client one spelling, so the repeat
        // check below also catches the same MAC typed in another form.
        char text_mac[PU_NETIF_MAC_TEXT_LENGTH + 1];
        text_mac[pu_netif_mac_fmt(text_mac, mac)] = '\0';
        // The find result is an index, and a value at or past the count means absent: with three
        // entries, 0 to 2 is a repeat and 3 or more is new.
        if (pu_str_array_find(macs, text_mac) < pu_array_count(&macs->list)) continue;
        if (!pu_str_array_cato(macs, text_mac)) return false;
    }
    return true;
}

// Appends to out a start fragment, one row per client and an end fragment, each as its own
// list_item. On failure out may already hold some of them, so the caller must not send it.
pu_bool mstweb_view_create_client_list_html(const pu_str_array *macs, const pu_str_array *ips,
                                            const pu_str_array *names, pu_bool allow,
                                            pu_uchar_array *out) {
    const char *sm[] = {"[[TABLE_ID]]", nullptr};
    const char *sv[] = {allow ? "sec_a_list_body" : "sec_d_list_body", nullptr};
    mstweb_buffer piece;
    if (!mstweb_util_read_html(&piece.a, "mstweb_page_security_client_list_start.html.part", sm,
                               sv) ||
        !pu_xml_element_cat(out, "list_item", piece.str())) {
        return false;
    }
    const uint32_t n = pu_array_count(&macs->list);
    // Rows take MAC, address and name from the same index, so unequal lengths stop here before one
    // array is read past its end.
    if (pu_array_count(&ips->list) != n || pu_array_count(&names->list) != n) return false;
    const std::string list = allow ? "sec_a" : "sec_d";
    for (uint32_t i = 0; i < n; ++i) {
        char row[4];
        mstweb_view_row_number(i, row);
        mstweb_buffer mac, ip, host;
        pu_xml_encode_cat(&mac.a, pu_str_array_get_pos(macs, i));
        pu_xml_encode_cat(&ip.a, pu_str_array_get_pos(ips, i));
        pu_xml_encode_cat(&host.a, pu_str_array_get_pos(names, i));
        // This becomes the value the browser sends back for a ticked row, with the MAC first
        // because the split reads field 0. A client without a known address gives the MAC followed
        // by a bare comma.
        const std::string mac_and_ip = std::string(mac.str()) + "," + ip.str();
        // For the allow list the names are "sec_a_tr" and "sec_a_se", shared by all rows, while
        // the ids add "_" and the row number to tell rows apart.
        const std::string tr_name = list + "_tr", se_name = list + "_se";
        const std::string tr_id = tr_name + "_" + row, se_id = se_name + "_" + row;
        // Paired by index with v, and both end in null, which marks the end in place of a count.
        const char *m[] = {"[[MAC]]",        "[[IP]]",    "[[HOST]]",    "[[DENY_OR_ALLOW]]",
                           "[[MAC_AND_IP]]", "[[LIST]]",  "[[TR_NAME]]", "[[TR_ID]]",
                           "[[SE_NAME]]",    "[[SE_ID]]", "[[HOST_ID]]", nullptr};
        const char *v[] = {mac.str(),          ip.str(),      host.str(),      "mac_and_ip",
                           mac_and_ip.c_str(), list.c_str(),  tr_name.c_str(), tr_id.c_str(),
                           se_name.c_str(),    se_id.c_str(), ip.str(),        nullptr};
        // piece is reused and still holds the start fragment or the previous row, so it is emptied
        // before the next one is read.
        pu_array_truncate(&piece.a);
        if (!mstweb_util_read_html(&piece.a, "mstweb_page_security_client_list_body.html.part", m,
                                   v) ||
            !pu_xml_element_cat(out, "list_item", piece.str())) {
            return false;
        }
    }
    pu_array_truncate(&piece.a);
    return mstweb_util_read_html(&piece.a, "mstweb_page_security_client_list_end.html.part",
                                 nullptr, nullptr) &&
           pu_xml_element_cat(out, "list_item", piece.str());
}

pu_bool mstweb_controller_page_security(mstweb_controller *c) {
    return page(c);
}

// Any action other than "get_allow_list" gives the deny list; the dispatcher sends just the two
// list actions here. The address lookup has to follow get_list, because it copies the order the
// sort left in macs.
pu_bool mstweb_controller_page_client_list(mstweb_controller *c) {
    const bool allow = same(c->action, "get_allow_list");
    str_list macs, names, ips;
    mstweb_buffer items, body;
    bool ok = get_list(c->handle, allow, &macs.a, &names.a) &&
              mstweb_model_security_get_ip_list(&macs.a, &ips.a) &&
              mstweb_view_create_client_list_html(&macs.a, &ips.a, &names.a, allow, &items.a);
    bool built =
        ok ? mstweb_util_append_node("html_list", items.str(), nullptr, nullptr, false, &body.a)
           : html(&body.a, text(COMMON_FAILED), false);
    return built && mstweb_controller_make_result_reply(c, ok, &body.a);
}

// Nothing is sent to the daemon until the change is allowed, all selections are read and, for
// moves to the allow list, the limit holds.
pu_bool mstweb_controller_move_clients(mstweb_controller *c) {
    const bool to_allow = same(c->action, "to_allow");
    str_list chosen;
    if (!mstweb_controller_change_allowed(c) ||
        !mstweb_controller_split_selected_ids(c, &chosen.a)) {
        return reply(c, false, text(COMMON_FAILED), true);
    }
    // A maximum of 0 means no limit. Moves to the deny list skip the check, as they cannot make
    // the allow list longer.
    if (to_allow && c->max_allowed_clients != 0) {
        str_list macs, names;
        if (!mstweb_model_security_get_allow_list(c->handle, &macs.a, &names.a)) {
            return reply(c, false, text(COMMON_FAILED), true);
        }
        uint32_t total = macs.count();
        for (uint32_t i = 0; i < chosen.count(); ++i) {
            // Adds just the clients not yet on the list. With three on the list and two chosen,
            // one of them already there, total is 3 + 1 = 4: a maximum of 4 accepts the move and 3
            // refuses it. The chosen list has no repeats, so none is added twice.
            if (pu_str_array_find(&macs.a, chosen.at(i)) >= macs.count()) ++total;
        }
        if (total > c->max_allowed_clients) {
            // Kept in a named string because v borrows its characters until the message has been
            // made.
            const std::string limit = std::to_string(c->max_allowed_clients);
            const char *m[] = {"[[N]]", nullptr};
            const char *v[] = {limit.c_str(), nullptr};
            const char *t = text(SECURITY_OVER_ALLOWED_CLIENTS);
            mstweb_buffer message;
            if (t == nullptr ||
                !mstweb_util_translate_str(t, static_cast<uint32_t>(strlen(t)), m, v, &message.a)) {
                return false;
            }
            pu_log_wv(kTag, "refused to allow %u more clients from %s: the limit is %u",
                      chosen.count(), c->remote_host, c->max_allowed_clients);
            return reply(c, false, message.str(), true);
        }
    }
    if (!mstweb_model_security_move(c->handle, &chosen.a, to_allow)) {
        return reply(c, false, text(COMMON_FAILED), true);
    }
    pu_log_iv(kTag, "%u clients moved to the %s list from %s", chosen.count(),
              to_allow ? "allow" : "deny", c->remote_host);
    return reply(c, true, "", true);
}

// Maps the action name to its handler. The handlers that change something call
// mstweb_controller_change_allowed themselves and this function does not, so a new changing action
// needs its own check. An unknown or missing action is logged and returns false with no reply made
// here.
pu_bool mstweb_controller_page_security_action(mstweb_controller *c) {
    // Null becomes an empty text, which matches no action and can be printed in the warning at the
    // end.
    const char *action = c->action != nullptr ? c->action : "";
    if (same(action, "get_default")) return get_default(c);
    if (same(action, "get_allow_list") || same(action, "get_deny_list")) {
        return mstweb_controller_page_client_list(c);
    }
    if (same(action, "set_default")) return set_default(c);
    if (same(action, "to_allow") || same(action, "to_deny"))
        return mstweb_controller_move_clients(c);
    if (same(action, "remove")) return remove_clients(c);
    if (same(action, "set_security_dialog_visibility")) return set_dialog(c);
    pu_log_wv(kTag, "no action %s of mstweb_page_security (from %s)", action, c->remote_host);
    return false;
}
