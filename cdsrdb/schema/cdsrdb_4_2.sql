-- Schema of the content database, version "4.2", with the one row of every one-value table
-- and the root container "0".
--
-- The program never creates a database file: the backup template (by default the database
-- path followed by ".bak") is made from this script, e.g. "sqlite3 cds.db.bak < cdsrdb_4_2.sql",
-- and start-up copies it over a missing, empty or damaged database. Every connection switches
-- foreign keys on, and the back end deletes only from "object": the rows of every other
-- per-object table go with the cascade.
--
-- Keep the column order of object_cache: the statement that creates the row of a reference
-- copies its target's row with a positional column list.
PRAGMA page_size = 8192;

BEGIN;

CREATE TABLE object (
    oid INTEGER PRIMARY KEY,
    restricted INTEGER,
    dlna_managed TEXT,
    uid INTEGER NOT NULL DEFAULT 0,
    child_count INTEGER NOT NULL DEFAULT 0
);

-- upnp_class: the whole upnp:class text (a reference: its target's), for searches by class.
-- Start-up adds it, and the indexes of the common queries, to files made without them.
CREATE TABLE object_cache (
    oid INTEGER PRIMARY KEY REFERENCES object (oid) ON DELETE CASCADE,
    pid INTEGER NOT NULL,
    rid INTEGER NOT NULL,
    type INTEGER NOT NULL DEFAULT 0,
    type2 INTEGER NOT NULL DEFAULT 0,
    enable INTEGER NOT NULL DEFAULT 1,
    sptv_common_catv INTEGER NOT NULL DEFAULT 1,
    is_disable_root INTEGER NOT NULL DEFAULT 0,
    title TEXT,
    date_is_null INTEGER NOT NULL DEFAULT 0,
    date INTEGER,
    album_is_null INTEGER NOT NULL DEFAULT 0,
    album TEXT,
    original_track_number INTEGER NOT NULL DEFAULT 0,
    pemra_last_play_time INTEGER,
    pemra_object_create_time INTEGER,
    pemra_play_count INTEGER,
    pemra_info INTEGER,
    object_id TEXT NOT NULL,
    sptv_common INTEGER NOT NULL DEFAULT 1,
    common_catv INTEGER NOT NULL DEFAULT 1,
    creator TEXT,
    upnp_class TEXT
);
-- Object ids name objects; two objects with one id would make every lookup ambiguous.
CREATE UNIQUE INDEX object_cache_object_id ON object_cache (object_id);
CREATE INDEX object_cache_pid ON object_cache (pid);
CREATE INDEX object_cache_rid ON object_cache (rid);
CREATE INDEX object_cache_is_disable_root ON object_cache (is_disable_root);

CREATE TABLE original_cache (
    oid INTEGER PRIMARY KEY REFERENCES object (oid) ON DELETE CASCADE,
    pemra_file TEXT,
    pemra_info INTEGER NOT NULL DEFAULT 0,
    date INTEGER,
    is_video INTEGER NOT NULL DEFAULT 0,
    pemra_last_play_time INTEGER
);
CREATE INDEX original_cache_pemra_file ON original_cache (pemra_file);

-- The ancestor closure: one row per (ancestor, object), none for the object itself.
CREATE TABLE child (
    pid INTEGER NOT NULL REFERENCES object (oid) ON DELETE CASCADE,
    oid INTEGER NOT NULL REFERENCES object (oid) ON DELETE CASCADE,
    PRIMARY KEY (pid, oid)
);
CREATE INDEX child_oid ON child (oid);

CREATE TABLE didl (
    oid INTEGER PRIMARY KEY REFERENCES object (oid) ON DELETE CASCADE,
    didl TEXT
);

CREATE TABLE object_info (
    oid INTEGER NOT NULL REFERENCES object (oid) ON DELETE CASCADE,
    name TEXT NOT NULL,
    value TEXT,
    PRIMARY KEY (oid, name)
);

CREATE TABLE db_version (value TEXT);
INSERT INTO db_version VALUES ('4.2');

-- NULL: the first start of a copy stores a fresh token.
CREATE TABLE reset_token (value TEXT);
INSERT INTO reset_token VALUES (NULL);

CREATE TABLE number_sequence (value INTEGER NOT NULL);
INSERT INTO number_sequence VALUES (0);

-- The root container below holds oid 1.
CREATE TABLE oid_sequence (value INTEGER NOT NULL);
INSERT INTO oid_sequence VALUES (1);

CREATE TABLE system_update_id (value INTEGER NOT NULL);
INSERT INTO system_update_id VALUES (0);

-- The root container "0", stored as the object writes store any container: the attributes
-- that live in the tables (id, parentID, restricted, childCount) are left out of its text.
INSERT INTO object (oid, restricted, dlna_managed, uid, child_count) VALUES (1, 1, NULL, 0, 0);
INSERT INTO object_cache (oid, pid, rid, type, type2, enable, sptv_common_catv, title,
                          date_is_null, date, album_is_null, album, original_track_number,
                          pemra_last_play_time, pemra_object_create_time, pemra_play_count,
                          pemra_info, object_id, sptv_common, common_catv, creator, upnp_class)
    VALUES (1, -1, 1, 2, 0, 1, 1, '0', 0, NULL, 0, NULL, 0, NULL, NULL, NULL, NULL, '0', 1, 1,
            NULL, 'object.container');
INSERT INTO original_cache (oid, pemra_file, pemra_info, date, is_video, pemra_last_play_time)
    VALUES (1, NULL, 0, 0, 0, 0);
INSERT INTO didl (oid, didl) VALUES (1,
    char(10) ||
    '  <container searchable="1">' || char(10) ||
    '    <dc:title>0</dc:title>' || char(10) ||
    '    <upnp:class>object.container</upnp:class>' || char(10) ||
    '    <upnp:searchClass includeDerived="1">object.item</upnp:searchClass>' || char(10) ||
    '    <upnp:searchClass includeDerived="1">object.container</upnp:searchClass>' || char(10) ||
    '  </container>' || char(10));

COMMIT;
