#!/bin/sh
# Builds the crawler benchmark's tree: COUNT media files of mixed types (music, pictures,
# videos) in folders of 100 below OUT/share (COUNT rounded up to whole folders), as hard links of a few small fixture files of the
# repository. Usage: make_crawler_tree.sh OUT COUNT
set -eu
out=$1
count=$2
root=$(cd "$(dirname "$0")/.." && pwd)
set -- "$root/fuzz/corpus/media_mp3/xing.mp3" "$root/fuzz/corpus/media_mp3/tags_v23.mp3" \
    "$root/fuzz/corpus/jpeg_info/exif.jpg" "$root/fuzz/corpus/jpeg_info/base.jpg" \
    "$root/fuzz/corpus/media_avi/mpeg4_mp3.avi"
rm -rf "$out"
mkdir -p "$out/fixtures"
n=0
for f in "$@"; do
    cp "$f" "$out/fixtures/$n.${f##*.}"
    eval "src$n=\$out/fixtures/\$n.${f##*.} ext$n=${f##*.}"
    n=$((n + 1))
done
# One folder of 100 links, then hard-linked copies of it.
per=100
[ "$count" -lt "$per" ] && per=$count
mkdir -p "$out/share/d0"
i=0
while [ "$i" -lt "$per" ]; do
    k=$((i % n))
    eval "ln \"\$src$k\" \"\$out/share/d0/f\$i.\$ext$k\""
    i=$((i + 1))
done
d=1
while [ $((d * per)) -lt "$count" ]; do
    cp -al "$out/share/d0" "$out/share/d$d"
    d=$((d + 1))
done
