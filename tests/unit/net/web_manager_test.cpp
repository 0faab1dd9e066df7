// The management server object: text helpers of its pages, a TS viewer served end to end over
// loopback through the framework, the HTTP engine and the stream delivery, a failed start that
// leaves nothing listening, and the request a page is handed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "config.h"
#include "fake_tcp.h"
#include "test_util.h"
#include "http_service.h"
#include "test_util.h"
#include "text.h"
#include "web_manager.h"

namespace {

TEST(web_text, xml_escape_once_each)
{
    // Ampersands in the input are escaped, but those of the entities just written are not: the <
    // becomes &lt; and does not end up as &amp;lt;.
    EXPECT_EQ("a&lt;b&amp;c&apos;&quot;d", xml_escape("a<b&c'\"d"));
    // Text that is already escaped gets no special treatment: its ampersand is escaped again, so a
    // caller must pass raw text and escape it only once.
    EXPECT_EQ("&amp;lt;", xml_escape("&lt;"));
    EXPECT_EQ("x&gt;", xml_escape("x>"));
}

TEST(web_text, json_escape_controls_and_utf8)
{
    // The tab turns into the two characters \t, the control byte 0x01, which has no short form, is
    // dropped, and the two bytes of the UTF-8 letter pass through unchanged.
    EXPECT_EQ("\\t\xc3\xa9", json_escape("\t\x01\xc3\xa9"));
    EXPECT_EQ("\\\"\\\\\\n\\r", json_escape("\"\\\n\r"));
}

TEST(web_text, normalize_uri_and_single_line)
{
    // normalize_uri edits the string in place: "1.ts" gains its leading slash and "/1.ts" stays as
    // it is. An empty string and a bare "/" name nothing, so they are refused and left unchanged.
    struct c {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {{"1.ts", true, "/1.ts"}, {"/1.ts", true, "/1.ts"}, {"", false, ""}, {"/", false, "/"}};
    for (auto &k : cases) {
        std::string u = k.in;
        EXPECT_EQ(k.ok, normalize_uri(u)) << k.in;
        EXPECT_EQ(k.out, u) << k.in;
    }
    EXPECT_TRUE(is_single_line("abc"));
    EXPECT_FALSE(is_single_line("a\nb"));
    EXPECT_FALSE(is_single_line("a\rb"));
}

TEST(web_text, build_time)
{
    // The date has the layout of the compiler's __DATE__, which pads a one-digit day with a space;
    // that space must come out as a zero, "05".
    EXPECT_EQ("2031/03/05 07:08:09", build_time_text("Mar  5 2031", "07:08:09"));
    EXPECT_EQ("2024/12/31 23:59:59", build_time_text("Dec 31 2024", "23:59:59"));
    // An unknown month name yields month 00 and the rest is still filled in.
    EXPECT_EQ("2024/00/01 00:00:00", build_time_text("Foo  1 2024", "00:00:00"));
    // 10 characters of date, a space and 8 of time make 19.
    EXPECT_EQ(19u, get_build_time().size());
}

int bound_port_of(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// A free port on loopback (closed again at once, so the server can take it).
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the zeroed address, which lets the kernel choose the port; it has
    // to be read back before the socket is closed.
    bind(fd, (sockaddr *)&a, sizeof a);
    int port = bound_port_of(fd);
    close(fd);
    return port;
}

// Collects bytes until want is reached, ms have passed, or the peer closes or fails. Each recv
// takes up to 4096 bytes, so the result may be longer than want.
std::string read_for(int fd, int ms, size_t want)
{
    std::string r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (r.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        // Short waits of 20 ms bring the loop back to its deadline check even when nothing
        // arrives.
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        r.append(buf, (size_t)n);
    }
    return r;
}

TEST(web_manager_server, ts_viewer_over_loopback)
{
    input_cfg[0].outputs[0].targets.http_ts_enable = 1;
    input_cfg[0].outputs[0].targets.http_ts_uri = "/0.ts";
    // net_cfg is global, so the mode is remembered here and put back at the end for the tests that
    // follow.
    int32_t saved_mode = net_cfg.ipv6.mode;
    net_cfg.ipv6.mode = 0;
    web_manager w;
    int port = free_port();
    ASSERT_EQ(0, w.start(port, port));   // the same port twice is one listening socket
    int c = test_util::connect_loopback(port);
    ASSERT_GE(c, 0);
    const char req[] = "GET /0.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // sizeof counts the terminating zero of the literal, which must not go out with the request.
    ASSERT_EQ((ssize_t)sizeof req - 1, send(c, req, sizeof req - 1, 0));
    // There is no Content-Length, as a live stream has no known end.
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n";
    // Comparing for equality works because no packet has been pushed yet, so nothing can follow
    // the header.
    EXPECT_EQ(header, read_for(c, test_util::hang_ms, header.size()));
    // 188 bytes is the size of one transport stream packet and 0x47 its sync byte; the rest stays
    // zero.
    uint8_t packet[188] = {0x47};
    // The viewer joins its set just after its header went out: push until the packets arrive.
    std::string got;
    // 1880 bytes are ten packets of 188. Each round pushes one more, since those pushed before the
    // viewer joined do not reach it.
    test_util::wait_until([&] {
        w.push_ts(0, packet, sizeof packet);
        got += read_for(c, 10, 1880 - got.size());
        return got.size() >= 1880;
    });
    EXPECT_GE(got.size(), 1880u);
    close(c);
    net_cfg.ipv6.mode = saved_mode;
}

// Tells whether something listens on the port. The kernel completes the handshake by itself, so
// the server need not have accepted yet.
bool connects(int port)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(c, (sockaddr *)&a, sizeof a) == 0;
    close(c);
    return ok;
}

TEST(web_manager_server, second_port_taken_leaves_nothing_listening)
{
    int32_t saved_mode = net_cfg.ipv6.mode;
    net_cfg.ipv6.mode = 0;
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(taken, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(taken, 4));
    int port2 = bound_port_of(taken);
    // Chosen while the other socket still holds port2, so the two ports differ.
    int port1 = free_port();
    {
        web_manager w;
        testing::internal::CaptureStdout();
        int r = w.start(port1, port2);
        // Text still in the stdio buffer has to be flushed before the capture ends, or the search
        // below would miss it.
        fflush(stdout);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, r);
        EXPECT_NE(std::string::npos, said.find("port " + std::to_string(port2))) << said;
        EXPECT_FALSE(connects(port1));
        // The same object starts once the port is free.
        close(taken);
        EXPECT_EQ(0, w.start(port1, port2));
        EXPECT_TRUE(connects(port1));
        EXPECT_TRUE(connects(port2));
    }
    net_cfg.ipv6.mode = saved_mode;
}

// A large answer read slowly, for longer than the idle time the engine sets once the request is
// handled, arrives whole: the time runs only once nothing is left to send.
TEST(web_manager_server, a_slow_download_outlasts_the_idle_deadline)
{
    test_util::temp_dir web("mgslow");
    const size_t size = 24u << 20;
    test_util::write_file(web.path + "/big.js", std::string(size, 'x'));
    http_set_web_root(web.path + "/");
    http_timeouts t;
    t.idle_ms = 300;   // the header time stays: reading the file may take a while on a slow build
    http_service::set_timeouts(t);
    int32_t saved_mode = net_cfg.ipv6.mode;
    net_cfg.ipv6.mode = 0;
    {
        web_manager w;
        int port = free_port();
        ASSERT_EQ(0, w.start(port, port));
        int c = test_util::connect_loopback(port, 32768);
        ASSERT_GE(c, 0);
        // Without "Connection: close" the connection stays open after the answer, which leaves it
        // to the idle time to end it.
        const char req[] = "GET /big.js HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ((ssize_t)sizeof req - 1, send(c, req, sizeof req - 1, 0));
        // About 8 MB/s: three seconds and more for what the socket buffers do not hold.
        std::string got;
        auto start = std::chrono::steady_clock::now();
        char buf[16384];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
            // A round takes at most 16384 bytes, so the 25165824 bytes need at least 1536 rounds
            // of 2 ms, about 3 s against an idle time of 300 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
            size_t head = got.find("\r\n\r\n");
            // The end is found by length, 4 being the blank line after the header: the connection
            // is still open, so another recv would block until the server closes it.
            if (head != std::string::npos && got.size() >= head + 4 + size)
                break;
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        size_t head = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, head);
        EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(size, got.size() - head - 4) << "cut after " << took.count() << " ms";
        EXPECT_GT(took.count(), 1000);   // it did outlast the idle time several times over
        // Once all is out, the idle time runs again and ends the connection.
        EXPECT_EQ("", read_for(c, 5000, 1));
        close(c);
    }
    net_cfg.ipv6.mode = saved_mode;
    // The timeouts and the web root outlive the server object, so both are set back for later
    // tests.
    http_service::set_timeouts(http_timeouts());
    http_set_web_root("/tmp//web/");
}

page_request seen;
int seen_calls = 0;

bool recording_page(const page_request &request, http_response &response)
{
    // Keeps a copy, so the test can look at the request after the handler has returned.
    seen = request;
    seen_calls++;
    response.content_type = "text/xml";
    response.body = "<return>ok</return>";
    return true;
}

TEST(web_pages, a_page_is_handed_the_whole_request_under_its_access_class)
{
    std::string saved_password = html_password;
    html_password = "kestr";
    fake_tcp tcp;
    http_service http;
    http.add_page("/set_x", recording_page, http_access::setter);
    http.add_page("/get_x", recording_page, http_access::login);
    // No sockets here: the test plays the engine's network side, and fake_tcp collects the
    // answers. Connection id 100 and local port 8000 must show up again in the recorded request.
    http.on_accept(100, 8000, &tcp);
    const std::string basic = "Authorization: Basic a2VzdHI6a2VzdHI=\r\n";   // kestr:kestr

    vexa::shared_buffer b = chunk("POST /set_x?q=1 HTTP/1.1\r\nHost: h\r\n" + basic +
                                  "Content-Length: 7\r\n\r\na=1&b=2");
    // The peer address travels in a word of the buffer, in host order: 0x7f000002 is 127.0.0.2.
    b.words[tcp_word_peer] = (int32_t)0x7f000002;
    http.on_recv(100, b);
    ASSERT_EQ(1, seen_calls);
    EXPECT_EQ("/set_x", seen.path);
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ("a=1&b=2", seen.body);
    // Only the pairs of the body are expected; q=1 from the query appears neither here nor in the
    // path.
    EXPECT_EQ((http_params{{"a", "1"}, {"b", "2"}}), seen.params);
    EXPECT_TRUE(seen.authenticated);
    EXPECT_EQ("kestr", seen.user);
    EXPECT_EQ(0x7f000002u, seen.peer_ipv4);
    EXPECT_EQ(100u, seen.conn_id);
    EXPECT_EQ(8000, seen.local_port);
    EXPECT_EQ(0u, tcp.to(100).find("HTTP/1.1 200 OK"));

    // Both pages need the login. With a valid login, an Origin that differs from Host still stops
    // the setter, while the getter is served.
    struct access_case {
        const char *why;
        std::string request;
        bool reaches_page;
    } cases[] = {
        {"getter without login", "GET /get_x HTTP/1.1\r\n\r\n", false},
        {"setter without login", "GET /set_x HTTP/1.1\r\n\r\n", false},
        {"setter from another site", "GET /set_x HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n" + basic + "\r\n",
         false},
        {"getter from another site", "GET /get_x HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n" + basic + "\r\n",
         true},
    };
    for (auto &c : cases) {
        // The counter runs on across the cases, so each one is judged by its own increase.
        int before = seen_calls;
        http.on_recv(100, chunk(c.request));
        EXPECT_EQ(c.reaches_page, seen_calls == before + 1) << c.why;
    }
    html_password = saved_password;
}

} // namespace
