// Large containers for the paging tests and the benchmarks of the current content database
// back end, made through the object writes like any other content: a container below the root
// with count music tracks (or video items). Titles repeat every seven items so that sorted
// pages meet many equal keys, and every item has one res.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb.h"

namespace pcdsrdb_bulk {

inline std::string didl(const std::string &object) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
           object + "</DIDL-Lite>";
}

// The descriptions of the container and of its items (object ids container_id + "-" + n, n
// from 1), in the order they are created.
inline std::vector<std::string> container_objects(const std::string &container_id, uint32_t count,
                                                  bool video = false) {
    const std::string item_class =
        video ? "object.item.videoItem.movie" : "object.item.audioItem.musicTrack";
    std::vector<std::string> out;
    out.reserve(count + 1);
    out.push_back(didl("<container id=\"" + container_id +
                       "\" parentID=\"0\" restricted=\"1\"><dc:title>Bulk</dc:title>"
                       "<upnp:class>object.container.storageFolder</upnp:class></container>"));
    for (uint32_t i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        out.push_back(didl("<item id=\"" + container_id + "-" + n + "\" parentID=\"" +
                           container_id + "\" restricted=\"1\"><dc:title>Track " +
                           std::to_string(i % 7) + "</dc:title><upnp:class>" + item_class +
                           "</upnp:class><pemra:playCount>" + std::to_string(i % 5) +
                           "</pemra:playCount><res protocolInfo=\"http-get:*:audio/mpeg:"
                           "DLNA.ORG_PN=MP3\" size=\"4000000\">http://[[IP]]:[[PORT]]/m/" +
                           n + ".mp3</res></item>"));
    }
    return out;
}

// Creates the objects in one write transaction of the connection; false when one fails.
inline bool create_all(pcdsrdb *db, pcdsrdb_connection *c,
                       const std::vector<std::string> &objects) {
    if (!pcdsrdb_begin(db, c)) return false;
    for (const auto &text : objects) {
        if (!pcdsrdb_create_object(db, c, text.data(), text.size())) {
            pcdsrdb_rollback(db, c);
            return false;
        }
    }
    return pcdsrdb_commit(db, c);
}

inline bool fill_container(pcdsrdb *db, pcdsrdb_connection *c, const std::string &container_id,
                           uint32_t count, bool video = false) {
    return create_all(db, c, container_objects(container_id, count, video));
}

}  // namespace pcdsrdb_bulk
