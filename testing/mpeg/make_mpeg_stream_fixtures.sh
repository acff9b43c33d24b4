#!/usr/bin/env bash
# Makes the fixtures of the media library's MPEG stream tests in OUTDIR and records every
# command that made a file in OUTDIR/commands.txt. ffmpeg makes the real streams (2 s of a test
# picture with a tone) and the reference ES copies; mpeg_broadcast_fixtures.py builds what no
# tool writes (broadcast tables, damaged syncs, stamps, block containers).
#   ps1.mpg       MPEG-1 program stream (-f mpeg)
#   ps2.vob       MPEG-2 program stream (-f vob)
#   ts.ts         transport stream, MPEG-2 video and AAC
#   tts.m2ts      the same with 192-byte stamped packets (-mpegts_m2ts_mode 1)
#   es.m2v        MPEG-2 video elementary stream (-f mpeg2video)
#   avc.ts        transport stream, AVC video and AAC
#   ts.m2v, ts.aac, avc.h264   the ES bytes of those streams as ffmpeg copies them
#   es_*.ts       short transport streams of one codec setting each for the ES header tests
#                 (MPEG-1/2, MPEG-4 SP and ASP, x264, x265; AC-3, AAC layouts, MP2, MP3)
# usage: make_mpeg_stream_fixtures.sh OUTDIR
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
: > commands.txt

ff() {
    echo "ffmpeg $*" >> commands.txt
    ffmpeg -nostdin -hide_banner -loglevel error -y "$@"
}
src=(-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2)

ff "${src[@]}" -c:v mpeg1video -b:v 300k -c:a mp2 -b:a 64k -f mpeg ps1.mpg
ff "${src[@]}" -c:v mpeg2video -b:v 300k -c:a mp2 -b:a 64k -f vob ps2.vob
ff "${src[@]}" -c:v mpeg2video -b:v 300k -c:a aac -b:a 64k -f mpegts ts.ts
ff "${src[@]}" -c:v mpeg2video -b:v 300k -c:a aac -b:a 64k -mpegts_m2ts_mode 1 -f mpegts tts.m2ts
ff -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v mpeg2video -b:v 300k -f mpeg2video es.m2v
ff "${src[@]}" -c:v libx264 -preset ultrafast -b:v 300k -c:a aac -b:a 64k -f mpegts avc.ts
ff -i ts.ts -map 0:v -c copy -f mpeg2video ts.m2v
ff -i ts.ts -map 0:a -c copy -f adts ts.aac
ff -i avc.ts -map 0:v -c copy -f h264 avc.h264

# Video of the ES header tests: a few frames of each codec setting.
vsrc() { echo -f lavfi -i "testsrc=size=$1:rate=$2" -t "$3"; }
ff $(vsrc 352x288 25 0.5) -c:v mpeg1video -f mpegts es_mpeg1.ts
ff $(vsrc 720x576 25 0.5) -c:v mpeg2video -flags +ilme+ildct -top 1 -aspect 16:9 -b:v 4M \
    -f mpegts es_mpeg2_ml.ts
ff $(vsrc 1920x1080 30000/1001 0.3) -c:v mpeg2video -b:v 15M -maxrate 15M -bufsize 9781248 \
    -aspect 16:9 -f mpegts es_mpeg2_hl.ts
x264() { echo -pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params "$1"; }
ff $(vsrc 320x240 30000/1001 0.3) $(x264 level=1.3) -profile:v baseline -f mpegts \
    es_avc_baseline.ts
ff $(vsrc 720x480 30000/1001 0.3) $(x264 level=3.0) -profile:v main -f mpegts es_avc_main.ts
ff $(vsrc 1920x1080 30000/1001 0.2) $(x264 level=4.0:interlaced=1:tff=1) -profile:v high \
    -f mpegts es_avc_high_1080i.ts
ff $(vsrc 1440x1080 25 0.2) -vf setsar=4/3 $(x264 level=4.0) -profile:v high -f mpegts es_avc_sar.ts
ff $(vsrc 352x288 25 0.5) -c:v mpeg4 -f mpegts es_mpeg4_sp.ts
ff $(vsrc 720x576 25 0.5) -c:v mpeg4 -bf 2 -f mpegts es_mpeg4_asp.ts
ff $(vsrc 640x480 30000/1001 0.5) -c:v libxvid -bf 2 -f mpegts es_mpeg4_xvid.ts
ff $(vsrc 1280x720 25 0.3) -pix_fmt yuv420p -c:v libx265 -preset ultrafast \
    -x265-params log-level=none -f mpegts es_hevc.ts

# Audio of the ES header tests.
asrc() { echo -f lavfi -i "sine=frequency=440:sample_rate=$1" -t 0.6 -ac "$2"; }
ff $(asrc 48000 6) -c:a ac3 -b:a 448k -f mpegts es_ac3_51.ts
ff $(asrc 48000 2) -c:a ac3 -b:a 192k -f mpegts es_ac3_20.ts
ff $(asrc 48000 2) -c:a aac -b:a 128k -f mpegts es_aac_20.ts
ff $(asrc 48000 6) -c:a aac -b:a 256k -f mpegts es_aac_51.ts
ff $(asrc 48000 2) -c:a mp2 -b:a 192k -f mpegts es_mp2.ts
ff $(asrc 48000 1) -c:a mp2 -b:a 96k -f mpegts es_mp2_mono.ts
ff $(asrc 48000 2) -c:a libtwolame -b:a 192k -error_protection 1 -f mpegts es_mp2_crc.ts
# AAC layouts: 7.1 has channel_configuration 7; quad and 6.1 need a program config element.
layout() { echo -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.6 -af "aformat=channel_layouts=$1"; }
ff $(layout 7.1) -c:a aac -b:a 384k -f mpegts es_aac_71.ts
ff $(layout quad) -c:a aac -b:a 256k -f mpegts es_aac_quad.ts
ff $(layout 6.1) -c:a aac -b:a 384k -f mpegts es_aac_61.ts
ff $(asrc 44100 2) -c:a libmp3lame -b:a 128k -f mpegts es_mp3.ts

# The parse tests: durations, stamps of a muxed rate, pack spacing and DLNA names.
ff "${src[@]}" -c:v mpeg2video -b:v 300k -c:a aac -b:a 64k -muxrate 2M -mpegts_m2ts_mode 1 \
    -f mpegts tts_mux.m2ts
ff $(vsrc 160x120 25 2) -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -target pal-vcd \
    pal_vcd.mpg
ff $(vsrc 160x120 25 2) -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -target ntsc-dvd \
    ntsc_dvd.vob
# Above the one-pass limit of 200000 packets: a 2 s clip looped to 23 copies (a count prime to
# the 20 samples) at a muxed 10 Mbit/s.
ff $(vsrc 720x576 25 2) -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video \
    -b:v 6M -c:a mp2 -f mpegts clip.ts
ff -stream_loop 22 -i clip.ts -c copy -muxrate 10M -f mpegts long.ts
ff -stream_loop 22 -i clip.ts -c copy -muxrate 10M -mpegts_m2ts_mode 1 -f mpegts long.m2ts
rm clip.ts
ff $(vsrc 1920x1080 30000/1001 0.4) $(x264 level=4.0:interlaced=1:tff=1) -profile:v high \
    -f mpegts name_avc_1080i.ts
ff $(vsrc 1920x1080 30000/1001 0.3) -c:v mpeg2video -flags +ilme+ildct -top 1 -b:v 15M \
    -maxrate 15M -bufsize 9781248 -aspect 16:9 -f mpegts name_mpeg2_1080i.ts
ff $(vsrc 480x480 30000/1001 0.3) -vf setsar=20/11 $(x264 level=3.0:interlaced=1:tff=1) \
    -profile:v main -f mpegts name_avc_480.ts
# HE-AAC: ffmpeg's LC frames at 24 kHz, given an SBR fill element and muxed with AVC Main
# 1080i by the generator below.
ff $(vsrc 1920x1080 30000/1001 0.4) $(x264 level=4.0:interlaced=1:tff=1) -profile:v main \
    -f mpegts name_avc_1080i_main.ts
ff -f lavfi -i sine=frequency=440:sample_rate=24000 -t 0.4 -ac 2 -c:a aac -b:a 64k -f adts \
    aac_24k.aac
# Ten seconds of each container for the durations against ffprobe's.
long_src=(-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000
          -t 10 -c:v mpeg2video -b:v 200k -c:a mp2 -b:a 64k)
ff "${long_src[@]}" -f mpegts dur10.ts
ff "${long_src[@]}" -muxrate 1M -mpegts_m2ts_mode 1 -f mpegts dur10.m2ts
ff -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 10 -c:v mpeg1video -b:v 200k -c:a mp2 -b:a 64k -f mpeg dur10.mpg
ff "${long_src[@]}" -f vob dur10.vob
ff $(vsrc 1280x720 30000/1001 0.4) -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.4 \
    $(x264 level=4.0) -profile:v main -c:a ac3 -b:a 384k -f mpegts name_avc_720p_ac3.ts

echo "python3 $here/mpeg_broadcast_fixtures.py $out" >> commands.txt
python3 "$here/mpeg_broadcast_fixtures.py" "$out"
