// web_pages.h - the management pages as tables: one table per group of pages, each in its own
// file, which web_manager registers with each page's access class.
#pragma once
#include <string>
#include <vector>

#include "http_service.h"

// One page: its path, its function and who may call it (login: getters; setter: pages that
// change the device, also refused from another site's page).
struct page_row {
    const char *path;
    page_function page;
    http_access access;
};

// The groups, registered in this order; an empty table is a group not built yet.
const std::vector<page_row> &output_pages();    // web_pages_output.cpp: encoder, outputs, WebRTC
const std::vector<page_row> &display_pages();   // web_pages_display.cpp: playlist, display, overlay
const std::vector<page_row> &network_pages();   // web_pages_network.cpp: network, time, WiFi, serial, frp
const std::vector<page_row> &device_pages();    // web_pages_device.cpp: device, status, maintenance
// web_pages_onvif.cpp: the ONVIF services, registered after the stream pages
const std::vector<page_row> &onvif_pages();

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
