// http_request_fuzz.cpp - the HTTP engine fed outside bytes in pieces, and the credential parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_request.h"
#include "http_service.h"

namespace {

// Takes whatever the engine answers and forgets it.
class null_tcp : public tcp_service {
public:
    void set_handle(tcp_handle *) override {}
    bool start(int, int, bool) override { return true; }
    void stop() override {}
    void send(uint32_t, const vexa::shared_buffer &) override {}
    void send_to_set(const std::set<uint32_t> &, const void *, uint32_t, const void *, uint32_t, const void *,
                     uint32_t, const void *, uint32_t) override {}
    void send_parts(uint32_t, const void *, uint32_t, const void *, uint32_t, const void *, uint32_t,
                    const void *, uint32_t) override {}
    void send_parts_close(uint32_t, const void *, uint32_t, const void *, uint32_t, const void *, uint32_t,
                          const void *, uint32_t) override {}
    void close(uint32_t) override {}
    void close_all() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    // Both parsers get the whole input, first byte included; nothing they return is checked here.
    std::string u, p, realm, nonce, uri, alg, nc, cnonce, qop, resp;
    basic_parse(text, u, p);
    digest_parse(text, u, realm, nonce, uri, alg, nc, cnonce, qop, resp);

    static null_tcp tcp;
    static http_service http;
    static bool pages = false;
    // The service is static and outlives each input, so its one page is added on the first run
    // only.
    if (!pages) {
        http.add_page("/p", [](const std::string &, http_params, http_response &r, const std::string &,
                               const std::string &, uint64_t, int) {
            r.content_type = "text/plain";
            return true;
        });
        pages = true;
    }
    static uint64_t id = 100;
    // A fresh id for every input keeps a connection from being mistaken for an earlier one: 102,
    // then 104, and so on.
    id += 2;
    http.on_accept(id, 80, &tcp);
    // The first byte picks the piece size, so requests split at every kind of place.
    size_t piece = size ? (size_t)data[0] % 64 + 1 : 1;
    // Starts past the size byte. With data[0] = 70 the piece is 70 % 64 + 1 = 7, so a 20-byte
    // input arrives as 7, 7 and 5 bytes; an input of one byte or none delivers nothing.
    for (size_t at = 1; at < size; at += piece) {
        vexa::shared_buffer b;
        b.assign(data + at, (uint32_t)std::min(piece, size - at));
        http.on_recv(id, b);
    }
    // Closed even when the request is still unfinished, since the service lives on into the next
    // input.
    http.on_close(id);
    return 0;
}
