// UUID creation. The node is taken once per process from the first interface with a
// non-zero MAC address (all zero when there is none; six random bytes with the top bit set
// when the interface list cannot be had at all). The clock sequence starts random and is
// advanced by one for every UUID instead of only when the clock goes back, which keeps UUIDs
// distinct however fast they are made; all state is kept under one lock.
#include "util/pu_uuid.h"

#include <string.h>

#include <mutex>

#include "util/net/pu_netif.h"
#include "util/pu_pack.h"
#include "util/pu_random.h"
#include "util/pu_time.h"

namespace {

// 100 ns intervals from 15 October 1582 (the Gregorian reform) to 1 January 1970.
constexpr uint64_t k_gregorian_offset = 0x01B21DD213814000ull;

struct generator {
    std::mutex lock;
    uint8_t node[6] = {0};
    bool node_set = false;
    uint16_t clock_seq = 0;
    bool clock_seq_set = false;
};

generator g_gen;

void find_node(uint8_t node[6]) {
    memset(node, 0, 6);
    pu_netif_array list;
    pu_netif_array_init(&list);
    if (!pu_netif_get_list(&list)) {
        uint8_t random[6];
        pu_uint32_pack(random, pu_random_get());
        pu_uint16_pack(random + 4, static_cast<uint16_t>(pu_random_get()));
        random[0] |= 0x80;
        memcpy(node, random, 6);
        pu_array_free(&list);
        return;
    }
    static const uint8_t k_zero[6] = {0};
    for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
        const pu_netif *n = static_cast<const pu_netif *>(pu_array_get_pos(&list, i));
        if (memcmp(n->mac, k_zero, 6) != 0) {
            memcpy(node, n->mac, 6);
            break;
        }
    }
    pu_array_free(&list);
}

}  // namespace

pu_bool pu_uuid_create(uint8_t uuid[PU_UUID_SIZE]) {
    std::lock_guard<std::mutex> guard(g_gen.lock);
    if (!g_gen.node_set) {
        find_node(g_gen.node);
        g_gen.node_set = true;
    }
    if (!g_gen.clock_seq_set) {
        g_gen.clock_seq = static_cast<uint16_t>(pu_random_get() & 0x1FFF);
        g_gen.clock_seq_set = true;
    } else {
        g_gen.clock_seq = static_cast<uint16_t>((g_gen.clock_seq + 1) & 0x1FFF);
    }
    uint64_t usec = 0;
    pu_time_usec(&usec);
    uint64_t timestamp = usec * 10 + k_gregorian_offset;
    pu_uint32_pack_big(uuid, static_cast<uint32_t>(timestamp));
    pu_uint16_pack_big(uuid + 4, static_cast<uint16_t>(timestamp >> 32));
    pu_uint16_pack_big(uuid + 6, static_cast<uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000));
    pu_uint16_pack_big(uuid + 8, static_cast<uint16_t>(0x8000 | g_gen.clock_seq));
    memcpy(uuid + 10, g_gen.node, 6);
    return true;
}

size_t pu_uuid_fmt(char *buf, const uint8_t uuid[PU_UUID_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    size_t n = 0;
    for (int i = 0; i < PU_UUID_SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
        buf[n++] = digits[uuid[i] >> 4];
        buf[n++] = digits[uuid[i] & 15];
    }
    return n;
}
