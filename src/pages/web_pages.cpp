// web_pages.cpp - what the management pages share: how they apply a change, their XML answers,
// and the check that keeps a stream path off the pages and files of the server.
#include "web_pages.h"

#include <mutex>

#include "av_restart.h"
#include "config.h"
#include "muxer_manager.h"
#include "web_manager.h"
#include "text.h"

page_actions page_apply = {restart_av_pipeline, muxer_manager_reconfigure};

page_tables web_pages_tables()
{
    page_tables t;
    t.api = {&output_pages(), &display_pages(), &network_pages(), &device_pages()};
    t.onvif = &onvif_pages();
    return t;
}

void page_xml(http_response &response, const std::string &root)
{
    response.content_type = "text/xml";
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + root;
}

void page_return(http_response &response, const char *text, const std::vector<std::string> &refused)
{
    std::string names;
    for (const std::string &n : refused)
        names += (names.empty() ? "" : " ") + n;
    std::string word = text;
    if (!refused.empty() && word == "ok")
        word = "error";
    std::string root = "<return";
    if (!names.empty())
        root += " refused=\"" + xml_escape(names) + "\"";
    page_xml(response, root + ">" + word + "</return>");
}

namespace {

// Every path of the management API, also of the groups not built yet: a stream path taken now
// would otherwise be hidden by the page once it lands.
const char *const api_paths[] = {
    "/", "/index", "/reboot", "/reset", "/get_status", "/get_version", "/get_hardware",
    "/up_progress", "/get_net", "/set_net", "/get_playlist", "/set_playlist", "/set_vo", "/get_vo",
    "/get_output", "/set_output", "/set_pwd", "/getrebootplan", "/setrebootplan", "/onvifcfind",
    "/onvifcrtsp", "/ndifind", "/set_time", "/set_sys", "/get_sys", "/get_osd", "/set_osd",
    "/findfiles", "/get_wifi", "/set_wifi", "/get_ap", "/get_wifistatus", "/get_mediainfo",
    "/get_serial", "/set_serial", "/debug", "/rmlog", "/get_frp", "/set_frp", "/get_deviceinfo",
    "/set_deviceinfo", "/webrtc_stream",
};

bool is_page_path(const std::string &path)
{
    for (const char *p : api_paths)
        if (path == p)
            return true;
    for (const std::vector<page_row> *table :
         {&output_pages(), &display_pages(), &network_pages(), &device_pages(), &onvif_pages()})
        for (const page_row &row : *table)
            if (path == row.path)
                return true;
    return path.compare(0, 6, "/onvif") == 0;
}

} // namespace

bool stream_path_free(const std::string &path, const std::string *own)
{
    std::string canon;
    if (!http_canonical_path(path, canon) || canon != path)
        return false;
    if (is_page_path(path) || http_serves_file(path))
        return false;
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    const output_targets &t = input_cfg[0].outputs[0].targets;
    for (const std::string *other : {&t.http_ts_uri, &t.http_hls_uri, &t.http_flv_uri,
                                     &t.http_private_uri, &t.jpg_uri, &t.mjpg_uri})
        if (other != own && *other == path)
            return false;
    return true;
}
