// http_stream.cpp - the stream pages (each answers on the connection itself, header first, then
// the viewer joins) and the push entry points that fan one shared buffer out to every viewer.
#include "http_stream.h"
#include "media_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"

namespace {

const char ts_header[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n";
const char flv_header[] = "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Box\r\nConnection: close\r\n"
                          "Pragma: no-cache\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                          "Access-Control-Allow-Origin: *\r\n\r\n";
const char mjpg_header[] = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\n"
                           "Content-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
                           "Access-Control-Allow-Origin: *\r\nServer: Box\r\nConnection: keep-alive\r\n\r\n";
const char busy_answer[] = "HTTP/1.1 503 Service Unavailable\r\nServer: Box\r\nRetry-After: 10\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
const char mjpg_part_format[] = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n";
const char jpg_format[] = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/jpeg\r\n"
                          "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n";
const char m3u8_format[] = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                           "Content-Type: application/vnd.apple.mpegurl\r\n"
                           "Cache-Control: no-cache, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n"
                           "Pramga: no-cache\r\nConnection: keep-alive\r\n\r\n";
const char segment_format[] = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                              "Content-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n"
                              "Connection: keep-alive\r\n\r\n";

enum { flv_waiting = 1, flv_streaming = 0 };

} // namespace

// ---- sets --------------------------------------------------------------------------------

void flv_clients::insert(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    states.emplace(id, flv_waiting);
}

void flv_clients::erase(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    states.erase(id);
}

std::set<uint32_t> flv_clients::ids_in(int state) const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    std::set<uint32_t> r;
    for (auto &kv : states)
        if (kv.second == state)
            r.insert(kv.first);
    return r;
}

void flv_clients::set_state(const std::set<uint32_t> &ids, int state)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    for (uint32_t id : ids) {
        auto it = states.find(id);
        if (it != states.end())
            it->second = state;
    }
}

size_t flv_clients::size() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return states.size();
}

void flv_header_cache::erase(int stream)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    headers.erase(stream);
}

void flv_header_cache::insert(int stream, const vexa::shared_buffer &header)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    headers.emplace(stream, header);
}

bool flv_header_cache::get(int stream, vexa::shared_buffer *header) const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = headers.find(stream);
    if (it == headers.end())
        return false;
    *header = it->second;
    return true;
}

// ---- HLS ---------------------------------------------------------------------------------

void hls_playlist::add_segment(const vexa::shared_buffer &segment)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    media_sequence++;
    uint32_t keep = adv_cfg.hls_buffer_number;
    live.push_back(segment);
    if (live.size() > keep) {
        expired.push_back(live.front());
        live.pop_front();
    }
    if (expired.size() > keep)
        expired.pop_front();
    // A segment longer than the configured time (a long key-frame interval) raises the target
    // duration, so no EXTINF ever exceeds it.
    uint32_t ms = (uint32_t)(segment.words[3] > 0 ? segment.words[3] : 0);
    if ((ms + 999) / 1000 > longest_s)
        longest_s = (ms + 999) / 1000;
    uint32_t target = adv_cfg.hls_splitter_time + 1;
    if (longest_s > target)
        target = longest_s;
    std::string t = "#EXTM3U\n";
    t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence - (int)live.size() + 1) + "\n";
    t += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
    for (const vexa::shared_buffer &s : live) {
        t += "#EXTINF:" + std::to_string((s.words[3] > 0 ? s.words[3] : 0) / 1000) + ",\n";
        t += std::to_string(stream) + "_" + std::to_string((long long)s.word64) + ".ts\n";
    }
    playlist = t;
}

bool hls_playlist::find_segment(int64_t sequence, vexa::shared_buffer *segment) const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    for (const std::deque<vexa::shared_buffer> *list : {&live, &expired}) {
        for (const vexa::shared_buffer &s : *list) {
            if (s.word64 == sequence) {
                *segment = s;
                return true;
            }
        }
    }
    return false;
}

std::string hls_playlist::text() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return playlist;
}

// ---- pages -------------------------------------------------------------------------------

// What the fan-out thread joins into one send per viewer at most.
const uint32_t ts_join_bytes = 64 * 1024;

http_stream::http_stream(http_service *h, tcp_service *t) : http(h), tcp(t) {}

http_stream::~http_stream()
{
    std::lock_guard<std::mutex> g(ts_worker_lock);
    ts_worker.stop();
}

void http_stream::register_pages()
{
    using namespace std::placeholders;
    const output_targets t = config_snapshot(input_cfg[0].outputs[0].targets);
    auto bind = [this](bool (http_stream::*page)(int, const std::string &, http_params,
                                                   http_response &, uint64_t)) {
        return [this, page](const std::string &path, http_params params, http_response &response,
                            const std::string &, const std::string &, uint64_t conn_id, int) {
            return (this->*page)(0, path, std::move(params), response, conn_id);
        };
    };
    http->add_page(t.http_ts_uri, bind(&http_stream::request_ts), http_access::open);
    http->add_page(t.jpg_uri, bind(&http_stream::request_jpg), http_access::open);
    http->add_page(t.mjpg_uri, bind(&http_stream::request_mjpg), http_access::open);
    http->add_page(t.http_hls_uri, bind(&http_stream::request_m3u8), http_access::open);
    http->add_page(t.http_flv_uri, bind(&http_stream::request_flv), http_access::open);
    http->add_page(t.http_private_uri, bind(&http_stream::request_qvb), http_access::open);
    http->add_prefix_page(".ts", bind(&http_stream::request_segment), http_access::open);
}

// The TS output may run for multicast or TS over RTSP alone: the page follows its own setting.
static bool http_ts_on()
{
    return input_cfg[0].outputs[0].targets.http_ts_enable != 0;
}

bool http_stream::request_ts(int stream, const std::string &, http_params, http_response &response,
                             uint64_t conn_id)
{
    if (!http_ts_on())
        return false;
    if (refuse_viewer(conn_id, response))
        return true;
    response.content_type = "octet";
    response.endless = true;
    tcp->send_parts((uint32_t)conn_id, ts_header, sizeof ts_header - 1);
    ts_clients[stream].insert((uint32_t)conn_id);
    return true;
}

bool http_stream::request_qvb(int stream, const std::string &, http_params, http_response &response,
                              uint64_t conn_id)
{
    if (refuse_viewer(conn_id, response))
        return true;
    response.content_type = "octet";
    response.endless = true;
    tcp->send_parts((uint32_t)conn_id, ts_header, sizeof ts_header - 1);
    qvb_clients[stream].insert((uint32_t)conn_id);
    return true;
}

bool http_stream::request_flv(int stream, const std::string &, http_params, http_response &response,
                              uint64_t conn_id)
{
    if (refuse_viewer(conn_id, response))
        return true;
    response.content_type = "octet";
    response.endless = true;
    tcp->send_parts((uint32_t)conn_id, flv_header, sizeof flv_header - 1);
    flv[stream].insert((uint32_t)conn_id);
    return true;
}

bool http_stream::request_mjpg(int stream, const std::string &, http_params,
                               http_response &response, uint64_t conn_id)
{
    printf("request_mjpg:%d\n", stream);
    if (refuse_viewer(conn_id, response))
        return true;
    response.content_type = "octet";
    response.endless = true;
    tcp->send_parts((uint32_t)conn_id, mjpg_header, sizeof mjpg_header - 1);
    mjpg_clients[stream].insert((uint32_t)conn_id);
    return true;
}

bool http_stream::request_jpg(int stream, const std::string &, http_params, http_response &response,
                              uint64_t conn_id)
{
    vexa::shared_buffer frame;
    {
        std::lock_guard<std::recursive_mutex> g(jpeg_lock);
        frame = latest_jpeg[stream];
    }
    char head[256];
    int n = snprintf(head, sizeof head, jpg_format, (int)frame.size());
    response.content_type = "octet";
    tcp->send_parts((uint32_t)conn_id, head, (uint32_t)n);
    tcp->send((uint32_t)conn_id, frame);
    return true;
}

bool http_stream::request_m3u8(int stream, const std::string &, http_params,
                               http_response &response, uint64_t conn_id)
{
    std::string text = hls[stream].text();
    if (text.empty())
        return false;
    char head[512];
    int n = snprintf(head, sizeof head, m3u8_format, (int)text.size());
    response.content_type = "octet";
    tcp->send_parts((uint32_t)conn_id, head, (uint32_t)n, text.data(), (uint32_t)text.size());
    return true;
}

bool http_stream::request_segment(int, const std::string &path, http_params,
                                  http_response &response, uint64_t conn_id)
{
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t under = path.rfind('_');
    size_t ext = path.rfind(".ts");
    if (under == std::string::npos || ext == std::string::npos || under < start || ext < under)
        return false;
    std::string stream_text = path.substr(start, under - start);
    std::string seq_text = path.substr(under + 1, ext - under - 1);
    if (stream_text.empty() || seq_text.empty())
        return false;
    if (atoi(stream_text.c_str()) != 0)
        return false;
    vexa::shared_buffer segment;
    if (!hls[0].find_segment(atoi(seq_text.c_str()), &segment))
        return false;
    char head[256];
    int n = snprintf(head, sizeof head, segment_format, (int)segment.size());
    response.content_type = "octet";
    tcp->send_parts((uint32_t)conn_id, head, (uint32_t)n);
    tcp->send((uint32_t)conn_id, segment);
    return true;
}

// ---- pushes ------------------------------------------------------------------------------

void http_stream::push_ts(int stream, const uint8_t *bytes, int length)
{
    if (stream != 0 || length <= 0 || !http_ts_on())
        return;
    if (!ts_clients[stream].size())
        return;
    vexa::shared_buffer chunk;
    chunk.assign(bytes, (uint32_t)length);
    ts_out.push(chunk);
    if (!ts_worker.running()) {
        std::lock_guard<std::mutex> g(ts_worker_lock);
        if (!ts_worker.running())
            ts_worker.start("http ts fan-out", [this] { ts_fanout_loop(); }, [this] { ts_out.wake(); });
    }
}

void http_stream::ts_fanout_loop()
{
    std::vector<vexa::shared_buffer> parts;
    while (ts_worker.running()) {
        queued_packet first = ts_out.pop_wait(500);
        if (!first.ok)
            continue;
        // A burst (a key frame's chunks) goes out in one send per viewer, in the same order.
        uint32_t total = first.packet.size();
        parts.assign(1, first.packet);
        while (total < ts_join_bytes) {
            queued_packet more = ts_out.try_pop();
            if (!more.ok)
                break;
            total += more.packet.size();
            parts.push_back(more.packet);
        }
        vexa::shared_buffer out = parts[0];
        if (parts.size() > 1) {
            out = vexa::shared_buffer();
            out.resize(total);
            uint32_t at = 0;
            for (const vexa::shared_buffer &p : parts) {
                memcpy(out.data() + at, p.data(), p.size());
                at += p.size();
            }
        }
        parts.clear();
        for (uint32_t id : ts_clients[0].snapshot())
            tcp->send(id, out);
    }
}

void http_stream::push_qvb(int stream, const uint8_t *frame, int length)
{
    if (stream != 0 || length <= 0)
        return;
    std::set<uint32_t> ids = qvb_clients[stream].snapshot();
    if (!ids.empty())
        tcp->send_to_set(ids, frame, (uint32_t)length);
}

void http_stream::push_flv(int stream, const uint8_t *bytes, int length, int kind)
{
    if (stream != 0 || length < 0)
        return;
    if (kind == flv_stream_header) {
        vexa::shared_buffer header;
        header.assign(bytes, (uint32_t)length);
        flv_headers.erase(stream);
        flv_headers.insert(stream, header);
        return;
    }
    if (kind == flv_key || config_number(adv_cfg.audio_only) == 1) {
        std::set<uint32_t> waiting = flv[stream].ids_in(flv_waiting);
        if (!waiting.empty()) {
            flv[stream].set_state(waiting, flv_streaming);
            vexa::shared_buffer header;
            if (flv_headers.get(stream, &header))
                tcp->send_to_set(waiting, header.data(), header.size());
        }
    }
    std::set<uint32_t> ids = flv[stream].ids_in(flv_streaming);
    if (!ids.empty())
        tcp->send_to_set(ids, bytes, (uint32_t)length);
}

void http_stream::push_hls(int stream, const vexa::shared_buffer &segment)
{
    if (stream == 0)
        hls[stream].add_segment(segment);
}

void http_stream::push_jpeg(int stream, const uint8_t *bytes, int length)
{
    if (stream != 0 || length < 0)
        return;
    vexa::shared_buffer frame;
    frame.assign(bytes, (uint32_t)length);
    {
        std::lock_guard<std::recursive_mutex> g(jpeg_lock);
        latest_jpeg[stream] = frame;
    }
    std::set<uint32_t> ids = mjpg_clients[stream].snapshot();
    if (ids.empty())
        return;
    char head[128];
    int n = snprintf(head, sizeof head, mjpg_part_format, length);
    tcp->send_to_set(ids, head, (uint32_t)n, frame.data(), frame.size(), "\r\n", 2);
}

void http_stream::on_close(uint32_t conn_id)
{
    ts_clients[0].erase(conn_id);
    qvb_clients[0].erase(conn_id);
    mjpg_clients[0].erase(conn_id);
    flv[0].erase(conn_id);
}

bool http_stream::refuse_viewer(uint64_t conn_id, http_response &response)
{
    if (viewer_count() < max_viewers)
        return false;
    response.content_type = "octet";
    response.close = true;
    tcp->send_parts_close((uint32_t)conn_id, busy_answer, sizeof busy_answer - 1);
    return true;
}

size_t http_stream::viewer_count() const
{
    return ts_clients[0].size() + qvb_clients[0].size() + mjpg_clients[0].size() + flv[0].size();
}
