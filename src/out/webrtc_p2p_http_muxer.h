// webrtc_p2p_http_muxer.h - WebRTC viewers negotiated over plain HTTP (/webrtc_stream): offers
// answered by the WebRTC library on one control thread, media handed to it while clients are
// connected, every viewer starting at a key frame.
#pragma once

#include "webrtc_runtime.h"
#include "worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class webrtc_p2p_http_muxer {
public:
    static constexpr int queue_bound = 64;
    static constexpr int offer_wait_ms = 12000;
    // A client that has neither connected nor been reported gone this long is dropped, so
    // abandoned offers cannot hold the places.
    static constexpr int64_t unconnected_expiry_ms = 20000;

    // Completion of an offer: status (0, -1, -2, -3), answer SDP, client id.
    typedef std::function<void(int, const std::string &, const std::string &)> offer_done;

    struct offer_result {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        int status = -1;
        std::string answer;
        std::string client_id;
        int64_t deadline_ms = 0;
        offer_done on_done;          // called once, outside every lock of this output
    };

    struct p2p_command {
        int type = 2;                // 0 offer, 1 disconnect, 2 video, 3 audio
        std::string text;
        std::vector<uint8_t> bytes;
        int64_t pts = 0;
        std::shared_ptr<offer_result> result;
    };

    webrtc_p2p_http_muxer() {}
    ~webrtc_p2p_http_muxer();
    webrtc_p2p_http_muxer(const webrtc_p2p_http_muxer &) = delete;
    webrtc_p2p_http_muxer &operator=(const webrtc_p2p_http_muxer &) = delete;

    int open(int channel, int sdk_codec, int width, int height, int frame_rate, int kbps, int audio_codec,
             int sample_rate, int channels, int audio_kbps, int max_clients);
    void close();

    // Waits up to 12 s: 0 answered, -1 error, -2 too many clients, -3 no answer in time.
    int offer(const std::string &sdp, std::string &answer, std::string &client_id);
    // The same without waiting: done runs once, from the control thread or the time-out watch
    // (at most 12 s later), or at once when the offer is refused. 0 queued, else the result
    // (done has then already run).
    int offer_async(const std::string &sdp, offer_done done);
    int disconnect(const std::string &client_id);
    int push_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts);
    int push_audio(const uint8_t *data, int length, int64_t pts);

    bool is_open() const { return open_flag.load(); }
    bool has_clients() const { return connected.load() > 0; }
    int client_count() const { return connected.load(); }
    // Clients in the map, counted or not (tests).
    int mapped_clients();
    // Tests wait less than the 12 s.
    void set_offer_wait_ms(int ms) { wait_ms = ms; }

    void on_event(const webrtc_p2p_event *e);

private:
    struct client_entry {
        int handle = 0;
        bool counted = false;
        int64_t since_ms = 0;
    };

    bool enqueue(p2p_command &&cmd);
    void complete(const std::shared_ptr<offer_result> &r, int status);
    void control_thread(int handle_at_start);
    void do_offer(int h, p2p_command &cmd);
    void remove_client(int client_handle);
    void expire_unconnected(int h);
    void watch_offers();
    std::string make_client_id();

    int channel = -1;
    std::atomic<int> handle{0};
    std::atomic<bool> open_flag{false};
    std::atomic<bool> accepting{false};
    std::atomic<bool> gate{false};
    std::atomic<int> connected{0};
    int wait_ms = offer_wait_ms;
    int max_clients = 4;
    int video_codec = 4;
    bool audio = false;
    std::mutex open_lock;
    std::thread control;
    std::mutex queue_lock;
    std::condition_variable queue_cv;
    std::deque<p2p_command> queue;           // protected by queue_lock
    bool stopping = false;                   // protected by queue_lock
    std::map<std::string, client_entry> clients;   // protected by map_lock
    std::mutex map_lock;
    // Offers waited for without a waiting caller: the watch completes them at their deadline.
    std::mutex pending_lock;
    std::vector<std::shared_ptr<offer_result>> pending;   // protected by pending_lock
    worker_thread watch;
};

// The open output of the channel (index 0 only), or null.
webrtc_p2p_http_muxer *webrtc_p2p_http_get(int index);
void webrtc_p2p_http_event(int handle, const void *event, void *user);
