// Tests of the server connection: the request-line and framing table (with the refusals that
// keep a rest of a message from becoming a request), sized, chunked and empty bodies, the
// non-blocking steps, error responses, chunks for HTTP/1.0, cancellation, and a small server
// built on it that curl, Python's http.client and wrk talk to over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/tests/http_test_peer.h"
#include "util/pu_md5.h"
#include "util/pu_str.h"

namespace {

using std::chrono::milliseconds;

// One loopback connection: client is a plain blocking socket, server a pu_http_server.
struct Conn {
    // The client connects before the server accepts, on one thread. This works because the kernel
    // completes the handshake in the listen queue. The accepted descriptor is made non-blocking
    // before it is handed over, and the same timeout is given twice. Tests pass 0 for calls that
    // must not wait and -1 for a read that another thread has to end.
    explicit Conn(int32_t timeout = 2000) {
        client = http_test::connect_to(l.port);
        int fd = l.accept_one();
        EXPECT_TRUE(pu_http_server_init(&s));
        EXPECT_TRUE(pu_socket_ndelay_on(fd));
        EXPECT_TRUE(pu_http_server_set_socket2(&s, fd, timeout, timeout));
    }
    // Frees the server a second time in tests that freed it early to end the reply, which is why
    // those tests call pu_http_server_init again straight after their own free.
    ~Conn() {
        pu_http_server_free(&s);
        if (client >= 0) close(client);
    }
    void send(const std::string &text, bool end = false) {
        EXPECT_TRUE(http_test::send_text(client, text));
        // Shutting down just the sending half gives the server an end of input while the client
        // can still read a reply.
        if (end) shutdown(client, SHUT_WR);
    }
    // Collects a request body through reads of at most piece bytes. The small default makes a read
    // stop inside a chunk or a sized body, so the state kept between calls is exercised. On a
    // failed read it sets broken and still returns what came before, and the guard turns a body
    // that never ends into a test failure instead of a hang.
    std::string body(uint32_t piece = 7) {
        std::string out;
        std::vector<char> buf(piece);
        for (int guard = 0; guard < 1000000; ++guard) {
            uint32_t got = 0;
            pu_bool progress = false;
            if (!pu_http_server_read_body_nonblock(&s, buf.data(), piece, &got, &progress)) {
                broken = true;
                break;
            }
            out.append(buf.data(), got);
            // The end is tested after the append, since the read that delivers the last bytes can
            // also be the one that completes the body.
            if (pu_http_server_is_request_body_eos(&s)) break;
        }
        return out;
    }
    http_test::listener l;
    int client = -1;
    pu_http_server s;
    bool broken = false;
};

// Runs one request head per row on a connection of its own and compares the verdict, the method,
// the path and the framing chosen for the body. Refused rows check the verdict alone, so their
// other columns are null or 0.
TEST(HttpServer, RequestTable) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        const char *method, *path;
        uint32_t mode;
    };
    // Kept as named strings because the table stores m31.c_str(), which must stay valid while the
    // rows are used. The pair marks the limit: a method of 31 characters passes and one of 32 is
    // refused.
    const std::string m31(31, 'M'), m32(32, 'M');
    // Some rows sit on an edge. The absolute target keeps just "/a%20b": scheme, host, port and
    // query are left out and the escape stays undecoded. 18446744073709551616 is 2 to the power of
    // 64, one more than 64 bits can hold. A length of 0 gives COMPLETE, not NONE, because a body
    // was announced and is already over. Two equal lengths pass, while a length together with
    // chunked is refused in either order.
    const Case cases[] = {
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/",
         PU_HTTP_SERVER_BODY_NONE},
        {"absolute target and tabs", "GET\thttp://h:1/a%20b?q=1 \tHTTP/1.0 trailing\r\n\r\n", true,
         "GET", "/a%20b", PU_HTTP_SERVER_BODY_NONE},
        {"no version", "GET /\r\n\r\n", false, nullptr, nullptr, 0},
        {"not http", "GET / FTP/1.0\r\n\r\n", false, nullptr, nullptr, 0},
        {"lower-case version", "GET / http/1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"method of 31", m31 + " / HTTP/1.1\r\n\r\n", true, m31.c_str(), "/",
         PU_HTTP_SERVER_BODY_NONE},
        {"method of 32", m32 + " / HTTP/1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"version of 12", "GET / HTTP/1.1.1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"leading space", " GET / HTTP/1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"bad port", "GET http://h:8x/ HTTP/1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"request line longer than the buffer",
         "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\n\r\n", false, nullptr, nullptr, 0},
        {"header line longer than the buffer",
         "GET / HTTP/1.1\r\nX: " + std::string(1100, 'b') + "\r\nGET /evil HTTP/1.1\r\n\r\n", false,
         nullptr, nullptr, 0},
        {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 12\r\n\r\n", false, nullptr,
         nullptr, 0},
        {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, nullptr,
         nullptr, 0},
        {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
         nullptr, nullptr, 0},
        {"two codings",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         false, nullptr, nullptr, 0},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked \r\n\r\n", true, "POST", "/",
         PU_HTTP_SERVER_BODY_CHUNKED},
        {"both a length and chunked",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         nullptr, nullptr, 0},
        {"chunked and then a length",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false,
         nullptr, nullptr, 0},
        {"tab before the colon", "POST / HTTP/1.1\r\nContent-Length\t: 36\r\n\r\n", false, nullptr,
         nullptr, 0},
        {"vertical tab in a name", "GET / HTTP/1.1\r\nX\vY: 1\r\n\r\n", false, nullptr, nullptr, 0},
        {"space in a name", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", false, nullptr, nullptr, 0},
        {"separators in a name", "GET / HTTP/1.1\r\nX(Y): 1\r\n\r\n", false, nullptr, nullptr, 0},
        {"slash in a name", "GET / HTTP/1.1\r\nX/Y: 1\r\n\r\n", false, nullptr, nullptr, 0},
        {"empty name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", false, nullptr, nullptr, 0},
        {"token characters in a name", "GET / HTTP/1.1\r\nX-a.b_c~!#$%&'*+^`|: 1\r\n\r\n", true,
         "GET", "/", PU_HTTP_SERVER_BODY_NONE},
        {"length abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, nullptr, nullptr,
         0},
        {"length 12abc", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", false, nullptr,
         nullptr, 0},
        {"length too large", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         false, nullptr, nullptr, 0},
        {"lengths that disagree",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, nullptr,
         nullptr, 0},
        {"lengths that agree", "POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 2 \r\n\r\n",
         true, "POST", "/", PU_HTTP_SERVER_BODY_SIZED},
        {"length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "POST", "/",
         PU_HTTP_SERVER_BODY_COMPLETE},
        {"incomplete header block", "GET / HTTP/1.1\r\nHost: x\r\n", false, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conn k;
        // Closing the sending side makes rows that lack a full header block fail at the end of
        // input rather than by waiting for the timeout.
        k.send(c.text, true);
        ASSERT_EQ(c.ok, pu_http_server_read_header(&k.s));
        if (!c.ok) continue;
        EXPECT_STREQ(c.method, pu_http_server_get_method(&k.s));
        EXPECT_STREQ(c.path, pu_uri_get_path(pu_http_server_get_uri(&k.s)));
        EXPECT_EQ(c.mode, k.s.body_mode);
    }
}

// Sends four requests in one write, so bytes of the next request can already be buffered when a
// body ends. A body read that took one byte too many or too few would spoil the request line that
// follows.
TEST(HttpServer, BodiesAndPipelinedRequests) {
    Conn k;
    // In /b the chunk sizes 5 and 6 add up to the 11 bytes of "hello world". The extension after
    // the semicolon and the trailer line must be consumed without showing up in the body.
    k.send(
        "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"
        "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n"
        "0\r\nTrailer: t\r\n\r\n"
        "POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
        "GET /d HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(pu_http_server_read_header(&k.s));
    EXPECT_EQ("hello world", k.body());
    EXPECT_FALSE(k.broken);
    for (const char *path : {"/b", "/c", "/d"}) {
        SCOPED_TRACE(path);
        // The reset prepares the server for the next request but must not drop unread input: the
        // client sends nothing more, so /b, /c and /d have to come from what was sent at the
        // start.
        pu_http_server_reset(&k.s);
        ASSERT_TRUE(pu_http_server_read_header(&k.s));
        EXPECT_STREQ(path, pu_uri_get_path(pu_http_server_get_uri(&k.s)));
        if (path[1] == 'b') {
            // Three does not divide the first chunk's five bytes, so a read has to cope with the
            // end of a chunk inside its piece.
            EXPECT_EQ("hello world", k.body(3));
        }
        if (path[1] == 'c') {
            // Starts at 1 so that the 0 expected below proves the call stored a count. With a
            // length of 0 the body is complete at once, and a read with no buffer succeeds and
            // reports progress.
            uint32_t got = 1;
            pu_bool progress = false;
            EXPECT_TRUE(pu_http_server_is_request_body_eos(&k.s));
            EXPECT_TRUE(pu_http_server_read_body_nonblock(&k.s, nullptr, 0, &got, &progress));
            EXPECT_TRUE(progress);
            EXPECT_EQ(0u, got);
        }
        if (path[1] == 'd') {
            char c;
            uint32_t got;
            pu_bool progress;
            // A request that announced no body differs from one with a length of 0: reading its
            // body is an error.
            EXPECT_FALSE(pu_http_server_read_body_nonblock(&k.s, &c, 1, &got, &progress));
        }
    }
}

// Five of ten announced bytes arrive before the end of input. The five are still delivered, then
// the next read fails and the mode turns to BROKEN, so a cut body cannot pass for a finished one.
TEST(HttpServer, BodyEndingEarlyIsBroken) {
    Conn k;
    k.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", true);
    ASSERT_TRUE(pu_http_server_read_header(&k.s));
    EXPECT_EQ("short", k.body());
    EXPECT_TRUE(k.broken);
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_SERVER_BODY_BROKEN), k.s.body_mode);
}

// Drives one request through the start line, header and body steps while input is missing at each
// stage. A step that lacks input returns true with done false, or with progress false for the
// body. False is kept for errors, so callers must look at both results.
TEST(HttpServer, NonBlockingSteps) {
    Conn k(0);
    char uri[64];
    // Starts as true so that the false expected after the first call shows that the call wrote it.
    pu_bool done = true;
    EXPECT_TRUE(pu_http_server_read_start_line_nonblock(&k.s, uri, sizeof uri, &done));
    EXPECT_FALSE(done);
    // The cut falls inside the header name, "X-Part" and later "ial", so the header step has to
    // keep an unfinished line and join it to the rest.
    k.send("PUT /x?y HTTP/1.1\r\nContent-Length: 4\r\nX-Part");
    // Gives loopback delivery time to finish, because with a timeout of 0 the following calls take
    // just what has arrived.
    std::this_thread::sleep_for(milliseconds(50));
    uint32_t n;
    // Brings the waiting bytes into the input buffer for the line steps that follow. The body
    // reads further down are made without this call and still get bytes sent after the last one.
    ASSERT_TRUE(pu_input_buffer_pool(&k.s.input.base, &n));
    ASSERT_TRUE(pu_http_server_read_start_line_nonblock(&k.s, uri, sizeof uri, &done));
    ASSERT_TRUE(done);
    EXPECT_STREQ("/x?y", uri);
    EXPECT_STREQ("y", pu_uri_get_query(pu_http_server_get_uri(&k.s)));
    ASSERT_TRUE(pu_http_server_read_header_nonblock(&k.s, &done));
    EXPECT_FALSE(done);
    k.send("ial: 1\r\n\r\nab");
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(pu_input_buffer_pool(&k.s.input.base, &n));
    // The same call is repeated to continue where it stopped. Finding "X-Partial" below shows that
    // the two parts were joined.
    ASSERT_TRUE(pu_http_server_read_header_nonblock(&k.s, &done));
    ASSERT_TRUE(done);
    EXPECT_STREQ("1", pu_http_header_get_value2(pu_http_server_get_header(&k.s), "X-Partial"));
    char buf[8];
    uint32_t got;
    pu_bool progress;
    // The buffer has room for 8 and the body is 4 long, yet the call returns with the 2 bytes at
    // hand instead of waiting to fill either.
    ASSERT_TRUE(pu_http_server_read_body_nonblock(&k.s, buf, sizeof buf, &got, &progress));
    EXPECT_EQ("ab", std::string(buf, got));
    // Nothing more has arrived: no progress, and the body is not broken.
    ASSERT_TRUE(pu_http_server_read_body_nonblock(&k.s, buf, sizeof buf, &got, &progress));
    EXPECT_FALSE(progress);
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_SERVER_BODY_SIZED), k.s.body_mode);
    k.send("cd");
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(pu_http_server_read_body_nonblock(&k.s, buf, sizeof buf, &got, &progress));
    EXPECT_EQ("cd", std::string(buf, got));
    // The two reads of 2 bytes make up the Content-Length of 4, which ends the body without a
    // further read.
    EXPECT_TRUE(pu_http_server_is_request_body_eos(&k.s));
}

// Cuts a chunked body at three awkward places: inside the chunk data, after the line of the last
// chunk, and before the empty line that closes the trailers. The body must be resumed at each cut
// without being taken as broken.
TEST(HttpServer, NonBlockingChunkedBodyWaitsForInput) {
    Conn k(0);
    k.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
    std::this_thread::sleep_for(milliseconds(50));
    uint32_t n;
    ASSERT_TRUE(pu_input_buffer_pool(&k.s.input.base, &n));
    char uri[64];
    pu_bool done;
    // The checks of done are part of the assertions because both steps also return true when they
    // are merely waiting.
    ASSERT_TRUE(pu_http_server_read_start_line_nonblock(&k.s, uri, sizeof uri, &done) && done);
    ASSERT_TRUE(pu_http_server_read_header_nonblock(&k.s, &done) && done);
    std::string body;
    // A round first drains what has arrived and then sends the next piece. Round 0 gets "ab",
    // round 1 gets "c", and round 2 takes in the closing empty line.
    for (int round = 0; round < 3; ++round) {
        char buf[8];
        uint32_t got;
        pu_bool progress;
        // The limit also ends a round after the body is complete, where a read can report progress
        // with no bytes, as the /c request in BodiesAndPipelinedRequests shows.
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(pu_http_server_read_body_nonblock(&k.s, buf, sizeof buf, &got, &progress));
            // Appending before progress is tested relies on got being 0 when nothing was read.
            body.append(buf, got);
            if (!progress) break;
        }
        if (round == 0) k.send("c\r\n0\r\n");
        if (round == 1) k.send("\r\n");
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ("abc", body);
    EXPECT_TRUE(pu_http_server_is_request_body_eos(&k.s));
}

// Replaces the changing Date value so that whole responses can be compared as text. The pattern
// stops at the carriage return, so the headers after it stay under test.
std::string normalise_date(std::string s) {
    return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Compares error responses as the client receives them: one that closes the connection, one for
// HEAD that keeps it, and one whose reason needs escaping. The lookup of reason texts follows at
// the end.
TEST(HttpServer, ErrorResponses) {
    {
        Conn k;
        k.send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(pu_http_server_read_header(&k.s));
        ASSERT_TRUE(pu_http_server_write_error_response2(&k.s, "404", nullptr, "Test/1", false));
        // Freeing the server ends its side of the connection, which gives the client an end to
        // read up to. The init after it leaves a valid object for the destructor of Conn.
        pu_http_server_free(&k.s);
        pu_http_server_init(&k.s);
        // The length of 37 is 12 for the two opening tags, 9 for "Not Found", 14 for the closing
        // tags and 2 for the line end.
        EXPECT_EQ(
            "HTTP/1.1 404 Not Found\r\nServer: Test/1\r\nDate: *\r\nConnection: close\r\n"
            "Content-Length: 37\r\nContent-Type: text/html\r\n\r\n"
            "<html><body>Not Found</body></html>\r\n",
            normalise_date(http_test::read_all(k.client)));
    }
    {
        Conn k;
        k.send("HEAD / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(pu_http_server_read_header(&k.s));
        ASSERT_TRUE(pu_http_server_write_error_response2(&k.s, "404", nullptr, "Test/1", true));
        pu_http_server_free(&k.s);
        pu_http_server_init(&k.s);
        // HEAD gets the same Content-Length of 37 as the full page but no body, and with the last
        // argument true there is no "Connection: close" line.
        EXPECT_EQ(
            "HTTP/1.1 404 Not Found\r\nServer: Test/1\r\nDate: *\r\n"
            "Content-Length: 37\r\nContent-Type: text/html\r\n\r\n",
            normalise_date(http_test::read_all(k.client)));
    }
    {
        Conn k;
        k.send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(pu_http_server_read_header(&k.s));
        // A line break in the reason would let its text start a header of its own, so the call
        // refuses it. It must also write nothing, since the next response is expected at position
        // 0 of what the client reads.
        EXPECT_FALSE(pu_http_server_write_error_response2(&k.s, "400", "Bad\r\nX: y", "T", false));
        ASSERT_TRUE(pu_http_server_write_error_response2(&k.s, "499", "<script>&", "T", false));
        pu_http_server_free(&k.s);
        pu_http_server_init(&k.s);
        std::string got = http_test::read_all(k.client);
        // The status line carries the reason as given while the page escapes it. The escaped text
        // is 19 characters long instead of 9, so the length rises from 37 to 47.
        EXPECT_EQ(0u, got.find("HTTP/1.1 499 <script>&\r\n"));
        EXPECT_NE(std::string::npos,
                  got.find("\r\n\r\n<html><body>&lt;script&gt;&amp;</body></html>\r\n"));
        EXPECT_NE(std::string::npos, got.find("Content-Length: 47\r\n"));
    }
    // A code with no known reason gets "Error", and a reason passed by the caller wins even over
    // that of a known code.
    EXPECT_STREQ("Error", pu_http_server_get_reason("299", nullptr));
    EXPECT_STREQ("Requested Range Not Satisfiable", pu_http_server_get_reason("416", nullptr));
    EXPECT_STREQ("Mine", pu_http_server_get_reason("200", "Mine"));
}

// Uses the same chunk calls for both versions. HTTP/1.1 gets chunk framing, while HTTP/1.0, which
// has none, gets the bare bytes and finds the end of the body by the close of the connection.
TEST(HttpServer, ChunksAndPersistence) {
    for (const char *version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        Conn k;
        k.send(std::string("GET / ") + version + "\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(pu_http_server_read_header(&k.s));
        // Index 7 is the last character of the version, the digit after the dot.
        bool old = version[7] == '0';
        EXPECT_EQ(old, pu_http_server_is_request_version_1_0(&k.s));
        // A request of version 1.0 is not treated as persistent even though it asks for
        // keep-alive.
        EXPECT_EQ(!old, pu_http_server_is_persistent_connection_request(&k.s));
        ASSERT_TRUE(pu_http_server_write_chunk(&k.s, "hello", 5));
        // 300 is 12c in hexadecimal, so this chunk also checks a size line of several digits that
        // includes a letter.
        ASSERT_TRUE(pu_http_server_write_chunk(&k.s, std::string(300, 'x').c_str(), 300));
        ASSERT_TRUE(pu_http_server_write_chunk_eos(&k.s));
        // Flushed before the free below, so the comparison does not depend on what the free does
        // with output still in the buffer.
        ASSERT_TRUE(pu_http_server_flush_output(&k.s));
        pu_http_server_free(&k.s);
        pu_http_server_init(&k.s);
        std::string x(300, 'x');
        EXPECT_EQ(old ? "hello" + x : "5\r\nhello\r\n12c\r\n" + x + "\r\n0\r\n\r\n",
                  http_test::read_all(k.client));
    }
    Conn k;
    // The capital letter checks that the value of Connection is compared without regard to case.
    k.send("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n");
    ASSERT_TRUE(pu_http_server_read_header(&k.s));
    EXPECT_FALSE(pu_http_server_is_persistent_connection_request(&k.s));
}

// Nothing is sent and the timeout is -1, so the cancel from the second thread is what has to end
// the read. The generous limit of 5 seconds tells a prompt return from a stuck one without
// depending on the load of the machine.
TEST(HttpServer, CancellationEndsABlockingRead) {
    Conn k(-1);
    std::thread canceller([&] {
        // The pause makes it likely that the main thread is already waiting when the cancel comes.
        std::this_thread::sleep_for(milliseconds(80));
        EXPECT_TRUE(pu_poll_cancel(pu_http_server_get_poll(&k.s)));
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pu_http_server_read_header(&k.s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    // The thread uses k by reference and must be joined before k goes away. The checks above are
    // EXPECT and not ASSERT, so a failure there cannot leave the function before this line.
    canceller.join();
}

// The header block lacks its final empty line, so the read has to give up after its 100 ms. The
// lower limit of 90 allows for timer rounding and shows that it did wait.
TEST(HttpServer, ReadTimesOut) {
    Conn k(100);
    k.send("GET / HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pu_http_server_read_header(&k.s));
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, milliseconds(90));
    EXPECT_LT(spent, milliseconds(3000));
}

// The server used by the peer tests: one thread per connection, requests served in turn on
// each connection while the client keeps it alive.
class TestServer {
public:
    // The thread is started in the body, when the listener, the stop flag and the worker list that
    // accept_loop uses have been constructed.
    explicit TestServer(const std::string &file) : file_(file) {
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Joining the accept thread first means that workers_ no longer grows while
    // it is walked. A worker looks at stop_ between requests, so one that waits on an open
    // connection finishes when the client closes it or the read times out.
    ~TestServer() {
        stop_ = true;
        accept_thread_.join();
        for (auto &t : workers_) t.join();
    }
    std::string url(const std::string &path) const { return l_.url(path); }
    uint16_t port() const { return l_.port; }
    int connections() const { return connections_; }

private:
    void accept_loop() {
        while (!stop_) {
            // The short wait makes the loop come back to stop_ regularly; a blocking accept would
            // hold up the destructor until another client connected.
            int fd = l_.accept_one(50);
            if (fd < 0) continue;
            ++connections_;
            // Threads of finished connections stay in the list until the destructor joins them.
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Serves one connection: read a header, answer, reset, and repeat while both sides want to
    // keep it open. The server object belongs to this thread alone, so no locking is needed.
    void serve(int fd) {
        pu_http_server s;
        if (!pu_http_server_init(&s)) return;
        pu_socket_ndelay_on(fd);
        pu_http_server_set_socket2(&s, fd, 5000, 5000);
        for (int request = 0; request < 100000 && !stop_; ++request) {
            if (!pu_http_server_read_header(&s)) {
                // A refused request is answered (to a closed connection this write just fails).
                pu_http_server_write_error_response2(&s, "400", nullptr, "Test/1", false);
                // Leaving without a reset is what keeps the rest of a refused message from being
                // read as a new request.
                break;
            }
            // Taken before the answer is written, because the response headers have to tell the
            // client what the loop will do afterwards.
            bool keep = pu_http_server_is_persistent_connection_request(&s) != 0;
            if (!answer(&s, keep) || !keep) break;
            pu_http_server_reset(&s);
        }
        pu_http_server_free(&s);
    }

    // Picks a response by path and, for /md5, by method as well. The branches record success in ok
    // instead of returning, so the flush and the release of h at the end are reached by each of
    // them. The result is false if a write failed, which makes serve drop the connection.
    bool answer(pu_http_server *s, bool keep) {
        std::string path = pu_uri_get_path(pu_http_server_get_uri(s));
        std::string method = pu_http_server_get_method(s);
        pu_str_array h;
        pu_str_array_init(&h);
        bool ok = false;
        pu_http_header_set_common_response_header(&h, "Test/1", keep);
        if (method == "POST" && path == "/md5") {
            const char *expect = pu_http_header_get_value2(pu_http_server_get_header(s), "Expect");
            if (expect && pu_str_case_diff(expect, "100-continue") == 0) {
                // The interim response is a status line with an empty header block. It has to be
                // flushed before the body is read, because a client that sent this Expect value
                // may be holding the body back until it sees the answer.
                pu_http_server_write_status_line(s, pu_http_status_continue(), nullptr);
                pu_http_server_write_header(s, nullptr);
                pu_http_server_flush_output(s);
            }
            pu_md5 md5;
            pu_md5_init(&md5);
            char buf[4096];
            uint64_t total = 0;
            // Ends either at the end of the body or at a failed read. The text below asks for the
            // end of the body once more to tell the two apart, and answers "broken" for a body
            // that was cut short.
            while (!pu_http_server_is_request_body_eos(s)) {
                uint32_t got;
                pu_bool progress;
                if (!pu_http_server_read_body_nonblock(s, buf, sizeof buf, &got, &progress)) break;
                pu_md5_write(&md5, buf, got);
                total += got;
            }
            uint8_t d[16];
            pu_md5_final(&md5, d);
            char hex[64];
            // Each call writes two digits and a NUL that the next call overwrites. The last one
            // ends at index 32, well inside the 64 bytes.
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
            std::string text = pu_http_server_is_request_body_eos(s)
                                   ? std::string(hex) + " " + std::to_string(total) + "\n"
                                   : "broken\n";
            pu_http_header_set_uint32(&h, "Content-Length", static_cast<uint32_t>(text.size()),
                                      true);
            ok = pu_http_server_write_status_line(s, "200", nullptr) &&
                 pu_http_server_write_header(s, &h) &&
                 pu_http_server_write(s, text.data(), static_cast<uint32_t>(text.size()));
        } else if (path == "/hello") {
            const std::string text = "hello world\n";
            pu_http_header_set_uint32(&h, "Content-Length", static_cast<uint32_t>(text.size()),
                                      true);
            // A HEAD request gets the length of the text without the text, and the flush below
            // still runs.
            ok = pu_http_server_write_status_line(s, "200", nullptr) &&
                 pu_http_server_write_header(s, &h) &&
                 (method == "HEAD" ||
                  pu_http_server_write(s, text.data(), static_cast<uint32_t>(text.size())));
        } else if (path == "/chunked") {
            pu_http_header_set_str(&h, "Transfer-Encoding", "chunked", true);
            ok = pu_http_server_write_status_line(s, "200", nullptr) &&
                 pu_http_server_write_header(s, &h);
            // The pieces grow from the 3 bytes of "0:" and its line end to 103 bytes for number
            // 99, so the chunk sizes vary in value and in number of digits. The loop stops at the
            // first failed write, and then no closing chunk is sent that would make the body look
            // whole.
            for (int i = 0; ok && i < 100; ++i) {
                std::string piece =
                    std::to_string(i) + ":" + std::string(static_cast<size_t>(i), 'c') + "\n";
                ok = pu_http_server_write_chunk(s, piece.data(),
                                                static_cast<uint32_t>(piece.size()));
            }
            ok = ok && pu_http_server_write_chunk_eos(s);
        } else if (path == "/file") {
            ok = send_file(s, &h, method == "HEAD");
        } else {
            ok = pu_http_server_write_error_response(s, "404", nullptr, &h, "Test/1", keep);
        }
        // Written output may still be buffered here. It has to leave before serve waits for the
        // next request, or client and server would wait for each other.
        ok = ok && pu_http_server_flush_output(s);
        pu_str_array_free(&h);
        return ok;
    }

    // Sends the whole file with 200, or one range with 206. A range that cannot be satisfied gets
    // its error response, and a Range value refused for another reason is ignored, so the whole
    // file is sent.
    bool send_file(pu_http_server *s, pu_str_array *h, bool head) {
        int fd = open(file_.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        pu_http_range r{0, size, size};
        const char *status = "200";
        const char *range = pu_http_header_get_value2(pu_http_server_get_header(s), "Range");
        if (range) {
            // The test of fail below compares pointers and not text, so it relies on the parser
            // returning the very string that the status function returns.
            const char *fail = nullptr;
            if (pu_http_header_parse_range(range, size, &r, &fail)) {
                status = "206";
                pu_uchar_array t;
                pu_uchar_array_init(&t);
                pu_http_header_content_range_init(&t);
                pu_http_header_range_start_pos(&t, r.start);
                // The last position is inclusive, hence the minus 1: a range that starts at 1000
                // and is 100 long ends at 1099.
                pu_http_header_range_end_pos(&t, r.start + r.length - 1);
                pu_http_header_range_length(&t, size);
                // The text is built without a terminator, and pu_str_array_cato receives no
                // length, so the NUL has to be added first.
                pu_uchar_array_cat0(&t);
                pu_str_array_cato(h, pu_uchar_array_str(&t));
                pu_array_free(&t);
            } else if (fail == pu_http_status_requested_range_not_satisfiable()) {
                // This path returns early and has to close the file itself, since the close at the
                // end is not reached.
                close(fd);
                return pu_http_server_write_error_response(s, fail, nullptr, h, "Test/1", true);
            }
        }
        pu_http_header_set_uint64(h, "Content-Length", r.length, true);
        int64_t sent = 0;
        // The chain stops at the first failed write, and HEAD ends it after the headers.
        // Content-Length was set from r.length, the same count that is sent here, so header and
        // body agree.
        bool ok = pu_http_server_write_status_line(s, status, nullptr) &&
                  pu_http_server_write_header(s, h) &&
                  (head || pu_http_server_send_file(s, fd, static_cast<int64_t>(r.start),
                                                    static_cast<int64_t>(r.length), &sent));
        close(fd);
        return ok;
    }

    std::string file_;
    http_test::listener l_;
    // Set by the destructor and read by the accept thread and the workers, which is why it is
    // atomic.
    std::atomic<bool> stop_{false};
    // Raised by the accept thread and read by the test thread to see whether a client reused its
    // connection.
    std::atomic<int> connections_{0};
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
};

// Gives the tests that use outside programs a running server and a file of pseudo-random bytes to
// fetch or post.
struct PeerFixture : ::testing::Test {
    void SetUp() override {
        // The size is 3145745 bytes. The odd 17 makes the last read or chunk a short one.
        std::string data(3 * 1024 * 1024 + 17, '\0');
        uint32_t x = 12345;
        for (char &c : data) {
            // A linear congruential generator with a fixed seed, so the bytes are the same in each
            // run. The unsigned product wraps by design, and the top byte is taken because the low
            // bits of such a generator repeat after short periods.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        file = dir.file("data.bin");
        ASSERT_TRUE(pu_testing::write_file(file, data));
        // Started after the file is written, because the server opens it by name for a request.
        server = std::make_unique<TestServer>(file);
    }
    std::string md5sum(const std::string &path) {
        std::string out = pu_testing::run_command("md5sum " + path);
        // The tool prints the digest first and then the file name; the first 32 characters are the
        // digest.
        return out.substr(0, 32);
    }
    std::string curl(const std::string &args, int *status = nullptr) {
        // Errors are kept with -S and joined to the output, so a failed transfer shows its message
        // in the comparison. The time limit keeps a stuck server from hanging the test.
        return pu_testing::run_command("curl -s -S --max-time 30 " + args + " 2>&1", status);
    }
    // Members are destroyed in reverse order, so the server stops and joins its threads before the
    // directory object is destroyed.
    pu_testing::scratch_dir dir;
    std::string file;
    std::unique_ptr<TestServer> server;
};

TEST_F(PeerFixture, CurlGetHeadAndRanges) {
    int status = -1;
    EXPECT_EQ("hello world\n", curl(server->url("/hello"), &status));
    EXPECT_EQ(0, status);
    std::string head = curl("-I " + server->url("/hello"));
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, head.find("Content-Length: 12\r\n"));
    EXPECT_EQ("404", curl("-o /dev/null -w '%{http_code}' " + server->url("/nothing")));

    std::string got = dir.file("got.bin");
    curl("-o " + got + " " + server->url("/file"));
    EXPECT_EQ(md5sum(file), md5sum(got));
    // Both ends of the range are inclusive, so 1000-1099 is 100 bytes. The form "-5" below asks
    // for the last 5 bytes, and a start of 9999999999 lies beyond the 3145745 bytes of the file.
    EXPECT_EQ("206 100", curl("-o " + got + " -w '%{http_code} %{size_download}' -r 1000-1099 " +
                              server->url("/file")));
    EXPECT_EQ(pu_testing::read_file(file).substr(1000, 100), pu_testing::read_file(got));
    EXPECT_EQ("206 5", curl("-o /dev/null -w '%{http_code} %{size_download}' -r -5 " +
                            server->url("/file")));
    EXPECT_EQ("416", curl("-o /dev/null -w '%{http_code}' -r 9999999999- " + server->url("/file")));
}

TEST_F(PeerFixture, CurlReusesAKeptAliveConnection) {
    // For each transfer curl prints how many new connections it needed, right after the body. The
    // expected 1, 0, 0 means that the second and third requests reused the first connection, also
    // after a chunked response.
    std::string out = curl("-w '[%{num_connects}]' " + server->url("/hello") + " " +
                           server->url("/chunked") + " " + server->url("/hello"));
    std::string chunked;
    for (int i = 0; i < 100; ++i)
        chunked += std::to_string(i) + ":" + std::string(static_cast<size_t>(i), 'c') + "\n";
    EXPECT_EQ("hello world\n[1]" + chunked + "[0]hello world\n[0]", out);
    EXPECT_EQ(1, server->connections());
}

TEST_F(PeerFixture, CurlPostsSizedAndChunkedBodies) {
    std::string want = md5sum(file) + " " + std::to_string(3 * 1024 * 1024 + 17) + "\n";
    EXPECT_EQ(want, curl("--data-binary @" + file + " " + server->url("/md5")));
    EXPECT_EQ(want, curl("-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " +
                         server->url("/md5")));
    // This is the MD5 digest of empty input, followed by a total of 0 bytes.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e 0\n",
              curl("-X POST -H 'Content-Length: 0' " + server->url("/md5")));
    // The interim 100 response must be followed by a proper final one, and the digest must cover
    // the full body.
    EXPECT_EQ(want,
              curl("-H 'Expect: 100-continue' --data-binary @" + file + " " + server->url("/md5")));
}

TEST_F(PeerFixture, PythonSendsChunkedBodies) {
    // Posts the data first in pieces of 7777 bytes, 405 chunks with a last one of 3837, and then
    // as one sized body on the same connection object. It prints "ok" when both replies equal the
    // digest and length that Python computes itself.
    http_test::python_peer peer(
        "import http.client, hashlib, sys\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "def pieces():\n"
        "    for i in range(0, len(data), 7777):\n"
        "        yield data[i:i + 7777]\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
        "c.request('POST', '/md5', body=pieces(), encode_chunked=True)\n"
        "r = c.getresponse().read().decode()\n"
        "c.request('POST', '/md5', body=data)\n"
        "r2 = c.getresponse().read().decode()\n"
        "ok = r == r2 == '%s %d\\n' % (hashlib.md5(data).hexdigest(), len(data))\n"
        "print('ok' if ok else 'bad ' + r + r2)\n",
        std::to_string(server->port()) + " " + file);
    EXPECT_EQ("ok", peer.started());
}

// Puts a request for /hello behind a refused message. The greeting in the reply would mean that
// the server had taken the rest of the message for a request.
TEST_F(PeerFixture, RefusedRequestsCloseTheConnection) {
    struct Case {
        const char *name;
        std::string request;
    };
    const Case cases[] = {
        {"space before the colon",
         "POST /md5 HTTP/1.1\r\nContent-Length : 25\r\n\r\nGET /hello HTTP/1.1\r\n\r\n"},
        {"unknown coding",
         "POST /md5 HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /hello HTTP/1.1\r\n\r\n"},
        {"long header line",
         "GET /hello HTTP/1.1\r\nX: " + std::string(1500, 'x') + "GET /hello HTTP/1.1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = http_test::connect_to(server->port());
        ASSERT_TRUE(http_test::send_text(fd, c.request));
        // Reads until the server closes, so the check below covers whatever it sent after the
        // refusal too.
        std::string reply = http_test::read_all(fd);
        close(fd);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_EQ(std::string::npos, reply.find("hello world"));
    }
}

TEST_F(PeerFixture, WrkRunsWithoutErrors) {
    int status = -1;
    std::string out = pu_testing::run_command(
        "wrk -t2 -c8 -d2s --timeout 5s " + server->url("/hello") + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    // wrk prints these lines when there were failed connections or responses outside the 2xx and
    // 3xx range, so their absence is the check.
    EXPECT_EQ(std::string::npos, out.find("Socket errors")) << out;
    EXPECT_EQ(std::string::npos, out.find("Non-2xx")) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9]+) requests in"))) << out;
    // A deliberately low floor: it shows that requests were served and is no measure of speed.
    EXPECT_GT(std::stoi(m[1]), 100) << out;
}

}  // namespace
