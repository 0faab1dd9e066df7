// web_manager.h - the HTTP management server on port 80 and http_port: one process-wide
// instance owning the HTTP engine and the stream delivery, plus the text helpers of its pages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http_service.h"
#include "http_stream.h"
#include "media_route.h"
#include "tcp_service.h"

// Adding a management page: write its function, bool page(const page_request &, http_response &),
// in the file of its group (web_pages_output.cpp, _display, _network, _device) and add one row
// {path, function, access} to that file's table; the constructor registers every row. Access
// login is for pages that only read, setter for pages that change the device. A page that
// changes how the pipeline or the outputs run applies it with restart_av_pipeline (av_restart.h).
// One page: its path, its function and who may call it (login: getters; setter: pages that
// change the device, also refused from another site's page).
struct page_row {
    const char *path;
    page_function page;
    http_access access;
};

// The page tables sit above the server, since they set every service below them: main hands them
// in once, before start_web_manager. The API groups are registered before the stream pages, so a
// stream path can never take an API path, and the ONVIF pages after them.
struct page_tables {
    std::vector<const std::vector<page_row> *> api;
    const std::vector<page_row> *onvif = nullptr;
};
void web_manager_set_pages(const page_tables &tables);

class web_manager : public tcp_handle {
public:
    web_manager();
    ~web_manager() override;

    int start(int port1, int port2);
    void stop();

    void on_accept(uint32_t conn_id, int local_port) override;
    void on_close(uint32_t conn_id) override;
    void on_recv(uint32_t conn_id, vexa::shared_buffer data) override;

    void push_ts(int stream, const uint8_t *bytes, int length);
    void push_flv(int stream, const uint8_t *bytes, int length, int kind);
    void push_qvb(int stream, const uint8_t *frame, int length);
    void push_hls(int stream, const vexa::shared_buffer &segment);
    void push_jpeg(int stream, const uint8_t *bytes, int length);
    void send_late_answer(uint64_t conn_id, const http_response &response);

private:
    tcp_service *tcp;
    http_service http;
    http_stream stream;
};

// Creates and starts the one instance (80 and http_port); 0 in every case.
int start_web_manager();
void stop_web_manager();

// Media entry points of the routing glue; nothing happens while no instance exists.
void web_manager_pushts(int stream, const uint8_t *bytes, int length);
void web_manager_pushflv(int stream, const uint8_t *bytes, int length, int kind);
void web_manager_pushqvb(int stream, const uint8_t *frame, int length);
void web_manager_pushhls(int stream, const vexa::shared_buffer &segment);
void web_manager_pushjpeg(int stream, const uint8_t *bytes, int length);
// A page that must wait (a WebRTC offer) answers "octet" with endless set, which frees the
// dispatcher; its answer follows from any thread through this, and ends the connection.
void web_manager_send_late_answer(uint64_t conn_id, const http_response &response);
// The server's entries of the routing glue: HTTP-TS, FLV, HLS and private-stream viewers.
void web_manager_route_entries(route_targets &targets);

std::string get_build_time();
// From a compile date "Mmm dd yyyy" and time "hh:mm:ss": "yyyy/mm/dd hh:mm:ss".
std::string build_time_text(const char *date, const char *time);
bool normalize_uri(std::string &uri);
