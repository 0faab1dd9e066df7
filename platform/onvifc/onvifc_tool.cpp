// onvifc_tool.cpp - drives libonvifc from the command line (tests, and anyone checking a LAN):
//   onvifc_tool find SECONDS [MIN]      search until MIN devices (default 1) are listed, print the list
//   onvifc_tool rtsp URL [USER [PASS]]  print the RTSP address of the device service at URL
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "onvifc.h"

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "find") == 0) {
        int seconds = atoi(argv[2]);
        int want = argc >= 4 ? atoi(argv[3]) : 1;
        if (onvifc_discover_start() != 0)
            return 2;
        static char buf[1 << 20];
        int n = 0;
        time_t until = time(nullptr) + seconds;
        do {
            usleep(200000);
            n = onvifc_discover_get(buf, sizeof buf);
        } while (n < want && time(nullptr) < until);
        puts(buf);
        return n >= want ? 0 : 1;
    }
    if (argc >= 3 && strcmp(argv[1], "rtsp") == 0) {
        char buf[ONVIFC_RTSP_BUFFER];
        int r = onvifc_getrtsp(argv[2], argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "", buf);
        puts(buf);
        return r == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: onvifc_tool find SECONDS [MIN] | rtsp URL [USER [PASS]]\n");
    return 2;
}
