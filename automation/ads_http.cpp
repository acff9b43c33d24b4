// The automatic downloader's JSON paths. Each handler sets its failure status before each step
// that can fail, so the status in force when a step fails is the reply's. Replies are built as
// text without spaces; lists open with "[" and a newline, and every element is followed by a
// newline-free "," except the last.
#include "automation/ads_http.h"

#include <string.h>
#include <strings.h>

#include <map>
#include <memory>
#include <vector>

#include "automation/ads_filter.h"
#include "automation/ads_rdb.h"
#include "automation/ads_service.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "util/http/pu_http.h"
#include "util/http/pu_uri.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

using pemra::dmsp::ads::service;
namespace rdb = pemra::dmsp::ads::rdb;

namespace {

constexpr const char *kTag = "ads";

#define ADS_STEP_FAILED() pu_log_wv(kTag, "%s:%u", "ads.cc", static_cast<unsigned>(__LINE__))

// The highest property and comparison codes a condition may carry.
constexpr int32_t kMaxCondName = 11;
constexpr int32_t kMaxCondOp = 12;

service *service_of(json_request *job) {
    return json_accessor<service>(job);
}

// Parameters that one request may carry.
constexpr uint32_t kMaxParams = 256;

class params {
public:
    params() { pu_str_array_init(&list_); }
    ~params() { pu_str_array_free(&list_); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    // An empty text is no parameters at all: the list paths take none.
    bool read(json_request *job, const char **status) {
        const pupnp_dvc_service_http_request *r = job->request;
        const char *query = pu_uri_get_query(r->uri);
        const bool has_query = query != nullptr && *query != '\0';
        if (!has_query && (r->body == nullptr || r->body_length == 0)) return true;
        if (!json_read_params(job->request, &list_, status)) return false;
        const uint32_t n = pu_param_length(&list_);
        bool ok = n <= kMaxParams;
        for (uint32_t i = 0; ok && i < n; ++i) {
            const char *v = pu_param_get_value(&list_, static_cast<int32_t>(i));
            ok = v == nullptr || strlen(v) <= ADS_HTTP_MAX_VALUE_BYTES;
        }
        if (!ok) {
            pu_log_wv(kTag, "the parameters of %s are too many or too long",
                      pu_uri_get_path(r->uri) != nullptr ? pu_uri_get_path(r->uri) : "?");
            *status = pu_http_status_bad_request();
        }
        return ok;
    }
    const char *get(const char *name) const { return pu_param_get_value_by_name(&list_, name); }

private:
    pu_param list_;
};

bool parse_u32(const char *text, uint32_t *out) {
    return pemra::dmsp::ads::parse_uint32(text, out);
}

bool parse_i32(const char *text, int32_t *out) {
    if (text == nullptr) return false;
    const bool negative = *text == '-';
    uint32_t v = 0;
    if (!parse_u32(negative ? text + 1 : text, &v)) return false;
    if (negative ? v > 2147483648u : v > 2147483647u) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

bool split_ids(const char *text, std::vector<uint32_t> *out) {
    std::string_view rest(text);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string part(rest.substr(0, comma));
        uint32_t id = 0;
        if (!parse_u32(part.c_str(), &id) || out->size() >= ADS_HTTP_MAX_LIST_IDS) return false;
        out->push_back(id);
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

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
    const bool ok = !s.failed();
    c.commit();
    return ok;
}

bool task_exists(rdb::connection &c, uint32_t id, bool *found) {
    return row_exists(c, "SELECT id FROM task WHERE id = ?", id, found);
}

bool filter_exists(rdb::connection &c, uint32_t id, bool *found) {
    return row_exists(c, "SELECT id FROM filter WHERE id = ?", id, found);
}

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
    const char *sql;
    std::vector<uint32_t> ids;
    std::vector<std::string> texts;  // bound first
};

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

void notify(json_request *job) {
    service_of(job)->filter_listeners.notify(0);
}

void open_list(std::string *out, const char *name) {
    *out += "\"";
    *out += name;
    *out += "\":[\n";
}

void close_list(std::string *out) {
    if (!out->empty() && out->back() == ',') out->pop_back();
    *out += "]";
}

void append_numbers(std::string *out, const char *name, const std::vector<uint32_t> &ids) {
    open_list(out, name);
    for (uint32_t id : ids) *out += std::to_string(id) + ",";
    close_list(out);
}

// ---- filters

pu_bool filter_add(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    const char *name = p.get("filterName");
    const char *comb_text = p.get("combCond");
    if (name == nullptr || comb_text == nullptr) return false;
    std::vector<uint32_t> task_ids;
    const char *task_text = p.get("taskIds");
    auto c = connect(job);
    *status = pu_http_status_internal_server_error();
    if (!c) return false;
    if (task_text != nullptr) {
        *status = "488";
        if (!split_ids(task_text, &task_ids)) return false;
        for (uint32_t id : task_ids) {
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
    bool ok = rdb::next_id(*c, &id);
    if (ok) {
        rdb::statement s(c->raw(), "INSERT INTO filter (id, name, comb) VALUES (?, ?, ?)");
        s.bind(id).bind(std::string(name)).bind(comb);
        ok = s.execute();
    }
    for (size_t i = 0; ok && i < task_ids.size(); ++i) {
        rdb::statement s(c->raw(), "INSERT INTO task_filter (task_id, filter_id) VALUES (?, ?)");
        s.bind(task_ids[i]).bind(id);
        ok = s.execute();
    }
    if (!ok) {
        ADS_STEP_FAILED();
        c->rollback();
        return false;
    }
    if (!c->commit()) return false;
    notify(job);
    std::string body = "{";
    ads_json_append_uint(&body, "filterId", id);
    body += "}";
    return json_write_response(job, body);
}

pu_bool filter_del(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t id = 0;
    if (!parse_u32(p.get("filterId"), &id)) return false;
    auto c = connect(job);
    *status = pu_http_status_internal_server_error();
    if (!c || !c->begin_write()) return false;
    bool found = false;
    {
        rdb::statement s(c->raw(), "SELECT id FROM filter WHERE id = ?");
        s.bind(id);
        found = s.next();
        if (s.failed()) {
            c->rollback();
            return false;
        }
    }
    if (!found) {
        c->rollback();
        *status = "479";
        return false;
    }
    bool ok = false;
    {
        rdb::statement s(c->raw(), "DELETE from filter WHERE id = ?");
        s.bind(id);
        ok = s.execute();
    }
    if (!ok) {
        c->rollback();
        return false;
    }
    if (!c->commit()) return false;
    notify(job);
    return json_write_response(job, "");
}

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
        ads_json_append_string(&body, "combCond", f.second.comb == 1 ? "AND" : "OR");
        body += ",";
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
    if (!existing_filter(job, p, status, &c, &id)) return false;
    *status = "499";
    uint32_t comb = 0;
    if (!comb_of(comb_text, &comb)) return false;
    *status = pu_http_status_internal_server_error();
    if (!run_write(*c, {{"UPDATE filter SET comb = ? WHERE id = ?", {comb, id}, {}}})) return false;
    notify(job);
    return json_write_response(job, "");
}

// ---- conditions

struct cond_params {
    int32_t name = 0, op = 0;
    std::string value, value2;
};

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
    if (out->name < 1 || out->name > kMaxCondName || out->op < 0 || out->op > kMaxCondOp) {
        pu_log_wv(kTag, "a condition with name %d and op %d is refused", out->name, out->op);
        return false;
    }
    return to_symbols(value, &out->value) &&
           (value2 == nullptr || to_symbols(value2, &out->value2));
}

pu_bool cond_add(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t filter_id = 0;
    cond_params cp;
    if (!parse_u32(p.get("filterId"), &filter_id) || !read_cond(p, &cp)) return false;
    std::unique_ptr<rdb::connection> c;
    uint32_t id_check = 0;
    if (!existing_filter(job, p, status, &c, &id_check)) return false;
    *status = pu_http_status_internal_server_error();
    if (!c->begin_write()) return false;
    uint32_t id = 0;
    bool ok = rdb::next_id(*c, &id);
    if (ok) {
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
    if (!ok) {
        ADS_STEP_FAILED();
        c->rollback();
        return false;
    }
    if (!c->commit()) return false;
    notify(job);
    std::string body = "{";
    ads_json_append_uint(&body, "condId", id);
    body += "}";
    return json_write_response(job, body);
}

pu_bool cond_del(json_request *job, const char **status) {
    params p;
    if (!p.read(job, status)) return false;
    *status = pu_http_status_bad_request();
    uint32_t id = 0;
    if (!parse_u32(p.get("condId"), &id)) return false;
    auto c = connect(job);
    *status = pu_http_status_internal_server_error();
    if (!c || !c->begin_write()) return false;
    bool found = false;
    {
        rdb::statement s(c->raw(), "SELECT id FROM cond WHERE id = ?");
        s.bind(id);
        found = s.next();
        if (s.failed()) {
            c->rollback();
            return false;
        }
    }
    if (!found) {
        c->rollback();
        *status = "495";
        return false;
    }
    bool ok = false;
    {
        rdb::statement s(c->raw(), "DELETE from filter_cond WHERE cond_id = ?");
        s.bind(id);
        ok = s.execute();
    }
    if (!ok) {
        c->rollback();
        return false;
    }
    if (!c->commit()) return false;
    notify(job);
    return json_write_response(job, "");
}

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
        ads_json_append_text(&body, "value", e.second.value);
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

}  // namespace

void ads_json_append_string(std::string *out, const char *name, std::string_view value) {
    *out += "\"";
    *out += name;
    *out += "\":";
    json_write_string(out, value);
}

void ads_json_append_text(std::string *out, const char *name, std::string_view value) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const std::string copy(value);
    if (dmspu_arib_symbols_to_text(copy.c_str(), copy.size(), &buffer)) {
        ads_json_append_string(
            out, name, std::string_view(reinterpret_cast<const char *>(buffer.data), buffer.used));
    } else {
        ads_json_append_string(out, name, value);
    }
    pu_array_free(&buffer);
}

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
};
const uint32_t ads_http_path_count = sizeof(ads_http_paths) / sizeof(ads_http_paths[0]);
