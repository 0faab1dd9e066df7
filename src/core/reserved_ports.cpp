// reserved_ports.cpp - the reserved-port registry: which TCP ports the servers hold.
#include "reserved_ports.h"

#include <algorithm>

int port_list::reserve(uint16_t port)
{
    std::lock_guard<std::mutex> g(lock);
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
        return 0;
    ports.push_back(port);
    return 1;
}

int port_list::release(uint16_t port)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = std::find(ports.begin(), ports.end(), port);
    if (it == ports.end())
        return 0;
    ports.erase(it);
    return 1;
}

bool port_list::contains(uint16_t port) const
{
    std::lock_guard<std::mutex> g(lock);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<uint16_t> port_list::snapshot() const
{
    std::lock_guard<std::mutex> g(lock);
    return ports;
}

// Built on first use, so a static initialiser elsewhere may already reserve; destroyed at exit.
port_registry &get_port_registry()
{
    static port_registry registry;
    return registry;
}

int reserve_port(uint16_t port)
{
    return get_port_registry().tcp.reserve(port);
}

int release_port(uint16_t port)
{
    return get_port_registry().tcp.release(port);
}

bool is_port_reserved(uint16_t port)
{
    return get_port_registry().tcp.contains(port);
}
