#!/usr/bin/env python3
"""Builds a mixed media library for the scan benchmarks: short files of thirteen formats made
with ffmpeg (music with tags of several artists and albums, pictures of several sizes, videos in
five containers), then COUNT real copies of them (not hard links) in folders of 100 below OUT/share.

Usage: make_media_tree.py OUT COUNT
Prints one line per format: its extension, how many copies and their total bytes.
"""
import os
import shutil
import subprocess
import sys

VARIANTS = 4  # tag sets per music format, so that the categorizers see several albums

# extension: ffmpeg arguments after the inputs; "music" ones get tags, "picture" one frame.
FORMATS = [
    ("mp3", "music", ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("flac", "music", ["-c:a", "flac"]),
    ("ogg", "music", ["-c:a", "libvorbis"]),
    ("m4a", "music", ["-c:a", "aac", "-b:a", "96k"]),
    ("wma", "music", ["-c:a", "wmav2", "-b:a", "96k"]),
    ("wav", "music", ["-c:a", "pcm_s16le"]),
    ("jpg", "picture", ["-frames:v", "1", "-q:v", "4"]),
    ("png", "picture", ["-frames:v", "1"]),
    ("mp4", "video", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"]),
    ("mkv", "video", ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libvorbis"]),
    ("avi", "video", ["-c:v", "mpeg4", "-c:a", "libmp3lame"]),
    ("ts", "video", ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"]),
    ("mpg", "video", ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"]),
]


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args, check=True)


def make_fixtures(where):
    made = []
    for ext, kind, codec in FORMATS:
        if kind == "music":
            for v in range(VARIANTS):
                path = os.path.join(where, "%s_%d.%s" % (ext, v, ext))
                tags = []
                if ext != "wav":
                    tags = ["-metadata", "title=Song %d" % v,
                            "-metadata", "artist=Artist %d" % (v % 2),
                            "-metadata", "album=Album %d" % v,
                            "-metadata", "genre=Genre %d" % (v % 3),
                            "-metadata", "date=20%02d" % (10 + v)]
                ffmpeg(["-f", "lavfi", "-i", "sine=frequency=%d:duration=2" % (300 + 50 * v)]
                       + tags + codec + [path])
                made.append((ext, path))
        elif kind == "picture":
            for v in range(VARIANTS):
                path = os.path.join(where, "picture_%d.%s" % (v, ext))
                size = ["640x480", "1024x768", "480x640", "800x600"][v]
                ffmpeg(["-f", "lavfi", "-i", "testsrc=size=%s" % size] + codec + [path])
                made.append((ext, path))
        else:
            path = os.path.join(where, "video.%s" % ext)
            ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=2"] + codec + [path])
            made.append((ext, path))
    return made


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    shutil.rmtree(out, ignore_errors=True)
    fixtures = os.path.join(out, "fixtures")
    os.makedirs(fixtures)
    made = make_fixtures(fixtures)
    contents = [(ext, open(path, "rb").read()) for ext, path in made]
    per_format = {}
    for i in range(count):
        ext, data = contents[i % len(contents)]
        folder = os.path.join(out, "share", "d%d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%d.%s" % (i, ext)), "wb") as f:
            f.write(data)
        n, size = per_format.get(ext, (0, 0))
        per_format[ext] = (n + 1, size + len(data))
    for ext, _, _ in FORMATS:
        n, size = per_format.get(ext, (0, 0))
        print("%-4s %6d files %10d bytes" % (ext, n, size))


if __name__ == "__main__":
    main()
