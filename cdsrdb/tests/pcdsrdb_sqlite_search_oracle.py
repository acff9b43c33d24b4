#!/usr/bin/python3
"""Independent oracle of the criteria table that the content database's back ends share.

usage: pcdsrdb_sqlite_search_oracle.py DATABASE KIND [--hide-sptv] CONTAINER...

KIND is "current" for a "4.2" file of the current back end, "lmt" or "std" for a "4.0" file of
the older back end. The objects are read with Python's sqlite3: from a "4.2" file through the
current back end's oracle (pcdsrdb_sqlite2_search_oracle.py), from a "4.0" file from the object
table and the metadata rows, whose numbers are named by the definition file beside the schema.
For every case below and every container given it prints one line

    CONTAINER <tab> CODE <tab> IDS <tab> CRITERIA

CODE 0 with the comma-separated sorted ids the search must find among the objects a default
connection may see, or the error code the search must fail with.

Where the back ends differ by design, a case gives one answer per kind:
- the current back end finds the objects below the container, the older one also the container
  itself; from the root the older one finds the root as well;
- the current back end compares upnp:class "=" exactly; the older one reads it as derivedfrom;
- the current back end searches only dc:title, upnp:class, @id, @parentID, @refID, dc:date,
  pemra:playCount and pemra:info (else error 4); LMT searches the properties with a cache
  column; STD every defined property;
- the older back end compares a stored title with "=" exactly, or by its text after a "}}"
  ignoring ASCII case; "=" on other texts is exact, the LIKE family ignores ASCII case;
- doesNotContain in LMT's and STD's cache family needs a value;
- the current back end leaves out a reference whose item lies below the searched container
  (each item once) unless the criteria name @refID; the older one returns both.
"""
import importlib.util
import os
import sqlite3
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "current_oracle", os.path.join(HERE, "pcdsrdb_sqlite2_search_oracle.py")
)
current = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(current)
lower = current.lower
derived = current.derived


class Obj:
    pass


def definitions():
    path = os.path.join(HERE, "..", "schema", "cdsrdb_metadata_4_0.xml")
    names = {}
    for m in ET.parse(path).getroot().iter("metadata"):
        names.setdefault(int(m.get("id")), m.get("name"))
    return names


def load_4_0(path):
    names = definitions()
    con = sqlite3.connect(path)
    objects = con.execute(
        "SELECT oid, pid, rid, object_id, disabled, sptv FROM object").fetchall()
    values = {}
    for oid, name, int_value, text_value, mid, eid in con.execute(
            "SELECT oid, name, int_value, text_value, mid, eid FROM metadata ORDER BY oid, mid"):
        element = names.get(name, "")
        if eid == mid or eid == 0:
            values.setdefault(oid, {}).setdefault(element, []).append(
                text_value if text_value is not None else int_value)
    con.close()
    by_oid = {}
    for oid, pid, rid, object_id, disabled, sptv in objects:
        o = Obj()
        o.oid, o.pid, o.rid, o.id = oid, pid, rid, object_id
        o.enable = disabled == 0
        o.sptv_rated = sptv != 0
        target = values.get(rid, {})
        first = lambda name: (target.get(name) or [None])[0]
        o.title = first("dc:title")
        o.cls = (first("upnp:class") or "").rstrip(".")
        o.creator = first("dc:creator")
        o.genre = target.get("upnp:genre", [])
        o.res = target.get("res", [])
        by_oid[oid] = o
    for o in by_oid.values():
        o.ref = by_oid[o.rid].id if o.rid != o.oid else None
        o.parent = by_oid[o.pid].id if o.pid in by_oid else None
        chain, p = [], o.pid
        while p in by_oid:
            chain.append(by_oid[p].id)
            p = by_oid[p].pid
        o.ancestors = chain
    return {o.id: o for o in by_oid.values()}


def load_current(path):
    objects = current.load(path)
    for o in objects.values():
        o.creator = o.genre = o.res = None
    return objects


def has(o, part):
    return o.title is not None and lower(part) in lower(o.title)


def title_like_older(o, value):
    """dc:title "=" after the older back end's rewriting: exact, or ends with "}}" + value."""
    if o.title is None:
        return False
    return o.title == value or lower(o.title).endswith(lower("}}" + value))


OLDER = ("lmt", "std")
ALL = ("current", "lmt", "std")


def each(answer, kinds=ALL):
    return {k: answer for k in kinds}


def both(current_answer, older_answer):
    out = {"current": current_answer}
    out.update(each(older_answer, OLDER))
    return out


audio = lambda o: derived(o.cls, "object.item.audioItem")
older_only = lambda answer: both(4, answer)

# (criteria, {kind: predicate over an object, or an error code})
CASES = [
    ('upnp:class derivedfrom "object.item.audioItem"', each(audio)),
    ('upnp:class derivedfrom "object.item.audioItem.musicTrack"',
     each(lambda o: derived(o.cls, "object.item.audioItem.musicTrack"))),
    ('upnp:class derivedfrom "object.container"', each(lambda o: derived(o.cls, "object.container"))),
    ('upnp:class = "object.item.audioItem"', both(lambda o: o.cls == "object.item.audioItem", audio)),
    ('dc:title contains "off"', each(lambda o: has(o, "off"))),
    ('dc:title contains "50%_off"', each(lambda o: has(o, "50%_off"))),
    ('dc:title startsWith "al"',
     each(lambda o: o.title is not None and lower(o.title).startswith("al"))),
    ('dc:title = "Music"', both(lambda o: current.title_is(o, "Music"),
                                lambda o: title_like_older(o, "Music"))),
    ('dc:title = "music"', both(lambda o: current.title_is(o, "music"),
                                lambda o: title_like_older(o, "music"))),
    ('dc:title != "Music" and upnp:class derivedfrom "object.item"',
     both(lambda o: o.title is not None and not current.title_is(o, "Music")
          and derived(o.cls, "object.item"),
          lambda o: o.title is not None and not title_like_older(o, "Music")
          and derived(o.cls, "object.item"))),
    ('dc:title = "Movie & <Co> \\"q\\" \'a\'"', each(lambda o: o.title == "Movie & <Co> \"q\" 'a'")),
    ('dc:title = "x&y"', each(lambda o: o.title == "x&y")),
    ('@refID exists true', each(lambda o: o.ref is not None)),
    ('@id = "t1"', each(lambda o: o.id == "t1")),
    ('@parentID = "music"', each(lambda o: o.parent == "music")),
    ('dc:title contains "off" or upnp:class derivedfrom "object.item.audioItem" and '
     'dc:title startsWith "al"',
     each(lambda o: has(o, "off") or (audio(o) and lower(o.title or "").startswith("al")))),
    ('(dc:title contains "off" or upnp:class derivedfrom "object.item.audioItem") and '
     'dc:title startsWith "al"',
     each(lambda o: (has(o, "off") or audio(o)) and lower(o.title or "").startswith("al"))),
    ('dc:creator doesNotContain "e"',
     older_only(lambda o: o.creator is not None and "e" not in lower(o.creator))),
    ('dc:creator = "rock\'n\'roll"', older_only(lambda o: o.creator == "rock'n'roll")),
    ('upnp:genre = "Rock"', older_only(lambda o: "Rock" in o.genre)),
    ('res contains "t1.mp3"', older_only(lambda o: any("t1.mp3" in str(r) for r in o.res))),
    ('res = "http://127.0.0.1:8200/t1.mp3"',
     older_only(lambda o: "http://[[IP]]:[[PORT]]/t1.mp3" in o.res)),
    ('dc:description = "x"', {"current": 4, "lmt": 4, "std": lambda o: False}),
    ('dc:title = "Hidden"', each(lambda o: o.title == "Hidden")),
    # Attempts to change the SQL: refused as criteria, or matched literally.
    ('pemra:playCount >= "0) OR (1=1"', each(4)),
    ('pemra:playCount >= "1 UNION SELECT oid FROM object"', each(4)),
    ('dc:title = "x\' OR \'1\'=\'1"', each(lambda o: False)),
    ('dc:title contains "x\' UNION SELECT oid, type FROM object --"', each(lambda o: False)),
    ('dc:title = "x\\" UNION SELECT oid, type FROM object --"', each(lambda o: False)),
    # Refused by the parser.
    ('dc:title = Alpha', each(4)),
    ('dc:title = "Alpha" and', each(4)),
    (' dc:title = "Alpha"', each(4)),
    ('', each(4)),
    ('nosuch:thing = "x"', each(4)),
]


def main():
    args = sys.argv[1:]
    path, kind = args.pop(0), args.pop(0)
    hide_sptv = bool(args) and args[0] == "--hide-sptv"
    if hide_sptv:
        args.pop(0)
    objects = load_current(path) if kind == "current" else load_4_0(path)
    for container in args:
        def in_scope(o):
            if not o.enable or (hide_sptv and o.sptv_rated):
                return False
            if kind == "current":
                return container in o.ancestors
            return o.id == container or container in o.ancestors
        scope = [o for o in objects.values() if in_scope(o)]
        for criteria, answers in CASES:
            expect = answers[kind]
            if isinstance(expect, int):
                print("%s\t%d\t\t%s" % (container, expect, criteria))
            else:
                # The current back end returns each item once: a reference whose item lies
                # below the container is left out, unless the criteria ask about references.
                def once(o):
                    return (kind != "current" or "@refID" in criteria or o.ref is None
                            or container not in objects[o.ref].ancestors)
                ids = sorted(o.id for o in scope if expect(o) and once(o))
                print("%s\t0\t%s\t%s" % (container, ",".join(ids), criteria))


if __name__ == "__main__":
    main()
