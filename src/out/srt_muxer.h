// srt_muxer.h - the main MPEG-TS stream over SRT in live mode: a listener that up to max_clients
// SRT clients connect to, or a caller that publishes to one SRT server; encrypted only when the
// pass phrase is enabled.
#pragma once

#include "locked_set.h"
#include "log_limiter.h"
#include "worker.h"

#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <string>

// Reference-counted library control: the first true starts libsrt, the last false cleans it up.
void srt_muxer_init(bool start);

// libsrt takes pass phrases of 10 to 79 characters and refuses the rest; a refused one must not
// leave the stream unencrypted, so it is checked where it is set and again at open.
bool srt_key_valid(const std::string &key);
// With encryption enabled and a key srt_key_valid refuses: the refusal line in the status log
// (the key itself is never logged) and true. The stream then stays closed, never in clear.
bool srt_key_refused(int channel, bool key_enable, const std::string &key);

// A caller URL taken apart: srt://[user@]host:port[/path][?...], and everything after the first
// "streamid=" is the stream id.
struct srt_caller_target {
    std::string host;
    std::string port;
    std::string stream_id;
};
// False for a URL that is not srt://, or lacks the host or the port.
bool srt_parse_caller_url(const char *url, srt_caller_target &out);

// The accepted clients of a listener.
using srt_client_set = locked_set<SRTSOCKET>;

class srt_muxer {
public:
    static constexpr int mode_caller = 0;
    static constexpr int mode_listener = 1;
    // Seven TS packets: the main muxer's default chunk, and what one SRT live message carries.
    static constexpr int piece_bytes = 1316;
    // Longest a caller's connect may take before the open fails; tests set another (0: this).
    static constexpr int default_connect_timeout_ms = 3000;
    static void set_connect_timeout_ms(int ms);
    // Clients a listener serves at once: libsrt gives each its own send and receive buffers
    // (megabytes at the live bit rates), so one more is accepted, refused with a log line and
    // closed.
    static constexpr size_t max_clients = 16;

    srt_muxer() {}
    virtual ~srt_muxer() { close(); }
    srt_muxer(const srt_muxer &) = delete;
    srt_muxer &operator=(const srt_muxer &) = delete;

    // mode_listener: listen on port (url ignored; port 0 takes a free one, see local_port);
    // mode_caller: connect to url (port ignored). 0, or -1 with a line saying why and nothing open.
    // The options come from the settings: srt_latency, udp_ttl, and the channel's srt_key_enable
    // and srt_key. Each message lives udp_ttl ms, but never less than the latency: a lost
    // packet must stay in the send buffer for as long as a retransmission can still arrive.
    int open(int mode, int channel, const char *url, int port);
    // 0 sent (or nobody to send to), -1 the caller's send failed or the listener broke, -2 not
    // open. A listener client whose send fails, or that went away, is dropped alone.
    int write(const uint8_t *data, int len);
    // Closes whatever is open; harmless twice.
    void close();
    // 0 after a caller connected, -1 before, after a failed send and after close.
    int state() const { return send_state.load(); }
    // on: a caller's connect in progress gives up at once, and so does every later one, until
    // interrupt(false). Its owner's stop says on before it joins the thread that opens.
    void interrupt(bool on = true) { abort_connect = on; }

    bool is_open() const { return listener != SRT_INVALID_SOCK || caller != SRT_INVALID_SOCK; }
    // The listener's bound port, 0 when none.
    int local_port() const;
    size_t client_count() const { return clients.size(); }

protected:
    // One live message to one socket: srt_sendmsg's result (-1 on failure). Tests fail one client.
    virtual int send_message(SRTSOCKET s, const char *data, int len, int ttl_ms);

private:
    struct options {
        int latency_ms;
        int ip_ttl;
        bool encrypt;
        std::string key;
    };

    int open_listener(int port, const options &o);
    int open_caller(const char *url, const options &o);
    int set_options(SRTSOCKET s, bool for_listener, const options &o, const std::string &stream_id);
    int wait_connected(SRTSOCKET s);
    int send(SRTSOCKET s, const uint8_t *data, int len);
    void drop_client(SRTSOCKET s, const char *why);
    void accept_thread();
    size_t live_clients() const;

    int channel = -1;
    SRTSOCKET listener = SRT_INVALID_SOCK;
    int accept_eid = -1;                // epoll of the listener, used by the accept thread only
    worker_thread accept_worker;
    std::atomic<bool> listening{false};
    std::atomic<bool> listener_broken{false};
    srt_client_set clients;
    SRTSOCKET caller = SRT_INVALID_SOCK;
    std::atomic<int> send_state{-1};
    std::atomic<bool> abort_connect{false};
    int msg_ttl_ms = -1;
    log_limiter refused_log;
};
