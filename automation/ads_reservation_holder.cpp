// Reservation holders: the TransferTool's reservation list over its JSON API and the scheduled
// recordings of the box's own X_ScheduledRecordingExt service, read as reserved periods.
#include "automation/ads_reservation_holder.h"

#include <libxml/parser.h>
#include <rapidjson/document.h>
#include <string.h>

#include <memory>

#include "automation/ads_sourcetype.h"
#include "av/pav_didl_format.h"
#include "server/recorder/dmspu_soap_client.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_xml_dom.h"

namespace pemra::dmsp::util {

namespace {
// Fetches two plans over HTTP, one as JSON and one as XML, and turns their entries into start and
// end times in seconds. Each get_reservations fetches its service's reply and passes the text to a
// parser, which appends to the caller's vector without clearing it. A reply that is broken as a
// whole fails the call, while a single unreadable entry is skipped so that the others still count.
// A holder whose service was not found returns true and appends nothing, so absence is not an
// error.
constexpr const char *kTag = "transfertool";
constexpr uint32_t kReadPiece = 1024;
}  // namespace

// The body is appended piece by piece, so a read that fails halfway leaves the earlier pieces in
// *out; look at the return value before using the text.
bool transfertool::get(const std::string &path, std::string *out) const {
    if (!searched || !found) {
        pu_log_wv(kTag, "the TransferTool was not found; cannot GET %s", path.c_str());
        return false;
    }
    const std::string url = base_url + path;
    pu_http_client client;
    if (!pu_http_client_init(&client, INPUT_BUFFER_SIZE, OUTPUT_BUFFER_SIZE)) {
        pu_log_wv(kTag, "cannot create an HTTP client for %s", url.c_str());
        return false;
    }
    // Declared only after the init succeeded, so each later return frees the client exactly once.
    // The log calls that read the client's last error still run before the guard does.
    struct client_guard {
        pu_http_client *c;
        ~client_guard() { pu_http_client_free(c); }
    } guard{&client};
    if (!pu_http_client_set_uri(&client, url.c_str())) {
        pu_log_wv(kTag, "not an http URL: %s", url.c_str());
        return false;
    }
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    pu_str_array headers;
    pu_str_array_init(&headers);
    const bool sent =
        pu_http_client_request(&client, pu_http_method_get(), nullptr, nullptr, status, &headers,
                               CONNECT_TIMEOUT_MS, WRITE_TIMEOUT_MS, READ_TIMEOUT_MS);
    pu_str_array_free(&headers);
    if (!sent) {
        pu_log_wv(kTag, "GET %s failed (error %u)", url.c_str(),
                  pu_http_client_get_last_error(&client));
        return false;
    }
    // Only the first digit counts: "204" passes, while "302" or "404" fails the call before any
    // body is read.
    if (status[0] != '2') {
        pu_log_wv(kTag, "GET %s answered with status %s", url.c_str(), status);
        return false;
    }
    size_t total = 0;
    for (;;) {
        char piece[kReadPiece];
        uint32_t got = 0;
        if (!pu_http_client_read_body(&client, piece, sizeof piece, READ_TIMEOUT_MS, &got)) {
            pu_log_wv(kTag, "cannot read the body of %s (error %u)", url.c_str(),
                      pu_http_client_get_last_error(&client));
            return false;
        }
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) break;
        total += got;
        // Checked before the append, so *out never grows by more than the limit: 4194304 bytes in
        // total are accepted, one more fails.
        if (total > ads::max_reply_bytes) {
            pu_log_wv(kTag, "the body of %s is longer than %zu bytes", url.c_str(),
                      ads::max_reply_bytes);
            return false;
        }
        out->append(piece, got);
    }
    return true;
}

}  // namespace pemra::dmsp::util

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:reservationholder";
constexpr const char *kXsrsNs = "urn:schema-xsrs-org:metadata-1-0/x_srs/";

// A date and time as the TransferTool and DIDL-Lite write them, in seconds.
bool scan_time(const char *text, int64_t *out) {
    // The scanner yields 32-bit seconds; they are widened here so that later sums are done in 64
    // bits. *out stays untouched when the text does not read.
    int32_t t = 0;
    if (pav_didl_date_scan(text, &t) == 0) return false;
    *out = t;
    return true;
}

// Parses the NUL-terminated body in place.
bool parse_list_insitu(char *body, std::vector<reserved_period> *out) {
    rapidjson::Document doc;
    // In-situ parsing decodes the strings inside body itself, and the document's values point into
    // it. The buffer must therefore be writable and must outlive doc, and its text is no longer
    // the original JSON afterwards.
    doc.ParseInsitu(body);
    if (doc.HasParseError()) {
        pu_log_wv(kTag, "the reservation list is not JSON (error at offset %zu)",
                  static_cast<size_t>(doc.GetErrorOffset()));
        return false;
    }
    if (!doc.IsObject()) {
        pu_log_wv(kTag, "the reservation list is not a JSON object");
        return false;
    }
    auto results = doc.FindMember("results");
    // FindMember gives MemberEnd for an absent name, which must be ruled out before the value is
    // touched. The same order is kept for the two times below.
    if (results == doc.MemberEnd() || !results->value.IsArray()) {
        pu_log_wv(kTag, "the reservation list has no array \"results\"");
        return false;
    }
    for (const auto &e : results->value.GetArray()) {
        if (!e.IsObject()) continue;
        auto s = e.FindMember("startTime");
        auto t = e.FindMember("endTime");
        if (s == e.MemberEnd() || !s->value.IsString() || t == e.MemberEnd() ||
            !t->value.IsString())
            continue;
        // Filled completely before it is appended, so an entry with one good and one bad time
        // leaves nothing behind.
        reserved_period p;
        if (!scan_time(s->value.GetString(), &p.start) ||
            !scan_time(t->value.GetString(), &p.end)) {
            pu_log_wv(kTag, "a reservation with unreadable times (\"%s\" - \"%s\") is skipped",
                      s->value.GetString(), t->value.GetString());
            continue;
        }
        pu_log_dv(kTag, "reservation: %lld - %lld", static_cast<long long>(p.start),
                  static_cast<long long>(p.end));
        out->push_back(p);
    }
    return true;
}

}  // namespace

bool parse_reservation_list(const char *body, size_t length, std::vector<reserved_period> *out) {
    if (length > max_reply_bytes) {
        pu_log_wv(kTag, "the reservation list is longer than %zu bytes", max_reply_bytes);
        return false;
    }
    // The parser overwrites its input, and the caller's body is const and need not end in NUL; the
    // copy solves both.
    std::string copy(body, length);
    return parse_list_insitu(copy.data(), out);
}

bool parse_record_schedule_list(const char *result, size_t length,
                                std::vector<reserved_period> *out) {
    if (length > max_reply_bytes) {
        pu_log_wv(kTag, "the schedule list is longer than %zu bytes", max_reply_bytes);
        return false;
    }
    // XML_PARSE_NONET keeps libxml2 from loading anything over the network, and XML_PARSE_NOBLANKS
    // drops whitespace-only nodes between the schedules.
    xmlDoc *doc = read_outside_xml(result, length, "X_GetRecordScheduleList Result",
                                   XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        pu_log_wv(kTag, "the schedule list does not parse");
        // A document can exist without a root element, so it still has to be freed on this path.
        if (doc != nullptr) xmlFreeDoc(doc);
        return false;
    }
    // One buffer serves both lookups of a schedule, so the start is turned into a number before
    // the duration is looked up.
    pu_uchar_buffer buffer;
    for (xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *start_text = pu_xml_dom_find_element_text_str(
            n->children, kXsrsNs, "scheduledStartDateTime", buffer.get());
        if (start_text == nullptr) continue;
        char normal[PAV_DIDL_DATE_NORMALIZE_SIZE];
        int64_t start = 0;
        // The start is normalized first because scan_time reads the normalized form; failure of
        // either step skips just this schedule.
        if (!pav_didl_date_normalize(start_text, normal) || !scan_time(normal, &start)) {
            pu_log_wv(kTag, "a schedule with the unreadable start \"%s\" is skipped", start_text);
            continue;
        }
        const char *duration_text = pu_xml_dom_find_element_text_str(
            n->children, kXsrsNs, "scheduledDuration", buffer.get());
        if (duration_text == nullptr) continue;
        uint32_t duration = 0;
        if (pu_str_scan_uint32(duration_text, &duration) == 0) {
            pu_log_wv(kTag, "a schedule with the duration \"%s\" is skipped", duration_text);
            continue;
        }
        // A start of 1000 with the duration "1800" gives the period {1000, 2800}.
        out->push_back({start, start + static_cast<int64_t>(duration)});
    }
    xmlFreeDoc(doc);
    return true;
}

bool transfertool::get_reservations(std::vector<reserved_period> *out) {
    if (!found) return true;
    std::string body;
    if (!get("api/reservation_list", &body)) {
        pu_log_wv(kTag, "cannot read the TransferTool's reservation list from %s",
                  base_url.c_str());
        return false;
    }
    // The local body is parsed in place without a copy, since nobody reads it afterwards. Its
    // length needs no second check, as get has already enforced the limit.
    return parse_list_insitu(body.data(), out);
}

bool xsrs::get_reservations(std::vector<reserved_period> *out) {
    if (!found) return true;
    // The control URL is the box's own service, set by the service's start: the client is told
    // so, as the general call functions reach other devices only.
    dmspu_soap_client client;
    // The steps are chained through ok, so the action is sent only after the client was set up and
    // accepted the URL, and a reply without a Result counts as a failure.
    bool ok = dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT) &&
              dmspu_soap_client_set_own_url(&client, control_url.c_str());
    dmspu_soap_action action;
    dmspu_soap_action_init_x_get_record_schedule_list(&action, "*", "*", 0, 0, "");
    ok = ok && dmspu_soap_client_invoke(&client, &action) && action.out.result != nullptr;
    if (!ok)
        pu_log_wv(kTag, "X_GetRecordScheduleList on %s failed (status \"%s\")", control_url.c_str(),
                  client.status);
    else
        ok = parse_record_schedule_list(action.out.result, strlen(action.out.result), out);
    // Freed only after the status was logged or the result parsed. The periods hold plain numbers,
    // so nothing in *out refers to the reply.
    dmspu_soap_client_free(&client);
    return ok;
}

}  // namespace pemra::dmsp::ads
