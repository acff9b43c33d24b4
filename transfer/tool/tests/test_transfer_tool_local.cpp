// The TransferTool's endpoints on the box's own recordings, over a scratch tree of shares that
// the file-system synchroniser crawled (ffmpeg-made clips): the storage list against Python's
// os.statvfs, storage browsing and its paging, title criteria and filters, the local search
// with its storage ids, and removing, making folders and renaming as one table of cases, with
// what the disk and the database hold afterwards.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_name.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/sync/fs_sync.h"
#include "testing/pu_test_log.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/tool/transfer_tool_local.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "transport/pmsd_cacher.h"
#include "util/pu_csv.h"

namespace {

// Three bytes of UTF-8 for one private-use code point, U+E0F8. The rename test sends the text form
// in a name and expects this symbol in the new title.
const std::string kHv = "\xee\x83\xb8";  // the symbol whose text form is "[HV]"

// Makes a one-second MPEG-2 clip in a transport stream, overwriting a file that is already there.
// The status starts at -1, so a command that never reports an exit code counts as a failure. The
// path is quoted because the command is one shell string.
bool clip(const std::string &path) {
    int status = -1;
    pu_testing::run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
        "-c:v mpeg2video -f mpegts " +
            pu_testing::shell_quote(path),
        &status);
    return status == 0;
}

// The result may be null when the object lacks the attribute, so callers test it before use and
// copy the text before they free the object.
const char *attribute(const pav_didl_object *o, const char *name) {
    return pav_didl_object_attribute_array_get_value(o->attributes,
                                                     pav_didl_get_attribute_name(name));
}

// The length comes from the array's count and not from a terminator, so the array needs none and a
// stray zero byte would show up in the comparisons.
std::string body(const pu_uchar_array *a) {
    return std::string(static_cast<const char *>(a->data), pu_array_count(a));
}

// A parse error is recorded as a non-fatal failure together with the text, and the document is
// returned all the same. The checks of the caller then still run.
rapidjson::Document parse(const std::string &text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

// One call of the update callback. The three arguments are copied into strings, so the tests can
// compare them after the call that passed them is over.
struct recorded_update {
    std::string id, current, next;
};

// Each test gets its own tree, database and running synchroniser. The fixture is also the user
// pointer of the tool's callbacks, which is how the static lambdas in SetUp reach the vectors that
// record their calls.
class LocalTest : public ::testing::Test {
protected:
    // The order matters: directories and clips first, then the database, populators and cacher
    // that the synchroniser is created with, then its type list and shares, and only then its
    // start. A failed ASSERT leaves SetUp at once and skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        base_dir = dir.path() + "/";
        // Shares: disk1 (a storage with an upload directory), disk10 beside it, st5 holding five
        // shared folders, and other, which no storage holds.
        for (const std::string d :
             {"disk1", "disk1/rec", "disk1/a", "disk1/a/b", "disk1/up", "disk1/up/inner", "disk10",
              "st5", "st5/f1", "st5/f2", "st5/f3", "st5/f4", "st5/f5", "other"}) {
            // mkdir makes one level at a time, so the list names each parent before its children.
            ASSERT_EQ(mkdir((base_dir + d).c_str(), 0755), 0) << d;
        }
        for (const std::string c : {"disk1/rec/one.ts", "disk1/rec/two.ts", "disk1/rec/three.ts",
                                    "disk10/ten.ts", "other/else.ts"}) {
            ASSERT_TRUE(clip(base_dir + c)) << "ffmpeg failed for " << c;
        }
        // The database and the other working files lie beside the shares and not inside one, so
        // the crawl of the shares does not meet them.
        db = transfer_test::make_cds(dir.file("cds.db"), {}, true);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pmetadata_resource_url_base_init(&url_base));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&url_base, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&url_base, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&url_base, "/dms/media/"));
        ASSERT_TRUE(pmetadata_populator_manager_init(&populators));
        pmetadata_populator_manager_set_resource_url_base(&populators, &url_base);
        pmetadata_populator *common = pmetadata_common_populator_create();
        ASSERT_NE(common, nullptr);
        ASSERT_TRUE(
            common->set_parameter(common, "pmetadata_common_populator_parameter_name_filter", "*"));
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&populators, common));
        ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
        // The list of directories is empty on purpose: the shares come from the share_folder calls
        // below. The type list holds one line, which ties the extension of the clips to
        // video/mpeg.
        ASSERT_TRUE(pu_testing::write_file(dir.file("sync_dirs.txt"), ""));
        ASSERT_TRUE(pu_testing::write_file(dir.file("sync_types.txt"), "video/mpeg,ts\n"));
        int status = -1;
        // The tables of the key-value store come from a SQL dump in the source tree, fed to the
        // sqlite3 command. Without that command the status is not 0 and the set-up stops here.
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir.file("cache.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        store = prdb_sqlite_create(dir.file("cache.db").c_str());
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(pmsd_cacher_init(&cacher));
        // Set as soon as the init has succeeded, so that TearDown frees the cacher even when one
        // of the later steps fails, and leaves it alone when the init was never reached.
        cacher_ready = true;
        pmsd_cacher_set_db(&cacher, store);
        ASSERT_TRUE(pmsd_cacher_set_cache_dir(&cacher, dir.file("cache").c_str()));
        ASSERT_TRUE(pmsd_cacher_set_temp_dir(&cacher, dir.file("cache_temp").c_str()));
        ASSERT_TRUE(pmsd_cacher_prepare(&cacher));
        // The synchroniser is handed the database, the populators and the cacher, all of which it
        // may use while it runs. TearDown therefore stops and frees it before them.
        sync = fs_sync_create(nullptr, db, nullptr, &populators, dir.file("tmp").c_str(), &cacher,
                              "Folders", nullptr, nullptr);
        ASSERT_NE(sync, nullptr);
        ASSERT_TRUE(sync->ops.load_shared_file_type_list(sync, dir.file("sync_types.txt").c_str()));
        ASSERT_TRUE(sync->ops.load_sync_dir_list(sync, dir.file("sync_dirs.txt").c_str()));
        for (const std::string s : {"disk1/", "disk10/", "st5/f1/", "st5/f2/", "st5/f3/", "st5/f4/",
                                    "st5/f5/", "other/"}) {
            // Starts as null because the message is printed only when the call has set one.
            const char *error = nullptr;
            ASSERT_TRUE(sync->ops.share_folder(sync, (base_dir + s).c_str(), false, 7, &error))
                << s << (error ? error : "");
        }
        // Objects of the shares may be changed, as on a box that takes uploads.
        ASSERT_TRUE(sync->ops.set_restricted(sync, false));
        // The crawl goes on while the test thread continues, so what it stores must be waited for
        // and not read straight away.
        ASSERT_TRUE(sync->ops.start(sync));
        // Waits for each clip and for folders in the deeper and later shares. Paths of folders end
        // in a slash and paths of files do not, as the database stores them; without the slash a
        // folder would never be found and the wait would run out.
        ASSERT_TRUE(wait_for({b("disk1/rec/one.ts"), b("disk1/rec/two.ts"), b("disk1/rec/three.ts"),
                              b("disk10/ten.ts"), b("other/else.ts"), b("disk1/a/b/"),
                              b("disk1/up/inner/"), b("st5/f5/")}));

        // The recordings may be changed, as on a box whose shares take uploads.
        for (const std::string c : {"disk1/rec/one.ts", "disk1/rec/two.ts", "disk1/rec/three.ts",
                                    "disk10/ten.ts", "other/else.ts"}) {
            const std::string id = id_of(b(c));
            // An object that is not restricted is left alone, since edit returns false when the
            // text it looks for is absent and the ASSERT would then fail for no reason.
            if (text_of(id).find("restricted=\"1\"") != std::string::npos) {
                ASSERT_TRUE(edit(id, "restricted=\"1\"", "restricted=\"0\"")) << c;
            }
        }
        hdrl_record_destination_array_init(&destinations);
        // Tests refer to these destinations by their position, 0 to 3, so new ones belong at the
        // end. The roots carry no trailing slash, unlike the shared folders. This one alone has an
        // upload directory, which is what makes it writable in the storage list.
        add_destination("Disk 1", b("disk1"), b("disk1/up").c_str());
        // The path of disk10 begins with the whole path of disk1. Comparing plain prefixes would
        // put ten.ts into the wrong storage, and several tests check that this does not happen.
        add_destination("Disk 10", b("disk10"), nullptr);
        // This directory is never made and nothing below it is shared, so the storage has to be
        // missing from the list and empty when browsed.
        add_destination("Unshared", b("unshared"), nullptr);
        // st5 itself is not shared, only the five folders in it, which gives the browsing test
        // more than one page.
        add_destination("Five", b("st5"), nullptr);
        local.db = db;
        local.sync = sync;
        local.destinations = &destinations;
        local.age_limit = TRANSFER_TOOL_AGE_UNLIMITED;
        // Requests count as coming from the box itself. With false, the tool refuses to change
        // objects that the crawl found; one test below switches it over.
        local.from_box = true;
        // Has no captures, so it converts to the plain function pointer that the field needs, and
        // the fixture arrives through the user pointer. It deletes the object in a write
        // transaction of its own, and the chain stops at the first step that fails, so commit is
        // reached only after a successful delete.
        local.destroy = [](void *user, const char *id) -> pu_bool {
            auto *t = static_cast<LocalTest *>(user);
            // Recorded before the delete is tried, so the vector shows what the tool asked for and
            // not what succeeded.
            t->destroyed.push_back(id);
            pcdsrdb_connection *c = pcdsrdb_create_connection(t->db);
            bool ok = c && pcdsrdb_begin_with_flags(t->db, c, PCDSRDB_WRITE) &&
                      pcdsrdb_destroy_object(t->db, c, id) && pcdsrdb_commit(t->db, c);
            if (c) pcdsrdb_free_connection(t->db, c);
            return ok;
        };
        // Records the call and reports success without touching the database. After an item is
        // renamed its stored title is therefore still the old one, and tests must look at the
        // recorded texts instead.
        local.update = [](void *user, const char *id, const char *current,
                          const char *next) -> pu_bool {
            static_cast<LocalTest *>(user)->updates.push_back({id, current, next});
            return true;
        };
        local.user = this;
    }
    // Goes backwards through the dependencies: the synchroniser is stopped before it is freed, and
    // it is gone before the cacher, the store, the populators and the database are. The null check
    // covers a SetUp that failed before it was created.
    void TearDown() override {
        hdrl_record_destination_array_free_object(&destinations);
        if (sync) {
            sync->ops.stop(sync);
            sync->ops.free(sync);
        }
        if (cacher_ready) pmsd_cacher_free(&cacher);
        prdb_free(store);
        pmetadata_populator_manager_free(&populators);
        pmetadata_resource_url_base_free(&url_base);
        pcdsrdb_free(db);
    }

    // Turns a path within the scratch tree into an absolute one. It relies on base_dir ending in a
    // slash, and keeps a trailing slash of the argument, which tells a folder from a file in
    // lookups.
    std::string b(const std::string &relative) const { return base_dir + relative; }

    // Returns void because ASSERT needs that. A failure here ends this helper and marks the test
    // as failed, but does not by itself end SetUp.
    void add_destination(const char *name, const std::string &root, const char *upload) {
        hdrl_record_destination d{};
        ASSERT_TRUE(hdrl_record_destination_init(&d, upload ? "id" : nullptr, name, root.c_str(),
                                                 upload, nullptr, nullptr, 1));
        ASSERT_TRUE(hdrl_record_destination_array_add(&destinations, &d));
    }

    // File path to object id of every object below the root.
    std::map<std::string, std::string> objects() {
        std::map<std::string, std::string> out;
        // Two searches, one for each base class, whose results go into the same map. A search that
        // fails adds nothing and is not reported, so to the callers it looks like missing objects,
        // and wait_for simply tries again.
        for (const char *c : {"object.item", "object.container"}) {
            pu_array list;
            pu_array_init(&list, sizeof(pav_didl_object));
            const std::string criteria = std::string("upnp:class derivedfrom \"") + c + "\"";
            if (dmspu_cdsrdb_search(db, "0", criteria.c_str(), &list)) {
                for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
                    const auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&list, i));
                    const char *file = attribute(o, "pemra:file");
                    const char *id = attribute(o, "id");
                    // References carry a refID and are skipped. They could name the same file as
                    // the object they refer to, and the later one would then replace the id of the
                    // original in the map.
                    if (file && id && !attribute(o, "refID")) out[file] = id;
                }
            }
            // Freed after the paths and ids were copied into the map, as the attribute pointers
            // lead into these objects.
            pav_didl_object_array_free_object(&list);
        }
        return out;
    }
    // Reads the whole map afresh every 20 ms and gives up after 30 seconds. With present set to
    // false it waits until none of the paths is left: for two paths of which one is still there,
    // that one spoils the round and the loop goes on.
    bool wait_for(const std::vector<std::string> &paths, bool present = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const auto o = objects();
            bool all = true;
            for (const auto &p : paths) all = all && (o.count(p) > 0) == present;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // An unknown path gives an empty string, which tests use both to check that an object is gone
    // and to guard against passing an empty id on.
    std::string id_of(const std::string &path) {
        const auto o = objects();
        const auto it = o.find(path);
        return it != o.end() ? it->second : std::string();
    }
    // The stored text of an object.
    std::string text_of(const std::string &id) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        std::string out;
        if (c && pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ) &&
            pcdsrdb_browse_metadata(db, c, nullptr, nullptr, id.c_str(), "*", nullptr, &text,
                                    nullptr)) {
            // Cuts the text at the first zero byte but never looks beyond the used bytes, so it is
            // right whether or not the database ended the text with a terminator.
            out.assign(static_cast<const char *>(text.data),
                       strnlen(static_cast<const char *>(text.data), text.used));
        }
        if (c) {
            // Ends the read transaction, which has nothing to commit. It must come before the
            // connection is freed.
            pcdsrdb_rollback(db, c);
            pcdsrdb_free_connection(db, c);
        }
        pu_array_free(&text);
        return out;
    }
    // Rewrites the stored object: the first "from" becomes "to".
    bool edit(const std::string &id, const std::string &from, const std::string &to) {
        std::string text = text_of(id);
        const size_t at = text.find(from);
        // Text that is not there counts as a failure, so a test whose idea of the stored text no
        // longer holds stops at its preparation and not at some later check. An unknown id ends
        // here too, since its text is empty.
        if (at == std::string::npos) return false;
        text.replace(at, from.size(), to);
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        // Commit is reached only when the update succeeded, so a refused text is never committed.
        const bool ok = c && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE) &&
                        pcdsrdb_update_object(db, c, text.data(), text.size()) &&
                        pcdsrdb_commit(db, c);
        if (c) pcdsrdb_free_connection(db, c);
        return ok;
    }
    // Puts attributes right behind the tag name, so that "<item id=" becomes "<item ", the
    // attributes, a space and "id=". The attributes must be well formed and not yet present in the
    // object.
    bool mark(const std::string &id, const std::string &attributes) {
        const std::string text = text_of(id);
        // Text without an item tag is taken for a container. For an unknown id the text is empty,
        // edit finds no tag and the result is false.
        const std::string tag = text.find("<item ") != std::string::npos ? "<item " : "<container ";
        return edit(id, tag, tag + attributes + " ");
    }

    // Declared first and so destroyed last, after TearDown has closed what lives in it.
    pu_testing::scratch_dir dir;
    std::string base_dir;
    pcdsrdb *db = nullptr;
    pmetadata_resource_url_base url_base;
    pmetadata_populator_manager populators;
    prdb *store = nullptr;
    pmsd_cacher cacher;
    bool cacher_ready = false;
    fs_sync *sync = nullptr;
    pu_array destinations;
    // Value-initialised, so a field that SetUp does not set is zero or null and not a random
    // value.
    transfer_tool_local local{};
    // Ids in the order of the calls. Tests compare the whole vector, which also proves that a
    // refused removal never got as far as the callback.
    std::vector<std::string> destroyed;
    std::vector<recorded_update> updates;
};

// Needs no fixture, as the functions here work on strings alone.
TEST(TransferToolLocalRules, NamesTermsAndFilters) {
    // A null status means the name is accepted. The limit is 255 bytes, and a longer name has its
    // own answer, 413, while the other refusals give 406. A dot is refused at the front but not in
    // the middle, and a name outside ASCII passes.
    const struct {
        std::string name;
        const char *status;
    } names[] = {
        {std::string(255, 'a'), nullptr},
        {std::string(256, 'a'), "413"},
        {"", "406"},
        {".x", "406"},
        {"a:b", "406"},
        {"a/b", "406"},
        {"a\\b", "406"},
        {"a\"b", "406"},
        {"a*b", "406"},
        {"x.y", nullptr},
        {"\xe6\x97\xa5", nullptr},
    };
    for (const auto &c : names) {
        const char *s = transfer_tool_check_name(c.name.c_str());
        if (c.status == nullptr) {
            EXPECT_EQ(s, nullptr) << c.name;
        } else {
            ASSERT_NE(s, nullptr) << c.name;
            EXPECT_STREQ(s, c.status) << c.name;
        }
    }
    // A missing name is treated like an empty one.
    EXPECT_STREQ(transfer_tool_check_name(nullptr), "406");

    // Commas part the terms unless a backslash stands before them, and all terms must match. In
    // the quoted case the value holds two backslashes, the CSV reading makes one of them, and the
    // criteria escape that one and the quotes again. Each term may have up to 256 bytes, and there
    // may be up to 16 terms; 257 bytes or a 17th term are refused.
    const struct {
        std::string value;
        bool ok;
        const char *criteria;  // NULL: not compared
    } terms[] = {
        {"news", true, "dc:title contains \"news\" and item@refID exists false"},
        {"a,b", true,
         "dc:title contains \"a\" and dc:title contains \"b\" and item@refID exists false"},
        {"say \"hi\" \\\\ now", true,
         "dc:title contains \"say \\\"hi\\\" \\\\ now\" and item@refID exists false"},
        {"x\\,y", true, "dc:title contains \"x,y\" and item@refID exists false"},
        {"", false, nullptr},
        {std::string(256, 'a'), true, nullptr},
        {std::string(257, 'a'), false, nullptr},
        {"a," + std::string(257, 'b'), false, nullptr},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", true, nullptr},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", false, nullptr},
    };
    for (const auto &c : terms) {
        std::string out;
        // Starts as null, so a refusal that sets no status fails the comparison below.
        const char *status = nullptr;
        EXPECT_EQ(transfer_tool_make_title_criteria(c.value.c_str(), &out, &status), c.ok)
            << c.value;
        if (!c.ok) {
            EXPECT_STREQ(status, "400") << c.value;
        }
        if (c.criteria != nullptr) {
            EXPECT_EQ(out, c.criteria);
        }
    }

    // A filter needs exactly one of item and container, so "rating" alone, both classes and the
    // empty string are refused, while a null filter is allowed and has defaults. The switch is "0"
    // for rating and "1" for non_rating; naming both or neither leaves it null.
    const struct {
        const char *filter;
        bool ok;
        const char *class_criteria;
        const char *rating_switch;
    } filters[] = {
        {nullptr, true, "", "0"},
        {"item,rating", true, "upnp:class derivedfrom \"object.item\"", "0"},
        {"item,non_rating", true, "upnp:class derivedfrom \"object.item\"", "1"},
        {"item,rating,non_rating", true, "upnp:class derivedfrom \"object.item\"", nullptr},
        {"container", true, "upnp:class derivedfrom \"object.container\"", nullptr},
        {"item,arib", true, "upnp:class derivedfrom \"object.item\"", nullptr},
        {"rating", false, "", nullptr},
        {"item,container", false, "", nullptr},
        {"", false, "", nullptr},
        {"item,bogus", false, "", nullptr},
    };
    for (const auto &c : filters) {
        // A new capture for each case, so that the warning from the arib case cannot be taken for
        // one from another.
        pu_testing::log_capture log;
        transfer_tool_filter f;
        ASSERT_EQ(transfer_tool_parse_filter(c.filter, &f), c.ok) << (c.filter ? c.filter : "-");
        // An obsolete token is only a warning.
        EXPECT_EQ(log.contains("W: transfer_tool: invalid filter: arib is obsolete"),
                  c.filter != nullptr && strstr(c.filter, "arib") != nullptr)
            << log.all();
        // The contents of the filter are not compared after a refusal, so the empty criteria in
        // those rows of the table have no meaning.
        if (!c.ok) continue;
        EXPECT_EQ(f.class_criteria, c.class_criteria);
        if (c.rating_switch == nullptr) {
            EXPECT_EQ(f.rating_switch, nullptr) << c.filter;
        } else {
            ASSERT_NE(f.rating_switch, nullptr);
            EXPECT_STREQ(f.rating_switch, c.rating_switch);
        }
    }

    // The last part of the path is replaced whether or not the old path ends in a slash, and the
    // result ends in one both times, matching how folders are stored.
    EXPECT_EQ(transfer_tool_renamed_path("/share/a/b/", "c"), "/share/a/c/");
    EXPECT_EQ(transfer_tool_renamed_path("/share/a/b", "c"), "/share/a/c/");
    // Escaping for XML comes first and for CSV second: "a<b,c" becomes "a&lt;b,c" and then
    // "a&lt;b\,c". The comma without a backslash in the expected text is the one between the two
    // columns. A null value gives an empty element and still takes up a column.
    pu_uchar_array csv;
    pu_uchar_array_init(&csv);
    ASSERT_TRUE(transfer_tool_csv_cat_xml_element(&csv, "dc:title", "a<b,c"));
    ASSERT_TRUE(transfer_tool_csv_cat_xml_element(&csv, "dc:title", nullptr));
    ASSERT_TRUE(pu_csv_end(&csv));
    EXPECT_EQ(body(&csv), "<dc:title>a&lt;b\\,c</dc:title>,<dc:title></dc:title>");
    pu_array_free(&csv);
}

TEST_F(LocalTest, StorageListHoldsSharedDestinationsWithTheirCapacities) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    int status = -1;
    // Prints two products of the fragment size: with the blocks open to ordinary users, and with
    // all blocks. These are the available and the total capacity to compare with.
    const std::string python =
        "import os,sys\nfor p in sys.argv[1:]:\n s=os.statvfs(p)\n "
        "print(s.f_frsize*s.f_bavail, s.f_frsize*s.f_blocks)\n";
    const std::string before = pu_testing::run_command(
        "python3 -c " + pu_testing::shell_quote(python) + " " + pu_testing::shell_quote(b("disk1")),
        &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(transfer_tool_write_storage_list(&local, &out));
    // The status of this second run is not tested directly; a failed run shows when sscanf cannot
    // read two numbers from its output.
    const std::string after = pu_testing::run_command(
        "python3 -c " + pu_testing::shell_quote(python) + " " + pu_testing::shell_quote(b("disk1")),
        &status);
    const std::string text = body(&out);
    pu_array_free(&out);
    const rapidjson::Document d = parse(text);
    ASSERT_TRUE(d["storages"].IsArray());
    const auto &list = d["storages"];
    // The destination without a share is left out; disk1 and disk10 are apart.
    ASSERT_EQ(list.Size(), 3u) << text;
    const char *names[] = {"Disk 1", "Disk 10", "Five"};
    const std::string ids[] = {b("disk1"), b("disk10"), b("st5")};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(list[i]["name"].GetString(), names[i]);
        EXPECT_EQ(list[i]["id"].GetString(), ids[i]);
        EXPECT_EQ(list[i]["writable"].GetBool(), i == 0);
    }
    unsigned long long avail_before = 0, total = 0, avail_after = 0, total_after = 0;
    ASSERT_EQ(sscanf(before.c_str(), "%llu %llu", &avail_before, &total), 2) << before;
    ASSERT_EQ(sscanf(after.c_str(), "%llu %llu", &avail_after, &total_after), 2) << after;
    // The total does not change as files come and go, so it is compared exactly, unlike the
    // available space.
    EXPECT_EQ(list[0]["totalCapacity"].GetUint64(), total);
    // Others write to the same disk meanwhile: the figure lies between the two readings.
    const uint64_t available = list[0]["availableCapacity"].GetUint64();
    // Allows 64 MiB on either side of the two readings, as the free space may have risen and
    // fallen again between them.
    EXPECT_GE(available, std::min(avail_before, avail_after) - (64ull << 20));
    EXPECT_LE(available, std::max(avail_before, avail_after) + (64ull << 20));
    // The layout: members on lines of their own, "}" right after the last one.
    EXPECT_EQ(text.rfind("{\r\n\"storages\": [\r\n{\r\n\"name\": \"Disk 1\",\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"writable\": true},\r\n{\r\n\"name\": \"Disk 10\""), std::string::npos);
    // The last twelve characters, counting each CR and LF as one. They hold "false" because the
    // last storage in the list has no upload directory.
    EXPECT_EQ(text.substr(text.size() - 12), "false}]\r\n}\r\n");
}

TEST_F(LocalTest, AStorageIsBrowsedInPagesOfItsSharedFolders) {
    // The destination is an index into the fixture's array. Starting at 4 of 5 leaves one folder
    // for a page of two, starting at 5 gives an empty page with the total still 5, and a count of
    // 0 means all folders from the start on.
    const struct {
        int destination;
        uint32_t start, count, total, returned;
    } cases[] = {
        {3, 0, 2, 5, 2},  {3, 4, 2, 5, 1},  {3, 0, 0, 5, 5},
        {3, 5, 2, 5, 0},  {0, 0, 10, 1, 1},  // disk1 does not hold disk10
        {2, 0, 10, 0, 0},                    // no shared folder
    };
    for (const auto &c : cases) {
        const auto *d = static_cast<const hdrl_record_destination *>(
            pu_array_get_pos(&destinations, c.destination));
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        pu_testing::log_capture log;
        ASSERT_TRUE(transfer_tool_browse_storage(&local, d, c.start, c.count, nullptr, &out));
        // Logged once on entry and once on return. The second line repeats the request and adds
        // tm, the total, and nr, the number returned.
        const std::string line = "make_hdrl_dest_response: name[" + std::string(d->name) +
                                 "] root[" + d->root + "] type[1] si[" + std::to_string(c.start) +
                                 "] rc[" + std::to_string(c.count) + "]";
        EXPECT_TRUE(log.contains("I: transfer_tool: +++ " + line)) << log.all();
        EXPECT_TRUE(log.contains("I: transfer_tool: --- " + line + ": tm[" +
                                 std::to_string(c.total) + "] nr[" + std::to_string(c.returned) +
                                 "]"))
            << log.all();
        const std::string text = body(&out);
        pu_array_free(&out);
        const rapidjson::Document doc = parse(text);
        EXPECT_EQ(doc["totalMatches"].GetUint(), c.total) << text;
        EXPECT_EQ(doc["numberReturned"].GetUint(), c.returned) << text;
        EXPECT_EQ(doc["results"].Size(), c.returned) << text;
        EXPECT_EQ(doc["startingIndex"].GetUint(), c.start);
        // A storage has the path of its root as its id, which is what the search test passes in
        // later.
        EXPECT_EQ(doc["storageId"].GetString(), std::string(d->root));
        for (const auto &o : doc["results"].GetArray()) {
            EXPECT_STREQ(o["class"].GetString(), "container");
        }
    }
}

TEST_F(LocalTest, SearchFindsTitlesAndNamesItsStorage) {
    const std::string one = id_of(b("disk1/rec/one.ts"));
    ASSERT_FALSE(one.empty());
    // Quotes and a backslash have to survive three notations: XML in the stored object, CSV in the
    // search value and the escapes of the criteria. The answer must hold them plain again.
    const std::string title = "say \"hi\" \\ now";
    ASSERT_TRUE(
        edit(one, "<dc:title>one</dc:title>", "<dc:title>say &quot;hi&quot; \\ now</dc:title>"))
        << text_of(one);
    std::string criteria;
    const char *status = nullptr;
    // The value holds two backslashes, which the CSV reading turns into one, so the term is a
    // piece from the middle of the title.
    ASSERT_TRUE(transfer_tool_make_title_criteria("\"hi\" \\\\", &criteria, &status));
    // Runs one request and hands back the text written, copied before the array is freed. The
    // success flag goes out through a pointer because some calls below expect a refusal.
    auto search = [&](const std::string &id, const char *crit, const char *flag, const char *filter,
                      uint32_t start, uint32_t count, bool *ok) {
        transfer_tool_search_request r{id.c_str(), flag, crit, start, count, filter, nullptr};
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const char *s = nullptr;
        *ok = transfer_tool_search_local(&local, &r, &out, &s);
        const std::string text = body(&out);
        pu_array_free(&out);
        return text;
    };
    bool ok = false;
    std::string text = search("0", criteria.c_str(), nullptr, nullptr, 0, 10, &ok);
    ASSERT_TRUE(ok);
    rapidjson::Document d = parse(text);
    // One result also shows that no reference to the same recording was counted along with it.
    ASSERT_EQ(d["results"].Size(), 1u) << text;
    EXPECT_EQ(d["results"][0]["title"].GetString(), title);
    EXPECT_FALSE(d.HasMember("storageId")) << text;  // "0" has no directory
    EXPECT_NE(text.find("\"numberReturned\": 1}\r\n"), std::string::npos) << text;

    // Children of a folder of disk1, in chunks of 10, with its storage.
    const std::string rec = id_of(b("disk1/rec/"));
    {
        pu_testing::log_capture log;
        text = search(rec, nullptr, "children", "item,rating", 0, 0, &ok);
        EXPECT_TRUE(
            log.contains("I: transfer_tool: [db criteria] : upnp:class derivedfrom "
                         "\"object.item\" and @parentID = \"" +
                         rec + "\""))
            << log.all();
    }
    ASSERT_TRUE(ok);
    d = parse(text);
    EXPECT_EQ(d["totalMatches"].GetUint(), 3u) << text;
    EXPECT_EQ(d["results"].Size(), 3u);
    EXPECT_EQ(d["storageId"].GetString(), b("disk1"));
    // Starts at the second of three and asks for one, so the page holds one result while the total
    // stays 3.
    text = search(rec, nullptr, "children", "item,non_rating", 1, 1, &ok);
    ASSERT_TRUE(ok);
    d = parse(text);
    EXPECT_EQ(d["results"].Size(), 1u) << text;
    EXPECT_EQ(d["totalMatches"].GetUint(), 3u);
    // The folder has clips but no subfolders. Finding nothing is a success with a total of 0, not
    // an error.
    text = search(rec, nullptr, "children", "container", 0, 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(parse(text)["totalMatches"].GetUint(), 0u) << text;
    // With "metadata" the object itself is the result and not its children. The obsolete token
    // does not stop the request.
    text = search(rec, nullptr, "metadata", "container,arib", 0, 0, &ok);
    ASSERT_TRUE(ok);
    d = parse(text);
    ASSERT_EQ(d["results"].Size(), 1u) << text;
    EXPECT_EQ(d["results"][0]["id"].GetString(), rec) << text;
    // Refused because the filter names no class.
    search(rec, nullptr, "children", "rating", 0, 0, &ok);
    EXPECT_FALSE(ok);
    // Refused because there is neither a flag nor a title to search for.
    search(rec, nullptr, nullptr, nullptr, 0, 0, &ok);
    EXPECT_FALSE(ok);
    // A folder of disk10 names disk10, not disk1.
    text = search(id_of(b("disk10/")), nullptr, "children", nullptr, 0, 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(parse(text)["storageId"].GetString(), b("disk10")) << text;
    // A storage id finds the shared folder at the storage root; the filter does not count.
    text = search(b("disk1"), criteria.c_str(), nullptr, "rating", 0, 10, &ok);
    ASSERT_TRUE(ok) << text;
    d = parse(text);
    ASSERT_EQ(d["results"].Size(), 1u) << text;
    EXPECT_EQ(d["results"][0]["id"].GetString(), id_of(b("disk1/")));
    EXPECT_EQ(d["storageId"].GetString(), b("disk1"));
}

TEST_F(LocalTest, FileOperationsFollowTheirRules) {
    const std::string restricted = id_of(b("disk1/rec/two.ts"));
    const std::string rated = id_of(b("disk1/rec/three.ts"));
    ASSERT_TRUE(edit(restricted, "restricted=\"0\"", "restricted=\"1\"")) << text_of(restricted);
    ASSERT_TRUE(edit(rated, "</upnp:class>", "</upnp:class><upnp:rating>0x10</upnp:rating>"))
        << text_of(rated);
    // Made directly on the disk and not through the tool, so the conflict has to be noticed
    // whether or not the database knows the folder.
    ASSERT_TRUE(mkdir(b("disk1/a/exists").c_str(), 0755) == 0);
    // Kept now because the object is destroyed by one of the cases and could not be looked up
    // afterwards.
    const std::string inner = id_of(b("disk1/up/inner/"));
    enum op { remove_op, make_op, rename_op };
    // The cases share one tree and run in order: the rated item is refused at age 0 first and
    // removed later. The ids are looked up while the table is built, before any case has run. The
    // item in "other" is shared and crawled, but no destination contains it. The id "0" gives 406
    // as a parent for want of a directory, but 400 for renaming, where the form of the id is
    // checked.
    const struct {
        const char *what;
        op kind;
        std::string id, name;
        uint32_t age;
        const char *status;  // NULL: done
    } cases[] = {
        {"a name of 255 bytes", make_op, id_of(b("disk1/a/")), std::string(255, 'n'),
         TRANSFER_TOOL_AGE_UNLIMITED, nullptr},
        {"a name of 256 bytes", make_op, id_of(b("disk1/a/")), std::string(256, 'n'),
         TRANSFER_TOOL_AGE_UNLIMITED, "413"},
        {"an empty name", make_op, id_of(b("disk1/a/")), "", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"a dot name", make_op, id_of(b("disk1/a/")), ".x", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"a colon", make_op, id_of(b("disk1/a/")), "a:b", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"an existing folder", make_op, id_of(b("disk1/a/")), "exists", TRANSFER_TOOL_AGE_UNLIMITED,
         "409"},
        {"a parent without a directory", make_op, "0", "x", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"an item as parent", make_op, id_of(b("disk1/rec/one.ts")), "x",
         TRANSFER_TOOL_AGE_UNLIMITED, "400"},
        {"a missing parent", make_op, "FS-999999", "x", TRANSFER_TOOL_AGE_UNLIMITED, "400"},
        {"the upload directory", remove_op, id_of(b("disk1/up/")), "", TRANSFER_TOOL_AGE_UNLIMITED,
         "406"},
        {"a restricted item", remove_op, restricted, "", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"a rated item without the PIN code", remove_op, rated, "", 0, "406"},
        {"outside every storage", remove_op, id_of(b("other/else.ts")), "",
         TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"a shared folder", remove_op, id_of(b("disk1/")), "", TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"a missing object", remove_op, "FS-999999", "", TRANSFER_TOOL_AGE_UNLIMITED, "400"},
        {"a folder inside the upload directory", remove_op, id_of(b("disk1/up/inner/")), "",
         TRANSFER_TOOL_AGE_UNLIMITED, nullptr},
        {"a rated item with the PIN code", remove_op, rated, "", TRANSFER_TOOL_AGE_UNLIMITED,
         nullptr},
        {"renaming onto an existing folder", rename_op, id_of(b("disk1/a/b/")), "exists",
         TRANSFER_TOOL_AGE_UNLIMITED, "409"},
        {"renaming the upload directory", rename_op, id_of(b("disk1/up/")), "x",
         TRANSFER_TOOL_AGE_UNLIMITED, "406"},
        {"renaming a restricted item", rename_op, restricted, "x", TRANSFER_TOOL_AGE_UNLIMITED,
         "406"},
        {"renaming an id without FS-", rename_op, "0", "x", TRANSFER_TOOL_AGE_UNLIMITED, "400"},
        {"renaming to a bad name", rename_op, id_of(b("disk1/a/b/")), "a|b",
         TRANSFER_TOOL_AGE_UNLIMITED, "406"},
    };
    for (const auto &c : cases) {
        // An empty id would mean that the lookup failed, and the refusal that followed would prove
        // nothing about the rule.
        ASSERT_FALSE(c.id.empty()) << c.what;
        local.age_limit = c.age;
        // Set before each call, so a refusal that leaves the status alone shows up as 500 and does
        // not pass with the status of the case before.
        const char *status = "500";
        bool ok = false;
        switch (c.kind) {
            case remove_op:
                ok = transfer_tool_remove_object(&local, c.id.c_str(), &status);
                break;
            case make_op:
                ok = transfer_tool_make_directory(&local, c.id.c_str(), c.name.c_str(), &status);
                break;
            case rename_op:
                ok = transfer_tool_rename_object(&local, c.id.c_str(), c.name.c_str(), &status);
                break;
        }
        if (c.status == nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << status;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_STREQ(status, c.status) << c.what;
        }
    }
    // What was done: the long folder with its container (mode 0777, the network's own), the two
    // objects destroyed, and nothing else.
    const std::string made = b("disk1/a/") + std::string(255, 'n') + "/";
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. A plain mkdir under the usual
    // umask of 022 would give 0755, so the tool has to see to the full mode itself.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // Looked up without waiting: the tool has stored the container by the time it returns, and
    // does not leave that to the next crawl.
    ASSERT_FALSE(id_of(made).empty());
    EXPECT_NE(text_of(id_of(made)).find("pemra:persistAcrossCrawls=\"1\""), std::string::npos);
    // Exactly the two removals that the table allows, in its order. The refused ones left no trace
    // here.
    EXPECT_EQ(destroyed, (std::vector<std::string>{inner, rated}));
    EXPECT_TRUE(id_of(b("disk1/up/")).size() > 0);
    EXPECT_TRUE(pu_testing::file_exists(b("disk1/a/b")));
    EXPECT_FALSE(pu_testing::file_exists(b("disk1/a/x")));
    EXPECT_FALSE(pu_testing::file_exists(b("0/x")));
}

TEST_F(LocalTest, FromAnotherHostOnlyTheNetworksOwnObjectsChange) {
    // From here on the attribute pemra:persistAcrossCrawls decides: objects without it were found
    // by the crawl and may not be changed by a peer.
    local.from_box = false;
    const std::string crawled = id_of(b("disk1/rec/one.ts"));
    const std::string imported = id_of(b("disk1/rec/two.ts"));
    const std::string folder = id_of(b("disk1/a/b/"));
    // Gives one crawled clip the attribute, so it counts as imported while its neighbour one.ts
    // does not.
    ASSERT_TRUE(mark(imported, "pemra:persistAcrossCrawls=\"1\"")) << text_of(imported);
    const char *status = "500";
    EXPECT_FALSE(transfer_tool_remove_object(&local, crawled.c_str(), &status));
    EXPECT_STREQ(status, "403");
    // Reset before each refusal, since the pointer would otherwise still hold the 403 from the
    // call before.
    status = "500";
    EXPECT_FALSE(transfer_tool_rename_object(&local, folder.c_str(), "c", &status));
    EXPECT_STREQ(status, "403");
    status = "500";
    EXPECT_FALSE(transfer_tool_rename_object(&local, id_of(b("disk1/")).c_str(), "c", &status));
    // Two rules forbid this, the origin of the request and the folder being a share. Either may be
    // checked first, so both answers are accepted.
    EXPECT_TRUE(strcmp(status, "403") == 0 || strcmp(status, "406") == 0) << status;
    EXPECT_TRUE(pu_testing::file_exists(b("disk1/a/b")));
    EXPECT_TRUE(destroyed.empty());
    EXPECT_TRUE(updates.empty());
    // A folder the peer makes is its own: it can rename and remove it.
    ASSERT_TRUE(transfer_tool_make_directory(&local, id_of(b("disk1/a/")).c_str(), "mine", &status))
        << status;
    const std::string mine = id_of(b("disk1/a/mine/"));
    ASSERT_FALSE(mine.empty());
    ASSERT_TRUE(transfer_tool_rename_object(&local, mine.c_str(), "ours", &status)) << status;
    // The database may follow the disk with a delay, so the new path is waited for, and then the
    // old one until it is gone.
    ASSERT_TRUE(wait_for({b("disk1/a/ours/")}));
    EXPECT_TRUE(wait_for({b("disk1/a/mine/")}, false));
    // Looked up again by the new path, as the id need not stay the same when a folder is renamed.
    const std::string ours = id_of(b("disk1/a/ours/"));
    // The mark has to survive the renaming, or the peer could not remove its own folder in the
    // next step.
    EXPECT_NE(text_of(ours).find("pemra:persistAcrossCrawls=\"1\""), std::string::npos);
    EXPECT_TRUE(transfer_tool_remove_object(&local, ours.c_str(), &status)) << status;
    // The imported item: renamed and removed.
    EXPECT_TRUE(transfer_tool_rename_object(&local, imported.c_str(), "new", &status)) << status;
    // The id from before still works, because renaming an item calls the update callback and
    // leaves the object at its path.
    EXPECT_TRUE(transfer_tool_remove_object(&local, imported.c_str(), &status)) << status;
    // The crawled clip and the folders refused earlier never reached the callback.
    EXPECT_EQ(destroyed, (std::vector<std::string>{ours, imported}));
}

TEST_F(LocalTest, RenamesMoveFoldersOnDiskAndChangeOnlyTitlesOfItems) {
    const std::string folder = id_of(b("disk1/a/b/"));
    const char *status = "500";
    ASSERT_TRUE(transfer_tool_rename_object(&local, folder.c_str(), "c", &status)) << status;
    // The disk is checked at once because the move is done when the call returns, while the
    // database is given time below.
    EXPECT_TRUE(pu_testing::file_exists(b("disk1/a/c")));
    EXPECT_FALSE(pu_testing::file_exists(b("disk1/a/b")));
    EXPECT_TRUE(wait_for({b("disk1/a/c/")}));
    EXPECT_TRUE(wait_for({b("disk1/a/b/")}, false));

    // An item: only UpdateObject with the titles, the ARIB text form as its symbol.
    const std::string one = id_of(b("disk1/rec/one.ts"));
    ASSERT_TRUE(transfer_tool_rename_object(&local, one.c_str(), "News [HV], 1", &status));
    // One call in all, so the folder renamed above did not go through the update callback.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].id, one);
    EXPECT_EQ(updates[0].current, "<dc:title>one</dc:title>");
    // The comma in the name is escaped because the titles are passed as a CSV list, where a bare
    // comma would begin a second title.
    EXPECT_EQ(updates[0].next, "<dc:title>News " + kHv + "\\, 1</dc:title>");
    EXPECT_TRUE(pu_testing::file_exists(b("disk1/rec/one.ts")));

    // A folder gone from the disk behind the database's back: 500 and nothing changes.
    const std::string inner = id_of(b("disk1/up/inner/"));
    ASSERT_EQ(rmdir(b("disk1/up/inner").c_str()), 0);
    const std::string before = text_of(inner);
    status = "500";
    EXPECT_FALSE(transfer_tool_rename_object(&local, inner.c_str(), "moved", &status));
    EXPECT_STREQ(status, "500");
    // Compares the whole stored text, so a change to the title or to the path would both be seen.
    EXPECT_EQ(text_of(inner), before);
    EXPECT_TRUE(id_of(b("disk1/up/moved/")).empty());
    EXPECT_FALSE(pu_testing::file_exists(b("disk1/up/moved")));
    // A folder that is a symbolic link is never renamed through it.
    ASSERT_EQ(symlink(b("other").c_str(), b("disk1/up/inner").c_str()), 0);
    EXPECT_FALSE(transfer_tool_rename_object(&local, inner.c_str(), "moved", &status));
    // No status is compared here, just the effects: the link was not moved, and the folder it
    // leads to still has its clip.
    EXPECT_FALSE(pu_testing::file_exists(b("disk1/up/moved")));
    EXPECT_TRUE(pu_testing::file_exists(b("other/else.ts")));
}

}  // namespace
