// soft_soc.cpp - the soft SoC: the watchdog beats to the devbox supervisor, which restarts the
// program when the beats stop for the timeout, as the hardware would reset the device.
#include "soft_soc.h"
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace soc {

// Read by the devbox supervisor: the file holds the timeout in ms, its mtime is the last beat.
static const char *watchdog_beat_path = "/run/devbox/watchdog";

soft_soc &soft_soc_instance()
{
    static soft_soc instance;
    return instance;
}

uint32_t soft_soc::wdg_init()
{
    std::lock_guard<std::mutex> g(wdg_lock);
    wdg_ready = true;
    return 0;
}

uint32_t soft_soc::wdg_set_timeout(uint32_t wdg, uint32_t ms)
{
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0 || ms == 0)
        return err_invalid_param;
    wdg_timeout_ms = ms;
    return wdg_on ? wdg_beat() : 0;
}

uint32_t soft_soc::wdg_enable(uint32_t wdg)
{
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0 || wdg_timeout_ms == 0)
        return err_invalid_param;
    wdg_on = true;
    return wdg_beat();
}

uint32_t soft_soc::wdg_clear(uint32_t wdg)
{
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0)
        return err_invalid_param;
    return wdg_on ? wdg_beat() : 0;
}

uint32_t soft_soc::wdg_disable(uint32_t wdg)
{
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0)
        return err_invalid_param;
    wdg_on = false;
    unlink(watchdog_beat_path);
    return 0;
}

// Rewriting the file moves its mtime; the supervisor compares that with the timeout inside.
uint32_t soft_soc::wdg_beat()
{
    int fd = open(watchdog_beat_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return err_io;
    std::string text = std::to_string(wdg_timeout_ms) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == (ssize_t)text.size() ? 0 : err_io;
}

} // namespace soc
