// srt_clients.cpp - the SRT client bench's two processes (bench/srt_clients.py):
//   srt_bench serve SRT_PORT UDP_PORT   the program's SRT listener output, fed with the MPEG-TS
//                                       datagrams sent to a local UDP port; "ready" once it
//                                       listens, runs until killed
//   srt_bench clients PORT[,PORT...] N  N SRT clients of 127.0.0.1, spread over the ports in
//                                       turn, reading everything; prints "playing P bytes B" on
//                                       stdout every second
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "srt_output.h"
#include "timeutil.h"

namespace {

// Holds both ends of the SRT load test, chosen by the first argument. In serve mode one thread
// reads datagrams from a loopback UDP socket and hands them to the listener output, which is built
// directly from a hub_row, with this function as its condition, instead of through the hub. In
// clients mode one thread connects the sockets one after another, then drains them through a
// single epoll set and prints running totals. After a successful start neither mode returns.
bool always_on(const output_targets &) { return true; }

int serve(int srt_port, int udp_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)udp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        perror("bind");
        return 1;
    }
    default_config();
    static const hub_row row = {"srt_listen", always_on, nullptr, 1000, srt_listen_output_create, nullptr};
    srt_listen_output out(row);
    muxer_param p;
    p.enable = 1;
    p.id = 0;
    output_config o;
    o.targets.srt_port = srt_port;
    out.start(p, o);
    // The "ready" line waits for a nonzero port, so a script that waits for it can start its
    // clients at once.
    while (out.port() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fprintf(stderr, "ready\n");
    uint8_t buf[2048];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            out.ts(0, buf, (int)n);
    }
}

int clients(const char *port_list, int n)
{
    std::vector<int> ports;
    // Steps over one entry at a time: strcspn gives the length up to the comma or the end, and the
    // comma is skipped only if there is one, so p stops on the terminating zero. For "9000,9001"
    // the steps are 5 and 4.
    for (const char *p = port_list; *p; p += strcspn(p, ",") + (p[strcspn(p, ",")] ? 1 : 0))
        ports.push_back(atoi(p));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int eid = srt_epoll_create();
    std::vector<SRTSOCKET> socks;
    std::vector<long long> got;
    for (int i = 0; i < n; i++) {
        // The port follows i, not the number of connected sockets, so a failed client does not
        // shift the others: with two ports clients 0, 1, 2 go to the first, second and first.
        a.sin_port = htons((uint16_t)ports[i % ports.size()]);
        SRTSOCKET s = srt_create_socket();
        int live = SRTT_LIVE;
        srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
        if (srt_connect(s, (sockaddr *)&a, sizeof a) == SRT_ERROR) {
            fprintf(stderr, "client %d: %s\n", i, srt_getlasterror_str());
            srt_close(s);
            continue;
        }
        // Set after the connect, which is thus still a blocking call; from here on srt_recvmsg
        // returns an error instead of waiting, which ends the drain loop below.
        bool no = false;
        srt_setsockopt(s, 0, SRTO_RCVSYN, &no, sizeof no);
        const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
        srt_epoll_add_usock(eid, s, &events);
        // socks and got are parallel: got[i] counts the bytes of socks[i], so both grow together
        // and only for connected clients.
        socks.push_back(s);
        got.push_back(0);
    }
    int64_t next = monotonic_ms() + 1000;
    // The extra slot keeps the array non-empty when no client could connect.
    std::vector<SRTSOCKET> ready(socks.size() + 1);
    char buf[1500];
    for (;;) {
        // Goes in as the capacity of ready and comes back as the number of sockets filled in, so
        // it is set anew before each wait.
        int rn = (int)ready.size();
        if (srt_epoll_wait(eid, ready.data(), &rn, nullptr, nullptr, 100, nullptr, nullptr, nullptr, nullptr) > 0) {
            for (int k = 0; k < rn; k++) {
                for (size_t i = 0; i < socks.size(); i++) {
                    if (socks[i] != ready[k])
                        continue;
                    int r;
                    while ((r = srt_recvmsg(socks[i], buf, sizeof buf)) > 0)
                        got[i] += r;
                }
            }
        }
        if (monotonic_ms() >= next) {
            // Advances by a fixed step, not from the current time, so the reports do not drift
            // when one is late.
            next += 1000;
            long long total = 0;
            int playing = 0;
            for (long long g : got) {
                total += g;
                // Counts clients that have received something since the start; one that stalls
                // later still counts, and shows only in a slower growth of the byte total.
                playing += g > 0;
            }
            printf("playing %d bytes %lld\n", playing, total);
            // Output to a pipe is block buffered, so without the flush the reader would not see a
            // line every second.
            fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "serve") != 0 && strcmp(argv[1], "clients") != 0)) {
        fprintf(stderr, "usage: %s serve SRT_PORT UDP_PORT | clients PORT[,PORT...] N\n", argv[0]);
        return 2;
    }
    srt_muxer_init(true);
    if (strcmp(argv[1], "serve") == 0)
        return serve(atoi(argv[2]), atoi(argv[3]));
    return clients(argv[2], atoi(argv[3]));
}
