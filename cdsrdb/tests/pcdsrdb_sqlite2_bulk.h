// Large containers for the paging tests and the benchmarks of the current content database
// back end, written straight into the tables of the "4.2" schema by one SQL script (creating
// thousands of objects through the object writes would take far longer than what is measured).
// The rows are those the object writes make for a container of music tracks (or video items):
// titles repeat every seven items so that sorted pages meet many equal keys, and every item
// has one res.
#pragma once

#include <stdint.h>

#include <string>

namespace pcdsrdb_bulk {

// SQL that adds below the root a container with object id container_id, oid base, and count
// items with object ids container_id + "-" + n and oids base + n (n from 1). The oid sequence
// is moved past them, so that objects created afterwards get fresh oids.
inline std::string container_sql(const std::string &container_id, int64_t base, uint32_t count,
                                 bool video = false) {
    const std::string type2 = video ? "1" : "2";
    const std::string item_class =
        video ? "object.item.videoItem.movie" : "object.item.audioItem.musicTrack";
    const std::string b = std::to_string(base);
    const std::string n = std::to_string(count);
    const std::string numbers =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") ";
    return "BEGIN;"
           "INSERT INTO object (oid, restricted, dlna_managed, uid, child_count) VALUES (" +
           b + ", 1, NULL, 0, " + n +
           ");"
           "INSERT INTO object_cache (oid, pid, rid, type, type2, title, object_id) VALUES (" +
           b + ", 1, " + b + ", 2, 0, 'Bulk', '" + container_id +
           "');"
           "INSERT INTO original_cache (oid) VALUES (" +
           b +
           ");"
           "INSERT INTO child (pid, oid) VALUES (1, " +
           b +
           ");"
           "INSERT INTO didl (oid, didl) VALUES (" +
           b +
           ", '<container><dc:title>Bulk</dc:title>"
           "<upnp:class>object.container.storageFolder</upnp:class></container>');" +
           numbers +
           "INSERT INTO object (oid, restricted, dlna_managed, uid, child_count) SELECT " + b +
           " + i, 1, NULL, 0, 0 FROM n;" + numbers +
           "INSERT INTO object_cache (oid, pid, rid, type, type2, title, object_id, "
           "pemra_play_count) SELECT " +
           b + " + i, " + b + ", " + b + " + i, 1, " + type2 + ", 'Track ' || (i % 7), '" +
           container_id + "-' || i, i % 5 FROM n;" + numbers +
           "INSERT INTO original_cache (oid) SELECT " + b + " + i FROM n;" + numbers +
           "INSERT INTO child (pid, oid) SELECT 1, " + b + " + i FROM n;" + numbers +
           "INSERT INTO child (pid, oid) SELECT " + b + ", " + b + " + i FROM n;" + numbers +
           "INSERT INTO didl (oid, didl) SELECT " + b +
           " + i, '<item><dc:title>Track ' || (i % 7) || '</dc:title>"
           "<upnp:class>" +
           item_class +
           "</upnp:class>"
           "<pemra:playCount>' || (i % 5) || '</pemra:playCount>"
           "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" size=\"4000000\">"
           "http://[[IP]]:[[PORT]]/m/' || i || '.mp3</res></item>' FROM n;"
           "UPDATE object SET child_count = child_count + 1 WHERE oid = 1;"
           "UPDATE oid_sequence SET value = max(value, " +
           b + " + " + n + " + 1);COMMIT;";
}

}  // namespace pcdsrdb_bulk
