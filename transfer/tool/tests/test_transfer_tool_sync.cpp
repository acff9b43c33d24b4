// The re-synchronisation of the shared folder holding a path: the folder is found at component
// boundaries among the children of "FS-Folder", and a path outside every share is refused.
#include <gtest/gtest.h>

#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_path.h"
#include "transfer/tool/transfer_tool_sync.h"

namespace {

using transfer_test::didl;

// The rows that matter are the near misses: "/share/recordings" starts with all ten characters of
// "/share/rec", but the next one is "o" and not a slash, so it is not under it. A directory counts
// as under itself but not strictly, and a trailing slash on either side changes nothing.
TEST(TransferPath, StopsAtComponentBoundaries) {
    struct {
        const char *path, *dir;
        bool under, strictly;
    } const cases[] = {
        {"/share/rec", "/share/rec", true, false},
        {"/share/rec/", "/share/rec", true, false},
        {"/share/rec/a.ts", "/share/rec", true, true},
        {"/share/rec/a.ts", "/share/rec/", true, true},
        {"/share/recordings", "/share/rec", false, false},
        {"/share/recordings/x", "/share/rec/", false, false},
        {"/share/re", "/share/rec", false, false},
        {"/a", "/", true, true},
        {"", "/share", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(!!transfer_path_is_under(c.path, c.dir), c.under) << c.path << " " << c.dir;
        EXPECT_EQ(!!transfer_path_is_strictly_under(c.path, c.dir), c.strictly)
            << c.path << " " << c.dir;
    }
}

TEST(TransferToolSync, SynchronisesTheShareHoldingThePath) {
    pu_testing::scratch_dir dir;
    // Both shares are stored with a trailing slash and one name is a prefix of the other, so a
    // plain prefix match on "rec" would pick the wrong folder.
    pcdsrdb *db = transfer_test::make_cds(
        dir.file("cds.db"),
        {didl("container", "FS-Folder", "0", "Folders", "object.container.storageFolder"),
         didl("container", "FS-1", "FS-Folder", "rec", "object.container.storageFolder",
              " pemra:file=\"/share/rec/\""),
         didl("container", "FS-2", "FS-Folder", "recordings", "object.container.storageFolder",
              " pemra:file=\"/share/recordings/\"")});
    ASSERT_NE(db, nullptr);
    transfer_test::recording_sync sync;
    transfer_tool_sync_target target{db, &sync.base};
    EXPECT_TRUE(transfer_tool_sync_directory(&target, "/share/recordings/a/b.ts"));
    EXPECT_TRUE(transfer_tool_sync_directory(&target, "/share/rec"));
    // The sync receives the stored path of the share, not the path asked for:
    // "/share/recordings/a/b.ts" gives "/share/recordings/", and "/share/rec" gains its slash.
    EXPECT_EQ(sync.take(), (std::vector<std::string>{"/share/recordings/", "/share/rec/"}));
    EXPECT_FALSE(transfer_tool_sync_directory(&target, "/share/re"));
    EXPECT_FALSE(transfer_tool_sync_directory(&target, "/other/x.ts"));
    // The earlier take() emptied the list, so anything found here would come from the two refused
    // paths.
    EXPECT_TRUE(sync.take().empty());
    // The next path does lie in a share, so its false result can come only from the sync's own
    // answer being passed on.
    sync.answer = false;
    EXPECT_FALSE(transfer_tool_sync_directory(&target, "/share/rec/x.ts"));
    pcdsrdb_free(db);
}

}  // namespace
