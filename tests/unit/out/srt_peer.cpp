// srt_peer.cpp - loopback SRT peers for the output tests.
#include "srt_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Implements the loopback peers on libsrt and the two polling helpers the tests wait with. A
// client connects and a server listens and accepts, and both read through receive_on(), which
// applies the timeout and drops warm-up messages. Each peer owns its sockets: connecting or
// listening again closes the old ones first, and SRT_INVALID_SOCK marks a socket that is not
// there.
sockaddr_in loopback(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Must run before the socket is bound or connected, as libsrt takes the transmission type and the
// pass phrase only then. An empty pass phrase leaves the option unset, which means no encryption.
void set_common(SRTSOCKET s, const std::string &passphrase, int timeout_ms)
{
    int live = SRTT_LIVE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
    srt_setsockopt(s, 0, SRTO_CONNTIMEO, &timeout_ms, sizeof timeout_ms);
    if (!passphrase.empty())
        srt_setsockopt(s, 0, SRTO_PASSPHRASE, passphrase.data(), (int)passphrase.size());
}

std::vector<uint8_t> receive_on(SRTSOCKET s, int timeout_ms)
{
    if (s == SRT_INVALID_SOCK)
        return {};
    srt_setsockopt(s, 0, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    // The loop runs again only after a warm-up message, recognised by its size of 188 bytes alone,
    // so tests cannot use that size for real data. Each skipped message starts the timeout anew.
    for (;;) {
        std::vector<uint8_t> b(1500);
        int n = srt_recvmsg(s, (char *)b.data(), (int)b.size());
        if (n <= 0)
            return {};
        if (n == srt_warm_up_bytes)
            continue;
        b.resize(n);
        return b;
    }
}

} // namespace

// The condition is tried before the clock is read, so it runs at least once even with ms at 0. A
// slow condition can overrun the limit, because it is never interrupted.
bool srt_wait_until(const std::function<bool()> &cond, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool srt_warm_up(const std::function<void()> &write_one, const std::vector<SRTSOCKET> &receivers, int ms)
{
    // A receiver that has had a message is not read again, so extra warm-up messages may stay in
    // its buffer; receive_on() skips them later.
    std::vector<bool> warm(receivers.size(), false);
    return srt_wait_until([&] {
        write_one();
        bool all = true;
        for (size_t i = 0; i < receivers.size(); i++) {
            if (warm[i])
                continue;
            char b[1500];
            // A wait of 1 ms per receiver keeps one silent peer from holding up the round, and
            // thus the next write.
            int wait = 1;
            srt_setsockopt(receivers[i], 0, SRTO_RCVTIMEO, &wait, sizeof wait);
            warm[i] = srt_recvmsg(receivers[i], b, sizeof b) > 0;
            all = all && warm[i];
        }
        return all;
    }, ms);
}

bool srt_test_client::connect(int port, const std::string &passphrase, int timeout_ms)
{
    close();
    sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK)
        return false;
    set_common(sock, passphrase, timeout_ms);
    sockaddr_in a = loopback(port);
    if (srt_connect(sock, (sockaddr *)&a, sizeof a) == SRT_ERROR) {
        close();
        return false;
    }
    return true;
}

std::vector<uint8_t> srt_test_client::receive(int timeout_ms)
{
    return receive_on(sock, timeout_ms);
}

void srt_test_client::close()
{
    if (sock != SRT_INVALID_SOCK)
        srt_close(sock);
    sock = SRT_INVALID_SOCK;
}

bool srt_test_server::listen(const std::string &passphrase, int on_port)
{
    close();
    listener = srt_create_socket();
    if (listener == SRT_INVALID_SOCK)
        return false;
    set_common(listener, passphrase, 3000);
    sockaddr_in a = loopback(on_port);
    if (srt_bind(listener, (sockaddr *)&a, sizeof a) != 0 || srt_listen(listener, 4) != 0) {
        close();
        return false;
    }
    // With on_port 0 the system picks the port, so the real one is read back from the bound
    // socket.
    int len = sizeof a;
    srt_getsockname(listener, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    return true;
}

bool srt_test_server::accept(int timeout_ms)
{
    // The listener is made non-blocking so that srt_accept returns at once and srt_wait_until
    // alone sets the time limit.
    bool blocking = false;
    srt_setsockopt(listener, 0, SRTO_RCVSYN, &blocking, sizeof blocking);
    return srt_wait_until([&] {
        sockaddr_storage from;
        int len = sizeof from;
        peer = srt_accept(listener, (sockaddr *)&from, &len);
        return peer != SRT_INVALID_SOCK;
    }, timeout_ms);
}

std::string srt_test_server::stream_id()
{
    char id[600];
    int len = sizeof id;
    if (srt_getsockflag(peer, SRTO_STREAMID, id, &len) != 0)
        return std::string();
    // Built from the returned length and not from a terminating zero.
    return std::string(id, len);
}

std::vector<uint8_t> srt_test_server::receive(int timeout_ms)
{
    return receive_on(peer, timeout_ms);
}

void srt_test_server::close()
{
    if (peer != SRT_INVALID_SOCK)
        srt_close(peer);
    if (listener != SRT_INVALID_SOCK)
        srt_close(listener);
    peer = listener = SRT_INVALID_SOCK;
}
