// hls_segment_sink.cpp - HLS segment collection between two cuts.
#include "hls_segment_sink.h"

#include "media_route.h"

hls_segment_sink::hls_segment_sink() : fifo(0x20000, max_segment_bytes), output(route_hls_segment) {}

void hls_segment_sink::set_output(hls_segment_output fn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // Null puts the default route back, so output is callable at every cut.
    output = fn ? fn : route_hls_segment;
}

int hls_segment_sink::push(int channel, const uint8_t *data, int len)
{
    if (channel != 0)
        return 0;
    std::lock_guard<std::recursive_mutex> g(lock);
    if (data) {
        // The chunk that did not fit is lost too; the next cut carries only what arrives after it.
        if (len > 0 && fifo.write_grow(data, (uint32_t)len) != 0)
            fifo.reset();    // a runaway segment is dropped whole rather than cut anywhere
        return 0;
    }
    vexa::shared_buffer segment;
    uint32_t n = fifo.size();
    segment.resize(n);
    // A cut with nothing collected still goes out, as an empty segment that uses up a number.
    if (n)
        fifo.read(segment.data(), n);
    segment.words[3] = len;
    segment.word64 = sequence++;
    // Runs with the lock held, so a slow consumer holds up the next push.
    output(channel, segment);
    return 0;
}

void hls_segment_sink::reset()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    fifo.reset();
}

hls_segment_sink &hls_segment_sink_get(int channel)
{
    (void)channel;
    static hls_segment_sink sinks[1];
    return sinks[0];
}

int hls_segment_sink_push(int channel, const uint8_t *data, int len)
{
    return hls_segment_sink_get(channel).push(channel, data, len);
}

void hls_segment_sink_reset(int channel)
{
    // Any channel number clears the one sink, while push ignores all but 0.
    hls_segment_sink_get(channel).reset();
}
