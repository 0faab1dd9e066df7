// rtsp_user.cpp - request cutting, the replies, and the transport choice of one RTSP connection.
#include "rtsp_user.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "config.h"
#include "http_request.h"
#include "rtsp_manager.h"
#include "rtsp_sdp.h"
#include "timeutil.h"

static const char public_methods[] =
    "OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, GET_PARAMETER, TEARDOWN";

static std::atomic<int64_t> session_timeout_ms{60000};
static std::atomic<int64_t> header_timeout_ms{10000};

void rtsp_set_session_timeout(int64_t ms)
{
    session_timeout_ms = ms;
}

int64_t rtsp_session_timeout()
{
    return session_timeout_ms;
}

void rtsp_set_header_timeout(int64_t ms)
{
    header_timeout_ms = ms;
}

int64_t rtsp_header_timeout()
{
    return header_timeout_ms;
}

rtsp_user::rtsp_user(tcp_service *service, uint32_t id, int base)
    : tcp(service), conn_id(id), udp_base(base)
{
}

void rtsp_user::reply(const std::string &text)
{
    tcp->send_parts(conn_id, text.data(), (uint32_t)text.size());
}

static std::string status_reply(const char *status, const std::string &cseq)
{
    return std::string("RTSP/1.0 ") + status + "\r\nCSeq: " + cseq + "\r\n\r\n";
}

void rtsp_user::on_recv(const vexa::shared_buffer &data)
{
    progressed = false;
    if (!data.size() && wake_due && monotonic_ms() >= wake_due)
        wake_due = 0;   // a wake: a held DESCRIBE's turn may have come
    cut_requests(data);
    if (broken)
        return;
    // A request or an RTCP report keeps the session; bytes of an unfinished request do not. A
    // connection without a session gets the header time only, so idle ones do not hold slots.
    if (progressed)
        tcp->set_deadline(conn_id, session ? session_timeout_ms.load() : header_timeout_ms.load());
    bool now_idle = !session && recv_buf.empty() && !skip;
    if (now_idle != idle) {
        idle = now_idle;
        tcp->set_idle(conn_id, idle);
    }
}

void rtsp_user::cut_requests(const vexa::shared_buffer &data)
{
    if (broken)
        return;
    uint32_t peer = (uint32_t)data.words[tcp_word_peer];
    const char *bytes = (const char *)data.data();
    uint32_t n = data.size();
    if (skip) {
        uint32_t k = n < skip ? n : skip;
        skip -= k;
        bytes += k;
        n -= k;
    }
    recv_buf.append(bytes, n);
    if (bytes != (const char *)data.data())
        progressed = true;   // an interleaved frame (RTCP) went on
    for (;;) {
        if (skip) {
            size_t k = recv_buf.size() < skip ? recv_buf.size() : skip;
            recv_buf.erase(0, k);
            skip -= (uint32_t)k;
            if (skip)
                return;
        }
        // Blank lines between requests (some clients send them as keep-alives) carry nothing.
        size_t start = recv_buf.find_first_not_of("\r\n");
        recv_buf.erase(0, start == std::string::npos ? recv_buf.size() : start);
        if (recv_buf.empty())
            return;
        // An interleaved frame from the client (a receiver report): dropped, also when a request
        // follows it in the same read.
        if (recv_buf[0] == '$') {
            if (recv_buf.size() < 4)
                return;
            skip = 4 + (((uint8_t)recv_buf[2] << 8) | (uint8_t)recv_buf[3]);
            progressed = true;
            continue;
        }
        size_t end = recv_buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (recv_buf.size() <= rtsp_max_request)
                return;
            break;   // no request is that long
        }
        size_t header_len = end + 4;
        std::string cl = rtsp_get_header(rtsp_split_lines(recv_buf.substr(0, header_len)),
                                         "Content-Length: ", "0");
        unsigned long body = strtoul(cl.c_str(), nullptr, 10);
        if (body > rtsp_max_request || header_len + body > rtsp_max_request + 4)
            break;
        if (recv_buf.size() < header_len + body)
            return;
        // The body (SET_PARAMETER's parameters) is consumed with its request and not read.
        std::string request = recv_buf.substr(0, header_len);
        if (!on_request(request, peer))
            return;   // held: it and what follows wait for the wake
        recv_buf.erase(0, header_len + body);
        progressed = true;
    }
    printf("rtsp %u: request too long, closing\n", conn_id);
    broken = true;
    recv_buf.clear();
    std::string text = status_reply("400 Bad Request", "0");
    tcp->send_parts_close(conn_id, text.data(), (uint32_t)text.size());
}

bool rtsp_user::on_request(const std::string &request, uint32_t peer)
{
    std::vector<std::string> lines = rtsp_split_lines(request);
    if (lines.empty())
        return true;
    const std::string &line0 = lines[0];
    size_t b1 = line0.find(' ');
    std::string method = line0.substr(0, b1);
    std::string url;
    if (b1 != std::string::npos) {
        size_t b2 = line0.find(' ', b1 + 1);
        url = line0.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
    }
    std::string cseq = rtsp_get_header(lines, "CSeq: ", "0");

    if (method == "OPTIONS") {
        reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nServer: Server Version 9.0.6\r\nPublic: " +
              public_methods + "\r\n\r\n");
    } else if (method == "DESCRIBE") {
        return on_describe(request, url, cseq);
    } else if (method == "SETUP") {
        on_setup(lines, url, cseq);
    } else if (method == "SET_PARAMETER" || method == "GET_PARAMETER") {
        reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " +
              rtsp_get_header(lines, "Session: ", rtsp_session_id()) + "\r\n\r\n");
    } else if (method == "PLAY") {
        // Without a described stream nothing would ever flow: say so instead of a silent 200.
        if (stream_index < 0) {
            reply(status_reply("454 Session Not Found", cseq));
            return true;
        }
        if (transport_flag < 0) {   // described but no track set up
            reply(status_reply("455 Method Not Valid in This State", cseq));
            return true;
        }
        reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " +
              rtsp_get_header(lines, "Session: ", rtsp_session_id()) + "\r\n\r\n");
        rtsp_client c;
        c.conn_id = (int)conn_id;
        c.video_rtp = ports[0];
        c.video_rtcp = ports[1];
        c.audio_rtp = ports[2];
        c.audio_rtcp = ports[3];
        c.peer_ipv4 = peer;
        c.udp = transport_flag != 0;
        rtsp_client_add(stream_index, c);
    } else if (method == "TEARDOWN") {
        reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
        if (stream_index >= 0)
            rtsp_client_remove(stream_index, (int)conn_id);
        session = false;
    } else {
        printf("Rtsp Unknow %s\n", method.c_str());
        reply(status_reply("501 Not Implemented", cseq));
    }
    return true;
}

bool rtsp_user::on_describe(const std::string &request, const std::string &url,
                            const std::string &cseq)
{
    if (url.empty()) {
        reply(status_reply("400 Bad Request", cseq));
        return true;
    }
    std::string path = rtsp_url_path(url);
    int stream = rtsp_find_stream(path);
    if (stream < 0) {
        printf("rtsp:%s\n", path.c_str());
        reply(status_reply("404 Not Found", cseq));
        return true;
    }
    if (config_number(adv_cfg.httpts_password_enable)) {
        // The device's one password: wrong guesses here are slowed down as on the web pages.
        std::string auth = http_get_authorization(request), user, password;
        bool ok = false;
        if (!auth.empty()) {
            login_throttle &throttle = web_login_throttle();
            int64_t now = monotonic_ms();
            int64_t wait = throttle.wait_ms(peer_addr, now);
            if (wait > 0) {
                if (!wake_due || wake_due > now + wait) {
                    wake_due = now + wait;
                    tcp->post_wake(conn_id, wait);
                }
                return false;
            }
            ok = basic_parse(auth, user, password) && check_web_password(user, password);
            throttle.record(peer_addr, ok, now);
        }
        if (!ok) {
            printf("rtsp:%s\n", path.c_str());
            reply("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                  "\r\nWWW-Authenticate: Basic realm=\"kelm\"\r\n\r\n");
            return true;
        }
    }
    printf("rtsp:%s\n", path.c_str());
    stream_index = stream;
    std::string sdp = rtsp_build_sdp(stream);
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Base: " + url +
                       "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(sdp.size()) + "\r\n\r\n";
    // One queued buffer, so no interleaved RTP lands between the header and the description.
    tcp->send_parts(conn_id, head.data(), (uint32_t)head.size(), sdp.data(), (uint32_t)sdp.size());
    return true;
}

void rtsp_user::on_setup(const std::vector<std::string> &lines, const std::string &track,
                         const std::string &cseq)
{
    int first = -1, second = -1;
    int kind = rtsp_parse_transport(rtsp_get_header(lines, "Transport: ", ""), &first, &second);
    if (kind < 0) {
        reply(status_reply("461 Unsupported Transport", cseq));
        return;
    }
    bool video = track.find("track1") != std::string::npos;
    int *pair = video ? &ports[0] : &ports[2];
    pair[0] = first;
    pair[1] = second;
    transport_flag = kind;
    session = true;
    std::string session = rtsp_get_header(lines, "Session: ", rtsp_session_id());
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " + session + "\r\n";
    if (kind == 0) {
        text += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" +
                std::to_string(second) + "\r\n\r\n";
    } else {
        int base = udp_base + (video ? 0 : 2);
        text += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(first) + "-" +
                std::to_string(second) + ";server_port=" + std::to_string(base) + "-" +
                std::to_string(base + 1) + "\r\n\r\n";
    }
    reply(text);
}

std::vector<std::string> rtsp_split_lines(const std::string &request)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t end = request.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        lines.push_back(request.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

std::string rtsp_get_header(const std::vector<std::string> &lines, const char *name,
                            const std::string &def)
{
    size_t len = strlen(name);
    while (len && (name[len - 1] == ' ' || name[len - 1] == ':'))
        len--;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.size() <= len || line[len] != ':' || strncasecmp(line.c_str(), name, len) != 0)
            continue;
        size_t from = line.find_first_not_of(" \t", len + 1);
        if (from == std::string::npos)
            return def;
        // A value is echoed into replies: it ends at any control byte, so no CR or LF gets out.
        size_t to = from;
        while (to < line.size() && (unsigned char)line[to] >= 0x20 && line[to] != 0x7f)
            to++;
        while (to > from && line[to - 1] == ' ')
            to--;
        return to > from ? line.substr(from, to - from) : def;
    }
    return def;
}

std::string rtsp_session_id()
{
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> dist(0, 0x7fffffff);
    return std::to_string(dist(gen));
}

std::string rtsp_url_path(const std::string &url)
{
    size_t from = url.find("//");
    size_t slash = url.find('/', from == std::string::npos ? 0 : from + 2);
    return slash == std::string::npos ? url : url.substr(slash);
}

int rtsp_find_stream(const std::string &path)
{
    return path == config_snapshot(input_cfg[0].outputs[0].targets.rtsp_uri) ? 0 : -1;
}

// "name=%d-%d"; the second number defaults to the first plus one.
static bool read_pair(const std::string &transport, const char *name, int max, int *first,
                      int *second)
{
    size_t at = transport.find(name);
    if (at == std::string::npos)
        return false;
    const char *p = transport.c_str() + at + strlen(name);
    char *end = nullptr;
    long a = strtol(p, &end, 10);
    if (end == p || a < 0 || a > max)
        return false;
    long b = a + 1;
    if (*end == '-') {
        const char *q = end + 1;
        b = strtol(q, &end, 10);
        if (end == q)
            return false;
    }
    if (b < 0 || b > max)
        return false;
    *first = (int)a;
    *second = (int)b;
    return true;
}

int rtsp_parse_transport(const std::string &transport, int *first, int *second)
{
    *first = *second = -1;
    if (transport.find("interleaved=") != std::string::npos)
        return read_pair(transport, "interleaved=", 255, first, second) ? 0 : -1;
    if (transport.find("client_port=") != std::string::npos) {
        if (read_pair(transport, "client_port=", 65535, first, second) && *first > 0)
            return 1;
        *first = *second = -1;
        return -1;
    }
    return -1;
}
