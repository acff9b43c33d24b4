// A 256 MiB protected copy uploaded over loopback through the HttpMediaTransport service, the
// DTCP upload receiver and the DRM library's stand-in (whose cipher is the identity), against
// the same bytes received by a plain read/write loop into a file behind a minimal HTTP head,
// in the same run and sent by the same client (Expect 100-continue, the body by sendfile).
// Both ends write the file to the disk: the plain loop ends with fdatasync, as the sink syncs
// the container it closes. Reported: both rates, their ratio (DTCP over plain) and the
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
#include <vector>

#include "metadata/pmetadata_populator_manager.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter_populator.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"

namespace {

// The size is used as the source file's length, as the Content-Length of each POST and as the
// count at which both the sender and the plain receiver stop, so these agree by construction. The
// shift makes 268435456 bytes, and kSize >> 20 in the counters gives the 256 MiB back.
constexpr int64_t kSize = 256ll << 20;
constexpr size_t kPiece = 1 << 20;

// User plus system time of the whole process, all threads together. Client and receiver threads in
// this process are both in the figure, so only the difference between two calls means anything.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads it
// back. On failure the result is -1 and *port is left as it was.
int listen_loopback(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Limits each wait for an answer to 60 seconds. After that recv fails, read_head returns false
    // and post reports -1.
    timeval tv{60, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Reads up to the end of a head; *rest receives what followed it.
bool read_head(int fd, std::string *head, std::string *rest) {
    std::string data;
    char buffer[4096];
    // The search covers all data so far, so a blank line split over two receives is still found.
    // The size limit ends the loop for a peer that never finishes its head.
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *head = data.substr(0, end + 4);
    // One receive can take in the start of the body: a 200-byte head in a full 4096-byte read
    // leaves 3896 payload bytes here. A caller that counts the body must take them from *rest,
    // since the socket will not deliver them again.
    if (rest != nullptr) *rest = data.substr(end + 4);
    return true;
}

// The source side of one stand-in hand-shake: the receiver's line, then "OK" with a label.
void answer_ake(int listener) {
    // Serves one connection per call, so each upload round needs its own call.
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char line[128];
    (void)!recv(c, line, sizeof line, 0);
    // The size less one keeps the string's terminating zero off the wire.
    const char ok[] = "DTCP-STANDIN/1.0 OK 5a\r\n";
    (void)!send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    close(c);
}

// One POST of the file: the head, the interim 100, the body, the final status.
int post(uint16_t port, const std::string &path, const std::string &file,
         const std::string &content_type) {
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    const std::string head = "POST " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: " +
                             content_type + "\r\nContent-Length: " + std::to_string(kSize) +
                             "\r\nExpect: 100-continue\r\n\r\n";
    int status = -1;
    std::string answer;
    // The body waits for the interim 100. Any other first answer skips the body and leaves the
    // status at -1.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) &&
        read_head(fd, &answer, nullptr) && answer.compare(0, 12, "HTTP/1.1 100") == 0) {
        const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        while (in >= 0 && offset < kSize) {
            // sendfile may send less than asked and moves offset on itself, so the loop continues
            // with the remainder. An error or an early end leaves offset short of kSize, and the
            // final answer is then not read.
            if (sendfile(fd, in, &offset, static_cast<size_t>(kSize - offset)) <= 0) break;
        }
        if (in >= 0) close(in);
        if (offset == kSize && read_head(fd, &answer, nullptr) && answer.size() > 12)
            status = atoi(answer.c_str() + 9);
    }
    close(fd);
    return status;
}

// The plain receiver: one POST read with read() and written with write() into path.
void receive_plain(int listener, const std::string &path) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string head, rest;
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // The order matters: the client holds the body back until it sees the 100, and body bytes that
    // came with the head must reach the file before those read later.
    bool ok = out >= 0 && read_head(c, &head, &rest) &&
              send(c, go_on, sizeof go_on - 1, MSG_NOSIGNAL) > 0 &&
              write(out, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    int64_t got = static_cast<int64_t>(rest.size());
    std::vector<char> buffer(kPiece);
    // Ends by count and not at end of stream, because the client keeps its connection open while
    // it waits for the status. Waiting for the end would leave both sides blocked.
    while (ok && got < kSize) {
        const ssize_t n = read(c, buffer.data(), buffer.size());
        ok = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n;
        if (ok) got += n;
    }
    // Synced before the answer goes out, so the disk work falls inside the time the client
    // measures.
    ok = ok && fdatasync(out) == 0;
    if (out >= 0) close(out);
    const std::string answer = ok ? "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
}

pu_bool accept_target(pmsd_file_transporter_upload_event *, void *) {
    return true;
}

// Registers the completed upload where it lies.
pu_bool register_target(pmsd_file_transporter_upload_event *event, void *) {
    // Results other than CONTENT are accepted with nothing copied; for CONTENT the outcome of the
    // copy is the answer.
    return event->result != PMSD_UPLOAD_RESULT_CONTENT ||
           pav_didl_object_copy(event->object, event->out);
}

void BM_dtcp_upload_against_read_write(benchmark::State &state) {
    dtcp_stream_test::device d;
    pmetadata_populator_manager manager{};
    if (!d.start() || !pmetadata_populator_manager_init(&manager)) {
        state.SkipWithError("device");
        return;
    }
    pmetadata_populator *transporter = dtcp_transporter_populator_create();
    dtcp_transporter_populator_set_ake_port(transporter, d.ake_port());
    const bool set_up =
        pmetadata_populator_manager_add_populator(&manager, dtcp_base_populator_create()) &&
        pmetadata_populator_manager_add_populator(&manager, transporter) &&
        dtcp_transporter_set_populator_manager(&manager) &&
        dtcp_transporter_add_pre_upload_handler(accept_target, nullptr) &&
        dtcp_transporter_add_post_upload_handler(register_target, nullptr);
    // A sparse source file: the bytes themselves do not matter to either path.
    const std::string source = d.file("source.ts");
    const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, kSize) == 0;
    if (fd >= 0) close(fd);
    uint16_t ake_port = 0, plain_port = 0;
    // Both sockets listen before any round starts and stay open through all of them. A client that
    // connects before its thread reaches accept waits in the backlog and is not refused.
    const int ake = listen_loopback(&ake_port);
    const int plain = listen_loopback(&plain_port);
    if (!set_up || !made || ake < 0 || plain < 0) {
        state.SkipWithError("set-up");
        // Detached before the manager is freed, since the manager lives on this function's stack.
        dtcp_transporter_set_populator_manager(nullptr);
        pmetadata_populator_manager_free(&manager);
        return;
    }
    const std::string content_type =
        "application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=" + std::to_string(ake_port) +
        ";CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"";
    double dtcp_wall = 0, dtcp_cpu = 0, plain_wall = 0, plain_cpu = 0;
    using clock = std::chrono::steady_clock;
    int round = 0;
    for (auto _ : state) {
        // Each round has its own names, such as up0.ts and up0.ts.tmp and then up1.ts, so no round
        // meets an item or a file of an earlier one.
        const std::string segment = "up" + std::to_string(round++) + ".ts";
        const std::string target = d.file(segment + ".tmp");
        pu_testing::write_file(target, "");
        d.mt().add(segment,
                   "<item id=\"7\" parentID=\"3\" restricted=\"0\" pemra:file=\"" + target +
                       "\"><dc:title>rec</dc:title><upnp:class>object.item.videoItem"
                       "</upnp:class><res protocolInfo=\"http-get:*:application/x-dtcp1;"
                       "CONTENTFORMAT=&quot;video/vnd.dlna.mpeg-tts&quot;:DLNA.ORG_PN=DTCP_MPEG_"
                       "TS_JP_T\" importUri=\"" +
                       d.url(segment) + "\"/></item>",
                   "dtcp");
        // The clocks start after the item and its empty target exist, so only the transfer is
        // measured.
        auto t0 = clock::now();
        double c0 = cpu_seconds();
        // Runs beside the POST, because post blocks until the final status and the hand-shake has
        // to be answered meanwhile.
        std::thread hand_shake(answer_ake, ake);
        const int dtcp_status =
            post(d.mt().port(), "/MediaTransport/" + segment, source, content_type);
        hand_shake.join();
        const double wall = std::chrono::duration<double>(clock::now() - t0).count();
        dtcp_wall += wall;
        dtcp_cpu += cpu_seconds() - c0;
        // Removed after both clocks are read, so the deletion is not counted.
        unlink(target.c_str());

        const std::string copy = d.file("plain.ts");
        t0 = clock::now();
        c0 = cpu_seconds();
        std::thread server(receive_plain, plain, copy);
        const int plain_status = post(plain_port, "/plain.ts", source, "video/mpeg");
        server.join();
        plain_wall += std::chrono::duration<double>(clock::now() - t0).count();
        plain_cpu += cpu_seconds() - c0;
        unlink(copy.c_str());
        if (dtcp_status != 201 || plain_status != 201) state.SkipWithError("upload");
        // Only the DTCP time becomes the iteration's time; the plain transfer shows up in the
        // counters alone.
        state.SetIterationTime(wall);
    }
    close(ake);
    close(plain);
    dtcp_transporter_set_populator_manager(nullptr);
    pmetadata_populator_manager_free(&manager);
    const double mib = static_cast<double>(state.iterations()) * (kSize >> 20);
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["dtcp_MiB_per_s"] = mib / dtcp_wall;
    state.counters["read_write_MiB_per_s"] = mib / plain_wall;
    // Both paths move the same bytes, so the rate ratio is the inverse ratio of the times: 1 s
    // plain against 2 s DTCP gives 0.5.
    state.counters["ratio"] = plain_wall / dtcp_wall;
    // Seconds become milliseconds per MiB: with two iterations mib is 512, so 1.024 s of processor
    // time gives 2.
    state.counters["dtcp_cpu_ms_per_MiB"] = dtcp_cpu * 1000 / mib;
    state.counters["read_write_cpu_ms_per_MiB"] = plain_cpu * 1000 / mib;
}
BENCHMARK(BM_dtcp_upload_against_read_write)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

}  // namespace
