// A 256 MiB protected copy fetched by the downloader through the DRM library's stand-in (whose
// cipher is the identity), against the same bytes fetched by a plain read/write loop into a
// file, in the same run from the same server. The downloader never fetches from the box's own
// addresses, so both run in a network namespace and the server in another, across a veth
// link instead of loopback. Both write the file to the disk and sync it at the end. Reported:
// both rates, their ratio (downloader over plain) and the process's CPU time per MiB of each.
//
// User-space copies per payload byte on the downloader's path: the HTTP read of 1 MiB goes
// straight from the socket into the read buffer (the client's buffer is smaller than the
// read), then the downloader copies into the ring buffer and out of it into the write buffer,
// which the sink writes to the file. The downloader counts its copies; the figure adds one
// for the client, an upper bound for the bytes that arrive with the response head.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "automation/downloader/downloader.h"
#include "automation/downloader/downloader_private.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"

namespace {

constexpr int64_t kSize = 256ll << 20;
constexpr size_t kPiece = 1 << 20;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int listen_on(const std::string &host, uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t length = sizeof a;
    timeval tv{1, 0};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The server inside the other namespace: hand-shakes on one port, GETs of the file on the
// other (the body by sendfile), until stop.
struct server {
    std::string file;
    int ake = -1, http = -1;
    uint16_t ake_port = 0, http_port = 0;
    std::atomic<bool> stop{false};

    void answer_ake() {
        while (!stop) {
            const int c = accept(ake, nullptr, nullptr);
            if (c < 0) continue;
            char line[128];
            (void)!recv(c, line, sizeof line, 0);
            const char ok[] = "DTCP-STANDIN/1.0 OK 5a\r\n";
            (void)!send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
            close(c);
        }
    }
    void answer_get() {
        while (!stop) {
            const int c = accept(http, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/x-dtcp1\r\n"
                "Content-Length: " +
                std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
            const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            if (in >= 0 && send(c, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) {
                while (offset < kSize) {
                    if (sendfile(c, in, &offset, static_cast<size_t>(kSize - offset)) <= 0) break;
                }
            }
            if (in >= 0) close(in);
            close(c);
        }
    }
};

// The plain client: one GET read with read() and written with write() into path.
bool fetch_plain(const std::string &host, uint16_t port, const std::string &path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const std::string request =
        "GET /plain.ts HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && out >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    std::vector<char> buffer(kPiece);
    std::string head;
    int64_t got = 0;
    while (ok) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        size_t at = 0;
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(buffer.data(), static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            at = static_cast<size_t>(n) - (head.size() - end - 4);
        }
        ok = write(out, buffer.data() + at, static_cast<size_t>(n) - at) ==
             static_cast<ssize_t>(static_cast<size_t>(n) - at);
        got += static_cast<int64_t>(static_cast<size_t>(n) - at);
    }
    ok = ok && got == kSize && fdatasync(out) == 0;
    if (fd >= 0) close(fd);
    if (out >= 0) close(out);
    return ok;
}

void BM_downloader_against_read_write(benchmark::State &state) {
    if (!pu_testing::netns_unavailable_reason().empty()) {
        state.SkipWithError("network namespaces");
        return;
    }
    pu_testing::netns_pair net(85);
    dtcp_stream_test::device d;
    pu_testing::write_file(d.file("band_limit"), "4000000000\n");
    if (!net.ok() || !d.start() ||
        !downloader_init(nullptr, nullptr, d.file("band_limit").c_str())) {
        state.SkipWithError("set-up");
        return;
    }
    // The first rate of the file (there is no EventDelegater to bind to here).
    downloader_start();
    // A sparse source file: the bytes themselves do not matter to either path.
    server s;
    s.file = d.file("source.ts");
    const int fd = open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, kSize) == 0;
    if (fd >= 0) close(fd);
    net.b.in_thread([&] {
        s.ake = listen_on(net.link.ip4_b, &s.ake_port);
        s.http = listen_on(net.link.ip4_b, &s.http_port);
    });
    if (!made || s.ake < 0 || s.http < 0) {
        state.SkipWithError("server");
        downloader_free();
        return;
    }
    std::thread ake([&] { net.b.in_thread([&] { s.answer_ake(); }); });
    std::thread http([&] { net.b.in_thread([&] { s.answer_get(); }); });
    const std::string url =
        "http://" + net.link.ip4_b + ":" + std::to_string(s.http_port) + "/content/1.ts";
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\" "
        "restricted=\"1\"><upnp:class>object.item.videoItem</upnp:class><res "
        "protocolInfo=\"http-get:*:application/x-dtcp1:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T\">" +
        url + "</res></item></DIDL-Lite>";
    double dtcp_wall = 0, dtcp_cpu = 0, plain_wall = 0, plain_cpu = 0;
    const uint64_t copied_before = downloader_get_copied_bytes();
    using clock = std::chrono::steady_clock;
    int round = 0;
    for (auto _ : state) {
        const std::string target = d.file("down" + std::to_string(round++) + ".dtcp");
        bool dtcp_ok = false, plain_ok = false;
        auto t0 = clock::now();
        double c0 = cpu_seconds();
        net.a.in_thread([&] {
            dtcp_ok = downloader_download2(net.link.ip4_b.c_str(), s.ake_port, url.c_str(), 0,
                                           nullptr, nullptr, nullptr, target.c_str(), didl.c_str(),
                                           kSize, nullptr, nullptr);
        });
        const double wall = std::chrono::duration<double>(clock::now() - t0).count();
        dtcp_wall += wall;
        dtcp_cpu += cpu_seconds() - c0;
        unlink(target.c_str());

        const std::string copy = d.file("plain.ts");
        t0 = clock::now();
        c0 = cpu_seconds();
        net.a.in_thread([&] { plain_ok = fetch_plain(net.link.ip4_b, s.http_port, copy); });
        plain_wall += std::chrono::duration<double>(clock::now() - t0).count();
        plain_cpu += cpu_seconds() - c0;
        unlink(copy.c_str());
        if (!dtcp_ok || !plain_ok) state.SkipWithError("download");
        state.SetIterationTime(wall);
    }
    s.stop = true;
    ake.join();
    http.join();
    close(s.ake);
    close(s.http);
    downloader_free();
    const double mib = static_cast<double>(state.iterations()) * (kSize >> 20);
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["dtcp_MiB_per_s"] = mib / dtcp_wall;
    state.counters["read_write_MiB_per_s"] = mib / plain_wall;
    state.counters["ratio"] = plain_wall / dtcp_wall;
    state.counters["dtcp_cpu_ms_per_MiB"] = dtcp_cpu * 1000 / mib;
    state.counters["read_write_cpu_ms_per_MiB"] = plain_cpu * 1000 / mib;
    const double ratio = plain_wall / dtcp_wall;
    const double copies =
        static_cast<double>(downloader_get_copied_bytes() - copied_before) /
            (static_cast<double>(state.iterations()) * static_cast<double>(kSize)) +
        1.0;
    state.counters["copies_per_byte"] = copies;
    printf("goal: rate against read/write >= 0.5: %.2f: %s\n", ratio,
           ratio >= 0.5 ? "met" : "not met");
    printf("goal: user-space copies per payload byte <= 3: %.2f: %s\n", copies,
           copies <= 3.0 ? "met" : "not met");
}
BENCHMARK(BM_downloader_against_read_write)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

}  // namespace
