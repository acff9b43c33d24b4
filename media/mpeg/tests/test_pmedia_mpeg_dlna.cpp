// DLNA profiles of MPEG transport streams: one table of scan states and transport-stream
// records, each naming the profile the first matching row gives (or none), over every row
// that can match, both sides of the thresholds, the rows that never match and the rulings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/mpeg/pmedia_mpeg_dlna.h"
#include "media/mpeg/pmedia_mpeg_es_private.h"

namespace {

// A scan context with its record, filled by the builders below as the header parsers would.
struct stream {
    // The record is created before the scan because the constructor hands it to
    // pmedia_mpeg_scan_init. This struct owns both for its whole life, so a test needs no cleanup
    // of its own.
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_scan scan;

    stream() { pmedia_mpeg_scan_init(&scan, ts); }
    // Releases in the reverse order of setup: the scan was initialised with ts, so it goes first.
    ~stream() {
        pmedia_mpeg_scan_free(&scan);
        pmedia_mpeg_ts_info_free(ts);
    }
    // A copy would hold the same ts pointer and both destructors would free it, so builders return
    // references and tests pass streams by reference.
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;

    // The packet layout and the record's kinds: 188-byte packets (timestamp kind 3) or
    // 192-byte stamped ones (kind 2), a full (1) or partial (2) TS.
    stream &layout(uint32_t packet_size, uint32_t ts_kind, uint64_t bitrate) {
        ts->packet_size = packet_size;
        // A 192-byte packet is a 4-byte stamp followed by the ordinary 188 bytes, so the header
        // size follows from the packet size.
        ts->header_size = packet_size == 192 ? 4 : 0;
        ts->ts_kind = ts_kind;
        pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_TS_KIND);
        ts->timestamp_kind =
            packet_size == 192 ? PMEDIA_MPEG_TIMESTAMP_ARRIVAL : PMEDIA_MPEG_TIMESTAMP_NONE;
        pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND);
        ts->bitrate = static_cast<uint32_t>(bitrate);
        // The presence bit separates a known value from an unset field.
        // NorthAmericanBitrateThreshold depends on it: a stream that never called layout() has no
        // bitrate, and the limit predicate must refuse it.
        pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_BITRATE);
        return *this;
    }

    // Shared start of the three video builders: marks the video stream as known and its headers as
    // complete, then returns the state inside scan for the caller to fill. There is one video
    // slot, so a second video builder on the same stream would write over its type.
    pmedia_mpeg_video_state &video(uint16_t type) {
        scan.video_known = 1;
        scan.video.stream_type = type;
        scan.video.video.complete = 1;
        return scan.video.video;
    }

    // MPEG-2 video; rate_code 4 is 29.97, 5 is 30; vbv in bits per second.
    stream &mpeg2(uint32_t w, uint32_t h, uint8_t aspect, uint8_t rate_code, bool progressive,
                  uint8_t profile_level, uint64_t vbv) {
        // Stream type 0x02 is MPEG-2 video. Both the sequence header and its extension are filled,
        // since profile, level and the progressive flag exist only in the extension.
        pmedia_mpeg_video_state &v = video(0x02);
        v.sequence.start_code = 0x1B3;
        v.sequence.horizontal_size = static_cast<uint16_t>(w);
        v.sequence.vertical_size = static_cast<uint16_t>(h);
        v.sequence.aspect_ratio_information = aspect;
        v.sequence.frame_rate_code = rate_code;
        // MPEG-2 states the rate in units of 400 bit/s, split into 18 low bits here and the high
        // bits in the extension. 15 000 000 becomes 37500, which fits the low part and leaves the
        // extension 0. The division rounds down, so a threshold case has to move by at least 400
        // to change anything.
        v.sequence.bit_rate_value = static_cast<uint32_t>((vbv / 400) & 0x3FFFF);
        v.extension.start_code = 0x1B5;
        v.extension.profile_and_level_indication = profile_level;
        v.extension.progressive_sequence = progressive;
        v.extension.chroma_format = 1;
        v.extension.bit_rate_extension = static_cast<uint16_t>((vbv / 400) >> 18);
        return *this;
    }

    // AVC with VUI timing (time_scale / num_units_in_tick / 2 frames per second) and a SAR.
    stream &avc(uint8_t profile, uint8_t level, uint32_t w, uint32_t h, bool progressive,
                uint32_t time_scale, uint32_t units, uint16_t sar_w = 1, uint16_t sar_h = 1,
                bool set1 = false) {
        pmedia_mpeg_avc_sps &s = video(0x1B).avc;
        s.found = 1;
        s.profile_idc = profile;
        s.level_idc = level;
        s.constraint_set1_flag = set1;
        // H.264 codes chroma_format_idc for profile 100 but not for 66 or 77, where 4:2:0 is
        // implied, so those leave the field 0. The cropping divisors below are the 4:2:0 ones for
        // every profile.
        s.chroma_format_idc = profile == 100 ? 1 : 0;
        s.frame_mbs_only_flag = progressive;
        // Width is rounded up to whole 16-pixel macroblocks and no right crop is set, so pass
        // multiples of 16: 1920 gives 119, meaning 120 macroblocks.
        s.pic_width_in_mbs_minus1 = (w + 15) / 16 - 1;
        // When frame_mbs_only_flag is 0, a map unit covers a pair of macroblock rows, so it is 32
        // frame lines high instead of 16.
        const uint32_t unit = progressive ? 16 : 32;
        s.pic_height_in_map_units_minus1 = (h + unit - 1) / unit - 1;
        // Removes the lines added by rounding up. For interlaced 1080, 34 map units give 1088
        // lines, and the 8 extra ones become an offset of 2 in steps of 4 lines. For progressive
        // 1080, 68 units also give 1088, and the offset is 4 in steps of 2.
        s.frame_crop_bottom_offset =
            ((s.pic_height_in_map_units_minus1 + 1) * unit - h) / (progressive ? 2 : 4);
        s.vui_parameters_present_flag = 1;
        s.aspect_ratio_info_present_flag = 1;
        // 255 is the H.264 code for an explicit sample aspect ratio; with another code sar_width
        // and sar_height would carry no meaning.
        s.aspect_ratio_idc = 255;
        s.sar_width = sar_w;
        s.sar_height = sar_h;
        s.timing_info_present_flag = 1;
        s.time_scale = time_scale;
        s.num_units_in_tick = units;
        return *this;
    }

    // MPEG-4 visual with a fixed VOP rate of resolution / increment and a VBV bitrate.
    stream &mpeg4(uint8_t profile_level, uint16_t w, uint16_t h, uint8_t aspect, uint16_t res,
                  uint16_t increment, uint64_t vbv) {
        // Stream type 0x10 is MPEG-4 visual. As in mpeg2(), the start codes are filled in as they
        // would be after reading real headers.
        pmedia_mpeg4_visual &m = video(0x10).mpeg4;
        m.visual_object_sequence_start_code = 0x1B0;
        m.profile_and_level_indication = profile_level;
        m.vol.start_code = 0x120;
        m.vol.chroma_format = 1;
        m.vol.aspect_ratio_info = aspect;
        m.vol.video_object_layer_width = w;
        m.vol.video_object_layer_height = h;
        m.vol.vop_time_increment_resolution = res;
        m.vol.fixed_vop_rate = 1;
        m.vol.fixed_vop_time_increment = increment;
        // The rate is again in units of 400 bit/s, here split into two 15-bit halves. 384 000
        // becomes 960 and 8 000 000 becomes 20000, both below 32768, so the first half is 0 and
        // the latter half holds the whole value.
        m.vol.first_half_bit_rate = static_cast<uint16_t>((vbv / 400) >> 15);
        m.vol.latter_half_bit_rate = static_cast<uint16_t>((vbv / 400) & 0x7FFF);
        return *this;
    }

    // Appends one audio stream and returns its state for the caller to fill. Calls add up, which
    // is how a case gets five AC-3 streams by chaining ac3() five times.
    pmedia_mpeg_audio_state &audio(uint16_t type) {
        const pmedia_mpeg_es es = pmedia_mpeg_es_make(type, type, 0x101);
        EXPECT_TRUE(pu_array_catn(&scan.audio, &es, 1));
        // The state must come from the array element, not from the local es, which ends with this
        // call. Fill it before adding another stream, because growing the array may move its
        // elements.
        auto *last = static_cast<pmedia_mpeg_es *>(
            pu_array_get_pos(&scan.audio, pu_array_count(&scan.audio) - 1));
        return last->audio;
    }

    // AAC: sampling_frequency_index 3 is 48000, 5 32000, 6 24000, 8 16000.
    stream &aac(uint8_t sf_index, uint8_t channel_configuration, uint8_t profile = 1,
                bool sbr = false, uint8_t id = 0, uint8_t protection_absent = 1) {
        // The defaults describe MPEG-4 AAC LC without CRC: ADTS profile 1 is LC, ID 0 is MPEG-4
        // and protection_absent 1 means no CRC.
        pmedia_mpeg_audio_state &a = audio(0x0F);
        a.adts.syncword = 0xFFF;
        a.adts.id = id;
        a.adts.protection_absent = protection_absent;
        a.adts.profile = profile;
        a.adts.sampling_frequency_index = sf_index;
        a.adts.channel_configuration = channel_configuration;
        a.aac_frames = 10;
        // An ADTS header does not signal SBR, so it is recorded beside the header. The HE-AAC
        // cases pair it with index 6, because the header gives the core rate of 24000 Hz, half of
        // the 48000 Hz output.
        a.aac_sbr = sbr;
        return *this;
    }

    // The Japanese broadcast AAC: MPEG-2 (ID 1), with CRC, LC stereo at 48000 Hz.
    stream &aac_jp() { return aac(3, 2, 1, false, 1, 0); }

    // MPEG audio: layer code 1 Layer III, 2 Layer II; bitrate_index 9 is 128 kbit/s for
    // Layer III, 10 is 192 kbit/s for Layer II; sampling index 1 is 48000 Hz.
    stream &mpeg_audio(uint8_t layer, uint8_t bitrate_index, uint8_t protection_bit = 0,
                       uint8_t mode = 0) {
        // ID 1 marks MPEG-1. A protection_bit of 0 means that a CRC is present, so the default is
        // audio with CRC and a case passes 1 to drop it.
        pmedia_mpeg_audio_state &a = audio(0x03);
        a.mpeg.syncword = 0xFFF;
        a.mpeg.id = 1;
        a.mpeg.layer = layer;
        a.mpeg.protection_bit = protection_bit;
        a.mpeg.bitrate_index = bitrate_index;
        a.mpeg.sampling_frequency_index = 1;
        a.mpeg.mode = mode;
        a.extension.walked = 1;
        return *this;
    }

    // AC-3 at 48000 Hz; frmsizecod 30 is 448 kbit/s; acmod 7 is 3/2.
    stream &ac3(uint8_t frmsizecod = 30, uint8_t acmod = 7, uint8_t fscod = 0) {
        // Two frmsizecod values share each bitrate. The cases use 20 for 192 kbit/s, 28 for 384,
        // 30 for 448 and 36 for 640, and acmod 2 for plain stereo.
        pmedia_mpeg_audio_state &a = audio(PMEDIA_MPEG_STREAM_TYPE_AC3);
        a.ac3.syncword = 0x0B77;
        a.ac3.fscod = fscod;
        a.ac3.frmsizecod = frmsizecod;
        a.ac3.acmod = acmod;
        return *this;
    }

    // Runs the chooser on the finished stream and returns the name it wrote, or an empty string
    // when it reports no profile, which is what a case with want "" expects.
    std::string profile() {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        std::string name;
        // The name is taken by byte count, so the array needs no terminating zero.
        if (pmedia_mpeg_dlna_choose_profile(&scan, ts, &out))
            name.assign(static_cast<const char *>(out.data), pu_array_bytes(&out));
        pu_array_free(&out);
        return name;
    }
};

// Common streams: 1080i and 720p at 59.94 fields or frames, in AVC.
stream &avc_1080i(stream &s, uint8_t profile = 77) {
    // 60000 / 1001 / 2 is 29.97 frames per second, which for interlaced video is 59.94 fields. The
    // helpers return the stream they were given, so they can wrap layout() and still be followed
    // by an audio builder.
    return s.avc(profile, 40, 1920, 1080, false, 60000, 1001);
}
stream &avc_720p30(stream &s) {
    // The same timing on progressive video gives 29.97 frames per second, not 59.94.
    return s.avc(77, 40, 1280, 720, true, 60000, 1001);
}
stream &avc_sd(stream &s) {
    // A level 3 stream with 10:11 samples, the usual shape for 4:3 pictures at 480 lines.
    return s.avc(77, 30, 720, 480, true, 60000, 1001, 10, 11);
}
stream &avc_cif(stream &s, uint8_t level = 20) {
    // 12:11 samples make 352x288 a 4:3 picture: 352 * 12 / (288 * 11) = 1.333. The last argument
    // sets constraint_set1_flag, which the Baseline rows require, as a case without it shows.
    return s.avc(66, level, 352, 288, true, 60000, 1001, 12, 11, true);
}

// One table row: a label printed on failure, a builder that fills an empty stream, and the
// expected profile name.
struct profile_case {
    const char *name;
    std::function<void(stream &)> build;
    const char *want;  // "" for no profile
};

// The first matching row gives the name, so an expected value checks the order of the rows as well
// as their predicates. Many cases come in pairs that differ in a single value, one on each side of
// a limit; keep such pairs together and change both when a limit moves.
TEST(MpegDlnaProfile, TableOfStreams) {
    const profile_case cases[] = {
        {"MPEG-2 MP@HL 1080i with Japanese AAC, stamped partial TS",
         [](stream &s) {
             // The baseline for the next case, which changes only the packet size and with it the
             // stamps.
             s.layout(192, 2, 16000000).mpeg2(1920, 1080, 3, 4, false, 0x44, 15000000).aac_jp();
         },
         "MPEG_TS_JP"},
        {"the same in 188-byte packets",
         [](stream &s) {
             s.layout(188, 2, 16000000).mpeg2(1920, 1080, 3, 4, false, 0x44, 15000000).aac_jp();
         },
         ""},
        {"MPEG-2 MP@HL below the Japanese VBV minimum",
         [](stream &s) {
             // 7 999 600 is 19999 units of 400, the highest codable rate below 8 000 000. The
             // transport bitrate drops as well.
             s.layout(192, 2, 8000000).mpeg2(1920, 1080, 3, 4, false, 0x44, 7999600).aac_jp();
         },
         ""},
        {"MPEG-2 SD 480i with MPEG-1 Layer II with CRC",
         [](stream &s) {
             s.layout(192, 2, 8000000)
                 .mpeg2(720, 480, 2, 4, false, 0x48, 6000000)
                 .mpeg_audio(2, 10);
         },
         "MPEG_TS_SD_JP_MPEG1_L2"},
        {"Layer II without CRC is not the Japanese SD audio",
         [](stream &s) {
             // The third argument sets protection_bit to 1, meaning no CRC; everything else equals
             // the case above.
             s.layout(192, 2, 8000000)
                 .mpeg2(720, 480, 2, 4, false, 0x48, 6000000)
                 .mpeg_audio(2, 10, 1);
         },
         ""},
        {"AVC 1080i (29.97 frames counted as 59.94 fields) with Japanese AAC",
         [](stream &s) { avc_1080i(s.layout(192, 2, 16000000), 100).aac_jp(); }, "AVC_TS_JP_AAC"},
        {"AVC 480x480 without the allowance: only the SD row",
         [](stream &s) {
             // No audio or bitrate limit separates this from the next case. With allow_480_480
             // left as scan_init set it, the Japanese row refuses the size and a later row takes
             // the stream.
             s.layout(192, 2, 8000000).avc(77, 30, 480, 480, false, 60000, 1001, 20, 11).aac_jp();
         },
         "AVC_TS_MP_SD_AAC_LTP"},
        {"AVC 480x480 with the allowance",
         [](stream &s) {
             // The flag belongs to the scan, not to the record, so it can be set before or after
             // layout(). With it the Japanese row is the first match.
             s.scan.allow_480_480 = 1;
             s.layout(192, 2, 8000000).avc(77, 30, 480, 480, false, 60000, 1001, 20, 11).aac_jp();
         },
         "AVC_TS_JP_AAC"},
        {"AVC HD without audio", [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)); },
         "AVC_TS_HD_60_AC3"},
        {"AVC HD with 5.1 AC-3 (first match before AVC_TS_MP_HD_AC3)",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).ac3(); }, "AVC_TS_HD_60_AC3"},
        {"AVC HD with AC-3 above 24 Mbit/s",
         [](stream &s) { avc_1080i(s.layout(188, 1, 24000001)).ac3(); }, "AVC_TS_MP_HD_AC3"},
        {"AVC HD with five audio streams: not the broadcast system",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).ac3().ac3().ac3().ac3().ac3(); },
         "AVC_TS_MP_HD_AC3"},
        {"AVC 720p 29.97 with AC-3", [](stream &s) { avc_720p30(s.layout(188, 1, 8000000)).ac3(); },
         "AVC_TS_MP_HD_AC3"},
        {"MPEG-2 MP@LL CIF with mono AAC at 32 kHz, VBV 4 000 000",
         [](stream &s) {
             // Sits exactly on two limits, 4 000 000 for VBV and 5 000 000 for the transport
             // stream; the next two cases exceed one each.
             s.layout(188, 1, 5000000).mpeg2(352, 288, 2, 5, true, 0x4A, 4000000).aac(5, 1);
         },
         "MPEG_TS_MP_LL_AAC"},
        {"the same with VBV 4 000 400",
         [](stream &s) {
             // 4 000 400 is 10001 units, the smallest step above the limit that the header can
             // code.
             s.layout(188, 1, 5000000).mpeg2(352, 288, 2, 5, true, 0x4A, 4000400).aac(5, 1);
         },
         ""},
        {"the same with a TS bitrate of 5 000 001",
         [](stream &s) {
             // The transport bitrate is stored in single bits per second, so this limit can be
             // passed by exactly 1.
             s.layout(188, 1, 5000001).mpeg2(352, 288, 2, 5, true, 0x4A, 4000000).aac(5, 1);
         },
         ""},
        {"MPEG-2 SD 480i with AC-3 (past the rows that never match)",
         [](stream &s) {
             // Reaching this name means that the never-matching rows 5 to 9, checked in
             // TableShape, were passed over.
             s.layout(188, 1, 8000000).mpeg2(720, 480, 3, 4, false, 0x48, 8000000).ac3(20, 2);
         },
         "MPEG_TS_SD_NA"},
        {"the same with Layer II, which North American broadcasts do not carry",
         [](stream &s) {
             s.layout(188, 1, 8000000)
                 .mpeg2(720, 480, 3, 4, false, 0x48, 8000000)
                 .mpeg_audio(2, 10);
         },
         ""},
        {"MPEG-2 MP@HL 1080i with AC-3 at 19 392 700 bit/s",
         [](stream &s) {
             // Exactly on the North American limit that NorthAmericanBitrateThreshold tests on the
             // bare predicate; one bit per second more, in the next case, loses the profile.
             s.layout(188, 1, 19392700).mpeg2(1920, 1080, 3, 4, false, 0x44, 18000000).ac3();
         },
         "MPEG_TS_HD_NA"},
        {"the same at 19 392 701 bit/s",
         [](stream &s) {
             s.layout(188, 1, 19392701).mpeg2(1920, 1080, 3, 4, false, 0x44, 18000000).ac3();
         },
         ""},
        {"MPEG-2 MP@HL 704x480 at 59.94 frames with AC-3",
         [](stream &s) {
             // Rate code 4 is 29.97 frames per second. Combined with the progressive flag at this
             // size it gets no profile, while the next case changes only the code to 7, which is
             // 59.94, and does.
             s.layout(188, 1, 12000000).mpeg2(704, 480, 2, 4, true, 0x44, 12000000).ac3();
         },
         ""},
        {"MPEG-2 MP@HL 704x480 at 59.94 frames (rate code 7) with AC-3",
         [](stream &s) {
             s.layout(188, 1, 12000000).mpeg2(704, 480, 2, 7, true, 0x44, 12000000).ac3();
         },
         "MPEG_TS_SD_NA"},
        {"MPEG-2 576i 4:3 (rate code 3) with 384 kbit/s AC-3",
         [](stream &s) {
             s.layout(188, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 5000000).ac3(28, 2);
         },
         "MPEG_TS_SD_EU"},
        {"the same in 192-byte packets",
         [](stream &s) {
             // Unlike the Japanese rows, which need stamped packets, the European profile is
             // expected for either packet size.
             s.layout(192, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 5000000).ac3(28, 2);
         },
         "MPEG_TS_SD_EU"},
        {"MPEG-2 576p 16:9 with Layer II",
         [](stream &s) {
             // Varies width, scan type, aspect and audio together, showing that the European
             // profile is not tied to 720 columns, interlacing, 4:3 or AC-3.
             s.layout(188, 1, 6000000).mpeg2(544, 576, 3, 3, true, 0x48, 5000000).mpeg_audio(2, 10);
         },
         "MPEG_TS_SD_EU"},
        {"576i with square samples (aspect code 1)",
         [](stream &s) {
             s.layout(188, 1, 6000000).mpeg2(720, 576, 1, 3, false, 0x48, 5000000).ac3(28, 2);
         },
         ""},
        {"576i with 640 kbit/s AC-3",
         [](stream &s) {
             // frmsizecod 36 is 640 kbit/s, where the accepted case uses 28 for 384.
             s.layout(188, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 5000000).ac3(36, 2);
         },
         ""},
        {"576i with AAC",
         [](stream &s) {
             s.layout(188, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 5000000).aac(3, 2);
         },
         ""},
        {"576i without audio",
         [](stream &s) { s.layout(188, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 5000000); },
         ""},
        {"576i stating 15 000 400 bit/s, above Main Level",
         [](stream &s) {
             // 37501 units, one step above the 15 000 000 bit/s of Main Level. The measured
             // bitrate of 6 000 000 does not rescue it, since a stated rate is what counts.
             s.layout(188, 1, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 15000400).ac3(28, 2);
         },
         ""},
        // An all-ones bit_rate (0x3FFFF, 104 857 200 bit/s) states no rate: the measured
        // one is held to the level instead.
        {"576i stating no rate, measured at 6 Mbit/s, its PAT naming no network",
         [](stream &s) {
             // 104 857 200 / 400 is 262143, which fills all 18 low bits and leaves the extension
             // 0. The transport kind is 0 here, yet its presence bit is set like in the other
             // cases.
             s.layout(188, 0, 6000000).mpeg2(720, 576, 2, 3, false, 0x48, 104857200).ac3(28, 2);
         },
         "MPEG_TS_SD_EU"},
        {"480i stating no rate, measured at 16 Mbit/s (above Main Level)",
         [](stream &s) {
             // Same all-ones rate, so the measured 16 000 000 is compared with Main Level's 15 000
             // 000 and fails; the next case passes at 8 000 000.
             s.layout(188, 1, 16000000).mpeg2(720, 480, 3, 4, false, 0x48, 104857200).ac3(20, 2);
         },
         ""},
        {"480i stating no rate, measured at 8 Mbit/s",
         [](stream &s) {
             s.layout(188, 1, 8000000).mpeg2(720, 480, 3, 4, false, 0x48, 104857200).ac3(20, 2);
         },
         "MPEG_TS_SD_NA"},
        {"MPEG-4 SP with AAC",
         [](stream &s) {
             // 0x03 is Simple Profile at level 3, and 30000 / 1001 gives 29.97 frames per second.
             // The transport bitrate is exactly at the limit that the next case exceeds by 1.
             s.layout(188, 1, 600000).mpeg4(0x03, 352, 288, 1, 30000, 1001, 384000).aac(3, 2);
         },
         "MPEG4_P2_TS_SP_AAC"},
        {"MPEG-4 SP above the level's TS bitrate",
         [](stream &s) {
             s.layout(188, 1, 600001).mpeg4(0x03, 352, 288, 1, 30000, 1001, 384000).aac(3, 2);
         },
         ""},
        {"MPEG-4 SP with a VBV bitrate other than the level's",
         [](stream &s) {
             // The rate is lower than in the accepted case and still refused, so the row wants the
             // level's 384 000 exactly rather than as a maximum.
             s.layout(188, 1, 600000).mpeg4(0x03, 352, 288, 1, 30000, 1001, 256000).aac(3, 2);
         },
         ""},
        {"MPEG-4 SP with MP3",
         [](stream &s) {
             s.layout(188, 1, 500000)
                 .mpeg4(0x03, 352, 288, 1, 30000, 1001, 384000)
                 .mpeg_audio(1, 9);
         },
         "MPEG4_P2_TS_SP_MPEG1_L3"},
        {"MPEG-4 SP with MPEG-1 Layer II",
         [](stream &s) {
             // The audio is MPEG-1 (ID 1), but the profile name for Layer II ends in MPEG2_L2.
             s.layout(188, 1, 500000)
                 .mpeg4(0x03, 352, 288, 1, 30000, 1001, 384000)
                 .mpeg_audio(2, 10);
         },
         "MPEG4_P2_TS_SP_MPEG2_L2"},
        {"MPEG-4 ASP with MPEG-1 Layer II is not Simple Profile",
         [](stream &s) {
             // 0xF5 is Advanced Simple Profile. Layer II is accepted with Simple above and Core
             // below, but not here.
             s.layout(188, 1, 9000000).mpeg4(0xF5, 720, 576, 2, 25, 1, 8000000).mpeg_audio(2, 10);
         },
         ""},
        {"MPEG-4 ASP with AAC",
         [](stream &s) {
             s.layout(188, 1, 9000000).mpeg4(0xF5, 720, 576, 2, 25, 1, 8000000).aac(3, 2);
         },
         "MPEG4_P2_TS_ASP_AAC"},
        {"MPEG-4 ASP with MP3",
         [](stream &s) {
             s.layout(188, 1, 9000000).mpeg4(0xF5, 720, 576, 2, 25, 1, 8000000).mpeg_audio(1, 9);
         },
         "MPEG4_P2_TS_ASP_MPEG1_L3"},
        {"MPEG-4 Core with Layer II",
         [](stream &s) {
             // Uses a partial transport stream (kind 2), unlike the other MPEG-4 cases.
             s.layout(188, 2, 3000000).mpeg4(0x21, 352, 288, 1, 25, 1, 384000).mpeg_audio(2, 10);
         },
         "MPEG4_P2_TS_CO_MPEG2_L2"},
        {"AVC Main HD with HE-AAC",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).aac(6, 2, 1, true); },
         "AVC_TS_MP_HD_HEAAC_L2"},
        {"AVC Main HD with MP3",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).mpeg_audio(1, 9); },
         "AVC_TS_MP_HD_MPEG1_L3"},
        {"AVC Main HD with AAC LC",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).aac(3, 2); },
         "AVC_TS_MP_HD_AAC_LTP"},
        {"AVC Main HD above 25 Mbit/s",
         [](stream &s) { avc_1080i(s.layout(188, 1, 25000001)).aac(3, 2); }, ""},
        {"AVC Main HD with 5.1 AAC at 32 kHz",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).aac(5, 6); },
         "AVC_TS_MP_HD_AAC_MULT5"},
        {"AVC Main HD with 5.1 AAC at 48 kHz (above the MULT5 bound)",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).aac(3, 6); },
         "AVC_TS_MP_HD_AAC_LTP_MULT5"},
        {"AVC Main HD with 7.1 AAC",
         [](stream &s) { avc_1080i(s.layout(188, 1, 20000000)).aac(3, 7); },
         "AVC_TS_MP_HD_AAC_LTP_MULT7"},
        {"AVC Main SD with HE-AAC",
         [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).aac(6, 2, 1, true); },
         "AVC_TS_MP_SD_HEAAC_L2"},
        {"AVC Main SD with MP3",
         [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).mpeg_audio(1, 9); },
         "AVC_TS_MP_SD_MPEG1_L3"},
        {"AVC Main SD with AC-3", [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).ac3(); },
         "AVC_TS_MP_SD_AC3"},
        {"AVC Main SD with AAC LC", [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).aac(3, 2); },
         "AVC_TS_MP_SD_AAC_LTP"},
        {"AVC Main SD with 5.1 AAC",
         [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).aac(3, 6); },
         "AVC_TS_MP_SD_AAC_LTP_MULT5"},
        {"AVC Main SD with 7.1 AAC",
         [](stream &s) { avc_sd(s.layout(188, 1, 10000000)).aac(3, 7); },
         "AVC_TS_MP_SD_AAC_LTP_MULT7"},
        {"AVC Main SD above 12 Mbit/s",
         [](stream &s) { avc_sd(s.layout(188, 1, 12000001)).aac(3, 2); }, ""},
        {"AVC Baseline CIF with HE-AAC",
         [](stream &s) { avc_cif(s.layout(188, 1, 2000000)).aac(6, 2, 1, true); },
         "AVC_TS_BL_CIF30_HEAAC_L2"},
        {"AVC Baseline CIF with MP3",
         [](stream &s) { avc_cif(s.layout(188, 1, 2000000)).mpeg_audio(1, 9); },
         "AVC_TS_BL_CIF30_MPEG1_L3"},
        {"AVC Baseline CIF with AC-3", [](stream &s) { avc_cif(s.layout(188, 1, 2000000)).ac3(); },
         "AVC_TS_BL_CIF30_AC3"},
        {"AVC Baseline CIF with mono AAC at 16 kHz",
         [](stream &s) { avc_cif(s.layout(188, 1, 900000)).aac(8, 1); }, "AVC_TS_BL_CIF30_AAC_940"},
        {"AVC Baseline CIF with stereo AAC",
         [](stream &s) { avc_cif(s.layout(188, 1, 2000000)).aac(3, 2); },
         "AVC_TS_BL_CIF30_AAC_LTP"},
        {"AVC Baseline CIF with 5.1 AAC",
         [](stream &s) { avc_cif(s.layout(188, 1, 2000000)).aac(3, 6); },
         "AVC_TS_BL_CIF30_AAC_LTP_MULT5"},
        {"AVC Baseline CIF without constraint_set1",
         [](stream &s) {
             // Calls avc() directly instead of avc_cif() so that set1 keeps its default of false;
             // the picture, level and timing match the helper's.
             s.layout(188, 1, 2000000).avc(66, 20, 352, 288, true, 60000, 1001, 12, 11).aac(3, 2);
         },
         ""},
        {"AVC Baseline above level 2",
         [](stream &s) { avc_cif(s.layout(188, 1, 2000000), 21).aac(3, 2); }, ""},
        {"AVC High 1080p 23.976 with Layer II",
         [](stream &s) {
             // 48000 / 1001 / 2 gives 23.976 frames per second. The Layer II audio has no CRC,
             // which this row accepts although the Japanese SD row does not.
             s.layout(188, 1, 30000000)
                 .avc(100, 40, 1920, 1080, true, 48000, 1001)
                 .mpeg_audio(2, 10, 1);
         },
         "AVC_TS_HP_HD_MPEG1_L2"},
        {"AVC High 1080p 23.976 with Layer II above 33 Mbit/s",
         [](stream &s) {
             s.layout(188, 1, 33000001)
                 .avc(100, 40, 1920, 1080, true, 48000, 1001)
                 .mpeg_audio(2, 10, 1);
         },
         ""},
    };
    for (const auto &c : cases) {
        // A new stream for each case, because builders only add to what is there and audio streams
        // would pile up.
        stream s;
        c.build(s);
        // A mismatch does not stop the loop, so one run reports every failing case by its label.
        EXPECT_EQ(s.profile(), c.want) << c.name;
    }
}

TEST(MpegDlnaProfile, TableShape) {
    // 41 named rows in order and the closing row without a name.
    EXPECT_STREQ(dlna_media_format_info[0].name, "MPEG_TS_JP");
    // Fixed positions guard the order, which decides the result when several rows match. Inserting
    // or moving a row means updating these indexes, the 5 to 9 range below and the predicate index
    // in NorthAmericanBitrateThreshold.
    EXPECT_STREQ(dlna_media_format_info[12].name, "MPEG4_P2_TS_SP_MPEG2_L2");
    EXPECT_STREQ(dlna_media_format_info[40].name, "AVC_TS_MP_SD_AAC_LTP_MULT7");
    EXPECT_EQ(dlna_media_format_info[41].name, nullptr);
    // Stops one short of the count to leave out the closing row, whose name is NULL.
    for (uint32_t i = 0; i + 1 < PMEDIA_MPEG_DLNA_FORMAT_COUNT; ++i) {
        const pmedia_mpeg_dlna_format &row = dlna_media_format_info[i];
        // Has to stop the test on failure, since the checks below stream row.name into their
        // messages.
        ASSERT_NE(row.name, nullptr) << i;
        uint32_t n = 0;
        while (n < PMEDIA_MPEG_DLNA_MAX_PREDICATES && row.predicates[n]) ++n;
        EXPECT_GT(n, 0u) << row.name;
        // Fewer predicates than slots means that at least one NULL follows them, so code walking
        // the list finds its end inside the array.
        EXPECT_LT(n, PMEDIA_MPEG_DLNA_MAX_PREDICATES) << row.name << " ends with NULL";
    }
    // Rows 5 to 9 end with a predicate that never holds.
    stream s;
    for (uint32_t i = 5; i <= 9; ++i) {
        const pmedia_mpeg_dlna_format &row = dlna_media_format_info[i];
        // Looks one slot ahead to stop on the last predicate rather than on the NULL after it.
        // This relies on the list having a first predicate and ending with NULL, as checked above.
        uint32_t n = 0;
        while (row.predicates[n + 1]) ++n;
        // Tried on an empty stream only; the MPEG_TS_SD_NA cases of the table cover filled streams
        // that pass these rows by.
        EXPECT_FALSE(row.predicates[n](&s.scan, s.ts)) << i;
    }
}

TEST(MpegDlnaProfile, PlainStreamRowsCloseWithoutName) {
    EXPECT_STREQ(dlna_plain_ts_format_info[0].name, "MPEG_TS_SD_EU");
    // The closing row is found through the count, so rows can be added without touching this
    // check.
    EXPECT_EQ(dlna_plain_ts_format_info[PMEDIA_MPEG_DLNA_PLAIN_TS_FORMAT_COUNT - 1].name, nullptr);
    for (uint32_t i = 0; i + 1 < PMEDIA_MPEG_DLNA_PLAIN_TS_FORMAT_COUNT; ++i) {
        const pmedia_mpeg_dlna_format &row = dlna_plain_ts_format_info[i];
        ASSERT_NE(row.name, nullptr) << i;
        // A named row must hold at least one condition.
        EXPECT_NE(row.predicates[0], nullptr) << row.name;
    }
}

TEST(MpegDlnaProfile, NorthAmericanBitrateThreshold) {
    // The predicate of rows 5-9 at position 5 compares with 19 392 700.
    const pmedia_mpeg_dlna_predicate max_19392700 = dlna_media_format_info[5].predicates[5];
    for (const auto &[bitrate, holds] :
         std::vector<std::pair<uint64_t, bool>>{{19392700, true}, {19392701, false}}) {
        stream s;
        s.layout(188, 1, bitrate);
        // Comparing with 0 turns the predicate's result into a plain bool before it is matched
        // with the expected one.
        EXPECT_EQ(max_19392700(&s.scan, s.ts) != 0, holds) << bitrate;
    }
    // layout() is skipped on purpose: an unknown bitrate must fail the limit, not pass as a rate
    // of 0.
    stream unknown;
    EXPECT_FALSE(max_19392700(&unknown.scan, unknown.ts)) << "no bitrate known";
}

}  // namespace
