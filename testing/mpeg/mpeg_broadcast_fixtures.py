#!/usr/bin/env python3
"""Builds the hand-made MPEG fixtures of the media library's stream tests in OUTDIR.

What no tool writes: broadcast tables (a PAT whose network PID is 0x1F, a PMT with component
tags and an AC-3 registration, an SIT carrying every descriptor the parser reads, ARIB text),
damaged packets and sections, 192-byte packets with arrival stamps, and the block container
(14-byte headers, payloads padded to 16 bytes, packets split across blocks).

Files (188-byte packets unless said otherwise):
  zero_sync_6.ts, zero_sync_7.ts     51200 bytes of empty packets, 6 / 7 damaged syncs
  zero_big_12.ts, zero_big_13.ts     10 MiB of empty packets, 12 / 13 damaged syncs up front
  ff188.ts, ff100.ts                 188 / 100 bytes of 0xFF before empty packets
  bc.m2ts                            the broadcast recording, 192-byte packets with stamps
  bc_zero.m2ts                       the same with zero prefixes
  bc_block.bin                       bc.m2ts in a block container
  bc_block_bad.bin                   the same with a nonzero first byte in the second header
  psi_*.ts                           one PSI case each (see cases below)
  dur_*.ts                           PCR timelines of the duration step (see duration_cases)
  dur_stamp_splice.m2ts              arrival stamps with a 10 s jump in the middle
  ps_slow.mpg                        a program stream of 100 s in about 1 KB (bitrate < 8000)
  ps_wrap.mpg                        a program stream of 2.4 MB whose PTS wraps
  name_avc_720p_ac3_zero.m2ts        name_avc_720p_ac3.ts (made by ffmpeg) with zero stamps
  name_mpeg_ts_jp.m2ts               MPEG-2 1080i (name_mpeg2_1080i.ts) with Japanese AAC (ID 1, CRC,
                                     fullness 0x100) in a partial TS with arrival stamps
  name_mpeg_ts_jp.ts                 the same in 188-byte packets
  name_avc_480_jp.m2ts               AVC 480x480i (name_avc_480.ts) with the same AAC
  name_avc_heaac.ts                  AVC Main 1080i (name_avc_1080i_main.ts) with aac_24k.aac
                                     (ffmpeg's LC) given an SBR fill element leading each raw
                                     data block, in 188-byte packets
  name_avc_heaac_closing.ts          the same with the SBR fill element closing each block
"""
import os
import struct
import sys


def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def section(table_id, ext, version, body, crc_ok=True, current=1):
    """A long-form section: header, body, CRC."""
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, ext >> 8, ext & 0xFF,
                  0xC0 | (version << 1) | current, 0, 0])
    data = head + body
    crc = crc32(data)
    if not crc_ok:
        crc ^= 0x1
    return data + struct.pack(">I", crc)


def pat(tsid, entries, version=0, crc_ok=True):
    body = b"".join(struct.pack(">HH", number, 0xE000 | pid) for number, pid in entries)
    return section(0x00, tsid, version, body, crc_ok)


def desc(tag, body):
    return bytes([tag, len(body)]) + body


def pmt(program, version, pcr_pid, streams, program_info=b""):
    body = struct.pack(">HH", 0xE000 | pcr_pid, 0xF000 | len(program_info)) + program_info
    for stream_type, pid, es_info in streams:
        body += struct.pack(">BHH", stream_type, 0xE000 | pid, 0xF000 | len(es_info)) + es_info
    return section(0x02, program, version, body)


def sit(version, transmission, services):
    body = struct.pack(">H", 0xF000 | len(transmission)) + transmission
    for service_id, descriptors in services:
        body += struct.pack(">HH", service_id, 0x8000 | len(descriptors)) + descriptors
    return section(0x7F, 0xFFFF, version, body)


class Packets:
    """Cuts sections and PES into 188-byte packets."""

    def __init__(self):
        self.out = []
        self.cc = {}

    def packet(self, pid, payload, start, adaptation=None):
        cc = self.cc.get(pid, 0)
        self.cc[pid] = (cc + 1) & 15
        header = bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF])
        room = 184
        if adaptation is not None:
            field = bytes([len(adaptation)]) + adaptation
            room -= len(field)
        body = payload[:room]
        if adaptation is None and len(body) < room:
            # Pad with an adaptation field of stuffing.
            pad = room - len(body)
            adaptation = b"" if pad == 1 else bytes([0x00]) + b"\xff" * (pad - 2)
            field = bytes([len(adaptation)]) + adaptation
        if adaptation is not None:
            pkt = header + bytes([0x30 | cc]) + field + body
        else:
            pkt = header + bytes([0x10 | cc]) + body
        assert len(pkt) == 188, len(pkt)
        self.out.append(pkt)
        return len(body)

    def psi(self, pid, data, pointer_bytes=b""):
        """One section from a new packet; pointer_bytes end an earlier section first."""
        payload = bytes([len(pointer_bytes)]) + pointer_bytes + data
        first = True
        while payload:
            n = self.packet(pid, payload, first)
            payload = payload[n:]
            first = False

    def psi_raw(self, pid, payload, start):
        self.packet(pid, payload, start)

    def pes(self, pid, stream_id, es, chunk=None):
        header = b"\x00\x00\x01" + bytes([stream_id]) + b"\x00\x00" + b"\x80\x80\x05" + \
            b"\x21\x00\x01\x00\x01"
        payload = header + es
        first = True
        while payload:
            n = self.packet(pid, payload[:chunk] if chunk else payload, first)
            payload = payload[n:]
            first = False

    def null(self, count):
        for _ in range(count):
            self.out.append(bytes([0x47, 0x1F, 0xFF, 0x10]) + bytes(184))

    def data(self):
        return b"".join(self.out)


def stamped(data, zero=False):
    out = []
    for i in range(0, len(data), 188):
        stamp = 0 if zero else (0x01000000 + i // 188 * 15000) & 0x3FFFFFFF
        out.append(struct.pack(">I", stamp) + data[i:i + 188])
    return b"".join(out)


def block_container(data, sizes, bad_second=False):
    """Splits data into blocks of the given payload sizes (cycled), each padded to 16."""
    out = []
    at = 0
    k = 0
    while at < len(data):
        n = min(sizes[k % len(sizes)], len(data) - at)
        first = 1 if (bad_second and k == 1) else 0
        out.append(bytes([first]) + bytes(range(1, 10)) + struct.pack(">I", n))
        out.append(data[at:at + n])
        if n % 16:
            out.append(b"\xee" * (16 - n % 16))
        at += n
        k += 1
    return b"".join(out)


# ---- ARIB text: LS1 selects the alphanumeric set for ASCII; kanji are JIS X 0208 pairs in GL
# (the initial G0 set), hiragana sit in GR (the initial G2 set).
def alnum(text):
    return b"\x0e" + text.encode("ascii")


NIHON = bytes([0x46, 0x7C, 0x4B, 0x5C])  # 日本
HIRAGANA_AIU = bytes([0xA2, 0xA4, 0xA6])  # あいう


def mjd(year, month, day):
    l = 1 if month <= 2 else 0
    return 14956 + day + int((year - 1900 - l) * 365.25) + int((month + 1 + l * 12) * 30.6001)


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


SERVICE = 0x5C39
PMT_PID = 0x1F0
VIDEO_PID = 0x111
AUDIO_PID = 0x112
AC3_PID = 0x113


def broadcast_sit():
    transmission = (
        desc(0xC2, b"jpn" + struct.pack(">HH", 0x0000, 0x7FE0)) +  # network identification
        desc(0xC3, bytes([0x01]) + b"\xff" * 5 + b"\xff" * 3 + bytes([0x00, 0x00, 0x00]) +
             bytes([0xFD]) + struct.pack(">H", mjd(2026, 12, 27)) + bytes([bcd(21), bcd(30),
                                                                          bcd(5)])) +
        desc(0xCD, bytes([5, 0x00]))  # remote_control_key_id 5
    )
    service_name = alnum("NHK")
    event = NIHON + HIRAGANA_AIU
    text = alnum("News of the day")
    items = (bytes([len(alnum("Cast"))]) + alnum("Cast") + bytes([len(alnum("Taro"))]) +
             alnum("Taro"))
    start = struct.pack(">H", mjd(2026, 12, 31)) + bytes([bcd(23), bcd(30), 0])
    duration = bytes([bcd(1), bcd(0), 0])
    descriptors = (
        desc(0x48, bytes([0x01, 0]) + bytes([len(service_name)]) + service_name) +
        desc(0x4D, b"jpn" + bytes([len(event)]) + event + bytes([len(text)]) + text) +
        desc(0x4E, bytes([0x00]) + b"jpn" + bytes([len(items)]) + items + bytes([0])) +
        desc(0x50, bytes([0xF1, 0xB3, 0x00]) + b"jpn" + alnum("HD")) +
        desc(0x54, bytes([0x00, 0x00, 0x60, 0x00])) +
        desc(0xC3, bytes([0x00]) + start + duration + bytes([0, 0, 0]) + bytes([0xFC])) +
        desc(0xC4, bytes([0xF2, 0x03, 0x10, 0x0F, 0x00, 0b00101111]) + b"jpn") +
        desc(0xC7, struct.pack(">H", 0x000C) + bytes([0x40, 2, 0x00, 0x08])) +
        desc(0xD9, bytes([0x00]))
    )
    return sit(0, transmission, [(0x0400, desc(0x48, bytes([1, 0, 1]) + b"X")),
                                 (SERVICE, descriptors)])


def broadcast_tables():
    p = Packets()
    streams = [
        (0x02, VIDEO_PID, desc(0x52, b"\x00")),
        (0x0F, AUDIO_PID, desc(0x52, b"\x10")),
        (0x06, AC3_PID, desc(0x05, b"AC-3")),
    ]
    p.psi(0, pat(0x7FE0, [(0, 0x1F), (SERVICE, PMT_PID)]))
    p.psi(PMT_PID, pmt(SERVICE, 0, VIDEO_PID, streams,
                       program_info=desc(0x55, b"jpn\x0b")))
    p.psi(0x1F, broadcast_sit())
    p.pes(VIDEO_PID, 0xE0, b"\x00\x00\x01\xb3" + bytes(range(200)))
    p.pes(AUDIO_PID, 0xC0, b"\xff\xf1" + bytes(100))
    p.null(20)
    return p.data()


def zero_packets(count, damaged, total_bytes=None):
    packet = bytes([0x47, 0x1F, 0xFF, 0x10]) + bytes(184)
    data = bytearray(packet * count)
    for k in range(damaged):
        data[(10 + 10 * k) * 188] = 0x00
    if total_bytes is not None:
        data = data[:total_bytes]
    return bytes(data)


def psi_cases():
    """One transport stream per PSI case."""
    cases = {}
    ps = [(0x02, 0x100, b""), (0x03, 0x101, b"")]

    p = Packets()  # a damaged PAT, then a good copy
    p.psi(0, pat(1, [(1, 0x20)], crc_ok=False))
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi(0x20, pmt(1, 0, 0x100, ps))
    cases["psi_bad_crc"] = p

    p = Packets()  # two programmes
    p.psi(0, pat(1, [(1, 0x20), (2, 0x30)]))
    cases["psi_two_programs"] = p

    p = Packets()  # version changes: 1 + 16 accepted, the 18th ends the scan
    for v in range(18):
        p.psi(0, pat(1, [(1, 0x20)], version=v % 32))
        p.psi(0x20, pmt(1, v % 32, 0x100, ps))
    cases["psi_versions"] = p

    p = Packets()  # tags 0x00 and 0x10 on streams after others
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi(0x20, pmt(1, 0, 0x100, [(0x02, 0x100, b""), (0x03, 0x101, b""),
                                  (0x1B, 0x102, desc(0x52, b"\x00")),
                                  (0x0F, 0x103, desc(0x52, b"\x10"))]))
    cases["psi_tags"] = p

    p = Packets()  # lower-case ac-3 registration
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi(0x20, pmt(1, 0, 0x100, [(0x02, 0x100, b""), (0x06, 0x104, desc(0x05, b"ac-3"))]))
    cases["psi_ac3"] = p

    p = Packets()  # a PMT over three packets
    many = [(0x02, 0x100, b"")] + [(0x06, 0x200 + i, desc(0x0A, b"jpn\x00") * 4)
                                   for i in range(20)]
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi(0x20, pmt(1, 0, 0x100, many))
    cases["psi_multi_packet"] = p

    p = Packets()  # a PMT whose tail shares a packet with the next PMT's start
    p.psi(0, pat(1, [(1, 0x20)]))
    first = pmt(1, 0, 0x100, many[:8])
    second = pmt(1, 1, 0x100, ps)
    p.psi_raw(0x20, bytes([0]) + first[:183], True)
    tail = first[183:]
    p.psi_raw(0x20, bytes([len(tail)]) + tail + second, True)
    cases["psi_shared_tail"] = p

    p = Packets()  # a pointer past the packet end, then good tables
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi_raw(0x20, bytes([200]) + b"\x02" * 183, True)
    p.psi(0x20, pmt(1, 0, 0x100, ps))
    cases["psi_bad_pointer"] = p

    p = Packets()  # a section announced as 4093 + 3 bytes, then good tables
    p.psi(0, pat(1, [(1, 0x20)]))
    p.psi_raw(0x20, bytes([0, 0x02, 0xBF, 0xFD]) + bytes(180), True)
    p.psi(0x20, pmt(1, 0, 0x100, ps))
    cases["psi_oversized"] = p
    return cases


PCR_MODULUS = (1 << 33) * 300
MS = 27000  # ticks of the 27 MHz clock


def pcr_field(pcr):
    base, ext = divmod(pcr % PCR_MODULUS, 300)
    return bytes([0x10]) + struct.pack(">IH", base >> 1, ((base & 1) << 15) | 0x7E00 | ext)


def pcr_stream(parts):
    """PAT, PMT and PCR-carrying video packets. parts: ("pcr", first, count, ticks per packet)
    runs of packets with a PCR every 10th packet, or ("1e", n) runs of n PID 0x001E packets."""
    p = Packets()
    p.psi(0, pat(1, [(1, 0x1000)]))
    p.psi(0x1000, pmt(1, 0, 0x100, [(0x02, 0x100, b"")]))
    for part in parts:
        if part[0] == "1e":
            for _ in range(part[1]):
                p.packet(0x1E, bytes(184), False)
            continue
        _, first, count, step = part
        for k in range(count):
            field = pcr_field(first + k * step) if k % 10 == 0 else None
            p.packet(0x100, bytes(184), k == 0, field)
    return p.data()


def duration_cases():
    """Each 20000 packets at 4 ms a packet (80 s) unless said otherwise."""
    step = 4 * MS
    half = 10000
    return {
        # 80 s.
        "dur_plain": [("pcr", 10 * MS, 2 * half, step)],
        # The PCR passes 2^33 x 300 once: still 80 s.
        "dur_wrap": [("pcr", PCR_MODULUS - 40000 * MS, 2 * half, step)],
        # Two recordings joined: the second starts 10 h lower; 80 s in all.
        "dur_cat": [("pcr", 36000000 * MS, half, step), ("pcr", 0, half, step)],
        # A forward splice of 10 s: left out, 80 s.
        "dur_jump": [("pcr", 0, half, step), ("pcr", half * step + 10000 * MS, half, step)],
        # A 0x001E pair before a forward step of 500 ms splits the timeline (80 s); a single
        # 0x001E packet does not (80.5 s).
        "dur_1e_pair": [("pcr", 0, half, step), ("1e", 2),
                        ("pcr", half * step + 500 * MS, half, step)],
        "dur_1e_single": [("pcr", 0, half, step), ("1e", 1),
                          ("pcr", half * step + 500 * MS, half, step)],
    }


def stamps_with_splice(data, jump_at, jump):
    out = []
    stamp = 0x01000000
    for i in range(0, len(data), 188):
        if i // 188 == jump_at:
            stamp += jump
        out.append(struct.pack(">I", stamp & 0xFFFFFFFF) + data[i:i + 188])
        stamp += 15000
    return b"".join(out)


def stamp(value, marker):
    """A 33-bit time stamp in the PES syntax with its 4-bit marker prefix."""
    v = value % (1 << 33)
    return bytes([(marker << 4) | ((v >> 29) & 0x0E) | 1, (v >> 22) & 0xFF,
                  ((v >> 14) & 0xFE) | 1, (v >> 7) & 0xFF, ((v << 1) & 0xFE) | 1])


def ps_video(first_pts, last_pts, filler):
    """An MPEG-2 program stream: pack, video PES with a sequence header and the first PTS,
    filler padding, a second pack, a video PES with the last PTS."""
    def pack():
        return b"\x00\x00\x01\xba" + bytes([0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])

    def pes(pts, body):
        header = bytes([0x80, 0x80, 5]) + stamp(pts, 2)
        data = header + body
        return b"\x00\x00\x01\xe0" + struct.pack(">H", len(data)) + data

    seq = b"\x00\x00\x01\xb3" + bytes([0x16, 0x01, 0x20, 0x23, 0xFF, 0xFF, 0xE0, 0x18])
    padding = b""
    while filler > 0:
        n = min(filler, 60000)
        padding += b"\x00\x00\x01\xbe" + struct.pack(">H", n) + b"\xff" * n
        filler -= n
    return pack() + pes(first_pts, seq + bytes(16)) + padding + pack() + \
        pes(last_pts, bytes(16)) + b"\x00\x00\x01\xb9"


def adts_jp(es):
    """ffmpeg's ADTS frames rewritten as the Japanese broadcast writes them: ID 1 (MPEG-2),
    with a CRC after the header, buffer fullness 0x100."""
    out = bytearray()
    i = 0
    while i + 7 <= len(es):
        length = ((es[i + 3] & 3) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5)
        if es[i] != 0xFF or length < 7:
            break
        header = bytearray(es[i:i + 7])
        protection_absent = header[1] & 1
        body = es[i + (7 if protection_absent else 9):i + length]
        header[1] = 0xF8  # ID 1, layer 0, protection present
        new_length = 9 + len(body)
        header[3] = (header[3] & 0xFC) | (new_length >> 11)
        header[4] = (new_length >> 3) & 0xFF
        fullness = 0x100
        header[5] = ((new_length & 7) << 5) | (fullness >> 6)
        header[6] = ((fullness & 0x3F) << 2) | (header[6] & 3)
        out += header + b"\x00\x00" + body
        i += length
    return bytes(out)


def es_of(ts_bytes, pid):
    """The PES payloads of a PID of a 188-byte stream, PES headers removed."""
    out = bytearray()
    for i in range(0, len(ts_bytes) - 187, 188):
        pkt = ts_bytes[i:i + 188]
        if pkt[0] != 0x47 or ((pkt[1] & 0x1F) << 8 | pkt[2]) != pid:
            continue
        afc = (pkt[3] >> 4) & 3
        at = 4 + (1 + pkt[4] if afc == 3 else 0)
        if afc not in (1, 3):
            continue
        payload = pkt[at:]
        if pkt[1] & 0x40:
            payload = payload[9 + payload[8]:]
        out += payload
    return bytes(out)


def first_pid_of_type(ts_bytes, wanted):
    """The PID of the first PMT stream of the given type in an ffmpeg stream (PMT on 0x1000)."""
    for i in range(0, len(ts_bytes) - 187, 188):
        pkt = ts_bytes[i:i + 188]
        if ((pkt[1] & 0x1F) << 8 | pkt[2]) != 0x1000 or not pkt[1] & 0x40:
            continue
        sec = pkt[5 + pkt[4]:]
        info = ((sec[10] & 0x0F) << 8) | sec[11]
        at = 12 + info
        end = 3 + (((sec[1] & 0x0F) << 8) | sec[2]) - 4
        while at + 5 <= end:
            if sec[at] == wanted:
                return ((sec[at + 1] & 0x1F) << 8) | sec[at + 2]
            at += 5 + (((sec[at + 3] & 0x0F) << 8) | sec[at + 4])
    return None


def mpeg_ts_jp(video_ts, audio_ts, video_type=0x02):
    return mux(video_ts, video_type, adts_jp(es_of(audio_ts, first_pid_of_type(audio_ts, 0x0F))))


def mux(video_ts, video_type, audio):
    """The video of an ffmpeg stream with the given ADTS frames in a partial TS."""
    video = es_of(video_ts, first_pid_of_type(video_ts, video_type))
    p = Packets()
    p.psi(0, pat(0x7FE0, [(0, 0x1F), (SERVICE, PMT_PID)]))
    p.psi(PMT_PID, pmt(SERVICE, 0, VIDEO_PID,
                       [(video_type, VIDEO_PID, b""), (0x0F, AUDIO_PID, b"")]))
    p.pes(AUDIO_PID, 0xC0, audio)
    # The video with a PCR every 20th packet, 1 ms apart.
    payload = b"\x00\x00\x01\xe0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01" + video
    k = 0
    while payload:
        field = pcr_field(27000000 + k * MS) if k % 20 == 0 else None
        n = p.packet(VIDEO_PID, payload, k == 0, field)
        payload = payload[n:]
        k += 1
    return p.data()


def sbr_adts(es, closing=False):
    """ADTS frames (without CRC) with a fill element carrying an SBR extension payload put
    before the first element of the raw data block; the rest is shifted behind it. closing
    puts it where HE-AAC encoders do: after the channel elements, right before the end
    element, with 6 payload bytes."""
    out = bytearray()
    i = 0
    while i + 7 <= len(es):
        length = ((es[i + 3] & 3) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5)
        if es[i] != 0xFF or length < 7 or not es[i + 1] & 1:
            break
        bits = "".join(format(b, "08b") for b in es[i + 7:i + length])
        if closing:
            bits = bits.rstrip("0")
            assert bits.endswith("111"), "the end element"
            # FIL, count 6, EXT_SBR_DATA and 44 bits of payload, then END.
            bits = bits[:-3] + "110" + "0110" + "1101" + "10" * 22 + "111"
        else:
            bits = "110" + "0001" + "1101" + "0000" + bits  # FIL, count 1, EXT_SBR_DATA
        bits += "0" * (-len(bits) % 8)
        body = bytes(int(bits[k:k + 8], 2) for k in range(0, len(bits), 8))
        header = bytearray(es[i:i + 7])
        n = 7 + len(body)
        header[3] = (header[3] & 0xFC) | (n >> 11)
        header[4] = (n >> 3) & 0xFF
        header[5] = ((n & 7) << 5) | (header[5] & 0x1F)
        out += header + body
        i += length
    return bytes(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    write("zero_sync_6.ts", zero_packets(273, 6, 51200))
    write("zero_sync_7.ts", zero_packets(273, 7, 51200))
    big = 10 * 1024 * 1024
    write("zero_big_12.ts", zero_packets(big // 188 + 1, 12, big))
    write("zero_big_13.ts", zero_packets(big // 188 + 1, 13, big))
    write("ff188.ts", b"\xff" * 188 + zero_packets(100, 0))
    write("ff100.ts", b"\xff" * 100 + zero_packets(100, 0))
    tables = broadcast_tables()
    write("bc.m2ts", stamped(tables))
    write("bc_zero.m2ts", stamped(tables, zero=True))
    write("bc_block.bin", block_container(stamped(tables), [2048, 333, 1000]))
    write("bc_block_bad.bin", block_container(stamped(tables), [2048, 333, 1000], True))
    for name, packets in psi_cases().items():
        packets.null(10)  # enough packets for the layout detection
        write(name + ".ts", packets.data())
    for name, parts in duration_cases().items():
        write(name + ".ts", pcr_stream(parts))
    write("dur_stamp_splice.m2ts",
          stamps_with_splice(pcr_stream(duration_cases()["dur_plain"]), 10000, 27000000 * 10))
    write("ps_slow.mpg", ps_video(90000, 90000 * 101, 600))
    # Beyond the 2 MB of the first look at the end, so that it sees only the last PTS.
    write("ps_wrap.mpg", ps_video((1 << 33) - 90000, 90000 * 9, 2400000))

    def read(name):
        path = os.path.join(out, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    avc = read("name_avc_720p_ac3.ts")
    if avc is not None:
        write("name_avc_720p_ac3_zero.m2ts", stamped(avc, zero=True))
    video, audio = read("name_mpeg2_1080i.ts"), read("es_aac_20.ts")
    if video is not None and audio is not None:
        write("name_mpeg_ts_jp.m2ts", stamped(mpeg_ts_jp(video, audio)))
        write("name_mpeg_ts_jp.ts", mpeg_ts_jp(video, audio))
    aac24, main = read("aac_24k.aac"), read("name_avc_1080i_main.ts")
    if aac24 is not None and main is not None:
        write("name_avc_heaac.ts", mux(main, 0x1B, sbr_adts(aac24)))
        write("name_avc_heaac_closing.ts", mux(main, 0x1B, sbr_adts(aac24, closing=True)))
    avc480 = read("name_avc_480.ts")
    if avc480 is not None and audio is not None:
        write("name_avc_480_jp.m2ts", stamped(mpeg_ts_jp(avc480, audio, 0x1B)))


if __name__ == "__main__":
    main()
