#!/bin/sh
# The daemon's figures on a generated share, measured the way a home network sees them: the
# daemon runs on a copy of conf/ inside a network namespace of its own, a folder of COUNT media
# files (bench/make_crawler_tree.sh: hard links of a few fixtures, 100 a folder) is shared
# through X_ShareFolder, and the script reports
#   - the scan rate: COUNT over the time from X_ShareFolder until the last item appeared (the
#     crawler idle by X_SyncStatus and the folder's item count still for a second after it),
#   - the daemon's resident set size (VmRSS, and its peak VmHWM) before and after the scan,
#   - the Browse latency per call seen by a GUPnP control point in a second namespace joined by
#     a veth link: a walk of the tree's first WALK objects in pages of 100, then 200 Browse
#     calls of one folder's 100 children.
# Needs root (namespaces), python3-gi with GUPnP 1.6 and GUPnP-AV 1.0, curl, sqlite3 and ffmpeg.
# Nothing leaves the two namespaces.
# Usage: [KEEP_LOG=FILE] [LOG_LEVEL=N] [TRUNCATED_AVI=1] \
#        bench/daemon_share_figures.sh [BUILD_DIR [COUNT [WALK]]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-10000}
walk=${3:-2000}
program=$build/server/mediaserverd
walker=$root/server/tests/mediaserverd_gupnp_walk.py
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
[ -x "$program" ] || { echo "no $program: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/daemon_share_figures.XXXXXX)
a=msdfig$$a
b=msdfig$$b
daemon=
cleanup() {
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    [ -z "${KEEP_LOG:-}" ] || cp "$work/daemon.log" "$KEEP_LOG" 2>/dev/null || true
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Two hosts on one link, multicast routed to it (SSDP stays on the link).
ip netns add "$a"
ip netns add "$b"
ip link add pu0 netns "$a" type veth peer name pu0 netns "$b"
for side in "$a 1" "$b 2"; do
    set -- $side
    ip -n "$1" link set lo up
    ip -n "$1" addr add "10.77.250.$2/24" dev pu0
    ip -n "$1" link set pu0 up
    ip -n "$1" route add 239.0.0.0/8 dev pu0
done

# The configuration as `make run` prepares it, sharing nothing yet.
cp -a "$root/conf" "$work/conf"
find "$work/conf/var" -mindepth 1 ! -name .gitignore -delete
sqlite3 "$work/conf/var/dms_lite.db.bak" < "$root/cdsrdb/schema/cdsrdb_4_2.sql"
sqlite3 "$work/conf/var/dms.db.bak" < "$root/cdsrdb/schema/cdsrdb_4_0.sql"
sqlite3 "$work/conf/var/access_control.db.bak" < "$work/conf/dms/access_control.sql"
for db in cache remove_directory; do
    sqlite3 "$work/conf/var/$db.db.bak" < "$root/cdsrdb/kv/prdb_data.sql"
done
sh "$root/bench/make_crawler_tree.sh" "$work/tree" "$count"
# The tree's video is a fuzzing seed cut at 4 KiB, which no parser takes: unless TRUNCATED_AVI
# is set, a complete AVI of the same kind (2 s MPEG-4 320x240 with MP3) is written through every
# hard link, so that every file of the tree is one the daemon lists.
if [ -z "${TRUNCATED_AVI:-}" ]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=2" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -c:v mpeg4 \
        -c:a libmp3lame -ac 2 "$work/full.avi"
    for f in "$work/tree/fixtures/"*.avi; do cat "$work/full.avi" > "$f"; done
fi
share=$work/tree/share/

cds() {  # ACTION ARGUMENTS: the answer of a ContentDirectory action sent from the box itself
    ip netns exec "$a" curl -s --max-time 60 -X POST \
        -H 'Content-Type: text/xml; charset="utf-8"' \
        -H "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#$1\"" \
        --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:$1 xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">$2</u:$1></s:Body></s:Envelope>" \
        http://127.0.0.1:50002/dms/content_directory/control
}
memory() {
    awk '/^VmRSS|^VmHWM/ { printf "%s %.1f MB  ", $1, $2 / 1024 }' "/proc/$daemon/status"
}
now() {
    date +%s.%N
}

(cd "$work/conf" && exec ip netns exec "$a" env DMSP_LOG_PATH=STDERR PU_LOG_LEVEL="${LOG_LEVEL:-2}" \
    "$program" "$work/conf" > "$work/daemon.log" 2>&1) &
daemon=$!
tries=0
until ip netns exec "$a" curl -s -o /dev/null --max-time 2 http://127.0.0.1:50002/dms/desc.xml; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { cat "$work/daemon.log" >&2; exit 1; }
    sleep 0.1
done
echo "daemon idle: $(memory)"

start=$(now)
cds X_ShareFolder "<Path>$share</Path>" | grep -q X_ShareFolderResponse ||
    { echo "X_ShareFolder failed" >&2; exit 1; }
# Bounded: an hour at most, in steps of 0.2 s. The scan has ended when the crawler is idle and
# the folder's item count holds still for a second (files that cannot be parsed never appear).
folder=
found=0
still=0
tries=0
while [ "$still" -lt 5 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 18000 ] || { echo "the scan did not end" >&2; exit 1; }
    sleep 0.2
    if ! cds X_SyncStatus "" | grep -q '<Status>STOPPED</Status>'; then
        still=0
        continue
    fi
    [ -n "$folder" ] || folder=$(cds Browse "<ObjectID>FS-Folder</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>" |
        sed -n 's/.*&lt;container id=&quot;\([^&]*\)&quot;.*/\1/p')
    [ -n "$folder" ] || continue
    now_found=$(cds Search "<ContainerID>$folder</ContainerID><SearchCriteria>upnp:class derivedfrom \"object.item\"</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>" |
        sed -n 's/.*<TotalMatches>\([0-9]*\)<.*/\1/p')
    if [ "${now_found:-0}" -gt 0 ] && [ "$now_found" = "$found" ]; then
        still=$((still + 1))
    else
        still=0
        found=${now_found:-0}
        end=$(now)
    fi
done
awk -v s="$start" -v e="$end" -v n="$count" -v f="$found" \
    'BEGIN { printf "scan: %d files, %d items in %.1f s: %.1f files/s\n", n, f, e - s, n / (e - s) }'
[ "$found" -eq "$count" ] || echo "  $((count - found)) files did not become items (KEEP_LOG=FILE keeps the log)"
echo "daemon after the scan: $(memory)"

# One sub-folder of 100 files for the repeated Browse.
sub=$(cds Browse "<ObjectID>$folder</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>" |
    sed -n 's/.*&lt;container id=&quot;\([^&]*\)&quot;.*/\1/p')
ip netns exec "$b" timeout 600 /usr/bin/python3 "$walker" pu0 500 --page 100 --max "$walk" \
    --repeat "$sub" 200 > "$work/walk.json"
python3 - "$work/walk.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
if "error" in r:
    sys.exit("walk: " + r["error"])
w, p = r["browse"], r["repeat"]
print("GUPnP Browse, walk of %d objects: %d calls, mean %.1f ms, median %.1f ms, p95 %.1f ms"
      % (len(r["objects"]), w["calls"], w["mean_ms"], w["median_ms"], w["p95_ms"]))
print("GUPnP Browse of 100 children: %d calls, mean %.1f ms, median %.1f ms, p95 %.1f ms"
      % (p["calls"], p["mean_ms"], p["median_ms"], p["p95_ms"]))
EOF
echo "daemon after browsing: $(memory)"
