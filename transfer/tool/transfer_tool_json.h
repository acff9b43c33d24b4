// The TransferTool's JSON writers and its content objects as JSON: every browse and search
// reply describes each DIDL-Lite object with transfer_tool_write_object_json, which decides
// what the web interface shows of a recording (title masking, copy counts, thumbnail,
// movability, removability).
//
// Decisions a reader would not guess:
// - Every string member escapes `"`, `\` and every control character (\n, \r, \t, \u00XX), and
//   an ill-formed UTF-8 sequence becomes U+FFFD, so every reply is JSON whatever the servers
//   and the disk hold. A masked title is one "＊" per character of that repaired text.
// - One masking rule serves objects, transfer status, reservations and the log: a request that
//   did not give the PIN code sees a rated entry masked when its rating R plus 3 exceeds the
//   age limit, computed in 64 bits so that a rating near 2^32 cannot wrap around.
// - The browser hooks are copied before the objects are written, so a hook added or removed
//   meanwhile does not disturb a reply.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Called once per written object, after its members and before its closing line; what it
// appends becomes part of the object. Its result is ignored.
typedef pu_bool (*transfer_tool_browser_hook)(const pav_didl_object *object, pu_uchar_array *text,
                                              void *data);

struct transfer_tool_browser_hook_entry {
    transfer_tool_browser_hook hook;
    void *data;
    bool operator==(const transfer_tool_browser_hook_entry &) const = default;
};

// The service's hook list, in the order the hooks were added.
struct transfer_tool_browser_hooks {
    std::mutex lock;
    std::vector<transfer_tool_browser_hook_entry> entries;
};

// Appends the pair unless it is present (true either way; false when it cannot grow).
pu_bool transfer_tool_browser_hooks_add(transfer_tool_browser_hooks *hooks,
                                        transfer_tool_browser_hook hook, void *data);
// Removes the pair when present; always true.
pu_bool transfer_tool_browser_hooks_del(transfer_tool_browser_hooks *hooks,
                                        transfer_tool_browser_hook hook, void *data);

// Whether an entry with this rating is hidden from a request with this age limit
// (TRANSFER_TOOL_AGE_UNLIMITED: the PIN code was given, nothing is hidden).
pu_bool transfer_tool_is_masked(pu_bool rated, uint32_t rating, uint32_t age_limit);
// A "upnp:rating" text: "0x" and a hexadecimal 32-bit number.
pu_bool transfer_tool_parse_rating(const char *text, uint32_t *rating);

// The writers. Each appends to text and returns false when an append failed (text has then
// failed as a whole).
// `"` name `": "` escaped value `"`.
pu_bool json_cat_string(pu_uchar_array *text, const char *name, std::string_view value);
// The value escaped, without quotes.
pu_bool json_cat_escaped(pu_uchar_array *text, std::string_view value);
pu_bool json_cat_uint32(pu_uchar_array *text, const char *name, uint32_t value);
pu_bool json_cat_int32(pu_uchar_array *text, const char *name, int32_t value);
pu_bool json_cat_uint64(pu_uchar_array *text, const char *name, uint64_t value);
pu_bool json_cat_bool(pu_uchar_array *text, const char *name, pu_bool value);
// A title with its ARIB additional symbols turned into their text forms.
pu_bool json_cat_title(pu_uchar_array *text, const char *name, std::string_view value);
// One "＊" per character.
pu_bool json_cat_masked_title(pu_uchar_array *text, const char *name, std::string_view value);
// The bytes as text with every ill-formed UTF-8 sequence replaced by U+FFFD; out is emptied
// first and not NUL-terminated.
pu_bool transfer_tool_utf8_repair(std::string_view value, pu_uchar_array *out);

// Registers the maker elements the writer reads (idempotent); false when the registry fails.
pu_bool transfer_tool_json_register_names(void);

// Thumbnail profile ranks: "JPEG_TN" 1, "JPEG_SM" 2, "JPEG_MED" 3, "JPEG_LRG" 4, else 5.
uint32_t transfer_tool_jpeg_profile_rank(const char *profile);
// Whether "pemra:file" is the upload or rating-upload directory of a destination
// (hdrl_record_destination array; NULL: none).
pu_bool transfer_tool_is_upload_dir(const pav_didl_object *object, const pu_array *destinations);
// An item whose first res has an empty URL.
pu_bool transfer_tool_item_has_empty_res(const pav_didl_object *object);
// "restricted" absent or "0", and no empty first res.
pu_bool transfer_tool_object_is_modifiable(const pav_didl_object *object);

// What the web interface may remove: "restricted" present and false, not masked for the age
// limit, no empty-res item and no upload directory of the destinations (NULL: nothing).
pu_bool transfer_tool_object_is_removable(const pav_didl_object *object, uint32_t age_limit,
                                          const pu_array *destinations);
// One object. reference: the listed container's metadata (remote browse) or NULL;
// destinations: this server's current record destinations or NULL; remote: the object comes
// from another server.
pu_bool transfer_tool_write_object_json(transfer_tool_browser_hooks *hooks,
                                        const pav_didl_object *object,
                                        const pav_didl_object *reference, pu_uchar_array *text,
                                        uint32_t age_limit, const pu_array *destinations,
                                        pu_bool remote);
// Every object of a DIDL-Lite text, separated by "," CRLF; continuing: objects were written
// before in this reply, so the first one is preceded by a separator too. A reference text that
// does not parse, an unparsable DIDL text or a failing object fails the whole.
pu_bool transfer_tool_write_didl_json(transfer_tool_browser_hooks *hooks, const char *didl,
                                      size_t didl_length, const char *reference_didl,
                                      pu_uchar_array *text, uint32_t age_limit, pu_bool continuing,
                                      const pu_array *destinations, pu_bool remote);
