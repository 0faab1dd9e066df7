// reader_vorn.cpp - the private stream reader: one HTTP connection or one UDP socket, kept alive by
// a watchdog, frames back to access units and decoded sound for the window's player.
#include "reader_vorn.h"

#include "bitstream.h"
#include "sockets.h"
#include "timeutil.h"
#include "weblog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lines that repeat with every connection attempt or bad unit: at most one per this interval.
const int64_t log_interval_ms = 30000;
const int poll_slice_ms = 100;
const uint32_t max_datagram = 65536;
const int adts_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

bool has_prefix(const std::string &s, const char *prefix)
{
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// A decimal port of at most five digits in 0..65535; false otherwise.
bool parse_port(const std::string &text, int *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535)
        return false;
    *port = v;
    return true;
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int audio_rate(uint8_t flag)
{
    return flag == 44 ? 44100 : flag * 1000;
}

} // namespace

// The authority of a URL after its scheme: up to the path or the query, without "user:pw@".
static std::string url_authority(const std::string &rest, size_t *end)
{
    *end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, *end);
    size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

int parse_http_url(const std::string &url, std::string *host, int *port, std::string *path)
{
    if (!has_prefix(url, "http://"))
        return -1;
    std::string rest = url.substr(7);
    size_t end;
    std::string authority = url_authority(rest, &end);
    *path = end == std::string::npos ? "/" : rest.substr(end);
    if (!path->empty() && (*path)[0] == '?')
        path->insert(0, "/");
    size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    *port = 80;
    if (colon != std::string::npos && !parse_port(authority.substr(colon + 1), port))
        return -1;
    if (*port == 0)
        *port = 80;
    return host->empty() ? -1 : 0;
}

int parse_jqv_url(const std::string &url, std::string *host, int *port)
{
    if (!has_prefix(url, "jqv://"))
        return -1;
    size_t end;
    std::string authority = url_authority(url.substr(6), &end);
    size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    *port = 1234;
    if (colon != std::string::npos && !parse_port(authority.substr(colon + 1), port))
        return -1;
    // "jqv://@:PORT" receives on a local port, in no group
    return host->empty() && colon == std::string::npos ? -1 : 0;
}

int vorn_skip_http_head(const vorn_read_fn &read, std::string *status)
{
    status->clear();
    bool in_status = true;
    int run = 0;
    for (int n = 0; n <= reader_vorn::head_limit; ++n) {
        uint8_t c;
        if (!read(&c, 1))
            return 0;
        if (c == '\r' || c == '\n') {
            in_status = false;
            if (++run == 4)
                break;
        } else {
            run = 0;
            if (in_status && status->size() < 128)
                status->push_back((char)c);
        }
    }
    // "HTTP/1.x 200 ..."; a head without a status line is left to the frame checks.
    if (status->compare(0, 5, "HTTP/") == 0) {
        size_t sp = status->find(' ');
        if (sp == std::string::npos || status->compare(sp + 1, 3, "200") != 0)
            return -1;
    }
    return 1;
}

// ---- reader -----------------------------------------------------------------------------

reader_vorn::reader_vorn() {}

reader_vorn::~reader_vorn()
{
    close();
}

void reader_vorn::note(const char *fmt, ...)
{
    log_limiter &l = data_logs_.try_emplace(fmt, (int)log_interval_ms).first->second;
    if (!l.allow())
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (uint64_t held = l.suppressed())
        weblog_write("%s (%llu more)", line, (unsigned long long)held);
    else
        weblog_write("%s", line);
}

void reader_vorn::attach(int wnd, librtspc_callback_i *callback, bool audio, const std::string &extra)
{
    wnd_ = wnd;
    callback_ = callback;
    audio_on_ = audio;
    extra_ = extra;
}

int reader_vorn::open(const char *url, int wnd, librtspc_callback_i *callback, uint8_t dec_audio,
                      const char *extra)
{
    if (running_.load())
        return -1;
    url_ = url ? url : "";
    extra_ = extra ? extra : "";
    cache_depth_ = 10;
    weblog_write("libvorn open %s", url_.c_str());
    std::string path;
    if (parse_jqv_url(url_, &host_, &port_) == 0) {
        udp_ = true;
    } else if (parse_http_url(url_, &host_, &port_, &path) == 0) {
        udp_ = false;
        path_ = path;
    } else {
        weblog_write("libvorn wnd:%d not a private stream URL (http://host[:port]/path or jqv://[@]host[:port]): %s",
                     wnd, url_.c_str());
        return -1;
    }
    wnd_ = wnd;
    callback_ = callback;
    data_logs_.clear();
    kick_ = false;
    running_ = true;
    touch();
    if (callback_)
        callback_->on_mediainfo(wnd_, true, true);
    audio_on_ = dec_audio != 0;
    if (read_worker_.start("reader_vorn", [this] { read_loop(); }) != 0 ||
        watchdog_worker_.start("reader_vorn_watchdog", [this] { watchdog_loop(); }) != 0) {
        close();
        return -1;
    }
    return 0;
}

int reader_vorn::close()
{
    if (!running_.load() && !read_worker_.joinable() && !watchdog_worker_.joinable())
        return 0;
    weblog_write("libvorn close %s:%d", host_.c_str(), port_);
    running_ = false;
    watchdog_worker_.stop();
    read_worker_.stop();    // the read thread sees the flag within one poll slice
    audio_on_ = false;
    aac_dec_.close();
    return 0;
}

int reader_vorn::set_cache(int ms)
{
    int depth = ms * 50 / 1000;
    if (depth < 10)
        depth = 10;
    cache_depth_ = depth;
    weblog_write("libvorn cache: %d", depth);
    return 0;
}

void reader_vorn::touch()
{
    last_data_ms_.store(monotonic_ms());
}

bool reader_vorn::abandon() const
{
    return !running_.load() || kick_.load();
}

bool reader_vorn::pause(int ms)
{
    return read_worker_.wait_for(ms) && running_.load();
}

void reader_vorn::watchdog_loop()
{
    while (watchdog_worker_.wait_for(1000)) {
        int64_t now = monotonic_ms();
        if (now - last_data_ms_.load() > watchdog_seconds * 1000) {
            // The read thread sees the flag within one poll slice and closes its socket itself.
            kick_ = true;
            last_data_ms_.store(now);
        }
    }
}

int reader_vorn::wait_fd(int fd, bool for_write, int ms)
{
    int waited = 0;
    while (!abandon()) {
        struct pollfd p = {fd, (short)(for_write ? POLLOUT : POLLIN), 0};
        int rc = poll(&p, 1, poll_slice_ms);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc > 0)
            return 1;
        waited += poll_slice_ms;
        if (ms >= 0 && waited >= ms)
            return 0;
    }
    return -1;
}

int reader_vorn::connect_peer(const std::string &ip, int port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int rc = ::connect(fd, (const struct sockaddr *)&addr, sizeof addr);
    if (rc != 0 && errno == EINPROGRESS && wait_fd(fd, true, connect_timeout_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    } else if (rc != 0) {
        rc = -1;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int reader_vorn::recv_exact(int fd, uint8_t *buf, uint32_t len)
{
    while (len > 0) {
        if (wait_fd(fd, false, -1) != 1)
            return 0;
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return 0;
        buf += n;
        len -= (uint32_t)n;
    }
    return 1;
}

void reader_vorn::read_loop()
{
    if (!udp_) {
        do_readtcp();
        return;
    }
    while (running_.load())
        do_readudp();
}

void reader_vorn::do_readtcp()
{
    weblog_write("do_readtcp ip:%s port:%d file:%s", host_.c_str(), port_, path_.c_str());
    std::vector<uint8_t> buf(qvb_max_payload);
    std::string request = "GET " + path_ + " HTTP/1.1\r\nUser-Agent: qvb-reader/2.0.0\r\n\r\n";
    int fails = 0;
    int64_t last_attempt = 0;
    while (running_.load()) {
        // A pass that delivered nothing waits before the next, and no peer is called more than
        // twice a second, whatever it answers.
        int64_t wait = fails == 0 ? 0 : fails == 1 ? retry_pause_ms : 2 * retry_pause_ms;
        int64_t since = monotonic_ms() - last_attempt;
        if (since < min_attempt_gap_ms && wait < min_attempt_gap_ms - since)
            wait = min_attempt_gap_ms - since;
        if (wait > 0 && !pause((int)wait))
            break;
        last_attempt = monotonic_ms();
        kick_ = false;
        touch();
        wait_key_ = true;
        bool log = conn_log_.allow();
        ++attempts_;
        // Looked up for every connection: a name the resolver does not know yet (DNS not up at
        // boot) or one that moved is found again, and a stop never waits on the resolver.
        std::string ip = resolve_host_ip_within(host_, resolve_timeout_ms, [this] { return !running_.load(); });
        if (ip.empty()) {
            if (log)
                weblog_write("connect: %s does not resolve", host_.c_str());
            ++fails;
            continue;
        }
        if (log && conn_log_.suppressed())
            weblog_write("connect: %s:%d (%llu attempts not logged)", ip.c_str(), port_,
                         (unsigned long long)conn_log_.suppressed());
        else if (log)
            weblog_write("connect: %s:%d", ip.c_str(), port_);
        int fd = connect_peer(ip, port_);
        if (fd < 0) {
            if (log)
                weblog_write("connect: %s:%d failed", ip.c_str(), port_);
            ++fails;
            continue;
        }
        vorn_read_fn read = [this, fd](uint8_t *p, uint32_t n) { return recv_exact(fd, p, n); };
        bool sent = true;
        for (size_t off = 0; off < request.size() && sent;) {
            if (wait_fd(fd, true, connect_timeout_ms) != 1) {
                sent = false;
                break;
            }
            ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                off += (size_t)n;
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                sent = false;
        }
        std::string status;
        int head = sent ? vorn_skip_http_head(read, &status) : 0;
        if (!sent) {
            if (log)
                weblog_write("send http request %s:%d failed", ip.c_str(), port_);
        } else if (head == 0) {
            if (log)
                weblog_write("read http head from %s:%d failed", ip.c_str(), port_);
        } else if (head < 0) {
            if (log)
                weblog_write("libvorn %s:%d%s answered: %s", ip.c_str(), port_, path_.c_str(), status.c_str());
        }
        uint64_t before = frames_;
        if (head > 0)
            read_frames(read, buf.data());
        ::close(fd);
        if (frames_ != before && fails > 0)
            weblog_write("libvorn %s:%d playing again after %d failed attempts", ip.c_str(), port_, fails);
        fails = frames_ != before ? 0 : fails + 1;
    }
}

int reader_vorn::read_frames(const vorn_read_fn &read, uint8_t *buf)
{
    for (;;) {
        uint8_t raw[qvb_frame_header_size];
        if (!read(raw, sizeof raw)) {
            if (running_.load())
                note("recv head from %s:%d timeout", host_.c_str(), port_);
            return end_read;
        }
        qvb_frame_header h = qvb_read_header(raw);
        if (h.version != qvb_version || h.length <= qvb_frame_header_size) {
            note("invalid qvb head version:%d size:%u", h.version, h.length);
            return end_bad_head;
        }
        uint32_t payload = h.length - qvb_frame_header_size;
        if (payload > qvb_max_payload) {
            note("invalid qvb frame size:%u max:%u", payload, qvb_max_payload + qvb_frame_header_size);
            return end_too_big;
        }
        if (!read(buf, payload)) {
            if (running_.load())
                note("recv body from %s:%d timeout", host_.c_str(), port_);
            return end_read;
        }
        if (!qvb_type_playable(h.type)) {
            note("unsupported qvb type:%d size:%u", h.type, payload);
            continue;
        }
        touch();
        ++frames_;
        handle_frame(h, buf, payload);
    }
}

void reader_vorn::do_readudp()
{
    // reopened after every 3 s without datagrams
    conn_log_.weblog("do_readudp ip:%s port:%d", host_.c_str(), port_);
    kick_ = false;
    touch();
    ring_.clear();
    ring_.reserve(qvb_max_payload);
    fragments_ = 0;
    wait_key_ = true;
    gudp_handle udp;
    ++attempts_;
    if (open_gudp(&udp, host_.c_str(), port_) < 0) {
        note("libvorn cannot listen on port %d for %s", port_, host_.c_str());
        pause(retry_pause_ms);
        return;
    }
    std::vector<uint8_t> buf(max_datagram);
    while (running_.load() && !kick_.load()) {
        if (wait_fd(udp.fd, false, 1000) != 1)
            continue;
        ssize_t n = recv(udp.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0)
            on_datagram(buf.data(), (int)n);
    }
    close_gudp(&udp);
}

void reader_vorn::on_datagram(const uint8_t *data, int len)
{
    if (len < (int)jqv_fragment_header_size)
        return;
    jqv_fragment_header f = jqv_read_header(data);
    if (!qvb_type_playable(f.frame.type))
        return;
    touch();
    if (ring_.empty()) {
        frame_head_ = f;
        fragments_ = 0;
    }
    if (f.frame.type != frame_head_.frame.type) {
        note("udp type error");
        ring_.clear();
        frame_head_ = f;
        fragments_ = 0;
    }
    bool video = f.frame.type == qvb_type_h264 || f.frame.type == qvb_type_h265;
    uint32_t chunk = (uint32_t)len - jqv_fragment_header_size;
    if (ring_.size() + chunk > qvb_max_payload) {
        // Refused like an oversized frame over HTTP; the rest of it is then found incomplete.
        note("invalid qvb frame size:%u max:%u", (uint32_t)ring_.size() + chunk,
                         qvb_max_payload + qvb_frame_header_size);
        ring_.clear();
        fragments_ = 0;
        if (video)
            wait_key_ = true;
        return;
    }
    ++fragments_;
    ring_.insert(ring_.end(), data + jqv_fragment_header_size, data + len);
    if (f.index < f.count)
        return;
    if (fragments_ == f.count) {
        handle_frame(frame_head_.frame, ring_.data(), (uint32_t)ring_.size());
    } else {
        note("udp lost:%d", (int)(f.count - fragments_));
        if (video)
            wait_key_ = true;
    }
    ring_.clear();
    fragments_ = 0;
}

void reader_vorn::handle_frame(const qvb_frame_header &hdr, const uint8_t *payload, uint32_t len)
{
    // The player reads a negative time as "none"; a sender's first sound frames can start a
    // little before zero (encoder delay).
    qvb_frame_header h = hdr;
    if (h.pts < 0)
        h.pts = 0;
    switch (h.type) {
    case qvb_type_h264:
    case qvb_type_h265:
        handle_video(h, payload, len);
        break;
    case qvb_type_g711a:
        if (audio_on_.load())
            handle_g711(h, payload, len);
        break;
    case qvb_type_aac:
        if (audio_on_.load())
            handle_aac(h, payload, len, udp_);
        break;
    default:
        break;
    }
}

void reader_vorn::handle_video(const qvb_frame_header &h, const uint8_t *payload, uint32_t len)
{
    if (h.flag == 1) {
        wait_key_ = false;
        nal_walker walk(payload, payload + len);
        const uint8_t *nal;
        size_t n;
        while (walk.next(&nal, &n)) {
            if (n == 0)
                continue;
            if (h.type == qvb_type_h264 && nal[0] == 0x67) {
                h264_sps_info info;
                if (h264_parse_sps(nal, (int)n, &info) && info.width > 0 && info.height > 0) {
                    width_ = info.width;
                    height_ = info.height;
                }
                break;
            }
            int w = 0, hh = 0;
            if (h.type == qvb_type_h265 && nal[0] == 0x42 && h265_sps_size(nal, (int)n, &w, &hh) && w > 0 && hh > 0) {
                width_ = w;
                height_ = hh;
            }
        }
    }
    if (wait_key_)
        return;
    const uint8_t *au = payload;
    uint32_t au_len = len;
    if (!extra_.empty()) {
        // a 9-byte prefix: 5 bytes skipped, then the access unit's length
        if (len < 9 || le32(payload + 5) > len - 9) {
            note("libvorn prefixed unit of %u bytes does not hold its length", len);
            return;
        }
        au = payload + 9;
        au_len = le32(payload + 5);
    }
    if (!deliver_video(h.type, au, au_len, h.pts))
        wait_key_ = true;    // a unit the player lost breaks the pictures after it
}

bool reader_vorn::deliver_video(int type, const uint8_t *data, uint32_t len, int64_t pts)
{
    if (!callback_)
        return true;
    // A full SoC buffer empties at the pace of the picture: wait a little rather than drop.
    for (int i = 0; i < 50; ++i) {
        int r = callback_->on_video(type, data, (int)len, pts, wnd_, width_, height_, 1);
        if (r == 0)
            return true;
        if (r != 1 || !running_.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void reader_vorn::deliver_audio(const int16_t *planar, int64_t pts)
{
    if (!callback_)
        return;
    for (int i = 0; i < 20; ++i) {
        int r = callback_->on_audio(0, planar, 1920, pts, wnd_);
        if (r != 1 || !running_.load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void reader_vorn::handle_g711(const qvb_frame_header &h, const uint8_t *payload, uint32_t len)
{
    int rate = audio_rate(h.flag);
    if (wait_key_ || rate <= 0)
        return;
    g711_dec_.open(rate);
    if (g711_dec_.push(payload, (int)len, h.pts) != 0)
        return;
    int64_t pts = 0;
    while (g711_dec_.pull(pcm_out_, 960, pts) == 960) {
        memcpy(planar_, pcm_out_, 960);
        memcpy(planar_ + 480, pcm_out_, 960);
        deliver_audio(planar_, pts);
    }
}

void reader_vorn::handle_aac(const qvb_frame_header &h, const uint8_t *payload, uint32_t len, bool udp)
{
    int rate = audio_rate(h.flag);
    if (rate == 0) {
        adts_header adts;
        if (!parse_adts_header(payload, (int)len, &adts) || adts.sampling_frequency_index > 12) {
            if (udp)
                note("invalid aac adts size:%d", (int)len);
            else
                note("invalid aac adts size:%u", len);
            return;
        }
        rate = adts_rates[adts.sampling_frequency_index];
    }
    if (aac_dec_.open(rate, 2) < 0)
        return;
    if (aac_dec_.push(payload, (int)len, h.pts) < 0)
        return;
    int64_t pts = 0;
    const int16_t *pairs = (const int16_t *)pcm_out_;
    while (aac_dec_.pull(pcm_out_, 1920, pts) == 1920) {
        for (int i = 0; i < 480; ++i) {
            planar_[i] = pairs[2 * i];
            planar_[480 + i] = pairs[2 * i + 1];
        }
        deliver_audio(planar_, pts);
    }
}

libvorn_i *libvorn_create()
{
    return new reader_vorn();
}

void libvorn_release(libvorn_i *reader)
{
    delete static_cast<reader_vorn *>(reader);
}
