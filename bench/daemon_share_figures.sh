#!/bin/sh
# The daemon's figures on a generated library, measured the way a home network sees them: the
# daemon runs on a copy of conf/ inside a network namespace of its own, a folder of COUNT media
# files (bench/make_media_tree.py: real copies of short files of thirteen formats, music with
# tags of several albums, pictures, videos; 100 a folder) is shared through X_ShareFolder, and
# the script reports
#   - the scan rate: COUNT over the time from X_ShareFolder until the last item appeared (the
#     crawler idle by X_SyncStatus and the folder's item count still for a second after it),
#     through the daemon's whole chain (parsers, populators, categorizers, category tree);
#   - the lower bound for the same files in the same run: stat every file, read its first
#     64 KiB and insert one row per file in one plain SQLite transaction; the scan's time over
#     the lower bound's;
#   - the time per object of the scan's last tenth against its first tenth (goal: at most 1.5);
#   - the unchanged rescan: the daemon restarted on the same tree, its synchronisation at start
#     timed until idle; the first scan's time over the rescan's (goal: at least 10);
#   - the daemon's resident set size (VmRSS, and its peak VmHWM) before and after the scan,
#   - the Browse latency per call seen by a GUPnP control point in a second namespace joined by
#     a veth link: a walk of the tree's first WALK objects in pages of 100, then 200 Browse
#     calls of one folder's 100 children;
#   - the same daemon under 1, 8, 32 and 128 concurrent clients from eight addresses of the
#     second namespace, kept alive and on new connections, browsing the root and a folder's 100
#     children (bench/cds_load_client.py): requests/s, p50/p99, 503s and failures (goal: none).
# Needs root (namespaces), python3-gi with GUPnP 1.6 and GUPnP-AV 1.0, curl, sqlite3 and ffmpeg.
# Nothing leaves the two namespaces.
# Usage: [KEEP_LOG=FILE] [LOG_LEVEL=N (3 or more)] bench/daemon_share_figures.sh [BUILD_DIR [COUNT [WALK]]]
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
: > "$work/conf/var/shares.list"  # an empty list: the bundled example folder is not shared
sqlite3 "$work/conf/var/dms_lite.db.bak" < "$root/cdsrdb/schema/cdsrdb_4_2.sql"
sqlite3 "$work/conf/var/dms.db.bak" < "$root/cdsrdb/schema/cdsrdb_4_0.sql"
sqlite3 "$work/conf/var/access_control.db.bak" < "$work/conf/dms/access_control.sql"
sqlite3 "$work/conf/var/xsrs_schedule.db.bak" < "$root/control/schema/xsrs_schedule.sql"
for db in cache remove_directory transfer_log device_info; do
    sqlite3 "$work/conf/var/$db.db.bak" < "$root/cdsrdb/kv/prdb_data.sql"
done
printf '0000,0\0' > "$work/conf/var/pin_code.bak"
python3 "$root/bench/make_media_tree.py" "$work/tree" "$count" > "$work/tree.txt"
echo "library: $count files, $(du -sm "$work/tree/share" | cut -f1) MB; per format:"
sed 's/^/  /' "$work/tree.txt"
share=$work/tree/share/

# The lower bound, on the same files: stat, the first 64 KiB, one row each in one transaction.
lower=$(python3 - "$share" "$work/lower.db" <<'EOF'
import os, sqlite3, sys, time
root, db = sys.argv[1], sys.argv[2]
start = time.monotonic()
c = sqlite3.connect(db)
c.execute("CREATE TABLE f (path TEXT PRIMARY KEY, size INTEGER, mtime INTEGER, head BLOB)")
n = 0
with c:
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            st = os.stat(path)
            with open(path, "rb") as f:
                head = f.read(65536)
            c.execute("INSERT INTO f VALUES (?, ?, ?, ?)",
                      (path, st.st_size, int(st.st_mtime), head[:64]))
            n += 1
c.close()
print("%.3f %d" % (time.monotonic() - start, n))
EOF
)
rm -f "$work/lower.db"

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

start_daemon() {
    (cd "$work/conf" && exec ip netns exec "$a" env DMSP_LOG_PATH=STDERR \
        PU_LOG_LEVEL="${LOG_LEVEL:-3}" "$program" "$work/conf" >> "$work/daemon.log" 2>&1) &
    daemon=$!
    tries=0
    until ip netns exec "$a" curl -s -o /dev/null --max-time 2 http://127.0.0.1:50002/dms/desc.xml; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { cat "$work/daemon.log" >&2; exit 1; }
        sleep 0.1
    done
}
start_daemon
echo "daemon idle: $(memory)"

start=$(now)
cds X_ShareFolder "<Path>$share</Path>" | grep -q X_ShareFolderResponse ||
    { echo "X_ShareFolder failed" >&2; exit 1; }
# Bounded: an hour at most, in steps of 0.2 s. The scan has ended when the crawler is idle and
# the folder's item count holds still for a second (files that cannot be parsed never appear).
folder=
found=0
seen_running=0
still=0
tries=0
while [ "$still" -lt 5 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 18000 ] || { echo "the scan did not end" >&2; exit 1; }
    sleep 0.2
    running=0
    cds X_SyncStatus "" | grep -q '<Status>STOPPED</Status>' || { running=1; seen_running=1; }
    [ -n "$folder" ] || folder=$(cds Browse "<ObjectID>FS-Folder</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>" |
        sed -n 's/.*&lt;container id=&quot;\([^&]*\)&quot;.*/\1/p')
    [ -n "$folder" ] || continue
    now_found=$(cds Search "<ContainerID>$folder</ContainerID><SearchCriteria>upnp:class derivedfrom \"object.item\"</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount><SortCriteria></SortCriteria>" |
        sed -n 's/.*<TotalMatches>\([0-9]*\)<.*/\1/p')
    # Idle before the scan began does not count: the crawler must have been seen at work, or
    # every file be there already.
    if [ "$running" -eq 0 ] && [ "${now_found:-0}" -gt 0 ] && [ "$now_found" = "$found" ] &&
        { [ "$seen_running" -eq 1 ] || [ "$now_found" -ge "$count" ]; }; then
        still=$((still + 1))
    else
        still=0
        if [ "${now_found:-0}" != "$found" ]; then
            found=${now_found:-0}
            end=$(now)
            echo "$end $found" >> "$work/progress.txt"
        fi
    fi
done
awk -v s="$start" -v e="$end" -v n="$count" -v f="$found" \
    'BEGIN { printf "scan: %d files, %d items in %.1f s: %.1f files/s\n", n, f, e - s, n / (e - s) }'
[ "$found" -eq "$count" ] || echo "  $((count - found)) files did not become items (KEEP_LOG=FILE keeps the log)"
echo "daemon after the scan: $(memory)"
scan_seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
set -- $lower
awk -v l="$1" -v n="$2" -v t="$scan_seconds" 'BEGIN {
    printf "lower bound (stat, 64 KiB read, one SQLite row): %d files in %.2f s: %.0f files/s\n", n, l, n / l
    printf "scan time over the lower bound: %.1f\n", t / l }'
# Time per object in the first and the last tenth, from the counts seen while scanning.
awk -v s="$start" -v n="$found" '
    { t[NR] = $1; c[NR] = $2 }
    END {
        lo = n / 10; hi = n - n / 10
        for (i = 1; i <= NR; i++) {
            if (t1 == "" && c[i] >= lo) { t1 = t[i]; c1 = c[i] }
            if (t9 == "" && c[i] >= hi) { t9 = t[i]; c9 = c[i] }
        }
        if (t1 == "" || t9 == "" || c1 == 0 || c[NR] == c9) {
            print "per-object time by tenths: too few samples"; exit
        }
        first = (t1 - s) / c1; last = (t[NR] - t9) / (c[NR] - c9)
        printf "goal: per-object time of the last tenth against the first <= 1.5: %.2f (%.2f ms against %.2f ms): %s\n",
            last / first, last * 1000, first * 1000, (last / first <= 1.5) ? "met" : "not met"
    }' "$work/progress.txt"

# The unchanged rescan: the daemon restarted on the same tree synchronises it at start. Its
# figure is the crawler's own time for that first pass over the share ("synced [N ms]" in the
# log at the info level), from the restart; the thumbnails still being made queue more passes
# afterwards, which the figure leaves out.
kill "$daemon" && wait "$daemon" 2>/dev/null || true
daemon=
logged=$(wc -l < "$work/daemon.log")
start_daemon
tries=0
pass=
while [ -z "$pass" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 36000 ] || { echo "the rescan did not end" >&2; exit 1; }
    sleep 0.1
    pass=$(tail -n +"$((logged + 1))" "$work/daemon.log" |
        sed -n "s|.*pcrawler_fs_task: synced \[\([0-9]*\)ms\] ($share).*|\1|p" | head -1)
done
awk -v p="$pass" -v t="$scan_seconds" -v n="$count" 'BEGIN {
    r = p / 1000; printf "rescan of the unchanged tree, the first pass after a restart: %.2f s, %.0f files/s\n", r, n / r
    printf "goal: first scan against the unchanged rescan >= 10: %.1f: %s\n", t / r, (t / r >= 10) ? "met" : "not met" }'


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
# The same daemon under load from the second namespace: concurrent clients browsing the root and
# the sub-folder's 100 children, kept-alive and on new connections.
# Eight hosts of the home: the clients connect from eight addresses of the second namespace.
sources=10.77.250.2
for n in 3 4 5 6 7 8 9; do
    ip -n "$b" addr add "10.77.250.$n/24" dev pu0
    sources=$sources,10.77.250.$n
done
ip netns exec "$b" timeout 600 /usr/bin/python3 "$root/bench/cds_load_client.py" --from "$sources" \
    http://10.77.250.1:50002/dms/content_directory/control "${LOAD_SECONDS:-2}" 0 "$sub"
echo "daemon after browsing: $(memory)"
