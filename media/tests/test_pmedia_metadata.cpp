// Metadata records and pictures: text setters, sources held as clones (a failing clone leaves
// none), the format record's release of its information, both bases' texts and sources and
// itself exactly once, and picture copies.
#include <gtest/gtest.h>
#include <string.h>

#include "media/pmedia_metadata.h"
#include "util/pu_alloc.h"

namespace {

// A source that counts its frees and clones, and can refuse to clone.
struct counting_source {
    // The base must stay the first member: the callbacks cast a pmedia_source pointer straight
    // back to counting_source, which holds only while both share one address.
    pmedia_source base;
    // Points at the test's own counter, shared by a source and its clones, so the counter must
    // outlive all of them.
    int *frees;
    bool clone_fails;
};

// Counts first and deletes second, because the pointer to the counter is stored in the object
// being deleted.
void cs_free(pmedia_source *s) {
    ++*reinterpret_cast<counting_source *>(s)->frees;
    delete reinterpret_cast<counting_source *>(s);
}
pu_bool cs_no(pmedia_source *) {
    return false;
}
pu_bool cs_read(pmedia_source *, void *, uint32_t, uint32_t *) {
    return false;
}
pu_bool cs_u64(pmedia_source *, uint64_t *) {
    return false;
}
pu_bool cs_uri(pmedia_source *, pu_uri *) {
    return false;
}
pu_bool cs_reserved(pmedia_source *, uintptr_t) {
    return true;
}
pu_bool cs_seek(pmedia_source *, uint64_t, uint64_t *) {
    return false;
}
pmedia_source *cs_create(int *frees, bool clone_fails);
// The clone shares the counter of its original but is made willing to clone. On refusal the out
// pointer is cleared as well, so the caller is not left with a stale one.
pu_bool cs_clone(pmedia_source *s, pmedia_source **out) {
    auto *c = reinterpret_cast<counting_source *>(s);
    if (c->clone_fails) {
        *out = nullptr;
        return false;
    }
    *out = cs_create(c->frees, false);
    return true;
}
pmedia_source *cs_create(int *frees, bool clone_fails) {
    // The callbacks are matched to the fields of pmedia_source by position, so a change in the
    // order of that struct has to be repeated here.
    auto *c = new counting_source{{"test-source", cs_free, cs_no, cs_no, cs_read, cs_u64, cs_u64,
                                   cs_uri, cs_reserved, cs_seek, cs_clone},
                                  frees,
                                  clone_fails};
    return &c->base;
}

TEST(Metadata, TextSettersCopyAndClear) {
    pmedia_metadata *m = pmedia_metadata_create();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(nullptr, m->type_id);
    EXPECT_TRUE(m->heap_owned);
    // A writable array rather than a literal, so that changing its first letter after the call
    // shows whether the setter took a copy.
    char title[] = "song";
    ASSERT_TRUE(m->set_title(m, title));
    title[0] = 'x';
    EXPECT_STREQ("song", m->title);
    ASSERT_TRUE(m->set_title(m, "other"));
    EXPECT_STREQ("other", m->title);
    EXPECT_TRUE(m->set_title(m, nullptr));
    EXPECT_EQ(nullptr, m->title);
    ASSERT_TRUE(m->set_mime_type(m, "audio/mpeg"));
    ASSERT_TRUE(m->set_class(m, "object.item.audioItem.musicTrack"));
    EXPECT_STREQ("audio/mpeg", m->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", m->upnp_class);
    m->free(m);
}

TEST(Metadata, SourceIsAClone) {
    int frees = 0;
    pmedia_source *given = cs_create(&frees, false);
    // The record lives on the stack, so its free may release what it holds but not the record
    // itself; heap_owned is what tells the two cases apart.
    pmedia_metadata m;
    pmedia_metadata_init(&m);
    EXPECT_FALSE(m.heap_owned);
    ASSERT_TRUE(m.set_source(&m, given));
    ASSERT_NE(nullptr, m.source);
    EXPECT_NE(given, m.source);
    // Replacing frees the held clone.
    ASSERT_TRUE(m.set_source(&m, given));
    EXPECT_EQ(1, frees);
    // A failing clone leaves the metadata without a source.
    pmedia_source *refusing = cs_create(&frees, true);
    // The second clone is released although no new one replaces it, which takes the count from 1
    // to 2.
    EXPECT_FALSE(m.set_source(&m, refusing));
    EXPECT_EQ(nullptr, m.source);
    EXPECT_EQ(2, frees);
    // No source is held by now, so this adds nothing to the count. The two originals still belong
    // to the test and bring it from 2 to 4.
    m.free(&m);
    given->free(given);
    refusing->free(refusing);
    EXPECT_EQ(4, frees);
}

int g_info_frees = 0;
// Releases with pu_alloc_free because the test allocates the information with pu_alloc_zero.
void info_free(void *info) {
    ++g_info_frees;
    pu_alloc_free(info);
}

TEST(FormatMetadata, FreeReleasesEverythingOnce) {
    g_info_frees = 0;
    int frees = 0;
    pmedia_source *given = cs_create(&frees, false);
    pmedia_format_metadata *f = pmedia_format_metadata_create("format-id", info_free);
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("format-id", f->base.type_id);
    // Both bases are embedded in one format record, so neither may claim to be an allocation of
    // its own.
    EXPECT_FALSE(f->base.heap_owned);
    EXPECT_FALSE(f->base_impl.heap_owned);
    pmedia_metadata *m = &f->base;
    ASSERT_TRUE(m->set_title(m, "t"));
    ASSERT_TRUE(m->set_mime_type(m, "image/jpeg"));
    ASSERT_TRUE(m->set_source(m, given));
    ASSERT_TRUE(f->base_impl.set_title(&f->base_impl, "second"));
    ASSERT_TRUE(f->base_impl.set_source(&f->base_impl, given));
    // Ownership of the block passes to the record, which hands it to info_free later; the test
    // must not free it.
    pmedia_format_metadata_set_info(f, pu_alloc_zero(16));
    // Storing new information frees the old.
    void *info = pu_alloc_zero(16);
    pmedia_format_metadata_set_info(f, info);
    EXPECT_EQ(1, g_info_frees);
    EXPECT_EQ(info, pmedia_format_metadata_get_info(m));
    m->free(m);
    // One free came from the replacement and one from the release of the record.
    EXPECT_EQ(2, g_info_frees);
    EXPECT_EQ(2, frees);  // both bases' sources
    given->free(given);
}

TEST(Picture, CopyKeepsHeapOwnedAndDuplicatesData) {
    pmedia_picture src;
    pmedia_picture_init(&src);
    src.image_type = PMEDIA_IMAGE_TYPE_JPEG;
    // A literal, and src goes through pmedia_picture_free at the end, so the record only borrows
    // this pointer.
    src.dlna_profile = "JPEG_TN";
    src.width = 160;
    src.height = 120;
    src.depth = 24;
    src.size = 4;
    src.data = static_cast<uint8_t *>(pu_alloc(4));
    memcpy(src.data, "\xff\xd8\xff\xd9", 4);

    pmedia_picture *dst = pmedia_picture_create();
    ASSERT_NE(nullptr, dst);
    dst->data = static_cast<uint8_t *>(pu_alloc(8));  // freed by the copy
    ASSERT_TRUE(pmedia_picture_copy(dst, &src, true));
    // The flag describes where dst itself lives and must not be taken from src, which is a local
    // variable.
    EXPECT_TRUE(dst->heap_owned);
    EXPECT_EQ(PMEDIA_IMAGE_TYPE_JPEG, dst->image_type);
    EXPECT_STREQ("JPEG_TN", dst->dlna_profile);
    EXPECT_EQ(160u, dst->width);
    EXPECT_EQ(120u, dst->height);
    ASSERT_EQ(4u, dst->size);
    // Separate buffers are required, since dst and src are each freed on their own.
    ASSERT_NE(src.data, dst->data);
    EXPECT_EQ(0, memcmp(src.data, dst->data, 4));

    // Without the data the copy still drops the buffer dst held from the previous call, and leaves
    // null instead of sharing the one of src.
    ASSERT_TRUE(pmedia_picture_copy(dst, &src, false));
    EXPECT_EQ(nullptr, dst->data);
    EXPECT_TRUE(dst->heap_owned);
    pmedia_picture_free(dst);

    // Into a record held by value the copy stays not heap-owned.
    pmedia_picture held;
    pmedia_picture_init(&held);
    ASSERT_TRUE(pmedia_picture_copy(&held, &src, true));
    EXPECT_FALSE(held.heap_owned);
    pmedia_picture_free(&held);
    pmedia_picture_free(&src);
}

}  // namespace
