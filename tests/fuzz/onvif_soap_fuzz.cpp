// onvif_soap_fuzz.cpp - ONVIF requests from outside: the SOAP text through the HTTP engine and the
// ONVIF pages (login rule, UsernameToken, dispatch), and the XML reader on its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "http_service.h"
#include "onvif_service.h"
#include "shell.h"
#include "soap_xml.h"
#include "web_pages.h"

namespace {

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

// The clock and reboot actions must not reach the machine.
int no_command(const char *, bool)
{
    return 0;
}

const char *const paths[] = {"/onvif/device_service", "/onvif/Media", "/onvif/imaging", "/onvif/DeviceIO"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static null_tcp tcp;
    static http_service http;
    static bool ready = false;
    if (!ready) {
        if (!freopen("/dev/null", "w", stdout))
            return 0;
        set_device_command_hook(no_command);
        for (const page_row &row : onvif_pages())
            http.add_page(row.path, row.page, row.access);
        ready = true;
    }
    if (!size)
        return 0;
    // The first byte picks the path and how the text travels: a raw body, or a form field.
    const char *path = paths[data[0] % 4];
    bool form = data[0] & 4;
    std::string text((const char *)data + 1, size - 1);

    xml_node n;
    xml_parse(text.data(), text.size(), n);
    onvif_wsse_login(text);
    onvif_device_service(text);
    onvif_media(text);
    onvif_other(text);

    std::string body = form ? "xml=" + text : text;
    std::string request = std::string("POST ") + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    static uint64_t id = 100;
    id += 2;
    http.on_accept(id, 80, &tcp);
    vexa::shared_buffer b;
    b.assign((const uint8_t *)request.data(), (uint32_t)request.size());
    http.on_recv(id, b);
    http.on_close(id);
    return 0;
}
