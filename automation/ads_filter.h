// The automatic downloader's filters: named sets of conditions (AND or OR) on an item's
// DIDL-Lite metadata, applied per task. The store holds the four tables in memory, answers
// whether an item is a download target, and reloads itself whenever a filter, condition or
// link changes (the filter-change listener list). A reload builds new maps and puts them in
// place only when every table was read, so a failed reload keeps the filters in force.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "automation/ads_sourcetype.h"
#include "av/pav_didl_object.h"
#include "util/pu_mutex.h"

namespace pemra::dmsp::ads {

// The filter-change listener list: function -> user value, called in key order with 0 until
// one returns 0. It stays locked while its listeners run.
class filter_listener_list {
public:
    typedef int (*listener)(int value, void *user);
    filter_listener_list();
    ~filter_listener_list();
    filter_listener_list(const filter_listener_list &) = delete;
    filter_listener_list &operator=(const filter_listener_list &) = delete;
    void add(listener l, void *user);  // replaces the user value of a listener already there
    void remove(listener l);
    void notify(int value);

private:
    std::map<listener, void *> listeners_;
    pu_mutex mutex_;
};

// Value types of conditions, from their name codes.
enum cond_value_type : uint32_t {
    cond_value_unknown = 0,
    cond_value_number = 1,
    cond_value_text = 2
};
cond_value_type cond_value_type_of(uint32_t name);

struct filter_entry {
    std::string name;
    uint32_t comb = 0;  // 1 AND, 2 OR
};

struct cond_entry {
    uint32_t name = 0, op = 0;
    cond_value_type vtype = cond_value_unknown;
    std::string value, value2;
};

struct filter_maps {
    std::map<uint32_t, filter_entry> filters;
    std::map<uint32_t, cond_entry> conds;
    std::map<uint32_t, std::vector<uint32_t>> filter_conds;
    std::map<uint32_t, std::vector<uint32_t>> task_filters;
};

class filter {
public:
    virtual ~filter();
    virtual bool load() { return true; }
    virtual void unload() {}
    // Whether the item (object and its chosen res) of the task is a download target; type is
    // the source's type, for the copy count (may be NULL).
    bool is_target(uint32_t task_id, const pav_didl_object *object,
                   const pav_didl_object_property *res, const isourcetype *type);

protected:
    filter();
    filter_maps maps_;
    pu_mutex mutex_;
};

class filter_rdb : public filter {
public:
    filter_rdb(rdb::database &db, filter_listener_list &listeners);
    bool load() override;
    void unload() override;
    // The listener: reloads the maps, forgets the items that ended for good and makes every task
    // synchronise again. Always 1.
    static int on_update(int value, void *store);

private:
    bool read_maps(filter_maps *out);
    rdb::database &db_;
    filter_listener_list &listeners_;
};

// Evaluates one condition against the item (exposed for the tests and the fuzzer).
bool eval_cond(const cond_entry &c, const pav_didl_object *object,
               const pav_didl_object_property *res, const isourcetype *type);

// The leading decimal digits of a condition value; 0 without any, 4294967295 when they do not
// fit 32 bits.
uint32_t cond_number(const std::string &text);

// The strings a text condition tests: 1 dc:title, 2 dc:description then upnp:longDescription,
// 3 upnp:channelName. False for other names.
bool didl_collect_values(const pav_didl_object *object, uint32_t name,
                         std::vector<std::string> *out);
// The broadcast kind bits; false when arib:objectType / iptvf:objectType cannot be read.
bool didl_get_broadcast_kind(const pav_didl_object *object, uint32_t *out);
// The local broken-down time of the first value of the property; false when absent or unreadable.
bool didl_get_local_date(const pav_didl_object *object, const char *property, struct tm *out);
// Registers the "iptvf" prefix and "iptvf:objectType" with the DIDL-Lite vocabulary.
void didl_register_filter_names();

namespace rdb {
bool read_conds(connection &c, std::map<uint32_t, cond_entry> *out, uint32_t filter_id);
bool read_all_filters(connection &c, std::map<uint32_t, filter_entry> *out);
bool read_all_filter_conds(connection &c, std::map<uint32_t, std::vector<uint32_t>> *out);
bool read_all_task_filters(connection &c, std::map<uint32_t, std::vector<uint32_t>> *out);
}  // namespace rdb

}  // namespace pemra::dmsp::ads
