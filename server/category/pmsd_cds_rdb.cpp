// Content-database operations and DIDL-Lite builders of the media server core (see
// server/category/pmsd_cds_rdb.h).
#include "server/category/pmsd_cds_rdb.h"

#include <string.h>

#include <string>
#include <string_view>

#include "av/pav_cds_action.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "upnp/pupnp_soap.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

// Wraps the content database in calls that build criteria text, run a browse or search, and turn
// the resulting DIDL-Lite into parsed objects, and offers builders and editors for such documents.
// Data passes through buffers supplied by the caller: a call empties result or criteria, fills it
// and may parse it into objects, so earlier content is lost. Search text is put together by quoted
// and run by search_page, while edits go either through the XML tree in edit_document or through a
// text splice before the container's closing tag. Failures are read back from the connection's
// last error, which must happen before another call on that connection.
constexpr const char *kTag = "pmsd_cds_rdb";
constexpr std::string_view kContainerEnd = "</container>";

// Adds no NUL, so pieces can be strung together; criteria text needs criteria_end once it is
// complete.
pu_bool cats(pu_uchar_array *b, std::string_view text) {
    return pu_array_catn(b, text.data(), static_cast<uint32_t>(text.size()));
}

// The text of a buffer without the NUL that the database appends to its results.
std::string_view text_of(const pu_uchar_array *b) {
    // The view points into the buffer and goes stale as soon as the buffer is changed. A buffer
    // without data gives an empty view.
    std::string_view text =
        b->data ? std::string_view(static_cast<const char *>(b->data), pu_array_bytes(b))
                : std::string_view();
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

// Q text Q with the text escaped.
pu_bool quoted(pu_uchar_array *b, const char *text) {
    return cats(b, "\"") && pmsd_cds_rdb_escape_string(b, text) && cats(b, "\"");
}

// The criteria text in b, NUL-terminated.
pu_bool criteria_end(pu_uchar_array *b) {
    return pu_uchar_array_cat0(b);
}

// The final NUL is taken off first, so the parser sees nothing but the XML text.
pu_bool parse_result(const pu_uchar_array *result, pu_array *objects) {
    std::string_view text = text_of(result);
    return pav_didl_parser_packed_parse2(text.data(), text.size(), true, objects);
}

// Searches below container_id and fetches the whole page into result; *total gets the count.
pu_bool search_page(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                    const char *criteria, const char *filter, const char *hidden, uint32_t start,
                    uint32_t count, const char *sort, uint32_t *total, pu_uchar_array *result) {
    // Works in two steps: the search reports how many rows it found, and pcdsrdb_make_result then
    // writes that many as DIDL-Lite. The second step is skipped when the first fails.
    uint32_t found = 0, update_id = 0, returned = 0;
    pu_array_truncate(result);
    *total = 0;
    return pcdsrdb_search(db, c, nullptr, nullptr, container_id, criteria, filter, hidden, start,
                          count, sort, total, &found, &update_id) &&
           pcdsrdb_make_result(db, c, false, 0, found, &returned, result);
}

// For object 12 and container 5 the text is @refID = "12" and @parentID = "5". A null container
// leaves out the second half, so references at any depth of the searched container match.
pu_bool criteria_by_reference(pu_uchar_array *b, const char *object_id, const char *container_id) {
    pu_array_truncate(b);
    pu_bool ok = cats(b, "@refID = ") && quoted(b, object_id);
    if (container_id) ok = ok && cats(b, " and @parentID = ") && quoted(b, container_id);
    return ok && criteria_end(b);
}

// Compares the name values themselves, not their characters, so it relies on the parser storing
// the same value that pav_didl_get_element_name returns.
bool is_container(const pav_didl_object *o) {
    return o->name == pav_didl_get_element_name("container");
}

// Looks at direct children of the root and skips text nodes, such as line breaks between elements.
// A null document, as left by a failed parse, gives null, so callers need no check of their own.
xmlNode *first_object(xmlDoc *doc) {
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE &&
            (pav_xml_element_name_equal(n, "item") || pav_xml_element_name_equal(n, "container"))) {
            return n;
        }
    }
    return nullptr;
}

// Parses didl, runs edit on its first object and writes the document back into didl.
template <typename Edit>
pu_bool edit_document(pu_uchar_array *didl, Edit edit) {
    std::string_view text = text_of(didl);
    xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
    xmlNode *object = first_object(doc);
    // When there is no object or edit returns false, the document is not written back and didl
    // keeps its text. The tree is freed on either path.
    pu_bool ok = object && edit(object) && pu_xml_dom_doc_dump(doc, didl, true) != nullptr;
    if (doc) xmlFreeDoc(doc);
    return ok;
}

// The start tag is opened without its closing bracket so that the attributes can follow, and ">"
// is added afterwards. Without escape the text is copied raw and must already be valid XML
// content.
pu_bool element_xml(pu_uchar_array *b, const pav_didl_object_property *p, const char *text,
                    pu_bool escape) {
    pu_bool ok = pu_xml_element_start(b, p->name, false);
    for (uint32_t i = 0; ok && p->attributes && i < p->attributes->count; ++i) {
        const pav_didl_object_attribute &a = p->attributes->attributes[i];
        ok = pu_xml_attribute_cat(b, a.name, a.value ? a.value : "");
    }
    ok = ok && cats(b, ">") && (escape ? pu_xml_encode_cat(b, text) : cats(b, text ? text : ""));
    return ok && pu_xml_element_end(b, p->name);
}

// Leaves the start tag open: the caller may add more attributes and must then write ">" before any
// child element.
pu_bool object_start(pu_uchar_array *b, const char *element, const char *id,
                     const char *parent_id) {
    return pav_didl_lite_start(b) && pu_xml_element_start(b, element, false) &&
           pu_xml_attribute_cat(b, "id", id) && pu_xml_attribute_cat(b, "parentID", parent_id);
}

}  // namespace

// Appends to the buffer without emptying it and without a NUL. The text a"b becomes a\"b, and a
// single backslash becomes two, so the value cannot end the quoted literal around it. Null counts
// as empty text.
pu_bool pmsd_cds_rdb_escape_string(pu_uchar_array *buffer, const char *text) {
    for (const char *p = text ? text : ""; *p; ++p) {
        if ((*p == '"' || *p == '\\') && !pu_uchar_array_cato(buffer, '\\')) return false;
        if (!pu_uchar_array_cato(buffer, static_cast<uint8_t>(*p))) return false;
    }
    // Also reports a failure from an earlier append to the same buffer, even when text is empty
    // and nothing was appended here.
    return !buffer->failed;
}

// False means either that the object is absent or that the database could not answer; the second
// case is logged. On success result holds the object's metadata.
pu_bool pmsd_cds_rdb_object_exists(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                   pu_uchar_array *result) {
    pu_array_truncate(result);
    if (pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, nullptr, nullptr, result,
                                nullptr)) {
        return true;
    }
    if (pcdsrdb_get_error(db, c) != PCDSRDB_ERROR_NO_SUCH_OBJECT) {
        pu_log_wv(kTag, "cannot tell whether %s exists (error %u)", object_id,
                  pcdsrdb_get_error(db, c));
    }
    return false;
}

// With prefix "v-" and next number 42 the id is "v-42"; a null prefix gives "42". The uniqueness
// of the id rests on the number drawn from the database.
pu_bool pmsd_cds_rdb_make_object_id(pcdsrdb *db, pcdsrdb_connection *c, const char *prefix,
                                    pu_uchar_array *out) {
    uint64_t number = 0;
    if (!pcdsrdb_get_next_number(db, c, &number)) return false;
    std::string id = std::string(prefix ? prefix : "") + std::to_string(number);
    return pu_uchar_array_copys0(out, id.c_str());
}

// criteria alone decides which objects are destroyed; ref_id is used for the log line and must
// describe the same selection. True means that the matches were read and those with an id were
// handed to the database for destruction.
pu_bool pmsd_cds_rdb_destroy_ref_items(pcdsrdb *db, pcdsrdb_connection *c, const char *ref_id,
                                       const char *container_id, const char *criteria,
                                       pu_uchar_array *result, pu_array *objects) {
    uint32_t total = 0;
    if (!search_page(db, c, container_id, criteria, pav_didl_filter_all(), nullptr, 0, 0, nullptr,
                     &total, result)) {
        // The current back end reports a missing container as a missing object.
        uint32_t error = pcdsrdb_get_error(db, c);
        // With no container there can be no references in it, so both error codes count as
        // success.
        return error == PCDSRDB_ERROR_NO_SUCH_CONTAINER || error == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    if (!parse_result(result, objects)) return false;
    // The complete list was fetched before the first destroy, so removing objects cannot shift the
    // rows still to be visited.
    for (uint32_t i = 0; i < pu_array_count(objects); ++i) {
        auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(objects, i));
        const char *id =
            pav_didl_object_attribute_array_get_value(o->attributes, pav_didl_attribute_name_id());
        if (!id) continue;
        pcdsrdb_destroy_object(db, c, id);
        pu_log_iv(kTag, "pmsd_cds_rdb_destroy_ref_items: destroy %s (@refID=%s, @parentID=%s)", id,
                  ref_id, container_id);
    }
    return true;
}

// Passes no container to the criteria, so references in containers nested below container_id are
// destroyed as well. The container still limits where the search looks.
pu_bool pmsd_cds_rdb_destroy_references(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                        const char *container_id, pu_uchar_array *criteria,
                                        pu_uchar_array *result, pu_array *objects) {
    return criteria_by_reference(criteria, object_id, nullptr) &&
           pmsd_cds_rdb_destroy_ref_items(db, c, object_id, container_id,
                                          pu_uchar_array_str(criteria), result, objects);
}

// Adds the parent to the criteria, so references deeper below container_id stay; use this one to
// take an object out of a single container.
pu_bool pmsd_cds_rdb_destroy_references_in(pcdsrdb *db, pcdsrdb_connection *c,
                                           const char *object_id, const char *container_id,
                                           pu_uchar_array *criteria, pu_uchar_array *result,
                                           pu_array *objects) {
    return criteria_by_reference(criteria, object_id, container_id) &&
           pmsd_cds_rdb_destroy_ref_items(db, c, object_id, container_id,
                                          pu_uchar_array_str(criteria), result, objects);
}

// The search covers everything below the container, so the @parentID condition is what limits it
// to direct children. For container 5 and title Rock the text is @parentID = "5" and dc:title =
// "Rock".
pu_bool pmsd_cds_rdb_find_child_by_title(pcdsrdb *db, pcdsrdb_connection *c,
                                         const char *container_id, const char *title,
                                         pu_uchar_array *result, pu_uchar_array *criteria) {
    pu_array_truncate(criteria);
    uint32_t total = 0;
    pu_bool ok = cats(criteria, "@parentID = ") && quoted(criteria, container_id) &&
                 cats(criteria, " and dc:title = ") && quoted(criteria, title) &&
                 criteria_end(criteria) &&
                 search_page(db, c, container_id, pu_uchar_array_str(criteria),
                             pav_didl_filter_all(), nullptr, 0, 0, nullptr, &total, result);
    // After a false return result is empty, whether the search failed or matched nothing, so a
    // caller cannot pick up a document without objects.
    if (!ok || total == 0) pu_array_truncate(result);
    return ok && total > 0;
}

// The bits are written as a quoted decimal number: for 5 the condition reads pemra:info & "5".
// Matching and the emptied result follow the same scheme as the search by title.
pu_bool pmsd_cds_rdb_find_children_by_info(pcdsrdb *db, pcdsrdb_connection *c,
                                           const char *container_id, uint32_t bits,
                                           pu_uchar_array *result, pu_uchar_array *criteria) {
    pu_array_truncate(criteria);
    uint32_t total = 0;
    std::string number = std::to_string(bits);
    pu_bool ok = cats(criteria, "@parentID = ") && quoted(criteria, container_id) &&
                 cats(criteria, " and pemra:info & ") && quoted(criteria, number.c_str()) &&
                 criteria_end(criteria) &&
                 search_page(db, c, container_id, pu_uchar_array_str(criteria),
                             pav_didl_filter_all(), nullptr, 0, 0, nullptr, &total, result);
    if (!ok || total == 0) pu_array_truncate(result);
    return ok && total > 0;
}

// Has no @parentID condition, so a match may lie at any depth below the container. No match
// returns false, and objects is then not filled by this call.
pu_bool pmsd_cds_rdb_find_by_title(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                   const char *title, pu_uchar_array *result, pu_array *objects,
                                   pu_uchar_array *criteria) {
    pu_array_truncate(criteria);
    uint32_t total = 0;
    return cats(criteria, "dc:title = ") && quoted(criteria, title) && criteria_end(criteria) &&
           search_page(db, c, container_id, pu_uchar_array_str(criteria), pav_didl_filter_all(),
                       nullptr, 0, 0, nullptr, &total, result) &&
           total > 0 && parse_result(result, objects);
}

// Both outputs are emptied first, so they hold nothing from an earlier call when the browse fails.
pu_bool pmsd_cds_rdb_browse_children(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     uint32_t start, uint32_t count, const char *filter,
                                     const char *hidden, const char *sort_criteria,
                                     pu_array *objects, pu_uchar_array *result) {
    uint32_t total = 0, found = 0, update_id = 0, returned = 0;
    pu_array_truncate(result);
    pav_didl_object_array_truncate_object(objects);
    if (!pcdsrdb_browse_direct_children(db, c, nullptr, nullptr, container_id, filter, hidden,
                                        start, count, sort_criteria, &total, &found, &update_id)) {
        // A missing container is treated as one without children: the caller gets true and an
        // empty list. Other errors return false.
        return pcdsrdb_get_error(db, c) == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    return pcdsrdb_make_result(db, c, false, 0, found, &returned, result) &&
           parse_result(result, objects);
}

// True does not mean that something was found, so callers have to look at the number of objects. A
// failure reported as a missing object also returns true with an empty list; other errors return
// false.
pu_bool pmsd_cds_rdb_search_objects(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                    const char *criteria, const char *filter, const char *hidden,
                                    uint32_t start, uint32_t count, const char *sort_criteria,
                                    pu_array *objects, pu_uchar_array *result) {
    uint32_t total = 0;
    pav_didl_object_array_truncate_object(objects);
    if (!search_page(db, c, container_id, criteria, filter, hidden, start, count, sort_criteria,
                     &total, result)) {
        return pcdsrdb_get_error(db, c) == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    return parse_result(result, objects);
}

// objects may be null when the text alone is wanted. A missing object returns true with objects
// left empty, unlike pmsd_cds_rdb_get_object, which treats it as a failure.
pu_bool pmsd_cds_rdb_get_metadata(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                  const char *hidden, pu_array *objects, pu_uchar_array *result) {
    pu_array_truncate(result);
    if (objects) pav_didl_object_array_truncate_object(objects);
    if (!pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, pav_didl_filter_all(), hidden,
                                 result, nullptr)) {
        return pcdsrdb_get_error(db, c) == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    return !objects || parse_result(result, objects);
}

pu_bool pmsd_cds_rdb_get_child_count(pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                                     uint32_t *count) {
    uint32_t found = 0, update_id = 0;
    *count = 0;
    // count is passed in the place of the total, not of the rows found, so it receives the number
    // of all children. It is set back to zero on failure because the call may already have written
    // to it.
    if (!pcdsrdb_browse_direct_children(db, c, nullptr, nullptr, container_id,
                                        pav_didl_filter_all(), "@childCount", 0, 0, nullptr, count,
                                        &found, &update_id)) {
        *count = 0;
        return pcdsrdb_get_error(db, c) == PCDSRDB_ERROR_NO_SUCH_OBJECT;
    }
    return true;
}

// Reads the connection's last error, so it has to be called right after the failed operation.
// Errors without a case of their own become the general action-failed code.
const char *pmsd_cds_rdb_connection_error_to_upnp(pcdsrdb *db, pcdsrdb_connection *c) {
    switch (pcdsrdb_get_error(db, c)) {
        case PCDSRDB_ERROR_INVALID_ARGS:
            return pupnp_soap_error_code_invalid_args();
        case PCDSRDB_ERROR_NO_SUCH_OBJECT:
            return pav_cds_error_code_no_such_object();
        case PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA:
            return pav_cds_error_code_unsupported_or_invalid_search_criteria();
        case PCDSRDB_ERROR_INVALID_SORT_CRITERIA:
            return pav_cds_error_code_unsupported_or_invalid_sort_criteria();
        case PCDSRDB_ERROR_NO_SUCH_CONTAINER:
            return pav_cds_error_code_no_such_container();
        case PCDSRDB_ERROR_RESTRICTED_OBJECT:
            return pav_cds_error_code_restricted_object();
        case PCDSRDB_ERROR_BAD_METADATA:
            return pav_cds_error_code_bad_metadata();
        case PCDSRDB_ERROR_RESTRICTED_PARENT:
            return pav_cds_error_code_restricted_parent_object();
        case PCDSRDB_ERROR_CANNOT_PROCESS:
            return pav_cds_error_code_cannot_process_the_request();
        default:
            return pupnp_soap_error_code_action_failed();
    }
}

// Succeeds when the id yields exactly one object. error_code is written on failure alone, so the
// caller must not read it after a true return.
pu_bool pmsd_cds_rdb_get_object(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                pu_uchar_array *result, pu_array *objects,
                                const char **error_code) {
    pu_array_truncate(result);
    pav_didl_object_array_truncate_object(objects);
    if (!pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, pav_didl_filter_all(), nullptr,
                                 result, nullptr)) {
        // Of the translated codes, just the missing object is passed on; other database errors are
        // reported to the client as a failed action.
        const char *code = pmsd_cds_rdb_connection_error_to_upnp(db, c);
        *error_code = strcmp(code, pav_cds_error_code_no_such_object()) == 0
                          ? code
                          : pupnp_soap_error_code_action_failed();
        return false;
    }
    if (!parse_result(result, objects) || pu_array_count(objects) != 1) {
        *error_code = pupnp_soap_error_code_action_failed();
        return false;
    }
    return true;
}

// Both an unknown id and an id that belongs to an item end as the missing-container code, while
// other failures keep the code set by pmsd_cds_rdb_get_object.
pu_bool pmsd_cds_rdb_get_container(pcdsrdb *db, pcdsrdb_connection *c, const char *object_id,
                                   pu_uchar_array *result, pu_array *objects,
                                   const char **error_code) {
    if (!pmsd_cds_rdb_get_object(db, c, object_id, result, objects, error_code)) {
        if (strcmp(*error_code, pav_cds_error_code_no_such_object()) == 0) {
            *error_code = pav_cds_error_code_no_such_container();
        }
        return false;
    }
    // Position 0 exists because pmsd_cds_rdb_get_object has already insisted on one object.
    if (!is_container(static_cast<pav_didl_object *>(pu_array_get_pos(objects, 0)))) {
        *error_code = pav_cds_error_code_no_such_container();
        return false;
    }
    return true;
}

// The attributes, including the optional pemra:file, have to be written before the ">" that closes
// the start tag; the title and class elements follow it.
pu_bool pmsd_cds_rdb_make_container_didl(pu_uchar_array *buffer, const char *id,
                                         const char *parent_id, pu_bool restricted,
                                         const char *title, const char *class_name,
                                         const char *file_path) {
    pu_bool ok = object_start(buffer, "container", id, parent_id) &&
                 pu_xml_attribute_cat(buffer, "searchable", "1") &&
                 pu_xml_attribute_cat(buffer, "restricted", restricted ? "1" : "0");
    pu_uchar_buffer stored;
    // The path goes through pu_path_to_xml_text before it becomes an attribute value, so code that
    // reads pemra:file back has to expect that form, not the raw path.
    if (file_path) {
        ok = ok && pu_path_to_xml_text(file_path, stored.get()) &&
             pu_xml_attribute_cat(buffer, "pemra:file", stored.str());
    }
    // A title taken from a folder named in another encoding is made valid UTF-8.
    pu_uchar_buffer readable;
    // title is redirected into readable, which is declared outside this block so that the text is
    // still alive when the dc:title element is written. A null title is passed on unchanged.
    if (title != nullptr) {
        ok = ok && pu_utf8_from_name(title, readable.get());
        title = readable.str();
    }
    return ok && cats(buffer, ">") && pu_xml_element_cat(buffer, "dc:title", title) &&
           pu_xml_element_cat(buffer, "upnp:class", class_name) &&
           pu_xml_element_end(buffer, "container") && pav_didl_lite_end(buffer);
}

// Elements follow a fixed order: title, class, grouping property, createClass entries, fragments
// and pemra:info. The ok flag makes the later steps do nothing after a failure, and the buffer is
// then an incomplete document.
pu_bool pmsd_cds_rdb_make_category_didl(pu_uchar_array *buffer, const char *id,
                                        const char *parent_id, pu_bool restricted,
                                        const char *title, const char *property_name,
                                        const char *property_text, const char *class_name,
                                        const pu_str_array *create_classes,
                                        const pu_str_array *fragments, int32_t sort_order,
                                        int32_t info) {
    pu_bool ok = object_start(buffer, "container", id, parent_id) &&
                 pu_xml_attribute_cat(buffer, "searchable", "1") &&
                 pu_xml_attribute_cat(buffer, "restricted", restricted ? "1" : "0");
    // A sort order of zero is expressed by leaving the attribute out, so readers must take its
    // absence as zero.
    if (sort_order != 0) {
        ok = ok &&
             pu_xml_attribute_cat(buffer, "pemra:sortOrder", std::to_string(sort_order).c_str());
    }
    ok = ok && cats(buffer, ">") && pu_xml_element_cat(buffer, "dc:title", title) &&
         pu_xml_element_cat(buffer, "upnp:class", class_name);
    // dc:date is left out by name, so a category grouped by date carries no such element from
    // here. A null property_name means that there is no grouping property.
    if (property_name && strcmp(property_name, "dc:date") != 0) {
        ok = ok && pu_xml_element_cat(buffer, property_name, property_text);
    }
    for (uint32_t i = 0; ok && create_classes && i < pu_array_count(&create_classes->list); ++i) {
        ok = cats(buffer, "<upnp:createClass includeDerived=\"1\">") &&
             cats(buffer, pu_str_array_get_pos(create_classes, i)) &&
             pu_xml_element_end(buffer, "upnp:createClass");
    }
    // Fragments are copied in unescaped, so each must be well-formed XML that may stand inside a
    // container element.
    for (uint32_t i = 0; ok && fragments && i < pu_array_count(&fragments->list); ++i) {
        ok = cats(buffer, pu_str_array_get_pos(fragments, i));
    }
    return ok && pu_xml_element_cat(buffer, "pemra:info", std::to_string(info).c_str()) &&
           pu_xml_element_end(buffer, "container") && pav_didl_lite_end(buffer);
}

// The MIME type fills the third of the four protocolInfo fields: video/mp4 gives *:*:video/mp4:*.
// A null type leaves that field empty. The item has no id, parent or title.
pu_bool pmsd_cds_rdb_make_item_didl(pu_uchar_array *buffer, const char *mime_type) {
    std::string protocol_info = std::string("*:*:") + (mime_type ? mime_type : "") + ":*";
    return pav_didl_lite_start(buffer) && cats(buffer, "<item restricted=\"1\">") &&
           pu_xml_element_start(buffer, "res", false) &&
           pu_xml_attribute_cat(buffer, "protocolInfo", protocol_info.c_str()) &&
           cats(buffer, ">") && pu_xml_element_end(buffer, "res") &&
           pu_xml_element_end(buffer, "item") && pav_didl_lite_end(buffer);
}

// Appends one element with its attributes and escaped value, without a DIDL-Lite wrapper. A null
// property returns false.
pu_bool pmsd_cds_rdb_make_element_xml(pu_uchar_array *buffer,
                                      const pav_didl_object_property *property) {
    return property && element_xml(buffer, property, property->value, true);
}

namespace {

// Cuts didl at "</container>" and appends write(), then the closing tags again.
template <typename Write>
pu_bool append_before_container_end(pu_uchar_array *didl, Write write) {
    std::string_view text = text_of(didl);
    // Searching from the end finds the last container's closing tag, so the new element lands
    // after its existing children. A document without that tag, such as one holding an item, is
    // refused unchanged.
    size_t at = text.rfind(kContainerEnd);
    if (at == std::string_view::npos) return false;
    // The tail needs its own copy, because text points into the buffer that is about to be cut and
    // overwritten.
    std::string tail(text.substr(at));
    pu_array_truncate_length(didl, static_cast<uint32_t>(at));
    // If write fails, the closing tags are not put back, so the caller must discard didl after a
    // false return. A final NUL from the database is not restored either; text_of accepts both
    // forms.
    return write() && cats(didl, tail);
}

}  // namespace

// With a prefix, the last path segment is replaced: /media/a/cover.jpg with prefix art and number
// 3 becomes /media/a/art_3, without the extension. The attributes are kept as they are.
pu_bool pmsd_cds_rdb_append_property(pu_uchar_array *didl, const pav_didl_object_property *property,
                                     const char *prefix, uint32_t number) {
    if (!property) return false;
    return append_before_container_end(didl, [&] {
        const char *value = property->value ? property->value : "";
        const char *transporter = pav_didl_object_attribute_array_get_value(
            property->attributes, pav_didl_attribute_name_pemra_transporter());
        std::string_view v = value;
        size_t slash = v.rfind('/');
        // The value stays as it is without a prefix, without a slash, or when the transporter
        // attribute is "thumbnail".
        if (prefix && slash != std::string_view::npos &&
            !(transporter && strcmp(transporter, "thumbnail") == 0)) {
            std::string renamed =
                std::string(v.substr(0, slash + 1)) + prefix + "_" + std::to_string(number);
            return element_xml(didl, property, renamed.c_str(), true);
        }
        return element_xml(didl, property, value, true);
    });
}

// The text is written through pu_xml_element_cat as a plain element without attributes; use
// pmsd_cds_rdb_append_property when attributes have to be carried over.
pu_bool pmsd_cds_rdb_append_element(pu_uchar_array *didl, const char *name, const char *text) {
    if (!name) return false;
    return append_before_container_end(didl, [&] { return pu_xml_element_cat(didl, name, text); });
}

// Names outside the list are refused before the document is parsed. The element must already
// exist, as none is created, and a null text empties it.
pu_bool pmsd_cds_rdb_set_property_text(pu_uchar_array *didl, const char *name, const char *text) {
    static const char *const kEditable[] = {"dc:date", "dc:creator", "upnp:artist", "upnp:genre"};
    bool editable = false;
    for (const char *e : kEditable) editable = editable || (name && strcmp(name, e) == 0);
    if (!editable) return false;
    return edit_document(didl, [&](xmlNode *object) {
        xmlNode *element = pav_xml_find_element(object->children, name);
        return element && pu_xml_dom_element_set_text(element, text ? text : "");
    });
}

// A false result from the removal means that didl is not rewritten and keeps its earlier text.
pu_bool pmsd_cds_rdb_remove_element(pu_uchar_array *didl, const char *name) {
    return edit_document(didl, [&](xmlNode *object) {
        return object->children && pav_xml_remove_element(object->children, name);
    });
}

// Serialises the object into out and then edits that text, so the parsed object itself is
// unchanged. Direct child elements are removed by their text, whatever their name: with "Rock" in
// texts, a genre and a title of that text both go.
pu_bool pmsd_cds_rdb_remove_elements_by_text(const pav_didl_object *object,
                                             const pu_str_array *texts, pu_uchar_array *out) {
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    pu_bool ok =
        object && texts && pav_didl_object_make_xml(object, out) &&
        edit_document(out, [&](xmlNode *o) {
            xmlNode *next = nullptr;
            for (xmlNode *n = o->children; n; n = next) {
                // The successor is taken before the node may be removed, since a removed node can
                // no longer lead to it.
                next = n->next;
                if (n->type != XML_ELEMENT_NODE) continue;
                const char *text = pu_xml_dom_element_get_text_str(n, &scratch);
                // pu_str_array_find signals no match with an index that is not below the count,
                // hence the comparison.
                if (text && pu_str_array_find(texts, text) < pu_array_count(&texts->list)) {
                    pu_xml_dom_node_remove(n);
                }
            }
            // Returns true even when nothing matched, because an unchanged document is a valid
            // result.
            return true;
        });
    pu_array_free(&scratch);
    return ok;
}

// Tests for the presence of the attribute, so an empty value counts too, and a null node gives
// false. The cast is there because the lookup takes a non-const node.
pu_bool pmsd_res_node_has_transporter(const xmlNode *res) {
    return res &&
           pav_xml_find_attribute(const_cast<xmlNode *>(res), "pemra:transporter") != nullptr;
}

pu_bool pmsd_res_node_has_populator(const xmlNode *res) {
    return res && pav_xml_find_attribute(const_cast<xmlNode *>(res), "pemra:populator") != nullptr;
}

// Decided by the additional-info part of protocolInfo, the field in which DLNA carries its
// conversion indicator. A null node, a missing attribute or a value that cannot be parsed gives
// false.
pu_bool pmsd_res_node_is_original(const xmlNode *res) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const char *text =
        res ? pav_xml_get_attribute_value2(const_cast<xmlNode *>(res), "protocolInfo", &value)
            : nullptr;
    const pu_bool original = text && pav_protocol_info_parse(&info, text) &&
                             pav_dlna_is_unconverted(pav_protocol_info_get_additional_info(&info));
    // The verdict is computed before these calls because the additional info is read from info and
    // the attribute text may lie in value.
    pav_protocol_info_free(&info);
    pu_array_free(&value);
    return original;
}
