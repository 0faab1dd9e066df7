// tsmux_test.cpp - the own TS multiplexer: PES headers and PSI sections byte for byte, blocks and
// the bit writer at their bounds; the core's programs, SDT, subtitles, regrouped MPEG audio and
// tables before key frames as ffprobe, tsinfo and our reader see them; and the adapter's stream as
// a receiver reads it: continuity, PCR, time stamps, inputs that never get data, audio-only
// outputs and chunk sizes.
#include "out_fixture.h"
#include "tsmux/block.h"
#include "tsmux/pes.h"
#include "tsmux/ts_mux.h"
#include "tsmux_muxer.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// Bitwise CRC-32 as MPEG-2 sections use it: most significant bit first, register preset to all
// ones, no final inversion. Because nothing is inverted at the end, running it over data followed
// by its own big-endian CRC gives 0, which ts_view and the SDT check below rely on.
uint32_t crc32_mpeg(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint32_t)p[i] << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Completes an expected section the way the core returns it: b starts with the pointer field,
// which is kept in the result but stays out of the CRC, and the four CRC bytes go behind it, high
// byte first. b must hold at least the pointer field, since the length is taken as size minus one.
bytes with_crc(bytes b)
{
    uint32_t c = crc32_mpeg(b.data() + 1, b.size() - 1);    // after the pointer field
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((uint8_t)(c >> s));
    return b;
}

// Taking the codec as a reference to a five-char array makes the compiler insist on exactly four
// characters and the terminator, so a code of another length does not build.
es_format format(int category, const char (&codec)[5])
{
    es_format f;
    f.category = category;
    f.codec = tsm_fourcc(codec);
    return f;
}

// Makes a block with PTS equal to DTS, in microseconds, holding a copy of the bytes. The caller
// owns it until it goes into a fifo or es_to_pes; length is left to the caller to set.
tsm_block *block_of(const bytes &b, int64_t dts_us, uint32_t flags = 0)
{
    tsm_block *k = block_create(b.size());
    memcpy(k->payload, b.data(), b.size());
    k->pts = k->dts = dts_us;
    k->flags = flags;
    return k;
}

// Copies the current payload window, so the result stays valid after the block is released.
bytes payload(const tsm_block *b)
{
    return bytes(b->payload, b->payload + b->payload_size);
}

// The clip is built once, on first use, and every later call gets the same vector. Tests hold
// references and pointers into it, so it must not be changed or resized. Its times are in
// milliseconds, 40 apart.
std::vector<out_unit> &clip_2s()
{
    static std::vector<out_unit> clip = make_h264_clip(50, 320, 240, 25, 25);
    return clip;
}

// What a receiver sees of a captured stream.
struct ts_view {
    // pids and starts grow together, one entry per packet with a valid sync byte. Packet indexes
    // such as those in pes_at count these entries, not byte offsets divided by 188.
    std::vector<int> pids;                     // in packet order
    std::vector<bool> starts;                  // payload_unit_start_indicator, in packet order
    std::map<int, std::vector<bytes>> pes;     // whole PES packets per PID
    std::map<int, std::vector<size_t>> pes_at; // the packet index each PES starts at
    std::map<int, std::vector<bytes>> sections;    // whole table sections per PID, CRC checked
    // Gets an entry only when a PID has an error, so an empty map means that every counter was
    // right.
    std::map<int, int> cc_errors;
    // pcr, pcr_pids and pcr_discontinuity share one index: each PCR found adds one entry to all
    // three.
    std::vector<int64_t> pcr;                  // 27 MHz / 300 bases, on any PID
    std::vector<int> pcr_pids;
    std::vector<bool> pcr_discontinuity;
    int adaptation_only = 0;
    int crc_errors = 0;
    int bad_packets = 0;

    // Reads the whole capture in one pass. Each packet is checked for sync and continuity, its PCR
    // is noted, and its payload then goes either to the section assembly of a table PID or to the
    // open PES of its PID.
    explicit ts_view(const bytes &ts)
    {
        std::map<int, int> cc;
        // open collects the PES packet in progress on each PID, table the section in progress.
        std::map<int, bytes> open, table;
        // Starts with the PAT and the SDT; PMT PIDs join when a PAT naming them is read. A PMT
        // packet ahead of the first PAT would therefore be taken for PES data.
        std::set<int> tables = {0, ts_sdt_pid};
        if (ts.size() % 188)
            bad_packets++;
        // A cut packet at the end is not parsed; the size check above has already counted it as
        // one bad packet.
        for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
            const uint8_t *p = &ts[off];
            if (p[0] != 0x47) {
                bad_packets++;
                continue;
            }
            int pid = ((p[1] & 0x1F) << 8) | p[2];
            bool pusi = p[1] & 0x40;
            int afc = (p[3] >> 4) & 3;
            pids.push_back(pid);
            starts.push_back(pusi);
            // the counter advances with every payload and stays on packets without one
            if (cc.count(pid) && ((cc[pid] + (afc & 1)) & 15) != (p[3] & 15))
                cc_errors[pid]++;
            // Stored even after a mismatch, so one gap counts as one error and the following
            // packets are judged against the new value.
            cc[pid] = p[3] & 15;
            int pos = 4;
            if (afc & 2) {
                int len = p[4];
                // A length of 0 means the field has no flags byte, and p[5] would then already
                // belong to the payload. Bit 0x10 announces a PCR, bit 0x80 a discontinuity.
                if (len > 0 && (p[5] & 0x10)) {
                    // The 33 bits of the base run from p[6] to the top bit of p[10]; the 27 MHz
                    // extension behind them is left out. p[6] is widened first because shifting it
                    // by 25 needs more than 32 bits.
                    int64_t base = ((int64_t)p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
                    pcr.push_back(base);
                    pcr_pids.push_back(pid);
                    pcr_discontinuity.push_back(p[5] & 0x80);
                }
                // The length does not count its own byte, hence 5 and not 4. A field of 183 bytes
                // fills the packet: 5 + 183 = 188.
                pos = 5 + len;
            }
            // Packets without payload end here, after their counter and PCR have been looked at.
            if (!(afc & 1)) {
                adaptation_only++;
                continue;
            }
            // A field length that points past the packet would turn the copies below into a
            // reversed range.
            if (pos > 188) {
                bad_packets++;
                continue;
            }
            if (tables.count(pid)) {
                bytes &t = table[pid];
                const uint8_t *q = p + pos;
                if (pusi) {
                    // At a payload start the first byte is the pointer field: the new section
                    // begins that many bytes after it. With a pointer field of 0 it begins at q +
                    // 1. Assigning drops any unfinished section.
                    t.assign(q + 1 + q[0], p + 188);
                } else {
                    t.insert(t.end(), q, p + 188);
                }
                // Three bytes are needed before the section length can be read; a table id of 0xFF
                // is stuffing, not a section.
                if (t.size() >= 3 && t[0] != 0xFF) {
                    // The section length counts what follows its own field, so the 3 bytes up to
                    // there are added. A PAT with one program says 0x0D = 13 and is 16 bytes long,
                    // CRC included.
                    size_t len = 3 + (((t[1] & 0x0F) << 8) | t[2]);
                    if (t.size() >= len) {
                        bytes sec(t.begin(), t.begin() + (long)len);
                        if (crc32_mpeg(sec.data(), sec.size()) != 0)    // the CRC over all gives 0
                            crc_errors++;
                        // A section with a wrong CRC is stored as well, so a test that relies on
                        // the contents should also look at crc_errors.
                        sections[pid].push_back(sec);
                        // Learns the PMT PIDs. The program entries start at byte 8, take 4 bytes
                        // each and end before the CRC; program number 0 names the network PID and
                        // is passed over. The entry 00 01 E0 42 adds PID 66 for program 1.
                        if (pid == 0)
                            for (size_t k = 8; k + 4 <= sec.size() - 4; k += 4)
                                if (sec[k] || sec[k + 1])
                                    tables.insert(((sec[k + 2] & 0x1F) << 8) | sec[k + 3]);
                        // Drops the 0xFF padding behind the section too, so one section is taken
                        // per payload start.
                        t.clear();
                    }
                }
                continue;
            }
            // A new start is what ends the previous PES packet, since the PES length field can be
            // 0 for long video.
            if (pusi) {
                if (!open[pid].empty())
                    pes[pid].push_back(open[pid]);
                open[pid].clear();
                // This packet is already in pids, so its index is the size minus one.
                // pes_at[pid][k] belongs to pes[pid][k] as long as the PID's payload begins with a
                // start.
                pes_at[pid].push_back(pids.size() - 1);
            }
            open[pid].insert(open[pid].end(), p + pos, p + 188);
        }
        // The last PES of each PID has no following start to close it and is added here, even if
        // the capture ends in its middle.
        for (auto &o : open)
            if (!o.second.empty())
                pes[o.first].push_back(o.second);
    }

    // Returns the PTS in 90 kHz units, or -1 when the packet is too short or its flags announce no
    // PTS. The 33 bits are spread over five bytes with a marker bit after each group: 21 00 05 BF
    // 21 gives (2 << 15) + (191 << 7) + 16 = 90000.
    static int64_t pts_of(const bytes &pes)
    {
        if (pes.size() < 14 || !(pes[7] & 0x80))
            return -1;
        const uint8_t *t = &pes[9];
        return ((int64_t)(t[0] & 0x0E) << 29) | (t[1] << 22) | ((t[2] >> 1) << 15) | (t[3] << 7) | (t[4] >> 1);
    }

    // The elementary stream bytes of a PES packet.
    static bytes payload_of(const bytes &pes) { return bytes(pes.begin() + 9 + pes[8], pes.end()); }
};

// A PMT section as a receiver reads it.
struct pmt_view {
    // All three stay -1 when the section is not a usable PMT, so comparisons with real numbers
    // fail.
    int program = -1, version = -1, pcr_pid = -1;
    bytes program_info;
    std::map<int, int> types;           // PID -> stream_type
    std::map<int, bytes> descriptors;   // PID -> its descriptor loop

    // Expects a section as ts_view stores it, starting at the table id. The sections that
    // ts_mux_pmt_sections returns have a pointer field in front and would be shifted by one.
    explicit pmt_view(const bytes &sec)
    {
        // 16 bytes are the 12 fixed ones plus the CRC, the least a PMT can have.
        if (sec.size() < 16 || sec[0] != 0x02)
            return;
        program = sec[3] << 8 | sec[4];
        // The version sits in five bits above the current/next bit: 0xD7 gives 11, 0xD5 gives 10.
        version = (sec[5] >> 1) & 0x1F;
        pcr_pid = ((sec[8] & 0x1F) << 8) | sec[9];
        size_t info = ((sec[10] & 0x0F) << 8) | sec[11];
        program_info.assign(sec.begin() + 12, sec.begin() + 12 + (long)info);
        // Walks the stream entries up to the CRC. Each is 5 bytes plus its descriptor loop, whose
        // length is known only inside the body, so k is advanced there.
        for (size_t k = 12 + info; k + 5 <= sec.size() - 4;) {
            int pid = ((sec[k + 1] & 0x1F) << 8) | sec[k + 2];
            size_t n = ((sec[k + 3] & 0x0F) << 8) | sec[k + 4];
            types[pid] = sec[k];
            descriptors[pid].assign(sec.begin() + (long)k + 5, sec.begin() + (long)(k + 5 + n));
            k += 5 + n;
        }
    }
};

// The core with inputs of its own, every packet captured.
struct core_run {
    ts_mux m;
    // The inputs point into this vector and the core gets the address of the whole object, so fmts
    // and ins must not be resized and a core_run must not be copied or moved.
    std::vector<es_format> fmts;
    std::vector<ts_mux_input> ins;
    bytes out;

    // Opens the core, then adds the inputs in the order of the formats, which decides their PIDs.
    // ins gets its full size beforehand so that the addresses passed to ts_mux_add_stream stay
    // valid.
    core_run(const ts_mux_config &cfg, const std::vector<es_format> &formats) : fmts(formats), ins(formats.size())
    {
        EXPECT_EQ(0, ts_mux_open(&m, cfg, sink, this));
        for (size_t i = 0; i < ins.size(); i++) {
            ins[i].fmt = &fmts[i];
            ins[i].fifo = block_fifo_new();
            EXPECT_EQ(0, ts_mux_add_stream(&m, &ins[i]));
        }
    }
    // Takes down in the reverse order: inputs out of the core, core closed, fifos freed last, as
    // the inputs still point to them until then. out is still alive for anything the core passes
    // to sink meanwhile.
    ~core_run()
    {
        for (ts_mux_input &in : ins)
            ts_mux_del_stream(&m, &in);
        ts_mux_close(&m);
        for (ts_mux_input &in : ins)
            block_fifo_free(in.fifo);
    }
    // Receives the core's output. The block is the sink's to release, so the bytes are copied
    // first.
    static void sink(void *owner, tsm_block *pk)
    {
        bytes &o = static_cast<core_run *>(owner)->out;
        o.insert(o.end(), pk->payload, pk->payload + pk->payload_size);
        block_release(pk);
    }
    // Queues one block and runs the core at once, so the output advances input by input as it
    // would live. length is the duration in microseconds; timed text needs it to know when to
    // clear.
    void put(size_t input, const bytes &b, int64_t t_us, uint32_t flags = 0, int64_t length = 0)
    {
        tsm_block *k = block_of(b, t_us, flags);
        k->length = length;
        block_fifo_put(ins[input].fifo, k);
        ts_mux_run(&m, false);
    }
    int pid(size_t input) const { return ins[input].stream.pid; }
};

// Pictures of the clip at 25 fps from base_us, repeated, with sound frames on input 1 between
// them (sound(n) makes frame n, sound_us apart), in time order.
void feed_core(core_run &r, int64_t base_us, int64_t seconds, std::function<bytes(int)> sound = nullptr,
               int64_t sound_us = 0, size_t first_picture = 0)
{
    // Units of kind 2 are left out, so picture i of the output is 40 ms after picture i - 1
    // without gaps.
    std::vector<const out_unit *> pics;
    for (const out_unit &u : clip_2s())
        if (u.kind != 2)
            pics.push_back(&u);
    // The end is exclusive: 2 seconds from 1000000 give 50 pictures, the last at 2960000.
    int64_t end = base_us + seconds * 1000000;
    int frames = 0;
    for (int64_t i = 0;; i++) {
        int64_t v = base_us + i * 40000;
        if (v >= end)
            break;
        // Sound due at or before the picture goes first. With 21333 us per frame, frame 0 goes
        // ahead of picture 0, frame 1 ahead of picture 1, and frame 2 at 42666 waits for picture
        // 2. sound_us must be above 0 when sound is given, or this loop would not end.
        while (sound && base_us + frames * sound_us <= v) {
            r.put(1, sound(frames), base_us + frames * sound_us);
            frames++;
        }
        // Wraps around the clip; first_picture moves the key frames against the time grid without
        // changing any time.
        const out_unit &u = *pics[((size_t)i + first_picture) % pics.size()];
        r.put(0, u.bytes, v, u.kind == 1 ? block_flag_key : 0);
    }
}

// The frame number is ignored: all frames are the same 40 bytes, with the 7-byte ADTS header cut
// off.
bytes aac_frame(int)
{
    static const bytes f = make_adts_frame(40);
    return bytes(f.begin() + 7, f.end());    // the core writes the header
}

es_format video_h264()
{
    es_format f = format(es_video, "h264");
    f.extra = clip_2s()[0].bytes;
    return f;
}

es_format audio_aac()
{
    es_format f = format(es_audio, "mp4a");
    f.sample_rate = 48000;
    f.channels = 2;
    // The AudioSpecificConfig of AAC LC in 48 kHz stereo: object type 2, frequency index 3, 2
    // channels. It must agree with the rate and channels above, since ADTS headers are built from
    // it.
    f.extra = {0x11, 0x90};
    return f;
}

// A silent MPEG-1 Layer III frame, 128 kb/s at 44.1 kHz: 417 bytes, 1152 samples; its bytes after
// the header count, so a receiver sees where each byte went.
bytes mp3_frame(int n)
{
    bytes f(417, 0);
    // The header carries no padding bit, so the size is 144 * 128000 / 44100 rounded down, 417.
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x90;
    f[3] = 0x44;
    // Bytes 4 to 35 are the side information and stay 0, which keeps the frame silent. Behind them
    // each frame has its own pattern modulo 256: byte 36 is 36 in frame 0 and 37 in frame 1.
    for (size_t i = 36; i < f.size(); i++)
        f[i] = (uint8_t)(n + i);
    return f;
}

using test_util::command_output;

// The stream in a file of its own for the outside readers.
std::string write_ts(const test_util::temp_dir &dir, const bytes &b)
{
    // The name is fixed, so a directory holds one stream at a time.
    std::string path = dir.path + "/out.ts";
    test_util::write_file(path, std::string(b.begin(), b.end()));
    return path;
}

// The adapter with its chunks captured.
bytes captured;
// captured and chunk_sizes are shared by all tests of the adapter, because its callback has no
// owner argument. A test that reads them calls reset_capture first.
std::vector<int> chunk_sizes;
// Called once per chunk; copies the data during the call and notes its size, from which the tests
// read how the stream was cut.
void capture(int channel, const uint8_t *data, int len)
{
    (void)channel;
    captured.insert(captured.end(), data, data + len);
    chunk_sizes.push_back(len);
}

muxer_param tsmux_param(int audio_enable = 1)
{
    muxer_param p = make_muxer_param(0);
    p.audio_enable = audio_enable;
    return p;
}

// Feeds pictures at 25 fps and, when wanted, AAC frames of 1024 samples at 48 kHz, in time order.
void feed(tsmux_muxer &m, const std::vector<out_unit> &clip, int64_t base_ms, bool audio,
          bool video = true)
{
    bytes adts = make_adts_frame(40);
    // Sound runs until one picture duration after the last picture. The clip sets this limit even
    // when video is false; an empty clip gives no sound at all.
    int64_t end = clip.empty() ? base_ms : base_ms + clip.back().pts + 40;
    size_t vi = 0;
    int64_t a_ms = base_ms;
    int frames = 0;
    for (;;) {
        // INT64_MAX stands for no picture left, so that sound wins every comparison from then on.
        int64_t v_ms = vi < clip.size() ? base_ms + clip[vi].pts : INT64_MAX;
        if (!video)
            v_ms = INT64_MAX;
        // On equal times the sound goes first.
        bool take_audio = audio && a_ms < end && a_ms <= v_ms;
        if (take_audio) {
            EXPECT_EQ(0, m.write_audio(adts.data(), (int)adts.size(), 0, a_ms));
            // Computed from the frame count rather than by adding 21 ms each time, so rounding
            // does not pile up: frame 3 is at 64 ms, not 63.
            a_ms = base_ms + (++frames) * 1024 * 1000 / 48000;
        } else if (v_ms != INT64_MAX) {
            const out_unit &u = clip[vi++];
            // Units of kind 2 are consumed but not written.
            if (u.kind != 2) {
                EXPECT_EQ(0, m.write_video(u.bytes.data(), (int)u.bytes.size(), u.kind, v_ms));
            }
        } else {
            break;
        }
    }
}

void reset_capture()
{
    captured.clear();
    chunk_sizes.clear();
}

} // namespace

// Checks the length field along with the time stamps. It counts everything after itself: 100 bytes
// of payload, 3 of flags and 10 for PTS and DTS make 0x71, with a PTS alone 0x6C. 70000 + 3 does
// not fit in 16 bits, so the field is 0. The wrap row shows 2^33 + 1 written as 1.
TEST(tsmux_pes, headers_byte_for_byte)
{
    es_format video = format(es_video, "h264"), audio = format(es_audio, "mp4a");
    es_format mpgv = format(es_video, "mpgv");
    struct row {
        const char *what;
        const es_format *fmt;
        int stream_id;
        int64_t pts, dts;
        bool alignment;
        size_t payload;
        bytes expect;
    } rows[] = {
        {"video PTS and DTS even when equal", &video, 0xE0, 90000, 90000, true, 100,
         {0x00, 0x00, 0x01, 0xE0, 0x00, 0x71, 0x84, 0xC0, 0x0A, 0x31, 0x00, 0x05, 0xBF, 0x21,
          0x11, 0x00, 0x05, 0xBF, 0x21}},
        {"audio PTS only", &audio, 0xC0, 90000, 90000, true, 100,
         {0x00, 0x00, 0x01, 0xC0, 0x00, 0x6C, 0x84, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        {"MPEG-2 video with equal times: PTS only", &mpgv, 0xE0, 90000, 90000, false, 100,
         {0x00, 0x00, 0x01, 0xE0, 0x00, 0x6C, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        {"a later piece: no time, no alignment", &video, 0xE0, -1, -1, false, 4500,
         {0x00, 0x00, 0x01, 0xE0, 0x11, 0x97, 0x80, 0x00, 0x00}},
        {"a payload too long for the length field", &video, 0xE0, -1, -1, false, 70000,
         {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00}},
        {"33-bit time stamps wrap", &audio, 0xC0, (1ll << 33) + 1, (1ll << 33) + 1, true, 0,
         {0x00, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x84, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x03}},
    };
    for (const row &r : rows) {
        uint8_t hdr[pes_header_max];
        // A time of -1 leaves out the time stamps, and the requested header size of 0 asks for no
        // stuffing.
        int n = pes_write_header(hdr, r.pts, r.dts, r.fmt, r.stream_id, true, r.alignment, 0, r.payload);
        EXPECT_EQ(r.expect, bytes(hdr, hdr + n)) << r.what;
    }
}

TEST(tsmux_pes, header_size_adds_stuffing_but_never_runs_over)
{
    es_format audio = format(es_audio, "mp4a");
    uint8_t hdr[pes_header_max + 8];
    // The buffer is 8 bytes longer than the largest header and filled with 0xAB, so a write past
    // the limit shows.
    memset(hdr, 0xAB, sizeof hdr);
    // Asks for far more header than fits; the size is held at pes_header_max and the rest of the
    // header data is 0xFF stuffing. Byte 8 counts what follows the 9 fixed bytes.
    int n = pes_write_header(hdr, 90000, 90000, &audio, 0xC0, true, true, 255, 10);
    EXPECT_EQ(pes_header_max, n);
    EXPECT_EQ(pes_header_max - 9, hdr[8]);    // header data length
    EXPECT_EQ(0xFF, hdr[n - 1]);
    EXPECT_EQ(0xAB, hdr[pes_header_max]);     // nothing behind the buffer

    bit_writer w;
    uint8_t buf[2] = {0, 0};
    uint8_t guard = 0x5A;
    // The writer is told of one byte although the buffer has two. Of the 16 one bits the first 8
    // are stored, the others are dropped and overflow is set.
    bit_writer_start(&w, 1, buf);
    bit_writer_write(&w, 16, 0xFFFF);
    EXPECT_TRUE(w.overflow);
    EXPECT_EQ(0xFF, buf[0]);
    EXPECT_EQ(0, buf[1]);
    EXPECT_EQ(0x5A, guard);
}

TEST(tsmux_pes, access_unit_delimiter_is_a_valid_one)
{
    // primary_pic_type 7 (I, P and B slices allowed), then the RBSP stop bit and zero bits.
    EXPECT_EQ(7, h264_aud[5] >> 5);
    EXPECT_EQ(0x10, h264_aud[5] & 0x1F);

    es_format video = format(es_video, "h264");
    // The parameter sets, NAL types 7 (0x67) and 8 (0x68), that the key frame row expects right
    // behind the delimiter.
    video.extra = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    struct row {
        const char *what;
        bytes au;
        uint32_t flags;
        bytes expect_start;
    } rows[] = {
        {"a slice gets a delimiter", {0, 0, 0, 1, 0x41, 0x9A, 0x10, 0x20}, 0,
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41}},
        {"a unit that has one gets none", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}, 0,
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41}},
        {"a key frame: delimiter, then the parameter sets", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0},
         block_flag_key, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67}},
    };
    for (const row &r : rows) {
        block_chain out;
        block_chain_init(&out);
        // es_to_pes takes over the input block, so the test releases only the chain it fills.
        ASSERT_EQ(0, es_to_pes(&out, block_of(r.au, 1000000, r.flags), &video, 0xE0, true, true, 0, 0));
        ASSERT_EQ(1, out.count) << r.what;
        bytes p = payload(out.first);
        // 19 bytes of PES header: 9 fixed ones and 10 for PTS and DTS, which H.264 carries even
        // when they are equal.
        bytes es(p.begin() + 19, p.end());
        ASSERT_GE(es.size(), r.expect_start.size()) << r.what;
        EXPECT_EQ(r.expect_start, bytes(es.begin(), es.begin() + (long)r.expect_start.size())) << r.what;
        block_chain_clean(&out);
    }
}

TEST(tsmux_pes, long_unit_is_cut_with_time_only_on_the_first_piece)
{
    struct row {
        const char *what;
        es_format fmt;
        int stream_id;
        // 9 + 10 with PTS and DTS for video, 9 + 5 with the PTS alone for audio.
        int header;    // of the first piece
    } rows[] = {
        {"video", format(es_video, "hevc"), 0xE0, 19},
        {"audio", format(es_audio, "mp4a"), 0xC0, 14},
    };
    for (row &r : rows) {
        bytes au(70000, 0x55);
        block_chain out;
        block_chain_init(&out);
        tsm_block *b = block_of(au, 2000000);
        b->length = 40000;
        ASSERT_EQ(0, es_to_pes(&out, b, &r.fmt, r.stream_id, true, true, 0, 0));
        ASSERT_EQ(2, out.count) << r.what;
        tsm_block *a = out.first, *c = out.first->next;
        // 70000 bytes are cut after 65500, which keeps a PES within its 16-bit length; 4500 remain
        // for the second piece, whose header has no time stamps and so is 9 bytes long.
        EXPECT_EQ((size_t)(r.header + 65500), a->payload_size) << r.what;
        EXPECT_EQ((size_t)(9 + 4500), c->payload_size) << r.what;
        EXPECT_EQ(0x84, a->payload[6]) << r.what;      // aligned, with time
        EXPECT_EQ(0x80, c->payload[6]) << r.what;      // a later piece starts mid-unit
        EXPECT_EQ(0x00, c->payload[7]) << r.what;
        // The duration is shared evenly by the number of pieces, not by their sizes: 40000 becomes
        // 20000 each, and the second piece is dated 2000000 + 20000.
        EXPECT_EQ(20000, a->length) << r.what;
        EXPECT_EQ(20000, c->length) << r.what;
        EXPECT_EQ(2020000, c->dts) << r.what;
        // The flag is how later stages can tell a piece that continues a unit from one that begins
        // it.
        EXPECT_TRUE(c->flags & block_flag_continuation) << r.what;
        block_chain_clean(&out);
    }
}

TEST(tsmux_block, realloc_rules)
{
    struct row {
        const char *what;
        size_t size;
        // Bytes to add in front, or to drop when negative. body counts from the old payload start,
        // dropped bytes included, so the new size is prebody + body: -4 and 10 leave 6, -10 and 40
        // leave 30.
        ptrdiff_t prebody;
        size_t body;
        // A result of no bytes gives null and the block is gone, so there is nothing left to
        // release.
        bool gone;
        size_t expect_size;
        int expect_first;    // payload byte 0 after, -1 = not checked
    } rows[] = {
        {"nothing remains", 3, -3, 0, true, 0, -1},
        {"drop from the front", 10, -4, 10, false, 6, 4},
        {"room in front", 10, 20, 10, false, 30, -1},
        {"more room in front than the headroom", 10, 100, 10, false, 110, -1},
        {"cut at the back", 10, 0, 5, false, 5, 0},
        {"old payload vanishes, new size fits", 10, -10, 40, false, 30, -1},
        {"grow behind", 10, 0, 5000, false, 5000, 0},
    };
    for (const row &r : rows) {
        tsm_block *b = block_create(r.size);
        ASSERT_TRUE(b);
        EXPECT_EQ(0u, (uintptr_t)b->payload % 32);
        // Every byte holds its own index, so the first byte afterwards tells how many were
        // dropped: 4 after a prebody of -4.
        for (size_t i = 0; i < r.size; i++)
            b->payload[i] = (uint8_t)i;
        // A mark that shows the block's properties survive even when the data moves to a new
        // block.
        b->dts = 77;
        // The block may be replaced, so the old pointer must not be used again.
        b = block_realloc(b, r.prebody, r.body);
        if (r.gone) {
            EXPECT_EQ(nullptr, b) << r.what;
            continue;
        }
        ASSERT_TRUE(b) << r.what;
        block_check(b);
        EXPECT_EQ(r.expect_size, b->payload_size) << r.what;
        EXPECT_EQ(77, b->dts) << r.what;
        if (r.expect_first >= 0) {
            EXPECT_EQ(r.expect_first, b->payload[0]) << r.what;
        }
        if (r.prebody > 0) {
            EXPECT_EQ(0, b->payload[r.prebody]) << r.what;    // the old bytes follow the new room
        }
        block_release(b);
    }
    // A size 152 bytes short of 4 GiB is answered with null.
    EXPECT_EQ(nullptr, block_create(0xFFFFFF68));
}

TEST(tsmux_block, released_twice_stops_the_process)
{
    // Runs in a child process. Either the block code's own message or the AddressSanitizer report
    // is accepted, as whichever comes first ends the process.
    EXPECT_DEATH(
        {
            tsm_block *b = block_create(16);
            block_release(b);
            block_release(b);
        },
        "released twice|heap-use-after-free");
}

TEST(tsmux_block, iso639_lookup)
{
    EXPECT_STREQ("fra", iso639_lookup("fr")->iso639_2t);
    EXPECT_STREQ("deu", iso639_lookup("ger")->iso639_2t);
    EXPECT_STREQ("???", iso639_lookup("xx")->iso639_2t);
    EXPECT_STREQ("???", iso639_lookup("")->iso639_2t);
}

TEST(tsmux_core, identifiers_and_sections_of_video_and_aac)
{
    es_format v = format(es_video, "h264"), a = format(es_audio, "mp4a");
    struct row {
        const char *what;
        bool audio;
        // Written with the pointer field in front and without the CRC, which with_crc adds. 0x2EAF
        // is the transport stream id 11951. The PMT version is 11 with two streams and 10 with
        // one, and the 15-byte program descriptor appears only with AAC.
        bytes pat, pmt;
    } rows[] = {
        {"video and AAC", true,
         {0x00, 0x00, 0xB0, 0x0D, 0x2E, 0xAF, 0xC7, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x42},
         {0x00, 0x02, 0xB0, 0x32, 0x00, 0x01, 0xD7, 0x00, 0x00, 0xE0, 0x44, 0xF0, 0x0F,
          0x1D, 0x0D, 0x11, 0x01, 0x02, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF,
          0x1B, 0xE0, 0x44, 0xF0, 0x06, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00,
          0x0F, 0xE0, 0x45, 0xF0, 0x06, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"video only", false,
         {0x00, 0x00, 0xB0, 0x0D, 0x2E, 0xAF, 0xC7, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x42},
         {0x00, 0x02, 0xB0, 0x18, 0x00, 0x01, 0xD5, 0x00, 0x00, 0xE0, 0x44, 0xF0, 0x00,
          0x1B, 0xE0, 0x44, 0xF0, 0x06, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const row &r : rows) {
        ts_mux m;
        ts_mux_input vin, ain;
        vin.fmt = &v;
        ain.fmt = &a;
        vin.fifo = block_fifo_new();
        ain.fifo = block_fifo_new();
        ASSERT_EQ(0, ts_mux_open(&m, ts_mux_config_defaults(), [](void *, tsm_block *b) { block_release(b); }, nullptr));
        EXPECT_EQ(11951, m.transport_stream_id);
        EXPECT_EQ(52577, m.network_id);
        ASSERT_EQ(0, ts_mux_add_stream(&m, &vin));
        if (r.audio) {
            ASSERT_EQ(0, ts_mux_add_stream(&m, &ain));
            EXPECT_EQ(69, ain.stream.pid);
        }
        // PIDs are given out in the order of adding, from 68 on with a single PMT; the PCR goes
        // with the video.
        EXPECT_EQ(68, vin.stream.pid);
        EXPECT_EQ(68, m.pcr_pid);
        EXPECT_EQ(ts_sections{with_crc(r.pat)}, ts_mux_pat_sections(&m)) << r.what;
        EXPECT_EQ(ts_sections{with_crc(r.pmt)}, ts_mux_pmt_sections(&m, 0)) << r.what;
        // In the video-only row ain was never added, so this also relies on ts_mux_del_stream
        // putting up with an unknown input.
        ts_mux_del_stream(&m, &ain);
        ts_mux_del_stream(&m, &vin);
        ts_mux_close(&m);
        block_fifo_free(vin.fifo);
        block_fifo_free(ain.fifo);
    }
}

TEST(tsmux_core, unsupported_codec_is_refused)
{
    es_format f = format(es_audio, "opus");
    ts_mux m;
    ts_mux_input in;
    in.fmt = &f;
    in.fifo = block_fifo_new();
    ASSERT_EQ(0, ts_mux_open(&m, ts_mux_config_defaults(), [](void *, tsm_block *b) { block_release(b); }, nullptr));
    // A refused input is not part of the core, so no ts_mux_del_stream follows and only its fifo
    // has to be freed.
    EXPECT_EQ(-1, ts_mux_add_stream(&m, &in));
    ts_mux_close(&m);
    block_fifo_free(in.fifo);
}

// Two programs with their services: video in program 5, sound in program 9.
ts_mux_config two_programs()
{
    ts_mux_config cfg = ts_mux_config_defaults();
    // The empty field between the commas starts the next PMT: 69 belongs to the first, 70 to the
    // second. Program numbers then follow in PMT order, and the SDT text gives pairs of provider
    // and service.
    cfg.pmt_map = "69,,70";
    cfg.program_numbers = "5,9";
    cfg.sdt_description = "Quorix,Live,Quorix,News";
    return cfg;
}

TEST(tsmux_core, pat_pmt_and_sdt_of_two_programs_byte_for_byte)
{
    core_run r(two_programs(), {video_h264(), audio_aac()});
    EXPECT_EQ(69, r.pid(0));    // after the two PMTs on 66 and 67
    EXPECT_EQ(70, r.pid(1));
    // The section length 0x11 is 5 bytes of header, two entries of 4 and the CRC.
    bytes pat = {0x00, 0x00, 0xB0, 0x11, 0x2E, 0xAF, 0xC7, 0x00, 0x00,
                 0x00, 0x05, 0xE0, 0x42, 0x00, 0x09, 0xE0, 0x43};
    const bytes iod = {0x1D, 0x0D, 0x11, 0x01, 0x02, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF};
    // program 5 and 9, version 11, the PCR on 69 in both, the IOD for the AAC stream
    bytes pmt5 = {0x00, 0x02, 0xB0, 0x27, 0x00, 0x05, 0xD7, 0x00, 0x00, 0xE0, 0x45, 0xF0, 0x0F};
    pmt5.insert(pmt5.end(), iod.begin(), iod.end());
    // Copied before the stream entries are added, since both PMTs agree up to there. Index 5 is
    // the low byte of the program number, counted with the pointer field. The lengths match too: 9
    // + 15 + 11 + 4 = 0x27.
    bytes pmt9 = pmt5;
    pmt9[5] = 0x09;
    for (uint8_t b : {0x1B, 0xE0, 0x45, 0xF0, 0x06, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00})
        pmt5.push_back(b);
    for (uint8_t b : {0x0F, 0xE0, 0x46, 0xF0, 0x06, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00})
        pmt9.push_back(b);
    // actual transport stream, network 52577, version 3; per service: running, one service
    // descriptor (digital television, provider and name)
    bytes sdt = {0x00, 0x42, 0xF0, 0x34, 0x2E, 0xAF, 0xC7, 0x00, 0x00, 0xCD, 0x61, 0xFF};
    // Each service takes 20 bytes: 5 of header and a 15-byte descriptor (0x48, length 13, type, 1
    // + 6 for the provider, 1 + 4 for the name). Two of them with 8 bytes of header and the CRC
    // make the section length 0x34 = 52.
    for (const char *name : {"Live", "News"}) {
        bytes service = {0x00, (uint8_t)(name[0] == 'L' ? 0x05 : 0x09), 0xFC, 0x80, 0x0F, 0x48, 0x0D,
                         0x01, 0x06, 'Q', 'u', 'o', 'r', 'i', 'x', 0x04};
        service.insert(service.end(), name, name + 4);
        sdt.insert(sdt.end(), service.begin(), service.end());
    }
    EXPECT_EQ(ts_sections{with_crc(pat)}, ts_mux_pat_sections(&r.m));
    EXPECT_EQ(ts_sections{with_crc(pmt5)}, ts_mux_pmt_sections(&r.m, 0));
    EXPECT_EQ(ts_sections{with_crc(pmt9)}, ts_mux_pmt_sections(&r.m, 1));
    EXPECT_EQ(ts_sections{with_crc(sdt)}, ts_mux_sdt_sections(&r.m));
}

TEST(tsmux_core, configuration_texts_at_their_bounds)
{
    struct row {
        const char *what;
        const char *pmt_map, *programs, *sdt;
        int pmts;
        std::vector<int> numbers;    // of the first PMTs
        std::string provider0, service0;
    } rows[] = {
        {"hex PIDs, a zero opens a PMT", "0x45,0,0x46", nullptr, nullptr, 2, {1, 2}, "", ""},
        {"a trailing separator opens none", "69,70,", "7", nullptr, 1, {7}, "", ""},
        {"missing and zero program numbers keep their place", ",,", "7,0", nullptr, 3, {7, 2, 3}, "", ""},
        {"more PMTs than the core keeps", nullptr, nullptr, nullptr, 64, {1, 2}, "", ""},
        {"empty SDT fields stay empty names", nullptr, nullptr, ",Live,Extra", 1, {1}, "", "Live"},
    };
    // 100 separators ask for more PMTs than the limit of 64. The string has to outlive the loop
    // because the row keeps only a pointer to its text.
    std::string many(100, ',');
    rows[3].pmt_map = many.c_str();
    for (const row &r : rows) {
        ts_mux_config cfg = ts_mux_config_defaults();
        cfg.pmt_map = r.pmt_map;
        cfg.program_numbers = r.programs;
        cfg.sdt_description = r.sdt;
        core_run c(cfg, {video_h264()});
        EXPECT_EQ(r.pmts, c.m.pmt_count) << r.what;
        for (size_t i = 0; i < r.numbers.size(); i++)
            EXPECT_EQ(r.numbers[i], c.m.pmts[i].program_number) << r.what << " " << i;
        EXPECT_EQ(r.sdt != nullptr, c.m.sdt) << r.what;
        EXPECT_EQ(r.provider0, c.m.pmts[0].provider) << r.what;
        EXPECT_EQ(r.service0, c.m.pmts[0].service) << r.what;
        // Elementary PIDs start one past the PMT PIDs, which run from 0x42: with 64 PMTs the video
        // is on 131.
        EXPECT_EQ(0x42 + r.pmts + 1, c.pid(0)) << r.what;
        ts_sections pat = ts_mux_pat_sections(&c.m);
        ASSERT_EQ(1u, pat.size()) << r.what;
        // Pointer field, 8 bytes of header, 4 of CRC and 4 per program; even 64 programs, 269
        // bytes in all, fit in one section.
        EXPECT_EQ(1u + 12u + 4u * (unsigned)r.pmts, pat[0].size()) << r.what;
    }

    // 65 PIDs: the last place is taken over; names too long for the descriptor are cut to fit it
    std::string pids, names;
    for (int i = 0; i < 65; i++)
        pids += std::to_string(100 + i) + ",";
    names = std::string(300, 'p') + "," + std::string(300, 's');
    ts_mux_config cfg = ts_mux_config_defaults();
    cfg.pmt_map = pids.c_str();
    cfg.sdt_description = names.c_str();
    core_run c(cfg, {video_h264()});
    EXPECT_EQ(ts_max_pid_map, c.m.pid_map_count);
    // The PIDs run from 100 to 164, so the last entry holding 164 shows that the 65th replaced the
    // 64th.
    EXPECT_EQ(164, c.m.pid_map[ts_max_pid_map - 1].pid);
    ts_sections sdt = ts_mux_sdt_sections(&c.m);
    ASSERT_EQ(1u, sdt.size());
    bytes &sec = sdt[0];
    ASSERT_GT(sec.size(), 20u);
    // Byte 17 is the first descriptor's tag: pointer field, 11 bytes of table header and 5 of
    // service header come before it. Its 255 bytes are spent on the type, two length bytes and 252
    // of the provider name.
    EXPECT_EQ(0x48, sec[17]);
    EXPECT_EQ(255, sec[18]);            // the descriptor's whole room
    EXPECT_EQ(252, sec[20]);            // the provider's share of it
    EXPECT_EQ(0, sec[21 + 252]);        // nothing left for the name
    EXPECT_EQ(0u, crc32_mpeg(sec.data() + 1, sec.size() - 1));
}

TEST(tsmux_core, two_programs_read_back_by_ffprobe_tsinfo_and_our_reader)
{
    core_run r(two_programs(), {video_h264(), audio_aac()});
    feed_core(r, 1000000, 2, aac_frame, 21333);
    ts_view ts(r.out);
    EXPECT_EQ(0, ts.bad_packets);
    EXPECT_EQ(0, ts.crc_errors);
    EXPECT_TRUE(ts.cc_errors.empty());
    EXPECT_GT(ts.adaptation_only, 0);    // PCRs alone: their counters are checked too
    // The whole set is compared, so a stray PID fails the test as much as a missing one.
    EXPECT_EQ((std::set<int>{0, 66, 67, ts_sdt_pid, 69, 70}), std::set<int>(ts.pids.begin(), ts.pids.end()));
    for (int pid : {0, 66, 67, ts_sdt_pid})
        EXPECT_GE(ts.sections[pid].size(), 5u) << pid;
    // at throws when no section was found, which fails the test instead of reading a missing one.
    pmt_view p5(ts.sections[66].at(0)), p9(ts.sections[67].at(0));
    EXPECT_EQ(5, p5.program);
    EXPECT_EQ(9, p9.program);
    EXPECT_EQ((std::map<int, int>{{69, 0x1B}}), p5.types);
    EXPECT_EQ((std::map<int, int>{{70, 0x0F}}), p9.types);

    test_util::temp_dir dir("tsmux");
    std::string path = write_ts(dir, r.out);
    // ffprobe and tsinfo must be installed. They print PIDs in hex: 0x45 is 69, 0x46 is 70.
    std::string probe = command_output("ffprobe -v quiet -show_programs -show_entries "
                            "program=program_id,pmt_pid,pcr_pid:program_tags:stream=index,id,codec_name "
                            "-of compact " + path);
    EXPECT_NE(std::string::npos, probe.find("program|program_id=5|pmt_pid=66|pcr_pid=69|"
                                            "tag:service_name=Live|tag:service_provider=Quorix")) << probe;
    EXPECT_NE(std::string::npos, probe.find("program|program_id=9|pmt_pid=67|pcr_pid=69|"
                                            "tag:service_name=News|tag:service_provider=Quorix")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264|id=0x45")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac|id=0x46")) << probe;
    std::string info = command_output("tsinfo " + path + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("Program 5 -> PID 0042 (66)")) << info;
    EXPECT_NE(std::string::npos, info.find("Program 9 -> PID 0043 (67)")) << info;
    EXPECT_NE(std::string::npos, info.find("PID 0045 (  69) -> Stream type 1b")) << info;
}

TEST(tsmux_core, timed_text_waits_for_its_time_and_is_cleared_at_its_end)
{
    es_format text = format(es_subtitle, "subt");
    text.language = "en";
    core_run r(ts_mux_config_defaults(), {video_h264(), text});
    ASSERT_EQ(69, r.pid(1));
    auto sample = [](const char *t) { return bytes(t, t + strlen(t)); };
    // queued at once, as a subtitle file gives them: far ahead, soon, and later in the run
    r.put(1, sample("never"), 151000000, 0, 1000000);    // 150 s ahead of the first picture
    r.put(1, sample("Hello"), 1500000, 0, 1000000);
    r.put(1, sample("later"), 21000000, 0, 500000);     // 20 s ahead: waits
    // Runs to 24 s, past the end of the last text at 21.5 s, so that its clearing is sent as well.
    feed_core(r, 1000000, 23);
    ts_view ts(r.out);
    EXPECT_EQ(0, ts.bad_packets);
    EXPECT_TRUE(ts.cc_errors.empty());
    const std::vector<bytes> &pes = ts.pes[69];
    // Every text makes two PES packets: a 16-bit length with the text at its start, and a single
    // space at its end to clear the display. Times go from microseconds to 90 kHz by 9 / 100, so
    // 1500000 becomes 135000.
    struct expect {
        bytes es;
        int64_t pts;
    } want[] = {
        {{0x00, 0x05, 'H', 'e', 'l', 'l', 'o'}, 1500000 * 9 / 100},
        {{0x00, 0x01, ' '}, 2500000 * 9 / 100},
        {{0x00, 0x05, 'l', 'a', 't', 'e', 'r'}, 21000000 * 9 / 100},
        {{0x00, 0x01, ' '}, 21500000 * 9 / 100},
    };
    ASSERT_EQ(4u, pes.size());
    for (size_t i = 0; i < pes.size(); i++) {
        EXPECT_EQ(0xFA, pes[i][3]) << i;
        EXPECT_EQ(want[i].es, ts_view::payload_of(pes[i])) << i;
        EXPECT_EQ(want[i].pts, ts_view::pts_of(pes[i])) << i;
    }
    // each leaves with the pictures of its time, not when it was queued
    const std::vector<size_t> &pics = ts.pes_at[68];
    for (size_t i = 0; i < pes.size(); i++) {
        size_t at = ts.pes_at[69][i];
        size_t before = 0;
        // Finds the last picture whose PES starts before the text in the stream. Its time must lie
        // within one second of the text's.
        while (before + 1 < pics.size() && pics[before + 1] < at)
            before++;
        int64_t picture = ts_view::pts_of(ts.pes[68][before]);
        EXPECT_LE(picture, want[i].pts + 1000 * 90) << i;
        EXPECT_GE(picture, want[i].pts - 1000 * 90) << i;
    }
    for (int pid : ts.pcr_pids)
        EXPECT_EQ(68, pid);

    // the PMT: MPEG-4 text on 69 with its ES id; the IOD describes it with the Helvetica font
    pmt_view pmt(ts.sections[66].at(0));
    EXPECT_EQ(0x12, pmt.types[69]);
    // The ES id in the descriptor is the PID, 0x45, and the language en has become eng.
    EXPECT_EQ((bytes{0x1F, 0x02, 0x00, 0x45, 0x0A, 0x04, 'e', 'n', 'g', 0x00}), pmt.descriptors[69]);
    const bytes &iod = pmt.program_info;
    ASSERT_GT(iod.size(), 30u);
    EXPECT_EQ((bytes{0x1D, (uint8_t)(iod.size() - 2), 0x11, 0x01, 0x02}), bytes(iod.begin(), iod.begin() + 5));
    EXPECT_EQ((bytes{0x00, 0x4F, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF, 0x03}), bytes(iod.begin() + 8, iod.begin() + 16));
    EXPECT_EQ((bytes{0x00, 0x45}), bytes(iod.begin() + 19, iod.begin() + 21));    // ES_ID
    std::string all(iod.begin(), iod.end());
    EXPECT_NE(std::string::npos, all.find("Helvetica"));

    // FFmpeg takes it for 3GPP timed text and reads the samples
    test_util::temp_dir dir("tsmux");
    std::string path = write_ts(dir, r.out);
    std::string probe =
        command_output("ffprobe -v error -show_entries stream=id,codec_name -of compact " + path + " 2>&1");
    EXPECT_NE(std::string::npos, probe.find("stream|codec_name=mov_text|id=0x45")) << probe;
    std::string srt = command_output("ffmpeg -v error -i " + path + " -map 0:s -f srt - 2>&1");
    EXPECT_NE(std::string::npos, srt.find("Hello")) << srt;
    EXPECT_NE(std::string::npos, srt.find("later")) << srt;
    // The sample dated 150 s ahead must not come out at all, neither early nor in place of
    // another.
    EXPECT_EQ(std::string::npos, srt.find("never")) << srt;
}

TEST(tsmux_core, mpeg_audio_without_alignment_travels_in_whole_groups)
{
    es_format mp3 = format(es_audio, "mpga");
    mp3.sample_rate = 44100;
    mp3.channels = 2;
    ts_mux_config cfg = ts_mux_config_defaults();
    cfg.data_alignment = false;
    core_run r(cfg, {video_h264(), mp3});
    // 1152 samples at 44100 Hz, rounded down to whole microseconds.
    const int64_t frame_us = 26122;
    bytes fed;
    // Records the bytes in feeding order, as the reference for what the receiver puts together.
    feed_core(r, 1000000, 3, [&](int n) {
        bytes f = mp3_frame(n);
        fed.insert(fed.end(), f.begin(), f.end());
        return f;
    }, frame_us);
    ts_view ts(r.out);
    EXPECT_TRUE(ts.cc_errors.empty());
    const std::vector<bytes> &pes = ts.pes[69];
    bytes got;
    for (size_t k = 0; k < pes.size(); k++) {
        bytes es = ts_view::payload_of(pes[k]);
        // 170 bytes are what one packet holds: 184 minus a 14-byte PES header with a PTS.
        ASSERT_EQ(170u, es.size()) << k;
        EXPECT_EQ(0, pes[k][6] & 0x04) << k;    // no data alignment: groups start mid-frame
        // dated by where its first byte lies in the frames
        size_t offset = got.size();
        // Interpolates inside the frame. PES 3 starts at offset 510, which is frame 1, byte 93:
        // 26122 + 26122 * 93 / 417 = 31947 us after the first frame. The tolerance of one tick
        // covers rounding.
        int64_t us = 1000000 + (int64_t)(offset / 417) * frame_us + frame_us * (int64_t)(offset % 417) / 417;
        EXPECT_NEAR(us * 9 / 100, ts_view::pts_of(pes[k]), 1) << k;
        got.insert(got.end(), es.begin(), es.end());
    }
    // every byte, once, in order; what is held back is less than the last interval
    ASSERT_LE(got.size(), fed.size());
    // At most 20 frames, about half a second, may still be held back when the feeding stops.
    EXPECT_GE(got.size() + 20 * 417, fed.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), fed.begin()));

    // a receiver finds the frames whole again (the last one cut where the capture ends)
    test_util::temp_dir dir("tsmux");
    std::string path = write_ts(dir, r.out);
    std::string probe = command_output("ffprobe -v error -select_streams a -count_packets -show_entries "
                            "stream=codec_name,sample_rate,nb_read_packets -of compact " + path + " 2>&1");
    EXPECT_NE(std::string::npos, probe.find("stream|codec_name=mp3|sample_rate=44100|nb_read_packets=" +
                                            std::to_string((got.size() + 416) / 417))) << probe;
    // With only errors printed, an empty output means that every frame decoded without complaint.
    EXPECT_EQ("", command_output("ffmpeg -v error -i " + path + " -map 0:a -f null - 2>&1"));
}

TEST(tsmux_core, tables_before_every_key_frame_when_asked)
{
    for (bool on : {true, false}) {
        ts_mux_config cfg = ts_mux_config_defaults();
        cfg.use_key_frames = on;
        core_run r(cfg, {video_h264(), audio_aac()});
        // key frames off the 200 ms steps, which start with their tables anyway
        feed_core(r, 1000000, 6, aac_frame, 21333, 3);
        ts_view ts(r.out);
        EXPECT_TRUE(ts.cc_errors.empty()) << on;
        EXPECT_EQ(0, ts.crc_errors) << on;
        int keys = 0, preceded = 0;
        for (size_t k = 0; k < ts.pes[68].size(); k++) {
            bytes es = ts_view::payload_of(ts.pes[68][k]);
            bool idr = false;
            // Looks for a start code followed by NAL type 5, an IDR slice; parameter sets or a
            // delimiter in front do not stop the search.
            for (size_t i = 0; i + 3 < es.size() && !idr; i++)
                idr = es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 5;
            if (!idr)
                continue;
            keys++;
            size_t at = ts.pes_at[68][k];
            // The two packets right before the picture must be the PAT and the PMT, each starting
            // a section. Both PIDs and starts are indexed by packet, as is pes_at.
            if (at >= 2 && ts.pids[at - 2] == 0 && ts.pids[at - 1] == 66 && ts.starts[at - 2] && ts.starts[at - 1])
                preceded++;
        }
        EXPECT_GE(keys, 5) << on;
        if (on) {
            EXPECT_EQ(keys, preceded);
        } else {
            // Without the option a key frame can still happen to follow the periodic tables, so
            // the test asks for fewer than all and not for none.
            EXPECT_LT(preceded, keys);
        }
    }
}

TEST(tsmux_muxer, stream_is_one_a_receiver_reads)
{
    ASSERT_FALSE(clip_2s().empty());
    reset_capture();
    {
        // The inner block destroys the muxer before the capture is examined, so whatever it still
        // sends on the way out is included.
        tsmux_muxer m(capture);
        muxer_param p = tsmux_param();
        p.video_extradata = clip_2s()[0].bytes;
        ASSERT_EQ(0, m.open(p));
        feed(m, clip_2s(), 5000, true);
    }
    ts_view ts(captured);
    EXPECT_EQ(0, ts.bad_packets);
    EXPECT_TRUE(ts.cc_errors.empty());
    ASSERT_FALSE(ts.pids.empty());
    EXPECT_EQ(0, ts.pids[0]);    // the stream begins with its tables
    EXPECT_EQ(66, ts.pids[1]);
    for (int pid : ts.pcr_pids)
        EXPECT_EQ(68, pid);
    ASSERT_GE(ts.pcr.size(), 10u);
    for (size_t i = 1; i < ts.pcr.size(); i++) {
        // Consecutive PCRs must rise and stay within 100 ms, which is 9000 ticks.
        EXPECT_GT(ts.pcr[i], ts.pcr[i - 1]);
        EXPECT_LE(ts.pcr[i] - ts.pcr[i - 1], 100 * 90) << i;
    }
    // PCR runs 400 ms behind the media: the first picture's time minus the delay
    EXPECT_NEAR(5000 * 90 - 400 * 90, ts.pcr[0], 20 * 90);
    for (int pid : {68, 69}) {
        ASSERT_FALSE(ts.pes[pid].empty()) << pid;
        int64_t last = -1;
        for (const bytes &pes : ts.pes[pid]) {
            int64_t pts = ts_view::pts_of(pes);
            ASSERT_GE(pts, 0) << pid;
            EXPECT_GT(pts, last) << pid;
            last = pts;
        }
    }
    // AAC regained an ADTS header made from the configuration 11 90
    const bytes &first_audio = ts.pes[69][0];
    // Skips the 14-byte PES header with its PTS. FF F1 is the sync word of MPEG-4 ADTS without
    // CRC, 4C says AAC LC, 48 kHz and the start of the channel field.
    bytes adts(first_audio.begin() + 14, first_audio.begin() + 17);
    EXPECT_EQ((bytes{0xFF, 0xF1, 0x4C}), adts);
    // The 13-bit ADTS frame length crosses three bytes and includes the header itself: 7 + 40 =
    // 47.
    EXPECT_EQ(7u + 40u, (size_t)(((first_audio[17] & 3) << 11) | (first_audio[18] << 3) | (first_audio[19] >> 5)));
    for (int n : chunk_sizes)
        EXPECT_EQ(7 * 188, n);
}

TEST(tsmux_muxer, chunk_sizes_follow_ts_once_within_bounds)
{
    // A chunk is at least one packet and at most 43: 0 is raised to 188 and 200 packets are
    // lowered to 8084 bytes.
    struct row {
        int chunk_bytes;
        int expect;
    } rows[] = {{188, 188}, {0, 188}, {7 * 188, 7 * 188}, {200 * 188, 43 * 188}};
    for (const row &r : rows) {
        reset_capture();
        tsmux_muxer m(capture);
        muxer_param p = tsmux_param(0);
        p.ts_chunk_bytes = r.chunk_bytes;
        ASSERT_EQ(0, m.open(p));
        feed(m, clip_2s(), 1000, false);
        // Without this check the loop below would pass on an output that sent nothing.
        ASSERT_FALSE(chunk_sizes.empty()) << r.chunk_bytes;
        for (int n : chunk_sizes)
            ASSERT_EQ(r.expect, n) << r.chunk_bytes;
    }
}

TEST(tsmux_muxer, open_refuses_zero_parameters)
{
    struct row {
        const char *what;
        // Each row starts from valid parameters and sets a single one to 0, so the refusal can
        // come from that field alone.
        void (*spoil)(muxer_param &);
    } rows[] = {
        {"sample rate", [](muxer_param &p) { p.sample_rate = 0; }},
        {"channels", [](muxer_param &p) { p.channels = 0; }},
        {"audio bitrate", [](muxer_param &p) { p.audio_bitrate = 0; }},
        {"height", [](muxer_param &p) { p.height = 0; }},
        {"frame rate", [](muxer_param &p) { p.frame_rate = 0; }},
        {"bitrate", [](muxer_param &p) { p.bitrate = 0; }},
    };
    for (const row &r : rows) {
        tsmux_muxer m(capture);
        muxer_param p = tsmux_param();
        r.spoil(p);
        EXPECT_EQ(-1, m.open(p)) << r.what;
    }
}

TEST(tsmux_muxer, time_steps_back_and_leaps)
{
    reset_capture();
    tsmux_muxer m(capture);
    ASSERT_EQ(0, m.open(tsmux_param()));
    const bytes &pic = clip_2s()[1].bytes;
    bytes adts = make_adts_frame(20);
    // small times: a naive unsigned "last - 1 s" would wrap here
    EXPECT_EQ(0, m.write_video(pic.data(), (int)pic.size(), 1, 100));
    EXPECT_EQ(0, m.write_video(pic.data(), (int)pic.size(), 0, 600));
    // A small step back returns 0 like a success, although the picture is not used. Callers cannot
    // tell a drop by the return value.
    EXPECT_EQ(0, m.write_video(pic.data(), (int)pic.size(), 0, 100));     // 500 ms back: dropped
    // The refusal also forgets the last time. That is why 2740 is taken next although it is 2140
    // ms after the picture at 600.
    EXPECT_EQ(-1, m.write_video(pic.data(), (int)pic.size(), 0, 2700));   // 2.1 s ahead
    EXPECT_EQ(0, m.write_video(pic.data(), (int)pic.size(), 0, 2740));    // forgotten: accepted
    // Sound keeps its own last time: 5000 is accepted as its first, however far it is from the
    // video.
    EXPECT_EQ(0, m.write_audio(adts.data(), (int)adts.size(), 0, 5000));
    EXPECT_EQ(-1, m.write_audio(adts.data(), (int)adts.size(), 0, 2000)); // 3 s back
}

TEST(tsmux_muxer, input_without_data_does_not_stop_the_output)
{
    // sound enabled, but the input has none
    reset_capture();
    {
        tsmux_muxer m(capture);
        ASSERT_EQ(0, m.open(tsmux_param(1)));
        feed(m, clip_2s(), 1000, false);
        // Read while the muxer is alive: pictures must leave during feeding even though the sound
        // never comes.
        EXPECT_LE(m.queued_video(), 40u);
    }
    ts_view ts(captured);
    EXPECT_GE(ts.pes[68].size(), 20u);
    EXPECT_TRUE(ts.cc_errors.empty());
    EXPECT_EQ(0, ts.bad_packets);
}

TEST(tsmux_muxer, audio_only_output_emits_and_stays_bounded)
{
    reset_capture();
    {
        tsmux_muxer m(capture);
        muxer_param p = tsmux_param(1);
        p.audio_only = 1;
        ASSERT_EQ(0, m.open(p));
        // The clip gives only the length here. Two seconds of 21.3 ms frames are about 94, of
        // which at least 80 must arrive.
        feed(m, clip_2s(), 1000, true, false);
        EXPECT_LE(m.queued_audio(), 3u);
    }
    ts_view ts(captured);
    ASSERT_FALSE(ts.pes.empty());
    // The PID is taken from the stream, and the PCR must be on it since there is no video to carry
    // it.
    int pid = ts.pes.begin()->first;
    EXPECT_GE(ts.pes[pid].size(), 80u);
    EXPECT_FALSE(ts.pcr.empty());
    for (int p : ts.pcr_pids)
        EXPECT_EQ(pid, p);

    // a video output whose pictures stop: the waiting sound stays bounded
    tsmux_muxer v(capture);
    ASSERT_EQ(0, v.open(tsmux_param(1)));
    bytes adts = make_adts_frame(20);
    // 42 seconds of sound with no picture at all. The queue stays within fifo_bound and the excess
    // is counted as dropped; the return values do not matter here.
    for (int i = 0; i < 2000; i++)
        v.write_audio(adts.data(), (int)adts.size(), 0, 1000 + i * 21);
    EXPECT_LE(v.queued_audio(), tsmux_muxer::fifo_bound);
    EXPECT_GT(v.dropped(), 0u);
}

TEST(tsmux_muxer, main_output_keeps_its_tables_and_pids)
{
    struct row {
        int audio_enable;
        int pmt_version;
        std::map<int, int> streams;
    } rows[] = {
        {1, 11, {{68, 0x1B}, {69, 0x0F}}},
        {0, 10, {{68, 0x1B}}},
    };
    for (const row &r : rows) {
        reset_capture();
        {
            tsmux_muxer m(capture);
            ASSERT_EQ(0, m.open(tsmux_param(r.audio_enable)));
            feed(m, clip_2s(), 1000, r.audio_enable != 0);
        }
        ts_view ts(captured);
        EXPECT_EQ(0, ts.crc_errors);
        std::set<int> pids(ts.pids.begin(), ts.pids.end());
        std::set<int> want = {0, 66};
        for (auto &st : r.streams)
            want.insert(st.first);
        EXPECT_EQ(want, pids) << r.audio_enable;    // no SDT, no second program
        ASSERT_FALSE(ts.sections[0].empty());
        // program 1 on PMT 66, version 3, transport stream 11951
        bytes pat = with_crc({0x00, 0x00, 0xB0, 0x0D, 0x2E, 0xAF, 0xC7, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x42});
        // The captured sections begin at the table id, so the pointer field of the expected one is
        // skipped.
        for (const bytes &sec : ts.sections[0])
            EXPECT_EQ(bytes(pat.begin() + 1, pat.end()), sec);
        ASSERT_FALSE(ts.sections[66].empty());
        for (const bytes &sec : ts.sections[66]) {
            pmt_view pmt(sec);
            EXPECT_EQ(1, pmt.program);
            EXPECT_EQ(r.pmt_version, pmt.version);
            EXPECT_EQ(68, pmt.pcr_pid);
            EXPECT_EQ(r.streams, pmt.types);
        }
        // A PID can carry packets without any media, so the PIDs that deliver PES packets are
        // compared separately.
        std::set<int> pes_pids;
        for (auto &p : ts.pes)
            pes_pids.insert(p.first);
        EXPECT_EQ(r.audio_enable ? (std::set<int>{68, 69}) : (std::set<int>{68}), pes_pids);
    }
}

TEST(tsmux_muxer, time_leap_of_a_looping_input_is_a_pcr_discontinuity)
{
    reset_capture();
    {
        tsmux_muxer m(capture);
        muxer_param p = tsmux_param();
        p.video_extradata = clip_2s()[0].bytes;
        ASSERT_EQ(0, m.open(p));
        feed(m, clip_2s(), 5000, true);
        feed(m, clip_2s(), 7940, true);    // 980 ms after the last picture: below the 1 s jump limit
    }
    ts_view ts(captured);
    EXPECT_TRUE(ts.cc_errors.empty());
    ASSERT_GE(ts.pcr.size(), 40u);
    // Exactly one PCR may carry the mark, the one after the leap of more than 900 ms. All other
    // gaps keep to the usual 100 ms, so a leap without a mark fails too.
    int marked = 0;
    for (size_t i = 1; i < ts.pcr.size(); i++) {
        int64_t gap = ts.pcr[i] - ts.pcr[i - 1];
        if (ts.pcr_discontinuity[i]) {
            marked++;
            EXPECT_GT(gap, 900 * 90) << i;
        } else {
            EXPECT_GT(gap, 0) << i;
            EXPECT_LE(gap, 100 * 90) << i;
        }
    }
    EXPECT_EQ(1, marked);
    // The loop compares with a predecessor and starts at 1, so the first PCR is checked here.
    EXPECT_FALSE(ts.pcr_discontinuity[0]);
}

TEST(tsmux_muxer, nothing_leaves_before_the_first_interval_is_gathered)
{
    reset_capture();
    tsmux_muxer m(capture);
    muxer_param p = tsmux_param(0);
    // Chunks of a single packet, so that nothing waits for a chunk to fill and every packet sent
    // shows up in the capture.
    p.ts_chunk_bytes = 188;
    ASSERT_EQ(0, m.open(p));
    const std::vector<out_unit> &clip = clip_2s();
    int64_t t = 1000;
    size_t fed = 0;
    for (size_t i = 0; i < clip.size() && fed < 6; i++) {
        if (clip[i].kind == 2)
            continue;
        ASSERT_EQ(0, m.write_video(clip[i].bytes.data(), (int)clip[i].bytes.size(), clip[i].kind, t));
        // Time advances per picture fed, not per unit of the clip, so the skipped units leave no
        // gaps.
        t += 40;
        fed++;
    }
    // five pictures of 40 ms are taken (the sixth waits for its successor): 200 ms gathered
    EXPECT_FALSE(captured.empty());
    size_t after_six = captured.size();
    // m is still alive but gets no more input, so what is captured from here on comes from early.
    reset_capture();
    tsmux_muxer early(capture);
    ASSERT_EQ(0, early.open(p));
    t = 1000;
    fed = 0;
    // With five pictures fed, four are taken: 4 * 40 = 160 ms, short of the 200 ms interval. This
    // pins the limit from below, as the six pictures above do from the other side.
    for (size_t i = 0; i < clip.size() && fed < 5; i++) {
        if (clip[i].kind == 2)
            continue;
        early.write_video(clip[i].bytes.data(), (int)clip[i].bytes.size(), clip[i].kind, t);
        t += 40;
        fed++;
    }
    EXPECT_TRUE(captured.empty()) << after_six;    // 160 ms with the last one held back
}

