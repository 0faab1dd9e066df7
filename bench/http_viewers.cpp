// http_viewers.cpp - the HTTP viewer bench's server process: the program's web server with its
// HTTP-TS page, fed with the MPEG-TS datagrams an outside muxer sends to a local UDP port.
// Usage: http_bench HTTP_PORT UDP_PORT; prints "ready" once it listens, runs until killed. Each
// second it prints to stderr "unit_ms MAX P99 N": the time the pushes of one video access unit's
// datagrams took (on the device, the encoder pull thread's share per unit), over the last second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config.h"
#include "timeutil.h"
#include "web_manager.h"

// True when the datagram holds the start of a video PES (a new access unit).
static bool unit_starts(const uint8_t *p, ssize_t n)
{
    for (ssize_t i = 0; i + 188 <= n; i += 188) {
        const uint8_t *t = p + i;
        int pid = ((t[1] & 0x1f) << 8) | t[2];
        if (t[0] != 0x47 || !(t[1] & 0x40) || pid == 0 || pid == 0x1fff)
            continue;
        const uint8_t *pl = t + 4;
        if (t[3] & 0x20)
            pl += 1 + t[4];
        if (pl + 4 <= t + 188 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 && (pl[3] & 0xf0) == 0xe0)
            return true;
    }
    return false;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s HTTP_PORT UDP_PORT\n", argv[0]);
        return 2;
    }
    net_cfg.ipv6.mode = 0;
    input_cfg[0].outputs[0].targets.http_ts_enable = 1;
    input_cfg[0].outputs[0].targets.http_ts_uri = "/0.ts";
    input_cfg[0].outputs[0].targets.http_ts_enable = 1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(argv[2]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        perror("bind");
        return 1;
    }
    web_manager web;
    if (web.start(atoi(argv[1]), 0) != 0) {
        fprintf(stderr, "web server did not start\n");
        return 1;
    }
    fprintf(stderr, "ready\n");
    uint8_t buf[2048];
    std::vector<double> units;
    double unit_us = 0;
    int64_t report_at = monotonic_ms() + 1000;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        if (unit_starts(buf, n)) {
            units.push_back(unit_us / 1000);
            unit_us = 0;
        }
        int64_t t0 = monotonic_us();
        web.push_ts(0, buf, (int)n);
        unit_us += (double)(monotonic_us() - t0);
        if (monotonic_ms() >= report_at && !units.empty()) {
            std::sort(units.begin(), units.end());
            fprintf(stderr, "unit_ms %.2f %.2f %zu\n", units.back(), units[units.size() * 99 / 100],
                    units.size());
            units.clear();
            report_at = monotonic_ms() + 1000;
        }
    }
}
