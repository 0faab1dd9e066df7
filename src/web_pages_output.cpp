// web_pages_output.cpp - the management pages of the encoder settings, the outputs and WebRTC.
#include "web_pages.h"

#include "config.h"
#include "web_manager.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_p2p_ws_muxer.h"
#include "whip_muxer.h"

#include <cstdint>
#include <string>

namespace {

// The JSON door of the WebRTC outputs: status, and the HTTP viewers' offer and disconnect. An
// offer answers later on its connection, so the dispatcher never waits for the negotiation.
bool page_webrtc_stream(const page_request &request, http_response &response)
{
    // Both helpers are static and capture nothing, so the offer callback below can use them after
    // this call has returned without capturing them. As plain locals they would need to be
    // captured by value.
    static const auto json_answer = [](http_response &r, const std::string &body) {
        r.content_type = "application/json; charset=utf-8";
        r.body = body;
    };
    // Turns the negotiation result into the viewer's JSON: 0 carries the client id and the SDP
    // answer, -2 and -3 have their own texts, and any other value, such as -1, reads as a failed
    // negotiation. Both strings are escaped because they are placed inside JSON quotes.
    static const auto offer_json = [](int status, const std::string &answer, const std::string &id) -> std::string {
        if (status == 0)
            return "{\"client_id\":\"" + json_escape(id) + "\",\"sdp\":\"" + json_escape(answer) + "\"}";
        if (status == -2)
            return "{\"error\":\"maximum clients reached\"}";
        if (status == -3)
            return "{\"error\":\"SDP negotiation timeout\"}";
        return "{\"error\":\"SDP negotiation failed\"}";
    };
    // Starting at -1 means a group or stream that stays unset fails the range check instead of
    // passing as 0.
    int group = -1, stream = -1;
    std::string action;
    get_param_int(request.params, "group", group);
    get_param_int(request.params, "stream", stream);
    get_param_str(request.params, "action", action);
    if (group != 0 || stream != 0) {
        json_answer(response, "{\"error\":\"invalid stream\"}");
        return true;
    }
    // Past the check above both numbers are 0, so the channel is 0 and matches the fixed input 0,
    // output 0 settings read next.
    const int channel = group + stream;
    const output_targets &t = input_cfg[0].outputs[0].targets;
    webrtc_p2p_http_muxer *http = webrtc_p2p_http_get(channel);
    // Status comes before the enabled and open checks, so it also answers while the HTTP output is
    // off. A null muxer then reports 0 for its state and count, while the limits still come from
    // the settings.
    if (action == "status") {
        webrtc_p2p_ws_muxer *ws = webrtc_p2p_ws_get(channel);
        // whip_connected signals a connection with 0, hence the comparison that turns it into 1 in
        // the JSON.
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
        // An offer of exactly 65536 bytes is still accepted; 65537 is refused.
        if (sdp.empty() || sdp.size() > 65536) {
            json_answer(response, "{\"error\":\"invalid SDP offer\"}");
            return true;
        }
        // The id is copied out because the callback may run after the request reference has ended.
        uint64_t conn = request.conn_id;
        http->offer_async(sdp, [conn](int status, const std::string &answer, const std::string &id) {
            http_response late;
            json_answer(late, offer_json(status, answer, id));
            web_manager_send_late_answer(conn, late);
        });
        // No JSON body is set here; the callback fills its own http_response and sends it by
        // connection id.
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

// The table is built on the first call and lives until exit, so callers may keep the reference.
const std::vector<page_row> &output_pages()
{
    static const std::vector<page_row> rows = {
        {"/webrtc_stream", page_webrtc_stream, http_access::login},
    };
    return rows;
}
