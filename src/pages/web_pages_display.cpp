// web_pages_display.cpp - the management pages of the window input, display formats and overlay.
#include "web_pages.h"

#include <mutex>

#include "config.h"
#include "config_xml.h"
#include "monitor.h"
#include "player.h"
#include "shell.h"
#include "web_manager.h"
#include "weblog.h"
#include "text.h"

namespace {

// Longest texts taken: a URL as the other URL settings, an overlay line, a source name.
const size_t max_url = 2048;
const size_t max_osd_text = 512;
const size_t max_source = 64;

std::string attr(const char *name, int32_t value)
{
    return std::string(" ") + name + "=\"" + std::to_string(value) + "\"";
}

bool get_playlist(const page_request &, http_response &response)
{
    int32_t windows;
    window_config w;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        windows = wndnum;
        w = window_cfg[0];
    }
    std::string body = "<playlist" + attr("wnd", windows) + ">\r\n";
    body += "<uri0" + attr("cache", w.cache_ms) + attr("audio", w.audio_enable) + attr("pindex", w.rulpindex) +
            attr("pindexaudio", w.rulpindexaudio) + " pwd=\"\">" + xml_escape(strip_tmp_prefix(w.rul)) +
            "</uri0>\r\n";
    body += "</playlist>";
    page_xml(response, body);
    return true;
}

// The window tables hold one window: a count beyond it is taken as 1, below 0 as "no change".
int32_t clamp_window_count(int32_t count)
{
    return count > 1 ? 1 : count < 0 ? 0 : count;
}

// The windows the display shows for a count: monitor opens one for any count, as the tables
// hold one.
int32_t windows_shown(int32_t count)
{
    return count < 1 ? 1 : count > monitor_max_windows ? monitor_max_windows : count;
}

// A count read from a settings file (2, or 0) names the same one window as the page's 1: then
// only the setting changes. Tearing the display down would take the encoder with it (the kit's
// deinit closes it) while its pull thread runs on, so a change in the windows shown goes through
// the whole pipeline restart, which brings the encoder back in order.
void change_window_count(int32_t count)
{
    int32_t before;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        before = wndnum;
        wndnum = count;
    }
    if (windows_shown(before) != windows_shown(count))
        page_apply.restart();
}

// The input of window 0. uri0 absent, sent empty (the page's emptied field, which arrives as
// absent) or "0" is the empty URL: the window is closed and cleared. The other parameters leave
// their settings as they are when absent.
bool set_playlist(const page_request &request, http_response &response)
{
    const http_params &p = request.params;
    std::vector<std::string> refused;
    int count = 1;
    get_param_int(p, "wnd", count);
    count = clamp_window_count(count);
    if (count != 0 && count != wndnum)
        change_window_count(count);

    window_config w;
    bool switch_window = true;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        window_config &cfg = window_cfg[0];
        std::string uri;
        get_param_str(p, "uri0", uri);
        const bool none = uri.empty() || uri == "0";
        std::string path = none ? std::string() : usb_to_tmp_path(uri);
        if (!is_single_line(uri) || uri.size() > max_url || (!none && path.empty())) {
            refused.push_back("uri0");
            switch_window = false;
        } else {
            cfg.rul = path;
        }
        int v = 0;
        if (get_param_int(p, "uri0_pindex", v))
            cfg.rulpindex = v;
        if (get_param_int(p, "uri0_pindexaudio", v))
            cfg.rulpindexaudio = v;
        std::string cache;
        if (get_param_str(p, "uri0_cache", cache) && cache != "no")
            cfg.cache_ms = clamp_cache_ms(atoi(cache.c_str()));
        if (get_param_int(p, "uri0_audio", v))
            cfg.audio_enable = v;
        w = cfg;
    }

    const char *answer = "ok";
    if (switch_window) {
        int result;
        if (w.rul.empty()) {
            result = player_close_uri(0);
            monitor_clearwnd(0);
        } else {
            result = player_open_uri(0, w.rul.c_str(), w.audio_enable != 0, w.rulpindex, w.rulpindexaudio,
                                     w.cache_ms);
        }
        if (result != 0) {
            answer = "failed";
            weblog_write("set_playlist switch failed wnd:%d url:%s result:%d", 0, w.rul.c_str(), result);
        }
    }
    if (save_config() != 0)
        answer = "failed";
    page_return(response, answer, refused);
    return true;
}

// A display format name: known to the kit, or refused.
bool format_param(const http_params &p, const char *name, std::string &value, std::vector<std::string> &refused)
{
    std::string v;
    if (!get_param_str(p, name, v))
        return false;
    if (!vo_name_known(v)) {
        refused.push_back(name);
        return false;
    }
    value = v;
    return true;
}

// Display formats, the CVBS rectangle and the picture settings. Parameters left out keep their
// settings (the working values start from them), so a partial form changes only what it sends.
bool set_vo(const page_request &request, http_response &response)
{
    const http_params &p = request.params;
    std::vector<std::string> refused;
    bool restart = false;
    int32_t luma, contrast, hue, saturation;
    int saved;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        std::string vo = hdmi_vo, vo_cvbs = cvbs_vo, source = vo_source;
        int32_t hdr = hdr_mod, x = cvbs_x, y = cvbs_y, w = cvbs_w, h = cvbs_h;
        format_param(p, "vo", vo, refused);
        format_param(p, "vo_cvbs", vo_cvbs, refused);
        std::string v;
        if (get_param_str(p, "vo_source", v)) {
            if (is_single_line(v) && v.size() <= max_source)
                source = v;
            else
                refused.push_back("vo_source");
        }
        get_param_int(p, "hdr_mod", hdr);
        get_param_int(p, "cvbs_x", x);
        get_param_int(p, "cvbs_y", y);
        get_param_int(p, "cvbs_w", w);
        get_param_int(p, "cvbs_h", h);
        get_param_int(p, "low_delay", low_delay);
        get_param_int(p, "tipvolume", tipvolume);
        vo_source = source;

        restart = vo != hdmi_vo || vo_cvbs != cvbs_vo || x != cvbs_x || y != cvbs_y || w != cvbs_w ||
                  h != cvbs_h || hdr != hdr_mod;
        if (restart) {
            hdmi_vo = vo;
            cvbs_vo = vo_cvbs;
            hdr_mod = hdr;
            int64_t frame_h = vo_cvbs == "PAL" ? 576 : 486;
            if ((int64_t)x + w < 720 && (int64_t)y + h <= frame_h) {
                cvbs_x = x, cvbs_y = y, cvbs_w = w, cvbs_h = h;
            }
        }
        get_param_int(p, "Luma", Luma);
        get_param_int(p, "Contrast", Contrast);
        get_param_int(p, "Hue", Hue);
        get_param_int(p, "Saturation", Saturation);
        luma = Luma, contrast = Contrast, hue = Hue, saturation = Saturation;
        saved = save_config();
    }
    int applied = restart ? page_apply.restart() : 0;
    monitor_setpicture(luma, contrast, hue, saturation);
    page_return(response, saved == 0 && applied == 0 ? "ok" : "failed", refused);
    return true;
}

std::string element(const char *name, const std::string &value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

std::string element(const char *name, int32_t value)
{
    return element(name, std::to_string(value));
}

bool get_vo(const page_request &, http_response &response)
{
    std::string body = "<hdmi>";
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        body += element("vo", xml_escape(hdmi_vo)) + element("vo_cvbs", xml_escape(cvbs_vo)) +
                element("hdr_mod", hdr_mod) + element("vo_source", xml_escape(vo_source)) +
                element("cvbs_x", cvbs_x) + element("cvbs_y", cvbs_y) + element("cvbs_w", cvbs_w) +
                element("cvbs_h", cvbs_h) + element("Luma", Luma) + element("Contrast", Contrast) +
                element("Hue", Hue) + element("Saturationvo", Saturation) + element("low_delay", low_delay) +
                element("tipvolume", tipvolume);
    }
    body += "</hdmi>";
    page_xml(response, body);
    return true;
}

const char *const osd_int_names[] = {"enable", "type", "x", "y", "alpha", "font_size", "color", "bcolor"};

int32_t *osd_int_field(osd_item &item, int k)
{
    int32_t *fields[] = {&item.enable, &item.type,      &item.x,     &item.y,
                         &item.alpha,  &item.font_size, &item.color, &item.bcolor};
    return fields[k];
}

std::string osd_name(int i, const char *suffix)
{
    return "osd_" + std::to_string(i) + "_" + suffix;
}

bool get_osd(const page_request &, http_response &response)
{
    std::string body = "<osd>";
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        for (int i = 0; i < 4; i++) {
            for (int k = 0; k < 8; k++)
                body += element(osd_name(i, osd_int_names[k]).c_str(), *osd_int_field(osd_cfg[i], k));
            body += element(osd_name(i, "txt").c_str(), xml_escape(osd_cfg[i].txt));
            body += element(osd_name(i, "bmp").c_str(), xml_escape(osd_cfg[i].bmp));
        }
    }
    body += "</osd>";
    page_xml(response, body);
    return true;
}

// The four overlay items; the redraw thread shows the change by itself. Saved once, whole.
bool set_osd(const page_request &request, http_response &response)
{
    const http_params &p = request.params;
    std::vector<std::string> refused;
    int saved;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        for (int i = 0; i < 4; i++) {
            for (int k = 0; k < 8; k++)
                get_param_int(p, osd_name(i, osd_int_names[k]).c_str(), *osd_int_field(osd_cfg[i], k));
            std::string name = osd_name(i, "txt"), txt;
            if (get_param_str(p, name.c_str(), txt) &&
                (txt.size() > max_osd_text || config_set_text(osd_cfg[i].txt, txt) != 0))
                refused.push_back(name);
        }
        saved = save_config();
    }
    page_return(response, saved == 0 ? "ok" : "failed", refused);
    return true;
}

} // namespace

const std::vector<page_row> &display_pages()
{
    static const std::vector<page_row> rows = {
        {"/get_playlist", get_playlist, http_access::login},
        {"/set_playlist", set_playlist, http_access::setter},
        {"/set_vo", set_vo, http_access::setter},
        {"/get_vo", get_vo, http_access::login},
        {"/get_osd", get_osd, http_access::login},
        {"/set_osd", set_osd, http_access::setter},
    };
    return rows;
}
