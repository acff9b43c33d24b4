// The TransferTool's paths about other servers: the server lists, recording destinations,
// forgetting a server, searching again, the host name and the remote browse.
#include "transfer/tool/transfer_tool_remote.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "server/recorder/dmspu_soap_client.h"
#include "transfer/remote/didb.h"
#include "transfer/remote/dvcdsc_device.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/remote/record_destination.h"
#include "transfer/tool/transfer_tool.h"
#include "transfer/tool/transfer_tool_http.h"
#include "transfer/tool/transfer_tool_json.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "transfer_tool";
constexpr const char *kCrlf = "\r\n";

// Also false when an earlier append has left the array marked as failed, so a chain of && stops at
// the first append that does not fit and no caller has to test the flag in between.
bool cat(pu_uchar_array *text, const char *s) {
    return pu_uchar_array_cats(text, s) && !text->failed;
}

// A member's end: "," CRLF after all but the last.
bool next(pu_uchar_array *text) {
    return cat(text, ",") && cat(text, kCrlf);
}

const char *or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// One list entry; profiles NULL: the member is left out (the download list).
bool write_entry(pu_uchar_array *text, bool first, const char *udn, bool alive,
                 const char *friendly_name, const char *icon, const char *profiles,
                 const char *hdlnkdoc, bool lc_poweroff) {
    // The previous entry has already ended its line after "}", so the comma opens the next line:
    // two entries read "}" CRLF ",{" CRLF. A caller must therefore pass first as true only until
    // one entry has really been written.
    bool ok = (first || cat(text, ",")) && cat(text, "{") && cat(text, kCrlf) &&
              json_cat_string(text, "udn", or_empty(udn)) && next(text) &&
              json_cat_bool(text, "alive", alive) && next(text) &&
              json_cat_string(text, "friendlyName", or_empty(friendly_name)) && next(text) &&
              json_cat_string(text, "deviceIcon", or_empty(icon)) && next(text);
    // Only NULL leaves the member out; an empty string is still written, as an empty value.
    if (ok && profiles != nullptr) {
        ok = json_cat_string(text, "supportedProfiles", profiles) && next(text);
    }
    // The last member ends with a plain CRLF instead of next(), because a comma before "}" would
    // not be valid JSON.
    return ok && json_cat_string(text, "hdlnkdoc", or_empty(hdlnkdoc)) && next(text) &&
           json_cat_bool(text, "moveRes", true) && next(text) &&
           json_cat_bool(text, "lcPoweroff", lc_poweroff) && cat(text, kCrlf) && cat(text, "}") &&
           cat(text, kCrlf);
}

bool list_head(pu_uchar_array *text) {
    return cat(text, "{") && cat(text, kCrlf) && cat(text, "\"results\": [") && cat(text, kCrlf);
}

// Closes the array and the object that list_head opened. A reply with further members after the
// array, such as dn_browse, has to write its own ending.
bool list_tail(pu_uchar_array *text) {
    return cat(text, "]") && cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf);
}

// The joined server's ContentDirectory control URL; false when it is not joined.
bool find_cds_url(transfer_tool *tool, const char *udn, std::string *url) {
    // The visitor returns false both on a hit and when the matching server has no usable URL, so
    // found is what tells the two apart. The URL is copied into a std::string, so the SOAP
    // requests can be made after the visit has ended.
    transfer_tool_cds_url find;
    find.udn = udn;
    if (!pupnp_cp_dvcmgr_visit_device_by_udn(&tool->control_point, udn, transfer_tool_find_cds_url,
                                             &find) ||
        !find.found) {
        return false;
    }
    *url = find.control_url;
    return true;
}

// Reads the parameters into params; false with *status as the frame sets it.
bool read(json_request *job, pu_param *params, const char **status) {
    return transfer_tool_read_params(job, params, status);
}

bool reply(json_request *job, pu_uchar_array *text, const char **status) {
    *status = pu_http_status_internal_server_error();
    // The status is set to 500 before this test, so a text that broke while being built is never
    // sent and the failure already carries its status.
    if (text->failed) return false;
    // The length is passed along with the data, so the text needs no terminating NUL.
    return json_write_response(
        job, std::string_view(static_cast<const char *>(text->data), pu_array_count(text)));
}

transfer_tool *tool_of(json_request *job) {
    return json_accessor<transfer_tool>(job);
}

}  // namespace

// Runs once for each joined server during transfer_tool_build_server_list. A server that does not
// belong in the list returns true, so that the visit goes on; false is returned only together with
// failed, which makes the builder give up the whole list.
pu_bool transfer_tool_write_server_json(const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *list = static_cast<transfer_tool_server_list *>(argument);
    const auto *record = static_cast<const dvcdsc_device *>(device->user_data);
    if (record == nullptr || device->udn == nullptr || list->own_udn == device->udn) return true;
    pu_uchar_buffer profiles;
    // Declared outside the upload branch because profile_text points into it until write_entry has
    // run.
    std::string csv;  // the profiles as text: pu_csv_make ends them with no NUL
    const char *profile_text = nullptr;
    if (list->mode == TRANSFER_TOOL_LIST_UPLOAD) {
        // An upload target must both be marked uploadable and offer at least one profile;
        // otherwise it gets no entry.
        if (!record->uploadable || pu_array_count(&record->upload_profiles.list) == 0) return true;
        if (!pu_csv_make(&record->upload_profiles, profiles.get())) {
            list->failed = true;
            return false;
        }
        csv.assign(static_cast<const char *>(profiles.get()->data), pu_array_count(profiles.get()));
        profile_text = csv.c_str();
    } else if (list->mode == TRANSFER_TOOL_LIST_DOWNLOAD) {
        // In this mode profile_text stays NULL, which is how write_entry knows to omit
        // "supportedProfiles".
        if (!record->dn_source) return true;
    } else {
        list->failed = true;
        return false;
    }
    // The URL is used only when the icon has a block; without one the entry gets an empty
    // "deviceIcon".
    const char *icon = record->icon.block != nullptr ? record->icon.url : "";
    if (!write_entry(list->text, list->first, device->udn, true, record->friendly_name, icon,
                     profile_text, record->hdlnkdoc, record->lc_poweroff)) {
        list->failed = true;
        return false;
    }
    // Remembers what was listed, so that the pass over didb does not write the same server a
    // second time. Like first below, it changes only after a complete entry, so a skipped server
    // cannot cause a stray leading comma.
    list->written.push_back(device->udn);
    list->first = false;
    return true;
}

// A device without a UDN is passed over and the visit goes on, whereas a failed append returns
// false.
pu_bool transfer_tool_collect_udn(const pupnp_cp_dvcmgr_device *device, void *argument) {
    if (device->udn == nullptr) return true;
    return pu_str_array_cato(static_cast<pu_str_array *>(argument), device->udn);
}

pu_bool transfer_tool_find_cds_url(const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *find = static_cast<transfer_tool_cds_url *>(argument);
    const auto *record = static_cast<const dvcdsc_device *>(device->user_data);
    // The UDN is compared here as well, so the visitor gives the right answer even when it is run
    // over all devices.
    if (device->udn == nullptr || find->udn != device->udn) return true;
    // The right server without a record, a ContentDirectory or a control URL ends the visit with
    // found still false. For the callers it then counts as not joined: the destination list turns
    // to didb, and dn_browse fails with 500.
    if (record == nullptr || dvcdsc_service_is_empty(&record->cds) ||
        record->cds.control_url == nullptr || *record->cds.control_url == '\0') {
        return false;
    }
    find->control_url = record->cds.control_url;
    find->found = true;
    return false;
}

// Works in two passes that share the list state: first the joined servers through the visitor,
// then, for uploads, the servers stored in didb that the first pass did not write. Sharing first
// keeps the commas right across both passes, even when the first one writes nothing.
pu_bool transfer_tool_build_server_list(transfer_tool *tool, uint32_t mode, pu_uchar_array *text) {
    if (mode != TRANSFER_TOOL_LIST_UPLOAD && mode != TRANSFER_TOOL_LIST_DOWNLOAD) return false;
    pu_array known;
    dms_info_record_array_init(&known);
    // A didb that cannot be read lists the joined servers alone.
    if (mode == TRANSFER_TOOL_LIST_UPLOAD && !didb_get_device_info_list(tool->devices, &known)) {
        pu_log_wv(kTag, "the device information database cannot be listed; joined servers only");
        // Drops whatever the failed call may have put into the array, so the second pass finds
        // nothing to list. For a download list the array is never filled, with the same effect.
        dms_info_record_array_truncate(&known);
    }
    transfer_tool_server_list list;
    list.text = text;
    list.own_udn = tool->udn;
    list.mode = mode;
    // failed is tested besides the result of the visit, so an entry that could not be written
    // spoils the list whatever the visit itself reports.
    bool ok = list_head(text) &&
              pupnp_cp_dvcmgr_visit_device(&tool->control_point, transfer_tool_write_server_json,
                                           &list) &&
              !list.failed;
    // A count of 0 after a failure skips the loop but still leads to the one place below that
    // frees the array.
    const uint32_t n = ok ? pu_array_count(&known) : 0;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const auto *r = static_cast<const dms_info_record *>(pu_array_get_pos(&known, i));
        if (r->udn == nullptr || tool->udn == r->udn ||
            std::find(list.written.begin(), list.written.end(), r->udn) != list.written.end()) {
            continue;
        }
        pu_uchar_buffer profiles;
        // Missing profiles leave out this one server only; ok stays true and the list goes on.
        if (!didb_get_upload_profiles(tool->devices, r->udn, profiles.get())) continue;
        ok = write_entry(text, list.first, r->udn, false, r->friendly_name, "", profiles.str(),
                         r->hdlnkdoc, r->lc_poweroff);
        list.first = false;
    }
    dms_info_record_array_free(&known);
    return ok && list_tail(text);
}

// Collects the destinations first and writes them afterwards, so a failed query leaves text
// untouched. A joined server is asked over the network, one request for the list and one more for
// each destination; any other server is answered from what didb has stored.
pu_bool transfer_tool_build_rec_dest_list(transfer_tool *tool, const char *udn,
                                          pu_uchar_array *text) {
    pu_array infos;
    rec_dest_info_array_init(&infos);
    std::string url;
    bool ok = true;
    if (find_cds_url(tool, udn, &url)) {
        pu_array pairs;
        record_destination_pair_array_init(&pairs);
        // When a joined server does not answer, the reply fails; the destinations stored in didb
        // are not used in its place.
        ok = hdrl_get_record_destinations(url.c_str(), &pairs);
        if (!ok) pu_log_wv(kTag, "%s does not tell its record destinations", udn);
        const uint32_t n = ok ? pu_array_count(&pairs) : 0;
        for (uint32_t i = 0; i < n && ok; ++i) {
            const auto *p =
                static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, i));
            // Owned by this loop until it is appended to infos. From then on
            // rec_dest_info_array_free releases it, so the free at the end of the loop runs only
            // when the append or a step before it failed.
            rec_dest_info info;
            rec_dest_info_init(&info);
            ok = rec_dest_info_set_id(&info, or_empty(p->dest_id)) &&
                 rec_dest_info_set_name(&info, or_empty(p->name));
            if (ok) {
                hdrl_destination_info answer{};
                if (hdrl_get_record_destination_info(url.c_str(), or_empty(p->dest_id), &answer)) {
                    rec_dest_info_set_recordable(&info, answer.recordable);
                    // A capacity is set only when the server stated it, so an unknown capacity
                    // stays distinct from a capacity of 0 and is left out of the JSON.
                    if (answer.available_capacity_known) {
                        rec_dest_info_set_available_capacity(&info, answer.available_capacity);
                    }
                    if (answer.total_capacity_known) {
                        rec_dest_info_set_total_capacity(&info, answer.total_capacity);
                    }
                } else {
                    pu_log_iv(kTag, "%s does not describe its destination %s: left out", udn,
                              or_empty(p->dest_id));
                    // ok is not cleared, so one destination without an answer does not spoil the
                    // others. The entry is still appended, and the writing loop drops it because
                    // it is not recordable.
                    rec_dest_info_set_recordable(&info, false);
                }
                ok = pu_array_catn(&infos, &info, 1);
            }
            if (!ok) rec_dest_info_free(&info);
        }
        record_destination_pair_array_free(&pairs);
    } else {
        ok = didb_get_record_destination_infos(tool->devices, udn, &infos);
        if (!ok) pu_log_wv(kTag, "no record destinations of %s are stored", udn);
    }
    // The head is written by hand because "udn" comes before the array, which list_head has no
    // place for; list_tail still fits the end.
    ok = ok && cat(text, "{") && cat(text, kCrlf) && json_cat_string(text, "udn", udn) &&
         next(text) && cat(text, "\"results\": [") && cat(text, kCrlf);
    bool first = true;
    const uint32_t n = ok ? pu_array_count(&infos) : 0;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const auto *d = static_cast<const rec_dest_info *>(pu_array_get_pos(&infos, i));
        // Applies to both sources, so a stored destination that is not recordable is hidden too.
        // first is left alone, which keeps the comma away from the entry that does get written
        // first.
        if (!d->recordable) continue;
        ok = (first || cat(text, ",")) && cat(text, "{") && cat(text, kCrlf) &&
             json_cat_string(text, "id", or_empty(d->dest_id)) && next(text) &&
             json_cat_string(text, "friendlyName", or_empty(d->name));
        // The name was written without its line end, and each optional member puts the separator
        // before itself. With only the total known, the name is followed by "," CRLF and
        // "totalCapacity"; with neither known, by the closing CRLF alone. No combination leaves a
        // trailing comma.
        if (ok && d->available_capacity_known) {
            ok = next(text) && json_cat_uint64(text, "availableCapacity", d->available_capacity);
        }
        if (ok && d->total_capacity_known) {
            ok = next(text) && json_cat_uint64(text, "totalCapacity", d->total_capacity);
        }
        ok = ok && cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf);
        first = false;
    }
    rec_dest_info_array_free(&infos);
    return ok && list_tail(text);
}

pu_bool transfer_tool_build_host_name(pu_uchar_array *text) {
    char name[PU_HOSTNAME_SIZE] = {};
    if (!pu_hostname_get(name)) return false;
    // Makes sure the text ends inside the buffer even if the name filled it completely, since
    // json_cat_string is given no length.
    name[PU_HOSTNAME_SIZE - 1] = '\0';
    return cat(text, "{") && cat(text, kCrlf) && json_cat_string(text, "hostname", name) &&
           cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf);
}

// Only the result from didb decides the return value. The control point has already been told to
// drop the server by then, so a false return does not mean that nothing has changed.
pu_bool transfer_tool_remove_server(transfer_tool *tool, const char *udn) {
    // Removing a device that is not joined succeeds: a departed server is forgotten too.
    pupnp_cp_dvcmgr_remove_device(&tool->control_point, udn);
    if (!didb_remove_device(tool->devices, udn)) {
        pu_log_wv(kTag, "cannot remove %s from the device information database", udn);
        return false;
    }
    return true;
}

namespace {

// True means that the matching parental-lock header is sent.
struct browse_switches {
    bool sptv;
    bool catv;
};

const browse_switches &switches() {
    // Only the presence of a variable counts, not its value: setting one to "0" or to an empty
    // string switches the header off as well. Either variable of a pair is enough, and the header
    // is sent only when both are absent.
    static const browse_switches s = {
        getenv("DMSP_TT_DNBROWSE_DISABLE_SPTV") == nullptr &&
            getenv("DMSP_DISABLE_SPTV") == nullptr,
        getenv("DMSP_TT_DNBROWSE_DISABLE_CATV") == nullptr &&
            getenv("DMSP_DISABLE_CATV") == nullptr,
    };
    return s;
}

// An unsigned 32-bit decimal parameter; absent: fallback.
bool read_uint32(const pu_param *params, const char *name, uint32_t fallback, uint32_t *out) {
    const char *v = pu_param_get_value_by_name(params, name);
    if (v == nullptr) {
        *out = fallback;
        return true;
    }
    // The scan has to consume the whole text: "10" scans 2 of 2 characters and passes, "10x" scans
    // 2 of 3 and is refused. An empty value is refused too and does not fall back to the default.
    return *v != '\0' && pu_str_scan_uint32(v, out) == strlen(v);
}

// One Browse; on failure logs its HTTP and SOAP details when log is set.
bool browse(const std::string &url, const char *id, const char *flag, uint32_t start,
            uint32_t count, const pu_str_array *headers, pu_uchar_array *result, uint32_t *returned,
            uint32_t *total, bool log) {
    char status[8] = {};
    char *code = nullptr;
    char *description = nullptr;
    // The "*" filter asks for every property, and the empty sort criteria leave the order to the
    // server.
    const bool ok = dmspu_soap_client_cds_browse_with_header(
        url.c_str(), id, flag, "*", start, count, "", result, returned, total, nullptr, headers,
        status, &code, &description);
    if (!ok && log) {
        pu_log_wv(kTag, "dn_browse: %s of %s at %s failed", flag, id, url.c_str());
        pu_log_wv(kTag, "http:%s soap:%s(%s)", status, or_empty(code), or_empty(description));
    }
    // Both texts belong to this function after the call and are released on success as well as on
    // failure, after the log lines have used them.
    pu_alloc_free(code);
    pu_alloc_free(description);
    return ok;
}

}  // namespace

// X-ParentalLock follows the first switch, X_JLABS_PLR the second, and PEMRA-PPL is added when at
// least one of them is on. With only the second on, two headers are sent; with both off, headers
// stays unchanged and the call still succeeds.
pu_bool transfer_tool_dn_browse_headers(pu_str_array *headers) {
    const browse_switches &s = switches();
    return (!s.sptv || pu_http_header_set_str(headers, "X-ParentalLock", "", true)) &&
           (!s.catv || pu_http_header_set_str(headers, "X_JLABS_PLR", "", true)) &&
           (!(s.sptv || s.catv) || pu_http_header_set_str(headers, "PEMRA-PPL", "", true));
}

// Sets *status in stages: 400 while the parameters are checked, 500 from then on. The head of the
// reply goes into text before the server is asked, so after a false return text may hold a partial
// reply and must not be sent.
pu_bool transfer_tool_build_dn_browse(transfer_tool *tool, const pu_param *params,
                                      pu_uchar_array *text, const char **status) {
    *status = pu_http_status_bad_request();
    const char *udn = pu_param_get_value_by_name(params, "udn");
    const char *id = pu_param_get_value_by_name(params, "id");
    const char *flag = pu_param_get_value_by_name(params, "browse_flag");
    if (flag == nullptr) flag = "children";
    uint32_t start = 0;
    uint32_t count = 0;
    const bool children = strcmp(flag, "children") == 0;
    // Any flag other than "children" or "metadata" is refused. Without the index parameters the
    // request covers the first 10 entries.
    if (udn == nullptr || id == nullptr || (!children && strcmp(flag, "metadata") != 0) ||
        !read_uint32(params, "starting_index", 0, &start) ||
        !read_uint32(params, "requested_count", 10, &count)) {
        return false;
    }
    *status = pu_http_status_internal_server_error();
    std::string url;
    // There is no fallback to didb here, because browsing needs a server that can answer now.
    if (!find_cds_url(tool, udn, &url)) {
        pu_log_wv(kTag, "dn_browse: %s is not joined", udn);
        return false;
    }
    // A wrong or absent code does not refuse the request; it only means that the stored age limit
    // applies to the result. As this comes after the checks above, a request with bad parameters
    // or for an unknown server does not count as a failed code.
    const uint32_t age_limit =
        transfer_tool_pin_age_limit(&tool->pin, pu_param_get_value_by_name(params, "pin_code"));
    pu_log_dv(kTag, "dn_browse: age_limit=%u", age_limit);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_buffer reference;
    pu_uchar_buffer result;
    uint32_t returned = 0;
    uint32_t total = 0;
    bool ok = list_head(text) && transfer_tool_dn_browse_headers(&headers);
    // Listing children also fetches the metadata of the container itself, which is handed to the
    // JSON writer along with the result. The id "-1" is what a ContentDirectory root names as its
    // parent and is no object of its own, so there is no metadata to ask for.
    const bool with_reference = children && strcmp(id, "-1") != 0;
    if (ok && with_reference) {
        // The counts of the metadata request are thrown away; the reply reports those of the main
        // request below.
        uint32_t unused = 0;
        ok = browse(url, id, "BrowseMetadata", 0, 1, &headers, reference.get(), &unused, &unused,
                    true);
    }
    // The main request, and for "metadata" the only one. It is skipped when the container's
    // metadata could not be read, so such a failure fails the whole reply.
    ok = ok && browse(url, id, children ? "BrowseDirectChildren" : "BrowseMetadata", start, count,
                      &headers, result.get(), &returned, &total, false);
    // Freed here, after the last request that sends the headers and on every path that filled
    // them.
    pu_str_array_free(&headers);
    ok = ok && transfer_tool_write_didl_json(&tool->hooks, result.str(), strlen(result.str()),
                                             with_reference ? reference.str() : nullptr, text,
                                             age_limit, false, nullptr, true);
    // Ends the array that list_head opened and adds the counters, so list_tail is not used. The
    // last two are passed on as the server gave them: for 25 entries asked from index 20 with a
    // count of 10, the reply would say 20, 25 and 5.
    return ok && cat(text, "],") && cat(text, kCrlf) &&
           json_cat_uint32(text, "startingIndex", start) && next(text) &&
           json_cat_uint32(text, "totalMatches", total) && next(text) &&
           json_cat_uint32(text, "numberReturned", returned) && cat(text, "}") && cat(text, kCrlf);
}

namespace {

bool server_list(json_request *job, uint32_t mode, const char **status) {
    *status = pu_http_status_internal_server_error();
    pu_uchar_buffer text;
    return transfer_tool_build_server_list(tool_of(job), mode, text.get()) &&
           reply(job, text.get(), status);
}

// Reads the required "udn": false with *status 400 when it is missing.
bool read_udn(json_request *job, pu_param *params, const char **udn, const char **status) {
    // When the parameters cannot be read, the status set by the frame is kept; 400 is set only
    // once they are read and "udn" turns out to be missing or empty.
    if (!read(job, params, status)) return false;
    *status = pu_http_status_bad_request();
    *udn = pu_param_get_value_by_name(params, "udn");
    return *udn != nullptr && **udn != '\0';
}

}  // namespace

pu_bool transfer_tool_http_dms_list(json_request *job, const char **status) {
    return server_list(job, TRANSFER_TOOL_LIST_UPLOAD, status);
}

pu_bool transfer_tool_http_dn_dms_list(json_request *job, const char **status) {
    return server_list(job, TRANSFER_TOOL_LIST_DOWNLOAD, status);
}

pu_bool transfer_tool_http_rec_dest_list(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    const char *udn = nullptr;
    pu_uchar_buffer text;
    bool ok = read_udn(job, &params, &udn, status);
    // read_udn leaves 400 behind even on success, so the status has to move to 500 before the
    // steps whose failure is not the client's fault.
    if (ok) *status = pu_http_status_internal_server_error();
    ok = ok && transfer_tool_build_rec_dest_list(tool_of(job), udn, text.get()) &&
         reply(job, text.get(), status);
    // Comes after the reply because udn was looked up in params and is used until then. Every path
    // gets here, so a failed read releases the array too.
    pu_str_array_free(&params);
    return ok;
}

pu_bool transfer_tool_http_remove_dms(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    const char *udn = nullptr;
    bool ok = read_udn(job, &params, &udn, status);
    if (ok) *status = pu_http_status_internal_server_error();
    // The empty body is the success answer, sent only after didb has dropped the server.
    ok = ok && transfer_tool_remove_server(tool_of(job), udn) && json_write_response(job, "");
    pu_str_array_free(&params);
    return ok;
}

pu_bool transfer_tool_http_send_m_search(json_request *job, const char **status) {
    pu_log_iv(kTag, "+++ output_send_m_search");
    *status = pu_http_status_internal_server_error();
    // Only the result of starting the search is checked. The reply carries no servers; those that
    // answer show up in a later list request.
    if (!pupnp_cp_dvcmgr_search(&tool_of(job)->control_point)) {
        pu_log_ev(kTag, "!!! output_send_m_search");
        return false;
    }
    const bool ok = json_write_response(job, "");
    pu_log_iv(kTag, "--- output_send_m_search");
    return ok;
}

pu_bool transfer_tool_http_get_host_name(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    pu_uchar_buffer text;
    return transfer_tool_build_host_name(text.get()) && reply(job, text.get(), status);
}

pu_bool transfer_tool_http_dn_browse(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    pu_uchar_buffer text;
    // Needs no status change between the steps, unlike the handlers above, because each of the
    // three calls sets the status for its own failures.
    bool ok = read(job, &params, status) &&
              transfer_tool_build_dn_browse(tool_of(job), &params, text.get(), status) &&
              reply(job, text.get(), status);
    pu_str_array_free(&params);
    return ok;
}
