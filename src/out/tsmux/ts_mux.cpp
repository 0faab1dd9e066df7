// ts_mux.cpp - the MPEG-TS multiplexer core: gathers an interval of media per step, builds PAT
// and PMT with libdvbpsi, interleaves the streams' PES by DTS into 188-byte packets and dates them
// evenly over the interval to place the PCR. It never waits, pads or paces.
#include "tsmux/ts_mux.h"

#include "log_limiter.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t ts_second = 1000000;
constexpr int64_t ts_jump_max = 10 * ts_second;
constexpr uint64_t ts_mask33 = (1ull << 33) - 1;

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

std::vector<uint8_t> section_buffer(dvbpsi_psi_section_t *sections)
{
    std::vector<uint8_t> out;
    for (dvbpsi_psi_section_t *s = sections; s; s = s->p_next) {
        out.push_back(0);    // pointer_field
        out.insert(out.end(), s->p_data, s->p_data + 3 + s->i_length);
    }
    return out;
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

// Takes the input's next block into its PES chain. false when the block was dropped.
void take_block(ts_mux *m, ts_mux_input *in, bool flush, int64_t *shaping)
{
    ts_stream *s = &in->stream;
    ts_stream *pcr = &m->pcr_input->stream;
    tsm_block *b = block_fifo_get(in->fifo);
    if (b->dts <= 0)
        b->dts = b->pts;
    if (b->pts <= 0)
        b->pts = b->dts;
    if (b->dts <= 0) {    // no time at all: cannot be placed
        block_release(b);
        return;
    }
    bool subtitle = in->fmt->category == es_subtitle;
    const tsm_block *next = block_fifo_show(in->fifo);
    int64_t length = (next && !subtitle) ? next->dts - b->dts : 1000;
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
    if (!subtitle && (length < 0 || length > 2 * ts_second))
        length = 1000;
    b->length = length;
    int64_t dts = b->dts;
    block_chain pes;
    block_chain_init(&pes);
    if (es_to_pes(&pes, b, in->fmt, s->stream_id, true, m->data_alignment, 0, 0) != 0)
        return;
    s->pes_length += length;
    if (s->pes_dts == 0)
        s->pes_dts = dts;
    block_chain_append(&s->pes, pes.first);
    s->idle = false;
    if (flush && in == m->pcr_input)
        *shaping = s->pes_length;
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
            if (block_fifo_count(in->fifo) <= 1) {
                if (in->fmt->category == es_subtitle)
                    continue;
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
    add_table(&chain, ts_mux_pat_section(m), 0, &m->pat_cc);
    add_table(&chain, ts_mux_pmt_section(m), m->pmt_pid, &m->pmt_cc);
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
        block_chain_append(&chain, pk);
        made++;
    }
    m->packed_until = end;

    // 5. schedule and date
    ts_mux_schedule(m, &chain, span, start);
    return made > 0;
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

    m->pmt_pid = cfg.pmt_pid ? (int)(cfg.pmt_pid & 0x1FFF) : 0x42;
    m->next_pid = m->pmt_pid + 1;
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

std::vector<uint8_t> ts_mux_pat_section(ts_mux *m)
{
    dvbpsi_pat_t pat;
    dvbpsi_pat_init(&pat, (uint16_t)m->transport_stream_id, (uint8_t)m->pat_version, true);
    dvbpsi_pat_program_add(&pat, (uint16_t)m->program_number, (uint16_t)m->pmt_pid);
    dvbpsi_psi_section_t *sec = dvbpsi_pat_sections_generate(m->dvbpsi, &pat, 253);
    std::vector<uint8_t> out = section_buffer(sec);
    dvbpsi_DeletePSISections(sec);
    dvbpsi_pat_empty(&pat);
    return out;
}

std::vector<uint8_t> ts_mux_pmt_section(ts_mux *m)
{
    dvbpsi_pmt_t pmt;
    dvbpsi_pmt_init(&pmt, (uint16_t)m->program_number, (uint8_t)m->pmt_version, true,
                    (uint16_t)m->pcr_pid);
    if (m->mpeg4_streams > 0) {
        // Initial object descriptor: scope 0x11, label 1, no URL, no inline profiles.
        uint8_t iod[13] = {0x11, 0x01, 0x02, 0x80, 0x80, 0x07, 0x00, 0x4F,
                           0xFF, 0xFF, 0xFE, 0xFE, 0xFF};
        dvbpsi_pmt_descriptor_add(&pmt, 0x1D, sizeof iod, iod);
    }
    for (ts_mux_input *in : m->inputs) {
        ts_stream *s = &in->stream;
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
    dvbpsi_psi_section_t *sec = dvbpsi_pmt_sections_generate(m->dvbpsi, &pmt);
    std::vector<uint8_t> out = section_buffer(sec);
    dvbpsi_DeletePSISections(sec);
    dvbpsi_pmt_empty(&pmt);
    return out;
}
