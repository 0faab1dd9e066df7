// web_pages_output.cpp - the management pages of the encoder settings, the outputs and WebRTC.
#include "web_pages.h"

#include "config.h"
#include "config_xml.h"
#include "sockets.h"
#include "web_manager.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_p2p_ws_muxer.h"
#include "whip_muxer.h"
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// When a parameter counts as a change of its setting.
enum class counts { also_refused, when_accepted, never };

// One /set_output request while it is read: the two change flags and the parameters refused
// for what they hold (line breaks, a taken path, a key the SRT library refuses).
struct output_request {
    const http_params &params;
    bool other = false;
    bool webrtc = false;
    std::vector<std::string> refused;

    explicit output_request(const http_params &p) : params(p) {}
    void count(bool webrtc_group)
    {
        (webrtc_group ? webrtc : other) = true;
    }
};

// A number row: V is how the parameter is read (unsigned rows read "-1" as a large value,
// out of range).
template <class V>
void num_row(output_request &r, bool (*get)(const http_params &, const char *, V &), const char *name,
             int32_t &field, V lo, V hi, counts when, bool webrtc_group)
{
    V v = 0;
    if (!get(r.params, name, v))
        return;
    bool accepted = v >= lo && v <= hi;
    bool differs = v != (V)field;
    if (differs && (when == counts::also_refused || (when == counts::when_accepted && accepted)))
        r.count(webrtc_group);
    if (accepted)
        field = (int32_t)v;
}

void int_row(output_request &r, const char *name, int32_t &field, int lo, int hi, counts when)
{
    num_row<int>(r, get_param_int, name, field, lo, hi, when, false);
}

void uint_row(output_request &r, const char *name, int32_t &field, uint32_t lo, uint32_t hi, counts when,
              bool webrtc_group = false)
{
    num_row<uint32_t>(r, get_param_uint, name, field, lo, hi, when, webrtc_group);
}

// The older and the newer name of one unsigned setting: the newer wins when both are sent.
void uint_row2(output_request &r, const char *old_name, const char *name, int32_t &field, uint32_t lo,
               uint32_t hi)
{
    uint32_t v = 0;
    bool present = get_param_uint(r.params, old_name, v);
    present = get_param_uint(r.params, name, v) || present;
    if (!present)
        return;
    if (v >= lo && v <= hi) {
        if (v != (uint32_t)field)
            r.webrtc = true;
        field = (int32_t)v;
    }
}

// A text parameter: false when absent; refused (and noted) when it would add a line to the file.
bool text_param(output_request &r, const char *name, std::string &value)
{
    if (!get_param_str(r.params, name, value))
        return false;
    if (!is_single_line(value)) {
        r.refused.push_back(name);
        return false;
    }
    return true;
}

// A stream path. HTTP paths must also stay off the pages, the files and the other streams.
void path_row(output_request &r, const char *name, std::string &field, bool http)
{
    std::string sent;
    if (!text_param(r, name, sent))
        return;
    std::string path = sent;
    bool ok = normalize_uri(path);
    std::string canon;
    if (ok && (!http_canonical_path(path, canon) || canon != path || (http && !stream_path_free(path, &field)))) {
        r.refused.push_back(name);
        return;
    }
    if (sent != field)
        r.other = true;
    if (ok)
        field = path;
}

bool begins_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The WHIP and WebSocket texts: "0" is the empty text; at most 2048 characters. A secret sent
// back empty or as the getter's mask keeps the stored one.
void webrtc_text_row(output_request &r, const char *name, std::string &field, bool secret)
{
    std::string v;
    if (!text_param(r, name, v))
        return;
    if (secret && (v.empty() || v == secret_mask))
        return;
    if (v == "0")
        v.clear();
    if (v.size() > 2048)
        return;
    if (v != field)
        r.webrtc = true;
    field = v;
}

bool uuid_valid(const std::string &u)
{
    if (u.size() != 36)
        return false;
    for (size_t i = 0; i < u.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? u[i] != '-' : !isxdigit((unsigned char)u[i]))
            return false;
    }
    return true;
}

// The kernel's random identifier, else one made from time, process and seed; characters 14 to
// 17 carry the seed's low 16 bits.
std::string make_uuid(int32_t seed)
{
    std::string u;
    if (FILE *f = fopen("/proc/sys/kernel/random/uuid", "re")) {
        char line[64] = {0};
        if (fgets(line, sizeof line, f))
            u = line;
        fclose(f);
        while (!u.empty() && (u.back() == '\n' || u.back() == '\r'))
            u.pop_back();
    }
    if (!uuid_valid(u)) {
        uint32_t x = (uint32_t)time(nullptr) ^ ((uint32_t)getpid() << 16) ^ (uint32_t)seed;
        uint8_t b[16];
        for (uint8_t &byte : b) {
            x = x * 1664525u + 1013904223u;
            byte = (uint8_t)(x >> 24);
        }
        b[6] = (uint8_t)((b[6] & 0x0f) | 0x40);
        b[8] = (uint8_t)((b[8] & 0x3f) | 0x80);
        char text[37];
        snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        u = text;
    }
    char stamp[8];
    snprintf(stamp, sizeof stamp, "%04x", (unsigned)seed & 0xffff);
    u.replace(14, 4, stamp);
    return u;
}

bool get_output(const page_request &request, http_response &response)
{
    int input = 0, output = 0;
    get_param_int(request.params, "input", input);
    get_param_int(request.params, "output", output);
    std::string body = "<output>\r\n";
    output_config_to_xml(body, 0, 0);
    body += "</output>\r\n";
    page_xml(response, body);
    return true;
}

// Reads every parameter into the settings; the caller holds the settings lock.
void read_output_params(output_request &r)
{
    output_config &o = input_cfg[0].outputs[0];
    output_targets &t = o.targets;
    int codec = 0;
    if (get_param_int(r.params, "venc_codec", codec)) {
        if (codec != o.venc_codec)
            r.other = true;
        if (codec == 4 || codec == 36)
            o.venc_codec = codec;
    }
    int_row(r, "venc_gop", o.venc_gop, 1, 300, counts::also_refused);
    int_row(r, "venc_width_height_same_as_input", o.venc_width_height_same_as_input, INT32_MIN, INT32_MAX,
            counts::when_accepted);
    int_row(r, "venc_width", o.venc_prefer_width, INT32_MIN, INT32_MAX, counts::when_accepted);
    int_row(r, "venc_height", o.venc_prefer_height, INT32_MIN, INT32_MAX, counts::when_accepted);
    int_row(r, "venc_framerate", o.venc_prefer_framerate, 1, 60, counts::when_accepted);
    int_row(r, "venc_profile", o.venc_profile, INT32_MIN, INT32_MAX, counts::when_accepted);
    uint_row(r, "venc_bitrate", o.venc_bitrate, 32, 64000, counts::when_accepted);

    int_row(r, "http_ts_enable", t.http_ts_enable, 0, 1, counts::also_refused);
    path_row(r, "http_ts_uri", t.http_ts_uri, true);
    int_row(r, "http_hls_enable", t.http_hls_enable, 0, 1, counts::also_refused);
    path_row(r, "http_hls_uri", t.http_hls_uri, true);
    int_row(r, "http_flv_enable", t.http_flv_enable, 0, 1, counts::also_refused);
    path_row(r, "http_flv_uri", t.http_flv_uri, true);
    int_row(r, "rtsp_enable", t.rtsp_enable, 0, 1, counts::also_refused);
    path_row(r, "rtsp_uri", t.rtsp_uri, false);
    int_row(r, "rtmp_enable", t.rtmp_enable, 0, 1, counts::also_refused);
    path_row(r, "rtmp_uri", t.rtmp_uri, false);

    int_row(r, "rtmp_publish_enable", t.rtmp_publish_enable, 0, 1, counts::also_refused);
    std::string v;
    if (text_param(r, "rtmp_publish_uri", v)) {
        if (v != t.rtmp_publish_uri)
            r.other = true;
        if (begins_with(v, "rtmp://") || begins_with(v, "rtsp://") || begins_with(v, "rtmps://") ||
            begins_with(v, "rtmpt://"))
            t.rtmp_publish_uri = v;
    }
    int_row(r, "multicast_enable", t.multicast_enable, 0, 1, counts::also_refused);
    if (text_param(r, "multicast_ip", v)) {
        if (v != t.multicast_ip)
            r.other = true;
        t.multicast_ip = v;
    }
    int_row(r, "multicast_port", t.multicast_port, 1, 65500, counts::also_refused);
    int32_t rtp = (int32_t)adv_cfg.rtp_multicast;
    int_row(r, "multicast_rtp", rtp, INT32_MIN, INT32_MAX, counts::when_accepted);
    adv_cfg.rtp_multicast = (uint32_t)rtp;

    int_row(r, "unicast_enable", t.unicast_enable, 0, 1, counts::never);
    if (text_param(r, "unicast_ip", v) && is_dotted_quad(v))
        t.unicast_ip = v;
    int_row(r, "unicast_port", t.unicast_port, 1, 65500, counts::never);

    int_row(r, "srt_enable", t.srt_enable, 0, 1, counts::when_accepted);
    int_row(r, "srt_port", t.srt_port, 1, 65500, counts::when_accepted);
    int_row(r, "srt_publish_enable", t.srt_publish_enable, 0, 1, counts::when_accepted);
    if (text_param(r, "srt_publish_uri", v) && begins_with(v, "srt://")) {
        if (v != t.srt_publish_uri)
            r.other = true;
        t.srt_publish_uri = v;
    }
    uint_row(r, "srt_key_enable", t.srt_key_enable, 0, 1, counts::also_refused);
    // The SRT library takes passphrases of 10 to 79 characters; the setting holds at most 32.
    if (text_param(r, "srt_key", v) && !v.empty() && v != secret_mask) {
        if (v.size() < 10 || v.size() > 32) {
            r.refused.push_back("srt_key");
        } else {
            if (v != t.srt_key)
                r.other = true;
            t.srt_key = v;
        }
    }

    uint_row(r, "whip_publish_enable", t.whip_publish_enable, 0, 1, counts::when_accepted, true);
    webrtc_text_row(r, "whip_publish_server", t.whip_publish_server, false);
    webrtc_text_row(r, "whip_publish_token", t.whip_publish_token, true);
    uint_row2(r, "webrtc_p2p_enable", "webrtc_p2p_http_enable", t.webrtc_p2p_http_enable, 0, 1);
    uint_row2(r, "webrtc_p2p_max_clients", "webrtc_p2p_http_max_clients", t.webrtc_p2p_http_max_clients, 1, 16);
    uint_row(r, "webrtc_p2p_ws_enable", t.webrtc_p2p_ws_enable, 0, 1, counts::when_accepted, true);
    webrtc_text_row(r, "webrtc_p2p_ws_url", t.webrtc_p2p_ws_url, false);
    if (text_param(r, "webrtc_p2p_ws_uuid", v) && uuid_valid(v)) {
        if (v != t.webrtc_p2p_ws_uuid)
            r.webrtc = true;
        t.webrtc_p2p_ws_uuid = v;
    }
    webrtc_text_row(r, "webrtc_p2p_ws_auth_token", t.webrtc_p2p_ws_auth_token, true);
    uint_row(r, "webrtc_p2p_ws_max_viewers", t.webrtc_p2p_ws_max_viewers, 1, 16, counts::when_accepted, true);

    if (t.webrtc_p2p_ws_enable && !uuid_valid(t.webrtc_p2p_ws_uuid)) {
        t.webrtc_p2p_ws_uuid = make_uuid(adv_cfg.uuid_seed);
        r.webrtc = true;
    }
    if (t.multicast_enable)
        t.http_ts_enable = 1;
}

bool set_output(const page_request &request, http_response &response)
{
    output_request r(request.params);
    int saved;
    {
        // One change as a whole: no save and no restart snapshot sees half of it.
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        read_output_params(r);
        validate_config();
        saved = save_config();
    }
    int applied = 0;
    if (r.other)
        applied = page_apply.restart();
    else if (r.webrtc)
        applied = page_apply.reconfigure(0, 0);
    page_return(response, saved == 0 && applied == 0 ? "ok" : "failed", r.refused);
    return true;
}

// The JSON door of the WebRTC outputs: status, and the HTTP viewers' offer and disconnect. An
// offer answers later on its connection, so the dispatcher never waits for the negotiation.
bool page_webrtc_stream(const page_request &request, http_response &response)
{
    static const auto json_answer = [](http_response &r, const std::string &body) {
        r.content_type = "application/json; charset=utf-8";
        r.body = body;
    };
    static const auto offer_json = [](int status, const std::string &answer, const std::string &id) -> std::string {
        if (status == 0)
            return "{\"client_id\":\"" + json_escape(id) + "\",\"sdp\":\"" + json_escape(answer) + "\"}";
        if (status == -2)
            return "{\"error\":\"maximum clients reached\"}";
        if (status == -3)
            return "{\"error\":\"SDP negotiation timeout\"}";
        return "{\"error\":\"SDP negotiation failed\"}";
    };
    int group = -1, stream = -1;
    std::string action;
    get_param_int(request.params, "group", group);
    get_param_int(request.params, "stream", stream);
    get_param_str(request.params, "action", action);
    if (group != 0 || stream != 0) {
        json_answer(response, "{\"error\":\"invalid stream\"}");
        return true;
    }
    const int channel = group + stream;
    const output_targets &t = input_cfg[0].outputs[0].targets;
    webrtc_p2p_http_muxer *http = webrtc_p2p_http_get(channel);
    if (action == "status") {
        webrtc_p2p_ws_muxer *ws = webrtc_p2p_ws_get(channel);
        std::string s = "{\"enabled\":" + std::to_string(http && http->is_open() ? 1 : 0) +
                        ",\"clients\":" + std::to_string(http ? http->client_count() : 0) +
                        ",\"max_clients\":" + std::to_string(t.webrtc_p2p_http_max_clients) +
                        ",\"whip\":{\"enabled\":" + std::to_string(t.whip_publish_enable) +
                        ",\"connected\":" + std::to_string(whip_connected(channel) == 0 ? 1 : 0) + "}" +
                        ",\"p2p_ws\":{\"enabled\":" + std::to_string(t.webrtc_p2p_ws_enable) +
                        ",\"registered\":" + std::to_string(ws && ws->is_registered() ? 1 : 0) +
                        ",\"viewers\":" + std::to_string(ws ? ws->viewer_count() : 0) +
                        ",\"max_viewers\":" + std::to_string(t.webrtc_p2p_ws_max_viewers) + "}}";
        json_answer(response, s);
        return true;
    }
    if (!t.webrtc_p2p_http_enable) {
        json_answer(response, "{\"error\":\"WebRTC P2P HTTP is disabled\"}");
        return true;
    }
    if (!http || !http->is_open()) {
        json_answer(response, "{\"error\":\"WebRTC P2P HTTP is unavailable\"}");
        return true;
    }
    if (action == "offer") {
        std::string sdp;
        get_param_str(request.params, "sdp", sdp);
        if (sdp.empty() || sdp.size() > 65536) {
            json_answer(response, "{\"error\":\"invalid SDP offer\"}");
            return true;
        }
        uint64_t conn = request.conn_id;
        http->offer_async(sdp, [conn](int status, const std::string &answer, const std::string &id) {
            http_response late;
            json_answer(late, offer_json(status, answer, id));
            web_manager_send_late_answer(conn, late);
        });
        response.content_type = "octet";
        response.endless = true;
        return true;
    }
    if (action == "disconnect") {
        std::string id;
        get_param_str(request.params, "client_id", id);
        json_answer(response, http->disconnect(id) != 0 ? "{\"error\":\"invalid client\"}" : "{\"status\":\"ok\"}");
        return true;
    }
    json_answer(response, "{\"error\":\"invalid action\"}");
    return true;
}

} // namespace

const std::vector<page_row> &output_pages()
{
    static const std::vector<page_row> rows = {
        {"/get_output", get_output, http_access::login},
        {"/set_output", set_output, http_access::setter},
        {"/webrtc_stream", page_webrtc_stream, http_access::login},
    };
    return rows;
}
