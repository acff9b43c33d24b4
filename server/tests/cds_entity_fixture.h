// A started ContentDirectory entity on a fresh current-back-end database, without a stack:
// the service entry carries the parameters, requests are built by hand, and Browse and Search
// results are collected from the callbacks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "server/tests/categorizer_db.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_param.h"

namespace pu_cds_test {

// What Browse or Search handed to the callbacks.
struct collected {
    bool begun = false;
    bool failed = false;
    std::string error;
    std::vector<std::string> chunks;
    bool ended = false;
    cds_result_counts counts{};

    // Static members, so they can be passed as plain function pointers; user carries the collected
    // object to fill.
    static pu_bool begin(const cds_result_status *status, void *user) {
        auto *self = static_cast<collected *>(user);
        self->begun = true;
        self->failed = status->failed;
        // A missing code becomes "", as a std::string cannot be assigned from a null pointer.
        self->error = status->error_code != nullptr ? status->error_code : "";
        return true;
    }
    static pu_bool chunk(const char *text, void *user) {
        static_cast<collected *>(user)->chunks.push_back(text);
        return true;
    }
    static pu_bool end(const cds_result_counts *counts, void *user) {
        auto *self = static_cast<collected *>(user);
        self->ended = true;
        self->counts = *counts;
        return true;
    }
    std::string all() const {
        std::string out;
        for (const auto &c : chunks) out += c;
        return out;
    }
    // Objects per chunk.
    std::vector<size_t> sizes() const {
        std::vector<size_t> out;
        for (const auto &c : chunks) {
            size_t n = 0;
            // Counts opening tags by prefix; closing tags have a slash after the bracket and do
            // not match. A chunk with one container element and two item elements gives 3.
            for (size_t at = c.find("<item"); at != std::string::npos;
                 at = c.find("<item", at + 1)) {
                ++n;
            }
            for (size_t at = c.find("<container"); at != std::string::npos;
                 at = c.find("<container", at + 1)) {
                ++n;
            }
            out.push_back(n);
        }
        return out;
    }
};

// A request from the peer address with header lines.
struct request {
    explicit request(const char *peer, std::vector<std::string> lines = {}) {
        pu_str_array_init(&headers);
        for (const auto &l : lines) pu_str_array_cato(&headers, l.c_str());
        pu_ip_set(&value.local, "127.0.0.1", 8200);
        pu_ip_set(&value.remote, peer, 40000);
        // Points into this object, so the request has to outlive the action that gets value.
        value.headers = &headers;
        value.context = nullptr;
    }
    ~request() { pu_str_array_free(&headers); }
    // A copy's value.headers would still point at the source's array, and both destructors would
    // free the same strings.
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    pu_str_array headers;
    cds_request value;
};

// Taken from a block reserved for documentation, so in contrast to kLocalPeer it is not a loopback
// address.
constexpr const char *kNetworkPeer = "192.0.2.7";
constexpr const char *kLocalPeer = "127.0.0.1";

// Brings the entity up in a fixed order: database, service parameters, init, database hand-over,
// start. Tests then store objects with write() or fill() and read them with browse(), which calls
// the entity's action directly and returns what the callbacks received.
class CdsEntity : public ::testing::Test {
protected:
    void SetUp() override {
        db = pu_categorizer_test::open_database(dir.file("cds.db"));
        ASSERT_NE(db, nullptr);
        // The three members set here share the one database.
        rdb = {db, db, db};
        pupnp_dvcdsc_service_init(&service);
        pu_testing::write_file(dir.file("sort_caps"), sort_caps_file() + "\n");
        // SetUp runs after construction, so an override of params() or sort_caps_file() in a
        // derived fixture takes effect; the parameters are in place before init.
        for (const auto &p : params())
            pu_param_set(&service.params, p.first.c_str(), p.second.c_str());
        instance.service = &service;
        ASSERT_TRUE(pmsd_cds_entity_init(&instance));
        // An ASSERT that fails returns from SetUp, so the flags tell TearDown which steps it has
        // to undo.
        initialised = true;
        // As the media server does: module objects after the registration's init.
        content_directory_service_set_dms_rdb(&rdb);
        ASSERT_TRUE(pmsd_cds_entity_start(&instance));
        started = true;
    }
    void TearDown() override {
        if (started) pmsd_cds_entity_stop(&instance);
        if (initialised) pmsd_cds_entity_free(&instance);
        // rdb is a member of this fixture, so the service must not keep its address beyond the
        // test.
        content_directory_service_set_dms_rdb(nullptr);
        pupnp_dvcdsc_service_free(&service);
        if (db != nullptr) pcdsrdb_free(db);
    }
    virtual std::string sort_caps_file() { return "dc:title,dc:date,upnp:album,upnp:bogusKey"; }
    virtual std::vector<std::pair<std::string, std::string>> params() {
        // Of these paths SetUp writes just the sort_caps file; the others are names in the scratch
        // directory.
        return {{"sync_dir_list_path", dir.file("sync_dirs")},
                {"sync_mime_type_list_path", dir.file("mime_types")},
                {"ignore_pattern_list_path", dir.file("ignore")},
                {"category_ignore_pattern_list_path", dir.file("category_ignore")},
                {"thumbnailer_path", dir.file("thumbnailer")},
                {"usable_sort_caps_path", dir.file("sort_caps")},
                {"created_protocol_info_path", dir.file("created_protocol_info")}};
    }

    // Writes the objects in one transaction (DIDL-Lite bodies without the root).
    void write(const std::vector<std::string> &objects) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        // Each object becomes a DIDL-Lite document of its own; a parent listed before its children
        // exists when they are created.
        for (const auto &o : objects) {
            const std::string didl =
                std::string(pu_categorizer_test::didl_start()) + o + "</DIDL-Lite>";
            ASSERT_TRUE(pcdsrdb_create_object(db, c, didl.data(), didl.size()))
                << o << " error " << pcdsrdb_get_error(db, c);
        }
        // Committed, so the objects are visible beyond this connection, which is freed next.
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
    }
    static std::string container(const std::string &id, const std::string &parent,
                                 const std::string &cls = "object.container") {
        return "<container id=\"" + id + "\" parentID=\"" + parent +
               "\" restricted=\"1\"><dc:title>" + id + "</dc:title><upnp:class>" + cls +
               "</upnp:class></container>";
    }
    // extra goes inside the element after the class, so it takes child elements, not attributes.
    static std::string item(const std::string &id, const std::string &parent,
                            const std::string &extra = "") {
        return "<item id=\"" + id + "\" parentID=\"" + parent + "\" restricted=\"1\"><dc:title>" +
               id + "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>" + extra +
               "</item>";
    }
    // A container with n tracks.
    void fill(const std::string &id, int n) {
        std::vector<std::string> objects = {container(id, "0")};
        for (int i = 0; i < n; ++i) {
            char name[32];
            // fill("A", 3) gives A-0000 to A-0002; the padding makes text order equal number order
            // up to 9999. With four digits the buffer has room for an id of 26 characters.
            snprintf(name, sizeof name, "%s-%04d", id.c_str(), i);
            objects.push_back(item(name, id));
        }
        write(objects);
    }
    collected browse(const char *peer, const std::string &id, const std::string &flag,
                     uint32_t start, uint32_t count, const char *sort = nullptr,
                     const std::string &filter = "*", std::vector<std::string> headers = {}) {
        collected out;
        request r(peer, headers);
        // The callbacks write into the local out, so the returned value holds what arrived before
        // action_browse returned.
        action_browse(&instance, &r.value, id.c_str(), flag.c_str(), filter.c_str(), start, count,
                      sort, collected::begin, collected::chunk, collected::end, &out);
        return out;
    }

    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    dms_rdb rdb{};
    pupnp_dvcdsc_service service;
    pupnp_dvc_service_instance instance{};
    bool initialised = false;
    bool started = false;
};

}  // namespace pu_cds_test
