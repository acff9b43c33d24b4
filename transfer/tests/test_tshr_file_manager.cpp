// The tag store on containers of the DRM stand-in: tags written into the container's block,
// side files and the list file of pending uploads, the post-upload hand-over and the clean-up
// at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/tag/tshr_file_manager.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_private.h"
#include "util/pu_alloc.h"

namespace {

// The text has no comma, so it can be searched for as it stands in the container's comma-separated
// block.
const char *kTags = "<TSHR><item id=\"x\"><tagList></tagList></item></TSHR>";

// Each test gets a fresh directory with one usable container and a store. Where the tags go
// depends on the object: with a value in its first res they are written into the container,
// without one they go to the side file and the list gains an entry until the upload ends.
class TagStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The comma in the name is there on purpose, as the list file separates its fields with
        // commas and has to escape this one.
        container = dir.file("rec,1.pcf");
        side = container + ".tshr";
        list = dir.file("tags.list");
        make_container(container);
        store = tshr_file_manager_create(list.c_str());
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override {
        tshr_file_manager_free(store);
        pav_didl_object_array_free_object(&objects);
    }

    // A failed ASSERT leaves only the function it stands in, so a caller carries on after a
    // failure here; the test is still marked as failed.
    static void make_container(const std::string &path) {
        pdrm_cipher_file_header h{};
        h.status = PDRM_CIPHER_FILE_STATUS_USABLE;
        // This has to match the length of the "data" that follows the header.
        h.content_length = 4;
        uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
        pdrm_cipher_file_header_make(&h, bytes);
        ASSERT_TRUE(pu_testing::write_file(
            path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + "data"));
    }

    // An object as the tag service reads it: id, pemra:file and a first res with or without
    // a value.
    const pav_didl_object *object(const std::string &id, const std::string &file, bool content) {
        // The id and path are pasted into the XML unescaped, so they must not hold characters such
        // as & or <. A comma is fine.
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"" +
            id + "\" parentID=\"0\" restricted=\"0\" pemra:file=\"" + file +
            "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mpeg:*\">" +
            (content ? "http://box/content" : "") + "</res></item></DIDL-Lite>";
        // The parser appends to the shared array, so the count from before the call is the index
        // of the new object. The array owns the object and TearDown frees it, so callers must not.
        const uint32_t before = pu_array_count(&objects);
        EXPECT_TRUE(pav_didl_parser_packed_parse(text.c_str(), text.size(), &objects));
        EXPECT_EQ(pu_array_count(&objects), before + 1);
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, before));
    }

    // The container's block as the stand-in keeps it.
    std::string block(const std::string &path) {
        // The text is handed over to the caller, who frees it. Without a text the result is an
        // empty string.
        char *text = nullptr;
        EXPECT_TRUE(
            cipher_file_read_didl(path.c_str(), &text, cipher_file_context_global_get_instance()));
        std::string s = text ? text : "";
        pu_alloc_free(text);
        return s;
    }

    std::string tshr_entry(const std::string &path) {
        pu_param p;
        pu_str_array_init(&p);
        // The same "(none)" stands for a failed read and for a block without the entry, so a test
        // that expects it cannot tell the two apart. An entry with an empty value gives "".
        std::string value = "(none)";
        if (dmspu_cipher_file_read_params(path.c_str(), &p,
                                          cipher_file_context_global_get_instance())) {
            const char *v = pu_param_get_value_by_name(&p, "TSHR");
            // The assignment copies the value, which has to happen before the array is freed
            // below.
            if (v) value = v;
        }
        pu_str_array_free(&p);
        return value;
    }

    bool read(const pav_didl_object *o, std::string *out) {
        pu_uchar_buffer text;
        // The output is filled on failure too. An unused buffer may have null data, which
        // std::string must not be given, so "" with length 0 takes its place.
        const bool ok = tshr_file_manager_read(store, o, text.get());
        *out = std::string(static_cast<const char *>(text.get()->data ? text.get()->data : ""),
                           text.get()->used);
        return ok;
    }

    pu_testing::scratch_dir dir;
    std::string container, side, list;
    tshr_file_manager *store = nullptr;
    // The element size is set here, so the first parse can append without an init call.
    pu_array objects = {nullptr, sizeof(pav_didl_object), 0, 0, 0};
};

// An object with content needs no waiting: the tags go straight into the block, and neither a side
// file nor a list appears.
TEST_F(TagStore, WriteIntoTheContainer) {
    const pav_didl_object *o = object("r1", container, true);
    ASSERT_TRUE(tshr_file_manager_write(store, o, kTags));
    // rfind with position 0 looks only at the start of the string, so this checks that the block
    // begins with the version entry.
    EXPECT_EQ(block(container).rfind("CIPHER-FILE-VERSION,2.0,", 0), 0u);
    EXPECT_NE(block(container).find(",TSHR,<TSHR><item id=\"x\">"), std::string::npos);
    // A second write replaces the entry: the value read back is exactly the new text, with nothing
    // left of kTags.
    ASSERT_TRUE(tshr_file_manager_write(store, o, "<TSHR/>"));
    EXPECT_EQ(tshr_entry(container), "<TSHR/>");
    std::string text;
    ASSERT_TRUE(read(o, &text));
    EXPECT_EQ(text, "<TSHR/>");
    EXPECT_FALSE(pu_testing::file_exists(side));
    EXPECT_FALSE(pu_testing::file_exists(list));
}

TEST_F(TagStore, ReadAndWriteFailures) {
    std::string text;
    // Neither an entry nor a side file.
    EXPECT_FALSE(read(object("r1", container, true), &text));
    // No container at the path: nothing is written.
    EXPECT_FALSE(tshr_file_manager_write(store, object("r2", dir.file("none.pcf"), true), kTags));
    EXPECT_FALSE(pu_testing::file_exists(dir.file("none.pcf")));
    // A symbolic link at the side path is neither written through nor read nor removed.
    const std::string target = dir.file("target");
    ASSERT_TRUE(pu_testing::write_file(target, "keep"));
    // The link sits where the store would put the side file of an object without content, which is
    // why r3 is created with false.
    ASSERT_EQ(symlink(target.c_str(), side.c_str()), 0);
    EXPECT_FALSE(tshr_file_manager_write(store, object("r3", container, false), kTags));
    EXPECT_EQ(pu_testing::read_file(target), "keep");
    // readlink does not end its result with a zero byte. The zeroed array and the size less one
    // do.
    char link[512] = {};
    EXPECT_GT(readlink(side.c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), target);
    EXPECT_FALSE(read(object("r3", container, false), &text));
    EXPECT_FALSE(pu_testing::file_exists(list));  // the failed write forgot its entry
}

TEST_F(TagStore, PendingUploadCompletes) {
    const pav_didl_object *o = object("a,b", container, false);
    ASSERT_TRUE(tshr_file_manager_write(store, o, kTags));
    EXPECT_EQ(pu_testing::read_file(side), kTags);
    // The id's comma and the path's comma are escaped.
    std::string escaped_side = side;
    // Only the first comma is replaced. That is the one in "rec,1.pcf" as long as the scratch
    // directory's path has none.
    escaped_side.replace(escaped_side.find(','), 1, "\\,");
    // The list holds an id and its side path, so it reads a\,b,<directory>/rec\,1.pcf.tshr: two
    // fields, each with one escaped comma.
    EXPECT_EQ(pu_testing::read_file(list), "a\\,b," + escaped_side);
    // The od output shows each byte in its own column, which proves that a single backslash stands
    // before the comma in the file.
    const std::string od = pu_testing::run_command("od -c " + pu_testing::shell_quote(list));
    EXPECT_NE(od.find("a   \\   ,   b   ,"), std::string::npos) << od;
    std::string text;
    // While the upload is pending, the read is answered from the side file.
    ASSERT_TRUE(read(o, &text));
    EXPECT_EQ(text, kTags);

    pu_testing::log_capture log;
    // The last field, null here, can carry the object registered for the finished upload. Without
    // it the tags go into the file that the uploaded object names.
    pmsd_file_transporter_upload_event event = {const_cast<pav_didl_object *>(o),
                                                PMSD_UPLOAD_RESULT_CONTENT, nullptr, nullptr};
    EXPECT_TRUE(post_upload_handler(&event, store));
    EXPECT_TRUE(log.contains("+++ post_upload_handler: Status[3]"));
    EXPECT_TRUE(log.contains("--- post_upload_handler"));
    EXPECT_EQ(tshr_entry(container), kTags);
    EXPECT_FALSE(pu_testing::file_exists(side));
    // With its last entry gone, the list file is removed and not left empty.
    EXPECT_FALSE(pu_testing::file_exists(list));
}

TEST_F(TagStore, ACompletedUploadTakesTheRegisteredName) {
    // The upload's temporary file has been moved to its final name by the content component,
    // whose registered object the event carries: the tags go into that file.
    const std::string temporary = dir.file(".upload.pcf");
    // The test renames by hand in the order of a real upload: the container first has the
    // temporary name, the tags are written beside it, and then it moves to its final name. The
    // side file stays behind under the temporary name.
    ASSERT_EQ(rename(container.c_str(), temporary.c_str()), 0);
    ASSERT_TRUE(tshr_file_manager_write(store, object("r1", temporary, false), kTags));
    ASSERT_EQ(rename(temporary.c_str(), container.c_str()), 0);
    pav_didl_object registered{};
    // The registered object is a deep enough copy to be freed on its own, apart from the fixture's
    // array. The handler leaves it to the caller, so the test frees it after the call.
    ASSERT_TRUE(pav_didl_object_copy(object("r1", container, true), &registered));
    // The uploaded object still names the temporary path, by which the side file and list entry
    // are found, while the registered one names the container that takes the tags.
    pmsd_file_transporter_upload_event event = {
        const_cast<pav_didl_object *>(object("r1", temporary, false)), PMSD_UPLOAD_RESULT_CONTENT,
        nullptr, &registered};
    EXPECT_TRUE(post_upload_handler(&event, store));
    pav_didl_object_free(&registered);
    EXPECT_EQ(tshr_entry(container), kTags);
    EXPECT_FALSE(pu_testing::file_exists(temporary + ".tshr"));
    EXPECT_FALSE(pu_testing::file_exists(list));
}

TEST_F(TagStore, PendingUploadFailsOrIsIgnored) {
    const pav_didl_object *o = object("r1", container, false);
    ASSERT_TRUE(tshr_file_manager_write(store, o, kTags));
    // A side file result leaves everything pending, so the same event can be sent again below with
    // a result that ends the upload.
    pmsd_file_transporter_upload_event event = {const_cast<pav_didl_object *>(o),
                                                PMSD_UPLOAD_RESULT_SIDE_FILE, nullptr, nullptr};
    EXPECT_TRUE(post_upload_handler(&event, store));  // not an end of the upload
    EXPECT_TRUE(pu_testing::file_exists(side));
    // A failed upload discards the tags: the side file and the list entry go, and the container,
    // though usable, gets no entry.
    event.result = PMSD_UPLOAD_RESULT_FAILED;
    EXPECT_TRUE(post_upload_handler(&event, store));
    EXPECT_FALSE(pu_testing::file_exists(side));
    EXPECT_FALSE(pu_testing::file_exists(list));
    EXPECT_EQ(tshr_entry(container), "(none)");
    std::string text;
    EXPECT_FALSE(read(o, &text));
}

TEST_F(TagStore, MoveIntoAContainerThatCannotTakeIt) {
    const std::string elsewhere = dir.file("gone.pcf");
    // Writing tags for a pending upload does not need the container yet, so this succeeds although
    // nothing exists at the path.
    ASSERT_TRUE(tshr_file_manager_write(store, object("r1", elsewhere, false), kTags));
    pu_testing::log_capture log;
    pmsd_file_transporter_upload_event event = {
        const_cast<pav_didl_object *>(object("r1", elsewhere, true)), PMSD_UPLOAD_RESULT_CONTENT,
        nullptr, nullptr};
    // The handler returns true even though the move failed; only the log tells. The side file and
    // list entry are dropped all the same, so these tags are gone and no later start finds them.
    EXPECT_TRUE(post_upload_handler(&event, store));
    EXPECT_TRUE(log.contains("!!! post_upload_handler")) << log.all();
    EXPECT_FALSE(pu_testing::file_exists(elsewhere + ".tshr"));
    EXPECT_FALSE(pu_testing::file_exists(list));
}

TEST_F(TagStore, StartRemovesStaleSideFiles) {
    const std::string second = dir.file("rec2.pcf");
    make_container(second);
    ASSERT_TRUE(tshr_file_manager_write(store, object("r1", container, false), kTags));
    ASSERT_TRUE(tshr_file_manager_write(store, object("r2", second, false), kTags));
    ASSERT_TRUE(pu_testing::file_exists(side));
    ASSERT_TRUE(pu_testing::file_exists(second + ".tshr"));
    ASSERT_TRUE(pu_testing::file_exists(list));

    // The daemon stopped before the uploads ended; the next run's store cleans up.
    ASSERT_TRUE(dtcp_transporter_init());
    tshr_file_manager *next = tshr_file_manager_create(list.c_str());
    ASSERT_TRUE(tshr_file_manager_start(next));
    // A repeated start does no harm and reports success.
    EXPECT_TRUE(tshr_file_manager_start(next));
    EXPECT_FALSE(pu_testing::file_exists(side));
    EXPECT_FALSE(pu_testing::file_exists(second + ".tshr"));
    EXPECT_FALSE(pu_testing::file_exists(list));

    // Start registered the hand-over with the DTCP transporter.
    const pav_didl_object *o = object("r3", second, false);
    ASSERT_TRUE(tshr_file_manager_write(next, o, kTags));
    pmsd_file_transporter_upload_event event = {const_cast<pav_didl_object *>(o),
                                                PMSD_UPLOAD_RESULT_CONTENT, nullptr, nullptr};
    // Going through the transporter, and not calling post_upload_handler directly, proves that the
    // handler was registered together with this store.
    EXPECT_TRUE(dtcp_transporter_run_upload_handlers(true, &event));
    EXPECT_EQ(tshr_entry(second), kTags);
    // The transporter goes first, so no registered handler can be left with a store that has been
    // freed.
    dtcp_transporter_free();
    tshr_file_manager_free(next);
}

TEST_F(TagStore, StartKeepsWhatIsNoSideFile) {
    const std::string other = dir.file("recording.pcf");
    make_container(other);
    // Three fields cannot be split into pairs of id and path, so the whole list is left alone,
    // including the pair at its front.
    ASSERT_TRUE(pu_testing::write_file(list, "r1," + other + ",r2"));
    ASSERT_TRUE(dtcp_transporter_init());
    EXPECT_TRUE(tshr_file_manager_start(store));
    EXPECT_TRUE(pu_testing::file_exists(other));  // an odd field count: nothing removed
    EXPECT_TRUE(pu_testing::file_exists(list));
    dtcp_transporter_free();

    // A second store and a newly set up transporter play the part of the next run.
    tshr_file_manager *next = tshr_file_manager_create(list.c_str());
    // Two fields do make a pair, so this list is worked through and then removed. The .tshr ending
    // is what protects the recording: a path without it is never deleted.
    ASSERT_TRUE(pu_testing::write_file(list, "r1," + other));
    ASSERT_TRUE(dtcp_transporter_init());
    EXPECT_TRUE(tshr_file_manager_start(next));
    EXPECT_TRUE(pu_testing::file_exists(other));  // not a .tshr path
    EXPECT_FALSE(pu_testing::file_exists(list));
    dtcp_transporter_free();
    tshr_file_manager_free(next);
}

}  // namespace
