// web_manager.cpp - the management server object: listening, handing connection events to the
// HTTP engine and the stream viewers, the media entry points, and the shared text helpers.
#include "web_manager.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "soap_xml.h"

namespace {

// Runs one management server for the process: TCP events come in, go to the HTTP engine, and
// closes go to the stream viewers as well. The free functions load the shared instance pointer and
// forward media or late answers to the object, doing nothing while it is null. The page tables
// must be set before the instance is created, since the constructor alone reads them. The text
// helpers at the end share none of this state.
std::atomic<web_manager *> instance{nullptr};
page_tables pages;

} // namespace

// The stream member takes the address of http and the tcp pointer, so both must stay declared
// before it in the class.
web_manager::web_manager() : tcp(create_accept_service()), http(), stream(&http, tcp)
{
    // The API pages are registered before the stream pages, so a stream path can never take
    // an API path.
    for (const std::vector<page_row> *table : pages.api)
        for (const page_row &row : *table)
            http.add_page(row.path, row.page, row.access);
    stream.register_pages();
    if (pages.onvif)
        for (const page_row &row : *pages.onvif)
            http.add_page(row.path, row.page, row.access);
}

void web_manager_set_pages(const page_tables &tables)
{
    // Copies the pointers to the row tables, not the rows, so the tables must still exist when the
    // constructor walks them.
    pages = tables;
}

web_manager::~web_manager()
{
    // The members http and stream are destroyed after this body, so events that arrive before the
    // stop still find them. stop_web_manager has already called stop once by then.
    tcp->stop();
    delete tcp;
}

int web_manager::start(int port1, int port2)
{
    tcp->set_handle(this);
    // Keeps one port from being requested twice: 80 and 80 becomes 80 and 0.
    if (port2 == port1)
        port2 = 0;
    return tcp->start(port1, port2, net_cfg.ipv6.mode != 0) ? 0 : -1;
}

void web_manager::stop()
{
    tcp->stop();
}

void web_manager::on_accept(uint32_t conn_id, int local_port)
{
    http.on_accept(conn_id, local_port, tcp);
}

void web_manager::on_close(uint32_t conn_id)
{
    http.on_close(conn_id);
    stream.on_close(conn_id);
}

void web_manager::on_recv(uint32_t conn_id, vexa::shared_buffer data)
{
    http.on_recv(conn_id, data);
}

void web_manager::push_ts(int s, const uint8_t *bytes, int length)
{
    stream.push_ts(s, bytes, length);
}

void web_manager::push_flv(int s, const uint8_t *bytes, int length, int kind)
{
    stream.push_flv(s, bytes, length, kind);
}

void web_manager::push_qvb(int s, const uint8_t *frame, int length)
{
    stream.push_qvb(s, frame, length);
}

void web_manager::push_hls(int s, const vexa::shared_buffer &segment)
{
    stream.push_hls(s, segment);
}

void web_manager::push_jpeg(int s, const uint8_t *bytes, int length)
{
    stream.push_jpeg(s, bytes, length);
}

void web_manager::send_late_answer(uint64_t conn_id, const http_response &response)
{
    // The connection id is narrowed to the 32 bits used by the connection events.
    std::string head = http_200_head(response, "no-store", true);
    tcp->send_parts_close((uint32_t)conn_id, head.data(), (uint32_t)head.size(), response.body.data(),
                          (uint32_t)response.body.size());
}

int start_web_manager()
{
    if (instance.load())
        return 0;
    web_manager *w = new web_manager();
    instance = w;
    // A failed start is only printed; the instance stays, so another call returns at the check
    // above without retrying.
    if (w->start(80, http_port) != 0)
        printf("start web_manager failed\n");
    return 0;
}

void stop_web_manager()
{
    // Cleared before the teardown, so entry points that load the pointer from here on do nothing.
    web_manager *w = instance.exchange(nullptr);
    if (w) {
        w->stop();
        delete w;
    }
}

void web_manager_pushts(int stream, const uint8_t *bytes, int length)
{
    if (web_manager *w = instance.load())
        w->push_ts(stream, bytes, length);
}

void web_manager_pushflv(int stream, const uint8_t *bytes, int length, int kind)
{
    if (web_manager *w = instance.load())
        w->push_flv(stream, bytes, length, kind);
}

void web_manager_pushqvb(int stream, const uint8_t *frame, int length)
{
    if (web_manager *w = instance.load())
        w->push_qvb(stream, frame, length);
}

void web_manager_pushhls(int stream, const vexa::shared_buffer &segment)
{
    if (web_manager *w = instance.load())
        w->push_hls(stream, segment);
}

void web_manager_pushjpeg(int stream, const uint8_t *bytes, int length)
{
    if (web_manager *w = instance.load())
        w->push_jpeg(stream, bytes, length);
}

void web_manager_send_late_answer(uint64_t conn_id, const http_response &response)
{
    if (web_manager *w = instance.load())
        w->send_late_answer(conn_id, response);
}

void web_manager_route_entries(route_targets &t)
{
    t.web_ts = web_manager_pushts;
    t.web_flv = web_manager_pushflv;
    t.web_hls = web_manager_pushhls;
    t.web_qvb = web_manager_pushqvb;
}

std::string build_time_text(const char *date, const char *time)
{
    char month[4] = {0};
    int day = 0, year = 0;
    sscanf(date, "%3s %d %d", month, &day, &year);
    const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // "Mar" is found at offset 6, and 6 / 3 + 1 gives month 3. An unreadable date leaves month
    // empty, which strstr would match at offset 0 as January; the test gives 0 instead.
    const char *at = month[0] ? strstr(months, month) : nullptr;
    int m = at ? (int)(at - months) / 3 + 1 : 0;
    char text[32];
    snprintf(text, sizeof text, "%04d/%02d/%02d %s", year, m, day, time);
    return text;
}

std::string get_build_time()
{
    static const std::string text = build_time_text(__DATE__, __TIME__);
    return text;
}

bool normalize_uri(std::string &uri)
{
    // "live" becomes "/live"; an empty string and a bare "/" name no page and return false.
    if (uri.empty())
        return false;
    if (uri[0] == '/')
        return uri.size() > 1;
    uri.insert(0, "/");
    return true;
}
