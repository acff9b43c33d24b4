// The stack's HTTP server and SOAP dispatch, end to end: a stack with a small test device
// listens on loopback, and curl, wrk and raw sockets talk to it. Covered: the SOAP checks (412,
// 415, version 404), faults, QueryStateVariable, asynchronous actions answered from a worker
// (also when the handler returns false), keep-alive and its idle close, Host, 413 before the
// body, 100-continue and 417, chunked bodies and 406, header limits, aliases with their query,
// access control with the peers' MACs, pipelining, unread bodies, streaming responses, a
// client that does not read, 503 while stopped, IPv6, and a bounded wrk run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_asyncsvcmgr.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "upnp/tests/pupnp_http_test_device.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_xml.h"

namespace {

using namespace pupnp_http_test;
using clock_type = std::chrono::steady_clock;

// A blocking client socket with a receive time-out.
class client {
public:
    // Connects in the constructor and only records the result, because a constructor cannot carry
    // a fatal gtest assertion; tests check connected() where it matters. A positive rcvbuf shrinks
    // the receive buffer, and from picks the source address, which is what the server sees as the
    // peer.
    explicit client(uint16_t port, int rcvbuf = 0, const char *from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Has to come before connect: TCP settles the window scale in the handshake, so a later
        // change would not limit the window in the same way.
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            // The port in local stays 0, so the kernel picks a free one. Linux accepts every
            // 127.x.x.x address on loopback, which lets one machine play several peers.
            bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        // Longer than the 13 seconds IdleConnectionIsClosedAfterTheDeadline allows the server, so
        // a read that times out is not mistaken there for a close in time.
        timeval tv{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    // The object owns the descriptor. A copy would close it a second time, so copying is deleted;
    // with no move either, lists of clients hold unique_ptr.
    ~client() { close(fd_); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    bool connected() const { return connected_; }
    // send may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed connection into a false result instead of a SIGPIPE.
    bool send_text(const std::string &text) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the text holds what (true) or the peer closes or times out (false).
    bool read_until(const std::string &what) {
        // The match stays in buffer_, so a following read_response still returns it.
        // ExpectContinueComesBeforeTheBody depends on that.
        while (buffer_.find(what) == std::string::npos) {
            if (!fill()) return false;
        }
        return true;
    }
    // One response with a Content-Length body; removed from the buffer.
    std::string read_response() {
        // When the blank line never arrives, what came so far is returned, possibly nothing;
        // status_of then gives "" and the caller's comparison fails with a readable message.
        if (!read_until("\r\n\r\n")) return take(buffer_.size());
        size_t head = buffer_.find("\r\n\r\n") + 4;
        size_t length = 0;
        // The name is matched with exactly this spelling. The check against head keeps the same
        // words in a body or in a later response from being used, and 16 is the length of
        // "Content-Length: ". Without the header only the head is returned.
        size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(buffer_.substr(at + 16));
        while (buffer_.size() < head + length) {
            if (!fill()) break;
        }
        // Bytes past this response stay in buffer_ for the next call. After a close in mid-body
        // the result is simply shorter than announced.
        return take(head + length);
    }
    // Everything up to the peer's close.
    std::string read_all() {
        // A time-out ends the loop just as a close does, so a connection left open costs the full
        // 15 seconds before this returns.
        while (fill()) {
        }
        return take(buffer_.size());
    }
    // Whether the peer closed (a read returns 0) within the socket's time-out.
    bool closed_by_peer() {
        // Reads the socket directly, past buffer_. A waiting byte is consumed and gives false, as
        // do a reset and a time-out, so read the whole response before calling this.
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }

private:
    bool fill() {
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        // Close, error and time-out all look the same to the callers: no more data.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    std::string take(size_t n) {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Skips the nine characters of "HTTP/1.1 " and takes the next three, so "HTTP/1.1 200 OK" gives
// "200". A text too short for a status line gives "", which equals no expected status.
std::string status_of(const std::string &response) {
    return response.size() >= 12 ? response.substr(9, 3) : "";
}

// The search resumes one character after each match, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every test gets its own running stack, port, scratch directory and record of what the handlers
// saw. Tests talk to the stack over the network through curl() or client, then look into seen for
// the handlers' side.
class HttpServer : public ::testing::Test {
protected:
    // Runs once before the first SetUp, so the hooks are in place before any stack starts.
    // Ignoring SIGPIPE covers the whole process: stack and clients share it, and a write to a
    // closed socket must fail instead of ending the run.
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        pupnp_http_install();
        pupnp_http_set_cp_gena_ops(&kCpGena);
    }

    void SetUp() override {
        // Set before the stack starts, so a handler called by the very first request already finds
        // the record.
        g_seen = &seen;
        ipv6 = ipv6_loopback_available();
        uint32_t versions = PUPNP_IP_VERSION_V4 | (ipv6 ? PUPNP_IP_VERSION_V6 : 0);
        // A failure here ends SetUp and skips the test body, but TearDown still runs; inited is
        // then still false and keeps it from stopping a stack that did not start.
        ASSERT_EQ(start_stack(&handle, dir, "127.0.0.1", "::1", versions, &port), "");
        inited = true;
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    void TearDown() override {
        std::vector<std::thread> workers;
        {
            // The threads are moved out under the lock and joined without it, since a worker that
            // still wants seen.mutex would otherwise wait for this thread while this thread waits
            // for it.
            std::lock_guard<std::mutex> guard(seen.mutex);
            workers.swap(seen.workers);
        }
        // Joined before the stack is stopped and freed, because the workers answer requests that
        // belong to it.
        for (auto &w : workers) w.join();
        if (inited) {
            pupnp_stop(&handle);
            pupnp_free(&handle);
        }
        // Cleared only after the stop, as handlers still record during it: StopEndsARunningStream
        // counts a "stream-end" that arrives that way.
        g_seen = nullptr;
    }

    // Runs curl with the arguments; its output (the -w text) and exit status.
    std::string curl(const std::string &args, int *status = nullptr) {
        // The arguments go through a shell, so callers quote URLs and headers themselves. curl
        // uses the last --max-time it is given, so a test can shorten the 20 seconds. With no HTTP
        // response at all, %{http_code} prints 000.
        return pu_testing::run_command("curl -s --max-time 20 " + args + " 2>&1", status);
    }

    // POSTs a SOAP body; the HTTP status, with the body in *body.
    std::string post(const std::string &path, const std::string &headers,
                     const std::string &envelope, std::string *body = nullptr) {
        std::string in = dir.file("in.xml"), out = dir.file("out.txt");
        pu_testing::write_file(in, envelope);
        // --data-binary sends the envelope byte for byte. It also makes curl add a form
        // Content-Type when headers bring none, which matters for the 415 cases.
        std::string code = curl("-o '" + out + "' -w '%{http_code}' -X POST " + headers +
                                " --data-binary @'" + in + "' '" + base + path + "'");
        if (body != nullptr) *body = pu_testing::read_file(out);
        return code;
    }

    // The outer single quotes are for the shell; the double quotes inside belong to the SOAPACTION
    // value, and the server answers 412 without them.
    std::string action_headers(const char *type, const char *action) {
        return std::string("-H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"") +
               type + "#" + action + "\"'";
    }

    // Looks into the stack's own list of unanswered asynchronous requests, under that list's mutex
    // because the stack's threads change it meanwhile.
    size_t pending_requests() {
        pupnp_asyncsvcmgr *m = pupnp_get_impl(&handle)->svcmgr.asyncsvcmgr;
        pu_mutex_lock(&m->mutex);
        size_t n = pu_array_count(&m->pending);
        pu_mutex_unlock(&m->mutex);
        return n;
    }

    // Polls every 20 ms and looks once more after the deadline, so a request that finishes during
    // the last sleep still counts as done.
    bool wait_no_pending(int msec) {
        auto end = clock_type::now() + std::chrono::milliseconds(msec);
        while (clock_type::now() < end) {
            if (pending_requests() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pending_requests() == 0;
    }

    pu_testing::scratch_dir dir;
    // Handlers write here through g_seen from other threads; tests take seen.mutex before reading
    // plain members such as remote_mac.
    observed seen;
    pupnp handle{};
    // True only once start_stack succeeded; TearDown stops and frees the handle on this condition.
    bool inited = false;
    bool ipv6 = false;
    uint16_t port = 0;
    std::string base;
};

TEST_F(HttpServer, SoapChecksBeforeTheAction) {
    const std::string ct = "-H 'Content-Type: text/xml; charset=\"utf-8\"'";
    // The envelope is the same for every row, so path and headers alone decide. The third row
    // names no Content-Type, yet curl sends its form type, hence 415. The fourth lacks the quotes
    // around the SOAPACTION value. The fifth asks for a service type this path does not offer.
    const struct {
        std::string path;
        std::string headers;
        std::string status;
    } cases[] = {
        {"/dev/test/control", ct, "412"},
        {"/dev/test/control",
         "-H 'Content-Type: application/xml' -H 'SOAPACTION: \"" + std::string(kType1) + "#Echo\"'",
         "415"},
        {"/dev/test/control", "-H 'SOAPACTION: \"" + std::string(kType1) + "#Echo\"'", "415"},
        {"/dev/test/control", ct + " -H 'SOAPACTION: " + kType1 + "#Echo'", "412"},
        {"/dev/test/control", action_headers(kType2, "Echo"), "404"},
        {"/dev/test2/control", action_headers(kType1, "Echo"), "200"},
        {"/dev/test/control", action_headers(kType1, "Echo"), "200"},
    };
    for (const auto &c : cases) {
        std::string body;
        EXPECT_EQ(post(c.path, c.headers, soap_body(kType1, "Echo", "hi"), &body), c.status)
            << c.headers << " " << c.path;
        if (c.status == "200") {
            EXPECT_NE(body.find("<Result>hi</Result>"), std::string::npos) << body;
        }
    }
    // Only the two rows with status 200 may get as far as the pre-action hook; a higher count
    // would mean that a refused request was passed on.
    EXPECT_EQ(seen.pre_actions.load(), 2);
    // M-POST carries SOAPACTION under the namespace prefix its MAN header declares.
    std::string in = dir.file("in.xml");
    pu_testing::write_file(in, soap_body(kType1, "Echo", "m"));
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X M-POST -H 'Content-Type: text/xml' -H 'MAN: "
                   "\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01' -H '01-SOAPACTION: \"" +
                   std::string(kType1) + "#Echo\"' --data-binary @'" + in + "' '" + base +
                   "/dev/test/control'"),
              "200");
    // The same request without MAN: nothing declares the prefix 01, so 01-SOAPACTION is an
    // unrelated header and the action counts as missing.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X M-POST -H 'Content-Type: text/xml' -H "
                   "'01-SOAPACTION: \"" +
                   std::string(kType1) + "#Echo\"' --data-binary @'" + in + "' '" + base +
                   "/dev/test/control'"),
              "412");
    // A plain GET on a control path is a method the service does not offer, hence 501 and not 404.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/dev/test/control'"), "501");
}

TEST_F(HttpServer, UnknownActionIsFault401AndCloses) {
    std::string out = dir.file("fault.xml"), head = dir.file("head.txt"), in = dir.file("in.xml");
    pu_testing::write_file(in, soap_body(kType1, "Nope", ""));
    // -D stores the response headers apart from the body, so the fault's XML can go to xmllint
    // unchanged.
    std::string code = curl("-o '" + out + "' -D '" + head + "' -w '%{http_code}' -X POST " +
                            action_headers(kType1, "Nope") + " --data-binary @'" + in + "' '" +
                            base + "/dev/test/control'");
    EXPECT_EQ(code, "500");
    int status = -1;
    // local-name() matches the elements whatever prefix or namespace they carry, so the test does
    // not depend on how the fault spells them.
    std::string error = pu_testing::run_command(
        "xmllint --xpath 'string(//*[local-name()=\"UPnPError\"]/*[local-name()=\"errorCode\"])' "
        "'" +
            out + "'",
        &status);
    EXPECT_EQ(status, 0);
    // Only three characters are compared because xmllint ends its output with a newline.
    EXPECT_EQ(error.substr(0, 3), "401");
    std::string headers = pu_testing::read_file(head);
    EXPECT_NE(headers.find("Connection: close"), std::string::npos) << headers;
    EXPECT_NE(headers.find("EXT:"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Server: "), std::string::npos) << headers;
    EXPECT_NE(headers.find(" UPnP/1.0 Pemra/5.0"), std::string::npos) << headers;
}

// A 516-byte envelope whose entities would expand to a 300 kB argument is refused unread.
TEST_F(HttpServer, EnvelopeWithADoctypeIsRefused) {
    // a0 holds 30 letters and each further entity names the one before it ten times: 300, 3000,
    // 30000 and, for a4, 300000 characters, from a few hundred bytes of text.
    std::string laughs = "<!DOCTYPE s:Envelope [<!ENTITY a0 \"" + std::string(30, 'l') + "\">";
    for (int i = 1; i < 5; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>";
    std::string envelope = soap_body(kType1, "Echo", "&a4;");
    // Placed right behind the XML declaration, because a DOCTYPE has to stand before the root
    // element.
    envelope.insert(envelope.find("?>") + 2, laughs);
    std::string body;
    std::string code = post("/dev/test/control", action_headers(kType1, "Echo"), envelope, &body);
    EXPECT_EQ(code, "500") << body;
    EXPECT_NE(body.find("<errorCode>402</errorCode>"), std::string::npos) << body;
    // Ten letters in a row would show that even the innermost entity had been expanded and echoed.
    EXPECT_EQ(body.find("llllllllll"), std::string::npos);
    // One argument given twice.
    code = post("/dev/test/control", action_headers(kType1, "Echo"),
                soap_body(kType1, "Echo", "a</Text><Text>b"), &body);
    // The tags inside the argument close the first Text element and open a second, so the envelope
    // is well formed but names Text twice. That is an argument error, 402, and neither value may
    // win silently.
    EXPECT_EQ(code, "500") << body;
    EXPECT_NE(body.find("<errorCode>402</errorCode>"), std::string::npos) << body;
}

// The namespace in SOAPACTION decides the route: under the control namespace the name means the
// built-in query, under the service's own type it is an action like any other.
TEST_F(HttpServer, QueryStateVariableOnlyUnderTheControlNamespace) {
    std::string body;
    EXPECT_EQ(post("/dev/test/control", action_headers(PUPNP_SOAP_NS_CONTROL, "QueryStateVariable"),
                   soap_body(PUPNP_SOAP_NS_CONTROL, "QueryStateVariable", ""), &body),
              "200");
    EXPECT_NE(body.find("<return>42</return>"), std::string::npos) << body;
    EXPECT_TRUE(seen.seen("query"));
    // A query goes to its own handler and must not run the pre-action hook; the second request
    // below raises the count to 1.
    EXPECT_EQ(seen.pre_actions.load(), 0);
    EXPECT_EQ(post("/dev/test/control", action_headers(kType1, "QueryStateVariable"),
                   soap_body(kType1, "QueryStateVariable", "")),
              "500");
    // The handler was asked and did not know the action, so the 500 comes from it and not from an
    // earlier check.
    EXPECT_TRUE(seen.seen("action:QueryStateVariable"));
    EXPECT_EQ(seen.pre_actions.load(), 1);
}

TEST_F(HttpServer, AsynchronousActionAnsweredFromWorkerClosesTheConnection) {
    std::string in = dir.file("in.xml"), out1 = dir.file("1.txt"), out2 = dir.file("2.txt");
    pu_testing::write_file(in, soap_body(kType1, "Async", ""));
    std::string url = base + "/dev/test/control";
    // Both transfers run in one curl process, which would reuse the connection if it could.
    // %{num_connects} prints the new connections each transfer needed, so 1 twice means the server
    // closed after the first answer.
    std::string w = curl("-w '%{http_code}:%{num_connects}\\n' -X POST " +
                         action_headers(kType1, "Async") + " --data-binary @'" + in + "' -o '" +
                         out1 + "' '" + url + "' -o '" + out2 + "' '" + url + "'");
    EXPECT_EQ(w, "200:1\n200:1\n");
    EXPECT_NE(pu_testing::read_file(out1).find("<Result>from-worker</Result>"), std::string::npos);
    // The client can have its answer before the stack has dropped the request from its list, so
    // the test waits instead of checking once.
    EXPECT_TRUE(wait_no_pending(3000));
}

// The handler hands the request to a worker and then returns false. The stack must not add a fault
// of its own, or the request would be answered twice; the 200 with the worker's text shows whose
// answer arrived.
TEST_F(HttpServer, AsynchronousHandlerThatFailsLeavesTheRequestToItsWorker) {
    std::string body;
    EXPECT_EQ(post("/dev/test/control", action_headers(kType1, "AsyncFail"),
                   soap_body(kType1, "AsyncFail", ""), &body),
              "200");
    EXPECT_NE(body.find("from-worker"), std::string::npos) << body;
    EXPECT_TRUE(wait_no_pending(3000));
}

TEST_F(HttpServer, KeepAliveReusesTheConnection) {
    std::string in = dir.file("in.xml");
    pu_testing::write_file(in, soap_body(kType1, "Echo", "x"));
    std::string url = base + "/dev/test/control";
    std::string w =
        curl("-w '%{http_code}:%{num_connects}\\n' -X POST " + action_headers(kType1, "Echo") +
             " --data-binary @'" + in + "' -o /dev/null '" + url + "' -o /dev/null '" + url + "'");
    // The 0 says that the second transfer opened no new connection.
    EXPECT_EQ(w, "200:1\n200:0\n");
    // A fault closes the connection even though the client would keep it.
    pu_testing::write_file(in, soap_body(kType1, "Nope", ""));
    w = curl("-w '%{http_code}:%{num_connects}\\n' -X POST " + action_headers(kType1, "Nope") +
             " --data-binary @'" + in + "' -o /dev/null '" + url + "' -o /dev/null '" + url + "'");
    EXPECT_EQ(w, "500:1\n500:1\n");
}

TEST_F(HttpServer, IdleConnectionIsClosedAfterTheDeadline) {
    client c(port);
    ASSERT_TRUE(c.connected());
    auto start = clock_type::now();
    // Nothing is sent, so this blocks until the server gives up on the silent connection. The
    // bounds below leave room for a timer that fires a little late.
    EXPECT_TRUE(c.closed_by_peer());
    auto seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_GE(seconds, 9.0);
    EXPECT_LE(seconds, 13.0);
}

TEST_F(HttpServer, HostIsRequiredFromHttp11Only) {
    {
        client c(port);
        c.send_text("GET /doc/a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(c.read_response()), "400");
        EXPECT_TRUE(c.closed_by_peer());
    }
    client c(port);
    // HTTP/1.0 keeps no connection by default, so read_all can collect the response up to the
    // close.
    c.send_text("GET /doc/a HTTP/1.0\r\n\r\n");
    std::string response = c.read_all();
    EXPECT_EQ(status_of(response), "200");
    EXPECT_NE(response.find("path=/doc/a"), std::string::npos);
}

TEST_F(HttpServer, BodyOverTheLimitIsRefusedBeforeItIsRead) {
    pupnp_test::log_capture log;
    // Only the head is sent, so an answer at all shows that the announced length decided. With
    // Expect the refusal has to replace the 100 Continue, since that would invite the body.
    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
        client c(port);
        c.send_text("POST /dev/test/control HTTP/1.1\r\nHost: x\r\n" + expect +
                    "Content-Length: 500001\r\n\r\n");
        std::string response = c.read_response();
        EXPECT_EQ(status_of(response), "413") << response;
        EXPECT_EQ(response.find("100 Continue"), std::string::npos);
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_TRUE(log.contains("E: pupnp_http_server: body size too big"));
    // Within the limit the body is read.
    std::string body;
    // 400000 letters plus the envelope stay below the refused 500001. The full text must come
    // back, so the body was not cut short.
    EXPECT_EQ(post("/dev/test/control", action_headers(kType1, "Echo"),
                   soap_body(kType1, "Echo", std::string(400000, 'y')), &body),
              "200");
    EXPECT_NE(body.find(std::string(400000, 'y')), std::string::npos);
}

// A body that the service reads itself is left to it whatever its size: the stack's limit is
// for the bodies it buffers.
TEST_F(HttpServer, BodyTheServiceReadsItselfPassesTheLimit) {
    // Set on the running stack; it holds for the requests that follow.
    pupnp_http_set_max_body_size(&handle, 1000);
    // Both bodies are over 1000 bytes: 5000 by length, and 7d0 is hexadecimal for 2000. Neither is
    // ever sent, so the 200 also shows that the server does not wait for a body the service leaves
    // unread.
    for (const std::string framing :
         {"Content-Length: 5000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n7d0\r\n"}) {
        SCOPED_TRACE(framing);
        client c(port);
        c.send_text("PUT /doc/upload HTTP/1.1\r\nHost: x\r\n" + framing);
        std::string response = c.read_response();
        EXPECT_EQ(status_of(response), "200") << response;
        EXPECT_NE(response.find("method=PUT path=/doc/upload"), std::string::npos);
    }
    // The same sizes on a method the stack reads for the service are refused.
    client c(port);
    // Only the method differs from the first PUT above.
    c.send_text("POST /doc/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(status_of(c.read_response()), "413");
}

TEST_F(HttpServer, ExpectContinueComesBeforeTheBody) {
    std::string envelope = soap_body(kType1, "Echo", "late");
    client c(port);
    c.send_text(
        "POST /dev/test/control HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
        "SOAPACTION: \"" +
        std::string(kType1) + "#Echo\"\r\nExpect: 100-continue\r\nContent-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n");
    // Stops the test if the interim answer does not come; the body must not be sent before it. The
    // text stays buffered, so the next line can compare it exactly.
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send_text(envelope);
    std::string response = c.read_response();
    EXPECT_EQ(status_of(response), "200");
    EXPECT_NE(response.find("<Result>late</Result>"), std::string::npos);

    // An expectation the server does not know has to be refused with 417, not ignored.
    client d(port);
    d.send_text(
        "POST /dev/test/control HTTP/1.1\r\nHost: x\r\nExpect: later\r\n"
        "Content-Length: 3\r\n\r\n");
    EXPECT_EQ(status_of(d.read_response()), "417");
}

TEST_F(HttpServer, ChunkedBodiesAndOtherCodings) {
    std::string body;
    // Given this header, curl does the chunk framing itself, so the server sees real chunks and no
    // Content-Length.
    EXPECT_EQ(post("/dev/test/control",
                   action_headers(kType1, "Echo") + " -H 'Transfer-Encoding: chunked'",
                   soap_body(kType1, "Echo", "chunky"), &body),
              "200");
    EXPECT_NE(body.find("<Result>chunky</Result>"), std::string::npos) << body;
    client c(port);
    c.send_text("POST /doc/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(status_of(c.read_response()), "406");
    client d(port);
    // "1x" starts with a digit but is not a number as a whole. Reading it as 1 would leave the two
    // ends with different ideas of where the body stops.
    d.send_text("POST /doc/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n");
    EXPECT_EQ(status_of(d.read_response()), "400");
    // A chunked body that grows past the limit.
    pupnp_http_set_max_body_size(&handle, 1000);
    client e(port);
    // 7d0 is 2000 in hexadecimal, twice the limit. No total is announced, so the excess shows only
    // in the chunk's size.
    e.send_text(
        "POST /doc/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7d0\r\n" +
        std::string(2000, 'z') + "\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(e.read_response()), "413");
}

// Framing that one reader may read otherwise than another is answered and the connection
// closed, so the bytes behind it are never served as a request.
TEST_F(HttpServer, AmbiguousFramingIsRefusedAndCloses) {
    // Serves both as body and as a complete request of 39 bytes. A reader that accepts the bad
    // length takes it as the body; one that ignores the length finds a second request.
    const std::string smuggled = "GET /doc/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    pupnp_http_set_max_body_size(&handle, 1000);
    // In the two chunk rows head already holds the blank line, so the line end added when sending
    // closes the chunk size line. The value ffffffffffffffff is the largest 64-bit number; adding
    // to it would wrap around to a small one, so it must be caught as too large.
    const struct {
        const char *name;
        std::string head;
        std::string status;
    } cases[] = {
        {"tab before the colon", "Content-Length\t: " + length + "\r\n", "400"},
        {"vertical tab in the name", "Content\v-Length: " + length + "\r\n", "400"},
        {"space in the name", "X Y: 1\r\nContent-Length: 0\r\n", "400"},
        {"parenthesis in the name", "X(1): 1\r\n", "400"},
        {"empty name", ": " + length + "\r\n", "400"},
        {"both framings", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n",
         "400"},
        {"malformed chunk size", "Transfer-Encoding: chunked\r\n\r\nzz", "400"},
        {"chunk size past the limit", "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff", "413"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto start = clock_type::now();
        client c(port);
        c.send_text("POST /doc/x HTTP/1.1\r\nHost: x\r\n" + k.head + "\r\n" + smuggled);
        std::string all = c.read_all();
        EXPECT_EQ(status_of(all), k.status) << all;
        // Counts status lines. The trailing space matters: a request line has HTTP/1.1 at its end,
        // so an echoed request would not be counted.
        EXPECT_EQ(count_of(all, "HTTP/1.1 "), 1u) << all;
        EXPECT_EQ(all.find("smuggled"), std::string::npos);
        // Answered at once, not after the request deadline.
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    }
}

// One peer address holds at most its share of the connections, and all peers together at most
// the total: a new connection closes the oldest idle one, of its own peer first, else the
// oldest one still reading its head; the box itself (127.0.0.1) has only the total cap.
TEST_F(HttpServer, ConnectionsAreCappedPerPeerAndInAll) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Client and server live in this process, so each connection takes two descriptors; four times
    // the cap leaves room for everything else that is open.
    const rlim_t need = 4 * PUPNP_HTTP_MAX_CONNECTIONS;
    if (limit.rlim_cur < need && limit.rlim_max >= need) {
        limit.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read again because setrlimit may have failed or not been tried; the test is skipped rather
    // than run short of descriptors.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need) GTEST_SKIP() << "needs " << need << " descriptors";
    // Opens connections that send nothing, oldest first, so an index in the list is also the order
    // of age.
    auto open_idle = [this](const char *from, int count) {
        std::vector<std::unique_ptr<client>> list;
        for (int i = 0; i < count; ++i) list.push_back(std::make_unique<client>(port, 0, from));
        return list;
    };
    auto first = open_idle("127.0.0.2", PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER);
    ASSERT_TRUE(first.back()->connected());
    client one_more(port, 0, "127.0.0.2");
    // The peer was at its cap, so its own oldest connection had to go and its count stays at the
    // cap.
    EXPECT_TRUE(first[0]->closed_by_peer());
    // The first peer still holds its full share, so this fills the total exactly. The box's own
    // address may hold this many because the per-peer cap does not apply to it.
    auto second =
        open_idle("127.0.0.1", PUPNP_HTTP_MAX_CONNECTIONS - PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER);
    ASSERT_TRUE(second.back()->connected());
    // The total is reached: a third peer's connection closes the oldest idle one of all.
    client third(port, 0, "127.0.0.3");
    ASSERT_TRUE(third.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(third.read_response()), "200");
    // first[0] is already gone, which makes first[1] the oldest idle connection of all peers.
    EXPECT_TRUE(first[1]->closed_by_peer());
    // The newer connections must have survived both evictions and still be served.
    ASSERT_TRUE(one_more.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(one_more.read_response()), "200");
    ASSERT_TRUE(second.back()->send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(second.back()->read_response()), "200");
}

// Slow peers cannot hold the server: a peer at its cap whose connections all trickle their
// heads loses the oldest of them to a new one; one whose connections are all past their heads
// (bodies still coming) is answered 503 with Retry-After, not reset.
TEST_F(HttpServer, SlowHeadsMakeRoomAndAFullPeerHearsRetryAfter) {
    std::vector<std::unique_ptr<client>> slow;
    for (int i = 0; i < PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER; ++i) {
        slow.push_back(std::make_unique<client>(port, 0, "127.0.0.4"));
        // The head breaks off inside a header with no blank line, so the server keeps waiting for
        // the rest.
        ASSERT_TRUE(slow.back()->send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    client fresh(port, 0, "127.0.0.4");
    ASSERT_TRUE(fresh.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(fresh.read_response()), "200");
    EXPECT_TRUE(slow[0]->closed_by_peer());

    // A different source address from the part above, so connections left over from it do not
    // count towards this peer's share.
    std::vector<std::unique_ptr<client>> uploading;
    for (int i = 0; i < PUPNP_HTTP_MAX_CONNECTIONS_PER_PEER; ++i) {
        uploading.push_back(std::make_unique<client>(port, 0, "127.0.0.5"));
        // The 100 Continue tells that the server has read the head and waits for the body.
        ASSERT_TRUE(
            uploading.back()->send_text("POST /doc/a HTTP/1.1\r\nHost: x\r\n"
                                        "Content-Length: 1000\r\n"
                                        "Expect: 100-continue\r\n\r\n"));
        ASSERT_TRUE(uploading.back()->read_until("100 Continue\r\n\r\n"));
    }
    client refused(port, 0, "127.0.0.5");
    // Nothing was sent on this connection: the 503 has to come for the connection itself, without
    // waiting for a request.
    const std::string answer = refused.read_response();
    EXPECT_EQ(status_of(answer), "503") << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(uploading.back()->connected());
}

TEST_F(HttpServer, HeaderCountAndSizeAreBounded) {
    std::string many;
    for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    client c(port);
    // With Host these are 102 fields, but only about 1 kB, so it is the count that is refused.
    c.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n" + many + "\r\n");
    std::string response = c.read_response();
    // rfind with position 0 tests whether the response begins with this text.
    EXPECT_EQ(response.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
        << response;
    EXPECT_TRUE(c.closed_by_peer());
    std::string big;
    // 40 fields come to about 20 kB. With Host that is 41 fields, fewer than the 52 accepted
    // below, so the size and not the count is refused here.
    for (int i = 0; i < 40; ++i)
        big += "X-B" + std::to_string(i) + ": " + std::string(500, 'b') + "\r\n";
    client d(port);
    d.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n" + big + "\r\n");
    EXPECT_EQ(status_of(d.read_response()), "431");
    client e(port);
    // The 101 lines take 1001 characters, and half of that, 500, ends exactly behind X-H50: ten
    // lines of 9 and 41 of 10. Other names or counts would cut a header in two.
    e.send_text("GET /doc/a HTTP/1.1\r\nHost: x\r\n" + many.substr(0, many.size() / 2) + "\r\n");
    EXPECT_EQ(status_of(e.read_response()), "200");
}

TEST_F(HttpServer, AliasKeepsTheQuery) {
    // The service echoes what it was given: /old became /doc, while the query arrives unchanged
    // with %20 not decoded.
    EXPECT_EQ(curl("'" + base + "/old/x/y?a=1&b=%20'"),
              "method=GET path=/doc/x/y query=a=1&b=%20 body=0");
    // /older shares the letters of /old but not the whole path segment, so the alias must not
    // apply.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/older/x'"), "404");
}

TEST_F(HttpServer, AccessControlRefusesAndSeesThePeersMac) {
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/doc/deny'"), "403");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/doc/allow'"), "200");
    {
        // The handlers write these members on another thread. The lock is released before the next
        // curl, as the handler needs it to finish that request.
        std::lock_guard<std::mutex> guard(seen.mutex);
        EXPECT_FALSE(seen.remote_unknown);
        EXPECT_EQ(seen.remote_mac, "00:00:00:00:00:00");  // the loopback interface's
    }
    // 127.0.0.2 is neither in the ARP table nor an address of the box.
    EXPECT_EQ(curl("--interface 127.0.0.2 -o /dev/null -w '%{http_code}' '" + base + "/doc/x'"),
              "200");
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_TRUE(seen.remote_unknown);
    EXPECT_EQ(seen.remote_mac, PUPNP_HTTP_UNKNOWN_MAC);
}

TEST_F(HttpServer, OtherPathsAndMethods) {
    // The two event methods get 501 because nothing handles them in this setup:
    // GenaRequestsGoToTheEventingHook installs a device hook and NotifyForTheControlPoint enables
    // the control point's server before they expect anything else.
    const struct {
        std::string args;
        std::string status;
    } cases[] = {
        {"'" + base + "/nothing'", "404"},
        {"'" + base + "/other'", "404"},
        {"'" + base + "/dev/desc.xml'", "404"},
        {"-X SUBSCRIBE -H 'CALLBACK: <http://127.0.0.1:1/>' -H 'NT: upnp:event' '" + base +
             "/dev/test/event'",
         "501"},
        {"-X NOTIFY -H 'SID: uuid:x' '" + base + "/cp'", "501"},
        {"-X DELETE '" + base + "/dev/test/control'", "501"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + c.args), c.status) << c.args;
    }
}

TEST_F(HttpServer, NotifyForTheControlPoint) {
    ASSERT_TRUE(pupnp_http_cp_enable_server(pupnp_get_http(&handle), true));
    const std::string ev = "-H 'NT: upnp:event' -H 'NTS: upnp:propchange' ";
    // event is what the control point's handler was told: an outcome, the SEQ and the path. The
    // outcome is 2 with "-" for bad headers, 1 for an empty body and 0 for a good event. With a
    // missing or unknown SID there is no subscription to tell.
    const struct {
        std::string headers;
        std::string body;
        std::string status;
        std::string event;  // "" when no handler is told
    } cases[] = {
        {ev + "-H 'SEQ: 5'", "<e/>", "412", ""},
        {ev + "-H 'SID: uuid:other' -H 'SEQ: 5'", "<e/>", "412", ""},
        {"-H 'SID: uuid:known' -H 'NT: upnp:other' -H 'NTS: upnp:propchange' -H 'SEQ: 5'", "<e/>",
         "412", "2:-:/cp/ev"},
        {"-H 'SID: uuid:known' -H 'NT: upnp:event' -H 'SEQ: 5'", "<e/>", "400", "2:-:/cp/ev"},
        {ev + "-H 'SID: uuid:known' -H 'SEQ: 5x'", "<e/>", "412", "2:-:/cp/ev"},
        {ev + "-H 'SID: uuid:known' -H 'SEQ: 5'", "", "400", "1:5:/cp/ev"},
        {ev + "-H 'SID: uuid:known' -H 'SEQ: 5'", "<e/>", "200", "0:5:/cp/ev"},
    };
    std::string in = dir.file("notify.xml"), head = dir.file("head.txt");
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> guard(g_notify.mutex);
            // Emptied before each request, so the comparison below sees the events of this row
            // alone.
            g_notify.events.clear();
        }
        pu_testing::write_file(in, c.body);
        EXPECT_EQ(curl("-o /dev/null -D '" + head + "' -w '%{http_code}' -X NOTIFY " + c.headers +
                       " --data-binary @'" + in + "' '" + base + "/cp/ev'"),
                  c.status)
            << c.headers;
        if (c.event.empty()) {
            std::lock_guard<std::mutex> guard(g_notify.mutex);
            EXPECT_TRUE(g_notify.events.empty()) << c.headers;
        } else {
            EXPECT_EQ(g_notify.wait_events(5000), std::vector<std::string>{c.event}) << c.headers;
        }
    }
    // Each row overwrites the file, so these are the headers of the last answer, the 200.
    std::string headers = pu_testing::read_file(head);
    EXPECT_NE(headers.find("Connection: close"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Length: 0"), std::string::npos) << headers;
}

TEST_F(HttpServer, GenaRequestsGoToTheEventingHook) {
    // The hook is global and not part of the stack's handle. It is taken out again before the
    // checks, since OtherPathsAndMethods relies on there being none.
    pupnp_http_set_dvc_gena_handler(dvc_gena);
    std::string head = dir.file("head.txt");
    std::string sub = curl("-o /dev/null -D '" + head +
                           "' -w '%{http_code}' -X SUBSCRIBE "
                           "-H 'CALLBACK: <http://127.0.0.1:1/>' -H 'NT: upnp:event' '" +
                           base + "/dev/test2/event'");
    std::string unsub = curl("-o /dev/null -w '%{http_code}' -X UNSUBSCRIBE -H 'SID: uuid:new' '" +
                             base + "/dev/test/event'");
    pupnp_http_set_dvc_gena_handler(nullptr);
    EXPECT_EQ(sub, "200");
    EXPECT_NE(pu_testing::read_file(head).find("SID: uuid:new"), std::string::npos);
    EXPECT_EQ(unsub, "412");
    // The requests went to different event paths, so the ids show that the hook was given the
    // device the path belongs to.
    EXPECT_TRUE(seen.seen(std::string("gena:SUBSCRIBE:") + kTest2Id));
    EXPECT_TRUE(seen.seen(std::string("gena:UNSUBSCRIBE:") + kTestId));
    EXPECT_TRUE(wait_no_pending(1000));
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    client c(port);
    // All three requests go out in one piece, so the server has the later ones in hand while it
    // answers the first. The close on the third lets read_all end without a time-out.
    c.send_text(
        "GET /doc/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /doc/2 HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /doc/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.read_all();
    size_t one = all.find("path=/doc/1"), two = all.find("path=/doc/2"),
           three = all.find("path=/doc/3");
    // A missing first or second path gives npos, the largest value, and fails the comparisons
    // below; only the third needs its own check.
    ASSERT_NE(three, std::string::npos) << all;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_EQ(count_of(all, "HTTP/1.1 200"), 3u);
}

TEST_F(HttpServer, UnreadBodyIsNeverReadAsARequest) {
    client c(port);
    // The service reads PUT bodies itself and this one does not; the bytes after the header
    // block look like a second request.
    const std::string smuggled = "GET /doc/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // The length fits the bytes exactly, so the request is valid; the risk is only in what happens
    // to a body nobody read. On a reused connection its 39 bytes would be parsed as the next
    // request.
    c.send_text("PUT /doc/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    std::string all = c.read_all();
    EXPECT_EQ(count_of(all, "HTTP/1.1 "), 1u) << all;
    EXPECT_NE(all.find("method=PUT path=/doc/upload"), std::string::npos);
    EXPECT_EQ(all.find("smuggled"), std::string::npos);
}

TEST_F(HttpServer, StreamingResponseThenKeepAlive) {
    std::string out = dir.file("stream.txt");
    // The second transfer needs no new connection, so the client could tell where the stream ended
    // without a close.
    std::string w = curl("-w '%{http_code}:%{num_connects}\\n' -o '" + out + "' '" + base +
                         "/doc/stream' -o /dev/null '" + base + "/doc/after'");
    EXPECT_EQ(w, "200:1\n200:0\n");
    EXPECT_EQ(pu_testing::read_file(out), "chunk0\nchunk1\nchunk2\nchunk3\nchunk4\n");
    // Waited for, because the end may be recorded a little after curl has the last byte.
    EXPECT_TRUE(seen.wait_seen("stream-end", 2000));
}

TEST_F(HttpServer, StalledStreamEndsAfterItsTimeOut) {
    // The small receive buffer makes the connection fill up soon once the client stops reading.
    client c(port, 4096);
    ASSERT_TRUE(c.send_text("GET /doc/endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    // The client reads no more: the socket stops taking chunks and the stream times out.
    EXPECT_TRUE(seen.wait_seen("stream-end", 5000));
    c.read_all();
    // Counted after the connection has ended: the time-out and the close together must report the
    // end once, not twice.
    EXPECT_EQ(seen.count("stream-end"), 1u);
}

TEST_F(HttpServer, StopEndsARunningStream) {
    client c(port);
    ASSERT_TRUE(c.send_text("GET /doc/endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_until("eeee"));
    pupnp_stop(&handle);
    // Checked without waiting, so the stream has to be over by the time pupnp_stop returns.
    // TearDown then stops the same handle again, so a repeated stop has to work.
    EXPECT_EQ(seen.count("stream-end"), 1u);
    c.read_all();
}

TEST_F(HttpServer, ClientThatDoesNotReadHoldsUpNobodyElse) {
    client slow(port, 4096);
    ASSERT_TRUE(slow.send_text("GET /doc/big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Gives the server time to fill the slow client's window, so that the requests below meet a
    // response that is stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        auto start = clock_type::now();
        EXPECT_EQ(curl("--max-time 3 -o /dev/null -w '%{http_code}' '" + base + "/doc/x'"), "200");
        EXPECT_LT(std::chrono::duration<double>(clock_type::now() - start).count(), 3.0);
    }
    // The slow client still gets its whole answer once it reads.
    std::string response = slow.read_response();
    EXPECT_EQ(status_of(response), "200");
    size_t head = response.find("\r\n\r\n") + 4;
    EXPECT_EQ(response.size() - head, kBigBody);
}

TEST_F(HttpServer, ServerSwitchedOffAndOnAgainWhileRunning) {
    pupnp_http *http = pupnp_get_http(&handle);
    ASSERT_TRUE(pupnp_http_dvc_enable_server(http, false));
    // The field is invalid as soon as the call returns, although the port may still accept for a
    // moment.
    EXPECT_EQ(http->socket4, PU_SOCKET_INVALID);
    // The loop closes the socket in its next turn.
    std::string code;
    // Asks up to 30 times, 100 ms apart, until curl reports 000, which it prints when no HTTP
    // response came at all.
    for (int i = 0; i < 30 && code != "000"; ++i) {
        code = curl("--max-time 2 -o /dev/null -w '%{http_code}' '" + base + "/doc/x'");
        if (code != "000") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(code, "000");
    ASSERT_TRUE(pupnp_http_dvc_enable_server(http, true));
    uint16_t again = 0;
    ASSERT_TRUE(pupnp_get_http_port(&handle, &again));
    // The same port has to come back, since base still names it.
    EXPECT_EQ(again, port);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/doc/x'"), "200");
}

TEST_F(HttpServer, StoppedStackAnswers503) {
    pupnp_impl *state = pupnp_get_impl(&handle);
    // The window between the running flag's clearing and the task thread's end, held open.
    __atomic_store_n(&state->running, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    std::string code = curl("-o /dev/null -w '%{http_code}' '" + base + "/doc/x'");
    __atomic_store_n(&state->running, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    EXPECT_EQ(code, "503");
}

TEST_F(HttpServer, ServesIpv6) {
    if (!ipv6) GTEST_SKIP() << "no IPv6 on the loopback interface";
    // -g turns off curl's URL globbing, which would otherwise read the brackets around the address
    // as a range.
    EXPECT_EQ(curl("-g '" + std::string("http://[::1]:") + std::to_string(port) + "/doc/v6'"),
              "method=GET path=/doc/v6 query= body=0");
}

TEST_F(HttpServer, BoundedWrkRunWithoutErrors) {
    std::string script = dir.file("soap.lua");
    std::string envelope = soap_body(kType1, "Echo", "load");
    // The Lua long brackets take the envelope with its quotes and line breaks unescaped; it must
    // not contain "]]" itself.
    pu_testing::write_file(script,
                           "wrk.method = \"POST\"\n"
                           "wrk.body = [[" +
                               envelope +
                               "]]\n"
                               "wrk.headers[\"Content-Type\"] = 'text/xml; charset=\"utf-8\"'\n"
                               "wrk.headers[\"SOAPACTION\"] = '\"" +
                               kType1 + "#Echo\"'\n");
    int status = -1;
    // wrk should end after 3 seconds; timeout kills it after 30, so a hang becomes a failed status
    // and not a stuck test run.
    std::string out = pu_testing::run_command("timeout 30 wrk -t2 -c200 -d3s --timeout 5s -s '" +
                                                  script + "' '" + base + "/dev/test/control' 2>&1",
                                              &status);
    ASSERT_EQ(status, 0) << out;
    // Shows that wrk printed its summary. It adds the lines on socket errors and non-2xx answers
    // only when there were some, so their absence means something only together with this.
    EXPECT_NE(out.find("requests in"), std::string::npos) << out;
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    // The server still answers afterwards.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "/doc/x'"), "200");
}

}  // namespace
