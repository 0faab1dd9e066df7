// broadcast.cpp - LAN discovery responder: parses the fixed-size datagrams, answers searches,
// applies set requests that name this unit with workable values (save, then reboot).
#include "broadcast.h"

#include "config.h"
#include "shell.h"
#include "sockets.h"
#include "log_limiter.h"
#include "timeutil.h"
#include "wdg.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

uint32_t ip_to_u32(const char *text)
{
    int a = 0, b = 0, c = 0, d = 0;
    if (text)
        sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    return ((uint32_t)a << 24) + ((uint32_t)b << 16) + ((uint32_t)c << 8) + (uint32_t)d;
}

std::string u32_to_ip(uint32_t v)
{
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.%d", (int)(v >> 24 & 255), (int)(v >> 16 & 255), (int)(v >> 8 & 255),
             (int)(v & 255));
    return text;
}

static uint32_t get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

bool broadcast_address_workable(uint32_t ip, uint32_t mask, uint32_t gw)
{
    uint32_t host = ~mask;
    if ((host & (host + 1)) != 0)    // ones then zeros only
        return false;
    if (mask == 0 || host < 3)       // /1 .. /30
        return false;
    uint8_t first = (uint8_t)(ip >> 24);
    if (first == 0 || first == 127 || first >= 224)
        return false;
    uint32_t net = ip & mask;
    if (ip == net || ip == (net | host))
        return false;
    if (gw == 0)
        return true;
    return (gw & mask) == net && gw != net && gw != (net | host) && gw != ip;
}

bool broadcast_sender_ok(uint32_t addr, uint16_t port)
{
    uint8_t first = (uint8_t)(addr >> 24);
    return port != 0 && addr != 0 && first != 127 && first < 224;
}

int broadcast_parse(const uint8_t *data, size_t len, const broadcast_unit &unit, uint8_t *reply,
                    broadcast_new_address &out)
{
    if (!data || len != broadcast_msg_size)
        return broadcast_ignore;
    uint32_t type = get_u32(data);
    if (type == broadcast_search) {
        memset(reply, 0, broadcast_msg_size);
        put_u32(reply, broadcast_reply);
        put_u32(reply + 4, unit.device_number);
        put_u32(reply + 8, 1100);
        put_u32(reply + 12, unit.ip);
        put_u32(reply + 16, unit.mask);
        put_u32(reply + 20, unit.gw);
        put_u32(reply + 36, unit.http_port);
        memcpy(reply + 44, unit.mac, 6);
        return broadcast_answer;
    }
    if (type != broadcast_set)
        return broadcast_ignore;
    if (get_u32(data + 4) != unit.device_number || get_u32(data + 12) != unit.ip ||
        get_u32(data + 16) != unit.mask || memcmp(data + 44, unit.mac, 6) != 0)
        return broadcast_ignore;
    broadcast_new_address n;
    n.ip = get_u32(data + 24);
    n.mask = get_u32(data + 28);
    n.gw = get_u32(data + 32);
    if (n.ip == unit.ip && n.mask == unit.mask && n.gw == unit.gw)
        return broadcast_ignore;
    if (!broadcast_address_workable(n.ip, n.mask, n.gw)) {
        printf("broadcast: refused new ip:%s mask:%s gw:%s\n", u32_to_ip(n.ip).c_str(), u32_to_ip(n.mask).c_str(),
               u32_to_ip(n.gw).c_str());
        return broadcast_ignore;
    }
    out = n;
    return broadcast_readdress;
}

broadcast_unit broadcast_unit_from_settings()
{
    broadcast_unit u;
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    u.device_number = (uint32_t)device_number;
    u.ip = ip_to_u32(net_cfg.ip.c_str());
    u.mask = ip_to_u32(net_cfg.mask.c_str());
    u.gw = ip_to_u32(net_cfg.gw.c_str());
    u.http_port = (uint32_t)http_port;
    unsigned char m[6] = {0};
    if (sscanf(net_cfg.mac.c_str(), "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        memcpy(u.mac, m, 6);
    return u;
}

std::vector<broadcast_net> broadcast_local_nets()
{
    std::vector<broadcast_net> nets;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return nets;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        broadcast_net n;
        n.ip = ntohl(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        n.mask = ntohl(((sockaddr_in *)i->ifa_netmask)->sin_addr.s_addr);
        nets.push_back(n);
    }
    freeifaddrs(list);
    return nets;
}

bool broadcast_sender_local(uint32_t sender, const broadcast_unit &unit, const std::vector<broadcast_net> &nets)
{
    auto inside = [sender](uint32_t ip, uint32_t mask) {
        return mask != 0 && ip != 0 && (sender & mask) == (ip & mask) && sender != ip;
    };
    if (inside(unit.ip, unit.mask))
        return true;
    for (const broadcast_net &n : nets)
        if (inside(n.ip, n.mask))
            return true;
    return false;
}

int broadcast::start(int port)
{
    return worker.start("broadcast", [this, port] { run(port); });
}

void broadcast::stop()
{
    worker.stop();
}

void broadcast::run(int port)
{
    log_limiter refused_log;
    while (worker.running()) {
        if (!worker.wait_for(1000))
            break;
        udp_socket sock;
        if (!sock.open(nullptr, port, true))
            continue;
        sock.set_broadcast();
        sockaddr_in local;
        socklen_t local_len = sizeof local;
        if (getsockname(sock.fd, (sockaddr *)&local, &local_len) == 0)
            port_bound.store(ntohs(local.sin_port));
        while (worker.running()) {
            // a short wait so a stop is seen; a receive error ends the inner loop
            if (!sock.wait_readable(1))
                continue;
            uint8_t buf[4096];
            int len = sizeof buf;
            uint32_t addr;
            uint16_t from_port;
            if (!sock.recv_from(buf, len, addr, from_port))
                break;
            if (!broadcast_sender_ok(addr, from_port))
                continue;
            uint8_t reply[broadcast_msg_size];
            broadcast_new_address n;
            broadcast_unit unit = broadcast_unit_from_settings();
            int action = broadcast_parse(buf, (size_t)len, unit, reply, n);
            if (action == broadcast_answer && answers.allow(addr, monotonic_ms())) {
                sock.send_to(reply, sizeof reply, addr, from_port);
                sock.send_to(reply, sizeof reply, 0xFFFFFFFFu, from_port);
            } else if (action == broadcast_readdress) {
                if (broadcast_sender_local(addr, unit, broadcast_local_nets()))
                    set_address(n);
                else
                    refused_log.print("broadcast: set request from %s outside the unit's subnets ignored\n",
                                      u32_to_ip(addr).c_str());
            }
        }
        sock.close();
    }
}

void broadcast::set_address(const broadcast_new_address &n)
{
    std::string ip = u32_to_ip(n.ip), mask = u32_to_ip(n.mask), gw = u32_to_ip(n.gw);
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        if (ip == net_cfg.ip && mask == net_cfg.mask && gw == net_cfg.gw)
            return;
        printf("new ip:%s mask:%s gw:%s\n", ip.c_str(), mask.c_str(), gw.c_str());
        config_set_text(net_cfg.ip, ip);
        config_set_text(net_cfg.mask, mask);
        config_set_text(net_cfg.gw, gw);
        save_config();
    }
    reboot_now();
}

void start_broadcast()
{
    static broadcast instance;
    instance.start();
}
