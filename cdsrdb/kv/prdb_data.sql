-- Schema of a key/value store database file (table data, one row per key). The program
-- never creates database files: a store's file and its backup template are made from this
-- script, e.g. "sqlite3 cache.db.bak < prdb_data.sql", and the store copies the template
-- over a missing or damaged file. The primary key indexes the lookups by key and by prefix.
CREATE TABLE data ( key TEXT PRIMARY KEY, value BLOB );
