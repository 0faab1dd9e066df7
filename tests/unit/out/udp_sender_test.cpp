// udp_sender_test.cpp - the UDP sender on a real loopback socket.
#include "sockets.h"
#include "udp_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int local_port(int fd)
{
    // Starting from a zeroed address, a failed getsockname makes this return 0.
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// The sender's socket may then be descriptor 0.
template <class F> void with_stdin_closed(F body)
{
    // The minimum of 3 keeps the saved copy off 0 to 2; with 0 then closed, the next descriptor
    // opened gets 0.
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    body();
    dup2(saved, 0);
    close(saved);
}

} // namespace

TEST(udp_sender, sends_from_descriptor_0)
{
    // Opened while 0 is still taken, so the receiver cannot get it.
    udp_socket rx;
    ASSERT_EQ(1, rx.open("127.0.0.1", 0, false));
    with_stdin_closed([&] {
        udp_sender tx;
        ASSERT_EQ(1, tx.open());
        tx.start("127.0.0.1", local_port(rx.fd), 64);
        const uint8_t chunk[4] = {1, 2, 3, 4};
        tx.send(chunk, sizeof chunk);
        EXPECT_TRUE(rx.wait_readable(1));
        tx.stop();
    });
}
