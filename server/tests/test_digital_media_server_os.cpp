// The post-upload permission step: the content file and the ".ifo" side file made 0644 as the
// upload's result says, a failed upload left alone, and an object without pemra:file or a file
// that is gone refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "av/pav_didl_parser.h"
#include "server/app/digital_media_server_os.h"
#include "server/tests/categorizer_db.h"
#include "testing/pu_test_support.h"

namespace {

// Tests the step after an upload by parsing a one-item DIDL text and passing the object with a
// result code to the handler. The permission bits are then read back from disk, with 0 standing
// for a file that cannot be examined. Both files are reset before each table row, so a row sees
// only its own change.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The attributes are pasted straight after restricted="0" and so must begin with a space. A text
// that does not parse into exactly one object also gives false.
bool run(const std::string &attributes, int32_t result) {
    const std::string text = std::string(pu_categorizer_test::didl_start()) +
                             "<item id=\"i\" parentID=\"c\" restricted=\"0\"" + attributes +
                             "><dc:title>t</dc:title><upnp:class>object.item</upnp:class>"
                             "</item></DIDL-Lite>";
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = pav_didl_parser_packed_parse(text.data(), text.size(), &objects) &&
              pu_array_count(&objects) == 1;
    if (ok) {
        pmsd_file_transporter_upload_event event{
            static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)), result, nullptr,
            nullptr};
        ok = dms_os_post_upload_handler(&event, nullptr);
    }
    // The event points into this array, so it is freed only after the handler has returned.
    pav_didl_object_array_free_object(&objects);
    return ok;
}

TEST(DmsOsPostUpload, ModesFollowTheResult) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("b.ts");
    const std::string side = file + ".ifo";
    struct row {
        int32_t result;
        bool ok;
        unsigned file_mode, side_mode;
    };
    // A failed upload counts as handled: the handler returns true and changes neither mode.
    const row rows[] = {
        {PMSD_UPLOAD_RESULT_FAILED, true, 0600, 0600},
        {PMSD_UPLOAD_RESULT_SIDE_FILE, true, 0600, 0644},
        {PMSD_UPLOAD_RESULT_CONTENT, true, 0644, 0600},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.result);
        for (const std::string &p : {file, side}) {
            ASSERT_TRUE(pu_testing::write_file(p, "x"));
            // Rewriting an existing file keeps its mode, so the 0644 of an earlier row has to be
            // undone explicitly.
            ASSERT_EQ(chmod(p.c_str(), 0600), 0);
        }
        EXPECT_EQ(run(" pemra:file=\"" + file + "\"", r.result), r.ok);
        EXPECT_EQ(mode_of(file), r.file_mode);
        EXPECT_EQ(mode_of(side), r.side_mode);
    }
    EXPECT_FALSE(run("", PMSD_UPLOAD_RESULT_CONTENT)) << "no pemra:file";
    // The same object was refused just above; with a failed upload no path is needed.
    EXPECT_TRUE(run("", PMSD_UPLOAD_RESULT_FAILED));
    EXPECT_FALSE(run(" pemra:file=\"" + dir.file("gone.ts") + "\"", PMSD_UPLOAD_RESULT_CONTENT));
}

}  // namespace
