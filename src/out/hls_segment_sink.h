// hls_segment_sink.h - collects the HLS muxer's MPEG-TS bytes and, at each cut, hands them on as
// one numbered segment (word 3 = duration in ms, the 64-bit field = sequence number).
#pragma once

#include "ring_buffer.h"
#include "vexa_buffer.h"

#include <cstdint>
#include <mutex>

typedef void (*hls_segment_output)(int channel, const vexa::shared_buffer &segment);

class hls_segment_sink {
public:
    // A segment is cut every few seconds; bytes beyond this mean the cuts stopped coming.
    static constexpr uint32_t max_segment_bytes = 64u << 20;

    hls_segment_sink();
    // With data: appends. Without: cuts a segment lasting len ms. 0 either way.
    int push(int channel, const uint8_t *data, int len);
    void reset();
    // Where the segments go; route_hls_segment unless a test looks at them itself.
    void set_output(hls_segment_output fn);

private:
    std::recursive_mutex lock;
    byte_fifo fifo;
    hls_segment_output output;
    int64_t sequence = 0;    // never reset, so numbers never repeat in a process
};

int hls_segment_sink_push(int channel, const uint8_t *data, int len);
void hls_segment_sink_reset(int channel);
hls_segment_sink &hls_segment_sink_get(int channel);
