// qvb_packetiser.h - the private-stream packetiser: the hub's "qvb" row, which packs every frame
// for the HTTP viewers and, in multicast mode 3, cuts it into datagrams.
#pragma once
#include "hub_output.h"
#include "qvb_format.h"

#include <cstdint>

struct output_targets;

// kind: frame_kind_* (parameter sets alone are not packed); codec venc_codec_h264 or _h265.
void qvb_pack_video(int channel, int encoder_codec, const uint8_t *data, int length, int kind, int64_t pts_ms);
// codec: 110..113; sample_rate in Hz or 0.
void qvb_pack_audio(int channel, const uint8_t *data, int length, int64_t pts_ms, int codec, int sample_rate);
void qvb_send_frame(const output_targets &targets, const qvb_frame_header &header, const uint8_t *payload,
                    uint32_t payload_length);

// Where whole frames and datagrams go (route_qvb_frame and route_qvb_datagram); tests replace
// them, nullptr puts the default back.
typedef void (*qvb_exit_fn)(int channel, const uint8_t *data, int length);
void qvb_set_exits(qvb_exit_fn frames, qvb_exit_fn datagrams);

// The hub's entry for the private stream: every frame packed for the HTTP viewers and, in
// multicast mode 3, cut into datagrams (route_qvb_datagram brings those back to the hub).
class qvb_output : public hub_output {
public:
    explicit qvb_output(const hub_row &row) : hub_output(row) {}

    void start(const muxer_param &p, const output_config &o) override { (void)p, (void)o; }
    void stop() override {}
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;
};

hub_output *qvb_output_create(const hub_row &row);
