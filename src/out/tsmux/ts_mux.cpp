// ts_mux.cpp - the MPEG-TS multiplexer core: gathers an interval of media per step, builds PAT,
// PMTs and SDT with libdvbpsi, interleaves the streams' PES by DTS into 188-byte packets and dates
// them evenly over the interval to place the PCR. It never waits, pads or paces.
#include "tsmux/ts_mux.h"

#include "log_limiter.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t ts_second = 1000000;
constexpr int64_t ts_jump_max = 10 * ts_second;
constexpr uint64_t ts_mask33 = (1ull << 33) - 1;
// Receivers expect a PCR at least every 100 ms; a longer gap is a new time base.
constexpr int64_t pcr_gap_max = 100 * 90;
constexpr int64_t key_shaping_min = 400000;
constexpr int64_t subtitle_ahead_max = 100 * ts_second;
constexpr int64_t subtitle_ahead_min = 10000;
// MPEG audio without data alignment travels in PES payloads of this size, frames cut across them.
constexpr size_t mpga_group = 170;

log_limiter idle_log;

struct codec_row {
    const char *codec;
    int stream_type;
    int stream_id;
    bool mpeg4;       // counts as an MPEG-4 stream
    bool es_id_pid;
};

const codec_row codec_table[] = {
    {"mpgv", 0x02, 0xE0, false, false},
    {"mp4v", 0x10, 0xE0, false, true},
    {"h264", 0x1B, 0xE0, false, false},
    {"hevc", 0x24, 0xE0, false, false},
    {"drac", 0xD1, 0xFD60, false, false},
    {"mpga", 0x03, 0xC0, false, false},
    {"mp4a", 0x0F, 0xC0, true, true},
    {"a52 ", 0x81, 0xBD, false, false},
    {"eac3", 0x06, 0xBD, false, false},
    {"dts ", 0x06, 0xBD, false, false},
    {"lpcm", 0x83, 0xBD, false, false},
    {"spu ", 0x82, 0xBD, false, false},
    {"subt", 0x12, 0xFA, true, true},
    {"telx", 0x06, 0xBD, false, false},
    {"DIV1", 0xA0, 0xA0, false, false},
    {"DIV2", 0xA0, 0xA0, false, false},
    {"DIV3", 0xA0, 0xA0, false, false},
    {"WMV1", 0xA0, 0xA0, false, false},
    {"WMV2", 0xA0, 0xA0, false, false},
    {"WMV3", 0xA0, 0xA0, false, false},
    {"h263", 0xA0, 0xA0, false, false},
    {"I263", 0xA0, 0xA0, false, false},
    {"MJPG", 0xA0, 0xA0, false, false},
};

const codec_row *find_codec(uint32_t codec)
{
    for (const codec_row &r : codec_table)
        if (memcmp(r.codec, &codec, 4) == 0)
            return &r;
    return nullptr;
}

void psi_message(dvbpsi_t *, const dvbpsi_msg_level_t level, const char *msg)
{
    printf("tsmux psi(%d): %s\n", (int)level, msg);
}

void stream_reset(ts_stream *s)
{
    block_chain_clean(&s->pes);
    s->pes_dts = 0;
    s->pes_length = 0;
    s->pes_used = 0;
}

int64_t chain_length(const block_chain *c)
{
    int64_t sum = 0;
    for (const tsm_block *b = c->first; b; b = b->next)
        sum += b->length;
    return sum;
}

// Appends one section buffer cut into table packets of the PID.
void add_table(block_chain *out, const std::vector<uint8_t> &buf, int pid, int *cc)
{
    size_t off = 0;
    bool first = true;
    while (off < buf.size()) {
        size_t n = buf.size() - off < 184 ? buf.size() - off : 184;
        tsm_block *pk = block_create(ts_packet_size);
        if (!pk)
            return;
        uint8_t *p = pk->payload;
        p[0] = 0x47;
        p[1] = (uint8_t)((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        p[2] = (uint8_t)pid;
        if (n < 184) {
            size_t stuffing = 184 - n;
            p[3] = (uint8_t)(0x30 | *cc);
            p[4] = (uint8_t)(stuffing - 1);
            if (stuffing > 1) {
                p[5] = 0;
                memset(p + 6, 0xFF, stuffing - 2);
            }
        } else {
            p[3] = (uint8_t)(0x10 | *cc);
        }
        *cc = (*cc + 1) & 0xF;
        memcpy(p + ts_packet_size - n, buf.data() + off, n);
        block_chain_append(out, pk);
        off += n;
        first = false;
    }
}

// One buffer per section, each starting a table packet of its own.
ts_sections section_buffers(dvbpsi_psi_section_t *sections)
{
    ts_sections out;
    for (dvbpsi_psi_section_t *s = sections; s; s = s->p_next) {
        std::vector<uint8_t> b;
        b.push_back(0);    // pointer_field
        b.insert(b.end(), s->p_data, s->p_data + 3 + s->i_length);
        out.push_back(std::move(b));
    }
    dvbpsi_DeletePSISections(sections);
    return out;
}

void add_tables(block_chain *out, const ts_sections &sections, int pid, int *cc)
{
    for (const std::vector<uint8_t> &b : sections)
        add_table(out, b, pid, cc);
}

// PAT and every PMT; the SDT too when wanted.
void add_psi(ts_mux *m, block_chain *out, bool with_sdt)
{
    add_tables(out, ts_mux_pat_sections(m), 0, &m->pat_cc);
    for (int i = 0; i < m->pmt_count; i++)
        add_tables(out, ts_mux_pmt_sections(m, i), m->pmts[i].pid, &m->pmts[i].cc);
    if (with_sdt && m->sdt)
        add_tables(out, ts_mux_sdt_sections(m), ts_sdt_pid, &m->sdt_cc);
}

// Dates the packets of the chain evenly over [start, start + span), fills in their PCR and hands
// them to the sink.
void ts_mux_output(ts_mux *m, block_chain *chain, int64_t span, int64_t start)
{
    int n = chain->count;
    if (span < 1000)
        span = n;
    int i = 0;
    while (tsm_block *pk = block_chain_get(chain)) {
        int64_t t = start + span * i / n;
        pk->dts = t;
        pk->length = span / n;
        if (pk->flags & block_flag_clock) {
            uint64_t base = (uint64_t)((t - m->dts_delay) * 9 / 100) & ts_mask33;
            // The input's times leapt (a looping source): a PCR gap or a step back is a new
            // time base, and said so, rather than a clock error receivers count.
            if (m->last_pcr_sent >= 0 &&
                ((base - (uint64_t)m->last_pcr_sent) & ts_mask33) > (uint64_t)pcr_gap_max)
                pk->payload[5] |= 0x80;
            m->last_pcr_sent = (int64_t)base;
            uint8_t *p = pk->payload + 6;
            p[0] = (uint8_t)(base >> 25);
            p[1] = (uint8_t)(base >> 17);
            p[2] = (uint8_t)(base >> 9);
            p[3] = (uint8_t)(base >> 1);
            p[4] = (uint8_t)(((base & 1) << 7) | 0x7E);
            p[5] = 0;
        }
        i++;
        m->sink(m->owner, pk);
    }
}

// Packets whose DTS is already well behind their planned time are dated earlier, up to their
// DTS, and the rest is spread over what remains of the span.
void ts_mux_schedule(ts_mux *m, block_chain *chain, int64_t span, int64_t start)
{
    while (chain->count > 0) {
        int n = chain->count;
        if (span <= 0)
            span = n;
        int i = 0;
        tsm_block *late = nullptr;
        int64_t diff = 0;
        for (tsm_block *b = chain->first; b; b = b->next, i++) {
            int64_t planned = start + span * i / n;
            if (b->dts > 0 && b->dts + 2 * m->dts_delay / 3 < planned) {
                late = b;
                diff = planned - b->dts;
                break;
            }
        }
        if (!late) {
            ts_mux_output(m, chain, span, start);
            return;
        }
        tsm_block *last = late;
        int group = i + 1;
        for (tsm_block *c = late->next; c; c = c->next) {
            int64_t planned = start + span * group / n;
            if (c->dts <= 0 || planned - c->dts < diff)
                break;
            last = c;
            group++;
        }
        int64_t cut = last->dts > start ? last->dts : start;
        block_chain head;
        block_chain_init(&head);
        head.first = chain->first;
        head.count = group;
        chain->first = last->next;
        chain->count -= group;
        if (!chain->first)
            chain->last = &chain->first;
        last->next = nullptr;
        head.last = &last->next;
        ts_mux_output(m, &head, cut - start, start);
        int64_t end = start + span;
        start = cut;
        span = end - cut;
    }
}

// The ADTS header in front of an AAC frame, from the AudioSpecificConfig.
tsm_block *add_adts(tsm_block *b, const es_format *fmt)
{
    const std::vector<uint8_t> &asc = fmt->extra;
    if (asc.size() < 2)
        return b;
    int object = asc[0] >> 3;
    int index = ((asc[0] << 1) & 0xF) | (asc[1] >> 7);
    int channels = (asc[1] >> 3) & 0xF;
    if (index == 15) {
        if (asc.size() < 5)
            return b;
        channels = asc[4];    // as the rate's 24 bits push it
    }
    size_t len = b->payload_size + 7;
    b = block_realloc(b, 7, b->payload_size);
    if (!b)
        return nullptr;
    uint8_t *p = b->payload;
    p[0] = 0xFF;
    p[1] = 0xF1;
    p[2] = (uint8_t)((((object - 1) & 3) << 6) | (index << 2) | (channels >> 2));
    p[3] = (uint8_t)(((channels & 3) << 6) | (len >> 11));
    p[4] = (uint8_t)(len >> 3);
    p[5] = (uint8_t)((len << 5) | 0x1F);
    p[6] = 0xFC;
    return b;
}

// A non-PCR input that has had no data while the PCR stream gathered more than the wait beyond
// it: the others go on without it (an input without sound would otherwise stop everything).
bool input_starved(const ts_mux *m, const ts_mux_input *in)
{
    const ts_mux_input *pin = m->pcr_input;
    const tsm_block *tail = pin->fifo->tail;
    if (!tail)
        return false;
    const ts_stream *s = &in->stream;
    int64_t ref;
    if (in->fifo->tail)
        ref = in->fifo->tail->dts;
    else if (s->pes_dts)
        ref = s->pes_dts + s->pes_length;
    else if (pin->stream.pes_dts)
        ref = pin->stream.pes_dts;
    else
        ref = pin->fifo->first->dts;
    return tail->dts - ref > m->idle_wait;
}

// A packet of the PCR stream's PID with only a PCR in its adaptation field; without payload,
// it leaves the continuity counter as it is.
tsm_block *pcr_packet(ts_stream *s)
{
    tsm_block *pk = block_create(ts_packet_size);
    if (!pk)
        return nullptr;
    uint8_t *p = pk->payload;
    p[0] = 0x47;
    p[1] = (uint8_t)((s->pid >> 8) & 0x1F);
    p[2] = (uint8_t)s->pid;
    p[3] = (uint8_t)(0x20 | ((s->cc + 15) & 0xF));
    p[4] = 183;
    p[5] = 0x10;
    memset(p + 6, 0xFF, ts_packet_size - 6);
    pk->flags |= block_flag_clock;
    return pk;
}

// Packs one TS packet of the stream's first waiting PES.
tsm_block *make_packet(ts_stream *s, bool pcr)
{
    tsm_block *pes = s->pes.first;
    size_t left = pes->payload_size - s->pes_used;
    size_t room = pcr ? 176 : 184;
    size_t n = left < room ? left : room;
    tsm_block *pk = block_create(ts_packet_size);
    if (!pk)
        return nullptr;
    uint8_t *p = pk->payload;
    bool start = s->pes_used == 0;
    p[0] = 0x47;
    p[1] = (uint8_t)((start ? 0x40 : 0) | ((s->pid >> 8) & 0x1F));
    p[2] = (uint8_t)s->pid;
    bool af = pcr || n < room;
    p[3] = (uint8_t)((af ? 0x30 : 0x10) | s->cc);
    s->cc = (s->cc + 1) & 0xF;
    if (pes->flags & block_flag_discontinuity)
        s->discontinuity = true;
    if (pcr) {
        size_t stuffing = 176 - n;
        p[4] = (uint8_t)(7 + stuffing);
        p[5] = s->discontinuity ? 0x90 : 0x10;
        s->discontinuity = false;
        memset(p + 6, 0xFF, 6);    // dated later
        memset(p + 12, 0xFF, stuffing);
        pk->flags |= block_flag_clock;
    } else if (n < 184) {
        size_t stuffing = 184 - n;
        p[4] = (uint8_t)(stuffing - 1);
        if (stuffing > 1) {
            p[5] = 0;
            memset(p + 6, 0xFF, stuffing - 2);
        }
    }
    memcpy(p + ts_packet_size - n, pes->payload + s->pes_used, n);
    pk->dts = pes->dts;
    if (start && (pes->flags & block_flag_key) && !(pes->flags & block_flag_continuation))
        pk->flags |= block_flag_key;

    s->pes_used += n;
    int64_t size = (int64_t)pes->payload_size;
    s->pes_dts = pes->dts + pes->length * (int64_t)s->pes_used / size;
    s->pes_length -= pes->length * (int64_t)n / size;
    if (s->pes_used >= pes->payload_size) {
        block_release(block_chain_get(&s->pes));
        s->pes_used = 0;
        s->pes_dts = s->pes.first ? s->pes.first->dts : 0;
        s->pes_length = chain_length(&s->pes);
    }
    return pk;
}

bool regroups(const ts_mux *m, const ts_mux_input *in)
{
    return in->fmt->codec == tsm_fourcc("mpga") && !m->data_alignment && in != m->pcr_input;
}

// The length of a block from its successor's time; implausible steps count as 1 ms.
int64_t length_to(const tsm_block *b, const tsm_block *next)
{
    int64_t length = next ? next->dts - b->dts : 1000;
    return length < 0 || length > 2 * ts_second ? 1000 : length;
}

// Whether the regrouping has its bytes: the last block waits for its successor, which dates it.
bool regroup_ready(const block_fifo *f)
{
    return f->count >= 2 && f->bytes - f->tail->payload_size >= mpga_group;
}

// The next mpga_group bytes of the FIFO as one block; a block cut in two keeps its rest, dated
// on by the share of bytes taken, as a continuation.
tsm_block *regroup(block_fifo *f)
{
    tsm_block *out = block_create(mpga_group);
    if (!out)
        return nullptr;
    const tsm_block *first = block_fifo_show(f);
    out->dts = out->pts = first->dts;
    out->flags = first->flags & (block_flag_discontinuity | block_flag_continuation);
    size_t filled = 0;
    while (filled < mpga_group) {
        tsm_block *b = f->first;
        int64_t length = length_to(b, b->next);
        size_t take = std::min(mpga_group - filled, b->payload_size);
        memcpy(out->payload + filled, b->payload, take);
        filled += take;
        if (take == b->payload_size) {
            out->length += length;
            block_release(block_fifo_get(f));
            continue;
        }
        int64_t done = length * (int64_t)take / (int64_t)b->payload_size;
        out->length += done;
        b->dts += done;
        b->pts = b->dts;
        b->payload += take;
        b->payload_size -= take;
        f->bytes -= take;
        b->flags |= block_flag_continuation;
    }
    return out;
}

// A timed text sample: its 16-bit length in front; a one-blank sample at its end time clears it.
tsm_block *text_sample(tsm_block *b, tsm_block **blank)
{
    size_t n = std::min(b->payload_size, (size_t)0xFFFF);
    b = block_realloc(b, 2, n);
    if (!b)
        return nullptr;
    b->payload[0] = (uint8_t)(n >> 8);
    b->payload[1] = (uint8_t)n;
    *blank = block_create(3);
    if (*blank) {
        const uint8_t clear[3] = {0x00, 0x01, ' '};
        memcpy((*blank)->payload, clear, sizeof clear);
        (*blank)->dts = (*blank)->pts = b->dts + b->length;
    }
    return b;
}

// Takes the input's next block into its PES chain (or drops it when its time is implausible).
void take_block(ts_mux *m, ts_mux_input *in, bool flush, int64_t *shaping)
{
    ts_stream *s = &in->stream;
    ts_stream *pcr = &m->pcr_input->stream;
    bool subtitle = in->fmt->category == es_subtitle;
    bool text = in->fmt->codec == tsm_fourcc("subt");
    tsm_block *b;
    int64_t length;
    if (regroups(m, in)) {
        b = regroup(in->fifo);
        if (!b)
            return;
        length = b->length;
    } else {
        b = block_fifo_get(in->fifo);
        if (b->dts <= 0)
            b->dts = b->pts;
        if (text)
            length = b->length > 0 ? b->length : 0;
        else if (subtitle)
            length = 1000;
        else
            length = length_to(b, block_fifo_show(in->fifo));
    }
    if (b->pts <= 0)
        b->pts = b->dts;
    if (b->dts <= 0) {    // no time at all: cannot be placed
        block_release(b);
        return;
    }
    bool implausible = (pcr->pes_dts && b->dts - ts_jump_max > pcr->pes_dts + pcr->pes_length) ||
                       b->dts < s->pes_dts ||
                       (!subtitle && s->pes_dts && b->dts - ts_jump_max > s->pes_dts + s->pes_length);
    if (implausible) {
        block_release(b);
        stream_reset(s);
        if (!subtitle)
            stream_reset(pcr);
        return;
    }
    // Data of another stream that would reach the receiver after its decoding time.
    if (in != m->pcr_input && !subtitle && m->packed_until && b->dts + m->dts_delay < m->packed_until) {
        block_release(b);
        return;
    }
    if (in->fmt->codec == tsm_fourcc("mp4a")) {
        b = add_adts(b, in->fmt);
        if (!b)
            return;
    }
    b->length = length;
    tsm_block *blank = nullptr;
    if (text) {
        b = text_sample(b, &blank);
        if (!b)
            return;
    }
    bool key = b->flags & block_flag_key;
    int64_t dts = b->dts;
    // Dirac PES have no size bound and always start at a picture.
    bool drac = in->fmt->codec == tsm_fourcc("drac");
    bool alignment = m->data_alignment || drac;
    int max_pes = drac ? INT32_MAX : 0;
    block_chain pes;
    block_chain_init(&pes);
    if (es_to_pes(&pes, b, in->fmt, s->stream_id, true, alignment, 0, max_pes) != 0) {
        if (blank)
            block_release(blank);
        return;
    }
    if (blank && es_to_pes(&pes, blank, in->fmt, s->stream_id, true, alignment, 0, 0) != 0) {
        block_chain_clean(&pes);
        return;
    }
    s->pes_length += length;
    if (s->pes_dts == 0)
        s->pes_dts = dts;
    block_chain_append(&s->pes, pes.first);
    s->idle = false;
    if (in == m->pcr_input) {
        if (m->use_key_frames && key && s->pes_length > key_shaping_min) {
            *shaping = s->pes_length;
            s->key = true;
        }
        if (flush)
            *shaping = s->pes_length;
    }
}

// One interval of media into packets. false when an input needs more data first.
bool ts_mux_step(ts_mux *m, bool flush)
{
    ts_mux_input *pin = m->pcr_input;
    ts_stream *pcr = &pin->stream;
    int64_t shaping = pcr->key ? pcr->pes_length : m->shaping;

    // 1. gather
    bool took = true;
    while (took) {
        took = false;
        for (size_t k = 0; k <= m->inputs.size(); k++) {
            ts_mux_input *in = k == 0 ? pin : m->inputs[k - 1];
            if (k > 0 && in == pin)
                continue;
            ts_stream *s = &in->stream;
            bool need = in == pin ? s->pes_length < shaping
                                  : s->pes_dts + s->pes_length < pcr->pes_dts + pcr->pes_length;
            if (!need)
                continue;
            if (in->fmt->category == es_subtitle) {
                const tsm_block *b = block_fifo_show(in->fifo);
                if (!b)
                    continue;
                // Subtitles come well ahead of their time: they wait in the FIFO until due.
                int64_t ahead = (b->dts > 0 ? b->dts : b->pts) - pcr->pes_dts;
                if (ahead >= shaping && ahead < subtitle_ahead_max)
                    continue;
                if (ahead >= subtitle_ahead_max || ahead < subtitle_ahead_min)
                    stream_reset(s);
            } else if (block_fifo_count(in->fifo) <= 1 ||
                       (regroups(m, in) && !regroup_ready(in->fifo))) {
                if (in != pin && (s->idle || input_starved(m, in))) {
                    if (!s->idle)
                        idle_log.print("tsmux: no data on pid %d, going on without it", s->pid);
                    s->idle = true;
                    continue;
                }
                return false;
            }
            take_block(m, in, flush, &shaping);
            took = true;
        }
    }
    if (!pcr->pes.first)
        return false;

    // 2. estimate
    int64_t span = pcr->pes_length;
    int64_t start = pcr->pes_dts;
    int64_t end = start + span;
    pcr->key = false;
    int64_t count = 0;
    for (ts_mux_input *in : m->inputs) {
        ts_stream *s = &in->stream;
        bool first = true;
        for (tsm_block *p = s->pes.first; p; p = p->next) {
            int64_t bytes = (int64_t)p->payload_size - (first ? (int64_t)s->pes_used : 0);
            int64_t dts = first ? s->pes_dts : p->dts;
            first = false;
            if (dts > end)
                break;
            if (p->length > 0 && dts + p->length > end) {
                bytes = bytes * (end - dts) / p->length;
                count += (bytes + 183) / 184;
                break;
            }
            count += (bytes + 183) / 184;
        }
    }
    if (m->pcr_delay > 0)
        count += (8 * span / m->pcr_delay + 175) / 176;

    // 3. tables
    block_chain chain;
    block_chain_init(&chain);
    add_psi(m, &chain, true);
    int tables_end = chain.count;
    count += chain.count;
    if (count < 1)
        count = 1;

    // 4. packets, lowest DTS first
    int made = 0;
    for (;;) {
        ts_mux_input *best = nullptr;
        for (ts_mux_input *in : m->inputs) {
            int64_t d = in->stream.pes_dts;
            if (d && (!best || d < best->stream.pes_dts))
                best = in;
        }
        if (!best || best->stream.pes_dts > end)
            break;
        int64_t t = start + (int64_t)chain.count * span / count;
        bool pcr_due = t >= m->last_pcr + m->pcr_delay || t + ts_second < m->last_pcr;
        if (pcr_due && best != pin) {
            // The PCR stream has no packet here: a PCR of its own keeps the clock within the
            // 100 ms receivers rely on.
            if (tsm_block *pk = pcr_packet(pcr)) {
                block_chain_append(&chain, pk);
                m->last_pcr = t;
                t = start + (int64_t)chain.count * span / count;
                pcr_due = false;
            }
        }
        bool with_pcr = best == pin && pcr_due;
        if (with_pcr)
            m->last_pcr = t;
        tsm_block *pk = make_packet(&best->stream, with_pcr);
        if (!pk)
            break;
        if (m->use_key_frames && (pk->flags & block_flag_key)) {
            // A receiver can start here: the tables come right before the key frame.
            int at = chain.count == tables_end ? 0 : chain.count;
            if (at > 0)
                add_psi(m, &chain, false);
            block_chain_mark_header(&chain, at);
            tables_end = chain.count;
        }
        block_chain_append(&chain, pk);
        made++;
    }
    m->packed_until = end;

    // 5. schedule and date
    ts_mux_schedule(m, &chain, span, start);
    return made > 0;
}

// The PMT map: a non-zero number puts that PID into the current PMT, a zero (or an empty field)
// opens the next PMT.
void parse_pmt_map(ts_mux *m, const char *text)
{
    const char *p = text;
    while (*p) {
        char *end;
        unsigned long v = strtoul(p, &end, 0);
        if (v != 0) {
            if (m->pid_map_count >= ts_max_pid_map) {
                printf("Number of pids in PMT > %d\n", ts_max_pid_map);
                m->pid_map_count = ts_max_pid_map - 1;
            }
            m->pid_map[m->pid_map_count++] = {(int)(v & 0x1FFF), m->pmt_count - 1};
        } else if (m->pmt_count >= ts_max_pmts) {
            printf("Number of PMTs > %d\n", ts_max_pmts);
        } else {
            m->pmt_count++;
        }
        if (!*end)
            break;
        p = end + 1;
    }
    std::stable_sort(m->pid_map, m->pid_map + m->pid_map_count,
                     [](const ts_pid_map_entry &a, const ts_pid_map_entry &b) { return a.pid < b.pid; });
}

// Provider and service name of PMT 0, 1, ... in turn; empty fields stay empty names.
void parse_sdt(ts_mux *m, const char *text)
{
    m->sdt = true;
    const char *p = text;
    for (int field = 0; field < 2 * ts_max_pmts; field++) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        ts_pmt &pmt = m->pmts[field / 2];
        (field % 2 ? pmt.service : pmt.provider).assign(p, n);
        if (!comma)
            break;
        p = comma + 1;
    }
}

// One number per PMT; a missing or zero one (zero names the network PID in a PAT) keeps i + 1.
void parse_program_numbers(ts_mux *m, const char *text)
{
    const char *p = text;
    for (int i = 0; i < ts_max_pmts; i++) {
        unsigned long v = 0;
        if (p && *p) {
            char *end;
            v = strtoul(p, &end, 0) & 0xFFFF;
            p = *end ? end + 1 : end;
        }
        m->pmts[i].program_number = v ? (int)v : i + 1;
    }
}

// The PMT of an elementary stream's PID: the one the PID map names, else the first.
int pmt_of(const ts_mux *m, int pid)
{
    const ts_pid_map_entry *end = m->pid_map + m->pid_map_count;
    const ts_pid_map_entry *e = std::lower_bound(
        m->pid_map, end, pid, [](const ts_pid_map_entry &a, int p) { return a.pid < p; });
    return e != end && e->pid == pid ? e->pmt : 0;
}

// MPEG-4 descriptor sizes, always in three bytes as the fixed initial object descriptor has them.
void put_mp4_descriptor(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &body)
{
    size_t n = body.size();
    out.push_back(tag);
    out.push_back((uint8_t)(0x80 | ((n >> 14) & 0x7F)));
    out.push_back((uint8_t)(0x80 | ((n >> 7) & 0x7F)));
    out.push_back((uint8_t)(n & 0x7F));
    out.insert(out.end(), body.begin(), body.end());
}

// The text decoder configuration of "subt": format 1 (3GPP timed text), then its sample
// description: no scrolling, centred at the bottom on transparent black, white 18-pixel
// Helvetica (font 1) in a default box.
const uint8_t text_config[55] = {
    0x01, 0x00, 0x34,                                    // text format, configuration length 52
    0x00, 0x00, 0x00, 0x00,                              // display flags
    0x01, 0xFF,                                          // centred, bottom
    0x00, 0x00, 0x00, 0x00,                              // background
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,      // text box: the whole region
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12,      // style: chars, font 1, plain, 18 px
    0xFF, 0xFF, 0xFF, 0xFF,                              // white
    0x00, 0x00, 0x00, 0x16, 'f', 't', 'a', 'b',          // font table box of 22 bytes
    0x00, 0x01, 0x00, 0x01, 0x09,                        // one font: 1, name of 9 bytes
    'H', 'e', 'l', 'v', 'e', 't', 'i', 'c', 'a',
};

// The ES_Descriptor of a stream carried with MPEG-4 systems: decoder configuration and a null
// sync-layer header (the PES header carries the time stamps).
std::vector<uint8_t> mp4_es_descriptor(const ts_mux_input *in)
{
    const ts_stream *s = &in->stream;
    bool text = s->codec == tsm_fourcc("subt");
    std::vector<uint8_t> config = {
        (uint8_t)(text ? 0x08 : 0xFF),             // object type: streaming text, else none
        (uint8_t)((text ? 0x0D : 0x20) << 2 | 1),  // stream type, not upstream
        0, 0, 0,                                   // decoding buffer size
        0, 0, 0, 0, 0, 0, 0, 0,                    // maximum and average bitrate
    };
    if (text)
        put_mp4_descriptor(config, 0x05, std::vector<uint8_t>(text_config, text_config + sizeof text_config));
    else if (!in->fmt->extra.empty())
        put_mp4_descriptor(config, 0x05, in->fmt->extra);
    std::vector<uint8_t> body = {(uint8_t)(s->es_id >> 8), (uint8_t)s->es_id, 0x1F};
    put_mp4_descriptor(body, 0x04, config);
    put_mp4_descriptor(body, 0x06, {0x01});
    std::vector<uint8_t> out;
    put_mp4_descriptor(out, 0x03, body);
    return out;
}

// Teletext pages: the stream's own entries (5 bytes each) when it has them, else an initial
// page 100 per language.
std::vector<uint8_t> teletext_descriptor(const ts_mux_input *in)
{
    const std::vector<uint8_t> &extra = in->fmt->extra;
    if (!extra.empty()) {
        size_t n = std::min(extra.size(), (size_t)255) / 5 * 5;
        return std::vector<uint8_t>(extra.begin(), extra.begin() + (long)n);
    }
    std::vector<uint8_t> d;
    const ts_stream *s = &in->stream;
    for (int i = 0; i < s->languages; i++) {
        if (!s->language[i][0])
            continue;
        d.insert(d.end(), s->language[i], s->language[i] + 3);
        d.push_back(0x09);    // initial teletext page, magazine 1
        d.push_back(0x00);
    }
    return d;
}

bool mp4_systems_id(int stream_id)
{
    return stream_id == 0xFA || stream_id == 0xFB || stream_id == 0xFE;
}

// The initial object descriptor: scope 0x11, label 1, no URL, no inline profiles, then the
// ES_Descriptors of the streams carried with MPEG-4 systems, as many as the descriptor holds.
std::vector<uint8_t> iod_descriptor(const ts_mux *m)
{
    std::vector<uint8_t> body = {0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF};
    for (const ts_mux_input *in : m->inputs) {
        if (!mp4_systems_id(in->stream.stream_id))
            continue;
        std::vector<uint8_t> es = mp4_es_descriptor(in);
        if (2 + 4 + body.size() + es.size() > 255)
            break;
        body.insert(body.end(), es.begin(), es.end());
    }
    std::vector<uint8_t> out = {0x11, 0x01};
    put_mp4_descriptor(out, 0x02, body);
    return out;
}

} // namespace

ts_mux_config ts_mux_config_defaults()
{
    ts_mux_config c;
    c.shaping_ms = 200;
    c.pcr_delay_ms = 70;
    c.dts_delay_ms = 400;
    c.data_alignment = true;
    return c;
}

int ts_mux_open(ts_mux *m, const ts_mux_config &cfg, ts_mux_sink sink, void *owner)
{
    *m = ts_mux();
    m->sink = sink;
    m->owner = owner;
    m->dvbpsi = dvbpsi_new(psi_message, DVBPSI_MSG_WARN);
    if (!m->dvbpsi)
        return -2;
    // A fixed seed: the same identifiers at every start, as receivers have seen them before.
    unsigned short seed[3] = {1, 2, 3};
    m->pat_version = (int)(nrand48(seed) & 0x1F);
    if (cfg.transport_stream_id)
        m->transport_stream_id = (int)(cfg.transport_stream_id & 0xFFFF);
    else
        m->transport_stream_id = (int)(nrand48(seed) & 0xFFFF);
    m->network_id = (int)(nrand48(seed) & 0xFFFF);
    if (cfg.network_id)
        m->network_id = (int)(cfg.network_id & 0xFFFF);
    m->pmt_version = (int)(nrand48(seed) & 0x1F);

    if (cfg.pmt_map)
        parse_pmt_map(m, cfg.pmt_map);
    if (cfg.sdt_description)
        parse_sdt(m, cfg.sdt_description);
    parse_program_numbers(m, cfg.program_numbers);
    int pmt_pid = cfg.pmt_pid ? (int)(cfg.pmt_pid & 0x1FFF) : 0x42;
    for (int i = 0; i < m->pmt_count; i++)
        m->pmts[i].pid = (pmt_pid + i) & 0x1FFF;
    m->next_pid = m->pmts[m->pmt_count - 1].pid + 1;
    m->video_pid = (int)(cfg.video_pid & 0x1FFF);
    m->audio_pid = (int)(cfg.audio_pid & 0x1FFF);
    m->subtitle_pid = (int)(cfg.subtitle_pid & 0x1FFF);
    for (int pid : {m->video_pid, m->audio_pid, m->subtitle_pid})
        if (pid >= m->next_pid)
            m->next_pid = pid + 1;
    m->es_id_is_pid = cfg.es_id_is_pid;
    m->data_alignment = cfg.data_alignment;
    m->use_key_frames = cfg.use_key_frames;

    int64_t shaping = cfg.shaping_ms;
    if (shaping <= 0) {
        printf("invalid shaping (%lldms) resetting to 200ms\n", (long long)shaping);
        shaping = 200;
    }
    int64_t pcr = cfg.pcr_delay_ms;
    if (pcr <= 0 || pcr >= shaping) {
        printf("invalid pcr delay (%lldms) resetting to 70ms\n", (long long)pcr);
        pcr = 70;
    }
    m->shaping = shaping * 1000;
    m->pcr_delay = pcr * 1000;
    m->dts_delay = cfg.dts_delay_ms * 1000;
    printf("shaping=%lld pcr=%lld dts_delay=%lld\n", (long long)m->shaping, (long long)m->pcr_delay,
           (long long)m->dts_delay);
    return 0;
}

int ts_mux_add_stream(ts_mux *m, ts_mux_input *in)
{
    const codec_row *row = find_codec(in->fmt->codec);
    if (!row)
        return -1;
    ts_stream *s = &in->stream;
    *s = ts_stream();
    block_chain_init(&s->pes);
    int cat = in->fmt->category;
    if (m->es_id_is_pid) {
        s->pid = in->fmt->id & 0x1FFF;
    } else if (cat == es_video && m->video_pid) {
        s->pid = m->video_pid;
        m->video_pid = 0;
    } else if (cat == es_audio && m->audio_pid) {
        s->pid = m->audio_pid;
        m->audio_pid = 0;
    } else if (cat == es_subtitle && m->subtitle_pid) {
        s->pid = m->subtitle_pid;
        m->subtitle_pid = 0;
    } else {
        s->pid = ++m->next_pid;
    }
    s->codec = in->fmt->codec;
    s->stream_type = row->stream_type;
    if (s->codec == tsm_fourcc("mpga") && in->fmt->sample_rate < 32000)
        s->stream_type = 0x04;
    s->stream_id = row->stream_id;
    if (row->es_id_pid)
        s->es_id = s->pid;
    if (row->mpeg4)
        m->mpeg4_streams++;
    const char *fourcc = (const char *)&s->codec;
    printf("adding input codec=%4.4s pid=%d\n", fourcc, s->pid);

    std::vector<const std::string *> langs;
    langs.push_back(&in->fmt->language);
    for (const std::string &l : in->fmt->extra_languages)
        langs.push_back(&l);
    s->languages = 0;
    for (const std::string *l : langs) {
        if (s->languages >= ts_max_languages)
            break;
        uint8_t *code = s->language[s->languages++];
        memset(code, 0, 4);
        if (l->empty())
            continue;
        const char *t = iso639_lookup(l->c_str())->iso639_2t;
        memcpy(code, t, 3);
        printf("    - lang=%3.3s\n", t);
    }
    s->added = true;
    m->inputs.push_back(in);
    m->pmt_version = (m->pmt_version + 1) & 0x1F;
    if (cat != es_subtitle && (cat == es_video || m->pcr_pid == ts_pid_none)) {
        m->pcr_pid = s->pid;
        m->pcr_input = in;
        printf("new PCR PID is %d\n", s->pid);
    }
    return 0;
}

int ts_mux_del_stream(ts_mux *m, ts_mux_input *in)
{
    ts_stream *s = &in->stream;
    if (!s->added)
        return 0;
    printf("removing input pid=%d\n", s->pid);
    for (size_t i = 0; i < m->inputs.size(); i++)
        if (m->inputs[i] == in) {
            m->inputs.erase(m->inputs.begin() + (long)i);
            break;
        }
    if (m->pcr_input == in) {
        m->pcr_input = nullptr;
        m->pcr_pid = ts_pid_none;
        for (int pass = 0; pass < 2 && !m->pcr_input; pass++)
            for (ts_mux_input *o : m->inputs) {
                int cat = o->fmt->category;
                if (pass == 0 ? cat == es_video : cat != es_subtitle) {
                    m->pcr_input = o;
                    m->pcr_pid = o->stream.pid;
                    break;
                }
            }
        printf("new PCR PID is %d\n", m->pcr_pid);
    }
    stream_reset(s);
    const codec_row *row = find_codec(s->codec);
    if (row && row->mpeg4 && m->mpeg4_streams > 0)
        m->mpeg4_streams--;
    s->added = false;
    m->pmt_version = (m->pmt_version + 1) & 0x1F;
    return 0;
}

int ts_mux_run(ts_mux *m, bool flush)
{
    if (m->pcr_pid == ts_pid_none) {
        for (ts_mux_input *in : m->inputs)
            block_fifo_empty(in->fifo);
        printf("waiting for PCR streams\n");
        return 0;
    }
    while (ts_mux_step(m, flush)) {
    }
    return 0;
}

void ts_mux_close(ts_mux *m)
{
    for (ts_mux_input *in : m->inputs)
        stream_reset(&in->stream);
    m->inputs.clear();
    if (m->dvbpsi)
        dvbpsi_delete(m->dvbpsi);
    m->dvbpsi = nullptr;
}

ts_sections ts_mux_pat_sections(ts_mux *m)
{
    dvbpsi_pat_t pat;
    dvbpsi_pat_init(&pat, (uint16_t)m->transport_stream_id, (uint8_t)m->pat_version, true);
    for (int i = 0; i < m->pmt_count; i++)
        dvbpsi_pat_program_add(&pat, (uint16_t)m->pmts[i].program_number, (uint16_t)m->pmts[i].pid);
    ts_sections out = section_buffers(dvbpsi_pat_sections_generate(m->dvbpsi, &pat, 253));
    dvbpsi_pat_empty(&pat);
    return out;
}

ts_sections ts_mux_pmt_sections(ts_mux *m, int index)
{
    dvbpsi_pmt_t pmt;
    dvbpsi_pmt_init(&pmt, (uint16_t)m->pmts[index].program_number, (uint8_t)m->pmt_version, true,
                    (uint16_t)m->pcr_pid);
    if (m->mpeg4_streams > 0) {
        std::vector<uint8_t> iod = iod_descriptor(m);
        dvbpsi_pmt_descriptor_add(&pmt, 0x1D, (uint8_t)iod.size(), iod.data());
    }
    for (ts_mux_input *in : m->inputs) {
        ts_stream *s = &in->stream;
        if (pmt_of(m, s->pid) != index)
            continue;
        dvbpsi_pmt_es_t *es = dvbpsi_pmt_es_add(&pmt, (uint8_t)s->stream_type, (uint16_t)s->pid);
        if (!es)
            continue;
        if (s->stream_id == 0xFA || s->stream_id == 0xFB) {
            uint8_t sl[2] = {(uint8_t)(s->es_id >> 8), (uint8_t)s->es_id};
            dvbpsi_pmt_es_descriptor_add(es, 0x1F, 2, sl);
        }
        if (s->stream_type == 0xA0) {
            uint32_t c = s->codec;
            std::vector<uint8_t> d = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24),
                 (uint8_t)(in->fmt->width >> 8), (uint8_t)in->fmt->width,
                 (uint8_t)(in->fmt->height >> 8), (uint8_t)in->fmt->height};
            size_t extra = in->fmt->extra.size() < 502 ? in->fmt->extra.size() : 502;
            d.push_back((uint8_t)(extra >> 8));
            d.push_back((uint8_t)extra);
            d.insert(d.end(), in->fmt->extra.begin(), in->fmt->extra.begin() + (long)extra);
            if (d.size() <= 255)
                dvbpsi_pmt_es_descriptor_add(es, 0xA0, (uint8_t)d.size(), d.data());
        } else if (s->stream_type == 0x81) {
            uint8_t reg[4] = {'A', 'C', '-', '3'};
            dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, reg);
        } else if (s->codec == tsm_fourcc("drac")) {
            uint8_t reg[4] = {'d', 'r', 'a', 'c'};
            dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, reg);
        } else if (s->codec == tsm_fourcc("dts ")) {
            uint8_t reg[4] = {'D', 'T', 'S', '2'};
            dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, reg);
        } else if (s->codec == tsm_fourcc("eac3")) {
            uint8_t zero = 0;
            dvbpsi_pmt_es_descriptor_add(es, 0x7A, 1, &zero);
        } else if (s->codec == tsm_fourcc("telx")) {
            std::vector<uint8_t> d = teletext_descriptor(in);
            if (!d.empty())
                dvbpsi_pmt_es_descriptor_add(es, 0x56, (uint8_t)d.size(), d.data());
        }
        if (s->codec != tsm_fourcc("telx") && s->codec != tsm_fourcc("dvbs")) {
            uint8_t lang[4 * ts_max_languages];
            int n = s->languages > 0 ? s->languages : 1;
            memset(lang, 0, sizeof lang);
            for (int i = 0; i < s->languages; i++)
                memcpy(lang + 4 * i, s->language[i], 4);
            dvbpsi_pmt_es_descriptor_add(es, 0x0A, (uint8_t)(4 * n), lang);
        }
    }
    ts_sections out = section_buffers(dvbpsi_pmt_sections_generate(m->dvbpsi, &pmt));
    dvbpsi_pmt_empty(&pmt);
    return out;
}

ts_sections ts_mux_sdt_sections(ts_mux *m)
{
    dvbpsi_sdt_t sdt;
    dvbpsi_sdt_init(&sdt, 0x42, (uint16_t)m->transport_stream_id, (uint8_t)m->pat_version, true,
                    (uint16_t)m->network_id);
    for (int i = 0; i < m->pmt_count; i++) {
        const ts_pmt &p = m->pmts[i];
        dvbpsi_sdt_service_t *service =
            dvbpsi_sdt_service_add(&sdt, (uint16_t)p.program_number, false, false, 4, false);
        if (!service)
            continue;
        // Digital television service; both names within the descriptor's 255 bytes.
        size_t provider = std::min(p.provider.size(), (size_t)252);
        size_t name = std::min(p.service.size(), 252 - provider);
        std::vector<uint8_t> d;
        d.push_back(0x01);
        d.push_back((uint8_t)provider);
        d.insert(d.end(), p.provider.begin(), p.provider.begin() + (long)provider);
        d.push_back((uint8_t)name);
        d.insert(d.end(), p.service.begin(), p.service.begin() + (long)name);
        dvbpsi_sdt_service_descriptor_add(service, 0x48, (uint8_t)d.size(), d.data());
    }
    ts_sections out = section_buffers(dvbpsi_sdt_sections_generate(m->dvbpsi, &sdt));
    dvbpsi_sdt_empty(&sdt);
    return out;
}
