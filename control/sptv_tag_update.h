// The tag-value edit of a stored recording that the broadcast-recording ContentDirectory
// component's UpdateObject makes: CurrentTagValue/NewTagValue pairs applied to the stored
// DIDL-Lite item, with the component's rules on ratings and on the server's own properties,
// and the container filter that gives a protected recording's metadata block.
//
// Decisions a reader would not guess:
// - Each comma-separated part of a tag value is parsed alone inside an item of its own and
//   must be empty or one element: a part that closes the wrapper or holds two elements is
//   refused (600), so one part can never reach into its neighbours.
// - Values come from the network: a new element loses every pemra: attribute the client
//   sent (a replaced element keeps the stored one's), and pemra: properties, the parental-lock
//   tag among them, can be neither added, deleted nor replaced (705).
// - URLs on the request's own address are stored as "[[IP]]" and "[[PORT]]", as the server
//   stores its own resources, and every DTCP1HOST parameter as "DTCP1HOST=[[IP]]"; the
//   current values are turned into that form too before they are compared.
// - Equality of elements ignores pemra: attributes, which the client never sees.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "util/net/pu_ip.h"

// A parsed tag value: one document per comma-separated part, with its one element or none.
struct sptv_tag_values {
    sptv_tag_values() = default;
    ~sptv_tag_values();
    sptv_tag_values(const sptv_tag_values &) = delete;
    sptv_tag_values &operator=(const sptv_tag_values &) = delete;
    std::vector<xmlDoc *> docs;
    std::vector<xmlNode *> elements;  // per part: its element, or nullptr for an empty part
    bool empty = true;                // the text was NULL or ""
};

// Splits the text at commas (CSV) and parses each part; false for a part that does not begin
// with "<", is no well-formed element or holds more than one. An empty text gives one empty
// part.
bool sptv_tag_values_parse(const char *text, sptv_tag_values *out);

// One edit: what it needs of the request, and what it found.
struct sptv_tag_update {
    sptv_tag_update() = default;
    ~sptv_tag_update();
    sptv_tag_update(const sptv_tag_update &) = delete;
    sptv_tag_update &operator=(const sptv_tag_update &) = delete;
    // In: the request's local address (NULL: URLs are stored as sent) and whether the request
    // carries "X-ParentalLock".
    const pu_ip *local = nullptr;
    bool parental_lock = false;
    // Out: the edited document and its item; whether the rating of a cable recording changed
    // (its file then moves to the rating folder).
    xmlDoc *doc = nullptr;
    xmlNode *item = nullptr;
    bool catv_rating_changed = false;
};

// Applies the pairs to the stored DIDL-Lite text. NULL on success (update->doc holds the
// result), else the UPnP error code.
const char *sptv_tag_update_apply(const std::string &stored, const sptv_tag_values &current,
                                  const sptv_tag_values &next, sptv_tag_update *update);

// Sets every pemra:file attribute of the item and its children that names from to to.
bool sptv_tag_update_move_file(sptv_tag_update *update, const std::string &from,
                               const std::string &to);

// The serialised document (with the XML declaration); false on failure.
bool sptv_tag_update_text(const sptv_tag_update *update, std::string *out);

// The metadata block of a protected recording: the document with the container filter applied
// to its item (pemra:transporter*, pemra:file* and dlna:dlnaManaged attributes dropped, the
// item's id and parentID emptied, URI texts emptied, DTCP protocolInfo values cut to their
// first field and content format).
bool sptv_tag_update_block(const sptv_tag_update *update, std::string *out);

// Sets "DIDL-LITE" of the protected file's parameter block to the filtered item
// (sptv_tag_update_block), keeping the block's other pairs; false (logged) on failure.
bool sptv_tag_update_write_block(const sptv_tag_update *update, const std::string &file);
