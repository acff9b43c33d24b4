-- Schema of the older content database back end, version "4.0", with the one row of every
-- one-value table. The root container is not stored: the reset operation creates it.
--
-- The program never creates a database file: the backup template (by default the database
-- path followed by ".bak") is made from this script, e.g. "sqlite3 cds.db.bak < cdsrdb_4_0.sql",
-- and start-up copies it over a missing, empty, damaged or outdated database.
--
-- Every object is a row of "object"; every attribute and property value of its description is
-- a row of "metadata" whose "name" is the number of a metadata definition
-- (cdsrdb_metadata_4_0.xml); "cache" holds flat rows of the values that sorting and search use.
-- The back end deletes dependent rows itself, in an order that deletes "object" rows before
-- the "child" rows that name them, so no table declares a referential rule.
BEGIN;

CREATE TABLE object (
    oid INTEGER PRIMARY KEY,
    pid INTEGER NOT NULL,
    rid INTEGER NOT NULL,
    type INTEGER NOT NULL,
    object_id TEXT NOT NULL,
    parent_id TEXT NOT NULL,
    ref_id TEXT,
    original_id TEXT,
    container_update_id INTEGER NOT NULL DEFAULT 0,
    object_update_id INTEGER NOT NULL DEFAULT 0,
    disabled INTEGER NOT NULL DEFAULT 0,
    sptv INTEGER NOT NULL DEFAULT 0,
    catv INTEGER NOT NULL DEFAULT 0
);
-- Object ids name objects; two objects with one id would make every lookup ambiguous.
CREATE UNIQUE INDEX object_object_id ON object (object_id);
CREATE INDEX object_pid ON object (pid);
CREATE INDEX object_rid ON object (rid);

-- The ancestor closure: one row per (ancestor, object), none for the object itself; 0 is the
-- topmost ancestor of every object.
CREATE TABLE child (
    pid INTEGER NOT NULL,
    oid INTEGER NOT NULL,
    PRIMARY KEY (pid, oid)
);
CREATE INDEX child_oid ON child (oid);

CREATE TABLE metadata (
    oid INTEGER NOT NULL,
    mid INTEGER NOT NULL,
    eid INTEGER NOT NULL,
    name INTEGER NOT NULL,
    int_value INTEGER,
    text_value TEXT
);
CREATE INDEX metadata_oid_name ON metadata (oid, name);
CREATE INDEX metadata_oid_eid ON metadata (oid, eid, mid);

CREATE TABLE cache (
    oid INTEGER NOT NULL,
    class TEXT NOT NULL,
    title TEXT NOT NULL,
    creator TEXT,
    album TEXT,
    genre TEXT,
    date TEXT,
    channel_name TEXT,
    res TEXT,
    protocol_info TEXT,
    actor TEXT,
    author TEXT,
    album_art_uri TEXT,
    pemra_upper_transferable_tag TEXT,
    track_number INTEGER,
    rating TEXT,
    searchable INTEGER NOT NULL DEFAULT 0,
    object_type TEXT,
    pemra_file TEXT,
    pemra_sort_order INTEGER NOT NULL DEFAULT 0,
    pemra_cfid TEXT,
    pemra_info INTEGER,
    pemra_play_count INTEGER,
    pemra_object_create_time INTEGER,
    pemra_last_play_time INTEGER,
    object_uid INTEGER NOT NULL DEFAULT 0,
    container_uid INTEGER,
    audio INTEGER NOT NULL DEFAULT 0,
    music INTEGER NOT NULL DEFAULT 0,
    video INTEGER NOT NULL DEFAULT 0,
    image INTEGER NOT NULL DEFAULT 0,
    photo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX cache_oid ON cache (oid);
CREATE INDEX cache_pemra_file ON cache (pemra_file);

CREATE TABLE disabled_root_object (
    oid INTEGER PRIMARY KEY
);

CREATE TABLE object_info (
    object_id TEXT NOT NULL,
    name TEXT NOT NULL,
    value TEXT
);
CREATE INDEX object_info_object_id_name ON object_info (object_id, name);

CREATE TABLE db_version (value TEXT);
INSERT INTO db_version VALUES ('4.0');
CREATE TABLE reset_token (value TEXT);
INSERT INTO reset_token VALUES (NULL);
CREATE TABLE number_sequence (value INTEGER NOT NULL);
INSERT INTO number_sequence VALUES (0);
CREATE TABLE oid_sequence (value INTEGER NOT NULL);
INSERT INTO oid_sequence VALUES (0);
CREATE TABLE system_update_id (value INTEGER NOT NULL);
INSERT INTO system_update_id VALUES (0);

COMMIT;
