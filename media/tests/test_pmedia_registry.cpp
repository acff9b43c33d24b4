// Parser factories and the media registries with fake factories: first match in list order
// (a failing create does not fall through), pmedia_parse_file's choice of parser and its
// MIME fallback, the default file parser on folders and files, res elements matched by
// profile then MIME type, thumbnails, extractors and the extract source, and the built-in
// audio-codec placeholders.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "media/pmedia_extract_source.h"
#include "media/pmedia_param.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

// ---- fake parser factories

struct fake_parser_factory {
    // Must stay the first member: the callbacks receive a pointer to base and cast it back to
    // fake_parser_factory, which needs both to start at the same address.
    pmedia_parser_factory base;
    std::string mime;
    std::string extension;
    // Lets a factory claim support for a type and then return null from create.
    bool create_fails;
    std::string name;  // title the parser gives
    // Counts create calls, failed ones included, so a test can tell which factories were tried.
    int created = 0;
};

// Uses the same base-first layout as its factory. The factory pointer is borrowed from the test;
// source is the parser's own clone and stays null until set_source.
struct fake_parser {
    pmedia_parser base;
    fake_parser_factory *factory;
    pmedia_source *source;
};

// Frees the clone, if set_source ever made one, and the parser itself. The factory belongs to the
// test and is left alone.
void fp_free(pmedia_parser *p) {
    auto *f = reinterpret_cast<fake_parser *>(p);
    if (f->source) f->source->free(f->source);
    delete f;
}
// Cloning frees the parser from the lifetime of the caller's source object.
pu_bool fp_set_source(pmedia_parser *p, pmedia_source *s) {
    auto *f = reinterpret_cast<fake_parser *>(p);
    return s->clone(s, &f->source);
}
// Sets a title and source but no MIME type on purpose: FormatParserByMimeType relies on that gap
// to see pmedia_parse_file fill it in.
pu_bool fp_parse(pmedia_parser *p, pmedia_metadata **out) {
    auto *f = reinterpret_cast<fake_parser *>(p);
    pmedia_metadata *m = pmedia_metadata_create();
    m->set_title(m, f->factory->name.c_str());
    m->set_source(m, f->source);
    *out = m;
    return true;
}
pu_bool fp_set_param(pmedia_parser *, const char *, const void *) {
    return false;
}
pu_bool fp_get_param(pmedia_parser *, const char *, const void **) {
    return false;
}

// Does nothing because the fake factories are local variables or fixture members; deleting one
// would hit an object that is not on the heap.
void fpf_free(pmedia_parser_factory *) {}
// A null MIME type matches nothing. The comparison is exact, unlike the one for extensions below,
// which ignores case so that "MP3" finds "mp3".
pu_bool fpf_mime(pmedia_parser_factory *f, const char *mime) {
    return mime && reinterpret_cast<fake_parser_factory *>(f)->mime == mime;
}
pu_bool fpf_ext(pmedia_parser_factory *f, const char *ext) {
    return ext &&
           strcasecmp(reinterpret_cast<fake_parser_factory *>(f)->extension.c_str(), ext) == 0;
}
pmedia_parser *fpf_create(pmedia_parser_factory *base) {
    auto *f = reinterpret_cast<fake_parser_factory *>(base);
    // Counted before the failure check, so a refused creation leaves a trace too.
    ++f->created;
    if (f->create_fails) return nullptr;
    auto *p =
        new fake_parser{{fp_free, fp_set_source, fp_parse, fp_set_param, fp_get_param}, f, nullptr};
    return &p->base;
}

// Returns the factory by value, so the address of its base may be taken only from the variable
// that finally holds it.
fake_parser_factory make_parser_factory(const char *mime, const char *ext, bool fails,
                                        const char *name) {
    return fake_parser_factory{{fpf_free, fpf_mime, fpf_ext, fpf_create}, mime, ext, fails, name};
}

// Two pairs share their keys: a and b both work, while c claims PNG but fails ahead of a working
// d. The list is searched in the order of the add calls.
TEST(ParserFactoryList, FirstMatchWinsAndFailuresDoNotFallThrough) {
    auto a = make_parser_factory("audio/mpeg", "mp3", false, "a");
    auto b = make_parser_factory("audio/mpeg", "mp3", false, "b");
    auto c = make_parser_factory("image/png", "png", true, "c");
    auto d = make_parser_factory("image/png", "png", false, "d");
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    ASSERT_NE(nullptr, list);
    for (auto *f : {&a, &b, &c, &d}) ASSERT_TRUE(pmedia_parser_factory_list_add(list, &f->base));

    EXPECT_TRUE(pmedia_parser_factory_list_is_mime_type_supported(list, "image/png"));
    EXPECT_FALSE(pmedia_parser_factory_list_is_mime_type_supported(list, "video/mp4"));
    EXPECT_TRUE(pmedia_parser_factory_list_is_extension_supported(list, "MP3"));
    EXPECT_FALSE(pmedia_parser_factory_list_is_extension_supported(list, "mkv"));
    EXPECT_TRUE(pmedia_parser_factory_is_mime_type_supported(&a.base, "audio/mpeg"));
    // A null factory counts as supporting nothing.
    EXPECT_FALSE(pmedia_parser_factory_is_mime_type_supported(nullptr, "audio/mpeg"));

    pmedia_parser *p = pmedia_parser_factory_list_create_parser_by_mime_type(list, "audio/mpeg");
    ASSERT_NE(nullptr, p);
    // The parser carries its factory, which shows whether a or b made it.
    EXPECT_EQ(&a, reinterpret_cast<fake_parser *>(p)->factory);
    p->free(p);
    p = pmedia_parser_factory_list_create_parser_by_extension(list, "mp3");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(&a, reinterpret_cast<fake_parser *>(p)->factory);
    p->free(p);
    EXPECT_EQ(0, b.created);

    // c supports PNG first and fails: d is not tried.
    EXPECT_EQ(nullptr, pmedia_parser_factory_list_create_parser_by_mime_type(list, "image/png"));
    EXPECT_EQ(nullptr, pmedia_parser_factory_list_create_parser_by_extension(list, "png"));
    // One attempt came from the MIME type lookup and one from the extension lookup.
    EXPECT_EQ(2, c.created);
    EXPECT_EQ(0, d.created);
    EXPECT_EQ(nullptr, pmedia_parser_factory_list_create_parser_by_mime_type(list, "text/plain"));
    // The list is freed while the four factories are still in scope.
    pmedia_parser_factory_list_free(list);
}

// Gives each test a list with one working MP3 factory and a real file on disk. TearDown frees the
// list before the members are destroyed, so the list never outlives the mp3 factory it points to.
class ParseFile : public ::testing::Test {
protected:
    void SetUp() override {
        list = pmedia_parser_factory_list_create();
        ASSERT_TRUE(pmedia_parser_factory_list_add(list, &mp3.base));
        song = dir.file("song.mp3");
        // Three bytes are enough, as the fake parser does not read the file.
        ASSERT_TRUE(pu_testing::write_file(song, "ID3"));
    }
    void TearDown() override { pmedia_parser_factory_list_free(list); }
    pu_testing::scratch_dir dir;
    fake_parser_factory mp3 = make_parser_factory("audio/mpeg", "mp3", false, "from format");
    pmedia_parser_factory_list *list = nullptr;
    std::string song;
};

TEST_F(ParseFile, FormatParserByMimeType) {
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, song.c_str(), "audio/mpeg", &m));
    EXPECT_STREQ("from format", m->title);
    // The result had no MIME type: it gets the one asked for.
    EXPECT_STREQ("audio/mpeg", m->mime_type);
    ASSERT_NE(nullptr, m->source);
    // The path survives the whole chain: pmedia_parse_file's source, the clone in fp_set_source,
    // and the metadata's source.
    EXPECT_STREQ(song.c_str(), pmedia_file_source_get_path(m->source));
    m->free(m);
}

TEST_F(ParseFile, WithoutMimeTypeTheDefaultParserIsUsed) {
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, song.c_str(), nullptr, &m));
    EXPECT_STREQ("song", m->title);
    EXPECT_STREQ(pmedia_default_item_metadata_get_type_id(), m->type_id);
    EXPECT_STREQ("object.item", m->upnp_class);
    EXPECT_EQ(nullptr, m->mime_type);
    // The list does hold a factory for "mp3", but without a MIME type it is not asked to create
    // anything: the extension does not choose the parser. The title therefore comes from the file
    // name, not from the fake.
    EXPECT_EQ(0, mp3.created);
    m->free(m);
}

// Covers two ways to the default parser: a MIME type that no factory claims, and no list at all.
// The MIME type still decides the class, here through its "audio/" part.
TEST_F(ParseFile, UnclaimedMimeTypeGoesToTheDefaultParser) {
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, song.c_str(), "audio/x-unknown", &m));
    EXPECT_STREQ("song", m->title);
    EXPECT_STREQ("audio/x-unknown", m->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", m->upnp_class);
    m->free(m);
    ASSERT_TRUE(pmedia_parse_file(nullptr, song.c_str(), "audio/mpeg", &m));
    EXPECT_STREQ("song", m->title);
    m->free(m);
    // A bare name without folder or extension is refused. At this point m still holds the pointer
    // freed above, so the check after it shows that a failure stores null.
    EXPECT_FALSE(pmedia_parse_file(nullptr, "nameless", nullptr, &m));
    EXPECT_EQ(nullptr, m);
}

// The table sets out how path and MIME type decide the result. A trailing slash means a folder
// even if it does not exist, and an existing directory is a folder even when a video type is
// given. Only the last extension is cut, so "a.b.flac" gives "a.b". The major MIME type picks the
// class without regard to case ("AUDIO/flac"), and an unmatched one gives plain object.item.
TEST(DefaultFileParser, FoldersAndFiles) {
    pu_testing::scratch_dir dir;
    std::string existing = dir.file("Music");
    // An empty output from the command is taken as success; the directory must exist for the
    // second case to be seen as a folder.
    ASSERT_TRUE(pu_testing::run_command("mkdir " + pu_testing::shell_quote(existing)).empty());
    struct {
        std::string path;
        // Null means that the parameter is not set at all. Where ok is false, the three expected
        // strings are null and are not looked at.
        const char *mime;
        bool ok;
        const char *type_id;
        const char *title;
        const char *upnp_class;
    } cases[] = {
        {"/nonexistent-dir/photos/", nullptr, true, pmedia_default_folder_metadata_get_type_id(),
         "photos", "object.container"},
        {existing, "video/mp4", true, pmedia_default_folder_metadata_get_type_id(), "Music",
         "object.container"},
        {"/nonexistent-dir/notes", nullptr, true, pmedia_default_item_metadata_get_type_id(),
         "notes", "object.item"},
        {"/nonexistent-dir/a.b/notes", nullptr, false, nullptr, nullptr, nullptr},
        {"notes", nullptr, false, nullptr, nullptr, nullptr},
        {"/data/movie.xyz", "video/x-whatever", true, pmedia_default_item_metadata_get_type_id(),
         "movie", "object.item.videoItem"},
        {"/data/a.b.flac", "AUDIO/flac", true, pmedia_default_item_metadata_get_type_id(), "a.b",
         "object.item.audioItem.musicTrack"},
        {"/data/p.jpg", "image/jpeg", true, pmedia_default_item_metadata_get_type_id(), "p",
         "object.item.imageItem.photo"},
        {"/data/t.txt", "text/plain", true, pmedia_default_item_metadata_get_type_id(), "t",
         "object.item.textItem"},
        {"/data/x.bin", "application/octet-stream", true,
         pmedia_default_item_metadata_get_type_id(), "x", "object.item"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        pmedia_parser *p = pmedia_default_file_parser_create();
        ASSERT_NE(nullptr, p);
        if (c.mime) {
            ASSERT_TRUE(p->set_parameter(
                p, pmedia_default_file_parser_parameter_name_get_mime_type(), c.mime));
        }
        pmedia_source *s = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(s, c.path.c_str()));
        ASSERT_TRUE(p->set_source(p, s));
        pmedia_metadata *m = nullptr;
        ASSERT_EQ(c.ok, p->parse(p, &m));
        // A failed parse leaves nothing to compare or free.
        if (c.ok) {
            EXPECT_STREQ(c.type_id, m->type_id);
            EXPECT_STREQ(c.title, m->title);
            EXPECT_STREQ(c.upnp_class, m->upnp_class);
            m->free(m);
        }
        p->free(p);
        s->free(s);
    }
}

// Distinguishes a known but unset parameter, which reads as true with a null value, from an
// unknown name, which fails. Setting null clears an earlier value.
TEST(DefaultFileParser, ParameterAndSourceKind) {
    pmedia_parser *p = pmedia_default_file_parser_create();
    const char *name = pmedia_default_file_parser_parameter_name_get_mime_type();
    const void *value = nullptr;
    EXPECT_TRUE(p->get_parameter(p, name, &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_TRUE(p->set_parameter(p, name, "audio/wav"));
    EXPECT_TRUE(p->get_parameter(p, name, &value));
    EXPECT_STREQ("audio/wav", static_cast<const char *>(value));
    EXPECT_TRUE(p->set_parameter(p, name, nullptr));
    EXPECT_TRUE(p->get_parameter(p, name, &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_FALSE(p->set_parameter(p, "other", "x"));
    EXPECT_FALSE(p->get_parameter(p, "other", &value));
    pmedia_metadata *m = nullptr;
    EXPECT_FALSE(p->parse(p, &m));  // no source
    pmedia_source *memory = pmedia_memory_source_create();
    // The parser takes title and class from a path, and a memory source has none, so it is refused
    // when set, not when parsed.
    EXPECT_FALSE(p->set_source(p, memory));
    memory->free(memory);
    p->free(p);
}

// ---- audio-codec and image-decoder factories

struct fake_codec {
    // First member for the same reason as in fake_parser_factory: the callbacks cast base back to
    // fake_codec.
    pmedia_audio_codec_factory base;
    const char *mime;
    // May be null for a factory without a profile; fc_profile tests for that before strcmp, which
    // does not accept null.
    const char *profile;
    int32_t mode;
    int created = 0;
};

void fc_free(pmedia_audio_codec_factory *) {}
pu_bool fc_ext(pmedia_audio_codec_factory *, const char *) {
    return false;
}
pu_bool fc_mime(pmedia_audio_codec_factory *f, const char *mime) {
    return mime && strcmp(reinterpret_cast<fake_codec *>(f)->mime, mime) == 0;
}
pu_bool fc_profile(pmedia_audio_codec_factory *f, const char *pn) {
    auto *c = reinterpret_cast<fake_codec *>(f);
    return c->profile && pn && strcmp(c->profile, pn) == 0;
}
// Needs both the MIME type and the mode to match; a right type in the wrong mode is refused.
pu_bool fc_mode(pmedia_audio_codec_factory *f, const char *mime, int32_t mode) {
    return fc_mime(f, mime) && reinterpret_cast<fake_codec *>(f)->mode == mode;
}
pmedia_audio_decoder *fc_create(pmedia_audio_codec_factory *f) {
    auto *c = reinterpret_cast<fake_codec *>(f);
    ++c->created;
    return reinterpret_cast<pmedia_audio_decoder *>(c);  // a token, never used as a decoder
}

fake_codec make_codec(const char *mime, const char *profile, int32_t mode) {
    return fake_codec{
        {fc_free, fc_ext, fc_mime, fc_profile, fc_mode, fc_create}, mime, profile, mode};
}

// Attributes of a res element with the given protocolInfo.
struct res_element {
    // The array below holds the address of this member, so a res_element must not be copied: the
    // copy's array would still point into the original.
    pav_didl_object_attribute attribute;
    pav_didl_object_attribute_array array;
    explicit res_element(const char *protocol_info)
        : attribute{pav_didl_attribute_name_protocol_info(), protocol_info}, array{1, &attribute} {}
};

// The order of adding matters: the placeholder comes first and must not catch any lookup, and mpeg
// stands before mpeg_profiled. In the first case mpeg matches by MIME type and is earlier, yet
// mpeg_profiled wins on its MP3 profile although its own type is audio/x-other.
TEST(AudioCodecList, ResElementsByProfileThenMimeType) {
    auto placeholder_wav = pmedia_wav_audio_codec_placeholder_create();
    auto mpeg = make_codec("audio/mpeg", nullptr, 1);
    auto lpcm = make_codec("audio/L16", "LPCM", 1);
    auto mpeg_profiled = make_codec("audio/x-other", "MP3", 2);
    pmedia_audio_codec_factory_list *list = pmedia_audio_codec_factory_list_create();
    ASSERT_TRUE(pmedia_audio_codec_factory_list_add(list, placeholder_wav));
    for (auto *c : {&mpeg, &lpcm, &mpeg_profiled})
        ASSERT_TRUE(pmedia_audio_codec_factory_list_add(list, &c->base));
    const char *res = pav_didl_element_name_res();
    struct {
        const char *element;
        const char *protocol_info;
        // Null means that no factory may be found, as for an unclaimed type, an unreadable
        // protocolInfo, or a valid one on an element other than res.
        fake_codec *expected;
    } cases[] = {
        // A known profile wins over an earlier MIME match.
        {res, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", &mpeg_profiled},
        // An unknown profile still finds a factory by MIME type.
        {res, "http-get:*:audio/mpeg:DLNA.ORG_PN=NOBODY", &mpeg},
        {res, "http-get:*:audio/mpeg:*", &mpeg},
        {res, "http-get:*:audio/L16;rate=44100:DLNA.ORG_PN=LPCM", &lpcm},
        {res, "http-get:*:audio/aac:*", nullptr},
        {res, "not a protocolInfo", nullptr},
        {pav_didl_property_name_dc_title(), "http-get:*:audio/mpeg:*", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol_info);
        res_element e(c.protocol_info);
        pmedia_audio_codec_factory *found =
            pmedia_audio_codec_factory_list_find_by_res(list, c.element, &e.array);
        EXPECT_EQ(c.expected ? &c.expected->base : nullptr, found);
        EXPECT_EQ(c.expected != nullptr,
                  pmedia_audio_codec_factory_list_is_res_supported(list, c.element, &e.array));
    }
    // A res element without any attributes finds nothing.
    EXPECT_EQ(nullptr, pmedia_audio_codec_factory_list_find_by_res(list, res, nullptr));
    res_element mp3("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
    EXPECT_NE(nullptr,
              pmedia_audio_codec_factory_list_create_decoder_by_res(list, res, &mp3.array));
    // Exactly one: the find and support checks in the loop matched this factory as well, but they
    // do not create a decoder.
    EXPECT_EQ(1, mpeg_profiled.created);

    EXPECT_TRUE(pmedia_audio_codec_factory_list_is_mime_type_supported(list, "audio/mpeg"));
    // audio/x-other belongs to mpeg_profiled alone, whose mode is 2, so mode 1 fails on the next
    // check although the type is known.
    EXPECT_TRUE(
        pmedia_audio_codec_factory_list_is_mime_type_supported_in_mode(list, "audio/x-other", 2));
    EXPECT_FALSE(
        pmedia_audio_codec_factory_list_is_mime_type_supported_in_mode(list, "audio/x-other", 1));
    EXPECT_NE(nullptr,
              pmedia_audio_codec_factory_list_create_decoder_in_mode(list, "audio/mpeg", 1));
    // mpeg handles mode 1 only, and the factory with mode 2 has another MIME type.
    EXPECT_EQ(nullptr,
              pmedia_audio_codec_factory_list_create_decoder_in_mode(list, "audio/mpeg", 2));
    EXPECT_NE(nullptr, pmedia_audio_codec_factory_list_create_decoder(list, "audio/L16"));
    // The fakes refuse every extension, and the WAV placeholder does not answer to "wav" either.
    EXPECT_EQ(nullptr, pmedia_audio_codec_factory_list_create_decoder_by_extension(list, "wav"));
    pmedia_audio_codec_factory_list_free(list);
    // The list does not own its factories: the placeholder is freed here by the test, after the
    // list that pointed to it.
    placeholder_wav->free(placeholder_wav);
}

TEST(AudioCodecList, BuiltInTableStartsWithThePlaceholders) {
    const pmedia_audio_codec_factory_creator *table = nullptr;
    uint32_t n = pmedia_builtin_audio_codec_factories(&table);
    ASSERT_GE(n, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        // The table stores creator functions, so each call makes a new factory that must be freed
        // below.
        pmedia_audio_codec_factory *f = table[i]();
        ASSERT_NE(nullptr, f);
        // MIME types, extensions and profile names are put to every query alike. A placeholder
        // must refuse them all, so that it can sit at the head of a list without hiding a later
        // factory.
        for (const char *key : {"audio/wav", "audio/mpeg", "wav", "mp3", "LPCM", "MP3"}) {
            EXPECT_FALSE(f->is_mime_type_supported(f, key));
            EXPECT_FALSE(f->is_extension_supported(f, key));
            EXPECT_FALSE(f->is_profile_supported(f, key));
            EXPECT_FALSE(f->is_mime_type_supported_in_mode(f, key, 1));
        }
        EXPECT_EQ(nullptr, f->create_decoder(f));
        f->free(f);
    }
}

// Answers only to its MIME type; extension and profile queries are refused, so a res lookup can
// succeed only through the type.
struct fake_image_factory {
    pmedia_image_decoder_factory base;
    const char *mime;
    int created = 0;
};
void fi_free(pmedia_image_decoder_factory *) {}
pu_bool fi_ext(pmedia_image_decoder_factory *, const char *) {
    return false;
}
pu_bool fi_mime(pmedia_image_decoder_factory *f, const char *mime) {
    return mime && strcmp(reinterpret_cast<fake_image_factory *>(f)->mime, mime) == 0;
}
pu_bool fi_profile(pmedia_image_decoder_factory *, const char *) {
    return false;
}
pmedia_image_decoder *fi_create(pmedia_image_decoder_factory *f) {
    ++reinterpret_cast<fake_image_factory *>(f)->created;
    // The factory's own address stands in for a decoder, which lets a test see by comparison which
    // factory was chosen.
    return reinterpret_cast<pmedia_image_decoder *>(f);  // a token
}

// Goes through the parameter's states in turn: absent, a value that is not recognised, and a known
// type. The first two must give null.
TEST(ImageDecoderList, ThumbnailParameterNamesTheDecoder) {
    fake_image_factory tiff{{fi_free, fi_ext, fi_mime, fi_profile, fi_create}, "image/tiff"};
    fake_image_factory png{{fi_free, fi_ext, fi_mime, fi_profile, fi_create}, "image/png"};
    pmedia_image_decoder_factory_list *list = pmedia_image_decoder_factory_list_create();
    ASSERT_TRUE(pmedia_image_decoder_factory_list_add(list, &tiff.base));
    ASSERT_TRUE(pmedia_image_decoder_factory_list_add(list, &png.base));
    pu_param params;
    pu_str_array_init(&params);
    EXPECT_EQ(nullptr, pmedia_image_decoder_factory_list_create_for_thumbnail(list, &params));
    ASSERT_TRUE(pu_param_set(&params, "thumbnail", "tif"));
    EXPECT_EQ(nullptr, pmedia_image_decoder_factory_list_create_for_thumbnail(list, &params));
    // Although a TIFF factory is in the list, the value "tif" does not lead to it, and it was not
    // even asked to create a decoder.
    EXPECT_EQ(0, tiff.created);
    // Replaces the "tif" set before, so the PNG factory is now found although the TIFF one stands
    // first.
    ASSERT_TRUE(pmedia_param_set_thumbnail(&params, PMEDIA_IMAGE_TYPE_PNG));
    EXPECT_EQ(reinterpret_cast<pmedia_image_decoder *>(&png),
              pmedia_image_decoder_factory_list_create_for_thumbnail(list, &params));
    res_element e("http-get:*:image/tiff:*");
    EXPECT_EQ(&tiff.base, pmedia_image_decoder_factory_list_find_by_res(
                              list, pav_didl_element_name_res(), &e.array));
    pu_str_array_free(&params);
    pmedia_image_decoder_factory_list_free(list);
}

// ---- extractors and the extract source

std::string g_extracted_path;

pu_bool jpeg_only(const char *mime) {
    return mime && strcmp(mime, "image/jpeg") == 0;
}
pu_bool mp3_only(const char *mime) {
    return mime && strcmp(mime, "audio/mpeg") == 0;
}
// Records the path it was given, so tests can check what reached the extractor. The five bytes
// carry no terminating zero, and the picture takes them over; pmedia_picture_free releases them in
// ExtractorList.
pu_bool extract_cover(pmedia_picture *picture, const char *path) {
    g_extracted_path = path;
    picture->image_type = PMEDIA_IMAGE_TYPE_JPEG;
    picture->size = 5;
    picture->data = static_cast<uint8_t *>(pu_alloc(5));
    memcpy(picture->data, "cover", 5);
    return true;
}
// An extractor is a single function that turns an interface name into a function pointer of a
// general type. The caller has to cast that back to the real signature before calling it; null
// means the interface is not offered.
pmedia_extractor_function jpeg_query(const char *name) {
    if (strcmp(name, pmedia_extractor_interface_name_get_is_mime_type_supported()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(jpeg_only);
    return nullptr;  // claims JPEG but cannot extract
}
pmedia_extractor_function mp3_query(const char *name) {
    if (strcmp(name, pmedia_extractor_interface_name_get_is_mime_type_supported()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(mp3_only);
    if (strcmp(name, pmedia_extractor_interface_name_get_extract()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(extract_cover);
    return nullptr;
}

TEST(ExtractorList, FirstSupportingEntryExtracts) {
    pmedia_extractor_list list;
    pmedia_extractor_list_init(&list);
    ASSERT_TRUE(pmedia_extractor_list_add(&list, jpeg_query));
    ASSERT_TRUE(pmedia_extractor_list_add(&list, mp3_query));
    EXPECT_TRUE(pmedia_extractor_list_is_mime_type_supported(&list, "image/jpeg"));
    EXPECT_FALSE(pmedia_extractor_list_is_mime_type_supported(&list, "image/mpo"));
    pmedia_picture picture;
    pmedia_picture_init(&picture);
    EXPECT_FALSE(pmedia_extractor_list_extract(&list, &picture, "image/mpo", "/x.mpo"));
    // The JPEG entry has no "extract".
    EXPECT_FALSE(pmedia_extractor_list_extract(&list, &picture, "image/jpeg", "/x.jpg"));
    // The JPEG entry declines audio/mpeg, so the search moves on to the second entry, which
    // extracts.
    ASSERT_TRUE(pmedia_extractor_list_extract(&list, &picture, "audio/mpeg", "/x.mp3"));
    EXPECT_EQ(5u, picture.size);
    pmedia_picture_free(&picture);
    // The list is a local object set up by init, so it is cleared, not freed. Afterwards it
    // supports nothing.
    pmedia_extractor_list_clear(&list);
    EXPECT_FALSE(pmedia_extractor_list_is_mime_type_supported(&list, "audio/mpeg"));
}

TEST(ExtractSource, OpensThePictureOfTheNamedFileType) {
    pmedia_extractor_list list;
    pmedia_extractor_list_init(&list);
    ASSERT_TRUE(pmedia_extractor_list_add(&list, mp3_query));
    pu_param params;
    pu_str_array_init(&params);
    // The file type selects the extractor: mp3_only accepts just "audio/mpeg", so the type has to
    // be turned into that MIME type on the way.
    ASSERT_TRUE(pmedia_param_set_file(&params, PMEDIA_FILE_TYPE_MP3));
    pmedia_source *s =
        pmedia_extract_source_create(&list, &params, "file:///music/a%20b.mp3?file=mp3");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ(pmedia_extract_source_get_type_id(), s->type_id);
    ASSERT_TRUE(s->open(s));
    // The scheme and the "?file=mp3" query are gone and %20 has become a space, so the extractor
    // gets a plain file path.
    EXPECT_EQ("/music/a b.mp3", g_extracted_path);
    char buf[8];
    uint32_t n = 0;
    // The buffer is larger than the picture, so the read comes back short with n = 5. The bytes
    // are not terminated, hence the string is built from n.
    ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
    EXPECT_EQ("cover", std::string(buf, n));
    uint64_t size = 0;
    EXPECT_TRUE(s->get_size(s, &size));
    EXPECT_EQ(5u, size);
    // The offset counts from the start: the first read had reached the end, and position 2 of
    // "cover" leaves "ver".
    EXPECT_TRUE(s->seek(s, 2, nullptr));
    ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
    EXPECT_EQ("ver", std::string(buf, n));
    // A clone uses the decoded path; a second open cycle extracts again.
    pmedia_source *copy = nullptr;
    ASSERT_TRUE(s->clone(s, &copy));
    // Emptied first, so the path checked below can only come from the copy's own open.
    g_extracted_path.clear();
    ASSERT_TRUE(copy->open(copy));
    EXPECT_EQ("/music/a b.mp3", g_extracted_path);
    // The copy is freed while still open, and so is s after its second open; free must cope with a
    // source that was not closed.
    copy->free(copy);
    EXPECT_TRUE(s->close(s));
    ASSERT_TRUE(s->open(s));
    s->free(s);

    // A file type that no extractor supports fails to open and frees cleanly.
    ASSERT_TRUE(pmedia_param_set_file(&params, PMEDIA_FILE_TYPE_FLAC));
    s = pmedia_extract_source_create(&list, &params, "/music/a.flac");
    // Creating the source succeeds even though nothing can extract FLAC; the lookup fails only at
    // open. Closing after that failed open still returns true.
    ASSERT_NE(nullptr, s);
    EXPECT_FALSE(s->open(s));
    EXPECT_TRUE(s->close(s));
    s->free(s);
    pu_str_array_free(&params);
    pmedia_extractor_list_clear(&list);
}

}  // namespace
