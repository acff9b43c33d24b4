// X_ScheduledRecordingExtJSON: the X_GetRecordScheduleList action class and the service's path.
#include "control/xsrsj.h"

#include <libxml/tree.h>
#include <string.h>

#include "server/app/digital_media_server.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/recorder/pxsrs_action.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace pemra::dmsp::soapclient {

// Answers an HTTP request for a list of recording schedules by calling a SOAP action and rewriting
// its XML reply as JSON. The handler reads two optional numbers from the request and fills an
// action object; the SOAP helper is given that object, which builds the request body and parses
// the reply into its own fields. The reply's text stays inside the action, so the action must live
// until the JSON is written. The writer turns each child element of the reply's root into one JSON
// object, and a single bad item fails the whole list.
xsrs_getrecordschedulelist::xsrs_getrecordschedulelist()
    : iaction(pxsrs_action_name_x_get_record_schedule_list()) {}

pu_bool xsrs_getrecordschedulelist::make_request_body(pu_uchar_array &body) {
    return pxsrs_make_x_get_record_schedule_list(&body, SearchCriteria.c_str(), Filter.c_str(),
                                                 StartingIndex, RequestedCount,
                                                 SortCriteria.c_str());
}

// Result is only a pointer into values, so it must not be used after this object is gone or its
// values are replaced; the three numbers are plain copies.
pu_bool xsrs_getrecordschedulelist::parse_response_body(const char *body, size_t length) {
    return pxsrs_parse_x_get_record_schedule_list_response(
        body, length, &values, &Result, &NumberReturned, &TotalMatches, &UpdateID);
}

}  // namespace pemra::dmsp::soapclient

namespace pemra::dmsp::sptv {

xsrsaccessor::xsrsaccessor(const char *service_id)
    : json_service_accessor(service_id, pxsrs_urn_xsrs()) {}

}  // namespace pemra::dmsp::sptv

namespace {

using namespace pemra::dmsp::soapclient;
using pemra::dmsp::sptv::xsrsaccessor;

constexpr const char *kTag = "xsrsj";
// Given to every child element lookup of an item, the title's included; the id is an attribute and
// is looked up without a namespace.
constexpr const char *kListNs = "urn:schema-xsrs-org:metadata-1-0/x_srs/";

// Writes the number unquoted and puts no comma before it, unlike write_member, so the caller
// places the commas. The largest value, 4294967295, has ten digits and fits the 16 bytes.
void write_number_member(std::string *out, const char *name, uint32_t value) {
    char number[16];
    const size_t length = pu_str_fmt_uint32(number, value);
    json_write_string(out, name);
    *out += ':';
    out->append(number, length);
}

// Begins with a comma, so the object must already hold a member; write_item makes sure of that by
// writing the id first.
void write_member(std::string *out, const char *name, const char *value) {
    *out += ',';
    json_write_string(out, name);
    *out += ':';
    json_write_string(out, value);
}

// One item's object; false when a required element or the id is missing.
bool write_item(xmlNode *item, std::string *out) {
    // The lookups below share buffer, so each value is written out before the next lookup can
    // overwrite it.
    pu_uchar_array buffer, title;
    pu_uchar_array_init(&buffer);
    pu_uchar_array_init(&title);
    // The object is built apart from out, so a rejected item adds no half-written text there.
    std::string object = "{";
    const char *id = pu_xml_dom_element_get_attr_str(item, nullptr, "id", &buffer);
    bool ok = id != nullptr;
    if (ok) {
        json_write_string(&object, "id");
        object += ':';
        json_write_string(&object, id);
        const char *t = pu_xml_dom_find_element_text(item->children, kListNs, "title", &buffer);
        // The title is optional: when it is missing or cannot be converted, the member is left out
        // and the item still counts as good.
        if (t != nullptr && dmspu_arib_symbols_to_text(t, pu_array_count(&buffer), &title)) {
            const char *text = static_cast<const char *>(pu_array_get_pos(&title, 0));
            object += ",";
            json_write_string(&object, "title");
            object += ':';
            json_write_string(
                &object, std::string_view(text != nullptr ? text : "", pu_array_count(&title)));
        }
    }
    struct field {
        const char *element;
        const char *member;
        bool required;
    };
    // The order here is the order of the members in the JSON. Element and member names can differ,
    // as in scheduledChannelID and scheduledChannelId, so both are spelled out.
    static const field kFields[] = {
        {"scheduledStartDateTime", "scheduledStartDateTime", true},
        {"scheduledDuration", "scheduledDuration", true},
        {"scheduledChannelID", "scheduledChannelId", true},
        {"desiredQualityMode", "desiredQualityMode", false},
        {"recordDestinationID", "recordDestinationId", false},
    };
    for (const field &f : kFields) {
        if (!ok) break;
        const char *v =
            pu_xml_dom_find_element_text_str(item->children, kListNs, f.element, &buffer);
        // A missing required element ends the item, while a missing optional one is written as an
        // empty string so that the member is still present.
        if (v == nullptr && f.required) ok = false;
        if (ok) write_member(&object, f.member, v != nullptr ? v : "");
    }
    pu_array_free(&buffer);
    pu_array_free(&title);
    if (!ok) return false;
    *out += object;
    *out += '}';
    return true;
}

// The status is set ahead of each stage, so a plain return of false reports the right one: bad
// request while the parameters are read, internal server error afterwards.
pu_bool record_schedule_get(json_request *job, const char **status) {
    *status = pu_http_status_bad_request();
    pu_param params;
    pu_str_array_init(&params);
    uint32_t numbers[2] = {0, 0};
    const char *names[2] = {"startingIndex", "requestedCount"};
    bool ok = true;
    if (json_read_params(job->request, &params, nullptr)) {
        for (size_t i = 0; ok && i < 2; ++i) {
            const char *v = pu_param_get_value_by_name(&params, names[i]);
            if (v == nullptr) continue;
            // The scan must use up the whole string: "12" gives 2 of 2 characters and passes,
            // "12x" stops at 2 of 3 and fails. The empty string needs its own test, because 0 of 0
            // would match.
            ok = v[0] != '\0' && pu_str_scan_uint32(v, &numbers[i]) == strlen(v);
        }
    }
    pu_str_array_free(&params);
    if (!ok) return false;
    *status = pu_http_status_internal_server_error();
    xsrs_getrecordschedulelist action;
    action.SearchCriteria = "*";
    action.Filter = "*";
    action.StartingIndex = numbers[0];
    action.RequestedCount = numbers[1];
    const bool called =
        json_soap_call<requester>(job, json_accessor<xsrsaccessor>(job), &action, nullptr, status);
    // A failed call that left another status returns at once with it. If the status is still
    // internal server error, the code goes on with an empty Result, which the writer refuses, so
    // that case ends in the warning below.
    if (!called && *status != pu_http_status_internal_server_error()) return false;
    const char *result = called && action.Result != nullptr ? action.Result : "";
    std::string body;
    if (!xsrsj_write_schedule_list(result, strlen(result), called ? action.TotalMatches : 0,
                                   called ? action.NumberReturned : 0, called ? action.UpdateID : 0,
                                   &body)) {
        pu_log_wv(kTag, "the schedule list from %s cannot be written as JSON",
                  XSRSJ_TARGET_SERVICE_ID);
        return false;
    }
    return json_write_response(job, body);
}

const json_path kPaths[] = {
    {"record_schedule/get", 0, 0, record_schedule_get},
};

// The path count is computed from the table, so a new row in kPaths needs no change here.
const json_service_def kDef = {kTag, XSRSJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), json_binding_of<xsrsaccessor>()};

pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

// The three numbers are passed through without being compared with the items written. A root
// without child elements is valid and gives an empty results array.
pu_bool xsrsj_write_schedule_list(const char *result, size_t length, uint32_t total_matches,
                                  uint32_t number_returned, uint32_t update_id, std::string *out) {
    xmlDoc *doc = length > 0 ? pu_xml_dom_doc_parse(result, length, "UTF-8") : nullptr;
    if (doc == nullptr) return false;
    xmlNode *root = xmlDocGetRootElement(doc);
    out->assign("{");
    write_number_member(out, "totalMatches", total_matches);
    *out += ',';
    write_number_member(out, "numberReturned", number_returned);
    *out += ',';
    write_number_member(out, "updateId", update_id);
    *out += ',';
    json_write_string(out, "results");
    *out += ": [";
    bool ok = root != nullptr;
    bool first = true;
    for (xmlNode *n = ok ? root->children : nullptr; ok && n != nullptr; n = n->next) {
        // Whitespace between the items appears as text nodes, which have no id and would fail the
        // list.
        if (n->type != XML_ELEMENT_NODE) continue;
        // Commas only between written items, whatever stands before the first.
        if (!first) *out += ',';
        ok = write_item(n, out);
        first = false;
    }
    *out += "]}";
    xmlFreeDoc(doc);
    return ok;
}

pupnp_query_interface xsrsj_get_query_interface(void) {
    return query_interface;
}

pu_bool xsrsj_register_service(digital_media_server *server) {
    // Static storage keeps the interface record valid after this function returns.
    static const pupnp_dvc_service_interface service = {XSRSJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", XSRSJ_SERVICE_ID);
        return false;
    }
    return true;
}
