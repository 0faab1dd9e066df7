// pes.cpp - one access unit into PES packets: parameter sets before key frames, the access unit
// delimiter before H.264 pictures, PTS/DTS in 90 kHz, pieces of at most the PES payload size.
#include "tsmux/pes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds the PES packets of one access unit as a chain of blocks. es_to_pes first grows the unit's
// front by what a decoder needs before it, then converts the times and cuts the bytes into pieces.
// pes_write_header lays out each piece's header in a small stack buffer, which is then copied in
// front of the piece's bytes. The later pieces read from the original block, so they must exist
// before that block is shortened to the first piece. Packets reach the caller's chain only once
// all pieces have succeeded.
const uint8_t h264_aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

namespace {

constexpr uint64_t ts_mask33 = (1ull << 33) - 1;

void pes_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "src/tsmux/pes: %s\n", what);
        abort();
    }
}

// Spreads 33 bits over five bytes as 3, 15 and 15 bits, a marker bit after each group. The shifted
// values are not masked, so this relies on the bit writer keeping only the low bits asked for.
void write_timestamp(bit_writer *w, unsigned prefix, int64_t v)
{
    uint64_t t = (uint64_t)v & ts_mask33;
    bit_writer_write(w, 4, prefix);
    bit_writer_write(w, 3, t >> 30);
    bit_writer_write(w, 1, 1);
    bit_writer_write(w, 15, t >> 15);
    bit_writer_write(w, 1, 1);
    bit_writer_write(w, 15, t);
    bit_writer_write(w, 1, 1);
}

// Stream ids whose PES header ends right after the length field, without flags, time stamps or
// stuffing.
bool length_only_id(int id)
{
    switch (id) {
    case 0xB0: case 0xB1: case 0xBC: case 0xBE: case 0xBF: case 0xF2: case 0xF8: case 0xFF:
        return true;
    default:
        return false;
    }
}

int64_t to_90khz(int64_t us)
{
    // Zero and below mean unknown and become -1, which leaves the stamp out; 40000 us gives 3600.
    return us > 0 ? us * 9 / 100 : -1;
}

// Index of the first NAL type byte after a 00 00 01 start code searched from byte 2, or -1.
long first_nal(const uint8_t *p, size_t n)
{
    // A four-byte start code matches on its last three bytes. Only the first start code counts,
    // and fewer than four bytes after it give -1.
    for (size_t i = 2; i < n; i++)
        if (p[i] == 1 && p[i - 1] == 0 && p[i - 2] == 0)
            return n - (i + 1) >= 4 ? (long)(i + 1) : -1;
    return -1;
}

} // namespace

int pes_write_header(uint8_t *hdr, int64_t pts, int64_t dts, const es_format *fmt, int stream_id,
                     bool mpeg2, bool alignment, int header_size, size_t payload_size)
{
    int private_id = -1;
    int extra_private = 0;
    int extension_id = -1;
    // Ids above one byte carry a sub-id: 0xBD80 becomes stream 0xBD with private id 0x80, 0xFD60
    // becomes 0xFD with extension id 0x60. A plain 0xBD gets no private bytes.
    if ((stream_id >> 8) == 0xBD) {
        private_id = stream_id & 0xFF;
        extra_private = (private_id >= 0x80 && private_id <= 0x8F) ? 4 : 1;
        stream_id = 0xBD;
    } else if ((stream_id >> 8) == 0xFD) {
        extension_id = stream_id & 0x7F;
        stream_id = 0xFD;
    }
    bit_writer w;
    bit_writer_start(&w, pes_header_max, hdr);
    bit_writer_write(&w, 24, 0x000001);
    bit_writer_write(&w, 8, (uint64_t)stream_id);
    if (length_only_id(stream_id)) {
        bit_writer_write(&w, 16, payload_size < 65536 ? payload_size : 0);
        return (int)bit_writer_size(&w);
    }
    if (mpeg2) {
        bool video = fmt->category == es_video;
        int flags, len;
        // Equal stamps are written once as a PTS, except for video other than mpgv, which carries
        // both.
        if (pts >= 0 && dts >= 0 && (pts != dts || (video && fmt->codec != tsm_fourcc("mpgv")))) {
            flags = 3;
            len = 10;
        } else if (pts < 0) {
            flags = 0;
            len = 0;
        } else {
            flags = 2;
            len = 5;
        }
        // A given size only adds stuffing: the time stamps stay whole and the header fits its buffer.
        int room = pes_header_max - 9 - (extension_id >= 0 ? 3 : 0) - extra_private;
        // With neither extension nor private bytes the room is 41, so a requested 100 is cut to 41
        // and the header ends at 50 bytes.
        if (header_size > len)
            len = header_size < room ? header_size : room;
        if (extension_id >= 0)
            len += 3;
        size_t total = payload_size + (size_t)extra_private + (size_t)len + 3;
        // The 3 in the total covers the two flag bytes and the header length byte: 1000 payload
        // bytes with both stamps give 1013. Payloads above 65500 bytes announce 0, an open length.
        bit_writer_write(&w, 16, payload_size < 65501 ? total : 0);
        bit_writer_write(&w, 2, 0x2);
        bit_writer_write(&w, 2, 0);    // scrambling
        bit_writer_write(&w, 1, 0);    // priority
        bit_writer_write(&w, 1, alignment ? 1 : 0);
        bit_writer_write(&w, 2, 0);    // copyright, original
        bit_writer_write(&w, 2, (uint64_t)flags);
        bit_writer_write(&w, 5, 0);    // ESCR, ES rate, trick mode, copy info, CRC
        bit_writer_write(&w, 1, extension_id >= 0 ? 1 : 0);
        bit_writer_write(&w, 8, (uint64_t)len);
        if (flags & 2)
            write_timestamp(&w, flags == 3 ? 0x3 : 0x2, pts);
        if (flags == 3)
            write_timestamp(&w, 0x1, dts);
        if (extension_id >= 0) {
            bit_writer_write(&w, 8, 0x0F);    // only PES_extension_flag_2
            bit_writer_write(&w, 8, 0x81);    // marker, extension field length 1
            bit_writer_write(&w, 8, (uint64_t)extension_id);
        }
        // The private bytes follow this stuffing; they count in the packet length but not in len.
        while (bit_writer_size(&w) < (size_t)(9 + len))
            bit_writer_write(&w, 8, 0xFF);
    } else {
        int fields = (pts >= 0 && dts >= 0) ? 10 : pts >= 0 ? 5 : 1;
        bit_writer_write(&w, 16, payload_size + (size_t)fields + (size_t)extra_private);
        if (pts >= 0 && dts >= 0) {
            write_timestamp(&w, 0x3, pts);
            write_timestamp(&w, 0x1, dts);
        } else if (pts >= 0) {
            write_timestamp(&w, 0x2, pts);
        } else {
            bit_writer_write(&w, 8, 0x0F);
        }
    }
    if (private_id >= 0) {
        bit_writer_write(&w, 8, (uint64_t)private_id);
        if (extra_private == 4)
            bit_writer_write(&w, 24, 0);
    }
    pes_check(!w.overflow, "header overflow");
    return (int)bit_writer_size(&w);
}

int es_to_pes(block_chain *out, tsm_block *b, const es_format *fmt, int stream_id, bool mpeg2,
              bool alignment, int header_size, int max_pes_size)
{
    pes_check(header_size >= 0 && max_pes_size >= 0, "negative header or PES size");
    size_t max = (size_t)max_pes_size;
    // Only video may exceed the usual limit; zero selects it for every category.
    if (max == 0 || (fmt->category != es_video && max > (size_t)pes_payload_max))
        max = pes_payload_max;
    uint32_t codec = fmt->codec;
    if ((b->flags & block_flag_key) && !fmt->extra.empty() &&
        (codec == tsm_fourcc("h264") || codec == tsm_fourcc("hevc") || codec == tsm_fourcc("mp4v"))) {
        size_t old = b->payload_size;
        b = block_realloc(b, (ptrdiff_t)fmt->extra.size(), old);
        if (!b)
            return -1;
        memcpy(b->payload, fmt->extra.data(), fmt->extra.size());
    }
    // Runs after the parameter sets are in place, so the delimiter lands ahead of them. A unit
    // already starting with NAL type 9 is left alone.
    if (codec == tsm_fourcc("h264")) {
        long nal = first_nal(b->payload, b->payload_size);
        if (nal >= 0 && (b->payload[nal] & 0x1f) != 9) {
            b = block_realloc(b, sizeof h264_aud, b->payload_size);
            if (!b)
                return -1;
            memcpy(b->payload, h264_aud, sizeof h264_aud);
        }
    }
    int64_t pts = to_90khz(b->pts);
    int64_t dts = to_90khz(b->dts);
    size_t total = b->payload_size;
    // With max 65500, 150000 bytes make three pieces, the last of 19000; an empty unit still makes
    // one.
    size_t pieces = total ? (total + max - 1) / max : 1;
    int64_t piece_length = b->length / (int64_t)pieces;
    uint8_t hdr[pes_header_max];

    // The later pieces are copied out first; the first keeps its bytes and gets its header in place.
    block_chain rest;
    block_chain_init(&rest);
    for (size_t k = 1; k < pieces; k++) {
        size_t n = k + 1 < pieces ? max : total - k * max;
        int h = pes_write_header(hdr, -1, -1, fmt, stream_id, mpeg2, false, header_size, n);
        tsm_block *p = block_create((size_t)h + n);
        if (!p) {
            block_chain_clean(&rest);
            block_release(b);
            return -1;
        }
        memcpy(p->payload, hdr, (size_t)h);
        memcpy(p->payload + h, b->payload + k * max, n);
        // Only the first piece may count as a key frame start.
        p->flags = (b->flags & ~block_flag_key) | block_flag_continuation;
        // The header carries no stamps here, but the block still needs a time for interleaving.
        p->dts = b->dts + (int64_t)k * piece_length;
        p->length = piece_length;
        block_chain_append(&rest, p);
    }
    size_t first = total < max ? total : max;
    int h = pes_write_header(hdr, pts, dts, fmt, stream_id, mpeg2, alignment, header_size, first);
    // Drops the bytes already copied to later pieces and opens room for the header; on failure the
    // block is gone, so only the rest needs cleaning.
    b = block_realloc(b, h, first);
    if (!b) {
        block_chain_clean(&rest);
        return -1;
    }
    memcpy(b->payload, hdr, (size_t)h);
    b->length = piece_length;
    block_chain_append(out, b);
    block_chain_append(out, rest.first);
    return 0;
}
