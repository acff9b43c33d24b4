// Streaming a 512 MiB MP4 whose movie box lies after its media data over loopback through the
// HttpMediaTransport service and the MP4 transporter (movie box moved to the front in 64 KiB
// blocks, the media data by sendfile), against the same file sent by the file transporter and
// by a plain sendfile loop behind a minimal HTTP head, in the same run. All are read by the
// same curl command that discards the body. Counters:
// - "ratio": MP4 transporter rate / file transporter rate with 16 streams at once, the
//   fastest round of each (goal at least 0.8);
// - "single_ratio": MP4 transporter rate / plain sendfile rate, one stream, fastest fetch;
// - "cpu_ms_per_mib": this process's CPU time (user and system, all threads) per MiB served by
//   the transporter, on its fastest single fetch;
// - in BM_mp4_open, "read_over_moov": the bytes that opening the virtual file reads (the
//   process's read counter) minus the movie box's size (goal at most 64 KiB).
// The media data is a sparse file, so the figures are the transporter's own cost, not a disk's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/pmsd_mp4_transporter.h"
#include "transport/pmsd_mp4_transporter_stream.h"
#include "transport/tests/mt_http_device.h"
#include "transport/tests/pmsd_mp4_test_support.h"

namespace {

using namespace pmsd_mp4_test;

constexpr uint64_t kMdat = 512ull << 20;
constexpr uint32_t kChunks = 100000;  // a chunk-offset table of 400 KB

struct large_file {
    std::string path;
    uint64_t size = 0;
    uint64_t moov = 0;
};

// ftyp, a sparse mdat of kMdat bytes, then a movie box whose table points into the mdat.
large_file make_file(const pu_testing::scratch_dir &dir) {
    large_file f;
    const std::string head =
        box("ftyp", "isom" + be32(0)) + be32(static_cast<uint32_t>(8 + kMdat)) + "mdat";
    std::vector<uint32_t> offsets(kChunks);
    for (uint32_t i = 0; i < kChunks; ++i) {
        offsets[i] = static_cast<uint32_t>(head.size() + i * (kMdat / kChunks));
    }
    const std::string moov = box("moov", trak(stco(offsets)));
    const off_t moov_at = static_cast<off_t>(head.size() + kMdat);
    const std::string path = dir.file("big.mp4");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok =
        fd >= 0 && write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
        pwrite(fd, moov.data(), moov.size(), moov_at) == static_cast<ssize_t>(moov.size());
    if (fd >= 0) close(fd);
    if (!ok) return f;
    f.path = path;
    f.size = static_cast<uint64_t>(moov_at) + moov.size();
    f.moov = moov.size();
    return f;
}

bool fetch(const std::string &url) {
    int status = -1;
    pu_testing::run_command("curl -s --max-time 300 -o /dev/null '" + url + "'", &status);
    return status == 0;
}

constexpr int kStreams = 16;

// Seconds until kStreams fetches of url at once have all ended; -1 when one failed.
double parallel_seconds(const std::string &url) {
    std::string command;
    for (int i = 0; i < kStreams; ++i) {
        command += "curl -s -f --max-time 300 -o /dev/null '" + url + "' & p" + std::to_string(i) +
                   "=$!; ";
    }
    command += "ok=0; ";
    for (int i = 0; i < kStreams; ++i) command += "wait $p" + std::to_string(i) + " || ok=1; ";
    command += "exit $ok";
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    pu_testing::run_command(command, &status);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return status == 0 ? elapsed.count() : -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes the process has read through read system calls so far; -1 when unknown.
int64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string name;
    int64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    return -1;
}

// Seconds of one fetch of the file from a plain sendfile server.
double plain_sendfile_seconds(const large_file &f) {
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
    std::thread server([listener, &f] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char request[4096];
        (void)!recv(c, request, sizeof request, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                                 std::to_string(f.size) + "\r\nConnection: close\r\n\r\n";
        (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
        const int fd = open(f.path.c_str(), O_RDONLY);
        off_t offset = 0;
        while (fd >= 0 && static_cast<uint64_t>(offset) < f.size) {
            if (sendfile(c, fd, &offset, static_cast<size_t>(f.size - offset)) <= 0) break;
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

void BM_mp4_stream(benchmark::State &state) {
    pmsd_mt_test::device d;
    if (!d.ok() ||
        !pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                      pmsd_mp4_transporter_get_query_interface()) ||
        !d.start()) {
        state.SkipWithError("device");
        return;
    }
    const large_file f = make_file(d.dir());
    if (f.path.empty()) {
        state.SkipWithError("file");
        return;
    }
    d.add("1.mp4",
          "<item id=\"1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + f.path +
              "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
              "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"" +
              std::to_string(f.size) + "\">" + d.url("1.mp4") + "</res></item>",
          "mp4");
    d.add("2.mp4",
          "<item id=\"2\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + f.path +
              "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>"
              "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"" +
              std::to_string(f.size) + "\">" + d.url("2.mp4") + "</res></item>",
          "file");
    double parallel_mp4 = 0;  // the fastest round of kStreams fetches of each transporter
    double parallel_file = 0;
    double transport = 0;  // the fastest fetch of each, in seconds
    double plain = 0;
    double cpu = 0;  // of the fastest transporter fetch
    for (auto _ : state) {
        const double cpu_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!fetch(d.url("1.mp4"))) {
            state.SkipWithError("curl");
            return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const double used = cpu_seconds() - cpu_start;
        if (transport == 0 || elapsed.count() < transport) {
            transport = elapsed.count();
            cpu = used;
        }
        state.PauseTiming();
        const double s = plain_sendfile_seconds(f);
        state.ResumeTiming();
        if (s <= 0) {
            state.SkipWithError("sendfile");
            return;
        }
        if (plain == 0 || s < plain) plain = s;
        state.PauseTiming();
        const double m = parallel_seconds(d.url("1.mp4"));
        const double p = parallel_seconds(d.url("2.mp4"));
        state.ResumeTiming();
        if (m <= 0 || p <= 0) {
            state.SkipWithError("parallel curl");
            return;
        }
        if (parallel_mp4 == 0 || m < parallel_mp4) parallel_mp4 = m;
        if (parallel_file == 0 || p < parallel_file) parallel_file = p;
    }
    const double mib = static_cast<double>(f.size) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    state.counters["ratio"] = parallel_mp4 > 0 ? parallel_file / parallel_mp4 : 0;
    state.counters["single_ratio"] = transport > 0 ? plain / transport : 0;
    state.counters["mp4_16_mib_s"] = parallel_mp4 > 0 ? kStreams * mib / parallel_mp4 : 0;
    state.counters["file_16_mib_s"] = parallel_file > 0 ? kStreams * mib / parallel_file : 0;
    state.counters["cpu_ms_per_mib"] = cpu * 1000 / mib;
    state.counters["moov_bytes"] = static_cast<double>(f.moov);
}
BENCHMARK(BM_mp4_stream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_mp4_open(benchmark::State &state) {
    pu_testing::scratch_dir dir;
    const large_file f = make_file(dir);
    if (f.path.empty() || bytes_read() < 0) {
        state.SkipWithError("file or read counter");
        return;
    }
    int64_t most = 0;
    for (auto _ : state) {
        const int64_t before = bytes_read();
        pmsd_mp4_transporter_stream s;
        if (!pmsd_mp4_transporter_stream_open(&s, f.path.c_str())) {
            state.SkipWithError("open");
            return;
        }
        const int64_t read = bytes_read() - before;
        pmsd_mp4_transporter_stream_close(&s);
        if (read > most) most = read;
    }
    state.counters["open_bytes"] = static_cast<double>(most);
    state.counters["moov_bytes"] = static_cast<double>(f.moov);
    state.counters["read_over_moov"] = static_cast<double>(most - static_cast<int64_t>(f.moov));
}
BENCHMARK(BM_mp4_open)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
