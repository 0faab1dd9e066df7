// http_stream.h - HTTP delivery of the re-encoded stream: MPEG-TS and FLV as endless bodies, HLS
// as a live playlist of in-memory segments, the private stream, JPEG and MJPEG; viewer sets fed by the muxers.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "http_service.h"
#include "locked_set.h"
#include "packet_queue.h"
#include "tcp_service.h"
#include "vexa_buffer.h"
#include "worker.h"

// Connection ids of one kind of viewer.
using safe_set = locked_set<uint32_t>;

// FLV viewers: 1 waiting for the stream header (joins at the next key frame), 0 streaming.
class flv_clients {
public:
    void insert(uint32_t id);
    void erase(uint32_t id);
    std::set<uint32_t> ids_in(int state) const;
    void set_state(const std::set<uint32_t> &ids, int state);
    size_t size() const;

private:
    mutable std::recursive_mutex lock;
    std::unordered_map<uint32_t, int> states;   // protected by lock
};

class flv_header_cache {
public:
    void erase(int stream);
    void insert(int stream, const vexa::shared_buffer &header);
    bool get(int stream, vexa::shared_buffer *header) const;

private:
    mutable std::recursive_mutex lock;
    std::map<int, vexa::shared_buffer> headers;   // protected by lock
};

// Segment words: 3 duration in ms; word64 the sink's sequence number.
class hls_playlist {
public:
    explicit hls_playlist(int stream_index = 0) : stream(stream_index) {}
    void add_segment(const vexa::shared_buffer &segment);
    bool find_segment(int64_t sequence, vexa::shared_buffer *segment) const;
    std::string text() const;

private:
    mutable std::recursive_mutex lock;
    std::deque<vexa::shared_buffer> live;      // protected by lock, oldest first
    std::deque<vexa::shared_buffer> expired;   // protected by lock, oldest first
    std::string playlist;                      // protected by lock
    int stream;
    int media_sequence = 100;                  // protected by lock
    uint32_t longest_s = 0;                    // protected by lock: longest segment, whole seconds up
};

class http_stream {
public:
    http_stream(http_service *http, tcp_service *tcp);
    ~http_stream();

    // Binds the stream paths the settings hold now; a path taken by an earlier page stays its.
    void register_pages();

    bool request_ts(int stream, const std::string &path, http_params params, http_response &response,
                    uint64_t conn_id);
    bool request_qvb(int stream, const std::string &path, http_params params, http_response &response,
                     uint64_t conn_id);
    bool request_flv(int stream, const std::string &path, http_params params, http_response &response,
                     uint64_t conn_id);
    bool request_mjpg(int stream, const std::string &path, http_params params,
                      http_response &response, uint64_t conn_id);
    bool request_jpg(int stream, const std::string &path, http_params params, http_response &response,
                     uint64_t conn_id);
    bool request_m3u8(int stream, const std::string &path, http_params params,
                      http_response &response, uint64_t conn_id);
    bool request_segment(int stream, const std::string &path, http_params params,
                         http_response &response, uint64_t conn_id);

    // Producers' threads. TS chunks are only queued: the fan-out thread sends them, so a crowd
    // of viewers never holds up the encoder's thread.
    void push_ts(int stream, const uint8_t *bytes, int length);
    void push_flv(int stream, const uint8_t *bytes, int length, int kind);
    // One whole private-stream frame per call.
    void push_qvb(int stream, const uint8_t *frame, int length);
    void push_hls(int stream, const vexa::shared_buffer &segment);
    void push_jpeg(int stream, const uint8_t *bytes, int length);

    // A connection ended: it leaves every viewer set.
    void on_close(uint32_t conn_id);
    size_t viewer_count() const;
    // Endless viewers together; the server's other connections stay free for the pages.
    static const size_t default_max_viewers = 256 - 16;
    void set_max_viewers(size_t n) { max_viewers = n; }

private:
    // Over the limit the viewer is told so (503) and its connection ends.
    bool refuse_viewer(uint64_t conn_id, http_response &response);
    // Sends the queued TS chunks to the viewers, what arrived meanwhile joined into one buffer.
    void ts_fanout_loop();

    http_service *http;
    tcp_service *tcp;
    size_t max_viewers = default_max_viewers;
    safe_set ts_clients[1];
    safe_set qvb_clients[1];
    safe_set mjpg_clients[1];
    flv_clients flv[1];
    hls_playlist hls[1];
    vexa::shared_buffer latest_jpeg[1];
    std::recursive_mutex jpeg_lock;   // guards latest_jpeg
    flv_header_cache flv_headers;
    // About 10 s of a 4 Mb/s stream in 1316-byte chunks.
    packet_queue ts_out{"http ts fan-out", 4096};
    worker_thread ts_worker;
    std::mutex ts_worker_lock;   // serialises the worker's lazy start and the stop
};
