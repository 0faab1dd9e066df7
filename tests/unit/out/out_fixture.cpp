// out_fixture.cpp - libx264 through libavcodec, Annex B cut into parameter sets and slices; the
// loopback sockets standing in for push targets and listeners.
#include "out_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Both vectors are overwritten when a slice is found. Without one, params stays as the caller
// passed it and the whole buffer goes to rest.
static void split_params(const uint8_t *d, int n, std::vector<uint8_t> &params, std::vector<uint8_t> &rest)
{
    // Everything before the first slice NAL (types 1 and 5) is parameter sets and SEI.
    for (int i = 0; i + 4 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // The low five bits of the byte after the start code are the NAL type: 0x65 gives 5,
            // an IDR slice, and 0x67 gives 7, a sequence parameter set.
            int type = d[i + 3] & 0x1f;
            if (type == 1 || type == 5) {
                // A start code may have three or four bytes. Stepping back over the extra zero
                // keeps it with the slice, so the parameter sets don't end in a stray byte.
                int start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
                params.assign(d, d + start);
                rest.assign(d + start, d + n);
                return;
            }
        }
    }
    rest.assign(d, d + n);
}

// Encodes synthetic pictures one by one and turns each packet into units, two for a key frame and
// one otherwise. The result is empty when libx264 is absent from the libavcodec build or refuses
// to open, so callers should check for that.
std::vector<out_unit> make_h264_clip(int frames, int width, int height, int fps, int gop,
                                     bool noisy, int kbps)
{
    std::vector<out_unit> units;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return units;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = gop;
    // Without B-frames packets leave in display order, so a single pts per unit is enough and it
    // never runs backwards.
    c->max_b_frames = 0;
    c->bit_rate = (int64_t)kbps * 1000;
    // A buffer of bit_rate bits is one second at the maximum rate, which keeps hard-to-compress
    // noise near kbps.
    if (noisy) {
        c->rc_max_rate = c->bit_rate;
        c->rc_buffer_size = (int)c->bit_rate;
    }
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Repeats the parameter sets in front of each key frame; split_params looks for them there.
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return units;
    }
    AVFrame *f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket *pkt = av_packet_alloc();
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            // The encoder counts in frames (time base 1/fps) and the units in milliseconds: frame
            // 3 at 25 fps becomes 120. Division truncates, so frame 1 at 30 fps becomes 33.
            int64_t pts = pkt->pts * 1000 / fps;
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                std::vector<uint8_t> params, rest;
                split_params(pkt->data, pkt->size, params, rest);
                units.push_back({params, 2, pts});
                // The key unit keeps the whole packet, parameter sets included, although the unit
                // before it already carries them separately.
                units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), 1, pts});
            } else {
                units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), 0, pts});
            }
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; i++) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before it is drawn over.
        av_frame_make_writable(f);
        // A fixed seed per picture makes the clip repeatable, and the change with i keeps
        // successive noisy pictures from predicting each other. It must not be zero, since the
        // xorshift below would then produce only zeros.
        uint32_t seed = 2463534242u + i;
        for (int y = 0; y < height; y++) {
            uint8_t *row = f->data[0] + y * f->linesize[0];
            if (!noisy) {
                memset(row, (i * 3 + y) & 0xff, width);
                continue;
            }
            for (int x = 0; x < width; x++) {
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                row[x] = (uint8_t)(seed >> 24);
            }
        }
        // Chroma planes have half the height in 4:2:0, and 128 is neutral, so the pictures are
        // grey.
        memset(f->data[1], 128, f->linesize[1] * height / 2);
        memset(f->data[2], 128, f->linesize[2] * height / 2);
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    // A null frame tells the encoder that input has ended; the last drain collects what it still
    // held.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return units;
}

std::vector<uint8_t> make_adts_frame(int payload)
{
    // The 13-bit length field covers the header too. A payload of 32 gives 39, stored as 0 in
    // f[3], 4 in f[4] and 7 in the top bits of f[5]. The field ends at 8191, so payload may be at
    // most 8184.
    int len = payload + 7;
    std::vector<uint8_t> f(len, 0);
    f[0] = 0xFF;
    f[1] = 0xF1;                                    // MPEG-4, no CRC
    f[2] = (uint8_t)((1 << 6) | (3 << 2) | 0);      // AAC LC, 48 kHz, channel config high bit 0
    f[3] = (uint8_t)((2 << 6) | ((len >> 11) & 3)); // stereo
    f[4] = (uint8_t)((len >> 3) & 0xFF);
    f[5] = (uint8_t)(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// Binding to port 0 lets the kernel choose a free one, and getsockname reads the choice back. The
// caller owns the descriptor and must close it.
int bind_loopback(int type, int &port)
{
    port = 0;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    port = ntohs(a.sin_port);
    return fd;
}

silent_listener::silent_listener(int backlog)
{
    fd = bind_loopback(SOCK_STREAM, port);
    // There is no accept call here: the kernel completes handshakes by itself, and the peer then
    // waits for data that never comes.
    if (fd >= 0)
        listen(fd, backlog);
}

silent_listener::~silent_listener()
{
    if (fd >= 0)
        close(fd);
}

muxer_param make_muxer_param(int type, int width, int height)
{
    muxer_param p;
    p.enable = 1;
    p.type = type;
    p.video_codec = 4;
    p.width = width;
    p.height = height;
    p.frame_rate = 25;
    p.bitrate = 500;
    p.audio_enable = 1;
    p.sample_rate = 48000;
    p.channels = 2;
    p.audio_bitrate = 128000;
    // Seven whole TS packets, 1316 bytes.
    p.ts_chunk_bytes = 7 * 188;
    // AAC LC at 48 kHz in stereo; it has to agree with sample_rate and channels above.
    p.audio_extradata = {0x11, 0x90};
    return p;
}

// Counts all threads of the process since it started, so a bench takes the difference between two
// calls.
double process_cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
