// The JPEG transporter behind the HTTP media transport on loopback, with curl and raw sockets
// as clients: a variant sent chunked at its size and then from the cache with an entity tag,
// HEAD, the refusals, the Exif orientation, cover art, the real-time path without a cache and
// with a full cache file system, and with a slow decoder the one transcoding slot (503) and a
// client that reads nothing on the caching path. Sizes are read with ffprobe, tags with
// exiftool.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "cdsrdb/kv/prdb.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_png.h"
#include "media/pmedia_registry.h"
#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_cacher.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "transport/tests/mt_http_device.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// Requests go over loopback to a test device whose picture URLs are answered by the JPEG
// transporter, and the bodies that curl saves are measured with outside tools. The source pictures
// are generated once and shared by the tests. An item built by photo names its source file and
// variant sizes, add registers its URLs, and get fetches them. The start helper sets up the
// device, the optional cache, the transporter and the decoder list in that order before the server
// runs, and TearDown takes them apart so that nothing still in use is freed. Decoder threads and
// the test thread meet only in g_gate, under its lock.
const std::string &fixture_dir() {
    // Declared before dir because the initialiser of dir creates its files in this folder.
    static pu_testing::scratch_dir scratch;
    // The initialiser of a function-local static runs once, so the pictures are made on the first
    // call and later calls reuse the path. An empty string stands for failure, and the tests
    // assert on it before using any picture.
    static const std::string dir = [] {
        const std::string out = scratch.file("pictures");
        int status = -1;
        run_command(shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_picture_fixtures.sh") +
                        " " + shell_quote(out) + " 2>&1",
                    &status);
        if (status != 0) return std::string();
        // Cover art of two shapes, a photo turned by its Exif orientation.
        const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i ";
        // Both covers are 2:1, one larger and one smaller than the thumbnail box, so scaling down
        // and scaling up are both covered. The -n option makes exiftool take 6 as the raw tag
        // value.
        run_command(ff + "testsrc=size=1000x500:rate=1 -frames:v 1 " +
                        shell_quote(out + "/cover_1000x500.jpg") + " && " + ff +
                        "testsrc=size=100x50:rate=1 -frames:v 1 " +
                        shell_quote(out + "/cover_100x50.jpg") + " && cp " +
                        shell_quote(out + "/base_640x480.jpg") + " " +
                        shell_quote(out + "/turned_640x480.jpg") +
                        " && exiftool -q -n -overwrite_original -Orientation=6 " +
                        shell_quote(out + "/turned_640x480.jpg"),
                    &status);
        // A cover whose frame header gives the height 0.
        run_command(
            "python3 -c \"import sys; d = bytearray(open(sys.argv[1], 'rb').read()); "
            "i = d.index(b'\\xff\\xc0'); d[i + 5] = d[i + 6] = 0; "
            "open(sys.argv[2], 'wb').write(d)\" " +
                shell_quote(out + "/base_120x90.jpg") + " " +
                shell_quote(out + "/cover_zero_height.jpg"),
            &status);
        return status == 0 ? out : std::string();
    }();
    return dir;
}

std::string fixture(const char *name) {
    return fixture_dir() + "/" + name;
}

// Tools end their output with a newline, which would break comparisons with texts such as "6" or
// "160x120".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// "WxH" of a picture as ffprobe reads it.
std::string probed_size(const std::string &path) {
    // The csv writer joins width and height with "x" and p=0 drops the section name, giving for
    // example 1620x1080. Error output is discarded, so an unreadable file gives no size and fails
    // the comparison.
    return trimmed(
        run_command("ffprobe -v error -select_streams v:0 -show_entries "
                    "stream=width,height -of csv=s=x:p=0 " +
                    shell_quote(path) + " 2>/dev/null"));
}

const char kFlags[] = "DLNA.ORG_FLAGS=00f00000000000000000000000000000";

// A photo FS-<n> of path with its original res and variants J1.. of the given sizes.
std::string photo(const std::string &id, const std::string &path, const std::string &own,
                  const std::vector<std::string> &sizes) {
    // The path goes into the attribute unescaped, so it must hold no quote, ampersand or angle
    // bracket. The original resource is marked CI=0 and belongs to the "file" transporter.
    std::string item =
        "<item id=\"" + id + "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
        "\"><dc:title>p</dc:title><upnp:class>object.item.imageItem.photo"
        "</upnp:class><res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN="
        "JPEG_LRG;DLNA.ORG_CI=0\" resolution=\"" +
        own + "\" pemra:transporter=\"file\">http://[[IP]]:[[PORT]]/MediaTransport/" + id +
        ".jpg</res>";
    // Sizes are numbered from 1: for FS-7 with 3000x2000 and 1620x1080, the URLs end in
    // FS-7_J1.jpg and FS-7_J2.jpg. The size text is copied unchecked, which lets the refusal test
    // pass unusable ones such as "wide".
    for (size_t i = 0; i < sizes.size(); ++i) {
        item += "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=1;" +
                std::string(kFlags) + "\" resolution=\"" + sizes[i] + "\" pemra:file=\"" + path +
                "\" pemra:transporter=\"jpeg\">http://[[IP]]:[[PORT]]/MediaTransport/" + id + "_J" +
                std::to_string(i + 1) + ".jpg</res>";
    }
    return item + "</item>";
}

// A decoder that waits in decode until released (at most 30 s), for the slot tests.
struct slow_gate {
    // Guards open and waiting, which decoder threads and the test thread both touch.
    std::mutex lock;
    // Signals two events: a decoder has arrived, and the gate has been opened. Hence notify_all
    // and a predicate at each wait.
    std::condition_variable changed;
    bool open = false;
    // Counts the decodes that have arrived since SetUp. It does not go down when one continues, so
    // it is not the number currently blocked.
    int waiting = 0;
    // The JPEG decoder's own decode entry, saved by slow_create and called by slow_decode once the
    // wait is over.
    pu_bool (*real_decode)(pmedia_image_decoder *, uint8_t *, uint64_t, uint32_t *,
                           uint32_t *) = nullptr;
};
slow_gate g_gate;

pu_bool slow_decode(pmedia_image_decoder *d, uint8_t *buffer, uint64_t size, uint32_t *w,
                    uint32_t *h) {
    {
        std::unique_lock guard(g_gate.lock);
        ++g_gate.waiting;
        g_gate.changed.notify_all();
        // The predicate covers spurious wakeups and a gate that is already open. The result is
        // ignored, so after 30 s the decode goes ahead even if nobody opened the gate.
        g_gate.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_gate.open; });
    }
    // The lock was dropped at the end of the block above, so a long decode holds up neither
    // open_gate nor wait_for_decoders.
    return g_gate.real_decode(d, buffer, size, w, h);
}

// Nothing to release: the factory is a static object, not an allocated one.
void slow_free(pmedia_image_decoder_factory *) {}
pu_bool slow_extension(pmedia_image_decoder_factory *, const char *e) {
    return std::string(e) == "jpg";
}
pu_bool slow_mime(pmedia_image_decoder_factory *, const char *m) {
    return std::string(m) == "image/jpeg";
}
pu_bool slow_profile(pmedia_image_decoder_factory *, const char *) {
    return false;
}
// Creates a real JPEG decoder and replaces only its decode entry, so the pictures are genuine and
// just arrive late. A failed creation is passed on as nullptr.
pmedia_image_decoder *slow_create(pmedia_image_decoder_factory *) {
    pmedia_image_decoder *d = pmedia_jpeg_image_decoder_create();
    if (d != nullptr) {
        g_gate.real_decode = d->decode;
        d->decode = slow_decode;
    }
    return d;
}
// The entries are positional, and the three matching functions share one signature, so the
// compiler would not notice if two were swapped.
pmedia_image_decoder_factory g_slow_factory = {slow_free, slow_extension, slow_mime, slow_profile,
                                               slow_create};

// A cacher over a real key/value store under dir (cache and temporary folders below root).
struct cache {
    // Zeroed at construction because the destructor hands it to pmsd_cacher_free even when the
    // store could not be opened and init was skipped.
    pmsd_cacher cacher{};
    prdb *db = nullptr;
    // A constructor returns nothing, so the outcome is kept here and must be checked before the
    // cacher is used.
    bool ok = false;
    cache(const pu_testing::scratch_dir &dir, const std::string &root) {
        // The database lies directly in dir, not below root, so it stays off a file system mounted
        // on root.
        const std::string path = dir.file("cache.db");
        int status = -1;
        run_command(
            "sqlite3 -batch " + shell_quote(path + ".bak") + " < " +
                shell_quote(std::string(PU_TEST_SOURCE_DIR) + "/../../cdsrdb/kv/prdb_data.sql"),
            &status);
        db = status == 0 ? prdb_sqlite_create(path.c_str()) : nullptr;
        ok = db != nullptr && pmsd_cacher_init(&cacher);
        if (ok) {
            pmsd_cacher_set_db(&cacher, db);
            // Both folders go below root and so share its file system. The chain stops at the
            // first failure, and prepare comes last because it needs the folders to be set.
            ok = pmsd_cacher_set_cache_dir(&cacher, (root + "/c").c_str()) &&
                 pmsd_cacher_set_temp_dir(&cacher, (root + "/t").c_str()) &&
                 pmsd_cacher_prepare(&cacher);
        }
    }
    ~cache() {
        // The cacher was given the store, so it is freed before the store is.
        pmsd_cacher_free(&cacher);
        if (db != nullptr) prdb_free(db);
    }
};

// The device with the JPEG transporter, the JPEG and PNG decoders and (when asked) a cache.
class JpegTransporter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fixture_dir().empty()) << "the picture generator failed";
        list_ = pmedia_image_decoder_factory_list_create();
        jpeg_ = pmedia_jpeg_image_decoder_factory_create();
        png_ = pmedia_png_image_decoder_factory_create();
        ASSERT_TRUE(list_ != nullptr && jpeg_ != nullptr && png_ != nullptr);
        ASSERT_TRUE(pmedia_image_decoder_factory_list_add(list_, jpeg_));
        ASSERT_TRUE(pmedia_image_decoder_factory_list_add(list_, png_));
        // The gate is global and TearDown leaves it open, so it must be closed and its count
        // cleared before each test.
        g_gate.open = false;
        g_gate.waiting = 0;
    }
    void TearDown() override {
        // A decode still waiting at the gate would otherwise delay the shutdown until its 30 s
        // limit.
        open_gate();
        // The device goes first, while the cacher and decoder lists its transporter works with
        // still exist. The HTTP transport's pointer to the cacher is cleared next, before cache_
        // is destroyed.
        device_.reset();
        pmsd_mt_http_set_cacher(nullptr);
        cache_.reset();
        pmedia_image_decoder_factory_list_free(list_);
        if (slow_ != nullptr) pmedia_image_decoder_factory_list_free(slow_);
        // The factories are released by their own free entry, after the lists that refer to them.
        if (jpeg_ != nullptr) jpeg_->free(jpeg_);
        if (png_ != nullptr) png_->free(png_);
    }
    // Starts the device; with_cache gives the transporter a cacher, slow the waiting decoder.
    void start(bool with_cache, bool slow = false) {
        device_ = std::make_unique<pmsd_mt_test::device>();
        ASSERT_TRUE(device_->ok());
        if (with_cache) {
            // The cache lives in the device's scratch folder, which is why the device is created
            // first.
            const std::string root = device_->dir().file("cache");
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            cache_ = std::make_unique<cache>(device_->dir(), root);
            ASSERT_TRUE(cache_->ok);
            pmsd_mt_http_set_cacher(&cache_->cacher);
        }
        ASSERT_TRUE(pmsd_mt_http_add_transporter(device_->handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_jpeg_transporter_get_query_interface()));
        // The slow list replaces the normal one instead of extending it, so no ordinary JPEG
        // decoder can be picked past the gate.
        pmedia_image_decoder_factory_list *use = list_;
        if (slow) {
            slow_ = pmedia_image_decoder_factory_list_create();
            ASSERT_TRUE(pmedia_image_decoder_factory_list_add(slow_, &g_slow_factory));
            use = slow_;
        }
        ASSERT_TRUE(pmsd_jpeg_transporter_set_image_decoder_selector(use));
        // Serving begins last, so the first request already finds the transporter, the decoders
        // and any cacher in place.
        ASSERT_TRUE(device_->start());
    }
    // Registers the same item under every URL, so only the requested name tells the variants
    // apart. The number of variants must match the sizes given to photo: 3 for FS-7 adds FS-7.jpg
    // and FS-7_J1.jpg to FS-7_J3.jpg, the latter three for "jpeg".
    void add(const std::string &id, const std::string &item, int variants) {
        device_->add(id + ".jpg", item);
        for (int i = 1; i <= variants; ++i)
            device_->add(id + "_J" + std::to_string(i) + ".jpg", item, "jpeg");
    }
    // The 3000 x 2000 photo FS-7 with the ladder's first three sizes.
    void add_big_photo() {
        add("FS-7",
            photo("FS-7", fixture("base_3000x2000.jpg"), "3000x2000",
                  {"3000x2000", "1620x1080", "1080x720"}),
            3);
    }
    pupnp_test::http_answer get(const std::string &segment, const std::string &arguments = "") {
        return device_->get(segment, arguments);
    }
    // Holds the body of the latest get, so a test must examine it before making the next request.
    std::string body_file() const { return device_->dir().file("curl.body"); }
    void open_gate() {
        std::lock_guard guard(g_gate.lock);
        // Changed under the lock so that a decoder that has just tested the predicate cannot miss
        // the notification.
        g_gate.open = true;
        g_gate.changed.notify_all();
    }
    // Returns true once n decodes have reached the gate and false after 20 s, stretched by the
    // emulation factor.
    bool wait_for_decoders(int n) {
        std::unique_lock guard(g_gate.lock);
        return g_gate.changed.wait_for(guard,
                                       std::chrono::seconds(20 * pu_testing::emulation_slowdown()),
                                       [n] { return g_gate.waiting >= n; });
    }

    pmedia_image_decoder_factory_list *list_ = nullptr;
    pmedia_image_decoder_factory_list *slow_ = nullptr;
    pmedia_image_decoder_factory *jpeg_ = nullptr;
    pmedia_image_decoder_factory *png_ = nullptr;
    std::unique_ptr<pmsd_mt_test::device> device_;
    std::unique_ptr<cache> cache_;
};

// The Part's main case: J2 of a 3000 x 2000 photo is made at 1620 x 1080 and sent chunked;
// the next GET is the stored file with its length and entity tag, and honours If-None-Match.
TEST_F(JpegTransporter, VariantIsMadeOnceThenServedFromTheCache) {
    start(true);
    add_big_photo();
    // HEAD before anything is stored answers the head of the GET to come.
    pupnp_test::http_answer a = get("FS-7_J2.jpg", "-I");
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(a.has_header("Content-Length")) << a.headers;
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(a.header("transferMode.dlna.org"), "Interactive");

    a = get("FS-7_J2.jpg");
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(a.has_header("Etag"));
    EXPECT_EQ(probed_size(body_file()), "1620x1080");
    const std::string first = a.body;
    // The HEAD also produced an end event, so the GET is the second one, at index 1.
    std::vector<pmsd_mt_test::end_event> ends = device_->wait_ends(2);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].status, "200");
    EXPECT_FALSE(ends[1].aborted);
    // The count equals the body as curl decoded it, so it leaves out the chunk framing.
    EXPECT_EQ(ends[1].bytes, first.size());

    a = get("FS-7_J2.jpg");
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(a.header("Content-Length"), std::to_string(first.size()));
    EXPECT_FALSE(a.has_header("Transfer-Encoding"));
    const std::string etag = a.header("Etag");
    EXPECT_FALSE(etag.empty()) << a.headers;
    // The stored copy must be byte for byte what the first client received.
    EXPECT_EQ(a.body, first);
    ends = device_->wait_ends(3);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_FALSE(ends[2].aborted);
    EXPECT_EQ(ends[2].bytes, first.size());

    // The single quotes keep the shell from removing double quotes that belong to the entity tag.
    a = get("FS-7_J2.jpg", "-H 'If-None-Match: " + etag + "'");
    EXPECT_EQ(a.status, 304) << a.headers;
    EXPECT_TRUE(a.body.empty());
    // Another variant of the same picture is a result of its own.
    a = get("FS-7_J3.jpg");
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(probed_size(body_file()), "1080x720");
}

TEST_F(JpegTransporter, Refusals) {
    start(true);
    add_big_photo();
    // This file is never created: the item itself is well formed, but its source cannot be read.
    const std::string missing = device_->dir().file("gone.jpg");
    add("FS-8", photo("FS-8", missing, "640x480", {"320x240"}), 1);
    add("FS-9", photo("FS-9", fixture("base_640x480.jpg"), "640x480", {"0x0", "wide", "5000x10"}),
        3);
    // A variant URL without a size tag.
    device_->add("FS-10.jpg", photo("FS-10", fixture("base_640x480.jpg"), "640x480", {}), "jpeg");
    // The refusals cover request headers and methods first, then variants that cannot be made.
    // Status 0 stands for no HTTP answer at all.
    const struct {
        const char *segment;
        const char *arguments;
        int status;
    } cases[] = {
        {"FS-7_J2.jpg", "-H 'Range: bytes=0-99'", 406},
        {"FS-7_J2.jpg", "-H 'transferMode.dlna.org: Streaming'", 406},
        {"FS-7_J2.jpg", "-H 'transferMode.dlna.org: Bogus'", 406},
        {"FS-7_J2.jpg", "-H 'TimeSeekRange.dlna.org: npt=0-'", 400},
        {"FS-7_J2.jpg", "-H 'PlaySpeed.dlna.org: speed=2'", 400},
        {"FS-7_J2.jpg", "-H 'realTimeInfo.dlna.org: DLNA.ORG_TLAG=*'", 400},
        {"FS-7_J2.jpg", "-X POST -d x", 501},
        {"FS-7_J2.jpg", "-H 'If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT'", 412},
        {"FS-8_J1.jpg", "", 500},
        {"FS-9_J1.jpg", "", 500},
        {"FS-9_J2.jpg", "", 500},
        {"FS-9_J3.jpg", "", 500},
        {"FS-10.jpg", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.segment) + " " + c.arguments);
        const pupnp_test::http_answer a = get(c.segment, c.arguments);
        EXPECT_EQ(a.status, c.status) << a.headers;
        // 52: the connection closed without an answer.
        if (c.status == 0) {
            EXPECT_EQ(a.exit, 52);
        }
    }
    // All 13 requests must report an end, even the one closed without an answer. They are
    // collected before the successful requests below, whose ends would not be marked as aborted.
    const std::vector<pmsd_mt_test::end_event> ends =
        device_->wait_ends(sizeof cases / sizeof cases[0]);
    ASSERT_EQ(ends.size(), sizeof cases / sizeof cases[0]);
    for (const auto &e : ends) EXPECT_TRUE(e.aborted) << e.status;
    // A player's first request, the whole picture from byte 0, is served like a plain GET.
    const pupnp_test::http_answer whole = get("FS-7_J3.jpg", "-H 'Range: bytes = 0-'");
    // An open range from byte 0 gets 200 rather than 206, spaces around "=" included, whereas
    // bytes=0-99 was refused above with 406.
    EXPECT_EQ(whole.status, 200) << whole.headers;
    EXPECT_EQ(whole.body, get("FS-7_J3.jpg", "").body);
    // Interactive and Background are served.
    for (const char *mode : {"Interactive", "Background"}) {
        const pupnp_test::http_answer a =
            get("FS-7_J3.jpg", std::string("-H 'transferMode.dlna.org: ") + mode + "'");
        EXPECT_EQ(a.status, 200) << mode;
        EXPECT_EQ(a.header("transferMode.dlna.org"), mode);
    }
}

TEST_F(JpegTransporter, ExifOrientationIsKept) {
    start(true);
    const std::string turned = fixture("turned_640x480.jpg");
    // Checks the fixture itself first, since a source without the tag would make the comparisons
    // below pointless.
    ASSERT_EQ(trimmed(run_command("exiftool -s3 -n -Orientation " + shell_quote(turned))), "6");
    add("FS-3", photo("FS-3", turned, "640x480", {"320x240", "160x120"}), 2);
    for (const char *segment : {"FS-3_J1.jpg", "FS-3_J2.jpg"}) {
        SCOPED_TRACE(segment);
        // The second round reads the stored result, so the tag has to be part of the cached file
        // and not only of the first answer.
        for (int round = 0; round < 2; ++round) {  // made, then stored
            const pupnp_test::http_answer a = get(segment);
            ASSERT_EQ(a.status, 200) << a.headers;
            EXPECT_EQ(
                trimmed(run_command("exiftool -s3 -n -Orientation " + shell_quote(body_file()))),
                "6");
        }
    }
    // The pixels are not turned: orientation 6 describes a quarter turn, yet the size stays
    // 160x120 and does not become 120x160.
    EXPECT_EQ(probed_size(body_file()), "160x120");
}

// Cover art is fitted into 160 x 160, larger or smaller, JPEG or PNG.
TEST_F(JpegTransporter, CoverArtIsFittedIntoTheThumbnailBox) {
    start(false);
    // The longer side becomes 160 and the other follows: 1000x500 times 0.16 and 100x50 times 1.6
    // both give 160x80, while the square PNG fills the box.
    const struct {
        const char *file;
        const char *size;  // nullptr: refused
    } cases[] = {
        {"cover_1000x500.jpg", "160x80"},
        {"cover_100x50.jpg", "160x80"},
        {"cover_600.png", "160x160"},
        {"cover_zero_height.jpg", nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string id = "FS-2" + std::to_string(n++);
        // The variant hangs on albumArtURI instead of a res and carries no resolution, so the size
        // has to come from the thumbnail box. The ids run from FS-20 to FS-23.
        device_->add(id + "_J1.jpg",
                     "<item id=\"" + id +
                         "\" parentID=\"0\" restricted=\"1\"><dc:title>s</dc:title><upnp:class>"
                         "object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\""
                         "http-get:*:audio/mpeg:*\">http://[[IP]]:[[PORT]]/MediaTransport/" +
                         id +
                         ".mp3</res><upnp:albumArtURI dlna:profileID=\"JPEG_TN\" "
                         "pemra:file=\"" +
                         fixture(c.file) +
                         "\" pemra:transporter=\"jpeg\">"
                         "http://[[IP]]:[[PORT]]/MediaTransport/" +
                         id + "_J1.jpg</upnp:albumArtURI></item>",
                     "jpeg");
        const pupnp_test::http_answer a = get(id + "_J1.jpg");
        // A height of 0 gives no shape to fit into the box, so this request ends in 500 rather
        // than in a picture.
        if (c.size == nullptr) {
            EXPECT_EQ(a.status, 500) << a.headers;
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.headers;
        EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
        EXPECT_FALSE(a.has_header("contentFeatures.dlna.org"));
        EXPECT_EQ(probed_size(body_file()), c.size);
    }
}

// Without a cache every GET is made again and sent chunked; HTTP/1.0 gets the body until the
// connection closes.
TEST_F(JpegTransporter, RealTimeWithoutACache) {
    start(false);
    add_big_photo();
    // The second round would show a length and an entity tag if the first result had been kept.
    for (int round = 0; round < 2; ++round) {
        const pupnp_test::http_answer a = get("FS-7_J3.jpg");
        ASSERT_EQ(a.status, 200) << a.headers;
        EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(a.has_header("Etag"));
        EXPECT_EQ(probed_size(body_file()), "1080x720");
    }
    // The -0 option makes curl speak HTTP/1.0, which has no chunked coding. With no length either,
    // closing the connection marks the end of the body.
    const pupnp_test::http_answer a = get("FS-7_J3.jpg", "-0");
    ASSERT_EQ(a.status, 200) << a.headers;
    EXPECT_FALSE(a.has_header("Transfer-Encoding"));
    EXPECT_FALSE(a.has_header("Content-Length"));
    EXPECT_EQ(probed_size(body_file()), "1080x720");
}

// One picture is made at a time: a second request waits about 15 s, then gets 503.
TEST_F(JpegTransporter, SecondRequestGets503WhileTheSlotIsBusy) {
    start(true, true);
    add_big_photo();
    // The first request writes into its own folder, so the two curl runs do not overwrite each
    // other's body. It is declared before the future, whose destructor waits for that curl to
    // finish.
    pu_testing::scratch_dir first_dir;
    auto first = std::async(std::launch::async, [&] {
        return pupnp_test::curl(first_dir, "--max-time 60 '" + device_->url("FS-7_J3.jpg") + "'");
    });
    // Without this wait the second request could reach the slot first and the roles would be
    // swapped.
    ASSERT_TRUE(wait_for_decoders(1));
    const auto begin = std::chrono::steady_clock::now();
    // 40 s is longer than the wait for the slot, so the 503 arrives before curl gives up. That
    // wait is also shorter than the gate's 30 s limit, which keeps the first decode blocked
    // throughout.
    const pupnp_test::http_answer second = get("FS-7_J2.jpg", "--max-time 40");
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(second.status, 503) << second.headers;
    // Slightly under the nominal 15 s to allow for timing differences, but enough to show that the
    // request was held and not refused at once.
    EXPECT_GE(waited, std::chrono::seconds(13));
    // Opened before the result is fetched, because the first request cannot finish while its
    // decoder waits.
    open_gate();
    const pupnp_test::http_answer a = first.get();
    EXPECT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(probed_size(first_dir.file("curl.body")), "1080x720");
}

// On the caching path the slot is free once the result is stored: a client that reads nothing
// of its picture keeps no other picture from being made.
TEST_F(JpegTransporter, ClientReadingNothingBlocksNoTranscode) {
    start(true);
    add_big_photo();
    // A client with a tiny receive window asks for the whole 3000 x 2000 picture.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    // Set before connect so that the small window applies from the handshake on.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(device_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request =
        "GET /MediaTransport/FS-7_J1.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // With MSG_NOSIGNAL, a connection closed by the other side gives an error instead of a SIGPIPE
    // that would end the test program. Nothing is read from this socket afterwards.
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Wait (bounded) until its result is stored: the cache then answers it with a length.
    bool stored = false;
    // 200 tries 100 ms apart allow about 20 s, multiplied by the emulation factor.
    for (int i = 0; i < 200 * pu_testing::emulation_slowdown() && !stored; ++i) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // Looked up by source path and variant name: FS-7_J1.jpg is stored under the picture's
        // path and "J1.jpg", without the item id.
        stored = pmsd_cacher_lookup(&cache_->cacher, fixture("base_3000x2000.jpg").c_str(),
                                    "J1.jpg", &out);
        pu_array_free(&out);
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(stored);
    // A busy slot would answer 503.
    const pupnp_test::http_answer a = get("FS-7_J2.jpg", "--max-time 60");
    EXPECT_EQ(a.status, 200) << a.headers;
    EXPECT_EQ(probed_size(body_file()), "1620x1080");
    // The first client is still being served.
    EXPECT_EQ(device_->wait_ends(1).size(), 1u);
    close(fd);
}

// A cache on a file system that is full: the picture is still sent, made in real time.
TEST(JpegTransporterFullCache, StillServesByRealTime) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(fixture_dir().empty()) << "the picture generator failed";
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string root = dir.file("full");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The outcome travels back as a string: empty for success, a "SKIP: " prefix where the mounts
    // are not possible, and otherwise the error text.
    const std::string result = ns.in_child(
        [&]() -> std::string {
            // The new mount namespace is made private before the tmpfs is mounted, so the mount
            // does not spread to the rest of the system.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", root.c_str(), "tmpfs", 0, "size=32k,mode=0755") != 0) {
                return "SKIP: no mount namespace with a tmpfs here";
            }
            pmedia_image_decoder_factory_list *list = pmedia_image_decoder_factory_list_create();
            pmedia_image_decoder_factory *jpeg = pmedia_jpeg_image_decoder_factory_create();
            pmedia_image_decoder_factory_list_add(list, jpeg);
            std::string error;
            {
                // The cache is declared before the device, so the device is destroyed first. The
                // block closes before the decoder list and factory are freed below.
                cache c(dir, root);
                pmsd_mt_test::device device;
                if (!device.ok() || !c.ok) error = "no device or cache";
                pmsd_mt_http_set_cacher(&c.cacher);
                if (error.empty() &&
                    (!pmsd_mt_http_add_transporter(device.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                   pmsd_jpeg_transporter_get_query_interface()) ||
                     !pmsd_jpeg_transporter_set_image_decoder_selector(list) || !device.start())) {
                    error = "the device does not start";
                }
                const std::string item = photo("FS-7", fixture("base_3000x2000.jpg"), "3000x2000",
                                               {"3000x2000", "1620x1080"});
                device.add("FS-7_J2.jpg", item, "jpeg");
                // The second round must be chunked again, which shows that the failed attempt to
                // store left no entry to serve from.
                for (int round = 0; round < 2 && error.empty(); ++round) {
                    const pupnp_test::http_answer a = device.get("FS-7_J2.jpg");
                    if (a.status != 200 || a.header("Transfer-Encoding") != "chunked" ||
                        probed_size(device.dir().file("curl.body")) != "1620x1080") {
                        error = "round " + std::to_string(round) + ": " + a.headers;
                    }
                }
                // A result that could not be stored must not leave its partial file behind, where
                // it would go on filling the small file system.
                const std::string left =
                    trimmed(run_command("find " + shell_quote(root + "/t") + " -type f"));
                if (error.empty() && !left.empty()) error = "left in the temporary folder: " + left;
                pmsd_mt_http_set_cacher(nullptr);
            }
            pmedia_image_decoder_factory_list_free(list);
            jpeg->free(jpeg);
            return error;
        },
        60000 * pu_testing::emulation_slowdown());
    // Drops the six characters of "SKIP: " and reports the rest as the reason.
    if (result.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, "");
}

}  // namespace
