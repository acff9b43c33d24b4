// The shared folders page (see the header).
//
// Decisions a reader would not guess:
// - Removal and repair change the daemon, so they are taken only by POST with the session's
//   CSRF token, as every changing action of the plug-in.
// - Repair re-shares only folders that are in the server's shared list when the request
//   comes: unsharing and sharing again would otherwise let the page share any path of the box.
//   Folders it refuses, and folders whose unshare or share failed (a failed share is tried a
//   second time), are named in a failure reply instead of a success that hides them.
#include "plugins/veltrano/mstweb_page_share.h"

#include <stdio.h>
#include <string.h>

#include "av/pav_urn.h"
#include "plugins/veltrano/mstweb_controller_private.h"
#include "plugins/veltrano/mstweb_util.h"
#include "plugins/veltrano/util_soap.h"
#include "server/cds/pmsd_cds_action.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"

namespace {

// Two entry points at the end of the file take the requests: one builds the page with its message
// texts, the other picks listing, removal or repair by the action name. The handlers read the
// chosen folders from the form, call the model functions and wrap the outcome in a result reply.
// The model functions go through post, which sends one SOAP action with a callback that writes the
// body and, for the list, one that reads the reply. No folder state is kept here between requests,
// so the daemon's list is fetched again whenever it is needed.
constexpr const char *kTag = "mstweb";

// Takes an int so that the text ids can sit in plain int tables such as the one in page. The
// result can be null, which several callers check for.
const char *text(int id) {
    return mstweb_util_text_get(static_cast<mstweb_text_id>(id));
}

// The 1 is the same value the three body writers below pass to their builders, so change them
// together.
const char *cds_type() {
    return pav_urn_cds(1);
}

pu_bool write_get_list(const void *, pu_uchar_array *out) {
    return pmsd_cds_make_x_get_shared_folder_list(out, 1);
}

// Reader callback for post: data is the pu_str_array that mstweb_model_share_get_share_list handed
// over. A reply that parses but carries no list counts as a failure, not as an empty list.
pu_bool read_get_list(const char *body, size_t length, void *data) {
    pu_param params;
    pu_str_array_init(&params);
    const char *list = nullptr;
    bool ok = pmsd_cds_parse_x_get_shared_folder_list_response(body, length, &params, &list) &&
              list != nullptr && pu_csv_split(list, static_cast<pu_str_array *>(data));
    // Freed only after the split, because list is a borrowed pointer that may lead into params.
    // The free runs on failure too.
    pu_str_array_free(&params);
    return ok;
}

pu_bool write_share(const void *path, pu_uchar_array *out) {
    return pmsd_cds_make_x_share_folder(out, 1, static_cast<const char *>(path));
}

pu_bool write_unshare(const void *path, pu_uchar_array *out) {
    return pmsd_cds_make_x_unshare_folder(out, 1, static_cast<const char *>(path));
}

// The argument goes to the writer and data to the reader. A null reader suits actions whose reply
// carries nothing to read, and a null error_code suits callers that only need success or failure.
bool post(pupnp *handle, const char *name, util_soap_body_writer writer,
          util_soap_reply_reader reader, const void *argument, void *data, char **error_code) {
    std::string url;
    if (!mstweb_model_share_get_control_url(handle, &url)) return false;
    // The action holds a bare pointer into url, so url has to stay alive and unchanged until the
    // request returns.
    const util_soap_action action = {cds_type(), name, url.c_str(), writer, reader};
    return util_soap_request2(&action, argument, data, error_code);
}

// The values of share_se, at most MSTWEB_SHARE_SELECTIONS_MAX.
bool selections(mstweb_controller *c, pu_str_array *out) {
    if (!mstweb_controller_get_query_values(c, "share_se", out)) return false;
    // An oversized selection is refused whole, not cut short, so no request is half carried out:
    // 1000 folders pass, 1001 do not. Duplicates are left in.
    if (pu_array_count(&out->list) > MSTWEB_SHARE_SELECTIONS_MAX) {
        pu_log_wv(kTag, "refused %u folders from %s: at most %u", pu_array_count(&out->list),
                  c->remote_host, MSTWEB_SHARE_SELECTIONS_MAX);
        return false;
    }
    return true;
}

// Owns a pu_str_array and frees it on scope exit, which lets the handlers return early at many
// points. Copying is deleted because two copies would free the same array.
struct str_list {
    pu_str_array a;
    str_list() { pu_str_array_init(&a); }
    ~str_list() { pu_str_array_free(&a); }
    str_list(const str_list &) = delete;
    str_list &operator=(const str_list &) = delete;
    uint32_t count() const { return pu_array_count(&a.list); }
    const char *at(uint32_t i) const { return pu_str_array_get_pos(&a, i); }
};

// The escape flag must be false when the message is already XML-escaped, or it would be escaped
// twice, and true for raw text such as folder names.
bool html(pu_uchar_array *body, const char *message, bool escape) {
    return mstweb_util_append_node("html", message, nullptr, nullptr, escape, body);
}

// Builds the reply from two parts in order: the page shell, then a message_list of id and value
// pairs. A template that cannot be read still leads to a reply, marked as failed and without the
// list.
bool page(mstweb_controller *c) {
    static const char *const markers[] = {"[[SHARE_TITLE]]",
                                          "[[SHARE_ADD]]",
                                          "[[SHARE_CONTAINER]]",
                                          "[[SHARE_UNREGISTER]]",
                                          "[[DATABASE_TITLE]]",
                                          "[[DATABASE_NOTICE_MESSAGE]]",
                                          "[[DATABASE_REPAIR_DATABASE]]",
                                          "[[COMMON_RELOAD]]",
                                          "[[COMMON_SELECT_ALL]]",
                                          "[[COMMON_UNSELECT_ALL]]"};
    // Paired with markers by position: entry i replaces marker i. Both arrays and the count 10 in
    // the call below have to change together.
    static const int texts[] = {SHARE_TITLE,
                                SHARE_ADD,
                                SHARE_CONTAINER,
                                SHARE_UNREGISTER,
                                DATABASE_TITLE,
                                DATABASE_NOTICE_MESSAGE,
                                DATABASE_REPAIR_DATABASE,
                                COMMON_RELOAD,
                                COMMON_SELECT_ALL,
                                COMMON_UNSELECT_ALL};
    mstweb_buffer shell, loading, body, list;
    bool built = mstweb_controller_read_template("mstweb_page_share.html.part", markers, texts, 10,
                                                 nullptr, nullptr, 0, &shell.a);
    static const char *const lm[] = {"[[LIST_LOADING]]"};
    static const int lt[] = {LIST_LOADING};
    built =
        built && mstweb_controller_read_template("mstweb_page_share_share_list_loading.html.part",
                                                 lm, lt, 1, nullptr, nullptr, 0, &loading.a);
    bool listed = false;
    if (built) {
        const char *loading_html = loading.str();
        listed = pu_uchar_array_cats(&list.a, "<message_list>");
        // Paired with values by position. The ids are not the names of the text constants:
        // SHARE_FAILED_UNSHARE, for instance, carries the text SHARE_FAILED_UNREGISTER.
        const char *ids[] = {"SHARE_FAILED_UNSHARE", "SHARE_FAILED_REBUILD_DATABASE",
                             "SHARE_ASK_UNSHARE", "SHARE_LOADING"};
        const char *values[] = {text(SHARE_FAILED_UNREGISTER),
                                text(DATABASE_FAILED_REPAIR_DATABASE), text(SHARE_ASK_UNREGISTER),
                                loading_html};
        for (int i = 0; listed && i < 4; ++i) {
            listed = pu_uchar_array_cats(&list.a, "<message>") &&
                     mstweb_util_append_node("id", ids[i], nullptr, nullptr, true, &list.a) &&
                     mstweb_util_append_node("value", values[i] != nullptr ? values[i] : "",
                                             nullptr, nullptr, true, &list.a) &&
                     pu_uchar_array_cats(&list.a, "</message>");
        }
        listed = listed && pu_uchar_array_cats(&list.a, "</message_list>");
    }
    bool success = built && listed;
    if (!mstweb_controller_append_html(&body.a, &shell.a, success)) return false;
    // The shell goes in first and the list is appended behind it. A failed append returns false
    // without a reply.
    if (success && !pu_array_catn(&body.a, list.a.data, pu_array_count(&list.a))) return false;
    return mstweb_controller_make_result_reply(c, success, &body.a);
}

bool get_list(mstweb_controller *c) {
    str_list paths;
    mstweb_buffer items, body;
    bool ok = mstweb_model_share_get_share_list(c->handle, &paths.a) &&
              mstweb_view_create_share_list_html(&paths.a, &items.a);
    // The items are already list_item elements, so they are inserted unescaped. If reading the
    // list or building the rows failed, partly built items are dropped and a plain failure text is
    // sent.
    bool built =
        ok ? mstweb_util_append_node("html_list", items.str(), nullptr, nullptr, false, &body.a)
           : html(&body.a, text(COMMON_FAILED), false);
    return built && mstweb_controller_make_result_reply(c, ok, &body.a);
}

bool unregister(mstweb_controller *c) {
    mstweb_buffer body, message;
    str_list folders;
    // The permission check comes first, so a refused request does not even have its folders read.
    // Either refusal ends before any call to the daemon.
    if (!mstweb_controller_change_allowed(c) || !selections(c, &folders.a)) {
        return html(&body.a, text(SHARE_FAILED_UNREGISTER), false) &&
               mstweb_controller_make_result_reply(c, false, &body.a);
    }
    bool special = false;
    // One failing folder does not stop the loop; the folders after it are still tried.
    for (uint32_t i = 0; i < folders.count(); ++i) {
        const char *path = folders.at(i);
        char *code = nullptr;
        if (mstweb_model_share_unshare(c->handle, path, &code)) continue;
        pu_log_wv(kTag, "failed to unshare [%s]", path);
        // The code is a string and may be null, so it is tested before the comparison. This code
        // selects the message that names the folder.
        if (code != nullptr && strcmp(code, "801") == 0) {
            // The path goes in as text: HTML-escaped here, and the whole message XML-escaped
            // as the html element's text.
            mstweb_buffer escaped, filled;
            pu_xml_encode_cat(&escaped.a, path);
            const char *m[] = {"[[DIR]]", nullptr};
            const char *v[] = {escaped.str(), nullptr};
            const char *t = text(SHARE_FAILED_UNSHARE_SPECIAL_DIR);
            if (t != nullptr &&
                mstweb_util_translate_str(t, static_cast<uint32_t>(strlen(t)), m, v, &filled.a)) {
                // Emptied first so that message holds one complete text; with several such folders
                // it is that of the last one.
                pu_array_truncate(&message.a);
                // Second layer of escaping: a folder A&B became A&amp;B above and becomes
                // A&amp;amp;B here. The XML parser takes off one layer and the HTML parser the
                // other.
                pu_xml_encode_cat(&message.a, filled.str());
                special = true;
            }
        }
        pu_alloc_free(code);
    }
    // message is escaped by now, hence the false.
    bool ok = special ? html(&body.a, message.str(), false)
                      : html(&body.a, text(BACKUP_SUCCEEDED_REMOVE_TASK), false);
    return ok && mstweb_controller_make_result_reply(c, !special, &body.a);
}

// Works in passes: sort the request into chosen and failed, unshare the chosen folders, share them
// again, then report. In the loops ok turns false only when a list cannot be extended; a daemon
// failure just adds the folder to failed.
bool repair(mstweb_controller *c) {
    mstweb_buffer body;
    str_list folders, shared, chosen, failed;
    if (!mstweb_controller_change_allowed(c) || !selections(c, &folders.a)) {
        return html(&body.a, text(COMMON_FAILED), true) &&
               mstweb_controller_make_result_reply(c, false, &body.a);
    }
    // With no folders selected the list is not fetched, the loops do nothing and the reply is a
    // success.
    if (folders.count() > 0 && !mstweb_model_share_get_share_list(c->handle, &shared.a)) {
        pu_log_wv(kTag, "repair from %s: the shared folder list cannot be read", c->remote_host);
        return html(&body.a, text(COMMON_FAILED), true) &&
               mstweb_controller_make_result_reply(c, false, &body.a);
    }
    bool ok = true;
    for (uint32_t i = 0; ok && i < folders.count(); ++i) {
        const char *path = folders.at(i);
        // A find result at or beyond the count means the path is absent. The comparison is with
        // the daemon's own entries, so the path has to match one of them as a string.
        if (pu_str_array_find(&shared.a, path) >= shared.count()) {
            pu_log_wv(kTag, "repair from %s refused [%s]: not a shared folder", c->remote_host,
                      path);
            ok = pu_str_array_cato(&failed.a, path);
        } else if (pu_str_array_find(&chosen.a, path) >= chosen.count()) {
            ok = pu_str_array_cato(&chosen.a, path);
        }
    }
    for (uint32_t i = 0; ok && i < chosen.count(); ++i) {
        if (!mstweb_model_share_unshare(c->handle, chosen.at(i), nullptr)) {
            pu_log_wv(kTag, "failed to unshare in rebuild db [%s]", chosen.at(i));
            // The folder stays in chosen, so the next loop shares it all the same.
            ok = pu_str_array_cato(&failed.a, chosen.at(i));
        }
    }
    // Runs after the whole unshare pass, so every chosen folder has had its unshare call before
    // the first is shared again.
    for (uint32_t i = 0; ok && i < chosen.count(); ++i) {
        const char *path = chosen.at(i);
        if (mstweb_model_share_share(c->handle, path, nullptr)) continue;
        pu_log_wv(kTag, "failed to share in rebuild db [%s]; trying once more", path);
        if (mstweb_model_share_share(c->handle, path, nullptr)) continue;
        pu_log_wv(kTag, "failed to share in rebuild db [%s]", path);
        // A folder whose unshare failed is already listed; the test keeps it from being named
        // twice.
        if (pu_str_array_find(&failed.a, path) >= failed.count()) {
            ok = pu_str_array_cato(&failed.a, path);
        }
    }
    // A list could not be extended, so the report would be incomplete; no reply is made, although
    // folders may already have been changed.
    if (!ok) return false;
    if (failed.count() == 0) {
        return html(&body.a, text(DATABASE_REPAIRED_MESSAGE), true) &&
               mstweb_controller_make_result_reply(c, true, &body.a);
    }
    mstweb_buffer message, names;
    const char *t = text(DATABASE_FAILED_REPAIR_DATABASE);
    ok = pu_uchar_array_cats(&message.a, t != nullptr ? t : "") &&
         pu_csv_make(&failed.a, &names.a) && pu_uchar_array_cats(&message.a, " ") &&
         pu_uchar_array_cats(&message.a, names.str());
    // Text and names are raw here, so this one call escapes both.
    return ok && html(&body.a, message.str(), true) &&
           mstweb_controller_make_result_reply(c, false, &body.a);
}

}  // namespace

void mstweb_view_row_number(uint32_t i, char out[4]) {
    // The remainder keeps the number to three digits, which with the terminator fill the four
    // bytes of out: 7 gives 007.
    snprintf(out, 4, "%03u", static_cast<unsigned>(i % 1000u));
}

pu_bool mstweb_model_share_get_control_url(pupnp *handle, std::string *url) {
    return util_soap_control_url(handle, UTIL_SOAP_CDS_SERVICE_ID, url);
}

pu_bool mstweb_model_share_get_share_list(pupnp *handle, pu_str_array *paths) {
    // Cleared first, so that entries from an earlier call do not mix with this reply.
    pu_str_array_truncate(paths);
    if (!post(handle, pmsd_cds_action_name_x_get_shared_folder_list(), write_get_list,
              read_get_list, nullptr, paths, nullptr)) {
        return false;
    }
    // Sorting gives the page a row order that does not depend on the order in the daemon's reply.
    return mstweb_util_sort_str_array(paths);
}

pu_bool mstweb_model_share_share(pupnp *handle, const char *path, char **error_code) {
    return post(handle, pmsd_cds_action_name_x_share_folder(), write_share, nullptr, path, nullptr,
                error_code);
}

// When error_code is not null, the caller frees the string it receives with pu_alloc_free, as the
// removal handler does after a failure.
pu_bool mstweb_model_share_unshare(pupnp *handle, const char *path, char **error_code) {
    return post(handle, pmsd_cds_action_name_x_unshare_folder(), write_unshare, nullptr, path,
                nullptr, error_code);
}

// Appends one list_item for the start template, one per path and one for the end: two paths give
// four items, an empty list gives two. On failure out may hold some items already, so the caller
// must discard it.
pu_bool mstweb_view_create_share_list_html(const pu_str_array *paths, pu_uchar_array *out) {
    mstweb_buffer piece;
    if (!mstweb_util_read_html(&piece.a, "mstweb_page_share_share_list_start.html.part", nullptr,
                               nullptr) ||
        !pu_xml_element_cat(out, "list_item", piece.str())) {
        return false;
    }
    const uint32_t n = pu_array_count(&paths->list);
    for (uint32_t i = 0; i < n; ++i) {
        char row[4];
        mstweb_view_row_number(i, row);
        // The ids count from zero, so the second row gets share_se_001 and share_tr_001.
        const std::string se = std::string("share_se_") + row;
        const std::string tr = std::string("share_tr_") + row;
        mstweb_buffer escaped;
        // A folder name may hold characters such as & or <, which would otherwise be read as HTML
        // in the row.
        pu_xml_encode_cat(&escaped.a, pu_str_array_get_pos(paths, i));
        const char *m[] = {"[[PATH]]", "[[SE_ID]]", "[[TR_ID]]", nullptr};
        const char *v[] = {escaped.str(), se.c_str(), tr.c_str(), nullptr};
        // The buffer is reused for each template; without this, a row would repeat the ones before
        // it.
        pu_array_truncate(&piece.a);
        if (!mstweb_util_read_html(&piece.a, "mstweb_page_share_share_list_body.html.part", m, v) ||
            !pu_xml_element_cat(out, "list_item", piece.str())) {
            return false;
        }
    }
    pu_array_truncate(&piece.a);
    return mstweb_util_read_html(&piece.a, "mstweb_page_share_share_list_end.html.part", nullptr,
                                 nullptr) &&
           pu_xml_element_cat(out, "list_item", piece.str());
}

pu_bool mstweb_controller_page_share_page(mstweb_controller *c) {
    return page(c);
}

pu_bool mstweb_controller_page_share(mstweb_controller *c) {
    // A missing action is treated as an empty name, so strcmp and the log line get a valid string.
    const char *action = c->action != nullptr ? c->action : "";
    if (strcmp(action, "get_share_list") == 0) return get_list(c);
    if (strcmp(action, "unregister_share_list") == 0) return unregister(c);
    if (strcmp(action, "repair_database") == 0) return repair(c);
    pu_log_wv(kTag, "no action %s of mstweb_page_share (from %s)", action, c->remote_host);
    return false;
}
