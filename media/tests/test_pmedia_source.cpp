// Byte sources and sinks: the memory source's end and seek limits, the file source's end of
// file, "file://" URIs with escapes and paths with a query, the relative-path warning,
// descriptors closed by free, the buffered source's seeks (a forward seek inside the buffered
// bytes leaves the descriptor where it was), and the file and HTTP sinks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "media/pmedia_sink.h"
#include "media/pmedia_source.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/net/pu_poll.h"

namespace {

// Owns one source and ends it through its own free slot, so a test that an ASSERT leaves early
// still frees it. Do not copy a source_ptr: both copies would call free on the same pointer. A
// null pointer is accepted and skipped.
struct source_ptr {
    pmedia_source *s;
    explicit source_ptr(pmedia_source *p) : s(p) {}
    ~source_ptr() {
        if (s) s->free(s);
    }
    pmedia_source *operator->() const { return s; }
    pmedia_source *get() const { return s; }
};

// Lists the process's open descriptors from the Linux directory /proc/self/fd. The descriptor that
// opendir itself uses is left out: it is closed again before the function returns, so two
// snapshots could otherwise differ by a number that no longer exists.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) fds.insert(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

// The one descriptor that appeared since before.
int new_fd(const std::set<int> &before) {
    // Stays -1 when nothing new is open. If several descriptors are new, the highest wins, because
    // the set is walked in ascending order; callers therefore open one thing between the snapshot
    // and this call.
    int found = -1;
    for (int fd : open_fds())
        if (!before.count(fd)) found = fd;
    return found;
}

// Test bytes that show a wrong offset: 7 and 251 share no factor, so the sequence 0, 7, 14 and so
// on repeats only after 251 bytes. Index 36 gives 252 % 251 = 1. Data shifted by a power of two
// cannot look right by chance.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
    return s;
}

// Collects bytes until a read fails or succeeds with count 0. Both tests are needed: the memory
// source reports its end as a failure, the file sources as a success with no bytes. A real read
// error looks the same as the end, so callers compare the whole content.
std::string read_all(pmedia_source *s) {
    std::string out;
    // Smaller than the 3000-byte test files, so reading one of them takes at least three calls and
    // the source has to carry its position from call to call.
    char buf[1000];
    uint32_t n = 0;
    while (s->read(s, buf, sizeof buf, &n) && n > 0) out.append(buf, n);
    return out;
}

TEST(MemorySource, EndOfDataAndSeekLimits) {
    const char data[] = "0123456789";
    source_ptr s(pmedia_memory_source_create());
    ASSERT_TRUE(pmedia_memory_source_set_buffer(s.get(), data, 10));
    ASSERT_TRUE(s->open(s.get()));
    char buf[16];
    // A value no read here can return, so a read that leaves the count unset is noticed.
    uint32_t n = 99;
    ASSERT_TRUE(s->read(s.get(), buf, 4, &n));
    EXPECT_EQ(4u, n);
    EXPECT_EQ("0123", std::string(buf, 4));
    // Ten bytes less the four already read leaves six: a request for more than remains is
    // shortened and still succeeds.
    ASSERT_TRUE(s->read(s.get(), buf, 16, &n));
    EXPECT_EQ(6u, n);
    uint64_t pos = 0, size = 0;
    EXPECT_TRUE(s->get_position(s.get(), &pos));
    EXPECT_EQ(10u, pos);
    EXPECT_TRUE(s->get_size(s.get(), &size));
    EXPECT_EQ(10u, size);
    // At the end a read of any length is a failure with count 0.
    EXPECT_FALSE(s->read(s.get(), buf, 1, &n));
    EXPECT_EQ(0u, n);
    // The end itself, offset 10, is a valid position, one past it is not. The seek to 3 afterwards
    // shows that the refused one leaves the source usable.
    EXPECT_TRUE(s->seek(s.get(), 10, &pos));
    EXPECT_FALSE(s->seek(s.get(), 11, &pos));
    EXPECT_TRUE(s->seek(s.get(), 3, &pos));
    EXPECT_EQ(3u, pos);

    // The original stands at offset 3 here, yet the clone reads all ten bytes after its own open,
    // so the position is not carried over.
    pmedia_source *copy = nullptr;
    ASSERT_TRUE(s->clone(s.get(), &copy));
    source_ptr c(copy);
    EXPECT_STREQ(pmedia_memory_source_get_type_id(), c->type_id);
    ASSERT_TRUE(c->open(c.get()));
    EXPECT_EQ("0123456789", read_all(c.get()));

    pu_uri uri;
    // The caller owns the pu_uri: it is initialised before get_uri fills it and freed afterwards.
    pu_uri_init(&uri);
    EXPECT_TRUE(s->get_uri(s.get(), &uri));
    EXPECT_STREQ("memory", pu_uri_get_protocol(&uri));
    pu_uri_free(&uri);
    EXPECT_TRUE(s->reserved(s.get(), 42));
}

TEST(MemorySource, SetBufferRefusesOtherKinds) {
    // The setter takes the general source pointer, so it has to tell the kinds apart itself before
    // it stores a buffer. A file source must be refused.
    source_ptr f(pmedia_file_source_create());
    EXPECT_FALSE(pmedia_memory_source_set_buffer(f.get(), "x", 1));
}

// Every slot of every kind is filled, so generic code may call any of them.
TEST(Sources, NoEntryPointIsNull) {
    for (pmedia_source *s : {pmedia_memory_source_create(), pmedia_file_source_create(),
                             pmedia_buffered_file_source_create()}) {
        ASSERT_NE(nullptr, s);
        EXPECT_TRUE(s->free && s->open && s->close && s->read && s->get_size && s->get_position &&
                    s->get_uri && s->reserved && s->seek && s->clone);
        // Unopened file kinds fail cleanly.
        char b;
        uint32_t n;
        uint64_t v;
        // The memory source is left out of the failure checks; the two file kinds have no path
        // yet, so even open has to fail for them.
        if (std::string(s->type_id) != pmedia_memory_source_get_type_id()) {
            EXPECT_FALSE(s->read(s, &b, 1, &n));
            EXPECT_FALSE(s->get_size(s, &v));
            EXPECT_FALSE(s->seek(s, 0, &v));
            EXPECT_FALSE(s->open(s));
        }
        s->free(s);
    }
}

// GoogleTest builds a new fixture object for each test, so each gets its own scratch directory and
// the name "a.bin" can be used in two tests without a clash.
class FileSources : public ::testing::Test {
protected:
    pu_testing::scratch_dir dir;
};

TEST_F(FileSources, ReadsToEndOfFileWithCountZero) {
    std::string path = dir.file("a.bin");
    ASSERT_TRUE(pu_testing::write_file(path, pattern(3000)));
    // The loop holds the create functions themselves. The setter is chosen by comparing the
    // function pointer, because each kind has its own set_path; a third kind added to the list
    // would need its own branch.
    for (auto create : {pmedia_file_source_create, pmedia_buffered_file_source_create}) {
        source_ptr s(create());
        ASSERT_TRUE(create == pmedia_file_source_create
                        ? pmedia_file_source_set_path(s.get(), path.c_str())
                        : pmedia_buffered_file_source_set_path(s.get(), path.c_str()));
        ASSERT_TRUE(s->open(s.get()));
        uint64_t size = 0;
        ASSERT_TRUE(s->get_size(s.get(), &size));
        EXPECT_EQ(3000u, size);
        EXPECT_EQ(pattern(3000), read_all(s.get()));
        char b;
        // Preset to a non-zero value, so the 0 expected below must have been stored by the read at
        // the end of the file.
        uint32_t n = 7;
        EXPECT_TRUE(s->read(s.get(), &b, 1, &n));
        EXPECT_EQ(0u, n);
        EXPECT_TRUE(s->close(s.get()));
        // A closed source opens again.
        ASSERT_TRUE(s->open(s.get()));
        EXPECT_EQ(pattern(3000), read_all(s.get()));
    }
}

TEST_F(FileSources, FileUriIsDecodedAndQueryKeptForGetUri) {
    ASSERT_TRUE(pu_testing::write_file(dir.file("a b.jpg"), "spaced"));
    ASSERT_TRUE(pu_testing::write_file(dir.file("x.jpg"), "plain"));
    // Each row gives the text handed to set_uri, the content that proves which file was opened,
    // and the path and query that get_uri must report. A query is cut off before the file is
    // opened but comes back separately, as "thumbnail=jpg" does in the second row.
    struct {
        std::string text;
        std::string content;
        std::string uri_path;
        std::string uri_query;
    } cases[] = {
        {"file://" + dir.path() + "/a%20b.jpg", "spaced", dir.path() + "/a b.jpg", ""},
        {dir.path() + "/x.jpg?thumbnail=jpg", "plain", dir.path() + "/x.jpg", "thumbnail=jpg"},
        {dir.path() + "/x.jpg", "plain", dir.path() + "/x.jpg", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (int buffered = 0; buffered < 2; ++buffered) {
            source_ptr s(buffered ? pmedia_buffered_file_source_create()
                                  : pmedia_file_source_create());
            ASSERT_TRUE(buffered ? pmedia_buffered_file_source_set_uri(s.get(), c.text.c_str())
                                 : pmedia_file_source_set_uri(s.get(), c.text.c_str()));
            ASSERT_TRUE(s->open(s.get()));
            EXPECT_EQ(c.content, read_all(s.get()));
            pu_uri uri;
            pu_uri_init(&uri);
            ASSERT_TRUE(s->get_uri(s.get(), &uri));
            EXPECT_STREQ("file", pu_uri_get_protocol(&uri));
            EXPECT_EQ(c.uri_path, pu_uri_get_path(&uri));
            // A missing query may be a null pointer, which std::string cannot be compared with, so
            // it is turned into an empty text first.
            EXPECT_EQ(c.uri_query, pu_uri_get_query(&uri) ? pu_uri_get_query(&uri) : "");
            pu_uri_free(&uri);
        }
    }
    source_ptr f(pmedia_file_source_create());
    ASSERT_TRUE(pmedia_file_source_set_uri(f.get(), (dir.path() + "/x.jpg?a=b").c_str()));
    EXPECT_EQ(dir.path() + "/x.jpg", pmedia_file_source_get_path(f.get()));
    // A clone names the same file, without the query.
    pmedia_source *copy = nullptr;
    ASSERT_TRUE(f->clone(f.get(), &copy));
    source_ptr c(copy);
    EXPECT_EQ(dir.path() + "/x.jpg", pmedia_file_source_get_path(c.get()));
    // "%00" cannot be a file name.
    EXPECT_FALSE(pmedia_file_source_set_uri(f.get(), "file:///a%00b"));
    // A refused URI also drops the path set before: the result is null and not the earlier x.jpg,
    // so a later open cannot pick up the old file.
    EXPECT_EQ(nullptr, pmedia_file_source_get_path(f.get()));
}

TEST_F(FileSources, RelativePathHasNoUriAndWarnsEachCall) {
    pu_testing::log_capture log;
    source_ptr s(pmedia_file_source_create());
    // Setting a relative path succeeds. The file need not exist, since the test does not open it.
    ASSERT_TRUE(pmedia_file_source_set_path(s.get(), "relative/a.jpg"));
    pu_uri uri;
    pu_uri_init(&uri);
    EXPECT_FALSE(s->get_uri(s.get(), &uri));
    EXPECT_FALSE(s->get_uri(s.get(), &uri));
    pu_uri_free(&uri);
    std::string all = log.all();
    const std::string line =
        "W: pmedia_file_source: Can't get uri from relative path. To get uri, set absolute path.";
    size_t first = all.find(line);
    ASSERT_NE(std::string::npos, first);
    // Searching again from one character after the first match finds a second copy of the line. A
    // source that warned once per object would fail here.
    EXPECT_NE(std::string::npos, all.find(line, first + 1));
}

TEST_F(FileSources, FreeClosesAnOpenDescriptor) {
    std::string path = dir.file("a.bin");
    ASSERT_TRUE(pu_testing::write_file(path, "abc"));
    // Taken before any source exists, so equality with it after free means that no descriptor is
    // left behind.
    std::set<int> before = open_fds();
    for (auto create : {pmedia_file_source_create, pmedia_buffered_file_source_create}) {
        pmedia_source *s = create();
        ASSERT_TRUE(create == pmedia_file_source_create
                        ? pmedia_file_source_set_path(s, path.c_str())
                        : pmedia_buffered_file_source_set_path(s, path.c_str()));
        ASSERT_TRUE(s->open(s));
        // Opening an open file source again does not leak the first descriptor.
        ASSERT_TRUE(s->open(s));
        // Two opens must leave exactly one descriptor more than before.
        EXPECT_EQ(before.size() + 1, open_fds().size());
        s->free(s);
        EXPECT_EQ(before, open_fds());
    }
}

TEST_F(FileSources, BufferedSeeks) {
    const std::string data = pattern(40000);
    std::string path = dir.file("big.bin");
    ASSERT_TRUE(pu_testing::write_file(path, data));
    std::set<int> before = open_fds();
    source_ptr s(pmedia_buffered_file_source_create());
    ASSERT_TRUE(pmedia_buffered_file_source_set_path(s.get(), path.c_str()));
    ASSERT_TRUE(s->open(s.get()));
    // The descriptor is found by comparing snapshots, which lets the test watch the kernel's file
    // offset from outside the source.
    int fd = new_fd(before);
    ASSERT_GE(fd, 0);
    char b[16];
    ASSERT_TRUE(pmedia_buffered_file_source_read_exact(s.get(), b, 10));
    EXPECT_EQ(data.substr(0, 10), std::string(b, 10));
    // A seek by 0 from the current place moves nothing and returns the offset. Ten bytes were
    // asked for, but the source has read a whole buffer, so the descriptor is already far ahead of
    // the reported position.
    const off_t after_fill = lseek(fd, 0, SEEK_CUR);
    EXPECT_EQ(static_cast<off_t>(PMEDIA_BUFFERED_FILE_SOURCE_BUFFER_SIZE), after_fill);

    // Forward inside the buffered bytes: the descriptor stays put.
    uint64_t pos = 0;
    ASSERT_TRUE(s->seek(s.get(), 5000, &pos));
    EXPECT_EQ(5000u, pos);
    EXPECT_EQ(after_fill, lseek(fd, 0, SEEK_CUR));
    ASSERT_TRUE(pmedia_buffered_file_source_read_exact(s.get(), b, 16));
    EXPECT_EQ(data.substr(5000, 16), std::string(b, 16));

    // The offsets mix cases: 5016 is where the last read stopped, 30000 jumps ahead, 100 and 0 go
    // back, 39990 leaves fewer bytes than asked for and 40000 is the end.
    struct {
        uint64_t offset;
    } steps[] = {{5016}, {30000}, {100}, {8191}, {39990}, {0}, {40000}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.offset);
        ASSERT_TRUE(s->seek(s.get(), st.offset, &pos));
        EXPECT_EQ(st.offset, pos);
        ASSERT_TRUE(s->get_position(s.get(), &pos));
        EXPECT_EQ(st.offset, pos);
        uint32_t n = 0;
        ASSERT_TRUE(s->read(s.get(), b, 16, &n));
        // At 39990 the count is min(16, 10) = 10. At 40000 it is 0 and the read still succeeds;
        // substr accepts a start equal to the size and gives an empty string.
        EXPECT_EQ(std::min<uint64_t>(16, data.size() - st.offset), n);
        EXPECT_EQ(data.substr(st.offset, n), std::string(b, n));
    }
    // read_exact past the end fails.
    ASSERT_TRUE(s->seek(s.get(), 39995, &pos));
    // Five bytes are left and ten are asked for. The failed call has still used them up, which is
    // why the position is 40000 afterwards and not 39995.
    EXPECT_FALSE(pmedia_buffered_file_source_read_exact(s.get(), b, 10));
    ASSERT_TRUE(s->get_position(s.get(), &pos));
    EXPECT_EQ(40000u, pos);

    // With the descriptor swapped for a pipe, which cannot seek, positions and forward seeks
    // inside the buffered bytes still work: they make no system call.
    ASSERT_TRUE(s->seek(s.get(), 16384, &pos));
    // Makes sure bytes from 16384 on are buffered while the descriptor still refers to the file.
    // Offset 20000 is 3616 bytes further and has to be served from that buffer.
    ASSERT_TRUE(pmedia_buffered_file_source_read_exact(s.get(), b, 1));
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    // dup2 closes the file behind fd and puts the pipe under the same number, so the source goes
    // on using its descriptor without noticing the change.
    ASSERT_EQ(fd, dup2(pipe_fds[0], fd));
    ASSERT_TRUE(s->seek(s.get(), 20000, &pos));
    ASSERT_TRUE(s->get_position(s.get(), &pos));
    EXPECT_EQ(20000u, pos);
    ASSERT_TRUE(pmedia_buffered_file_source_read_exact(s.get(), b, 16));
    EXPECT_EQ(data.substr(20000, 16), std::string(b, 16));
    // 30000 lies outside the buffered bytes, so the source must move the descriptor, and a pipe
    // refuses that.
    EXPECT_FALSE(s->seek(s.get(), 30000, &pos));
    // These are the two numbers that pipe returned. The duplicate under fd belongs to the source
    // and is closed when s goes out of scope.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(FileSources, FileSinkWritesAndClosesOnFree) {
    std::string path = dir.file("out.bin");
    // The sink opens its file on creation, so a missing directory shows here as a null sink and
    // not at the first write.
    EXPECT_EQ(nullptr, pmedia_file_sink_create((dir.path() + "/missing/x").c_str()));
    std::set<int> before = open_fds();
    pmedia_sink *sink = pmedia_file_sink_create(path.c_str());
    ASSERT_NE(nullptr, sink);
    sink->set_user_word(sink, 7);
    uint32_t written = 0;
    ASSERT_TRUE(sink->write(sink, "hello ", 6, &written));
    EXPECT_EQ(6u, written);
    ASSERT_TRUE(sink->write(sink, "world", 5, &written));
    EXPECT_TRUE(sink->flush(sink));
    // The file is compared after free, when the descriptor is closed.
    sink->free(sink);
    EXPECT_EQ(before, open_fds());
    EXPECT_EQ("hello world", pu_testing::read_file(path));
    // Creating again truncates.
    sink = pmedia_file_sink_create(path.c_str());
    ASSERT_NE(nullptr, sink);
    sink->free(sink);
    EXPECT_EQ("", pu_testing::read_file(path));
}

TEST(OutputBufferSink, WritesChunksAndEndsTheBody) {
    int pair[2];
    // A connected socket pair takes the place of a client connection: the sink writes to the first
    // end and the test reads what arrives at the second.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    pu_poll poll;
    ASSERT_TRUE(pu_poll_create(&poll));
    char memory[64];
    pu_http_output_buffer out;
    pu_http_output_buffer_init(&out, memory, sizeof memory, pair[0], &poll, 1000, true);
    pmedia_sink *sink = pmedia_output_buffer_sink_create(&out);
    ASSERT_NE(nullptr, sink);
    uint32_t written = 0;
    ASSERT_TRUE(sink->write(sink, "abc", 3, &written));
    EXPECT_EQ(3u, written);
    ASSERT_TRUE(sink->flush(sink));
    // The stream has ended: further writes fail.
    EXPECT_FALSE(sink->write(sink, "x", 1, &written));
    EXPECT_EQ(0u, written);
    sink->free(sink);
    char got[64];
    ssize_t n = read(pair[1], got, sizeof got);
    ASSERT_GT(n, 0);
    // Chunked transfer coding: the length 3 in hexadecimal, the three bytes, then a chunk of
    // length 0 that ends the body. That last chunk comes from flush, so flush may be called once,
    // after all writes. The failed write of "x" must add nothing.
    EXPECT_EQ("3\r\nabc\r\n0\r\n\r\n", std::string(got, static_cast<size_t>(n)));
    pu_poll_free(&poll);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
