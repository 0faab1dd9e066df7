// reader_vorn.h - the source of a window whose URL names the private stream: another appliance's
// HTTP stream ("http://host/0.qvb", over TCP) or its "jqv://" UDP datagrams, played back as
// access units and 48 kHz planar PCM for the window's player.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio_decoder.h"
#include "librtspc.h"
#include "log_limiter.h"
#include "qvb_format.h"
#include "worker.h"

class libvorn_i {
public:
    // 0 opened, -1 refused.
    virtual int open(const char *url, int wnd, librtspc_callback_i *callback, uint8_t dec_audio,
                     const char *extra) = 0;
    virtual int close() = 0;
    virtual int set_cache(int ms) = 0;

protected:
    ~libvorn_i() {}
};

libvorn_i *libvorn_create();
void libvorn_release(libvorn_i *reader);

// "http://[user:pw@]host[:port][/path]": 0 with port 80 when absent or 0 and path "/" when
// absent; -1 for another scheme, an empty host or a port that is not a number from 0 to 65535.
// The user part is dropped: a unit serves its private stream without a login.
int parse_http_url(const std::string &url, std::string *host, int *port, std::string *path);
// "jqv://[@]group[:port][/]" (a multicast group, port 1234 when absent) or "jqv://@:port" (a local
// port, no group); -1 as above.
int parse_jqv_url(const std::string &url, std::string *host, int *port);

// Reads exactly len bytes into buf: 1 done, 0 failed (closed, error, stopped).
typedef std::function<int(uint8_t *buf, uint32_t len)> vorn_read_fn;

// Skips the response head: four CR/LF bytes in a row, or more than 32768 bytes. 1 skipped, 0 the
// read failed, -1 the status line is not a 200 (*status holds it).
int vorn_skip_http_head(const vorn_read_fn &read, std::string *status);

class reader_vorn final : public libvorn_i {
public:
    static constexpr int watchdog_seconds = 3;
    static constexpr int head_limit = 32768;
    // Pause after a failed connection, so a refusing or absent peer is not hammered.
    static constexpr int retry_pause_ms = 1000;
    static constexpr int connect_timeout_ms = 3000;
    // Longest a host name lookup may take before the attempt counts as failed (the resolver's
    // own first try waits 5 s).
    static constexpr int resolve_timeout_ms = 5000;
    static constexpr int min_attempt_gap_ms = 500;

    reader_vorn();
    ~reader_vorn();

    int open(const char *url, int wnd, librtspc_callback_i *callback, uint8_t dec_audio,
             const char *extra) override;
    int close() override;
    int set_cache(int ms) override;

    // Why read_frames ended.
    enum { end_read = 0, end_bad_head = 1, end_too_big = 2 };
    // The frame loop of one HTTP connection over any byte source; buf holds qvb_max_payload.
    int read_frames(const vorn_read_fn &read, uint8_t *buf);
    // One UDP datagram into the reassembly.
    void on_datagram(const uint8_t *data, int len);
    // One whole frame, either transport.
    void handle_frame(const qvb_frame_header &h, const uint8_t *payload, uint32_t len);

    // Tests and the fuzz target drive the parsing without threads.
    void attach(int wnd, librtspc_callback_i *callback, bool audio, const std::string &extra);

    int width() const { return width_; }
    int height() const { return height_; }
    bool waiting_for_key() const { return wait_key_; }
    int cache_depth() const { return cache_depth_.load(); }
    uint32_t reassembly_bytes() const { return (uint32_t)ring_.size(); }
    // Connection attempts (TCP) or socket openings (UDP) since the reader was made.
    int attempts() const { return attempts_.load(); }

private:
    void read_loop();
    void do_readtcp();
    void do_readudp();
    void watchdog_loop();
    void handle_video(const qvb_frame_header &h, const uint8_t *payload, uint32_t len);
    void handle_g711(const qvb_frame_header &h, const uint8_t *payload, uint32_t len);
    void handle_aac(const qvb_frame_header &h, const uint8_t *payload, uint32_t len, bool udp);
    bool deliver_video(int type, const uint8_t *data, uint32_t len, int64_t pts);
    void deliver_audio(const int16_t *planar, int64_t pts);
    // Sleeps up to ms unless the reader stops; false when it stopped.
    bool pause(int ms);
    // Waits for fd: 1 readable (or writable), 0 the reader stops or the watchdog asks for a new
    // connection, -1 poll failed.
    int wait_fd(int fd, bool for_write, int ms);
    int connect_peer(const std::string &ip, int port);
    int recv_exact(int fd, uint8_t *buf, uint32_t len);
    bool abandon() const;
    void touch();

    std::string url_;
    std::string extra_;
    std::string host_;
    int port_ = 0;
    std::string path_;
    int wnd_ = 0;
    librtspc_callback_i *callback_ = nullptr;
    audio_g711_dec g711_dec_;
    audio_aac_dec aac_dec_;
    alignas(4) uint8_t pcm_out_[2048];
    int16_t planar_[960];

    std::atomic<bool> running_{false};
    std::atomic<bool> audio_on_{false};
    // Set by the watchdog, acted on by the read thread: it alone opens and closes the sockets.
    std::atomic<bool> kick_{false};
    std::atomic<int64_t> last_data_ms_{0};   // monotonic
    std::atomic<int> cache_depth_{10};
    std::atomic<int> attempts_{0};
    worker_thread read_worker_;
    worker_thread watchdog_worker_;

    // Read thread only.
    int width_ = 1920;
    int height_ = 1080;
    bool wait_key_ = true;
    std::vector<uint8_t> ring_;    // reassembly, at most qvb_max_payload bytes
    jqv_fragment_header frame_head_;
    uint32_t fragments_ = 0;
    bool udp_ = false;
    uint64_t frames_ = 0;          // accepted over HTTP
    log_limiter conn_log_{30000};                  // connection attempts
    std::map<std::string, log_limiter> data_logs_;  // per kind of bad frame or datagram
    // A status-log line, at most once per interval for each format.
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};
