// The TransferTool's endpoints on the box's own recordings: the storage list, browsing and
// searching the content database, and removing objects, making folders and renaming.
//
// The work is done on a transfer_tool_local record, which the HTTP handlers fill per request
// from the service (content database, synchroniser, current record destinations, the
// ContentDirectory's destroy and UpdateObject) and which tests fill with their own parts.
//
// Decisions a reader would not guess:
// - A storage holds a path only on whole path components (/mnt/disk1 does not hold
//   /mnt/disk10); storage ids are the destination paths themselves.
// - Remove takes only what the object writer calls "removable" for the request's age limit,
//   inside a storage and never a shared folder itself. Remove and rename do in process what
//   DestroyObject and UpdateObject do, so from another host they touch only what the network
//   made (the object-level persistence flag, which make_directory gives its folders too);
//   crawled objects and the shares' folders change only from the box (403).
// - New folders and new names stay in their parent directory and never pass a symbolic link;
//   a folder rename never replaces what exists (409), and a rename that fails on disk is 500
//   with the database left as it was.
// - Search takes at most TRANSFER_TOOL_SEARCH_TERMS_MAX terms of at most
//   TRANSFER_TOOL_SEARCH_TERM_MAX bytes each (400).
#pragma once

#include <stdint.h>

#include <string>

#include "cdsrdb/pcdsrdb.h"
#include "control/hdrl_record_destination.h"
#include "control/json_frame.h"
#include "server/sync/fs_sync.h"
#include "transfer/tool/transfer_tool_json.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define TRANSFER_TOOL_SEARCH_TERMS_MAX 16u
#define TRANSFER_TOOL_SEARCH_TERM_MAX 256u
// Longest folder name or title, in bytes.
#define TRANSFER_TOOL_NAME_MAX 255u
// Objects written per content database result.
#define TRANSFER_TOOL_RESULT_CHUNK 10u

// DestroyObject and UpdateObject as the box itself asks them; false on failure.
typedef pu_bool (*transfer_tool_destroy_function)(void *user, const char *object_id);
typedef pu_bool (*transfer_tool_update_function)(void *user, const char *object_id,
                                                 const char *current_tag_value,
                                                 const char *new_tag_value);

typedef struct transfer_tool_local {
    pcdsrdb *db;
    fs_sync *sync;                       // the re-synchronisation after a rename and new containers
    const pu_array *destinations;        // the current hdrl_record_destination records
    transfer_tool_browser_hooks *hooks;  // may be NULL
    uint32_t age_limit;
    pu_bool from_box;  // the request came from the box itself
    transfer_tool_destroy_function destroy;
    transfer_tool_update_function update;
    void *user;
} transfer_tool_local;

// A browse or search of the content database.
typedef struct transfer_tool_search_request {
    const char *id;
    const char *browse_flag;  // "children", "metadata" or NULL (search)
    const char *criteria;     // NULL or "" for a browse
    uint32_t starting_index;
    uint32_t requested_count;   // 0: all
    const char *filter;         // NULL: none
    const char *sort_criteria;  // NULL: "-dc:date"
} transfer_tool_search_request;

// The filter of a local search: the class criteria and the value both rating switches get
// (NULL: left as they are).
typedef struct transfer_tool_filter {
    std::string class_criteria;
    const char *rating_switch;
} transfer_tool_filter;

// NULL when the name is accepted, else its status: "406" (empty, beginning with ".", or
// holding one of `"<>|:*?/\`) or "413" (longer than TRANSFER_TOOL_NAME_MAX bytes).
const char *transfer_tool_check_name(const char *name);
// Appends text as a quoted string of a criteria: in double quotes, `"` and `\` escaped.
pu_bool transfer_tool_quote_criteria(std::string *out, std::string_view text);
// The title criteria of the comma-separated terms (pu_csv_split); false with *status "400"
// for no terms, too many or too long ones.
pu_bool transfer_tool_make_title_criteria(const char *value, std::string *out, const char **status);
// false (logged) for an unknown token, no tokens, both or neither of "item" and "container".
// NULL filter: no class criteria and both switches "0".
pu_bool transfer_tool_parse_filter(const char *filter, transfer_tool_filter *out);
// The destination whose path is id (exact), or NULL.
const hdrl_record_destination *transfer_tool_find_storage(const pu_array *destinations,
                                                          const char *id);
// The first destination whose path holds path (whole components), or NULL.
const hdrl_record_destination *transfer_tool_storage_of_path(const pu_array *destinations,
                                                             const char *path);
// Whether the destination can be listed and browsed (resolved against the shares).
pu_bool transfer_tool_storage_is_listed(const hdrl_record_destination *destination);
// Appends one CSV field holding <element>escaped text</element>; NULL text: an empty element.
pu_bool transfer_tool_csv_cat_xml_element(pu_uchar_array *csv, const char *element,
                                          const char *text);
// The folder path of a renamed folder: old_path's parent directory, new_name and "/".
std::string transfer_tool_renamed_path(const char *old_path, const char *new_name);

// The single object of a metadata browse; a missing one gives *status "400", any other
// failure leaves *status as it was. *object lives in objects.
pu_bool transfer_tool_get_object(pcdsrdb *db, const char *object_id, pu_array *objects,
                                 pav_didl_object **object, const char **status);

// The endpoints' work. Each writes the reply body into out (emptied first) or returns false
// with *status; the caller's status on entry is 500. Make directory and rename check the name
// first (406, 413), rename also the "FS-" id (400).
pu_bool transfer_tool_write_storage_list(const transfer_tool_local *local, pu_uchar_array *out);
pu_bool transfer_tool_browse_storage(const transfer_tool_local *local,
                                     const hdrl_record_destination *destination,
                                     uint32_t starting_index, uint32_t requested_count,
                                     const char *sort_criteria, pu_uchar_array *out);
pu_bool transfer_tool_search_local(const transfer_tool_local *local,
                                   const transfer_tool_search_request *request, pu_uchar_array *out,
                                   const char **status);
pu_bool transfer_tool_remove_object(const transfer_tool_local *local, const char *object_id,
                                    const char **status);
pu_bool transfer_tool_make_directory(const transfer_tool_local *local, const char *parent_id,
                                     const char *name, const char **status);
pu_bool transfer_tool_rename_object(const transfer_tool_local *local, const char *object_id,
                                    const char *new_name, const char **status);

// The handlers of the path table.
pu_bool transfer_tool_storage_list_handler(json_request *job, const char **status);
pu_bool transfer_tool_browse_handler(json_request *job, const char **status);
pu_bool transfer_tool_search_handler(json_request *job, const char **status);
pu_bool transfer_tool_remove_handler(json_request *job, const char **status);
pu_bool transfer_tool_make_directory_handler(json_request *job, const char **status);
pu_bool transfer_tool_rename_handler(json_request *job, const char **status);
