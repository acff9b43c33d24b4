// Read operations of the current content database back end (see the header).
//
// Design decisions a reader would not guess:
// - A client's SearchCriteria never reaches the SQL as text (cdsrdb/pcdsrdb_sqlite2_search.h
//   binds every value); validation refuses a value that is compared as a number unless it is
//   an optional "-" and digits, so that text such as "0) OR (1=1" is an invalid SearchCriteria
//   (708) and not a silent mismatch.
// - On a database file at or above the connection's zero-total-matches threshold, search does
//   not count its total, and an empty page is reported as "cannot process" (720) instead of an
//   empty result.
// - The container "0" reports the SystemUpdateID as its update id, including the increments of
//   the connection's own open write transaction.
// - The total of a browse of children is counted again only when the content may have changed
//   since the handle last counted that container with that visibility (see count_children).
#include "cdsrdb/pcdsrdb_sqlite2_browse.h"

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/pcdsrdb_sqlite2_result.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// update_id_of compares the caller's id text with this, so the root is recognised by its object id
// and not by its oid.
constexpr char root_id[] = "0";
// The sort key added to every sorted page so that equal keys keep one order.
constexpr char tie_break_key[] = "+@id";
// The decimal text of 2^64 - 2: an oid that no object has.
constexpr char no_such_oid[] = "18446744073709551614";

#define FAIL(what) PCDSRDB_SQLITE2_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE2_FAIL_DB(handle, what)

// Used for log arguments only: handing a null pointer to a %s conversion is undefined behaviour,
// and criteria, ids and property names may be null here.
const char *text_or_null(const char *s) {
    return s ? s : "(null)";
}

// Sets code, applies the interrupt rule and logs what failed (nothing when what is NULL, the
// caller has said it); always false. A request the database answers with an error of the
// request's own (no such object, criteria it does not accept) is logged at debug level: the
// action reports it to its caller.
pu_bool failed(pcdsrdb_sqlite2_connection *c, uint32_t code, const char *what, unsigned line) {
    // The code is stored before pcdsrdb_sqlite2_check_interrupt runs, so whatever that call leaves
    // in c->error stands. The log lines below print the code passed in, not c->error.
    c->error = code;
    if (c->handle) pcdsrdb_sqlite2_check_interrupt(c, static_cast<int>(line));
    // A null text skips the log only. The error code has been set by now, as common_checks needs
    // when it has already written its own line about the object.
    if (!what) return false;
    if (code == PCDSRDB_ERROR_FAILED)
        pu_log_wv(PCDSRDB_SQLITE2_TAG, "cannot %s (error %u)", what, static_cast<unsigned>(code));
    else
        pu_log_dv(PCDSRDB_SQLITE2_TAG, "cannot %s (error %u)", what, static_cast<unsigned>(code));
    return false;
}
// A macro so that __LINE__ is the line of the call and not one inside failed. As the result is
// always false, it can be returned directly or assigned to an ok flag.
#define FAILED(c, code, what) failed(c, code, what, __LINE__)

// Guard at the head of the public operations that take a connection, before their first query. It
// logs and returns false but assigns no code to c->error itself, unlike the failures that go
// through FAILED.
pu_bool in_transaction(pcdsrdb_sqlite2_connection *c) {
    if (pcdsrdb_sqlite2_in_transaction(c)) return true;
    FAIL("use a connection outside a transaction");
    return false;
}

// What one lookup of an object id yields. The zero defaults matter: an oid of 0 means "no such
// object" throughout, so a found_object that was never filled reads as missing. A type of 2 is
// what the checks below accept as a container.
struct found_object {
    int64_t oid = 0;
    int64_t pid = 0;
    int64_t rid = 0;
    int32_t type = 0;
    int32_t type2 = 0;
    uint32_t uid = 0;
    pu_bool enable = false;
};

// True means that the lookup ran, not that the object exists, so callers also test oid against 0.
// A null id gives false without touching the database. Callers that go on after a false result set
// oid back to 0 themselves and rely on nothing else in the struct.
pu_bool find(pcdsrdb_sqlite2_connection *c, const char *object_id, found_object *o) {
    return object_id &&
           pcdsrdb_sqlite2db_find_object(c->handle, &c->statements, object_id, &o->oid, &o->pid,
                                         &o->rid, &o->type, &o->type2, &o->uid, &o->enable);
}

// The SystemUpdateID for the root, otherwise the object's update id.
pu_bool update_id_of(pcdsrdb *db, pcdsrdb_sqlite2_connection *c, const char *object_id,
                     const found_object &o, pu_bool container_id_only, uint32_t *update_id) {
    // A null pointer means that the caller does not want the update id; this is a success, and the
    // system counter is not read.
    if (!update_id) return true;
    const pu_bool root = pu_str_diff(object_id, root_id) == 0;
    // With container_id_only, as browse_metadata asks, only a container other than "0" answers
    // with its own uid, and an object of another type falls through to the SystemUpdateID.
    // Browsing children and searching pass false, because common_checks has already made sure that
    // the object is a container.
    if (!root && (!container_id_only || o.type == 2)) {
        *update_id = o.uid;
        return true;
    }
    return pcdsrdb_sqlite2_get_system_update_id(db, c, update_id);
}

// Splits and checks the SortCriteria into keys and adds the tie-break key to a sorted list.
pu_bool sort_keys_of(const char *sort_criteria, pu_str_array *keys) {
    // No criteria leave keys empty, and so does an empty list further down. No tie-break is added
    // in either case, because it only completes an order that was asked for.
    if (!sort_criteria) return true;
    if (!pu_csv_split(sort_criteria, keys) || !pcdsrdb_sqlite2_check_sort_criteria(keys)) {
        FAIL("accept the SortCriteria");
        return false;
    }
    const uint32_t count = pu_array_count(&keys->list);
    if (count == 0) return true;
    // The comparison skips the first character, so a key on @id in either direction counts.
    // "+dc:title" becomes "+dc:title", "+@id", while "+dc:title,-@id" stays as it is.
    // check_sort_criteria has already refused keys without a sign, so key + 1 stays within the
    // text.
    for (uint32_t i = 0; i < count; ++i) {
        const char *key = pu_str_array_get_pos(keys, i);
        if (key && pu_str_diff(key + 1, tie_break_key + 1) == 0) return true;
    }
    return pu_str_array_cato(keys, tie_break_key);
}

// Steps 1 to 3 of every browse and search: result context, the object, the sort keys.
pu_bool common_checks(pcdsrdb_sqlite2_connection *c, const pu_ip *local, const pu_ip_array *others,
                      const char *filter, const char *additional_filter, const char *object_id,
                      pu_bool container_needed, found_object *o, const char *sort_criteria,
                      pu_str_array *keys) {
    if (!pcdsrdb_sqlite2_set_result_context(c, local, others, filter, additional_filter))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "set the result context");
    // A null o means that the operation has no object to look up, as for the disabled roots. The
    // object is checked before the sort keys, so a request that is wrong in both is answered with
    // "no such object" and not with a sort error.
    if (o) {
        // An object that is missing, not a container or disabled is the answer to the caller,
        // which reports it; a first start and the categorizers' probes meet it every time.
        const char *missing = nullptr;
        // The order decides which reason is logged, but all three give the same error code. A
        // disabled object passes when the connection shows disabled ones.
        if (!find(c, object_id, o) || o->oid == 0)
            missing = "no such object";
        else if (container_needed && o->type != 2)
            missing = "not a container";
        else if (!o->enable && !c->show_disabled)
            missing = "disabled";
        if (missing) {
            pu_log_dv(PCDSRDB_SQLITE2_TAG, "object %s: %s", text_or_null(object_id), missing);
            return FAILED(c, PCDSRDB_ERROR_NO_SUCH_OBJECT, nullptr);
        }
    }
    // A null keys skips the sort check, as in browse_metadata, which reads one object. On failure
    // the array may already hold split keys; the caller frees it on both outcomes.
    if (keys && !sort_keys_of(sort_criteria, keys))
        return FAILED(c, PCDSRDB_ERROR_INVALID_SORT_CRITERIA, "accept the SortCriteria");
    return true;
}

// With a byte limit on the result, a count of 0, which sets no bound of its own, and a count above
// the maximum both become PCDSRDB_SQLITE2_MAX_RESULT_COUNT; smaller counts pass. Without a byte
// limit the count is left alone. Only the page is capped, never the reported total.
uint32_t capped_count(const pcdsrdb_sqlite2_connection *c, uint32_t count) {
    if (c->result_byte_limit != 0 && (count == 0 || count > PCDSRDB_SQLITE2_MAX_RESULT_COUNT))
        return PCDSRDB_SQLITE2_MAX_RESULT_COUNT;
    return count;
}

pu_bool set_parent_id(pcdsrdb_sqlite2_connection *c, const char *id) {
    char *copy = nullptr;
    // Copied before the old text is freed, so a failed copy leaves the connection's parent id
    // intact, and id may even be the connection's current parent id.
    if (!pu_str_clone(id, &copy)) return false;
    pu_alloc_free(c->parent_id);
    c->parent_id = copy;
    return true;
}

// These are pointer comparisons, not text comparisons: a property matches only if it is the very
// pointer that the name function returns, and an equal text from elsewhere is refused. The file
// attribute is not in the list, so a path condition works only as the whole criteria, which search
// handles before validation.
pu_bool is_searchable(const char *p) {
    return p == pav_didl_attribute_name_id() || p == pav_didl_attribute_name_parent_id() ||
           p == pav_didl_attribute_name_ref_id() || p == pav_didl_property_name_pemra_info() ||
           p == pav_didl_property_name_dc_title() || p == pav_didl_property_name_upnp_class() ||
           p == pav_didl_property_name_pemra_last_play_time() ||
           p == pav_didl_property_name_pemra_object_create_time() ||
           p == pav_didl_property_name_pemra_play_count() || p == pav_didl_property_name_dc_date();
}

// Compares pointers, as is_searchable does. Together with is_equality it picks the conditions
// whose value is an object id, which convert later replaces by an oid.
pu_bool is_id_attribute(const char *p) {
    return p == pav_didl_attribute_name_id() || p == pav_didl_attribute_name_parent_id() ||
           p == pav_didl_attribute_name_ref_id();
}

pu_bool is_equality(uint32_t op) {
    return op == PCDSRDB_SQLITE2_SEARCH_OP_EQ || op == PCDSRDB_SQLITE2_SEARCH_OP_NE;
}

// Whether the translation writes the relation's value as a number.
pu_bool compares_as_number(const pcdsrdb_sqlite2_search_node *n) {
    // The operators listed here compare numbers when the property is numeric. The rest, such as
    // ends-with and exists, go to the default, so their values are not required to look like
    // integers.
    switch (n->op) {
        case PCDSRDB_SQLITE2_SEARCH_OP_EQ:
        case PCDSRDB_SQLITE2_SEARCH_OP_NE:
        case PCDSRDB_SQLITE2_SEARCH_OP_LT:
        case PCDSRDB_SQLITE2_SEARCH_OP_LE:
        case PCDSRDB_SQLITE2_SEARCH_OP_GT:
        case PCDSRDB_SQLITE2_SEARCH_OP_GE:
        case PCDSRDB_SQLITE2_SEARCH_OP_ALL_BITS:
        case PCDSRDB_SQLITE2_SEARCH_OP_NOT_ALL_BITS:
            return pcdsrdb_sqlite2_search_is_numeric(n);
        default:
            return false;
    }
}

// Decodes the value: a backslash followed by a backslash or a double quote stands for that
// character; other backslashes stay.
pu_bool unescape_quotes(pcdsrdb_sqlite2_search_node *n) {
    const char *v = n->value;
    // The search gives the position of the character, or of the terminator when there is none. A
    // value without a backslash is therefore kept as it is, with no allocation.
    if (v[pu_str_chr(v, '\\')] == '\0') return true;
    // Decoding only drops characters, so the length of the source plus the terminator is always
    // enough.
    char *out = static_cast<char *>(pu_alloc(pu_str_len(v) + 1));
    if (!out) return false;
    size_t j = 0;
    for (size_t i = 0; v[i]; ++i) {
        // Moving past the backslash lets the next line copy the character behind it, and the loop
        // then steps over both, so a copied backslash cannot start another escape. Thus a\"b
        // becomes a"b, two backslashes become one, and \n keeps both characters. A backslash at
        // the end meets the terminator and is kept.
        if (v[i] == '\\' && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        out[j++] = v[i];
    }
    out[j] = '\0';
    // The old value is freed only if the node owns it, and only after decoding, since v still
    // points at it. The node owns the new buffer from here on.
    if (n->owns_value) pu_alloc_free(n->value);
    n->value = out;
    n->owns_value = true;
    return true;
}

// R becomes ( R or R2 ) for "=" and ( R and R2 ) for "!=", R2 testing that the title ends with
// "}}" and the value.
pu_bool rewrite_title(pcdsrdb_sqlite2_search_node **place) {
    // For a title of News, "=" becomes ( title = News or title ends with }}News ). The original
    // relation is reused as the left side, so nothing of it is copied. The caller's pointer is
    // moved to the new group at the very end, so a failure leaves the tree as it was.
    pcdsrdb_sqlite2_search_node *r = *place;
    const pu_bool equal = r->op == PCDSRDB_SQLITE2_SEARCH_OP_EQ;
    pu_uchar_array suffix;
    pu_uchar_array_init(&suffix);
    pu_uchar_array_cats(&suffix, "}}");
    pu_uchar_array_cats0(&suffix, r->value);
    // The array remembers a failed append, so one test covers both appends above. The opposite
    // operator is chosen for "!=", so that the second test is negated as well.
    pcdsrdb_sqlite2_search_node *r2 =
        suffix.failed
            ? nullptr
            : pcdsrdb_sqlite2_search_node_relation(r->property,
                                                   equal ? PCDSRDB_SQLITE2_SEARCH_OP_ENDS_WITH
                                                         : PCDSRDB_SQLITE2_SEARCH_OP_NOT_ENDS_WITH,
                                                   pu_uchar_array_str(&suffix));
    pu_array_free(&suffix);
    auto *logical = static_cast<pcdsrdb_sqlite2_search_node *>(
        r2 ? pu_alloc_zero(sizeof(pcdsrdb_sqlite2_search_node)) : nullptr);
    auto *group = static_cast<pcdsrdb_sqlite2_search_node *>(
        logical ? pu_alloc_zero(sizeof(pcdsrdb_sqlite2_search_node)) : nullptr);
    // Each allocation is tried only if the one before it worked, so a missing group stands for a
    // failure at any step. Only the new nodes are released; r still belongs to the tree.
    if (!group) {
        pu_alloc_free(logical);
        pcdsrdb_sqlite2_search_node_free(r2);
        return false;
    }
    logical->kind = PCDSRDB_SQLITE2_SEARCH_LOGICAL;
    // "Not equal" must exclude both forms, and the negation of (A or B) is (not A and not B),
    // hence AND. With OR, a title stored as }}News would still pass a search for titles other than
    // News.
    logical->op = equal ? PCDSRDB_SQLITE2_SEARCH_OR : PCDSRDB_SQLITE2_SEARCH_AND;
    logical->left = r;
    logical->right = r2;
    // The group keeps the pair together as one operand when the condition stands inside a larger
    // expression. The nodes come from zeroed memory, so the group's right side is null, which the
    // walks over the tree rely on.
    group->kind = PCDSRDB_SQLITE2_SEARCH_GROUP;
    group->left = logical;
    *place = group;
    return true;
}

// The seconds of a date text as stored (64 bits, the partial forms accepted), in the unsigned
// decimal of their two's complement.
pu_bool date_seconds(const char *value, char *digits) {
    // A scan result of 0 means that the text is not a date. Seconds before the zero point wrap on
    // the cast: -1 is written as 18446744073709551615. The longest output is 20 digits, so the
    // buffer needs at least 21 characters.
    int64_t seconds = 0;
    if (pav_didl_date_scan64(value, &seconds) == 0) return false;
    digits[pu_str_fmt_uint64(digits, static_cast<uint64_t>(seconds))] = '\0';
    return true;
}

// Walks the tree and replaces ids and dates by decimal texts in place. A group has no right child,
// which the null test answers with true. It stops at the first failure, with c->error already set
// and possibly some values converted, so the tree must not be used after a false result.
pu_bool convert(pcdsrdb_sqlite2_connection *c, pcdsrdb_sqlite2_search_node *n) {
    if (!n) return true;
    if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION)
        return convert(c, n->left) && convert(c, n->right);
    // Room for the longest 64-bit decimal, 20 characters with or without a sign, and the
    // terminator.
    char digits[24];
    // Only equality on an id attribute turns the value into an oid; with other operators the value
    // stays as text.
    if (is_id_attribute(n->property) && is_equality(n->op)) {
        found_object o;
        if (find(c, n->value, &o) && o.oid != 0) {
            digits[pu_str_fmt_int64(digits, o.oid)] = '\0';
        } else {
            // An unknown id is not an error: the condition is compared with an oid that no object
            // has, so a search for children of a missing parent finds nothing instead of failing.
            pu_str_copy(digits, no_such_oid);
        }
    } else if (n->property == pav_didl_property_name_dc_date() &&
               n->op != PCDSRDB_SQLITE2_SEARCH_OP_EXISTS) {
        // Every operator on dc:date except exists needs a real date, because its value is replaced
        // by seconds. This is also where a malformed date is refused, since validation lets dates
        // through unchecked.
        if (!date_seconds(n->value, digits)) {
            pu_log_wv(PCDSRDB_SQLITE2_TAG, "convert_search_values: invalid date: %s", n->value);
            return FAILED(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA, "search for an invalid date");
        }
    } else {
        return true;
    }
    if (!pcdsrdb_sqlite2_search_node_set_value(n, digits))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "store a converted search value");
    return true;
}

// True only when the whole criteria is one equality on the file attribute. The same condition
// inside a logical expression or a group takes the general route, where validation refuses the
// property. The null tree of "*" gives false.
pu_bool is_path_lookup(const pcdsrdb_sqlite2_search_node *tree) {
    return tree && tree->kind == PCDSRDB_SQLITE2_SEARCH_RELATION &&
           tree->property == pav_didl_attribute_name_pemra_file() &&
           tree->op == PCDSRDB_SQLITE2_SEARCH_OP_EQ;
}

// The row of the original whose file is path below the container, if the connection may see
// it.
pu_bool path_lookup(pcdsrdb_sqlite2_connection *c, const char *container_id, const char *path,
                    const pcdsrdb_sqlite2_visibility *visibility, uint32_t *found) {
    pu_elapse watch;
    pu_elapse_start(&watch);
    *found = 0;
    // Cleared before any early return, so a lookup without a match leaves an empty page and not
    // the rows of the previous request.
    if (!pcdsrdb_sqlite2_object_row_array_clear(&c->rows)) return false;
    found_object container;
    // No match is a successful, empty answer, so this returns true with a count of 0.
    if (!find(c, container_id, &container) || !container.enable || container.type != 2) return true;
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    pu_bool matched = pcdsrdb_sqlite2db_find_object_id_by_file(c->handle, container.oid, path, &id);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_get_object_id_by_path: %u msec",
              pu_elapse_total(&watch));
    // The file lookup gives an object id as text, so a second lookup turns it into the oid that
    // get_object needs. The id text must outlive that call and is freed right after it.
    found_object target;
    matched = matched && find(c, pu_uchar_array_str(&id), &target);
    pu_array_free(&id);
    if (!matched) return true;
    pcdsrdb_sqlite2_object_row row;
    pcdsrdb_sqlite2_object_row_init(&row);
    if (!pcdsrdb_sqlite2db_get_object(c->handle, &c->statements, target.oid, visibility, &row))
        return true;
    // Once appended, the row's contents belong to c->rows and are not freed here; they must be
    // released here only when the append fails.
    if (!pu_array_catn(&c->rows, &row, 1)) {
        pcdsrdb_sqlite2_object_row_free(&row);
        return false;
    }
    *found = 1;
    return true;
}

// Asks the file system for the size of the file at the database path and runs no query. When this
// fails, search does not treat the file as large and counts its matches as usual.
pu_bool database_size(pcdsrdb *db, uint64_t *size) {
    pu_file_status st;
    if (!pu_file_get_status(pcdsrdb_sqlite2_of(db)->path, &st)) return false;
    *size = st.size;
    return true;
}

pu_bool empty_containers(pcdsrdb_sqlite2_connection *c, const char *container_id,
                         pu_bool by_structure, pu_str_array *ids) {
    found_object o;
    // An unknown container is passed on as oid 0 and not reported as a missing object.
    if (!find(c, container_id, &o)) o.oid = 0;
    return pcdsrdb_sqlite2db_get_empty_containers(c->handle, o.oid, ids, by_structure);
}

// The count of the container's visible children, from the memo when a read transaction finds
// the content as it was when they were last counted. Only read transactions keep or use it: a
// write of this handle changes its stamp, but a rolled-back one could leave the stamp of a
// content that is gone.
pu_bool count_children(pcdsrdb_sqlite2_connection *c, int64_t container,
                       const pcdsrdb_sqlite2_visibility &visibility, uint32_t *total) {
    pcdsrdb_sqlite2_count_memo &memo = c->count_memo;
    pcdsrdb_sqlite2_data_stamp stamp{};
    // Inside a write transaction stamped stays false, which both blocks a hit below and keeps the
    // new count out of the memo. The same happens when the stamp cannot be read.
    const pu_bool stamped =
        !pcdsrdb_sqlite2_in_write(c) && pcdsrdb_sqlite2db_data_stamp(c->handle, &stamp);
    for (pcdsrdb_sqlite2_count_memo_entry &e : memo.entries) {
        // An entry counts only for the same container seen with the same visibility, since a
        // different visibility can give a different total for the same children.
        if (!e.valid || e.container != container || e.enable_mode != visibility.enable_mode ||
            e.allow_sptv != visibility.allow_sptv || e.allow_catv != visibility.allow_catv)
            continue;
        // Both parts of the stamp must match. A hit also renews the entry's tick, which keeps
        // containers that are browsed page by page from being replaced.
        if (stamped && e.stamp.data_version == stamp.data_version &&
            e.stamp.changes == stamp.changes) {
            *total = e.total;
            e.used = ++memo.tick;
            return true;
        }
        // Reached for the right entry with an old stamp, or with none to compare. It is dropped at
        // once, so if the count below fails or may not be stored, no outdated total remains for
        // this container.
        e.valid = 0;
    }
    if (!pcdsrdb_sqlite2db_count_children(c->handle, &c->statements, container, &visibility, total))
        return false;
    if (stamped) {
        // Picks the slot to overwrite: the first invalid entry, otherwise the least recently used.
        pcdsrdb_sqlite2_count_memo_entry *oldest = &memo.entries[0];
        for (pcdsrdb_sqlite2_count_memo_entry &e : memo.entries) {
            if (!e.valid) {
                oldest = &e;
                break;
            }
            // Compares ages and not raw ticks. With the tick at 12 and entries used at 5 and 9,
            // the ages are 7 and 3, so the first one is replaced.
            if (memo.tick - e.used > memo.tick - oldest->used) oldest = &e;
        }
        pcdsrdb_sqlite2_count_memo_entry &e = *oldest;
        e.used = ++memo.tick;
        // The stamp read before the count is stored, together with everything the lookup loop
        // compares. A new visibility field that affects the count must be added both there and
        // here, or totals of different views would be mixed up.
        e.stamp = stamp;
        e.container = container;
        e.enable_mode = visibility.enable_mode;
        e.allow_sptv = visibility.allow_sptv;
        e.allow_catv = visibility.allow_catv;
        e.total = *total;
        e.valid = 1;
    }
    return true;
}

}  // namespace

pu_bool pcdsrdb_sqlite2_check_sort_criteria(const pu_str_array *sort_criteria) {
    // An empty list passes. The first bad key ends the check, and nothing is changed in the list.
    const uint32_t count = pu_array_count(&sort_criteria->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *entry = pu_str_array_get_pos(sort_criteria, i);
        if (!entry || (entry[0] != '+' && entry[0] != '-')) {
            FAIL("accept a SortCriteria key without a leading + or -");
            return false;
        }
        // The sign is skipped, so "+dc:title" is looked up as "dc:title".
        if (!pcdsrdb_sqlite2_sort_is_known(entry + 1)) {
            pu_log_wv(PCDSRDB_SQLITE2_TAG, "Not supported sort criteria: %s", entry);
            return false;
        }
    }
    return true;
}

// Takes the address of the pointer to the node, because a title condition is replaced by a group
// in its parent's slot. Run it once per tree: a second pass would decode the values again and wrap
// the original title equality, still inside its group, once more.
pu_bool pcdsrdb_sqlite2_rewrite_search_criteria(pcdsrdb_sqlite2_search_node **tree) {
    pcdsrdb_sqlite2_search_node *n = *tree;
    if (!n) return true;
    if (n->kind == PCDSRDB_SQLITE2_SEARCH_LOGICAL)
        return pcdsrdb_sqlite2_rewrite_search_criteria(&n->left) &&
               pcdsrdb_sqlite2_rewrite_search_criteria(&n->right);
    if (n->kind == PCDSRDB_SQLITE2_SEARCH_GROUP)
        return pcdsrdb_sqlite2_rewrite_search_criteria(&n->left);
    if (n->kind != PCDSRDB_SQLITE2_SEARCH_RELATION) return true;
    // Decoding comes before the title rewrite, so that the "}}" suffix is built from the real
    // title and not from its escaped form.
    if (!unescape_quotes(n)) {
        FAIL("unescape the quotes of a SearchCriteria value");
        return false;
    }
    if (n->property == pav_didl_property_name_dc_title() && is_equality(n->op) &&
        !rewrite_title(tree)) {
        FAIL("rewrite a dc:title condition of the SearchCriteria");
        return false;
    }
    return true;
}

// Checks without changing the tree. It belongs between the rewrite and the conversion: the title
// nodes added by the rewrite are checked too, while ids and dates are still in the client's form
// and are exempt from the integer test. A null tree, meaning no condition, is valid.
pu_bool pcdsrdb_sqlite2_validate_search_criteria(const pcdsrdb_sqlite2_search_node *tree) {
    if (!tree) return true;
    switch (tree->kind) {
        case PCDSRDB_SQLITE2_SEARCH_RELATION:
            // One unsupported property anywhere refuses the whole criteria, even if the other side
            // of an "or" could be run.
            if (!is_searchable(tree->property)) {
                pu_log_wv(PCDSRDB_SQLITE2_TAG, "validate_search_criteria: invalid prop: %s",
                          text_or_null(tree->property));
                return false;
            }
            // Object ids and dates are converted to numbers afterwards.
            if (compares_as_number(tree) &&
                !(is_id_attribute(tree->property) && is_equality(tree->op)) &&
                tree->property != pav_didl_property_name_dc_date() &&
                !pcdsrdb_sqlite2_search_is_integer_text(tree->value)) {
                pu_log_wv(PCDSRDB_SQLITE2_TAG, "validate_search_criteria: invalid value: %s",
                          tree->value);
                return false;
            }
            return true;
        case PCDSRDB_SQLITE2_SEARCH_LOGICAL:
            return pcdsrdb_sqlite2_validate_search_criteria(tree->left) &&
                   pcdsrdb_sqlite2_validate_search_criteria(tree->right);
        case PCDSRDB_SQLITE2_SEARCH_GROUP:
            return pcdsrdb_sqlite2_validate_search_criteria(tree->left);
        default:
            pu_log_wv(PCDSRDB_SQLITE2_TAG, "validate_search_criteria: invalid type: 0x%x",
                      tree->kind);
            return false;
    }
}

pu_bool pcdsrdb_sqlite2_convert_search_values(pcdsrdb_sqlite2_connection *c,
                                              pcdsrdb_sqlite2_search_node *tree) {
    return convert(c, tree);
}

pu_bool pcdsrdb_sqlite2_object_ids_to_oids(pcdsrdb_sqlite2_connection *c,
                                           const pu_str_array *object_ids, pu_uint64_array *oids) {
    // Appends one oid per id, in the same order, to what oids already holds. A null list appends
    // nothing and succeeds.
    const uint32_t count = object_ids ? pu_array_count(&object_ids->list) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        found_object o;
        // An unknown or null id is stored as 0 and not skipped, so position i in oids still
        // belongs to position i in object_ids.
        if (!find(c, pu_str_array_get_pos(object_ids, i), &o)) o.oid = 0;
        uint64_t oid = static_cast<uint64_t>(o.oid);
        if (!pu_array_catn(oids, &oid, 1)) {
            FAIL("store an oid");
            return false;
        }
    }
    return true;
}

// Reads one page of a container's children. It writes no DIDL-Lite: the rows stay in c->rows and
// the container's id in c->parent_id until a later request replaces them. The page comes first,
// then the total, the update id and the parent id, so outputs may already be set when a later step
// fails.
pu_bool pcdsrdb_sqlite2_browse_direct_children(pcdsrdb *db, pcdsrdb_connection *connection,
                                               const pu_ip *local, const pu_ip_array *others,
                                               const char *container_id, const char *filter,
                                               const char *additional_filter, uint32_t start,
                                               uint32_t count, const char *sort_criteria,
                                               uint32_t *total_matches, uint32_t *found,
                                               uint32_t *update_id) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    found_object container;
    pu_str_array keys;
    pu_str_array_init(&keys);
    pu_bool ok = common_checks(c, local, others, filter, additional_filter, container_id, true,
                               &container, sort_criteria, &keys);
    pcdsrdb_sqlite2_visibility visibility;
    pcdsrdb_sqlite2_connection_visibility(c, &visibility);
    // The rows of the previous request are cleared only after the checks have passed, so a refused
    // request leaves them in place. Callers must go by the return value and not by what c->rows
    // holds.
    if (ok &&
        (!pcdsrdb_sqlite2_object_row_array_clear(&c->rows) ||
         !pcdsrdb_sqlite2db_get_children(c->handle, &c->statements, container.oid, start,
                                         capped_count(c, count), &visibility, &c->rows, &keys)))
        ok = FAILED(c, PCDSRDB_ERROR_FAILED, "read the children of the container");
    // Freed before the result is looked at, so every return below is past the last use of the
    // keys.
    pu_str_array_free(&keys);
    if (!ok) return false;
    if (found) *found = pu_array_count(&c->rows);
    // The total ignores start and count: page 3 of 10 rows in a container with 57 visible children
    // still reports 57.
    if (total_matches && !count_children(c, container.oid, visibility, total_matches))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "count the children of the container");
    if (!update_id_of(db, c, container_id, container, false, update_id))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "read the update id of the container");
    if (!set_parent_id(c, container_id))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "set the parent id of the children");
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_browse_direct_children: %u msec cid:%s soc:%s",
              pu_elapse_total(&watch), container_id, text_or_null(sort_criteria));
    return true;
}

pu_bool pcdsrdb_sqlite2_browse_metadata(pcdsrdb *db, pcdsrdb_connection *connection,
                                        const pu_ip *local, const pu_ip_array *others,
                                        const char *object_id, const char *filter,
                                        const char *additional_filter, pu_uchar_array *result,
                                        uint32_t *update_id) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    found_object o;
    // Any type of object will do and there is nothing to sort, so the container test and the sort
    // step are switched off.
    if (!common_checks(c, local, others, filter, additional_filter, object_id, false, &o, nullptr,
                       nullptr))
        return false;
    pcdsrdb_sqlite2_visibility visibility;
    pcdsrdb_sqlite2_connection_visibility(c, &visibility);
    pcdsrdb_sqlite2_object_row row;
    pcdsrdb_sqlite2_object_row_init(&row);
    if (!pcdsrdb_sqlite2db_get_object(c->handle, &c->statements, o.oid, &visibility, &row))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "read the object");
    pu_uchar_array parent;
    pu_uchar_array fragment;
    pu_uchar_array_init(&parent);
    pu_uchar_array_init(&fragment);
    // Passing true gives an item the SystemUpdateID and a container its own update id, except for
    // "0", which gets the SystemUpdateID as well.
    pu_bool ok = update_id_of(db, c, object_id, o, true, update_id);
    // The steps form one chain, so the first failure skips the rest and falls through to the
    // common clean-up. A pid of -1 has no object to look up and is written as the literal parent
    // id "-1", which ContentDirectory prescribes for the root.
    if (!ok) {
        FAILED(c, PCDSRDB_ERROR_FAILED, "read the update id of the object");
    } else if (row.pid == -1 ? !pu_uchar_array_cats0(&parent, "-1")
                             : !pcdsrdb_sqlite2db_get_object_id(c->handle, &c->statements, row.pid,
                                                                &parent)) {
        FAIL_DB(c->handle, "read the parent of the object");
        ok = false;
    } else if (!pcdsrdb_sqlite2_make_object_didl(c, &fragment, &row, pu_uchar_array_str(&parent))) {
        ok = FAILED(c, PCDSRDB_ERROR_FAILED, "write the DIDL-Lite of the object");
    } else if (result) {
        // The connection's work buffer is emptied and reused. The fragment is wrapped in the
        // DIDL-Lite start and end, then terminated, because the placeholder step takes a plain
        // string.
        pu_array_truncate(&c->work);
        ok = pav_didl_lite_start(&c->work) && pu_array_cat(&c->work, &fragment) &&
             pav_didl_lite_end(&c->work) && pu_uchar_array_cat0(&c->work);
        // Takes off the terminator that result may carry, so that new text joins what is already
        // there instead of landing behind a zero. The terminator is put back after the
        // placeholders are replaced.
        pu_uchar_array_remove0(result);
        ok = ok && pcdsrdb_sqlite2_replace_placeholders(c, pu_uchar_array_str(&c->work), result) &&
             pu_uchar_array_cat0(result);
        if (!ok) FAILED(c, PCDSRDB_ERROR_FAILED, "finish the DIDL-Lite of the result");
    }
    pcdsrdb_sqlite2_object_row_free(&row);
    pu_array_free(&parent);
    pu_array_free(&fragment);
    return ok;
}

pu_bool pcdsrdb_sqlite2_search(pcdsrdb *db, pcdsrdb_connection *connection, const pu_ip *local,
                               const pu_ip_array *others, const char *container_id,
                               const char *search_criteria, const char *filter,
                               const char *additional_filter, uint32_t start, uint32_t count,
                               const char *sort_criteria, uint32_t *total_matches, uint32_t *found,
                               uint32_t *update_id) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "+++ sqlite_search: rc:%u se:%s so:%s", count,
              text_or_null(search_criteria), text_or_null(sort_criteria));
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    found_object container;
    pu_str_array keys;
    pu_str_array_init(&keys);
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    pcdsrdb_sqlite2_visibility visibility;
    pcdsrdb_sqlite2_connection_visibility(c, &visibility);
    uint32_t number = 0;
    pu_bool ok = common_checks(c, local, others, filter, additional_filter, container_id, true,
                               &container, sort_criteria, &keys);
    // Missing criteria are an error and do not mean "everything"; that is what "*" stands for.
    if (ok && !search_criteria)
        ok = FAILED(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA, "search without SearchCriteria");
    // "*" is not parsed and leaves tree null, which the later steps take as no condition.
    if (ok && pu_str_diff(search_criteria, "*") != 0 &&
        !pcdsrdb_sqlite2_search_parse(search_criteria, &tree))
        ok = FAILED(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA, "parse the SearchCriteria");
    // Decided on the tree as parsed, before validation, which would refuse the file attribute.
    // This route also skips the sort keys, the page bounds and the size test, since it can find
    // one object at most.
    const pu_bool by_path = ok && is_path_lookup(tree);
    if (by_path) {
        if (!path_lookup(c, container_id, tree->value, &visibility, &number)) {
            ok = FAILED(c, PCDSRDB_ERROR_FAILED, "look up the path of the search");
        } else {
            // With one possible match the page is the whole result, so the number found and the
            // total are the same, 0 or 1.
            if (found) *found = number;
            if (total_matches) *total_matches = number;
        }
    } else if (ok) {
        // The order matters: the rewrite decodes the values that validation tests, validation sees
        // ids and dates before they turn into numbers, and the database check sees the final tree.
        if (!pcdsrdb_sqlite2_rewrite_search_criteria(&tree)) {
            ok = FAILED(c, PCDSRDB_ERROR_FAILED, "rewrite the SearchCriteria");
        } else if (!pcdsrdb_sqlite2_validate_search_criteria(tree)) {
            ok = FAILED(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA,
                        "search with an unsupported SearchCriteria");
        } else if (!pcdsrdb_sqlite2_convert_search_values(c, tree)) {
            // The conversion has already set c->error, either to invalid criteria for a bad date
            // or to a general failure, so no code is set here that would hide it.
            ok = false;
        } else if (!pcdsrdb_sqlite2db_check_search_tree(tree)) {
            ok = FAILED(c, PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA,
                        "search with a SearchCriteria the database cannot run");
        } else if (!pcdsrdb_sqlite2_object_row_array_clear(&c->rows) ||
                   !pcdsrdb_sqlite2db_search(c->handle, container.oid, start,
                                             capped_count(c, count), &visibility, &c->rows, &keys,
                                             tree)) {
            ok = FAILED(c, PCDSRDB_ERROR_FAILED, "run the search");
        }
    }
    if (ok && !by_path) {
        number = pu_array_count(&c->rows);
        if (found) *found = number;
        uint64_t size = 0;
        // If the size cannot be read, the file is taken as not large and the matches are counted.
        const pu_bool large = database_size(db, &size) && size >= c->zero_total_matches_threshold;
        // On a large file nothing is written to total_matches, so it keeps the value the caller
        // put there. The test below reads it, so callers should set it to 0 beforehand.
        if (total_matches && !large &&
            !pcdsrdb_sqlite2db_count_search(c->handle, container.oid, &visibility, tree,
                                            total_matches))
            ok = FAILED(c, PCDSRDB_ERROR_FAILED, "count the search matches");
        // Any empty page of a large file ends here, including one whose start lies behind the last
        // match: with 150 matches and a start of 200, the answer is "cannot process" and not an
        // empty page. Without a found pointer the test does not apply.
        if (ok && large && found && number == 0 && (!total_matches || *total_matches == 0))
            ok = FAILED(c, PCDSRDB_ERROR_CANNOT_PROCESS,
                        "search a large container by a criteria it cannot narrow");
    }
    if (ok && !update_id_of(db, c, container_id, container, false, update_id))
        ok = FAILED(c, PCDSRDB_ERROR_FAILED, "read the update id of the container");
    // Keys and tree are released on success and failure alike, so the steps above only set ok and
    // never return early.
    pu_str_array_free(&keys);
    pcdsrdb_sqlite2_search_node_free(tree);
    if (!ok) return false;
    // The matches can lie in different containers, so there is no single parent id to keep, unlike
    // after a browse of children. The pointer must be set to null, because the next set_parent_id
    // frees whatever it holds.
    pu_alloc_free(c->parent_id);
    c->parent_id = nullptr;
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_search: %u msec nr:%u tm:%u",
              pu_elapse_total(&watch), found ? *found : 0, total_matches ? *total_matches : 0);
    return true;
}

pu_bool pcdsrdb_sqlite2_exists(pcdsrdb *, pcdsrdb_connection *connection, const char *object_id,
                               pu_bool *exists) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    found_object o;
    *exists = find(c, object_id, &o) && o.oid != 0;
    // The call itself succeeds even when the object is missing, yet c->error is set, so callers
    // must look at the return value and *exists and not take the error code as a failure. A
    // disabled object counts as existing, since the enable flag is not looked at.
    if (!*exists) c->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
    return true;
}

pu_bool pcdsrdb_sqlite2_get_disabled_roots(pcdsrdb *, pcdsrdb_connection *connection,
                                           const pu_ip *local, const pu_ip_array *others,
                                           const char *filter, const char *additional_filter,
                                           uint32_t start, uint32_t count,
                                           const char *sort_criteria, uint32_t *total_matches,
                                           uint32_t *found) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_str_array keys;
    pu_str_array_init(&keys);
    // No object is passed, because the disabled roots are not listed below a container; only the
    // result context and the sort keys are checked.
    pu_bool ok = common_checks(c, local, others, filter, additional_filter, nullptr, false, nullptr,
                               sort_criteria, &keys);
    if (ok && (!pcdsrdb_sqlite2_object_row_array_clear(&c->rows) ||
               !pcdsrdb_sqlite2db_get_disabled_roots(c->handle, start, count, &c->rows, &keys)))
        ok = FAILED(c, PCDSRDB_ERROR_FAILED, "read the disabled roots");
    pu_str_array_free(&keys);
    if (!ok) return false;
    if (found) *found = pu_array_count(&c->rows);
    if (total_matches && !pcdsrdb_sqlite2db_count_disabled_roots(c->handle, 0, 0, total_matches))
        return FAILED(c, PCDSRDB_ERROR_FAILED, "count the disabled roots");
    // As after a search, no parent id is kept that would belong to an earlier browse.
    pu_alloc_free(c->parent_id);
    c->parent_id = nullptr;
    return true;
}

pu_bool pcdsrdb_sqlite2_get_object_info(pcdsrdb *, pcdsrdb_connection *connection,
                                        const char *object_id, const char *name, char **value) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    *value = nullptr;
    if (!in_transaction(c)) return false;
    found_object o;
    // A missing object is not refused here; the query runs with oid 0, and its outcome decides the
    // return value.
    if (!find(c, object_id, &o)) o.oid = 0;
    if (!pcdsrdb_sqlite2db_get_object_info(c->handle, o.oid, name, value)) {
        // The interrupt check comes before the log line, here and in the similar failure branches
        // below. These branches do not go through FAILED, so they assign no error code of their
        // own.
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read an object info value");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_get_empty_containers(pcdsrdb *, pcdsrdb_connection *connection,
                                             const char *container_id, pu_str_array *ids) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    // The same call as in get_empty_containers2 with a mode other than 0.
    pu_bool ok = empty_containers(c, container_id, true, ids);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_get_empty_containers: %u msec",
              pu_elapse_total(&watch));
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read the empty containers");
    }
    return ok;
}

pu_bool pcdsrdb_sqlite2_get_empty_containers2(pcdsrdb *, pcdsrdb_connection *connection,
                                              const char *container_id, uint8_t mode,
                                              pu_str_array *ids) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    // The mode is reduced to a yes or no: 1 and 7 behave the same.
    pu_bool ok = empty_containers(c, container_id, mode != 0, ids);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_get_empty_containers2: %u msec",
              pu_elapse_total(&watch));
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read the empty containers below the containers");
    }
    return ok;
}

pu_bool pcdsrdb_sqlite2_get_removable_items(pcdsrdb *, pcdsrdb_connection *connection,
                                            const char *pattern, uint32_t offset, uint32_t limit,
                                            pu_str_array *paths, const pu_str_array *excluded_ids) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    // The query runs only if the whole exclusion list was converted. With a partial list, items
    // that the caller wanted left out could be returned as removable.
    pu_bool ok =
        pcdsrdb_sqlite2_object_ids_to_oids(c, excluded_ids, &oids) &&
        pcdsrdb_sqlite2db_get_removable_items(c->handle, pattern, offset, limit, paths, &oids);
    pu_array_free(&oids);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_get_removable_items: %u msec",
              pu_elapse_total(&watch));
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read the removable items");
    }
    return ok;
}

pu_bool pcdsrdb_sqlite2_get_original_infos(pcdsrdb *, pcdsrdb_connection *connection,
                                           pu_str_array *ids, pu_uint32_array *flags) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    // ids is both input and output, so the oids must be taken from it before it is emptied for the
    // answer. If the conversion fails, ids is still whole; if the query fails, the caller's ids
    // are already gone.
    pu_bool ok = pcdsrdb_sqlite2_object_ids_to_oids(c, ids, &oids);
    if (ok) {
        pu_str_array_truncate(ids);
        ok = pcdsrdb_sqlite2db_get_original_infos(c->handle, &oids, flags, ids);
    }
    pu_array_free(&oids);
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read the original infos");
    }
    return ok;
}

pu_bool pcdsrdb_sqlite2_get_object_id_by_path(pcdsrdb *, pcdsrdb_connection *connection,
                                              const char *container_id, const char *path,
                                              pu_uchar_array *object_id) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!in_transaction(c)) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    found_object container;
    // A disabled container is refused here even on a connection that shows disabled objects, and
    // with an error, whereas the path search above answers the same case with an empty result.
    if (!find(c, container_id, &container) || !container.enable || container.type != 2)
        return FAILED(c, PCDSRDB_ERROR_NO_SUCH_CONTAINER, "find the container");
    // Tells an unknown path from a failed query: both return false, but only the second is logged
    // here. A null path also fails, without running the query.
    pu_bool missing = false;
    pu_bool ok = path && pcdsrdb_sqlite2db_find_object_id_by_file(c->handle, container.oid, path,
                                                                  object_id, &missing);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "--- sqlite_get_object_id_by_path: %u msec",
              pu_elapse_total(&watch));
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        // The crawler asks for paths it has not stored yet; the lookup has said so.
        if (!missing) FAIL_DB(c->handle, "look up the object of a path");
    }
    return ok;
}

// Sets the read slots and leaves the others in ops untouched. browse_metadata writes its DIDL-Lite
// itself, while search, browse_direct_children and get_disabled_roots only leave rows on the
// connection, so a result has to be made from them before the next request clears them.
void pcdsrdb_sqlite2_fill_query_operations(pcdsrdb_operations *ops) {
    ops->search = pcdsrdb_sqlite2_search;
    ops->browse_direct_children = pcdsrdb_sqlite2_browse_direct_children;
    ops->browse_metadata = pcdsrdb_sqlite2_browse_metadata;
    ops->make_result = pcdsrdb_sqlite2_make_result;
    ops->exists = pcdsrdb_sqlite2_exists;
    ops->get_disabled_roots = pcdsrdb_sqlite2_get_disabled_roots;
    ops->get_object_info = pcdsrdb_sqlite2_get_object_info;
    ops->get_empty_containers = pcdsrdb_sqlite2_get_empty_containers;
    ops->get_empty_containers2 = pcdsrdb_sqlite2_get_empty_containers2;
    ops->get_removable_items = pcdsrdb_sqlite2_get_removable_items;
    ops->get_original_infos = pcdsrdb_sqlite2_get_original_infos;
    ops->get_object_id_by_path = pcdsrdb_sqlite2_get_object_id_by_path;
}
