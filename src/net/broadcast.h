// broadcast.h - the LAN discovery and address-setting responder (UDP 34462, 184-byte datagrams):
// a search is answered with the unit's description, a set request naming this unit exactly
// stores a new eth0 address, saves and reboots. The peer tool sends no secret, so anyone on the
// LAN can readdress the unit; addresses that cannot work are refused.
#pragma once

#include "sender_rate.h"
#include "worker.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static const int broadcast_port = 34462;
static const size_t broadcast_msg_size = 184;

enum broadcast_type : uint32_t { broadcast_search = 100, broadcast_reply = 101, broadcast_set = 102 };

// What the unit says about itself and what a set request must name.
struct broadcast_unit {
    uint32_t device_number = 0;
    uint32_t ip = 0, mask = 0, gw = 0;    // (a << 24) | (b << 16) | (c << 8) | d
    uint32_t http_port = 0;
    uint8_t mac[6] = {0};
};

struct broadcast_new_address {
    uint32_t ip = 0, mask = 0, gw = 0;
};

enum broadcast_action { broadcast_ignore = 0, broadcast_answer = 1, broadcast_readdress = 2 };

// One datagram: broadcast_answer with the 184-byte reply built, broadcast_readdress with the new
// values of a set request that names this unit and whose values can work, else broadcast_ignore.
int broadcast_parse(const uint8_t *data, size_t len, const broadcast_unit &unit, uint8_t *reply,
                    broadcast_new_address &out);
// An address, netmask and gateway a unit can live with: a contiguous mask of /1 to /30, an
// address that is neither the subnet's own nor its broadcast (nor 0, loopback or multicast), and
// a gateway inside the subnet (or 0.0.0.0, which asks for a guessed one).
bool broadcast_address_workable(uint32_t ip, uint32_t mask, uint32_t gw);
// A sender a reply may go to: a unicast host with a port. A forged broadcast, multicast, loopback
// or zero source would make the unit reflect its answers elsewhere.
bool broadcast_sender_ok(uint32_t addr, uint16_t port);
// The unit as the settings describe it.
broadcast_unit broadcast_unit_from_settings();

// An IPv4 network the unit sits on: an address and its netmask (host order).
struct broadcast_net {
    uint32_t ip = 0, mask = 0;
};
// The networks of the unit's interfaces (loopback left out).
std::vector<broadcast_net> broadcast_local_nets();
// A set request is taken only from a sender on one of the unit's own subnets (its settings' or
// an interface's): "anyone on the LAN", not anyone who can route a datagram to it.
bool broadcast_sender_local(uint32_t sender, const broadcast_unit &unit,
                            const std::vector<broadcast_net> &nets);

uint32_t ip_to_u32(const char *text);
std::string u32_to_ip(uint32_t v);

class broadcast {
public:
    // port 0 in tests: any free port (bound_port tells which).
    int start(int port = broadcast_port);
    void stop();
    int bound_port() const { return port_bound.load(); }

private:
    void run(int port);
    void receive_one(class udp_socket &sock);
    void set_address(const broadcast_new_address &n);

    worker_thread worker;
    std::atomic<int> port_bound{0};
    // Answers to searches, rationed so forged searches cannot make the unit flood the segment
    // with its broadcasts.
    sender_rate answers{3, 1, 10, 10};
};

// Started once by main; runs until the process ends.
void start_broadcast();
