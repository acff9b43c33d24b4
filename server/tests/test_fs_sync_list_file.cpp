// The synchroniser's list files: folder lines that read back as written whatever the folder's
// name holds, the lines that older list files hold, blank and over-long lines, file
// types with escaped values and long extension lists, and the atomic rewrite that leaves the
// old file in place when it fails.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "server/sync/fs_sync_list_file.h"
#include "testing/pu_test_support.h"

namespace {

// Returns names in readdir order. A directory that cannot be opened also gives an empty list, so a
// test for emptiness must first make sure that the directory exists.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// Copies the lines out before the array is freed, even when the splitter fails, so a caller that
// cares has to pass ok. The size goes along with the text, which lets a NUL byte reach the
// splitter.
std::vector<std::string> split(const std::string &text, bool *ok = nullptr) {
    pu_str_array lines;
    pu_str_array_init(&lines);
    const bool result = fs_sync_list_split_lines(text.data(), text.size(), &lines);
    if (ok != nullptr) *ok = result;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&lines.list); ++i) {
        out.emplace_back(pu_str_array_get_pos(&lines, i));
    }
    pu_str_array_free(&lines);
    return out;
}

// On failure the path is empty, but a line such as ",4" gives an empty path on success too, so
// only ok tells the two apart.
std::pair<std::string, uint32_t> parse(const std::string &line, bool *ok = nullptr) {
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    uint32_t cls = 0;
    const bool result = fs_sync_list_parse_folder_line(line.c_str(), &path, &cls);
    if (ok != nullptr) *ok = result;
    std::pair<std::string, uint32_t> out{result ? pu_uchar_array_str(&path) : "", cls};
    pu_array_free(&path);
    return out;
}

std::string format(const std::string &path, uint32_t cls, bool *ok = nullptr) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const bool result = fs_sync_list_format_folder_line(path.c_str(), cls, &text);
    if (ok != nullptr) *ok = result;
    std::string out(static_cast<const char *>(text.data), text.used);
    pu_array_free(&text);
    return out;
}

// The class is left out when its three low bits are set and the bare path cannot be misread: 7 and
// 15 get no suffix, 12 (12 & 7 = 4) does. With class 7 the comma in "/share/a,b/" stays bare, but
// "/share/2024,12" would read back as class 12, so its comma is escaped and ",7" follows.
TEST(FsSyncListFile, FolderLinesReadBackAsWritten) {
    struct row {
        std::string path;
        uint32_t cls;
        std::string line;  // what is written, without "\r\n"
    } rows[] = {
        {"/share/music/", 7, "/share/music/"},
        {"/share/music/", 2, "/share/music/,2"},
        {"/share/a,b/", 7, "/share/a,b/"},
        {"/share/a,b/", 4, "/share/a\\,b/,4"},
        {"/share/ends with,/", 7, "/share/ends with,/"},
        {"/share/back\\slash/", 1, "/share/back\\\\slash/,1"},
        {"/share/new\nline/", 7, "/share/new\\nline/,7"},
        {"/share/carriage\rreturn/", 7, "/share/carriage\\rreturn/,7"},
        {"/share/2024,12", 7, "/share/2024\\,12,7"},
        {"/share/x/", 12, "/share/x/,12"},
        {"/share/x/", 15, "/share/x/"},
        {" \t", 7, " \t,7"},  // never a blank line
    };
    for (const row &r : rows) {
        const std::string line = format(r.path, r.cls);
        EXPECT_EQ(line, r.line + "\r\n") << r.path;
        bool ok = false;
        const std::vector<std::string> lines = split(line, &ok);
        ASSERT_TRUE(ok);
        // A raw line break in a name would give two lines here, and a name of blanks without its
        // suffix would give none.
        ASSERT_EQ(lines.size(), 1u) << r.path;
        const auto [path, cls] = parse(lines[0]);
        EXPECT_EQ(path, r.path);
        // Class 15 is written as a bare path, which holds no class, so it reads back as 7. The
        // other rows return their class unchanged.
        EXPECT_EQ(cls, (r.cls & 7) == 7 && r.line == r.path ? 7u : r.cls) << r.path;
    }
}

// Only digits after the comma make a class: "/mnt/hdd/a,b/c" and "/mnt/hdd/a," are whole paths
// with the default class 7.
TEST(FsSyncListFile, FolderLinesOfTheBoxsOwnFiles) {
    struct row {
        std::string line;
        std::string path;
        uint32_t cls;
    } rows[] = {
        {"/mnt/hdd/music,2", "/mnt/hdd/music", 2},
        {"/mnt/hdd/music", "/mnt/hdd/music", 7},
        {"/mnt/hdd/a,b/c", "/mnt/hdd/a,b/c", 7},
        {"/mnt/hdd/a,", "/mnt/hdd/a,", 7},
        {",4", "", 4},
    };
    for (const row &r : rows) {
        const auto [path, cls] = parse(r.line);
        EXPECT_EQ(path, r.path) << r.line;
        EXPECT_EQ(cls, r.cls) << r.line;
    }
    // Starts as true so that the false has to come from the parser. 99999999999 is above
    // 4294967295 and must be refused, not wrapped.
    bool ok = true;
    parse("/mnt/hdd/x,99999999999", &ok);
    EXPECT_FALSE(ok) << "a class beyond 32 bits";
}

TEST(FsSyncListFile, LinesBlankCarriageReturnAndLimits) {
    bool ok = false;
    // Lines of spaces and tabs count as blank and are dropped, and the last line needs no line
    // break.
    EXPECT_EQ(split("a\r\n\r\n  \t\nb\n\nc", &ok), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ok);
    // The limit is 255 characters without the line break; one more, as below, fails the split.
    EXPECT_EQ(split(std::string(255, 'x') + "\n", &ok).size(), 1u);
    EXPECT_TRUE(ok);
    split("first\n" + std::string(256, 'x') + "\nlast\n", &ok);
    EXPECT_FALSE(ok) << "an over-long line is an error, not the end of the list";
    // The explicit length 4 keeps the NUL and what follows it; a conversion from the bare literal
    // would stop at "a".
    split(std::string("a\0b\n", 4), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(split("", &ok).empty());
    EXPECT_TRUE(ok);

    // 240 letters and two slashes make 242 characters, within the limit of 255; 260 letters make
    // 262.
    format("/" + std::string(240, 'd') + "/", 7, &ok);
    EXPECT_TRUE(ok);
    format("/" + std::string(260, 'd') + "/", 7, &ok);
    EXPECT_FALSE(ok) << "a line no reader accepts is never written";
}

std::vector<std::pair<std::string, std::string>> pairs(const pu_multi_param *p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < pu_multi_param_length(p); ++i) {
        out.emplace_back(pu_multi_param_get_name(p, static_cast<int32_t>(i)),
                         pu_multi_param_get_value(p, static_cast<int32_t>(i)));
    }
    return out;
}

// Each line is parsed into the same list, so a type continued on a second line simply gains more
// values. The written text goes out through the second parameter.
std::vector<std::pair<std::string, std::string>> round_trip(const pu_multi_param *types,
                                                            std::string *text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // An EXPECT, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(fs_sync_list_format_types(types, &out));
    *text = std::string(static_cast<const char *>(out.data), out.used);
    pu_array_free(&out);
    pu_multi_param back;
    pu_str_array_init(&back);
    for (const std::string &line : split(*text)) {
        EXPECT_TRUE(fs_sync_list_parse_type_line(line.c_str(), &back)) << line;
    }
    auto result = pairs(&back);
    pu_str_array_free(&back);
    return result;
}

// Types appear in the order they were first added and their extensions are gathered: the value
// with the backslash is added last but written on the first line. MP3 is lowered, so the later mp3
// is the same value and is written once.
TEST(FsSyncListFile, TypeLinesGroupLowerCaseAndEscape) {
    pu_multi_param types;
    pu_str_array_init(&types);
    ASSERT_TRUE(fs_sync_list_parse_type_line("audio/mpeg,MP3,mp2", &types));
    ASSERT_TRUE(fs_sync_list_parse_type_line("image/jpeg,jpg", &types));
    ASSERT_TRUE(fs_sync_list_parse_type_line("audio/mpeg,mp3", &types));
    // Added directly, since the parser would take the bare comma for a separator between two
    // extensions.
    ASSERT_TRUE(pu_multi_param_add(&types, "video/x-odd", "a,b"));
    ASSERT_TRUE(pu_multi_param_add(&types, "audio/mpeg", "back\\slash"));
    std::string text;
    const auto back = round_trip(&types, &text);
    EXPECT_EQ(text, "audio/mpeg,mp3,mp2,back\\\\slash\nimage/jpeg,jpg\nvideo/x-odd,a\\,b\n");
    EXPECT_EQ(back, (std::vector<std::pair<std::string, std::string>>{{"audio/mpeg", "mp3"},
                                                                      {"audio/mpeg", "mp2"},
                                                                      {"audio/mpeg", "back\\slash"},
                                                                      {"image/jpeg", "jpg"},
                                                                      {"video/x-odd", "a,b"}}));
    pu_str_array_free(&types);
}

// The 80 extensions with their commas take 470 characters and the type name 18, so the list cannot
// fit one line of 255 and has to continue under a repeated type.
TEST(FsSyncListFile, LongExtensionListsContinueAndLineBreaksAreRefused) {
    pu_multi_param types;
    pu_str_array_init(&types);
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(
            pu_multi_param_add(&types, "application/x-many", ("ext" + std::to_string(i)).c_str()));
    }
    std::string text;
    const auto back = round_trip(&types, &text);
    EXPECT_EQ(back, pairs(&types));
    for (const std::string &line : split(text)) EXPECT_LE(line.size(), 255u);
    EXPECT_GT(split(text).size(), 1u);

    // Folder lines escape a line break; in a type value it makes the whole call fail.
    ASSERT_TRUE(pu_multi_param_add(&types, "text/x-bad", "x\ny"));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    EXPECT_FALSE(fs_sync_list_format_types(&types, &out));
    pu_array_free(&out);
    pu_str_array_free(&types);
}

TEST(FsSyncListFile, AtomicRewriteKeepsTheOldFileOnFailure) {
    pu_testing::scratch_dir dir;
    const std::string list = dir.file("list.txt");
    ASSERT_TRUE(pu_testing::write_file(list, "old\n"));
    const std::string temp = dir.file("tmp");
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    EXPECT_TRUE(fs_sync_list_write_atomic(temp.c_str(), list.c_str(), "new\n", 4));
    EXPECT_EQ(pu_testing::read_file(list), "new\n");
    // An empty directory shows that the temporary file was moved onto the list, with no copy left
    // behind.
    EXPECT_TRUE(entries(temp).empty());

    EXPECT_FALSE(fs_sync_list_write_atomic(dir.file("missing").c_str(), list.c_str(), "x\n", 2));
    EXPECT_EQ(pu_testing::read_file(list), "new\n");
    // Here the temporary file can be created and only the last step fails, so this case covers the
    // clean-up.
    const std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_TRUE(pu_testing::write_file(blocked + "/inside", "keep"));
    EXPECT_FALSE(fs_sync_list_write_atomic(temp.c_str(), blocked.c_str(), "x\n", 2))
        << "a rename over a non-empty directory fails";
    EXPECT_TRUE(entries(temp).empty()) << "the new file is removed";

    pu_str_array lines;
    pu_str_array_init(&lines);
    // Tells an absent file from one that exists but cannot be used, as both return false.
    pu_bool missing = false;
    EXPECT_FALSE(fs_sync_list_read_lines(dir.file("none").c_str(), &lines, &missing));
    EXPECT_TRUE(missing);
    // A file of line breaks holds no long line, so only its size can be refused. The flag is still
    // true from the call before and must be reset.
    ASSERT_TRUE(pu_testing::write_file(list, std::string(FS_SYNC_LIST_FILE_MAX + 1, '\n')));
    EXPECT_FALSE(fs_sync_list_read_lines(list.c_str(), &lines, &missing));
    EXPECT_FALSE(missing);
    pu_str_array_free(&lines);
}

}  // namespace
