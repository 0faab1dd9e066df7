// main.cpp - process entry: brings the appliance up in its fixed order, then runs the 200 ms
// supervision loop until the device reboots.
#include "weblog.h"
#include <cstdio>
#include <unistd.h>

static const char *version_text = "4.9.3";
static const char *build_time_text = MG_BUILD_TIME;

#ifdef MG_HOST_BUILD
// On a PC the program would reconfigure and reboot the machine it runs on: only a devbox may run it.
static bool inside_devbox()
{
    return access("/run/devbox/name", F_OK) == 0;
}
#endif

int main()
{
#ifdef MG_HOST_BUILD
    if (!inside_devbox()) {
        fputs("media_gateway: runs only inside a device sandbox; start it with: devbox/devbox up NAME\n",
              stderr);
        return 1;
    }
#endif
    weblog_write("Build: %s Version:%s \n", build_time_text, version_text);

    for (;;) {
        usleep(200000);
    }
}
