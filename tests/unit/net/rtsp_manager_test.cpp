// Tests of the RTSP server object: delivery to UDP and interleaved clients, the UDP port search,
// the client registry and the choice of listening ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "config.h"
#include "fake_tcp.h"
#include "rtsp_manager.h"
#include "weblog.h"
#include "rtsp_user.h"

namespace {

// A loopback UDP receiver on a free port.
struct receiver {
    udp_socket s;
    int port = 0;
    receiver()
    {
        // Port 0 lets the kernel choose; the number is read back below so that a test can register
        // it as a client's port.
        s.open("127.0.0.1", 0, false);
        sockaddr_in a = {};
        socklen_t n = sizeof a;
        getsockname(s.fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    // The next datagram within 1 s; empty when none. from: the sender's port.
    std::string next(int *from = nullptr, int timeout_ms = 1000)
    {
        pollfd p = {s.fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char buf[2048];
        // Goes in as the buffer's size and comes back as the length of the datagram.
        int len = sizeof buf;
        uint32_t addr;
        uint16_t port_from;
        if (!s.recv_from(buf, len, addr, port_from))
            return "";
        if (from)
            *from = port_from;
        return std::string(buf, len);
    }
};

// A free quadruple's first port, searched like the server does, in a range of this process.
int free_range_start()
{
    // Gives each process a block of 100 ports: process id 1234 has remainder 34 and starts at
    // 23600. The tests take different offsets within the block, so a new one needs a free offset
    // too.
    return 20200 + (getpid() % 400) * 100;
}

// 0x80 is RTP version 2 with no other flag set. The second byte is either the marker bit plus
// payload type or an RTCP packet type; n must be at least 2.
std::string packet(uint8_t second, size_t n = 40)
{
    std::string p(n, 'p');
    p[0] = (char)0x80;
    p[1] = (char)second;
    return p;
}

struct rtsp_manager_test : ::testing::Test {
    fake_tcp tcp;
    std::unique_ptr<rtsp_manager> server;
    void SetUp() override
    {
        // The program's default, not the bare record's 0: a socket buffer of a few hundred bytes
        // drops the third datagram a busy reader has not taken yet.
        adv_cfg.udp_sock_buf_size = 1 << 20;
        server.reset(new rtsp_manager(&tcp));
        int first = free_range_start();
        ASSERT_EQ(server->start(0, 0, first, first + 19), 0);
    }
    void TearDown() override
    {
        server.reset();
        for (int id : {100, 102, 104, 106, 108})
            rtsp_client_remove_all(id);
    }
    void add(int id, int v_rtp, int v_rtcp, int a_rtp, int a_rtcp, int udp)
    {
        rtsp_client c;
        c.conn_id = id;
        c.video_rtp = v_rtp;
        c.video_rtcp = v_rtcp;
        c.audio_rtp = a_rtp;
        c.audio_rtcp = a_rtcp;
        c.peer_ipv4 = 0x7f000001;
        c.udp = udp;
        rtsp_client_add(0, c);
    }
};

TEST(rtsp_rtcp, classification)
{
    // The values sit on both sides of each boundary: 192 and 195 count as RTCP while 191 and 196
    // do not, and 200 and 210 do while 199 and 211 do not. 224 is payload type 96 with the marker
    // bit, which must stay RTP.
    struct {
        int second;
        int rtcp;
    } cases[] = {{96, 0}, {97, 0}, {33, 0}, {191, 0}, {192, 1}, {195, 1}, {196, 0}, {199, 0},
                 {200, 1}, {201, 1}, {210, 1}, {211, 0}, {224, 0}};
    for (auto &c : cases)
        EXPECT_EQ(rtsp_is_rtcp(packet((uint8_t)c.second).data(), 40), c.rtcp) << c.second;
    // One byte is too short to contain a packet type and must not be taken for RTCP.
    EXPECT_EQ(rtsp_is_rtcp("\x80", 1), 0);
}

TEST_F(rtsp_manager_test, delivers_to_udp_and_interleaved_clients)
{
    int base = server->udp_base();
    receiver v_rtp, v_rtcp, a_rtp, a_rtcp, only_audio;
    add(100, v_rtp.port, v_rtcp.port, a_rtp.port, a_rtcp.port, 1);   // UDP, both tracks
    add(102, 0, 1, 2, 3, 0);                                         // interleaved, both tracks
    add(104, -1, -1, only_audio.port, only_audio.port + 1, 1);       // UDP, audio only
    add(106, -1, -1, 6, 7, 0);                                       // interleaved, audio only
    add(108, 0, 1, -1, -1, 0);                                       // interleaved, video only

    // The video packet carries the marker bit and so completes a frame; without it the interleaved
    // clients would receive nothing yet.
    std::string rtp = packet(0x80 | 96), rtcp = packet(200), audio = packet(0x80 | 97, 30);
    server->push_rtp(0, 1, 0, (const uint8_t *)rtp.data(), (int)rtp.size());
    server->push_rtp(0, 1, 1, (const uint8_t *)rtcp.data(), (int)rtcp.size());
    server->push_rtp(0, 0, 0, (const uint8_t *)audio.data(), (int)audio.size());
    server->push_rtp(0, 0, 1, (const uint8_t *)rtcp.data(), (int)rtcp.size());

    // The sender's port shows which of the four server sockets was used: video RTP, video RTCP,
    // audio RTP and audio RTCP, counted up from the base.
    int from = 0;
    EXPECT_EQ(v_rtp.next(&from), rtp);
    EXPECT_EQ(from, base);
    EXPECT_EQ(v_rtcp.next(&from), rtcp);
    EXPECT_EQ(from, base + 1);
    EXPECT_EQ(a_rtp.next(&from), audio);
    EXPECT_EQ(from, base + 2);
    EXPECT_EQ(a_rtcp.next(&from), rtcp);
    EXPECT_EQ(from, base + 3);
    EXPECT_EQ(only_audio.next(), audio);
    EXPECT_EQ(only_audio.next(nullptr, 100), "") << "no video for an audio-only client";

    // Each packet is preceded by "$", the channel and a 16-bit length: 0x28 is 40 and 0x1e is 30.
    // The explicit length 4 is needed because the header contains zero bytes.
    EXPECT_EQ(tcp.to(102), std::string("$\x00\x00\x28", 4) + rtp + std::string("$\x02\x00\x1e", 4) + audio)
        << "RTCP never goes interleaved";
    EXPECT_EQ(tcp.to(106), std::string("$\x06\x00\x1e", 4) + audio);
    EXPECT_EQ(tcp.to(108), std::string("$\x00\x00\x28", 4) + rtp);

    // TS over RTP arrives as video.
    std::string ts = packet(33, 1328);
    tcp.clear();
    server->push_rtp(0, 1, 0, (const uint8_t *)ts.data(), (int)ts.size());
    EXPECT_EQ(v_rtp.next(), ts);
    // 1328 is 0x0530, so this length fills both bytes and would show a swapped order.
    EXPECT_EQ(tcp.to(102), std::string("$\x00\x05\x30", 4) + ts);
}

TEST_F(rtsp_manager_test, sessions_and_registry_follow_connections)
{
    server->on_accept(100, 554);
    server->on_accept(102, 8554);
    EXPECT_EQ(server->session_count(), 2u);
    // One buffer carries three requests, and both connections get the same one, so their sessions
    // must not share any state.
    vexa::shared_buffer b = chunk("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                                  "SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"
                                  "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    input_cfg[0].outputs[0].targets.rtsp_uri = "/0";
    adv_cfg.httpts_password_enable = 0;
    server->on_recv(100, b);
    server->on_recv(102, b);
    server->on_recv(999, b);   // unknown id: dropped
    EXPECT_EQ(tcp.to(999), "");
    std::map<int, rtsp_client> m;
    rtsp_client_snapshot(0, m);
    EXPECT_EQ(m.size(), 2u);
    // A connection that leaves without TEARDOWN is gone from both.
    server->on_close(100);
    EXPECT_EQ(server->session_count(), 1u);
    // The same map is used again: the snapshot has to replace its old contents for the count to
    // drop from two to one.
    rtsp_client_snapshot(0, m);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.count(102), 1u);
    // Data arriving after the close must not bring the session or its registry entry back.
    server->on_recv(100, b);
    rtsp_client_snapshot(0, m);
    EXPECT_EQ(m.size(), 1u);
    // Stopping forgets every connection.
    server->stop();
    EXPECT_EQ(server->session_count(), 0u);
    rtsp_client_snapshot(0, m);
    EXPECT_TRUE(m.empty());
}

TEST(rtsp_manager_start, fails_without_a_free_udp_quadruple)
{
    int first = free_range_start() + 40;
    fake_tcp tcp;
    {
        // One port of each candidate quadruple taken; parallel tests may hold a range, so look on.
        udp_socket taken[2];
        bool held = false;
        for (int tries = 0; tries < 20 && !held; tries++) {
            taken[0].close();
            taken[1].close();
            // Ports first + 2 and first + 4 are enough: any four neighbouring ports between first
            // and first + 7 include at least one of them.
            held = taken[0].open(nullptr, first + 2, false) && taken[1].open(nullptr, first + 4, false);
            if (!held)
                first += 1000;
        }
        ASSERT_TRUE(held);
        rtsp_manager m(&tcp);
        EXPECT_EQ(m.start(0, 0, first, first + 7), -1);
    }
    rtsp_manager m(&tcp);
    // The blocking sockets went out of scope above, so the same range now works and the search
    // settles on its first port.
    EXPECT_EQ(m.start(0, 0, first, first + 7), 0);
    EXPECT_EQ(m.udp_base(), first);
}

TEST(rtsp_manager_start, fails_when_it_cannot_listen)
{
    rtsp_manager first;
    int range = free_range_start() + 60;
    // This server takes the first quadruple of the range and leaves exactly one for the next.
    ASSERT_EQ(first.start(0, 0, range, range + 7), 0);
    int port = first.listen_port(1);
    ASSERT_GT(port, 0);
    rtsp_manager second;
    // The TCP port is already in use, so the start fails although the second UDP quadruple was
    // free.
    EXPECT_EQ(second.start(port, 0, range, range + 7), -1);
    // Its UDP ports were given back.
    rtsp_manager third;
    // Its range is only the quadruple that the failed start could have taken, so success means
    // that those ports were released.
    EXPECT_EQ(third.start(0, 0, range + 4, range + 7), 0);
}

// Binds to port 0, notes the number the kernel chose and closes the socket without listening, so
// that a server can bind the port next.
int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(rtsp_manager_start, answers_on_both_ports)
{
    int p1 = free_tcp_port(), p2 = free_tcp_port();
    rtsp_manager m;
    int range = free_range_start() + 80;
    ASSERT_EQ(m.start(p1, p2, range, range + 7), 0);
    for (int port : {p1, p2}) {
        tcp_socket c;
        ASSERT_EQ(c.connect("127.0.0.1", port), 1) << port;
        std::string req = "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
        ASSERT_EQ(c.send_all(req.data(), (int)req.size()), 1);
        char reply[32] = {};
        // 24 is the status line with its line end, 17 bytes, plus "CSeq: 7". The array is zeroed,
        // so the text is terminated for the comparison.
        ASSERT_EQ(c.recv_all(reply, 24), 1);
        EXPECT_STREQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 7") << port;
    }
}

TEST(rtsp_manager_start, a_port_held_elsewhere_costs_that_port_only)
{
    // Sends whatever these starts write to the web log to /dev/null.
    weblog_set_path("/dev/null");
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(held, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t n = sizeof a;
    getsockname(held, (sockaddr *)&a, &n);
    int busy = ntohs(a.sin_port);
    int range = free_range_start() + 88;
    // The busy port is tried in second and then in first place; start() must succeed both times.
    for (bool busy_first : {false, true}) {
        int free_port = free_tcp_port();
        rtsp_manager m;
        ASSERT_EQ(busy_first ? m.start(busy, free_port, range, range + 7)
                             : m.start(free_port, busy, range, range + 7), 0) << busy_first;
        // Index 1 gives the port that was opened, even when it was passed as the second one.
        EXPECT_EQ(m.listen_port(1), free_port);
        tcp_socket c;
        EXPECT_EQ(c.connect("127.0.0.1", free_port), 1);
        // Frees the UDP range, which the next round uses again.
        m.stop();
    }
    ::close(held);
}

TEST(rtsp_ports, checked_against_the_web_server)
{
    // Port 554 is offered next to the configured one, and a port equal to the web server's is
    // dropped: web 554 with RTSP 8554 leaves 8554, which moves up to first place. 0 marks an
    // unused place. The check and the list are separate results: web port 0 is refused, yet both
    // RTSP ports are still listed.
    struct {
        int http, rtsp;
        int ok;
        int p1, p2;
    } cases[] = {
        {8000, 8554, 0, 554, 8554},
        {80, 8554, 0, 554, 8554},
        {8000, 554, 0, 554, 0},
        {8554, 8554, -1, 554, 0},
        {554, 8554, -1, 8554, 0},
        {8000, 80, -1, 554, 0},
        {8000, 70000, -1, 554, 0},
        {554, 554, -1, 0, 0},
        {0, 8554, -1, 554, 8554},
    };
    for (auto &c : cases) {
        EXPECT_EQ(rtsp_check_ports(c.http, c.rtsp), c.ok) << c.http << " " << c.rtsp;
        // Starting from -1 shows that both values are written, including the zeros.
        int p1 = -1, p2 = -1;
        rtsp_listen_ports(c.http, c.rtsp, &p1, &p2);
        EXPECT_EQ(p1, c.p1) << c.http << " " << c.rtsp;
        EXPECT_EQ(p2, c.p2) << c.http << " " << c.rtsp;
    }
}

TEST_F(rtsp_manager_test, interleaved_video_goes_out_frame_by_frame)
{
    // 102 takes video and audio and 104 video only; the difference decides below who is sent a
    // frame early.
    add(102, 0, 1, 2, 3, 0);
    add(104, 4, 5, -1, -1, 0);
    // Only the last packet has the marker bit (0x80) that ends a video frame.
    std::string p1 = packet(96, 1200), p2 = packet(96, 1200), last = packet(0x80 | 96, 300);
    std::string audio = packet(0x80 | 97, 30);
    auto push = [&](int video, const std::string &p) {
        server->push_rtp(0, video, 0, (const uint8_t *)p.data(), (int)p.size());
    };
    // Builds the expected bytes: 1200 is 0x04b0, so its length bytes are 0x04 and 0xb0.
    auto framed = [](int ch, const std::string &p) {
        return std::string{'$', (char)ch, (char)(p.size() >> 8), (char)(p.size() & 0xff)} + p;
    };
    push(1, p1);
    push(1, p2);
    EXPECT_TRUE(tcp.log.empty()) << "the frame is not complete yet";
    push(1, last);
    // Three packets for each of two clients make two sends, not six.
    ASSERT_EQ(tcp.log.size(), 2u) << "one buffer per connection";
    EXPECT_EQ(tcp.to(102), framed(0, p1) + framed(0, p2) + framed(0, last));
    EXPECT_EQ(tcp.to(104), framed(4, p1) + framed(4, p2) + framed(4, last));
    tcp.clear();
    // Audio in the middle of a frame goes out at once, after what came before it.
    push(1, p1);
    push(0, audio);
    // The waiting video part must leave before the audio to keep the order within the connection.
    // 104 gets no audio, so its part goes on waiting until the frame ends.
    EXPECT_EQ(tcp.to(102), framed(0, p1) + framed(2, audio));
    EXPECT_EQ(tcp.to(104), "");
    push(1, last);
    EXPECT_EQ(tcp.to(104), framed(4, p1) + framed(4, last));
    tcp.clear();
    // MPEG-TS over RTP has no frame ends: every packet goes out at once.
    std::string ts = packet(33, 1328);
    push(1, ts);
    EXPECT_EQ(tcp.to(102), framed(0, ts));
    // A connection that left mid-frame leaves nothing behind for a newcomer on its channels.
    tcp.clear();
    push(1, p1);
    // 104 leaves while p1 is still waiting for it; the newcomer below takes over channels 4 and 5
    // and must see only the packet pushed after it joined.
    rtsp_client_remove(0, 104);
    push(1, last);
    add(106, 4, 5, -1, -1, 0);
    push(1, last);
    EXPECT_EQ(tcp.to(106), framed(4, last));
}

} // namespace

namespace {

// What a UDP player sends: its RTCP port's receiver reports to the server's RTCP port.
void send_from(receiver &from, int to_port, const std::string &bytes)
{
    from.s.send_to(bytes.data(), (int)bytes.size(), 0x7f000001, (uint16_t)to_port);
}

bool deadline_set(fake_tcp &tcp, uint32_t id, size_t count)
{
    for (int i = 0; i < 200; i++) {
        {
            std::lock_guard<std::mutex> g(tcp.lock);
            if (tcp.deadlines[id].size() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Receiver reports from a playing UDP client's address and ports keep its session; anything
// else sent to the UDP ports keeps nobody's.
TEST_F(rtsp_manager_test, rtcp_reports_over_udp_keep_the_session)
{
    int base = server->udp_base();
    receiver v_rtp, v_rtcp, a_rtp, a_rtcp, stranger;
    add(100, v_rtp.port, v_rtcp.port, a_rtp.port, a_rtcp.port, 1);
    add(102, 0, 1, 2, 3, 0);   // interleaved: its reports come over the connection
    std::string rr = packet(201, 32);
    send_from(stranger, base + 1, rr);       // someone else's report
    send_from(v_rtcp, base + 1, packet(96));  // not RTCP
    send_from(v_rtcp, base + 1, rr);
    ASSERT_TRUE(deadline_set(tcp, 100, 1));
    send_from(a_rtcp, base + 3, rr);
    ASSERT_TRUE(deadline_set(tcp, 100, 2));
    std::lock_guard<std::mutex> g(tcp.lock);
    EXPECT_EQ((std::vector<int64_t>{rtsp_session_timeout(), rtsp_session_timeout()}), tcp.deadlines[100]);
    EXPECT_TRUE(tcp.deadlines[102].empty());
    EXPECT_EQ(2u, server->rtcp_reports());
}

// A UDP player that sends nothing but its receiver reports plays on past several session
// time-outs; once the reports stop, the session ends.
TEST(rtsp_manager_session, a_udp_player_kept_alive_by_rtcp_alone)
{
    input_cfg[0].outputs[0].targets.rtsp_uri = "/0";
    adv_cfg.httpts_password_enable = 0;
    rtsp_set_session_timeout(1000);
    rtsp_manager m;
    int range = free_range_start() + 96;
    ASSERT_EQ(m.start(0, 0, range, range + 3), 0);
    receiver rtp, rtcp;
    tcp_socket c;
    ASSERT_EQ(c.connect("127.0.0.1", m.listen_port(1)), 1);
    std::string req = "DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                      "SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                      std::to_string(rtp.port) + "-" + std::to_string(rtcp.port) +
                      "\r\n\r\nPLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    ASSERT_EQ(c.send_all(req.data(), (int)req.size()), 1);
    std::string replies;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (replies.find("CSeq: 3") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p = {c.fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            replies.append(buf, (size_t)n);
        }
    }
    ASSERT_NE(std::string::npos, replies.find("CSeq: 3")) << replies;
    std::string rr = packet(201, 32);
    // Three time-outs' worth of reports, one every 150 ms: still playing.
    for (int i = 0; i < 20; i++) {
        rtcp.s.send_to(rr.data(), (int)rr.size(), 0x7f000001, (uint16_t)(m.udp_base() + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pollfd p = {c.fd, POLLIN, 0};
        char byte;
        ASSERT_FALSE(poll(&p, 1, 0) > 0 && recv(c.fd, &byte, 1, MSG_PEEK) == 0) << "cut after " << i << " reports";
    }
    EXPECT_GE(m.rtcp_reports(), 20u);
    // Silent: the session ends.
    pollfd p = {c.fd, POLLIN, 0};
    char byte;
    ASSERT_GT(poll(&p, 1, 5000), 0);
    EXPECT_EQ(0, recv(c.fd, &byte, 1, 0));
    rtsp_set_session_timeout(60000);
}
