// Streaming a 1 GiB file over loopback to curl through the HttpMediaTransport service and the
// file transporter, against the same file sent by a plain sendfile loop behind a minimal HTTP
// head. Both are read by the same curl command, so the ratio of their rates is the cost of the
// transport (its head, its piecewise non-blocking sends on the task thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "transport/tests/mt_http_device.h"

namespace {

constexpr int64_t kSize = 1ll << 30;

// A sparse file of kSize bytes.
std::string make_file(const pu_testing::scratch_dir &dir) {
    std::string path = dir.file("big.mpg");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, kSize) != 0) path.clear();
    if (fd >= 0) close(fd);
    return path;
}

bool fetch(const std::string &url) {
    int status = -1;
    pu_testing::run_command("curl -s --max-time 120 -o /dev/null '" + url + "'", &status);
    return status == 0;
}

void BM_media_transport(benchmark::State &state) {
    pmsd_mt_test::device d;
    if (!d.ok() || !d.start()) {
        state.SkipWithError("device");
        return;
    }
    const std::string path = make_file(d.dir());
    d.add("1.mpg", "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
                       "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                       "<res protocolInfo=\"http-get:*:video/mpeg:*\">" +
                       d.url("1.mpg") + "</res></item>");
    for (auto _ : state) {
        if (!fetch(d.url("1.mpg"))) state.SkipWithError("curl");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_media_transport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_plain_sendfile(benchmark::State &state) {
    pu_testing::scratch_dir dir;
    const std::string path = make_file(dir);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        state.SkipWithError("socket");
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big";
    for (auto _ : state) {
        std::thread server([listener, &path] {
            const int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            char request[4096];
            (void)!recv(c, request, sizeof request, 0);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n"
                "Content-Length: " +
                std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
            (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
            const int fd = open(path.c_str(), O_RDONLY);
            off_t offset = 0;
            while (fd >= 0 && offset < kSize) {
                if (sendfile(c, fd, &offset, static_cast<size_t>(kSize - offset)) <= 0) break;
            }
            if (fd >= 0) close(fd);
            close(c);
        });
        const bool ok = fetch(url);
        server.join();
        if (!ok) state.SkipWithError("curl");
    }
    close(listener);
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_plain_sendfile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
