// The ASF GUID tables, the header walk into pmedia_wm_info, the WM/Picture pass and the getters.
#include "media/pmedia_wm_info.h"

#include <stdio.h>
#include <string.h>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_bmp.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_png.h"
#include "media/pmedia_source.h"
#include "util/charset/pcu_converter.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"

namespace {

// Reads ASF files in two passes with a buffered forward reader. walk goes from object to object,
// recognises them by GUID and lets the object readers add streams, codecs, attributes and bitrates
// to the record; find_picture then opens the file again to look for a WM/Picture value. Both
// passes narrow the reader's limit to the current object or field, so a wrong length fails a read
// instead of running into what follows. The getters choose from the collected lists: the last
// video stream, the first audio stream, the last attribute of a name.
const char kLogTag[] = "pmedia_wm_info";

// Takes 0-9, A-F and a-f without checking, as its input is the GUID literals of the tables.
// Setting bit 0x20 turns an upper-case letter into its lower-case form, so A and a both give 10.
constexpr uint8_t hex_digit(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

constexpr uint8_t hex_byte(const char *s) {
    return static_cast<uint8_t>(hex_digit(s[0]) << 4 | hex_digit(s[1]));
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in the file layout: the first three groups
// little-endian, the last two in order.
constexpr pmedia_wm_guid guid(const char (&t)[37]) {
    // The first three groups are read pair by pair from their ends. For 75B22630 the pair at
    // character 6 comes first, so the bytes become 30 26 B2 75. The groups start at characters 0,
    // 9, 14, 19 and 24, with a dash before each but the first.
    pmedia_wm_guid g{};
    for (int i = 0; i < 4; ++i) g.bytes[i] = hex_byte(t + 6 - 2 * i);
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = hex_byte(t + 11 - 2 * i);
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = hex_byte(t + 16 - 2 * i);
    for (int i = 0; i < 2; ++i) g.bytes[8 + i] = hex_byte(t + 19 + 2 * i);
    for (int i = 0; i < 6; ++i) g.bytes[10 + i] = hex_byte(t + 24 + 2 * i);
    return g;
}

// Indexes of asf_object_guids that the walks act on.
enum : int32_t {
    // These numbers are positions in the table below. An entry inserted or moved there shifts the
    // others, and the walks would then act on the wrong objects.
    kHeader = 0,
    kData = 1,
    kSimpleIndex = 2,
    kLastIndexObject = 5,
    kFileProperties = 6,
    kStreamProperties = 7,
    kHeaderExtension = 8,
    kCodecList = 9,
    kContentDescription = 14,
    kExtendedContentDescription = 15,
    kStreamBitrateProperties = 17,
    kContentEncryption = 18,
    kExtendedContentEncryption = 19,
    kExtendedStreamProperties = 22,
    kMetadataLibrary = 29,
    kAdvancedContentEncryption = 35,
    kAudioMedia = 37,
    kVideoMedia = 38,
    kBinaryMedia = 43,
};

constexpr uint64_t kObjectHeader = 24;  // GUID and size

}  // namespace

// Media types and other ids share this table with the objects, so one search serves both. The
// Header GUID stands at 0 and again at 33; find_guid returns the first match, so the walks see it
// as kHeader.
const pmedia_wm_guid asf_object_guids[PMEDIA_WM_ASF_OBJECT_GUID_COUNT] = {
    guid("75B22630-668E-11CF-A6D9-00AA0062CE6C"),  // Header
    guid("75B22636-668E-11CF-A6D9-00AA0062CE6C"),  // Data
    guid("33000890-E5B1-11CF-89F4-00A0C90349CB"),  // Simple Index
    guid("D6E229D3-35DA-11D1-9034-00A0C90349BE"),  // Index
    guid("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C"),  // Media Object Index
    guid("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C"),  // Timecode Index
    guid("8CABDCA1-A947-11CF-8EE4-00C00C205365"),  // File Properties
    guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365"),  // Stream Properties
    guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365"),  // Header Extension
    guid("86D15240-311D-11D0-A3A4-00A0C90348F6"),  // Codec List
    guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"),  // Script Command
    guid("F487CD01-A951-11CF-8EE6-00C00C205365"),  // Marker
    guid("D6E229DC-35DA-11D1-9034-00A0C90349BE"),  // Bitrate Mutual Exclusion
    guid("75B22635-668E-11CF-A6D9-00AA0062CE6C"),  // Error Correction
    guid("75B22633-668E-11CF-A6D9-00AA0062CE6C"),  // Content Description
    guid("D2D0A440-E307-11D2-97F0-00A0C95EA850"),  // Extended Content Description
    guid("2211B3FA-BD23-11D2-B4B7-00A0C955FC6E"),  // Content Branding
    guid("7BF875CE-468D-11D1-8D82-006097C9A2B2"),  // Stream Bitrate Properties
    guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E"),  // Content Encryption
    guid("298AE614-2622-4C17-B935-DAE07EE9289C"),  // Extended Content Encryption
    guid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E"),  // Digital Signature
    guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"),  // Padding
    guid("14E6A5CB-C672-4332-8399-A96952065B5A"),  // Extended Stream Properties
    guid("A08649CF-4775-4670-8A16-6E35357566CD"),  // Advanced Mutual Exclusion
    guid("D1465A40-5A79-4338-B71B-E36B8FD6C249"),  // Group Mutual Exclusion
    guid("D4FED15B-88D3-454F-81F0-ED5C45999E24"),  // Stream Prioritization
    guid("A69609E6-517B-11D2-B6AF-00C04FD908E9"),  // Bandwidth Sharing
    guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85"),  // Language List
    guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA"),  // Metadata
    guid("44231C94-9498-49D1-A141-1D134E457054"),  // Metadata Library
    guid("D6E229DF-35DA-11D1-9034-00A0C90349BE"),  // Index Parameters
    guid("6B203BAD-3F11-48E4-ACA8-D7613DE2CFA7"),  // Media Object Index Parameters
    guid("F55E496D-9797-4B5D-8C8B-604DFE9BFB24"),  // Timecode Index Parameters
    guid("75B22630-668E-11CF-A6D9-00AA0062CE6C"),  // the Header once more
    guid("26F18B5D-4584-47EC-9F5F-0E651F0452C9"),  // Compatibility
    guid("43058533-6981-49E6-9B74-AD12CB86D58C"),  // Advanced Content Encryption
    guid("D9AADE20-7C17-4F9C-BC28-8555DD98E2A2"),  // Index Placeholder
    guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B"),  // Audio Media
    guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B"),  // Video Media
    guid("59DACFC0-59E6-11D0-A3AC-00A0C90348F6"),  // Command Media
    guid("B61BE100-5B4E-11CF-A8FD-00805F5C442B"),  // JFIF Media
    guid("35907DE0-E415-11CF-A917-00805F5C442B"),  // Degradable JPEG Media
    guid("91BD222C-F21C-497A-8B6D-5AA86BFC0185"),  // File Transfer Media
    guid("3AFB65E2-47EF-40F2-AC2C-70A90D71D343"),  // Binary Media
    guid("776257D4-C627-41CB-8F81-7AC7FF1C40CC"),  // Web Stream Media Subtype
    guid("DA1E6B13-8359-4050-B398-388E965BF00C"),  // Web Stream Format
    guid("20FB5700-5B55-11CF-A8FD-00805F5C442B"),  // No Error Correction
    guid("BFC3CD50-618F-11CF-8BB2-00AA00B4E220"),  // Audio Spread
    guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365"),  // Reserved 1
    guid("7A079BB6-DAA4-4E12-A5CA-91D38DC11A8D"),  // content encryption system
    guid("86D15241-311D-11D0-A3A4-00A0C90348F6"),  // Reserved 2
    guid("4B1ACBE3-100B-11D0-A39B-00A0C90348F6"),  // Reserved 3
    guid("4CFEDB20-75F6-11CF-9C0F-00A0C90349CB"),  // Reserved 4
    guid("D6E22A00-35DA-11D1-9034-00A0C90349BE"),  // Mutex Language
    guid("D6E22A01-35DA-11D1-9034-00A0C90349BE"),  // Mutex Bitrate
    guid("D6E22A02-35DA-11D1-9034-00A0C90349BE"),  // Mutex Unknown
    guid("AF6060AA-5197-11D2-B6AF-00C04FD908E9"),  // Bandwidth Sharing Exclusive
    guid("AF6060AB-5197-11D2-B6AF-00C04FD908E9"),  // Bandwidth Sharing Partial
    guid("399595EC-8667-4E2D-8FDB-98814CE76C1E"),  // Payload Extension: Timecode
    guid("E165EC0E-19ED-45D7-B4A7-25CBD1E28E9B"),  // Payload Extension: File Name
    guid("D590DC20-07BC-436C-9CF7-F3BBFBF1A4DC"),  // Payload Extension: Content Type
    guid("1B1EE554-F9EA-4BC8-821A-376B74E4C4B8"),  // Payload Extension: Pixel Aspect Ratio
    guid("C6BD9450-867F-4907-83A3-C77921B733AD"),  // Payload Extension: Sample Duration
    guid("6698B84E-0AFA-4330-AEB2-1C0A98D7A44D"),  // Payload Extension: Encryption Sample ID
};

// The GUIDs that the rule table names come first (their indexes are used below); the other
// entries take part in no rule.
const pmedia_wm_guid media_type_guids[PMEDIA_WM_MEDIA_TYPE_GUID_COUNT] = {
    guid("B88B8A89-B049-4C80-ADCF-5898985E22C1"),  // 0
    guid("F52ADDAA-36F0-43F5-95EA-6D866484262A"),  // 1
    guid("0F6417D6-C318-11D0-A43F-00A0C9223196"),  // 2 FORMAT_None
    guid("31178C9D-03E1-4528-B582-3DF9DB22F503"),  // 3
    guid("E436EB81-524F-11CE-9F53-0020AF0BA770"),  // 4 MEDIASUBTYPE_MPEG1Payload
    guid("05589F81-C356-11CE-BF01-00AA0055595A"),  // 5 FORMAT_WaveFormatEx
    guid("670AEA80-3A82-11D0-B79B-00AA003767A7"),  // 6 MEDIATYPE_AUXLine21Data
    guid("6E8D4A22-310C-11D0-B79A-00AA003767A7"),  // 7 MEDIASUBTYPE_Line21_BytePair
    guid("73646976-0000-0010-8000-00AA00389B71"),  // 8 MEDIATYPE_Video
    guid("73647561-0000-0010-8000-00AA00389B71"),  // 9 MEDIATYPE_Audio
    guid("73747874-0000-0010-8000-00AA00389B71"),  // 10 MEDIATYPE_Text
    guid("7364696D-0000-0010-8000-00AA00389B71"),  // 11 MEDIATYPE_Midi
    guid("E436EB83-524F-11CE-9F53-0020AF0BA770"),  // 12 MEDIATYPE_Stream
    guid("E436EB86-524F-11CE-9F53-0020AF0BA770"),  // 13 MEDIASUBTYPE_MPEG1Video
    guid("E436EB85-524F-11CE-9F53-0020AF0BA770"),  // 14 MEDIASUBTYPE_MPEG1VideoCD
    guid("656C6966-0000-0010-8000-00AA00389B71"),  // 15 MEDIATYPE_File
    guid("73636D64-0000-0010-8000-00AA00389B71"),  // 16 MEDIATYPE_ScriptCommand
    guid("0482DEE3-7817-11CF-8A03-00AA006ECB65"),  // 17 MEDIATYPE_Timecode
    guid("73766169-0000-0010-8000-00AA00389B71"),  // MEDIATYPE_Interleaved
    guid("0482DDE1-7817-11CF-8A03-00AA006ECB65"),  // MEDIATYPE_AnalogVideo
    guid("0482DEE1-7817-11CF-8A03-00AA006ECB65"),  // MEDIATYPE_AnalogAudio
    guid("E06D8020-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIATYPE_MPEG2_PES
    guid("36523B13-8EE5-11D1-8CA3-0060B057664A"),  // MEDIATYPE_MPEG2_PACK
    guid("ED0B916A-044D-11D1-AA78-00C04FC31D60"),  // MEDIATYPE_DVD_ENCRYPTED_PACK
    guid("455F176C-4B06-47CE-9AEF-8CAEF73DF7B5"),  // MEDIATYPE_MPEG2_SECTIONS
    guid("F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA"),  // MEDIATYPE_VBI
    guid("E436EB80-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_MPEG1Packet
    guid("E436EB84-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_MPEG1System
    guid("E436EB87-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_MPEG1Audio
    guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIASUBTYPE_MPEG2_VIDEO
    guid("E06D802B-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIASUBTYPE_MPEG2_AUDIO
    guid("E06D802C-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIASUBTYPE_DOLBY_AC3
    guid("E06D802D-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIASUBTYPE_DVD_SUBPICTURE
    guid("E06D8032-DB46-11CF-B4D1-00805F6CBBEA"),  // MEDIASUBTYPE_DVD_LPCM_AUDIO
    guid("00000001-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_PCM
    guid("00000003-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_IEEE_FLOAT
    guid("00000050-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MPEG1AudioPayload
    guid("00000055-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MP3
    guid("000000FF-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_RAW_AAC1
    guid("00000160-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MSAUDIO1
    guid("00000161-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMAUDIO2
    guid("00000162-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMAUDIO3
    guid("00000163-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMAUDIO_LOSSLESS
    guid("00002000-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_DOLBY_AC3_SPDIF
    guid("31564D57-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMV1
    guid("32564D57-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMV2
    guid("33564D57-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WMV3
    guid("31435657-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_WVC1
    guid("3334504D-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MP43
    guid("5334504D-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MP4S
    guid("34363248-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_H264
    guid("31435641-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_AVC1
    guid("47504A4D-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_MJPG
    guid("64737664-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_dvsd
    guid("32595559-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_YUY2
    guid("59565955-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_UYVY
    guid("32315659-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_YV12
    guid("30323449-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_I420
    guid("3231564E-0000-0010-8000-00AA00389B71"),  // MEDIASUBTYPE_NV12
    guid("E436EB7A-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_RGB8
    guid("E436EB7B-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_RGB565
    guid("E436EB7C-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_RGB555
    guid("E436EB7D-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_RGB24
    guid("E436EB7E-524F-11CE-9F53-0020AF0BA770"),  // MEDIASUBTYPE_RGB32
    guid("773C9AC0-3274-11D0-B724-00AA006C1A01"),  // MEDIASUBTYPE_ARGB32
    guid("F72A76E2-EB0A-11D0-ACE4-0000C0CC16BA"),  // MEDIASUBTYPE_NABTS
    guid("F72A76E3-EB0A-11D0-ACE4-0000C0CC16BA"),  // MEDIASUBTYPE_TELETEXT
    guid("6E8D4A23-310C-11D0-B79A-00AA003767A7"),  // MEDIASUBTYPE_Line21_GOPPacket
    guid("05589F80-C356-11CE-BF01-00AA0055595A"),  // FORMAT_VideoInfo
    guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA"),  // FORMAT_VideoInfo2
    guid("05589F82-C356-11CE-BF01-00AA0055595A"),  // FORMAT_MPEGVideo
    guid("05589F83-C356-11CE-BF01-00AA0055595A"),  // FORMAT_MPEGStreams
    guid("05589F84-C356-11CE-BF01-00AA0055595A"),  // FORMAT_DvInfo
    guid("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA"),  // FORMAT_MPEG2Video
    guid("E06D80E4-DB46-11CF-B4D1-00805F6CBBEA"),  // FORMAT_DolbyAC3
    guid("E06D80E5-DB46-11CF-B4D1-00805F6CBBEA"),  // FORMAT_MPEG2Audio
    guid("E06D80E6-DB46-11CF-B4D1-00805F6CBBEA"),  // FORMAT_DVD_LPCMAudio
    guid("0482DDE0-7817-11CF-8A03-00AA006ECB65"),  // FORMAT_AnalogVideo
};

// Only membership counts here. binary_stream replaces a GUID that it finds in this table by one
// from the end of the format data, and it does not use the index.
const pmedia_wm_guid reference_guids[PMEDIA_WM_REFERENCE_GUID_COUNT] = {
    guid("C4C4C4D0-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4D1-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4D2-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4D3-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4D4-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4D5-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4D6-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4D7-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4D8-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4D9-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4DA-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4DB-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4DC-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4DD-0049-4E2B-98FB-9537F6CE516D"),
    guid("C4C4C4DE-0049-4E2B-98FB-9537F6CE516D"), guid("C4C4C4DF-0049-4E2B-98FB-9537F6CE516D"),
};

// A row holds the indexes of a major type, a subtype and a format in media_type_guids, then the
// handler; -1 accepts anything. The first matching row wins, so the order matters: major type 8
// with format 5 stops at its own row and is not recorded, while major type 9 with format 5 meets
// the row for format 5 first and counts as audio. The last row takes whatever is left.
const int32_t media_type_guids_sets[PMEDIA_WM_MEDIA_TYPE_GUIDS_SET_COUNT][4] = {
    {0, 1, 2, PMEDIA_WM_DVR_NOT_RECORDED},    {0, 1, -1, PMEDIA_WM_DVR_NOT_RECORDED},
    {3, 4, 5, PMEDIA_WM_DVR_AUDIO},           {6, 7, 2, PMEDIA_WM_DVR_NOT_RECORDED},
    {8, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},  {-1, -1, 5, PMEDIA_WM_DVR_AUDIO},
    {9, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},  {10, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},
    {11, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED}, {12, 13, -1, PMEDIA_WM_DVR_NOT_RECORDED},
    {12, 14, -1, PMEDIA_WM_DVR_NOT_RECORDED}, {15, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},
    {16, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED}, {6, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},
    {17, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED}, {-1, -1, -1, PMEDIA_WM_DVR_NOT_RECORDED},
};

namespace {

// Linear search for the 16 bytes at g. The first match wins, and -1 means that the table has none.
int32_t find_guid(const pmedia_wm_guid *table, uint32_t count, const uint8_t *g) {
    for (uint32_t i = 0; i < count; ++i)
        if (memcmp(table[i].bytes, g, 16) == 0) return static_cast<int32_t>(i);
    return -1;
}

// A forward reader over a file through the caller's buffer. Every read and skip stays below
// limit (the end of the object or of the field being read); skips beyond the buffered bytes
// are seeks.
struct wm_reader {
    // Between calls the descriptor's own file position is offset plus available, just behind the
    // buffered bytes. read and move_to rely on this when they refill or drop the buffer, so
    // nothing else may move fd.
    int fd = -1;
    uint8_t *buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t position = 0;  // of the buffered bytes not yet consumed
    uint32_t available = 0;
    uint64_t offset = 0;  // in the file of the next byte
    uint64_t size = 0;
    uint64_t limit = 0;
};

// What may still be consumed before limit. It is 0, not a wrapped number, when the position has
// passed the limit.
uint64_t left(const wm_reader &r) {
    return r.limit > r.offset ? r.limit - r.offset : 0;
}

// Delivers exactly length bytes or returns false. A length beyond limit fails before anything is
// consumed, but a file that ends early can leave the position advanced, so callers give up the
// object after a failure. A length of 0 succeeds.
bool read(wm_reader &r, void *out, uint64_t length) {
    if (length > left(r)) return false;
    uint8_t *o = static_cast<uint8_t *>(out);
    while (length > 0) {
        if (r.available == 0) {
            // Once the buffer is empty, a request of at least its size bypasses it and saves a
            // copy. With a capacity of 4096 and 1000 bytes buffered, a read of 10000 takes those
            // 1000 first and asks for the other 9000 directly.
            if (length >= r.capacity) {
                // Large fields go straight to their destination.
                constexpr uint64_t kChunk = uint64_t{1} << 30;  // within a 32-bit size_t
                size_t count = 0;
                // The count may be smaller than asked for, so the loop goes on with the rest; a
                // count of 0 means that the file ended early.
                if (!pu_file_read(r.fd, o, static_cast<size_t>(length < kChunk ? length : kChunk),
                                  &count) ||
                    count == 0)
                    return false;
                o += count;
                length -= count;
                r.offset += count;
                continue;
            }
            size_t count = 0;
            // The refill asks for a full buffer even when that reaches past limit. The limit
            // bounds what is consumed, not what is buffered, so the following object may find its
            // bytes already there.
            if (!pu_file_read(r.fd, r.buffer, r.capacity, &count) || count == 0) return false;
            r.position = 0;
            r.available = static_cast<uint32_t>(count);
        }
        const uint32_t take = length < r.available ? static_cast<uint32_t>(length) : r.available;
        memcpy(o, r.buffer + r.position, take);
        o += take;
        length -= take;
        r.position += take;
        r.available -= take;
        r.offset += take;
    }
    return true;
}

// Moves to target, which must not lie before the position or past the file.
bool move_to(wm_reader &r, uint64_t target) {
    if (target < r.offset || target > r.size) return false;
    const uint64_t n = target - r.offset;
    // A target within the buffered bytes only moves the position, and a farther one seeks and
    // empties the buffer. With 100 bytes buffered, a move by 100 still needs no seek.
    if (n <= r.available) {
        r.position += static_cast<uint32_t>(n);
        r.available -= static_cast<uint32_t>(n);
    } else {
        if (!pu_file_seek_set(r.fd, target, nullptr)) return false;
        r.available = 0;
    }
    r.offset = target;
    return true;
}

bool skip(wm_reader &r, uint64_t length) {
    // The length is compared first, so that adding a huge length from the file to the offset
    // cannot wrap.
    return length <= left(r) && move_to(r, r.offset + length);
}

// Like u32 and u64, leaves *v alone on failure.
bool u16(wm_reader &r, uint16_t *v) {
    uint8_t b[2];
    if (!read(r, b, 2)) return false;
    pu_uint16_unpack(b, v);
    return true;
}

bool u32(wm_reader &r, uint32_t *v) {
    uint8_t b[4];
    if (!read(r, b, 4)) return false;
    pu_uint32_unpack(b, v);
    return true;
}

bool u64(wm_reader &r, uint64_t *v) {
    uint8_t b[8];
    if (!read(r, b, 8)) return false;
    pu_uint64_unpack(b, v);
    return true;
}

// Expects a newly declared reader, because position, available and offset keep their initial
// zeros. On failure no descriptor stays open. The buffer belongs to the caller and must outlive
// the reader.
bool open_reader(wm_reader &r, const char *path, uint8_t *buffer, uint32_t capacity) {
    pu_file_status status;
    if (!path || !buffer || capacity < 16 || !pu_file_open_read(&r.fd, path)) return false;
    if (!pu_file_get_fstatus(r.fd, &status) || status.is_dir) {
        pu_file_close(r.fd);
        r.fd = -1;
        return false;
    }
    r.buffer = buffer;
    r.capacity = capacity;
    r.size = status.size;
    // Until a walk narrows it to an object, the limit is the end of the file.
    r.limit = r.size;
    return true;
}

void close_reader(wm_reader &r) {
    pu_file_close(r.fd);
    r.fd = -1;
}

// UCS-2LE text as a new NUL-terminated UTF-8 string, cut at its first NUL. NULL when memory runs
// out or when the text has characters of which nothing converts.
char *ucs2_to_utf8(const uint8_t *bytes, uint64_t length) {
    // An odd last byte belongs to no unit and is ignored: 7 bytes give 3 units.
    const size_t units = static_cast<size_t>(length / 2);
    // UCS-2 holds no surrogates: they are dropped whole, so that no half unit shifts the rest.
    uint8_t *clean = static_cast<uint8_t *>(pu_alloc(units * 2 + 1));
    if (!clean) return nullptr;
    size_t kept = 0;
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        // What follows the first NUL is not text, even when the stored length covers it.
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        clean[2 * kept] = bytes[2 * i];
        clean[2 * kept + 1] = bytes[2 * i + 1];
        ++kept;
    }
    // Tells an empty text from one that lost all its characters. A text that starts with NUL comes
    // back as an empty string, while a lone surrogate pair has kept at 0 but a nonzero first unit
    // and therefore ends as NULL.
    const bool had_text = kept > 0 || (units > 0 && (bytes[0] | bytes[1]) != 0);
    // A UCS-2 unit never needs more than three UTF-8 bytes.
    const size_t capacity = kept * 3 + 1;
    char *out = static_cast<char *>(pu_alloc_zero(capacity));
    if (!out) {
        pu_alloc_free(clean);
        return nullptr;
    }
    const char *in = reinterpret_cast<const char *>(clean);
    size_t in_left = kept * 2;
    char *o = out;
    // One byte is held back for the terminator: two kept units give a capacity of 7, of which the
    // converter may fill 6.
    size_t out_left = capacity - 1;
    // With nothing kept the converter is not called, and out stays the empty string.
    const bool ok = kept == 0 || pcu_convert(pcu_charset_utf8(), pcu_charset_ucs2le(), &in,
                                             &in_left, &o, &out_left);
    pu_alloc_free(clean);
    *o = '\0';
    if (!ok || (had_text && o == out)) {
        pu_alloc_free(out);
        return nullptr;
    }
    return out;
}

// Reads length bytes of UCS-2LE text and converts it; *text NULL when it cannot be converted.
// False when the bytes cannot be read or memory runs out.
enum text_result { kTextOk, kTextUnconvertible, kTextReadFailed };

text_result read_text(wm_reader &r, uint64_t length, char **text) {
    *text = nullptr;
    // Checked before the allocation, so that a false length cannot ask for more memory than the
    // object has bytes. A length of 0 passes and gives an empty string.
    if (length > left(r)) return kTextReadFailed;
    uint8_t *bytes = static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(length) + 1));
    if (!bytes) return kTextReadFailed;
    if (!read(r, bytes, length)) {
        pu_alloc_free(bytes);
        return kTextReadFailed;
    }
    *text = ucs2_to_utf8(bytes, length);
    pu_alloc_free(bytes);
    // On kTextOk the caller owns *text. With kTextUnconvertible the bytes are consumed all the
    // same, so the reader stands behind the field and a caller may go on from there.
    return *text ? kTextOk : kTextUnconvertible;
}

template <typename T>
T *new_zeroed() {
    return static_cast<T *>(pu_alloc_zero(sizeof(T)));
}

// Frees the parts before the record. It also undoes an attribute that could not be appended.
void attribute_free(pmedia_wm_attribute *a) {
    if (!a) return;
    pu_alloc_free(a->name);
    pu_alloc_free(a->value);
    pu_alloc_free(a);
}

void codec_free(pmedia_wm_codec *c) {
    if (!c) return;
    pu_alloc_free(c->name);
    pu_alloc_free(c->description);
    pu_alloc_free(c);
}

// The format is a single block for audio and video alike, so the kind does not matter here.
void stream_free(pmedia_wm_stream *s) {
    if (!s) return;
    pu_alloc_free(s->format);
    pu_alloc_free(s);
}

// The list keeps the pointer, not a copy. When this returns false, the callers free the element
// themselves.
bool append(pu_ptr_array *list, void *element) {
    return pu_ptr_array_cato(list, element);
}

// What one object's reader gives the walk.
enum object_result {
    kObjectDone,     // go on at the object's end
    kObjectEntered,  // go on at the reader's position (the children follow)
    kObjectFailed,   // the parse fails
};

// What an object reader gets from walk. end is where the walk goes on after kObjectDone, and also
// the value to which a reader that narrowed r.limit must set it back.
struct walk_state {
    wm_reader &r;
    pmedia_wm_info *info;
    uint64_t end;  // of the current object
};

// Takes the play time, the preroll, the flags and the maximum bitrate from their fixed places. The
// parse fails when the object is too short for them.
object_result file_properties(walk_state &w) {
    wm_reader &r = w.r;
    uint64_t play = 0, preroll = 0;
    uint32_t flags = 0, max_bitrate = 0;
    if (!skip(r, 40) || !u64(r, &play) || !skip(r, 8) || !u64(r, &preroll) || !u32(r, &flags) ||
        !skip(r, 8) || !u32(r, &max_bitrate))
        return kObjectFailed;
    w.info->max_bitrate = max_bitrate;
    w.info->duration = 0;
    // Bit 0 marks a broadcast file, whose play time is not valid, so its duration stays 0.
    if (!(flags & 1)) {
        constexpr uint64_t kUnitsPerMillisecond = 10000;
        // The play time counts units of 100 nanoseconds and includes the preroll, which is in
        // milliseconds. A play time of 50000000 with a preroll of 3000 gives 50000000 - 30000000 =
        // 20000000, or 2 seconds. The division keeps the product from overflowing, and a preroll
        // at or above the play time leaves 0.
        if (preroll <= UINT64_MAX / kUnitsPerMillisecond && preroll * kUnitsPerMillisecond < play)
            w.info->duration = play - preroll * kUnitsPerMillisecond;
    }
    return kObjectDone;
}

// Reads the first 16 bytes at b, so the caller must have at least that many. It serves plain audio
// streams and the recorded streams of DVR-MS files.
void read_wave_format(const uint8_t *b, pmedia_wm_audio_format *f) {
    uint16_t v16 = 0;
    pu_uint16_unpack(b, &v16);
    f->format_tag = v16;
    pu_uint16_unpack(b + 2, &f->channels);
    pu_uint32_unpack(b + 4, &f->samples_per_second);
    pu_uint32_unpack(b + 8, &f->average_bytes_per_second);
    pu_uint16_unpack(b + 12, &f->block_align);
    pu_uint16_unpack(b + 14, &v16);
    f->bits_per_sample = v16;
}

// Sizes of the structures as the file stores them. The 18 bytes include a trailing extension size,
// which must be there although read_wave_format does not use it.
constexpr uint32_t kWaveFormatSize = 18;
constexpr uint32_t kBitmapInfoHeaderSize = 40;

// The stream of an Audio Media type-specific part; NULL on failure.
pmedia_wm_stream *audio_stream(wm_reader &r) {
    uint8_t b[kWaveFormatSize];
    if (!read(r, b, sizeof b)) return nullptr;
    // Allocated after the read, so a cut field leaves nothing to release. If only one of the two
    // allocations succeeds, it is given back here.
    auto *s = new_zeroed<pmedia_wm_stream>();
    auto *f = new_zeroed<pmedia_wm_audio_format>();
    if (!s || !f) {
        pu_alloc_free(s);
        pu_alloc_free(f);
        return nullptr;
    }
    read_wave_format(b, f);
    s->kind = PMEDIA_WM_STREAM_AUDIO;
    s->format = f;
    return s;
}

// Expects the reader at the start of the type-specific part and the limit at its end. Gives a new
// stream whose number the caller still has to set, or NULL when the part is cut, its format is too
// small or memory runs out.
pmedia_wm_stream *video_stream(wm_reader &r) {
    uint32_t width = 0, height = 0, compression = 0;
    uint16_t format_size = 0;
    if (!u32(r, &width) || !u32(r, &height) || !skip(r, 1) || !u16(r, &format_size) ||
        format_size < kBitmapInfoHeaderSize || format_size > left(r))
        return nullptr;
    const uint64_t format_end = r.offset + format_size;
    uint8_t codec_data[4] = {0, 0, 0, 0};
    // 16 + 4 + 20 bytes make up the 40-byte header, with the compression FourCC at its offset 16.
    // What is left before format_end is codec data.
    if (!skip(r, 16) || !u32(r, &compression) || !skip(r, 20)) return nullptr;
    // A format size of 44 or more brings the four bytes. From 40 to 43 the stream is accepted
    // without them, and the profile getter then gives its default.
    const bool has_codec_data = format_end - r.offset >= 4;
    if (has_codec_data && !read(r, codec_data, 4)) return nullptr;
    auto *s = new_zeroed<pmedia_wm_stream>();
    auto *f = new_zeroed<pmedia_wm_video_format>();
    if (!s || !f) {
        pu_alloc_free(s);
        pu_alloc_free(f);
        return nullptr;
    }
    f->encoded_width = width;
    f->encoded_height = height;
    f->compression = compression;
    f->has_codec_data = has_codec_data ? 1 : 0;
    memcpy(f->codec_data, codec_data, 4);
    s->kind = PMEDIA_WM_STREAM_VIDEO;
    s->format = f;
    return s;
}

// A DVR-MS stream: *stream stays NULL for a stream that is not recorded. False on failure.
bool binary_stream(wm_reader &r, pmedia_wm_stream **stream) {
    uint8_t major[16], subtype[16], format[16];
    uint32_t format_size = 0;
    if (!read(r, major, 16) || !read(r, subtype, 16) || !skip(r, 12) || !read(r, format, 16) ||
        !u32(r, &format_size) || format_size > left(r))
        return false;
    // The format data: its head (a WAVEFORMATEX) and its tail (the GUIDs that references
    // stand for), read in order without holding the whole of it.
    constexpr uint32_t kHead = 64, kTail = 48;
    uint8_t head[kHead], tail[kTail];
    // The head must be read first, because the reader cannot go back. The 48 bytes of the tail are
    // room for three GUIDs.
    const uint32_t head_size = format_size < kHead ? format_size : kHead;
    if (!read(r, head, head_size)) return false;
    uint32_t tail_size = 0;
    if (format_size <= kHead) {
        // All of the format data is in head. Its last 48 bytes become the tail, or all of it when
        // it is shorter: 30 bytes give a tail of 30, with room for one GUID.
        tail_size = head_size < kTail ? head_size : kTail;
        memcpy(tail, head + head_size - tail_size, tail_size);
    } else if (format_size - kHead >= kTail) {
        // From 112 bytes on, head and tail do not overlap. With 200 bytes, 64 are in head, 88 are
        // skipped and bytes 152 to 199 form the tail.
        if (!skip(r, format_size - kHead - kTail) || !read(r, tail, kTail)) return false;
        tail_size = kTail;
    } else {
        // Between 65 and 111 bytes the tail begins inside head. With 100 bytes, rest is 36, so 12
        // bytes are copied from the end of head (52 to 63) and 36 are read behind them.
        const uint32_t rest = format_size - kHead;
        const uint32_t from_head = kTail - rest;
        memcpy(tail, head + kHead - from_head, from_head);
        if (!read(r, tail + from_head, rest)) return false;
        tail_size = kTail;
    }
    const uint8_t *tail_end = tail + tail_size;
    // Counting back from the end: the format type, then the subtype, then the major type.
    uint32_t used = 0;
    uint8_t *guids[3] = {format, subtype, major};
    for (uint8_t *g : guids) {
        // A GUID that is no reference stays as read and uses up nothing. When format and major are
        // references and subtype is not, format gets the last 16 bytes and major the 16 before
        // them.
        if (find_guid(reference_guids, PMEDIA_WM_REFERENCE_GUID_COUNT, g) < 0) continue;
        // A reference for which no 16 bytes remain fails the stream, and with it the whole parse.
        if (tail_size - used < 16) return false;
        used += 16;
        memcpy(g, tail_end - used, 16);
    }
    // Looked up only now, after the references have been replaced. An unknown GUID gives -1 and so
    // fits only rows that have -1 in its place.
    const int32_t m = find_guid(media_type_guids, PMEDIA_WM_MEDIA_TYPE_GUID_COUNT, major);
    const int32_t s = find_guid(media_type_guids, PMEDIA_WM_MEDIA_TYPE_GUID_COUNT, subtype);
    const int32_t f = find_guid(media_type_guids, PMEDIA_WM_MEDIA_TYPE_GUID_COUNT, format);
    int32_t handler = PMEDIA_WM_DVR_NOT_RECORDED;
    for (const auto &row : media_type_guids_sets) {
        if ((row[0] == -1 || row[0] == m) && (row[1] == -1 || row[1] == s) &&
            (row[2] == -1 || row[2] == f)) {
            handler = row[3];
            break;
        }
    }
    *stream = nullptr;
    // A stream that is not recorded is no failure: the result is true with *stream at NULL, and
    // the caller goes on with the next object.
    if (handler != PMEDIA_WM_DVR_AUDIO) return true;
    // From 18 bytes on, head holds a complete WAVEFORMATEX at its start, which read_wave_format
    // uses below.
    if (format_size < kWaveFormatSize) return false;
    auto *st = new_zeroed<pmedia_wm_stream>();
    auto *fmt = new_zeroed<pmedia_wm_audio_format>();
    if (!st || !fmt) {
        pu_alloc_free(st);
        pu_alloc_free(fmt);
        return false;
    }
    read_wave_format(head, fmt);
    st->kind = PMEDIA_WM_STREAM_AUDIO;
    st->format = fmt;
    *stream = st;
    return true;
}

// Chooses the reader of the type-specific part by the media type and appends what it returns.
// Other media types and empty parts are passed over, but broken data of a known type fails the
// parse.
object_result stream_properties(walk_state &w) {
    wm_reader &r = w.r;
    uint8_t type[16];
    uint32_t specific_length = 0, correction_length = 0;
    uint16_t flags = 0;
    if (!read(r, type, 16) || !skip(r, 24) || !u32(r, &specific_length) ||
        !u32(r, &correction_length) || !u16(r, &flags) || !skip(r, 4) || specific_length > left(r))
        return kObjectFailed;
    if (specific_length == 0) return kObjectDone;
    const uint64_t specific_end = r.offset + specific_length;
    // Keeps the stream reader inside its own part, away from the error correction data behind it.
    // The limit goes back to the object's end right after the switch, before any of the returns.
    r.limit = specific_end;
    pmedia_wm_stream *stream = nullptr;
    bool ok = true;
    switch (find_guid(asf_object_guids, PMEDIA_WM_ASF_OBJECT_GUID_COUNT, type)) {
        case kAudioMedia:
            ok = (stream = audio_stream(r)) != nullptr;
            break;
        case kVideoMedia:
            ok = (stream = video_stream(r)) != nullptr;
            break;
        case kBinaryMedia:
            ok = binary_stream(r, &stream);
            break;
        default:
            break;
    }
    r.limit = w.end;
    if (!ok) return kObjectFailed;
    if (!stream) return kObjectDone;
    // The low 7 bits are the stream number, so 0x8002 gives stream 2. largest_bitrate matches
    // bitrate entries to streams by this number.
    stream->stream_number = flags & 0x7f;
    if (!append(&w.info->streams, stream)) {
        stream_free(stream);
        return kObjectFailed;
    }
    return kObjectDone;
}

// The codec list is treated as optional: an entry that is cut or does not convert ends it, the
// codecs read so far stay, and the parse goes on. Only a codec record that cannot be allocated or
// appended fails the parse.
object_result codec_list(walk_state &w) {
    wm_reader &r = w.r;
    uint32_t count = 0;
    if (!skip(r, 16) || !u32(r, &count)) return kObjectDone;
    // The second condition ends the loop quietly when the object holds fewer entries than it
    // announces.
    for (uint32_t i = 0; i < count && left(r) > 0; ++i) {
        uint16_t type = 0, length = 0;
        if (!u16(r, &type) || !u16(r, &length)) return kObjectDone;
        char *name = nullptr, *description = nullptr;
        // The lengths of name and description count 16-bit units and are doubled to bytes, so a
        // length of 9 stands for 18 bytes. The third length, for the codec's own data, is already
        // in bytes.
        if (read_text(r, uint64_t{length} * 2, &name) != kTextOk) return kObjectDone;
        if (!u16(r, &length) || read_text(r, uint64_t{length} * 2, &description) != kTextOk ||
            !u16(r, &length) || !skip(r, length)) {
            pu_alloc_free(name);
            pu_alloc_free(description);
            return kObjectDone;
        }
        auto *c = new_zeroed<pmedia_wm_codec>();
        if (!c) {
            pu_alloc_free(name);
            pu_alloc_free(description);
            return kObjectFailed;
        }
        c->type = type;
        c->name = name;
        c->description = description;
        if (!append(&w.info->codecs, c)) {
            codec_free(c);
            return kObjectFailed;
        }
    }
    return kObjectDone;
}

// Appends an attribute; name and value become the attribute's. False when memory runs out.
bool add_attribute(pmedia_wm_info *info, char *name, uint16_t type, uint16_t length, void *value) {
    auto *a = new_zeroed<pmedia_wm_attribute>();
    if (!a) {
        pu_alloc_free(name);
        pu_alloc_free(value);
        return false;
    }
    a->name = name;
    a->type = type;
    // The length in the file, not the size of the converted value: a 10-byte UTF-16 text can
    // become a shorter string.
    a->length = length;
    a->value = value;
    // From here on name and value are part of the attribute, so attribute_free releases them too,
    // and the caller must not touch them after a false.
    if (!append(&info->attributes, a)) {
        attribute_free(a);
        return false;
    }
    return true;
}

char *copy_text(const char *text) {
    const size_t n = strlen(text) + 1;
    char *c = static_cast<char *>(pu_alloc(n));
    if (c) memcpy(c, text, n);
    return c;
}

// The five lengths come first, then the texts in the same order, each becoming a string attribute
// under a fixed name. A text that cannot be read or converted ends the object, but what was added
// before it stays and the parse goes on.
object_result content_description(walk_state &w) {
    wm_reader &r = w.r;
    static const char *const kNames[5] = {"Title", "Author", "Copyright", "Description", "Rating"};
    uint16_t lengths[5];
    for (uint16_t &l : lengths)
        if (!u16(r, &l)) return kObjectDone;
    for (int i = 0; i < 5; ++i) {
        // An absent text has length 0 and gets no attribute at all, so a lookup of its name fails
        // instead of finding an empty string.
        if (lengths[i] == 0) continue;
        char *value = nullptr;
        if (read_text(r, lengths[i], &value) != kTextOk) return kObjectDone;
        // A heap copy is needed because attribute_free frees the name, whether it came from the
        // file or from this table.
        char *name = copy_text(kNames[i]);
        if (!name) {
            pu_alloc_free(value);
            return kObjectFailed;
        }
        if (!add_attribute(w.info, name, PMEDIA_WM_ATTRIBUTE_STRING, lengths[i], value))
            return kObjectFailed;
    }
    return kObjectDone;
}

// A value converted by its type; *value NULL for an empty one. False when memory runs out.
bool read_value(wm_reader &r, uint16_t type, uint16_t length, void **value, bool *read_ok) {
    *value = nullptr;
    *read_ok = false;
    // Two kinds of failure stay apart: a false return is a lack of memory and fails the parse,
    // while true with *read_ok false is a cut field, which only ends the caller's object.
    uint8_t *bytes = static_cast<uint8_t *>(pu_alloc(size_t{length} + 1));
    if (!bytes) return false;
    if (!read(r, bytes, length)) {
        pu_alloc_free(bytes);
        return true;
    }
    *read_ok = true;
    if (length == 0) {
        pu_alloc_free(bytes);
        return true;
    }
    bool ok = true;
    auto number = [&](size_t size) {
        // A field shorter than its type leaves the value NULL. The attribute is still kept, and
        // its getter returns false; a DWORD stored in 2 bytes is such a case.
        if (length < size) return;
        // A WORD also gets 4 zeroed bytes, of which its getter reads the 16-bit value at the
        // start.
        void *v = pu_alloc_zero(size < 4 ? 4 : size);
        if (!v) {
            ok = false;
            return;
        }
        if (size == 8) {
            pu_uint64_unpack(bytes, static_cast<uint64_t *>(v));
        } else if (size == 4) {
            pu_uint32_unpack(bytes, static_cast<uint32_t *>(v));
        } else {
            pu_uint16_unpack(bytes, static_cast<uint16_t *>(v));
        }
        *value = v;
    };
    switch (type) {
        // A BOOL is stored in 4 bytes in this object, so it shares its form with a DWORD, and one
        // getter serves both.
        case PMEDIA_WM_ATTRIBUTE_BOOL:
        case PMEDIA_WM_ATTRIBUTE_DWORD:
            number(4);
            break;
        case PMEDIA_WM_ATTRIBUTE_QWORD:
            number(8);
            break;
        case PMEDIA_WM_ATTRIBUTE_WORD:
            number(2);
            break;
        default:
            // Text; a value of which nothing converts is kept as an empty one.
            *value = ucs2_to_utf8(bytes, length);
            break;
    }
    pu_alloc_free(bytes);
    return ok;
}

// An entry is a name length, the name, a type, a value length and the value, with both lengths in
// bytes. Reading ends quietly at the first entry that is cut or whose name does not convert, and
// the attributes before it stay.
object_result extended_content_description(walk_state &w) {
    wm_reader &r = w.r;
    uint16_t count = 0;
    if (!u16(r, &count)) return kObjectDone;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_length = 0, type = 0, length = 0;
        char *name = nullptr;
        if (!u16(r, &name_length) || read_text(r, name_length, &name) != kTextOk)
            return kObjectDone;
        if (!u16(r, &type) || !u16(r, &length)) {
            pu_alloc_free(name);
            return kObjectDone;
        }
        // A value above the limit is dropped with its name, and the list goes on behind it. A
        // large picture is not lost by this, as find_picture reads the file on its own.
        if (length > PMEDIA_WM_MAX_ATTRIBUTE_VALUE) {
            pu_alloc_free(name);
            if (!skip(r, length)) return kObjectDone;
            continue;
        }
        void *value = nullptr;
        bool read_ok = false;
        if (!read_value(r, type, length, &value, &read_ok)) {
            pu_alloc_free(name);
            return kObjectFailed;
        }
        if (!read_ok) {
            pu_alloc_free(name);
            return kObjectDone;
        }
        // add_attribute takes over name and value even when it fails, so there is nothing to free
        // here.
        if (!add_attribute(w.info, name, type, length, value)) return kObjectFailed;
    }
    return kObjectDone;
}

// Serves both bitrate lists. Entries with the same stream number are all kept; the functions that
// read the lists decide which of them count.
bool add_bitrate(pu_ptr_array *list, uint16_t stream_number, uint32_t bitrate) {
    auto *b = new_zeroed<pmedia_wm_bitrate>();
    if (!b) return false;
    b->stream_number = stream_number;
    b->bitrate = bitrate;
    if (!append(list, b)) {
        pu_alloc_free(b);
        return false;
    }
    return true;
}

// Stricter than the text objects: a list that ends before its announced count fails the whole
// parse. An entry is 6 bytes, and the low 7 bits of its flags are the stream number, as in
// stream_properties.
object_result stream_bitrate_properties(walk_state &w) {
    wm_reader &r = w.r;
    uint16_t count = 0;
    if (!u16(r, &count)) return kObjectFailed;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t flags = 0;
        uint32_t bitrate = 0;
        if (!u16(r, &flags) || !u32(r, &bitrate) ||
            !add_bitrate(&w.info->stream_bitrates, flags & 0x7f, bitrate))
            return kObjectFailed;
    }
    return kObjectDone;
}

// Records the 32-bit bitrate found 28 bytes into the object's data for the stream. The names and
// payload extension entries behind the fixed fields have variable lengths and must be stepped over
// exactly, because an embedded object can only begin after them.
object_result extended_stream_properties(walk_state &w) {
    wm_reader &r = w.r;
    uint32_t bitrate = 0;
    uint16_t number = 0, names = 0, systems = 0;
    if (!skip(r, 28) || !u32(r, &bitrate) || !skip(r, 16) || !u16(r, &number) || !skip(r, 10) ||
        !u16(r, &names) || !u16(r, &systems))
        return kObjectFailed;
    for (uint32_t i = 0; i < names; ++i) {
        uint16_t length = 0;
        if (!skip(r, 2) || !u16(r, &length) || !skip(r, length)) return kObjectFailed;
    }
    for (uint32_t i = 0; i < systems; ++i) {
        uint32_t length = 0;
        // The 18 bytes are a GUID and a 16-bit size; length covers the data that belongs to the
        // extension.
        if (!skip(r, 18) || !u32(r, &length) || !skip(r, length)) return kObjectFailed;
    }
    // Appended after the lists have been stepped over, so an object with a cut list leaves no
    // bitrate behind.
    if (!add_bitrate(&w.info->extended_bitrates, number, bitrate)) return kObjectFailed;
    // An embedded Stream Properties Object follows as the next object.
    return left(r) >= kObjectHeader ? kObjectEntered : kObjectDone;
}

// 17 characters and a terminator take 36 bytes in the file, the name length that metadata_library
// asks for.
const char kCollectionIdName[] = "WM/WMCollectionID";

// Undoes the byte order that guid() produces: the bytes 30 26 B2 75 print as 75b22630. The result
// has 36 characters in lower case and a terminator; b must hold 16 bytes.
void collection_id_text(const uint8_t *b, char *out) {
    snprintf(out, PMEDIA_WM_COLLECTION_ID_SIZE,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
             b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
}

// Searches the records for the collection id and steps over the others. Unlike in the two
// description objects, a cut record fails the parse.
object_result metadata_library(walk_state &w) {
    wm_reader &r = w.r;
    // The object's full size, with the 24 header bytes that walk has already consumed. Header and
    // record count take 26 bytes, so a size of 25 or less cannot hold the count.
    const uint64_t size = w.end - (r.offset - kObjectHeader);
    uint16_t count = 0;
    if (size <= 25 || !u16(r, &count)) return kObjectFailed;
    if (count > 0 && size <= 29) return kObjectFailed;
    constexpr uint16_t kGuidType = 6;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_length = 0, type = 0;
        uint32_t length = 0;
        if (!skip(r, 4) || !u16(r, &name_length) || !u16(r, &type) || !u32(r, &length))
            return kObjectFailed;
        // Type and lengths are compared first, so only a record that can be the collection id has
        // its name converted.
        if (type == kGuidType && name_length == 36 && length == 16) {
            char *name = nullptr;
            const text_result t = read_text(r, name_length, &name);
            if (t == kTextReadFailed) return kObjectFailed;
            // name is NULL when the text did not convert. Such a record is no match, but its 16
            // data bytes are still read so that the next record starts in the right place.
            const bool is_id = name && strcmp(name, kCollectionIdName) == 0;
            pu_alloc_free(name);
            uint8_t data[16];
            if (!read(r, data, 16)) return kObjectFailed;
            if (is_id) {
                collection_id_text(data, w.info->collection_id);
                // The first match is final; walk moves on to the object's end by itself, so the
                // remaining records need not be skipped here.
                return kObjectDone;
            }
            continue;
        }
        if (!skip(r, name_length) || !skip(r, length)) return kObjectFailed;
    }
    return kObjectDone;
}

// The header walk; false on a hard failure or when the walk ends before the Data Object.
bool walk(wm_reader &r, pmedia_wm_info *info) {
    // Containers need no stack: one is entered by going on at its first child, and whatever
    // follows its last child is simply the next object. A round that goes on has consumed at least
    // the 24 header bytes, so the loop comes to an end.
    bool data_reached = false;
    for (;;) {
        // The last round left the limit at its object's end, and the next header lies behind that,
        // so the limit is opened to the whole file again.
        r.limit = r.size;
        const uint64_t start = r.offset;
        uint8_t g[16];
        uint64_t size = 0;
        if (!read(r, g, 16) || !u64(r, &size)) break;
        const int32_t index = find_guid(asf_object_guids, PMEDIA_WM_ASF_OBJECT_GUID_COUNT, g);
        // Set before the size is checked. A Data Object with size 0, or with one that reaches past
        // the end of the file, ends the walk, but the header before it has been read and the parse
        // still succeeds.
        if (index == kData) data_reached = true;
        // Compared with what is left in the file instead of being added to start, so a huge size
        // cannot wrap. This check also makes start + size below a position inside the file.
        if (size < kObjectHeader || size > r.size - start) break;
        walk_state w{r, info, start + size};
        r.limit = w.end;
        object_result result = kObjectDone;
        switch (index) {
            case kHeader:
                // The Header has 6 bytes of its own before its children, the Header Extension 22.
                // A container too short for them is passed over like an unknown object.
                result = skip(r, 6) ? kObjectEntered : kObjectDone;
                break;
            case kHeaderExtension:
                result = skip(r, 22) ? kObjectEntered : kObjectDone;
                break;
            case kSimpleIndex:
                // An index lies behind the Data Object, which is why the walk does not stop at the
                // data but moves past it.
                info->has_simple_index = 1;
                break;
            case kContentEncryption:
            case kExtendedContentEncryption:
            case kAdvancedContentEncryption:
                // The presence of any of the three objects is enough; their contents are not read.
                info->is_protected = 1;
                break;
            case kFileProperties:
                result = file_properties(w);
                break;
            case kStreamProperties:
                result = stream_properties(w);
                break;
            case kCodecList:
                result = codec_list(w);
                break;
            case kContentDescription:
                result = content_description(w);
                break;
            case kExtendedContentDescription:
                result = extended_content_description(w);
                break;
            case kStreamBitrateProperties:
                result = stream_bitrate_properties(w);
                break;
            case kExtendedStreamProperties:
                result = extended_stream_properties(w);
                break;
            case kMetadataLibrary:
                result = metadata_library(w);
                break;
            default:
                break;
        }
        if (result == kObjectFailed) return false;
        // Only a finished object is left by moving to its end. Doing so for an entered one would
        // jump over its children. Readers may stop anywhere inside their object, as this move
        // makes up the difference.
        if (result == kObjectDone && !move_to(r, w.end)) break;
    }
    return data_reached;
}

// ---- the picture pass

const uint8_t kPictureName[22] = {'W', 0,   'M', 0,   '/', 0,   'P', 0,   'i', 0, 'c',
                                  0,   't', 0,   'u', 0,   'r', 0,   'e', 0,   0, 0};

// The MIME type at the head of the text between the data length and the picture data.
bool mime_is(const uint8_t *text, uint32_t length, const char *mime) {
    // text is UTF-16LE and mime plain ASCII, so a 0 byte must follow each character. "image/png"
    // needs 18 bytes and then a NUL unit or the end of the text, so a longer type that begins the
    // same way does not match. The comparison is case-sensitive.
    const size_t n = strlen(mime);
    if (length < 2 * n) return false;
    for (size_t i = 0; i < n; ++i)
        if (text[2 * i] != static_cast<uint8_t>(mime[i]) || text[2 * i + 1] != 0) return false;
    return length < 2 * n + 2 || (text[2 * n] == 0 && text[2 * n + 1] == 0);
}

// Fills picture from its encoded bytes; data becomes the picture's on success.
bool picture_from(pmedia_picture *picture, const uint8_t *mime, uint32_t mime_length, uint8_t *data,
                  uint32_t size) {
    // The stated MIME type chooses the parser, and picture is changed only after that parser has
    // accepted the bytes. On false, data still belongs to the caller.
    uint32_t type = 0, width = 0, height = 0, depth = 0;
    if (mime_is(mime, mime_length, "image/jpeg")) {
        pmedia_source *source = pmedia_memory_source_create();
        if (!source) return false;
        pmedia_jpeg_info info;
        pmedia_jpeg_info_init(&info);
        // The JPEG branch fills a picture of its own first, so that a failure halfway leaves the
        // caller's picture as it was.
        pmedia_picture result;
        pmedia_picture_init(&result);
        bool ok = pmedia_memory_source_set_buffer(source, data, size) &&
                  pmedia_jpeg_info_parse(&info, source, false) &&
                  pmedia_jpeg_info_to_picture(&info, nullptr, 0, &result);
        pmedia_jpeg_info_free(&info);
        source->free(source);
        if (!ok) return false;
        pu_alloc_free(picture->data);
        // The assignment overwrites the whole record. heap_owned says how picture itself was
        // allocated, not how result was, so it is saved and put back; data and size are then set
        // to the encoded bytes from the file.
        const uint8_t heap_owned = picture->heap_owned;
        *picture = result;
        picture->heap_owned = heap_owned;
        picture->data = data;
        picture->size = size;
        return true;
    }
    if (mime_is(mime, mime_length, "image/png")) {
        pmedia_png_info info;
        pmedia_png_info_init(&info);
        const bool ok = pmedia_png_info_parse_memory(&info, data, size);
        type = PMEDIA_IMAGE_TYPE_PNG;
        // The sizes are copied out before the info is released, and they are used only when the
        // parse succeeded. The BMP and GIF branches work the same way.
        width = info.width;
        height = info.height;
        depth = info.depth;
        pmedia_png_info_free(&info);
        if (!ok) return false;
    } else if (mime_is(mime, mime_length, "image/bmp")) {
        pmedia_bmp_info info;
        pmedia_bmp_info_init(&info);
        const bool ok = pmedia_bmp_info_parse_memory(&info, data, size);
        type = PMEDIA_IMAGE_TYPE_BMP;
        width = info.width;
        height = info.height;
        depth = info.bit_count;
        pmedia_bmp_info_free(&info);
        if (!ok) return false;
    } else if (mime_is(mime, mime_length, "image/gif")) {
        pmedia_gif_info info;
        pmedia_gif_info_init(&info);
        const bool ok = pmedia_gif_info_parse_memory(&info, data, size);
        type = PMEDIA_IMAGE_TYPE_GIF;
        width = info.width;
        height = info.height;
        depth = info.color_resolution;
        pmedia_gif_info_free(&info);
        if (!ok) return false;
    } else {
        return false;
    }
    pu_alloc_free(picture->data);
    picture->image_type = type;
    // These three types have no profile, and one left from an earlier content of picture must not
    // remain.
    picture->dlna_profile = nullptr;
    picture->width = width;
    picture->height = height;
    picture->depth = depth;
    picture->data = data;
    picture->size = size;
    return true;
}

// A picture value of length bytes at the reader's position: found, or the search ends.
bool read_picture_value(wm_reader &r, uint64_t length, pmedia_picture *picture) {
    uint32_t size = 0;
    // One byte for the picture type, 4 for the data size and 4 for the terminators of an empty
    // MIME type and an empty description make 9. The sum is 64-bit, so a size near the 32-bit
    // maximum cannot wrap and pass the test.
    if (!skip(r, 1) || !u32(r, &size) || length < uint64_t{size} + 9) return false;
    if (size > PMEDIA_WM_MAX_PICTURE_SIZE) return false;
    // The MIME type and the description lie between the data length and the picture data.
    const uint64_t text_length = length - 5 - size;
    // After the check above text_length is at least 4. With a length of 1000 and a size of 900 it
    // is 1000 - 5 - 900 = 95. The cap bounds the allocation for a text of which only the MIME type
    // is used.
    constexpr uint64_t kMaxText = 64 * 1024;
    if (text_length > kMaxText) return false;
    uint8_t *text = static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(text_length) + 1));
    uint8_t *data = static_cast<uint8_t *>(pu_alloc(size_t{size} + 1));
    bool ok = text && data && read(r, text, text_length) && read(r, data, size) &&
              picture_from(picture, text, static_cast<uint32_t>(text_length), data, size);
    pu_alloc_free(text);
    // On success data belongs to picture and must stay; on failure picture_from has not taken it,
    // or it was never filled.
    if (!ok) pu_alloc_free(data);
    return ok;
}

// kPictureNone lets find_picture go on with the next object, and the other two end the search.
// kPictureStop stands for a picture value that was met but could not be used.
enum picture_result { kPictureNone, kPictureFound, kPictureStop };

// Goes through the same list as extended_content_description, but compares names as raw bytes and
// converts nothing, so an entry with an unconvertible name does not end the search.
picture_result picture_in_descriptions(wm_reader &r, pmedia_picture *picture) {
    uint16_t count = 0;
    if (!u16(r, &count)) return kPictureNone;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_length = 0, type = 0, length = 0;
        bool named = false;
        if (!u16(r, &name_length)) return kPictureNone;
        // Only a name of exactly 22 bytes, terminator included, is worth reading. The same name
        // stored without its terminator has 20 bytes and is skipped.
        if (name_length == sizeof kPictureName) {
            uint8_t name[sizeof kPictureName];
            if (!read(r, name, sizeof name)) return kPictureNone;
            named = memcmp(name, kPictureName, sizeof name) == 0;
        } else if (!skip(r, name_length)) {
            return kPictureNone;
        }
        if (!u16(r, &type) || !u16(r, &length)) return kPictureNone;
        if (named && type == PMEDIA_WM_ATTRIBUTE_BYTES) {
            const uint64_t end = r.offset + length;
            if (end > r.limit) return kPictureStop;
            const uint64_t object_end = r.limit;
            // Narrowed to this value, so that the lengths inside it cannot reach into the next
            // entry, and put back before the return.
            r.limit = end;
            const bool found = read_picture_value(r, length, picture);
            r.limit = object_end;
            // The first picture value decides: if it cannot be used, no later one is tried.
            return found ? kPictureFound : kPictureStop;
        }
        if (!skip(r, length)) return kPictureNone;
    }
    return kPictureNone;
}

// The same search in the layout of the Metadata Library: 4 extra bytes start a record, the name
// comes after the fixed fields, and the value length has 32 bits, so a picture may exceed the
// 65535 bytes possible in the other list.
picture_result picture_in_library(wm_reader &r, pmedia_picture *picture) {
    uint16_t count = 0;
    if (!u16(r, &count)) return kPictureNone;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_length = 0, type = 0;
        uint32_t length = 0;
        if (!skip(r, 4) || !u16(r, &name_length) || !u16(r, &type) || !u32(r, &length))
            return kPictureNone;
        if (name_length == sizeof kPictureName && type == PMEDIA_WM_ATTRIBUTE_BYTES) {
            uint8_t name[sizeof kPictureName];
            if (!read(r, name, sizeof name)) return kPictureNone;
            if (memcmp(name, kPictureName, sizeof name) == 0) {
                // Checked before the addition below, so the new limit never lies beyond the
                // object.
                if (length > left(r)) return kPictureStop;
                const uint64_t object_end = r.limit;
                r.limit = r.offset + length;
                const bool found = read_picture_value(r, length, picture);
                r.limit = object_end;
                return found ? kPictureFound : kPictureStop;
            }
        } else if (!skip(r, name_length)) {
            return kPictureNone;
        }
        // Also reached after a name of 22 bytes that was read and turned out to be another one;
        // its value is skipped like the rest.
        if (!skip(r, length)) return kPictureNone;
    }
    return kPictureNone;
}

bool find_picture(const char *path, pmedia_picture *picture) {
    // This pass has its own descriptor and buffer and depends on no earlier parse, so it can serve
    // the extractor alone. It follows the object chain in the same way as walk.
    uint8_t buffer[PMEDIA_WM_READ_BUFFER_SIZE];
    wm_reader r;
    if (!open_reader(r, path, buffer, sizeof buffer)) return false;
    bool found = false;
    for (;;) {
        r.limit = r.size;
        const uint64_t start = r.offset;
        uint8_t g[16];
        uint64_t size = 0;
        if (!read(r, g, 16) || !u64(r, &size) || size < kObjectHeader || size > r.size - start)
            break;
        const uint64_t end = start + size;
        r.limit = end;
        const int32_t index = find_guid(asf_object_guids, PMEDIA_WM_ASF_OBJECT_GUID_COUNT, g);
        // The Data Object and the index objects lie behind the header, while the descriptions lie
        // within it, so nothing is left to search from here on.
        if (index >= kData && index <= kLastIndexObject) break;
        picture_result result = kPictureNone;
        // When the skip fails, the container is too short for its own fields. It then runs on to
        // move_to and is passed over as a whole.
        if (index == kHeader && skip(r, 6)) continue;
        if (index == kHeaderExtension && skip(r, 22)) continue;
        if (index == kExtendedContentDescription && size > 25)
            result = picture_in_descriptions(r, picture);
        else if (index == kMetadataLibrary && size > 25)
            result = picture_in_library(r, picture);
        if (result == kPictureFound) found = true;
        // A picture that was found, one that cannot be used and a failed move all end the loop;
        // only kPictureNone goes on to the next object.
        if (result != kPictureNone || !move_to(r, end)) break;
    }
    close_reader(r);
    return found;
}

template <typename T>
void free_list(pu_ptr_array *list, void (*element_free)(T *)) {
    // i runs one above the position, so the unsigned counter can stop at 0. The elements go before
    // the array, since the array holds only the pointers to them.
    for (uint32_t i = pu_array_count(list); i > 0; --i)
        element_free(static_cast<T *>(pu_ptr_array_get_pos(list, i - 1)));
    pu_array_free(list);
}

// Bitrate entries own nothing further; this gives free_list the typed function that it takes.
void plain_free(pmedia_wm_bitrate *b) {
    pu_alloc_free(b);
}

template <typename T>
T *element(const pu_ptr_array *list, uint32_t i) {
    return static_cast<T *>(pu_ptr_array_get_pos(list, i));
}

// Searched from the end, so with several video streams the last one decides the FourCC, the
// resolution and the profile.
const pmedia_wm_stream *last_video(const pmedia_wm_info *info) {
    for (uint32_t i = pu_array_count(&info->streams); i > 0; --i) {
        const auto *s = element<pmedia_wm_stream>(&info->streams, i - 1);
        if (s->kind == PMEDIA_WM_STREAM_VIDEO) return s;
    }
    return nullptr;
}

// With several audio streams the first one decides. The kind is tested before the cast, because it
// alone tells which record format points to.
const pmedia_wm_audio_format *first_audio(const pmedia_wm_info *info) {
    for (uint32_t i = 0; i < pu_array_count(&info->streams); ++i) {
        const auto *s = element<pmedia_wm_stream>(&info->streams, i);
        if (s->kind == PMEDIA_WM_STREAM_AUDIO)
            return static_cast<const pmedia_wm_audio_format *>(s->format);
    }
    return nullptr;
}

// The largest extended bitrate among the streams of kind (each stream's first entry).
uint32_t largest_bitrate(const pmedia_wm_info *info, uint32_t kind) {
    // A stream counts with its first matching entry only. Video streams 1 and 3 with the entries
    // 1: 500000, 3: 700000 and 3: 900000 give 700000. The result is 0 when no stream of the kind
    // has an entry.
    uint32_t best = 0;
    for (uint32_t i = 0; i < pu_array_count(&info->streams); ++i) {
        const auto *s = element<pmedia_wm_stream>(&info->streams, i);
        if (s->kind != kind) continue;
        for (uint32_t j = 0; j < pu_array_count(&info->extended_bitrates); ++j) {
            const auto *b = element<pmedia_wm_bitrate>(&info->extended_bitrates, j);
            if (b->stream_number != s->stream_number) continue;
            if (b->bitrate > best) best = b->bitrate;
            break;
        }
    }
    return best;
}

const pmedia_wm_attribute *last_attribute(const pmedia_wm_info *info, const char *name) {
    if (!name) return nullptr;
    // Searched from the end, so of several attributes with one name the last one added counts: a
    // Title from an extended description that comes later in the file wins over the plain one.
    // Names must match exactly, including case.
    for (uint32_t i = pu_array_count(&info->attributes); i > 0; --i) {
        const auto *a = element<pmedia_wm_attribute>(&info->attributes, i - 1);
        if (strcmp(a->name, name) == 0) return a;
    }
    return nullptr;
}

}  // namespace

// Must run before the first parse or free of a record that did not come from
// pmedia_wm_info_create. It releases nothing, so a record that already holds data has to be freed
// first.
void pmedia_wm_info_init(pmedia_wm_info *info) {
    memset(info, 0, sizeof *info);
    pu_ptr_array_init(&info->attributes);
    pu_ptr_array_init(&info->extended_bitrates);
    pu_ptr_array_init(&info->stream_bitrates);
    pu_ptr_array_init(&info->streams);
    pu_ptr_array_init(&info->codecs);
}

pmedia_wm_info *pmedia_wm_info_create(void) {
    auto *info = static_cast<pmedia_wm_info *>(pu_alloc(sizeof(pmedia_wm_info)));
    if (!info) return nullptr;
    pmedia_wm_info_init(info);
    // Set after the init, which clears the flag with the rest of the record.
    info->heap_owned = 1;
    return info;
}

// Also the way to clean up after a failed parse, which can leave the lists partly filled. The
// memory of a record on the stack stays with its owner, as heap_owned is 0 there.
void pmedia_wm_info_free(pmedia_wm_info *info) {
    if (!info) return;
    free_list(&info->attributes, attribute_free);
    free_list(&info->extended_bitrates, plain_free);
    free_list(&info->stream_bitrates, plain_free);
    free_list(&info->streams, stream_free);
    free_list(&info->codecs, codec_free);
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_wm_info_parse_file(pmedia_wm_info *info, const char *path) {
    uint8_t buffer[PMEDIA_WM_READ_BUFFER_SIZE];
    return pmedia_wm_info_parse_path(info, path, buffer, sizeof buffer);
}

// Runs the header walk and then the picture pass. When the walk fails, what it had read stays in
// info, and the caller still has to free it. The lists are added to and not emptied first, so a
// record should be parsed into only once.
pu_bool pmedia_wm_info_parse_path(pmedia_wm_info *info, const char *path, uint8_t *buffer,
                                  uint32_t buffer_size) {
    if (!info) return false;
    wm_reader r;
    if (!open_reader(r, path, buffer, buffer_size)) return false;
    const bool ok = walk(r, info);
    close_reader(r);
    if (!ok) return false;
    // The picture is optional: a file without one, or a lack of memory for its record, does not
    // change the result.
    pmedia_picture *picture = pmedia_picture_create();
    if (picture && pmedia_wm_find_picture_in_file(picture, path)) {
        pmedia_picture_free(info->picture);
        info->picture = picture;
    } else {
        pmedia_picture_free(picture);
    }
    return true;
}

pu_bool pmedia_wm_info_parse_source(pmedia_wm_info *info, pmedia_source *source) {
    // The parser opens the file by name, so only a source that can give a path is of use here.
    const char *path = pmedia_container_file_path(source);
    if (!path) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    return pmedia_wm_info_parse_file(info, path);
}

pu_bool pmedia_wm_find_picture_in_file(pmedia_picture *picture, const char *path) {
    return picture && find_picture(path, picture);
}

// The return value is the answer itself. The stream getters below differ: they return true even
// without a matching stream and then give a default.
pu_bool pmedia_wm_info_has_video(const pmedia_wm_info *info, pu_bool *value) {
    *value = last_video(info) != nullptr;
    return *value;
}

pu_bool pmedia_wm_info_get_video_fourcc(const pmedia_wm_info *info, uint32_t *value) {
    const pmedia_wm_stream *s = last_video(info);
    *value = s ? static_cast<const pmedia_wm_video_format *>(s->format)->compression : 0;
    return true;
}

pu_bool pmedia_wm_info_get_video_resolution(const pmedia_wm_info *info, uint32_t *width,
                                            uint32_t *height) {
    const pmedia_wm_stream *s = last_video(info);
    const auto *f = s ? static_cast<const pmedia_wm_video_format *>(s->format) : nullptr;
    *width = f ? f->encoded_width : 0;
    *height = f ? f->encoded_height : 0;
    return true;
}

// The profile is the top two bits of the first codec data byte: 0x4F gives 1 and 0xC5 gives 3.
// Without a video stream or codec data the answer is 3 as well, so a 3 alone does not show that
// the file stated it.
pu_bool pmedia_wm_info_get_video_profile(const pmedia_wm_info *info, uint32_t *value) {
    const pmedia_wm_stream *s = last_video(info);
    const auto *f = s ? static_cast<const pmedia_wm_video_format *>(s->format) : nullptr;
    *value = f && f->has_codec_data ? f->codec_data[0] >> 6 : 3;
    return true;
}

pu_bool pmedia_wm_info_get_audio_format_tag(const pmedia_wm_info *info, uint32_t *value) {
    const pmedia_wm_audio_format *f = first_audio(info);
    *value = f ? f->format_tag : 0;
    return true;
}

pu_bool pmedia_wm_info_get_audio_sample_rate(const pmedia_wm_info *info, uint32_t *value) {
    const pmedia_wm_audio_format *f = first_audio(info);
    *value = f ? f->samples_per_second : 0;
    return true;
}

pu_bool pmedia_wm_info_get_audio_channels(const pmedia_wm_info *info, uint32_t *value) {
    const pmedia_wm_audio_format *f = first_audio(info);
    *value = f ? f->channels : 0;
    return true;
}

pu_bool pmedia_wm_info_get_video_bitrate(const pmedia_wm_info *info, uint32_t *value) {
    *value = largest_bitrate(info, PMEDIA_WM_STREAM_VIDEO);
    return true;
}

pu_bool pmedia_wm_info_get_audio_bitrate(const pmedia_wm_info *info, uint32_t *value) {
    *value = largest_bitrate(info, PMEDIA_WM_STREAM_AUDIO);
    // Without an extended bitrate the average byte rate of the first audio stream is used: 16000
    // bytes per second give 128000. The product is 64-bit and capped, because 536870912 bytes per
    // second or more would not fit in 32 bits.
    if (*value == 0) {
        const pmedia_wm_audio_format *f = first_audio(info);
        const uint64_t bits = f ? uint64_t{f->average_bytes_per_second} * 8 : 0;
        *value = bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
    }
    return true;
}

// Adds up the entries of the Stream Bitrate Properties, not the extended ones. The 64-bit sum
// holds the full total, and entries that repeat a stream number are all counted.
pu_bool pmedia_wm_info_get_stream_bitrate_total(const pmedia_wm_info *info, uint64_t *value) {
    *value = 0;
    for (uint32_t i = 0; i < pu_array_count(&info->stream_bitrates); ++i)
        *value += element<pmedia_wm_bitrate>(&info->stream_bitrates, i)->bitrate;
    return true;
}

pu_bool pmedia_wm_info_get_max_bitrate(const pmedia_wm_info *info, uint32_t *value) {
    *value = info->max_bitrate;
    return true;
}

// In units of 100 nanoseconds. A 0 also stands for a broadcast file and for a play time that does
// not exceed the preroll.
pu_bool pmedia_wm_info_get_duration(const pmedia_wm_info *info, uint64_t *value) {
    *value = info->duration;
    return true;
}

// value must have room for PMEDIA_WM_COLLECTION_ID_SIZE bytes, because the whole field is copied
// even without an id. It is then the empty text that pmedia_wm_info_init left there, and the
// result is false.
pu_bool pmedia_wm_info_get_collection_id(const pmedia_wm_info *info, char *value) {
    memcpy(value, info->collection_id, PMEDIA_WM_COLLECTION_ID_SIZE);
    return info->collection_id[0] != '\0';
}

// *value points into the record and is valid only as long as the record. Only the last attribute
// of the name is looked at, so a wrong type there gives false even if an earlier one would fit.
pu_bool pmedia_wm_info_get_attribute_string(const pmedia_wm_info *info, const char *name,
                                            const char **value) {
    const pmedia_wm_attribute *a = last_attribute(info, name);
    if (!a || a->type != PMEDIA_WM_ATTRIBUTE_STRING || !a->value) return false;
    *value = static_cast<const char *>(a->value);
    return true;
}

// A BOOL comes back as the 32-bit number that the file stores, not reduced to 0 or 1. The value is
// missing, and the answer false, when the field in the file was shorter than 4 bytes.
pu_bool pmedia_wm_info_get_attribute_dword(const pmedia_wm_info *info, const char *name,
                                           uint32_t *value) {
    const pmedia_wm_attribute *a = last_attribute(info, name);
    if (!a || !a->value ||
        (a->type != PMEDIA_WM_ATTRIBUTE_BOOL && a->type != PMEDIA_WM_ATTRIBUTE_DWORD))
        return false;
    *value = *static_cast<const uint32_t *>(a->value);
    return true;
}

pu_bool pmedia_wm_info_get_attribute_word(const pmedia_wm_info *info, const char *name,
                                          uint16_t *value) {
    const pmedia_wm_attribute *a = last_attribute(info, name);
    if (!a || !a->value || a->type != PMEDIA_WM_ATTRIBUTE_WORD) return false;
    *value = *static_cast<const uint16_t *>(a->value);
    return true;
}

// Types are not converted into each other: a DWORD is refused here even though it would fit. On
// false *value keeps what the caller had in it.
pu_bool pmedia_wm_info_get_attribute_qword(const pmedia_wm_info *info, const char *name,
                                           uint64_t *value) {
    const pmedia_wm_attribute *a = last_attribute(info, name);
    if (!a || !a->value || a->type != PMEDIA_WM_ATTRIBUTE_QWORD) return false;
    *value = *static_cast<const uint64_t *>(a->value);
    return true;
}
