// Sockets on loopback: would-block and peer-closed cases, file transfers with digests and a
// truncated file, the error codes, buffer reservation, the event handlers with the scope
// cache, and the socket array helpers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/net/pu_netif.h"
#include "util/net/pu_socket.h"
#include "util/pu_md5.h"

namespace {

// Runs the socket functions against real loopback sockets and checks their results, the error code
// after a failure and the bytes that arrive. Tests bind to port 0, read back the port the kernel
// chose, and put a bounded poll between non-blocking calls so that they neither race nor hang.
// Error codes derive from errno, so they are read right after the failing call. The event handlers
// and the scope cache are shared by the whole process, and the test that registers handlers
// removes them again.
pu_ip loopback(uint16_t port = 0, bool v6 = false) {
    pu_ip ip;
    pu_ip_init(&ip);
    EXPECT_TRUE(pu_ip_set(&ip, v6 ? "::1" : "127.0.0.1", port));
    return ip;
}

bool has_ipv6_loopback() {
    pu_ip ip = loopback(0, true);
    pu_socket s;
    // Creating the socket is not enough: a host can support IPv6 and still have no ::1 address,
    // which only the bind reveals.
    bool ok = pu_socket_udp(&s, &ip) && pu_socket_bind(s, &ip);
    pu_socket_close(s);
    return ok;
}

// Waits (bounded) for one readiness event of a socket.
bool wait_for(pu_socket s, short events, int timeout_ms = 5000) {
    pollfd p = {s, events, 0};
    // Errors and hang-ups are reported by poll even when not asked for, so true means that
    // something happened, not that the next call will succeed.
    return poll(&p, 1, timeout_ms) == 1;
}

// Sending on a broken connection can raise SIGPIPE, which by default ends the process. While it is
// ignored, the send fails with an error code instead. The setting is process-wide, so the
// destructor puts the old handler back.
class Ignore_sigpipe {
public:
    Ignore_sigpipe() { old_ = signal(SIGPIPE, SIG_IGN); }
    ~Ignore_sigpipe() { signal(SIGPIPE, old_); }

private:
    sighandler_t old_;
};

// A connected pair of loopback TCP sockets, both non-blocking.
struct TcpPair {
    // Starting out invalid lets the destructor close all three sockets even when the constructor
    // did not get to open them.
    pu_socket listener = PU_SOCKET_INVALID;
    pu_socket client = PU_SOCKET_INVALID;
    pu_socket server = PU_SOCKET_INVALID;
    pu_ip peer;

    explicit TcpPair(bool v6 = false) {
        pu_ip any = loopback(0, v6);
        EXPECT_TRUE(pu_socket_tcp(&listener, &any));
        EXPECT_TRUE(pu_socket_bind(listener, &any));
        EXPECT_TRUE(pu_socket_listen(listener, 4));
        // The listener was bound to port 0, so its real port is known only from this query.
        pu_ip bound;
        EXPECT_TRUE(pu_socket_local(listener, &bound));
        EXPECT_TRUE(pu_socket_tcp(&client, &bound));
        // A non-blocking connect may be reported as unfinished, which is fine here; any other
        // error is a failure.
        if (!pu_socket_connect(client, &bound)) {
            EXPECT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);
        }
        // A readable listener has a connection waiting, so the accept below does not run into
        // would-block. Likewise, the client turns writable once its connect has completed.
        EXPECT_TRUE(wait_for(listener, POLLIN));
        EXPECT_TRUE(pu_socket_accept(listener, &server, &peer));
        EXPECT_TRUE(wait_for(client, POLLOUT));
    }
    ~TcpPair() {
        pu_socket_close(client);
        pu_socket_close(server);
        pu_socket_close(listener);
    }
};

TEST(PuSocket, WouldBlockAndPeerClosed) {
    Ignore_sigpipe guard;
    TcpPair pair;
    char buf[64];
    size_t n = 99;
    EXPECT_FALSE(pu_socket_recv(pair.server, buf, sizeof(buf), &n));
    EXPECT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);

    pu_socket again = PU_SOCKET_INVALID;
    pu_ip peer;
    // The pair's constructor already accepted the only connection, so the queue is empty.
    EXPECT_FALSE(pu_socket_accept(pair.listener, &again, &peer));
    EXPECT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);

    size_t sent = 0;
    ASSERT_TRUE(pu_socket_send(pair.client, "hello", 5, &sent));
    EXPECT_EQ(sent, 5u);
    ASSERT_TRUE(wait_for(pair.server, POLLIN));
    ASSERT_TRUE(pu_socket_recv(pair.server, buf, sizeof(buf), &n));
    EXPECT_EQ(std::string(buf, n), "hello");

    // The accepted socket is non-blocking and the peer address is the client's.
    EXPECT_TRUE(fcntl(pair.server, F_GETFL) & O_NONBLOCK);
    pu_ip client_local, server_remote;
    ASSERT_TRUE(pu_socket_local(pair.client, &client_local));
    ASSERT_TRUE(pu_socket_remote(pair.server, &server_remote));
    EXPECT_TRUE(pu_ip_equal(&client_local, &server_remote));
    EXPECT_TRUE(pu_ip_equal(&client_local, &pair.peer));

    // Shutting the client's sending side is an end of data, not an error.
    ASSERT_TRUE(pu_socket_shutdown(pair.client, SHUT_WR));
    ASSERT_TRUE(wait_for(pair.server, POLLIN));
    // The marker proves that the call itself stores 0. End of data is a success with 0 bytes,
    // whereas an empty but open connection makes the call fail with would-block.
    n = 99;
    ASSERT_TRUE(pu_socket_recv(pair.server, buf, sizeof(buf), &n));
    EXPECT_EQ(n, 0u);

    // Once the peer is gone entirely, sending fails (within a few tries: the first send may
    // still be taken before the reset arrives).
    ASSERT_TRUE(pu_socket_close(pair.client));
    // The pair's destructor would otherwise close the same number again.
    pair.client = PU_SOCKET_INVALID;
    bool failed = false;
    // At most 50 tries with 10 ms between them, so about half a second for the reset to arrive.
    for (int i = 0; i < 50 && !failed; ++i) {
        failed = !pu_socket_send(pair.server, "x", 1, &sent);
        if (!failed) usleep(10000);
    }
    EXPECT_TRUE(failed);
    // Rules out that the loop merely ended on a full send buffer.
    EXPECT_NE(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);
}

TEST(PuSocket, ConnectRefusedAndAddressInUse) {
    pu_ip ip = loopback();
    pu_socket a, b;
    ASSERT_TRUE(pu_socket_tcp(&a, &ip));
    // The socket a is bound but never listens. That holds the port, so b cannot bind to it, and it
    // also makes a connect to that port fail.
    ASSERT_TRUE(pu_socket_bind(a, &ip));
    pu_ip bound;
    ASSERT_TRUE(pu_socket_local(a, &bound));
    ASSERT_TRUE(pu_socket_tcp(&b, &bound));
    EXPECT_FALSE(pu_socket_bind(b, &bound));
    EXPECT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_ADDRESS_IN_USE);
    pu_socket_close(b);

    // Nobody listens on a's port: the connect is refused, at once or once it completes.
    ASSERT_TRUE(pu_socket_tcp(&b, &bound));
    if (!pu_socket_connect(b, &bound)) {
        int code = pu_socket_get_last_error();
        if (code == PU_SOCKET_ERROR_WOULD_BLOCK) {
            // A connect that fails also makes the socket writable, so this wait ends for either
            // outcome.
            ASSERT_TRUE(wait_for(b, POLLOUT));
            int err = 0;
            socklen_t len = sizeof(err);
            // The outcome of a delayed connect is held in SO_ERROR, not in errno. Copying it to
            // errno sends it through the same mapping as an immediate failure.
            getsockopt(b, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err;
            code = pu_socket_get_last_error();
        }
        EXPECT_EQ(code, PU_SOCKET_ERROR_CONNECTION_REFUSED);
    } else {
        ADD_FAILURE() << "connect to a port without listener succeeded";
    }
    pu_socket_close(a);
    pu_socket_close(b);
    EXPECT_TRUE(pu_socket_close(PU_SOCKET_INVALID));
}

TEST(PuSocket, ErrorCodes) {
    // Plain EAGAIN maps to a lack of resources, yet a receive on an empty socket must report
    // would-block. Such calls therefore have to leave another errno behind, such as EINPROGRESS,
    // which is the value mapped to would-block here.
    const struct {
        int err;
        int code;
    } cases[] = {{0, PU_SOCKET_ERROR_NONE},
                 {EAGAIN, PU_SOCKET_ERROR_NO_RESOURCES},
                 {ENOMEM, PU_SOCKET_ERROR_NO_RESOURCES},
                 {ENFILE, PU_SOCKET_ERROR_NO_RESOURCES},
                 {ENOBUFS, PU_SOCKET_ERROR_NO_RESOURCES},
                 {ECONNREFUSED, PU_SOCKET_ERROR_CONNECTION_REFUSED},
                 {ETIMEDOUT, PU_SOCKET_ERROR_TIMED_OUT},
                 {ENETUNREACH, PU_SOCKET_ERROR_NETWORK_UNREACHABLE},
                 {EADDRINUSE, PU_SOCKET_ERROR_ADDRESS_IN_USE},
                 {EINPROGRESS, PU_SOCKET_ERROR_WOULD_BLOCK},
                 {EPIPE, PU_SOCKET_ERROR_OTHER},
                 {ECONNRESET, PU_SOCKET_ERROR_OTHER}};
    for (const auto &c : cases) {
        errno = c.err;
        EXPECT_EQ(pu_socket_get_last_error(), c.code) << c.err;
    }
}

TEST(PuSocket, UdpDatagramsAndSenders) {
    for (bool v6 : {false, true}) {
        if (v6 && !has_ipv6_loopback()) continue;
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        pu_ip ip = loopback(0, v6);
        pu_socket rx, tx;
        ASSERT_TRUE(pu_socket_udp(&rx, &ip));
        ASSERT_TRUE(pu_socket_bind(rx, &ip));
        ASSERT_TRUE(pu_socket_udp(&tx, &ip));
        // Binding the sender too fixes its address before the first datagram, so the address
        // reported by the receiver can be compared with it.
        ASSERT_TRUE(pu_socket_bind(tx, &ip));
        pu_ip to, from_expected;
        ASSERT_TRUE(pu_socket_local(rx, &to));
        ASSERT_TRUE(pu_socket_local(tx, &from_expected));
        char buf[32];
        size_t n = 0;
        pu_ip from;
        EXPECT_FALSE(pu_socket_recv_from(rx, buf, sizeof(buf), &from, &n));
        EXPECT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);
        ASSERT_TRUE(pu_socket_send_to(tx, "datagram", 8, &to, &n));
        EXPECT_EQ(n, 8u);
        ASSERT_TRUE(wait_for(rx, POLLIN));
        ASSERT_TRUE(pu_socket_recv_from(rx, buf, sizeof(buf), &from, &n));
        EXPECT_EQ(std::string(buf, n), "datagram");
        EXPECT_TRUE(pu_ip_equal(&from, &from_expected));
        // These are the sizes of sockaddr_in6 (28 bytes) and sockaddr_in (16 bytes).
        EXPECT_EQ(from.addrlen, v6 ? 28u : 16u);
        if (v6) {
            // Every IPv6 sender lands in the scope cache.
            pu_ip cached;
            EXPECT_TRUE(pu_ip_cache_get(&cached, &from));
        }
        EXPECT_TRUE(pu_socket_bcast_on(tx));
        pu_socket_close(rx);
        pu_socket_close(tx);
    }
}

TEST(PuSocket, Ipv6SocketsAreIpv6Only) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    pu_ip ip = loopback(0, true);
    pu_socket s;
    ASSERT_TRUE(pu_socket_tcp(&s, &ip));
    int flag = 0;
    socklen_t len = sizeof(flag);
    ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &flag, &len), 0);
    EXPECT_EQ(flag, 1);
    // The option is changed while the socket is unbound, because Linux refuses the change after a
    // bind.
    EXPECT_TRUE(pu_socket_set_ipv6_only(s, 0));
    getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &flag, &len);
    EXPECT_EQ(flag, 0);
    pu_socket_close(s);
}

TEST(PuSocket, NonBlockingFlagKeepsOtherFlags) {
    pu_ip ip = loopback();
    pu_socket s;
    ASSERT_TRUE(pu_socket_udp(&s, &ip));
    // F_SETFL replaces the whole set of status flags. O_APPEND serves as a second flag that would
    // vanish if the functions wrote O_NONBLOCK without first reading the others.
    ASSERT_EQ(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_APPEND), 0);
    EXPECT_TRUE(pu_socket_ndelay_off(s));
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_APPEND);
    EXPECT_TRUE(pu_socket_ndelay_on(s));
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_APPEND);
    pu_socket_close(s);
}

int buffer_size(pu_socket s, int option) {
    int value = 0;
    socklen_t len = sizeof(value);
    getsockopt(s, SOL_SOCKET, option, &value, &len);
    return value;
}

TEST(PuSocket, ReserveBuffers) {
    pu_ip ip = loopback();
    pu_socket s;
    ASSERT_TRUE(pu_socket_tcp(&s, &ip));
    // The defaults depend on the system, so they are recorded here instead of being assumed.
    int in = buffer_size(s, SO_RCVBUF);
    int out = buffer_size(s, SO_SNDBUF);
    pu_socket_try_reserve_in(s, 1000);
    pu_socket_try_reserve_out(s, 1000);
    EXPECT_EQ(buffer_size(s, SO_RCVBUF), in) << "sizes below 1024 make no request";
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), out);
    pu_socket_try_reserve_in(s, 4096);
    pu_socket_try_reserve_out(s, 4096);
    // The kernel doubles what it is asked for (room for its bookkeeping).
    EXPECT_EQ(buffer_size(s, SO_RCVBUF), 8192);
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), 8192);
    pu_socket_close(s);
}

std::string md5_hex(const uint8_t d[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // The high half of each byte comes first: 0xa7 gives "a7", and 16 bytes always give 32
        // characters.
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Sends count bytes of fd from offset through pu_socket_send_file, waiting while the socket is
// full; false when a call fails. *total gets what was sent.
bool send_whole(pu_socket s, int fd, int64_t offset, int64_t count, int64_t *total) {
    *total = 0;
    for (int spins = 0; *total < count && spins < 1000000; ++spins) {
        int64_t sent = 0;
        // Each call resumes behind what was already sent: with offset 0 and count 5000, a first
        // transfer of 1000 leads to a call with offset 1000 and count 4000.
        if (!pu_socket_send_file(s, fd, offset + *total, count - *total, &sent)) return false;
        // Success with 0 bytes means that the socket is full, so the loop waits for room. Ten
        // seconds without any room count as a failure.
        if (sent == 0 && !wait_for(s, POLLOUT, 10000)) return false;
        *total += sent;
    }
    return *total == count;
}

TEST(PuSocket, SendFileOf200MiBArrivesIntact) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("body.bin");
    const int64_t k_size = int64_t(200) << 20;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    pu_md5 expected;
    pu_md5_init(&expected);
    {
        // One pseudo-random block, stamped with its index so that no two blocks are equal.
        std::vector<uint8_t> block(1 << 20);
        // The fixed seed gives the same file in every run. Unsigned arithmetic wraps, and the top
        // byte is taken because the low bits of such a generator repeat after short periods.
        uint32_t x = 12345;
        for (auto &b : block) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        for (int64_t written = 0; written < k_size; written += block.size()) {
            // The stamp is the byte offset of the block: 0 for the first, 1048576 for the second.
            // A block that is lost, repeated or out of place therefore changes the digest.
            memcpy(block.data(), &written, sizeof(written));
            ASSERT_EQ(write(fd, block.data(), block.size()), ssize_t(block.size()));
            pu_md5_write(&expected, block.data(), block.size());
        }
    }
    uint8_t want[16];
    pu_md5_final(&expected, want);

    TcpPair pair;
    std::string got;
    int64_t received = 0;
    // The file is far larger than the socket buffers, so sender and receiver must run at the same
    // time; in one thread the send would stall once the buffers were full.
    std::thread reader([&] {
        pu_md5 ctx;
        pu_md5_init(&ctx);
        std::vector<uint8_t> buf(1 << 16);
        while (received < k_size) {
            if (!wait_for(pair.client, POLLIN, 10000)) break;
            size_t n = 0;
            if (!pu_socket_recv(pair.client, buf.data(), buf.size(), &n)) {
                // Readiness is only a hint, so a receive that finds nothing goes back to waiting.
                // Other errors, and an end of data below, leave the loop early and show up as a
                // short count.
                if (pu_socket_get_last_error() == PU_SOCKET_ERROR_WOULD_BLOCK) continue;
                break;
            }
            if (n == 0) break;
            pu_md5_write(&ctx, buf.data(), n);
            received += static_cast<int64_t>(n);
        }
        uint8_t d[16];
        pu_md5_final(&ctx, d);
        got = md5_hex(d);
    });
    int64_t total = 0;
    // After the writes the file position stands at the end, so the transfer must follow the offset
    // it is given and not that position.
    bool ok = send_whole(pair.server, fd, 0, k_size, &total);
    // The reader sets got and received without a lock, so they may be read only after the join.
    // The checks wait until then as well.
    reader.join();
    close(fd);
    EXPECT_TRUE(ok);
    EXPECT_EQ(total, k_size);
    EXPECT_EQ(received, k_size);
    EXPECT_EQ(got, md5_hex(want));
}

TEST(PuSocket, SendFileOfATruncatedFileEndsInAnError) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("short.bin");
    ASSERT_TRUE(pu_testing::write_file(path, std::string(1000, 'z')));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TcpPair pair;
    // Asked for 5000 bytes, the file holds 1000: the loop must end with a failure instead of
    // spinning on zero-byte transfers.
    int64_t total = 0;
    // The first call can send only the 1000 bytes that exist; once they are sent, the call at
    // offset 1000 must fail, and the total stays at 1000.
    EXPECT_FALSE(send_whole(pair.server, fd, 0, 5000, &total));
    EXPECT_EQ(total, 1000);
    int64_t sent = 7;
    EXPECT_FALSE(pu_socket_send_file(pair.server, fd, 2000, 10, &sent)) << "offset past the end";
    EXPECT_EQ(sent, 0);
    // A count of 0 is no transfer and no error.
    EXPECT_TRUE(pu_socket_send_file(pair.server, fd, 1000, 0, &sent));
    EXPECT_EQ(sent, 0);
    close(fd);
}

TEST(PuSocket, SendFileOnAFullSocketSendsNothing) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("fill.bin");
    ASSERT_TRUE(pu_testing::write_file(path, std::string(1 << 20, 'q')));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TcpPair pair;
    // Small buffers on both sides let the socket fill up after little data.
    pu_socket_try_reserve_out(pair.server, 4096);
    pu_socket_try_reserve_in(pair.client, 4096);
    std::string chunk(65536, 'f');
    size_t sent = 0;
    int fills = 0;
    while (fills < 10000 && pu_socket_send(pair.server, chunk.data(), chunk.size(), &sent)) ++fills;
    // The client never reads, so the sends must stop because the buffers are full and not for
    // another reason.
    ASSERT_EQ(pu_socket_get_last_error(), PU_SOCKET_ERROR_WOULD_BLOCK);
    int64_t file_sent = 99;
    // This is the case that send_whole relies on: a full socket gives true with 0 bytes, so it can
    // tell waiting from failing.
    EXPECT_TRUE(pu_socket_send_file(pair.server, fd, 0, 1 << 20, &file_sent));
    EXPECT_EQ(file_sent, 0);
    close(fd);
}

struct Seen {
    int event;
    pu_ip ip;
    void *argument;
};
std::vector<Seen> g_seen;

void recorder(pu_socket, int event, pu_ip *ip, void *argument) {
    Seen s;
    s.event = event;
    // The address is copied because the entry is examined after the notification has returned.
    pu_ip_copy(&s.ip, ip);
    s.argument = argument;
    g_seen.push_back(s);
}

TEST(PuSocket, EventHandlersAndScopeCompletion) {
    // Only the addresses of the tags matter: they tell the two registrations of the same function
    // apart.
    int tag1 = 1, tag2 = 2;
    g_seen.clear();
    ASSERT_TRUE(pu_socket_add_event_handler(recorder, &tag1));
    ASSERT_TRUE(pu_socket_add_event_handler(recorder, &tag1));
    ASSERT_TRUE(pu_socket_add_event_handler(recorder, &tag2));
    pu_ip ip = loopback(9);
    ASSERT_TRUE(pu_socket_notify_event(5, PU_SOCKET_EVENT_RECV_FROM, &ip));
    ASSERT_EQ(g_seen.size(), 2u) << "an identical pair is kept once";
    EXPECT_EQ(g_seen[0].argument, &tag1);
    EXPECT_EQ(g_seen[1].argument, &tag2);
    EXPECT_TRUE(pu_socket_del_event_handler(recorder, &tag2));
    // Removing a pair that is already gone still succeeds. From here on only tag1 is registered,
    // so each event is recorded once.
    EXPECT_TRUE(pu_socket_del_event_handler(recorder, &tag2));

    // A link-local destination without scope gets the one its address was first seen with.
    pu_ip seen;
    pu_ip_init(&seen);
    ASSERT_TRUE(pu_ip_set(&seen, "fe80::4242", 1900));
    pu_ip_set_scope_id(&seen, 1);
    ASSERT_TRUE(pu_ip_cache_add(&seen));
    pu_ip target;
    pu_ip_init(&target);
    // The port differs from the cached entry (80 against 1900), so the scope must be found by the
    // address alone.
    ASSERT_TRUE(pu_ip_set(&target, "fe80::4242", 80));
    g_seen.clear();
    pu_socket s;
    // A host without IPv6 cannot create this socket, and the scope checks are then skipped.
    if (pu_socket_udp(&s, &target)) {
        pu_socket_connect(s, &target);  // may fail: only the handlers' view matters
        pu_socket_close(s);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].event, PU_SOCKET_EVENT_CONNECT);
        EXPECT_EQ(pu_ip_get_scope_id(&g_seen[0].ip), 1u);
        EXPECT_EQ(pu_ip_get_scope_id(&target), 0u) << "the caller's address is not changed";
    }

    // Accepts are told with the peer.
    g_seen.clear();
    {
        TcpPair pair;
        ASSERT_GE(g_seen.size(), 2u);  // the client's connect and the accept
        EXPECT_EQ(g_seen.back().event, PU_SOCKET_EVENT_ACCEPT);
        EXPECT_TRUE(pu_ip_equal(&g_seen.back().ip, &pair.peer));
    }
    // The tag is a local variable, so a handler left behind would keep a dangling pointer and go
    // on recording in later tests.
    EXPECT_TRUE(pu_socket_del_event_handler(recorder, &tag1));
    g_seen.clear();
    ASSERT_TRUE(pu_socket_notify_event(5, PU_SOCKET_EVENT_RECV_FROM, &ip));
    EXPECT_TRUE(g_seen.empty());
}

TEST(PuSocket, ArrayHelpers) {
    pu_socket_array sockets;
    pu_socket_array_init(&sockets);
    // An empty array and an index past the end both give 0 instead of failing.
    EXPECT_EQ(pu_socket_array_get_end(&sockets), 0);
    EXPECT_EQ(pu_socket_array_get_pos(&sockets, 3), 0);

    pu_ip a = loopback();
    pu_socket s1, s2;
    ASSERT_TRUE(pu_socket_udp(&s1, &a));
    ASSERT_TRUE(pu_socket_bind(s1, &a));
    ASSERT_TRUE(pu_socket_udp(&s2, &a));
    pu_ip any;
    pu_ip_init(&any);
    ASSERT_TRUE(pu_ip_set(&any, "0.0.0.0", 0));
    ASSERT_TRUE(pu_socket_bind(s2, &any));
    ASSERT_TRUE(pu_array_catn(&sockets, &s1, 1));
    EXPECT_EQ(pu_socket_array_get_end(&sockets), s1);

    pu_ip l1;
    ASSERT_TRUE(pu_socket_local(s1, &l1));
    EXPECT_EQ(pu_socket_array_find_ip(&sockets, &l1), 0u);
    pu_ip other = loopback(1);
    // Same address but another port: the result 1 equals the element count and means not found.
    EXPECT_EQ(pu_socket_array_find_ip(&sockets, &other), 1u);

    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    EXPECT_FALSE(pu_socket_array_match_netif_array(&sockets, &netifs)) << "counts differ";
    pu_netif lo;
    memset(&lo, 0, sizeof(lo));
    // This address has port 0 while s1 has a port from the kernel, so the match below must ignore
    // ports.
    pu_ip_copy(&lo.addr, &a);
    ASSERT_TRUE(pu_array_catn(&netifs, &lo, 1));
    EXPECT_TRUE(pu_socket_array_match_netif_array(&sockets, &netifs));
    pu_netif elsewhere = lo;
    ASSERT_TRUE(pu_ip_set(&elsewhere.addr, "10.1.1.1", 0));
    ASSERT_TRUE(pu_array_seto(&netifs, &elsewhere, 0));
    EXPECT_FALSE(pu_socket_array_match_netif_array(&sockets, &netifs));

    // A socket on the any-address fits any list.
    ASSERT_TRUE(pu_array_catn(&sockets, &s2, 1));
    // The array now holds two sockets, so 1 no longer means not found: it is the index of s2,
    // whose any-address is accepted although its port differs.
    EXPECT_EQ(pu_socket_array_find_ip(&sockets, &other), 1u);
    // Two sockets face one interface that s1 does not fit, and the any-address socket still makes
    // the lists match.
    EXPECT_TRUE(pu_socket_array_match_netif_array(&sockets, &netifs));

    pu_socket_array empty;
    pu_socket_array_init(&empty);
    pu_netif_array none;
    pu_netif_array_init(&none);
    // Two empty lists have equal counts and nothing that differs, so they match.
    EXPECT_TRUE(pu_socket_array_match_netif_array(&empty, &none));

    pu_socket_close(s1);
    pu_socket_close(s2);
    pu_array_free(&sockets);
    pu_array_free(&netifs);
}

}  // namespace
