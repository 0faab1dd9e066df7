// ts_mux.h - the MPEG-TS multiplexer core: timestamped access units of a few elementary streams
// in, 188-byte transport packets with PAT, one PMT per program, an optional SDT and PCR out, one
// by one to the owner's sink.
#pragma once

#include "tsmux/block.h"
#include "tsmux/pes.h"

#include <cstdint>
#include <string>
#include <vector>

struct dvbpsi_s;

constexpr int ts_packet_size = 188;
constexpr int ts_pid_none = 0x1FFF;
constexpr int ts_max_languages = 8;
constexpr int ts_max_pmts = 64;
constexpr int ts_max_pid_map = 64;
constexpr int ts_sdt_pid = 0x11;

// What the core keeps per elementary stream.
struct ts_stream {
    int pid = 0;
    uint32_t codec = 0;
    int stream_type = 0;
    int stream_id = 0;
    int cc = 0;
    bool discontinuity = false;
    int es_id = 0;
    int languages = 0;
    uint8_t language[ts_max_languages][4] = {};
    block_chain pes;              // PES packets waiting to be packed
    int64_t pes_dts = 0;          // of what is left, 0 = nothing
    int64_t pes_length = 0;       // total remaining duration
    size_t pes_used = 0;          // bytes of the first PES already packed
    bool key = false;             // PCR stream: shaping follows a long key frame
    bool idle = false;            // passed over: it had no data while the others went on
    bool added = false;
};

struct ts_mux_input {
    es_format *fmt = nullptr;
    block_fifo *fifo = nullptr;
    ts_stream stream;
};

struct ts_mux_config {
    int64_t shaping_ms = 0;
    int64_t pcr_delay_ms = 0;
    int64_t dts_delay_ms = 0;
    int64_t transport_stream_id = 0;
    int64_t network_id = 0;
    int64_t pmt_pid = 0;
    int64_t video_pid = 0;
    int64_t audio_pid = 0;
    int64_t subtitle_pid = 0;
    bool es_id_is_pid = false;
    bool data_alignment = false;
    bool use_key_frames = false;      // PAT and PMT in front of every key frame of the PCR stream
    // Texts, null when absent, read only by ts_mux_open. The PMT map: PIDs separated by single
    // characters, base prefixes allowed ("0x45"); an empty field or a zero opens the next PMT
    // ("68,69,,70": 70 in PMT 1).
    const char *pmt_map = nullptr;
    // "provider,service,provider,service...", per PMT in order; given, it enables the SDT.
    const char *sdt_description = nullptr;
    // Program numbers, one per PMT ("5,9"); PMT i gets i + 1 when absent.
    const char *program_numbers = nullptr;
};

// The adapter's settings: 200 ms shaping, PCR every 70 ms, PCR 400 ms behind the media.
ts_mux_config ts_mux_config_defaults();

// Receives every finished TS packet, alone and in order, and takes ownership of it.
typedef void (*ts_mux_sink)(void *owner, tsm_block *packet);

// One program: its PMT and its service in the SDT.
struct ts_pmt {
    int program_number = 0;
    int pid = 0;
    int cc = 0;
    std::string provider, service;
};

struct ts_pid_map_entry {
    int pid;
    int pmt;
};

struct ts_mux {
    int pcr_pid = ts_pid_none;
    ts_mux_input *pcr_input = nullptr;
    dvbpsi_s *dvbpsi = nullptr;
    int64_t shaping = 0, pcr_delay = 0, dts_delay = 0;    // microseconds
    // How long the streams with data wait for one that has none before they go on without it.
    int64_t idle_wait = 1000000;
    int transport_stream_id = 0;
    int network_id = 0;
    int pat_version = 0;
    int pmt_version = 0;
    int pmt_count = 1;
    ts_pmt pmts[ts_max_pmts];
    int pid_map_count = 0;
    ts_pid_map_entry pid_map[ts_max_pid_map];    // sorted by PID
    int pat_cc = 0;
    bool sdt = false;
    int sdt_cc = 0;
    int next_pid = 0;
    int video_pid = 0, audio_pid = 0, subtitle_pid = 0;
    bool es_id_is_pid = false;
    bool data_alignment = false;
    bool use_key_frames = false;
    int mpeg4_streams = 0;
    int64_t last_pcr = 0;
    int64_t last_pcr_sent = -1;   // the last PCR value written (90 kHz), -1 = none yet
    int64_t packed_until = 0;     // end of the last interval packed
    std::vector<ts_mux_input *> inputs;
    ts_mux_sink sink = nullptr;
    void *owner = nullptr;
};

// 0, or -2 when memory runs out.
int ts_mux_open(ts_mux *m, const ts_mux_config &cfg, ts_mux_sink sink, void *owner);
// 0; -1 for an unsupported codec; -2 when memory runs out.
int ts_mux_add_stream(ts_mux *m, ts_mux_input *in);
int ts_mux_del_stream(ts_mux *m, ts_mux_input *in);
// Packs every interval for which the inputs hold enough data.
int ts_mux_run(ts_mux *m, bool flush);
void ts_mux_close(ts_mux *m);

// The tables as they would be sent now: one buffer of pointer_field and section per section.
typedef std::vector<std::vector<uint8_t>> ts_sections;
ts_sections ts_mux_pat_sections(ts_mux *m);
ts_sections ts_mux_pmt_sections(ts_mux *m, int pmt);
ts_sections ts_mux_sdt_sections(ts_mux *m);
