// qvb_format.h - the device's own stream format (16-byte frame header, 24-byte UDP fragment
// header): what the packetiser writes and the reader takes, with the bounds both keep.
#pragma once
#include <cstdint>

enum : uint8_t {
    qvb_version = 1,
    qvb_type_h264 = 100,
    qvb_type_h265 = 101,
    qvb_type_g711a = 110,
    qvb_type_aac = 111,
    qvb_type_mp2 = 112,
    qvb_type_mp3 = 113,
};

constexpr uint32_t qvb_frame_header_size = 16;
constexpr uint32_t jqv_fragment_header_size = 24;
// Largest payload of a frame, for both sides: the packetiser sends none larger (it drops such a
// frame), and a reader takes none larger (over HTTP one ends the connection), as every unit's
// reader has always done.
constexpr uint32_t qvb_max_payload = 1048576;
// udp_private_package_size is clamped to this range where it is read: 0 would divide by zero, and
// above 1448 a datagram of 24 + size bytes no longer fits a 1500-byte Ethernet frame.
constexpr uint32_t qvb_min_package_size = 64;
constexpr uint32_t qvb_max_package_size = 1448;

struct qvb_frame_header {
    uint32_t length = 0;    // payload + 16 (in a fragment: its share + 24)
    uint8_t version = qvb_version;
    uint8_t type = 0;
    uint8_t channel = 0;
    uint8_t flag = 0;       // video: frame kind; audio: rate in kHz or 0
    int64_t pts = 0;        // microseconds
};

struct jqv_fragment_header {
    qvb_frame_header frame;
    uint32_t count = 0;
    uint32_t index = 0;     // 1..count
};

// Little-endian wire forms; the readers take exactly 16 or 24 bytes.
void qvb_write_header(const qvb_frame_header &h, uint8_t out[16]);
qvb_frame_header qvb_read_header(const uint8_t in[16]);
void jqv_write_header(const jqv_fragment_header &h, uint8_t out[24]);
jqv_fragment_header jqv_read_header(const uint8_t in[24]);

// The types a reader plays (others are skipped).
bool qvb_type_playable(uint8_t type);
// udp_private_package_size as the packetiser uses it.
uint32_t qvb_package_size(uint32_t setting);
