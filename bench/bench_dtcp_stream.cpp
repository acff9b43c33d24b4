// Streaming a 512 MiB protected recording over loopback through the HttpMediaTransport service,
// the DTCP transporter and the DRM library's stand-in (whose cipher is the identity), against
// the same bytes sent by a plain sendfile loop behind a minimal HTTP head, in the same run and
// read by the same curl command. Reported: both rates, their ratio (DTCP over plain) and the
// process's CPU time per MiB of each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"

namespace {

constexpr int64_t kSize = 512ll << 20;

// A usable container of kSize content bytes, sparse, and a plain file of the same bytes.
bool make_files(const std::string &container, const std::string &plain) {
    pdrm_cipher_file_header header = {};
    header.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    header.cci = PDRM_CCI_COPY_ONE_GENERATION;
    header.content_length = static_cast<uint64_t>(kSize);
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&header, bytes);
    int fd = open(container.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
              ftruncate(fd, kSize + PDRM_CIPHER_FILE_HEADER_SIZE) == 0;
    if (fd >= 0) close(fd);
    fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok = ok && fd >= 0 && ftruncate(fd, kSize) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

bool fetch(const std::string &url) {
    int status = -1;
    pu_testing::run_command("curl -s --max-time 120 -o /dev/null '" + url + "'", &status);
    return status == 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One plain transfer of the file to the next client of the listener.
void serve_plain(int listener, const std::string &path) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char request[4096];
    (void)!recv(c, request, sizeof request, 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: " + std::to_string(kSize) +
        "\r\nConnection: close\r\n\r\n";
    (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
    const int fd = open(path.c_str(), O_RDONLY);
    off_t offset = 0;
    while (fd >= 0 && offset < kSize) {
        if (sendfile(c, fd, &offset, static_cast<size_t>(kSize - offset)) <= 0) break;
    }
    if (fd >= 0) close(fd);
    close(c);
}

void BM_dtcp_stream_against_sendfile(benchmark::State &state) {
    dtcp_stream_test::device d;
    if (!d.start()) {
        state.SkipWithError("device");
        return;
    }
    const std::string container = d.file("big.pcf");
    const std::string plain = d.file("big.ts");
    if (!make_files(container, plain)) {
        state.SkipWithError("files");
        return;
    }
    // The rate decides the packet size: 2000000 bytes a second is about a broadcast HD
    // recording's (packets of 1999872 bytes), 4 MiB a second gives the largest packets.
    const std::string rate = std::to_string(state.range(0));
    d.mt().add("1.ts",
               "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + container +
                   "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                   "<res protocolInfo=\"http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:"
                   "DLNA.ORG_OP=10;DLNA.ORG_FLAGS=01712000000000000000000000000000\" "
                   "bitrate=\"" +
                   rate + "\">" + d.url("1.ts") + "</res></item>",
               "dtcp");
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
    const std::string plain_url =
        "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big.ts";
    double dtcp_wall = 0, dtcp_cpu = 0, plain_wall = 0, plain_cpu = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        double c0 = cpu_seconds();
        const bool dtcp_ok = fetch(d.url("1.ts"));
        const double wall = std::chrono::duration<double>(clock::now() - t0).count();
        dtcp_wall += wall;
        dtcp_cpu += cpu_seconds() - c0;

        t0 = clock::now();
        c0 = cpu_seconds();
        std::thread server(serve_plain, listener, plain);
        const bool plain_ok = fetch(plain_url);
        server.join();
        plain_wall += std::chrono::duration<double>(clock::now() - t0).count();
        plain_cpu += cpu_seconds() - c0;
        if (!dtcp_ok || !plain_ok) state.SkipWithError("curl");
        state.SetIterationTime(wall);
    }
    close(listener);
    const double mib = static_cast<double>(state.iterations()) * (kSize >> 20);
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["dtcp_MiB_per_s"] = mib / dtcp_wall;
    state.counters["sendfile_MiB_per_s"] = mib / plain_wall;
    state.counters["ratio"] = plain_wall / dtcp_wall;
    state.counters["dtcp_cpu_ms_per_MiB"] = dtcp_cpu * 1000 / mib;
    state.counters["sendfile_cpu_ms_per_MiB"] = plain_cpu * 1000 / mib;
}
BENCHMARK(BM_dtcp_stream_against_sendfile)
    ->Arg(2000000)
    ->Arg(4194304)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

}  // namespace
