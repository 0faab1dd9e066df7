// http_viewers.cpp - the HTTP viewer bench's server process: the program's web server with its
// HTTP-TS page, fed with the MPEG-TS datagrams an outside muxer sends to a local UDP port.
// Usage: http_bench HTTP_PORT UDP_PORT; prints "ready" once it listens, runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "web_manager.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s HTTP_PORT UDP_PORT\n", argv[0]);
        return 2;
    }
    net_cfg.ipv6.mode = 0;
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
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            web.push_ts(0, buf, (int)n);
    }
}
