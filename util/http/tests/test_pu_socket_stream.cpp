// Tests of the socket buffers and the HTTP output buffer on real sockets: time-outs at once
// and after waiting, end of stream, cancellation pending and during a wait, a write budget
// renewed by progress, the chunk layout of flushed blocks, and our chunked output read by curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/http/pu_socket_stream.h"
#include "util/pu_time.h"

namespace {

using std::chrono::milliseconds;

// A connected pair of non-blocking stream sockets: a is used by the code under test.
struct Pair {
    // With SIGPIPE ignored for the whole process, a write to a closed peer returns an error
    // instead of killing the test run. Both ends are non-blocking, which drain() relies on to
    // return.
    Pair() {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
        a = fds[0];
        b = fds[1];
        EXPECT_TRUE(pu_poll_create(&poll));
    }
    // A negative descriptor means already closed. A test that closes an end itself must set it to
    // -1, or the destructor would close that number a second time.
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        pu_poll_free(&poll);
    }
    // Everything the peer end can read now.
    std::string drain() {
        // The loop ends at end of stream and also when the non-blocking read finds nothing, so an
        // empty result means no bytes are waiting now. Callers drain after the writing call has
        // returned.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    int a = -1, b = -1;
    pu_poll poll;
};

// Binds an input buffer to end a of a pair and to the pair's poll. Declare the Pair first so that
// it is destroyed last. The time-out is in milliseconds: 0 fails without waiting and -1 waits
// without limit.
struct Input {
    Input(Pair &p, int32_t timeout) {
        pu_socket_input_buffer_init(&in, mem, sizeof mem, p.a, &p.poll, timeout);
    }
    uint8_t mem[64];
    pu_socket_input_buffer in;
};

TEST(SocketStream, ReadTimeOutOfZeroFailsAtOnce) {
    Pair p;
    Input i(p, 0);
    // The odd start value shows that the later count of 2 was stored by the feed and not left
    // over.
    uint32_t n = 7;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pu_input_buffer_feed(&i.in.base, &n));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
    EXPECT_TRUE(pu_socket_input_buffer_is_timed_out(&i.in));
    EXPECT_FALSE(pu_socket_input_buffer_is_canceled(&i.in));
    // The same buffer is used again after its time-out: the failure does not stick, and a
    // successful feed must also stop is_timed_out from reporting the old one.
    ASSERT_EQ(2, write(p.b, "ok", 2));
    ASSERT_TRUE(pu_input_buffer_feed(&i.in.base, &n));
    EXPECT_EQ(2u, n);
    EXPECT_FALSE(pu_socket_input_buffer_is_timed_out(&i.in));
}

TEST(SocketStream, ReadWaitsForLateDataAndTimesOut) {
    Pair p;
    Input i(p, 3000);
    // The 60 ms delay lets the read start on an empty socket, so it has to wait, while the 3000 ms
    // limit leaves ample room on a slow machine.
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(60));
        EXPECT_EQ(5, write(p.b, "hello", 5));
    });
    char buf[16];
    uint32_t n = 0;
    ASSERT_TRUE(pu_input_buffer_read(&i.in.base, buf, sizeof buf, &n));
    late.join();
    EXPECT_EQ("hello", std::string(buf, n));

    pu_socket_input_buffer_set_read_timeout(&i.in, 80);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pu_input_buffer_read(&i.in.base, buf, sizeof buf, &n));
    auto spent = std::chrono::steady_clock::now() - start;
    // The lower bound sits 10 ms under the 80 ms limit to allow for timer rounding. The upper
    // bound is below the earlier 3000 ms, so a new limit that had no effect would fail here.
    EXPECT_GE(spent, milliseconds(70));
    EXPECT_LT(spent, milliseconds(2000));
    EXPECT_TRUE(pu_socket_input_buffer_is_timed_out(&i.in));
}

TEST(SocketStream, EndOfStreamIsZeroBytes) {
    Pair p;
    Input i(p, -1);
    ASSERT_EQ(3, write(p.b, "end", 3));
    // Bytes written before the close stay readable, so the first read yields 3 and the next
    // succeeds with 0. End of stream is therefore told by the count, not by a false result.
    close(p.b);
    p.b = -1;
    char buf[16];
    uint32_t n = 0;
    ASSERT_TRUE(pu_input_buffer_read(&i.in.base, buf, sizeof buf, &n));
    EXPECT_EQ(3u, n);
    ASSERT_TRUE(pu_input_buffer_read(&i.in.base, buf, sizeof buf, &n));
    EXPECT_EQ(0u, n);
}

TEST(SocketStream, PendingCancellationFailsBeforeReading) {
    Pair p;
    Input i(p, -1);
    // A byte is already waiting when the poll is cancelled, so a feed that read first and checked
    // afterwards would succeed and fail the test.
    ASSERT_EQ(1, write(p.b, "x", 1));
    ASSERT_TRUE(pu_poll_cancel(&p.poll));
    uint32_t n = 0;
    EXPECT_FALSE(pu_input_buffer_feed(&i.in.base, &n));
    EXPECT_TRUE(pu_socket_input_buffer_is_canceled(&i.in));
    EXPECT_FALSE(pu_socket_input_buffer_is_timed_out(&i.in));
    // The cancellation stays pending after the failed feed until it is reset. The byte then
    // arrives, which shows that the failed call did not consume it.
    ASSERT_TRUE(pu_poll_reset(&p.poll));
    ASSERT_TRUE(pu_input_buffer_feed(&i.in.base, &n));
    EXPECT_EQ(1u, n);
}

TEST(SocketStream, CancellationEndsAWaitWithoutLimit) {
    Pair p;
    Input i(p, -1);
    // With no time limit and no data sent, the cancellation from this thread is what ends the feed
    // below.
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(60));
        EXPECT_TRUE(pu_poll_cancel(&p.poll));
    });
    uint32_t n = 0;
    EXPECT_FALSE(pu_input_buffer_feed(&i.in.base, &n));
    canceller.join();
    // The wait consumed the cancellation: neither flag tells a time-out or a pending cancel.
    EXPECT_FALSE(pu_socket_input_buffer_is_timed_out(&i.in));
    EXPECT_FALSE(pu_poll_is_canceled(&p.poll));

    pu_socket_output_buffer out;
    uint8_t mem[16];
    pu_socket_output_buffer_init(&out, mem, sizeof mem, p.a, &p.poll, -1);
    // No reset is needed before this second cancel, since the wait above used up the first. It is
    // pending before the write starts, so not one byte may reach the peer even though the socket
    // has room.
    ASSERT_TRUE(pu_poll_cancel(&p.poll));
    EXPECT_FALSE(pu_socket_output_buffer_write_op("abc", 3, &out));
    EXPECT_TRUE(pu_socket_output_buffer_is_canceled(&out));
    EXPECT_EQ("", p.drain());
}

// Shrinks both socket buffers so that a few kilobytes fill them.
void small_buffers(Pair &p) {
    // The kernel treats these sizes as hints and may adjust them, so the tests send far more than
    // 4096 bytes rather than count on an exact capacity.
    int size = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TEST(SocketStream, WriteTimesOutWhenThePeerStopsReading) {
    Pair p;
    small_buffers(p);
    pu_socket_output_buffer out;
    uint8_t mem[16];
    pu_socket_output_buffer_init(&out, mem, sizeof mem, p.a, &p.poll, 100);
    // Four MiB cannot fit in the shrunk buffers and nobody reads from b, so the write stalls and
    // its 100 ms budget runs out. The empty write afterwards succeeds on the still full socket
    // because it has nothing to wait for.
    std::string big(4 << 20, 'w');
    EXPECT_FALSE(
        pu_socket_output_buffer_write_op(big.data(), static_cast<uint32_t>(big.size()), &out));
    EXPECT_TRUE(pu_socket_output_buffer_is_timed_out(&out));
    EXPECT_TRUE(pu_socket_output_buffer_write_op("", 0, &out));
}

TEST(SocketStream, ProgressRenewsTheWriteBudget) {
    Pair p;
    small_buffers(p);
    pu_socket_output_buffer out;
    uint8_t mem[16];
    const int32_t timeout = 600;
    pu_socket_output_buffer_init(&out, mem, sizeof mem, p.a, &p.poll, timeout);
    std::string data(60000, '\0');
    // The pattern runs through all 256 byte values before it repeats, so a lost or repeated piece
    // shows up in the final comparison unless its length is a multiple of 256.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7);
    std::string received;
    std::thread slow([&] {
        // A little every 150 ms: each stall is well inside the budget, the whole is not.
        for (int round = 0; round < 400 && received.size() < data.size(); ++round) {
            // The cap of 400 rounds at 150 ms ends the thread after about a minute if the writer
            // gives up early. A round that finds nothing to read just passes.
            std::this_thread::sleep_for(milliseconds(150));
            char buf[32768];
            ssize_t n = read(p.b, buf, sizeof buf);
            if (n > 0) received.append(buf, static_cast<size_t>(n));
        }
    });
    auto start = std::chrono::steady_clock::now();
    bool ok =
        pu_socket_output_buffer_write_op(data.data(), static_cast<uint32_t>(data.size()), &out);
    auto spent = std::chrono::steady_clock::now() - start;
    // The write can return while its last bytes still sit in the socket, so the reader must finish
    // before received is compared. Until the join, that string belongs to the thread.
    slow.join();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(pu_socket_output_buffer_is_timed_out(&out));
    // Taking longer than 600 ms in total without a time-out is the proof that the budget restarts
    // on progress instead of covering the whole call.
    EXPECT_GT(spent, milliseconds(timeout));
    EXPECT_EQ(data, received);
}

struct Http {
    Http(Pair &p, bool chunked) {
        pu_http_output_buffer_init(&out, mem, sizeof mem, p.a, &p.poll, 1000, chunked);
    }
    // The size of this memory sets the chunk size seen in the test: a full block of 256 bytes is
    // announced as hexadecimal 100.
    uint8_t mem[256];
    pu_http_output_buffer out;
};

TEST(SocketStream, HttpOutputBufferChunksEveryFlushedBlock) {
    Pair p;
    Http h(p, true);
    std::string data(300, 'd');
    ASSERT_TRUE(pu_http_output_buffer_write_align(&h.out, data.data(), 300));
    ASSERT_TRUE(pu_http_output_buffer_send_eos(&h.out));
    // The aligned write fills and flushes one block of 256 bytes (hex 100) and keeps 44 (hex 2c),
    // which send_eos flushes before the final zero chunk.
    EXPECT_EQ("100\r\n" + data.substr(0, 256) + "\r\n2c\r\n" + data.substr(0, 44) + "\r\n0\r\n\r\n",
              p.drain());

    // After send_eos each output call fails, a second send_eos included, and the drain confirms
    // that none of them put bytes on the wire.
    EXPECT_FALSE(pu_http_output_buffer_write(&h.out, "x", 1));
    EXPECT_FALSE(pu_http_output_buffer_writes(&h.out, "x"));
    EXPECT_FALSE(pu_http_output_buffer_flush(&h.out));
    EXPECT_FALSE(pu_http_output_buffer_send_eos(&h.out));
    EXPECT_EQ("", p.drain());

    pu_http_output_buffer_reset(&h.out);
    // Reset keeps the chunked setting. Unlike the aligned form, this write does not split at 256:
    // all 300 bytes leave as one chunk, hex 12c, and the short tail is buffered until send_eos.
    ASSERT_TRUE(pu_http_output_buffer_write(&h.out, data.data(), 300));
    ASSERT_TRUE(pu_http_output_buffer_writes(&h.out, "tail"));
    ASSERT_TRUE(pu_http_output_buffer_send_eos(&h.out));
    EXPECT_EQ("12c\r\n" + data + "\r\n4\r\ntail\r\n0\r\n\r\n", p.drain());
}

TEST(SocketStream, HttpOutputBufferPlain) {
    Pair p;
    Http h(p, false);
    EXPECT_FALSE(pu_http_output_buffer_get_chunked_encoding(&h.out));
    ASSERT_TRUE(pu_http_output_buffer_writes_align(&h.out, "plain "));
    ASSERT_TRUE(pu_http_output_buffer_writes(&h.out, "body"));
    ASSERT_TRUE(pu_http_output_buffer_send_eos(&h.out));
    EXPECT_EQ("plain body", p.drain());
    pu_http_output_buffer_reset(&h.out);
    pu_http_output_buffer_set_chunked_encoding(&h.out, true);
    // An empty body gives just the terminating chunk. Flushing an empty block as a chunk of its
    // own would end the body early.
    ASSERT_TRUE(pu_http_output_buffer_send_eos(&h.out));
    EXPECT_EQ("0\r\n\r\n", p.drain());
}

// Serves one request on a loopback listener with a chunked body written through the HTTP
// output buffer, and returns what curl printed.
std::string serve_chunked_to_curl(const std::string &curl_options, std::string *wire) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose a free one, read back here for curl's URL. Listening
    // starts before the client thread, so curl cannot be refused.
    getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
    EXPECT_EQ(0, listen(l, 4));
    std::string printed;
    std::thread client([&] {
        printed =
            pu_testing::run_command("curl -s --max-time 20 " + curl_options + " http://127.0.0.1:" +
                                    std::to_string(ntohs(addr.sin_port)) + "/x");
    });
    int c = accept(l, nullptr, nullptr);
    close(l);
    std::string request;
    char buf[1024];
    // The request is read up to its blank line before answering, since closing a TCP socket with
    // unread input can reset the connection and lose the response.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    const char *head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(static_cast<ssize_t>(strlen(head)), write(c, head, strlen(head)));
    pu_poll poll;
    EXPECT_TRUE(pu_poll_create(&poll));
    EXPECT_TRUE(pu_socket_ndelay_on(c));
    pu_http_output_buffer out;
    uint8_t mem[256];
    pu_http_output_buffer_init(&out, mem, sizeof mem, c, &poll, 5000, true);
    wire->clear();
    std::string body;
    for (int i = 0; i < 50; ++i) {
        // Pieces grow from 8 to 646 bytes, so some share a 256-byte block and others span several.
        std::string piece = "line " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i * 13), 'z') + "\n";
        body += piece;
        EXPECT_TRUE(pu_http_output_buffer_writes_align(&out, piece.c_str()));
    }
    EXPECT_TRUE(pu_http_output_buffer_send_eos(&out));
    close(c);
    client.join();
    pu_poll_free(&poll);
    // The wire form: every 256-byte block the buffer flushed is one chunk.
    for (size_t pos = 0; pos < body.size(); pos += 256) {
        // The body is 16365 bytes: 63 full blocks and a last one of 237, for which substr returns
        // the shorter rest and the size line is "ed".
        std::string block = body.substr(pos, 256);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", block.size());
        *wire += size + block + "\r\n";
    }
    *wire += "0\r\n\r\n";
    return printed;
}

TEST(SocketStream, CurlReadsOurChunkedOutput) {
    std::string wire;
    // With --raw curl prints the chunk framing undecoded, so the output must equal the wire form
    // byte for byte. The second run lets curl decode and must give the bare body, rebuilt below
    // with the same formula as in the server.
    std::string raw = serve_chunked_to_curl("--raw", &wire);
    EXPECT_EQ(wire, raw);
    std::string decoded = serve_chunked_to_curl("", &wire);
    std::string body;
    for (int i = 0; i < 50; ++i)
        body += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 13), 'z') +
                "\n";
    EXPECT_EQ(body, decoded);
}

}  // namespace
