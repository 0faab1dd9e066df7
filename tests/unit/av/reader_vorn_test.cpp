// reader_vorn_test.cpp - the private stream reader: URL parsing, head skipping, the frame checks,
// UDP reassembly and its bounds, key-frame waiting with real H.264 and AAC, and the live reader
// against loopback peers (reconnection, watchdog, attempt rate, clean close).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "player_test_util.h"
#include "reader_vorn.h"
#include "test_util.h"
#include "timeutil.h"
#include "weblog.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Builds one whole stream frame. The length field includes the 16 header bytes, so a 40-byte
// payload gives length 56, which is also the size of the result. The version can be set to forge a
// header the reader must refuse.
bytes frame(uint8_t type, uint8_t flag, int64_t pts, const bytes &payload, uint8_t version = 1)
{
    qvb_frame_header h;
    h.length = (uint32_t)payload.size() + 16;
    h.version = version;
    h.type = type;
    h.flag = flag;
    h.pts = pts;
    bytes out(16);
    qvb_write_header(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Builds one UDP fragment. Its length covers the 24 header bytes and this chunk alone, not the
// whole frame. The callers number fragments from 1 up to count. The pts is fixed at 5000, which
// the reassembly test checks on the delivered picture.
bytes datagram(uint8_t type, uint8_t flag, uint32_t count, uint32_t index, const bytes &chunk)
{
    jqv_fragment_header f;
    f.frame.length = (uint32_t)chunk.size() + 24;
    f.frame.type = type;
    f.frame.flag = flag;
    f.frame.pts = 5000;
    f.count = count;
    f.index = index;
    bytes out(24);
    jqv_write_header(f, out.data());
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

bytes read_bytes(const std::string &path)
{
    std::string text = test_util::read_file(path);
    return bytes(text.begin(), text.end());
}

bool ffmpeg(const std::string &args)
{
    return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Reads from memory like a connection that ends after the last byte.
vorn_read_fn memory_reader(const bytes &data, size_t &pos)
{
    // Both captures are references, so data and pos must outlive the returned reader. After a run
    // pos tells the test exactly how many bytes were consumed.
    return [&data, &pos](uint8_t *buf, uint32_t n) {
        // All or nothing: with 2 bytes left and 16 asked for, this reports the end and leaves pos
        // where it was.
        if (data.size() - pos < n)
            return 0;
        memcpy(buf, data.data() + pos, n);
        pos += n;
        return 1;
    };
}

// Entries of a /proc/self directory: threads (task) or descriptors (fd).
int count_entries(const char *dir)
{
    // Reading /proc/self/fd counts the descriptor opendir itself holds. Both the earlier and the
    // later count include it, so a comparison still holds. A directory that cannot be opened gives
    // 0.
    int n = 0;
    if (DIR *d = opendir(dir)) {
        // Names starting with a dot are passed over, which leaves out "." and "..".
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A member stays empty when its ffmpeg run fails, so tests assert on what they need before using
// it.
struct media {
    bytes key_264;    // one 320x240 key frame with its parameter sets
    bytes key_265;    // the same in H.265, 352x288
    std::vector<bytes> adts;
};

// The encoders run once, on the first call, and later calls share the same constant data.
// Everything is held in memory, so the files are not needed after the lambda returns.
const media &clip()
{
    static media m = [] {
        media r;
        test_util::temp_dir dir("vorn");
        std::string v = dir.path + "/k.h264", a = dir.path + "/a.aac";
        if (ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v libx264 -bsf:v h264_mp4toannexb " + v))
            r.key_264 = read_bytes(v);
        std::string h = dir.path + "/k.h265";
        if (ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 1 -c:v libx265 -x265-params log-level=none -f hevc " + h))
            r.key_265 = read_bytes(h);
        if (ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.5 -ac 2 -c:a aac -f adts " + a)) {
            bytes file = read_bytes(a);
            size_t pos = 0;
            // Splits the file into whole ADTS frames, headers included, so that each can be the
            // payload of one stream frame.
            while (pos + 7 <= file.size()) {
                // The 13-bit frame length is spread over three bytes: the low 2 bits of byte 3,
                // all of byte 4 and the top 3 bits of byte 5. Bytes 80 2E 7F give 0 + 368 + 3 =
                // 371.
                size_t len = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
                // The length counts the 7-byte header too, so a smaller value is invalid, and a 0
                // would keep the loop on the same spot forever. A frame cut off by the end of the
                // file is left out.
                if (len < 7 || pos + len > file.size())
                    break;
                r.adts.emplace_back(file.begin() + pos, file.begin() + pos + len);
                pos += len;
            }
        }
        return r;
    }();
    return m;
}

// Each test logs into a directory of its own, so a search in log() cannot match lines written by
// another test.
struct vorn_test : ::testing::Test {
    test_util::temp_dir dir{"vorn_log"};
    void SetUp() override { weblog_set_path((dir.path + "/log").c_str()); }
    // Runs before the dir member is destroyed, so the log no longer points into it by then.
    void TearDown() override { weblog_set_path("/tmp/web/log"); }
    std::string log() { return test_util::read_file(dir.path + "/log"); }
};

// A loopback HTTP peer: answers every connection with a head and the given bytes, then keeps
// the connection open (silent) until the next one arrives or it stops.
struct qvb_peer {
    int fd = -1, port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> run{true};
    bytes body;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    // When set, a connection is counted and closed without an answer, which the client sees as a
    // failed attempt.
    bool close_at_once = false;
    std::thread t;
    explicit qvb_peer(bytes b, bool close_now = false) : body(std::move(b)), close_at_once(close_now)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        // Listening starts before the constructor returns, so a client may connect right away; the
        // connection waits in the backlog until the thread accepts it.
        listen(fd, 16);
        t = std::thread([this] {
            int last = -1;
            while (run) {
                pollfd p = {fd, POLLIN, 0};
                // The 50 ms timeout makes the loop look at run again even when nobody connects;
                // the destructor's join depends on it.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                ++accepted;
                // The previous connection is closed only now. Until then its client sees silence
                // rather than an end of stream, which is what sets off the reader's watchdog.
                if (last >= 0)
                    ::close(last);
                last = -1;
                if (close_at_once) {
                    ::close(c);
                    continue;
                }
                char req[512];
                // Waits for the client to send something before answering; what it asks for is not
                // examined.
                recv(c, req, sizeof req, 0);
                // Without MSG_NOSIGNAL, a client that has already hung up could raise SIGPIPE and
                // end the whole test process.
                send(c, head.data(), head.size(), MSG_NOSIGNAL);
                send(c, body.data(), body.size(), MSG_NOSIGNAL);
                last = c;
            }
            if (last >= 0)
                ::close(last);
        });
    }
    ~qvb_peer()
    {
        // The thread has to be joined before fd is closed, or it could poll a descriptor number
        // that has been given to something else.
        run = false;
        t.join();
        ::close(fd);
    }
};

// A resolver that knows "peer.lan" only from its lookup number after_lookups + 1 on, and holds
// every lookup while hang is set.
struct late_resolver {
    static std::atomic<int> lookups, returned, after_lookups;
    static std::atomic<bool> hang;
    static std::string lookup(const char *host)
    {
        int n = ++lookups;
        while (hang)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++returned;
        return std::string(host) == "peer.lan" && n > after_lookups ? "127.0.0.1" : "";
    }
};
std::atomic<int> late_resolver::lookups{0}, late_resolver::returned{0}, late_resolver::after_lookups{0};
std::atomic<bool> late_resolver::hang{false};

} // namespace

TEST(vorn_url, schemes_hosts_ports_and_paths)
{
    struct row {
        const char *url;
        int result;
        const char *host;
        int port;
        const char *path;
    } rows[] = {
        {"http://10.0.0.2/0.qvb", 0, "10.0.0.2", 80, "/0.qvb"},
        {"http://10.0.0.2:8000", 0, "10.0.0.2", 8000, "/"},
        {"http://10.0.0.2:0/x.qvb", 0, "10.0.0.2", 80, "/x.qvb"},
        {"HTTP://h:81/a/b.qvb?x=1", 0, "h", 81, "/a/b.qvb?x=1"},
        {"a.qvb", -1, "", 0, ""},                 // shorter than the scheme: nothing read past it
        {"https://h/0.qvb", -1, "", 0, ""},
        {"rtsp://jqv/0.qvb", -1, "", 0, ""},
        {"http:///0.qvb", -1, "", 0, ""},
        {"http://h:99999/0.qvb", -1, "", 0, ""},
        {"http://h:8x/0.qvb", -1, "", 0, ""},
        {"http://user:pw@10.0.0.2:8000/0.qvb", 0, "10.0.0.2", 8000, "/0.qvb"},   // the login is dropped
        {"http://a:p@ss@10.0.0.2/0.qvb", 0, "10.0.0.2", 80, "/0.qvb"},
        {"http://10.0.0.2:8000/", 0, "10.0.0.2", 8000, "/"},
        {"http://10.0.0.2:8000?x=1", 0, "10.0.0.2", 8000, "/?x=1"},
        {"http://user:pw@/0.qvb", -1, "", 0, ""},
    };
    for (const row &r : rows) {
        std::string host, path;
        int port = 0;
        ASSERT_EQ(r.result, parse_http_url(r.url, &host, &port, &path)) << r.url;
        if (r.result == 0) {
            EXPECT_EQ(r.host, host) << r.url;
            EXPECT_EQ(r.port, port) << r.url;
            EXPECT_EQ(r.path, path) << r.url;
        }
    }
    struct jrow {
        const char *url;
        int result;
        const char *host;
        int port;
    } jrows[] = {
        {"jqv://@239.1.1.1:5000", 0, "239.1.1.1", 5000},
        {"jqv://@239.1.1.1", 0, "239.1.1.1", 1234},
        {"jqv://192.168.1.5:7000", 0, "192.168.1.5", 7000},
        {"http://h/jqv.qvb", -1, "", 0},    // "jqv" inside another URL is not UDP
        {"jqv://@", -1, "", 0},
        {"jqv", -1, "", 0},
        {"jqv://@:5000", 0, "", 5000},                  // a local port, no group
        {"jqv://:5000", 0, "", 5000},
        {"jqv://@239.1.1.1:5000/", 0, "239.1.1.1", 5000},
        {"jqv://@239.1.1.1/", 0, "239.1.1.1", 1234},
        {"jqv://user:pw@239.1.1.1:5000", 0, "239.1.1.1", 5000},
        {"jqv://@:", -1, "", 0},
        {"jqv://@:50x0", -1, "", 0},
    };
    for (const jrow &r : jrows) {
        std::string host;
        int port = 0;
        ASSERT_EQ(r.result, parse_jqv_url(r.url, &host, &port)) << r.url;
        if (r.result == 0) {
            EXPECT_EQ(r.host, host) << r.url;
            EXPECT_EQ(r.port, port) << r.url;
        }
    }
}

TEST(vorn_head, blank_line_or_size_cap_ends_the_head_and_a_non_200_is_refused)
{
    // consumed pins down where reading stops: a byte taken too many would be missing from the
    // first frame. The second row ends at byte 19, its fourth line-end character in a row, though
    // these come as \n\r\n\r. With no blank line the head is cut at 32769 bytes and still
    // accepted. The 404 head is read to its end before being refused, and the last row is a
    // connection that ends inside the head.
    struct row {
        std::string head;
        int result;
        size_t consumed;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nServer: Box\r\n\r\n", 1, 32},
        {"HTTP/1.1 200 OK\n\r\n\r", 1, 19},
        {std::string(40000, 'x'), 1, 32769},
        {"HTTP/1.1 404 Not Found\r\n\r\n", -1, 26},
        {"HTTP/1.1 200", 0, 12},
    };
    for (const row &r : rows) {
        bytes data(r.head.begin(), r.head.end());
        size_t pos = 0;
        std::string status;
        EXPECT_EQ(r.result, vorn_skip_http_head(memory_reader(data, pos), &status)) << r.head.substr(0, 30);
        EXPECT_EQ(r.consumed, pos) << r.head.substr(0, 30);
    }
}

TEST_F(vorn_test, http_frames_checks_and_key_frame_wait)
{
    const media &m = clip();
    ASSERT_FALSE(m.key_264.empty());
    ASSERT_GT(m.adts.size(), 5u);
    ptest::recording_sink sink;
    reader_vorn r;
    // attach() takes the place of open() here: the frames come from memory through read_frames(),
    // with no peer involved.
    r.attach(0, &sink, true, "");
    // Room for the largest payload; read_frames() is handed no size with the buffer.
    std::vector<uint8_t> buf(qvb_max_payload);

    bytes s;
    auto add = [&s](const bytes &f) { s.insert(s.end(), f.begin(), f.end()); };
    add(frame(100, 0, 1000, bytes(40, 1)));        // delta before any key frame: dropped
    add(frame(110, 8, 1000, bytes(160, 0xD5)));    // G.711 before the key frame: dropped
    add(frame(111, 0, 1000, m.adts[0]));           // AAC plays at once
    add(frame(112, 0, 1000, bytes(30, 9)));        // MP2: skipped, the next frame is read
    add(frame(100, 1, 40000, m.key_264));
    add(frame(100, 0, 80000, bytes(40, 2)));
    for (int i = 1; i < 6; i++)
        add(frame(111, 0, 1000 + i * 23220, m.adts[i]));
    add(frame(110, 8, 120000, bytes(160, 0xD5)));
    add(frame(100, 0, 1000, bytes(20, 3), 2));     // version 2 ends the connection
    // Must stay unread, since the frame before it ends the connection. The position check below
    // proves it.
    add(frame(100, 0, 1000, bytes(20, 4)));
    size_t pos = 0;
    EXPECT_EQ(reader_vorn::end_bad_head, r.read_frames(memory_reader(s, pos), buf.data()));
    // Left over are the 20 payload bytes of the version 2 frame and the whole last frame, 20 + 16
    // = 36 bytes. Of the bad frame only the header was consumed.
    EXPECT_EQ(s.size() - 20 - 36, pos);

    // The key frame and the delta after it; the delta sent before the key frame is not among them.
    ASSERT_EQ(2u, sink.video.size());
    EXPECT_EQ(100, sink.video[0].codec);
    EXPECT_EQ(m.key_264, sink.video[0].bytes);
    EXPECT_EQ(40000, sink.video[0].pts);
    // frame() puts no picture size in the header, so 320x240 has to come from the parameter sets
    // in the key frame.
    EXPECT_EQ(320, sink.video[0].width);
    EXPECT_EQ(240, sink.video[0].height);
    EXPECT_EQ(bytes(40, 2), sink.video[1].bytes);
    // 44.1 kHz AAC arrives as 48 kHz planar 10 ms blocks; the G.711 frame after the key frame
    // gives two blocks of the same values on both sides
    ASSERT_GE(sink.audio.size(), 6u);
    // 10 ms at 48 kHz is 480 samples per channel, and two channels make 960 values.
    for (const auto &a : sink.audio)
        EXPECT_EQ(960u, a.pcm.size());
    // 160 G.711 bytes are 20 ms at 8 kHz, hence two blocks. In the planar layout the left channel
    // is the first 480 values and the right one the rest.
    const auto &g = sink.audio.back().pcm;
    EXPECT_TRUE(std::equal(g.begin(), g.begin() + 480, g.begin() + 480));
    // This message gives the payload size, 30, while the one for the bad version gives the length
    // field, 20 + 16 = 36.
    EXPECT_NE(std::string::npos, log().find("unsupported qvb type:112 size:30"));
    EXPECT_NE(std::string::npos, log().find("invalid qvb head version:2 size:36"));

    // An empty payload, a payload one byte over the limit, and a good frame after which the data
    // ends. The last is accepted, and the run stops at the next header.
    struct bad {
        bytes head;
        int end;
    } bads[] = {
        {frame(100, 0, 0, {}), reader_vorn::end_bad_head},    // length 16
        {[] { bytes b = frame(100, 0, 0, bytes(1)); uint32_t l = qvb_max_payload + 17;
              // The length is the first field of the header, so it is overwritten in place: the
              // limit plus 1, plus the 16 header bytes.
              memcpy(b.data(), &l, 4); return b; }(), reader_vorn::end_too_big},
        {frame(100, 0, 0, bytes(5)), reader_vorn::end_read},
    };
    for (const bad &b : bads) {
        size_t p = 0;
        bytes in = b.head;
        // Only the header is left, so the size has to be refused before any payload is read; an
        // attempt to read it would give end_read instead.
        if (b.end == reader_vorn::end_too_big)
            in.resize(16);
        EXPECT_EQ(b.end, r.read_frames(memory_reader(in, p), buf.data()));
    }
    // the same complaint again within the interval is held back
    EXPECT_EQ(std::string::npos, log().find("invalid qvb head version:1 size:16"));
}

TEST_F(vorn_test, udp_reassembly_loss_type_change_and_bound)
{
    const media &m = clip();
    ASSERT_FALSE(m.key_264.empty());
    ptest::recording_sink sink;
    reader_vorn r;
    r.attach(0, &sink, true, "");
    const bytes &k = m.key_264;
    size_t half = k.size() / 2;
    // The two halves travel as fragments 1 and 2 of 2, and joined again they must equal the key
    // frame byte for byte.
    bytes a(k.begin(), k.begin() + half), b(k.begin() + half, k.end());

    // The datagram is a temporary that is gone after the call, so the reader has to keep its own
    // copy of the fragment. The length passed is the chunk plus the 24 header bytes.
    r.on_datagram(datagram(100, 1, 2, 1, a).data(), (int)(a.size() + 24));
    r.on_datagram(datagram(100, 1, 2, 2, b).data(), (int)(b.size() + 24));
    ASSERT_EQ(1u, sink.video.size());
    EXPECT_EQ(k, sink.video[0].bytes);
    EXPECT_EQ(5000, sink.video[0].pts);

    // an H.265 key frame gives its own size
    ASSERT_FALSE(m.key_265.empty());
    // Fragment 1 of 1: a whole frame in one datagram, delivered at once.
    bytes hevc = datagram(101, 1, 1, 1, m.key_265);
    r.on_datagram(hevc.data(), (int)hevc.size());
    ASSERT_EQ(2u, sink.video.size());
    EXPECT_EQ(101, sink.video[1].codec);
    EXPECT_EQ(352, sink.video[1].width);
    EXPECT_EQ(288, sink.video[1].height);

    // three fragments, the middle one lost: dropped, and the pictures wait for a key frame
    r.on_datagram(datagram(100, 0, 3, 1, bytes(100, 1)).data(), 124);
    // The index jumps from 1 to 3, which is the one lost fragment in the log. The 124 is 100
    // payload bytes plus 24 of header.
    r.on_datagram(datagram(100, 0, 3, 3, bytes(100, 3)).data(), 124);
    EXPECT_EQ(2u, sink.video.size());
    EXPECT_TRUE(r.waiting_for_key());
    EXPECT_NE(std::string::npos, log().find("udp lost:1"));

    // a video fragment while audio is being put together starts anew with it
    r.on_datagram(datagram(111, 0, 2, 1, bytes(10, 1)).data(), 34);
    // This frame also carries the key flag, so it ends the wait left by the loss above and becomes
    // the third picture.
    r.on_datagram(datagram(100, 1, 2, 1, a).data(), (int)(a.size() + 24));
    r.on_datagram(datagram(100, 1, 2, 2, b).data(), (int)(b.size() + 24));
    EXPECT_EQ(3u, sink.video.size());
    EXPECT_NE(std::string::npos, log().find("udp type error"));

    // short datagrams and unplayable types are ignored
    r.on_datagram(bytes(23, 0).data(), 23);
    // Type 112 is refused even as a complete single fragment, and nothing of it stays in the
    // reassembly buffer.
    r.on_datagram(datagram(112, 0, 1, 1, bytes(10)).data(), 34);
    EXPECT_EQ(0u, r.reassembly_bytes());

    // a frame that never closes cannot hold more than a whole frame's worth
    bytes chunk(60000, 7);
    // With a count of 100000 the last fragment never arrives. The loop offers 40 x 60000 =
    // 2,400,000 bytes, and the bound is checked after each datagram, not just at the end.
    bytes d = datagram(100, 0, 100000, 1, chunk);
    for (int i = 0; i < 40; i++) {
        r.on_datagram(d.data(), (int)d.size());
        ASSERT_LE(r.reassembly_bytes(), qvb_max_payload);
    }
    EXPECT_NE(std::string::npos, log().find("invalid qvb frame size:"));
    EXPECT_EQ(3u, sink.video.size());
}

TEST_F(vorn_test, live_http_reader_reconnects_and_closes_cleanly)
{
    const media &m = clip();
    ASSERT_FALSE(m.key_264.empty());
    bytes body = frame(100, 1, 40000, m.key_264);
    int threads = test_util::thread_count_baseline(), fds = count_entries("/proc/self/fd");
    ptest::recording_sink sink;
    {
        qvb_peer peer(body);
        libvorn_i *r = libvorn_create();
        std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/0.qvb";
        ASSERT_EQ(0, r->open(url.c_str(), 0, &sink, 1, ""));
        EXPECT_EQ(-1, r->open(url.c_str(), 0, &sink, 1, ""));
        EXPECT_EQ(1, sink.mediainfo_calls);
        ASSERT_TRUE(ptest::wait_for([&] { std::lock_guard<std::mutex> g(sink.lock); return !sink.video.empty(); }));
        // the peer then falls silent: the watchdog asks for a new connection after 3 s, and
        // that one brings the key frame again
        ASSERT_TRUE(ptest::wait_for([&] { return peer.accepted >= 2; }));
        ASSERT_TRUE(ptest::wait_for([&] { std::lock_guard<std::mutex> g(sink.lock); return sink.video.size() >= 2; }));
        // its threads wait in slices of 100 ms: a close not heard would take the 3 s watchdog
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, r->close());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
        EXPECT_EQ(0, r->close());
        libvorn_release(r);
    }
    // a joined thread's task entry may outlive the join a moment (slow under emulation)
    EXPECT_TRUE(ptest::wait_for([&] { return count_entries("/proc/self/task") == threads; }));
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    EXPECT_NE(std::string::npos, log().find("libvorn open http://127.0.0.1:"));
    reader_vorn other;
    EXPECT_EQ(-1, other.open("https://h/0.qvb", 0, &sink, 1, ""));
    EXPECT_NE(std::string::npos, log().find("not a private stream URL"));
}

TEST_F(vorn_test, a_name_is_looked_up_for_every_connection_and_a_hung_lookup_holds_no_close)
{
    const media &m = clip();
    ASSERT_FALSE(m.key_264.empty());
    qvb_peer peer(frame(100, 1, 40000, m.key_264));
    std::string url = "http://peer.lan:" + std::to_string(peer.port) + "/0.qvb";
    set_host_lookup_hook(late_resolver::lookup);

    // DNS not ready at boot: the first two lookups fail, the reader plays once the name resolves
    late_resolver::after_lookups = 2;
    ptest::recording_sink sink;
    {
        reader_vorn r;
        ASSERT_EQ(0, r.open(url.c_str(), 0, &sink, 0, ""));
        EXPECT_TRUE(ptest::wait_for([&] { std::lock_guard<std::mutex> g(sink.lock); return !sink.video.empty(); }, 30000));
        EXPECT_GE(late_resolver::lookups.load(), 3);
        r.close();
    }
    EXPECT_NE(std::string::npos, log().find("connect: peer.lan does not resolve"));

    // a resolver that never answers: close returns all the same
    late_resolver::hang = true;
    int before = late_resolver::lookups.load();
    std::atomic<bool> closed{false};
    std::thread closer;
    {
        auto r = std::make_shared<reader_vorn>();
        ASSERT_EQ(0, r->open(url.c_str(), 0, &sink, 0, ""));
        EXPECT_TRUE(ptest::wait_for([&] { return late_resolver::lookups.load() > before; }, 30000));
        closer = std::thread([r, &closed] {
            r->close();
            closed = true;
        });
        EXPECT_TRUE(ptest::wait_for([&] { return closed.load(); }, 30000)) << "close waited on the resolver";
    }
    late_resolver::hang = false;
    closer.join();
    // the abandoned lookup ends by itself
    EXPECT_TRUE(ptest::wait_for([] { return late_resolver::returned.load() == late_resolver::lookups.load(); }, 30000));
    set_host_lookup_hook(nullptr);
}

TEST_F(vorn_test, refusing_peer_is_called_at_a_bounded_rate_and_logged_sparingly)
{
    ptest::recording_sink sink;
    qvb_peer peer({}, true);    // accepts and hangs up at once
    reader_vorn r;
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/0.qvb";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, r.open(url.c_str(), 0, &sink, 1, ""));
    // attempts 1 s, then 2 s apart: the third cannot come before 3 s
    ASSERT_TRUE(ptest::wait_for([&] { return r.attempts() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // in the 4 s pause before the fourth attempt: only a close that ends the pause is this quick
    auto t0 = std::chrono::steady_clock::now();
    r.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_LE(peer.accepted, 4);
    std::string text = log();
    size_t lines = 0;
    for (size_t at = text.find("connect: 127.0.0.1"); at != std::string::npos; at = text.find("connect: 127.0.0.1", at + 1))
        ++lines;
    EXPECT_EQ(1u, lines);
}

TEST_F(vorn_test, live_udp_reader_plays_datagrams_and_reopens_when_they_stop)
{
    const media &m = clip();
    ASSERT_FALSE(m.key_264.empty());
    int port = ptest::free_port(SOCK_DGRAM);
    ptest::recording_sink sink;
    reader_vorn r;
    // on a local port: no group named
    std::string url = "jqv://@:" + std::to_string(port) + "/";
    ASSERT_EQ(0, r.open(url.c_str(), 0, &sink, 0, ""));
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bytes d = datagram(100, 1, 1, 1, m.key_264);
    auto send_key = [&] { sendto(tx, d.data(), d.size(), 0, (sockaddr *)&to, sizeof to); };
    ASSERT_TRUE(ptest::wait_for([&] { send_key(); std::lock_guard<std::mutex> g(sink.lock); return !sink.video.empty(); }));
    // 3 s of silence: the socket is opened anew and still receives
    ASSERT_TRUE(ptest::wait_for([&] { return r.attempts() >= 2; }));
    ASSERT_TRUE(ptest::wait_for([&] { send_key(); std::lock_guard<std::mutex> g(sink.lock); return sink.video.size() >= 2; }));
    ::close(tx);
    r.close();
}
