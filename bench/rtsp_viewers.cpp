// rtsp_viewers.cpp - the RTSP bench's server process: the program's RTSP server on one port, fed
// with the video RTP (and RTCP) an outside packetiser sends to a local UDP port pair.
// Usage: rtsp_bench RTSP_PORT RTP_PORT SDP_FILE; prints "ready" once it listens, runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config.h"
#include "rtsp_manager.h"

static int bind_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        perror("bind");
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s RTSP_PORT RTP_PORT SDP_FILE\n", argv[0]);
        return 2;
    }
    adv_cfg.udp_sock_buf_size = 20971520;
    input_cfg[0].outputs[0].targets.rtsp_uri = "/0";
    int rtp_port = atoi(argv[2]);
    pollfd p[2] = {{bind_loopback(rtp_port), POLLIN, 0}, {bind_loopback(rtp_port + 1), POLLIN, 0}};
    if (start_rtsp_manager_on(atoi(argv[1]), 0) != 0) {
        fprintf(stderr, "rtsp server did not start\n");
        return 1;
    }
    bool described = false;
    char buf[2048];
    for (;;) {
        if (!described) {
            std::ifstream f(argv[3]);
            std::stringstream s;
            s << f.rdbuf();
            if (s.str().find("m=video") != std::string::npos) {
                push_sdp(0, 1, 0, s.str());
                described = true;
                fprintf(stderr, "ready\n");
            }
        }
        if (poll(p, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n > 0)
                rtsp_push_rtp(0, 1, buf, (int)n);
        }
    }
}
