// srt_peer.h - SRT peers for the output tests over loopback: a receiving client of a listener and a
// receiving server for a caller, both plain blocking libsrt with bounded waits.
#pragma once

#include <srt/srt.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Polls cond every 10 ms for up to ms; true once it holds. The default limit of a wait for what
// must happen only catches a hang: the machine may be busy.
bool srt_wait_until(const std::function<bool()> &cond, int ms = 60000);

// A caller that connects to a loopback listener and receives its live messages.
struct srt_test_client {
    SRTSOCKET sock = SRT_INVALID_SOCK;
    // passphrase empty: no encryption. False when the connection is refused or times out.
    bool connect(int port, const std::string &passphrase = std::string(), int timeout_ms = 3000);
    // One message, empty after timeout_ms or when the connection broke; warm-up messages
    // (srt_warm_up) are skipped.
    std::vector<uint8_t> receive(int timeout_ms = 2000);
    void close();
    ~srt_test_client() { close(); }
};

// The first live message after a connect can be lost for good (nothing follows it to reveal the
// loss), as a stream's first packets can. Tests that check exact messages first write warm-up
// messages of warm_up_bytes with write_one until every receiver has had one.
constexpr int srt_warm_up_bytes = 188;
bool srt_warm_up(const std::function<void()> &write_one, const std::vector<SRTSOCKET> &receivers,
                 int ms = 3000);

// A listener on a free loopback port that accepts one caller.
struct srt_test_server {
    SRTSOCKET listener = SRT_INVALID_SOCK;
    SRTSOCKET peer = SRT_INVALID_SOCK;
    int port = 0;
    // On port (0: a free one); false when no socket could be made or bound.
    bool listen(const std::string &passphrase = std::string(), int port = 0);
    // The caller, or false after timeout_ms.
    bool accept(int timeout_ms = 3000);
    // The stream id the accepted caller sent.
    std::string stream_id();
    std::vector<uint8_t> receive(int timeout_ms = 2000);
    void close();
    ~srt_test_server() { close(); }
};
