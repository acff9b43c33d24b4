// The file-system browsing service: the root file (nested roots merged in either order, "/"
// without a root, long lines), the listing on a scratch tree (hidden entries, names that need
// escaping or are not UTF-8, links inside and out of the roots, ".." and sibling prefixes) and
// the service over HTTP on loopback (content type, parameters, HEAD, paths, error statuses).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/fsj.h"
#include "control/tests/json_test_device.h"
#include "testing/pu_test_support.h"

namespace {

// Writes text to roots.list in dir and returns what fsj_load_roots reads back from it. The vector
// starts empty on each call, so one case cannot leak into the next. Both steps use EXPECT, so a
// failure is reported and the caller still gets a vector to compare.
std::vector<std::string> roots_of(const pu_testing::scratch_dir &dir, const std::string &text) {
    const std::string file = dir.file("roots.list");
    EXPECT_TRUE(pu_testing::write_file(file, text));
    std::vector<std::string> roots;
    EXPECT_TRUE(fsj_load_roots(file.c_str(), &roots));
    return roots;
}

using strings = std::vector<std::string>;

// A root below another one is dropped, whichever comes first: for /a/b, /c, /a the late parent
// removes /a/b and takes its own place at the end, giving /c/ and /a/. Each root ends with a
// separator, an existing backslash counting as one. CR and blank lines are ignored, and a last
// line needs no newline. The length limit is 4096 characters without the newline: a slash and 4095
// z pass, a slash and 4096 y are skipped.
TEST(Fsj, RootFileMergesNestedRootsInEitherOrder) {
    pu_testing::scratch_dir dir;
    const struct {
        std::string text;
        strings roots;
    } cases[] = {
        {"/mnt/disk1\n/mnt/disk1/video\n", {"/mnt/disk1/"}},
        {"/mnt/disk1/video\n/mnt/disk1\n", {"/mnt/disk1/"}},
        {"/mnt/disk1\r\n\n/mnt/disk2/\n/mnt/disk10",
         {"/mnt/disk1/", "/mnt/disk2/", "/mnt/disk10/"}},
        {"/a/b\n/c\n/a\n", {"/c/", "/a/"}},
        {"C:\\data\\\n", {"C:\\data\\"}},
        {"", {"/"}},
        {"\n\n", {"/"}},
        {std::string(5000, 'x') + "\n/ok\n", {"/ok/"}},
        {"/ok\n/" + std::string(4096, 'y'), {"/ok/"}},
        {"/" + std::string(4095, 'z') + "\n", {"/" + std::string(4095, 'z') + "/"}},
    };
    // Only the first 40 characters go into the failure message, as some rows are thousands of
    // characters long.
    for (const auto &c : cases) EXPECT_EQ(roots_of(dir, c.text), c.roots) << c.text.substr(0, 40);
    std::vector<std::string> roots;
    // A missing file is an error, unlike an empty one, which yields the root "/".
    EXPECT_FALSE(fsj_load_roots(dir.file("missing").c_str(), &roots));
}

// A scratch tree: root r1 with folders, a file, hidden and odd names, and links in and out.
class FsjTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.file("r1");
        // The order matters because mkdir makes one level at a time: r1 comes before its children
        // and music before deep. r10 is there because its name begins with that of the root r1.
        for (const std::string d : {"r1", "r1/music", "r1/.cache", "r1/q\"uote\\d", "r1/new\nline",
                                    "r1/bad\xff", "r10", "outside", "r1/music/deep"}) {
            ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0) << d;
        }
        ASSERT_TRUE(pu_testing::write_file(dir.file("r1/file.txt"), "x"));
        ASSERT_EQ(symlink(dir.file("r1/music").c_str(), dir.file("r1/in_link").c_str()), 0);
        ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("r1/out_link").c_str()), 0);
        // The trailing slash is the form fsj_load_roots produces. It keeps a prefix comparison
        // from taking r10 for a part of r1.
        roots = {root + "/"};
    }

    // The names of a successful listing, sorted; empty with the status on failure.
    strings names(const std::string &path, bool hidden = false, std::string *status = nullptr) {
        // fsj_browse returns null on success and the status as text on failure, so "" in status
        // means success.
        std::string body;
        const char *failed = fsj_browse(roots, path.c_str(), hidden, &body);
        if (status != nullptr) *status = failed != nullptr ? failed : "";
        if (failed != nullptr) return {};
        rapidjson::Document d;
        // The flag makes rapidjson reject invalid UTF-8, so a folder such as bad\xff written raw
        // into the answer would fail here.
        d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
        EXPECT_FALSE(d.HasParseError()) << body;
        strings out;
        if (d.HasParseError()) return out;
        for (const auto &v : d["dirs"].GetArray()) out.emplace_back(v.GetString());
        // Directory entries come in no fixed order, so they are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    pu_testing::scratch_dir dir;
    std::string root;
    strings roots;
};

TEST_F(FsjTree, ListsFoldersAndLinksInsideTheRoots) {
    // Left out are the plain file, the hidden folder, the name that is not UTF-8 and the link that
    // leaves the root.
    EXPECT_EQ(names(root), (strings{"in_link", "music", "new\nline", "q\"uote\\d"}));
    EXPECT_EQ(names(root + "/", true),
              (strings{".", "..", ".cache", "in_link", "music", "new\nline", "q\"uote\\d"}));
    EXPECT_EQ(names(root + "/music"), strings{"deep"});
    EXPECT_EQ(names(root + "/in_link"), strings{"deep"});
    // The link leads to r1/music, whose parent is r1, so this lists the root again.
    EXPECT_EQ(names(root + "/in_link/.."), names(root));
    std::string body;
    ASSERT_EQ(fsj_browse(roots, (root + "/").c_str(), false, &body), nullptr);
    // names() compares decoded strings, so the escapes themselves are checked on the raw body.
    EXPECT_NE(body.find("\"q\\\"uote\\\\d\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"new\\nline\""), std::string::npos) << body;
    // An empty path lists the roots themselves, with their trailing slash. The exact match also
    // shows that body is replaced and not appended to.
    ASSERT_EQ(fsj_browse(roots, "", false, &body), nullptr);
    EXPECT_EQ(body, "{\"dirs\":[" + std::string("\"") + root + "/\"]}");
}

TEST_F(FsjTree, PathsOutsideTheRootsAnswer482) {
    // out_link/.. tells real resolution from text handling: cutting the text would give r1, which
    // is allowed, while following the link gives the scratch directory above it, which is not. A
    // plain file and a missing name inside the root get the same 482.
    for (const std::string &path : strings{
             dir.file("r10"), root + "/../..", root + "/../r10", root + "/out_link",
             root + "/out_link/..", root + "/file.txt", root + "/missing", dir.file("outside")}) {
        std::string status;
        EXPECT_TRUE(names(path, false, &status).empty()) << path;
        EXPECT_EQ(status, "482") << path;
    }
    std::string body;
    // With no roots at all, nothing may be listed.
    EXPECT_STREQ(fsj_browse({}, root.c_str(), false, &body), "482");
}

// With --get, curl moves the encoded pair into the query string instead of sending a body.
std::string urlencoded(const std::string &name, const std::string &value) {
    return "--get --data-urlencode " + pu_testing::shell_quote(name + "=" + value);
}

TEST_F(FsjTree, ServiceAnswersOverHttp) {
    // The nested music line must be merged away, so the listing without a path shows just the one
    // root.
    ASSERT_TRUE(pu_testing::write_file(dir.file("roots.list"), root + "\n" + root + "/music\n"));
    json_test::options o;
    o.fs_roots = dir.file("roots.list");
    json_test::device dev(o);
    ASSERT_TRUE(dev.ok());
    auto a = dev.get("/json/fs/browse");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, "{\"dirs\":[\"" + root + "/\"]}");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    a = dev.get("/json/fs/browse", urlencoded("path", root + "/music"));
    EXPECT_EQ(a.body, "{\"dirs\":[\"deep\"]}");
    // Here the parameter travels in a form body, which the service reads as well as the query.
    a = dev.get("/json/fs/browse",
                "-X POST --data-urlencode path=" + pu_testing::shell_quote(root));
    EXPECT_EQ(a.status, 200);
    a = dev.get("/json/fs/browse", "-I " + urlencoded("path", root + "/music"));
    EXPECT_EQ(a.status, 200);
    // curl -I puts the headers in its output.
    EXPECT_EQ(a.body.find('{'), std::string::npos) << a.body;
    // 17 is the length of {"dirs":["deep"]}, so HEAD announces the size that GET would send.
    EXPECT_EQ(a.header("Content-Length"), "17");
    a = dev.get("/json/fs/browse?enableHiddenDir=1&path=" + root);
    EXPECT_NE(a.body.find("\".cache\""), std::string::npos) << a.body;
    a = dev.get("/json/fs/browse?enableHiddenDir=0&path=" + root);
    EXPECT_EQ(a.body.find("\".cache\""), std::string::npos) << a.body;
    // The flag accepts 0 and 1 but neither a word nor an empty value, and path needs its equals
    // sign. Service paths match exactly, including case and a trailing slash.
    const struct {
        std::string path;
        int status;
    } refused[] = {
        {"/json/fs/browse?enableHiddenDir=true", 400},
        {"/json/fs/browse?enableHiddenDir=", 400},
        {"/json/fs/browse?path", 400},
        {"/json/fs/browse?path=" + root + "/../..", 482},
        {"/json/fs/browse?path=" + dir.file("r10"), 482},
        {"/json/fs/browse/", 404},
        {"/json/fs/Browse", 404},
        {"/json/fs/xbrowse", 404},
    };
    for (const auto &r : refused) EXPECT_EQ(dev.get(r.path).status, r.status) << r.path;
}

// Without its root file the service must not start, rather than fall back to serving "/".
TEST(Fsj, StartFailsWithoutItsRootFile) {
    pu_testing::scratch_dir dir;
    json_test::options o;
    o.fs_roots = dir.file("missing.list");
    json_test::device dev(o);
    EXPECT_FALSE(dev.ok());
}

}  // namespace
