// The automatic downloader's JSON paths. Each handler sets its failure status before each step
// that can fail, so the status in force when a step fails is the reply's. Replies are built as
// text without spaces; lists open with "[" and a newline, and every element is followed by a
// newline-free "," except the last. The two browse paths keep a layout of their own (a member
// or an object a line) and answer every failure with a small body naming the failed Browse's
// HTTP status and UPnP error, which the frame's error reply cannot carry.
#include "automation/ads_http.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/ads_filter.h"
#include "automation/ads_rdb.h"
#include "automation/ads_service.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/recorder/dmspu_soap_client.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_array.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

using pemra::dmsp::ads::service;
namespace rdb = pemra::dmsp::ads::rdb;

namespace {

// Tag passed with this file's log lines, so they can be filtered together.
constexpr const char *kTag = "ads";

// A macro and not a function, because __LINE__ has to expand where the failing step stands.
// end_write takes its line as a parameter for the same reason.
#define ADS_STEP_FAILED() pu_log_wv(kTag, "%s:%u", "ads.cc", static_cast<unsigned>(__LINE__))

// The highest property and comparison codes a condition may carry.
constexpr int32_t kMaxCondName = 11;
// Names run from 1 and ops from 0, so read_cond accepts names 1 to 11 and ops 0 to 12. A new code
// in the filter needs its limit raised here, or /cond/add and /cond/mod refuse it with 400.
constexpr int32_t kMaxCondOp = 12;

// The handlers reach the database, the sources and the settings through this one accessor; the job
// does not own the service.
service *service_of(json_request *job) {
    return json_accessor<service>(job);
}

// Parameters that one request may carry.
constexpr uint32_t kMaxParams = 256;

// Owns the parsed parameters of one request for the length of a handler. Handlers declare it first
// and keep it on the stack, so the texts that get() hands out are used while the list still
// exists.
class params {
public:
    // The list is initialised here and not in read(), so the destructor can free it even when
    // read() returned early without parsing.
    params() { pu_str_array_init(&list_); }
    ~params() { pu_str_array_free(&list_); }
    // Copying is ruled out because both copies would free the same list in their destructors.
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    // An empty text is no parameters at all: the list paths take none.
    bool read(json_request *job, const char **status) {
        const pupnp_dvc_service_http_request *r = job->request;
        const char *query = pu_uri_get_query(r->uri);
        const bool has_query = query != nullptr && *query != '\0';
        // Returns before json_read_params is called, so a bare request is not judged as malformed.
        // A handler that needs a parameter then finds it absent through get() and fails under its
        // own status.
        if (!has_query && (r->body == nullptr || r->body_length == 0)) return true;
        if (!json_read_params(job->request, &list_, status)) return false;
        // The count is tested first, and a list that is too long skips the loop altogether, since
        // ok is part of the loop condition. The first oversized value ends the loop in the same
        // way.
        const uint32_t n = pu_param_length(&list_);
        bool ok = n <= kMaxParams;
        for (uint32_t i = 0; ok && i < n; ++i) {
            const char *v = pu_param_get_value(&list_, static_cast<int32_t>(i));
            // A parameter without a value is accepted here; the limit counts bytes, and a value of
            // exactly ADS_HTTP_MAX_VALUE_BYTES still passes.
            ok = v == nullptr || strlen(v) <= ADS_HTTP_MAX_VALUE_BYTES;
        }
        if (!ok) {
            pu_log_wv(kTag, "the parameters of %s are too many or too long",
                      pu_uri_get_path(r->uri) != nullptr ? pu_uri_get_path(r->uri) : "?");
            *status = pu_http_status_bad_request();
        }
        // *status is untouched on success, so each handler sets its own before the next step that
        // can fail.
        return ok;
    }
    const char *get(const char *name) const { return pu_param_get_value_by_name(&list_, name); }

private:
    pu_param list_;
};

bool parse_u32(const char *text, uint32_t *out) {
    return pemra::dmsp::ads::parse_uint32(text, out);
}

// Reads an optional minus sign and hands the digits to parse_u32, so the range test works on the
// magnitude. *out keeps its old value on failure, which lets callers preset a default.
bool parse_i32(const char *text, int32_t *out) {
    if (text == nullptr) return false;
    const bool negative = *text == '-';
    uint32_t v = 0;
    if (!parse_u32(negative ? text + 1 : text, &v)) return false;
    // The negative side reaches one further than the positive: "-2147483648" passes while
    // "2147483648" is refused. The negation below goes through int64_t because that magnitude does
    // not fit an int32_t.
    if (negative ? v > 2147483648u : v > 2147483647u) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

// Splits a comma-separated list such as "3,7,12" into {3, 7, 12}, refusing the whole text when one
// part does not parse. text must not be null. On failure *out may already hold the leading ids, so
// callers drop it.
bool split_ids(const char *text, std::vector<uint32_t> *out) {
    std::string_view rest(text);
    while (true) {
        const size_t comma = rest.find(',');
        // When no comma is left, comma is npos and substr takes all of the rest, so the last id
        // needs no case of its own. The copy into a string gives parse_u32 the terminating NUL
        // that a view lacks.
        const std::string part(rest.substr(0, comma));
        uint32_t id = 0;
        // The size is tested before the push, so a list of exactly ADS_HTTP_MAX_LIST_IDS ids
        // passes and one more fails.
        if (!parse_u32(part.c_str(), &id) || out->size() >= ADS_HTTP_MAX_LIST_IDS) return false;
        out->push_back(id);
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

// Turns the exception of a failed open into a null pointer, because the handlers report failures
// by return value and status. Each caller must test the result before using it.
std::unique_ptr<rdb::connection> connect(json_request *job) {
    try {
        return service_of(job)->db->open_connection();
    } catch (const rdb::error &) {
        return nullptr;
    }
}

// Whether a row with the id exists in the table (a read transaction of its own).
bool row_exists(rdb::connection &c, const char *sql, uint32_t id, bool *found) {
    if (!c.begin_read()) return false;
    rdb::statement s(c.raw(), sql);
    s.bind(id);
    *found = s.next();
    // Needed because next() gives no row both at the end of the result and after an error;
    // failed() tells the two apart.
    const bool ok = !s.failed();
    c.commit();
    return ok;
}

// Used with status "488" for a missing task, while filter_exists goes with "479".
bool task_exists(rdb::connection &c, uint32_t id, bool *found) {
    return row_exists(c, "SELECT id FROM task WHERE id = ?", id, found);
}

bool filter_exists(rdb::connection &c, uint32_t id, bool *found) {
    return row_exists(c, "SELECT id FROM filter WHERE id = ?", id, found);
}

// Maps the combCond text, in either case, to the number stored in filter.comb: 1 for "and", 2 for
// "or". filter_list does the reverse, so a change of these numbers has to be made in both places.
bool comb_of(const char *text, uint32_t *comb) {
    if (text == nullptr) return false;
    if (strcasecmp(text, "and") == 0) {
        *comb = 1;
    } else if (strcasecmp(text, "or") == 0) {
        *comb = 2;
    } else {
        return false;
    }
    return true;
}

// A write transaction of statements with bound ids; rolled back on the first failure.
struct write_step {
    // Placeholders must come in binding order: those for texts first, then those for ids. cond_mod
    // therefore writes "value = ?, value2 = ?" ahead of name, op and id, although the table lists
    // name and op first.
    const char *sql;
    // Also carries plain numbers such as comb, name or op, in the order of their placeholders.
    std::vector<uint32_t> ids;
    std::vector<std::string> texts;  // bound first
};

// Runs the steps in order as one unit, so either all of them are stored or none. The caller must
// have no transaction open on c, and reports the failure under the status it set beforehand, 500
// in the callers here.
bool run_write(rdb::connection &c, const std::vector<write_step> &steps) {
    if (!c.begin_write()) return false;
    for (const write_step &w : steps) {
        rdb::statement s(c.raw(), w.sql);
        for (const std::string &t : w.texts) s.bind(t);
        for (uint32_t id : w.ids) s.bind(id);
        if (!s.execute()) {
            c.rollback();
            return false;
        }
    }
    return c.commit();
}

// Has three outcomes. False means the query failed; true with *found false means there is no such
// row, and in both cases the write transaction has already been rolled back. Only true with *found
// true leaves it open for the caller to go on and commit.
bool exists_in_write(rdb::connection &c, const char *sql, uint32_t id, bool *found) {
    rdb::statement s(c.raw(), sql);
    s.bind(id);
    *found = s.next();
    if (s.failed() || !*found) {
        c.rollback();
        return !s.failed();
    }
    return true;
}

// Called after the commit, so a listener that reads the database finds the change already stored.
void notify(json_request *job) {
    service_of(job)->filter_listeners.notify(0);
}

// A /del path: the id from its parameter (400), the row found in the write transaction (else
// missing_code), the deletion committed (500 on a failure), the listeners told when asked.
pu_bool delete_existing(json_request *job, const char **status, const char *id_name,
                        const char *exists_sql, const char *delete_sql, const char *missing_code,
                        bool notify_listeners) {
    // The existence check and the delete share one write transaction, so the row cannot vanish
    // between them and a missing id is told apart from a failed delete. The SQL texts each take
    // the id as their single parameter.
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t id = 0;
    if (!parse_u32(p.get(id_name), &id)) return false;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c || !c->begin_write()) return false;
    bool found = false;
    if (!exists_in_write(*c, exists_sql, id, &found)) return false;
    // No rollback here: exists_in_write has already ended the transaction when it found no row.
    if (!found) {
        *status = missing_code;
        return false;
    }
    bool ok = false;
    {
        // The inner block ends the statement's life before the transaction is rolled back or
        // committed below.
        rdb::statement s(c->raw(), delete_sql);
        s.bind(id);
        ok = s.execute();
    }
    if (!ok) {
        c->rollback();
        return false;
    }
    if (!c->commit()) return false;
    // Reached only after a successful commit, so listeners never hear of a deletion that was
    // undone.
    if (notify_listeners) notify(job);
    return json_write_response(job, "");
}

// The name is copied in unescaped, which holds as long as callers pass plain literals. Every
// open_list needs a matching close_list on the same string.
void open_list(std::string *out, const char *name) {
    *out += "\"";
    *out += name;
    *out += "\":[\n";
}

// Callers end each element with a comma, and the last one is removed here, which spares them from
// tracking the first or last element. An empty list ends in the newline from open_list, so nothing
// is removed. Two rows give "[\n{...}\n,{...}\n]".
void close_list(std::string *out) {
    if (!out->empty() && out->back() == ',') out->pop_back();
    *out += "]";
}

// Numbers get no newline of their own: ids 3 and 7 under "condIds" give "condIds":[ and a newline,
// then 3,7].
void append_numbers(std::string *out, const char *name, const std::vector<uint32_t> &ids) {
    open_list(out, name);
    for (uint32_t id : ids) *out += std::to_string(id) + ",";
    close_list(out);
}

// Ends a write transaction: rolled back (the step's line logged) when a step failed, else
// committed.
bool end_write(rdb::connection &c, bool ok, unsigned line) {
    if (!ok) {
        pu_log_wv(kTag, "%s:%u", "ads.cc", line);
        c.rollback();
        return false;
    }
    return c.commit();
}

// The reply of an add, {"<name>":<id>}, once the listeners heard of the change.
pu_bool reply_added(json_request *job, const char *name, uint32_t id) {
    notify(job);
    std::string body = "{";
    ads_json_append_uint(&body, name, id);
    body += "}";
    return json_write_response(job, body);
}

// ---- filters

pu_bool filter_add(json_request *job, const char **status) {
    // Creates the filter and its links to tasks in one write transaction. The parameters and the
    // tasks are checked beforehand, so that each kind of bad input gets its own code: 400 for a
    // missing parameter, 488 for a bad task, 499 for a bad combCond.
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *name = p.get("filterName");
    const char *comb_text = p.get("combCond");
    if (name == nullptr || comb_text == nullptr) return false;
    std::vector<uint32_t> task_ids;
    const char *task_text = p.get("taskIds");
    // The connection is opened here but tested only after the status has changed to 500, so that a
    // failed open is not reported as a bad request.
    auto c = connect(job);
    *status = pu_http_status_internal_server_error();
    if (!c) return false;
    // taskIds is optional; without it the filter is created with no links.
    if (task_text != nullptr) {
        *status = "488";
        if (!split_ids(task_text, &task_ids)) return false;
        for (uint32_t id : task_ids) {
            // The status flips twice per id: 500 covers a failed query, 488 a task that does not
            // exist. With taskIds "4,9" and no task 9, the second round ends in 488 and nothing
            // has been written yet.
            bool found = false;
            *status = pu_http_status_internal_server_error();
            if (!task_exists(*c, id, &found)) return false;
            *status = "488";
            if (!found) return false;
        }
    }
    *status = "499";
    uint32_t comb = 0;
    if (!comb_of(comb_text, &comb)) return false;
    *status = pu_http_status_internal_server_error();
    if (!c->begin_write()) return false;
    uint32_t id = 0;
    // The id is taken inside the write transaction, the same one that stores the row using it.
    bool ok = rdb::next_id(*c, &id);
    if (ok) {
        rdb::statement s(c->raw(), "INSERT INTO filter (id, name, comb) VALUES (?, ?, ?)");
        s.bind(id).bind(std::string(name)).bind(comb);
        ok = s.execute();
    }
    // Keeping ok in the loop condition stops at the first failed insert; end_write then rolls back
    // the filter row together with the links made so far.
    for (size_t i = 0; ok && i < task_ids.size(); ++i) {
        rdb::statement s(c->raw(), "INSERT INTO task_filter (task_id, filter_id) VALUES (?, ?)");
        s.bind(task_ids[i]).bind(id);
        ok = s.execute();
    }
    if (!end_write(*c, ok, __LINE__)) return false;
    return reply_added(job, "filterId", id);
}

// The arguments after the status are the id's parameter, the existence query, the delete, the code
// for a missing row and whether listeners are told.
pu_bool filter_del(json_request *job, const char **status) {
    return delete_existing(job, status, "filterId", "SELECT id FROM filter WHERE id = ?",
                           "DELETE from filter WHERE id = ?", "479", true);
}

// Reads the three tables in a single read transaction, so the filters, conditions and links belong
// to the same state of the database. The reply is built only after the transaction has ended.
pu_bool filter_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c || !c->begin_read()) return false;
    std::map<uint32_t, pemra::dmsp::ads::filter_entry> filters;
    std::map<uint32_t, std::vector<uint32_t>> conds, tasks;
    const bool ok = rdb::read_all_filters(*c, &filters) && rdb::read_all_filter_conds(*c, &conds) &&
                    rdb::read_all_task_filters(*c, &tasks);
    c->commit();
    if (!ok) return false;
    // task_filter rows are keyed by the task; the list wants them by filter.
    std::map<uint32_t, std::vector<uint32_t>> tasks_of;
    // Turns the map round: task 4 with filters {1, 2} and task 5 with {2} become filter 1 with {4}
    // and filter 2 with {4, 5}. The outer map is ordered by task id, so each filter's taskIds come
    // out ascending.
    for (const auto &t : tasks) {
        for (uint32_t f : t.second) tasks_of[f].push_back(t.first);
    }
    std::string body = "{";
    open_list(&body, "filters");
    for (const auto &f : filters) {
        body += "{";
        ads_json_append_uint(&body, "filterId", f.first);
        body += ",";
        ads_json_append_string(&body, "filterName", f.second.name);
        body += ",";
        // Any stored value other than 1 is shown as OR; comb_of stores 2 for it.
        ads_json_append_string(&body, "combCond", f.second.comb == 1 ? "AND" : "OR");
        body += ",";
        // operator[] creates an empty entry for a filter without conditions, so its condIds is
        // written as an empty list instead of being left out. The same goes for taskIds below.
        append_numbers(&body, "condIds", conds[f.first]);
        body += ",";
        append_numbers(&body, "taskIds", tasks_of[f.first]);
        body += "}\n,";
    }
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

// Reads filterId and taskId and checks that both rows exist.
bool read_link(json_request *job, const char **status, rdb::connection **conn,
               std::unique_ptr<rdb::connection> *holder, uint32_t *filter_id, uint32_t *task_id) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    if (!parse_u32(p.get("filterId"), filter_id) || !parse_u32(p.get("taskId"), task_id)) {
        return false;
    }
    *holder = connect(job);
    *status = pu_http_status_internal_server_error();
    if (!*holder) return false;
    bool found = false;
    // The task is checked before the filter, so a request with both ids unknown answers 488 and
    // not 479.
    if (!task_exists(**holder, *task_id, &found)) return false;
    *status = "488";
    if (!found) return false;
    *status = pu_http_status_internal_server_error();
    if (!filter_exists(**holder, *filter_id, &found)) return false;
    *status = "479";
    if (!found) return false;
    *conn = holder->get();
    *status = pu_http_status_internal_server_error();
    return true;
}

pu_bool filter_link(json_request *job, const char **status) {
    std::unique_ptr<rdb::connection> holder;
    rdb::connection *c = nullptr;
    uint32_t filter_id = 0, task_id = 0;
    if (!read_link(job, status, &c, &holder, &filter_id, &task_id)) return false;
    // The ids follow the column order of the INSERT, task first. filter_unlink binds them the
    // other way round, because its WHERE clause names the filter first.
    if (!run_write(*c, {{"INSERT INTO task_filter (task_id, filter_id) VALUES (?, ?)",
                         {task_id, filter_id},
                         {}}})) {
        return false;
    }
    notify(job);
    return json_write_response(job, "");
}

pu_bool filter_unlink(json_request *job, const char **status) {
    std::unique_ptr<rdb::connection> holder;
    rdb::connection *c = nullptr;
    uint32_t filter_id = 0, task_id = 0;
    if (!read_link(job, status, &c, &holder, &filter_id, &task_id)) return false;
    if (!run_write(*c, {{"DELETE from task_filter WHERE filter_id = ? AND task_id = ?",
                         {filter_id, task_id},
                         {}}})) {
        return false;
    }
    notify(job);
    return json_write_response(job, "");
}

// filterId must name a filter; *c is the connection the checks ran on.
bool existing_filter(json_request *job, const params &p, const char **status,
                     std::unique_ptr<rdb::connection> *c, uint32_t *id) {
    *status = pu_http_status_bad_request();
    if (!parse_u32(p.get("filterId"), id)) return false;
    *c = connect(job);
    *status = pu_http_status_internal_server_error();
    bool found = false;
    if (!*c || !filter_exists(**c, *id, &found)) return false;
    *status = "479";
    return found;
}

pu_bool filter_name_mod(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *name = p.get("name");
    if (name == nullptr) return false;
    std::unique_ptr<rdb::connection> c;
    uint32_t id = 0;
    if (!existing_filter(job, p, status, &c, &id)) return false;
    *status = pu_http_status_internal_server_error();
    // The name is bound first although the braces list the id before it: write_step holds ids
    // ahead of texts but run_write binds the texts first. It is stored as received, and
    // ads_json_append_string deals with ill-formed bytes on the way out.
    if (!run_write(*c, {{"UPDATE filter SET name = ? WHERE id = ?", {id}, {name}}})) return false;
    return json_write_response(job, "");
}

pu_bool filter_comb_mod(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *comb_text = p.get("combCond");
    if (comb_text == nullptr) return false;
    std::unique_ptr<rdb::connection> c;
    uint32_t id = 0;
    // The filter is looked up before combCond is interpreted, so an unknown filter answers 479
    // even when the combination is invalid too.
    if (!existing_filter(job, p, status, &c, &id)) return false;
    *status = "499";
    uint32_t comb = 0;
    if (!comb_of(comb_text, &comb)) return false;
    *status = pu_http_status_internal_server_error();
    // Both numbers travel as ids, in the order of the placeholders: comb first, then the row's id.
    if (!run_write(*c, {{"UPDATE filter SET comb = ? WHERE id = ?", {comb, id}, {}}})) return false;
    notify(job);
    return json_write_response(job, "");
}

// ---- conditions

struct cond_params {
    int32_t name = 0, op = 0;
    std::string value, value2;
};

// Converts request text to the symbol form in which condition values are stored;
// ads_json_append_text converts back for replies. The length is passed along with the data, and
// the buffer is freed on success and failure alike, after its bytes have been copied.
bool to_symbols(const char *text, std::string *out) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const bool ok = dmspu_arib_text_to_symbols(text, strlen(text), &buffer);
    if (ok) out->assign(reinterpret_cast<const char *>(buffer.data), buffer.used);
    pu_array_free(&buffer);
    return ok;
}

// name, op, value and value2 as /cond/add and /cond/mod read them. A name or op outside the
// codes the filter knows would make a condition that always holds: refused with 400.
bool read_cond(const params &p, cond_params *out) {
    const char *value = p.get("value");
    const char *value2 = p.get("value2");
    if (!parse_i32(p.get("name"), &out->name) || !parse_i32(p.get("op"), &out->op) ||
        value == nullptr) {
        return false;
    }
    // Because negative codes are refused here, the casts to uint32_t in cond_add and cond_mod
    // cannot turn one into a huge number.
    if (out->name < 1 || out->name > kMaxCondName || out->op < 0 || out->op > kMaxCondOp) {
        pu_log_wv(kTag, "a condition with name %d and op %d is refused", out->name, out->op);
        return false;
    }
    // An absent value2 is fine, but one that is present and cannot be converted fails the whole
    // condition.
    return to_symbols(value, &out->value) &&
           (value2 == nullptr || to_symbols(value2, &out->value2));
}

pu_bool cond_add(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t filter_id = 0;
    cond_params cp;
    // All parameters are judged before the connection is opened, so a malformed condition answers
    // 400 even when the filter does not exist.
    if (!parse_u32(p.get("filterId"), &filter_id) || !read_cond(p, &cp)) return false;
    std::unique_ptr<rdb::connection> c;
    // existing_filter parses filterId a second time; the result equals filter_id and serves only
    // as its output.
    uint32_t id_check = 0;
    if (!existing_filter(job, p, status, &c, &id_check)) return false;
    *status = pu_http_status_internal_server_error();
    if (!c->begin_write()) return false;
    uint32_t id = 0;
    bool ok = rdb::next_id(*c, &id);
    if (ok) {
        // The link row and the condition row are written in one transaction, so a failure of the
        // second insert also takes back the first.
        rdb::statement s(c->raw(), "INSERT INTO filter_cond (filter_id, cond_id) VALUES (?, ?)");
        s.bind(filter_id).bind(id);
        ok = s.execute();
    }
    if (ok) {
        rdb::statement s(c->raw(),
                         "INSERT INTO cond (id, name, op, value, value2) VALUES (?, ?, ?, ?, ?)");
        s.bind(id)
            .bind(static_cast<uint32_t>(cp.name))
            .bind(static_cast<uint32_t>(cp.op))
            .bind(cp.value)
            .bind(cp.value2);
        ok = s.execute();
    }
    if (!end_write(*c, ok, __LINE__)) return false;
    return reply_added(job, "condId", id);
}

pu_bool cond_del(json_request *job, const char **status) {
    return delete_existing(job, status, "condId", "SELECT id FROM cond WHERE id = ?",
                           "DELETE from filter_cond WHERE cond_id = ?", "495", true);
}

// Lists the conditions of a single filter, which is why filterId is required and an unknown one
// answers 479 instead of an empty list.
pu_bool cond_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    std::unique_ptr<rdb::connection> c;
    uint32_t id = 0;
    if (!existing_filter(job, p, status, &c, &id)) return false;
    *status = pu_http_status_internal_server_error();
    if (!c->begin_read()) return false;
    std::map<uint32_t, pemra::dmsp::ads::cond_entry> conds;
    const bool ok = rdb::read_conds(*c, &conds, id);
    c->commit();
    if (!ok) return false;
    std::string body = "{";
    open_list(&body, "conds");
    for (const auto &e : conds) {
        body += "{";
        ads_json_append_uint(&body, "condId", e.first);
        body += ",";
        ads_json_append_uint(&body, "name", e.second.name);
        body += ",";
        ads_json_append_uint(&body, "op", e.second.op);
        body += ",";
        // value and value2 are stored as symbols and need append_text; the other members are plain
        // numbers.
        ads_json_append_text(&body, "value", e.second.value);
        // value2 appears only when it holds something, so a client must treat it as optional.
        if (!e.second.value2.empty()) {
            body += ",";
            ads_json_append_text(&body, "value2", e.second.value2);
        }
        body += "}\n,";
    }
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

// Replaces the whole condition: name, op, value and value2 are all written. Leaving value2 out of
// the request therefore clears a stored one rather than keeping it.
pu_bool cond_mod(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t id = 0;
    cond_params cp;
    if (!parse_u32(p.get("condId"), &id) || !read_cond(p, &cp)) return false;
    auto c = connect(job);
    *status = pu_http_status_internal_server_error();
    bool found = false;
    if (!c || !row_exists(*c, "SELECT id FROM cond WHERE id = ?", id, &found)) return false;
    *status = "495";
    if (!found) return false;
    *status = pu_http_status_internal_server_error();
    if (!run_write(*c, {{"UPDATE cond SET value = ?, value2 = ?, name = ?, op = ? WHERE id = ?",
                         {static_cast<uint32_t>(cp.name), static_cast<uint32_t>(cp.op), id},
                         {cp.value, cp.value2}}})) {
        return false;
    }
    notify(job);
    return json_write_response(job, "");
}

// ---- tasks

constexpr const char *kTaskSelect =
    "SELECT t.id, s.udn, s.friendly_name, s.type, t.src_container, t.dst_container, "
    "t.src_container_title, t.dst_container_path, t.sd_first, t.res_type, "
    "t.timed_res_start_time, t.first_sync_start_time FROM task t INNER JOIN source s ON "
    "t.src_id = s.id";

// Minutes after local midnight: below 24 hours.
bool ads_parse_timed_start(const char *text, uint32_t *out) {
    uint32_t v = 0;
    // The division keeps the limit in hours: 1439 / 60 is 23 and passes as 23:59, while 1440 / 60
    // is 24 and is refused. *out is written only on success.
    if (!parse_u32(text, &v) || v / 60 > 23) return false;
    *out = v;
    return true;
}

// reservationType with its start time: *type 1 or 2; false with *status set.
bool read_reservation_type(const params &p, const char **status, uint32_t *type, uint32_t *start) {
    // The parameter must be present, since strcasecmp cannot take a null pointer; task_add and
    // task_mod both test it first. A missing start time answers 400, an out-of-range one 486 and
    // an unknown type 485.
    const char *text = p.get("reservationType");
    if (strcasecmp(text, "asap") == 0) {
        *type = 1;
        *start = 0;
        return true;
    }
    if (strcasecmp(text, "timed") != 0) {
        *status = "485";
        return false;
    }
    const char *minutes = p.get("timedReservationStartTime");
    if (minutes == nullptr) {
        *status = pu_http_status_bad_request();
        return false;
    }
    if (!ads_parse_timed_start(minutes, start)) {
        *status = "486";
        return false;
    }
    *type = 2;
    return true;
}

// Checks inside the caller's write transaction that the row exists; rolls back when not.

// /task/add's checks and insert run one at a time: two equal requests cannot both pass the
// duplicate check before either has inserted.
std::mutex g_task_add_mutex;

// The source container's title: BrowseMetadata must give exactly one container with one.
bool source_container_title(const std::string &control_url, const char *object_id,
                            std::string *title) {
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t returned = 0;
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    char *code = nullptr, *description = nullptr;
    // returned == 1 checks the count the server claims; the parsed array is counted again below,
    // since the two can disagree.
    bool ok = dmspu_soap_client_cds_browse(control_url.c_str(), object_id, "BrowseMetadata", "*", 0,
                                           0, "", &result, &returned, nullptr, nullptr, status,
                                           &code, &description) &&
              returned == 1;
    pu_alloc_free(code);
    pu_alloc_free(description);
    // Initialised before any check, so the cleanup at the end is valid on every path, including
    // the one where the parser never ran.
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const char *text = pu_uchar_array_str(&result);
    ok = ok && pav_didl_parser_packed_parse2(text, strlen(text), true, &objects) &&
         pu_array_count(&objects) == 1;
    // The chain of null results carries each failure forward: no object, an item instead of a
    // container, or no dc:title all end with t null. Names are compared with ==, against what
    // pav_didl_get_element_name returns, not as text.
    const auto *o =
        ok ? static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)) : nullptr;
    const pav_didl_object_property *t =
        o != nullptr && o->name == pav_didl_get_element_name("container")
            ? pav_didl_object_property_array_find(o->properties,
                                                  pav_didl_get_element_name("dc:title"), 0)
            : nullptr;
    ok = t != nullptr && t->value != nullptr;
    // The title must be copied before the objects are freed, because t points into them.
    if (ok) title->assign(t->value);
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&result);
    if (!ok)
        pu_log_wv(kTag, "the source container %s on %s cannot be read", object_id,
                  control_url.c_str());
    return ok;
}

// The destination directory of a task: the real path of an existing directory inside a
// shared folder or a record destination.
bool destination_dir(service *s, const char *path, std::string *out) {
    char *r = realpath(path, nullptr);
    if (r == nullptr) return false;
    const std::string real(r);
    // realpath allocates its result when given a null buffer, and the caller has to release it
    // with free.
    free(r);
    if (!pu_file_is_dir(real.c_str())) return false;
    std::vector<std::string> roots;
    // The list comes from a callback that may be unset; without it no path can be accepted.
    if (!s->recdst.destination_roots || !s->recdst.destination_roots(&roots)) return false;
    for (const std::string &root : roots) {
        char *rr = realpath(root.c_str(), nullptr);
        // A root that cannot be resolved, such as one whose directory is gone, is passed over and
        // the others still count.
        if (rr == nullptr) continue;
        const std::string real_root(rr);
        free(rr);
        // A matching prefix is not enough, it must end at a path boundary. With the root
        // /mnt/share, /mnt/share and /mnt/share/tv pass, but /mnt/share2 fails because the
        // character after the prefix is "2". The root "/" is handled apart, as it already ends in
        // the slash the test looks for.
        if (real_root == "/" || real.compare(0, real_root.size(), real_root) == 0) {
            if (real_root == "/" || real.size() == real_root.size() ||
                real[real_root.size()] == '/') {
                *out = real;
                return true;
            }
        }
    }
    return false;
}

// *count is set only on success; the caller compares it with the configured limit.
bool count_tasks(rdb::connection &c, uint32_t *count) {
    if (!c.begin_read()) return false;
    rdb::statement s(c.raw(), "SELECT count(*) FROM task");
    const bool ok = s.next();
    if (ok) *count = s.get_uint32(0);
    c.commit();
    return ok;
}

// Works through the checks from cheap to costly and from general to specific, each with its own
// code, and writes only once all have passed. In order: parameters, task limit, source, source
// container, destination, duplicate, reservation type, insert.
pu_bool task_add(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *udn = p.get("srcUdn");
    const char *src_container = p.get("srcContainerId");
    const char *dst_id = p.get("dstContainerId");
    const char *dst_path = p.get("dstContainerPath");
    const char *sd_first = p.get("sdFirst");
    // The last comparison demands exactly one destination: it is true, and the request refused,
    // when dstContainerId and dstContainerPath are both given or both absent.
    if (udn == nullptr || src_container == nullptr || sd_first == nullptr ||
        p.get("reservationType") == nullptr || (dst_id == nullptr) == (dst_path == nullptr)) {
        return false;
    }
    service *s = service_of(job);
    // Held until the handler returns, across the network browses too, so adds queue behind one
    // another. It also guards the limit: with room for one more task, two requests cannot both
    // count the old number and insert.
    std::lock_guard<std::mutex> serial(g_task_add_mutex);
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    uint32_t count = 0;
    if (!c || !count_tasks(*c, &count)) return false;
    *status = "487";
    if (count >= s->config.max_task_count) return false;
    *status = "480";
    // The handler owns the device it gets here and can read control_url during the browse without
    // holding the sources' mutex.
    std::unique_ptr<pemra::dmsp::ads::source_device> source = s->copy_source(udn);
    if (!source) return false;
    *status = "481";
    std::string title;
    if (!source_container_title(source->control_url, src_container, &title)) return false;
    std::string dst_container, dir;
    // Three kinds of destination follow. A specific container id is resolved to its directory, the
    // any_container id is stored as it stands in both fields, and a path is checked by
    // destination_dir and leaves dst_container empty.
    if (dst_id != nullptr && strcmp(dst_id, pemra::dmsp::ads::reservationexr::any_container) != 0) {
        *status = "482";
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        // Answers 482 when the own server cannot give the object, and 484 below when the object is
        // not a container with a file attribute. The array is freed on each of these paths.
        if (!s->own_cds.browse_metadata(dst_id, &objects)) {
            pav_didl_object_array_free_object(&objects);
            return false;
        }
        *status = "484";
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        const char *file = o != nullptr && o->name == pav_didl_get_element_name("container")
                               ? pav_didl_object_attribute_array_get_value(
                                     o->attributes, pav_didl_attribute_name_pemra_file())
                               : nullptr;
        // Copied before the objects are freed, since file points into them.
        if (file != nullptr) dir = file;
        pav_didl_object_array_free_object(&objects);
        if (file == nullptr) return false;
        dst_container = dst_id;
    } else if (dst_id != nullptr) {
        *status = "484";
        if (!s->recdst.container_dir) return false;
        dst_container = dir = pemra::dmsp::ads::reservationexr::any_container;
    } else {
        *status = "494";
        if (!destination_dir(s, dst_path, &dir)) return false;
    }
    *status = pu_http_status_internal_server_error();
    bool duplicate = false;
    // A duplicate is the same container of the same source, whatever the destination or the
    // reservation type. The answer still holds at the insert as far as other adds go, because the
    // mutex is kept in between.
    if (!c->begin_read()) return false;
    {
        rdb::statement q(c->raw(),
                         "SELECT t.id FROM task t INNER JOIN source s ON t.src_id = s.id WHERE "
                         "s.udn = ? AND t.src_container = ?");
        q.bind(std::string(udn)).bind(std::string(src_container));
        duplicate = q.next();
        if (q.failed()) {
            c->rollback();
            return false;
        }
    }
    c->commit();
    *status = "483";
    if (duplicate) return false;
    uint32_t type = 0, start = 0;
    // Sets *status itself on failure, which is why the leftover "483" from the line above is not
    // what the reply carries.
    if (!read_reservation_type(p, status, &type, &start)) return false;
    *status = pu_http_status_internal_server_error();
    if (!c->begin_write()) return false;
    uint32_t src_id = 0, id = 0;
    bool ok = false;
    {
        // The task refers to its source by row id, so the udn must already have a row in the
        // source table. Without one ok stays false, the transaction is rolled back and the reply
        // is 500.
        rdb::statement q(c->raw(), "SELECT id FROM source WHERE udn = ?");
        q.bind(std::string(udn));
        ok = q.next();
        if (ok) src_id = q.get_uint32(0);
    }
    // The short circuit keeps next_id and the insert from running once an earlier step has failed.
    ok = ok && rdb::next_id(*c, &id);
    if (ok) {
        rdb::statement q(c->raw(),
                         "INSERT INTO task (id, src_id, src_container, dst_container, "
                         "src_container_title, dst_container_path, sd_first, res_type, "
                         "timed_res_start_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(id)
            .bind(src_id)
            .bind(std::string(src_container))
            .bind(dst_container)
            .bind(title)
            .bind(dir)
            .bind(strcasecmp(sd_first, "true") == 0 ? 1u : 0u)
            .bind(type)
            .bind(start);
        ok = q.execute();
    }
    if (!end_write(*c, ok, __LINE__)) return false;
    // Rebuilt from the values just bound, so listeners get the new task without reading it back.
    // Any field added to the insert needs its counterpart here.
    rdb::task row;
    row.id = id;
    row.src_id = src_id;
    row.udn = udn;
    row.src_container = src_container;
    row.dst_container = dst_container;
    row.src_container_title = title;
    row.dst_container_path = dir;
    row.sd_first = strcasecmp(sd_first, "true") == 0 ? 1u : 0u;
    row.res_type = type;
    row.timed_res_start_time = start;
    // Runs after the commit but with g_task_add_mutex still held, so a listener must not wait for
    // another /task/add to finish.
    s->task_listeners.notify(row);
    std::string body = "{";
    ads_json_append_uint(&body, "taskId", id);
    body += "}";
    return json_write_response(job, body);
}

pu_bool task_del(json_request *job, const char **status) {
    return delete_existing(job, status, "taskId", "SELECT id FROM task WHERE id = ?",
                           "DELETE from task WHERE id = ?", "488", false);
}

// Writes each row into the reply while stepping through the result, so the read transaction stays
// open until the last row.
pu_bool task_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c || !c->begin_read()) return false;
    std::string body = "{";
    open_list(&body, "tasks");
    bool ok = true;
    {
        rdb::statement s(c->raw(), kTaskSelect);
        while (s.next()) {
            body += "{";
            ads_json_append_uint(&body, "taskId", s.get_uint32(0));
            body += ",";
            ads_json_append_string(&body, "srcUdn", s.get_text(1));
            body += ",";
            ads_json_append_string(&body, "srcFriendlyName", s.get_text(2));
            body += ",";
            ads_json_append_string(&body, "srcType", s.get_text(3));
            body += ",";
            ads_json_append_string(&body, "srcContainerId", s.get_text(4));
            body += ",";
            ads_json_append_string(&body, "dstContainerId", s.get_text(5));
            body += ",";
            ads_json_append_string(&body, "srcContainerTitle", s.get_text(6));
            body += ",";
            ads_json_append_string(&body, "dstContainerPath", s.get_text(7));
            body += ",";
            ads_json_append_bool(&body, "sdFirst", s.get_uint32(8) != 0);
            body += ",";
            // res_type 2 is the timed kind that read_reservation_type sets; any other value is
            // shown as asap. The start time is given only for timed tasks, since an earlier one
            // may still stand in the row of an asap task.
            const bool timed = s.get_uint32(9) == 2;
            ads_json_append_string(&body, "reservationType", timed ? "timed" : "asap");
            if (timed) {
                body += ",";
                ads_json_append_uint(&body, "timedReservationStartTime", s.get_uint32(10));
            }
            body += ",";
            ads_json_append_uint(&body, "firstSyncStartTime", s.get_uint32(11));
            body += "}\n,";
        }
        // The loop also ends on an error, and this check stops a partly filled list from being
        // sent as a complete one.
        ok = !s.failed();
    }
    c->commit();
    if (!ok) return false;
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

// Both changes are optional: only the parameters present are written, and a request with just the
// taskId commits an empty transaction and succeeds.
pu_bool task_mod(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t id = 0;
    if (!parse_u32(p.get("taskId"), &id)) return false;
    const char *sd_first = p.get("sdFirst");
    // Tested before read_reservation_type, which may not be called without the parameter.
    const bool typed = p.get("reservationType") != nullptr;
    uint32_t type = 0, start = 0;
    if (typed && !read_reservation_type(p, status, &type, &start)) return false;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c || !c->begin_write()) return false;
    bool found = false;
    if (!exists_in_write(*c, "SELECT id FROM task WHERE id = ?", id, &found)) return false;
    if (!found) {
        *status = "488";
        return false;
    }
    // Pairs an UPDATE with its new value; every statement takes the value first and the task's id
    // second. The pointers may be kept because they refer to string literals.
    std::vector<std::pair<const char *, uint32_t>> updates;
    if (sd_first != nullptr) {
        updates.emplace_back("UPDATE task SET sd_first = ? WHERE id = ?",
                             strcasecmp(sd_first, "true") == 0 ? 1u : 0u);
    }
    if (typed) updates.emplace_back("UPDATE task SET res_type = ? WHERE id = ?", type);
    // Switching to asap leaves timed_res_start_time as it was; switching to timed always writes
    // it, as read_reservation_type requires a start time then.
    if (typed && type == 2) {
        updates.emplace_back("UPDATE task SET timed_res_start_time = ? WHERE id = ?", start);
    }
    // All updates share the transaction opened above, so a failure in the second also undoes the
    // first.
    for (const auto &u : updates) {
        rdb::statement s(c->raw(), u.first);
        s.bind(u.second).bind(id);
        if (!s.execute()) {
            ADS_STEP_FAILED();
            c->rollback();
            return false;
        }
    }
    if (!c->commit()) return false;
    return json_write_response(job, "");
}

// ---- sources and destinations

// Attempts of a browse whose container keeps changing, and the pause between two.
constexpr uint32_t kBrowseAttempts = 100;
constexpr auto kBrowseRetryWait = std::chrono::milliseconds(100);

// False once stop has begun: a long browse then ends instead of holding stop up.
bool still_open(json_request *job) {
    // state->open is shared with the thread that stops the service, hence the lock. It is released
    // on return, so it is not held during a browse.
    std::lock_guard<std::mutex> guard(job->state->mutex);
    return job->state->open;
}

// A reply with one of the service's statuses and a JSON body, with the origin headers the
// frame writes; the connection closes after it.
bool write_with_status(json_request *job, const char *status, const std::string &body) {
    // Has to be set before the reply is written, so that it applies to this reply.
    pupnp_dvc_context_set_persistent_connection(job->context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    return json_write_status_response(job, status, body);
}

// The failed Browse's codes are kept as text; one that does not parse as a number is reported as
// 0, which keeps the member numeric.
uint32_t number_or_zero(const std::string &text) {
    uint32_t v = 0;
    return parse_u32(text.c_str(), &v) ? v : 0;
}

// The counts come from the Browse reply and are passed on unchanged, so numberReturned is not
// recomputed from the objects listed.
std::string browse_body(const pemra::dmsp::ads::browse_result &r) {
    std::string body = "{\n";
    ads_json_append_uint(&body, "numberReturned", r.number_returned);
    body += ",\n";
    ads_json_append_uint(&body, "totalMatches", r.total_matches);
    body += ",\n";
    ads_json_append_uint(&body, "updateId", r.update_id);
    body += ",\n\"objects\":[";
    for (const pemra::dmsp::ads::browse_object &o : r.objects) {
        body += "\n  {";
        ads_json_append_string(&body, "objectId", o.id);
        body += ",";
        ads_json_append_string(&body, "class", o.upnp_class);
        body += ",";
        // The title goes through the symbol conversion, while the id and class must reach the
        // client exactly as the server gave them.
        ads_json_append_text(&body, "title", o.title);
        body += "},";
    }
    // With objects the body ends in "}," and the comma goes; without any it ends in "[" and stays
    // as it is.
    if (body.back() == ',') body.pop_back();
    body += "\n]\n}";
    return body;
}

std::string browse_error_body(const pemra::dmsp::ads::browse_result &r) {
    std::string body = "{\n";
    ads_json_append_uint(&body, "httpStatus", number_or_zero(r.http_status));
    body += ",\n";
    ads_json_append_uint(&body, "soapErrorCode", number_or_zero(r.error_code));
    body += "\n}";
    return body;
}

// The parameters, the source check and the attempts of a browse path; true with the result
// to reply with.
bool run_browse(json_request *job, const char **status, bool remote,
                pemra::dmsp::ads::browse_result *result) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *udn = remote ? p.get("udn") : nullptr;
    const char *object_id = p.get("objectId");
    const char *flag = p.get("browseFlag");
    if ((remote && udn == nullptr) || object_id == nullptr || flag == nullptr) return false;
    // Both numbers may be left out and then stay 0, but one that is present and malformed is
    // refused with 400.
    uint32_t start = 0, count = 0;
    const char *start_text = p.get("startingIndex");
    const char *count_text = p.get("requestedCount");
    if ((start_text != nullptr && !parse_u32(start_text, &start)) ||
        (count_text != nullptr && !parse_u32(count_text, &count))) {
        return false;
    }
    service *s = service_of(job);
    if (remote) {
        *status = "480";
        bool joined = false;
        {
            // The mutex covers only the lookup. Holding it through the browse would block everyone
            // else who needs the sources for as long as the network takes.
            pu_mutex_guard g(s->sources->mutex());
            joined = s->sources->find(udn) != nullptr;
        }
        if (!joined) {
            pu_log_wv(kTag, "browse of %s: the source %s has not joined", object_id, udn);
            return false;
        }
    }
    *status = pu_http_status_internal_server_error();
    const auto go_on = [job] { return still_open(job); };
    // Repeats only while the container changes under the browse. The loop has no condition of its
    // own; each way out is a return below.
    for (uint32_t attempt = 1;; ++attempt) {
        bool changed = false;
        if (s->browse(udn, object_id, flag, start, count, result, status, &changed, go_on)) {
            return true;
        }
        // Tested before changed, so a stop answers 503 at once instead of starting another attempt
        // or reporting the aborted browse as its own failure.
        if (!still_open(job)) {
            *status = pu_http_status_service_unavailable();
            return false;
        }
        if (!changed) return false;
        // A container that never holds still is shown as the last attempt read it.
        if (attempt == kBrowseAttempts) {
            pu_log_wv(kTag, "the container %s changed during each of %u browses", object_id,
                      kBrowseAttempts);
            return true;
        }
        std::this_thread::sleep_for(kBrowseRetryWait);
    }
}

// Both browse paths answer every failure with the error body under the failure's status.
pu_bool browse_path(json_request *job, const char **status, bool remote) {
    pemra::dmsp::ads::browse_result result;
    if (run_browse(job, status, remote, &result)) {
        return json_write_response(job, browse_body(result));
    }
    if (*status != nullptr) write_with_status(job, *status, browse_error_body(result));
    return false;
}

pu_bool src_browse(json_request *job, const char **status) {
    return browse_path(job, status, true);
}

pu_bool dst_browse(json_request *job, const char **status) {
    return browse_path(job, status, false);
}

pu_bool src_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_internal_server_error();
    service *s = service_of(job);
    std::string body = "{";
    open_list(&body, "sources");
    {
        // Held while the whole list is built, because d points into the sources and would not stay
        // valid if a device left in between.
        pu_mutex_guard g(s->sources->mutex());
        for (const std::string &udn : s->joined_udns) {
            const pemra::dmsp::ads::source_device *d = s->sources->find(udn);
            // A udn in joined_udns with no device behind it is skipped without an error, while a
            // device lacking a friendlyName fails the whole list with 500.
            if (d == nullptr) continue;
            std::string name;
            if (!pemra::dmsp::ads::get_friendly_name(*d, &name)) {
                pu_log_wv(kTag, "the description of the source %s has no friendlyName",
                          udn.c_str());
                return false;
            }
            body += "{";
            ads_json_append_string(&body, "udn", udn);
            body += ",";
            ads_json_append_string(&body, "friendlyName", name);
            body += ",";
            ads_json_append_string(&body, "type", d->type_id);
            if (!d->x_sptvcap.empty()) {
                body += ",";
                ads_json_append_string(&body, "sptvCap", d->x_sptvcap);
            }
            body += ",";
            // The nested list is closed before its source's closing brace. close_list looks only
            // at the last character, so it removes the icon's comma and leaves the outer list
            // alone.
            open_list(&body, "icons");
            for (const pemra::dmsp::ads::source_device::icon &i : d->icons) {
                body += "{";
                ads_json_append_uint(&body, "width", i.width);
                body += ",";
                ads_json_append_uint(&body, "height", i.height);
                body += ",";
                ads_json_append_uint(&body, "depth", i.depth);
                body += ",";
                ads_json_append_string(&body, "mimetype", i.mimetype);
                body += ",";
                ads_json_append_string(&body, "url", i.url);
                body += "}\n,";
            }
            close_list(&body);
            body += "}\n,";
        }
    }
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

pu_bool dst_storage_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    service *s = service_of(job);
    *status = "492";
    // The callback may be unset; that case has its own code, 492, apart from the 500 of a callback
    // that fails.
    if (!s->record_destinations) return false;
    *status = pu_http_status_internal_server_error();
    std::vector<pemra::dmsp::ads::record_destination> destinations;
    if (!s->record_destinations(&destinations)) {
        pu_log_wv(kTag, "the record destinations of the own server cannot be read");
        return false;
    }
    std::string body = "{";
    open_list(&body, "storages");
    for (const pemra::dmsp::ads::record_destination &d : destinations) {
        std::string container;
        // A destination without a container on the own server is left out, as a client would have
        // no containerId to pass to /task/add.
        if (!s->destination_container(d, &container)) continue;
        body += "{";
        ads_json_append_string(&body, "id", d.id);
        body += ",";
        ads_json_append_string(&body, "name", d.name);
        body += ",";
        ads_json_append_string(&body, "containerId", container);
        body += "}\n,";
    }
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

// ---- items

constexpr uint32_t kDefaultItemCount = 10000;

pu_bool item_list(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    rdb::item_list_query query;
    const char *task_ids = p.get("taskIds");
    // Two limits apply: split_ids stops at ADS_HTTP_MAX_LIST_IDS, and the query takes at most
    // max_item_list_tasks. Without taskIds the list stays empty and names no task.
    if (task_ids != nullptr && (!split_ids(task_ids, &query.task_ids) ||
                                query.task_ids.size() > rdb::max_item_list_tasks)) {
        return false;
    }
    const char *filter = p.get("filter");
    // Each filter word becomes a range of states, both ends included: all is 0 to 8, unfinished is
    // 1 alone, finished is 4 to 8. The last range matches what item_del removes.
    if (filter == nullptr || strcasecmp(filter, "all") == 0) {
        query.lowest_state = 0;
        query.highest_state = 8;
    } else if (strcasecmp(filter, "unfinished") == 0) {
        query.lowest_state = query.highest_state = 1;
    } else if (strcasecmp(filter, "finished") == 0) {
        query.lowest_state = 4;
        query.highest_state = 8;
    } else {
        *status = "489";
        return false;
    }
    uint32_t offset = 0, count = 0;
    // Unlike in run_browse, paging values that do not parse are not refused: the offset keeps its
    // default and the count falls back to the limit.
    if (parse_u32(p.get("startingIndex"), &offset)) query.offset = offset;
    // A count of 20 gives 20, a count of 0 gives 10000, and 50000 is cut to 10000 by the next
    // statement.
    query.limit =
        parse_u32(p.get("requestedCount"), &count) && count != 0 ? count : kDefaultItemCount;
    if (query.limit > kDefaultItemCount) query.limit = kDefaultItemCount;
    query.desc = true;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c || !c->begin_read()) return false;
    std::vector<rdb::reservation> items;
    const bool ok = rdb::list_reservations(*c, query, &items);
    c->commit();
    if (!ok) return false;
    std::string body = "{";
    open_list(&body, "items");
    for (const rdb::reservation &r : items) {
        body += "{";
        ads_json_append_uint(&body, "itemId", r.id);
        body += ",";
        ads_json_append_uint(&body, "taskId", r.task_id);
        body += ",";
        ads_json_append_uint(&body, "state", r.state);
        body += ",";
        ads_json_append_string(&body, "objectId", r.object_id);
        body += ",";
        ads_json_append_text(&body, "title", r.title);
        body += ",";
        ads_json_append_uint(&body, "date", r.dc_date);
        body += ",";
        ads_json_append_uint(&body, "reservationStartTime", r.res_start_time);
        body += ",";
        ads_json_append_uint(&body, "reservationEndTime", r.res_end_time);
        body += ",";
        ads_json_append_uint(&body, "errorCode", r.error_code);
        body += ",";
        ads_json_append_uint(&body, "retryCount", r.n_retry);
        body += ",";
        ads_json_append_uint(&body, "lastStateChangedTime", r.last_state_changed_time);
        // The next start time is written for state 1 only, so clients must treat the member as
        // optional.
        if (r.state == 1) {
            body += ",";
            ads_json_append_uint(&body, "nextReservationStartTime", r.next_res_start_time);
        }
        body += ",";
        ads_json_append_uint(&body, "syncStartTimeInRegistration",
                             r.sync_start_time_in_registration);
        body += "}\n,";
    }
    close_list(&body);
    body += "}";
    return json_write_response(job, body);
}

// Removes only reservations in states 4 to 8, so those in lower states stay. With a taskId just
// that task's are removed, without one those of all tasks.
pu_bool item_del(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    const char *task_text = p.get("taskId");
    uint32_t task_id = 0;
    *status = pu_http_status_internal_server_error();
    auto c = connect(job);
    if (!c) return false;
    if (task_text != nullptr) {
        bool found = false;
        // A taskId that does not parse skips the lookup and leaves found false, so it answers 488
        // like an unknown task. Only a failed query returns here, with 500.
        if (parse_u32(task_text, &task_id) && !task_exists(*c, task_id, &found)) return false;
        if (!found) {
            *status = "488";
            return false;
        }
    }
    if (task_text != nullptr) {
        // The && sends the reply only once the deletion is committed; otherwise the handler fails
        // with the 500 set above.
        return run_write(*c, {{"DELETE FROM reservation WHERE state >= 4 AND state <= 8 AND "
                               "task_id = ?",
                               {task_id},
                               {}}}) &&
               json_write_response(job, "");
    }
    return run_write(*c, {{"DELETE FROM reservation WHERE state >= 4 AND state <= 8", {}, {}}}) &&
           json_write_response(job, "");
}

// Sets one or more reservations to state 4 or 8; any other target answers 477. The change goes
// through the reservation manager and not straight to the table.
pu_bool item_state_mod(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *ids = p.get("itemId");
    // itemId takes precedence over itemIds, and either may hold a single id or a comma-separated
    // list.
    if (ids == nullptr) ids = p.get("itemIds");
    int32_t state = 0, error_code = 507;
    if (ids == nullptr || !parse_i32(p.get("state"), &state)) return false;
    const char *error_text = p.get("errorCode");
    if (error_text != nullptr && !parse_i32(error_text, &error_code)) return false;
    // State 4 carries no error, so an errorCode in the request is overridden with 0. State 8 keeps
    // the given code, or 507 when there was none.
    if (state == 4) {
        error_code = 0;
    } else if (state != 8) {
        pu_log_ev(kTag, "state invalid: state[%u]", static_cast<unsigned>(state));
        *status = "477";
        return false;
    }
    *status = pu_http_status_internal_server_error();
    std::vector<uint32_t> list;
    if (!split_ids(ids, &list)) return false;
    auto c = connect(job);
    if (!c) return false;
    service *s = service_of(job);
    // Works through the ids one at a time without a common transaction. For "5,6,7" with no item
    // 6, item 5 has already been changed when the reply becomes 478, and 7 is not reached.
    for (uint32_t id : list) {
        rdb::reservation r;
        bool found = false;
        if (c->begin_read()) {
            found = rdb::find_reservation(*c, id, &r);
            // The read transaction ends before the reservation manager is called, so this
            // connection holds none open while the manager makes its change.
            c->commit();
        }
        if (!found) {
            pu_log_ev(kTag, "item not found: item_id[%u]", id);
            *status = "478";
            return false;
        }
        // Items in any state other than 1 or 2 are passed over without an error, so repeating a
        // request that already succeeded succeeds again.
        if (r.state != 1 && r.state != 2) continue;
        if (!ads_reservationmgr_change_item_state(s->reservations.get(), id,
                                                  static_cast<uint32_t>(state),
                                                  static_cast<uint32_t>(error_code))) {
            ADS_STEP_FAILED();
            return false;
        }
    }
    return json_write_response(job, "");
}

// ---- settings

bool read_setting(json_request *job, const char *key, std::string *out) {
    auto c = connect(job);
    if (!c || !c->begin_read()) return false;
    pu_bool exists = false;
    char *value = nullptr;
    bool ok = kvtable_exists(c->system_info(), c->raw(), 0, key, &exists) && exists &&
              kvtable_get_string(c->system_info(), c->raw(), 0, key, &value);
    c->commit();
    // Copied before value is released below. A null value under an existing key becomes an empty
    // text.
    if (ok) out->assign(value != nullptr ? value : "");
    pu_alloc_free(value);
    return ok;
}

bool write_setting(json_request *job, const char *key, const std::string &value) {
    auto c = connect(job);
    if (!c || !c->begin_write()) return false;
    // The setting is written while the arguments are evaluated, so end_write already receives its
    // outcome and commits or rolls back accordingly.
    return end_write(*c, kvtable_set_string(c->system_info(), c->raw(), 0, key, value.c_str()),
                     __LINE__);
}

// Accepts decimal digits only, without sign or spaces. The limit of 20 characters is the length of
// the largest value, 18446744073709551615, and leading zeros count towards it.
bool parse_u64(const char *text, uint64_t *out) {
    if (text == nullptr || *text == '\0' || strlen(text) > 20) return false;
    uint64_t v = 0;
    for (const char *q = text; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') return false;
        const uint64_t d = static_cast<uint64_t>(*q - '0');
        // Tests before multiplying, so v never wraps. At v = 1844674407370955161 the digit 5
        // passes, since (UINT64_MAX - 5) / 10 is that same number, while for 6 the quotient is one
        // less and the text is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

pu_bool space_get(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_internal_server_error();
    std::string text;
    uint64_t size = 0;
    // The stored text is parsed again before it goes out, so a row that is not a number answers
    // 500 instead of ending up in the JSON.
    if (!read_setting(job, "min_free_space", &text) || !parse_u64(text.c_str(), &size)) {
        return false;
    }
    std::string body = "{";
    ads_json_append_uint(&body, "size", size);
    body += "}";
    return json_write_response(job, body);
}

// A failed write is the server's fault: it answers 500.
pu_bool space_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *text = p.get("size");
    if (text == nullptr) return false;
    uint64_t size = 0;
    *status = "491";
    if (!parse_u64(text, &size)) return false;
    *status = pu_http_status_internal_server_error();
    // Stored from the parsed number and not from the request's text, so "007" becomes "7" and
    // space_get can read it back.
    if (!write_setting(job, "min_free_space", std::to_string(size))) return false;
    return json_write_response(job, "");
}

pu_bool move_get(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_internal_server_error();
    std::string text;
    if (!read_setting(job, "allow_move", &text)) return false;
    std::string body = "{";
    // Only the exact text "1", which move_set stores for true, counts as allowed; anything else
    // reads as false.
    ads_json_append_bool(&body, "allowMove", text == "1");
    body += "}";
    return json_write_response(job, body);
}

pu_bool move_set(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *text = p.get("allowMove");
    if (text == nullptr) return false;
    // Stays false for the text "false"; a text that is neither word answers 490 and leaves the
    // stored setting alone.
    bool allow = false;
    if (strcasecmp(text, "true") == 0) {
        allow = true;
    } else if (strcasecmp(text, "false") != 0) {
        *status = "490";
        return false;
    }
    *status = pu_http_status_internal_server_error();
    if (!write_setting(job, "allow_move", allow ? "1" : "0")) return false;
    return json_write_response(job, "");
}

}  // namespace

// The name is written as it stands, so it must need no escaping; only the value goes through
// json_write_string. The caller adds the commas between members.
void ads_json_append_string(std::string *out, const char *name, std::string_view value) {
    *out += "\"";
    *out += name;
    *out += "\":";
    size_t characters = 0;
    // Well-formed text, the usual case, is written directly and needs no copy.
    if (pu_utf8_get_length(value.data(), value.size(), &characters)) {
        json_write_string(out, value);
        return;
    }
    // A stored name or value may hold bytes that are not UTF-8 (a request's own bytes, a row of
    // an older file): each ill-formed byte goes out as U+FFFD, so the reply stays JSON.
    std::string text;
    text.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size();) {
        size_t n = 0;
        // Copies whole characters and steps over a bad byte one at a time, so reading picks up
        // again at the next valid character. The bytes 41 FF 42 become "A", U+FFFD, "B".
        if (pu_utf8_get_char_length(value.data() + i, value.size() - i, &n)) {
            text.append(value.data() + i, n);
            i += n;
        } else {
            text += "\xef\xbf\xbd";
            ++i;
        }
    }
    json_write_string(out, text);
}

// For values stored as ARIB symbols, such as titles and condition values. When the conversion
// fails, the stored bytes are written instead, so the member is still present.
void ads_json_append_text(std::string *out, const char *name, std::string_view value) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    // The copy gives the converter a NUL-terminated text, which a string_view does not promise.
    const std::string copy(value);
    if (dmspu_arib_symbols_to_text(copy.c_str(), copy.size(), &buffer)) {
        // The view points into buffer, so the member must be written before the buffer is freed at
        // the end.
        ads_json_append_string(
            out, name, std::string_view(reinterpret_cast<const char *>(buffer.data), buffer.used));
    } else {
        ads_json_append_string(out, name, value);
    }
    pu_array_free(&buffer);
}

// Takes 64 bits, so the free space setting fits as well as the 32-bit ids and times. The value is
// written as a bare number, without quotes.
void ads_json_append_uint(std::string *out, const char *name, uint64_t value) {
    *out += "\"";
    *out += name;
    *out += "\":";
    *out += std::to_string(value);
}

void ads_json_append_bool(std::string *out, const char *name, bool value) {
    *out += "\"";
    *out += name;
    *out += value ? "\":true" : "\":false";
}

// In each entry the third field is 1 for a path that changes something and 0 for one that only
// reads. A new handler has to follow the same pattern and is reachable only once it is listed
// here.
const json_path ads_http_paths[] = {
    {"/filter/add", 0, 1, filter_add},
    {"/filter/del", 0, 1, filter_del},
    {"/filter/list", 0, 0, filter_list},
    {"/filter/link", 0, 1, filter_link},
    {"/filter/unlink", 0, 1, filter_unlink},
    {"/filter/name/mod", 0, 1, filter_name_mod},
    {"/filter/comb/mod", 0, 1, filter_comb_mod},
    {"/cond/add", 0, 1, cond_add},
    {"/cond/del", 0, 1, cond_del},
    {"/cond/list", 0, 0, cond_list},
    {"/cond/mod", 0, 1, cond_mod},
    {"/task/add", 0, 1, task_add},
    {"/task/del", 0, 1, task_del},
    {"/task/list", 0, 0, task_list},
    {"/task/mod", 0, 1, task_mod},
    {"/src/list", 0, 0, src_list},
    {"/src/browse", 0, 0, src_browse},
    {"/dst/storage/list", 0, 0, dst_storage_list},
    {"/dst/browse", 0, 0, dst_browse},
    {"/item/list", 0, 0, item_list},
    {"/item/del", 0, 1, item_del},
    {"/item/state/mod", 0, 1, item_state_mod},
    {"/settings/space/get", 0, 0, space_get},
    {"/settings/space/set", 0, 1, space_set},
    {"/settings/move/get", 0, 0, move_get},
    {"/settings/move/set", 0, 1, move_set},
};
// Computed from the table, so adding or removing an entry needs no change here.
const uint32_t ads_http_path_count = sizeof(ads_http_paths) / sizeof(ads_http_paths[0]);
