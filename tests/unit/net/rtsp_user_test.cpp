// Tests of the RTSP request handling: cutting requests out of reads, the replies and errors, the
// transport choice, authentication and the session description.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <thread>

#include "config.h"
#include "fake_tcp.h"
#include "http_request.h"
#include "http_service.h"
#include "rtsp_manager.h"
#include "rtsp_user.h"
#include "timeutil.h"

namespace {

// The key under which fake_tcp records this connection's replies, deadlines, idle flag and wakes;
// cast to int, it is also the key in the client registry.
const uint32_t conn = 200;
// First server port that SETUP replies count from: track1 is answered with 20080-20081, track2
// with base + 2, so 20082-20083.
const int base = 20080;

// googletest builds a new fixture for each test, so the recorder and the session start fresh,
// while settings, password, throttle, descriptions and client registry are process-wide and have
// to be reset by hand.
struct rtsp_user_test : ::testing::Test {
    fake_tcp tcp;
    rtsp_user user{&tcp, conn, base};

    void SetUp() override
    {
        adv_cfg.httpts_password_enable = 0;
        adv_cfg.ts_over_rtsp = 0;
        input_cfg[0].outputs[0].targets.rtsp_uri = "/0";
        html_password = "pw1";
        web_login_throttle().set_limits(login_throttle_limits());   // no failures of other tests
        get_sdp_store().set(0, 1, 0, "");
        get_sdp_store().set(0, 0, 0, "");
        get_sdp_store().set(0, 0, 1, "");
        rtsp_client_remove_all((int)conn);
    }
    void TearDown() override { rtsp_client_remove_all((int)conn); }

    // One call stands for one read from the socket. The peer address travels in a word of the
    // buffer, not in the bytes; PLAY later copies it into the registry as peer_ipv4. The replies
    // are recorded by the time this returns, so take() may follow at once.
    void feed(const std::string &bytes)
    {
        vexa::shared_buffer b = chunk(bytes);
        b.words[tcp_word_peer] = 0x7f000001;
        user.on_recv(b);
    }
    // Empties the log as well, so a comparison sees just the replies since the previous take(). A
    // test that skips it finds older replies in front of the one it looks for.
    std::string take()
    {
        std::string r = tcp.to(conn);
        tcp.clear();
        return r;
    }
    // Looks at stream 0 alone, the stream that the path "/0" selects.
    std::map<int, rtsp_client> clients()
    {
        std::map<int, rtsp_client> m;
        rtsp_client_snapshot(0, m);
        return m;
    }
};

std::string opt(int cseq)
{
    return "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// Takes the number as text because the reply echoes the header's text, and a request without a
// usable CSeq is answered with "0".
std::string opt_reply(const std::string &cseq)
{
    return "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
           "\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
           "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n";
}

// An interleaved frame: '$', the channel, the payload length in two bytes with the high one first,
// then the payload. frame(1, 256) starts with '$' 01 01 00. The length field limits n to 65535.
std::string frame(uint8_t channel, size_t n)
{
    std::string f = {'$', (char)channel, (char)(n >> 8), (char)(n & 0xff)};
    // Payload full of request-like bytes, so a parser that looks into it would answer them.
    std::string body = "OPTIONS x RTSP/1.0\r\n\r\n";
    // Whole copies of the 22-byte text overshoot, and the resize cuts them back: for n = 52 the
    // string grows 4, 26, 48, 70 and ends at 56. The length must match the header exactly, or the
    // request behind the frame would be cut in the wrong place.
    while (f.size() < 4 + n)
        f += body;
    f.resize(4 + n);
    return f;
}

TEST_F(rtsp_user_test, cuts_requests_out_of_reads)
{
    // Each element of reads arrives as one on_recv. In the split frame the length 0x0100 is itself
    // divided: the high byte comes in the second read, the low byte in the third with 100 payload
    // bytes, and the last read brings the other 156 and a request. In the last case Content-Length
    // 12 covers "ping: pong" and its line end, so the next request starts right after it.
    struct {
        const char *name;
        std::vector<std::string> reads;
        std::string replies;
    } cases[] = {
        {"two in one read", {opt(1) + opt(2)}, opt_reply("1") + opt_reply("2")},
        {"split over three", {"OPTIONS rtsp://h/0 RT", "SP/1.0\r\nCSeq: 3\r\n\r", "\n"}, opt_reply("3")},
        {"frame alone, then request", {frame(1, 52), opt(4)}, opt_reply("4")},
        {"frame then request in one read", {frame(1, 52) + opt(5)}, opt_reply("5")},
        {"request, frame, request", {opt(6) + frame(3, 28) + opt(7)}, opt_reply("6") + opt_reply("7")},
        {"frame split inside its header and body", {"$", std::string("\x01\x01", 2),
          std::string("\x00", 1) + frame(1, 256).substr(4, 100), frame(1, 256).substr(104) + opt(8)},
         opt_reply("8")},
        {"large frame then request", {frame(0, 65535) + opt(9)}, opt_reply("9")},
        {"blank lines before a request", {"\r\n\r\n" + opt(10)}, opt_reply("10")},
        {"no CSeq", {"OPTIONS rtsp://h/0 RTSP/1.0\r\n\r\n"}, opt_reply("0")},
        {"body skipped with its request",
         {"SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 11\r\nSession: 77\r\nContent-Length: 12\r\n\r\n"
          "ping: pong\r\n" + opt(12)},
         "RTSP/1.0 200 OK\r\nCSeq: 11\r\nSession: 77\r\n\r\n" + opt_reply("12")},
    };
    for (auto &c : cases) {
        // A new session per case, so bytes left over from one case cannot complete or spoil the
        // next one.
        rtsp_user u(&tcp, conn, base);
        for (auto &r : c.reads) {
            vexa::shared_buffer b = chunk(r);
            u.on_recv(b);
        }
        EXPECT_EQ(take(), c.replies) << c.name;
    }
}

TEST_F(rtsp_user_test, errors_are_answered)
{
    // Methods are matched with their case, and the path must match as a whole: "/0/" is not "/0".
    // A missing or multicast transport, a channel that is no number and a port above 65535 all end
    // in 461.
    struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"PAUSE rtsp://h/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 5\r\n\r\n"},
        {"options rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 2\r\n\r\n"},
        {"DESCRIBE rtsp://h/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n"},
        {"DESCRIBE rtsp://h:8554/0/ RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\n\r\n"},
        {"DESCRIBE\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\n\r\n"},
        {"SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 6\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 6\r\n\r\n"},
        {"SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 7\r\nTransport: RTP/AVP;multicast;port=5000-5001\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 7\r\n\r\n"},
        {"SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 8\r\nTransport: RTP/AVP/TCP;interleaved=x-1\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 8\r\n\r\n"},
        {"SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP;client_port=70000-70001\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 9\r\n\r\n"},
        {"PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 10\r\n\r\n", "RTSP/1.0 454 Session Not Found\r\nCSeq: 10\r\n\r\n"},
    };
    // All cases share one session, so this also shows that an error reply leaves the connection
    // usable. The closing PLAY gets 454 because no DESCRIBE or SETUP before it succeeded.
    for (auto &c : cases) {
        feed(c.request);
        EXPECT_EQ(take(), c.reply) << c.request;
    }
    EXPECT_TRUE(clients().empty());
}

TEST_F(rtsp_user_test, headers_match_by_whole_name_and_never_echo_line_breaks)
{
    // Names match regardless of case and the blank after the colon is optional. A value ends at
    // the first CR or LF, even a lone one; copied further, it would put a line of the client's
    // choosing into the reply. An empty value counts as a missing header and gives "0".
    struct {
        std::string headers;
        std::string cseq;
    } cases[] = {
        {"X-CSeq: 5\r\n", "0"},
        {"X-CSeq: 5\r\nCSeq: 6\r\n", "6"},
        {"cseq:7\r\n", "7"},
        {"CSeq: 8\rInjected: yes\r\n", "8"},
        {"CSeq: 9\nInjected: yes\r\n", "9"},
        {"CSeq: \r\n", "0"},
    };
    for (auto &c : cases) {
        // Each entry brings its own line end, so the added one forms the blank line that ends the
        // request.
        feed("OPTIONS rtsp://h/0 RTSP/1.0\r\n" + c.headers + "\r\n");
        EXPECT_EQ(take(), opt_reply(c.cseq)) << c.headers;
    }
    // Session is echoed too and follows the same rule: the value stops at the lone CR, leaving 12.
    feed("GET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\nSession: 12\rX: y\r\n\r\n");
    EXPECT_EQ(take(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12\r\n\r\n");
}

TEST_F(rtsp_user_test, play_without_setup_is_refused)
{
    feed("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    take();
    feed("PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // 455 and not 454: the DESCRIBE has already chosen a stream, what is missing is a track set up
    // for it.
    EXPECT_EQ(take(), "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 2\r\n\r\n");
    EXPECT_TRUE(clients().empty());
}

TEST_F(rtsp_user_test, requests_and_reports_keep_the_session_bytes_alone_do_not)
{
    // Two different values, so that each recorded deadline tells which of the two time-outs was
    // applied.
    rtsp_set_session_timeout(1234);
    rtsp_set_header_timeout(567);
    // A reference, so deadlines set by later feeds show up here. The expected sequence is 567, 567
    // for the two OPTIONS, then 1234 for SETUP and 1234 for the interleaved report, which makes
    // the four counted below, and 567 again after TEARDOWN.
    std::vector<int64_t> &set = tcp.deadlines[conn];
    // Without a session a request buys the header time only, so idle connections hold no slot
    // for long, and between requests the connection may make room for a newcomer.
    feed(opt(1) + "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSe");
    EXPECT_EQ((std::vector<int64_t>{567}), set);
    EXPECT_FALSE(tcp.idle[conn]);   // a request is on its way
    feed("q: 2");   // a request trickling in keeps nothing
    EXPECT_EQ(1u, set.size());
    feed("\r\n\r\n");
    EXPECT_EQ((std::vector<int64_t>{567, 567}), set);
    EXPECT_TRUE(tcp.idle[conn]);
    feed("SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(1234, set.back());   // a session: the session time
    EXPECT_FALSE(tcp.idle[conn]);   // and never closed for a newcomer
    feed(frame(1, 40));   // an RTCP report over the connection keeps it
    EXPECT_EQ(4u, set.size());
    EXPECT_EQ(1234, set.back());
    feed("TEARDOWN rtsp://h/0 RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(567, set.back());
    EXPECT_TRUE(tcp.idle[conn]);
    // The time-outs are process-wide and SetUp does not touch them, so they are put back here. The
    // checks above are all EXPECTs, so a failed one still reaches these lines.
    rtsp_set_session_timeout(60000);
    rtsp_set_header_timeout(10000);
}

TEST_F(rtsp_user_test, request_without_end_is_bounded)
{
    // Exactly rtsp_max_request bytes without a blank line are still waited on in silence; the four
    // bytes after them pass the limit, which brings the 400 and the close. No header was parsed by
    // then, hence CSeq 0.
    feed(std::string(rtsp_max_request, 'A'));
    EXPECT_EQ(take(), "");
    feed("AAAA");
    EXPECT_TRUE(tcp.closed(conn));
    EXPECT_EQ(take(), "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n");
    feed(opt(1));
    EXPECT_EQ(take(), "") << "nothing more is read from a broken connection";

    // Needs a new session, as the first one has stopped reading. The announced length alone is
    // refused, before any of the body has arrived.
    rtsp_user u(&tcp, conn, base);
    u.on_recv(chunk("SET_PARAMETER x RTSP/1.0\r\nContent-Length: 999999\r\n\r\n"));
    EXPECT_EQ(take(), "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n");
}

TEST_F(rtsp_user_test, describe_sends_header_and_sdp_in_one_buffer)
{
    push_sdp(0, 1, 0, "v=0\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n");
    feed("DESCRIBE rtsp://127.0.0.1:8554/0 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
    // The expected body comes from the same builder, so this test covers the header,
    // Content-Length and the joining of both; the wording of the description is checked in
    // rtsp_sdp.
    std::string sdp = rtsp_build_sdp(0);
    ASSERT_EQ(tcp.log.size(), 1u);
    EXPECT_EQ(tcp.log[0].bytes, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/0\r\n"
                                "Content-Type: application/sdp\r\nContent-Length: " +
                                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // A successful DESCRIBE is what binds the session to a stream; a refused one leaves -1.
    EXPECT_EQ(user.stream(), 0);
}

// The RTSP login is the web password: wrong guesses slow the peer down here as on the pages, and
// a held DESCRIBE keeps the requests behind it in order.
TEST_F(rtsp_user_test, wrong_passwords_are_slowed_down)
{
    adv_cfg.httpts_password_enable = 1;
    // One failure is free and the next one starts a wait. With first and maximum delay both at 200
    // ms the wait cannot grow, so the sleep below can be a fixed time.
    login_throttle_limits l;
    l.free_failures = 1;
    l.first_delay_ms = 200;
    l.max_delay_ms = 200;
    web_login_throttle().set_limits(l);
    // The differing CSeq values, 2 and 3, show which request a reply belongs to.
    const std::string wrong = "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic a2VzdHI6cHcy\r\n\r\n";
    const std::string right = "DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Basic a2VzdHI6cHcx\r\n\r\n";
    feed(wrong);
    // find() returning 0 means the reply begins with this text, not merely contains it.
    EXPECT_EQ(0u, take().find("RTSP/1.0 401"));
    feed(wrong);   // the second: refused, and the next check waits
    EXPECT_EQ(0u, take().find("RTSP/1.0 401"));
    // Even the right password has to wait while the delay runs. The OPTIONS needs no password, but
    // answering it first would put the replies out of order.
    feed(right + opt(4));
    EXPECT_EQ("", take());   // held, and the OPTIONS behind it with it
    // The session asks the transport to call it again later instead of blocking its thread;
    // fake_tcp only notes that wish, so the test has to play the wake itself.
    ASSERT_EQ(1u, tcp.wakes[conn].size());
    // Slightly longer than the 200 ms delay; a shorter sleep would find the request still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    // An empty read adds no bytes but makes the session go on with what it has buffered.
    feed("");   // the wake
    std::string r = take();
    EXPECT_EQ(0u, r.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n")) << r;
    EXPECT_NE(std::string::npos, r.find(opt_reply("4")));
    EXPECT_EQ(user.stream(), 0);
    web_login_throttle().set_limits(login_throttle_limits());
}

TEST_F(rtsp_user_test, describe_with_password)
{
    adv_cfg.httpts_password_enable = 1;
    // The CSeq is part of the compared text, so the refused requests below all have to carry CSeq
    // 2.
    const std::string refused = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"kelm\"\r\n\r\n";
    struct {
        const char *auth;
        bool ok;
    } cases[] = {
        {"", false},
        {"Authorization: Basic a2VzdHI6cHcx\r\n", true},          // kestr:pw1
        {"Authorization: Basic a2VzdHI6cHcy\r\n", false},         // kestr:pw2
        {"Authorization: Basic YWRtaW46cHcx\r\n", false},         // admin:pw1
        {"Authorization: Digest username=\"kestr\"\r\n", false},
        {"Authorization: Basic !!!!\r\n", false},
    };
    for (auto &c : cases) {
        // A new session per case, so a login accepted in one cannot carry over to the next.
        rtsp_user u(&tcp, conn, base);
        u.on_recv(chunk(std::string("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n") + c.auth + "\r\n"));
        std::string r = take();
        // An accepted reply goes on with the description, so just its status line is compared; a
        // refusal is compared in full.
        if (c.ok)
            EXPECT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << c.auth;
        else
            EXPECT_EQ(r, refused) << c.auth;
        EXPECT_EQ(u.stream(), c.ok ? 0 : -1) << c.auth;
    }
    // Refused: PLAY on that connection registers nothing.
    feed("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(take(), refused);
    feed("PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    // A refused DESCRIBE selects no stream, so PLAY is answered as if there had been none: 454,
    // not the 455 that follows an accepted one.
    EXPECT_EQ(take(), "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n");
    EXPECT_TRUE(clients().empty());
}

TEST_F(rtsp_user_test, setup_replies_and_tracks)
{
    // ports lists video RTP, video RTCP, audio RTP, audio RTCP, with -1 for a track not set up.
    // With flag 1 they are UDP ports, with flag 0 interleaved channels. A URL without a track name
    // is set up as audio, and a single client_port=7000 is completed to 7000-7001.
    struct {
        std::string url;
        std::string transport;
        std::string reply_transport;
        int ports[4];
        int flag;
    } cases[] = {
        {"rtsp://h/0/track1", "RTP/AVP;unicast;client_port=5000-5001",
         "RTP/AVP;unicast;client_port=5000-5001;server_port=20080-20081", {5000, 5001, -1, -1}, 1},
        {"rtsp://h/0/track2", "RTP/AVP/UDP;unicast;client_port=6000-6001",
         "RTP/AVP;unicast;client_port=6000-6001;server_port=20082-20083", {-1, -1, 6000, 6001}, 1},
        {"rtsp://h/0", "RTP/AVP;unicast;client_port=7000",
         "RTP/AVP;unicast;client_port=7000-7001;server_port=20082-20083", {-1, -1, 7000, 7001}, 1},
        {"rtsp://h/0/track1", "RTP/AVP/TCP;unicast;interleaved=0-1",
         "RTP/AVP/TCP;unicast;interleaved=0-1", {0, 1, -1, -1}, 0},
        {"rtsp://h/0/track2", "RTP/AVP/TCP;unicast;interleaved=2-3",
         "RTP/AVP/TCP;unicast;interleaved=2-3", {-1, -1, 2, 3}, 0},
    };
    for (auto &c : cases) {
        rtsp_user u(&tcp, conn, base);
        // The client's Session value comes back whole, its ";timeout=60" included.
        u.on_recv(chunk("SETUP " + c.url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 4711;timeout=60\r\nTransport: " +
                        c.transport + "\r\n\r\n"));
        EXPECT_EQ(take(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 4711;timeout=60\r\nTransport: " +
                              c.reply_transport + "\r\n\r\n")
            << c.url << " " << c.transport;
        EXPECT_EQ(u.video_rtp(), c.ports[0]);
        EXPECT_EQ(u.video_rtcp(), c.ports[1]);
        EXPECT_EQ(u.audio_rtp(), c.ports[2]);
        EXPECT_EQ(u.audio_rtcp(), c.ports[3]);
        EXPECT_EQ(u.transport(), c.flag);
    }
    // Without a Session header a fresh number is given.
    feed("SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;client_port=5000-5001\r\n\r\n");
    std::string r = take();
    size_t at = r.find("Session: ");
    // Must stop the test here: with npos the sum at + 9 would wrap round to index 8 and check an
    // unrelated character. 9 is the length of "Session: ", so the checks below look at the first
    // character of the number, which must be there and not be a minus sign.
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(r[at + 9], '\r');
    EXPECT_NE(r[at + 9], '-');
}

TEST_F(rtsp_user_test, play_registers_and_teardown_unregisters)
{
    feed("DESCRIBE rtsp://h/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    feed("SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    feed("PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\nSession: 9\r\n\r\n");
    take();
    auto m = clients();
    // Asserted before the lookups below, because operator[] would insert a default record for a
    // missing client and compare against that.
    ASSERT_EQ(m.count((int)conn), 1u);
    EXPECT_EQ(m[(int)conn].video_rtp, 0);
    EXPECT_EQ(m[(int)conn].audio_rtp, -1);
    EXPECT_EQ(m[(int)conn].udp, 0);
    EXPECT_EQ(m[(int)conn].peer_ipv4, 0x7f000001u);
    // A second PLAY keeps the ports of the first.
    feed("SETUP rtsp://h/0/track1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n");
    feed("PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 5\r\nSession: 9\r\n\r\n");
    // Still channel 0 from the first PLAY, although the SETUP in between moved the session to 4-5.
    EXPECT_EQ(clients()[(int)conn].video_rtp, 0);
    feed("TEARDOWN rtsp://h/0 RTSP/1.0\r\nCSeq: 6\r\nSession: 9\r\n\r\n");
    // Searched for, not compared, because the replies to the second SETUP and PLAY are still in
    // the log.
    EXPECT_NE(take().find("RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(clients().empty());
}

TEST(rtsp_sdp, descriptions)
{
    const std::string h264 =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "a=tool:libavformat 59.27.100\r\nm=video 0 RTP/AVP 96\r\nb=AS:2000\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==; "
        "profile-level-id=42C01E\r\n";
    const std::string h265 =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=QAEMAf//; sprop-sps=QgEBAWAA; sprop-pps=RAHA\r\n";
    const std::string aac =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\nb=AS:128\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;"
        "indexlength=3;indexdeltalength=3; config=1190\r\n";
    const std::string pcma = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\nb=AS:64\r\n";
    // The fixed head of each description. The v=, o=, s=, c= and t= lines of a pushed text are not
    // passed on.
    const std::string session = "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\n"
                                "t=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
    // This test does not use the fixture, so it clears the process-wide state it depends on
    // itself.
    adv_cfg.ts_over_rtsp = 0;
    sdp_store &store = get_sdp_store();
    store.set(0, 1, 0, "");
    store.set(0, 0, 0, "");
    EXPECT_EQ(rtsp_build_sdp(0), session + "\r\n") << "nothing pushed yet: session part only";

    push_sdp(0, 1, 0, h264);
    push_sdp(0, 0, 0, aac);
    // Of each pushed text just the m=, rtpmap and fmtp lines survive; b= and a=tool are gone. Each
    // section then gets its own control line, track1 for video and track2 for audio, the names
    // that SETUP URLs carry. An empty line closes the whole.
    EXPECT_EQ(rtsp_build_sdp(0),
              session + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,"
                        "aMuMsg==; profile-level-id=42C01E\r\na=control:track1\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                        "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                        "indexdeltalength=3; config=1190\r\na=control:track2\r\n\r\n");

    push_sdp(0, 1, 0, h265);
    push_sdp(0, 0, 0, pcma);
    // The new texts replace the earlier ones. The pushed PCMA text has no rtpmap line, so its
    // section is the m= line and the control line.
    EXPECT_EQ(rtsp_build_sdp(0), session + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                                           "a=fmtp:96 sprop-vps=QAEMAf//; sprop-sps=QgEBAWAA; sprop-pps=RAHA\r\n"
                                           "a=control:track1\r\nm=audio 0 RTP/AVP 8\r\na=control:track2\r\n\r\n");

    // Nothing kept: the earlier text stays; a last line without its end is dropped.
    push_sdp(0, 0, 0, "v=0\r\ns=x\r\n");
    push_sdp(0, 1, 0, "m=video 0 RTP/AVP 96\r\nm=video 1 RTP/AVP 96");
    EXPECT_NE(rtsp_build_sdp(0).find("m=audio 0 RTP/AVP 8\r\n"), std::string::npos);
    EXPECT_EQ(sdp_keep_media_lines("m=video 0 RTP/AVP 96\r\nm=video 1 RTP/AVP 96"), "m=video 0 RTP/AVP 96\r\n");
    // A blank line ends the reading, so the rtpmap line behind it is lost.
    EXPECT_EQ(sdp_keep_media_lines("m=video 0 RTP/AVP 96\r\n\r\na=rtpmap:96 H264/90000\r\n"),
              "m=video 0 RTP/AVP 96\r\n");

    // The text for TS is kept apart from the video text, and ts_over_rtsp decides which is
    // described. With it on there is a single section with port 9400 in place of the pushed 0,
    // without the rtpmap line and without audio.
    push_sdp(0, 1, 1, "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n");
    adv_cfg.ts_over_rtsp = 1;
    EXPECT_EQ(rtsp_build_sdp(0), session + "m=video 9400 RTP/AVP 33\r\na=control:track1\r\n\r\n");
    adv_cfg.ts_over_rtsp = 0;
}

TEST(rtsp_parse, transport_and_path)
{
    // kind is 0 for interleaved, 1 for UDP and -1 for nothing usable. A single number n stands for
    // n and n + 1, so interleaved=4 gives 4 and 5. Channels end at 255, which rules out 255-256,
    // and port 0 is refused. In a comma-separated list an unusable entry is passed over: the
    // multicast one is skipped and 5002-5003 taken.
    struct {
        const char *text;
        int kind, a, b;
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 0, 0, 1},
        {"RTP/AVP/TCP;unicast;interleaved=4", 0, 4, 5},
        {"RTP/AVP/TCP;interleaved=255-256", -1, -1, -1},
        {"RTP/AVP;unicast;client_port=5000-5001;mode=play", 1, 5000, 5001},
        {"RTP/AVP;multicast;port=5000-5001,RTP/AVP;unicast;client_port=5002-5003", 1, 5002, 5003},
        {"RTP/AVP;unicast;client_port=0-1", -1, -1, -1},
        {"RTP/AVP;unicast;client_port=-5", -1, -1, -1},
        {"RTP/AVP;unicast", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (auto &c : cases) {
        // Started at 7, a value no case expects, to prove that both outputs are written on failure
        // too, as -1.
        int a = 7, b = 7;
        EXPECT_EQ(rtsp_parse_transport(c.text, &a, &b), c.kind) << c.text;
        EXPECT_EQ(a, c.a) << c.text;
        EXPECT_EQ(b, c.b) << c.text;
    }
    EXPECT_EQ(rtsp_url_path("rtsp://127.0.0.1:8554/0"), "/0");
    EXPECT_EQ(rtsp_url_path("rtsp://kestr:pw@h/0"), "/0");
    EXPECT_EQ(rtsp_url_path("/0"), "/0");
    // Without a path behind the host the text comes back unchanged, so it matches no stream path
    // such as "/0".
    EXPECT_EQ(rtsp_url_path("rtsp://h"), "rtsp://h");
    // Splitting stops at the blank line, which leaves three lines. The Y header behind it is
    // therefore not found and yields the default, as does CSeq with its empty value.
    std::vector<std::string> lines = rtsp_split_lines("A b\r\nCSeq: \r\nX: 1\r\n\r\nY: 2\r\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(rtsp_get_header(lines, "CSeq: ", "0"), "0");
    EXPECT_EQ(rtsp_get_header(lines, "Y: ", "d"), "d");
}

} // namespace

// Settings texts are read under the settings lock, so the pages may change them meanwhile.
TEST(settings_readers, wait_for_the_settings_lock)
{
    input_cfg[0].outputs[0].targets.rtsp_uri = "/0";
    input_cfg[0].outputs[0].targets.http_flv_uri = "/0.flv";
    fake_tcp tcp;
    http_service http;
    http.add_page("/0.flv", [](const std::string &, http_params, http_response &r, const std::string &,
                              const std::string &, uint64_t, int) {
        r.content_type = "text/plain";
        return true;
    }, http_access::open);
    http.on_accept(100, 80, &tcp);
    html_password = "pw1";
    // Nonce and expected response are made before the lock is taken, so that the digest reader
    // below does nothing but the check itself.
    std::string nonce = web_digest_nonces().issue(monotonic_ms());
    std::string response = digest_expected("GET", "/x", "kestr", "kelm", "pw1", nonce, "", "", false);
    // Each reader returns true only for the right answer, so the test shows both that it waits and
    // that it reads the proper setting afterwards.
    std::function<bool()> readers[] = {
        [] { return rtsp_find_stream("/0") == 0; },
        // DESCRIBE's login on the RTSP thread while /set_pwd may rewrite the password
        [] { return check_web_password("kestr", "pw1"); },
        [&] { return digest_check("GET", "/x", "kestr", "kelm", nonce, "/x", "", "", "", "", response); },
        [&] {
            http.on_recv(100, chunk("GET /0.flv HTTP/1.1\r\n\r\n"));   // open as a stream path
            return tcp.to(100).find("200 OK") != std::string::npos;
        },
    };
    for (auto &read : readers) {
        // The mutex is recursive: a reader called on this thread would simply enter it again, so
        // each one runs on a thread of its own.
        std::unique_lock<std::recursive_mutex> writer(config_mutex);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            EXPECT_TRUE(read());
            done = true;
        });
        // Long enough for a reader that takes no lock to finish and set done, which the next check
        // would catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());   // waits while a writer holds the settings
        // Must come before the join: the reader is waiting for this lock, and joining it while
        // holding the lock would hang for good.
        writer.unlock();
        reader.join();
        EXPECT_TRUE(done.load());
    }
}
