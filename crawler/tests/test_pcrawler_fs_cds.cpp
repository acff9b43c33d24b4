// The crawler-to-content-directory glue on a real content database with the common populator
// and a scripted one: ids rising from the database's sequence (read back with the sqlite3
// tool), restricted and dlnaManaged values of items, top and deeper containers, vetoed objects,
// the item and container checks with their update and rebuild answers, and the reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "crawler/pcrawler_fs_cds.h"
#include "crawler/tests/crawler_test_db.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_log.h"

namespace {

using namespace pcrawler_testing;

// A populator whose answer to the check of a stored object is set by the test; it adds a
// genre whenever it populates.
struct scripted {
    // It has to stay the first member: the callbacks receive a pointer to this head and cast it
    // straight back to the enclosing struct.
    pmetadata_populator head;
    // Counts only for an object that already exists; check_update ignores it for a new one.
    int32_t answer = pmetadata_check_update_none;
    int populated = 0;
};

// The object is handed out through its head, and is deleted by the destroy callback, which casts
// back to the full type so that the whole struct is released.
scripted *scripted_create() {
    auto *s = new scripted;
    // new leaves this plain struct uninitialised, so it is zeroed first; callbacks that are not
    // set below then stay null instead of holding garbage.
    memset(&s->head, 0, sizeof s->head);
    pmetadata_populator_head_init(&s->head, "5c1e0f64-0000-4000-8000-000000000001");
    s->head.destroy = [](pmetadata_populator *p) { delete reinterpret_cast<scripted *>(p); };
    s->head.is_target = [](pmetadata_populator *, pmedia_source *, const char *,
                           xmlDoc *) -> pu_bool { return true; };
    s->head.check_update = [](pmetadata_populator *p, pmedia_source *, const char *, xmlDoc *,
                              int32_t existing) -> int32_t {
        // With existing at 0 the answer is always update, so a newly made object gets its genre
        // whatever the test has scripted.
        return existing ? reinterpret_cast<scripted *>(p)->answer : pmetadata_check_update_update;
    };
    s->head.populate = [](pmetadata_populator *p, pmedia_metadata *, xmlDoc *doc) -> pu_bool {
        ++reinterpret_cast<scripted *>(p)->populated;
        // Takes the first child node of the root as the object element, so the document must not
        // have whitespace text in front of it.
        xmlNode *object = xmlDocGetRootElement(doc)->children;
        return pav_xml_add_element(object, "upnp:genre", "Scripted") != nullptr;
    };
    return s;
}

class CrawlerCdsTest : public ::testing::Test {
protected:
    // Builds from the bottom up: database, crawler, connection, URL base, populators, then the
    // files on disk. The crawler keeps using the manager and the manager the base, which is why
    // TearDown releases them in the opposite order.
    void SetUp() override {
        db_ = open_content_db(dir_.file("cds.db"));
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(create_objects(db_, {base_objects()[0]}));
        ASSERT_TRUE(pcrawler_fs_init(&crawler_, db_));
        c_ = pcdsrdb_create_connection(db_);
        ASSERT_NE(c_, nullptr);
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base_));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        common_ = pmetadata_common_populator_create();
        ASSERT_NE(common_, nullptr);
        ASSERT_TRUE(common_->set_parameter(
            common_, "pmetadata_common_populator_parameter_name_filter", "*"));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, common_));
        script_ = scripted_create();
        // Added after the common populator. The fixture keeps the raw pointer so that a test can
        // change the answer later, but the manager holds the object from here on.
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, &script_->head));
        pcrawler_fs_set_populator_manager(&crawler_, &manager_);
        // Container paths carry a trailing slash throughout, and the pemra:file attribute is later
        // compared with the slash included.
        share_ = dir_.file("share") + "/";
        ASSERT_EQ(mkdir(share_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((share_ + "deep/").c_str(), 0755), 0);
        song_ = share_ + "deep/Some Tune.mp3";
        // The content is 4096 letters x and holds no tags, so the title expected later, Some Tune,
        // is the file name without its extension.
        ASSERT_TRUE(pu_testing::write_file(song_, std::string(4096, 'x')));
        pu_uchar_array_init(&id_);
        pu_uchar_array_init(&text_);
        pu_array_init(&objects_, sizeof(pav_didl_object));
    }
    // The rollback covers a test that stopped at a fatal assertion with its transaction still
    // open. The connection goes before the database it belongs to, and the parsed objects need
    // their own free call because they are more than flat array elements.
    void TearDown() override {
        pav_didl_object_array_free_object(&objects_);
        pu_array_free(&id_);
        pu_array_free(&text_);
        if (c_ != nullptr) {
            pcdsrdb_rollback(db_, c_);
            pcdsrdb_free_connection(db_, c_);
        }
        pcrawler_fs_free(&crawler_);
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        pcdsrdb_free(db_);
    }
    // Copies by byte count, not up to a terminator, so the result stays valid when text_ is
    // refilled.
    std::string text() {
        return std::string(static_cast<const char *>(text_.data), pu_array_bytes(&text_));
    }
    // Makes and stores the container of path under parent; returns its id.
    std::string container(const std::string &parent, const std::string &path) {
        // Starts as the opposite of the expected value, so the check below also proves that the
        // call wrote the flag.
        pu_bool vetoed = true;
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_WRITE));
        EXPECT_TRUE(pcrawler_fs_cds_create_container(&crawler_, db_, c_, parent.c_str(),
                                                     path.c_str(), nullptr, &id_, &text_, &vetoed));
        EXPECT_FALSE(vetoed);
        EXPECT_TRUE(pcdsrdb_commit(db_, c_));
        return pu_uchar_array_str(&id_);
    }
    // Works in two steps inside one write transaction: make_item produces the id, the text and the
    // document, and add_object then stores them. The document belongs to the caller and is freed
    // here. The id is returned as a copy, since the next helper call overwrites id_.
    std::string item(const std::string &parent) {
        xmlDoc *doc = nullptr;
        pu_bool vetoed = true;
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_WRITE));
        EXPECT_TRUE(pcrawler_fs_cds_make_item(&crawler_, db_, c_, parent.c_str(), song_.c_str(),
                                              "audio/mpeg", nullptr, &id_, &text_, &doc));
        EXPECT_NE(doc, nullptr);
        EXPECT_TRUE(
            pcrawler_fs_cds_add_object(&crawler_, db_, c_, &text_, song_.c_str(), &vetoed, doc));
        EXPECT_FALSE(vetoed);
        EXPECT_TRUE(pcdsrdb_commit(db_, c_));
        xmlFreeDoc(doc);
        return pu_uchar_array_str(&id_);
    }
    // Gives one line per object as id, restricted and managed value, in oid order, with a dash for
    // a NULL. The two base containers are left out, so an empty string means that the test stored
    // nothing. It reads the database file from outside c_, so changes must be committed first.
    std::string stored() {
        return sqlite(dir_.file("cds.db"),
                      "SELECT c.object_id, o.restricted, ifnull(o.dlna_managed, '-') FROM object o "
                      "JOIN object_cache c USING (oid) WHERE c.object_id NOT IN ('0', 'FS-Folder') "
                      "ORDER BY o.oid");
    }
    // The stored object of id, parsed, with its text in text_.
    const pav_didl_object *read(const std::string &id) {
        // Without this the new object would be appended to the text left by the previous helper.
        pu_array_truncate(&text_);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ));
        EXPECT_TRUE(pcdsrdb_browse_metadata(db_, c_, nullptr, nullptr, id.c_str(), "*", nullptr,
                                            &text_, nullptr));
        pcdsrdb_rollback(db_, c_);
        // Drops a terminating zero so that the length given to the parser covers the XML alone.
        if (pu_array_bytes(&text_) > 0 && pu_uchar_array_get_end(&text_) == 0) {
            pu_uchar_array_remove0(&text_);
        }
        EXPECT_TRUE(pav_didl_parser_packed_parse2(static_cast<const char *>(text_.data),
                                                  pu_array_bytes(&text_), true, &objects_));
        EXPECT_EQ(pu_array_count(&objects_), 1u);
        // Points into objects_, which the next read refills, so the result must not be used after
        // another call.
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0));
    }

    pu_testing::scratch_dir dir_;
    pcdsrdb *db_ = nullptr;
    pcdsrdb_connection *c_ = nullptr;
    pcrawler_fs crawler_;
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    pmetadata_populator *common_ = nullptr;  // owned by the manager
    scripted *script_ = nullptr;
    std::string share_, song_;
    // Shared scratch buffers that the helpers overwrite; a value needed later has to be copied out
    // first.
    pu_uchar_array id_, text_;
    pu_array objects_;
};

TEST_F(CrawlerCdsTest, IdsRiseAndDlnaManagedFollowsRestricted) {
    // Restricted (the default): restricted="1" and no dlna:dlnaManaged anywhere.
    const std::string top = container("FS-Folder", share_);
    const std::string deep = container(top, share_ + "deep/");
    const std::string song = item(deep);
    EXPECT_EQ(stored(), top + "|1|-\n" + deep + "|1|-\n" + song + "|1|-");
    // Not restricted, as the server sets both the crawler and the common populator.
    pcrawler_fs_set_restricted(&crawler_, false);
    const uint8_t open = 0;
    ASSERT_TRUE(common_->set_parameter(
        common_, "pmetadata_common_populator_parameter_name_restricted", &open));
    // The same path is stored again as a new container with its own id, not matched to the earlier
    // one.
    const std::string top2 = container("FS-Folder", share_);
    const std::string deep2 = container(top2, share_ + "deep/");
    const std::string song2 = item(deep2);
    // The first three rows are unchanged: the new setting affects objects made from now on. Both
    // containers get 0000000b whatever their depth, while the item gets 00000000.
    EXPECT_EQ(stored(), top + "|1|-\n" + deep + "|1|-\n" + song + "|1|-\n" + top2 +
                            "|0|0000000b\n" + deep2 + "|0|0000000b\n" + song2 + "|0|00000000");
    // The ids come from the database's sequence after the prefix, rising.
    const std::vector<std::string> ids = {top, deep, song, top2, deep2, song2};
    for (size_t i = 0; i < ids.size(); ++i) {
        // Fatal because the number is parsed from the fourth character on, which makes sense only
        // behind this prefix.
        ASSERT_EQ(ids[i].rfind("FS-", 0), 0u) << ids[i];
        if (i > 0) {
            // Compared as numbers, since as text 10 would sort before 9. Gaps are allowed; the ids
            // just have to rise.
            EXPECT_LT(std::stoull(ids[i - 1].substr(3)), std::stoull(ids[i].substr(3)));
        }
    }
    // An item value cleared: the crawler writes non-restricted items without
    // dlna:dlnaManaged (before any populator).
    ASSERT_TRUE(pcrawler_fs_set_item_dlna_managed(&crawler_, "00000000"));
    // Detached so that the text shows what the crawler writes by itself; with populators attached,
    // song2 above did carry the attribute.
    pcrawler_fs_set_populator_manager(&crawler_, nullptr);
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(pmedia_parse_file(nullptr, song_.c_str(), "audio/mpeg", &m));
    xmlDoc *doc = nullptr;
    // Takes no database or connection, so the made-up id FS-x uses nothing from the sequence and
    // nothing is stored.
    ASSERT_TRUE(
        pcrawler_fs_cds_build_item(&crawler_, m, "FS-x", deep2.c_str(), nullptr, &text_, &doc));
    EXPECT_NE(text().find("restricted=\"0\""), std::string::npos) << text();
    EXPECT_EQ(text().find("dlnaManaged"), std::string::npos) << text();
    xmlFreeDoc(doc);
    m->free(m);
    pcrawler_fs_set_populator_manager(&crawler_, &manager_);

    // What the containers and items carry besides.
    const pav_didl_object *o = read(deep2);
    EXPECT_EQ(attribute(o, "pemra:file"), share_ + "deep/");
    EXPECT_EQ(attribute(o, "parentID"), top2);
    o = read(song2);
    EXPECT_EQ(attribute(o, "pemra:file"), song_);
    EXPECT_NE(text().find("<dc:title>Some Tune</dc:title>"), std::string::npos) << text();
    EXPECT_NE(text().find("<upnp:genre>Scripted</upnp:genre>"), std::string::npos) << text();
}

TEST_F(CrawlerCdsTest, VetoedObjectsAreIgnoredAndLogged) {
    pu_testing::log_capture log;
    // Returning false refuses the object. This filter refuses everything it is shown and checks
    // that it is asked about a creation with a non-empty text.
    ASSERT_TRUE(pcrawler_fs_add_object_filter(
        &crawler_,
        [](int kind, const char *, pu_uchar_array *didl, void *) -> pu_bool {
            EXPECT_EQ(kind, PCRAWLER_FS_FILTER_CREATE);
            EXPECT_GT(pu_array_bytes(didl), 0u);
            return false;
        },
        nullptr));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_WRITE));
    xmlDoc *doc = nullptr;
    // Making the item succeeds in spite of the filter; the refusal comes when it is added.
    ASSERT_TRUE(pcrawler_fs_cds_make_item(&crawler_, db_, c_, "FS-Folder", song_.c_str(),
                                          "audio/mpeg", nullptr, &id_, &text_, &doc));
    pu_bool vetoed = false;
    // A vetoed item still counts as success, so the flag is the sole sign that it was not stored.
    EXPECT_TRUE(
        pcrawler_fs_cds_add_object(&crawler_, db_, c_, &text_, song_.c_str(), &vetoed, doc));
    EXPECT_TRUE(vetoed);
    xmlFreeDoc(doc);
    EXPECT_TRUE(log.contains("I: pcrawler_fs_cds: " + song_ +
                             " is not listed: it matches an ignore pattern"));
    vetoed = false;
    // Unlike the item, a vetoed container returns false, because there is no id to put children
    // under; the flag tells a veto from a real failure.
    EXPECT_FALSE(pcrawler_fs_cds_create_container(&crawler_, db_, c_, "FS-Folder", share_.c_str(),
                                                  nullptr, &id_, &text_, &vetoed));
    EXPECT_TRUE(vetoed);
    ASSERT_TRUE(pcdsrdb_commit(db_, c_));
    EXPECT_EQ(stored(), "");
}

TEST_F(CrawlerCdsTest, ItemCheckKeepsUpdatesOrRebuilds) {
    const std::string top = container("FS-Folder", share_);
    const std::string song = item(top);
    struct row {
        int32_t answer;
        bool changed, rebuilt;
        // The stored song already has one genre. None keeps that 1, update populates the existing
        // text and makes it 2, and reparse starts afresh from the file and ends at 1.
        size_t genres;  // upnp:genre elements in the checked text
    } rows[] = {
        {pmetadata_check_update_none, false, false, 1},
        {pmetadata_check_update_update, true, false, 2},
        {pmetadata_check_update_reparse, true, true, 1},
    };
    for (const auto &r : rows) {
        // Read again on every round because the check rewrites text_. The check does not touch the
        // database, so each round starts from the same single genre.
        const pav_didl_object *o = read(song);
        script_->answer = r.answer;
        // Set to the wrong value first, so a check that left the flag alone would fail.
        pu_bool changed = !r.changed;
        xmlDoc *rebuilt = nullptr;
        ASSERT_TRUE(pcrawler_fs_cds_check_item(&crawler_, song_.c_str(), "audio/mpeg", o, &text_,
                                               &changed, &rebuilt))
            << r.answer;
        EXPECT_EQ(changed, r.changed) << r.answer;
        EXPECT_EQ(rebuilt != nullptr, r.rebuilt) << r.answer;
        const std::string t = text();
        size_t genres = 0;
        for (size_t at = t.find("<upnp:genre>"); at != std::string::npos;
             at = t.find("<upnp:genre>", at + 1)) {
            ++genres;
        }
        EXPECT_EQ(genres, r.genres) << r.answer << "\n" << t;
        // The id and parent must survive a rebuild too, or the object would lose its place in the
        // tree.
        EXPECT_NE(t.find("id=\"" + song + "\""), std::string::npos) << t;
        EXPECT_NE(t.find("parentID=\"" + top + "\""), std::string::npos) << t;
        // A rebuilt document is handed to the caller to free.
        if (rebuilt != nullptr) xmlFreeDoc(rebuilt);
    }
}

TEST_F(CrawlerCdsTest, ContainerCheckAndReads) {
    const std::string top = container("FS-Folder", share_);
    const pav_didl_object *o = read(top);
    script_->answer = pmetadata_check_update_update;
    pu_bool changed = false;
    ASSERT_TRUE(pcrawler_fs_cds_check_container(&crawler_, share_.c_str(), o, &text_, &changed));
    EXPECT_TRUE(changed);
    EXPECT_NE(text().find("<upnp:genre>Scripted</upnp:genre>"), std::string::npos) << text();
    script_->answer = pmetadata_check_update_reparse;  // only ends the walk for a container
    o = read(top);
    // changed is still true from the check before, so the false below shows that the call resets
    // it.
    ASSERT_TRUE(pcrawler_fs_cds_check_container(&crawler_, share_.c_str(), o, &text_, &changed));
    EXPECT_FALSE(changed);

    pu_uchar_array children;
    pu_uchar_array_init(&children);
    pu_array found;
    pu_array_init(&found, sizeof(pav_didl_object));
    EXPECT_TRUE(pcrawler_fs_cds_find_root_container(db_, c_, "FS-Folder", &children, &found));
    EXPECT_FALSE(pcrawler_fs_cds_find_root_container(db_, c_, "FS-Other", &children, &found));
    // No transaction is open on c_ at this point: the helpers above have committed or rolled back
    // theirs.
    ASSERT_TRUE(
        pcrawler_fs_cds_read_children_in_transaction(db_, c_, "FS-Folder", &children, &found));
    ASSERT_EQ(pu_array_count(&found), 1u);
    EXPECT_EQ(attribute(static_cast<pav_didl_object *>(pu_array_get_pos(&found, 0)), "id"), top);
    // A container that does not exist has no children.
    ASSERT_TRUE(
        pcrawler_fs_cds_read_children_in_transaction(db_, c_, "FS-missing", &children, &found));
    // found held one object from the call before, so the count of 0 also shows that old results
    // are cleared.
    EXPECT_EQ(pu_array_count(&found), 0u);
    // Update and destroy through the wrappers.
    read(top);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_WRITE));
    EXPECT_TRUE(pcrawler_fs_cds_update(db_, c_, &text_));
    EXPECT_TRUE(pcrawler_fs_cds_destroy(db_, c_, top.c_str()));
    ASSERT_TRUE(pcdsrdb_commit(db_, c_));
    EXPECT_FALSE(exists(db_, top));
    pav_didl_object_array_free_object(&found);
    pu_array_free(&children);
}

}  // namespace
