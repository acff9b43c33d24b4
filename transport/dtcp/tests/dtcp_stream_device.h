// A device on loopback for the DTCP transporter's request tests: the HttpMediaTransport
// service with the "dtcp" transporter (its AKE listener on a free port, private data in a
// scratch folder), the object table of the media transport's test device, the transfer events
// and post-transport events recorded, and the DRM library's containers made to order. The
// sink is the Python client in testing/, which does the stand-in's hand-shake itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcpbridge.h"
#include "transport/tests/mt_http_device.h"

namespace dtcp_stream_test {

using pemra::dmsp::util::transfer_event;

struct seen_event {
    uint32_t type;
    uint32_t status;
    std::string object_id;
    uint64_t total;
};

struct event_log {
    std::mutex lock;
    std::vector<seen_event> events;
};
inline event_log g_events;

inline void record_event(const transfer_event &e, void *) {
    std::lock_guard guard(g_events.lock);
    g_events.events.push_back(
        {e.type, e.status, e.object_id != nullptr ? e.object_id : "", e.total});
}

// A port nothing listens on right now, below the kernel's range of ephemeral ports so that
// no client connection of a test running beside takes it before the bridge listens.
inline uint16_t free_port() {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint16_t port =
            static_cast<uint16_t>(20000 + (getpid() * 37 + counter++ * 101) % 10000);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (ok) return port;
    }
    return 0;
}

// The byte at offset i of every test recording.
inline char content_byte(size_t i) {
    return static_cast<char>((i * 7 + i / 251) & 0xff);
}

inline std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = content_byte(i);
    return s;
}

// A usable container holding content(length).
inline std::string write_container(const std::string &path, uint64_t length, uint32_t cci,
                                   uint8_t movable) {
    pdrm_cipher_file_header header = {};
    header.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    header.cci = cci;
    header.movable = movable;
    header.content_length = length;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&header, bytes);
    pu_testing::write_file(path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) +
                                     content(static_cast<size_t>(length)));
    return path;
}

inline std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

class device {
public:
    explicit device(const std::string &extra_parameters = "")
        : ake_port_(free_port()),
          device_(param("ake_port", std::to_string(ake_port_)) +
                  param("private_data_home_path", home_.path()) + extra_parameters) {
        {
            std::lock_guard guard(g_events.lock);
            g_events.events.clear();
        }
        ok_ = device_.ok() &&
              pmsd_mt_http_add_transporter(device_.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                           dtcp_transporter_get_query_interface()) &&
              dtcp_transporter_add_event_handler(record_event, nullptr);
    }
    ~device() { dtcp_transporter_remove_event_handler(record_event); }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    // Starts the stack and waits (bounded) until the AKE listener is up.
    bool start() {
        // Should the port be taken after all, the bridge tries again soon.
        pemra::dmsp::dtcp::dtcpbridge::set_retry_interval(200);
        if (!ok_ || !device_.start()) return false;
        for (int i = 0; i < 1000 && !pemra::dmsp::dtcp::dtcpbridge::is_started(); ++i)
            usleep(10000);
        return pemra::dmsp::dtcp::dtcpbridge::is_started();
    }
    pmsd_mt_test::device &mt() { return device_; }
    uint16_t ake_port() const { return ake_port_; }
    std::string file(const std::string &name) const { return device_.dir().file(name); }
    std::string url(const std::string &segment) const { return device_.url(segment); }

    std::vector<seen_event> events() {
        std::lock_guard guard(g_events.lock);
        return g_events.events;
    }
    std::vector<seen_event> wait_events(size_t n) {
        for (int i = 0; i < 300; ++i) {
            if (events().size() >= n) break;
            usleep(10000);
        }
        return events();
    }

    std::string ake() const { return "--ake 127.0.0.1:" + std::to_string(ake_port_); }

private:
    pu_testing::scratch_dir home_;
    uint16_t ake_port_;
    pmsd_mt_test::device device_;
    bool ok_ = false;
};

}  // namespace dtcp_stream_test
