// Resource URLs: written from the base and read back into object ids and suffixes.
#include <gtest/gtest.h>

#include <string>

#include "metadata/pmetadata_resource_url.h"

namespace {

// Checks that resource URLs are put together from a base, an object id, a suffix and an extension,
// and that id and suffix can be read back from the last path segment. The fixture prepares a base
// with scheme, host and path, which must be done before a URL is written, and an output buffer
// that successive calls overwrite. Tests outside the fixture cover the reading side and the round
// trip from written URL to its parts.
class PmetadataUrlBase : public ::testing::Test {
protected:
    void SetUp() override {
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        // The bracketed text is copied into the URLs unchanged, as the expected strings below
        // show.
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        // Both slashes belong to the path: the writer puts none of its own between the path and
        // the object id.
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        pu_uchar_array_init(&out_);
    }
    void TearDown() override {
        pu_array_free(&out_);
        pmetadata_resource_url_base_free(&base_);
    }
    pmetadata_resource_url_base base_;
    pu_uchar_array out_;
};

TEST_F(PmetadataUrlBase, WritesIdSuffixAndExtension) {
    struct row {
        // A NULL suffix leaves out its "_" too, and a NULL extension its ".". The lower-casing
        // compares the whole extension, so DSFX, which only begins like DSF, keeps its capitals.
        const char *id, *suffix, *extension, *url;
    } rows[] = {
        {"FS-12", "C0", "mp3", "http://[[IP]]:[[PORT]]/dms/media/FS-12_C0.mp3"},
        {"FS-12", nullptr, nullptr, "http://[[IP]]:[[PORT]]/dms/media/FS-12"},
        {"FS-12", "A1", nullptr, "http://[[IP]]:[[PORT]]/dms/media/FS-12_A1"},
        {"FS-3", nullptr, "jpg", "http://[[IP]]:[[PORT]]/dms/media/FS-3.jpg"},
        // DSD files keep only a lower-case extension; other extensions are written as given.
        {"FS-3", "C0", "DSF", "http://[[IP]]:[[PORT]]/dms/media/FS-3_C0.dsf"},
        {"FS-3", "C0", "Dsf", "http://[[IP]]:[[PORT]]/dms/media/FS-3_C0.dsf"},
        {"FS-3", "C0", "dFF", "http://[[IP]]:[[PORT]]/dms/media/FS-3_C0.dff"},
        {"FS-3", "C0", "MP3", "http://[[IP]]:[[PORT]]/dms/media/FS-3_C0.MP3"},
        {"FS-3", "C0", "DSFX", "http://[[IP]]:[[PORT]]/dms/media/FS-3_C0.DSFX"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(pmetadata_make_resource_url(&base_, r.id, r.suffix, r.extension, &out_))
            << r.url;
        EXPECT_STREQ(pu_uchar_array_str(&out_), r.url);
    }
}

TEST_F(PmetadataUrlBase, NeedsSchemeAndObjectId) {
    EXPECT_FALSE(pmetadata_make_resource_url(&base_, nullptr, "C0", "mp3", &out_));
    // An empty id is refused just like a missing one, as it would give a URL that names no object.
    EXPECT_FALSE(pmetadata_make_resource_url(&base_, "", "C0", "mp3", &out_));
    EXPECT_FALSE(pmetadata_make_resource_url(nullptr, "FS-1", "C0", "mp3", &out_));
    pmetadata_resource_url_base bare;
    pmetadata_resource_url_base_init(&bare);
    EXPECT_FALSE(pmetadata_make_resource_url(&bare, "FS-1", nullptr, nullptr, &out_));
    ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&bare, "http"));
    // The scheme is the only part of the base that is required. With host and path unset nothing
    // stands between "://" and the id.
    ASSERT_TRUE(pmetadata_make_resource_url(&bare, "FS-1", nullptr, nullptr, &out_));
    EXPECT_STREQ(pu_uchar_array_str(&out_), "http://FS-1");
    pmetadata_resource_url_base_free(&bare);
}

TEST(PmetadataResourceUrl, ObjectIdAndSuffixReadBack) {
    struct row {
        const char *url;
        // Separate from suffix_ok because the two readers can differ: "_C1.jpg" has an empty id,
        // which is a failure, but a valid suffix.
        bool id_ok;
        const char *id;
        bool suffix_ok;
        // A segment without "_" gives success with an empty suffix, whereas an empty segment, or a
        // URL without any "/", is a failure.
        const char *suffix;
    } rows[] = {
        {"http://h:1/dms/media/FS-7_C1.jpg?x=1", true, "FS-7", true, "C1"},
        {"http://h:1/dms/media/FS-7.jpg", true, "FS-7", true, ""},
        {"http://h:1/dms/media/FS-7", true, "FS-7", true, ""},
        {"http://h:1/dms/media/FS-7_T0", true, "FS-7", true, "T0"},
        // An id holding "_": the id ends at the first, the suffix starts after the last.
        {"http://h:1/m/CH_FS-7_L2.wav", true, "CH", true, "L2"},
        // The query is cut first, so a "/" inside it does not count.
        {"http://h:1/m/FS-9_A3.jpg?p=a/b", true, "FS-9", true, "A3"},
        {"http://h:1/dms/media/", false, "", false, ""},
        {"FS-7_C1.jpg", false, "", false, ""},
        {"http://h:1/m/_C1.jpg", false, "", true, "C1"},
        {"http://h:1/m/.jpg", false, "", true, ""},
        {"", false, "", false, ""},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const row &r : rows) {
        EXPECT_EQ(bool(pmetadata_get_object_id_from_resource_url(r.url, &out)), r.id_ok) << r.url;
        // The buffer is compared only after a success; the text in a failing row is just a filler.
        if (r.id_ok) {
            EXPECT_STREQ(pu_uchar_array_str(&out), r.id) << r.url;
        }
        EXPECT_EQ(bool(pmetadata_get_resource_suffix_from_url(r.url, &out)), r.suffix_ok) << r.url;
        if (r.suffix_ok) {
            EXPECT_STREQ(pu_uchar_array_str(&out), r.suffix) << r.url;
        }
    }
    pu_array_free(&out);
}

TEST(PmetadataResourceUrl, WrittenUrlsReadBack) {
    pmetadata_resource_url_base base;
    pmetadata_resource_url_base_init(&base);
    ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
    ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/a/"));
    // Two buffers, because the URL is still being read while the id and the suffix are written to
    // the other one.
    pu_uchar_array url, out;
    pu_uchar_array_init(&url);
    pu_uchar_array_init(&out);
    ASSERT_TRUE(pmetadata_make_resource_url(&base, "FS-120", "C4", "flac", &url));
    ASSERT_TRUE(pmetadata_get_object_id_from_resource_url(pu_uchar_array_str(&url), &out));
    EXPECT_STREQ(pu_uchar_array_str(&out), "FS-120");
    ASSERT_TRUE(pmetadata_get_resource_suffix_from_url(pu_uchar_array_str(&url), &out));
    EXPECT_STREQ(pu_uchar_array_str(&out), "C4");
    pu_array_free(&out);
    pu_array_free(&url);
    pmetadata_resource_url_base_free(&base);
}

}  // namespace
