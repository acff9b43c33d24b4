// Browse, search and result building of the older content database back end: the reading
// slots (search, search among given objects, browse children and metadata, make_result,
// exists, the sort and search capabilities, distinct values and disabled roots), the
// per-request state they keep in the connection, and the writing of each found object as
// DIDL-Lite composed anew from its metadata rows with the Filter, the connection's result
// settings and the address placeholders applied.
//
// Design decisions a reader would not guess:
// - The query itself (rows, order, totals) is the strategy's; this layer checks containers,
//   criteria and sort keys, so that a client's mistake gets its own error code before any SQL
//   is built.
// - Every value written is XML-escaped, URLs and res attributes after their placeholders are
//   expanded; only the text of a desc element that carries desc@pemra:noNeedToEscape goes out
//   as it is stored (the DIDL-Lite parser keeps such text as well-formed XML).
// - A container or object that the connection's visibility hides (disabled unless shown, SPTV
//   and CATV when asked) is treated as missing.
// - Without a result buffer make_result writes nothing but reports how many objects it would
//   write.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/pcdsrdb_sqlite_search.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE_FAIL_DB(handle, what)

// Keys of one SortCriteria beyond this many fail it.
constexpr uint32_t max_sort_keys = 16;

using sort_key = pcdsrdb_sqlitedb_sort_key;

// Neither argument may be null. A text shorter than the prefix differs at its NUL, so the
// comparison stops there.
pu_bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Callers compare the returned pointer with a row's definition, so both must come from the same db
// for a match.
const pcdsrdb_metadata *known(const pcdsrdb_sqlite *db, pcdsrdb_sqlite_known k) {
    return db->known[k];
}

// Sets the error code and logs; false.
pu_bool fail(pcdsrdb_sqlite_connection *c, uint32_t error, int line) {
    // The callers pass their own __LINE__, so the log points at the check that failed and not at
    // this helper.
    pcdsrdb_sqlite_fail(c, error, line);
    return false;
}

// The object row of object_id that the connection may see; *found false when there is none.
pu_bool find_visible(pcdsrdb_sqlite_connection *c, const char *object_id,
                     pcdsrdb_sqlitedb_object *object, pu_bool *found) {
    *found = false;
    // A null id is a plain miss, not a failure, so the caller answers with its own "no such
    // object" or "no such container" error.
    if (!object_id) return true;
    pu_bool there = false;
    if (!pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), object_id, object,
                                      &there)) {
        // A lookup that returns false counts as a miss, unless it had set there or the query was
        // interrupted. Those two cases return false, so that callers report a failure instead of
        // telling the client that the object does not exist.
        return !there && sqlite3_errcode(c->handle) != SQLITE_INTERRUPT;
    }
    *found = object->oid != 0 && pcdsrdb_sqlite_visible_to(c, object);
    // A rejected object is released here, so callers free the object only when *found is true.
    // They copy the fields they need before doing so.
    if (!*found) pcdsrdb_sqlitedb_object_free(object);
    return true;
}

// Definition lists.

pu_bool insert_by_id(pu_ptr_array *list, const pcdsrdb_metadata *d) {
    // A definition already present counts as success, so a name repeated in a Filter is held once.
    // The list has to be in id order on entry, because both the lookup and the sorted insert work
    // by id.
    if (pcdsrdb_metadata_array_get_by_id(list, d->id)) return true;
    return pu_ptr_array_inserto_in_sort2(list, d, pcdsrdb_metadata_sort_comparator_by_id, nullptr);
}

// The lookup goes by name, which is why pcdsrdb_sqlite_prepare_request sorts both of its lists by
// name after it has finished inserting by id.
const pcdsrdb_metadata *in_list(const pu_ptr_array *by_name, const pcdsrdb_metadata *d) {
    return pcdsrdb_metadata_array_find_by_name(by_name, d->name);
}

// The Filter decision for a definition of a stored row.
pu_bool to_be_written(const pcdsrdb_sqlite *db, const pcdsrdb_sqlite_connection *c,
                      const pcdsrdb_metadata *d) {
    // The noNeedToEscape definition is a marker for the writer and stays out of the output even
    // when the Filter is "*". A null definition is refused here too, so callers need no test of
    // their own.
    if (!d || d == known(db, PCDSRDB_SQLITE_DEF_NO_NEED_TO_ESCAPE)) return false;
    // These definitions go out whatever the Filter says. They are tested before the exclusion
    // list, so an additional filter cannot remove them either.
    static const pcdsrdb_sqlite_known always[] = {
        PCDSRDB_SQLITE_DEF_ID,         PCDSRDB_SQLITE_DEF_PARENT_ID,
        PCDSRDB_SQLITE_DEF_RESTRICTED, PCDSRDB_SQLITE_DEF_TITLE,
        PCDSRDB_SQLITE_DEF_CLASS,      PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO};
    for (pcdsrdb_sqlite_known k : always) {
        if (known(db, k) == d) return true;
    }
    // When a definition is in both lists, the exclusion wins.
    return in_list(&c->output_definitions, d) && !in_list(&c->excluded_definitions, d);
}

// Text building.

void cat(pu_uchar_array *out, const std::string &text) {
    // The NUL that comes with the append is taken off again, so the next piece of text follows
    // directly and the used count covers the characters alone.
    pu_uchar_array_catn0(out, text.data(), static_cast<uint32_t>(text.size()));
    pu_uchar_array_remove0(out);
}

void cat_escaped(pu_uchar_array *out, const std::string &text) {
    pu_xml_encode_cat(out, text.c_str());
}

// "[[IP]]" the host (bracketed for IPv6), "[[IP2]]" the host with '\' before each ':',
// "[[PORT]]" the port.
std::string expand(const char *address, const char *port, const std::string &text) {
    // A null address is taken as empty, so its placeholders expand to nothing.
    const std::string ip = address ? address : "";
    // A ':' in the address is what marks it as IPv6. For the address "a:b" the host becomes
    // "[a:b]" and the escaped form "a\:b"; an address without ':' is the same in both forms.
    std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    std::string escaped;
    for (char ch : ip) {
        if (ch == ':') escaped += '\\';
        escaped += ch;
    }
    std::string out;
    // One pass from left to right: what a placeholder expands to is not scanned again, and any
    // other text, including an unknown "[[", is copied character by character. Near the end
    // compare sees fewer characters than the placeholder has and so finds no match.
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 6, "[[IP]]") == 0) {
            out += host;
            i += 6;
        } else if (text.compare(i, 7, "[[IP2]]") == 0) {
            out += escaped;
            i += 7;
        } else if (text.compare(i, 8, "[[PORT]]") == 0) {
            out += port ? port : "";
            i += 8;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Removes from a protocolInfo the parameter that begins with the mask, with the ';' that
// joined it to its neighbours.
std::string apply_mask(const std::string &info, const char *mask) {
    // A null or empty mask leaves the text as it is. Without this test an empty mask would match
    // at position 0 and cut off the first field.
    if (!mask || !mask[0]) return info;
    // The first occurrence is the one removed; a second one stays.
    const size_t at = info.find(mask);
    if (at == std::string::npos) return info;
    // The search for the end starts behind the mask, so a mask may be just the beginning of a
    // parameter and the value goes with it. With mask "B=", the "B=2" of "x:*:m:A=1;B=2;C=3" is
    // cut up to the next ';'. A parameter at the very end runs to the end of the text.
    size_t end = info.find_first_of(":;", at + std::strlen(mask));
    if (end == std::string::npos) end = info.size();
    size_t begin = at;
    // One separator must go with the parameter. In "x:*:m:A=1;B=2;C=3" the ';' before it goes,
    // giving "x:*:m:A=1;C=3". If the parameter is first in its field, the ';' after it goes, so
    // "x:*:m:B=2;C=3" gives "x:*:m:C=3". If it is alone, the ':' stays and the field is left
    // empty, so the number of fields does not change.
    if (at > 0 && info[at - 1] == ';') {
        --begin;
    } else if (at > 0 && info[at - 1] == ':' && end < info.size() && info[end] == ';') {
        ++end;
    }
    return info.substr(0, begin) + info.substr(end);
}

// This wider test is used for the attributes of res elements. Attributes and values of other
// elements have their placeholders expanded for type 7 alone.
pu_bool is_text(const pcdsrdb_metadata *d) {
    return d->type == 6 || d->type == 7;
}

// The part behind the '@' is the XML attribute name: "res@size" gives "size" and "@id", an
// attribute of the object itself, gives "id". A name without '@' is returned whole.
const char *after_at(const pcdsrdb_metadata *d) {
    const char *at = std::strchr(d->name, '@');
    return at ? at + 1 : d->name;
}

// The attributes of one element (or of the object's own element) that are to be written.
void pcdsrdb_sqlite_write_attributes(const pcdsrdb_sqlite *db, const pcdsrdb_sqlite_connection *c,
                                     const std::vector<pcdsrdb_sqlite_row_value> &attributes,
                                     pu_uchar_array *out, pu_bool *no_escape) {
    // Attributes keep the order of their rows. Those the Filter refuses are dropped one by one,
    // without affecting the element they belong to.
    for (const pcdsrdb_sqlite_row_value &a : attributes) {
        // The marker has to be caught before to_be_written, which refuses it and would lose the
        // flag. Its presence is what counts; its value is not looked at. The object's own
        // attributes pass a null no_escape, since there is no element text for the flag to govern.
        if (a.definition == known(db, PCDSRDB_SQLITE_DEF_NO_NEED_TO_ESCAPE)) {
            if (no_escape) *no_escape = true;
            continue;
        }
        if (!to_be_written(db, c, a.definition)) continue;
        const std::string value =
            a.definition->type == 7 ? expand(c->client_address, c->client_port, a.text) : a.text;
        pu_xml_attribute_cat(out, after_at(a.definition), value.c_str());
    }
}

// An attribute that has passed the Filter, with its text as stored. Placeholders stay unexpanded
// here because the same list may be written several times, each time with another address.
struct res_attribute {
    const pcdsrdb_metadata *definition;
    std::string value;
};

// One res line with the address and port given (NULL address: as stored).
void pcdsrdb_sqlite_write_res(const pcdsrdb_sqlite *db, const pcdsrdb_sqlite_connection *c,
                              const char *address, const char *port, const std::string &url,
                              const std::vector<res_attribute> &attributes, pu_uchar_array *out) {
    // The start tag is left open so that attributes can follow; the ">" after the loop closes it.
    pu_xml_element_start(out, "res", false);
    for (const res_attribute &a : attributes) {
        std::string value =
            address && is_text(a.definition) ? expand(address, port, a.value) : a.value;
        // The mask is applied after expansion and to protocolInfo alone, so it is matched against
        // the text the client would receive.
        if (a.definition == known(db, PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO))
            value = apply_mask(value, c->protocol_info_mask);
        pu_xml_attribute_cat(out, after_at(a.definition), value.c_str());
    }
    pu_uchar_array_cats(out, ">");
    // Expansion comes before escaping, so that the inserted address is escaped together with the
    // rest of the URL.
    cat_escaped(out, address ? expand(address, port, url) : url);
    pu_xml_element_end(out, "res");
}

void write_res_element(const pcdsrdb_sqlite *db, const pcdsrdb_sqlite_connection *c,
                       const pcdsrdb_sqlite_row_element &e, pu_uchar_array *out) {
    // The attributes are chosen once and shared by the lines for the different addresses. Nothing
    // is written until all the tests below have passed, so an early return leaves no half element
    // in out.
    std::vector<res_attribute> attributes;
    pu_bool internal = false;
    for (const pcdsrdb_sqlite_row_value &a : e.attributes) {
        if (a.definition == known(db, PCDSRDB_SQLITE_DEF_RES_PROTOCOL_INFO) &&
            starts_with(a.text.c_str(), "internal:"))
            internal = true;
        // One attribute from the skip list drops the whole res element, not just the attribute.
        // This is tested before the Filter, so it holds even when the attribute itself would not
        // have been written.
        const uint32_t skipped = pu_array_count(&c->skipped_attribute_ids);
        for (uint32_t i = 0; i < skipped; ++i) {
            if (pu_uint32_array_get_pos(&c->skipped_attribute_ids, i) == a.definition->id) return;
        }
        if (to_be_written(db, c, a.definition)) attributes.push_back({a.definition, a.text});
    }
    const std::string &url = e.value.text;
    // An element whose protocolInfo begins with "internal:" goes out only when the connection has
    // an option set. The test reads the stored text, so it works whether or not the Filter asks
    // for protocolInfo.
    if (internal && c->options == 0) return;
    // The two settings work in opposite directions: a URL must contain res_mask and must not
    // contain res_filter. Null or empty switches either off. Both are matched against the stored
    // URL, with its placeholders still in it.
    if (c->res_mask && c->res_mask[0] && url.find(c->res_mask) == std::string::npos) return;
    if (c->res_filter && c->res_filter[0] && url.find(c->res_filter) != std::string::npos) return;
    // The address is empty when the request came without a local address. The element then goes
    // out once, as stored, and the server addresses are not used.
    if (!c->client_address[0]) {
        pcdsrdb_sqlite_write_res(db, c, nullptr, nullptr, url, attributes, out);
        return;
    }
    pcdsrdb_sqlite_write_res(db, c, c->client_address, c->client_port, url, attributes, out);
    // The line for the client's own address comes first. If the Filter held "ALLIP", one more line
    // follows for each server address, with the same port: two server addresses give three res
    // elements in all.
    if (!c->all_addresses) return;
    const uint32_t n = pu_array_count(&c->server_addresses.list);
    for (uint32_t i = 0; i < n; ++i) {
        pcdsrdb_sqlite_write_res(db, c, pu_str_array_get_pos(&c->server_addresses, i),
                                 c->client_port, url, attributes, out);
    }
}

// Appends the DIDL-Lite of one object (type 1 item, 2 container) from its rows.
pu_bool pcdsrdb_sqlite_write_object(const pcdsrdb_sqlite *db, const pcdsrdb_sqlite_connection *c,
                                    const pcdsrdb_sqlite_object_rows &rows, int32_t type,
                                    pu_uchar_array *out) {
    // Any type other than 2 is written as an item, so a caller must pass the type from the
    // object's row.
    const char *name = type == 2 ? "container" : "item";
    pu_xml_element_start(out, name, false);
    pcdsrdb_sqlite_write_attributes(db, c, rows.attributes, out, nullptr);
    pu_uchar_array_cats(out, ">\r\n");
    for (const pcdsrdb_sqlite_row_element &e : rows.elements) {
        const pcdsrdb_metadata *d = e.value.definition;
        // An element that is refused takes its attributes with it, since they are written below
        // this test.
        if (!to_be_written(db, c, d)) continue;
        // A res element takes its own path because one stored row may yield no line, one line or
        // several.
        if (d == known(db, PCDSRDB_SQLITE_DEF_RES)) {
            write_res_element(db, c, e, out);
            continue;
        }
        // The flag starts afresh for each element, so a marker on one desc does not affect the
        // next element.
        pu_bool no_escape = false;
        pu_xml_element_start(out, d->name, false);
        pcdsrdb_sqlite_write_attributes(db, c, e.attributes, out, &no_escape);
        pu_uchar_array_cats(out, ">");
        const std::string value = d->type == 7 && c->client_address[0]
                                      ? expand(c->client_address, c->client_port, e.value.text)
                                      : e.value.text;
        // Both conditions are needed: the marker on an element other than desc has no effect, and
        // a desc without it is escaped like any other text.
        if (no_escape && std::strcmp(d->name, "desc") == 0) {
            cat(out, value);
        } else {
            cat_escaped(out, value);
        }
        pu_xml_element_end(out, d->name);
    }
    pu_xml_element_end(out, name);
    // The appends above are not tested one by one. The array records a failure, so this single
    // test at the end covers them.
    return !out->failed;
}

// Appends text (NUL-terminated in its buffer) to result, which stays NUL-terminated.
pu_bool append_result(pu_uchar_array *result, const pu_uchar_array *text) {
    // The old terminator has to go first; otherwise the new text would lie behind a NUL and a
    // reader of the result as a C string would not see it.
    pu_uchar_array_remove0(result);
    return pu_uchar_array_catn0(result, pu_array_get_pos(text, 0), text->used);
}

// Parses the sort criteria into keys, which the caller has initialised for sort_key and frees
// whatever the outcome. With check false, a key that the strategy does not list as sortable is let
// through.
pu_bool sort_keys_of(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c, const char *text,
                     pu_array *keys, pu_bool check) {
    if (!pcdsrdb_sqlite_parse_sort_criteria(db, text, keys)) {
        pcdsrdb_sqlite_fail(c, PCDSRDB_ERROR_INVALID_SORT_CRITERIA, __LINE__);
        return false;
    }
    // Without keys there is nothing to check, so the strategy is not asked for its list.
    if (!check || pu_array_count(keys) == 0) return true;
    pu_ptr_array sortable;
    pu_ptr_array_init(&sortable);
    pcdsrdb_sqlite_strategy *s = db->strategy;
    if (!s->get_sortable_properties(s, nullptr, &sortable)) {
        pu_array_free(&sortable);
        // Failing to obtain the list is not the client's mistake, so this gives the general error
        // and not the one for sort criteria.
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    const pu_bool ok = pcdsrdb_sqlite_sort_keys_supported(keys, &sortable);
    pu_array_free(&sortable);
    if (!ok) return fail(c, PCDSRDB_ERROR_INVALID_SORT_CRITERIA, __LINE__);
    return true;
}

// The criteria tree of a search (NULL for "*"): parsed, its values checked (error 4), then
// rewritten (error 1) and checked against the searchable definitions (error 4) when asked,
// and its URL values localised (error 1).
pu_bool criteria_of(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c, const char *text,
                    pu_bool rewrite_and_check, pcdsrdb_sqlite_search_node **tree) {
    *tree = nullptr;
    // The caller gets a null tree together with success, so a null tree means no restriction and
    // must not be read as an error.
    if (text && std::strcmp(text, "*") == 0) return true;
    if (!pcdsrdb_sqlite_search_parse(text, tree, &db->definitions_by_id) ||
        !pcdsrdb_sqlite_search_check_values(*tree)) {
        // On each failing path the tree is freed and set to null, so callers can return at once
        // without cleaning up.
        pcdsrdb_sqlite_search_node_free(*tree);
        *tree = nullptr;
        return fail(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA, __LINE__);
    }
    uint32_t error = PCDSRDB_ERROR_NONE;
    if (rewrite_and_check) {
        pcdsrdb_sqlite_strategy *s = db->strategy;
        pu_ptr_array searchable;
        pu_ptr_array_init(&searchable);
        // The rewrite gets the address of the tree pointer because it may put another node at the
        // root. It runs before the check, so what is checked against the searchable definitions is
        // the rewritten tree.
        if (!pcdsrdb_sqlite_search_rewrite(tree) ||
            !s->get_searchable_properties(s, nullptr, &searchable)) {
            error = PCDSRDB_ERROR_FAILED;
        } else if (!pcdsrdb_sqlite_search_check_searchable(*tree, &searchable)) {
            error = PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA;
        }
        pu_array_free(&searchable);
    }
    // This uses the client address and port that pcdsrdb_sqlite_prepare_request stores, so that
    // call has to come first. It is left out once an error is known, so the first error is the one
    // reported.
    if (error == PCDSRDB_ERROR_NONE &&
        !pcdsrdb_sqlite_search_localize_urls(*tree, c->client_address, c->client_port))
        error = PCDSRDB_ERROR_FAILED;
    if (error != PCDSRDB_ERROR_NONE) {
        pcdsrdb_sqlite_search_node_free(*tree);
        *tree = nullptr;
        return fail(c, error, __LINE__);
    }
    return true;
}

// A null update_id is allowed; the value is still read, and a failed read still fails the request.
pu_bool system_update_id(pcdsrdb_sqlite_connection *c, uint32_t *update_id) {
    uint32_t value = 0;
    if (!pcdsrdb_sqlitedb_get_system_update_id(c->handle, &value)) return false;
    if (update_id) *update_id = value;
    return true;
}

// A visible, enabled container (else the given error) and its update id for the reply.
pu_bool container_of(pcdsrdb_sqlite_connection *c, const char *container_id, uint32_t error,
                     int64_t *oid, uint32_t *update_id) {
    pcdsrdb_sqlitedb_object o{};
    pu_bool found = false;
    if (!find_visible(c, container_id, &o, &found)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    if (!found) return fail(c, error, __LINE__);
    // A connection that shows disabled objects can find a disabled container, but may not list or
    // search it. That case, like an id that names an item, gets the same error as a missing
    // container.
    const pu_bool usable = o.type == 2 && !o.disabled;
    *oid = o.oid;
    // Copied out because the object is freed on the next line, before the result is decided.
    const uint32_t container_update_id = o.container_update_id;
    pcdsrdb_sqlitedb_object_free(&o);
    if (!usable) return fail(c, error, __LINE__);
    // The object "0" stands for the whole tree, so its reply carries the system update id instead
    // of the container's own.
    if (std::strcmp(container_id, "0") == 0) {
        if (!system_update_id(c, update_id)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    } else if (update_id) {
        *update_id = container_update_id;
    }
    return true;
}

// Checks the request and has the strategy collect the page; no DIDL-Lite is written here. The
// Filter and address state left in the connection is what slot_make_result later writes with, so
// another request on the same connection in between would replace it.
pu_bool slot_browse_direct_children(pcdsrdb *base, pcdsrdb_connection *connection,
                                    const pu_ip *local, const pu_ip_array *others,
                                    const char *container_id, const char *filter,
                                    const char *additional_filter, uint32_t start, uint32_t count,
                                    const char *sort_criteria, uint32_t *total_matches,
                                    uint32_t *found, uint32_t *update_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // Outside a transaction the request is refused before the connection's state is touched.
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, filter, additional_filter))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    int64_t oid = 0;
    // container_of has already set the error, so it is not set again. The container is checked
    // before the sort criteria: when both are wrong, the client hears about the container.
    if (!container_of(c, container_id, PCDSRDB_ERROR_NO_SUCH_OBJECT, &oid, update_id)) return false;
    pu_array keys;
    pu_array_init(&keys, sizeof(sort_key));
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pu_bool ok = sort_keys_of(db, c, sort_criteria, &keys, true);
    // The left side keeps the error that sort_keys_of has set; without it a bad sort key would end
    // up as a general failure.
    if (ok && !s->browse_children(s, c, oid, start, count, &keys, total_matches, found))
        ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pu_array_free(&keys);
    return ok;
}

// Unlike the other browse and search slots, this one writes its DIDL-Lite at once and needs no
// slot_make_result. It reads a single object, so there is no page and the byte limit is not
// applied.
pu_bool slot_browse_metadata(pcdsrdb *base, pcdsrdb_connection *connection, const pu_ip *local,
                             const pu_ip_array *others, const char *object_id, const char *filter,
                             const char *additional_filter, pu_uchar_array *result,
                             uint32_t *update_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, filter, additional_filter))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pcdsrdb_sqlitedb_object o{};
    pu_bool there = false;
    if (!find_visible(c, object_id, &o, &there)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    if (!there) return fail(c, PCDSRDB_ERROR_NO_SUCH_OBJECT, __LINE__);
    const int64_t oid = o.oid;
    const int32_t type = o.type;
    const pu_bool disabled = o.disabled;
    // A container reports its container update id, an item its object update id. For "0" the
    // system's id replaces both.
    const uint32_t id = type == 2 ? o.container_update_id : o.object_update_id;
    pcdsrdb_sqlitedb_object_free(&o);
    // find_visible lets a disabled object through when the connection shows them, so this slot
    // refuses it here. The object has been freed before either outcome.
    if (disabled) return fail(c, PCDSRDB_ERROR_NO_SUCH_OBJECT, __LINE__);
    if (std::strcmp(object_id, "0") == 0) {
        if (!system_update_id(c, update_id)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    } else if (update_id) {
        *update_id = id;
    }
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pcdsrdb_sqlite_row_cursor attributes{};
    pcdsrdb_sqlite_row_cursor elements{};
    if (!s->prepare_metadata(s, c, oid, &attributes.statement, &elements.statement)) {
        sqlite3_finalize(attributes.statement);
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    pu_bool ok = true;
    // Without a result buffer the object is still checked and the update id still set; just the
    // text is left out.
    if (result) {
        pcdsrdb_sqlite_object_rows rows;
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        // The document is built in a buffer of its own and joined to the result as the last step.
        // A failure while reading rows or writing the object therefore leaves no partial document
        // in the caller's buffer.
        ok = pcdsrdb_sqlite_read_object_rows(db, &attributes, &elements, oid, &rows) &&
             pav_didl_lite_start(&text) && pcdsrdb_sqlite_write_object(db, c, rows, type, &text) &&
             pav_didl_lite_end(&text) && pu_uchar_array_cat0(&text) && append_result(result, &text);
        pu_array_free(&text);
    }
    sqlite3_finalize(attributes.statement);
    sqlite3_finalize(elements.statement);
    if (!ok) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    return true;
}

// Follows the same path as slot_browse_direct_children with a criteria tree added. A missing
// container gives a different error code here than it does when browsing.
pu_bool slot_search(pcdsrdb *base, pcdsrdb_connection *connection, const pu_ip *local,
                    const pu_ip_array *others, const char *container_id,
                    const char *search_criteria, const char *filter, const char *additional_filter,
                    uint32_t start, uint32_t count, const char *sort_criteria,
                    uint32_t *total_matches, uint32_t *found, uint32_t *update_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, filter, additional_filter))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    int64_t oid = 0;
    if (!container_of(c, container_id, PCDSRDB_ERROR_NO_SUCH_CONTAINER, &oid, update_id))
        return false;
    pcdsrdb_sqlite_search_node *tree = nullptr;
    // Nothing needs releasing yet, as criteria_of leaves no tree behind when it fails. From here
    // on there is a single exit, which frees both the keys and the tree.
    if (!criteria_of(db, c, search_criteria, true, &tree)) return false;
    pu_array keys;
    pu_array_init(&keys, sizeof(sort_key));
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pu_bool ok = sort_keys_of(db, c, sort_criteria, &keys, true);
    if (ok && !s->search_below(s, c, oid, tree, start, count, &keys, total_matches, found))
        ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pu_array_free(&keys);
    pcdsrdb_sqlite_search_node_free(tree);
    return ok;
}

// Searches a list of objects given by the caller instead of a container. The criteria are not
// rewritten, and neither they nor the sort keys are compared with the strategy's capability lists;
// unknown names and bad syntax in the sort criteria still fail.
pu_bool slot_search_among_objects(pcdsrdb *base, pcdsrdb_connection *connection, const pu_ip *local,
                                  const pu_ip_array *others, const pu_str_array *object_ids,
                                  const char *search_criteria, const char *filter,
                                  const char *additional_filter, uint32_t start, uint32_t count,
                                  const char *sort_criteria, uint32_t *total_matches,
                                  uint32_t *found, uint32_t *update_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, filter, additional_filter))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pcdsrdb_sqlite_search_node *tree = nullptr;
    if (!criteria_of(db, c, search_criteria, false, &tree)) return false;
    pu_array keys;
    pu_array_init(&keys, sizeof(sort_key));
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pu_bool ok = sort_keys_of(db, c, sort_criteria, &keys, false);
    // A strategy may leave this operation null, and the slot then fails. The test must come before
    // the call below.
    if (ok && !s->search_in_list) ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    // A null list is treated like an empty one. The strategy is still called then, with no oids.
    const uint32_t n = object_ids ? pu_array_count(&object_ids->list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        pcdsrdb_sqlitedb_object o{};
        pu_bool there = false;
        if (!find_visible(c, pu_str_array_get_pos(object_ids, i), &o, &there)) {
            ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
            break;
        }
        // An id that is missing or hidden is passed over without an error, so one stale id does
        // not spoil the search among the others.
        if (!there) continue;
        const uint64_t oid = static_cast<uint64_t>(o.oid);
        pcdsrdb_sqlitedb_object_free(&o);
        if (!pu_array_catn(&oids, &oid, 1)) ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    // No single container is involved, so the reply carries the system update id.
    if (ok && (!s->search_in_list(s, c, &oids, tree, start, count, &keys, total_matches, found) ||
               !system_update_id(c, update_id)))
        ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pu_array_free(&oids);
    pu_array_free(&keys);
    pcdsrdb_sqlite_search_node_free(tree);
    return ok;
}

// Turns rows start to end of c->rows into text in two passes. The first reads the metadata in oid
// order and keeps each object's text by oid; the second joins the texts in row order, which is the
// order the client asked for, and applies the byte limit.
pu_bool slot_make_result(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool bare,
                         uint32_t start, uint32_t count, uint32_t *returned,
                         pu_uchar_array *result) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (returned) *returned = 0;
    if (!pcdsrdb_sqlite_in_transaction(c)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    const uint32_t rows = pu_array_count(&c->rows);
    const uint32_t limit = c->result_byte_limit;
    uint32_t end = start;
    // A count of 0 means all remaining rows. Comparing count with rows - start avoids an overflow
    // of start + count: with 10 rows and start 8, a count of 5 exceeds the 2 left and gives end
    // 10, while a count of 1 gives end 9. A start at or past the last row leaves an empty page.
    if (start < rows) end = count == 0 || count > rows - start ? rows : start + count;
    // The texts of the objects, by oid.
    std::unordered_map<uint64_t, std::string> texts;
    // An earlier call that stopped at the limit saved a byte total above it. Later calls then
    // write no more objects, until pcdsrdb_sqlite_prepare_request sets the total back to 0.
    const pu_bool exhausted = limit != 0 && c->result_bytes > limit;
    if (!exhausted && end > start) {
        pu_uint64_array oids;
        pu_uint64_array_init(&oids);
        for (uint32_t i = start; i < end; ++i)
            pu_array_catn(
                &oids, &static_cast<const pcdsrdb_sqlite_row *>(pu_array_get_pos(&c->rows, i))->oid,
                1);
        pcdsrdb_sqlite_strategy *s = db->strategy;
        pcdsrdb_sqlite_row_cursor attributes{};
        pcdsrdb_sqlite_row_cursor elements{};
        // The appends above are not tested singly; oids.failed covers them here, before an
        // incomplete list could be used.
        pu_bool ok = !oids.failed && s->prepare_metadata_of_list(s, c, &oids, &attributes.statement,
                                                                 &elements.statement);
        // The cursors run in oid order; each object takes its rows from them.
        std::vector<uint64_t> order(static_cast<const uint64_t *>(pu_array_get_pos(&oids, 0)),
                                    static_cast<const uint64_t *>(pu_array_get_pos(&oids, 0)) +
                                        (ok ? pu_array_count(&oids) : 0));
        // Needed because the rows of c->rows are in the request's sort order, while the cursors
        // move forward through the oids.
        std::sort(order.begin(), order.end());
        pcdsrdb_sqlite_object_rows object;
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        for (uint64_t oid : order) {
            if (!ok) break;
            // The metadata rows do not give the object's type here, so it is taken from the result
            // row with the same oid.
            const uint32_t at = pcdsrdb_sqlite_row_array_find(&c->rows, oid);
            const auto *row =
                static_cast<const pcdsrdb_sqlite_row *>(pu_array_get_pos(&c->rows, at));
            // The buffer is reused from object to object and has to be emptied, or each text would
            // begin with those before it.
            pu_array_truncate(&text);
            ok = row &&
                 pcdsrdb_sqlite_read_object_rows(db, &attributes, &elements,
                                                 static_cast<int64_t>(oid), &object) &&
                 pcdsrdb_sqlite_write_object(db, c, object, row->type, &text);
            if (ok)
                texts[oid].assign(static_cast<const char *>(pu_array_get_pos(&text, 0)), text.used);
        }
        pu_array_free(&text);
        sqlite3_finalize(attributes.statement);
        sqlite3_finalize(elements.statement);
        pu_array_free(&oids);
        // The buffers and both statements have been released above, so this return leaves nothing
        // open.
        if (!ok) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    pu_bool ok = true;
    // With bare set, the objects go out without the surrounding DIDL-Lite element, so the caller
    // has to supply it.
    if (result && !bare) ok = pav_didl_lite_start(&out);
    uint32_t written = 0;
    // Held in 64 bits so that adding a text to a total near the 32-bit maximum cannot wrap round
    // and slip under the limit.
    uint64_t bytes = c->result_bytes;
    for (uint32_t i = start; ok && !exhausted && i < end; ++i) {
        const auto *row = static_cast<const pcdsrdb_sqlite_row *>(pu_array_get_pos(&c->rows, i));
        const auto it = texts.find(row->oid);
        // The first pass stores a text for each oid of the page, so a missing one is an error and
        // not something to skip.
        if (it == texts.end()) {
            ok = false;
            break;
        }
        // The limit counts the texts of the objects, not the surrounding element. With limit 1000
        // and texts of 400, 500 and 300 bytes the total goes 400, 900, 1200: two objects are
        // written, and 1200 is kept as the mark that the limit was reached. A total of exactly
        // 1000 still fits.
        if (limit != 0) {
            bytes += it->second.size();
            // The loop ends here even if a later, smaller object would fit. What is written is
            // thus an unbroken run from start, and a client can go on at start plus the number
            // returned.
            if (bytes > limit) break;
        }
        // The text was escaped when it was written in the first pass, so it is copied as it is.
        if (result) cat(&out, it->second);
        ++written;
    }
    if (result) {
        // Saved when there is a result buffer and not otherwise, so a call that merely counts does
        // not use up the bytes of the one that writes. The value is capped because the field holds
        // 32 bits.
        c->result_bytes = static_cast<uint32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
        if (ok && !bare) ok = pav_didl_lite_end(&out);
        ok = ok && pu_uchar_array_cat0(&out) && append_result(result, &out);
    }
    pu_array_free(&out);
    if (!ok) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    // Set on success alone; a failing call leaves the 0 stored at the start.
    if (returned) *returned = written;
    return true;
}

// Looks for the row itself, without the visibility test of find_visible, so an object hidden from
// this connection is still reported as existing.
pu_bool slot_exists(pcdsrdb *, pcdsrdb_connection *connection, const char *object_id,
                    pu_bool *exists) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (exists) *exists = false;
    if (!pcdsrdb_sqlite_in_transaction(c)) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pcdsrdb_sqlitedb_object o{};
    pu_bool there = false;
    if (object_id &&
        pcdsrdb_sqlitedb_find_object(pcdsrdb_sqlite_find_statement(c), object_id, &o, &there)) {
        there = o.oid != 0;
        pcdsrdb_sqlitedb_object_free(&o);
    } else {
        there = false;
    }
    // A missing object is a valid answer, so the slot returns true. The error code is set directly
    // instead of through fail, which would log a failure.
    if (!there) {
        c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
        return true;
    }
    if (exists) *exists = true;
    return true;
}

// Serves both capability slots: asks the strategy for its definitions, leaving out those in
// hidden, and joins their names with commas. It does not require a transaction.
pu_bool capabilities(pcdsrdb *base, pcdsrdb_connection *connection, const char *hidden,
                     pu_uchar_array *out, pu_bool sortable, const char *failure) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    pcdsrdb_sqlite_strategy *s = db->strategy;
    pu_ptr_array excluded;
    pu_ptr_array list;
    pu_ptr_array_init(&excluded);
    pu_ptr_array_init(&list);
    // hidden follows the rules of the Filter, so unknown names in it are ignored and a null text
    // hides nothing. A null out fails before the strategy is asked.
    pu_bool ok = out && pcdsrdb_sqlite_parse_filter(db, hidden, &excluded, nullptr) &&
                 (sortable ? s->get_sortable_properties(s, &excluded, &list)
                           : s->get_searchable_properties(s, &excluded, &list));
    std::string text;
    for (uint32_t i = 0; ok && i < pu_array_count(&list); ++i) {
        // The comma goes before each name except the first, so an empty list gives an empty text.
        if (i) text += ",";
        text += static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&list, i))->name;
    }
    ok = ok && pu_uchar_array_copys0(out, text.c_str());
    pu_array_free(&excluded);
    pu_array_free(&list);
    if (!ok) {
        pu_log_e(PCDSRDB_SQLITE_TAG, failure);
        if (c) c->error = PCDSRDB_ERROR_FAILED;
    }
    return ok;
}

pu_bool slot_get_sort_capabilities(pcdsrdb *db, pcdsrdb_connection *c, const char *hidden,
                                   pu_uchar_array *out) {
    return capabilities(db, c, hidden, out, true, "Cannot get sort capabilities");
}

pu_bool slot_get_search_capabilities(pcdsrdb *db, pcdsrdb_connection *c, const char *hidden,
                                     pu_uchar_array *out) {
    return capabilities(db, c, hidden, out, false, "Cannot get search capabilities");
}

pu_bool slot_browse_distinct_values(pcdsrdb *base, pcdsrdb_connection *connection,
                                    const pu_ip *local, const pu_ip_array *others,
                                    const char *container_id, const char *property,
                                    const char *search_criteria, pu_str_array *values,
                                    uint32_t *update_id) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // There is no Filter because no objects are written, but the request is still prepared:
    // criteria_of needs the client's address and port.
    if (!pcdsrdb_sqlite_in_transaction(c) || !values ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, nullptr, nullptr))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    int64_t oid = 0;
    // The container's update id is not wanted, since this slot reports the system update id once
    // the values have been read.
    if (!container_of(c, container_id, PCDSRDB_ERROR_NO_SUCH_CONTAINER, &oid, nullptr))
        return false;
    const pcdsrdb_metadata *d =
        property ? pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, property)
                 : nullptr;
    if (!d) {
        FAIL("browse distinct values");
        return false;
    }
    pcdsrdb_sqlite_search_node *tree = nullptr;
    if (!criteria_of(db, c, search_criteria, false, &tree)) return false;
    pcdsrdb_sqlite_strategy *s = db->strategy;
    // All values, ascending: the slot has no page or order of its own.
    pu_bool ok = s->get_values(s, c, oid, d, tree, 0, 0, PCDSRDB_SQLITEDB_ORDER_ASCENDING, nullptr,
                               nullptr, values) &&
                 system_update_id(c, update_id);
    pcdsrdb_sqlite_search_node_free(tree);
    if (!ok) return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    return true;
}

// Fills c->rows itself instead of going through a strategy, so slot_make_result can write the rows
// like those of a browse. The sort keys are parsed but not compared with the sortable definitions.
pu_bool slot_get_disabled_roots(pcdsrdb *base, pcdsrdb_connection *connection, const pu_ip *local,
                                const pu_ip_array *others, const char *filter,
                                const char *additional_filter, uint32_t start, uint32_t count,
                                const char *sort_criteria, uint32_t *total_matches,
                                uint32_t *found) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c) ||
        !pcdsrdb_sqlite_prepare_request(db, c, local, others, filter, additional_filter))
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    pu_array keys;
    pu_array_init(&keys, sizeof(sort_key));
    pu_bool ok = sort_keys_of(db, c, sort_criteria, &keys, false);
    // Rows of an earlier request have to go first, or the new ones would be added behind them and
    // counted with them.
    pcdsrdb_sqlite_row_array_truncate(&c->rows);
    sqlite3_stmt *st = nullptr;
    if (ok &&
        !pcdsrdb_sqlitedb_select_disabled_roots(c->handle, start, count, &keys, &c->scratch, &st))
        ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    while (ok) {
        pu_bool done = false;
        if (!pcdsrdb_sqlitedb_step(st, &done)) {
            ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
            break;
        }
        if (done) break;
        // Column 0 is the oid and column 1 the type, the two values that slot_make_result needs
        // from a row.
        pcdsrdb_sqlite_row row{static_cast<uint64_t>(sqlite3_column_int64(st, 0)),
                               static_cast<int32_t>(sqlite3_column_int64(st, 1))};
        if (!pu_array_catn(&c->rows, &row, 1)) ok = fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    // Reached on each path. st is still null when the sort criteria failed, and sqlite3_finalize
    // accepts null.
    sqlite3_finalize(st);
    pu_array_free(&keys);
    if (!ok) {
        // Rows read before the failure are dropped, so that a later slot_make_result does not
        // present them as a complete answer.
        pcdsrdb_sqlite_row_array_truncate(&c->rows);
        return false;
    }
    const uint32_t n = pu_array_count(&c->rows);
    if (found) *found = n;
    if (!total_matches) return true;
    // With count 0 the rows run from start to the end, so the total follows without another query:
    // start 5 and 3 rows give 8. If no row came back and start is above 0, start may lie past the
    // end, so the rows have to be counted.
    if (count == 0 && (n > 0 || start == 0)) {
        *total_matches = start + n;
        return true;
    }
    if (!pcdsrdb_sqlitedb_count_disabled_roots(c->handle, total_matches)) {
        pcdsrdb_sqlite_row_array_truncate(&c->rows);
        return fail(c, PCDSRDB_ERROR_FAILED, __LINE__);
    }
    return true;
}

}  // namespace

pu_bool pcdsrdb_sqlite_visible_to(const pcdsrdb_sqlite_connection *c,
                                  const pcdsrdb_sqlitedb_object *o) {
    // Passing this test does not make an object browsable: container_of and slot_browse_metadata
    // refuse a disabled one on their own.
    if (o->disabled && !c->show_disabled) return false;
    if (o->sptv && c->disable_sptv_rating) return false;
    if (o->catv && c->disable_catv_rating) return false;
    return true;
}

pu_bool pcdsrdb_sqlite_parse_filter(const pcdsrdb_sqlite *db, const char *text, pu_ptr_array *out,
                                    pu_bool *all_addresses) {
    // Adds to out without emptying it, so the caller decides what it starts with. A null text adds
    // nothing and is no error.
    if (!text) return true;
    const std::string filter = text;
    size_t begin = 0;
    // After the last entry begin is the size plus one, which ends the loop. For "a,b", of size 3,
    // entries start at 0 and 2, and begin then becomes 4.
    while (begin <= filter.size()) {
        size_t comma = filter.find(',', begin);
        if (comma == std::string::npos) comma = filter.size();
        std::string entry = filter.substr(begin, comma - begin);
        begin = comma + 1;
        // "ALLIP" is a switch and not a property name. Where the caller passes no all_addresses it
        // is recognised and ignored.
        if (entry == "ALLIP") {
            if (all_addresses) *all_addresses = true;
            continue;
        }
        if (entry == "*") {
            // Emptied first so that definitions named earlier do not appear twice. The copied list
            // is in id order, as insert_by_id needs for later entries, and the loop goes on
            // because an "ALLIP" may still follow.
            pu_array_truncate(out);
            if (!pu_array_cat(out, &db->definitions_by_id)) return false;
            continue;
        }
        // Attributes of the object itself are known by a name that begins with '@', whichever kind
        // of object the client names: "item@id" loses 4 characters and "container@id" 9, and both
        // become "@id".
        if (starts_with(entry.c_str(), "item@")) {
            entry.erase(0, 4);
        } else if (starts_with(entry.c_str(), "container@")) {
            entry.erase(0, 9);
        }
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, entry.c_str());
        // An unknown name is passed over, in contrast to the sort criteria, where it fails the
        // request.
        if (d && !insert_by_id(out, d)) return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite_prepare_request(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c,
                                       const pu_ip *local, const pu_ip_array *others,
                                       const char *filter, const char *exclusion) {
    // What the previous request left behind is cleared before anything can fail. Setting
    // result_bytes to 0 also gives the following slot_make_result calls a fresh byte limit.
    pu_array_truncate(&c->output_definitions);
    pu_array_truncate(&c->excluded_definitions);
    pu_str_array_truncate(&c->server_addresses);
    c->client_address[0] = '\0';
    c->client_port[0] = '\0';
    c->all_addresses = false;
    c->result_bytes = 0;
    // Without a local address client_address stays empty, and others is not looked at.
    // write_res_element takes the empty address as the sign to write URLs as stored.
    if (local) {
        uint16_t port = 0;
        if (!pu_ip_get(local, nullptr, c->client_address, &port)) {
            // The buffer may hold part of an address after the failure, so it is emptied again.
            c->client_address[0] = '\0';
            FAIL("prepare the request");
            return false;
        }
        // The formatter returns the number of digits written, which is where the terminator
        // belongs.
        c->client_port[pu_str_fmt_uint16(c->client_port, port)] = '\0';
        const uint32_t n = others ? pu_array_count(others) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            char host[PU_IP_HOST_SIZE];
            const auto *ip = static_cast<const pu_ip *>(pu_array_get_pos(others, i));
            // One server address that cannot be read or stored fails the request, so "ALLIP" does
            // not quietly give a shorter list.
            if (!ip || !pu_ip_get(ip, nullptr, host, nullptr) ||
                !pu_str_array_cato(&c->server_addresses, host)) {
                FAIL("prepare the request: out of memory");
                return false;
            }
        }
    }
    if (!pcdsrdb_sqlite_parse_filter(db, filter, &c->output_definitions, &c->all_addresses)) {
        FAIL("prepare the request");
        return false;
    }
    // An attribute asked for brings its property: res@size writes res elements.
    const uint32_t n = pu_array_count(&c->output_definitions);
    for (uint32_t i = 0; i < n; ++i) {
        auto *d =
            static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&c->output_definitions, i));
        if (d->id <= 99 || d->id % 100 == 0) continue;
        const pcdsrdb_metadata *property =
            pcdsrdb_metadata_array_find_first_by_id(&db->definitions_by_id, d->id / 100 * 100);
        if (!property || !insert_by_id(&c->output_definitions, property)) {
            FAIL("prepare the request");
            return false;
        }
    }
    // The sort by name has to be the last step: insert_by_id needs id order while the lists are
    // being built, and in_list looks up by name when objects are written.
    if (!pcdsrdb_sqlite_parse_filter(db, exclusion, &c->excluded_definitions, nullptr) ||
        !pu_ptr_array_sort2(&c->output_definitions, pcdsrdb_metadata_sort_comparator_by_name,
                            nullptr) ||
        !pu_ptr_array_sort2(&c->excluded_definitions, pcdsrdb_metadata_sort_comparator_by_name,
                            nullptr)) {
        FAIL("prepare the request");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite_parse_sort_criteria(const pcdsrdb_sqlite *db, const char *text,
                                           pu_array *keys) {
    // Emptied even when there is no text, so keys of an earlier parse cannot survive. On failure
    // the keys read so far stay in the array, and the caller frees them.
    pu_array_truncate(keys);
    if (!text || !text[0]) return true;
    const std::string criteria = text;
    size_t begin = 0;
    while (begin <= criteria.size()) {
        size_t comma = criteria.find(',', begin);
        if (comma == std::string::npos) comma = criteria.size();
        const std::string entry = criteria.substr(begin, comma - begin);
        begin = comma + 1;
        // Each entry needs its sign, so an empty entry, as in "+dc:title,", fails the whole text.
        if (entry.empty() || (entry[0] != '+' && entry[0] != '-')) return false;
        const char *name = entry.c_str() + 1;
        // The prefixes that the Filter accepts are refused here; an attribute of the object itself
        // has to be given as "@id".
        if (starts_with(name, "item@") || starts_with(name, "container@")) return false;
        const pcdsrdb_metadata *d =
            pcdsrdb_metadata_array_find_by_name(&db->definitions_by_name, name);
        // An unknown name fails the criteria, and so does a 17th key.
        if (!d || pu_array_count(keys) >= max_sort_keys) return false;
        // The second member is true for descending order, so "-dc:title" gives true and
        // "+dc:title" false.
        const sort_key key{d, entry[0] == '-'};
        if (!pu_array_catn(keys, &key, 1)) return false;
    }
    return true;
}

// A null or empty list of keys is supported. One key whose definition is not in sortable is enough
// to refuse them all.
pu_bool pcdsrdb_sqlite_sort_keys_supported(const pu_array *keys, const pu_ptr_array *sortable) {
    const uint32_t n = keys ? pu_array_count(keys) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto *k = static_cast<const sort_key *>(pu_array_get_pos(keys, i));
        if (!pcdsrdb_metadata_array_get_by_id(sortable, k->definition->id)) return false;
    }
    return true;
}

std::string pcdsrdb_sqlite_expand_placeholders(const char *address, const char *port,
                                               const std::string &text) {
    return expand(address, port, text);
}

std::string pcdsrdb_sqlite_apply_protocol_info_mask(const std::string &info, const char *mask) {
    return apply_mask(info, mask);
}

// Sets the reading operations and leaves the other members of ops as they are.
void pcdsrdb_sqlite_fill_read_operations(pcdsrdb_operations *ops) {
    ops->search = slot_search;
    ops->search_among_objects = slot_search_among_objects;
    ops->browse_direct_children = slot_browse_direct_children;
    ops->browse_metadata = slot_browse_metadata;
    ops->make_result = slot_make_result;
    ops->exists = slot_exists;
    ops->get_sort_capabilities = slot_get_sort_capabilities;
    ops->get_search_capabilities = slot_get_search_capabilities;
    ops->browse_distinct_values = slot_browse_distinct_values;
    ops->get_disabled_roots = slot_get_disabled_roots;
}
