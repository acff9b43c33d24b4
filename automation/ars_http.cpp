// The AutoRemover's JSON paths. Each handler sets its failure status as it goes: 400 while the
// parameters are checked, 500 from then on. Replies are built by hand without spaces, in the
// layouts the front end reads. A removeProtect/set that leaves a container file unchanged
// answers 500 and names the ids, so the front end does not show a flag the file lacks.
#include "automation/ars_http.h"

#include <string.h>
#include <strings.h>

#include <map>

#include "automation/ars_service.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "upnp/pupnp_boolean.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_array.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_xml_dom.h"

using pemra::dmsp::ars::service;

namespace {

constexpr const char *kTag = "ars";

// The accessor that ars_service_init hands to the JSON frame is the service object itself, so the
// handlers share one service and depend on its own mutexes.
service *service_of(json_request *job) {
    return json_accessor<service>(job);
}

// A reply with a status of the service's own and a JSON body; the origin headers as the frame
// writes them (the echoed box origin with Vary, else none).
bool write_json(json_request *job, const char *status, const std::string &body) {
    return json_write_status_response(job, status, body);
}

// The parameters; on failure *status is the frame's (400 or 413).
class params {
public:
    // The object owns the list from init to free, so a handler can return early at any check
    // without cleaning up. Copying is deleted because two owners would free the same list.
    params() { pu_str_array_init(&list_); }
    ~params() { pu_str_array_free(&list_); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    bool read(json_request *job, const char **status) {
        return json_read_params(job->request, &list_, status);
    }
    // Null means that the request did not carry the parameter. The handlers test for it and answer
    // 400.
    const char *get(const char *name) const { return pu_param_get_value_by_name(&list_, name); }

private:
    pu_param list_;
};

// Null text means a missing parameter and fails. The count is checked before anything is copied,
// so 1001 ids leave the vector empty rather than cut to 1000. Order and duplicates are kept as the
// request gave them.
bool split_ids(const char *text, std::vector<std::string> *ids) {
    if (text == nullptr) return false;
    pu_str_array list;
    pu_str_array_init(&list);
    bool ok = pu_csv_split(text, &list);
    const uint32_t n = ok ? pu_array_count(&list.list) : 0;
    ok = ok && n <= ARS_HTTP_MAX_OBJECT_IDS;
    for (uint32_t i = 0; ok && i < n; ++i) ids->emplace_back(pu_str_array_get_pos(&list, i));
    pu_str_array_free(&list);
    return ok;
}

// On false the ids before the failing one are already in the list, so callers have to give it up
// as a whole and still free it.
bool to_str_array(const std::vector<std::string> &ids, pu_str_array *out) {
    for (const std::string &id : ids) {
        if (!pu_str_array_cato(out, id.c_str())) return false;
    }
    return true;
}

pu_bool availability_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    const std::string body = std::string("{\"availability\":") +
                             (service_of(job)->availability() ? "true" : "false") + "}";
    return json_write_response(job, body);
}

// The two words are matched without regard to case, so "TRUE" is accepted. A missing value or one
// such as "1" is refused with 400 instead of being read as off.
pu_bool availability_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *value = p.get("availability");
    bool on = false;
    if (value != nullptr && strcasecmp(value, "true") == 0) {
        on = true;
    } else if (value == nullptr || strcasecmp(value, "false") != 0) {
        return false;
    }
    *status = pu_http_status_internal_server_error();
    // Asking for the state already in force succeeds without a write. False here means that the
    // settings file could not be written, which is answered with 500.
    if (!service_of(job)->set_availability(on)) return false;
    return json_write_response(job, "");
}

// Both numbers are worked out anew for each request: the threshold from its file, the maximum from
// the ratio file and the file system's size. If either is not to be had there is no partial reply.
pu_bool threshold_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    service *s = service_of(job);
    uint64_t threshold = 0, max = 0;
    if (!s->read_threshold(&threshold) || !s->max_threshold(&max)) return false;
    const std::string body = "{\"freeSpaceThreshold\":" + std::to_string(threshold) +
                             ",\"maxFreeSpaceThreshold\":" + std::to_string(max) + "}";
    return json_write_response(job, body);
}

pu_bool threshold_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *value = p.get("freeSpaceThreshold");
    uint64_t threshold = 0;
    // Only plain decimal digits that fit 64 bits pass, so "-1", "+5" and " 5" are answered with
    // 400 before the service is asked.
    if (value == nullptr || !pemra::dmsp::ars::settings_parse_uint64(value, &threshold)) {
        return false;
    }
    *status = pu_http_status_internal_server_error();
    // A well-formed number can still fail in two ways: above the maximum gets a status of its own,
    // while a failed read or write keeps the 500 set above.
    switch (service_of(job)->set_threshold(threshold)) {
        case service::set_result::ok:
            return json_write_response(job, "");
        case service::set_result::above_max:
            *status = ARS_HTTP_STATUS_ABOVE_MAX;
            return false;
        case service::set_result::failed:
            break;
    }
    return false;
}

// The info numbers of the ids (0 for an id the database does not know).
bool read_infos(pcdsrdb *db, const std::vector<std::string> &ids, std::vector<bool> *flags) {
    if (db == nullptr) return false;
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return false;
    pu_str_array list;
    pu_str_array_init(&list);
    pu_uint32_array infos;
    pu_array_init(&infos, sizeof(uint32_t));
    // The list has to be complete before the transaction begins. With a failed begin there is
    // nothing to roll back, which is why the rollback sits inside the branch.
    bool ok = to_str_array(ids, &list) && pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ);
    if (ok) {
        // No ids means no query, and the result is an empty list of flags rather than a failure.
        ok = ids.empty() || pcdsrdb_get_original_infos(db, c, &list, &infos);
        // The transaction only read, so it is ended by a rollback whether or not the query
        // succeeded.
        pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    if (ok) {
        // The flags are looked up by id, not by position. The query gets the list by a mutable
        // pointer, so its order or length afterwards is not relied on, and the reply still follows
        // the order of the request, duplicates included.
        std::map<std::string, uint32_t> by_id;
        // The shorter length counts, so no id is paired with a number that is not there.
        const uint32_t n = std::min(pu_array_count(&list.list), pu_array_count(&infos));
        for (uint32_t i = 0; i < n; ++i) {
            by_id[pu_str_array_get_pos(&list, i)] = pu_uint32_array_get_pos(&infos, i);
        }
        for (const std::string &id : ids) {
            auto it = by_id.find(id);
            // An info of 6 holds the bit with value 2 and gives true; an info of 4, or an unknown
            // id, gives false.
            flags->push_back(it != by_id.end() && (it->second & ARS_REMOVE_PROTECT_BIT) != 0);
        }
    }
    pu_str_array_free(&list);
    pu_array_free(&infos);
    return ok;
}

pu_bool protect_get(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    std::vector<std::string> ids;
    if (!split_ids(p.get("objectIds"), &ids)) return false;
    *status = pu_http_status_internal_server_error();
    std::vector<bool> flags;
    if (!read_infos(service_of(job)->db, ids, &flags)) return false;
    return json_write_response(job, ars_protect_flags_json(ids, flags));
}

// All ids change in one write transaction. If the update or the commit fails everything is rolled
// back, so no request leaves some of its ids flagged and others not.
bool set_flags_in_database(pcdsrdb *db, const std::vector<std::string> &ids, bool set) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return false;
    pu_str_array list;
    pu_str_array_init(&list);
    bool ok = to_str_array(ids, &list) && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE);
    if (ok) {
        ok = pcdsrdb_set_info_flags(db, c, &list, ARS_REMOVE_PROTECT_BIT, set) &&
             pcdsrdb_commit(db, c);
        if (!ok) pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    pu_str_array_free(&list);
    return ok;
}

// The container file of each id (ids without one are logged and left out).
bool find_paths(pcdsrdb *db, const std::vector<std::string> &ids,
                std::vector<std::pair<std::string, std::string>> *paths) {
    // False means that the connection or the transaction failed. A single id that cannot be
    // browsed or has no file does not fail the lookup; it is missing from the result, so paths can
    // be shorter than ids.
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return false;
    if (!pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
        pcdsrdb_free_connection(db, c);
        return false;
    }
    const char *file_name = pav_didl_get_attribute_name("pemra:file");
    for (const std::string &id : ids) {
        pu_uchar_array result;
        pu_uchar_array_init(&result);
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        // The filter asks for the file attribute alone, and the answer comes back as DIDL-Lite
        // text that has to be parsed before the path can be read.
        bool ok = pcdsrdb_browse_metadata(db, c, nullptr, nullptr, id.c_str(), "@pemra:file",
                                          nullptr, &result, nullptr);
        if (ok) {
            std::string_view text(static_cast<const char *>(result.data), result.used);
            while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
            // One id has to give exactly one object. With none or several the path would be
            // uncertain, and the id is then treated as having no file.
            ok = pav_didl_parser_packed_parse2(text.data(), text.size(), true, &objects) &&
                 pu_array_count(&objects) == 1;
        }
        const char *file = nullptr;
        if (ok) {
            auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
            file = file_name != nullptr
                       ? pav_didl_object_attribute_array_get_value(o->attributes, file_name)
                       : nullptr;
        }
        if (file != nullptr && *file != '\0') {
            // The pair holds copies of both strings, so the path outlives the parsed objects freed
            // at the end of this round.
            paths->emplace_back(id, file);
        } else {
            pu_log_wv("cdsrdbaccessor", "the object %s has no file", id.c_str());
        }
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&result);
    }
    const bool ended = pcdsrdb_rollback(db, c);
    pcdsrdb_free_connection(db, c);
    return ended;
}

// Reads the parameter block of the container, replaces its DIDL-Lite entry and writes the block
// back. The steps are chained by &&, so the file is not written unless the new text was made, read
// back and stored in the list.
bool rewrite_container(const std::string &path, bool set) {
    cipher_file_context *context = cipher_file_context_global_get_instance();
    pu_param list;
    pu_str_array_init(&list);
    bool ok = dmspu_cipher_file_read_params(path.c_str(), &list, context);
    const char *didl =
        ok ? pu_param_get_value_by_name(&list, dmspu_cipher_file_param_name_didl_lite()) : nullptr;
    std::string rewritten;
    // The new text is built in a string of its own, so replacing the list's entry, which didl was
    // looked up in, cannot disturb the source of the rewrite.
    ok = didl != nullptr && ars_protect_rewrite(didl, set, &rewritten) &&
         pu_param_set(&list, dmspu_cipher_file_param_name_didl_lite(), rewritten.c_str()) &&
         dmspu_cipher_file_write_params(path.c_str(), &list, context);
    pu_str_array_free(&list);
    if (!ok)
        pu_log_wv(kTag, "%s:%u: the container %s is not updated", "ars", __LINE__, path.c_str());
    return ok;
}

// The database is committed first, then each container is rewritten. A container that fails does
// not undo the database or stop the loop: its id is collected and the others still get their flag.
pu_bool protect_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    std::vector<std::string> ids;
    pu_bool set = false;
    const char *flag = p.get("protectFlag");
    if (!split_ids(p.get("objectIds"), &ids) || flag == nullptr ||
        !pupnp_boolean_scan(flag, &set)) {
        return false;
    }
    *status = pu_http_status_internal_server_error();
    pcdsrdb *db = service_of(job)->db;
    if (db == nullptr || !set_flags_in_database(db, ids, set)) return false;
    std::vector<std::pair<std::string, std::string>> paths;
    if (!find_paths(db, ids, &paths)) return false;
    pu_log_iv(kTag, "action_items_remove_protect_set: nobj:%u npath:%u",
              static_cast<unsigned>(ids.size()), static_cast<unsigned>(paths.size()));
    std::vector<std::string> failed;
    for (const auto &[id, path] : paths) {
        if (!rewrite_container(path, set)) failed.push_back(id);
    }
    if (failed.empty()) return json_write_response(job, "");
    // The frame's plain 500 would carry no ids, so the reply is written here with its own status
    // and body.
    return write_json(job, pu_http_status_internal_server_error(), ars_failed_ids_json(failed));
}

// Accepts a bare item as root or an item directly below the root. Deeper items are not searched,
// and with several the first in document order is taken. The root must not be null.
xmlNode *first_item(xmlNode *root) {
    if (pav_xml_element_name_equal(root, "item")) return root;
    for (xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(n, "item")) return n;
    }
    return nullptr;
}

}  // namespace

// The three paths that change something carry 1 in the third column, the reading ones 0. A new
// changing path has to follow them.
const json_path ars_http_paths[] = {
    {"/settings/availability/get", 0, 0, availability_get},
    {"/settings/availability/set", 0, 1, availability_set},
    {"/settings/freeSpaceThreshold/get", 0, 0, threshold_get},
    {"/settings/freeSpaceThreshold/set", 0, 1, threshold_set},
    {"/items/removeProtect/get", 0, 0, protect_get},
    {"/items/removeProtect/set", 0, 1, protect_set},
};
const uint32_t ars_http_path_count = sizeof(ars_http_paths) / sizeof(ars_http_paths[0]);

// Parses the block, changes the number, dumps it and parses the dump again to compare. With set,
// an info of 5 becomes 7; cleared, 7 becomes 5; a missing element counts as 0 and is written as 2
// or 0.
bool ars_protect_rewrite(std::string_view didl, bool set, std::string *out) {
    xmlDoc *doc = pu_xml_dom_doc_parse(didl.data(), didl.size(), nullptr);
    if (doc == nullptr) return false;
    xmlNode *root = xmlDocGetRootElement(doc);
    // The namespace is declared before the element is looked up or added, because both use the
    // pemra prefix.
    bool ok = root != nullptr && pemra::dmsp::ars::declare_pemra_namespace(root);
    xmlNode *item = ok ? first_item(root) : nullptr;
    ok = item != nullptr;
    // A property whose prefix the block never declared is refused: declaring the prefix for the
    // flag would give that property the namespace too, and the block read back would then hold
    // two flags, the old one first.
    for (xmlNode *n = ok ? item->children : nullptr; n != nullptr && ok; n = n->next) {
        ok = !(n->type == XML_ELEMENT_NODE && n->ns == nullptr &&
               strchr(reinterpret_cast<const char *>(n->name), ':') != nullptr);
    }
    xmlNode *info = ok && item->children != nullptr
                        ? pav_xml_find_element(item->children, "pemra:info")
                        : nullptr;
    uint64_t value = 0;
    if (ok && info != nullptr) {
        xmlChar *text = xmlNodeGetContent(info);
        ok = pemra::dmsp::ars::info_number(reinterpret_cast<const char *>(text), &value);
        xmlFree(text);
    }
    if (ok) {
        // The cast comes before the complement so that the mask is 64 bits wide whatever the type
        // of the macro. Clearing the flag then keeps the bits above the lower 32.
        value =
            set ? (value | ARS_REMOVE_PROTECT_BIT) : (value & ~uint64_t(ARS_REMOVE_PROTECT_BIT));
        const std::string number = std::to_string(value);
        // The element read is the one written: one whose prefix the block left undeclared is
        // not the namespaced element a lookup by namespace finds, and a second one beside it
        // would leave the first to be read back.
        if (info != nullptr) {
            xmlNodeSetContent(info, reinterpret_cast<const xmlChar *>(number.c_str()));
        } else {
            ok = pav_xml_set_element(item, "pemra:info", number.c_str(), true) != nullptr;
        }
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const char *dumped = ok ? pu_xml_dom_doc_dump(doc, &text, true) : nullptr;
    // The text is copied before its buffer is freed. After that the dumped pointer only tells
    // whether the dump worked and must not be read through.
    std::string written = dumped != nullptr ? std::string(dumped, text.used) : std::string();
    pu_array_free(&text);
    xmlFreeDoc(doc);
    if (dumped == nullptr) return false;
    // The block is stored only when reading it back gives the value written: a block that is
    // not namespace-well-formed (a declaration the parser keeps as a plain attribute, say) can
    // come back with its prefixes bound otherwise, and the flag would then be lost or doubled.
    xmlDoc *again = pu_xml_dom_doc_parse(written.data(), written.size(), nullptr);
    xmlNode *again_root = again != nullptr ? xmlDocGetRootElement(again) : nullptr;
    xmlNode *again_item = again_root != nullptr ? first_item(again_root) : nullptr;
    xmlNode *again_info = again_item != nullptr && again_item->children != nullptr
                              ? pav_xml_find_element(again_item->children, "pemra:info")
                              : nullptr;
    uint64_t read_back = 0;
    bool same = false;
    if (again_info != nullptr) {
        xmlChar *t = xmlNodeGetContent(again_info);
        // The comparison covers the whole number, not just the flag, so a change to another bit is
        // refused as well.
        same = pemra::dmsp::ars::info_number(reinterpret_cast<const char *>(t), &read_back) &&
               read_back == value;
        xmlFree(t);
    }
    if (again != nullptr) xmlFreeDoc(again);
    if (!same) return false;
    *out = std::move(written);
    return true;
}

// For one id "a" with its flag set the body is {"protectFlags":[, a newline,
// {"objectId":"a","protectFlag":true}, a newline, ]} and a newline. The quotes and escapes of the
// id come from json_write_string.
std::string ars_protect_flags_json(const std::vector<std::string> &ids,
                                   const std::vector<bool> &flags) {
    std::string out = "{\"protectFlags\":[\n";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ",";
        out += "{\"objectId\":";
        json_write_string(&out, ids[i]);
        out += ",\"protectFlag\":";
        // The conditional covers the whole && expression, so an id beyond the end of flags is
        // written as false and the vector is not read past its end.
        out += i < flags.size() && flags[i] ? "true" : "false";
        out += "}\n";
    }
    out += "]}\n";
    return out;
}

// Two failed ids "a" and "b" give {"failedObjectIds":["a","b"]}, without the newlines that the
// flags reply has.
std::string ars_failed_ids_json(const std::vector<std::string> &ids) {
    std::string out = "{\"failedObjectIds\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ",";
        json_write_string(&out, ids[i]);
    }
    out += "]}";
    return out;
}
