// flv_splitter.h - cuts the HTTP-FLV muxer's byte stream into one stream header (file header and
// the first three tags) and then single tags marked key frame, other video or other.
#pragma once

#include "ring_buffer.h"

#include <cstdint>
#include <mutex>
#include <vector>

typedef void (*flv_piece_sink)(int channel, const uint8_t *data, int len, int kind);

class flv_splitter {
public:
    // A tag larger than this is taken as a misread size, not waited for.
    static constexpr uint32_t max_tag_bytes = 4u << 20;
    static constexpr uint32_t fifo_cap = 2 * max_tag_bytes;

    flv_splitter();
    // 0; pieces go to route_flv_tag with the channel.
    int push(int channel, const uint8_t *data, int len);
    void reset();
    // Where the pieces go; route_flv_tag unless a test looks at them itself.
    void set_output(flv_piece_sink fn);

    // Bytes thrown away while looking for the next tag boundary (tests read it).
    uint64_t skipped_bytes() const { return skipped; }

private:
    void cut_pieces(int channel);
    bool tag_start_plausible(const uint8_t head[11]) const;

    std::recursive_mutex lock;    // the FLV muxer's writes and a reset may meet
    byte_fifo fifo;
    bool header_seen = false;
    std::vector<uint8_t> stream_header;
    int header_tags_to_go = 3;
    std::vector<uint8_t> piece;
    uint64_t skipped = 0;
    flv_piece_sink output;
};

int flv_splitter_push(int channel, const uint8_t *data, int len);
// Starts the channel's splitter over: the next bytes must begin with a new file header.
void flv_splitter_reset(int channel);
// The channel's splitter (any index selects channel 0's).
flv_splitter &flv_splitter_get(int channel);
