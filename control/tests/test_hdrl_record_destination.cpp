// Record destinations: how the upload and rating directories are made absolute, the derived
// identifier against md5sum, the fields a record without upload directory lacks, copies and
// path changes, the array operations, the vendor default-upload-device codec and the two
// documents byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "control/phdrl_upload_device_action.h"
#include "testing/pu_test_support.h"

namespace {

// Gives a digest computed outside the tested code to compare dest_id with. No newline is hashed,
// and only the 32 hex digits are kept.
std::string md5sum(const std::string &text) {
    std::string out =
        pu_testing::run_command("printf '%s' " + pu_testing::shell_quote(text) + " | md5sum");
    return out.substr(0, 32);
}

// Building a std::string from a null pointer is undefined, so a missing field becomes a visible
// text that a comparison can report.
std::string str(const char *s) {
    return s != nullptr ? s : "(null)";
}

// The length comes from used, so the result does not depend on a terminating zero in the buffer.
std::string text_of(const pu_uchar_array &b) {
    return std::string(static_cast<const char *>(b.data), b.used);
}

// Frees the record at the end of a scope, also after a failed assertion. r starts zeroed so that
// freeing works when init was never reached or refused its input. Copying is disabled because two
// owners would free the same strings.
struct record {
    record() = default;
    ~record() { hdrl_record_destination_free(&r); }
    record(const record &) = delete;
    record &operator=(const record &) = delete;
    hdrl_record_destination r{};
};

TEST(HdrlRecordDestination, DirectoriesAreMadeAbsolute) {
    struct row {
        const char *root, *upload, *rating;
        const char *want_upload, *want_rating;
    };
    // An empty upload directory means the root itself, whereas a null one, tested further down,
    // means there is none. An absolute path is taken as it is, a relative one goes below the root,
    // and a null rating directory takes the value of the upload directory.
    const row rows[] = {
        {"Default", "", nullptr, "Default", "Default"},
        {"/mnt/disk1/", "rec", nullptr, "/mnt/disk1/rec", "/mnt/disk1/rec"},
        // One separator whether or not the root ends with one: never /mnt/disk1rec.
        {"/mnt/disk1", "rec", nullptr, "/mnt/disk1/rec", "/mnt/disk1/rec"},
        {"/mnt/disk1", "/data/rec", nullptr, "/data/rec", "/data/rec"},
        {"/mnt/disk1", "rec", "rated", "/mnt/disk1/rec", "/mnt/disk1/rated"},
        {"/mnt/disk1", "rec", "/data/rated", "/mnt/disk1/rec", "/data/rated"},
        {"/mnt/disk1", "", nullptr, "/mnt/disk1", "/mnt/disk1"},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(std::string(t.root) + " + " + t.upload);
        record x;
        // The null in second place asks for a derived identifier. After it come name, root, upload
        // directory, rating directory, allowed types and the present flag.
        ASSERT_TRUE(hdrl_record_destination_init(&x.r, nullptr, "HDD", t.root, t.upload, t.rating,
                                                 nullptr, 1));
        EXPECT_EQ(str(x.r.upload_dir), t.want_upload);
        EXPECT_EQ(str(x.r.rating_upload_dir), t.want_rating);
        EXPECT_EQ(str(x.r.container_id), "RD-HDD");
        // Name and absolute directory are joined without a separator, for example
        // HDD/mnt/disk1/rec. The root with and without its final slash therefore gives the same
        // identifier.
        EXPECT_EQ(str(x.r.dest_id), md5sum(std::string("HDD") + t.want_upload));
        // The root itself is stored as given; only the directories derived from it are normalised.
        EXPECT_EQ(str(x.r.root), t.root);
        EXPECT_EQ(x.r.present, 1u);
    }
}

TEST(HdrlRecordDestination, DefaultStorageIdIsTheDigestOfNameAndDefault) {
    record x;
    ASSERT_TRUE(
        hdrl_record_destination_init(&x.r, nullptr, "HDD", "Default", "", nullptr, nullptr, 1));
    EXPECT_EQ(str(x.r.dest_id), md5sum("HDDDefault"));
    EXPECT_EQ(std::string(x.r.dest_id).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HdrlRecordDestination, WithoutUploadDirectoryThereIsNoIdOrContainer) {
    record x;
    // Identifier and container both depend on the upload directory, so both stay null here. The
    // rating directory is still made absolute from the root alone.
    ASSERT_TRUE(hdrl_record_destination_init(&x.r, nullptr, "USB", "/mnt/usb", nullptr, "rated",
                                             "VIDEO", 0));
    EXPECT_EQ(x.r.dest_id, nullptr);
    EXPECT_EQ(x.r.container_id, nullptr);
    EXPECT_EQ(x.r.upload_dir, nullptr);
    EXPECT_EQ(str(x.r.rating_upload_dir), "/mnt/usb/rated");
    EXPECT_EQ(str(x.r.allowed_types), "VIDEO");

    // A given id is kept.
    record y;
    ASSERT_TRUE(
        hdrl_record_destination_init(&y.r, "given", "USB", "/mnt/usb", "rec", nullptr, nullptr, 0));
    EXPECT_EQ(str(y.r.dest_id), "given");

    // Name and root are required; the record stays zero.
    record z;
    // The root is null here. The record must stay zeroed after the refusal, because z's destructor
    // still runs on it.
    EXPECT_FALSE(
        hdrl_record_destination_init(&z.r, nullptr, "X", nullptr, "rec", nullptr, nullptr, 0));
    EXPECT_EQ(z.r.name, nullptr);
}

TEST(HdrlRecordDestination, CloneAndChangesAreDeep) {
    record x, c;
    ASSERT_TRUE(hdrl_record_destination_init(&x.r, nullptr, "HDD", "/mnt/disk1", "rec", nullptr,
                                             "VIDEO", 1));
    // The copy is taken before x is changed, so a string shared between the two would show up in c
    // below.
    ASSERT_TRUE(hdrl_record_destination_clone(&x.r, &c.r));
    ASSERT_TRUE(hdrl_record_destination_set_container_id(&x.r, "FS-7"));
    // A null argument leaves that path alone. The upload directory stays below /mnt/disk1 although
    // the root moves to /mnt/disk2, as nothing is derived anew.
    ASSERT_TRUE(hdrl_record_destination_set_paths(&x.r, "/mnt/disk2", nullptr, "/mnt/disk2/r"));
    EXPECT_EQ(str(c.r.container_id), "RD-HDD");
    EXPECT_EQ(str(c.r.root), "/mnt/disk1");
    EXPECT_EQ(str(x.r.container_id), "FS-7");
    EXPECT_EQ(str(x.r.root), "/mnt/disk2");
    EXPECT_EQ(str(x.r.upload_dir), "/mnt/disk1/rec");
    EXPECT_EQ(str(x.r.rating_upload_dir), "/mnt/disk2/r");
    // The identifier is not computed again after a path change, so it still equals the one in the
    // copy.
    EXPECT_EQ(str(c.r.dest_id), str(x.r.dest_id));
}

TEST(HdrlRecordDestination, ArrayFindsByIdAndSkipsRecordsWithoutOne) {
    pu_array a;
    hdrl_record_destination_array_init(&a);
    const char *names[] = {"NOID", "A", "B", "C"};
    for (const char *n : names) {
        // A plain struct and not the record wrapper: the loop does not free r after the add, so
        // the strings belong to the array from then on and the wrapper would free them as well.
        hdrl_record_destination r;
        const bool with_dir = std::string(n) != "NOID";
        ASSERT_TRUE(hdrl_record_destination_init(&r, nullptr, n, "/s", with_dir ? n : nullptr,
                                                 nullptr, nullptr, 0));
        ASSERT_TRUE(hdrl_record_destination_array_add(&a, &r));
    }
    // The upload directory has the storage's own name here, so B gives /s/B, and the digest is
    // taken of B/s/B.
    const std::string id_b = md5sum("B/s/B");
    hdrl_record_destination *b = hdrl_record_destination_array_get_by_dest_id(&a, id_b.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str(b->name), "B");
    // NOID sits first with a null dest_id, so a search for null or "" must neither match it nor
    // fail on it.
    EXPECT_EQ(hdrl_record_destination_array_get_by_dest_id(&a, ""), nullptr);
    EXPECT_EQ(hdrl_record_destination_array_get_by_dest_id(&a, nullptr), nullptr);

    // Index 0 is NOID, so index 1 is A, and NOID, B, C remain.
    ASSERT_TRUE(hdrl_record_destination_array_remove_object(&a, 1));  // A
    EXPECT_EQ(pu_array_count(&a), 3u);
    ASSERT_TRUE(hdrl_record_destination_array_truncate_length_object(&a, 2));  // C goes
    EXPECT_EQ(pu_array_count(&a), 2u);
    // Truncating can only shorten: asking for 3 when 2 are left is refused.
    EXPECT_FALSE(hdrl_record_destination_array_truncate_length_object(&a, 3));
    // B is looked up again instead of using the pointer b, because removing A may have moved the
    // elements.
    ASSERT_NE(hdrl_record_destination_array_get_by_dest_id(&a, id_b.c_str()), nullptr);
    // Emptying the array does not replace freeing it, which still follows.
    ASSERT_TRUE(hdrl_record_destination_array_truncate_object(&a));
    EXPECT_EQ(pu_array_count(&a), 0u);
    hdrl_record_destination_array_free_object(&a);
}

TEST(HdrlRecordDestination, DefaultUploadDeviceCodecRoundTrips) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    pu_param args;
    pu_str_array_init(&args);
    const char *device = nullptr;

    // The angle brackets in the name check both directions: escaped in the envelope, plain again
    // after parsing.
    ASSERT_TRUE(phdrl_make_x_set_default_upload_device(&b, "USB <1>"));
    EXPECT_NE(text_of(b).find("urn:schemas-upnp-org:service:ContentDirectory:1"),
              std::string::npos);
    EXPECT_NE(text_of(b).find("<Device>USB &lt;1&gt;</Device>"), std::string::npos);
    ASSERT_TRUE(phdrl_parse_x_set_default_upload_device(static_cast<const char *>(b.data), b.used,
                                                        &args, &device));
    EXPECT_STREQ(device, "USB <1>");

    ASSERT_TRUE(phdrl_make_x_get_default_upload_device(&b));
    // The buffer now holds a get request, which the set parser must refuse. This also shows that
    // each make call replaces the earlier content.
    EXPECT_FALSE(phdrl_parse_x_set_default_upload_device(static_cast<const char *>(b.data), b.used,
                                                         &args, &device));
    EXPECT_TRUE(
        phdrl_parse_x_get_default_upload_device(static_cast<const char *>(b.data), b.used, &args));

    ASSERT_TRUE(phdrl_make_x_get_default_upload_device_response(&b, "HDD"));
    ASSERT_TRUE(phdrl_parse_x_get_default_upload_device_response(static_cast<const char *>(b.data),
                                                                 b.used, &args, &device));
    EXPECT_STREQ(device, "HDD");
    ASSERT_TRUE(phdrl_make_x_set_default_upload_device_response(&b));
    EXPECT_TRUE(phdrl_parse_x_set_default_upload_device_response(static_cast<const char *>(b.data),
                                                                 b.used, &args));
    // The set response carries no device, so the parser of the get response must not accept it.
    EXPECT_FALSE(phdrl_parse_x_get_default_upload_device_response(static_cast<const char *>(b.data),
                                                                  b.used, &args, &device));
    pu_str_array_free(&args);
    pu_array_free(&b);
}

TEST(HdrlRecordDestination, DocumentsAreWrittenByteForByte) {
    pu_array a;
    hdrl_record_destination_array_init(&a);
    struct row {
        const char *name, *root, *upload;
    };
    // Three cases: the storage named Default, one without an upload directory that must be missing
    // from the document, and a name that needs escaping.
    const row rows[] = {{"HDD", "Default", ""}, {"NOUP", "/s", nullptr}, {"A&B", "/s", "rec"}};
    for (const row &t : rows) {
        hdrl_record_destination r;
        ASSERT_TRUE(hdrl_record_destination_init(&r, nullptr, t.name, t.root, t.upload, nullptr,
                                                 nullptr, 0));
        ASSERT_TRUE(hdrl_record_destination_array_add(&a, &r));
    }
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The identifier is the digest of the raw name A&B; the escape appears only in the text of the
    // element.
    ASSERT_TRUE(hdrl_entity_write_record_destinations(&a, &out));
    EXPECT_EQ(text_of(out),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinations "
              "xmlns=\"urn:schemas-hdlnk-org\"><RecordDestination version=\"1\" destID=\"" +
                  md5sum("HDDDefault") +
                  "\">HDD</RecordDestination>\r\n"
                  "<RecordDestination version=\"1\" destID=\"" +
                  md5sum("A&B/s/rec") +
                  "\">A&amp;B</RecordDestination>\r\n</RecordDestinations>\r\n");
    // The total is the largest 64-bit unsigned value and must be printed in full, not as a
    // negative number. Null types are written as HDD, and an available capacity of 0 makes
    // recordable 0.
    ASSERT_TRUE(hdrl_entity_write_record_destination_info("HDD", nullptr, 18446744073709551615ull,
                                                          0, &out));
    EXPECT_EQ(text_of(out),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinationInfo "
              "xmlns=\"urn:schemas-hdlnk-org\" version=\"1\" allowedTypes=\"HDD\" "
              "recordable=\"0\" dtcpSupport=\"1\" totalCapacity=\"18446744073709551615\" "
              "availableCapacity=\"0\">HDD</RecordDestinationInfo>\r\n");
    // A single available byte is enough for recordable to be 1.
    ASSERT_TRUE(hdrl_entity_write_record_destination_info("X", "VIDEO,AUDIO", 10, 1, &out));
    EXPECT_NE(text_of(out).find("allowedTypes=\"VIDEO,AUDIO\" recordable=\"1\""),
              std::string::npos);
    pu_array_free(&out);
    hdrl_record_destination_array_free_object(&a);
}

}  // namespace

namespace {

TEST(HdrlRecordDestination, RemovableStorageIsRerootedOnTheFolderFound) {
    struct row {
        const char *root, *upload, *rating;
        const char *want_upload, *want_rating;
    };
    // With a template root, the part of a directory below the template is moved to the folder
    // found: /media/usb[ID]/rec becomes /media/usb7/rec. An empty upload directory gives the found
    // folder itself, with its trailing slash, whether or not the template had one.
    const row rows[] = {
        {"/media/usb[ID]/", "rec", nullptr, "/media/usb7/rec", "/media/usb7/rec"},
        {"/media/usb[ID]", "rec", "rated", "/media/usb7/rec", "/media/usb7/rated"},
        {"/media/usb[ID]", "", nullptr, "/media/usb7/", "/media/usb7/"},
        // Configured outside the template: no re-rooted form, kept as it is.
        {"/media/usb[ID]", "/data/rec", nullptr, "/data/rec", "/data/rec"},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(std::string(t.root) + " + " + t.upload);
        record configured, found;
        ASSERT_TRUE(hdrl_record_destination_init(&configured.r, nullptr, "USB", t.root, t.upload,
                                                 t.rating, "VIDEO", 0));
        // The result goes into a second record, and configured keeps the template, so its
        // identifier can be compared below. It was set up with present 0, while the re-rooted
        // record has to say 1.
        ASSERT_TRUE(hdrl_record_destination_reroot(&configured.r, "/media/usb7/", &found.r));
        EXPECT_EQ(str(found.r.root), "/media/usb7/");
        EXPECT_EQ(str(found.r.upload_dir), t.want_upload);
        EXPECT_EQ(str(found.r.rating_upload_dir), t.want_rating);
        // The id TVs learnt from the configuration stays.
        EXPECT_EQ(str(found.r.dest_id), str(configured.r.dest_id));
        EXPECT_EQ(str(found.r.container_id), "RD-USB");
        EXPECT_EQ(str(found.r.allowed_types), "VIDEO");
        EXPECT_EQ(found.r.present, 1u);
    }
}

}  // namespace
