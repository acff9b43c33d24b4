// Tests of the HTTP client against a scripted Python server on loopback: URIs it accepts, the
// request head it writes (proxies, IPv6 hosts, HTTP/1.0), interim responses, bodies sized,
// chunked, empty and ended by the close, refused framings, redirects and their limit, 303,
// the M-POST fallback, 100-continue, address filters, time-outs and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/pu_test_support.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/http/tests/http_test_peer.h"
#include "util/net/pu_socket.h"

namespace {

using std::chrono::milliseconds;

// A client together with the header lists and status buffer its requests use. Tests call get,
// which stops after the response head, and then body; the request list is kept between calls, so
// headers added once go out with later requests too.
struct Client {
    explicit Client(int32_t send_size = 0) {
        // Without this, a write to a connection the peer has closed would kill the whole test
        // process; ignored, it comes back as a write error.
        signal(SIGPIPE, SIG_IGN);
        EXPECT_TRUE(pu_http_client_init(&c, 0, send_size));
        pu_str_array_init(&request);
        pu_str_array_init(&response);
    }
    ~Client() {
        pu_http_client_free(&c);
        pu_str_array_free(&request);
        pu_str_array_free(&response);
    }
    bool get(const std::string &url, const char *method = "GET", const char *body = nullptr,
             int32_t read_timeout = 10000) {
        // A refused URI and a failed request both give false. Tests that need to tell them apart
        // look at the last error or the stored URI.
        if (!pu_http_client_set_uri(&c, url.c_str())) return false;
        return pu_http_client_request(&c, method, &request, body, status, &response, 5000, 5000,
                                      read_timeout);
    }
    // The whole body, read in small pieces.
    std::string body(bool *ok = nullptr) {
        std::string out;
        char buf[61];
        bool good = true;
        // The end is tested before each read, so an empty body is never read at all. When a read
        // fails, the text received so far is still returned and only ok tells the difference.
        for (int guard = 0; guard < 100000 && !pu_http_client_is_response_body_eos(&c); ++guard) {
            uint32_t got = 0;
            if (!pu_http_client_read_body(&c, buf, sizeof buf, 5000, &got)) {
                good = false;
                break;
            }
            out.append(buf, got);
        }
        if (ok) *ok = good;
        return out;
    }
    pu_http_client c;
    pu_str_array request, response;
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
};

// One server process serves every test of the suite. It is started before the first of them and
// its port is the first line it prints, so the tests share it but each makes its own client.
class ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new http_test::python_peer(
            pu_testing::read_file(PU_TEST_FIXTURE_DIR "/http_test_server.py"));
        // started() holds the line the constructor waited for, up to 10 seconds. If the server did
        // not come up it is empty and the URLs built from it have no port.
        port_ = server_->started();
    }
    static void TearDownTestSuite() {
        // The destructor sends SIGTERM to the script's process group and waits for it, so no
        // server outlives the suite.
        delete server_;
        server_ = nullptr;
    }
    static std::string url(const std::string &path) { return "http://127.0.0.1:" + port_ + path; }
    static http_test::python_peer *server_;
    static std::string port_;
};
http_test::python_peer *ClientTest::server_ = nullptr;
std::string ClientTest::port_;

TEST(HttpClient, SetUri) {
    Client k;
    EXPECT_TRUE(pu_http_client_set_uri(&k.c, "HTTP://Host:81/x?y"));
    EXPECT_STREQ("Host", pu_uri_get_host(pu_http_client_get_uri(&k.c)));
    // An unsupported scheme, a missing host, a bare path and a port that is not a number. Each
    // refusal also clears the URI set before it, so a failed call cannot leave the client pointing
    // at the earlier host.
    for (const char *bad : {"https://h/", "http:///x", "/x", "ftp://h/", "http://h:x/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(pu_http_client_set_uri(&k.c, bad));
        EXPECT_EQ(nullptr, pu_uri_get_host(pu_http_client_get_uri(&k.c)));
    }
    // The last refused URI left none behind, so there is nothing to send the request to.
    EXPECT_FALSE(pu_http_client_request(&k.c, "GET", nullptr, nullptr, k.status, &k.response, 100,
                                        100, 100));
    EXPECT_FALSE(k.get("http://127.0.0.1:1/", "A-METHOD-OF-16-C"));
}

// The request head as a raw peer receives it.
std::string head_for(const char *uri, uint32_t version, const char *proxy,
                     const std::vector<std::string> &lines, bool close_flag = false) {
    http_test::listener l;
    Client k;
    pu_http_client_set_http_version(&k.c, version);
    if (proxy) pu_http_client_set_proxy(&k.c, proxy, 3128);
    EXPECT_TRUE(pu_http_client_set_uri(&k.c, uri));
    // The test makes the connection itself and hands the socket over, so the host in uri is never
    // looked up and may be one that does not exist. The same holds for the proxy, whose name and
    // port only change what is written.
    int fd = http_test::connect_to(l.port);
    int peer = l.accept_one();
    EXPECT_TRUE(pu_socket_ndelay_on(fd));
    EXPECT_TRUE(pu_http_client_set_socket(&k.c, fd));
    for (const std::string &line : lines) pu_str_array_cato(&k.request, line.c_str());
    bool ok = pu_http_client_write_header2(&k.c, "GET", 0, close_flag, &k.request, 1000);
    // The client has to close first: read_all returns when the peer closes and would otherwise sit
    // out its 5 second time-out.
    pu_http_client_disconnect(&k.c);
    std::string got = http_test::read_all(peer);
    close(peer);
    // Turning a refusal into a text lets one string comparison cover both outcomes.
    return ok ? got : "(refused)";
}

TEST(HttpClient, RequestHead) {
    EXPECT_EQ("GET /p?q HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 0\r\n\r\n",
              head_for("http://[::1]:8080/p?q", 1, nullptr, {}));
    // With a proxy the request line carries the whole URI, while Host still names the target. The
    // brackets of an IPv6 host, which the parsed host lacks, are put back in both places.
    EXPECT_EQ(
        "GET http://[fe80::2]:8080/p?q HTTP/1.1\r\nHost: [fe80::2]:8080\r\n"
        "Content-Length: 0\r\n\r\n",
        head_for("http://[fe80::2]:8080/p?q", 1, "proxy", {}));
    // A URI without a path is requested as "/", and without a port none is written.
    EXPECT_EQ("GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
              head_for("http://h", 1, "proxy", {}));
    // Version 0 selects HTTP/1.0, for which no Host line goes out: the caller's own is dropped
    // too, while its other lines pass.
    EXPECT_EQ("GET /x HTTP/1.0\r\nContent-Length: 0\r\nA: 1\r\n\r\n",
              head_for("http://h/x", 0, nullptr, {"Host: other", "A: 1"}));
    // A Host line from the caller replaces the one made from the URI, and a Transfer-Encoding line
    // takes the place of Content-Length, since the two framings exclude each other.
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: other\r\nTransfer-Encoding: chunked\r\n\r\n",
              head_for("http://h/x", 1, nullptr, {"Host: other", "Transfer-Encoding: chunked"}));
    EXPECT_EQ(
        "GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\nB: 2\r\n\r\n",
        head_for("http://h/x", 1, nullptr, {"B: 2"}, true));
    // The close flag adds "Connection: close" only when the caller's list has no Connection line;
    // here the caller's line wins.
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
              head_for("http://h/x", 1, nullptr, {"Connection: keep-alive"}, true));
    // The CR LF inside the text would end this header and start another, so the whole head is
    // refused.
    EXPECT_EQ("(refused)", head_for("http://h/x", 1, nullptr, {"X: a\r\nInjected: b"}));
    EXPECT_EQ("(refused)", head_for("http://h/x", 2, nullptr, {}));
}

TEST_F(ClientTest, SizedInterimAndClosedBodies) {
    Client k;
    ASSERT_TRUE(k.get(url("/hello")));
    EXPECT_STREQ("200", k.status);
    EXPECT_EQ("hello", k.body());
    EXPECT_EQ(0u, pu_http_client_get_last_error(&k.c));

    // The status and body are those of the final response, not of the interim one that precedes
    // it.
    ASSERT_TRUE(k.get(url("/interim")));
    EXPECT_STREQ("200", k.status);
    EXPECT_EQ("final", k.body());

    // Here the close of the connection marks the end of the body, so ok must be true after all
    // 12000 bytes. The next request on the same client has to open a new connection.
    ASSERT_TRUE(k.get(url("/close")));
    std::string want;
    for (int i = 0; i < 1000; ++i) want += "until close ";
    bool ok = false;
    EXPECT_EQ(want, k.body(&ok));
    EXPECT_TRUE(ok);

    // A response to HEAD never has a body, whatever length its head announces, so the end is
    // reached without a read.
    ASSERT_TRUE(k.get(url("/hello"), "HEAD"));
    EXPECT_TRUE(pu_http_client_is_response_body_eos(&k.c));
}

TEST_F(ClientTest, ChunkedBody) {
    Client k;
    ASSERT_TRUE(k.get(url("/chunked")));
    std::string want;
    // Number i appears i % 7 + 1 times: 0 gives "0;" and 8 gives "8;8;".
    for (int i = 0; i < 200; ++i)
        for (int r = 0; r < i % 7 + 1; ++r) want += std::to_string(i) + ";";
    bool ok = false;
    EXPECT_EQ(want, k.body(&ok));
    EXPECT_TRUE(ok);
}

TEST_F(ClientTest, EmptyBodiesNeedNoRead) {
    for (const char *path : {"/empty", "/nocontent"}) {
        SCOPED_TRACE(path);
        Client k;
        ASSERT_TRUE(k.get(url(path)));
        EXPECT_TRUE(pu_http_client_is_response_body_eos(&k.c));
        char buf[4];
        // The 9 shows that the call sets the count itself. Reading a finished body succeeds with 0
        // bytes, and the time check shows that it does not wait for its 5 second time-out.
        uint32_t got = 9;
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(pu_http_client_read_body(&k.c, buf, sizeof buf, 5000, &got));
        EXPECT_EQ(0u, got);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    }
}

TEST_F(ClientTest, UntrustedFramingFails) {
    for (const char *path : {"/gzip", "/spaced"}) {
        SCOPED_TRACE(path);
        Client k;
        // The refusal comes while the head is handled, so the request itself fails and no body is
        // ever offered to the caller.
        EXPECT_FALSE(k.get(url(path)));
        EXPECT_NE(0u, pu_http_client_get_last_error(&k.c));
    }
}

TEST_F(ClientTest, RedirectsAndTheirLimit) {
    Client k;
    ASSERT_TRUE(k.get(url("/redirect?to=" + url("/hello"))));
    EXPECT_STREQ("200", k.status);
    EXPECT_EQ("hello", k.body());

    // With a limit of 0 the redirect is not followed and is no error either: the caller gets the
    // 302 with its own body.
    pu_http_client_set_max_following_redirects(&k.c, 0);
    ASSERT_TRUE(k.get(url("/redirect?to=" + url("/hello"))));
    EXPECT_STREQ("302", k.status);
    EXPECT_EQ("moved", k.body());

    // Three redirects lead from n=0 to n=3, whose answer points to n=4. That fourth one is over
    // the limit, so it is handed back as the response.
    pu_http_client_set_max_following_redirects(&k.c, 3);
    ASSERT_TRUE(k.get(url("/loop?n=0")));
    EXPECT_STREQ("302", k.status);
    EXPECT_EQ(url("/loop?n=4"), pu_http_header_get_value2(&k.response, "Location"));

    // A target that cannot be requested, because of its scheme or because it is not absolute,
    // fails the call instead of returning the 302.
    EXPECT_FALSE(k.get(url("/redirect?to=https://127.0.0.1/")));
    EXPECT_FALSE(k.get(url("/redirect?to=/relative")));
}

TEST_F(ClientTest, SeeOtherBecomesGetWithoutBody) {
    Client k;
    pu_str_array_cato(&k.request, "Content-Type: text/plain");
    ASSERT_TRUE(k.get(url("/redirect?status=303+See+Other&to=" + url("/echo")), "POST", "abc"));
    std::string body = k.body();
    // The reply starts with method, path and body length, followed by the headers received. After
    // a 303 the POST has become a GET of length 0, and Content-Type is gone along with the body it
    // described.
    EXPECT_EQ(0u, body.find("GET /echo 0\n")) << body;
    EXPECT_EQ(std::string::npos, body.find("Content-Type")) << body;
    // A 307 keeps the method, so the POST is repeated with its 3 bytes.
    ASSERT_TRUE(
        k.get(url("/redirect?status=307+Temporary+Redirect&to=" + url("/echo")), "POST", "abc"));
    body = k.body();
    EXPECT_EQ(0u, body.find("POST /echo 3\n")) << body;
}

TEST_F(ClientTest, MethodNotAllowedBecomesMPost) {
    Client k;
    pu_http_header_set_str(&k.request, "SOAPACTION", "\"urn:x#y\"", true);
    ASSERT_TRUE(k.get(url("/soap"), "POST", "<x/>"));
    EXPECT_STREQ("200", k.status);
    // The retry declares the prefix 01 in its Man header and sends the action as 01-SOAPACTION,
    // leaving out the plain name, hence the None.
    EXPECT_EQ(
        "M-POST man=\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01 "
        "01-soapaction=\"urn:x#y\" soapaction=None",
        k.body());
    // The caller's header list is left as it was.
    EXPECT_STREQ("\"urn:x#y\"", pu_http_header_get_value2(&k.request, "SOAPACTION"));
    // Without a SOAPACTION header there is no second attempt and the 405 reaches the caller.
    Client plain;
    ASSERT_TRUE(plain.get(url("/soap"), "POST", "<x/>"));
    EXPECT_STREQ("405", plain.status);
}

TEST_F(ClientTest, ExpectContinue) {
    Client k;
    pu_str_array_cato(&k.request, "Expect: 100-continue");
    ASSERT_TRUE(k.get(url("/echo"), "PUT", "payload"));
    EXPECT_STREQ("200", k.status);
    // The length of 7 shows that the held-back body was sent after all, and the status above is
    // that of the final response, not the 100.
    EXPECT_EQ(0u, k.body().find("PUT /echo 7\n"));
}

TEST_F(ClientTest, DirectWriteOfBodies) {
    // A send size of -1 switches the client to direct writing of bodies. The echoed length proves
    // that all 100000 bytes arrived.
    Client k(-1);
    EXPECT_TRUE(k.c.direct_write);
    std::string body(100000, 'b');
    ASSERT_TRUE(k.get(url("/echo"), "POST", body.c_str()));
    EXPECT_EQ(0u, k.body().find("POST /echo 100000\n"));
}

TEST_F(ClientTest, Proxy) {
    Client k;
    // The suite's server plays the proxy. Names under .invalid never resolve, so the request below
    // can only succeed if the client connects to the proxy and leaves the target's name to it.
    ASSERT_TRUE(
        pu_http_client_set_proxy(&k.c, "127.0.0.1", static_cast<uint16_t>(std::stoi(port_))));
    EXPECT_STREQ("127.0.0.1", pu_http_client_get_proxy_host(&k.c));
    ASSERT_TRUE(k.get("http://example.invalid:81/echo?x=1"));
    std::string body = k.body();
    EXPECT_EQ(0u, body.find("GET http://example.invalid:81/echo?x=1 0\n")) << body;
    EXPECT_NE(std::string::npos, body.find("Host: example.invalid:81\n")) << body;
    // A null host removes the proxy again.
    ASSERT_TRUE(pu_http_client_set_proxy(&k.c, nullptr, 0));
    EXPECT_EQ(nullptr, pu_http_client_get_proxy_host(&k.c));
}

TEST_F(ClientTest, IpVersionFilter) {
    // The suite's server listens on 127.0.0.1 only, a second one on ::1 only.
    http_test::python_peer v6_server(
        pu_testing::read_file(PU_TEST_FIXTURE_DIR "/http_test_server.py"), "::1");
    const std::string v6_port = v6_server.started();
    // An empty port means that the second server printed nothing, and every case aimed at it would
    // then fail for the wrong reason.
    ASSERT_FALSE(v6_port.empty()) << "no server could listen on ::1";
    const std::string v4_url = url("/hello"), v6_url = "http://[::1]:" + v6_port + "/hello";
    const struct {
        uint32_t filter;
        // A reference to one of the two strings above, which therefore have to outlive the table.
        const std::string &target;
        bool ok;
    } cases[] = {
        {PU_HTTP_CLIENT_IP_V6, v4_url, false},  // no IPv6 address to try
        {PU_HTTP_CLIENT_IP_V4, v4_url, true},  {PU_HTTP_CLIENT_IP_ANY, v4_url, true},
        {PU_HTTP_CLIENT_IP_V4, v6_url, false},  // no IPv4 address to try
        {PU_HTTP_CLIENT_IP_V6, v6_url, true},  {PU_HTTP_CLIENT_IP_ANY, v6_url, true},
    };
    // One client runs all the cases, so each filter must fully replace the one before it, also
    // after a request that failed.
    Client k;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " with filter " + std::to_string(c.filter));
        pu_http_client_set_ip_version(&k.c, c.filter);
        ASSERT_EQ(c.ok, k.get(c.target));
        if (c.ok) {
            EXPECT_EQ("hello", k.body());
        }
    }
}

// A name with addresses of both families: the filter picks the address the server listens on.
TEST_F(ClientTest, IpVersionFilterOnADualStackName) {
    pu_ip_array ips;
    pu_ip_array_init(&ips);
    bool v6 = false, v4 = false;
    if (pu_ip_by_name(&ips, "localhost", 80)) {
        for (uint32_t i = 0; i < pu_array_count(&ips); ++i) {
            int family = 0;
            pu_ip_get2(static_cast<const pu_ip *>(pu_array_get_pos(&ips, i)), &family, nullptr,
                       nullptr, nullptr);
            // Each flag stays set once an address of its family was seen, whatever the order of
            // the list.
            v4 = v4 || family == PU_IP_FAMILY_IPV4;
            v6 = v6 || family == PU_IP_FAMILY_IPV6;
        }
    }
    // The list is freed before the check because GTEST_SKIP returns from the test.
    pu_array_free(&ips);
    if (!v4 || !v6)
        GTEST_SKIP() << "localhost does not resolve to both an IPv4 and an IPv6 address";
    Client k;
    pu_http_client_set_ip_version(&k.c, PU_HTTP_CLIENT_IP_V6);
    EXPECT_FALSE(k.get("http://localhost:" + port_ + "/hello"));  // the server is IPv4 only
    pu_http_client_set_ip_version(&k.c, PU_HTTP_CLIENT_IP_V4);
    ASSERT_TRUE(k.get("http://localhost:" + port_ + "/hello"));
    EXPECT_EQ("hello", k.body());
}

TEST_F(ClientTest, ReadTimeOutAndCancellation) {
    Client k;
    auto start = std::chrono::steady_clock::now();
    // The server takes 3 seconds to answer but a read may wait only 200 ms. The bound of 2500 ms
    // below shows that the client gave up on its own and did not get the answer.
    EXPECT_FALSE(k.get(url("/slow?s=3"), "GET", nullptr, 200));
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CLIENT_ERROR_READ_TIMED_OUT),
              pu_http_client_get_last_error(&k.c));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));

    // The cancel comes from another thread while this one is blocked inside the request. The 150
    // ms give the request time to reach its wait for the answer.
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_TRUE(pu_http_client_cancel(&k.c));
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(k.get(url("/slow?s=3")));
    // The thread uses k and has to be joined before it goes out of scope, since destroying a
    // joinable std::thread ends the program.
    canceller.join();
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CLIENT_ERROR_CANCELED),
              pu_http_client_get_last_error(&k.c));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));

    // The cancellation was consumed: the next request works.
    ASSERT_TRUE(k.get(url("/hello")));
    EXPECT_EQ("hello", k.body());
}

TEST(HttpClient, ConnectionRefused) {
    uint16_t port;
    {
        http_test::listener l;  // a port that was free a moment ago
        // The listener closes at the end of this block, which leaves a port number that nobody
        // listens on.
        port = l.port;
    }
    Client k;
    EXPECT_FALSE(k.get("http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(static_cast<uint32_t>(PU_SOCKET_ERROR_CONNECTION_REFUSED),
              pu_http_client_get_last_error(&k.c));
    EXPECT_EQ(static_cast<uint32_t>(PU_HTTP_CLIENT_STATE_FAILED), k.c.state);
}

TEST(HttpClient, NonBlockingSteps) {
    http_test::listener l;
    Client k;
    ASSERT_TRUE(pu_http_client_set_uri(&k.c, l.url("/n").c_str()));
    ASSERT_TRUE(pu_http_client_connect_nonblock(&k.c));
    int peer = l.accept_one();
    // A non-blocking connect is finished when its socket becomes writable; only then may the
    // completed call take the result and the head be written.
    ASSERT_TRUE(
        pu_poll_wait_write(pu_http_client_get_poll(&k.c), pu_http_client_get_socket(&k.c), 2000));
    ASSERT_TRUE(pu_http_client_connect_nonblock_completed(&k.c));
    ASSERT_TRUE(pu_http_client_write_header(&k.c, "GET", 0, nullptr, 1000));
    char status[4];
    // Starts as true so that the check shows the call clearing it: with no byte received, the call
    // succeeds and merely reports that the line is not there yet.
    pu_bool done = true;
    ASSERT_TRUE(pu_http_client_read_status_line_nonblock(&k.c, status, &done));
    EXPECT_FALSE(done);
    // Four body bytes are announced but only two sent, so the body stays open after "ab".
    http_test::send_text(peer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    // Gives the bytes time to arrive, since the calls that follow do not wait for them.
    std::this_thread::sleep_for(milliseconds(50));
    uint32_t n;
    ASSERT_TRUE(pu_input_buffer_pool(&k.c.input.base, &n));
    // Both parts matter: the call must not fail, and the line must be complete. The header is read
    // next, because the body calls depend on the framing it announces.
    ASSERT_TRUE(pu_http_client_read_status_line_nonblock(&k.c, status, &done) && done);
    EXPECT_STREQ("200", status);
    ASSERT_TRUE(pu_http_client_read_header_nonblock(&k.c, &k.response, &k.c.line, &done) && done);
    char buf[8];
    uint32_t got;
    pu_bool progress;
    ASSERT_TRUE(pu_http_client_read_body_nonblock(&k.c, buf, sizeof buf, &got, &progress));
    EXPECT_EQ("ab", std::string(buf, got));
    ASSERT_TRUE(pu_http_client_read_body_nonblock(&k.c, buf, sizeof buf, &got, &progress));
    EXPECT_FALSE(progress);  // nothing more yet, and not an error
    http_test::send_text(peer, "cd");
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(pu_http_client_read_body_nonblock(&k.c, buf, sizeof buf, &got, &progress));
    EXPECT_EQ("cd", std::string(buf, got));
    // 2 + 2 bytes make the announced 4, so the end is known without another read and with the
    // connection still open.
    EXPECT_TRUE(pu_http_client_is_response_body_eos(&k.c));
    close(peer);
}

TEST(HttpClient, WritesChunkedBodies) {
    http_test::listener l;
    Client k;
    ASSERT_TRUE(pu_http_client_set_uri(&k.c, l.url("/up").c_str()));
    ASSERT_TRUE(pu_http_client_connect(&k.c, 2000));
    int peer = l.accept_one();
    // This line has to be in the list: it keeps the head from announcing Content-Length: 0 and
    // tells the peer that chunks follow.
    pu_str_array_cato(&k.request, "Transfer-Encoding: chunked");
    ASSERT_TRUE(pu_http_client_write_header(&k.c, "POST", 0, &k.request, 1000));
    ASSERT_TRUE(pu_http_client_write_chunk_body(&k.c, "hello", 5, 1000));
    // Sizes are written in lower-case hexadecimal, so 26 bytes go out under "1a".
    ASSERT_TRUE(pu_http_client_write_chunk_body(&k.c, std::string(26, 'z').c_str(), 26, 1000));
    // A length of 0 writes the last chunk and the empty trailer, "0" and two line ends. It ends
    // the body, so it may come only once, after all the data.
    ASSERT_TRUE(pu_http_client_write_chunk_body(&k.c, nullptr, 0, 1000));
    pu_http_client_disconnect(&k.c);
    EXPECT_EQ("POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a\r\n" +
                  std::string(26, 'z') + "\r\n0\r\n\r\n",
              http_test::read_all(peer));
    close(peer);
}

}  // namespace
