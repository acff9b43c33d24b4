#!/usr/bin/python3
"""Checks populated items against ffprobe and GUPnP-AV.

usage: check_populated_tree.py MANIFEST.json

The manifest is a JSON list of entries {file, didl, mime, pn, probe (extra ffprobe arguments
before the file, such as raw LPCM's -f s16be -ar -ac), halve_width (bool), checks (list of the
fields to compare: duration, resolution, sampleFrequency, nrAudioChannels), tags (optional list
of the tags to compare: title, artist, album, genre, track)}. For each entry the item's
DIDL-Lite (file didl) must parse with GUPnP-AV and xmllint; its first res must carry the
protocolInfo MIME type and DLNA.ORG_PN of the manifest and the file's size; the listed fields
must equal ffprobe's (durations within 100 ms, 250 ms for transport streams, which are timed by
their PCRs rather than by their pictures' time stamps). A listed tag that ffprobe finds (in the format's
tags, else the first audio stream's) must equal the item's dc:title, upnp:album or
upnp:originalTrackNumber (a track "3/12" counts as 3), or be among its upnp:artist or
upnp:genre values (ffprobe joins repeated values with ";"). Each mismatch is printed as
"file: field: ours != reference"; the exit status is 1 when there is one.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"
UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
# Tag name: (element, whether the item may hold several values).
TAGS = {"title": (DC + "title", False), "artist": (UPNP + "artist", True),
        "album": (UPNP + "album", False), "genre": (UPNP + "genre", True),
        "track": (UPNP + "originalTrackNumber", False)}
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "av", "tests",
                    "gupnp_av_peer.py")


def probe(entry):
    cmd = ["ffprobe", "-v", "error"] + entry.get("probe", []) + [
        "-show_entries",
        "format=duration:format_tags:stream=codec_type,width,height,sample_rate,channels"
        ":stream_tags",
        "-of", "json", entry["file"]]
    return json.loads(subprocess.run(cmd, capture_output=True, check=True, text=True).stdout)


def duration_ms(text):
    m = re.fullmatch(r"(\d+):(\d\d):(\d\d)(?:\.(\d{3}))?", text)
    if not m:
        return None
    h, mi, s, ms = m.groups()
    return ((int(h) * 60 + int(mi)) * 60 + int(s)) * 1000 + int(ms or 0)


def check(entry, problems):
    name = os.path.basename(entry["file"])

    def mismatch(field, ours, theirs):
        problems.append("%s: %s: %s != %s" % (name, field, ours, theirs))

    text = open(entry["didl"], encoding="utf-8").read()
    lint = subprocess.run(["xmllint", "--noout", entry["didl"]], capture_output=True, text=True)
    if lint.returncode != 0:
        mismatch("xmllint", lint.stderr.strip(), "well-formed")
    peer = subprocess.run([PEER, "parse"], input=text, capture_output=True, text=True)
    objects = json.loads(peer.stdout) if peer.returncode == 0 and peer.stdout else []
    if len(objects) != 1 or not objects[0].get("res"):
        mismatch("GUPnP-AV objects", len(objects), 1)
        return
    item = ET.fromstring(text).find(DIDL + "item")
    res = item.find(DIDL + "res")
    info = res.get("protocolInfo", "").split(":")
    mime = info[2].split(";")[0] if len(info) == 4 else None
    if mime != entry["mime"]:
        mismatch("protocolInfo MIME", mime, entry["mime"])
    pn = re.search(r"DLNA\.ORG_PN=([^;]*)", info[3]) if len(info) == 4 else None
    pn = pn.group(1) if pn else None
    if pn != entry.get("pn"):
        mismatch("DLNA.ORG_PN", pn, entry.get("pn"))
    size = os.stat(entry["file"]).st_size
    if res.get("size") != str(size):
        mismatch("size", res.get("size"), size)
    if not objects[0].get("title"):
        mismatch("title", None, "a title")
    reference = probe(entry)
    streams = reference.get("streams", [])
    video = next((s for s in streams if s.get("codec_type") == "video"), {})
    audio = next((s for s in streams if s.get("codec_type") == "audio"), {})
    for field in entry.get("checks", []):
        ours = res.get(field)
        if field == "duration":
            theirs = float(reference.get("format", {}).get("duration", "nan")) * 1000
            got = duration_ms(ours) if ours else None
            ts = entry["file"].endswith((".ts", ".m2ts", ".mts"))
            if got is None or abs(got - theirs) > (250 if ts else 100):
                mismatch(field, ours, "%.0f ms" % theirs)
        elif field == "resolution":
            width = int(video.get("width", 0)) // (2 if entry.get("halve_width") else 1)
            theirs = "%dx%d" % (width, int(video.get("height", 0)))
            if ours != theirs:
                mismatch(field, ours, theirs)
        elif field == "sampleFrequency":
            if ours != str(audio.get("sample_rate")):
                mismatch(field, ours, audio.get("sample_rate"))
        elif field == "nrAudioChannels":
            if ours != str(audio.get("channels")):
                mismatch(field, ours, audio.get("channels"))
    tags = {k.lower(): v for k, v in audio.get("tags", {}).items()}
    tags.update({k.lower(): v for k, v in reference.get("format", {}).get("tags", {}).items()})
    for tag in entry.get("tags", []):
        theirs = tags.get(tag)
        if theirs is None:
            continue
        element, several = TAGS[tag]
        values = [e.text or "" for e in item.findall(element)]
        if tag == "track":
            theirs = theirs.split("/")[0].strip()
        if several:
            for value in theirs.split(";"):
                if value.strip() not in values:
                    mismatch(tag, values, value.strip())
        elif values[:1] != [theirs]:
            mismatch(tag, values[:1], theirs)


def main():
    problems = []
    for entry in json.load(open(sys.argv[1])):
        check(entry, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
