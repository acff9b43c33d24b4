#!/usr/bin/env python3
"""Independent reader of a schedule database for the store's tests.

  xsrs_oracle.py DB counters       -> "sequence_number update_id" decoded from reg id 0
  xsrs_oracle.py DB ids SQL-ORDER   -> the ids of every schedule, in that ORDER BY, one line
  xsrs_oracle.py DB row ID          -> the row of the id as a Python repr of its 24 values
"""
import sqlite3
import struct
import sys

db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
what = sys.argv[2]
if what == "counters":
    reg = dict(db.execute("SELECT key, value FROM reg WHERE id = 0"))
    seq = struct.unpack("<q", reg["sequence_number"])[0]
    upd = struct.unpack("<I", reg["update_id"])[0]
    print(seq, upd)
elif what == "ids":
    for (i,) in db.execute("SELECT id FROM schedule ORDER BY " + sys.argv[3]):
        print(i)
elif what == "row":
    print(repr(db.execute("SELECT * FROM schedule WHERE id = ?", (sys.argv[3],)).fetchone()))
