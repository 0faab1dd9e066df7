// soft_soc_ctl.cpp - the soft SoC's own threads: the control channel (a unix socket under /tmp that
// mg_socctl talks to, one command line per connection) and the HDMI event thread.
#include "soft_soc.h"
#include "soft_soc_impl.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace soc {

namespace {

const size_t max_command = 4096;
const size_t max_events_queued = 16;

// One line within a second; a client that sends nothing is dropped.
bool read_line(int fd, std::string *line)
{
    // The deadline covers the whole command, so a client sending one byte at a time still gets one
    // second in total. The size is checked only before a receive, so the text can pass max_command
    // by up to 511 bytes before the loop ends.
    char buf[512];
    int64_t deadline = soft_now_us() + 1000000;
    while (line->size() < max_command) {
        int64_t left = (deadline - soft_now_us()) / 1000;
        if (left <= 0)
            return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A peer that closes without a line feed still gets its command run, as long as some bytes
        // arrived.
        if (n <= 0)
            return !line->empty();
        line->append(buf, (size_t)n);
        size_t nl = line->find('\n');
        if (nl != std::string::npos) {
            // Bytes after the first line feed are dropped: "status\nfoo" yields "status".
            line->resize(nl);
            return true;
        }
    }
    return false;
}

void send_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, 1000) <= 0)
            return;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process. A short send advances off and the loop sends the rest.
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

} // namespace

void soft_state::ctl_start()
{
    std::lock_guard<std::mutex> g(lock);
    if (ctl_run || ctl_path.empty())
        return;
    struct sockaddr_un addr;
    // A path that fills sun_path is refused, which keeps room for the terminating zero that memset
    // supplies.
    if (ctl_path.size() >= sizeof addr.sun_path)
        return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, ctl_path.c_str(), ctl_path.size());
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(ctl_path.c_str());
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    chmod(ctl_path.c_str(), 0600);
    ctl_fd = fd;
    ctl_run = true;
    ctl_thread = std::thread([this] {
        while (ctl_run) {
            struct pollfd pfd = {ctl_fd, POLLIN, 0};
            // The 200 ms limit lets the thread notice a cleared ctl_run without a connection to
            // wake it.
            if (poll(&pfd, 1, 200) <= 0)
                continue;
            int c = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string line;
            if (read_line(c, &line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Commands run on this thread, one connection at a time, so a slow one delays the
                // next client.
                send_all(c, owner->control(line) + "\n");
            }
            close(c);
        }
    });
}

void soft_state::ctl_stop()
{
    if (!ctl_run)
        return;
    ctl_run = false;
    // Join comes before close because the thread still polls ctl_fd until it leaves its loop.
    if (ctl_thread.joinable())
        ctl_thread.join();
    close(ctl_fd);
    ctl_fd = -1;
    unlink(ctl_path.c_str());
}

void soft_state::hdmi_thread_start()
{
    std::lock_guard<std::mutex> g(lock);
    if (hdmi_run)
        return;
    hdmi_run = true;
    hdmi_thread = std::thread([this] {
        std::unique_lock<std::mutex> g(lock);
        while (hdmi_run) {
            hdmi_cv.wait_for(g, std::chrono::milliseconds(200), [this] { return !hdmi_run || !hdmi_events.empty(); });
            while (hdmi_run && !hdmi_events.empty()) {
                uint32_t event = hdmi_events.front();
                hdmi_events.pop_front();
                // The copy is taken under the lock, so a callback change during the call doesn't
                // affect this event. With no handler set, the event is discarded.
                hdmi_callback cb = hdmi_cb;
                if (!cb.handler)
                    continue;
                // The handler calls back into the kit: run it without the table lock.
                g.unlock();
                cb.handler(event, cb.priv);
                g.lock();
            }
        }
    });
}

void soft_state::hdmi_thread_stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!hdmi_run)
            return;
        hdmi_run = false;
        hdmi_cv.notify_all();
    }
    // The lock is released before joining, since the thread must retake it to see hdmi_run cleared
    // and exit.
    if (hdmi_thread.joinable())
        hdmi_thread.join();
}

void soft_state::hdmi_post(uint32_t event)
{
    std::lock_guard<std::mutex> g(lock);
    // With 16 events waiting, a new one is dropped and the older ones keep their order.
    if (hdmi_events.size() < max_events_queued)
        hdmi_events.push_back(event);
    hdmi_cv.notify_all();
}

} // namespace soc
