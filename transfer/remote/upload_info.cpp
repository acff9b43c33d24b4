// The Sink list and service description readers of the upload information (see
// upload_info.h).
#include "transfer/remote/upload_info.h"

#include <libxml/tree.h>
#include <string.h>

#include "av/pav_dlna.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace {

// Turns raw answers of a media server into facts about uploading to it. The SCPD path has two
// steps: the fetch gathers the description into a byte array under one overall deadline, and the
// action check parses those bytes as XML. The Sink path is separate and reduces a protocolInfo
// list to its profile names. No state outlives a call, results go into arrays the caller owns, and
// sizes are checked before anything is parsed or appended.
constexpr const char *kTag = "upload_info";
constexpr const char *kServiceUrn = "urn:schemas-upnp-org:service-1-0";
// An array, not a pointer, so that sizeof gives its length: 13 bytes with the NUL, hence 12
// characters compared and then skipped.
constexpr const char kPn[] = "DLNA.ORG_PN=";

// The milliseconds left until end, at most cap; 0 once it has passed.
int32_t left_ms(uint64_t end, int32_t cap) {
    // With a cap of 10000, an end 4000 ms away gives 4000 and one 50000 ms away gives 10000.
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    if (now >= end) return 0;
    const uint64_t left = end - now;
    return left < static_cast<uint64_t>(cap) ? static_cast<int32_t>(left) : cap;
}

}  // namespace

pu_bool upload_info_profiles_from_sink(const char *sink, pu_uchar_array *out) {
    pu_array_truncate(out);
    if (!sink || strlen(sink) > UPLOAD_INFO_SINK_MAX) return false;
    pu_str_array entries;
    pu_str_array_init(&entries);
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    bool ok = pu_csv_split(sink, &entries);
    uint32_t taken = 0;
    const uint32_t n = ok ? pu_array_count(&entries.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        if (!pav_protocol_info_parse(&info, pu_str_array_get_pos(&entries, i))) {
            pu_log_wv(kTag, "a Sink entry is not a protocolInfo: \"%.200s\"",
                      pu_str_array_get_pos(&entries, i));
            ok = false;
            break;
        }
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        // Ends the list without failing, so the profiles gathered so far stand.
        // "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01,http-get:*:*:*" gives
        // "JPEG_SM": the value is cut at the semicolon and the second entry stops the loop.
        if (!fourth || strncmp(fourth, kPn, sizeof(kPn) - 1) != 0) break;
        const char *value = fourth + sizeof(kPn) - 1;
        const char *semi = strchr(value, ';');
        const size_t len = semi ? static_cast<size_t>(semi - value) : strlen(value);
        // The 128th profile is still taken; a 129th fails the whole list instead of shortening it.
        if (++taken > UPLOAD_INFO_PROFILES_MAX) {
            ok = false;
            break;
        }
        if (taken > 1) pu_uchar_array_cato(out, ',');
        pu_array_catn(out, value, static_cast<uint32_t>(len));
    }
    pav_protocol_info_free(&info);
    pu_str_array_free(&entries);
    pu_uchar_array_cat0(out);
    // The appends in the loop go unchecked; a failed one shows up here in out->failed.
    if (!ok || out->failed) {
        pu_array_truncate(out);
        pu_uchar_array_cat0(out);
        return false;
    }
    return true;
}

pu_bool upload_info_scpd_has_action(const void *scpd, size_t length, const char *action) {
    if (!scpd || length > UPLOAD_INFO_SCPD_MAX || !action) return false;
    xmlDoc *doc = pu_xml_dom_doc_parse(scpd, length, nullptr);
    if (!doc) return false;
    bool found = false;
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *list =
        root ? pu_xml_dom_find_element(root->children, kServiceUrn, "actionList") : nullptr;
    for (xmlNode *a = list ? list->children : nullptr; a && !found; a = a->next) {
        // Whitespace between elements is parsed into text nodes, which the type test skips before
        // any name is compared.
        if (a->type != XML_ELEMENT_NODE || !pu_xml_dom_element_equal_name(a, kServiceUrn, "action"))
            continue;
        xmlNode *name = pu_xml_dom_find_element(a->children, kServiceUrn, "name");
        found = name && pu_xml_dom_node_text_equal(name, action);
    }
    xmlFreeDoc(doc);
    return found;
}

pu_bool upload_info_fetch_scpd(const char *url, const char *user_agent, uint64_t end_ms,
                               pu_uchar_array *out, char *status) {
    pu_array_truncate(out);
    status[0] = '\0';
    if (!url) return false;
    pu_http_client c;
    if (!pu_http_client_init(&c, 8192, 256)) return false;
    pu_http_client_set_remote_only(&c, true);
    pu_http_client_set_max_following_redirects(&c, 0);
    pu_str_array request, response;
    pu_str_array_init(&request);
    pu_str_array_init(&response);
    bool ok = !user_agent || pu_http_header_set_str(&request, "User-Agent", user_agent, true);
    // Taken before the request so that a deadline already passed sends nothing.
    const int32_t connect = left_ms(end_ms, 10000);
    ok = ok && connect > 0 && pu_http_client_set_uri(&c, url) &&
         pu_http_client_request(&c, "GET", &request, nullptr, status, &response, connect,
                                left_ms(end_ms, 10000), left_ms(end_ms, 30000)) &&
         status[0] == '2';
    char piece[256];
    while (ok) {
        uint32_t got = 0;
        // Worked out anew for each piece, so a peer that trickles bytes cannot stretch the read
        // past end_ms.
        const int32_t wait = left_ms(end_ms, 30000);
        ok = wait > 0 && pu_http_client_read_body(&c, piece, sizeof piece, wait, &got);
        // A successful read of zero bytes is the end of the body and leaves ok true.
        if (!ok || got == 0) break;
        // The bound is tested before the append: with 999900 bytes held, a piece of 100 fits and
        // one of 101 fails the fetch.
        ok = out->used + got <= UPLOAD_INFO_SCPD_MAX && pu_array_catn(out, piece, got);
    }
    if (!ok) {
        pu_log_wv(kTag, "the service description %s could not be read (status \"%s\")", url,
                  status);
        // A partial body is dropped, so a caller never parses a truncated description.
        pu_array_truncate(out);
    }
    pu_str_array_free(&request);
    pu_str_array_free(&response);
    pu_http_client_free(&c);
    return ok;
}
