// The file types page and the default file-type file (see the header).
//
// Decisions a reader would not guess:
// - The default file is written through a ".tmp" file and a rename, so a reset never reads a
//   half-written file; requests that find it missing at once write it one after the other.
// - An edit to a new extension adds the new pair before it removes the old one, and an edit
//   that keeps the extension puts the old pair back when the new one cannot be added: a
//   failure never leaves the extension unpublished.
// - The three values an edit's reply repeats are XML-escaped: the previous extension is no
//   checked text, and a checked one may hold "&".
// - The reset's parser pairs each filetype entry's two texts itself; an entry that lacks one
//   is dropped, so a damaged file cannot shift every later MIME type onto the wrong extension.
#include "plugins/veltrano/mstweb_page_mimetype.h"

#include <expat.h>
#include <string.h>

#include <mutex>

#include "av/pav_urn.h"
#include "plugins/veltrano/mstweb_controller_private.h"
#include "plugins/veltrano/mstweb_util.h"
#include "plugins/veltrano/util_soap.h"
#include "server/cds/pmsd_cds_action.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"

namespace {

// Serves the file types page and its actions, and reads and changes the list of extension and MIME
// type pairs through SOAP requests to the content directory service. The dispatcher at the end
// picks a handler; a handler that changes something asks for permission first, then checks its
// input, then calls the model functions, which share one request helper. No list is cached, so
// each operation that needs it fetches it again. Extensions and MIME types travel as two lists
// paired by position, and that pairing must survive each step. The default file has to be written
// before a reset can succeed.
constexpr const char *kTag = "mstweb";

const char *text(int id) {
    return mstweb_util_text_get(static_cast<mstweb_text_id>(id));
}

// Frees its array when the scope ends, so the many early returns below need no cleanup. Copying is
// deleted because two copies would free the same storage.
struct str_list {
    pu_str_array a;
    str_list() { pu_str_array_init(&a); }
    ~str_list() { pu_str_array_free(&a); }
    str_list(const str_list &) = delete;
    str_list &operator=(const str_list &) = delete;
    uint32_t count() const { return pu_array_count(&a.list); }
    const char *at(uint32_t i) const { return pu_str_array_get_pos(&a, i); }
};

// The target of read_get_list, handed through its untyped data pointer. Both arrays belong to the
// caller, and entry i of one is the mate of entry i of the other.
struct type_lists {
    pu_str_array *extensions;
    pu_str_array *mimetypes;
};

// Packs two texts into the single argument pointer that a body writer receives. The texts are
// borrowed and must stay alive until post returns.
struct pair_arg {
    const char *extension;
    const char *mimetype;
};

pu_bool write_get_list(const void *, pu_uchar_array *out) {
    return pmsd_cds_make_x_get_shared_file_type_list(out, 1);
}

// Splits the two CSV texts of the reply into the caller's lists. Different counts are refused
// because nothing else ties a type to its extension: "mp3,flac" with the single type "audio/mpeg"
// gives 2 against 1 and fails. After a failure the lists may already hold entries, so go by the
// return value.
pu_bool read_get_list(const char *body, size_t length, void *data) {
    auto *lists = static_cast<type_lists *>(data);
    pu_param params;
    pu_str_array_init(&params);
    const char *extensions = nullptr;
    const char *mimetypes = nullptr;
    bool ok = pmsd_cds_parse_x_get_shared_file_type_list_response(body, length, &params,
                                                                  &extensions, &mimetypes) &&
              extensions != nullptr && mimetypes != nullptr &&
              pu_csv_split(extensions, lists->extensions) &&
              pu_csv_split(mimetypes, lists->mimetypes) &&
              pu_array_count(&lists->extensions->list) == pu_array_count(&lists->mimetypes->list);
    // Freed after the last use of the two texts, which the parser fills in together with params.
    pu_str_array_free(&params);
    return ok;
}

pu_bool write_add(const void *argument, pu_uchar_array *out) {
    const auto *p = static_cast<const pair_arg *>(argument);
    return pmsd_cds_make_x_set_shared_file_type_list(out, 1, p->extension, p->mimetype);
}

pu_bool write_remove(const void *extension, pu_uchar_array *out) {
    return pmsd_cds_make_x_remove_shared_file_type_list(out, 1,
                                                        static_cast<const char *>(extension));
}

// Looks up the control URL anew for each request and sends nothing when the lookup fails. The
// calls that change the list pass a null reader and no data; the one that fetches it passes no
// argument.
bool post(pupnp *handle, const char *name, util_soap_body_writer writer,
          util_soap_reply_reader reader, const void *argument, void *data) {
    std::string url;
    if (!mstweb_model_mimetype_get_control_url(handle, &url)) return false;
    const util_soap_action action = {pav_urn_cds(1), name, url.c_str(), writer, reader};
    return util_soap_request(&action, argument, data);
}

// A byte that no extension or MIME type may hold beside the listed characters: the lists
// travel as CSV, and control bytes have no place in a type.
bool refused_byte(unsigned char ch) {
    // The parameter is unsigned so that UTF-8 bytes such as 0xC3 pass; as a signed char they would
    // be negative and fall under the test for less than 0x20.
    return ch == ',' || ch < 0x20 || ch == 0x7f;
}

// Checks the half-open range from begin to end, which lets a caller test the part before a slash
// without copying it. An empty range passes, so a caller that needs at least one character must
// test for that itself.
bool holds_none(const char *begin, const char *end, const char *set) {
    for (const char *p = begin; p < end; ++p) {
        if (strchr(set, *p) != nullptr || refused_byte(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

// ---- the reset's parser ----

enum class slot { none, extension, mimetype };

// What the expat handlers share through the user data pointer. A pair goes into the two lists when
// its filetype element closes; until then its texts wait in extension and mimetype.
struct parse_state {
    XML_Parser parser = nullptr;
    uint32_t depth = 0;
    uint32_t skip_depth = 0;  // non-zero: inside a skipped element that began at this depth
    // Once set it stays set: the handlers go on counting depth but store nothing more. The pairs
    // stored before remain, and this alone does not make the parse fail.
    bool stopped = false;
    slot in = slot::none;
    std::string textbuf;
    std::string extension, mimetype;
    // Kept apart from the texts because an empty element counts as present: <mimetype></mimetype>
    // leaves an empty text with has_mimetype true.
    bool has_extension = false, has_mimetype = false;
    pu_str_array *extensions = nullptr;
    pu_str_array *mimetypes = nullptr;
    bool failed = false;
};

// Accepts the root at depth 1, filetype at depth 2 and the two text elements at depth 3. The
// spelling "extention" must match the one that mstweb_model_mimetype_make_default_filetype writes,
// or the entries of its files would be dropped.
void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **) {
    auto *s = static_cast<parse_state *>(data);
    // Counted even while stopped or skipping, because on_end lowers it for each closing tag and
    // the two must stay in step.
    ++s->depth;
    if (s->stopped || s->skip_depth != 0) return;
    if (s->in != slot::none) {
        s->stopped = true;  // an element inside a text element
        return;
    }
    const char *expected = s->depth == 1   ? "default_filetype_list"
                           : s->depth == 2 ? "filetype"
                                           : nullptr;
    if (s->depth == 3 && strcmp(name, "extention") == 0) {
        s->in = slot::extension;
        s->textbuf.clear();
    } else if (s->depth == 3 && strcmp(name, "mimetype") == 0) {
        s->in = slot::mimetype;
        s->textbuf.clear();
    } else if (expected == nullptr || strcmp(name, expected) != 0) {
        // Skips the unknown element with all it contains. In <filetype><note><extention>, note
        // sets skip_depth to 3, the extention at depth 4 is ignored, and the closing of note at
        // depth 3 ends the skip.
        s->skip_depth = s->depth;
    } else if (s->depth == 2) {
        // Cleared for each new entry, so that one lacking a text cannot borrow that of the entry
        // before it.
        s->has_extension = s->has_mimetype = false;
    }
}

void XMLCALL on_end(void *data, const XML_Char *) {
    auto *s = static_cast<parse_state *>(data);
    // The value before the decrement is the depth that on_start gave this same element, so the
    // comparisons with 2, 3 and skip_depth use the same numbers there and here.
    const uint32_t depth = s->depth--;
    if (s->stopped) return;
    if (s->skip_depth != 0) {
        if (depth == s->skip_depth) s->skip_depth = 0;
        return;
    }
    if (depth == 3 && s->in == slot::extension) {
        s->extension = s->textbuf;
        s->has_extension = true;
        s->in = slot::none;
    } else if (depth == 3 && s->in == slot::mimetype) {
        s->mimetype = s->textbuf;
        s->has_mimetype = true;
        s->in = slot::none;
    } else if (depth == 2) {
        if (s->has_extension && s->has_mimetype) {
            if (!pu_str_array_cato(s->extensions, s->extension.c_str()) ||
                !pu_str_array_cato(s->mimetypes, s->mimetype.c_str())) {
                // If the first append works and the second does not, the lists differ in length.
                // The flag makes the parse function empty both.
                s->failed = true;
                // XML_FALSE makes the stop final rather than resumable; the running XML_Parse then
                // returns an error, which ends the read loop.
                XML_StopParser(s->parser, XML_FALSE);
            }
        } else {
            pu_log_wv(kTag, "a filetype entry of the default file lacks %s; it is dropped",
                      s->has_extension ? "its mimetype" : "its extention");
        }
    }
}

// Expat may hand over one text in several pieces, for instance around an entity such as &amp; or
// at the end of a block, so the pieces are appended and taken over at the closing tag. The line
// breaks and tabs between elements arrive here too and are dropped because no text element is
// open.
void XMLCALL on_text(void *data, const XML_Char *chars, int length) {
    auto *s = static_cast<parse_state *>(data);
    if (s->stopped || s->skip_depth != 0 || s->in == slot::none || length <= 0) return;
    // Tested before the append, so textbuf does not grow past the limit. A longer text is not cut
    // short: its entry is not stored, nor is any entry after it.
    if (s->textbuf.size() + static_cast<size_t>(length) > MSTWEB_MIMETYPE_TEXT_MAX) {
        s->stopped = true;
        return;
    }
    s->textbuf.append(chars, static_cast<size_t>(length));
}

// ---- page and actions ----

bool html(pu_uchar_array *body, const char *message, bool escape) {
    // A null message becomes an empty html node, so a text that cannot be found does not by itself
    // make the reply fail.
    return mstweb_util_append_node("html", message != nullptr ? message : "", nullptr, nullptr,
                                   escape, body);
}

// The return value tells whether a reply could be built, not whether the action worked; that is
// what success carries. A handler that refuses a request therefore still returns true once its
// refusal is in the reply.
bool reply(mstweb_controller *c, bool success, const char *message, bool escape) {
    mstweb_buffer body;
    return html(&body.a, message, escape) &&
           mstweb_controller_make_result_reply(c, success, &body.a);
}

// Builds the page shell followed by a message list that gives texts under fixed ids. If a template
// or the list fails, a reply is still made with success false and without the list; false comes
// back when the reply itself cannot be built.
bool page(mstweb_controller *c) {
    static const char *const markers[] = {"[[MIMETYPE_TITLE]]",    "[[MIMETYPE_ADD]]",
                                          "[[MIMETYPE_EDIT]]",     "[[MIMETYPE_UNREGISTER]]",
                                          "[[MIMETYPE_RESET]]",    "[[MIMETYPE_EXTENTION]]",
                                          "[[MIMETYPE_MIMETYPE]]", "[[COMMON_RELOAD]]",
                                          "[[COMMON_SELECT_ALL]]", "[[COMMON_UNSELECT_ALL]]"};
    static const int texts[] = {MIMETYPE_TITLE,      MIMETYPE_ADD,   MIMETYPE_EDIT,
                                MIMETYPE_UNREGISTER, MIMETYPE_RESET, MIMETYPE_EXTENTION,
                                MIMETYPE_MIMETYPE,   COMMON_RELOAD,  COMMON_SELECT_ALL,
                                COMMON_UNSELECT_ALL};
    mstweb_buffer shell, loading, body, list;
    // markers and texts are matched by position and the 10 is their common length. A new marker
    // needs an entry in each table at the same place and a higher count.
    bool built = mstweb_controller_read_template("mstweb_page_mimetype.html.part", markers, texts,
                                                 10, nullptr, nullptr, 0, &shell.a);
    static const char *const lm[] = {"[[LIST_LOADING]]"};
    static const int lt[] = {LIST_LOADING};
    built = built && mstweb_controller_read_template("mstweb_page_mimetype_loading.html.part", lm,
                                                     lt, 1, nullptr, nullptr, 0, &loading.a);
    bool listed = false;
    if (built) {
        // ids and values are paired by position as well, and the loop below runs over 10 of each.
        // The ids are not the names of the text constants: MIMETYPE_FAILED_EDIT, for one, carries
        // MIMETYPE_FAILED_EDIT_MIMETYPE.
        const char *ids[] = {"MIMETYPE_FAILED_REGISTER",
                             "MIMETYPE_FAILED_REGISTER_ALREADY_REGISTERED",
                             "MIMETYPE_FAILED_REGISTER_INVALID_EXTENSION",
                             "MIMETYPE_FAILED_REGISTER_INVALID_MIMETYPE",
                             "MIMETYPE_FAILED_EDIT",
                             "MIMETYPE_FAILED_UNREGISTER",
                             "MIMETYPE_FAILED_RESET",
                             "MIMETYPE_ASK_UNREGISTER",
                             "MIMETYPE_ASK_RESET",
                             "MIMETYPE_LOADING"};
        // The last value is the HTML read into loading rather than a text, so that buffer must
        // outlive the loop. All ten are escaped when appended, which keeps the tags of that HTML
        // from becoming elements of the message list.
        const char *values[] = {text(MIMETYPE_FAILED_REGISTER_MIMETYPE),
                                text(MIMETYPE_FAILED_REGISTER_MIMETYPE_ALREADY_REGISTERED),
                                text(MIMETYPE_FAILED_REGISTER_MIMETYPE_INVALID_EXTENSION),
                                text(MIMETYPE_FAILED_REGISTER_MIMETYPE_INVALID_MIMETYPE),
                                text(MIMETYPE_FAILED_EDIT_MIMETYPE),
                                text(MIMETYPE_FAILED_UNREGISTER_MIMETYPE),
                                text(MIMETYPE_FAILED_RESET_MIMETYPE),
                                text(MIMETYPE_ASK_UNREGISTER_MIMETYPE),
                                text(MIMETYPE_ASK_RESET_MIMETYPE),
                                loading.str()};
        listed = pu_uchar_array_cats(&list.a, "<message_list>");
        for (int i = 0; listed && i < 10; ++i) {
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
    if (success && !pu_array_catn(&body.a, list.a.data, pu_array_count(&list.a))) return false;
    return mstweb_controller_make_result_reply(c, success, &body.a);
}

// Fetches the list and renders it. Items left over from a failed rendering are not sent, since the
// failure branch builds its body from the message alone.
bool get_list(mstweb_controller *c) {
    str_list extensions, mimetypes;
    mstweb_buffer items, body;
    bool ok = mstweb_model_mimetype_get_mimetype_list(c->handle, &extensions.a, &mimetypes.a) &&
              mstweb_view_create_mimetype_list_html(&extensions.a, &mimetypes.a, &items.a);
    // The items are appended without escaping because they are already a run of list_item
    // elements; escaping would turn those tags into text.
    bool built =
        ok ? mstweb_util_append_node("html_list", items.str(), nullptr, nullptr, false, &body.a)
           : html(&body.a, text(COMMON_FAILED), false);
    return built && mstweb_controller_make_result_reply(c, ok, &body.a);
}

// The checks of register and edit; the refusal's text, or NULL when both pass.
const char *check_pair(const char *extension, const char *mimetype) {
    // The extension is tested first, so its message wins when both are wrong. Both checks refuse
    // null and empty texts, so after a pass the callers may hand the values to strcmp and the
    // model functions.
    if (!mstweb_model_mimetype_check_extention(extension)) {
        return text(MIMETYPE_FAILED_REGISTER_MIMETYPE_INVALID_EXTENSION);
    }
    if (!mstweb_model_mimetype_check_mimetype(mimetype)) {
        return text(MIMETYPE_FAILED_REGISTER_MIMETYPE_INVALID_MIMETYPE);
    }
    return nullptr;
}

// The existence test of register: NULL when the extension is free.
const char *check_free(mstweb_controller *c, const char *extension) {
    pu_bool exists = false;
    if (!mstweb_model_mimetype_extension_exist(c->handle, extension, &exists)) {
        // A lookup that fails counts as a refusal, so no type is added while it is unknown whether
        // the extension is taken.
        return text(COMMON_FAILED);
    }
    return exists ? text(MIMETYPE_FAILED_REGISTER_MIMETYPE_ALREADY_REGISTERED) : nullptr;
}

// Goes from permission to form to existence before it adds anything. The first refusal ends the
// request, and its text becomes the reply.
bool register_type(mstweb_controller *c) {
    if (!mstweb_controller_change_allowed(c)) return reply(c, false, text(COMMON_FAILED), false);
    const char *extension = mstweb_controller_get_query_value(c, "extention");
    const char *mimetype = mstweb_controller_get_query_value(c, "mimetype");
    const char *refusal = check_pair(extension, mimetype);
    // Asked after the form checks because it costs a SOAP request and needs an extension that is
    // not null.
    if (refusal == nullptr) refusal = check_free(c, extension);
    if (refusal != nullptr) return reply(c, false, refusal, false);
    if (!mstweb_model_mimetype_add_mimetype(c->handle, extension, mimetype)) {
        return reply(c, false, text(COMMON_FAILED), false);
    }
    pu_log_iv(kTag, "file type %s (%s) registered from %s", extension, mimetype, c->remote_host);
    return reply(c, true, "", false);
}

// Handles two cases, told apart by comparing the previous extension with the new one: a changed
// extension, where two entries are involved, and a changed MIME type under the same extension,
// where one entry is replaced.
bool edit_type(mstweb_controller *c) {
    if (!mstweb_controller_change_allowed(c)) return reply(c, false, text(COMMON_FAILED), false);
    const char *previous = mstweb_controller_get_query_value(c, "prev_extention");
    const char *extension = mstweb_controller_get_query_value(c, "extention");
    const char *mimetype = mstweb_controller_get_query_value(c, "mimetype");
    if (previous == nullptr || *previous == '\0') {
        return reply(c, false, text(COMMON_FAILED), false);
    }
    const char *refusal = check_pair(extension, mimetype);
    // The test for a refusal comes first because extension may be null when check_pair has refused
    // it, and strcmp needs a real text.
    const bool renamed = refusal == nullptr && strcmp(previous, extension) != 0;
    // Asked for a new extension alone: when "mp3" stays "mp3" the list already holds it, and the
    // test would refuse the edit because of its own entry.
    if (renamed) refusal = check_free(c, extension);
    if (refusal != nullptr) return reply(c, false, refusal, false);
    bool ok;
    if (renamed) {
        // When "mp3" becomes "mpga", "mpga" is added and then "mp3" removed. If the add fails,
        // "mp3" is left as it was; if the removal fails, both stay listed and the edit is reported
        // as failed.
        ok = mstweb_model_mimetype_add_mimetype(c->handle, extension, mimetype) &&
             mstweb_model_mimetype_remove_mimetype(c->handle, previous);
    } else {
        str_list extensions, mimetypes;
        ok = mstweb_model_mimetype_get_mimetype_list(c->handle, &extensions.a, &mimetypes.a);
        // An index equal to or above the count means not found. The 0 for a failed fetch is not
        // used as a position, since the next step tests ok again.
        const uint32_t at = ok ? pu_str_array_find(&extensions.a, previous) : 0;
        // Stays empty when the previous extension is not in the list; there is then no pair to put
        // back later.
        const std::string old =
            ok && at < extensions.count() ? std::string(mimetypes.at(at)) : std::string();
        ok = ok && mstweb_model_mimetype_remove_mimetype(c->handle, previous);
        // The old entry is gone at this point, so the add is followed by an attempt to restore it.
        // ok remains false even when that works, because the edit that was asked for did not
        // happen.
        if (ok && !mstweb_model_mimetype_add_mimetype(c->handle, extension, mimetype)) {
            ok = false;
            if (!old.empty() &&
                !mstweb_model_mimetype_add_mimetype(c->handle, previous, old.c_str())) {
                pu_log_wv(kTag, "file type %s could not be put back with %s", previous,
                          old.c_str());
            }
        }
    }
    if (!ok) {
        pu_log_wv(kTag, "the edit of file type %s from %s failed", previous, c->remote_host);
        return reply(c, false, text(COMMON_FAILED), false);
    }
    mstweb_buffer body;
    bool built =
        mstweb_util_append_node("prev_extention", previous, nullptr, nullptr, true, &body.a) &&
        mstweb_util_append_node("extention", extension, nullptr, nullptr, true, &body.a) &&
        mstweb_util_append_node("mimetype", mimetype, nullptr, nullptr, true, &body.a) &&
        html(&body.a, "", false);
    return built && mstweb_controller_make_result_reply(c, true, &body.a);
}

// Too many selections refuse the whole request before anything is removed, while a value that is
// no extension is skipped by itself. The success reply means that the selection was worked
// through; removals that were skipped or failed are found in the log.
bool unregister_types(mstweb_controller *c) {
    str_list chosen;
    if (!mstweb_controller_change_allowed(c) ||
        !mstweb_controller_get_query_values(c, "mime_se", &chosen.a) ||
        chosen.count() > MSTWEB_MIMETYPE_SELECTIONS_MAX) {
        return reply(c, false, text(COMMON_FAILED), false);
    }
    for (uint32_t i = 0; i < chosen.count(); ++i) {
        // A value with a comma would remove several types in one list.
        if (!mstweb_model_mimetype_check_extention(chosen.at(i))) {
            pu_log_wv(kTag, "refused to remove the file type [%s] from %s: not an extension",
                      chosen.at(i), c->remote_host);
            continue;
        }
        // A failure does not end the loop, so the remaining selections are still tried.
        if (!mstweb_model_mimetype_remove_mimetype(c->handle, chosen.at(i))) {
            pu_log_wv(kTag, "file type %s could not be removed", chosen.at(i));
        }
    }
    return reply(c, true, "", false);
}

bool reset(mstweb_controller *c) {
    if (!mstweb_controller_change_allowed(c)) return reply(c, false, text(COMMON_FAILED), true);
    // False also comes back when a single type could not be removed or added, so the failure text
    // does not mean that the list is unchanged.
    if (!mstweb_model_mimetype_reset_default_filetype(c->handle)) {
        return reply(c, false, text(COMMON_FAILED), true);
    }
    pu_log_iv(kTag, "file types reset to the defaults from %s", c->remote_host);
    return reply(c, true, "", false);
}

}  // namespace

pu_bool mstweb_model_mimetype_get_control_url(pupnp *handle, std::string *url) {
    return util_soap_control_url(handle, UTIL_SOAP_CDS_SERVICE_ID, url);
}

// Empties both lists, fills them from the service and hands them to the sort together, since
// sorting one alone would break the pairs. Callers should use the lists after a true result only.
pu_bool mstweb_model_mimetype_get_mimetype_list(pupnp *handle, pu_str_array *extensions,
                                                pu_str_array *mimetypes) {
    pu_str_array_truncate(extensions);
    pu_str_array_truncate(mimetypes);
    type_lists lists = {extensions, mimetypes};
    return post(handle, pmsd_cds_action_name_x_get_shared_file_type_list(), write_get_list,
                read_get_list, nullptr, &lists) &&
           mstweb_util_sort_str_array2(extensions, mimetypes);
}

// Sends the texts as they are given; checking their form is left to the callers, as register and
// edit do through check_pair.
pu_bool mstweb_model_mimetype_add_mimetype(pupnp *handle, const char *extension,
                                           const char *mimetype) {
    const pair_arg p = {extension, mimetype};
    return post(handle, pmsd_cds_action_name_x_set_shared_file_type_list(), write_add, nullptr, &p,
                nullptr);
}

pu_bool mstweb_model_mimetype_remove_mimetype(pupnp *handle, const char *extension) {
    return post(handle, pmsd_cds_action_name_x_remove_shared_file_type_list(), write_remove,
                nullptr, extension, nullptr);
}

// The return value tells whether the question could be answered, and *exists holds the answer. A
// caller must look at the first before it trusts the second: after a failed fetch *exists is false
// although nothing is known. A null extension is reported as not existing.
pu_bool mstweb_model_mimetype_extension_exist(pupnp *handle, const char *extension,
                                              pu_bool *exists) {
    *exists = false;
    str_list extensions, mimetypes;
    if (!mstweb_model_mimetype_get_mimetype_list(handle, &extensions.a, &mimetypes.a)) {
        return false;
    }
    *exists =
        extension != nullptr && pu_str_array_find(&extensions.a, extension) < extensions.count();
    return true;
}

// The dot is among the refused characters, so the extension is given bare: "mp3" passes, while
// ".mp3" and "tar.gz" do not. A comma is refused too, through refused_byte.
pu_bool mstweb_model_mimetype_check_extention(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    return holds_none(text, text + strlen(text), "\\/;:*?\"<>|.");
}

// Splits at the first slash and needs at least one character before it. The two sets differ in the
// semicolon, which is allowed after the slash so that parameters can follow:
// "audio/L16;rate=44100" passes, "audio;x/L16" does not. A second slash, as in "a/b/c", falls into
// the second part and is refused.
pu_bool mstweb_model_mimetype_check_mimetype(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    const char *slash = strchr(text, '/');
    if (slash == nullptr || slash == text) return false;
    return holds_none(text, slash, "\\/;:*?\"<>|") &&
           holds_none(slash + 1, text + strlen(text), "\\/:*?\"<>|");
}

pu_bool mstweb_model_mimetype_default_path(std::string *path) {
    const char *dir = mstweb_util_parameter_get(CONFIG_RESOURCE_DIR);
    const char *name = mstweb_util_parameter_get(FILETYPE_DEFAULT_FILETYPE_FILE);
    if (dir == nullptr || name == nullptr) return false;
    *path = std::string(dir) + "/" + name;
    return true;
}

// Writes the form that mstweb_model_mimetype_parse_default_filetype reads back. It appends to out
// without emptying it, and a failure midway leaves part of the document there, so use out after a
// true result only.
pu_bool mstweb_model_mimetype_make_default_filetype(const pu_str_array *extensions,
                                                    const pu_str_array *mimetypes,
                                                    pu_uchar_array *out) {
    const uint32_t n = pu_array_count(&extensions->list);
    if (pu_array_count(&mimetypes->list) != n) return false;
    bool ok = pu_uchar_array_cats(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") &&
              pu_uchar_array_cats(out, "<default_filetype_list>\n");
    for (uint32_t i = 0; ok && i < n; ++i) {
        ok = pu_uchar_array_cats(out, "\t<filetype>\n\t\t<extention>") &&
             pu_xml_encode_cat(out, pu_str_array_get_pos(extensions, i)) &&
             pu_uchar_array_cats(out, "</extention>\n\t\t<mimetype>") &&
             pu_xml_encode_cat(out, pu_str_array_get_pos(mimetypes, i)) &&
             pu_uchar_array_cats(out, "</mimetype>\n\t</filetype>\n");
    }
    return ok && pu_uchar_array_cats(out, "</default_filetype_list>\n");
}

// Saves the list that the service publishes at the time of the first successful call. Once the
// file exists it is left alone, so types registered later do not become defaults.
pu_bool mstweb_model_mimetype_write_default_filetype(pupnp *handle) {
    std::string path;
    if (!mstweb_model_mimetype_default_path(&path)) return false;
    // Tested without the lock, as the file is there on all calls but the first ones, and those
    // calls need not wait for one another.
    if (pu_file_is_file(path.c_str())) return true;
    // The first requests may come at once; one of them writes the file.
    static std::mutex writing;
    std::lock_guard<std::mutex> hold(writing);
    // Tested again under the lock: if two requests both found the file missing, the second waits
    // here until the first has written it, then returns without fetching or writing anything.
    if (pu_file_is_file(path.c_str())) return true;
    str_list extensions, mimetypes;
    mstweb_buffer content;
    if (!mstweb_model_mimetype_get_mimetype_list(handle, &extensions.a, &mimetypes.a) ||
        !mstweb_model_mimetype_make_default_filetype(&extensions.a, &mimetypes.a, &content.a)) {
        return false;
    }
    pu_log_iv(kTag, "fn: %s", path.c_str());
    const std::string tmp = path + ".tmp";
    int fd = -1;
    if (!pu_file_open_truncate(&fd, tmp.c_str())) {
        pu_log_wv(kTag, "cannot create the default file-type file %s", tmp.c_str());
        return false;
    }
    // The flush is part of the success test, so the rename below gives the final name to content
    // that was written and flushed without an error.
    bool ok =
        pu_file_write_all(fd, content.a.data, pu_array_count(&content.a)) && pu_file_flush(fd);
    // The close stands first so that it runs even when the write has failed; with ok in front, the
    // short circuit would leave the descriptor open.
    ok = pu_file_close(fd) && ok;
    // On a failure the temporary file is removed and nothing is put under the final name, so a
    // later call finds the file missing and tries again.
    if (!ok || !pu_file_rename(tmp.c_str(), path.c_str())) {
        pu_log_wv(kTag, "%s:%u: cannot write the default file-type file %s",
                  "mstweb_model_mimetype.c", static_cast<unsigned>(__LINE__), path.c_str());
        pu_file_remove(tmp.c_str());
        return false;
    }
    return true;
}

// Fills the two lists from the bytes of a default file. Malformed XML is an error and leaves both
// lists empty, while input that merely ends early, or has no bytes at all, returns true with the
// pairs completed so far.
pu_bool mstweb_model_mimetype_parse_default_filetype(const char *bytes, uint32_t length,
                                                     pu_str_array *extensions,
                                                     pu_str_array *mimetypes) {
    pu_str_array_truncate(extensions);
    pu_str_array_truncate(mimetypes);
    // Lives on the stack, which is enough because expat calls the handlers from within XML_Parse
    // and the parser is freed before this function returns.
    parse_state s;
    s.extensions = extensions;
    s.mimetypes = mimetypes;
    s.parser = XML_ParserCreate("UTF-8");
    if (s.parser == nullptr) return false;
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetCharacterDataHandler(s.parser, on_text);
    bool ok = true;
    // Feeds the input in blocks; the last one is whatever remains. The handlers keep their state
    // in s, so an element or a text may be split between two blocks.
    for (uint32_t at = 0; ok && at < length;) {
        const uint32_t n =
            length - at < MSTWEB_MIMETYPE_READ_BYTES ? length - at : MSTWEB_MIMETYPE_READ_BYTES;
        // No final call: a file that ends early keeps the pairs read before the end.
        ok = XML_Parse(s.parser, bytes + at, static_cast<int>(n), XML_FALSE) != XML_STATUS_ERROR;
        at += n;
    }
    XML_ParserFree(s.parser);
    if (s.failed) ok = false;
    // On a failure both lists are emptied, so no caller sees half of the entries or an extension
    // without its type.
    if (!ok || pu_array_count(&extensions->list) != pu_array_count(&mimetypes->list)) {
        pu_str_array_truncate(extensions);
        pu_str_array_truncate(mimetypes);
        return false;
    }
    return true;
}

// Replaces the published list with the pairs of the default file. The file is read and parsed and
// the current list fetched before the first removal, so a failure in any of these steps leaves the
// published types as they are.
pu_bool mstweb_model_mimetype_reset_default_filetype(pupnp *handle) {
    std::string path;
    if (!mstweb_model_mimetype_default_path(&path) || !pu_file_is_file(path.c_str())) {
        pu_log_wv(kTag, "no default file-type file to reset from");
        return false;
    }
    mstweb_buffer bytes;
    str_list defaults_ext, defaults_mime, current_ext, current_mime;
    if (!mstweb_util_get_file_content(path.c_str(), &bytes.a) ||
        !mstweb_model_mimetype_parse_default_filetype(reinterpret_cast<const char *>(bytes.a.data),
                                                      pu_array_count(&bytes.a), &defaults_ext.a,
                                                      &defaults_mime.a)) {
        pu_log_wv(kTag, "the default file-type file %s cannot be read", path.c_str());
        return false;
    }
    if (!mstweb_model_mimetype_get_mimetype_list(handle, &current_ext.a, &current_mime.a)) {
        return false;
    }
    bool all = true;
    // Goes by the current list, not by the defaults, so types that were added later go as well. A
    // failed removal is remembered in all, but the loop continues so that as much as possible is
    // reset.
    for (uint32_t i = 0; i < current_ext.count(); ++i) {
        if (!mstweb_model_mimetype_remove_mimetype(handle, current_ext.at(i))) {
            pu_log_wv(kTag, "reset: file type %s could not be removed", current_ext.at(i));
            all = false;
        }
    }
    // The count of one list serves for both because the parser returns true only when they are
    // equally long. The extensions and types of the defaults are therefore matched by index here.
    for (uint32_t i = 0; i < defaults_mime.count(); ++i) {
        if (!mstweb_model_mimetype_add_mimetype(handle, defaults_ext.at(i), defaults_mime.at(i))) {
            pu_log_wv(kTag, "reset: file type %s (%s) could not be added", defaults_ext.at(i),
                      defaults_mime.at(i));
            all = false;
        }
    }
    return all;
}

// Appends one list_item for the start part, one for each pair and one for the end part, so 3 pairs
// give 5 items. After a failure out may already hold some of them and should be discarded, as
// get_list does.
pu_bool mstweb_view_create_mimetype_list_html(const pu_str_array *extensions,
                                              const pu_str_array *mimetypes, pu_uchar_array *out) {
    const char *start_m[] = {"[[MIMETYPE_ADD]]", "[[COMMON_CANCEL]]", nullptr};
    const char *start_v[] = {text(MIMETYPE_ADD), text(COMMON_CANCEL), nullptr};
    mstweb_buffer piece;
    if (!mstweb_util_read_html(&piece.a, "mstweb_page_mimetype_mimetype_start.html.part", start_m,
                               start_v) ||
        !pu_xml_element_cat(out, "list_item", piece.str())) {
        return false;
    }
    const uint32_t n = pu_array_count(&extensions->list);
    if (pu_array_count(&mimetypes->list) != n) return false;
    for (uint32_t i = 0; i < n; ++i) {
        char row[4];
        mstweb_view_row_number(i, row);
        // Both ids carry the same row number, which ties the two elements of a row together and
        // keeps them apart from those of other rows.
        const std::string se = std::string("mime_se_") + row;
        const std::string tr = std::string("mime_tr_") + row;
        mstweb_buffer ext, mime;
        // The texts are encoded before they replace the markers, so a "<" or "&" in a type shows
        // as a character and does not become part of the page's markup.
        pu_xml_encode_cat(&ext.a, pu_str_array_get_pos(extensions, i));
        pu_xml_encode_cat(&mime.a, pu_str_array_get_pos(mimetypes, i));
        const char *m[] = {"[[MIMETYPE]]",     "[[EXTENTION]]",     "[[SE_ID]]", "[[TR_ID]]",
                           "[[COMMON_APPLY]]", "[[COMMON_CANCEL]]", nullptr};
        const char *v[] = {mime.str(),         ext.str(),           se.c_str(), tr.c_str(),
                           text(COMMON_APPLY), text(COMMON_CANCEL), nullptr};
        // The buffer is used again for each part, so it is emptied first to keep the previous row
        // out of the new item.
        pu_array_truncate(&piece.a);
        if (!mstweb_util_read_html(&piece.a, "mstweb_page_mimetype_mimetype_body.html.part", m,
                                   v) ||
            !pu_xml_element_cat(out, "list_item", piece.str())) {
            return false;
        }
    }
    pu_array_truncate(&piece.a);
    return mstweb_util_read_html(&piece.a, "mstweb_page_mimetype_mimetype_end.html.part", nullptr,
                                 nullptr) &&
           pu_xml_element_cat(out, "list_item", piece.str());
}

pu_bool mstweb_controller_page_mimetype_page(mstweb_controller *c) {
    return page(c);
}

// Maps the action name to its handler and returns what that handler returns. A missing action is
// treated as an empty name, which matches none and ends, like an unknown one, in a log entry and
// false without a reply being made here.
pu_bool mstweb_controller_page_mimetype(mstweb_controller *c) {
    const char *action = c->action != nullptr ? c->action : "";
    if (strcmp(action, "get_mimetype_list") == 0) return get_list(c);
    if (strcmp(action, "register") == 0) return register_type(c);
    if (strcmp(action, "edit") == 0) return edit_type(c);
    if (strcmp(action, "unregister") == 0) return unregister_types(c);
    if (strcmp(action, "reset") == 0) return reset(c);
    pu_log_wv(kTag, "no action %s of mstweb_page_mimetype (from %s)", action, c->remote_host);
    return false;
}
