// The JPEG transporter over loopback, each figure against its lower bound in the same run:
// - a cached 1620 x 1080 variant fetched through the JPEG transporter against the same stored
//   file fetched through the file transporter (counter file_over_cached: the goal is >= 0.9);
// - the 3000 x 2000 photo made into that variant on every GET (no cache) against the image
//   transcoder alone on the same file into a sink that only counts (counter overhead: the
//   goal is <= 0.20).
// The client is a plain socket in this process that sends one GET and reads to the end, so
// the figures hold no process start.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cdsrdb/kv/prdb.h"
#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_sink.h"
#include "media/pmedia_source.h"
#include "transport/pmsd_cacher.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "transport/tests/mt_http_device.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;
using clock_type = std::chrono::steady_clock;

// The appended slash means rfind always finds one, at the very end, and substr cuts it off again.
// With the macro set to /src/bench and relative cdsrdb/kv/prdb_data.sql the result is
// /src/bench/../cdsrdb/kv/prdb_data.sql, so callers pass paths relative to the parent of the bench
// directory.
std::string source(const std::string &relative) {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/../" + relative;
}

// The pictures of the transporter tests (base_3000x2000.jpg among them), once per run.
const std::string &pictures() {
    // The directory is a static of its own, declared before the path into it, so the pictures stay
    // on disk until the process exits and both benchmarks can share them.
    static pu_testing::scratch_dir scratch;
    static const std::string dir = [] {
        const std::string out = scratch.file("pictures");
        int status = -1;
        run_command(shell_quote(source("transport/tests/fixtures/make_picture_fixtures.sh")) + " " +
                        shell_quote(out) + " 2>&1",
                    &status);
        // A failed script is remembered as an empty string and is not run again; callers test for
        // empty and skip their benchmark.
        return status == 0 ? out : std::string();
    }();
    return dir;
}

// One GET over loopback, read until the server closes; the bytes received or 0.
uint64_t fetch(uint16_t port, const std::string &segment) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    timeval tv{30, 0};
    // The limit of 30 s applies to a single recv, not to the whole fetch. When it expires recv
    // returns -1, which leaves the loop below just as a close by the server does.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The read loop ends when the server closes the connection, hence the Connection: close
    // header; on a connection kept open the loop would sit in recv until the timeout and spoil the
    // measured time.
    const std::string request = "GET /MediaTransport/" + segment +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    uint64_t total = 0;
    // A failed connect or a short send leaves the total at 0, which callers take as failure.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the benchmark.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // The response head is counted together with the body, so the total is a little more
            // than the size of the picture.
            total += static_cast<uint64_t>(n);
        }
    }
    close(fd);
    return total;
}

// Owns the decoder list and the JPEG factory entered in it. The list is freed first because it
// refers to the factory, which is freed separately. The benchmarks declare this object before the
// device, so it is destroyed after the device whose transporter was given the list.
struct decoders {
    pmedia_image_decoder_factory_list *list = pmedia_image_decoder_factory_list_create();
    pmedia_image_decoder_factory *jpeg = pmedia_jpeg_image_decoder_factory_create();
    decoders() { pmedia_image_decoder_factory_list_add(list, jpeg); }
    ~decoders() {
        pmedia_image_decoder_factory_list_free(list);
        jpeg->free(jpeg);
    }
};

// A cacher over a real key/value store in dir.
struct cache {
    // Zeroed here because the destructor frees the cacher even when the database could not be made
    // and pmsd_cacher_init was never called.
    pmsd_cacher cacher{};
    prdb *db = nullptr;
    bool ok = false;
    explicit cache(const pu_testing::scratch_dir &dir) {
        const std::string path = dir.file("cache.db");
        int status = -1;
        run_command("sqlite3 -batch " + shell_quote(path + ".bak") + " < " +
                        shell_quote(source("cdsrdb/kv/prdb_data.sql")),
                    &status);
        db = status == 0 ? prdb_sqlite_create(path.c_str()) : nullptr;
        // From here on ok holds the result of the whole set-up: the database and both directories
        // are set before pmsd_cacher_prepare runs, and the first step that fails stops the rest.
        ok = db != nullptr && pmsd_cacher_init(&cacher);
        if (ok) {
            pmsd_cacher_set_db(&cacher, db);
            ok = pmsd_cacher_set_cache_dir(&cacher, dir.file("c").c_str()) &&
                 pmsd_cacher_set_temp_dir(&cacher, dir.file("t").c_str()) &&
                 pmsd_cacher_prepare(&cacher);
        }
    }
    ~cache() {
        // The cacher was given the database pointer, so it has to go before the database does.
        pmsd_cacher_free(&cacher);
        if (db != nullptr) prdb_free(db);
    }
};

// Builds an item with two resources over the same file: the original at 3000x2000, and the
// 1620x1080 variant that names the jpeg transporter. The last URL segment, FS-7_J2.jpg, must match
// the name the benchmarks pass to device.add and fetch. The path goes into the XML unescaped, so
// it must hold no quote, ampersand or angle bracket.
std::string photo(const std::string &path) {
    return "<item id=\"FS-7\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
           "\"><dc:title>p</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
           "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0\" "
           "resolution=\"3000x2000\">http://[[IP]]:[[PORT]]/MediaTransport/FS-7.jpg</res>"
           "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=1;"
           "DLNA.ORG_FLAGS=00f00000000000000000000000000000\" resolution=\"1620x1080\" "
           "pemra:file=\"" +
           path +
           "\" pemra:transporter=\"jpeg\">http://[[IP]]:[[PORT]]/MediaTransport/FS-7_J2.jpg"
           "</res></item>";
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The stored variant through the JPEG transporter and through the file transporter.
void BM_cached_variant_against_file(benchmark::State &state) {
    const std::string picture = pictures().empty() ? "" : pictures() + "/base_3000x2000.jpg";
    decoders d;
    pu_testing::scratch_dir dir;
    cache c(dir);
    // This setting takes no device handle and outlives the function, so both ways out below reset
    // it to null before c is destroyed. Declaring c ahead of the device also keeps the cacher
    // alive until the device is gone.
    pmsd_mt_http_set_cacher(&c.cacher);
    pmsd_mt_test::device device;
    bool ok = !picture.empty() && c.ok && device.ok() &&
              pmsd_mt_http_add_transporter(device.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                           pmsd_jpeg_transporter_get_query_interface()) &&
              pmsd_jpeg_transporter_set_image_decoder_selector(d.list) && device.start();
    device.add("FS-7_J2.jpg", photo(picture), "jpeg");
    // Runs before the timed loop, so the cost of the first transcode stays out of cached_ms, and
    // the lookup below has a stored file to find.
    ok = ok && fetch(device.port(), "FS-7_J2.jpg") > 0;  // makes and stores the variant
    pu_uchar_array stored;
    pu_uchar_array_init(&stored);
    ok = ok && pmsd_cacher_lookup(&c.cacher, picture.c_str(), "J2.jpg", &stored) &&
         pu_uchar_array_cat0(&stored);
    if (ok) {
        // Copies the path out of the array, which is freed right after this block. The item S-1
        // then serves that same file without naming a transporter, so both fetches deliver the
        // same picture.
        const std::string path = pu_uchar_array_str(&stored);
        device.add("S-1.jpg", "<item id=\"S-1\" parentID=\"0\" restricted=\"1\" pemra:file=\"" +
                                  path +
                                  "\"><dc:title>s</dc:title><upnp:class>object.item.imageItem.photo"
                                  "</upnp:class><res protocolInfo=\"http-get:*:image/jpeg:*\">"
                                  "http://[[IP]]:[[PORT]]/MediaTransport/S-1.jpg</res></item>");
    }
    pu_array_free(&stored);
    if (!ok) {
        state.SkipWithError("the device or the stored variant is missing");
        pmsd_mt_http_set_cacher(nullptr);
        return;
    }
    double cached = 0;
    double file = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        const uint64_t n = fetch(device.port(), "FS-7_J2.jpg");
        cached += seconds_since(start);
        start = clock_type::now();
        const uint64_t m = fetch(device.port(), "S-1.jpg");
        file += seconds_since(start);
        if (n == 0 || m == 0) state.SkipWithError("a fetch failed");
        // Counts the cached fetch alone, while the time of an iteration spans both fetches;
        // compare the two through cached_ms and file_ms rather than the byte rate.
        bytes += n;
    }
    pmsd_mt_http_set_cacher(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cached_ms"] = 1000 * cached / static_cast<double>(state.iterations());
    state.counters["file_ms"] = 1000 * file / static_cast<double>(state.iterations());
    // Above 1 the cached variant is the faster one. For example, 1.8 ms for the file and 2.0 ms
    // for the variant give 0.9, which just meets the goal.
    state.counters["file_over_cached"] = cached > 0 ? file / cached : 0;
}
// Wall time is needed because this thread mostly waits in recv, and its CPU time would leave that
// waiting out.
BENCHMARK(BM_cached_variant_against_file)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink that only counts.
struct counting_sink {
    // Must stay the first member: count_write receives a pointer to it and casts that back to the
    // whole counting_sink.
    pmedia_sink base;
    uint64_t bytes;
};
void count_set_user_word(pmedia_sink *s, uintptr_t word) {
    s->user_word = word;
}
// Nothing to release, as the sink lives on the stack of transcode_alone.
void count_free(pmedia_sink *) {}
pu_bool count_write(pmedia_sink *s, const void *, uint32_t length, uint32_t *written) {
    reinterpret_cast<counting_sink *>(s)->bytes += length;
    // Reports the full length as taken, so the transcoder never sees a short write.
    if (written != nullptr) *written = length;
    return true;
}
pu_bool count_flush(pmedia_sink *) {
    return true;
}

// The image transcoder alone: 3000 x 2000 to 1620 x 1080.
bool transcode_alone(pmedia_image_decoder_factory_list *list, const std::string &path) {
    pmedia_image_decoder *decoder =
        pmedia_image_decoder_factory_list_create_decoder(list, "image/jpeg");
    pmedia_image_encoder *encoder = pmedia_jpeg_encoder_create();
    pmedia_source *source = pmedia_file_source_create();
    pmedia_image_transcoder *t = pmedia_image_transcoder_create();
    // The initialisers follow the field order of pmedia_sink: four functions, then the user word.
    // The last 0 starts the byte count.
    counting_sink sink = {{count_set_user_word, count_free, count_write, count_flush, 0}, 0};
    bool ok = decoder != nullptr && encoder != nullptr && source != nullptr && t != nullptr &&
              pmedia_file_source_set_path(source, path.c_str());
    if (ok) {
        pmedia_image_transcoder_set_decoder(t, decoder);
        pmedia_image_transcoder_set_encoder(t, encoder);
        pmedia_image_transcoder_set_source(t, source);
        pmedia_image_transcoder_set_sink(t, &sink.base);
        pmedia_image_transcoder_set_width(t, 1620);
        pmedia_image_transcoder_set_height(t, 1080);
        // A transcode that reports success but wrote nothing counts as a failure too.
        ok = pmedia_image_transcoder_transcode(t) && sink.bytes > 0;
    }
    // The transcoder holds pointers to the other objects, so it is freed before them. They are
    // released here one by one, and the null tests cover a create call that failed.
    pmedia_image_transcoder_free(t);
    if (source != nullptr) source->free(source);
    if (encoder != nullptr) encoder->free(encoder);
    if (decoder != nullptr) decoder->free(decoder);
    return ok;
}

// The variant made on every GET against the transcoder alone on the same file.
void BM_uncached_variant_against_transcoder(benchmark::State &state) {
    const std::string picture = pictures().empty() ? "" : pictures() + "/base_3000x2000.jpg";
    decoders d;
    // With no cacher set there is no stored variant to serve, so the GETs in the loop pay for
    // decoding, scaling and encoding, the same work transcode_alone does.
    pmsd_mt_http_set_cacher(nullptr);
    pmsd_mt_test::device device;
    const bool ok = !picture.empty() && device.ok() &&
                    pmsd_mt_http_add_transporter(device.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_jpeg_transporter_get_query_interface()) &&
                    pmsd_jpeg_transporter_set_image_decoder_selector(d.list) && device.start();
    if (!ok) {
        state.SkipWithError("the device does not start");
        return;
    }
    device.add("FS-7_J2.jpg", photo(picture), "jpeg");
    double served = 0;
    double alone = 0;
    for (auto _ : state) {
        auto start = clock_type::now();
        const bool got = fetch(device.port(), "FS-7_J2.jpg") > 0;
        served += seconds_since(start);
        // Both halves run back to back within an iteration, so a change in machine load tends to
        // affect them alike.
        start = clock_type::now();
        const bool made = transcode_alone(d.list, picture);
        alone += seconds_since(start);
        if (!got || !made) state.SkipWithError("a transcode failed");
    }
    state.counters["served_ms"] = 1000 * served / static_cast<double>(state.iterations());
    state.counters["transcoder_ms"] = 1000 * alone / static_cast<double>(state.iterations());
    // The share of time that serving adds to the bare transcode: 60 ms served against 50 ms alone
    // gives 0.2, the limit of the goal. A negative value means the fetch was faster.
    state.counters["overhead"] = alone > 0 ? served / alone - 1 : 0;
}
BENCHMARK(BM_uncached_variant_against_transcoder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
