// rtsp_manager.cpp - the RTSP server object, its UDP sockets, the registry of playing clients and
// the delivery of the muxers' RTP and RTCP packets.
#include "rtsp_manager.h"

#include <fcntl.h>
#include <poll.h>

#include <cstdio>

#include "accept_service.h"
#include "config.h"
#include "rtsp_user.h"
#include "weblog.h"

bool rtsp_session_map::insert(uint32_t id, const std::shared_ptr<rtsp_user> &user)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.emplace(id, user).second;
}

bool rtsp_session_map::erase(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.erase(id) != 0;
}

bool rtsp_session_map::find(uint32_t id, std::shared_ptr<rtsp_user> *user) const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = items.find(id);
    if (it == items.end())
        return false;
    *user = it->second;
    return true;
}

size_t rtsp_session_map::size() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.size();
}

std::vector<uint32_t> rtsp_session_map::clear()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    std::vector<uint32_t> ids;
    for (auto &kv : items)
        ids.push_back(kv.first);
    items.clear();
    return ids;
}

rtsp_manager::rtsp_manager(tcp_service *service)
    : tcp(service ? service : create_accept_service()), owns_tcp(service == nullptr)
{
}

rtsp_manager::~rtsp_manager()
{
    stop();
    if (owns_tcp)
        delete tcp;
}

int rtsp_manager::bind_udp(int first, int last)
{
    for (int base = first; base + 3 <= last; base += 4) {
        int bound = 0;
        for (int i = 0; i < 4; i++)
            bound += udp[i].open(nullptr, base + i, false);
        if (bound == 4)
            return base;
        for (udp_socket &s : udp)
            s.close();
    }
    return -1;
}

int rtsp_manager::start(int port1, int port2, int udp_first, int udp_last)
{
    // Without its UDP ports the server would answer SETUP with ports nothing is sent from.
    int base = bind_udp(udp_first, udp_last);
    if (base < 0) {
        printf("rtsp_udp_bind_port: no free ports from %d to %d\n", udp_first, udp_last);
        return -1;
    }
    udp_base_port = base;
    for (udp_socket &s : udp) {
        s.set_buffer_size((int)adv_cfg.udp_sock_buf_size);
        // Sends run on the muxers' threads: a full socket buffer drops a packet, never stalls them.
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    }
    tcp->set_handle(this);
    bool listening = tcp->start(port1, port2, false);
    if (!listening && port2) {
        // A port another program holds costs that port only: serve on the one that is free.
        tcp->stop();
        for (int port : {port1, port2}) {
            int other = port == port1 ? port2 : port1;
            if (tcp->start(port, 0, false)) {
                weblog_write("rtsp: port %d is in use, listening on %d only\n", other, port);
                listening = true;
                break;
            }
            tcp->stop();
        }
    }
    if (!listening) {
        tcp->stop();
        for (udp_socket &s : udp)
            s.close();
        return -1;
    }
    if (rtcp_reader.start("rtsp rtcp", [this] { rtcp_loop(); }) != 0)
        printf("rtsp: no RTCP reader, UDP sessions live on their requests alone\n");
    printf("rtsp_udp_bind_port:%d\n", base);
    return 0;
}

void rtsp_manager::rtcp_loop()
{
    uint8_t buf[2048];
    while (rtcp_reader.running()) {
        pollfd p[4];
        for (int i = 0; i < 4; i++)
            p[i] = {udp[i].fd, POLLIN, 0};
        if (poll(p, 4, 200) <= 0)
            continue;
        std::map<int, rtsp_client> clients;
        bool have_clients = false;
        for (int i = 0; i < 4; i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            // a bounded batch per socket, so one flooded port does not starve the others
            for (int k = 0; k < 64; k++) {
                int len = sizeof buf;
                uint32_t addr;
                uint16_t port;
                if (!udp[i].recv_from(buf, len, addr, port))
                    break;
                if (!rtsp_is_rtcp(buf, len))
                    continue;   // a client's NAT opener to the RTP port carries nothing
                if (!have_clients) {
                    rtsp_client_snapshot(0, clients);
                    have_clients = true;
                }
                for (const auto &kv : clients) {
                    const rtsp_client &c = kv.second;
                    if (!c.udp || c.peer_ipv4 != addr)
                        continue;
                    if (port == c.video_rtcp || port == c.audio_rtcp || port == c.video_rtp ||
                        port == c.audio_rtp) {
                        rtcp_count++;
                        tcp->set_deadline((uint32_t)c.conn_id, rtsp_session_timeout());
                        break;
                    }
                }
            }
        }
    }
}

void rtsp_manager::stop()
{
    rtcp_reader.stop();
    tcp->stop();
    // The dispatcher has ended, so no close events come for the connections it held.
    for (uint32_t id : sessions.clear())
        rtsp_client_remove_all((int)id);
}

void rtsp_manager::close_all()
{
    tcp->close_all();
}

int rtsp_manager::listen_port(int which) const
{
    const accept_service *a = dynamic_cast<const accept_service *>(tcp);
    return a ? a->bound_port(which) : 0;
}

void rtsp_manager::on_accept(uint32_t conn_id, int local_port)
{
    printf("on_rtsp_accept %d, port:%d\n", (int)conn_id, local_port);
    std::shared_ptr<rtsp_user> user = std::make_shared<rtsp_user>(tcp, conn_id, udp_base_port);
    user->set_peer(tcp->peer_address(conn_id));
    sessions.insert(conn_id, user);
    tcp->set_idle(conn_id, true);   // until its first request
}

void rtsp_manager::on_close(uint32_t conn_id)
{
    printf("on_rtsp_close %d\n", (int)conn_id);
    sessions.erase(conn_id);
    rtsp_client_remove_all((int)conn_id);
}

void rtsp_manager::on_recv(uint32_t conn_id, vexa::shared_buffer data)
{
    std::shared_ptr<rtsp_user> user;
    if (sessions.find(conn_id, &user))
        user->on_recv(data);
}

void rtsp_manager::push_rtp(int stream, int is_video, int is_rtcp, const uint8_t *packet, int length)
{
    if (!packet || length <= 0 || length > 0xffff)
        return;
    std::map<int, rtsp_client> clients;
    rtsp_client_snapshot(stream, clients);
    if (clients.empty())
        return;
    std::map<channel_pair, std::set<uint32_t>> interleaved;
    for (const auto &kv : clients) {
        const rtsp_client &c = kv.second;
        int rtp = is_video ? c.video_rtp : c.audio_rtp;
        int rtcp = is_video ? c.video_rtcp : c.audio_rtcp;
        // A client that did not set up this track gets none of its packets.
        if (rtp < 0)
            continue;
        if (c.udp) {
            int port = is_rtcp ? rtcp : rtp;
            if (port <= 0 || port > 0xffff)
                continue;
            udp[(is_video ? 0 : 2) + (is_rtcp ? 1 : 0)].send_to(packet, length, c.peer_ipv4,
                                                                 (uint16_t)port);
        } else if (!is_rtcp) {
            interleaved[channel_pair(c.video_rtp < 0 ? -1 : c.video_rtp & 0xff,
                                     c.audio_rtp < 0 ? -1 : c.audio_rtp & 0xff)]
                .insert((uint32_t)c.conn_id);
        }
    }
    if (interleaved.empty())
        return;
    // A video frame's packets come in one burst; holding them until its last one (marker bit)
    // wakes each connection's thread once per frame instead of once per packet. MPEG-TS over RTP
    // carries no frame ends and goes out at once.
    bool hold = is_video && length >= 2 && !(packet[1] & 0x80) && (packet[1] & 0x7f) != 33;
    std::lock_guard<std::mutex> g(batch_lock);
    bool full = false;
    for (const auto &kv : interleaved) {
        std::string &b = batches[kv.first];
        char head[4] = {0x24, (char)(is_video ? kv.first.first : kv.first.second),
                        (char)(length >> 8), (char)length};
        b.append(head, 4);
        b.append((const char *)packet, (size_t)length);
        full = full || b.size() >= batch_limit;
    }
    if (hold && !full)
        return;
    for (auto it = batches.begin(); it != batches.end();) {
        auto clients_of = interleaved.find(it->first);
        if (clients_of != interleaved.end()) {
            // Queued under the lock, so the video and the audio thread never reorder them.
            tcp->send_to_set(clients_of->second, it->second.data(), (uint32_t)it->second.size());
            it = batches.erase(it);
        } else if ((is_video ? it->first.first : it->first.second) >= 0) {
            it = batches.erase(it);   // nobody with these channels plays any more
        } else {
            ++it;
        }
    }
}

// ---- the one instance ----------------------------------------------------------------------

static std::shared_ptr<rtsp_manager> instance;   // atomic_load / atomic_store only

rtsp_manager *rtsp_manager_instance()
{
    return std::atomic_load(&instance).get();
}

int rtsp_check_ports(int http_port_value, int rtsp_port_value)
{
    auto valid = [](int p) { return p > 0 && p <= 0xffff; };
    if (!valid(http_port_value) || !valid(rtsp_port_value))
        return -1;
    if (http_port_value == 554 || http_port_value == rtsp_port_value || rtsp_port_value == 80)
        return -1;
    return 0;
}

int start_rtsp_manager_on(int port1, int port2)
{
    if (std::atomic_load(&instance))
        return 0;
    std::shared_ptr<rtsp_manager> m = std::make_shared<rtsp_manager>();
    std::atomic_store(&instance, m);
    return m->start(port1, port2);
}

void rtsp_listen_ports(int http_port_value, int rtsp_port_value, int *port1, int *port2)
{
    // The web server starts first: a port it holds would make listening fail at every start.
    // Such a port is left out, so one bad setting costs that port and not the device.
    *port1 = 554;
    *port2 = rtsp_port_value == 554 ? 0 : rtsp_port_value;
    if (http_port_value == 554) {
        weblog_write("rtsp: port 554 is the web server's http_port, not listening on it\n");
        *port1 = 0;
    }
    if (*port2 && (*port2 < 0 || *port2 > 0xffff || *port2 == 80 || *port2 == http_port_value)) {
        weblog_write("rtsp: rtsp_port %d is taken by the web server or invalid, not listening on it\n",
                     rtsp_port_value);
        *port2 = 0;
    }
    if (!*port1) {
        *port1 = *port2;
        *port2 = 0;
    }
}

int start_rtsp_manager()
{
    if (std::atomic_load(&instance))
        return 0;
    int port1, port2;
    rtsp_listen_ports(http_port, (int)adv_cfg.rtsp_port, &port1, &port2);
    // A reboot would not free a port that another program holds; it would only repeat at every
    // start. The device stays up, reachable through its web server, and the log says why.
    if (!port1 || start_rtsp_manager_on(port1, port2) < 0)
        weblog_write("start_rtsp_manager failed\n");
    return 0;
}

void stop_rtsp_manager()
{
    std::shared_ptr<rtsp_manager> m = std::atomic_exchange(&instance, std::shared_ptr<rtsp_manager>());
    if (m)
        m->stop();
}

void rtsp_close_all()
{
    if (rtsp_manager *m = rtsp_manager_instance())
        m->close_all();
}

size_t rtsp_session_count()
{
    rtsp_manager *m = rtsp_manager_instance();
    return m ? m->session_count() : 0;
}

int rtsp_is_rtcp(const void *packet, int length)
{
    if (!packet || length < 2)
        return 0;
    uint8_t pt = ((const uint8_t *)packet)[1];
    return (pt >= 192 && pt <= 195) || (pt >= 200 && pt <= 210);
}

void rtsp_push_rtp(int stream, int is_video, const void *packet, int length)
{
    std::shared_ptr<rtsp_manager> m = std::atomic_load(&instance);
    if (m)
        m->push_rtp(stream, is_video, rtsp_is_rtcp(packet, length), (const uint8_t *)packet, length);
}

void rtsp_route_entries(route_targets &t)
{
    t.rtsp_rtp = rtsp_push_rtp;
    t.rtsp_sdp = push_sdp;
}

// ---- registry of playing clients -----------------------------------------------------------

namespace {
struct registry_slot {
    std::recursive_mutex lock;
    std::map<int, rtsp_client> clients;   // protected by lock
};
}

static registry_slot &rtsp_client_registry(int stream)
{
    static registry_slot slots[rtsp_stream_count];
    return slots[rtsp_clamp_stream(stream)];
}

void rtsp_client_add(int stream, const rtsp_client &client)
{
    registry_slot &s = rtsp_client_registry(stream);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.clients.emplace(client.conn_id, client);
}

void rtsp_client_remove(int stream, int conn_id)
{
    registry_slot &s = rtsp_client_registry(stream);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.clients.erase(conn_id);
}

void rtsp_client_remove_all(int conn_id)
{
    for (int i = 0; i < rtsp_stream_count; i++)
        rtsp_client_remove(i, conn_id);
}

void rtsp_client_snapshot(int stream, std::map<int, rtsp_client> &out)
{
    registry_slot &s = rtsp_client_registry(stream);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    out = s.clients;
}
