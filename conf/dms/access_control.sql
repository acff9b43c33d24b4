-- The access-control table of client devices, as the box ships it: no device entered yet,
-- new devices allowed (permission 1; 2 denies), update counter 1. `make run` makes the
-- template var/access_control.db.bak from it; the server copies the template over a missing
-- or damaged var/access_control.db.
CREATE TABLE entry (mac TEXT PRIMARY KEY, friendly_name TEXT, dvcdsc_url TEXT, permission INTEGER);
CREATE TABLE props (default_permission INTEGER, update_id INTEGER);
INSERT INTO props VALUES (1, 1);
