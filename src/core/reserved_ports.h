// reserved_ports.h - process-wide registry of the TCP ports the device's own servers occupy.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// One list of port numbers in insertion order, without duplicates; each call holds the lock once.
class port_list {
public:
    int reserve(uint16_t port);     // 1 when added, 0 when already there
    int release(uint16_t port);     // 1 when removed, 0 when absent
    bool contains(uint16_t port) const;
    std::vector<uint16_t> snapshot() const;

private:
    mutable std::mutex lock;
    std::vector<uint16_t> ports;    // protected by lock
};

// The first list holds the reserved TCP ports; the second has the same operations and stays empty.
struct port_registry {
    port_list tcp;
    port_list other;
};

port_registry &get_port_registry();

int reserve_port(uint16_t port);
int release_port(uint16_t port);
bool is_port_reserved(uint16_t port);
