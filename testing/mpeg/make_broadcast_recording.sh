#!/bin/sh
# Writes a one-second MPEG transport stream that stands for a broadcast recording, its original
# network id naming the broadcast (1 pay TV, 4 BS, 0xFFFD cable), and beside it a DIDL-Lite side
# file with its title, object type and parental rating.
# Usage: make_broadcast_recording.sh OUT.mpg NETWORK_ID TITLE OBJECT_TYPE RATING
set -eu
out=$1 network=$2 title=$3 type=$4 rating=$5
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video \
    -f mpegts -mpegts_original_network_id "$network" "$out"
cat > "$out.didl" <<DIDL
<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"
    xmlns:arib="urn:schemas-arib-or-jp:elements-1-0/">
<item id="" parentID="" restricted="0"><dc:title>$title</dc:title>
<arib:objectType>$type</arib:objectType><upnp:rating>$rating</upnp:rating></item>
</DIDL-Lite>
DIDL
