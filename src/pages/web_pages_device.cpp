// web_pages_device.cpp - the management pages of device identity, status and maintenance: status
// report, version, reboot and factory reset, password, reboot plan, log, maintenance dump, upload
// progress, start file, USB media list, media statistics and the ONVIF client's search.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "config.h"
#include "config_xml.h"
#include "http_up_progress.h"
#include "muxer_manager.h"
#include "net_manager.h"
#include "ping_status.h"
#include "player.h"
#include "shell.h"
#include "thread_registry.h"
#include "timeutil.h"
#include "web_manager.h"
#include "web_pages.h"
#include "text.h"
#include "webrtc_p2p_ws_muxer.h"
#include "whip_muxer.h"

namespace {

const char *const version_text = "4.9.3";
const char *const module_text = "KZ4";
const char *const cpu_text = "Hi3798MV200";
const char *const maintenance_code = "7A1F3B90-5D2E-4C86-B3A1-F0E94D27C615";
// The maintenance dump reads files of the device's own folders only, and never more than this.
const size_t debug_max_bytes = 4u << 20;

onvif_client_calls onvif_calls;

// An element without the line break, as the status report writes its head.
void put_inline(std::string &out, const char *name, const std::string &value)
{
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += '>';
}

bool xml_answer(http_response &response, const std::string &root)
{
    page_xml(response, root);
    return true;
}

bool answer_ok(http_response &response)
{
    page_return(response, "ok");
    return true;
}

bool answer_failed(http_response &response)
{
    page_return(response, "failed");
    return true;
}

std::string param_text(const page_request &r, const char *name)
{
    std::string v;
    get_param_str(r.params, name, v);
    return v;
}

bool get_deviceinfo(const page_request &, http_response &response)
{
    return xml_answer(response, "<deviceinfo>" + std::string("<devicename>") +
                                    xml_escape(config_snapshot(devicename)) + "</devicename></deviceinfo>");
}

bool set_deviceinfo(const page_request &r, http_response &response)
{
    std::string name;
    if (get_param_str(r.params, "devicename", name)) {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        if (config_set_text(devicename, name) != 0 || save_config() != 0)
            return answer_failed(response);   // a line break would add a line to the settings file
    }
    return answer_ok(response);
}

void status_output(std::string &out, int wnd)
{
    const output_config oc = config_snapshot(input_cfg[0].outputs[0]);
    const output_targets &t = oc.targets;
    const std::string ip = get_eth0_ip();
    const int channel = wnd + 0;
    webrtc_p2p_ws_muxer *ws = webrtc_p2p_ws_get(channel);
    out += "<venc id='0'>\r\n";
    xml_put_int(out, "enable", oc.venc_enable);
    xml_put_int(out, "codec", oc.venc_codec);
    xml_put_int(out, "width", oc.venc_prefer_width);
    xml_put_int(out, "height", oc.venc_prefer_height);
    xml_put_int(out, "framerate", oc.venc_prefer_framerate);
    xml_put_int(out, "bitrate", oc.venc_bitrate);
    xml_put_int(out, "webrtc_preview_enable", t.webrtc_p2p_http_enable);
    xml_put_int(out, "whip_publish_enable", t.whip_publish_enable);
    // The server as the publisher reaches it (without a scheme: https, the token rides on it).
    xml_put(out, "whip_publish_url",
            xml_escape(t.whip_publish_server.empty() ? "" : whip_url_with_scheme(t.whip_publish_server)));
    xml_put_int(out, "whip_publish_connected", t.whip_publish_enable && whip_connected(channel) == 0 ? 1 : 0);
    xml_put_int(out, "webrtc_p2p_ws_enable", t.webrtc_p2p_ws_enable);
    xml_put(out, "webrtc_p2p_ws_url", xml_escape(t.webrtc_p2p_ws_url));
    xml_put(out, "webrtc_p2p_ws_uuid", xml_escape(t.webrtc_p2p_ws_uuid));
    xml_put_int(out, "webrtc_p2p_ws_connected", ws && ws->is_registered() ? 1 : 0);
    xml_put_int(out, "webrtc_p2p_ws_viewers", ws ? ws->viewer_count() : 0);
    xml_put_int(out, "ts_url_enable", t.http_ts_enable);
    xml_put(out, "ts_url", xml_escape("http://" + ip + t.http_ts_uri));
    xml_put_int(out, "hls_url_enable", t.http_hls_enable);
    xml_put(out, "hls_url", xml_escape("http://" + ip + t.http_hls_uri));
    xml_put_int(out, "flv_url_enable", t.http_flv_enable);
    xml_put(out, "flv_url", xml_escape("http://" + ip + t.http_flv_uri));
    xml_put_int(out, "rtsp_url_enable", t.rtsp_enable);
    xml_put(out, "rtsp_url", xml_escape("rtsp://" + ip + t.rtsp_uri));
    xml_put_int(out, "rtmp_url_enable", t.rtmp_enable);
    xml_put(out, "rtmp_url", xml_escape("rtmp://" + ip + "/live" + t.rtmp_uri));
    xml_put_int(out, "rtmp_publish_url_enable", t.rtmp_publish_enable);
    xml_put(out, "rtmp_publish_url", xml_escape(t.rtmp_publish_uri));
    xml_put_int(out, "rtmp_status", muxer_manager_rtmp_status(wnd + 0));
    xml_put_int(out, "multicast_url_enable", t.multicast_enable);
    const char *scheme = adv_cfg.rtp_multicast == 0 ? "udp://@" : adv_cfg.rtp_multicast == 1 ? "rtp://@" : "jqv://@";
    xml_put(out, "multicast_url", xml_escape(scheme + t.multicast_ip + ":" + std::to_string(t.multicast_port)));
    xml_put_int(out, "srt_url_enable", t.srt_enable);
    xml_put(out, "srt_url", xml_escape("srt://" + ip + ":" + std::to_string(t.srt_port)));
    xml_put_int(out, "srt_publish_url_enable", t.srt_publish_enable);
    xml_put(out, "srt_publish_url", xml_escape(t.srt_publish_uri));
    xml_put_int(out, "srt_publish_status", muxer_manager_srt_status(wnd + 0));
    out += "</venc>\r\n";
}

bool get_status(const page_request &, http_response &response)
{
    struct utsname u;
    std::string release, version;
    if (uname(&u) == 0) {
        release = u.release;
        version = u.version;
    }
    int cpu = get_cpu_usage();
    uint32_t mem_free = 0, mem_total = 0;
    get_mem_info(mem_free, mem_total);
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char systime[64];
    snprintf(systime, sizeof systime, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);

    std::string out = "<status>";
    put_inline(out, "build", get_build_time());
    put_inline(out, "version", version_text);
    put_inline(out, "module", module_text);
    put_inline(out, "kernel", xml_escape(release));
    put_inline(out, "kernel_version", xml_escape(version));
    put_inline(out, "devicename", xml_escape(config_snapshot(devicename)));
    put_inline(out, "cpu", cpu_text);
    put_inline(out, "debug", "0");
    out += "<log note=\"this device working status\">http://ip/log</log>";
    put_inline(out, "cpu_usage", std::to_string(cpu));
    put_inline(out, "mem_free", std::to_string(mem_free));
    put_inline(out, "mem_total", std::to_string(mem_total));
    put_inline(out, "net_status", std::to_string(get_ping_status()));
    put_inline(out, "systime", systime);
    put_inline(out, "runtime", runtime_text(get_run_time()));
    put_inline(out, "vo", xml_escape(config_snapshot(hdmi_vo)));
    put_inline(out, "low_delay", std::to_string(low_delay));
    put_inline(out, "hdr_mod", std::to_string(hdr_mod));
    put_inline(out, "wndnum", std::to_string(wndnum));
    if (wndnum >= 1) {
        int playing = 0, fps = 0, kbps = 0, width = 0, height = 0, codec = 0, field = 0;
        player_get_info(0, &playing, &fps, &kbps, &width, &height, &codec, &field);
        out += "<s0>";
        put_inline(out, "uri", xml_escape(config_snapshot(window_cfg[0].rul)));
        put_inline(out, "alive", playing ? "1" : "0");
        put_inline(out, "field_order", std::to_string(field));
        put_inline(out, "codecid", std::to_string(codec));
        put_inline(out, "width", std::to_string(width));
        put_inline(out, "height", std::to_string(height));
        put_inline(out, "fps", std::to_string(fps));
        put_inline(out, "bps", std::to_string(kbps));
        status_output(out, 0);
        out += "</s0>";
    }
    out += "</status>";
    return xml_answer(response, out);
}

bool get_version(const page_request &, http_response &response)
{
    std::string out = "<response>\r\n<version>\r\n";
    out += version_text;
    out += "</version>\r\n";
    xml_put(out, "build", get_build_time());
    out += "\r\n";
    xml_put(out, "upgrade_filename", xml_escape(config_snapshot(upgrade_filename)));
    out += "\r\n";
    xml_put(out, "upgrade_encrypted", upgrade_encrypted ? "1" : "0");
    out += "\r\n</response>\r\n";
    return xml_answer(response, out);
}

bool get_hardware(const page_request &, http_response &response)
{
    std::string out = "<hardware>\r\n";
    xml_put(out, "cpu", cpu_text);
    out += "\r\n";
    xml_put(out, "module", std::string(module_text) + "." + version_text);
    out += "\r\n</hardware>\r\n";
    return xml_answer(response, out);
}

// The reboot follows in 3 s, so the answer still goes out.
void reboot_soon()
{
    device_exec_quiet({"sync"});
    device_exec_start({"reboot", "-f", "-d", "3"});
}

bool answer_reboot(http_response &response, const std::string &address)
{
    return xml_answer(response, "<return><status>ok</status><redirection>" + xml_escape(address) +
                                    "</redirection></return>");
}

bool reboot(const page_request &, http_response &response)
{
    reboot_soon();
    std::string address;
    if (net_cfg.dhcp_enable)
        address = get_eth0_dhcp_ip();
    if (address.empty())   // no lease yet: the configured address rather than nothing
        address = config_snapshot(net_cfg.ip);
    return answer_reboot(response, address);
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool reset(const page_request &, http_response &response)
{
    const std::string box = upload_box_dir(), tmp = upload_tmp_dir();
    const std::string box_ini = config_get_paths().box;
    unlink(box_ini.c_str());
    if (DIR *d = opendir(box.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (ends_with(name, ".bmp"))
                unlink((box + name).c_str());
        }
        closedir(d);
    }
    device_exec_quiet({"cp", tmp + "box.ini", box_ini});
    reboot_soon();
    load_config();
    return answer_reboot(response, config_snapshot(net_cfg.ip));
}

bool set_pwd(const page_request &r, http_response &response)
{
    std::string old_pwd = param_text(r, "pwd_old"), new_pwd;
    bool has_new = get_param_str(r.params, "pwd_new", new_pwd);
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    // An absent (or empty) new password would open the pages to anyone with the user name.
    if (!has_new || new_pwd.empty() || old_pwd != html_password || config_set_text(html_password, new_pwd) != 0)
        return xml_answer(response, "<return>error</return>");
    if (save_config() != 0) {
        // the old password would be back at the next start: the login stays as the answer says
        html_password = old_pwd;
        return answer_failed(response);
    }
    return answer_ok(response);
}

bool getrebootplan(const page_request &, http_response &response)
{
    std::string out = "<getrebootplan>";
    put_inline(out, "enable", std::to_string(adv_cfg.schedule_restart_enable));
    put_inline(out, "time", std::to_string(adv_cfg.schedule_restart_time));
    out += "</getrebootplan>";
    return xml_answer(response, out);
}

bool setrebootplan(const page_request &r, http_response &response)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    get_param_uint(r.params, "enable", adv_cfg.schedule_restart_enable);
    get_param_uint(r.params, "time", adv_cfg.schedule_restart_time);
    return save_config() == 0 ? answer_ok(response) : answer_failed(response);
}

bool rmlog(const page_request &, http_response &response)
{
    unlink((upload_tmp_dir() + "web/log").c_str());
    return answer_ok(response);
}

bool text_answer(http_response &response, const std::string &body)
{
    response.content_type = "text/txt";
    response.body = body;
    return true;
}

bool debug(const page_request &r, http_response &response)
{
    std::string cmd = param_text(r, "cmd");
    if (cmd.empty())
        return text_answer(response, "cmd error");
    if (cmd == maintenance_code)
        return text_answer(response, std::to_string(device_number));
    if (cmd == "ndi")
        return text_answer(response, "");
    std::string body;
    debug_read_file(cmd, body);
    return text_answer(response, body);
}

bool up_progress(const page_request &r, http_response &response)
{
    std::string id = param_text(r, "id");
    int p = get_upload_progress(id);
    printf("session id (%s) = %d\n", id.c_str(), p);
    response.content_type = "text/html";
    response.body = upload_progress_text(p);
    return true;
}

bool index(const page_request &, http_response &response)
{
    if (!read_regular_file(upload_tmp_dir() + "web/index.html", 16u << 20, response.body))
        return false;
    response.content_type = "text/html";
    return true;
}

bool findfiles(const page_request &, http_response &response)
{
    std::vector<std::string> files;
    try {
        get_sub_files(upload_tmp_dir() + "usb/", files);
    } catch (...) {
        files.clear();   // the stick was pulled while it was listed
    }
    std::string out = "<?xml version=\"1.0\"?><files>";
    const std::string tmp = upload_tmp_dir();
    for (const std::string &f : files)   // as strip_tmp_prefix: "/tmp/usb/x" is shown as "/usb/x"
        put_inline(out, "item", xml_escape(f.compare(0, tmp.size(), tmp) == 0 ? "/" + f.substr(tmp.size()) : f));
    out += "</files>";
    response.content_type = "text/xml";
    response.body = out;
    return true;
}

bool get_mediainfo(const page_request &r, http_response &response)
{
    int wnd = 0;
    get_param_int(r.params, "wnd", wnd);
    std::unique_ptr<char[]> text(new char[4096]());
    player_get_statistics(wnd, text.get());
    response.content_type = "text/xml";
    response.body.assign(text.get(), strnlen(text.get(), 4096));
    return true;
}

bool onvifcfind(const page_request &, http_response &response)
{
    const int size = 1048576;
    response.content_type = "text/xml";
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]());
    if (!buf || !onvif_calls.discover_get)
        return true;
    onvif_calls.discover_get(buf.get(), size);
    response.body.assign(buf.get(), strnlen(buf.get(), size));
    return true;
}

bool onvifcrtsp(const page_request &r, http_response &response)
{
    char buf[1024] = {0};
    std::string service = param_text(r, "device_service"), usr = param_text(r, "device_usr"),
                pwd = param_text(r, "device_pwd");
    if (onvif_calls.getrtsp)
        onvif_calls.getrtsp(service.c_str(), usr.c_str(), pwd.c_str(), buf);
    buf[sizeof buf - 1] = 0;
    return xml_answer(response, "<rtsp>" + xml_escape(buf) + "</rtsp>");
}

bool ndifind(const page_request &, http_response &response)
{
    response.content_type = "text/xml";
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><discover ndi=\"-1\"></discover>";
    return true;
}

} // namespace

void web_pages_set_onvif_client(const onvif_client_calls &calls)
{
    onvif_calls = calls;
}

std::string runtime_text(uint64_t seconds)
{
    time_t t = (time_t)seconds;
    struct tm u;
    gmtime_r(&t, &u);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", u.tm_year + 1900 - 1970, u.tm_mon, u.tm_mday - 1,
             u.tm_hour, u.tm_min, u.tm_sec);
    return text;
}

std::string upload_progress_text(int p)
{
    if (p <= 0)
        return std::to_string(p);
    if (p >= 100)
        return "1";
    char text[16];
    snprintf(text, sizeof text, "0.%02d", p);
    return text;
}

bool debug_read_file(const std::string &path, std::string &body)
{
    body.clear();
    // Resolved first, so neither ".." nor a link leads out of the device's own folders.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return false;
    std::string p = real;
    bool inside = false;
    for (const std::string &dir : {upload_tmp_dir(), upload_box_dir()}) {
        char root[PATH_MAX];
        if (!realpath(dir.c_str(), root))
            continue;
        std::string r = std::string(root) + "/";
        if (p.compare(0, r.size(), r) == 0)
            inside = true;
    }
    return inside && read_regular_file(p, debug_max_bytes, body);
}

const std::vector<page_row> &device_pages()
{
    static const std::vector<page_row> rows = {
        {"/", index, http_access::login},
        {"/index", index, http_access::login},
        {"/reboot", reboot, http_access::setter},
        {"/reset", reset, http_access::setter},
        {"/get_status", get_status, http_access::login},
        {"/get_version", get_version, http_access::login},
        {"/get_hardware", get_hardware, http_access::login},
        {"/up_progress", up_progress, http_access::login},
        {"/set_pwd", set_pwd, http_access::setter},
        {"/getrebootplan", getrebootplan, http_access::login},
        {"/setrebootplan", setrebootplan, http_access::setter},
        {"/onvifcfind", onvifcfind, http_access::login},
        {"/onvifcrtsp", onvifcrtsp, http_access::login},
        {"/ndifind", ndifind, http_access::login},
        {"/findfiles", findfiles, http_access::login},
        {"/get_mediainfo", get_mediainfo, http_access::login},
        {"/debug", debug, http_access::login},
        {"/rmlog", rmlog, http_access::setter},
        {"/get_deviceinfo", get_deviceinfo, http_access::login},
        {"/set_deviceinfo", set_deviceinfo, http_access::setter},
    };
    return rows;
}
