-- Schema of the schedule database of the scheduled-recording extension service. The program
-- never creates database files: the file and its backup template are made from this script,
-- e.g. "sqlite3 xsrs_schedule.db.bak < xsrs_schedule.sql", and the store copies the template
-- over a missing or damaged file. Columns of schedule are in the order of the store's full
-- select and insert; reg holds the store's counters (id 0) as little-endian blobs.
CREATE TABLE schedule (
  id TEXT,
  title TEXT,
  start_date_time TEXT,
  duration INTEGER,
  condition_id TEXT,
  channel_id TEXT,
  broadcasting_type INTEGER,
  channel_type INTEGER,
  branch_number INTEGER,
  desired_matching_id TEXT,
  desired_matching_id_type TEXT,
  desired_quality_mode TEXT,
  genre_id TEXT,
  genre_id_type INTEGER,
  priority_flag INTEGER,
  conflict_id TEXT,
  media_remain_alert_id TEXT,
  reservation_creator_id TEXT,
  title_protect_flag INTEGER,
  title_new_flag INTEGER,
  recording_flag INTEGER,
  record_destination_id TEXT,
  start_time INTEGER,
  end_time INTEGER
);
CREATE INDEX schedule_id ON schedule ( id );
CREATE INDEX schedule_time ON schedule ( start_time, end_time );
CREATE TABLE reg ( id INTEGER, key TEXT, value BLOB );
CREATE INDEX reg_id_key ON reg ( id, key );
