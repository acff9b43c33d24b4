// Fuzzes the reader of the scheduled moves' list file: the bytes are a whole list file.
// Properties: at most MOVE_RESERVATION_MAX reservations are read, in start order, with titles
// of at most MOVE_RESERVATION_TITLE_MAX bytes and no control characters; writing the list and
// reading it again gives the same list.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "transfer/tool/move_reservation_manager.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<move_reservation> list;
    check(move_reservation_list_parse(reinterpret_cast<const char *>(data), size, &list));
    check(list.size() <= MOVE_RESERVATION_MAX);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) check(list[i - 1].start <= list[i].start);
        check(list[i].title.size() <= MOVE_RESERVATION_TITLE_MAX);
        for (char c : list[i].title) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    std::string text;
    check(move_reservation_list_format(list, &text));
    std::vector<move_reservation> again;
    check(move_reservation_list_parse(text.data(), text.size(), &again));
    check(again == list);
    return 0;
}
