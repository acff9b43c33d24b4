-- Schema of the automatic downloader's database, layout "3.0". The program never creates the
-- file: it and its backup are made from this script, e.g.
--   sqlite3 ads.db < ads.sql && cp ads.db ads.db.bak
-- and the program copies the backup over a damaged file or one of another version.
-- Identifiers and times are integers holding unsigned 32-bit values.
CREATE TABLE task (
  id INTEGER,
  src_id INTEGER,
  src_container TEXT,
  dst_container TEXT,
  src_container_title TEXT,
  dst_container_path TEXT,
  sd_first INTEGER,
  res_type INTEGER,
  timed_res_start_time INTEGER,
  synced_system_update_id INTEGER DEFAULT 0,
  synced_container_update_id INTEGER DEFAULT 0,
  last_synced_time INTEGER DEFAULT 0,
  first_sync_start_time INTEGER DEFAULT 0
);
CREATE INDEX task_id ON task (id);

CREATE TABLE source (
  id INTEGER,
  udn TEXT,
  type TEXT,
  friendly_name TEXT,
  last_alive_time INTEGER
);
CREATE INDEX source_id ON source (id);
CREATE INDEX source_udn ON source (udn);

CREATE TABLE filter (
  id INTEGER,
  name TEXT,
  comb INTEGER
);

CREATE TABLE cond (
  id INTEGER,
  name INTEGER,
  op INTEGER,
  value TEXT,
  value2 TEXT
);

CREATE TABLE filter_cond (
  filter_id INTEGER,
  cond_id INTEGER
);

CREATE TABLE task_filter (
  task_id INTEGER,
  filter_id INTEGER
);

CREATE TABLE reservation (
  id INTEGER,
  task_id INTEGER,
  object_id TEXT,
  title TEXT,
  dc_date INTEGER,
  duration_msec INTEGER,
  state INTEGER DEFAULT 1,
  error_code INTEGER DEFAULT 0,
  res_start_time INTEGER DEFAULT 0,
  res_end_time INTEGER DEFAULT 0,
  next_res_start_time INTEGER,
  n_retry INTEGER DEFAULT 0,
  last_state_changed_time INTEGER,
  sync_start_time_in_registration INTEGER
);
-- The item lists select a state range (the due items are the few waiting ones among many
-- finished), so they search this index instead of scanning the table; the other two serve
-- the lookups by id and by item.
CREATE INDEX reservation_state ON reservation (state, dc_date);
CREATE INDEX reservation_id ON reservation (id);
CREATE INDEX reservation_item ON reservation (task_id, object_id, dc_date);

CREATE TABLE synced_item (
  task_id INTEGER,
  object_id TEXT,
  dc_date INTEGER,
  state INTEGER
);
CREATE INDEX synced_item_item ON synced_item (task_id, object_id, dc_date);

-- The key/value table: (id, key, value), values stored as their bytes.
CREATE TABLE system_info (
  id INTEGER,
  key TEXT,
  value BLOB
);
INSERT INTO system_info (id, key, value) VALUES (0, 'db_version', CAST('3.0' AS BLOB));
INSERT INTO system_info (id, key, value) VALUES (0, 'next_id', CAST('1' AS BLOB));
INSERT INTO system_info (id, key, value) VALUES (0, 'min_free_space', CAST('0' AS BLOB));
INSERT INTO system_info (id, key, value) VALUES (0, 'allow_move', CAST('1' AS BLOB));
