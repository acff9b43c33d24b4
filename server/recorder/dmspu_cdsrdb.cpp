// Content-database reads of the recorder-facing modules. The newer back end reports a missing
// container as no such object, the older one as no such container; a search treats both as
// an empty result.
#include "server/recorder/dmspu_cdsrdb.h"

#include <string_view>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "dmspu_cdsrdb";

// A connection with a read transaction for the life of the object; rolled back and freed
// at the end.
class reader {
public:
    explicit reader(pcdsrdb *db) : db_(db) {
        c_ = db_ != nullptr ? pcdsrdb_create_connection(db_) : nullptr;
        began_ = c_ != nullptr && pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ);
        if (!began_) pu_log_e(kTag, "Cannot begin a read transaction");
    }
    ~reader() {
        if (began_) pcdsrdb_rollback(db_, c_);
        if (c_ != nullptr) pcdsrdb_free_connection(db_, c_);
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    bool ok() const { return began_; }
    pcdsrdb *db() const { return db_; }
    pcdsrdb_connection *c() const { return c_; }
    uint32_t error() const { return pcdsrdb_get_error(db_, c_); }

private:
    pcdsrdb *db_;
    pcdsrdb_connection *c_ = nullptr;
    bool began_ = false;
};

// The text of a result without the NULs the database appends (the older back end's results
// end in two).
std::string_view text_of(const pu_uchar_array *b) {
    std::string_view text = b->data != nullptr
                                ? std::string_view(static_cast<const char *>(b->data), b->used)
                                : std::string_view();
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

bool parse(const pu_uchar_array *result, pu_array *objects) {
    const std::string_view text = text_of(result);
    return pav_didl_parser_packed_parse2(text.data(), text.size(), true, objects);
}

// The found objects of the last browse or search as DIDL-Lite, parsed into objects.
bool make_and_parse(const reader &r, uint32_t found, pu_array *objects) {
    if (found == 0) return true;
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t returned = 0;
    bool ok = pcdsrdb_make_result(r.db(), r.c(), false, 0, found, &returned, &result) &&
              parse(&result, objects);
    pu_array_free(&result);
    return ok;
}

}  // namespace

pu_bool dmspu_cdsrdb_browse_children(pcdsrdb *db, const char *object_id,
                                     const pu_ip *server_address, pu_array *objects) {
    pav_didl_object_array_truncate_object(objects);
    reader r(db);
    if (!r.ok()) return false;
    uint32_t total = 0, found = 0, update_id = 0;
    if (!pcdsrdb_browse_direct_children(db, r.c(), server_address, nullptr, object_id,
                                        pav_didl_filter_all(), nullptr, 0, 0, nullptr, &total,
                                        &found, &update_id))
        return false;
    return make_and_parse(r, found, objects);
}

pu_bool dmspu_cdsrdb_browse_metadata(pcdsrdb *db, const char *object_id,
                                     const pu_ip *server_address, pav_didl_object **object,
                                     pu_array *objects) {
    pav_didl_object_array_truncate_object(objects);
    reader r(db);
    if (!r.ok()) return false;
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    bool ok = pcdsrdb_browse_metadata(db, r.c(), server_address, nullptr, object_id,
                                      pav_didl_filter_all(), nullptr, &result, nullptr) &&
              parse(&result, objects) && pu_array_count(objects) == 1;
    pu_array_free(&result);
    if (ok && object != nullptr)
        *object = static_cast<pav_didl_object *>(pu_array_get_pos(objects, 0));
    return ok;
}

pu_bool dmspu_cdsrdb_search(pcdsrdb *db, const char *container_id, const char *search_criteria,
                            pu_array *objects) {
    pav_didl_object_array_truncate_object(objects);
    reader r(db);
    if (!r.ok()) return false;
    uint32_t total = 0, found = 0, update_id = 0;
    if (!pcdsrdb_search(db, r.c(), nullptr, nullptr, container_id, search_criteria,
                        pav_didl_filter_all(), nullptr, 0, 0, nullptr, &total, &found,
                        &update_id)) {
        const uint32_t error = r.error();
        return error == PCDSRDB_ERROR_NO_SUCH_OBJECT || error == PCDSRDB_ERROR_NO_SUCH_CONTAINER;
    }
    return make_and_parse(r, found, objects);
}
