// qvb_packetiser.cpp - every encoded frame becomes one private-stream frame for the HTTP viewers
// and, in multicast mode 3, datagrams of at most udp_private_package_size payload bytes.
#include "qvb_packetiser.h"
#include "media_codes.h"

#include "config.h"
#include "log_limiter.h"
#include "media_route.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

std::atomic<qvb_exit_fn> frame_exit{route_qvb_frame};
std::atomic<qvb_exit_fn> datagram_exit{route_qvb_datagram};
// After a video frame too large to send, the frames that refer to it are no use to a reader.
std::atomic<bool> video_waits_for_key{false};
log_limiter oversize_log;

} // namespace

void qvb_set_exits(qvb_exit_fn frames, qvb_exit_fn datagrams)
{
    frame_exit.store(frames ? frames : route_qvb_frame);
    datagram_exit.store(datagrams ? datagrams : route_qvb_datagram);
}

void qvb_pack_video(int channel, int encoder_codec, const uint8_t *data, int length, int kind, int64_t pts_ms)
{
    if (kind == frame_kind_params || !data || length <= 0 || channel < 0 || channel >= 1)
        return;
    qvb_frame_header h;
    if (encoder_codec == venc_codec_h264)
        h.type = qvb_type_h264;
    else if (encoder_codec == venc_codec_h265)
        h.type = qvb_type_h265;
    else
        return;
    if ((uint32_t)length > qvb_max_payload)
        video_waits_for_key = true;    // qvb_send_frame drops it
    else if (video_waits_for_key && kind != frame_kind_key)
        return;
    else
        video_waits_for_key = false;
    h.length = (uint32_t)length + qvb_frame_header_size;
    h.channel = (uint8_t)channel;
    h.flag = (uint8_t)kind;
    h.pts = pts_ms * 1000;
    qvb_send_frame(input_cfg[channel].outputs[0].targets, h, data, (uint32_t)length);
}

void qvb_pack_audio(int channel, const uint8_t *data, int length, int64_t pts_ms, int codec, int sample_rate)
{
    if (!data || length <= 0 || channel < 0 || channel >= 1)
        return;
    // G.711 is only encoded while rtsp_g711_8k is on; without it the stream keeps its other
    // sound instead of going silent.
    bool g711 = adv_cfg.qvb_g711 && adv_cfg.rtsp_g711_8k;
    if (g711 != (codec == qvb_type_g711a))
        return;
    if (codec < qvb_type_g711a || codec > qvb_type_mp3)
        return;
    qvb_frame_header h;
    h.length = (uint32_t)length + qvb_frame_header_size;
    h.type = (uint8_t)codec;
    h.channel = (uint8_t)channel;
    h.flag = (uint8_t)(sample_rate / 1000);
    h.pts = pts_ms * 1000;
    qvb_send_frame(input_cfg[channel].outputs[0].targets, h, data, (uint32_t)length);
}

void qvb_send_frame(const output_targets &targets, const qvb_frame_header &header, const uint8_t *payload,
                    uint32_t payload_length)
{
    if (payload_length > qvb_max_payload) {
        oversize_log.weblog("qvb: frame of %u bytes not sent: readers take at most %u", payload_length,
                            qvb_max_payload);
        return;
    }
    bool udp = targets.multicast_enable != 0 && adv_cfg.rtp_multicast == 3;
    // One buffer per thread: video and audio come from different threads; the exits copy.
    thread_local std::vector<uint8_t> buf;
    uint32_t length = payload_length + qvb_frame_header_size;
    buf.resize(length);
    qvb_write_header(header, buf.data());
    memcpy(buf.data() + qvb_frame_header_size, payload, payload_length);
    frame_exit.load()(header.channel, buf.data(), (int)length);
    if (!udp)
        return;

    uint32_t p = qvb_package_size(adv_cfg.udp_private_package_size);
    jqv_fragment_header f;
    f.frame = header;
    f.count = payload_length / p + (payload_length % p ? 1 : 0);
    for (uint32_t i = 1; i <= f.count; ++i) {
        uint32_t offset = (i - 1) * p;
        uint32_t chunk = payload_length - offset < p ? payload_length - offset : p;
        f.frame.length = chunk + jqv_fragment_header_size;
        f.index = i;
        buf.resize(f.frame.length);
        jqv_write_header(f, buf.data());
        memcpy(buf.data() + jqv_fragment_header_size, payload + offset, chunk);
        datagram_exit.load()(header.channel, buf.data(), (int)f.frame.length);
    }
}

hub_output *qvb_output_create(const hub_row &row)
{
    return new qvb_output(row);
}

void qvb_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    if (on())
        qvb_pack_video(c, codec, data, len, kind, pts);
}

int qvb_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    static const struct {
        int audio_class;
        int code;
    } codes[] = {{audio_type_aac, qvb_type_aac}, {audio_type_mp3, qvb_type_mp3}, {audio_type_mp2, qvb_type_mp2},
                 {audio_type_g711a, qvb_type_g711a}};
    if (!on())
        return 0;
    for (const auto &k : codes)
        if (k.audio_class == audio_class)
            qvb_pack_audio(c, data, len, pts, k.code, audio_class == audio_type_g711a ? sample_rate : 0);
    return 0;
}
