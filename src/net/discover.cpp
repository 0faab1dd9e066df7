// discover.cpp - WS-Discovery responder: one thread on UDP 3702 in the multicast group, answering
// only Probes it can fully read, three times to the prober's own address, at a bounded rate.
#include "discover.h"

#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "log_limiter.h"
#include "shell.h"
#include "soap_xml.h"
#include "sockets.h"
#include "timeutil.h"
#include "text.h"

namespace {

// These URIs are compared with the namespaces the parser resolves, so a probe may use whatever
// prefixes it likes.
const char *const ns_soap12 = "http://www.w3.org/2003/05/soap-envelope";
const char *const ns_soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
const char *const ns_wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char *const ns_wsdd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char *const ns_network = "http://www.onvif.org/ver10/network/wsdl";
const char *const ns_device = "http://www.onvif.org/ver10/device/wsdl";
const char *const probe_action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";

// One list serves both the matching of probes and the answer, so what is advertised is also what
// can be searched for. The entries are joined with spaces, so none may contain one.
const char *const our_scopes[] = {
    "onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/audio_encoder",
    "onvif://www.onvif.org/location/city/sz", "onvif://www.onvif.org/hardware/Quendar",
    "onvif://www.onvif.org/name/Quendar"};

// A MessageID is a URI; a uuid URN takes 45 characters.
const size_t max_message_id = 128;
// Both the size of the receive buffer and the parser's byte limit.
const int max_datagram = 4096;

// Splits at whitespace; runs of it give no empty words, and blank text gives an empty list. strchr
// also finds its terminating zero, so a zero byte separates words too.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && strchr(" \t\r\n", text[i]))
            ++i;
        size_t b = i;
        while (i < text.size() && !strchr(" \t\r\n", text[i]))
            ++i;
        if (i > b)
            out.push_back(text.substr(b, i - b));
    }
    return out;
}

// Every type the probe asks for must be one of ours.
bool types_match(const xml_node &types)
{
    // An empty list runs no round and so matches, as if the probe had asked for no type.
    for (const std::string &q : words(types.text)) {
        size_t c = q.find(':');
        std::string prefix = c == std::string::npos ? "" : q.substr(0, c);
        std::string local = c == std::string::npos ? q : q.substr(c + 1);
        std::string ns;
        bool bound = types.resolve(prefix, ns);
        // A prefix the probe never bound is accepted on the local name alone; a bound one must
        // also resolve to the right namespace. So x:Device passes with x unbound or bound to
        // ns_device, and fails with x bound to ns_network.
        bool ok = (local == "NetworkVideoTransmitter" && (!bound || ns == ns_network)) ||
                  (local == "Device" && (!bound || ns == ns_device));
        if (!ok)
            return false;
    }
    return true;
}

// Every scope asked for must be a whole-segment prefix of one of ours (the RFC 3986 rule).
bool scopes_match(const xml_node &scopes)
{
    // Without MatchBy the prefix rule below applies; a probe naming another rule gets no answer.
    std::string by = scopes.attr("MatchBy");
    if (!by.empty() && by != "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986")
        return false;
    for (const std::string &s : words(scopes.text)) {
        bool found = false;
        for (const char *ours : our_scopes) {
            size_t n = s.size();
            if (strncmp(ours, s.c_str(), n) == 0 && (ours[n] == 0 || ours[n] == '/' || s.back() == '/'))
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

std::string fresh_uuid()
{
    uint8_t b[16];
    if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) {
        // No random bytes: the time still makes the id differ from the last one.
        uint64_t t = (uint64_t)monotonic_us();
        memcpy(b, &t, 8);
        memcpy(b + 8, &t, 8);
    }
    // Sets the version 4 and variant bits of a random UUID: a b[6] of 0xab becomes 0x4b, a b[8] of
    // 0xff becomes 0xbf.
    b[6] = (uint8_t)((b[6] & 0x0f) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3f) | 0x80);
    // The text takes 36 characters and a terminator.
    char text[40];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

log_limiter send_log;

} // namespace

// Depends on the MAC alone, so the unit keeps its identity across restarts: AA:BB:CC:00:11:22
// gives an id ending in aabbcc001122.
std::string discover_endpoint_id(const std::string &mac)
{
    std::string hex;
    for (char c : mac)
        if (c != ':')
            hex += (char)tolower((unsigned char)c);
    return "urn:uuid:99e68065-39b6-cd88-b8ea-" + hex;
}

// Returns the MessageID of a probe that deserves an answer. An empty string stands for every
// refusal, so a probe whose MessageID is blank is ignored as well.
std::string discover_message_id(const char *data, size_t len)
{
    // Anyone can send a datagram here, so the work one can cause is bounded before parsing starts.
    xml_limits lim;
    lim.max_bytes = max_datagram;
    lim.max_nodes = 200;
    lim.max_depth = 16;
    xml_node env;
    if (!xml_parse(data, len, env, lim))
        return std::string();
    if (env.name != "Envelope" || (env.ns != ns_soap12 && env.ns != ns_soap11))
        return std::string();
    // Header and Body must share the envelope's own SOAP version; a mix of 1.1 and 1.2 is refused.
    const xml_node *head = env.child("Header", env.ns.c_str());
    const xml_node *body = env.child("Body", env.ns.c_str());
    if (!head || !body)
        return std::string();
    const xml_node *action = head->child("Action", ns_wsa);
    const xml_node *id = head->child("MessageID", ns_wsa);
    if (!action || !id || xml_trim(action->text) != probe_action)
        return std::string();
    const xml_node *probe = body->child("Probe", ns_wsdd);
    if (!probe)
        return std::string();
    const xml_node *types = probe->child("Types", ns_wsdd);
    const xml_node *scopes = probe->child("Scopes", ns_wsdd);
    // Types and Scopes are optional, and a missing one restricts nothing.
    if ((types && !types_match(*types)) || (scopes && !scopes_match(*scopes)))
        return std::string();
    std::string mid = xml_trim(id->text);
    if (mid.size() > max_message_id)
        return std::string();
    // Only characters that may occur in a URI pass, so inner spaces or control characters refuse
    // the probe. Zero is tested apart because strchr would find it as the terminator.
    for (unsigned char c : mid)
        if (!isalnum(c) && (!c || !strchr("-._~:/?#[]@!$&'()*+,;=%", c)))
            return std::string();
    return mid;
}

// relates_to carries the probe's MessageID back so the prober can pair the answer with its search.
// It may hold '&' or a quote, hence the escaping; the scopes are fixed text and go in as they are.
std::string discover_probe_match(const std::string &relates_to, const std::string &endpoint, const std::string &ip)
{
    std::string scopes;
    for (const char *s : our_scopes)
        scopes += std::string(scopes.empty() ? "" : " ") + s;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
           " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<SOAP-ENV:Header>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
           "<wsa:MessageID>urn:uuid:" + fresh_uuid() + "</wsa:MessageID>"
           "<wsa:RelatesTo>" + xml_escape(relates_to) + "</wsa:RelatesTo>"
           "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
           "<wsa:EndpointReference><wsa:Address>" + xml_escape(endpoint) + "</wsa:Address></wsa:EndpointReference>"
           "<wsdd:Types>tdn:NetworkVideoTransmitter tds:Device</wsdd:Types>"
           "<wsdd:Scopes>" + scopes + "</wsdd:Scopes>"
           "<wsdd:XAddrs>http://" + xml_escape(ip) + "/onvif/device_service</wsdd:XAddrs>"
           "<wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
           "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Entries older than repeat_ms are dropped during the same pass that looks for a repeat; one
// exactly 10000 ms old still counts. After an erase the index stays, as the next entry has moved
// into its place.
bool discover_limiter::allow(uint32_t addr, const std::string &message_id, int64_t now_ms)
{
    const int64_t repeat_ms = 10000;
    for (size_t i = 0; i < recent.size();) {
        if (now_ms - recent[i].second > repeat_ms) {
            recent.erase(recent.begin() + (long)i);
        } else if (recent[i].first == message_id) {
            return false;   // the same probe sent again (WS-Discovery repeats its multicasts)
        } else {
            ++i;
        }
    }
    // Asked after the repeat check, so repeats use up none of the sender's allowance. A probe
    // refused here is not remembered, and sending it again may still succeed.
    if (!rate.allow(addr, now_ms))
        return false;
    // New entries go to the back, so the front one is the oldest.
    if (recent.size() >= 64)
        recent.erase(recent.begin());
    recent.emplace_back(message_id, now_ms);
    return true;
}

// False means receiving failed and makes run() reopen the socket. A quiet wait, an ignored probe
// and a failed send all return true and keep it.
bool discover::answer_probe(udp_socket &sock, const std::string &endpoint)
{
    if (!sock.wait_readable(1))
        return true;
    char buf[max_datagram];
    // Passed in as the room in buf, and read afterwards as the length received.
    int len = sizeof buf;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!sock.recv_from(buf, len, addr, port))
        return false;
    std::string id = discover_message_id(buf, (size_t)len);
    // A repeat is the same probe from the same socket; clients that run again (onvif-util) may
    // reuse their MessageID from a new port, and those are new searches.
    std::string repeat_key = id + " " + std::to_string(addr) + ":" + std::to_string(port);
    // The empty id is tested first, so junk datagrams never reach the limiter or take a place in
    // its list.
    if (id.empty() || port == 0 || !limiter.allow(addr, repeat_key, monotonic_ms()))
        return true;
    // Built once for all copies, so they carry the same MessageID and a prober can tell them for
    // one answer.
    std::string match = discover_probe_match(id, endpoint, get_eth0_ip());
    // three copies, as UDP may lose one; the limiter bounds what a forged sender can draw
    for (int i = 0; i < discover_answer_copies; ++i)
        if (!sock.send_to(match.data(), (int)match.size(), addr, port))
            send_log.print("discover: answer to %u.%u.%u.%u:%u not sent\n", addr >> 24, (addr >> 16) & 255,
                           (addr >> 8) & 255, addr & 255, port);
    return true;
}

void discover::run()
{
    // Read once per thread start; a MAC changed later shows only after a restart of the worker.
    const std::string endpoint = discover_endpoint_id(config_snapshot(net_cfg.mac));
    // The wait comes before every attempt, so a port that cannot be opened is not retried in a
    // tight loop.
    while (worker.wait_for(1000)) {
        udp_socket sock;
        if (!sock.open(nullptr, 3702, true))
            continue;
        if (adv_cfg.udp_sock_buf_size)
            sock.set_buffer_size((int)adv_cfg.udp_sock_buf_size);
        // Membership belongs to the socket, so each newly opened one has to join again.
        sock.join_multicast("239.255.255.250", 3702, (int)adv_cfg.udp_ttl);
        while (worker.running() && answer_probe(sock, endpoint)) {
        }
        sock.close();
    }
}

void discover::start()
{
    worker.start("discover", [this] { run(); });
}

void discover::stop()
{
    worker.stop();
}

namespace {
// Built on first use and shared by start_discover and stop_discover, so both act on the same
// worker.
discover &instance()
{
    static discover d;
    return d;
}
} // namespace

void start_discover()
{
    instance().start();
}

void stop_discover()
{
    instance().stop();
}
