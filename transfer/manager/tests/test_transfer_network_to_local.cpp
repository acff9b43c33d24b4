// The download step's own rules: the file name made of the title (invalid characters, a leading
// ".", the room a long directory leaves, whole UTF-8 characters), the next free "-N" name, the
// directories it makes, and the DTCP parameters of the chosen res: move or copy from
// DLNA.ORG_FLAGS, host and port from the content format, both naming the source server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/pu_test_support.h"
#include "transfer/manager/tests/transfer_cds_fixture.h"
#include "transfer/manager/transfer_manager.h"
#include "transfer/manager/transfer_manager_private.h"

namespace {

std::string name_of(const std::string &title, size_t dir_length) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const bool ok = transfer_manager_make_download_name(title.c_str(), dir_length, &out);
    std::string s = ok ? pu_uchar_array_str(&out) : "(fails)";
    pu_array_free(&out);
    return s;
}

TEST(DownloadName, TitleBecomesAFileName) {
    const std::string japanese = "\xe3\x83\x89\xe3\x83\xa9\xe3\x83\x9e";  // three 3-byte characters
    struct {
        std::string title;
        size_t dir_length;
        std::string name;
    } const cases[] = {
        {"a/b:c", 10, "a_b_c"},
        {".x", 10, "_x"},
        {"..", 10, "_."},
        {"Drama", 10, "Drama"},
        {"q\"<>|*?\\", 10, "q_______"},
        {japanese + japanese, 10, japanese + japanese},
        // 4096 - 4076 = 20 bytes of room, 10 for the title: three characters fit (9 bytes).
        {japanese + japanese, 4076, japanese},
        // A 4000-byte directory leaves 86 bytes: 28 characters of 3 bytes, never a cut one.
        {[&] {
             std::string t;
             for (int i = 0; i < 20; ++i) t += japanese;
             return t;
         }(),
         4000,
         [&] {
             std::string t;
             for (int i = 0; i < 9; ++i) t += japanese;
             return t + "\xe3\x83\x89";
         }()},
        // The room must exceed 9 bytes.
        {"abc", 4087, "(fails)"},
        {"abcdefghijkl", 4085, "a"},
        {"", 10, "(fails)"},
        {"bad\xff", 10, "(fails)"},
        {"\xe3\x83", 10, "(fails)"},
        {std::string(300, 'x'), 10, std::string(245, 'x')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_of(c.title, c.dir_length), c.name) << c.title << " " << c.dir_length;
}

TEST(DownloadName, NextFreeNumberAndDirectories) {
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("Drama.dtcp"), "1"));
    ASSERT_TRUE(pu_testing::write_file(dir.file("Drama-1.dtcp"), "2"));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(transfer_manager_pick_download_path(dir.path().c_str(), "Drama", &out));
    EXPECT_EQ(std::string(pu_uchar_array_str(&out)), dir.file("Drama-2.dtcp"));
    ASSERT_TRUE(transfer_manager_pick_download_path((dir.path() + "/").c_str(), "News", &out));
    EXPECT_EQ(std::string(pu_uchar_array_str(&out)), dir.file("News.dtcp"));
    pu_array_free(&out);

    EXPECT_TRUE(transfer_manager_make_directories(dir.file("a/b/c/").c_str()));
    struct stat st {};
    EXPECT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(transfer_manager_make_directories(dir.file("Drama.dtcp/x").c_str()));
    EXPECT_FALSE(transfer_manager_make_directories(""));
    EXPECT_FALSE(transfer_manager_make_directories(("/" + std::string(4096, 'a')).c_str()));
}

std::string remote_item(const std::string &url, const std::string &host, const std::string &flags,
                        const std::string &format = "application/x-dtcp1") {
    return transfer_test::didl(
        "item", "rec1", "0", "News", "object.item.videoItem", "",
        "<res protocolInfo=\"http-get:*:" + format + ";dtcp1host=" + host +
            ";dtcp1port=8999;CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
            "DLNA.ORG_FLAGS=" +
            flags + "000000000000000000000000\" dlna:cleartextSize=\"5000\">" + url + "</res>");
}

TEST(DownloadParams, MoveCopyAndTheSourceAddress) {
    transfer_manager m;
    ASSERT_TRUE(transfer_manager_init(&m, nullptr, nullptr, nullptr));
    m.src_host = const_cast<char *>("10.77.0.2");
    struct {
        std::string url, host, flags;
        bool ok, move;
    } const cases[] = {
        {"http://10.77.0.2:80/a.ts", "10.77.0.2", "00011000", true, true},  // bit 12: move
        {"http://10.77.0.2/a.ts", "10.77.0.2", "00012000", true, false},    // bit 13: copy
        {"http://10.77.0.2/a.ts", "10.77.0.2", "00013000", true, true},     // both: move
        {"http://10.77.0.2/a.ts", "10.77.0.2", "01010000", false, false},   // neither
        {"http://127.0.0.1/a.ts", "10.77.0.2", "00012000", false, false},   // URL elsewhere
        {"http://10.77.0.2/a.ts", "10.77.0.9", "00012000", false, false},   // host elsewhere
        {"http://10.77.0.2.evil/a.ts", "10.77.0.2", "00012000", false, false},
    };
    for (const auto &c : cases) {
        transfer_task t;
        const bool built =
            transfer_task_init(&t, "rec1", remote_item(c.url, c.host, c.flags).c_str(),
                               TRANSFER_TYPE_NETWORK, TRANSFER_TYPE_LOCAL, false, false,
                               TRANSFER_STATE_WAITING, TRANSFER_RES_CRITERIA_ORIGINAL);
        // A res that may be neither moved nor copied is not even chosen for a download.
        if (c.flags == "01010000") {
            EXPECT_FALSE(built);
            continue;
        }
        ASSERT_TRUE(built) << c.url << " " << c.flags;
        EXPECT_TRUE(t.protected_res);
        EXPECT_EQ(t.total, 5000u);
        EXPECT_EQ(!!transfer_manager_read_dtcp_params(&m, &t), c.ok) << c.url << " " << c.flags;
        if (c.ok) {
            EXPECT_EQ(!!t.move, c.move) << c.flags;
            EXPECT_STREQ(t.dtcp_host, "10.77.0.2");
            EXPECT_EQ(t.dtcp_port, 8999u);
            EXPECT_EQ(std::string(t.res_url), c.url);
        }
        transfer_task_free(&t);
    }
    m.src_host = nullptr;
    transfer_manager_free(&m);
}

}  // namespace
