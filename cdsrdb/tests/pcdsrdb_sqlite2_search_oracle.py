#!/usr/bin/python3
"""Independent oracle for the SearchCriteria tests of the content database.

usage: pcdsrdb_sqlite2_search_oracle.py DATABASE [--hide-sptv] CONTAINER...

Reads the objects of a current back end database with Python's sqlite3: the tree from
object_cache (oid, parent, reference target, object id, enable) and everything else from the
stored DIDL-Lite descriptions (title, class, date, play count, info flags, rating tag, first
protocolInfo), which it parses itself. For every case below and every container given it
prints one line

    CONTAINER <tab> CODE <tab> IDS <tab> CRITERIA

where CODE is 0 and IDS the comma-separated sorted object ids the search must find (every
object below the container, not the container itself, that a default connection may see), or
CODE is the error code the search must fail with and IDS is empty.

Semantics follow the server's rules: "and" binds tighter than "or"; text comparisons with "="
are exact, the LIKE family ignores ASCII case; upnp:class "=" is the exact class, derivedfrom
the class and the classes below it (protected movies are the DTCP videos), and a class that is
no class of "object" is an error; dc:title "=" also matches a localized title "{{...}}T" whose
text after its first "}}" is the value in ASCII case; "\\" and "\"" in a value stand for the
backslash and the quote; dates are UTC seconds.
"""
import calendar
import re
import sqlite3
import sys
import xml.etree.ElementTree as ET

NS = {
    "": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
    "dlna": "urn:schemas-dlna-org:metadata-1-0/",
    "pemra": "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/",
}


def wrap(text):
    decls = " ".join(
        ('xmlns="%s"' % uri) if not p else ('xmlns:%s="%s"' % (p, uri)) for p, uri in NS.items()
    )
    return "<DIDL-Lite %s>%s</DIDL-Lite>" % (decls, text)


def child_text(element, prefix, name):
    node = element.find("{%s}%s" % (NS[prefix], name))
    return None if node is None or node.text is None else node.text


def seconds(date):
    m = re.match(r"^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2}))?$", date)
    if not m:
        raise ValueError(date)
    y, mo, d, h, mi, s = (int(x) if x else 0 for x in m.groups())
    return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))


def lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


class Obj:
    pass


def load(path):
    con = sqlite3.connect(path)
    rows = con.execute(
        "SELECT oc.oid, oc.object_id, oc.pid, oc.rid, oc.enable, d.didl FROM object_cache oc "
        "LEFT JOIN didl d ON d.oid = oc.rid"
    ).fetchall()
    con.close()
    by_oid = {}
    for oid, object_id, pid, rid, enable, didl in rows:
        o = Obj()
        o.oid, o.id, o.pid, o.rid, o.enable = oid, object_id, pid, rid, enable == 1
        element = list(ET.fromstring(wrap(didl)))[0]
        o.element = "item" if element.tag.endswith("}item") else "container"
        o.title = child_text(element, "dc", "title")
        o.cls = child_text(element, "upnp", "class") or ""
        date = child_text(element, "dc", "date")
        o.date = seconds(date) if date else None
        pc = child_text(element, "pemra", "playCount")
        o.pc = int(pc) if pc is not None else None
        info = child_text(element, "pemra", "info")
        o.info = int(info) if info is not None else None
        tag = child_text(element, "pemra", "upperTransferableTag") or ""
        o.sptv_rated = "sptv" in tag or "arib" in tag
        res = element.find("{%s}res" % NS[""])
        pi = res.get("protocolInfo", "") if res is not None else ""
        o.is_video = (
            o.cls.startswith("object.item.videoItem") and "application/x-dtcp1" in pi and o.rid == o.oid
        )
        by_oid[oid] = o
    by_id = {o.id: o for o in by_oid.values()}
    for o in by_oid.values():
        o.ref = by_oid[o.rid].id if o.rid != o.oid else None
        o.parent = by_oid[o.pid].id if o.pid in by_oid else None
        chain, p = [], o.pid
        while p in by_oid:
            chain.append(by_oid[p].id)
            p = by_oid[p].pid
        o.ancestors = chain
    return by_id


def derived(cls, base):
    return cls == base or cls.startswith(base + ".")


def category(o, value):
    """upnp:class derivedfrom value."""
    if derived(value, "object.item.videoItem.protectedMovie"):
        return o.is_video
    if not derived(value, "object"):
        raise ValueError(value)
    return derived(o.cls, value)


def title_is(o, value):
    if o.title is None:
        return False
    if o.title == value:
        return True
    at = o.title.find("}}")
    return at >= 0 and lower(o.title[at + 2:]) == lower(value)


def has(o, part):
    return o.title is not None and lower(part) in lower(o.title)


def bits(value, mask):
    return value is not None and value & mask == mask


# (criteria, predicate over an object, or the error code)
CASES = [
    ('upnp:class = "object.item.audioItem"', lambda o: o.cls == "object.item.audioItem"),
    ('upnp:class = "object.item.audioItem.musicTrack"', lambda o: o.cls == "object.item.audioItem.musicTrack"),
    ('upnp:class derivedfrom "object.item.audioItem"', lambda o: category(o, "object.item.audioItem")),
    ('upnp:class derivedfrom "object.item.audioItem.musicTrack"',
     lambda o: category(o, "object.item.audioItem.musicTrack")),
    ('upnp:class derivedfrom "object.container.album.musicAlbum"',
     lambda o: category(o, "object.container.album.musicAlbum")),
    ('upnp:class derivedfrom "object.item"', lambda o: category(o, "object.item")),
    ('upnp:class derivedfrom "object.container"', lambda o: category(o, "object.container")),
    ('upnp:class derivedfrom "object.item.videoItem"', lambda o: category(o, "object.item.videoItem")),
    ('upnp:class derivedfrom "object.item.imageItem.photo"', lambda o: category(o, "object.item.imageItem.photo")),
    ('upnp:class derivedfrom "object.item.videoItem.protectedMovie"', lambda o: o.is_video),
    ('upnp:class derivedfrom "object"', lambda o: True),
    ('upnp:class derivedfrom "object.item.audio"', lambda o: category(o, "object.item.audio")),
    ('upnp:class = "object"', lambda o: o.cls == "object"),
    ('upnp:class != "object.item.audioItem.musicTrack"', lambda o: o.cls != "object.item.audioItem.musicTrack"),
    ('upnp:class exists true', lambda o: True),
    ('upnp:class exists false', lambda o: False),
    ('upnp:class = "objectx"', lambda o: False),
    ('upnp:class derivedfrom "objectx"', 4),
    ('upnp:class derivedfrom "music"', 4),
    ('upnp:class contains "audio"', lambda o: "audio" in lower(o.cls)),
    ('dc:title = "Jazz"', lambda o: title_is(o, "Jazz")),
    ('dc:title != "Jazz"', lambda o: o.title is not None and not title_is(o, "Jazz")),
    ('dc:title = "jazz"', lambda o: title_is(o, "jazz")),
    ('dc:title contains "jazz"', lambda o: has(o, "jazz")),
    ('dc:title contains "a_b%"', lambda o: has(o, "a_b%")),
    ('dc:title contains "_"', lambda o: has(o, "_")),
    ('dc:title contains "%"', lambda o: has(o, "%")),
    ('dc:title contains "\\\\"', lambda o: has(o, "\\")),
    ('dc:title contains "\\"', 4),
    ('dc:title startsWith "blue"', lambda o: o.title is not None and lower(o.title).startswith("blue")),
    ('dc:title derivedfrom "Photo"', lambda o: o.title is not None and lower(o.title).startswith("photo.")),
    ('dc:title doesNotContain "a"', lambda o: o.title is not None and not has(o, "a")),
    ('dc:title doesNotContain "%"', lambda o: o.title is not None and not has(o, "%")),
    ('dc:title = "It\'s \\"quoted\\""', lambda o: title_is(o, "It's \"quoted\"")),
    ('dc:title contains "\'"', lambda o: has(o, "'")),
    ('dc:title contains "x\' UNION SELECT oid FROM object --"', lambda o: False),
    ('dc:title exists true', lambda o: o.title is not None),
    ('dc:title >= "P"', lambda o: o.title is not None and o.title >= "P"),
    ('@id = "t1"', lambda o: o.id == "t1"),
    ('@id = "nosuch"', lambda o: False),
    ('@id != "t1"', lambda o: o.id != "t1"),
    ('@id exists true', lambda o: True),
    ('@parentID = "album"', lambda o: o.parent == "album"),
    ('@refID exists true', lambda o: o.ref is not None),
    ('@refID exists false', lambda o: o.ref is None),
    ('@refID = "t1"', lambda o: o.ref == "t1"),
    ('@refID != "t1"', lambda o: o.ref is not None and o.ref != "t1"),
    ('@refID exists "true"', 4),
    ('pemra:playCount >= "3"', lambda o: o.pc is not None and o.pc >= 3),
    ('pemra:playCount = "0"', lambda o: o.pc == 0),
    ('pemra:playCount < "-1"', lambda o: o.pc is not None and o.pc < -1),
    ('pemra:playCount exists false', lambda o: o.pc is None),
    ('pemra:info & "4"', lambda o: bits(o.info, 4)),
    ('pemra:info !& "4"', lambda o: o.info is not None and not bits(o.info, 4)),
    ('pemra:info & "6"', lambda o: bits(o.info, 6)),
    ('dc:date < "1970-01-01"', lambda o: o.date is not None and o.date < 0),
    ('dc:date >= "2020-01-02"', lambda o: o.date is not None and o.date >= seconds("2020-01-02")),
    ('dc:date exists true', lambda o: o.date is not None),
    ('dc:date > "yesterday"', 4),
    ('dc:title contains "jazz" or upnp:class derivedfrom "object.item.audioItem" and pemra:playCount > "0"',
     lambda o: has(o, "jazz") or (category(o, "object.item.audioItem") and o.pc is not None and o.pc > 0)),
    ('(dc:title contains "jazz" or upnp:class derivedfrom "object.item.audioItem") and pemra:playCount > "0"',
     lambda o: (has(o, "jazz") or category(o, "object.item.audioItem")) and o.pc is not None and o.pc > 0),
    ('upnp:class derivedfrom "object.item.audioItem" and pemra:playCount > "0" or dc:title contains "jazz"',
     lambda o: (category(o, "object.item.audioItem") and o.pc is not None and o.pc > 0) or has(o, "jazz")),
    ('( dc:title = "Jazz" )', lambda o: title_is(o, "Jazz")),
    ('((@id = "t1") or (@id = "v1"))', lambda o: o.id in ("t1", "v1")),
    ('@id = "t1") or @id = "v1"', 4),
    ('@id = "t1" )', 4),
    ('dc:title contains "%s"' % ("x" * 1024), lambda o: False),
    ('dc:title contains "%s"' % ("x" * 1025), 4),
    ('@id = "t1" and upnp:class derivedfrom "object.item" and @refID exists false ',
     lambda o: o.id == "t1"),
    # Values that try to change the SQL are refused as criteria, or stay plain text.
    ('pemra:playCount >= "0) OR (1=1"', 4),
    ('pemra:playCount >= "1 UNION SELECT oid FROM object"', 4),
    ('pemra:info & "1) OR 1 --"', 4),
    ('@id < "1 OR 1=1"', 4),
    ('@id < "1111111111111111111111111111111111111114"', 4),
    ('pemra:playCount > "9223372036854775807"', lambda o: False),
    ('pemra:playCount > "9223372036854775808"', 4),
    ('pemra:playCount > "+1"', 4),
    ('pemra:playCount > "-"', 4),
    ('@id = "t1\' OR \'1\'=\'1"', lambda o: False),
    # Refused by the parser or the validation.
    ('upnp:genre = "Jazz"', 4),
    ('res@size > "1"', 4),
    ('dc:title= "Jazz"', 4),
    ('dc:title = "Jazz" AND @id = "t1"', 4),
    ('dc:title = Jazz', 4),
    ('dc:title = "Jazz', 4),
    ('(dc:title = "Jazz"', 4),
    (' dc:title = "Jazz"', 4),
    ('', 4),
    ('nosuch:thing = "x"', 4),
    ('dc:title like "x"', 4),
]


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    hide_sptv = False
    if args and args[0] == "--hide-sptv":
        hide_sptv = True
        args.pop(0)
    objects = load(path)
    for container in args:
        scope = [
            o
            for o in objects.values()
            if container in o.ancestors
            and o.enable
            and not (hide_sptv and o.sptv_rated)
        ]
        for criteria, expect in CASES:
            if isinstance(expect, int):
                print("%s\t%d\t\t%s" % (container, expect, criteria))
            else:
                # Each item once: a reference whose item lies below the container is left out,
                # unless the criteria ask about references.
                def once(o):
                    return ("@refID" in criteria or o.ref is None
                            or container not in objects[o.ref].ancestors)
                ids = sorted(o.id for o in scope if expect(o) and once(o))
                print("%s\t0\t%s\t%s" % (container, ",".join(ids), criteria))


if __name__ == "__main__":
    main()
