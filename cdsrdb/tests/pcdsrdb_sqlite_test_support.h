// Helpers for the tests of the older content database back end: the "4.0" backup template
// and the installed metadata definitions, a started LMT or STD object on a scratch file,
// DIDL-Lite builders for fixture trees, and transactions that fail the test when they fail.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"
#include "testing/pu_test_support.h"

namespace pcdsrdb_sqlite_testing {

inline std::string schema_script_4_0() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/cdsrdb_4_0.sql";
}

inline std::string definitions_file() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../schema/cdsrdb_metadata_4_0.xml";
}

inline void make_template_4_0(const std::string &path) {
    std::string script = pu_testing::read_file(schema_script_4_0());
    ASSERT_FALSE(script.empty()) << schema_script_4_0();
    pcdsrdb_testing::make_database(path, script);
}

constexpr const char *didl_open =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
constexpr const char *didl_close = "</DIDL-Lite>";

// XML-escapes text for an attribute or element value.
inline std::string esc(const std::string &text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

inline std::string container(const std::string &id, const std::string &parent,
                             const std::string &title, const std::string &more = "") {
    return std::string(didl_open) + "<container id=\"" + esc(id) + "\" parentID=\"" + esc(parent) +
           "\" restricted=\"1\"><dc:title>" + esc(title) +
           "</dc:title><upnp:class>object.container.storageFolder</upnp:class>" + more +
           "</container>" + didl_close;
}

inline std::string item(const std::string &id, const std::string &parent, const std::string &title,
                        const std::string &more = "",
                        const std::string &klass = "object.item.videoItem") {
    return std::string(didl_open) + "<item id=\"" + esc(id) + "\" parentID=\"" + esc(parent) +
           "\" restricted=\"1\"><dc:title>" + esc(title) + "</dc:title><upnp:class>" + klass +
           "</upnp:class>" + more + "</item>" + didl_close;
}

inline std::string res(const std::string &url,
                       const std::string &info = "http-get:*:video/mpeg:*") {
    return "<res protocolInfo=\"" + esc(info) + "\">" + esc(url) + "</res>";
}

// The tree the read tests of both back ends share, in the order of creation: music tracks and
// an audio item below "music" (one with a localized title, one with "%" and "_" in its title),
// videos below "video" (one with a hostile title and an internal res, one SPTV-rated, one whose
// creator has quotes), and an item whose id holds every character XML escapes. A reference "r1"
// to "t1" in "video" comes after them.
inline std::vector<std::string> fixture_tree() {
    const std::string mp3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01";
    const char *music_track = "object.item.audioItem.musicTrack";
    return {
        container("music", "0", "Music"),
        item("t1", "music", "Alpha",
             "<dc:creator>Bee</dc:creator><upnp:genre>Rock</upnp:genre>"
             "<upnp:rating>5</upnp:rating><res protocolInfo=\"" +
                 mp3 + "\" size=\"100\">http://[[IP]]:[[PORT]]/t1.mp3</res>",
             music_track),
        item("t2", "music", "50%_off", "<dc:creator>Cee</dc:creator><upnp:genre>Pop</upnp:genre>",
             "object.item.audioItem"),
        item("t3", "music", "{{loc}}Music", "<upnp:genre>{{A}} 2}}Artist 2</upnp:genre>",
             music_track),
        container("video", "0", "Video"),
        item("v1", "video", "Movie & <Co> \"q\" 'a'",
             res("http://[[IP]]:[[PORT]]/v1.mpg") +
                 res("http://[[IP]]:[[PORT]]/v1.int", "internal:*:video/mpeg:*")),
        item("v2", "video", "Hidden",
             "<pemra:upperTransferableTag>sptv</pemra:upperTransferableTag>"),
        item("v3", "video", "50 off", "<dc:creator>rock'n'roll</dc:creator>"),
        item("a&<>\"'b", "video", "x&y"),
    };
}

// A scratch directory with the template beside the database path and a started object.
class BackEnd : public ::testing::Test {
public:
    void SetUp() override {
        path = dir.file("cds.db");
        make_template_4_0(path + ".bak");
    }
    void TearDown() override {
        for (pcdsrdb_connection *c : connections) pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    void create(bool std_variant = false) {
        db = std_variant ? pcdsrdb_sqlite_create_std(path.c_str(), definitions_file().c_str())
                         : pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
        ASSERT_NE(db, nullptr);
    }
    // Created, started and reset to the root container.
    void ready(bool std_variant = false) {
        create(std_variant);
        ASSERT_TRUE(pcdsrdb_start(db));
        pcdsrdb_connection *c = connection();
        ASSERT_TRUE(pcdsrdb_begin(db, c));
        ASSERT_TRUE(pcdsrdb_reset(db, c));
        ASSERT_TRUE(pcdsrdb_commit(db, c));
    }
    pcdsrdb_connection *connection() {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        EXPECT_NE(c, nullptr);
        connections.push_back(c);
        return c;
    }
    // One write transaction around a content operation; false when it failed (rolled back).
    template <typename F>
    bool write(pcdsrdb_connection *c, F operation) {
        EXPECT_TRUE(pcdsrdb_begin(db, c));
        if (!operation()) {
            EXPECT_TRUE(pcdsrdb_rollback(db, c));
            return false;
        }
        EXPECT_TRUE(pcdsrdb_commit(db, c));
        return true;
    }
    bool create_object(pcdsrdb_connection *c, const std::string &didl) {
        return write(c, [&] { return pcdsrdb_create_object(db, c, didl.data(), didl.size()); });
    }
    std::string tool(const std::string &sql) { return pcdsrdb_testing::sqlite_tool(path, sql); }

    pu_testing::scratch_dir dir;
    std::string path;
    pcdsrdb *db = nullptr;
    std::vector<pcdsrdb_connection *> connections;
};

}  // namespace pcdsrdb_sqlite_testing
