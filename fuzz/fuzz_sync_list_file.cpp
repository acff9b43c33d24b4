// Fuzzes the synchroniser's list-file reader with outside settings files. Every line must
// parse or fail cleanly, and whatever parses must read back as itself once written: each
// folder line gives the same path and class, and the file-type list gives the same pairs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server/sync/fs_sync_list_file.h"

namespace {

// Calls abort() itself instead of using assert, so a broken property still stops the run in a
// build that defines NDEBUG.
void check(bool condition) {
    if (!condition) abort();
}

// Takes one line through parse, format, split and parse again. A refusal by the first parse or by
// the formatter ends the trip quietly; once text has been written, every later step must succeed.
void folder_round_trip(const char *line) {
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    uint32_t cls = 0;
    if (fs_sync_list_parse_folder_line(line, &path, &cls)) {
        // Copied out because the second parse below writes into the same path array.
        const std::string folder = pu_uchar_array_str(&path);
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        if (fs_sync_list_format_folder_line(folder.c_str(), cls, &text)) {
            pu_str_array lines;
            pu_str_array_init(&lines);
            check(
                fs_sync_list_split_lines(static_cast<const char *>(text.data), text.used, &lines));
            // A path that carried a line break into the written text would show up here as a
            // second line.
            check(pu_array_count(&lines.list) == 1);
            uint32_t again = 0;
            check(fs_sync_list_parse_folder_line(pu_str_array_get_pos(&lines, 0), &path, &again));
            check(folder == pu_uchar_array_str(&path));
            // A class with its three low bits all set may come back as plain 7, so 15 may return
            // as 15 or 7. Any other class must return exactly: 13 (low bits 5) only as 13.
            check(again == cls || ((cls & 7) == 7 && again == 7));
            pu_str_array_free(&lines);
        }
        pu_array_free(&text);
    }
    pu_array_free(&path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pu_str_array lines;
    pu_str_array_init(&lines);
    if (fs_sync_list_split_lines(reinterpret_cast<const char *>(data), size, &lines)) {
        pu_multi_param types;
        pu_str_array_init(&types);
        for (uint32_t i = 0; i < pu_array_count(&lines.list); ++i) {
            const char *line = pu_str_array_get_pos(&lines, i);
            check(strlen(line) <= FS_SYNC_LIST_LINE_MAX);
            folder_round_trip(line);
            // The result is ignored, since a line may be refused; accepted pairs gather in types
            // across all the lines.
            fs_sync_list_parse_type_line(line, &types);
        }
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        if (fs_sync_list_format_types(&types, &text)) {
            pu_str_array again;
            pu_str_array_init(&again);
            check(
                fs_sync_list_split_lines(static_cast<const char *>(text.data), text.used, &again));
            pu_multi_param back;
            pu_str_array_init(&back);
            for (uint32_t i = 0; i < pu_array_count(&again.list); ++i) {
                // Unlike the outside input, this text came from the formatter, so a refused line
                // is a failure.
                check(fs_sync_list_parse_type_line(pu_str_array_get_pos(&again, i), &back));
            }
            // Pairs come back grouped by MIME type: the same set, each pair once.
            check(pu_multi_param_length(&back) == pu_multi_param_length(&types));
            // The equal lengths rule out added pairs, and this loop finds lost or altered ones
            // without comparing order.
            for (uint32_t i = 0; i < pu_multi_param_length(&types); ++i) {
                check(pu_multi_param_contains(
                    &back, pu_multi_param_get_name(&types, static_cast<int32_t>(i)),
                    pu_multi_param_get_value(&types, static_cast<int32_t>(i))));
            }
            pu_str_array_free(&back);
            pu_str_array_free(&again);
        }
        pu_array_free(&text);
        pu_str_array_free(&types);
    }
    pu_str_array_free(&lines);
    return 0;
}
