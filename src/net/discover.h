// discover.h - the WS-Discovery responder: answers ONVIF Probes on 239.255.255.250:3702 with a
// ProbeMatch naming the device service of this unit; checked, and rate-limited per sender and in all.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sender_rate.h"
#include "worker.h"

// "urn:uuid:99e68065-39b6-cd88-b8ea-" and the MAC's 12 hexadecimal digits in lower case.
std::string discover_endpoint_id(const std::string &mac);

// The MessageID of a well-formed WS-Discovery Probe whose types and scopes this unit matches;
// empty for any other datagram (other messages, malformed XML, foreign types, an over-long id).
std::string discover_message_id(const char *data, size_t len);

// The ProbeMatch for a probe's MessageID, with a fresh MessageID of its own.
std::string discover_probe_match(const std::string &relates_to, const std::string &endpoint,
                                 const std::string &ip);

// Copies of each answer, sent in a row: a lost datagram still leaves the prober one.
const int discover_answer_copies = 3;

// Answers allowed: a burst and a steady rate for all senders together and for each sender, and a
// probe repeated with the same MessageID is answered once.
class discover_limiter {
public:
    bool allow(uint32_t addr, const std::string &message_id, int64_t now_ms);

private:
    // Clients probe in bursts (onvif-util probes again before it talks to one address): a
    // sender gets 16 at once, then 4 a second; all together 40, then 20 a second.
    sender_rate rate{16, 4, 40, 20};
    std::vector<std::pair<std::string, int64_t>> recent;   // message ids answered, with their time
};

class discover {
public:
    void start();
    void stop();

private:
    void run();
    // False when receiving failed and the socket is to be renewed.
    bool answer_probe(class udp_socket &sock, const std::string &endpoint);

    worker_thread worker;
    discover_limiter limiter;
};

void start_discover();
void stop_discover();
