// web_pages.h - the management pages as tables: one table per group of pages, each in its own
// file, which web_manager registers with each page's access class.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http_service.h"
#include "web_manager.h"

// The groups, registered in this order (web_pages_tables); an empty table is a group not built yet.
const std::vector<page_row> &output_pages();    // web_pages_output.cpp: encoder, outputs, WebRTC
const std::vector<page_row> &display_pages();   // web_pages_display.cpp: playlist, display, overlay
const std::vector<page_row> &network_pages();   // web_pages_network.cpp: network, time, WiFi, serial, frp
const std::vector<page_row> &device_pages();    // web_pages_device.cpp: device, status, maintenance
// web_pages_onvif.cpp: the ONVIF services, registered after the stream pages
const std::vector<page_row> &onvif_pages();
// Every group in its order, as web_manager_set_pages takes them.
page_tables web_pages_tables();

// ---- shared by the pages (web_pages.cpp) ---------------------------------------------------

// How the pages apply a change; tests put counters here.
struct page_actions {
    int (*restart)();                          // restart_av_pipeline
    int (*reconfigure)(int group, int stream);  // muxer_manager_reconfigure
};
extern page_actions page_apply;

// An XML answer: the declaration, then the root element given.
void page_xml(http_response &response, const std::string &root);
// "<return>text</return>"; with refused parameters "<return refused=\"a b\">error</return>"
// unless text says worse (failed), then the attribute goes on that.
void page_return(http_response &response, const char *text,
                 const std::vector<std::string> &refused = {});

// True when an HTTP stream path may take the path: not an API page, an ONVIF page, a file the
// static service answers, nor the path of another HTTP stream (own: the setting being changed).
bool stream_path_free(const std::string &path, const std::string *own);

// The outside ONVIF client library as the device pages call it; main sets it once at start-up.
struct onvif_client_calls {
    int (*discover_get)(char *buf, int size) = nullptr;
    int (*getrtsp)(const char *service, const char *user, const char *password, char *buf) = nullptr;
};
void web_pages_set_onvif_client(const onvif_client_calls &calls);

// Seconds of uptime shown like a date: one day and two hours read "0000-00-01 02:00:00".
std::string runtime_text(uint64_t seconds);
// "-1", "0", "0.05" ... "1" for an upload's progress.
std::string upload_progress_text(int progress);
// The maintenance dump of a path: a regular file of bounded size inside /tmp or /box only.
bool debug_read_file(const std::string &path, std::string &body);
// The MAC pattern of the network page: six hexadecimal pairs after "/", a blank, ":" or "-".
bool page_mac_text(const std::string &s);
