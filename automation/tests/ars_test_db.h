// A content database stand-in for the remover's tests: a list of rows in the database's order,
// with the operations the remover and its JSON paths call. Removable items are chosen as the
// real back end chooses them: video items whose remove-protect bit is clear, whose id is not
// excluded and whose file matches the pattern by SQLite's own GLOB, so a pattern that is not
// escaped matches here exactly what it would match in the box's database.
#pragma once

#include <sqlite3.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"

namespace ars_test {

struct row {
    std::string id;
    std::string file;
    uint32_t info = 0;
    bool video = true;
};

struct fake_db : pcdsrdb {
    std::mutex mutex;
    std::vector<row> rows;
    int connections = 0;
    bool fail_connect = false;
    bool fail_query = false;
    bool fail_set = false;
    std::vector<uint32_t> offsets;  // of every removable-items query
    // Called before the info numbers are read (outside the lock): tests hold requests here.
    std::function<void()> before_infos;

    fake_db() {
        memset(&ops, 0, sizeof ops);
        ops.create_connection = [](pcdsrdb *db) -> pcdsrdb_connection * {
            auto *f = self(db);
            if (f->fail_connect) return nullptr;
            ++f->connections;
            return new pcdsrdb_connection;
        };
        ops.free_connection = [](pcdsrdb *db, pcdsrdb_connection *c) {
            --self(db)->connections;
            delete c;
        };
        ops.begin_with_flags = [](pcdsrdb *, pcdsrdb_connection *, uint32_t) -> pu_bool {
            return true;
        };
        ops.commit = [](pcdsrdb *, pcdsrdb_connection *) -> pu_bool { return true; };
        ops.rollback = [](pcdsrdb *, pcdsrdb_connection *) -> pu_bool { return true; };
        ops.get_removable_items = [](pcdsrdb *db, pcdsrdb_connection *, const char *pattern,
                                     uint32_t offset, uint32_t limit, pu_str_array *paths,
                                     const pu_str_array *excluded) -> pu_bool {
            auto *f = self(db);
            std::lock_guard<std::mutex> guard(f->mutex);
            f->offsets.push_back(offset);
            if (f->fail_query) return false;
            uint32_t seen = 0;
            for (const row &r : f->rows) {
                if (!r.video || (r.info & 2) != 0) continue;
                if (sqlite3_strglob(pattern, r.file.c_str()) != 0) continue;
                if (excluded != nullptr &&
                    pu_str_array_find(excluded, r.id.c_str()) < pu_array_count(&excluded->list)) {
                    continue;
                }
                if (seen++ < offset) continue;
                if (pu_array_count(&paths->list) >= limit) break;
                if (!pu_str_array_cato(paths, r.file.c_str())) return false;
            }
            return true;
        };
        ops.get_original_infos = [](pcdsrdb *db, pcdsrdb_connection *, pu_str_array *ids,
                                    pu_uint32_array *flags) -> pu_bool {
            auto *f = self(db);
            if (f->before_infos) f->before_infos();
            std::lock_guard<std::mutex> guard(f->mutex);
            std::vector<std::string> wanted;
            for (uint32_t i = 0; i < pu_array_count(&ids->list); ++i)
                wanted.emplace_back(pu_str_array_get_pos(ids, i));
            pu_str_array_truncate(ids);
            // The back end answers in its own order, only for the ids it knows.
            for (const row &r : f->rows) {
                if (std::find(wanted.begin(), wanted.end(), r.id) == wanted.end()) continue;
                if (!pu_str_array_cato(ids, r.id.c_str()) || !pu_array_catn(flags, &r.info, 1))
                    return false;
            }
            return true;
        };
        ops.set_info_flags = [](pcdsrdb *db, pcdsrdb_connection *, const pu_str_array *ids,
                                uint32_t bits, pu_bool set) -> pu_bool {
            auto *f = self(db);
            std::lock_guard<std::mutex> guard(f->mutex);
            if (f->fail_set) return false;
            for (uint32_t i = 0; i < pu_array_count(&ids->list); ++i) {
                row *r = f->find(pu_str_array_get_pos(ids, i));
                if (r == nullptr) return false;
                r->info = set ? (r->info | bits) : (r->info & ~bits);
            }
            return true;
        };
        ops.browse_metadata = [](pcdsrdb *db, pcdsrdb_connection *, const pu_ip *,
                                 const pu_ip_array *, const char *object_id, const char *,
                                 const char *, pu_uchar_array *result, uint32_t *) -> pu_bool {
            auto *f = self(db);
            std::lock_guard<std::mutex> guard(f->mutex);
            row *r = f->find(object_id);
            if (r == nullptr) return false;
            std::string didl =
                "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
                "<item id=\"" +
                r->id + "\" parentID=\"0\" restricted=\"1\"";
            if (!r->file.empty()) didl += " pemra:file=\"" + r->file + "\"";
            didl +=
                "><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class></item>"
                "</DIDL-Lite>";
            return pu_uchar_array_cats0(result, didl.c_str());
        };
    }

    static fake_db *self(pcdsrdb *db) { return static_cast<fake_db *>(db); }
    row *find(const char *id) {
        for (row &r : rows) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }
};

}  // namespace ars_test
