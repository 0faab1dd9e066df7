// flv_splitter.cpp - FLV tag cutter with a bounded FIFO that finds its way back to a tag boundary
// after a size it cannot trust.
#include "flv_splitter.h"
#include "media_codes.h"

#include "media_route.h"

#include <algorithm>
#include <cstring>

flv_splitter::flv_splitter() : fifo(0x20000, fifo_cap), output(route_flv_tag) {}

void flv_splitter::set_output(flv_piece_sink fn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    output = fn ? fn : route_flv_tag;
}

bool flv_splitter::tag_start_plausible(const uint8_t head[11]) const
{
    uint8_t type = head[0] & 0x1f;    // the filter bit is not a type
    if (type != 8 && type != 9 && type != 18)
        return false;
    uint32_t size = ((uint32_t)head[1] << 16) | ((uint32_t)head[2] << 8) | head[3];
    if (size > max_tag_bytes)
        return false;
    return head[8] == 0 && head[9] == 0 && head[10] == 0;    // stream id is always 0
}

int flv_splitter::push(int channel, const uint8_t *data, int len)
{
    if (channel != 0 || !data || len <= 0)
        return 0;
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!header_seen) {
        // The 13 bytes of file header and PreviousTagSize0 may arrive in pieces.
        int take = std::min(len, 13 - (int)stream_header.size());
        stream_header.insert(stream_header.end(), data, data + take);
        data += take;
        len -= take;
        if (stream_header.size() < 13)
            return 0;
        header_seen = true;
        if (memcmp(stream_header.data(), "FLV", 3) != 0) {
            // No file header: these are tag bytes, and the resync finds the first tag.
            fifo.write_grow(stream_header.data(), (uint32_t)stream_header.size());
            stream_header.clear();
        }
    }
    if (len > 0 && fifo.write_grow(data, (uint32_t)len) != 0) {
        // Nothing a viewer could use is this far behind: start again at the next tag.
        skipped += fifo.size();
        fifo.reset();
        if (fifo.write_grow(data, (uint32_t)len) != 0) {
            skipped += (uint32_t)len;
            return 0;
        }
    }
    cut_pieces(channel);
    return 0;
}

void flv_splitter::cut_pieces(int channel)
{
    uint8_t head[11];
    while (fifo.size() > 14) {
        fifo.peek(head, 11);
        if (!tag_start_plausible(head)) {
            fifo.skip(1);
            skipped++;
            continue;
        }
        uint32_t size = ((uint32_t)head[1] << 16) | ((uint32_t)head[2] << 8) | head[3];
        uint32_t total = size + 15;
        if (fifo.size() < total)
            return;
        piece.resize(total);
        fifo.peek(piece.data(), total);
        const uint8_t *tail = piece.data() + total - 4;
        uint32_t prev = ((uint32_t)tail[0] << 24) | ((uint32_t)tail[1] << 16) |
                        ((uint32_t)tail[2] << 8) | tail[3];
        if (prev != size + 11) {
            // The size was misread: this was no tag boundary.
            fifo.skip(1);
            skipped++;
            continue;
        }
        fifo.skip(total);
        if (header_tags_to_go > 0) {
            stream_header.insert(stream_header.end(), piece.begin(), piece.end());
            if (--header_tags_to_go == 0) {
                output(channel, stream_header.data(), (int)stream_header.size(), flv_stream_header);
                stream_header.clear();
            }
            continue;
        }
        int kind = flv_other;
        if ((head[0] & 0x1f) == 9)
            kind = (piece[11] >> 4) == 1 ? flv_key : flv_delta;
        output(channel, piece.data(), (int)total, kind);
    }
}

void flv_splitter::reset()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    header_tags_to_go = 3;
    header_seen = false;
    stream_header.clear();
    fifo.reset();
}

flv_splitter &flv_splitter_get(int channel)
{
    (void)channel;
    static flv_splitter splitters[1];
    return splitters[0];
}

int flv_splitter_push(int channel, const uint8_t *data, int len)
{
    if (channel != 0)
        return 0;
    return flv_splitter_get(channel).push(channel, data, len);
}

void flv_splitter_reset(int channel)
{
    flv_splitter_get(channel).reset();
}
