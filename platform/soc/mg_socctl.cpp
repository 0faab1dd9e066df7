// mg_socctl.cpp - command-line client of the soft SoC's control channel:
//   mg_socctl [--socket PATH] status | snapshot FILE.png | hdmi plug|unplug|dvi | fail CALL CODE
// Prints the answer line; exits 1 when the soft SoC reports an error or cannot be reached.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Joins its arguments into one line, sends it over a Unix stream socket and prints the reply. A
// line feed ends both the request and the reply, so the arguments may not hold one. The exit
// status is 2 for bad arguments, 1 when the connection, the sending or the reply fails or the
// reply starts with "error", and 0 otherwise.
int main(int argc, char **argv)
{
    std::string path = "/tmp/softsoc.ctl";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--socket") == 0) {
        path = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: mg_socctl [--socket PATH] status | snapshot FILE.png | "
                        "hdmi plug|unplug|dvi | fail CALL CODE\n");
        return 2;
    }
    std::string line;
    for (int i = first; i < argc; i++) {
        if (strchr(argv[i], '\n')) {
            fprintf(stderr, "mg_socctl: arguments must not hold line feeds\n");
            return 2;
        }
        line += (i > first ? " " : "") + std::string(argv[i]);
    }
    line += "\n";

    struct sockaddr_un addr;
    // A path of exactly sizeof sun_path bytes is refused too, which leaves room for the final zero
    // that the memset below supplies.
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "mg_socctl: socket path too long\n");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "mg_socctl: cannot reach the soft SoC at %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a fatal SIGPIPE.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) {
        fprintf(stderr, "mg_socctl: send failed\n");
        return 1;
    }
    std::string answer;
    char buf[4096];
    // Reads until a line feed, 1 MiB, the end of the stream or 10 s without data; the time-out
    // starts anew for each read, and a partial answer is still printed.
    while (answer.find('\n') == std::string::npos && answer.size() < (1 << 20)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, (size_t)n);
    }
    close(fd);
    if (answer.empty()) {
        fprintf(stderr, "mg_socctl: no answer\n");
        return 1;
    }
    fputs(answer.c_str(), stdout);
    if (answer.back() != '\n')
        fputc('\n', stdout);
    return answer.compare(0, 5, "error") == 0 ? 1 : 0;
}
