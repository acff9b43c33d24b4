// What the thumbnail tests share: the media files with embedded pictures (made once per test
// process by the committed generator), the server's parser list (the built-in parsers, then
// MP4 and JPEG with their picture extraction on) and a parse of one file.
#pragma once

#include <string>

#include "media/pmedia_jpeg.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_cacher.h"
#include "util/pu_array.h"

namespace pmsd_thumbnail_test {

// Runs the fixture script to make media files with pictures, and gives the tests two independent
// tools on top: a parse of one file and a picture cache of their own. A path from the fixture
// function goes to parse, which tries it against one parser list shared by the whole process. The
// cache class instead builds a new store and new folders for each object, so tests share no
// entries. A test must see ok() return true before it stores or looks up anything.
inline const std::string &fixture_dir() {
    // Declared ahead of the directory string because that string's initializer already asks this
    // object for a path.
    static pu_testing::scratch_dir scratch;
    static const std::string dir = [] {
        const std::string out = scratch.file("thumbnails");
        // Starts as a failure, so a command that never sets it is not taken for success.
        int status = -1;
        pu_testing::run_command(pu_testing::shell_quote(std::string(PU_TEST_FIXTURE_DIR) +
                                                        "/make_thumbnail_fixtures.sh") +
                                    " " + pu_testing::shell_quote(out) + " 2>&1",
                                &status);
        // The empty string marks a failed run and stays for the process: the script is not tried
        // again.
        return status == 0 ? out : std::string();
    }();
    return dir;
}

inline std::string fixture(const char *name) {
    return fixture_dir() + "/" + name;
}

// The parser factories in the server's order; freed with the process.
class parsers {
public:
    parsers() : list_(pmedia_parser_factory_list_create()) {
        // Must come before the first add, which appends to this array as well as to the list.
        pu_ptr_array_init(&owned_);
        const pmedia_parser_factory_creator *table = nullptr;
        const uint32_t n = pmedia_builtin_parser_factories(&table);
        for (uint32_t i = 0; i < n; ++i) add(table[i]());
        pmedia_parser_factory *mp4 = pmedia_mp4_parser_factory_create();
        // Picture extraction is a setting of the single factory, so MP4 and JPEG are created here
        // by hand, outside the table loop.
        pmedia_mp4_parser_factory_set_extract_thumbnail(mp4, true);
        add(mp4);
        pmedia_parser_factory *jpeg = pmedia_jpeg_parser_factory_create();
        pmedia_jpeg_parser_factory_set_extract_thumbnail(jpeg, true);
        add(jpeg);
    }
    ~parsers() {
        // Each factory is freed through the owned array, and the list that points to them goes
        // last.
        for (uint32_t i = 0; i < pu_array_count(&owned_); ++i) {
            auto *f = static_cast<pmedia_parser_factory *>(pu_ptr_array_get_pos(&owned_, i));
            f->free(f);
        }
        pu_array_free(&owned_);
        pmedia_parser_factory_list_free(list_);
    }
    // A copy would hold the same pointers and free every factory twice.
    parsers(const parsers &) = delete;
    parsers &operator=(const parsers &) = delete;
    const pmedia_parser_factory_list *list() const { return list_; }

private:
    void add(pmedia_parser_factory *f) {
        pu_ptr_array_cato(&owned_, f);
        pmedia_parser_factory_list_add(list_, f);
    }
    pmedia_parser_factory_list *list_;
    pu_ptr_array owned_;
};

// The file parsed as the server parses it, or NULL.
inline pmedia_metadata *parse(const std::string &path, const char *mime) {
    // Built by the first call and reused by later ones. The metadata returned belongs to the
    // caller, who releases it through its own free function.
    static parsers all;
    pmedia_metadata *metadata = nullptr;
    if (!pmedia_parse_file(all.list(), path.c_str(), mime, &metadata)) return nullptr;
    return metadata;
}

// A cacher on a fresh key/value store and folders of a scratch directory.
class cache {
public:
    cache() {
        const std::string path = dir_.file("cache.db");
        int status = -1;
        // The SQL script is loaded into cache.db.bak, while the store is then opened as cache.db.
        pu_testing::run_command("sqlite3 -batch " + pu_testing::shell_quote(path + ".bak") + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        db_ = status == 0 ? prdb_sqlite_create(path.c_str()) : nullptr;
        // Without a store the init is skipped. The cacher was zeroed at its declaration, so the
        // destructor then finds zeros and not garbage.
        ok_ = db_ != nullptr && pmsd_cacher_init(&cacher_);
        if (!ok_) return;
        pmsd_cacher_set_db(&cacher_, db_);
        // Both folders are set before prepare works on them, and the first step that fails leaves
        // ok() false.
        ok_ = pmsd_cacher_set_cache_dir(&cacher_, dir_.file("c").c_str()) &&
              pmsd_cacher_set_temp_dir(&cacher_, dir_.file("t").c_str()) &&
              pmsd_cacher_prepare(&cacher_);
    }
    ~cache() {
        // The cacher holds a pointer to the store, so it is freed first.
        pmsd_cacher_free(&cacher_);
        if (db_ != nullptr) prdb_free(db_);
    }
    cache(const cache &) = delete;
    cache &operator=(const cache &) = delete;
    bool ok() const { return ok_; }
    pmsd_cacher *get() { return &cacher_; }
    // Stores a copy of the bytes as the key's variant; its path, or "" on failure.
    std::string store(const std::string &key, const std::string &suffix, const std::string &bytes) {
        pu_uchar_array temp;
        pu_uchar_array_init(&temp);
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // Each step needs the one before: a temporary name, the bytes written there, then the
        // store call that takes that file as its source.
        bool ok = pmsd_cacher_get_temp_file_path(&cacher_, &temp) &&
                  pu_testing::write_file(pu_uchar_array_str(&temp), bytes) &&
                  pmsd_cacher_store(&cacher_, key.c_str(), suffix.c_str(),
                                    pu_uchar_array_str(&temp), &out);
        // The text is copied into the string before its array is freed below, and is read only on
        // success.
        std::string path = ok ? pu_uchar_array_str(&out) : "";
        pu_array_free(&temp);
        pu_array_free(&out);
        return path;
    }
    std::string lookup(const std::string &key, const std::string &suffix) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const bool ok = pmsd_cacher_lookup(&cacher_, key.c_str(), suffix.c_str(), &out);
        // A miss and a failed call look the same to the caller: both give "".
        std::string path = ok ? pu_uchar_array_str(&out) : "";
        pu_array_free(&out);
        return path;
    }
    const pu_testing::scratch_dir &dir() const { return dir_; }

private:
    // Declared first and so destroyed last, after the destructor has closed the cacher and the
    // store inside it.
    pu_testing::scratch_dir dir_;
    prdb *db_ = nullptr;
    pmsd_cacher cacher_{};
    bool ok_ = false;
};

}  // namespace pmsd_thumbnail_test
