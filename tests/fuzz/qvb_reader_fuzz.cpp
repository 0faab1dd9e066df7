// qvb_reader_fuzz.cpp - the private stream reader fed hostile bytes: an HTTP response (head, then
// 16-byte-header frames) or a run of UDP datagrams with 24-byte fragment headers.
#include "reader_vorn.h"
#include "weblog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Takes every unit, as a player with room would.
struct null_sink : librtspc_callback_i {
    int on_mediainfo(int, bool, bool) override { return 0; }
    int on_video(int, const uint8_t *, int, int64_t, int, int, int, int) override { return 0; }
    int on_audio(int, const int16_t *, uint32_t, int64_t, int) override { return 0; }
    int on_error(int, int) override { return 0; }
    int on_video_info(int, int, int, int, int, int, int) override { return 0; }
    int get_status(int, decoder_status *) override { return -1; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        weblog_set_path("/dev/null");
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    // First byte: bit 0 UDP or HTTP, bit 1 sound decoded, bit 2 the 9-byte unit prefix.
    uint8_t mode = data[0];
    data++;
    size--;
    null_sink sink;
    reader_vorn r;
    r.attach(0, &sink, mode & 2, mode & 4 ? "x" : "");
    if (mode & 1) {
        // datagrams, each after a two-byte length
        size_t pos = 0;
        while (pos + 2 <= size) {
            size_t n = data[pos] | (size_t)data[pos + 1] << 8;
            pos += 2;
            if (n > size - pos)
                n = size - pos;
            r.on_datagram(data + pos, (int)n);
            pos += n;
        }
        return 0;
    }
    static std::vector<uint8_t> buf(qvb_max_payload);
    size_t pos = 0;
    vorn_read_fn read = [&](uint8_t *out, uint32_t n) {
        if (size - pos < n)
            return 0;
        memcpy(out, data + pos, n);
        pos += n;
        return 1;
    };
    std::string status;
    if (vorn_skip_http_head(read, &status) > 0)
        r.read_frames(read, buf.data());
    return 0;
}
