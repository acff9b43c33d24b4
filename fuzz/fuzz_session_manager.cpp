// Fuzzes the playback sessions that HTTP media transfers open, keyed by what the client chooses:
// the object id it asks for, its address and its port. The input is a list of operations of
// 4 bytes (what, an object id and an address from small tables, a port byte; filling the list
// to its limit wants 0xff as the object byte), applied to one list and to a model of it.
// Properties: a triple is held at most once and its second add changes nothing; the list never
// holds more than its limit, and a full list refuses an add without change; ids are distinct and
// every lookup by triple or id finds the model's record; the visit sees the records in order of
// creation; a removed or changed id other than the model's changes nothing; the time without
// sessions is 0 exactly while records exist.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "server/services/session_manager.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr size_t kMaxInput = 1024;

const char *const kObjects[] = {"FS-7", "FS-7 ", "", "0\xff\xfe", "FS-8", "VB-1$2"};
const char *const kAddresses[] = {"192.168.1.20", "192.168.1.21", "fe80::1", "", "::ffff:10.0.0.1"};

struct entry {
    uint32_t id;
    std::string object, address;
    uint16_t port;
    bool finished;
};

std::vector<entry> g_seen;

pu_bool collect(const playback_session *s, void *) {
    g_seen.push_back({s->id, s->object_id, s->remote_ip, s->remote_port, s->finished != 0});
    return true;
}

void compare(session_manager *sessions, const std::vector<entry> &model) {
    g_seen.clear();
    session_manager_for_each(sessions, collect, nullptr);
    check(g_seen.size() == model.size());
    std::set<uint32_t> ids;
    for (size_t i = 0; i < model.size(); ++i) {
        check(g_seen[i].id == model[i].id && g_seen[i].object == model[i].object &&
              g_seen[i].address == model[i].address && g_seen[i].port == model[i].port &&
              g_seen[i].finished == model[i].finished);
        check(ids.insert(model[i].id).second);
    }
    uint32_t count = UINT32_MAX;
    check(session_manager_get_count(sessions, &count) && count == model.size());
    check(count <= SESSION_MANAGER_MAX_SESSIONS);
    uint32_t idle = UINT32_MAX;
    check(session_manager_get_no_session_time(sessions, &idle));
    if (!model.empty()) check(idle == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    session_manager sessions;
    check(session_manager_init(&sessions));
    std::vector<entry> model;
    uint32_t fills = 0;
    bool filled = false;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint8_t what = data[at] % 5;
        // Filling the list is costly: at most once an input, and only when asked for twice.
        if (what == 4 && (filled || data[at + 1] != 0xff)) what = 2;
        if (what == 4) filled = true;
        const char *object = kObjects[data[at + 1] % (sizeof kObjects / sizeof kObjects[0])];
        const char *address = kAddresses[data[at + 2] % (sizeof kAddresses / sizeof kAddresses[0])];
        const auto port = static_cast<uint16_t>(data[at + 3] % 4 * 16384 + data[at + 3] / 4);
        size_t held = model.size();
        for (size_t i = 0; i < model.size(); ++i) {
            if (model[i].object == object && model[i].address == address && model[i].port == port) {
                held = i;
            }
        }
        switch (what) {
            case 0: {
                const bool added = session_manager_add(&sessions, object, address, port, 60,
                                                       (data[at] & 8) != 0, 5) != 0;
                check(added ==
                      (held == model.size() && model.size() < SESSION_MANAGER_MAX_SESSIONS));
                if (added) {
                    playback_session copy;
                    check(session_manager_get(&sessions, object, address, port, &copy));
                    model.push_back({copy.id, object, address, port, false});
                    check(copy.duration_sec == 60 && copy.min_play_sec == 5 &&
                          copy.skippable == ((data[at] & 8) != 0 ? 1 : 0));
                }
                break;
            }
            case 1: {
                // The id of a held record, or one that none has.
                const uint32_t id =
                    held < model.size() ? model[held].id : 0xfffffff0u + data[at + 3] % 16;
                const bool removed = session_manager_del(&sessions, id) != 0;
                check(removed == (held < model.size()));
                if (removed) model.erase(model.begin() + static_cast<ptrdiff_t>(held));
                break;
            }
            case 2: {
                playback_session copy;
                const bool found =
                    session_manager_get(&sessions, object, address, port, &copy) != 0;
                check(found == (held < model.size()));
                if (found) check(copy.id == model[held].id && strcmp(copy.object_id, object) == 0);
                break;
            }
            case 3: {
                const uint32_t id =
                    held < model.size() ? model[held].id : 0xfffffff0u + data[at + 3] % 16;
                const bool finished = (data[at] & 8) != 0;
                const bool changed = session_manager_mod(&sessions, id, finished) != 0;
                check(changed == (held < model.size()));
                if (changed) model[held].finished = finished;
                break;
            }
            default: {
                // A client that opens transfers faster than they end: fill the list to its
                // limit; the next add is refused.
                const size_t before = model.size();
                while (model.size() < SESSION_MANAGER_MAX_SESSIONS) {
                    const std::string fill = "fill-" + std::to_string(fills++);
                    check(session_manager_add(&sessions, fill.c_str(), address, port, 0, false, 0));
                    model.push_back({0, fill, address, port, false});
                }
                check(!session_manager_add(&sessions, "one more", address, port, 0, false, 0));
                // The new records' ids, in order of creation, from one visit.
                g_seen.clear();
                session_manager_for_each(&sessions, collect, nullptr);
                check(g_seen.size() == model.size());
                for (size_t i = before; i < model.size(); ++i) model[i].id = g_seen[i].id;
                break;
            }
        }
        compare(&sessions, model);
    }
    // Emptied again, the list counts its time without sessions anew.
    while (!model.empty()) {
        check(session_manager_del(&sessions, model.back().id));
        model.pop_back();
    }
    compare(&sessions, model);
    session_manager_free(&sessions);
    return 0;
}
