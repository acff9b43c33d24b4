// A fresh current-back-end content database in an open write transaction for categorizer
// tests, with helpers that create items as producers would and read containers back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/category/pmsd_cds_categorizer.h"
#include "server/category/pmsd_cds_rdb.h"
#include "testing/pu_test_support.h"

namespace pu_categorizer_test {

// Turns a schema script into a started database and runs a gtest fixture on one connection to it.
// SetUp creates the FS-Folder container, add() writes an object below it and hands back the parsed
// form, event() wraps such a form with the same database and connection, and children() browses a
// container into plain child records that titled() and refs() search. Since these share the
// connection c, reads see writes that were not committed, and TearDown rolls them back. The
// opening DIDL-Lite tag here is left open: its users append their object and the end tag.
inline const char *didl_start() {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
}

// Makes the current back end's template from the committed schema and opens it.
inline pcdsrdb *open_database(const std::string &path) {
    std::string script = pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                               "/../../cdsrdb/schema/cdsrdb_4_2.sql");
    sqlite3 *h = nullptr;
    // An empty script stops here: sqlite3_exec would accept it with SQLITE_OK and leave a database
    // without tables.
    if (script.empty() || sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return nullptr;
    // The schema goes into path plus .bak, so cds.db gets cds.db.bak; rc is kept so the handle is
    // closed before the result is judged.
    const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(h);
    if (rc != SQLITE_OK) return nullptr;
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    // A database that does not start is freed here, so callers get a started one or nullptr.
    if (db != nullptr && !pcdsrdb_start(db)) {
        pcdsrdb_free(db);
        return nullptr;
    }
    return db;
}

struct child {
    std::string id, title, ref, cls, child_count;
    std::vector<std::pair<std::string, std::string>> properties;  // name, value
    // Gives the first property of that name, and "" both for a missing one and for an empty one;
    // count() tells these apart.
    std::string value(const std::string &name) const {
        for (const auto &p : properties) {
            if (p.first == name) return p.second;
        }
        return "";
    }
    size_t count(const std::string &name) const {
        size_t n = 0;
        for (const auto &p : properties) n += p.first == name;
        return n;
    }
};

class CategorizerDb : public ::testing::Test {
protected:
    void SetUp() override {
        // Initialised before the first ASSERT, because gtest runs TearDown after a failed SetUp
        // too and the arrays are freed there.
        pu_uchar_array_init(&buf);
        pu_uchar_array_init(&result);
        pu_array_init(&objects, sizeof(pav_didl_object));
        pu_array_init(&event_objects, sizeof(pav_didl_object));
        db = open_database(dir.file("cds.db"));
        ASSERT_NE(db, nullptr);
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        // add() names FS-Folder as parentID, so this container has to exist before a test adds
        // objects.
        ASSERT_TRUE(pmsd_cds_rdb_make_container_didl(&buf, "FS-Folder", "0", true, "Folders",
                                                     "object.container", nullptr));
        ASSERT_TRUE(pcdsrdb_create_object(db, c, static_cast<const char *>(buf.data),
                                          pu_array_bytes(&buf)));
    }
    void TearDown() override {
        if (c != nullptr) {
            pcdsrdb_rollback(db, c);
            pcdsrdb_free_connection(db, c);
        }
        pcdsrdb_free(db);
        pav_didl_object_array_free_object(&objects);
        pav_didl_object_array_free_object(&event_objects);
        pu_array_free(&buf);
        pu_array_free(&result);
    }
    // Creates the object below FS-Folder and returns it parsed, as an event carries it.
    pav_didl_object *add(const std::string &id, const std::string &cls,
                         const std::string &properties = "", const std::string &attributes = "") {
        // Matches the start of the class: object.container.album.musicAlbum makes a container
        // element, object.item.audioItem an item.
        const bool container = cls.rfind("object.container", 0) == 0;
        const std::string element = container ? "container" : "item";
        // The id doubles as title. Nothing is escaped, and attributes needs its own leading space,
        // since it directly follows restricted="1".
        std::string didl = std::string(didl_start()) + "<" + element + " id=\"" + id +
                           "\" parentID=\"FS-Folder\" restricted=\"1\"" + attributes +
                           "><dc:title>" + id + "</dc:title><upnp:class>" + cls + "</upnp:class>" +
                           properties + "</" + element + "></DIDL-Lite>";
        EXPECT_TRUE(pcdsrdb_create_object(db, c, didl.data(), didl.size()))
            << id << " error " << pcdsrdb_get_error(db, c);
        return parsed(didl);
    }
    pav_didl_object *parsed(const std::string &didl) {
        EXPECT_TRUE(pav_didl_parser_packed_parse2(didl.data(), didl.size(), false, &event_objects));
        // Parsing appends to event_objects, so the last element is the new one; it belongs to the
        // fixture, and callers do not free it.
        return static_cast<pav_didl_object *>(
            pu_array_get_pos(&event_objects, pu_array_count(&event_objects) - 1));
    }
    std::vector<child> children(const std::string &container) {
        std::vector<child> out;
        // Emptied and set up again so that a second listing does not start with the first one's
        // objects.
        pav_didl_object_array_free_object(&objects);
        pu_array_init(&objects, sizeof(pav_didl_object));
        // A failed browse gives the same empty vector as a container without children.
        if (!pmsd_cds_rdb_browse_children(db, c, container.c_str(), 0, 0, "*", nullptr, nullptr,
                                          &objects, &result)) {
            return out;
        }
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
            auto attr = [o](const char *n) {
                const char *v = pav_didl_object_attribute_array_get_value(
                    o->attributes, pav_didl_get_attribute_name(n));
                return std::string(v ? v : "");
            };
            // Title and class are elements, not attributes, so they stay empty here and are filled
            // from the properties below.
            child ch{attr("id"), "", attr("refID"), "", attr("childCount"), {}};
            for (uint32_t k = 0; o->properties && k < o->properties->count; ++k) {
                const auto &p = o->properties->properties[k];
                ch.properties.emplace_back(p.name, p.value ? p.value : "");
            }
            ch.title = ch.value("dc:title");
            ch.cls = ch.value("upnp:class");
            out.push_back(ch);
        }
        return out;
    }
    // The child of container titled title, or an empty record.
    child titled(const std::string &container, const std::string &title) {
        for (const auto &ch : children(container)) {
            if (ch.title == title) return ch;
        }
        return child{};
    }
    // Keeps one entry per child, "" where refID is absent, so the size equals the number of
    // children.
    std::vector<std::string> refs(const std::string &container) {
        std::vector<std::string> out;
        for (const auto &ch : children(container)) out.push_back(ch.ref);
        return out;
    }
    bool exists(const std::string &id) {
        pu_bool e = false;
        return pcdsrdb_exists(db, c, id.c_str(), &e) && e;
    }
    pcrawler_fs_cds_context event(int type, pav_didl_object *object = nullptr,
                                  const char *path = nullptr, const char *source = "FS") {
        pcrawler_fs_cds_context e;
        pcrawler_fs_cds_context_init(&e, source, type, object, db, c, path);
        return e;
    }
    // F cannot be deduced and has to be given as the exact function pointer type, since the cast
    // checks nothing.
    template <typename F>
    static F op(pupnp_query_interface qif, const char *name) {
        return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
    }

    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pcdsrdb_connection *c = nullptr;
    pu_uchar_array buf, result;
    pu_array objects, event_objects;
};

}  // namespace pu_categorizer_test
