// Result building of the current content database back end (see the header).
//
// Design decisions a reader would not guess:
// - Results are built from stored text, not from tables: one read of the description per row,
//   six attributes inserted as text after the element name, one streaming pass of the filter.
//   The attribute values (ids, parentID, refID, dlnaManaged) are escaped, so that one odd id
//   cannot break a whole listing.
// - A row is read from its target's description when it is a reference.
// - make_result sets the result filter up once for all its rows; the filter only reads.
// - Placeholders are rewritten fragment by fragment, so that the byte limit counts what the
//   client receives; the text that comes out is the same as rewriting the whole document.
//   They are fixed texts, replaced in one pass without regular expressions.
// - The DIDL-Lite root that each fragment is wrapped in for the filter is written once per
//   result, not once per row.
// - The byte count is shared by all make_result calls after one browse or search: a row that
//   did not fit still counts, so a later call on the same rows includes no row.
#include "cdsrdb/pcdsrdb_sqlite2_result.h"

#include <string.h>

#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object_stmt.h"
#include "cdsrdb/pmetadata_didl_filter.h"
#include "util/pu_alloc.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE2_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE2_FAIL_DB(handle, what)

// Timing counters of the connection, in microseconds.
enum {
    timing_read_description,
    timing_read_reference,
    timing_parent_id,
    timing_attributes,
    timing_wrap,
    timing_filter_setup,
    timing_filter,
    timing_strip,
    timing_fragments,
    timing_rewrite,
    timing_output,
};

void add_time(pcdsrdb_sqlite2_connection *c, uint32_t counter, pu_elapse *watch) {
    c->timing[counter] += pu_elapse_delta2(watch);
}

pu_bool cat_uint(pu_uchar_array *text, uint64_t value) {
    char digits[24];
    size_t n = pu_str_fmt_uint64(digits, value);
    return pu_array_catn(text, digits, static_cast<uint32_t>(n));
}

// Appends text without the NUL it may end with.
pu_bool cat_text(pu_uchar_array *out, const pu_uchar_array *text) {
    uint32_t n = text->used;
    if (n > 0 && static_cast<const uint8_t *>(text->data)[n - 1] == 0) --n;
    return pu_array_catn(out, text->data, n);
}

// Ends out with exactly one NUL after its text.
pu_bool terminate(pu_uchar_array *out) {
    pu_uchar_array_remove0(out);
    return pu_uchar_array_cat0(out);
}

// The filter of one fragment from the connection's settings.
pu_bool setup_filter(pcdsrdb_sqlite2_connection *c, pmetadata_didl_filter *f) {
    pu_bool ok = pmetadata_didl_filter_set_filter(f, c->filter) &&
                 pmetadata_didl_filter_set_additional_filter(f, c->additional_filter);
    if (ok && c->res_mask) ok = pmetadata_didl_filter_add_res_mask_string(f, c->res_mask);
    if (ok && c->res_filter) ok = pmetadata_didl_filter_add_res_filter_string(f, c->res_filter);
    if (ok && !c->file_res_visible) ok = pmetadata_didl_filter_add_res_filter_string(f, "file:");
    if (ok && c->protocol_info_mask) {
        pu_str_array mask;
        pu_str_array_init(&mask);
        ok = pu_str_array_cato(&mask, c->protocol_info_mask) &&
             pmetadata_didl_filter_set_protocol_info_mask(f, &mask);
        pu_str_array_free(&mask);
    }
    return ok;
}

pu_bool local_params(pcdsrdb_sqlite2_connection *c, const char *host, pu_param *params) {
    pu_uchar_array ip;
    pu_uchar_array ip2;
    pu_uchar_array_init(&ip);
    pu_uchar_array_init(&ip2);
    pu_bool ok = pcdsrdb_sqlite2_make_address_params(host, &ip, &ip2, params, c->local_port);
    pu_array_free(&ip);
    pu_array_free(&ip2);
    return ok;
}

// Appends text (NUL-terminated) with the placeholders replaced by params (no NUL). The
// placeholders are fixed texts and the values addresses, so one pass over the text replaces
// each placeholder where it stands.
pu_bool replace_with(const char *text, const pu_param *params, pu_uchar_array *out) {
    const uint32_t pairs = pu_param_length(params);
    const char *run = text;
    const char *p = text;
    while (*(p += pu_str_find(p, "[[")) != '\0') {
        pu_bool replaced = false;
        for (uint32_t i = 0; i < pairs && !replaced; ++i) {
            const char *name = pu_param_get_name(params, static_cast<int32_t>(i));
            const size_t n = pu_str_len(name);
            if (n == 0 || pu_str_diffn(p, n, name) != 0) continue;
            pu_array_catn(out, run, static_cast<uint32_t>(p - run));
            pu_uchar_array_cats(out, pu_param_get_value(params, static_cast<int32_t>(i)));
            p += n;
            run = p;
            replaced = true;
        }
        if (!replaced) p += 2;
    }
    pu_array_catn(out, run, static_cast<uint32_t>(p - run));
    return !out->failed;
}

pu_bool is_res_line(const char *line, size_t n) {
    static const char head[] = "<res";
    static const char tail[] = "res>\r";
    const size_t h = sizeof head - 1;
    const size_t t = sizeof tail - 1;
    return n >= t && pu_str_diffn(line, h, head) == 0 && pu_str_diffn(line + n - t, t, tail) == 0;
}

// The text with every whole res line preceded by its copies for the other hosts (the last
// host first), lines joined with line feeds again; NUL-terminated in out.
pu_bool repeat_res_lines(pcdsrdb_sqlite2_connection *c, const char *text, pu_uchar_array *out) {
    pu_array_truncate(out);
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    pu_param params;
    pu_str_array_init(&params);
    const uint32_t hosts = pu_array_count(&c->other_hosts.list);
    pu_bool ok = true;
    pu_bool first = true;
    for (const char *s = text; ok && *s; first = false) {
        size_t n = pu_str_chr(s, '\n');
        if (!first && is_res_line(s, n)) {
            pu_uchar_array_copyn0(&line, s, static_cast<uint32_t>(n));
            for (uint32_t h = hosts; ok && h > 0; --h) {
                const char *host = pu_str_array_get_pos(&c->other_hosts, h - 1);
                if (!host || pu_str_diff(host, c->local_host) == 0) continue;
                ok = local_params(c, host, &params) &&
                     replace_with(pu_uchar_array_str(&line), &params, out) &&
                     pu_uchar_array_cato(out, '\n');
            }
        }
        ok =
            ok && pu_array_catn(out, s, static_cast<uint32_t>(n)) && pu_uchar_array_cato(out, '\n');
        s += n;
        if (*s == '\n') ++s;
    }
    ok = ok && pu_uchar_array_cat0(out);
    pu_array_free(&line);
    pu_str_array_free(&params);
    return ok;
}

// Appends the stored description of one row to out (no NUL), with the attributes kept in the
// tables put into its start tag.
pu_bool cat_description(pcdsrdb_sqlite2_connection *c, pu_uchar_array *out,
                        const pcdsrdb_sqlite2_object_row *row, const char *parent_id) {
    pu_elapse watch;
    pu_elapse_start2(&watch);
    pu_uchar_array didl;
    pu_uchar_array reference;
    pu_uchar_array parent;
    pu_uchar_array_init(&didl);
    pu_uchar_array_init(&reference);
    pu_uchar_array_init(&parent);
    const int64_t source = row->rid ? *row->rid : row->oid;
    const pu_bool is_item = row->type == 1;
    pu_bool ok = pcdsrdb_sqlite2db_get_didl(c->handle, &c->statements, source, &didl);
    add_time(c, timing_read_description, &watch);
    if (ok && row->rid)
        ok = row->ref_object_id ? pu_uchar_array_cats0(&reference, row->ref_object_id)
                                : pcdsrdb_sqlite2db_get_object_id(c->handle, &c->statements,
                                                                  *row->rid, &reference);
    add_time(c, timing_read_reference, &watch);
    if (ok) {
        if (parent_id)
            ok = pu_uchar_array_cats0(&parent, parent_id);
        else if (row->pid == -1)
            ok = pu_uchar_array_cats0(&parent, "-1");
        else
            ok = pcdsrdb_sqlite2db_get_object_id(c->handle, &c->statements, row->pid, &parent);
    }
    add_time(c, timing_parent_id, &watch);
    if (ok && !is_item) {
        pu_uchar_array count;
        pu_uchar_array_init(&count);
        ok = cat_uint(&count, static_cast<uint32_t>(row->child_count)) &&
             pu_uchar_array_cat0(&count) &&
             pcdsrdb_sqlite2_insert_attribute(&didl, false, "childCount",
                                              pu_uchar_array_str(&count));
        pu_array_free(&count);
    }
    if (ok && row->dlna_managed)
        ok =
            pcdsrdb_sqlite2_insert_attribute(&didl, is_item, "dlna:dlnaManaged", row->dlna_managed);
    if (ok && row->restricted)
        ok = pcdsrdb_sqlite2_insert_attribute(&didl, is_item, "restricted",
                                              *row->restricted ? "1" : "0");
    if (ok && row->rid)
        ok = pcdsrdb_sqlite2_insert_attribute(&didl, is_item, "refID",
                                              pu_uchar_array_str(&reference));
    ok =
        ok &&
        pcdsrdb_sqlite2_insert_attribute(&didl, is_item, "parentID", pu_uchar_array_str(&parent)) &&
        pcdsrdb_sqlite2_insert_attribute(&didl, is_item, "id",
                                         row->object_id ? row->object_id : "") &&
        cat_text(out, &didl);
    add_time(c, timing_attributes, &watch);
    if (!ok) FAIL_DB(c->handle, "read the description of an object");
    pu_array_free(&didl);
    pu_array_free(&reference);
    pu_array_free(&parent);
    return ok;
}

// The fragments of rows first to first + n - 1 through a filter already set up from the
// connection, in one pass of the filter; root is the DIDL-Lite start tag that
// pav_didl_lite_start writes. NUL-terminated in out.
pu_bool fragments_of(pcdsrdb_sqlite2_connection *c, pu_uchar_array *out, uint32_t first, uint32_t n,
                     const char *parent_id, const pmetadata_didl_filter *filter,
                     const pu_uchar_array *root) {
    pu_uchar_array wrapped;
    pu_uchar_array_init(&wrapped);
    pu_bool ok = pu_array_cat(&wrapped, root);
    for (uint32_t i = first; ok && i < first + n; ++i) {
        const auto *row =
            static_cast<const pcdsrdb_sqlite2_object_row *>(pu_array_get_pos(&c->rows, i));
        ok = row && cat_description(c, &wrapped, row, parent_id);
    }
    pu_elapse watch;
    pu_elapse_start2(&watch);
    ok = ok && pav_didl_lite_end(&wrapped) && pu_uchar_array_cat0(&wrapped);
    add_time(c, timing_wrap, &watch);
    pu_array_truncate(out);
    ok = ok && pmetadata_didl_filter_apply(filter, pu_uchar_array_str(&wrapped), out);
    add_time(c, timing_filter, &watch);
    ok = ok && pcdsrdb_sqlite2_strip_didl_lite(out) && pu_uchar_array_cat0(out);
    add_time(c, timing_strip, &watch);
    if (!ok) FAIL("build the DIDL-Lite fragments of the result");
    pu_array_free(&wrapped);
    return ok;
}

// The fragment of one row (see fragments_of), appended to out without a NUL.
pu_bool fragment_of(pcdsrdb_sqlite2_connection *c, pu_uchar_array *out,
                    const pcdsrdb_sqlite2_object_row *row, const char *parent_id,
                    const pmetadata_didl_filter *filter, const pu_uchar_array *root) {
    pu_uchar_array wrapped;
    pu_uchar_array filtered;
    pu_uchar_array_init(&wrapped);
    pu_uchar_array_init(&filtered);
    pu_elapse watch;
    pu_elapse_start2(&watch);
    pu_bool ok = pu_array_cat(&wrapped, root) && cat_description(c, &wrapped, row, parent_id) &&
                 pav_didl_lite_end(&wrapped) && pu_uchar_array_cat0(&wrapped);
    add_time(c, timing_wrap, &watch);
    ok = ok && pmetadata_didl_filter_apply(filter, pu_uchar_array_str(&wrapped), &filtered);
    add_time(c, timing_filter, &watch);
    ok = ok && pcdsrdb_sqlite2_strip_didl_lite(&filtered) && pu_array_cat(out, &filtered);
    add_time(c, timing_strip, &watch);
    if (!ok) FAIL("build the DIDL-Lite fragment of an object");
    pu_array_free(&wrapped);
    pu_array_free(&filtered);
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite2_set_result_context(pcdsrdb_sqlite2_connection *c, const pu_ip *local,
                                           const pu_ip_array *others, const char *filter,
                                           const char *additional_filter) {
    c->local_host[0] = '\0';
    c->local_port[0] = '\0';
    char *filter_copy = nullptr;
    char *additional_copy = nullptr;
    if (!pu_str_clone(filter, &filter_copy) || !pu_str_clone(additional_filter, &additional_copy)) {
        FAIL("store the filters of the result");
        pu_alloc_free(filter_copy);
        return false;
    }
    pu_alloc_free(c->filter);
    pu_alloc_free(c->additional_filter);
    c->filter = filter_copy;
    c->additional_filter = additional_copy;
    pu_str_array_truncate(&c->other_hosts);
    c->result_bytes = 0;
    if (!local) return true;
    uint16_t port = 0;
    if (!pu_ip_get(local, nullptr, c->local_host, &port)) {
        FAIL("read the local address of the result");
        c->local_host[0] = '\0';
        return false;
    }
    c->local_port[pu_str_fmt_uint16(c->local_port, port)] = '\0';
    uint32_t count = others ? pu_array_count(others) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        char host[PU_IP_HOST_SIZE];
        const auto *ip = static_cast<const pu_ip *>(pu_array_get_pos(others, i));
        if (!ip || !pu_ip_get(ip, nullptr, host, nullptr) ||
            !pu_str_array_cato(&c->other_hosts, host)) {
            FAIL("read an other address of the result");
            return false;
        }
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_insert_attribute(pu_uchar_array *text, pu_bool is_item, const char *name,
                                         const char *value) {
    const char *tag = is_item ? "<item" : "<container";
    const char *s = pu_uchar_array_str(text);
    size_t at = pu_str_find(s, tag);
    if (text->used == 0 || s[at] == '\0') {
        FAIL("insert an attribute: no such element");
        return false;
    }
    pu_uchar_array attribute;
    pu_uchar_array_init(&attribute);
    pu_bool ok = pu_xml_attribute_cat(&attribute, name, value) &&
                 pu_uchar_array_cato(&attribute, ' ') &&
                 pu_array_insert(text, &attribute, static_cast<uint32_t>(at + pu_str_len(tag)));
    pu_array_free(&attribute);
    if (!ok) FAIL("insert an attribute");
    return ok;
}

pu_bool pcdsrdb_sqlite2_strip_didl_lite(pu_uchar_array *text) {
    uint32_t n = text->used;
    const auto *bytes = static_cast<const char *>(text->data);
    if (n > 0 && bytes[n - 1] == '\0') --n;
    if (n == 0) {
        FAIL("strip the DIDL-Lite element of an empty text");
        return false;
    }
    uint32_t j = 0;
    while (j < n && bytes[j] != '>') ++j;
    if (j == n) {
        FAIL("strip the DIDL-Lite element: no end of the start tag");
        return false;
    }
    ++j;
    uint32_t i = n - 1;
    while (i >= 1 && bytes[i] != '<') --i;
    if (i < 1 || i < j) {
        FAIL("strip the DIDL-Lite element: no end tag");
        return false;
    }
    memmove(text->data, bytes + j, i - j);
    return pu_array_truncate_length(text, i - j);
}

pu_bool pcdsrdb_sqlite2_make_address_params(const char *host, pu_uchar_array *ip,
                                            pu_uchar_array *ip2, pu_param *params,
                                            const char *port) {
    pu_array_truncate(ip);
    pu_array_truncate(ip2);
    if (!pu_str_contain(host, ':')) {
        pu_uchar_array_cats0(ip, host);
        pu_uchar_array_cats0(ip2, host);
    } else {
        pu_uchar_array_cato(ip, '[');
        pu_uchar_array_cats(ip, host);
        pu_uchar_array_cats0(ip, "]");
        for (const char *s = host; *s; ++s) {
            if (*s == ':') pu_uchar_array_cato(ip2, '\\');
            pu_uchar_array_cato(ip2, static_cast<uint8_t>(*s));
        }
        pu_uchar_array_cat0(ip2);
    }
    pu_str_array_truncate(params);
    pu_bool ok = !ip->failed && !ip2->failed &&
                 pu_param_set(params, PCDSRDB_SQLITE2_PLACEHOLDER_IP, pu_uchar_array_str(ip)) &&
                 pu_param_set(params, PCDSRDB_SQLITE2_PLACEHOLDER_IP2, pu_uchar_array_str(ip2)) &&
                 pu_param_set(params, PCDSRDB_SQLITE2_PLACEHOLDER_PORT, port ? port : "");
    if (!ok) FAIL("build the address parameters");
    return ok;
}

pu_bool pcdsrdb_sqlite2_replace_placeholders(pcdsrdb_sqlite2_connection *c, const char *text,
                                             pu_uchar_array *out) {
    if (c->local_host[0] == '\0') {
        if (!pu_uchar_array_cats(out, text)) {
            FAIL("copy the result text");
            return false;
        }
        return true;
    }
    pu_param params;
    pu_str_array_init(&params);
    pu_uchar_array repeated;
    pu_uchar_array_init(&repeated);
    pu_bool ok = local_params(c, c->local_host, &params);
    const char *source = text;
    if (ok && c->filter && c->filter[pu_str_find(c->filter, PCDSRDB_SQLITE2_FILTER_ALLINTIP)] &&
        pu_array_count(&c->other_hosts.list) > 0 && pu_str_contain(text, '\n')) {
        ok = repeat_res_lines(c, text, &repeated);
        source = pu_uchar_array_str(&repeated);
    }
    ok = ok && replace_with(source, &params, out);
    pu_array_free(&repeated);
    pu_str_array_free(&params);
    if (!ok) FAIL("replace the address placeholders");
    return ok;
}

pu_bool pcdsrdb_sqlite2_make_object_didl(pcdsrdb_sqlite2_connection *c, pu_uchar_array *out,
                                         const pcdsrdb_sqlite2_object_row *row,
                                         const char *parent_id) {
    pmetadata_didl_filter filter;
    pmetadata_didl_filter_init(&filter);
    pu_uchar_array root;
    pu_uchar_array_init(&root);
    pu_bool ok = setup_filter(c, &filter) && pav_didl_lite_start(&root) &&
                 fragment_of(c, out, row, parent_id, &filter, &root);
    pu_array_free(&root);
    if (!ok) FAIL("build the DIDL-Lite of an object");
    pmetadata_didl_filter_free(&filter);
    return ok;
}

pu_bool pcdsrdb_sqlite2_make_result(pcdsrdb *, pcdsrdb_connection *connection, pu_bool bare,
                                    uint32_t start, uint32_t count, uint32_t *returned,
                                    pu_uchar_array *result) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    pu_elapse total;
    pu_elapse_start2(&total);
    pu_elapse watch;
    pu_elapse_start2(&watch);
    for (uint32_t &t : c->timing) t = 0;
    const uint32_t kept = pu_array_count(&c->rows);
    if (start > kept) {
        c->error = PCDSRDB_ERROR_FAILED;
        FAIL("make a result that starts after its end");
        return false;
    }
    uint32_t n = static_cast<uint64_t>(start) + count > kept ? kept - start : count;
    if (!result) {
        if (returned) *returned = n;
        return true;
    }
    if (!pcdsrdb_sqlite2_in_transaction(c)) {
        c->error = PCDSRDB_ERROR_FAILED;
        FAIL("make a result outside a transaction");
        return false;
    }
    pu_uchar_array fragment;
    pu_uchar_array_init(&fragment);
    pmetadata_didl_filter filter;
    pmetadata_didl_filter_init(&filter);
    pu_uchar_array end_tag;
    pu_uchar_array_init(&end_tag);
    pu_uchar_array root;
    pu_uchar_array_init(&root);
    pu_bool ok = setup_filter(c, &filter) && (bare || pav_didl_lite_end(&end_tag)) &&
                 pav_didl_lite_start(&root);
    add_time(c, timing_filter_setup, &watch);
    const uint32_t reserve = bare ? 0 : end_tag.used;
    pu_array_truncate(&c->work);
    if (ok && !bare) {
        ok = pav_didl_lite_start(&c->work);
        c->result_bytes += c->work.used;
    }
    uint32_t included = 0;
    if (ok && c->result_byte_limit == 0 && n > 1) {
        // Without a byte limit no row is cut off, so the whole page goes through the filter
        // at once; the text is the same as that of the rows one by one.
        pu_elapse_delta2(&watch);
        ok = fragments_of(c, &fragment, start, n, c->parent_id, &filter, &root);
        add_time(c, timing_fragments, &watch);
        const uint32_t before = c->work.used;
        ok = ok && pcdsrdb_sqlite2_replace_placeholders(c, pu_uchar_array_str(&fragment), &c->work);
        add_time(c, timing_rewrite, &watch);
        if (ok) {
            c->result_bytes += c->work.used - before;
            included = n;
        }
        n = 0;
    }
    for (uint32_t i = start; ok && i < start + n; ++i) {
        const auto *row =
            static_cast<const pcdsrdb_sqlite2_object_row *>(pu_array_get_pos(&c->rows, i));
        const uint32_t before = c->work.used;
        pu_array_truncate(&fragment);
        pu_elapse_delta2(&watch);
        ok = row && fragment_of(c, &fragment, row, c->parent_id, &filter, &root) &&
             pu_uchar_array_cat0(&fragment);
        add_time(c, timing_fragments, &watch);
        // The line end that follows the filter's root start tag stands once in a result, as
        // when the rows go through the filter together.
        const char *text = pu_uchar_array_str(&fragment);
        if (ok && included > 0 && text[0] == '\r' && text[1] == '\n') text += 2;
        ok = ok && pcdsrdb_sqlite2_replace_placeholders(c, text, &c->work);
        add_time(c, timing_rewrite, &watch);
        if (!ok) break;
        c->result_bytes += c->work.used - before;
        if (c->result_byte_limit != 0 &&
            static_cast<uint64_t>(c->result_bytes) + reserve > c->result_byte_limit) {
            pu_array_truncate_length(&c->work, before);
            break;
        }
        ++included;
    }
    if (ok && !bare) {
        ok = pu_array_cat(&c->work, &end_tag);
        c->result_bytes += reserve;
    }
    pu_elapse_delta2(&watch);
    if (ok) {
        pu_uchar_array_remove0(result);
        ok = pu_array_cat(result, &c->work) && terminate(result);
    }
    add_time(c, timing_output, &watch);
    pu_array_free(&fragment);
    pu_array_free(&end_tag);
    pu_array_free(&root);
    pmetadata_didl_filter_free(&filter);
    if (!ok) {
        c->error = PCDSRDB_ERROR_FAILED;
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "make the result");
        return false;
    }
    if (returned) *returned = included;
    const uint32_t *t = c->timing;
    pu_log_dv(PCDSRDB_SQLITE2_TAG,
              "--- sqlite_make_result: %u usec [%u,%u,%u,%u,%u,%u] [%u,%u,%u,%u,%u]",
              pu_elapse_total2(&total), t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9],
              t[10]);
    return true;
}
