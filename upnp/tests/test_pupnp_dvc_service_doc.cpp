// The document service through the stack's HTTP server on loopback, with curl as the client:
// files and their MIME types, folders with index files and the 301, the content language,
// refused requests, every traversal attempt (dot segments, hidden names, encoded slashes, NUL,
// symbolic links out of the root), and a large file streamed to a slow client while other
// clients are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_ssdp_test_device.h"

namespace {

using pupnp_test::curl;
using pupnp_test::http_answer;

// Builds a small document tree in a scratch directory, starts a device that serves it and checks
// what a client gets back. SetUp writes the files and links before the device is set up and
// started, and reads the port for base_ after the start, so that order matters. Most requests go
// through get, which turns a path into a curl call whose status, headers and body are then
// compared. The last test also opens a raw socket, because it has to stop reading in the middle of
// an answer.
class DocumentService : public ::testing::Test {
protected:
    void SetUp() override {
        const pu_testing::scratch_dir &dir = device_.dir();
        put("doc/index.html", "<html>top</html>");
        put("doc/sub/index.html", "<html>sub</html>");
        // The length is given by hand: 4 marker bytes and 18 characters make 22. The test expects
        // the type from mimetype/.jpg, so the extension must match without regard to case.
        put("doc/image.JPG", std::string("\xff\xd8\xff\xe0 not really a JPEG", 22));
        put("doc/README", "plain text");
        put("doc/page.html", "<html>page</html>");
        put("doc/.config", "hidden");
        // Makes the folder exist without an index file, so that /doc/empty/ has nothing to serve.
        put("doc/empty/.keep", "");
        put("secret.txt", "outside the root");
        // The expected type is image/jpeg alone, so text after the first line must not reach the
        // header. The CR LF at the end of the .html entry must be dropped in the same way.
        put("mimetype/.jpg", "image/jpeg\nsecond line");
        put("mimetype/.html", "text/html; charset=utf-8\r\n");
        // Relative targets resolve from the folder that holds the link: README stays inside doc,
        // the other two lead to its parent.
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
    // Without --path-as-is curl would resolve /../ and /./ itself and the server would never see
    // them. The options stay outside the quotes so that they split into separate arguments; path
    // must not contain a single quote.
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
        // With nullptr the body is not compared.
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
        // Fails too when the header is absent, so these small files must be sent with a declared
        // length.
        EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size())) << c.path;
        EXPECT_FALSE(a.header("Last-Modified").empty()) << c.path;
        if (c.body != nullptr) {
            EXPECT_EQ(a.body, c.body) << c.path;
        }
    }
}

// Some of these paths would name an existing file if the server normalised them:
// /doc/sub/./index.html by dropping the dot segment, /doc/sub%2findex.html by taking %2f as a
// separator. They must still look like missing documents.
TEST_F(DocumentService, TraversalAttemptsAreNotFound) {
    for (const char *path :
         {"/doc/../secret.txt", "/doc/%2e%2e/secret.txt", "/doc/sub/..%2f..%2fsecret.txt",
          "/doc/sub%2findex.html", "/doc/.config", "/doc/%2econfig", "/doc/sub/./index.html",
          "/doc/a%00b", "/doc/escape_link", "/doc/escape_dir/secret.txt", "/doc/escape_dir/"}) {
        http_answer a = get(path);
        EXPECT_EQ(a.status, 404) << path << "\n" << a.headers << a.body;
        // The two texts are the contents of secret.txt and .config, so leaked content is noticed
        // whatever the status is.
        EXPECT_EQ(a.body.find("outside the root"), std::string::npos) << path;
        EXPECT_EQ(a.body.find("hidden"), std::string::npos) << path;
    }
}

// A value that is no language tag, such as ja_JP with its underscore, does not fail the request:
// the page comes with 200 and no Content-Language. The value is decoded first, so en,%20de becomes
// "en, de".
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
    // With --data alone curl would send a POST, which RefusedRequests expects to be answered with
    // 501; -X GET keeps the method.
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
    // <html>page</html> has 6 + 4 + 7 = 17 bytes. HEAD must announce the length of the body it
    // leaves out.
    EXPECT_EQ(head.header("Content-Length"), "17");
    EXPECT_EQ(head.body.find("<html>"), std::string::npos);
}

TEST_F(DocumentService, LargeFileStreamsWithoutHoldingUpOthers) {
    // 12 MiB of varied bytes to a client with a small receive window that stops reading after
    // the first bytes: the server cannot send the rest until it reads again. Meanwhile another
    // client must be answered, and afterwards the whole file must arrive intact.
    std::string big;
    big.reserve(12u << 20);
    // The product wraps modulo 2^32, which is well defined for unsigned values: i = 1 gives
    // 2654435761, i = 2 gives 1013904226. Lost, repeated or swapped blocks therefore show up in
    // the comparison.
    for (uint32_t i = 0; big.size() < (12u << 20); ++i) big += std::to_string(i * 2654435761u);
    put("doc/big.bin", big);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int window = 64 * 1024;
    // Set before connect, because TCP agrees on the window scale during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval limit{10, 0};
    // A stalled server makes recv return -1 after 10 seconds, so the test fails instead of
    // hanging.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(device_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string request =
        "GET /doc/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string received;
    char buf[65536];
    while (received.size() < 4096) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "the large document did not start";
        received.append(buf, static_cast<size_t>(n));
    }

    // The big answer is still unread at this point, so a server that sent it in one blocking call
    // could not reply here.
    http_answer quick = get("/doc/page.html");
    EXPECT_EQ(quick.status, 200) << "a small document waited for a large one";
    EXPECT_EQ(quick.body, "<html>page</html>");

    // Connection: close lets the end of the stream mark the end of the answer, so reading goes on
    // until recv returns 0.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        received.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(received.compare(0, 12, "HTTP/1.1 200"), 0) << received.substr(0, head_end);
    std::string body = received.substr(head_end + 4);
    // Searching the whole answer is enough, since the file holds nothing but decimal digits and
    // cannot contain this text.
    if (received.find("Transfer-Encoding: chunked") == std::string::npos) {
        EXPECT_EQ(body.size(), big.size());
        // Compared as a bool, so that a failure does not print 12 MiB.
        EXPECT_TRUE(body == big);
    } else {
        // Undo the chunked coding.
        std::string plain;
        size_t at = 0;
        while (at < body.size()) {
            size_t line_end = body.find("\r\n", at);
            ASSERT_NE(line_end, std::string::npos);
            // strtoul stops at the first character that is no hex digit, here the CR. A size line
            // of "1000" gives 4096.
            size_t size = strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0) break;
            plain += body.substr(line_end + 2, size);
            // Skips the CR LF after the size, the data, and the CR LF that closes the chunk.
            at = line_end + 2 + size + 2;
        }
        EXPECT_EQ(plain.size(), big.size());
        EXPECT_TRUE(plain == big);
    }
}

}  // namespace
