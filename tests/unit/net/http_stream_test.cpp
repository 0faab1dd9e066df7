// Stream delivery: HLS playlist and segments, FLV joining at key frames, TS header first, and
// viewer sets that shrink when viewers leave.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config.h"
#include "fake_tcp.h"
#include "http_stream.h"
#include "test_util.h"

namespace {

// Builds a buffer as push_hls reads it: the duration in milliseconds in words[3] and the segment's
// number in word64. The number comes back in the file name, so segment 5 of output 0 is asked for
// as /0_5.ts.
vexa::shared_buffer segment(int64_t seq, int duration_ms, const std::string &bytes = "seg")
{
    vexa::shared_buffer s = chunk(bytes);
    s.words[3] = duration_ms;
    s.word64 = seq;
    return s;
}

class http_stream_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_adv = adv_cfg;
        saved_targets = input_cfg[0].outputs[0].targets;
        adv_cfg.hls_buffer_number = 5;
        adv_cfg.hls_splitter_time = 2;
        adv_cfg.audio_only = 0;
        output_targets &t = input_cfg[0].outputs[0].targets;
        t.http_ts_enable = 1;
        t.http_ts_uri = "/0.ts";
        t.jpg_uri = "/0.jpg";
        t.mjpg_uri = "/0.mjpg";
        t.http_hls_uri = "/0.m3u8";
        t.http_flv_uri = "/0.flv";
        t.http_private_uri = "/0.qvb";
        streams.register_pages();
    }
    void TearDown() override
    {
        adv_cfg = saved_adv;
        input_cfg[0].outputs[0].targets = saved_targets;
    }
    std::string get(uint64_t id, const std::string &path)
    {
        http.on_accept(id, 8000, &tcp);
        http.on_recv(id, chunk("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return tcp.to((uint32_t)id);
    }
    // TS goes out on the fan-out thread: what connection id got once it holds n bytes.
    std::string sent_to(uint32_t id, size_t n)
    {
        test_util::wait_until([&] { return tcp.to(id).size() >= n; });
        return tcp.to(id);
    }

    advanced_config saved_adv;
    output_targets saved_targets;
    fake_tcp tcp;
    http_service http;
    // Declared last because it is built with pointers to http and tcp; members are destroyed in
    // reverse order, so it also goes before them.
    http_stream streams{&http, &tcp};
};

TEST_F(http_stream_test, hls_playlist_and_segments)
{
    // A find result of 0 means the answer starts with the text, while a check against npos accepts
    // it anywhere.
    EXPECT_EQ(0u, get(100, "/0.m3u8").find("HTTP/1.1 404 Not Found"));   // no segment yet
    streams.push_hls(0, segment(0, 2000));
    EXPECT_NE(std::string::npos, get(102, "/0.m3u8").find("#EXT-X-MEDIA-SEQUENCE:101\n"));
    streams.push_hls(0, segment(1, 2000));
    EXPECT_NE(std::string::npos, get(104, "/0.m3u8").find("#EXT-X-MEDIA-SEQUENCE:101\n"));
    for (int i = 2; i < 10; i++)
        streams.push_hls(0, segment(i, 2000, "seg" + std::to_string(i)));
    // Ten segments were pushed and hls_buffer_number is 5, so the list holds 5 to 9. Its media
    // sequence is the first listed number plus 101: 0 gives the 101 above, 5 gives 106.
    std::string out = get(106, "/0.m3u8");
    std::string body = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:106\n#EXT-X-TARGETDURATION:3\n"
                       "#EXTINF:2,\n0_5.ts\n#EXTINF:2,\n0_6.ts\n#EXTINF:2,\n0_7.ts\n#EXTINF:2,\n0_8.ts\n"
                       "#EXTINF:2,\n0_9.ts\n";
    EXPECT_EQ(body, out.substr(out.size() - body.size()));
    EXPECT_NE(std::string::npos, out.find("Content-Type: application/vnd.apple.mpegurl\r\n"));
    EXPECT_NE(std::string::npos, out.find("Pramga: no-cache\r\n"));

    out = get(108, "/0_2.ts");   // expired but still kept
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 4\r\n"));
    EXPECT_EQ("seg2", out.substr(out.size() - 4));
    EXPECT_EQ(0u, get(110, "/0_0.ts").find("HTTP/1.1 200"));   // five expired ones are kept
    // Number 12 was not pushed, and output 1 has no segments. A prefix that is no number still
    // gets a 200, but a missing segment number gets a 404 even though segment 0 is kept.
    EXPECT_EQ(0u, get(112, "/0_12.ts").find("HTTP/1.1 404"));
    EXPECT_EQ(0u, get(114, "/1_4.ts").find("HTTP/1.1 404"));
    EXPECT_EQ(0u, get(116, "/x_4.ts").find("HTTP/1.1 200 OK"));
    EXPECT_EQ(0u, get(118, "/0_.ts").find("HTTP/1.1 404"));
}

TEST_F(http_stream_test, extinf_never_above_target_duration)
{
    // EXTINF is the duration in whole seconds, rounded down, and the target is one more than the
    // longest: 2999 ms gives 2 and 3, 7400 ms gives 7 and 8.
    streams.push_hls(0, segment(0, 2999));
    std::string t = get(100, "/0.m3u8");
    EXPECT_NE(std::string::npos, t.find("#EXTINF:2,\n"));
    EXPECT_NE(std::string::npos, t.find("#EXT-X-TARGETDURATION:3\n"));
    streams.push_hls(0, segment(1, 7400));   // a long key-frame interval
    t = get(102, "/0.m3u8");
    EXPECT_NE(std::string::npos, t.find("#EXTINF:7,\n"));
    EXPECT_NE(std::string::npos, t.find("#EXT-X-TARGETDURATION:8\n"));
}

TEST_F(http_stream_test, ts_and_private_viewers_get_header_first_then_their_own_bytes)
{
    streams.push_ts(0, (const uint8_t *)"early", 5);   // nobody yet
    streams.push_qvb(0, (const uint8_t *)"early", 5);
    std::string ts = get(100, "/0.ts");
    std::string qvb = get(102, "/0.qvb");
    const char *head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
                       "Access-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n";
    EXPECT_EQ(head, ts);
    EXPECT_EQ(head, qvb);
    // The literal is split because a hex escape takes in all hex digits that follow, and a, b and
    // c are such digits.
    streams.push_ts(0, (const uint8_t *)"\x47" "abc", 4);
    streams.push_qvb(0, (const uint8_t *)"frame", 5);
    EXPECT_EQ(ts + "\x47" "abc", sent_to(100, ts.size() + 4));
    EXPECT_EQ(qvb + "frame", tcp.to(102));
    EXPECT_FALSE(tcp.closed(100));
    EXPECT_FALSE(tcp.closed(102));
}

// The TS output also runs for multicast or TS over RTSP; the page follows only its own setting.
TEST_F(http_stream_test, ts_page_follows_http_ts_enable_alone)
{
    output_targets &t = input_cfg[0].outputs[0].targets;
    std::string before = get(100, "/0.ts");
    ASSERT_EQ(0u, before.find("HTTP/1.1 200 OK"));
    t.http_ts_enable = 0;
    t.multicast_enable = 1;
    adv_cfg.ts_over_rtsp = 1;
    t.rtsp_enable = 1;
    EXPECT_EQ(0u, get(102, "/0.ts").find("HTTP/1.1 404"));
    streams.push_ts(0, (const uint8_t *)"\x47" "abc", 4);
    EXPECT_EQ(before, tcp.to(100));    // a viewer from before gets nothing more either
    t.http_ts_enable = 1;
    streams.push_ts(0, (const uint8_t *)"\x47" "def", 4);
    // The wait for def also settles the check above: if abc had only been late, it would stand
    // between before and def here.
    EXPECT_EQ(before + "\x47" "def", sent_to(100, before.size() + 4));
}

TEST_F(http_stream_test, ts_viewer_that_asked_to_close_keeps_streaming)
{
    http.on_accept(100, 80, &tcp);
    http.on_recv(100, chunk("GET /0.ts HTTP/1.1\r\nConnection: close\r\n\r\n"));
    size_t head = tcp.to(100).size();
    streams.push_ts(0, (const uint8_t *)"x", 1);
    EXPECT_EQ('x', sent_to(100, head + 1).back());
    EXPECT_FALSE(tcp.closed(100));
}

// A burst of chunks (a key frame) reaches every viewer whole and in order, however it is joined.
TEST_F(http_stream_test, ts_burst_reaches_every_viewer_whole_and_in_order)
{
    size_t head = get(100, "/0.ts").size();
    get(102, "/0.ts");
    std::string all;
    // 3000 chunks of 1316 bytes make 3,948,000 bytes per viewer. The letter changes from chunk to
    // chunk, so a lost, doubled or swapped neighbour shows in the comparison.
    for (int i = 0; i < 3000; i++) {
        std::string c(1316, (char)('a' + i % 26));
        c[0] = 0x47;
        all += c;
        streams.push_ts(0, (const uint8_t *)c.data(), (int)c.size());
    }
    EXPECT_EQ(all, sent_to(100, head + all.size()).substr(head));
    EXPECT_EQ(all, sent_to(102, head + all.size()).substr(head));
}

TEST_F(http_stream_test, flv_viewer_joins_at_key_frame)
{
    // The last argument is the kind: 3 for the stream header, 1 for a key frame, 0 for other
    // frames and 2 for audio. The header is pushed before anyone watches and has to be kept, since
    // a viewer gets it only with the first piece it can start on. So d1 and a1 are held back, K1
    // brings out HDR and K1, and d2 follows.
    streams.push_flv(0, (const uint8_t *)"HDR", 3, 3);
    std::string header = get(100, "/0.flv");
    EXPECT_EQ(0u, header.find("HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\n"));
    streams.push_flv(0, (const uint8_t *)"d1", 2, 0);
    streams.push_flv(0, (const uint8_t *)"a1", 2, 2);
    EXPECT_EQ(header, tcp.to(100));
    streams.push_flv(0, (const uint8_t *)"K1", 2, 1);
    streams.push_flv(0, (const uint8_t *)"d2", 2, 0);
    EXPECT_EQ(header + "HDRK1d2", tcp.to(100));

    adv_cfg.audio_only = 1;   // no key frames will come
    std::string h2 = get(102, "/0.flv");
    streams.push_flv(0, (const uint8_t *)"a2", 2, 2);
    EXPECT_EQ(h2 + "HDRa2", tcp.to(102));
}

TEST_F(http_stream_test, viewer_sets_shrink)
{
    // Twenty ids: those divisible by 4 watch FLV, the other ten TS. With the two below that makes
    // 22.
    for (uint32_t id = 100; id < 140; id += 2) {
        get(id, id % 4 ? "/0.ts" : "/0.flv");
    }
    get(200, "/0.mjpg");
    get(202, "/0.qvb");
    EXPECT_EQ(22u, streams.viewer_count());
    for (uint32_t id = 100; id < 140; id += 2)
        streams.on_close(id);
    streams.on_close(200);
    streams.on_close(202);
    EXPECT_EQ(0u, streams.viewer_count());
    tcp.clear();
    streams.push_ts(0, (const uint8_t *)"z", 1);
    streams.push_qvb(0, (const uint8_t *)"z", 1);
    EXPECT_TRUE(tcp.log.empty());
}

TEST_F(http_stream_test, viewers_over_the_limit_get_503_and_pages_still_answer)
{
    streams.set_max_viewers(2);
    get(100, "/0.ts");
    get(102, "/0.flv");
    for (const char *path : {"/0.ts", "/0.flv", "/0.mjpg", "/0.qvb"}) {
        std::string out = get(104, path);
        EXPECT_EQ(0u, out.find("HTTP/1.1 503 Service Unavailable\r\n")) << path;
        EXPECT_TRUE(tcp.closed(104)) << path;
        http.on_close(104);
        tcp.clear();
    }
    EXPECT_EQ(2u, streams.viewer_count());
    streams.on_close(100);
    EXPECT_EQ(0u, get(106, "/0.ts").find("HTTP/1.1 200 OK"));
}

TEST_F(http_stream_test, stream_path_never_shadows_an_earlier_page)
{
    http_service h;
    fake_tcp t;
    int api_calls = 0;
    h.add_page("/get_status", [&](const std::string &, http_params, http_response &r, const std::string &,
                                  const std::string &, uint64_t, int) {
        api_calls++;
        r.content_type = "text/xml";
        return true;
    });
    input_cfg[0].outputs[0].targets.http_ts_uri = "/get_status";
    http_stream s(&h, &t);
    s.register_pages();
    h.on_accept(100, 80, &t);
    h.on_recv(100, chunk("GET /get_status HTTP/1.1\r\n\r\n"));
    // The stream pages above answer without a login, so a 401 shows that the earlier page and its
    // access check still own the path.
    EXPECT_EQ(0u, t.to(100).find("HTTP/1.1 401"));
    h.on_recv(100, chunk("GET /get_status?user=kestr&pass=" + html_password + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(1, api_calls);
    EXPECT_EQ(0u, s.viewer_count());
}

} // namespace
