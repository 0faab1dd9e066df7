// block.h - media blocks of the TS multiplexer: header and payload in one allocation, FIFOs and
// chains of blocks, the MSB-first bit writer and the ISO 639 language table.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    block_flag_discontinuity = 0x1,
    block_flag_key = 0x2,
    block_flag_header = 0x20,        // tables placed in front of a key frame
    block_flag_continuation = 0x80,  // the rest of a block whose start was packed already
    block_flag_clock = 0x200,        // a TS packet that carries a PCR
};

struct tsm_block {
    tsm_block *next;
    uint8_t *payload;
    size_t payload_size;
    uint8_t *start;       // the whole buffer, headroom included
    size_t capacity;
    uint32_t flags;
    int64_t pts, dts, length;    // microseconds, 0 = unknown
    void (*release_fn)(tsm_block *);
};

// A block with size payload bytes, 32-byte aligned, with 32..63 bytes of headroom and 32 of tail
// room; null when out of memory or when size is absurd.
tsm_block *block_create(size_t size);
void block_release_default(tsm_block *b);
inline void block_release(tsm_block *b) { b->release_fn(b); }
// Aborts when a block of the chain from b breaks its bounds or has no release function.
void block_check(const tsm_block *b);
// The payload becomes prebody bytes of new room followed by the first body bytes of the old
// payload (a negative prebody drops bytes from the front); null when nothing remains or memory
// runs out (b is released then).
tsm_block *block_realloc(tsm_block *b, ptrdiff_t prebody, size_t body);
tsm_block *block_duplicate(const tsm_block *b);
void block_chain_release(tsm_block *b);

struct block_fifo {
    tsm_block *first;
    tsm_block **last;     // the last next-link
    tsm_block *tail;      // the last block, null when empty
    size_t count;
    size_t bytes;
};

block_fifo *block_fifo_new();
void block_fifo_put(block_fifo *f, tsm_block *chain);
tsm_block *block_fifo_get(block_fifo *f);
inline tsm_block *block_fifo_show(const block_fifo *f) { return f->first; }
inline size_t block_fifo_count(const block_fifo *f) { return f->count; }
void block_fifo_empty(block_fifo *f);
void block_fifo_free(block_fifo *f);

struct block_chain {
    int count;
    tsm_block *first;
    tsm_block **last;
};

void block_chain_init(block_chain *c);
void block_chain_append(block_chain *c, tsm_block *chain);
tsm_block *block_chain_get(block_chain *c);
inline tsm_block *block_chain_peek(const block_chain *c) { return c->first; }
void block_chain_clean(block_chain *c);
void block_chain_mark_header(block_chain *c, int position);

// Writes past the capacity are refused and leave overflow set: headers built from settings
// can never run over their buffer.
struct bit_writer {
    size_t capacity;
    size_t index;
    uint8_t mask;
    uint8_t *buf;
    bool owned;
    bool overflow;
};

// buf null makes a heap buffer of the capacity (bit_writer_free releases it).
int bit_writer_start(bit_writer *w, size_t capacity, uint8_t *buf);
void bit_writer_write(bit_writer *w, int bits, uint64_t value);
void bit_writer_align(bit_writer *w);
void bit_writer_free(bit_writer *w);
// Bytes written so far, counting a partly written byte.
inline size_t bit_writer_size(const bit_writer *w) { return w->index + (w->mask != 0x80 ? 1 : 0); }

struct iso639_lang {
    const char *name;
    const char *iso639_1;
    const char *iso639_2t;
    const char *iso639_2b;
};

// A 2-letter code is looked up among the ISO 639-1 codes, a longer one (its first three letters)
// among the ISO 639-2/B codes; unknown codes give the row {"Unknown", "??", "???", "???"}.
const iso639_lang *iso639_lookup(const char *code);
