// The ContentDirectory under load: the stack's HTTP server, the production SOAP stub in the
// media server's asynchronous mode (three action threads), the entity and the current database
// back end on a library of 10 000 tracks (100 folders of 100 and the category All Music, whose
// children are references to every track), served on loopback to clients that each hold one
// connection (keep-alive) or open one per request.
//
// Three measures:
// - Load: 1, 8, 32, 128 and 512 concurrent clients for a short while each on Browse of the
//   root, of a folder page and of an All Music page (100 children each) and Search by class:
//   requests per second, p50 and p99 latency, answers refused with 503 and Retry-After (a
//   clean refusal the client retries), and failures (anything else: other statuses, resets,
//   broken or missing answers). Goal: no failure.
// - Cost of the layers: one client in turn browses pages of 100 children of a folder and of All
//   Music over HTTP, against the same database calls alone (connection, read transaction, the
//   page with the same filter, hidden ids and sort, the DIDL-Lite written). Goals: All Music
//   within 1.5 times a folder, and each within 1.5 times its database call.
// - Slow heads: 1000 connections from two addresses trickling heads that never end, while 8
//   clients browse. Goal: no failed Browse.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/cds/cds_entity.h"
#include "server/cds/pmsd_cds_stub.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"

namespace {

// Together these give 100 * 100 = 10 000 tracks. Track i goes into folder i / kPerFolder, so F0
// holds tracks 0 to 99 and F99 holds 9900 to 9999.
constexpr uint32_t kFolders = 100;
constexpr uint32_t kPerFolder = 100;
constexpr uint32_t kItems = kFolders * kPerFolder;
// Equal to kPerFolder, so one page from start 0 is a whole folder. database_page() fails when
// fewer children than this come back, so a larger page needs larger folders as well.
constexpr uint32_t kPage = 100;
constexpr const char *kSort = "+dc:title";
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kUdn = "uuid:6f1c0a2e-5d3b-4e7a-9c1d-2b3a4c5d6e7f";
// How long clients go on starting requests. One in flight at the end is still completed, so a
// level lasts somewhat longer than this.
constexpr auto kLevelTime = std::chrono::milliseconds(250);
constexpr int kCostRequests = 100;

// The slash added to the macro is the one rfind() cuts off again, so "/src/bench" gives
// "/src/bench/..", the directory above the benchmarks.
std::string source_dir() {
    std::string here = PU_BENCH_SOURCE_DIR "/";
    return here.substr(0, here.rfind('/')) + "/..";
}

// The base of 100000 keeps the ids at one width: 0 gives T100000 and 9999 gives T109999.
std::string track_id(uint32_t i) {
    return "T" + std::to_string(100000 + i);
}

// Both strings go into the XML unescaped, so neither may hold markup characters.
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// The device description with the one service, and the stack's configuration naming it.
std::string write_device(const pu_testing::scratch_dir &dir, const std::string &services) {
    pu_testing::write_file(
        dir.file("desc.xml"),
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<friendlyName>load</friendlyName><UDN>" +
            std::string(kUdn) + "</UDN><serviceList>" + services +
            "</serviceList></device></root>\n");
    // The configuration ties the description's path on disk to the URL path it is served under.
    // Its own path is returned for pupnp_dvc_setup().
    const std::string conf = dir.file("conf.xml");
    pu_testing::write_file(
        conf,
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
            dir.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
    return conf;
}

// The server: the stack, the production stub and the entity on a generated library.
struct server {
    // Every failure leaves ok false, which the benchmarks check before use. A failure of the
    // database returns before pupnp_init(), so inited stays false too and the destructor leaves
    // the stack alone.
    server() {
        pupnp_http_install();
        pupnp_ssdp_part_install();
        pupnp_dvc_evtmgr_install();
        if (!open_database() || !fill()) return;
        // The list has to include dc:title, the property in kSort that the requests sort by.
        pu_testing::write_file(dir.file("sort_caps"), "dc:title,dc:date,upnp:album\n");
        std::string params;
        for (const char *n :
             {"sync_dir_list_path", "sync_mime_type_list_path", "ignore_pattern_list_path",
              "category_ignore_pattern_list_path", "thumbnailer_path"}) {
            params += param(n, dir.file(n));
        }
        params += param("usable_sort_caps_path", dir.file("sort_caps"));
        params += param("created_protocol_info_path", dir.file("created_protocol_info"));
        params += param("maximum_simultaneous_thread", "3");
        const std::string services =
            "<service><serviceType>" + std::string(kCdsType) + "</serviceType><serviceId>" +
            kCdsId +
            "</serviceId><SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control"
            "</controlURL><eventSubURL>/dev/cds/event</eventSubURL><pemra:X_paramList>" +
            params + "</pemra:X_paramList></service>";
        const std::string conf = write_device(dir, services);
        // Static, so the pointer handed to pupnp_dvc_register_service() stays valid after the
        // constructor returns.
        static const pupnp_dvc_service_interface cds = {
            kCdsId, pupnp_dvc_service_adapter_get_query_interface()};
        pmsd_cds_stub_set_async_mode(true);
        inited = pupnp_init(&handle, 0, 0);
        // The chain stops at the first step that fails, so no later step runs on a half-configured
        // handle. The service is registered before its two components, the stub and the entity,
        // are set on it.
        ok = inited && pupnp_set_http_listen_address(&handle, "127.0.0.1", nullptr) &&
             pupnp_dvc_enable_http_server(&handle, true) &&
             pupnp_dvc_setup(&handle, conf.c_str()) && pupnp_dvc_register_service(&handle, &cds) &&
             pupnp_dvc_service_adapter_set_component(&handle, kCdsId,
                                                     pmsd_cds_stub_get_query_interface()) &&
             pupnp_dvc_service_adapter_set_component(
                 &handle, kCdsId, content_directory_service_get_entity_query_interface());
        // Done before pupnp_start(), so the entity has its database when the first request
        // arrives.
        content_directory_service_set_dms_rdb(&rdb);
        // The port is asked for after the start; the clients and the Host header use this value.
        ok = ok && pupnp_start(&handle) && pupnp_get_http_port(&handle, &port);
    }
    // The order matters: the stack is stopped first, so that requests end before the entity loses
    // its pointer to rdb and the database under it is freed.
    ~server() {
        if (inited) {
            pupnp_stop(&handle);
            pupnp_free(&handle);
        }
        content_directory_service_set_dms_rdb(nullptr);
        if (db != nullptr) pcdsrdb_free(db);
    }
    // Runs the schema script through plain SQLite into cds.db.bak, then creates and starts the
    // back end on cds.db. An empty script counts as a failure, since SQLite would accept it and
    // leave a database without tables.
    bool open_database() {
        const std::string path = dir.file("cds.db");
        const std::string script =
            pu_testing::read_file(source_dir() + "/cdsrdb/schema/cdsrdb_4_2.sql");
        sqlite3 *h = nullptr;
        if (script.empty() || sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return false;
        const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr);
        // Closed whether or not the script ran, and before the back end starts on its own path; rc
        // keeps the result for the check after it.
        sqlite3_close(h);
        if (rc != SQLITE_OK) return false;
        db = pcdsrdb_sqlite2_create(path.c_str());
        if (db == nullptr || !pcdsrdb_start(db)) return false;
        // The one back end fills all three members, so it is freed once, through db.
        rdb = {db, db, db};
        return true;
    }
    // The wrapper declares the dc, upnp and pemra prefixes, so the object text can use them
    // without declarations of its own. The text goes in as it is and must be well-formed.
    bool create(pcdsrdb_connection *c, const std::string &object) {
        const std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
            object + "</DIDL-Lite>";
        return pcdsrdb_create_object(db, c, didl.data(), didl.size());
    }
    static std::string container(const std::string &id, const std::string &parent,
                                 const std::string &title) {
        return "<container id=\"" + id + "\" parentID=\"" + parent +
               "\" restricted=\"1\"><dc:title>" + title +
               "</dc:title><upnp:class>object.container</upnp:class></container>";
    }
    // Tracks of mixed formats, titles and tags; All Music refers to every one.
    bool fill() {
        // The columns are the MIME type, the last field of protocolInfo and the file extension.
        // The first row gives "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3" and a file ending in .mp3.
        static const char *const kFormats[][3] = {
            {"audio/mpeg", "DLNA.ORG_PN=MP3", "mp3"},
            {"audio/mp4", "DLNA.ORG_PN=AAC_ISO_320", "m4a"},
            {"audio/x-flac", "*", "flac"},
            {"audio/L16;rate=44100;channels=2", "DLNA.ORG_PN=LPCM", "wav"},
            {"audio/x-ms-wma", "DLNA.ORG_PN=WMABASE", "wma"},
        };
        // The whole library is written in one transaction, which spares a commit for each of some
        // 20 000 objects. The first failure clears good, which ends both loops and skips the
        // commit.
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        bool good = c != nullptr && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE) &&
                    create(c, container("FS-Folder", "0", "Folders")) &&
                    create(c, container("AM", "0", "All Music"));
        // Folders come before the tracks that name them as parent.
        for (uint32_t f = 0; good && f < kFolders; ++f) {
            good = create(
                c, container("F" + std::to_string(f), "FS-Folder", "Folder " + std::to_string(f)));
        }
        // The index alone decides every field, so each run gets the same library. Track 4217 is
        // T104217 in F42, a flac file titled "4423 Song of 46", by Artist 17 on Album 17, Genre 1,
        // track number 6, dated 1987.
        for (uint32_t i = 0; good && i < kItems; ++i) {
            const std::string id = track_id(i);
            const auto &fmt = kFormats[i % 5];
            // 7919 shares no factor with 10 000, so the titles start with each number from 0 to
            // 9999 once, in an order unlike that of creation: 0, 7919, 5838. Sorting by title
            // therefore can't lean on insertion order. The largest product, about 79 million, fits
            // in 32 bits.
            good = create(
                c, "<item id=\"" + id + "\" parentID=\"F" + std::to_string(i / kPerFolder) +
                       "\" restricted=\"1\"><dc:title>" + std::to_string((i * 7919) % kItems) +
                       " Song of " + std::to_string(i % 97) + "</dc:title><dc:creator>Artist " +
                       std::to_string(i % 50) +
                       "</dc:creator><upnp:class>object.item.audioItem.musicTrack"
                       "</upnp:class><upnp:album>Album " +
                       std::to_string(i % 200) + "</upnp:album><upnp:genre>Genre " +
                       std::to_string(i % 17) + "</upnp:genre><upnp:originalTrackNumber>" +
                       std::to_string(1 + i % 12) + "</upnp:originalTrackNumber><dc:date>" +
                       std::to_string(1970 + i % 50) +
                       "-01-01</dc:date><res protocolInfo="
                       "\"http-get:*:" +
                       fmt[0] + ":" + fmt[1] + "\" size=\"" + std::to_string(3000000 + i * 37) +
                       "\" duration=\"0:03:20.000\" pemra:file=\"/mnt/media/" + id + "." + fmt[2] +
                       "\" pemra:transporter=\"file\">http://[[IP]]:[[PORT]]/" + id + "_0." +
                       fmt[2] + "</res></item>");
            // The reference needs an id of its own beside the track's: T104217 appears under AM as
            // AM-T104217.
            good = good && pcdsrdb_create_reference2(db, c, "AM", id.c_str(), ("AM-" + id).c_str(),
                                                     true, nullptr, false);
        }
        good = good && pcdsrdb_commit(db, c);
        // Reached on success and failure alike, so the connection doesn't outlive the filling.
        if (c != nullptr) pcdsrdb_free_connection(db, c);
        return good;
    }

    // Declared first and so destroyed last: the directory outlives the other members, and the
    // destructor's body has closed the database in it by then.
    pu_testing::scratch_dir dir;
    // Owned here and freed in the destructor; rdb holds further pointers to the same object.
    pcdsrdb *db = nullptr;
    dms_rdb rdb{};
    pupnp handle{};
    // True once pupnp_init() has succeeded, even when a later step failed and ok is false; the
    // destructor goes by this one.
    bool inited = false;
    bool ok = false;
    uint16_t port = 0;
};

// Built on the first call and shared by all the benchmarks, so the library is generated once. It
// is destroyed at program exit.
server &the_server() {
    static server s;
    return s;
}

// HTTP/1.1 keeps a connection open by default, so a header is needed just for the closing case.
// Content-Length counts the bytes of the body, which must be exact for the server to find the next
// request on the same connection.
std::string soap_request(uint16_t port, const char *action, const std::string &body,
                         bool keep_alive) {
    return "POST /dev/cds/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + kCdsType + "#" +
           action + "\"\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The array is copied by its used length, without relying on a terminating null, and freed before
// the return.
std::string browse_body(const char *id, uint32_t start) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    pav_cds_make_browse(&b, 1, id, "BrowseDirectChildren", "*", start, kPage, kSort);
    std::string out(static_cast<const char *>(b.data), b.used);
    pu_array_free(&b);
    return out;
}

// Searches from the root. The tracks' class, object.item.audioItem.musicTrack, derives from the
// one named, so the generated tracks match and the containers don't.
std::string search_body(uint32_t start) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    pav_cds_make_search(&b, 1, "0", "upnp:class derivedfrom \"object.item.audioItem\"", "*", start,
                        kPage, kSort);
    std::string out(static_cast<const char *>(b.data), b.used);
    pu_array_free(&b);
    return out;
}

// One client connection; blocking with time-outs.
class client {
public:
    // No connection is made yet; the first exchange() opens it, so that request's time includes
    // the connect.
    explicit client(uint16_t port) : port_(port) {}
    ~client() { close_socket(); }
    // The object owns its descriptor; a copy would close the same one a second time.
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // The answer's status; 0 when the exchange failed (reset, time-out, broken answer). As
    // HTTP clients do, a kept connection that the server closed before any byte of the answer
    // is opened again once.
    int exchange(const std::string &request, bool *retry_after) {
        // Noted before the attempt, which may open or close the socket itself. A failure on a
        // fresh connection is not retried, and neither is one after part of an answer has arrived.
        const bool reused = fd_ >= 0;
        bool answered = false;
        const int status = attempt(request, retry_after, &answered);
        if (status != 0 || !reused || answered) return status;
        // The failed attempt has closed the socket, so this one connects anew, and its result
        // stands.
        return attempt(request, retry_after, &answered);
    }
    void close_socket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        // Bytes left from the old connection would otherwise be read as the start of the next
        // answer.
        buffer_.clear();
    }

private:
    // Sends one request and reads the complete answer, dropping the body. Reading it to the end
    // leaves a kept connection at the start of the next answer; on any failure the socket is
    // closed, because that position is lost.
    int attempt(const std::string &request, bool *retry_after, bool *answered) {
        *retry_after = false;
        if (fd_ < 0 && !connect_socket()) return 0;
        if (!send_all(request)) {
            close_socket();
            return 0;
        }
        std::string head;
        // Whether part of an answer came must be noted before close_socket() empties the buffer,
        // as exchange() decides on the retry by it.
        if (!read_head(&head)) {
            *answered = !buffer_.empty();
            close_socket();
            return 0;
        }
        *answered = true;
        // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi() stops at the space after
        // it. A shorter line gives 0, which counts as a failed exchange.
        const int status = head.size() > 12 ? atoi(head.c_str() + 9) : 0;
        // Header names ignore case, so the search runs on a lowered copy. The leading line break
        // in each pattern keeps it from matching in the middle of a line.
        const std::string lower = lowered(head);
        *retry_after = lower.find("\r\nretry-after:") != std::string::npos;
        bool ok = false;
        if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            ok = read_chunked();
        } else {
            // Without chunks or a length the end of the body can't be told on an open connection,
            // so that is a failure. 17 is the length of the pattern, which puts strtoul() at the
            // value; it skips leading blanks.
            const size_t at = lower.find("\r\ncontent-length:");
            ok = at != std::string::npos &&
                 read_exact(strtoul(lower.c_str() + at + 17, nullptr, 10));
        }
        if (!ok) {
            close_socket();
            return 0;
        }
        // The server is about to close, so the next exchange() starts with a fresh connection and
        // not with a failed attempt.
        if (lower.find("\r\nconnection: close") != std::string::npos) close_socket();
        return status;
    }
    static std::string lowered(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
        return s;
    }
    bool connect_socket() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        // Ten seconds without progress make send() or recv() fail. The client then counts a
        // failure; without the limit a stalled answer would block its thread, and load() would
        // wait for it in join().
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Nagle's algorithm could hold back the last small segment of a request until an
        // acknowledgement comes, which would show up as latency.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close_socket();
            return false;
        }
        return true;
    }
    bool send_all(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
            // into an error; the default SIGPIPE would end the whole benchmark.
            const ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Adds what one recv() yields. The server's close (0) and an error or time-out (negative) both
    // end in false.
    bool fill() {
        char b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buffer_.append(b, static_cast<size_t>(n));
        return true;
    }
    // Takes the head off the buffer and leaves what follows it, which may be the start of the
    // body. The head keeps its last line break, so every header line in it is complete. More than
    // 64 KiB without an empty line is given up as broken.
    bool read_head(std::string *head) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > 65536 || !fill()) return false;
        }
        *head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        return true;
    }
    // Waits until n bytes are buffered and then drops them; any surplus stays for the next read.
    bool read_exact(size_t n) {
        while (buffer_.size() < n) {
            if (!fill()) return false;
        }
        buffer_.erase(0, n);
        return true;
    }
    bool read_line(std::string *line) {
        size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }
    // Each chunk is a line with its size in hexadecimal, the data and a line break: "1a" means 26
    // bytes, so 28 are dropped. After the zero chunk the closing empty line is read too, or it
    // would stand before the next answer's status line.
    bool read_chunked() {
        for (;;) {
            std::string line;
            if (!read_line(&line)) return false;
            const size_t size = strtoul(line.c_str(), nullptr, 16);
            if (size == 0) return read_line(&line);
            if (!read_exact(size + 2)) return false;
        }
    }

    uint16_t port_;
    // -1 means no connection; attempt() then opens one.
    int fd_ = -1;
    // Bytes received but not yet consumed; they belong to the current connection.
    std::string buffer_;
};

// One per client thread, so counting needs no lock; load() adds them up after the join. Latencies
// are kept for answers with 200 alone.
struct tally {
    uint64_t ok = 0, refused = 0, failed = 0;
    std::vector<double> latencies_ms;
};

// The steady clock doesn't jump when the system time is set, so differences stay valid.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sorts the vector in place and picks the element at p times the size, rounded down: of 10
// samples, 0.5 gives index 5 and 0.99 gives index 9, the largest. The minimum keeps p = 1 inside
// the vector; no samples give 0.
double percentile(std::vector<double> *v, double p) {
    if (v->empty()) return 0;
    std::sort(v->begin(), v->end());
    return (*v)[std::min(v->size() - 1, static_cast<size_t>(p * static_cast<double>(v->size())))];
}

std::mutex g_totals_lock;
// Failures of all load() runs so far. BM_SlowHeadFlood takes the difference around its own run,
// and BM_LayerCost prints the sum.
uint64_t g_failed_total = 0;

// Clients for a while on requests made by make(i), the i-th request of a client.
template <typename Make>
void load(benchmark::State &state, const char *action, Make make) {
    // Fetched before the timed loop, so generating the library doesn't count towards the first
    // benchmark.
    server &s = the_server();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    const bool keep_alive = state.range(1) != 0;
    tally total;
    double elapsed = 0;
    for (auto _ : state) {
        // Sized before any thread starts, so the references the threads take to their elements
        // stay valid.
        std::vector<tally> tallies(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        std::atomic<bool> stop{false};
        const auto begin = std::chrono::steady_clock::now();
        for (int k = 0; k < clients; ++k) {
            // k is captured by value because the loop goes on changing it; everything captured by
            // reference outlives the threads, which are joined in the same iteration.
            threads.emplace_back([&, k] {
                client cl(s.port);
                tally &t = tallies[static_cast<size_t>(k)];
                // Clients start at different indexes and step by 7, which shares no factor with
                // 100 folders or 99 page starts, so each client comes round to all of them. Client
                // 0 asks for F0, F7, F14 and client 1 for F1, F8, F15.
                for (uint32_t i = static_cast<uint32_t>(k); !stop.load(); i += 7) {
                    // Built before the clock starts, so the latency leaves out the client's own
                    // preparation.
                    const std::string request = soap_request(s.port, action, make(i), keep_alive);
                    const auto sent = std::chrono::steady_clock::now();
                    bool retry_after = false;
                    const int status = cl.exchange(request, &retry_after);
                    // Closes even if the server left the connection open. The next exchange() then
                    // starts without a socket, so its failure is counted with no second attempt.
                    if (!keep_alive) cl.close_socket();
                    if (status == 200) {
                        ++t.ok;
                        t.latencies_ms.push_back(seconds_since(sent) * 1e3);
                    } else if (status == 503 && retry_after) {
                        ++t.refused;
                        // Keeps a refused client from sending again at once in a tight loop. A 503
                        // without Retry-After doesn't come here but counts as failed.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    } else {
                        ++t.failed;
                    }
                }
            });
        }
        std::this_thread::sleep_for(kLevelTime);
        // The threads look at the flag between requests, so each finishes the one it is on.
        stop = true;
        for (auto &t : threads) t.join();
        // Taken after the join, because the answers that came in after the stop are counted too;
        // dividing by kLevelTime alone would make the rate too high.
        elapsed += seconds_since(begin);
        for (auto &t : tallies) {
            total.ok += t.ok;
            total.refused += t.refused;
            total.failed += t.failed;
            total.latencies_ms.insert(total.latencies_ms.end(), t.latencies_ms.begin(),
                                      t.latencies_ms.end());
        }
    }
    state.counters["req_per_s"] = elapsed > 0 ? static_cast<double>(total.ok) / elapsed : 0;
    state.counters["p50_ms"] = percentile(&total.latencies_ms, 0.5);
    state.counters["p99_ms"] = percentile(&total.latencies_ms, 0.99);
    state.counters["ok"] = static_cast<double>(total.ok);
    state.counters["refused_503"] = static_cast<double>(total.refused);
    state.counters["failed"] = static_cast<double>(total.failed);
    std::lock_guard<std::mutex> lock(g_totals_lock);
    // Added under the lock after the threads are gone, once per run.
    g_failed_total += total.failed;
}

void BM_BrowseRoot(benchmark::State &state) {
    load(state, "Browse", [](uint32_t) { return browse_body("0", 0); });
}
// The folder follows the index, i % 100, and the page from 0 covers it whole.
void BM_BrowseFolder(benchmark::State &state) {
    load(state, "Browse",
         [](uint32_t i) { return browse_body(("F" + std::to_string(i % kFolders)).c_str(), 0); });
}
// The starts are multiples of 100 below 9900, so each page lies fully inside the 10 000
// references: i = 98 gives 9800, i = 99 gives 0 again and i = 105 gives 600.
void BM_BrowseAllMusic(benchmark::State &state) {
    load(state, "Browse",
         [](uint32_t i) { return browse_body("AM", (i * kPage) % (kItems - kPage)); });
}
void BM_SearchByClass(benchmark::State &state) {
    load(state, "Search", [](uint32_t i) { return search_body((i * kPage) % (kItems - kPage)); });
}

// Nine levels: five client counts with keep-alive and four without. load() reads them back as
// range(0) and range(1), so the order in Args matters. With one iteration each level runs for a
// single kLevelTime, and the library doesn't repeat it to reach its own minimum time.
void levels(benchmark::internal::Benchmark *b) {
    for (int keep_alive : {1, 0}) {
        for (int clients : {1, 8, 32, 128, 512}) {
            if (!keep_alive && clients == 512) continue;
            b->Args({clients, keep_alive});
        }
    }
    b->ArgNames({"clients", "keep_alive"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BrowseRoot)->Apply(levels);
BENCHMARK(BM_BrowseFolder)->Apply(levels);
BENCHMARK(BM_BrowseAllMusic)->Apply(levels);
BENCHMARK(BM_SearchByClass)->Apply(levels);

// A thousand connections from two addresses of one host that trickle their heads and never end
// them, while eight keep-alive clients browse folder pages from a third address. Goal: no failed
// Browse (the flood holds only its two addresses' shares of the connections).
constexpr int kSlowConnections = 1000;

// Binding to a loopback address with port 0 sets the source address and leaves the port to the
// kernel. Returns a descriptor the caller must close, or -1 with nothing left open.
int slow_connection(uint16_t port, const char *from) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ends inside a header value with no empty line, so every byte sent later just lengthens that
    // value and the head stays unfinished. The terminating null is not sent.
    const char head[] = "POST /upnp/control/ContentDirectory HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(fd, head, sizeof head - 1, MSG_NOSIGNAL) <= 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void BM_SlowHeadFlood(benchmark::State &state) {
    server &s = the_server();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Server and clients share this process, so each connection takes two descriptors: 2 * 1000
    // plus 2048 for the rest makes 4048.
    const rlim_t need = 2 * kSlowConnections + 2048;
    // The soft limit may be raised up to the hard one without privileges. The limit is read again
    // afterwards, so the check goes by what was really granted.
    if (limit.rlim_cur < need && limit.rlim_max >= need) {
        limit.rlim_cur = need;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (!s.ok || limit.rlim_cur < need) {
        state.SkipWithError("set-up failed or too few descriptors");
        return;
    }
    std::vector<int> slow;
    for (int i = 0; i < kSlowConnections; ++i) {
        // The two addresses alternate, 500 connections each. Those that fail are left out, and
        // slow_connections reports how many were opened.
        const int fd = slow_connection(s.port, i % 2 == 0 ? "127.0.0.6" : "127.0.0.7");
        if (fd >= 0) slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load()) {
            // One byte to each connection about every 50 ms. MSG_DONTWAIT keeps one full socket
            // from holding up the rest, and results are ignored because the server may close these
            // connections at any time.
            for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    uint64_t failed_before = 0;
    {
        std::lock_guard<std::mutex> lock(g_totals_lock);
        // Earlier benchmarks may have added failures already; the difference afterwards is this
        // run's share.
        failed_before = g_failed_total;
    }
    load(state, "Browse", [](uint32_t i) {
        return browse_body(("F" + std::to_string(i % kFolders)).c_str(), 0);
    });
    // The thread must be gone before the descriptors are closed, or it could write to a number
    // that has since been given to another socket.
    stop = true;
    trickle.join();
    for (int fd : slow) close(fd);
    uint64_t failed = 0;
    {
        std::lock_guard<std::mutex> lock(g_totals_lock);
        failed = g_failed_total - failed_before;
    }
    state.counters["slow_connections"] = static_cast<double>(slow.size());
    printf("goal: no failed Browse of 8 clients beside %zu slow-header connections from two "
           "addresses: %llu failed: %s\n",
           slow.size(), static_cast<unsigned long long>(failed), failed == 0 ? "met" : "not met");
}

// load() takes its 8 clients and keep-alive from these arguments.
BENCHMARK(BM_SlowHeadFlood)
    ->Args({8, 1})
    ->ArgNames({"clients", "keep_alive"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The page through the database alone, on a connection kept open as the entity keeps its.
bool database_page(server &s, pcdsrdb_connection *c, const char *id, uint32_t start) {
    pu_ip local;
    pu_ip_set(&local, "127.0.0.1", s.port);
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    uint32_t total = 0, found = 0, update = 0, returned = 0;
    // The browse selects the children and pcdsrdb_make_result() writes them between the DIDL-Lite
    // start and end, all inside one read transaction. The three counts must be passed but aren't
    // used here.
    const bool good = pcdsrdb_begin_with_flags(s.db, c, PCDSRDB_READ) &&
                      pcdsrdb_browse_direct_children(s.db, c, &local, nullptr, id, "*",
                                                     cds_internal_metadata_ids(), start, kPage,
                                                     kSort, &total, &found, &update) &&
                      pav_didl_lite_start(&result) &&
                      pcdsrdb_make_result(s.db, c, true, 0, kPage, &returned, &result) &&
                      pav_didl_lite_end(&result);
    // Ends the read transaction on success as well as failure; nothing was written, and the
    // connection has to be free for the next page's begin.
    pcdsrdb_rollback(s.db, c);
    // Keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(result.data);
    pu_array_free(&result);
    // A short page counts as a failure, since it would make the database look cheaper than it is.
    return good && returned == kPage;
}

// The limit itself still passes: 3.0 ms against 2.0 ms is 1.50 and met.
void print_goal(const char *what, double ratio) {
    printf("goal: %s within 1.5x: %.2fx: %s\n", what, ratio, ratio <= 1.5 ? "met" : "not met");
}

// The four measures take turns within each round, so a slow spell of the machine falls on all of
// them and disturbs the ratios less than separate runs would.
void BM_LayerCost(benchmark::State &state) {
    server &s = the_server();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    double http_folder = 0, http_all = 0, db_folder = 0, db_all = 0;
    pcdsrdb_connection *c = pcdsrdb_create_connection(s.db);
    // The rating settings the entity gives a client without parental-lock headers.
    bool good = c != nullptr &&
                pcdsrdb_set_connection_parameter(s.db, c, "disable-sptv-rating", "1") &&
                pcdsrdb_set_connection_parameter(s.db, c, "disable-catv-rating", "1");
    for (auto _ : state) {
        client cl(s.port);
        bool retry = false;
        for (int i = 0; i < kCostRequests; ++i) {
            const std::string folder = "F" + std::to_string(i % kFolders);
            // Page starts from 0 to 9800; the last round, i = 99, comes back to 0. HTTP and
            // database read the same page, so their times can be compared.
            const uint32_t start = static_cast<uint32_t>(i) * kPage % (kItems - kPage);
            auto t = std::chrono::steady_clock::now();
            // Once good is false the calls are skipped and the times mean nothing, which is why a
            // failure ends the benchmark below without figures. Building the request is inside the
            // timed part here, unlike in load().
            good = good &&
                   cl.exchange(soap_request(s.port, "Browse", browse_body(folder.c_str(), 0), true),
                               &retry) == 200;
            http_folder += seconds_since(t);
            t = std::chrono::steady_clock::now();
            good =
                good && cl.exchange(soap_request(s.port, "Browse", browse_body("AM", start), true),
                                    &retry) == 200;
            http_all += seconds_since(t);
            t = std::chrono::steady_clock::now();
            good = good && database_page(s, c, folder.c_str(), 0);
            db_folder += seconds_since(t);
            t = std::chrono::steady_clock::now();
            good = good && database_page(s, c, "AM", start);
            db_all += seconds_since(t);
        }
    }
    if (c != nullptr) pcdsrdb_free_connection(s.db, c);
    if (!good) {
        state.SkipWithError("a browse failed");
        return;
    }
    // Rounds in all, 3 * 100 = 300, so each counter is a mean in milliseconds. The ratios can use
    // the plain sums, as all four cover the same number of calls.
    const double n = static_cast<double>(state.iterations()) * kCostRequests;
    state.counters["folder_http_ms"] = http_folder / n * 1e3;
    state.counters["all_music_http_ms"] = http_all / n * 1e3;
    state.counters["folder_db_ms"] = db_folder / n * 1e3;
    state.counters["all_music_db_ms"] = db_all / n * 1e3;
    print_goal("Browse of 100 children of All Music against a folder's", http_all / http_folder);
    print_goal("Browse of a folder page against the database call alone", http_folder / db_folder);
    print_goal("Browse of an All Music page against the database call alone", http_all / db_all);
    uint64_t failed = 0;
    {
        std::lock_guard<std::mutex> lock(g_totals_lock);
        // The sum covers the load() runs before this point, the flood included, so the line speaks
        // for all of them only when this benchmark runs last. The requests made above go past
        // load() and aren't in it.
        failed = g_failed_total;
    }
    printf(
        "goal: no failed request at 1 to 512 clients (200, or 503 with Retry-After): %llu "
        "failed: %s\n",
        static_cast<unsigned long long>(failed), failed == 0 ? "met" : "not met");
}

// Registered last, since benchmarks run in order of registration by default and the final goal
// line needs the others' failures.
BENCHMARK(BM_LayerCost)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
