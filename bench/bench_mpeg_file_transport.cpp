// Streaming a 1 GiB MPEG file over loopback through the HttpMediaTransport service and the
// MPEG file transporter, against the same file sent by a plain sendfile loop behind a minimal
// HTTP head, in the same run. Both are read by the same curl command that discards the body, so
// the counter "ratio" (transporter rate / sendfile rate, goal at least 0.9) is the cost of the
// transporter's request frame and its piecewise non-blocking sends on the task thread. The two
// fetches alternate and the ratio compares the fastest of each, which a busy machine disturbs
// least.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport/pmsd_mpeg_file_transporter.h"
#include "transport/tests/mt_http_device.h"

namespace {

constexpr int64_t kSize = 1ll << 30;

// A sparse file of kSize bytes.
std::string make_file(const pu_testing::scratch_dir &dir) {
    std::string path = dir.file("big.ts");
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

// Seconds of one fetch of the file from a plain sendfile server.
double plain_sendfile_seconds(const std::string &path) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big";
    std::thread server([listener, &path] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char request[4096];
        (void)!recv(c, request, sizeof request, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: " +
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
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fetch(url);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    server.join();
    close(listener);
    return ok ? elapsed.count() : -1;
}

void BM_mpeg_file_transport(benchmark::State &state) {
    pmsd_mt_test::device d;
    if (!d.ok() ||
        !pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                      pmsd_mpeg_file_transporter_get_query_interface()) ||
        !d.start()) {
        state.SkipWithError("device");
        return;
    }
    const std::string path = make_file(d.dir());
    d.add("1.ts",
          "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
              "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
              "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;"
              "DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000\" "
              "duration=\"0:10:00\" bitrate=\"1789569\">" +
              d.url("1.ts") + "</res></item>",
          "mpeg_file");
    double transport = 0;  // the fastest fetch of each, in seconds
    double plain = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!fetch(d.url("1.ts"))) {
            state.SkipWithError("curl");
            return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (transport == 0 || elapsed.count() < transport) transport = elapsed.count();
        state.PauseTiming();
        const double s = plain_sendfile_seconds(path);
        state.ResumeTiming();
        if (s <= 0) {
            state.SkipWithError("sendfile");
            return;
        }
        if (plain == 0 || s < plain) plain = s;
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["ratio"] = transport > 0 ? plain / transport : 0;
}
BENCHMARK(BM_mpeg_file_transport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
