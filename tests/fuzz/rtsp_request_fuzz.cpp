// rtsp_request_fuzz.cpp - one RTSP connection fed hostile bytes in pieces of varying size:
// requests, interleaved frames and garbage mixed.
#include "../unit/net/fake_tcp.h"
#include "rtsp_manager.h"
#include "rtsp_user.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_tcp tcp;
    {
        rtsp_user user(&tcp, 100, 20080);
        size_t pos = 0;
        while (pos < size) {
            // The first byte of each piece chooses how many of the following bytes arrive at once.
            size_t n = 1 + data[pos] % 64;
            pos++;
            if (n > size - pos)
                n = size - pos;
            vexa::shared_buffer chunk;
            chunk.assign(data + pos, (uint32_t)n);
            chunk.words[tcp_word_peer] = 0x7f000001;
            user.on_recv(chunk);
            pos += n;
        }
    }
    rtsp_client_remove_all(100);
    return 0;
}
