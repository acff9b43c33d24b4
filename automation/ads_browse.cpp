// The automatic downloader's reading of ContentDirectories for its front end: the paged browse
// of a joined source's or the own server's container, and the container that stands for a
// record destination on the own server.
//
// The browse sends the request headers with which Japanese broadcast recorders answer the
// whole of a container, rated recordings included; their titles are therefore masked here. The
// container is read page by page from the starting index on; an UpdateID that changes between
// two pages means the pages no longer fit together, and the caller starts again. Each page's
// Result is bounded by the SOAP client, the pages by browse_max_pages and the gathered objects
// by browse_max_objects.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "automation/ads_service.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "server/recorder/dmspu_soap_client.h"
#include "transfer/tool/transfer_tool_json.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_sys.h"

namespace {

constexpr const char *kTag = "ads";

// The request headers of the browse; each is sent with an empty value.
constexpr const char *kHeaderParentalLock = "X-ParentalLock";
constexpr const char *kHeaderCatvRating = "X_JLABS_PLR";
constexpr const char *kHeaderPpl = "PEMRA-PPL";
// A rating that stands for "not rated".
constexpr uint32_t kUnrated = 0xFFFFFFFDu;
// The full-width asterisk that stands for each character of a masked title (U+FF0A).
constexpr const char *kMaskCharacter = "\xef\xbc\x8a";
// The folder tree of the own server, and the property that holds a folder's directory.
constexpr const char *kFolderRoot = "FS-Folder";
constexpr const char *kFileCriterion = "container@pemra:file = ";

#define ADS_STEP_FAILED() pu_log_wv(kTag, "%s:%u", "ads.cc", static_cast<unsigned>(__LINE__))

struct header_flags {
    bool parental_lock;
    bool catv_rating;
};

// Read once per process, at the first browse.
const header_flags &flags() {
    static const header_flags f = {
        pu_env_get("DMSP_TT_DNBROWSE_DISABLE_SPTV") == nullptr &&
            pu_env_get("DMSP_DISABLE_SPTV") == nullptr,
        pu_env_get("DMSP_TT_DNBROWSE_DISABLE_CATV") == nullptr &&
            pu_env_get("DMSP_DISABLE_CATV") == nullptr,
    };
    return f;
}

class header_list {
public:
    header_list() { pu_str_array_init(&list); }
    ~header_list() { pu_str_array_free(&list); }
    header_list(const header_list &) = delete;
    header_list &operator=(const header_list &) = delete;
    pu_str_array list;
};

// The object list of one DIDL-Lite Result, freed with it.
class didl_objects {
public:
    didl_objects() { pu_array_init(&array, sizeof(pav_didl_object)); }
    ~didl_objects() { pav_didl_object_array_free_object(&array); }
    didl_objects(const didl_objects &) = delete;
    didl_objects &operator=(const didl_objects &) = delete;
    uint32_t count() const { return pu_array_count(&array); }
    const pav_didl_object *at(uint32_t i) const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&array, i));
    }
    pu_array array;
};

const char *property(const pav_didl_object *o, const char *name) {
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(o->properties, pav_didl_get_element_name(name), 0);
    return p != nullptr ? p->value : nullptr;
}

// One mask character per character of the title; false when the title is not UTF-8.
bool mask_title(const char *title, std::string *out) {
    size_t characters = 0;
    if (!pu_utf8_get_length(title, strlen(title), &characters)) return false;
    out->clear();
    for (size_t i = 0; i < characters; ++i) *out += kMaskCharacter;
    return true;
}

// The id, class and title of every object of a Result, appended to out; the title masked
// where the object is rated.
bool take_objects(const didl_objects &objects, const char *where,
                  std::vector<pemra::dmsp::ads::browse_object> *out) {
    for (uint32_t i = 0; i < objects.count(); ++i) {
        const pav_didl_object *o = objects.at(i);
        const char *id =
            pav_didl_object_attribute_array_get_value(o->attributes, pav_didl_attribute_name_id());
        const char *title = property(o, "dc:title");
        const char *upnp_class = property(o, "upnp:class");
        if (title == nullptr || upnp_class == nullptr) {
            pu_log_wv(kTag, "an object of %s has no title or no class", where);
            return false;
        }
        pemra::dmsp::ads::browse_object b;
        b.id = id != nullptr ? id : "";
        b.upnp_class = upnp_class;
        uint32_t rating = 0;
        if (transfer_tool_parse_rating(property(o, "upnp:rating"), &rating) && rating != kUnrated) {
            if (!mask_title(title, &b.title)) {
                pu_log_wv(kTag, "the rated object %s of %s has a title that is not UTF-8",
                          b.id.c_str(), where);
                return false;
            }
        } else {
            b.title = title;
        }
        out->push_back(std::move(b));
    }
    return true;
}

// The SOAP client's fault texts, freed with the holder.
struct fault_texts {
    ~fault_texts() {
        pu_alloc_free(code);
        pu_alloc_free(description);
    }
    char *code = nullptr;
    char *description = nullptr;
};

// One Browse or Search on the box's own ContentDirectory. The SOAP client's call functions
// reach other devices only, and the own server's control URL is the stack's loopback one (built
// by the service from the stack's own port, never taken from a request), so the call goes
// through a client that is told the URL is the box's own. Fills what the call functions fill.
bool call_own_cds(const std::string &control_url, dmspu_soap_action *action,
                  const pu_str_array *headers, pu_uchar_array *result, uint32_t *returned,
                  uint32_t *total, uint32_t *update_id, char *http_status, fault_texts *fault) {
    dmspu_soap_client client;
    bool ok = dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT) &&
              dmspu_soap_client_set_own_url(&client, control_url.c_str()) &&
              (headers == nullptr || pu_str_array_cat(&client.request_headers, headers)) &&
              dmspu_soap_client_invoke(&client, action);
    pu_str_copy(http_status, client.status);
    if (ok) {
        if (returned != nullptr) *returned = action->out.number_returned;
        if (total != nullptr) *total = action->out.total_matches;
        if (update_id != nullptr) *update_id = action->out.update_id;
        ok = pu_uchar_array_copys0(result, action->out.result != nullptr ? action->out.result : "");
    } else {
        if (client.error_code != nullptr) pu_str_clone(client.error_code, &fault->code);
        if (client.error_description != nullptr) {
            pu_str_clone(client.error_description, &fault->description);
        }
    }
    dmspu_soap_client_free(&client);
    return ok;
}

}  // namespace

namespace pemra::dmsp::ads {

bool service::browse(const char *udn, const std::string &object_id, const std::string &browse_flag,
                     uint32_t starting_index, uint32_t requested_count, browse_result *out,
                     const char **status, bool *changed, const std::function<bool()> &go_on) {
    out->number_returned = 0;
    out->objects.clear();
    out->http_status.clear();
    out->error_code.clear();
    *changed = false;
    const header_flags &f = flags();
    header_list headers;
    if ((f.parental_lock &&
         !pu_http_header_set_str(&headers.list, kHeaderParentalLock, "", false)) ||
        (f.catv_rating && !pu_http_header_set_str(&headers.list, kHeaderCatvRating, "", false)) ||
        !pu_http_header_set_str(&headers.list, kHeaderPpl, "", false)) {
        ADS_STEP_FAILED();
        return false;
    }
    std::string control_url;
    if (udn != nullptr) {
        pu_mutex_guard g(sources->mutex());
        const source_device *d = sources->find(udn);
        if (d != nullptr) control_url = d->control_url;
    } else {
        control_url = own_cds.found ? own_cds.control_url : "";
        if (control_url.empty()) {
            pu_log_wv(kTag, "the own ContentDirectory was not found; cannot browse %s",
                      object_id.c_str());
            *status = "493";
            return false;
        }
    }
    if (control_url.empty()) {
        pu_log_wv(kTag, "the source %s has no ContentDirectory to browse", udn);
        return false;
    }
    const char *where = udn != nullptr ? udn : "the own ContentDirectory";
    uint32_t index = starting_index, count = requested_count, first_update_id = 0;
    for (uint32_t page = 0; page < browse_max_pages; ++page) {
        if (go_on && !go_on()) return false;
        pu_uchar_array result;
        pu_uchar_array_init(&result);
        uint32_t returned = 0, total = 0, update_id = 0;
        char http_status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
        fault_texts fault;
        bool ok = false;
        if (udn != nullptr) {
            ok = dmspu_soap_client_cds_browse_with_header(
                control_url.c_str(), object_id.c_str(), browse_flag.c_str(), "*", index, count, "",
                &result, &returned, &total, &update_id, &headers.list, http_status, &fault.code,
                &fault.description);
        } else {
            dmspu_soap_action action;
            dmspu_soap_action_init_browse(&action, object_id.c_str(), browse_flag.c_str(), "*",
                                          index, count, "");
            ok = call_own_cds(control_url, &action, &headers.list, &result, &returned, &total,
                              &update_id, http_status, &fault);
        }
        if (!ok) {
            pu_array_free(&result);
            out->http_status = http_status;
            out->error_code = fault.code != nullptr ? fault.code : "";
            pu_log_wv(kTag, "Browse of %s on %s failed: HTTP %s, UPnP error %s", object_id.c_str(),
                      where, http_status, out->error_code.c_str());
            return false;
        }
        pu_log_dv(kTag, "browse: si=%u rc=%u nr=%u tm=%u ui:%u", index, count, returned, total,
                  update_id);
        out->total_matches = total;
        out->update_id = update_id;
        if (page == 0) {
            first_update_id = update_id;
        } else if (update_id != first_update_id) {
            pu_array_free(&result);
            pu_log_iv(kTag, "the container %s on %s changed while it was read (%u, then %u)",
                      object_id.c_str(), where, first_update_id, update_id);
            *changed = true;
            return false;
        }
        didl_objects objects;
        const char *text = pu_uchar_array_str(&result);
        const bool parsed = text != nullptr &&
                            pav_didl_parser_packed_parse2(text, strlen(text), true, &objects.array);
        pu_array_free(&result);
        if (!parsed) {
            pu_log_wv(kTag, "the Result of a Browse of %s on %s cannot be read", object_id.c_str(),
                      where);
            return false;
        }
        if (out->objects.size() + objects.count() > browse_max_objects) {
            pu_log_wv(kTag, "the container %s on %s holds more than %u objects", object_id.c_str(),
                      where, browse_max_objects);
            return false;
        }
        if (!take_objects(objects, where, &out->objects)) return false;
        out->number_returned += returned;
        if (static_cast<uint64_t>(returned) + index >= total ||
            (requested_count != 0 && returned >= count) || returned == 0) {
            return true;
        }
        if (static_cast<uint64_t>(index) + returned > UINT32_MAX) {
            pu_log_wv(kTag, "the pages of %s on %s run past the last index", object_id.c_str(),
                      where);
            return false;
        }
        index += returned;
        if (requested_count != 0) count -= returned;
    }
    pu_log_wv(kTag, "the container %s on %s does not end within %u pages", object_id.c_str(), where,
              browse_max_pages);
    return false;
}

bool service::destination_container(const record_destination &d, std::string *container_id) {
    const std::string &own = d.container_id;
    if (own == "0" || own.rfind("FS-", 0) == 0 || own.rfind("CAT-", 0) == 0) {
        *container_id = own;
        return true;
    }
    if (d.directory.empty() || !own_cds.found || own_cds.control_url.empty()) {
        pu_log_wv(kTag, "the record destination %s (%s) has no folder to look for", d.id.c_str(),
                  d.name.c_str());
        return false;
    }
    // The directory goes into a quoted string of the criteria: its quotes and backslashes are
    // escaped so that it cannot end the string.
    std::string criteria = std::string(kFileCriterion) + "\"";
    for (char c : d.directory) {
        if (c == '"' || c == '\\') criteria += '\\';
        criteria += c;
    }
    criteria += "\"";
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t returned = 0;
    char http_status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    fault_texts fault;
    dmspu_soap_action action;
    dmspu_soap_action_init_search(&action, kFolderRoot, criteria.c_str(), "*", 0, 0, "");
    bool ok = call_own_cds(own_cds.control_url, &action, nullptr, &result, &returned, nullptr,
                           nullptr, http_status, &fault);
    didl_objects objects;
    const char *text = pu_uchar_array_str(&result);
    ok = ok && text != nullptr &&
         pav_didl_parser_packed_parse2(text, strlen(text), true, &objects.array);
    pu_array_free(&result);
    std::vector<browse_object> found;
    ok = ok && take_objects(objects, "the own ContentDirectory", &found) && returned == 1 &&
         !found.empty();
    if (!ok) {
        pu_log_wv(kTag, "the record destination %s (%s) has no one folder container for %s",
                  d.id.c_str(), d.name.c_str(), d.directory.c_str());
        return false;
    }
    *container_id = found[0].id;
    return true;
}

}  // namespace pemra::dmsp::ads
