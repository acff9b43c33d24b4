// The recorder-link destination queries and their document readers (see hdrl_query.h).
#include "transfer/remote/hdrl_query.h"

#include <errno.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include "server/recorder/dmspu_soap_client.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

// Sends three ContentDirectory actions to another server and turns the answers into pairs, a
// capacity struct or a plain string. Each getter empties its output, builds the action and hands
// it to invoke, which runs the matching reader only after the request succeeded and before the
// client is freed. The readers take any text, so they also work without a request. On failure they
// leave their output empty, never half filled.
constexpr const char *kTag = "hdrl_query";

// A null doc gives null too, so text that does not parse and a document with another root take the
// same failure path in both readers.
xmlNode *root_of(xmlDoc *doc, const char *name) {
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    return root && pu_xml_dom_element_equal_name(root, HDRL_QUERY_URN, name) ? root : nullptr;
}

// An unsigned 64-bit decimal number and nothing else.
bool parse_u64(const char *text, uint64_t *out) {
    // strtoull alone would skip leading blanks and take a sign, turning "-1" into
    // 18446744073709551615; demanding a digit first rules both out.
    if (!text || *text < '0' || *text > '9') return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // value would fail a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // "12GB" stops at 'G' and fails on *end; 18446744073709551616, one above the 64-bit maximum,
    // fails on errno.
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Null does not fit, so a missing destID fails like one of 1025 bytes; 1024 bytes still pass.
bool fits(const char *s) {
    return s && strlen(s) <= HDRL_QUERY_TEXT_MAX;
}

// Runs one action on another device's control URL and frees the client on every path.
template <typename F>
bool invoke(const char *control_url, dmspu_soap_action *action, F &&read) {
    dmspu_soap_client client;
    if (!dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT)) return false;
    bool ok = dmspu_soap_client_set_url(&client, control_url) &&
              dmspu_soap_client_invoke(&client, action);
    // The log reads the status and error code out of the client, so it has to come before the free
    // below.
    if (!ok)
        pu_log_wv(kTag, "%s failed on %s: HTTP status \"%s\", error %s", action->action_name,
                  control_url ? control_url : "(none)", client.status,
                  client.error_code ? client.error_code : "(none)");
    else
        ok = read();
    dmspu_soap_client_free(&client);
    return ok;
}

}  // namespace

// out must already be an initialised pair array, because emptying it frees the strings of the
// pairs it holds. One bad RecordDestination fails the whole document.
pu_bool hdrl_parse_record_destinations(const char *text, pu_array *out) {
    record_destination_pair_array_truncate(out);
    if (!text) return false;
    xmlDoc *doc = pu_xml_dom_doc_parse(text, strlen(text), "UTF-8");
    xmlNode *root = root_of(doc, "RecordDestinations");
    bool ok = root != nullptr;
    // The buffers are initialised even when the root is missing, so that the frees after the loop
    // need no condition.
    pu_uchar_array id, version, name;
    pu_uchar_array_init(&id);
    pu_uchar_array_init(&version);
    pu_uchar_array_init(&name);
    for (xmlNode *n = ok ? root->children : nullptr; ok && n; n = n->next) {
        // Blank text and comments between elements are children as well and are passed over
        // without failing the document.
        if (n->type != XML_ELEMENT_NODE ||
            !pu_xml_dom_element_equal_name(n, HDRL_QUERY_URN, "RecordDestination"))
            continue;
        // The three values are needed together below, hence a buffer for each.
        const char *d = pu_xml_dom_element_get_attr_str(n, nullptr, "destID", &id);
        const char *v = pu_xml_dom_element_get_attr_str(n, nullptr, "version", &version);
        const char *t = pu_xml_dom_element_get_text_str(n, &name);
        // The version must be present but is not kept. The count is tested before adding, so the
        // 64th destination is taken and a 65th fails the document. The pair takes the name first,
        // then the destID.
        ok = fits(d) && v && fits(t) && pu_array_count(out) < HDRL_QUERY_DESTINATIONS_MAX &&
             record_destination_pair_array_add(out, t, d);
    }
    pu_array_free(&id);
    pu_array_free(&version);
    pu_array_free(&name);
    if (doc) xmlFreeDoc(doc);
    if (!ok) {
        pu_log_w(kTag, "a RecordDestinations document does not read");
        // Frees the pairs added before the bad element, so a caller never sees part of a list.
        record_destination_pair_array_truncate(out);
    }
    return ok;
}

// Both capacities are optional: a missing one leaves its known flag false and the document valid,
// while one that is present but not a plain number fails it.
pu_bool hdrl_parse_record_destination_info(const char *text, hdrl_destination_info *out) {
    memset(out, 0, sizeof(*out));
    if (!text) return false;
    xmlDoc *doc = pu_xml_dom_doc_parse(text, strlen(text), "UTF-8");
    xmlNode *root = root_of(doc, "RecordDestinationInfo");
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    bool ok = false;
    if (root) {
        pu_bool recordable = false;
        const char *r = pu_xml_dom_element_get_attr_str(root, nullptr, "recordable", &buf);
        ok = r && pupnp_boolean_scan(r, &recordable);
        out->recordable = recordable;
        // buf can be reused because the previous value has been scanned by now. Once ok is false
        // the remaining attributes are not read, so a later good value cannot hide an earlier
        // failure.
        const char *a =
            ok ? pu_xml_dom_element_get_attr_str(root, nullptr, "availableCapacity", &buf)
               : nullptr;
        if (a) {
            ok = parse_u64(a, &out->available_capacity);
            out->available_capacity_known = ok;
        }
        const char *t =
            ok ? pu_xml_dom_element_get_attr_str(root, nullptr, "totalCapacity", &buf) : nullptr;
        if (t) {
            ok = parse_u64(t, &out->total_capacity);
            out->total_capacity_known = ok;
        }
    }
    pu_array_free(&buf);
    if (doc) xmlFreeDoc(doc);
    if (!ok) {
        pu_log_w(kTag, "a RecordDestinationInfo document does not read");
        memset(out, 0, sizeof(*out));
    }
    return ok;
}

pu_bool hdrl_get_record_destinations(const char *control_url, pu_array *out) {
    // The reader empties out too, but it does not run when the request fails; without this line
    // old pairs would survive a failed call.
    record_destination_pair_array_truncate(out);
    dmspu_soap_action a;
    dmspu_soap_action_init_x_hd_lnk_get_record_destinations(&a);
    return invoke(control_url, &a, [&] {
        return hdrl_parse_record_destinations(a.out.record_destination_list, out);
    });
}

pu_bool hdrl_get_record_destination_info(const char *control_url, const char *dest_id,
                                         hdrl_destination_info *out) {
    // Cleared here for the same reason: a failed request never reaches the reader.
    memset(out, 0, sizeof(*out));
    dmspu_soap_action a;
    dmspu_soap_action_init_x_hd_lnk_get_record_destination_info(&a, dest_id);
    return invoke(control_url, &a, [&] {
        return hdrl_parse_record_destination_info(a.out.record_destination_info, out);
    });
}

pu_bool hdrl_get_record_container_id(const char *control_url, const char *dest_id, const char *item,
                                     pu_uchar_array *out) {
    pu_array_truncate(out);
    dmspu_soap_action a;
    dmspu_soap_action_init_x_hd_lnk_get_record_container_id(&a, dest_id, item);
    return invoke(control_url, &a, [&] {
        // An answer without a container id counts as a failure even though the request itself
        // succeeded.
        return a.out.container_id && pu_uchar_array_cats0(out, a.out.container_id);
    });
}
