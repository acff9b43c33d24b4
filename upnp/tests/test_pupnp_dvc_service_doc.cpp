// The document service through the stack's HTTP server on loopback, with curl as the client:
// files and their MIME types, folders with index files and the 301, the content language,
// refused requests, every traversal attempt (dot segments, hidden names, encoded slashes, NUL,
// symbolic links out of the root), and a large file streamed to a slow client while other
// clients are served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_ssdp_test_device.h"

namespace {

using pupnp_test::curl;
using pupnp_test::http_answer;

class DocumentService : public ::testing::Test {
protected:
    void SetUp() override {
        const pu_testing::scratch_dir &dir = device_.dir();
        put("doc/index.html", "<html>top</html>");
        put("doc/sub/index.html", "<html>sub</html>");
        put("doc/image.JPG", std::string("\xff\xd8\xff\xe0 not really a JPEG", 22));
        put("doc/README", "plain text");
        put("doc/page.html", "<html>page</html>");
        put("doc/.config", "hidden");
        put("doc/empty/.keep", "");
        put("secret.txt", "outside the root");
        put("mimetype/.jpg", "image/jpeg\nsecond line");
        put("mimetype/.html", "text/html; charset=utf-8\r\n");
        symlink("README", dir.file("doc/inside_link").c_str());
        symlink("../secret.txt", dir.file("doc/escape_link").c_str());
        symlink("..", dir.file("doc/escape_dir").c_str());
        pupnp_test::test_device_options options;
        options.listen4 = "127.0.0.1";
        ASSERT_TRUE(device_.setup(options));
        ASSERT_TRUE(device_.start());
        base_ = "http://127.0.0.1:" + std::to_string(device_.port());
    }
    void put(const std::string &name, const std::string &text) {
        std::string path = device_.dir().file(name);
        pu_testing::run_command("mkdir -p \"$(dirname '" + path + "')\"");
        ASSERT_TRUE(pu_testing::write_file(path, text));
    }
    http_answer get(const std::string &path, const std::string &options = "") {
        return curl(client_, "--path-as-is " + options + " '" + base_ + path + "'");
    }

    pupnp_test::test_device device_;
    pu_testing::scratch_dir client_;
    std::string base_;
};

TEST_F(DocumentService, FilesFoldersAndTypes) {
    struct document {
        const char *path;
        int status;
        const char *type;  // Content-Type, or Location for a 301
        const char *body;
    };
    const document cases[] = {
        {"/doc/index.html", 200, "text/html; charset=utf-8", "<html>top</html>"},
        {"/doc/", 200, "text/html; charset=utf-8", "<html>top</html>"},
        {"/doc/sub/", 200, "text/html; charset=utf-8", "<html>sub</html>"},
        {"/doc/sub", 301, "/doc/sub/", nullptr},
        {"/doc/sub?pemra-cl=de", 301, "/doc/sub/?pemra-cl=de", nullptr},
        {"/doc/image.JPG", 200, "image/jpeg", nullptr},
        {"/doc/README", 200, "application/octet-stream", "plain text"},
        {"/doc/inside_link", 200, "application/octet-stream", "plain text"},
        {"/doc/empty/", 404, nullptr, nullptr},
        {"/doc/empty", 404, nullptr, nullptr},
        {"/doc/missing.html", 404, nullptr, nullptr},
    };
    for (const document &c : cases) {
        http_answer a = get(c.path);
        ASSERT_EQ(a.status, c.status) << c.path << "\n" << a.headers;
        EXPECT_EQ(a.header("Connection"), "close") << c.path;
        if (c.status == 301) {
            EXPECT_EQ(a.header("Location"), c.type) << c.path;
            continue;
        }
        if (c.status != 200) continue;
        EXPECT_EQ(a.header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << c.path;
        EXPECT_FALSE(a.header("Last-Modified").empty()) << c.path;
        if (c.body != nullptr) {
            EXPECT_EQ(a.body, c.body) << c.path;
        }
    }
}

TEST_F(DocumentService, TraversalAttemptsAreNotFound) {
    for (const char *path :
         {"/doc/../secret.txt", "/doc/%2e%2e/secret.txt", "/doc/sub/..%2f..%2fsecret.txt",
          "/doc/sub%2findex.html", "/doc/.config", "/doc/%2econfig", "/doc/sub/./index.html",
          "/doc/a%00b", "/doc/escape_link", "/doc/escape_dir/secret.txt", "/doc/escape_dir/"}) {
        http_answer a = get(path);
        EXPECT_EQ(a.status, 404) << path << "\n" << a.headers << a.body;
        EXPECT_EQ(a.body.find("outside the root"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("hidden"), std::string::npos) << path;
    }
}

TEST_F(DocumentService, ContentLanguage) {
    struct language {
        const char *request;  // query or curl options
        const char *answer;   // "" for none
    };
    const language cases[] = {
        {"?pemra-cl=ja-JP", "ja-JP"},
        {"?pemra-cl=en,%20de", "en, de"},
        {"?pemra-cl=ja_JP", ""},
        {"?pemra-cl=", ""},
        {"?other=1", ""},
        {"?no-pair", ""},
    };
    for (const language &c : cases) {
        http_answer a = get(std::string("/doc/page.html") + c.request);
        EXPECT_EQ(a.status, 200) << c.request;
        EXPECT_EQ(a.header("Content-Language"), c.answer) << c.request;
        EXPECT_EQ(a.body, "<html>page</html>") << c.request;
    }
    // Without a query, the body holds the parameters.
    http_answer body = get("/doc/page.html", "-X GET --data pemra-cl=fr");
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.header("Content-Language"), "fr");
}

TEST_F(DocumentService, RefusedRequests) {
    struct refusal {
        const char *options;
        int status;
    };
    const refusal cases[] = {
        {"-X POST --data x", 501},
        {"-H 'Range: bytes=0-3'", 406},
        {"-H 'If-None-Match: \"x\"'", 412},
        {"-H 'If-Match: \"x\"'", 412},
        {"-H 'If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT'", 412},
    };
    for (const refusal &c : cases) {
        http_answer a = get("/doc/page.html", c.options);
        EXPECT_EQ(a.status, c.status) << c.options;
    }
    http_answer head = get("/doc/page.html", "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "17");
    EXPECT_EQ(head.body.find("<html>"), std::string::npos);
}

TEST_F(DocumentService, LargeFileStreamsWithoutHoldingUpOthers) {
    // 6 MiB of varied bytes: more than the socket takes at once.
    std::string big;
    big.reserve(6u << 20);
    for (uint32_t i = 0; big.size() < (6u << 20); ++i) big += std::to_string(i * 2654435761u);
    put("doc/big.bin", big);
    pu_testing::scratch_dir slow_dir;
    std::atomic<bool> slow_done{false};
    http_answer slow;
    std::thread slow_client([&] {
        slow = curl(slow_dir, "--limit-rate 1M '" + base_ + "/doc/big.bin'");
        slow_done = true;
    });
    // Once the slow download is under way (about six seconds in all, so a loaded machine still
    // leaves a wide window), other clients are answered meanwhile.
    for (int i = 0; i < 250 && pu_testing::read_file(slow_dir.file("curl.body")).empty(); ++i) {
        usleep(20000);
    }
    http_answer quick = get("/doc/page.html");
    bool quick_first = !slow_done;
    slow_client.join();
    EXPECT_EQ(quick.status, 200);
    EXPECT_TRUE(quick_first) << "a small document waited for a large one";
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.exit, 0);
    EXPECT_EQ(slow.body.size(), big.size());
    EXPECT_TRUE(slow.body == big);
}

}  // namespace
