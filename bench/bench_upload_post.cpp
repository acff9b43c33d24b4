// The uploader's POST of a 256 MiB recording (its 8 KiB pieces, progress and cancel checks,
// the 100-continue exchange) to a sink thread of the benchmark, against a plain sendfile of the
// same file to the same sink after the same head, in the same run. The uploader reaches other
// devices only, so the sink listens in a network namespace of its own across a veth link, the
// in-kernel path that stands in for loopback here; both sides run in the same two namespaces.
// The file is made when the benchmark runs (varied bytes) and removed after.
// Goal: the POST's rate is at least 0.7 of the plain sendfile's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transfer/upload/msd_uploader.h"
#include "transfer/upload/msd_uploader_private.h"

namespace {

constexpr uint64_t kSize = 256ull << 20;
constexpr size_t kBlock = 1 << 20;
constexpr size_t kHeadMax = 65536;

bool make_file(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(kBlock);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kSize; done += kBlock) {
        for (size_t i = 0; i < kBlock; i += 61) block[i] = static_cast<char>((done + i) >> 5);
        ok = write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock);
    }
    return close(fd) == 0 && ok;
}

// Reads up to the end of a head; false when the peer closed first or the head is too long.
bool read_head(int fd, std::string *head) {
    head->clear();
    char c = 0;
    while (head->size() < kHeadMax && head->find("\r\n\r\n") == std::string::npos) {
        if (read(fd, &c, 1) != 1) return false;
        *head += c;
    }
    return head->size() < kHeadMax;
}

bool write_all(int fd, const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Takes POSTs one connection at a time: answers 100 to an Expect, reads the body that
// Content-Length announces and answers 201.
struct sink {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<uint64_t> received{0};
    std::thread thread;

    bool listen_on(const std::string &address) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
        return true;
    }
    void serve() {
        std::vector<char> buffer(kBlock);
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;

            std::string head;
            if (read_head(fd, &head)) {
                uint64_t length = 0;
                for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2)
                    if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
                        length = std::stoull(head.substr(at + 17));
                if (strcasestr(head.c_str(), "expect: 100-continue"))
                    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                uint64_t got = 0;
                while (got < length) {
                    const ssize_t n = read(fd, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    got += static_cast<uint64_t>(n);
                }
                received += got;
                write_all(fd,
                          "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
            close(fd);
        }
    }
    void stop() {
        if (listener >= 0) shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

// The baseline: the same head, the interim answer, sendfile of the whole file, the final answer.
bool plain_sendfile(const std::string &address, uint16_t port, const std::string &path) {
    const int file = open(path.c_str(), O_RDONLY);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = file >= 0 && fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    std::string head;
    ok = ok &&
         write_all(fd, "POST /plain HTTP/1.1\r\nHost: " + address +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kSize) +
                           "\r\nConnection: close\r\n\r\n") &&
         read_head(fd, &head) && head.compare(9, 3, "100") == 0;
    off_t offset = 0;
    while (ok && static_cast<uint64_t>(offset) < kSize) {
        const ssize_t n = sendfile(fd, file, &offset, kSize - static_cast<uint64_t>(offset));
        ok = n > 0;
    }
    ok = ok && read_head(fd, &head) && head.compare(9, 3, "201") == 0;
    if (fd >= 0) close(fd);
    if (file >= 0) close(file);
    return ok;
}

void BM_upload_post_against_sendfile(benchmark::State &state) {
    if (!pu_testing::netns_unavailable_reason().empty()) {
        state.SkipWithError("network namespaces");
        return;
    }
    pu_testing::netns_pair net(86);
    pu_testing::scratch_dir d;
    const std::string file = d.file("rec.ts");
    sink s;
    bool listening = false;
    if (net.ok()) net.b.in_thread([&] { listening = s.listen_on(net.link.ip4_b); });
    msd_uploader u;
    const bool ready = listening && make_file(file) && msd_uploader_init(&u, nullptr, nullptr);
    if (!ready) {
        state.SkipWithError("set-up");
        s.stop();
        return;
    }
    pav_protocol_info_parse(&u.protocol_info, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T");
    const std::string uri =
        "http://" + net.link.ip4_b + ":" + std::to_string(s.port) + "/import/content";
    using clock = std::chrono::steady_clock;
    double post_wall = 0, plain_wall = 0;
    bool post_first = true;  // the order alternates, so that neither always goes first
    for (auto _ : state) {
        uint32_t status = 0;
        bool plain_ok = false;
        double wall = 0;
        auto run_post = [&] {
            net.a.in_thread([&] {
                std::string http;
                const auto t0 = clock::now();
                status = msd_uploader_post_file(&u, file.c_str(), uri.c_str(), false, &http);
                wall = std::chrono::duration<double>(clock::now() - t0).count();
            });
            post_wall += wall;
        };
        auto run_plain = [&] {
            net.a.in_thread([&] {
                const auto t0 = clock::now();
                plain_ok = plain_sendfile(net.link.ip4_b, s.port, file);
                plain_wall += std::chrono::duration<double>(clock::now() - t0).count();
            });
        };
        if (post_first) {
            run_post();
            run_plain();
        } else {
            run_plain();
            run_post();
        }
        post_first = !post_first;
        if (status != MSD_UPLOAD_DONE || !plain_ok) state.SkipWithError("post");
        state.SetIterationTime(wall);
    }
    s.stop();
    msd_uploader_free(&u);
    unlink(file.c_str());
    const double mib = static_cast<double>(state.iterations()) * (kSize >> 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["post_MiB_per_s"] = mib / post_wall;
    state.counters["sendfile_MiB_per_s"] = mib / plain_wall;
    const double ratio = plain_wall / post_wall;
    state.counters["ratio"] = ratio;
    printf("goal: 256 MiB POST rate against a plain sendfile >= 0.7: %.2f: %s\n", ratio,
           ratio >= 0.7 ? "met" : "not met");
}
BENCHMARK(BM_upload_post_against_sendfile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

}  // namespace
