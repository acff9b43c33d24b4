// The downloader: one DTCP-IP download on the caller's thread, a writer thread that feeds the
// DRM sink from a ring buffer, the process-wide band limiter and its byte-rate table.
#include "automation/downloader/downloader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "automation/downloader/downloader_private.h"
#include "automation/downloader/eds_service.h"
#include "automation/downloader/transfer_event_handler_map.h"
#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "platform/drm/pdrm_media.h"
#include "server/services/dmspu_upnp.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "transport/dtcp/dtcp_transport_task.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcpbridge.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_ringbuffer.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_sys.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"
#include "util/pu_xml_dom.h"

using pemra::dmsp::util::transfer_event;
using pemra::dmsp::util::transfer_event_handler;
using pemra::dmsp::util::transfer_event_handler_map;

namespace {

// Runs DTCP-IP downloads on the caller's thread, from the key exchange to the renamed file, while
// a writer thread per download moves the body from a ring buffer into the DRM sink. The public
// entry points meet in downloader_download_impl, which publishes the start, calls run, then
// releases, reports and publishes the end. Both threads share a write_context, whose flags and
// generation counter carry end, failure and wake-ups. The process-wide downloader_state holds the
// event handlers and the band limiter, whose rate follows the other transfers reported to
// on_event. downloader_init must succeed before a download can run.
constexpr const char *kTag = "downloader";
// The writer waits until this many bytes are buffered or the body has ended. The ring must
// therefore never be made smaller than this: the writer would wait for a unit that cannot fit
// while the reader waits for room.
constexpr uint32_t kUnit = 1048576;  // HTTP reads, ring buffer, write buffer, sink buffer
constexpr uint32_t kHttpBufferSize = 524288;
constexpr uint32_t kDefaultByterate = 100000;  // beyond the table
// Bounds how late a waiting thread notices abort or a cancel flag, because setting those flags
// does not by itself signal the condition variable.
constexpr uint32_t kPollMsec = 10;
constexpr uint64_t kRateLogStep = 50000000;
constexpr uint32_t kReadLogEvery = 10000;
constexpr const char *kEventDelegaterType = "urn:schemas-harlok-com:service:document:1";
constexpr uint32_t kClashSuffixMax = 9999;

// One bucket of bytes per time interval, shared by the writers of all downloads in the process.
// The index can run ahead of the clock, because a writer that finds the interval full books its
// bytes in the next one and then sleeps until that one begins.
struct band_limiter {
    uint32_t interval_msec = 1000;
    uint32_t byterate = 100000000;
    uint64_t index = 0;  // time in ms / interval_msec of the interval being filled
    uint32_t taken = 0;  // bytes admitted in that interval
    uint32_t quota = 0;  // bytes per interval
};

// The singleton's state.
struct downloader_state {
    transfer_event_handler_map handlers;
    pupnp *upnp = nullptr;
    void *value = nullptr;
    // The EventDelegater binding.
    void *eds_service = nullptr;
    eds_add_event_handler_function eds_add = nullptr;
    eds_del_event_handler_function eds_del = nullptr;
    // Under limiter_lock: the limiter, the count and the table that sets its rate.
    std::mutex limiter_lock;
    // Counts running transfers other than downloads, and doubles as the index into the table:
    // entry 0 is the rate when nothing else runs, entry 1 the rate beside one other transfer, and
    // so on.
    uint32_t other_transfer_count = 0;
    std::vector<uint32_t> table;
    band_limiter limiter;
};

// Serialises downloader_init and downloader_free only. The other functions read g_state without
// it, so init has to come before the first use and free after the last one.
std::mutex g_life_lock;
downloader_state *g_state = nullptr;
// When set, this engine is used for the key exchange in place of the bridge's, and the download is
// not registered with the transporter's stream count. It is borrowed: nothing here frees it.
std::atomic<pdtcp_engine *> g_outside_dtcp{nullptr};

std::atomic<downloader_free_space_hook> g_free_space_hook{nullptr};
std::atomic<uint32_t> g_ake_timeout_msec{60000};
std::atomic<uint32_t> g_move_end_timeout_msec{10000};
// Process-wide, so the periodic read log comes once per 10000 body reads of all downloads
// together, not of one download.
std::atomic<uint64_t> g_read_count{0};
// A payload byte is counted when the reader puts it into the ring and again when the writer takes
// it out, so a 1000-byte body that passes through completely adds 2000.
std::atomic<uint64_t> g_copied_bytes{0};  // user-space copies of payload bytes

uint64_t now_msec() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// The downloader-wide cancel of one download: set by downloader_cancel (downloader_download2
// downloads) and by the DTCP transport task manager through the task's cancel flag.
struct download;
// The downloads started through downloader_download2. A download is entered before run and taken
// out before it is destroyed, both under the lock, so a pointer found in the set under that lock
// is still alive.
struct cancel_set {
    std::mutex lock;
    std::set<download *> downloads;
};
cancel_set &download2_running() {
    static cancel_set instance;
    return instance;
}

// The cancel flags are plain bytes that other threads set while a download runs, so they are read
// with an atomic built-in. A null pointer counts as not set.
bool flag_set(const uint8_t *flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

void publish(uint32_t status, uint64_t total, uint64_t done, const char *detail) {
    const transfer_event event = {
        pemra::dmsp::util::transfer_event_type_download, status, nullptr, detail, total, done};
    // Without an initialised downloader there is nobody to deliver to, and the event is dropped.
    downloader_state *s = g_state;
    if (s != nullptr) s->handlers.deliver(event);
}

// Under limiter_lock.
void limiter_reset(downloader_state *s) {
    band_limiter &l = s->limiter;
    // Index 0 lies far behind the current interval number, so the next writer sees a new interval
    // and gets a full quota at once at the new rate.
    l.index = 0;
    l.taken = 0;
    // The product is taken in 64 bits because it overflows 32: 100000000 bytes/s times 200 ms is
    // 20000000000, which divided by 1000 gives a quota of 20000000 bytes per interval. A very low
    // rate can round to 0, for instance 4 bytes/s at 200 ms; band_limit then uses 1.
    l.quota = static_cast<uint32_t>(static_cast<uint64_t>(l.byterate) * l.interval_msec / 1000u);
    pu_log_dv(kTag, "band_limiter: reset: byterate:%u interval_msec:%u", l.byterate,
              l.interval_msec);
}

// ---- the key-exchange waiter

// Lives until the exchange is closed: pdtcp_sink_close_ake joins the library's thread, so no
// callback can come later. The ended flags make a signal that came before the wait count.
struct ake_waiter {
    std::mutex lock;
    std::condition_variable signal;
    bool ake_ended = false;
    bool move_ended = false;
    bool failed = false;
};

void dtcp_ake_end(uint32_t status, pdtcp_ake *, void *user) {
    auto *w = static_cast<ake_waiter *>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    // The failure is recorded before the ended flag is raised, all under the lock that do_ake
    // waits with, so the waiter cannot see the end of the exchange without its result.
    if (!dtcp_pdtcp_succeeded(status)) {
        pu_log_ev(kTag, "DTCP AKE failed: errno=0x%x", status);
        w->failed = true;
    }
    w->ake_ended = true;
    w->signal.notify_all();
}

void dtcp_move_end(uint32_t status, pdtcp_ake *, void *user) {
    auto *w = static_cast<ake_waiter *>(user);
    std::lock_guard<std::mutex> guard(w->lock);
    if (!dtcp_pdtcp_succeeded(status)) {
        pu_log_ev(kTag, "-dtcp_move_end: DTCP MOVE errno=0x%x", status);
        w->failed = true;
    } else {
        pu_log_d(kTag, "-dtcp_move_end: DTCP MOVE succeeded.");
    }
    // Set on failure too, so that the wait after the commitment in run ends at once; failed then
    // tells the two outcomes apart.
    w->move_ended = true;
    w->signal.notify_all();
}

// ---- the write context shared by the reader and the writer

struct write_context {
    // The reader sets done when the body has ended. Either side sets abort to stop the other. The
    // writer sets complete after everything was flushed to the sink. A download counts as stored
    // only when done and complete are both set.
    std::atomic<uint8_t> done{0};
    std::atomic<uint8_t> abort{0};
    std::atomic<uint8_t> complete{0};
    uint32_t mode = 0;  // 4 move, 0 copy
    pu_ringbuffer ring;
    bool ring_made = false;
    // Guards the ring buffer. wake may be called while it is held, which takes signal_lock inside
    // it; the reverse order must not be introduced, or the reader and the writer could block each
    // other.
    std::recursive_mutex lock;
    uint64_t total = 0;
    // Bytes the sink has accepted, not bytes received. It can stay below the body length when a
    // copy's sink asks for no more data.
    std::atomic<uint64_t> written{0};
    downloader_progress_callback progress = nullptr;
    void *user = nullptr;
    pdrm_sink *sink = nullptr;
    std::string temp_path;
    // Bytes that must stay free on the file system in addition to the recording itself. The writer
    // checks this again before each read from the ring.
    uint64_t reserved = 0;
    downloader_options *options = nullptr;
    uint8_t *wide_cancel = nullptr;
    // Bumped after every ring-buffer read and write, so that the other side wakes at once
    // instead of at its next poll.
    std::mutex signal_lock;
    std::condition_variable signal;
    uint64_t generation = 0;
};

uint64_t generation_now(write_context *c) {
    std::lock_guard<std::mutex> guard(c->signal_lock);
    return c->generation;
}

void wake(write_context *c) {
    {
        std::lock_guard<std::mutex> guard(c->signal_lock);
        ++c->generation;
    }
    c->signal.notify_all();
}

// Until the other side moved data since seen, or one poll interval.
void wait_change(write_context *c, uint64_t seen) {
    std::unique_lock<std::mutex> guard(c->signal_lock);
    // The predicate compares with the generation the caller read before it looked at the ring. If
    // the other side moved data between that look and this wait, the numbers already differ and
    // the wait returns immediately instead of losing the wake-up.
    c->signal.wait_for(guard, std::chrono::milliseconds(kPollMsec),
                       [c, seen] { return c->generation != seen; });
}

bool cancelled(const write_context *c) {
    // There are two sources of cancellation: the download's own flag, set by downloader_cancel or
    // through the transport task, and the caller's flag in the options, which may be absent.
    return flag_set(c->wide_cancel) || (c->options != nullptr && flag_set(&c->options->cancel));
}

uint32_t ring_used(write_context *c) {
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    uint32_t used = 0;
    pu_ringbuffer_get_used_size(&c->ring, &used);
    return used;
}

// Free space of the file system holding path at least size + reserved.
bool check_storage(const char *path, uint64_t size, uint64_t reserved) {
    uint64_t available = 0;
    // The hook replaces the system call entirely. In both branches an unknown free space counts as
    // too little, so the download stops rather than writing blindly.
    if (downloader_free_space_hook hook = g_free_space_hook.load()) {
        if (!hook(path, &available)) {
            pu_log_wv(kTag, "!pu_file_get_system_status(): %s", path);
            return false;
        }
    } else {
        pu_file_system_status fss = {};
        if (!pu_file_get_system_status(path, &fss)) {
            pu_log_wv(kTag, "!pu_file_get_system_status(): %s", path);
            return false;
        }
        available = fss.available;
    }
    // The sum is capped when it wraps. Without this a huge announced size plus the reserve could
    // turn into a small number and pass the comparison below.
    const uint64_t need = size + reserved < size ? UINT64_MAX : size + reserved;
    if (available < need) {
        pu_log_wv(kTag, "!!! insufficient storage: fss.free=%lld size=%llu reserved_space=%llu",
                  static_cast<long long>(available), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(reserved));
        return false;
    }
    return true;
}

// Admits n bytes at the shared byte rate; false when the download stops meanwhile. An interval
// another writer has already moved on to counts as the current one, so two writers never get
// the same interval's quota twice.
bool band_limit(uint32_t n, write_context *c) {
    // With a quota of 20000 per 200 ms, 50000 bytes asked at t=1050 take 20000 in interval 5, book
    // 20000 in interval 6 and sleep 150 ms, then book the last 10000 in interval 7 and sleep 200
    // ms. The function thus returns at about t=1400, when the last booking falls due.
    downloader_state *s = g_state;
    uint32_t remaining = n;
    while (remaining > 0) {
        // Checked once per slice, so a stop takes effect after the sleep for the current slice.
        // The bytes already booked are not given back to the limiter.
        if (c->abort.load() || cancelled(c)) return false;
        uint64_t sleep_msec = 0;
        {
            std::lock_guard<std::mutex> guard(s->limiter_lock);
            band_limiter &l = s->limiter;
            const uint32_t quota = l.quota > 0 ? l.quota : 1;
            const uint64_t t = now_msec();
            uint64_t k = t / l.interval_msec;
            // Another writer may have booked into a later interval than the clock shows. Going
            // back to the clock's interval would make k differ from the index and hand out a full
            // quota a second time.
            if (k < l.index) k = l.index;
            uint32_t take = 0;
            if (k != l.index) {
                take = remaining < quota ? remaining : quota;
                l.index = k;
                l.taken = take;
            } else if (l.taken < quota) {
                take = remaining < quota - l.taken ? remaining : quota - l.taken;
                l.taken += take;
            } else {
                // The interval is full. The bytes are booked in the following interval at once,
                // under the lock, so that other writers queue behind them, and the sleep is
                // measured from now to that interval's start.
                const uint64_t next = (k + 1) * l.interval_msec;
                sleep_msec = next > t ? next - t : 0;
                l.index = k + 1;
                take = remaining < quota ? remaining : quota;
                l.taken = take;
            }
            remaining -= take;
        }
        // The sleep happens after the lock is released; holding it would stop the other writers
        // and block on_event, which needs the same lock to change the rate.
        if (sleep_msec > 0) pu_thread_sleep(static_cast<uint32_t>(sleep_msec));
    }
    return true;
}

// Writes what the sink takes of buffer[0, *pending), keeping the rest at the front.
// *discarding: a copy's sink said it wants no more data.
bool sink_write(write_context *c, uint8_t *buffer, size_t *pending, bool *discarding, bool flush) {
    // After the sink has refused more data the body is still drained from the ring and thrown
    // away. Otherwise the ring would fill up and the reader would never reach the end of the body.
    if (*discarding) {
        *pending = 0;
        return true;
    }
    size_t consumed = 0;
    const uint32_t code = flush ? pdrm_sink_flush_data(c->sink, buffer, *pending, &consumed)
                                : pdrm_sink_write_data(c->sink, buffer, *pending, &consumed);
    // Keeps the subtractions below from wrapping should the library report more than it was given.
    if (consumed > *pending) consumed = *pending;
    // Only a copy (mode 0) may end early in this way. For a move the same code goes through the
    // ordinary success test below.
    if (code == PDRM_NO_MORE_DATA && c->mode == 0) {
        // The library keeps only what it accepted; the rest of the stream is dropped.
        pu_log_iv(kTag, "sink wants no more data: %s", c->temp_path.c_str());
        *discarding = true;
    } else if (!dtcp_pdrm_succeeded(code)) {
        pu_log_wv(kTag, "%s failed: 0x%x: %s",
                  flush ? "pdrm_sink_flush_data" : "pdrm_sink_write_data", code,
                  c->temp_path.c_str());
        return false;
    }
    // What the sink left over moves to the front, so the next read from the ring appends behind
    // it. With 1000 bytes pending and 600 consumed, the last 400 move to offset 0 and pending
    // becomes 400.
    if (consumed > 0 && consumed < *pending)
        memmove(buffer, buffer + consumed, *pending - consumed);
    *pending -= *discarding ? *pending : consumed;
    c->written += consumed;
    return true;
}

void downloader_write_thread(void *argument) {
    auto *c = static_cast<write_context *>(argument);
    pu_log_d(kTag, "+++ downloader_write_thread");
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kUnit]);
    size_t pending = 0;
    bool discarding = false;
    const uint64_t begin = now_msec();
    uint64_t threshold = kRateLogStep;
    // The abort flag is needed here because the reader is already filling the ring and would
    // otherwise wait for a writer that is gone.
    if (!buffer) {
        c->abort = 1;
        pu_log_wv(kTag, "no write buffer for %s", c->temp_path.c_str());
        pu_log_w(kTag, "!!! downloader_write_thread");
        return;
    }
    for (;;) {
        // Wait until a whole unit is buffered or the body has ended.
        uint32_t used = 0;
        for (;;) {
            if (c->abort.load() || cancelled(c)) goto failed;
            // Must be read before the ring is looked at. In the other order, data arriving between
            // the two steps would be missed and the writer would sleep a full poll interval.
            const uint64_t seen = generation_now(c);
            used = ring_used(c);
            if (used >= kUnit || c->done.load()) break;
            wait_change(c, seen);
        }
        if (used == 0 && c->done.load()) {
            // The body has ended and everything before it is in the write buffer.
            if (!sink_write(c, buffer.get(), &pending, &discarding, true) || pending > 0) {
                pu_log_wv(kTag,
                          "flushing the end of %s to the sink failed with %zu bytes unwritten",
                          c->temp_path.c_str(), pending);
                goto failed;
            }
            // Set only after the flush succeeded with nothing left pending. This is the writer's
            // sole report of success; every other way out sets abort and leaves it at 0.
            c->complete = 1;
            pu_log_d(kTag, "--- downloader_write_thread");
            return;
        }
        // Drain what is buffered, then wait for the next unit.
        for (;;) {
            if (c->abort.load() || cancelled(c)) goto failed;
            // An empty ring ends the drain and sends the writer back to waiting for a whole unit,
            // which keeps it from working in tiny pieces when the network is slow.
            if (ring_used(c) == 0) break;
            // The size is 0 here because the data written so far has already reduced the free
            // space; what must still hold is that the reserve stays untouched. Another program
            // filling the disk therefore stops the download in the middle.
            if (!check_storage(c->temp_path.c_str(), 0, c->reserved)) {
                pu_log_wv(kTag, "writing %s stopped: the free space there is unknown or too small",
                          c->temp_path.c_str());
                goto failed;
            }
            uint32_t got = 0;
            {
                std::lock_guard<std::recursive_mutex> guard(c->lock);
                // Two reads at most: one step never crosses the wrap point.
                for (int i = 0; i < 2 && pending + got < kUnit; ++i) {
                    uint32_t n = 0;
                    if (!pu_ringbuffer_read(&c->ring, buffer.get() + pending + got,
                                            static_cast<uint32_t>(kUnit - pending - got), &n)) {
                        pu_log_wv(kTag, "reading the buffered body of %s failed",
                                  c->temp_path.c_str());
                        goto failed;
                    }
                    if (n == 0) break;
                    got += n;
                }
            }
            g_copied_bytes += got;
            // Room has appeared in the ring, so the reader may go on while this thread waits for
            // the limiter. Signalling after band_limit instead would add the limiter's sleep to
            // the reader's wait.
            wake(c);
            // Bytes are admitted when they leave the ring, before they reach the sink. The limiter
            // slows the network only indirectly: the ring fills up and the reader stops reading.
            if (!band_limit(got, c)) goto failed;
            pending += got;
            if (!sink_write(c, buffer.get(), &pending, &discarding, false)) {
                goto failed;
            }
            const uint64_t written = c->written.load();
            if (c->progress != nullptr) c->progress(written, c->total, c->user);
            publish(pemra::dmsp::util::transfer_event_status_progress, c->total, written, nullptr);
            if (written >= threshold) {
                // Bytes per millisecond equal kilobytes per second: 50000000 bytes in 2500 ms are
                // logged as 20000 KB/s. A zero elapsed time is logged as 0 to avoid the division.
                const uint64_t elapsed = now_msec() - begin;
                pu_log_iv(kTag, "%llu KB/s [%llu B] [%u ms]",
                          static_cast<unsigned long long>(elapsed > 0 ? written / elapsed : 0),
                          static_cast<unsigned long long>(written), static_cast<unsigned>(elapsed));
                while (threshold <= written) threshold += kRateLogStep;
            }
        }
    }
failed:
    // Tells the reader to stop. It looks at abort before each body read and while it waits for
    // room in the ring, so a reader in the middle of a network read notices after that read
    // returns.
    c->abort = 1;
    pu_log_wv(kTag, "the writer of %s stopped after %llu bytes", c->temp_path.c_str(),
              static_cast<unsigned long long>(c->written.load()));
    pu_log_w(kTag, "!!! downloader_write_thread");
}

// ---- DIDL-Lite

// The one object of the text, with a class.
struct parsed_item {
    // Owns the parsed objects. The pointers that object, class_text and res return point into them
    // and are valid as long as this struct lives. These three may be used only after parse has
    // returned true.
    pu_array objects;
    parsed_item() { pu_array_init(&objects, sizeof(pav_didl_object)); }
    ~parsed_item() {
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&objects);
    }
    bool parse(const char *text) {
        // Exactly one object is demanded, since the callers look for the res of one recording and
        // could not tell which of several objects is meant.
        if (text == nullptr || !pav_didl_parser_packed_parse2(text, strlen(text), true, &objects) ||
            pu_array_count(&objects) != 1)
            return false;
        return class_text() != nullptr;
    }
    pav_didl_object *object() const {
        return static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0));
    }
    const char *class_text() const {
        pav_didl_object_property *p = pav_didl_object_property_array_find(
            object()->properties, pav_didl_property_name_upnp_class(), 0);
        return p != nullptr && p->value != nullptr && *p->value ? p->value : nullptr;
    }
    // The first res whose text is url.
    const pav_didl_object_property *res(const char *url) const {
        // Walks the res properties by index until the lookup finds none. The comparison is exact,
        // so a URL that differs in case or escaping does not match.
        for (uint32_t i = 0;; ++i) {
            const pav_didl_object_property *p = pav_didl_object_property_array_find(
                object()->properties, pav_didl_element_name_res(), i);
            if (p == nullptr) return nullptr;
            if (p->value != nullptr && strcmp(p->value, url) == 0) return p;
        }
    }
};

const char *res_attribute(const pav_didl_object_property *res, const char *name) {
    return pav_didl_object_attribute_array_get_value(res->attributes, name);
}

template <typename T>
bool scan_whole(const char *text, T *out, size_t (*scan)(const char *, T *)) {
    // The scan must use up the entire text. For "12a" the scanner stops after 2 of 3 characters
    // and the value is rejected; a missing or empty attribute is rejected as well.
    return text != nullptr && *text != '\0' && scan(text, out) == strlen(text);
}

}  // namespace

bool downloader_estimate_size(const char *didl_lite, const char *url, uint64_t *size) {
    parsed_item item;
    if (url == nullptr || !item.parse(didl_lite)) return false;
    const pav_didl_object_property *res = item.res(url);
    if (res == nullptr) return false;
    uint32_t duration = 0;
    const char *duration_text = res_attribute(res, pav_didl_attribute_name_duration());
    const bool has_duration =
        duration_text != nullptr && pav_didl_duration_scan(duration_text, &duration) > 0;
    uint64_t value = 0;
    uint32_t bitrate = 0;
    // Tried from the most exact source to the roughest: the clear-text size, the estimated size,
    // then bitrate times duration. An attribute that is present but malformed counts as absent and
    // the next source is tried.
    if (scan_whole(res_attribute(res, pav_didl_attribute_name_dlna_cleartext_size()), &value,
                   pu_str_scan_uint64)) {
        pu_log_d(kTag, "downloader: estimate size using dlna:cleartextSize");
    } else if (scan_whole(res_attribute(res, pav_didl_attribute_name_dlna_estimated_size()), &value,
                          pu_str_scan_uint64)) {
        pu_log_d(kTag, "downloader: estimate size using dlna:estimatedSize");
    } else if (has_duration && scan_whole(res_attribute(res, pav_didl_attribute_name_bitrate()),
                                          &bitrate, pu_str_scan_uint32)) {
        pu_log_d(kTag, "downloader: estimate size using bitrate and duration");
        // The duration is in milliseconds and is cut to whole seconds first: a bitrate of 2000000
        // and 3600500 ms give 2000000 x 3600 = 7200000000. The cast keeps the product in 64 bits,
        // as it does not fit in 32.
        value = static_cast<uint64_t>(bitrate) * (duration / 1000u);
    } else {
        return false;
    }
    pu_log_dv(kTag, "downloader: estimated size: %llu duration: %u",
              static_cast<unsigned long long>(value), duration);
    *size = value;
    return true;
}

bool downloader_transfer_mode(const char *didl_lite, const char *url, int32_t *mode) {
    parsed_item item;
    if (url == nullptr || !item.parse(didl_lite)) return false;
    const pav_didl_object_property *res = item.res(url);
    if (res == nullptr) return false;
    const char *protocol_info = res_attribute(res, pav_didl_attribute_name_protocol_info());
    pav_protocol_info info;
    pav_dlna_params params;
    pav_protocol_info_init(&info);
    pav_dlna_params_init(&params);
    // The protocolInfo must parse, and so must its fourth field; otherwise no mode is given and
    // send_request refuses the download before anything goes out.
    bool ok = protocol_info != nullptr && pav_protocol_info_parse(&info, protocol_info) &&
              pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    if (ok) {
        const char *flags = pu_param_get_value_by_name(&params, pav_dlna_org_flags());
        // Bit 22 of the DLNA flags announces background transfer and bit 20 marks the flags as
        // following DLNA 1.5, so bit 22 counts only together with bit 20. Without both, the class
        // decides: audio and video items are streamed, anything else is interactive.
        if (flags != nullptr && pav_dlna_flags_is_set(flags, 20) &&
            pav_dlna_flags_is_set(flags, 22)) {
            *mode = PAV_TRANSFER_MODE_BACKGROUND;
        } else if (pav_didl_class_is_derived_from(item.class_text(), "object.item.audioItem") ||
                   pav_didl_class_is_derived_from(item.class_text(), "object.item.videoItem")) {
            *mode = PAV_TRANSFER_MODE_STREAMING;
        } else {
            *mode = PAV_TRANSFER_MODE_INTERACTIVE;
        }
    }
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

namespace {

// The unconverted res's ARIB profile; false when the res cannot be parsed.
bool find_arib_pn_in_original(const char *protocol_info, bool *is_original, bool *arib_pn_found) {
    pu_log_d(kTag, "+++ find_arib_pn_in_original");
    pav_protocol_info info;
    pav_dlna_params params;
    pav_protocol_info_init(&info);
    pav_dlna_params_init(&params);
    const bool ok = protocol_info != nullptr && pav_protocol_info_parse(&info, protocol_info) &&
                    pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    if (ok) {
        // DLNA.ORG_CI=1 marks content the server has converted. A missing parameter counts as not
        // converted, so such a res is taken as the original.
        const char *ci = pu_param_get_value_by_name(&params, pav_dlna_org_ci());
        *is_original = ci == nullptr || strcmp(ci, "1") != 0;
        const char *pn = pu_param_get_value_by_name(&params, "ARIB.OR.JP_PN");
        *arib_pn_found = *is_original && pn != nullptr && strcmp(pn, "MPEG_TTS_CP") == 0;
        pu_log_dv(kTag, "--- find_arib_pn_in_original: is_original[%d], arib_pn_found[%d]",
                  *is_original ? 1 : 0, *arib_pn_found ? 1 : 0);
    } else {
        pu_log_e(kTag, "!!! find_arib_pn_in_original");
    }
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

bool convert_protocol_info(xmlNode *res) {
    xmlAttr *attr = pav_xml_find_attribute(res, "protocolInfo");
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pav_protocol_info info;
    pav_dlna_params params;
    pav_protocol_info_init(&info);
    pav_dlna_params_init(&params);
    const char *value =
        attr != nullptr ? pav_xml_get_attribute_value2(res, "protocolInfo", &text) : nullptr;
    bool ok = value != nullptr && pav_protocol_info_parse(&info, value) &&
              pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    if (ok) {
        pu_log_dv(kTag, "[CUR] res@protocolInfo[%s]", value);
        // The ARIB profile is appended only when the res lacks one and its DLNA profile is
        // DTCP_MPEG_TS_JP_T. In the other cases the attribute stays as it was and the function
        // still succeeds. The three first fields and the old fourth field are kept, so
        // "...DLNA.ORG_PN=DTCP_MPEG_TS_JP_T" becomes
        // "...DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;ARIB.OR.JP_PN=MPEG_TTS_CP".
        const char *pn = pu_param_get_value_by_name(&params, pav_dlna_org_pn());
        if (pu_param_get_value_by_name(&params, "ARIB.OR.JP_PN") == nullptr && pn != nullptr &&
            strcmp(pn, "DTCP_MPEG_TS_JP_T") == 0) {
            const std::string rebuilt = std::string(pav_protocol_info_get_protocol(&info)) + ":" +
                                        pav_protocol_info_get_network(&info) + ":" +
                                        pav_protocol_info_get_content_format(&info) + ":" +
                                        pav_protocol_info_get_additional_info(&info) +
                                        ";ARIB.OR.JP_PN=MPEG_TTS_CP";
            ok = pu_xml_dom_attr_set_value(attr, rebuilt.c_str());
            if (ok) pu_log_dv(kTag, "[NEW] res@protocolInfo[%s]", rebuilt.c_str());
        }
    }
    if (!ok) pu_log_e(kTag, "!!! convert_protocol_info");
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    pu_array_free(&text);
    return ok;
}

}  // namespace

bool downloader_rewrite_didl(const char *didl_lite, const char *url, std::string *out) {
    if (didl_lite == nullptr || url == nullptr) return false;
    xmlDoc *doc = pav_xml_parse_memory(didl_lite, strlen(didl_lite));
    if (doc == nullptr) return false;
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *item = root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
    // The block describes the one recording: a document with more objects is not stored.
    bool ok = item != nullptr && pav_xml_find_element2(root->children, "item", 1) == nullptr &&
              pav_xml_find_element(root->children, "container") == nullptr;
    bool original_seen = false, arib_pn_found = false;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    for (xmlNode *res = ok ? pav_xml_find_element(item->children, "res") : nullptr;
         ok && res != nullptr;) {
        // The successor is fetched before the node can be removed below, because a removed node
        // can no longer lead to it.
        xmlNode *next = res->next != nullptr ? pav_xml_find_element(res->next, "res") : nullptr;
        // The original res is examined before the removal, since it may be one that is about to
        // go. When the chosen res is another version of the recording, this is the last moment to
        // learn the original's ARIB profile.
        if (!original_seen) {
            bool is_original = false, found = false;
            if (find_arib_pn_in_original(pav_xml_get_attribute_value2(res, "protocolInfo", &text),
                                         &is_original, &found) &&
                is_original) {
                original_seen = true;
                arib_pn_found = found;
            }
        }
        // Only the res that was downloaded stays, so the stored item does not point to versions of
        // the recording that this file does not hold.
        if (!pu_xml_dom_node_text_equal(res, url)) ok = pu_xml_dom_node_remove(res);
        res = next;
    }
    if (ok && arib_pn_found) {
        // By now the first res is the downloaded one. It takes over the profile found on the
        // original; if no res is left to carry it, the rewrite fails.
        xmlNode *first = pav_xml_find_element(item->children, "res");
        ok = first != nullptr && convert_protocol_info(first);
    }
    if (ok) {
        // The array last held an attribute value. It is emptied so that its count after the dump
        // is the length of the document alone.
        pu_array_truncate(&text);
        const char *dumped = pu_xml_dom_doc_dump(doc, &text, false);
        ok = dumped != nullptr;
        if (ok) out->assign(dumped, pu_array_count(&text));
    }
    pu_array_free(&text);
    xmlFreeDoc(doc);
    return ok;
}

namespace {

// The parental-lock header of moves, decided on first use: 0 undecided, 1 off, 2 on.
std::atomic<int> g_parental_lock{0};

}  // namespace

bool downloader_parental_lock_enabled(void) {
    int state = g_parental_lock.load();
    if (state == 0) {
        // Setting either environment variable, to any value, turns the header off. The decision is
        // kept until downloader_reset_parental_lock; two threads deciding at once do no harm, as
        // both store the answer they read from the same environment.
        state = pu_env_get("DMSP_DISABLE_SPTV_DLMV") == nullptr &&
                        pu_env_get("DMSP_DISABLE_SPTV") == nullptr
                    ? 2
                    : 1;
        g_parental_lock = state;
    }
    return state == 2;
}

void downloader_reset_parental_lock(void) {
    g_parental_lock = 0;
}

namespace {

// The path beside the destination, made with O_EXCL|O_NOFOLLOW; empty on failure.
std::string make_temporary_file(const char *destination) {
    const char *slash = strrchr(destination, '/');
    // The file is placed in the destination's own directory because the final rename works only
    // within one file system. For "/rec/a.dtcp" the result is "/rec/.dmsp-<uuid>.dtcp"; a
    // destination without a slash gives a name in the working directory. The leading dot also
    // makes it a hidden file.
    const std::string prefix =
        (slash != nullptr ? std::string(destination, slash + 1 - destination) : std::string()) +
        ".dmsp-";
    for (int attempt = 0; attempt < 10; ++attempt) {
        uint8_t uuid[PU_UUID_SIZE];
        char text[PU_UUID_TEXT_LENGTH + 1] = "";
        if (!pu_uuid_create(uuid)) return std::string();
        pu_uuid_fmt(text, uuid);
        const std::string path = prefix + text + ".dtcp";
        // O_EXCL makes the creation itself the test for a free name, with no gap between looking
        // and creating. The file is closed again at once: it only holds the name until the sink
        // opens the path.
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            pu_log_dv(kTag, "downloader: created temporary path: [%s]", path.c_str());
            return path;
        }
        // Another name helps only against a clash. Errors such as a missing directory or a full
        // disk would come back each time, so they end the attempt.
        if (errno != EEXIST) {
            pu_log_wv(kTag, "cannot create the temporary file %s: %s", path.c_str(),
                      strerror(errno));
            return std::string();
        }
        pu_log_wv(kTag, "This temporary file name already exists: %s", path.c_str());
    }
    return std::string();
}

// The destination with "-n" in front of its ".dtcp" (or at its end).
std::string clash_name(const std::string &destination, uint32_t n) {
    const std::string suffix = ".dtcp";
    const size_t slash = destination.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The size test asks for at least one character before the suffix. With n=2, "/rec/a.dtcp"
    // becomes "/rec/a-2.dtcp", while "/rec/.dtcp" has nothing in front and becomes "/rec/.dtcp-2",
    // as does any name without the suffix: "/rec/a.ts" gives "/rec/a.ts-2".
    if (destination.size() >= base + suffix.size() + 1 &&
        destination.compare(destination.size() - suffix.size(), suffix.size(), suffix) == 0)
        return destination.substr(0, destination.size() - suffix.size()) + "-" + std::to_string(n) +
               suffix;
    return destination + "-" + std::to_string(n);
}

// Moves the file to the destination or the first free clash name; never replaces a file.
bool rename_no_replace(const std::string &from, const std::string &destination, std::string *used) {
    for (uint32_t n = 0; n <= kClashSuffixMax; ++n) {
        const std::string target = n == 0 ? destination : clash_name(destination, n);
        // RENAME_NOREPLACE makes the kernel test and rename in one step, so two downloads that
        // finish at the same time with the same destination cannot overwrite each other; the loser
        // gets EEXIST and tries the next name, up to "-9999".
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            *used = target;
            return true;
        }
        if (errno != EEXIST) {
            pu_log_wv(kTag, "cannot rename %s to %s: %s", from.c_str(), target.c_str(),
                      strerror(errno));
            return false;
        }
    }
    pu_log_wv(kTag, "every name for %s is taken", destination.c_str());
    return false;
}

// The key exchange; *ake is set when the library handed one out.
bool do_ake(bool move, const char *host, uint16_t port, ake_waiter *w, pdtcp_ake **ake) {
    pu_log_d(kTag, "+++ do_ake()");
    // Held while the exchange is started. A callback from the library's thread blocks until
    // wait_for releases the lock, and because it leaves its result in the flags, an exchange that
    // ends before the wait begins is not missed.
    std::unique_lock<std::mutex> guard(w->lock);
    w->failed = false;
    pdtcp_engine *engine = g_outside_dtcp.load();
    bool ok = true;
    if (engine == nullptr) {
        engine = pemra::dmsp::dtcp::dtcpbridge::get_handle();
        ok = engine != nullptr && pemra::dmsp::dtcp::dtcpbridge::get_listen_handle() != nullptr;
    }
    const uint64_t begin = now_msec();
    if (ok) {
        // A move registers a second callback, for the end of the commitment, which run waits for
        // much later. Both callbacks get the same waiter, so it has to outlive the exchange and
        // not just this function.
        const uint32_t ret =
            move ? pdtcp_sink_mv_do_ake(engine, host, port, dtcp_ake_end, w, dtcp_move_end, w, ake)
                 : pdtcp_sink_do_ake(engine, host, port, dtcp_ake_end, w, ake);
        if (!dtcp_pdtcp_succeeded(ret)) {
            pu_log_ev(kTag,
                      move ? "Failed to do ake for move: ret=0x%x." : "Failed to do ake: ret=0x%x.",
                      ret);
            ok = false;
        }
    }
    if (ok) {
        pu_log_dv(kTag, "do ake: start cost [%umsec]", static_cast<unsigned>(now_msec() - begin));
        if (!w->signal.wait_for(guard, std::chrono::milliseconds(g_ake_timeout_msec.load()),
                                [w] { return w->ake_ended; })) {
            // The exchange may still be running after a time-out. It is not closed here: the
            // download's destructor closes the handle before it frees the waiter, so a late
            // callback still finds its lock.
            pu_log_e(kTag, "AKE TIME OUT");
            ok = false;
        } else {
            pu_log_dv(kTag, "do ake: finish cost [%umsec]",
                      static_cast<unsigned>(now_msec() - begin));
            ok = !w->failed;
        }
    }
    if (!ok) {
        pu_log_wv(kTag, "the key exchange with %s:%u failed", host, port);
        pu_log_w(kTag, "!!! do_ake()");
        return false;
    }
    pu_log_d(kTag, "--- do_ake()");
    return true;
}

// The URL must be an http one on the host the key exchange runs with.
bool url_on_ake_host(const char *url, const char *host) {
    pu_uri uri;
    pu_uri_init(&uri);
    // The content must come from the very host whose key will decrypt it, so a res pointing
    // elsewhere is refused. Protocol and host are compared without regard to case; the port is not
    // compared, since the exchange runs on a port of its own.
    const bool ok = pu_uri_parse(&uri, url) && pu_uri_get_protocol(&uri) != nullptr &&
                    pu_str_case_diff(pu_uri_get_protocol(&uri), "http") == 0 &&
                    pu_uri_get_host(&uri) != nullptr &&
                    pu_str_case_diff(pu_uri_get_host(&uri), host) == 0;
    pu_uri_free(&uri);
    return ok;
}

bool send_request(pu_http_client *client, const char *url, const downloader_request &request,
                  pu_str_array *headers) {
    int32_t mode = 0;
    // The transfer mode comes from the item's own res, so a URL that the item does not contain is
    // refused here, before a request is sent.
    if (!downloader_transfer_mode(request.didl_lite, url, &mode)) {
        pu_log_wv(kTag, "no usable res for %s in the item", url);
        return false;
    }
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    pu_str_array response;
    pu_str_array_init(&response);
    // The steps run in this order and stop at the first failure. Any status beginning with 2 is
    // accepted; for another status the body is never read.
    const bool ok = pav_http_header_set_transfer_mode(headers, mode) &&
                    pu_http_header_set_str(headers, "Connection", "close", true) &&
                    pu_http_client_set_uri(client, url) &&
                    pu_http_client_request(client, "GET", headers, nullptr, status, &response,
                                           30000, 30000, 90000) &&
                    status[0] == '2';
    if (!ok)
        pu_log_wv(kTag, "GET %s failed: status [%s] error %u", url, status,
                  pu_http_client_get_last_error(client));
    pu_str_array_free(&response);
    return ok;
}

// Everything one download sets up, released in reverse order.
struct download {
    bool move = false;
    pu_http_client client;
    bool client_made = false;
    // Set once the client exists, for downloader_cancel on another thread (under the lock of
    // the running set, which the download leaves before the client goes).
    std::atomic<bool> client_ready{false};
    dtcp_transport_task task = {};
    bool task_made = false;
    bool task_added = false;
    std::unique_ptr<ake_waiter> waiter;
    pdtcp_ake *ake = nullptr;
    write_context context;
    media_mpeg checker = {};
    bool checker_made = false;
    bool committed = false;  // the recorder has given its copy up
    std::string temp_path;
    uint8_t wide_cancel = 0;

    ~download() {
        // The exchange goes first: closing it joins the library's thread, and only then may the
        // waiter that its callbacks use be freed. The transport task goes before the client
        // because it was set up with the client's poll object. The writer thread uses the context
        // but is not stopped here, so run has to join it before it returns.
        if (ake != nullptr) pdtcp_sink_close_ake(&ake);
        waiter.reset();
        if (task_added) dtcp_transporter_remove_task(&task);
        if (task_made) dtcp_transport_task_free(&task);
        if (client_made) pu_http_client_free(&client);
        if (checker_made) media_mpeg_free(&checker);
        if (context.sink != nullptr) pdrm_sink_free(context.sink);
        if (context.ring_made) {
            pu_ringbuffer_close(&context.ring);
            pu_ringbuffer_free(&context.ring);
        }
    }
};

bool write_parameter_block(const char *path, const char *didl_lite, const char *url,
                           const std::string &tshr) {
    std::string rewritten;
    if (!downloader_rewrite_didl(didl_lite, url, &rewritten)) {
        pu_log_wv(kTag, "the item of %s could not be rewritten for the parameter block of %s", url,
                  path);
        return false;
    }
    pu_param list;
    pu_str_array_init(&list);
    // The chapter document is added only when there is one. The list is written in a single call
    // at the end, so a failure in building it leaves the recording's parameter block untouched.
    bool ok =
        pu_param_set(&list, dmspu_cipher_file_param_name_version(), "2.0") &&
        pu_param_set(&list, dmspu_cipher_file_param_name_didl_lite(), rewritten.c_str()) &&
        (tshr.empty() || pu_param_set(&list, dmspu_cipher_file_param_name_tshr(), tshr.c_str())) &&
        dmspu_cipher_file_write_params(path, &list, cipher_file_context_global_get_instance());
    if (!ok) {
        pu_log_w(kTag, "Cannot to write parameters to cipher file.");
        pu_log_wv(kTag, "the parameter block of %s was not written", path);
    }
    pu_str_array_free(&list);
    return ok;
}

// Steps 4 to 18 of one download; false on any failure. *final_path is the name used.
bool run(download &d, downloader_options *options, const char *host, uint16_t port, const char *url,
         const downloader_request &request, uint64_t size, std::string *final_path) {
    if (!pemra::dmsp::dtcp::dtcpbridge::is_started()) {
        pu_log_wv(kTag, "the DTCP bridge is not started: %s is not fetched", url);
        return false;
    }
    if (request.destination == nullptr || *request.destination == '\0' ||
        request.didl_lite == nullptr) {
        pu_log_wv(kTag, "the download of %s is refused: no destination or no item given", url);
        return false;
    }
    if (!url_on_ake_host(url, host)) {
        pu_log_wv(kTag, "refused: the resource %s is not an http URL on the AKE host %s", url,
                  host);
        return false;
    }
    // Kept in the download from the moment the file exists, so that whichever later step fails,
    // downloader_download_impl finds the path and can remove the file.
    d.temp_path = make_temporary_file(request.destination);
    if (d.temp_path.empty()) {
        pu_log_wv(kTag, "the download of %s failed: no temporary file beside %s", url,
                  request.destination);
        return false;
    }
    // The setting is in mebibytes: 100 becomes 104857600 bytes. The first check adds the expected
    // size to it; the writer's later checks use the reserve alone.
    const uint64_t reserved =
        static_cast<uint64_t>(dtcp_transporter_get_reserved_space_mb()) * 1048576u;
    if (!check_storage(d.temp_path.c_str(), size, reserved)) {
        pu_log_wv(kTag,
                  "the download of %s to %s is refused: the free space is unknown or below %llu + "
                  "%llu reserved bytes",
                  url, d.temp_path.c_str(), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(reserved));
        return false;
    }

    write_context &c = d.context;
    c.mode = d.move ? 4 : 0;
    c.total = size;
    c.reserved = reserved;
    c.temp_path = d.temp_path;
    c.progress = request.progress_callback;
    c.user = request.user;
    c.options = options;
    c.wide_cancel = &d.wide_cancel;
    if (!pu_ringbuffer_init(&c.ring, kUnit)) {
        pu_log_wv(kTag, "the download of %s failed: no ring buffer of %u bytes", url,
                  static_cast<unsigned>(kUnit));
        return false;
    }
    c.ring_made = true;
    if (!pu_ringbuffer_open(&c.ring)) {
        pu_log_wv(kTag, "the download of %s failed: its ring buffer did not open", url);
        return false;
    }

    if (!pu_http_client_init(&d.client, kHttpBufferSize, 0)) {
        pu_log_wv(kTag, "the download of %s failed: no HTTP client", url);
        return false;
    }
    d.client_made = true;
    pu_http_client_set_remote_only(&d.client, true);
    // Raised after the client is fully set up, because from now on downloader_cancel on another
    // thread may call into it to break off a blocked read.
    d.client_ready = true;
    if (!dtcp_transport_task_init(&d.task, dtcp_transport_task_type_download, 0,
                                  pu_http_client_get_poll(&d.client), nullptr, nullptr,
                                  d.temp_path.c_str())) {
        pu_log_wv(kTag, "the download of %s failed: no transport task for %s", url,
                  d.temp_path.c_str());
        return false;
    }
    d.task_made = true;
    // Hands the transport task manager the same flag that downloader_cancel sets, so both ways of
    // cancelling stop the reader and the writer alike.
    dtcp_transport_task_set_cancel_flag(&d.task, &d.wide_cancel);
    if (g_outside_dtcp.load() == nullptr) {
        if (!dtcp_transporter_check_stream_count(&d.task)) {
            pu_log_e(kTag, "!dtcp_transporter_add_transport_task()");
            return false;
        }
        // The destructor takes the task out of the transporter only when this is set; a task
        // refused by the stream count, or one run with an outside engine, was never entered.
        d.task_added = true;
    }

    std::string tshr;
    // Chapters are fetched before the key exchange, so a getter that fails costs no transfer and,
    // for a move, leaves the source untouched. Success with an empty result means no chapters and
    // lets the download go on without the parameter.
    if (options != nullptr && options->getter != nullptr && options->getter->get != nullptr) {
        parsed_item item;
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const bool ok = item.parse(request.didl_lite) &&
                        options->getter->get(options->getter, item.object(), &out);
        if (ok && pu_array_count(&out) > 0)
            tshr.assign(static_cast<const char *>(pu_array_get_pos(&out, 0)), pu_array_count(&out));
        pu_array_free(&out);
        if (!ok) {
            pu_log_wv(kTag, "the chapters of %s could not be had", url);
            return false;
        }
    }

    d.waiter.reset(new (std::nothrow) ake_waiter);
    if (!d.waiter || !do_ake(d.move, host, port, d.waiter.get(), &d.ake)) {
        pu_log_wv(kTag, "the download of %s failed: no key exchange with %s:%u", url, host,
                  static_cast<unsigned>(port));
        return false;
    }

    pu_str_array headers;
    pu_str_array_init(&headers);
    // Frees the header list on each of the returns that follow, so a new early return needs no
    // clean-up of its own for it.
    std::unique_ptr<pu_str_array, void (*)(pu_str_array *)> headers_guard(&headers,
                                                                          pu_str_array_free);
    if (request.headers != nullptr && !pu_str_array_cat(&headers, request.headers)) {
        pu_log_wv(kTag, "the download of %s failed: the request headers were not copied", url);
        return false;
    }
    if (d.move) {
        uint8_t label = 0;
        char text[3];
        if (!dtcp_pdtcp_succeeded(pdtcp_sink_mv_get_kxm_label(d.ake, &label))) {
            pu_log_wv(kTag, "the move of %s failed: %s:%u gave no exchange key label", url, host,
                      static_cast<unsigned>(port));
            return false;
        }
        // Two hex digits and the terminator fill the three bytes exactly: label 10 is sent as
        // "0a". The source uses it to match the request with the exchange key made above, so a
        // move cannot go on without it.
        snprintf(text, sizeof text, "%02x", label);
        if (!pu_http_header_set_str(&headers, pdtcp_util_http_header_blkmove_dtcp_com(), text,
                                    true) ||
            (downloader_parental_lock_enabled() &&
             !pu_http_header_set_str(&headers, "X-ParentalLock", "move_copy/1.0", true))) {
            pu_log_wv(kTag, "the move of %s failed: the move request headers were not set", url);
            return false;
        }
    }
    if (!send_request(&d.client, url, request, &headers)) {
        return false;
    }

    // The sink is bound to the key exchange and made only after the server has accepted the
    // request. It writes into the temporary file that already exists under this path.
    const uint32_t created = d.move ? pdrm_sink_create_mv(d.ake, d.temp_path.c_str(), &c.sink)
                                    : pdrm_sink_create(d.ake, d.temp_path.c_str(), &c.sink);
    if (!dtcp_pdrm_succeeded(created) || !dtcp_pdrm_succeeded(pdrm_sink_open(c.sink)) ||
        !dtcp_pdrm_succeeded(pdrm_sink_set_buf_size(c.sink, kUnit))) {
        pu_log_wv(kTag, "cannot open the sink of %s", d.temp_path.c_str());
        pu_http_client_cancel(&d.client);
        pu_http_client_disconnect(&d.client);
        return false;
    }
    d.checker.state = nullptr;
    d.checker_made = media_mpeg_init(&d.checker) != 0;
    if (!d.checker_made ||
        !media_mpeg_set_cmd(&d.checker, d.move ? MEDIA_MPEG_CMD_MOVE : MEDIA_MPEG_CMD_COPY) ||
        !media_mpeg_set_src_domain(&d.checker, 2) || !media_mpeg_set_dst_domain(&d.checker, 8) ||
        !media_mpeg_check(&d.checker) ||
        !dtcp_pdrm_succeeded(pdrm_sink_set_media_mpeg(c.sink, &d.checker))) {
        pu_http_client_cancel(&d.client);
        pu_http_client_disconnect(&d.client);
        pdrm_sink_close(c.sink, 1);
        pu_log_wv(kTag, "the download of %s failed: the stream checker for %s was not set up", url,
                  d.temp_path.c_str());
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kUnit]);
    pu_thread writer;
    pu_thread_init(&writer);
    // From here on the writer uses the context and the sink, so no path may return before the join
    // below; the reading loop leaves by break for that reason.
    if (!buffer || !pu_thread_create(&writer, 0, downloader_write_thread, &c)) {
        pu_http_client_cancel(&d.client);
        pu_http_client_disconnect(&d.client);
        pdrm_sink_close(c.sink, 1);
        pu_log_wv(kTag, "the download of %s failed: the writer of %s was not started", url,
                  d.temp_path.c_str());
        return false;
    }

    uint64_t read_total = 0;
    bool read_ok = true;
    // The reader's side: take up to a unit from the network, then push all of it into the ring
    // before reading again. The loop ends with done set when the body is over, or with read_ok
    // false on a read error, a cancel or an abort by the writer.
    while (!c.done.load()) {
        bool opened = false;
        if (c.abort.load() || cancelled(&c) || !pu_ringbuffer_is_opened(&c.ring, &opened) ||
            !opened) {
            read_ok = false;
            break;
        }
        uint32_t got = 0;
        if (!pu_http_client_read_body(&d.client, buffer.get(), kUnit, 90000, &got)) {
            pu_log_wv(kTag, "reading %s failed: error %u", url,
                      pu_http_client_get_last_error(&d.client));
            read_ok = false;
            break;
        }
        if (got == 0) {
            c.done = 1;
            break;
        }
        read_total += got;
        if (++g_read_count % kReadLogEvery == 0)
            pu_log_dv(kTag, "downloader: %llu bytes read",
                      static_cast<unsigned long long>(read_total));
        // The ring may take less than offered, because little room is free or the free part wraps,
        // so the rest is offered again. With 300000 bytes read and room for 100000, the loop
        // writes those, waits for the writer and goes on at offset 100000.
        for (uint32_t put = 0; put < got && read_ok;) {
            uint32_t free_bytes = 0;
            // Taken before the free size is read, for the same reason as in the writer: room made
            // in between then ends the wait at once.
            const uint64_t seen = generation_now(&c);
            {
                std::lock_guard<std::recursive_mutex> guard(c.lock);
                pu_ringbuffer_get_free_size(&c.ring, &free_bytes);
                if (free_bytes > 0) {
                    uint32_t n = 0;
                    if (!pu_ringbuffer_write(&c.ring, buffer.get() + put, got - put, &n))
                        read_ok = false;
                    put += n;
                    g_copied_bytes += n;
                    wake(&c);
                    continue;
                }
            }
            if (c.abort.load() || cancelled(&c))
                read_ok = false;
            else
                wait_change(&c, seen);
        }
        if (!read_ok) break;
    }
    // Abort makes the writer give up instead of waiting for data that will not come. After a good
    // end only the wake is needed, so that it notices done at once and flushes.
    if (!read_ok) c.abort = 1;
    wake(&c);
    pu_thread_join(&writer);
    // The sink uses the checker while data is written, so it is freed only after the writer has
    // ended. The flag is cleared to keep the destructor from freeing it a second time.
    media_mpeg_free(&d.checker);
    d.checker_made = false;
    buffer.reset();
    pu_http_client_cancel(&d.client);
    pu_http_client_disconnect(&d.client);
    if (!c.done.load() || !c.complete.load()) {
        // The body did not end, or the writer stopped on a failure: nothing usable was stored.
        pdrm_sink_close(c.sink, 1);
        pu_log_wv(kTag,
                  "the download of %s stopped after %llu bytes read: the body did not end or was "
                  "not all written to %s",
                  url, static_cast<unsigned long long>(read_total), d.temp_path.c_str());
        return false;
    }
    // The order from here on matters: the sink is closed with its data complete, the parameter
    // block is written, a move is committed, the container is made usable, and last the file gets
    // its visible name. A failure before the commitment thus leaves a move's source with its copy.
    if (!dtcp_pdrm_succeeded(pdrm_sink_close(c.sink, 0))) {
        pu_log_wv(kTag, "the download of %s failed: closing the sink of %s failed", url,
                  d.temp_path.c_str());
        return false;
    }
    if (!write_parameter_block(d.temp_path.c_str(), request.didl_lite, url, tshr)) {
        return false;
    }
    if (d.move) {
        const uint32_t code = pdrm_sink_do_commitment(c.sink);
        if (!dtcp_pdrm_succeeded(code)) pu_log_wv(kTag, "pdrm_sink_do_commitment: 0x%x", code);
        {
            std::unique_lock<std::mutex> guard(d.waiter->lock);
            ake_waiter *w = d.waiter.get();
            // Returns at once if the callback has already come, since move_ended is a flag and not
            // just a signal; otherwise it waits for the configured time, 10 seconds by default.
            w->signal.wait_for(guard, std::chrono::milliseconds(g_move_end_timeout_msec.load()),
                               [w] { return w->move_ended; });
            // Only a confirmed commitment means that the recorder gave its copy up.
            d.committed = w->move_ended && !w->failed && dtcp_pdrm_succeeded(code);
        }
    }
    // The library makes a finished container usable only here, a move's after its commitment.
    if (!dtcp_pdrm_succeeded(pdrm_sink_usable(c.sink))) {
        pu_log_wv(kTag, "!pdrm_sink_usable: %s", d.temp_path.c_str());
        return false;
    }
    // Done last, so that the destination name never shows an unfinished recording. The name may
    // differ from the one requested, which is why it is handed back through final_path.
    if (!rename_no_replace(d.temp_path, request.destination, final_path)) {
        return false;
    }
    pdrm_sink_set_path(c.sink, final_path->c_str());
    // The temporary name no longer exists. Clearing it tells the caller that there is nothing left
    // to remove.
    d.temp_path.clear();
    return true;
}

}  // namespace

namespace {
bool downloader_download_impl(downloader_options *options, const char *host, uint16_t port,
                              const char *url, downloader_request request, bool download2);
}  // namespace

bool downloader_download(downloader_options *options, const char *host, uint16_t port,
                         const char *url, downloader_request request) {
    return downloader_download_impl(options, host, port, url, request, false);
}

namespace {

bool downloader_download_impl(downloader_options *options, const char *host, uint16_t port,
                              const char *url, downloader_request request, bool download2) {
    if (host == nullptr) host = "";
    if (url == nullptr) url = "";
    pu_log_dv(kTag, "+++ downloader_download [%s:%u] [move:%d] [url:%s] [path:%s] [size:%llu]",
              host, port, request.move ? 1 : 0, url,
              request.destination != nullptr ? request.destination : "",
              static_cast<unsigned long long>(request.size));
    if (g_state == nullptr) {
        pu_log_wv(kTag, "!!! downloader_download: the downloader is not initialised: %s", url);
        return false;
    }
    uint64_t size = request.size;
    // A failed estimate leaves the size at 0. The download still runs: the first storage check
    // then asks for the reserve alone, and progress is reported against a total of 0.
    if (size == 0 && !downloader_estimate_size(request.didl_lite, url, &size))
        pu_log_wv(kTag, "downloader: no size estimate for %s", url);

    auto d = std::make_unique<download>();
    d->move = request.move != 0;
    // From this point the function always reaches one of the two ended events below, so listeners
    // that count starts and ends stay balanced. The earlier return for an uninitialised downloader
    // publishes neither.
    publish(pemra::dmsp::util::transfer_event_status_started, size, 0, nullptr);
    if (download2) {
        std::lock_guard<std::mutex> guard(download2_running().lock);
        download2_running().downloads.insert(d.get());
    }
    std::string final_path;
    const bool ok = run(*d, options, host, port, url, request, size, &final_path);
    if (download2) {
        // Taken out before the object is destroyed. As downloader_cancel walks the set under the
        // same lock, it either finishes with this download first or no longer finds it.
        std::lock_guard<std::mutex> guard(download2_running().lock);
        download2_running().downloads.erase(d.get());
    }
    // These values are copied because the next step destroys the download. Destroying it closes
    // the exchange, the sink and the client first, so that the callbacks and events below come
    // when nothing holds the file open any more.
    const bool wide_cancel = flag_set(&d->wide_cancel);
    const bool committed = d->committed;
    const std::string temp_path = d->temp_path;
    d.reset();
    if (ok) {
        if (request.status_callback != nullptr)
            request.status_callback(downloader_status_completed, nullptr, request.user);
        publish(pemra::dmsp::util::transfer_event_status_ended, size, 0, final_path.c_str());
        pu_log_d(kTag, "--- downloader_download");
        return true;
    }
    // The path is empty when no temporary file was made, and nothing needs removing then.
    if (!temp_path.empty()) {
        if (committed) {
            // The recorder has given its copy up: this file is the only one left.
            pu_log_ev(kTag, "the moved recording is kept at %s", temp_path.c_str());
        } else {
            pu_file_remove(temp_path.c_str());
        }
    }
    if (request.status_callback != nullptr)
        request.status_callback(
            wide_cancel ? downloader_status_cancelled : downloader_status_failed, nullptr,
            request.user);
    publish(pemra::dmsp::util::transfer_event_status_ended, size, 0, nullptr);
    pu_log_wv(kTag, "the download of %s to %s %s", url,
              request.destination != nullptr ? request.destination : "",
              wide_cancel ? "was cancelled" : "failed");
    pu_log_w(kTag, "!!! downloader_download");
    return false;
}

}  // namespace

bool downloader_download2(const char *host, uint16_t port, const char *url, uint8_t move,
                          downloader_status_callback status_callback,
                          downloader_progress_callback progress_callback, void *user,
                          const char *destination, const char *didl_lite, uint64_t size,
                          const pu_str_array *headers, chapter_getter *getter) {
    // The options live on this stack frame, which is enough because the download runs to its end
    // on this thread. The getter is only used here; it still belongs to the caller.
    downloader_options options = {0, getter};
    const downloader_request request = {
        move, status_callback, progress_callback, user, destination, didl_lite, size, headers};
    return downloader_download_impl(&options, host, port, url, request, true);
}

bool downloader_download_with_options(downloader_options *options, const char *host, uint16_t port,
                                      const char *url, uint8_t move,
                                      downloader_status_callback status_callback,
                                      downloader_progress_callback progress_callback, void *user,
                                      const char *destination, const char *didl_lite, uint64_t size,
                                      const pu_str_array *headers) {
    const downloader_request request = {
        move, status_callback, progress_callback, user, destination, didl_lite, size, headers};
    return downloader_download_impl(options, host, port, url, request, false);
}

void downloader_cancel(void) {
    std::lock_guard<std::mutex> guard(download2_running().lock);
    for (download *d : download2_running().downloads) {
        // The flag is set before the client is interrupted, so a read that returns early finds the
        // cancellation already in place. While the client does not exist yet, the flag alone has
        // to do; the reading loop sees it before its first read.
        __atomic_store_n(&d->wide_cancel, 1, __ATOMIC_SEQ_CST);
        // A read that waits for a stalled server ends now, not at its time-out.
        if (d->client_ready.load()) pu_http_client_cancel(&d->client);
    }
    pu_log_dv(kTag, "downloader_cancel: %u downloads",
              static_cast<unsigned>(download2_running().downloads.size()));
}

void downloader_cancel_request(downloader_options *options) {
    if (options != nullptr) __atomic_store_n(&options->cancel, 1, __ATOMIC_SEQ_CST);
}

void downloader_set_dtcp(pdtcp_engine *dtcp) {
    g_outside_dtcp = dtcp;
}

// ---- life

bool downloader_load_band_limit(const char *path, pu_uint32_array *table) {
    if (path == nullptr || table == nullptr) return false;
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) {
        pu_log_wv(kTag, "cannot open the band-limit file %s", path);
        return false;
    }
    char memory[256];
    char line[256];
    pu_file_input_buffer input;
    pu_file_input_buffer_init(&input, memory, sizeof memory, fd);
    pu_str_array items;
    pu_str_array_init(&items);
    bool ok =
        pu_input_buffer_read_line(&input.input, line, sizeof line) && pu_csv_split(line, &items);
    pu_file_close(fd);
    const uint32_t n = ok ? pu_array_count(&items.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        uint32_t rate = 0;
        // One field that is not entirely a 32-bit number makes the whole file invalid. Rates read
        // before it may already be in the table, so callers must ignore the table when false is
        // returned.
        ok = scan_whole(pu_str_array_get_pos(&items, i), &rate, pu_str_scan_uint32) &&
             pu_array_catn(table, &rate, 1);
    }
    if (!ok) pu_log_wv(kTag, "the band-limit file %s is not a list of byte rates", path);
    pu_str_array_free(&items);
    return ok;
}

bool downloader_init(pupnp *upnp, void *value, const char *band_limit_path) {
    std::lock_guard<std::mutex> guard(g_life_lock);
    // A second call succeeds without looking at its arguments; the first call's bindings and table
    // stay in force until downloader_free.
    if (g_state != nullptr) return true;
    pu_log_d(kTag, "+++ downloader_init");
    auto s = std::make_unique<downloader_state>();
    s->upnp = upnp;
    s->value = value;
    limiter_reset(s.get());
    pu_uint32_array table;
    pu_uint32_array_init(&table);
    const bool ok =
        band_limit_path != nullptr && downloader_load_band_limit(band_limit_path, &table);
    for (uint32_t i = 0; ok && i < pu_array_count(&table); ++i)
        s->table.push_back(pu_uint32_array_get_pos(&table, i));
    pu_array_free(&table);
    if (!ok) {
        pu_log_wv(kTag, "!!! downloader_init: band-limit file %s",
                  band_limit_path != nullptr ? band_limit_path : "(none)");
        return false;
    }
    // Shorter intervals spread the same rate more evenly. The quota depends on the interval, so
    // the reset must follow the change; without it a full second's bytes would be allowed every
    // 200 ms.
    s->limiter.interval_msec = 200;
    limiter_reset(s.get());
    g_state = s.release();
    pu_log_d(kTag, "--- downloader_init");
    return true;
}

bool downloader_start(void) {
    downloader_state *s = g_state;
    if (s == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(s->limiter_lock);
        // Entry 0 is the rate with no other transfer running. An empty table leaves the built-in
        // rate in place until the first event arrives.
        if (!s->table.empty()) {
            s->limiter.byterate = s->table[0];
            limiter_reset(s);
        }
    }
    pupnp_dvc_service *service = nullptr;
    if (s->upnp == nullptr ||
        !dmspu_upnp_find_service_by_type(s->upnp, kEventDelegaterType, EDS_SERVICE_ID, &service) ||
        service == nullptr || service->query_interface == nullptr) {
        pu_log_wv(kTag, "downloader_start: no %s on the stack", EDS_SERVICE_ID);
        return false;
    }
    auto add = reinterpret_cast<eds_add_event_handler_function>(
        service->query_interface(eds_interface_name_add_event_handler()));
    auto del = reinterpret_cast<eds_del_event_handler_function>(
        service->query_interface(eds_interface_name_del_event_handler()));
    if (add == nullptr || del == nullptr) {
        pu_log_wv(kTag, "downloader_start: %s lacks its handler functions", EDS_SERVICE_ID);
        return false;
    }
    s->eds_service = service->instance.private_data;
    s->eds_add = add;
    s->eds_del = del;
    // The state is handed over as the user pointer that on_event gets back. If the subscription is
    // refused, the binding is cleared again so that no half-made one remains.
    if (!add(s->eds_service, pemra::dmsp::downloader::impl::on_event, s)) {
        s->eds_service = nullptr;
        s->eds_add = nullptr;
        s->eds_del = nullptr;
        return false;
    }
    return true;
}

void downloader_stop(void) {
    downloader_state *s = g_state;
    if (s == nullptr) return;
    s->eds_service = nullptr;
    s->eds_add = nullptr;
    s->eds_del = nullptr;
}

void downloader_free(void) {
    std::lock_guard<std::mutex> guard(g_life_lock);
    delete g_state;
    g_state = nullptr;
}

bool downloader_add_event_handler(transfer_event_handler handler, void *user) {
    downloader_state *s = g_state;
    return s != nullptr && s->handlers.add(handler, user);
}

bool downloader_del_event_handler(transfer_event_handler handler) {
    downloader_state *s = g_state;
    return s != nullptr && s->handlers.del(handler);
}

namespace pemra::dmsp::downloader {

void impl::on_event(const transfer_event &event, void *user) {
    auto *s = static_cast<downloader_state *>(user);
    if (s == nullptr) return;
    // Download events are left out on purpose: this file publishes them itself, and counting them
    // would make downloads slow themselves down.
    switch (event.type) {
        case util::transfer_event_type_stream:
        case util::transfer_event_type_move:
        case util::transfer_event_type_upload:
        case util::transfer_event_type_export:
            break;
        default:
            return;
    }
    std::lock_guard<std::mutex> guard(s->limiter_lock);
    if (event.status == util::transfer_event_status_started) {
        ++s->other_transfer_count;
        pu_log_dv(kTag, "downloader: other_transfer_count +1: count=%u", s->other_transfer_count);
    } else if (event.status == util::transfer_event_status_ended) {
        // An end without its start (a handler added mid-transfer) leaves the count at 0.
        if (s->other_transfer_count > 0) --s->other_transfer_count;
        pu_log_dv(kTag, "downloader: other_transfer_count -1: count=%u", s->other_transfer_count);
    } else {
        // A progress event must not reach the reset below, as each reset opens a fresh quota and a
        // stream of them would lift the limit.
        return;
    }
    // With a table of two rates, a count of 0 takes the first, 1 the second, and from 2 on the
    // default of 100000 bytes/s applies. The reset makes the new rate count for writers already at
    // work.
    s->limiter.byterate = s->other_transfer_count < s->table.size()
                              ? s->table[s->other_transfer_count]
                              : kDefaultByterate;
    limiter_reset(s);
}

}  // namespace pemra::dmsp::downloader

void downloader_set_free_space_hook(downloader_free_space_hook hook) {
    g_free_space_hook = hook;
}

void downloader_set_ake_timeout_msec(uint32_t msec) {
    // Zero restores the built-in time-out instead of meaning no wait at all. A key exchange that
    // is already waiting keeps the value it started with.
    g_ake_timeout_msec = msec != 0 ? msec : 60000;
}

void downloader_set_move_end_timeout_msec(uint32_t msec) {
    g_move_end_timeout_msec = msec != 0 ? msec : 10000;
}

uint32_t downloader_get_byterate(void) {
    downloader_state *s = g_state;
    if (s == nullptr) return 0;
    // Needed because on_event changes the rate from whichever thread delivers the event. Without a
    // state the answer is 0, which is not a configured rate.
    std::lock_guard<std::mutex> guard(s->limiter_lock);
    return s->limiter.byterate;
}

uint32_t downloader_get_other_transfer_count(void) {
    downloader_state *s = g_state;
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> guard(s->limiter_lock);
    return s->other_transfer_count;
}

void *downloader_get_singleton(void) {
    return g_state;
}

size_t downloader_handler_count(void) {
    downloader_state *s = g_state;
    return s != nullptr ? s->handlers.size() : 0;
}

uint64_t downloader_get_copied_bytes(void) {
    return g_copied_bytes.load();
}
