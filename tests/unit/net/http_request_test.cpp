// Request parsing, parameters, Basic and Digest credentials and the Digest nonces.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "config.h"
#include "http_request.h"
#include "test_util.h"

namespace {

struct parse_case {
    const char *name;
    std::string request;
    bool ok;
    const char *method, *target, *path;
    http_params params;
};

TEST(http_request, parse_table)
{
    const parse_case cases[] = {
        {"get with query", "GET /set_output?a=1&b=%41+c HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET",
         "/set_output?a=1&b=%41+c", "/set_output", {{"a", "1"}, {"b", "A c"}}},
        {"empty value is no pair", "GET /x?a=&b=2 HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/x?a=&b=2",
         "/x", {{"b", "2"}}},
        {"soap body is one pair", "POST /onvif/device_service HTTP/1.1\r\nContent-Length: 16\r\n\r\n<s:Envelope></s>",
         true, "POST", "/onvif/device_service", "/onvif/device_service", {{"xml", "<s:Envelope></s>"}}},
        {"form body", "POST /p?q=9 HTTP/1.1\r\nContent-Length: 7\r\n\r\nx=1&y=2", true, "POST", "/p?q=9", "/p",
         {{"x", "1"}, {"y", "2"}}},
        {"form body decoded", "POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\nxml=System%52eboot&z", true, "POST",
         "/p", "/p", {{"xml", "SystemReboot"}}},
        {"no header lines (HTTP/1.0)", "GET /a?k=v HTTP/1.0\r\n\r\n", true, "GET", "/a?k=v", "/a", {{"k", "v"}}},
        {"put is neither", "PUT /x HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "", "", {}},
        {"query only, no path", "GET ?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "", "", {}},
        {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", false, "", "", "", {}},
        {"no blank after target", "GET /\r\nHost: x\r\n\r\n", false, "", "", "", {}},
        {"header incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", false, "", "", "", {}},
    };
    for (const parse_case &c : cases) {
        std::string method, target, path;
        http_params params;
        bool ok = http_parse_request(c.request, method, target, path, params);
        EXPECT_EQ(c.ok, ok) << c.name;
        if (!c.ok || !ok)
            continue;
        EXPECT_EQ(c.method, method) << c.name;
        EXPECT_EQ(c.target, target) << c.name;
        EXPECT_EQ(c.path, path) << c.name;
        EXPECT_EQ(c.params, params) << c.name;
    }
}

TEST(http_request, param_lookups)
{
    http_params p = {{"n", "12abc"}, {"n", "7"}, {"s0", "x"}, {"u", "4294967295"}, {"e", "abc"},
                     {"ubig", "4294967296"}, {"ibig", "99999999999"}, {"ineg", "-99999999999"}};
    int i = -1;
    uint32_t u = 0;
    std::string s;
    EXPECT_TRUE(get_param_int(p, "n", i));
    EXPECT_EQ(12, i);   // leading digits, first pair wins
    EXPECT_TRUE(get_param_int(p, "e", i));
    EXPECT_EQ(0, i);
    EXPECT_TRUE(get_param_str_n(p, "s", 0, s));
    EXPECT_EQ("x", s);
    EXPECT_TRUE(get_param_uint(p, "u", u));
    EXPECT_EQ(4294967295u, u);
    // past 32 bits: held at the end on the PC as on the 32-bit device, not cut to the low bits
    EXPECT_TRUE(get_param_uint(p, "ubig", u));
    EXPECT_EQ(4294967295u, u);
    EXPECT_TRUE(get_param_int(p, "ibig", i));
    EXPECT_EQ(2147483647, i);
    EXPECT_TRUE(get_param_int(p, "ineg", i));
    EXPECT_EQ(-2147483647 - 1, i);
    s = "keep";
    EXPECT_FALSE(get_param_str(p, "missing", s));
    EXPECT_EQ("keep", s);
}

TEST(http_request, url_decode_edges)
{
    EXPECT_EQ("a b", url_decode("a+b"));
    EXPECT_EQ("A", url_decode("%41"));
    EXPECT_EQ("\xff", url_decode("%fF"));
    EXPECT_EQ("%4", url_decode("%4"));     // too short: copied
    EXPECT_EQ("%zz", url_decode("%zz"));   // not hexadecimal: copied
}

TEST(http_request, headers_any_case_and_spacing)
{
    std::string r = "POST / HTTP/1.1\r\ncontent-length:12\r\nUser-Agent: x Edge/1\r\n"
                    "Content-Type: multipart/form-data; boundary=----b\r\n\r\n";
    uint32_t n = 0;
    EXPECT_TRUE(http_content_length(r, n));
    EXPECT_EQ(12u, n);
    std::string type, boundary;
    EXPECT_TRUE(http_content_type(r, type, boundary));
    EXPECT_EQ("multipart/form-data", type);
    EXPECT_EQ("----b", boundary);
    EXPECT_TRUE(http_is_edge(r));
    // A header inside the body is no header.
    std::string body_only = "POST / HTTP/1.1\r\nHost: a\r\n\r\nContent-Length: 5\r\n";
    EXPECT_FALSE(http_content_length(body_only, n));
    // A length that is no number is taken as too large.
    EXPECT_TRUE(http_content_length("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", n));
    EXPECT_EQ(0xffffffffu, n);
}

TEST(http_request, completeness)
{
    struct complete_case {
        std::string buffer;
        bool complete;
    } cases[] = {
        {"GET / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", true},   // a GET never waits for a body
        {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(99, 'x'), false},
        {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), true},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", true},               // no length: complete at the header end
        {"GET / HTTP/1.1\r\nHost: a\r\n", false},
    };
    for (auto &c : cases) {
        uint32_t hl = 0, cl = 0;
        std::string type, boundary, session;
        EXPECT_EQ(c.complete, http_request_complete(c.buffer, hl, cl, type, boundary, session))
            << c.buffer.size();
    }
    uint32_t hl = 0, cl = 0;
    std::string type, boundary, session;
    http_request_complete("POST /up?id=s1 HTTP/1.1\r\nContent-Length: 1\r\n\r\n", hl, cl, type,
                          boundary, session);
    EXPECT_EQ("s1", session);
}

TEST(http_request, connection_close_rules)
{
    EXPECT_FALSE(http_wants_close("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(http_wants_close("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n"));
    EXPECT_TRUE(http_wants_close("GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n"));
    EXPECT_TRUE(http_wants_close("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_FALSE(http_wants_close("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

TEST(http_request, basic_credentials)
{
    std::string u, p;
    // RFC 7617 example.
    EXPECT_TRUE(basic_parse("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", u, p));
    EXPECT_EQ("Aladdin", u);
    EXPECT_EQ("open sesame", p);
    EXPECT_TRUE(basic_parse("basic\ta2VzdHI6a2VzdHI=", u, p));   // scheme in any case, tab
    EXPECT_EQ("kestr", u);
    EXPECT_EQ("kestr", p);
    EXPECT_TRUE(basic_parse("Basic a2VzdHI6", u, p));   // "kestr:" empty password
    EXPECT_EQ("", p);
    const char *refused[] = {
        "Basic a2VzdHI=",          // "kestr": no colon
        "Basic a2VzdHI6a2VzdH",    // not a multiple of 4
        "Basic a2Vz=HI6",          // padding inside
        "Basic a2VzdHI6a2V*dHI=",  // bad character
        "Basic Ojpa",              // "::Z": empty user
        "Bearer a2VzdHI6a2VzdHI=",
        "Basic",
    };
    for (const char *r : refused)
        EXPECT_FALSE(basic_parse(r, u, p)) << r;
    EXPECT_FALSE(basic_parse("Basic " + std::string(32772, 'A'), u, p));
    EXPECT_TRUE(u.empty() && p.empty());
}

TEST(http_request, web_password)
{
    std::string saved = html_password;
    html_password = "";
    std::string u, p;
    ASSERT_TRUE(basic_parse("Basic a2VzdHI6", u, p));
    EXPECT_TRUE(check_web_password(u, p));
    html_password = "kestr";
    EXPECT_FALSE(check_web_password(u, p));
    EXPECT_FALSE(check_web_password("Kestr", "kestr"));
    EXPECT_TRUE(check_web_password("kestr", "kestr"));
    html_password = saved;
}

TEST(http_request, digest_vectors)
{
    // RFC 2617 section 3.5.
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              digest_expected("GET", "/dir/index.html", "Mufasa", "testrealm@host.com", "Circle Of Life",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", true));
    // RFC 7616 section 3.9.1, MD5.
    EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec",
              digest_expected("GET", "/dir/index.html", "Mufasa", "http-auth@example.org", "Circle of Life",
                              "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                              "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", true));
    // RFC 2069 (no qop).
    EXPECT_EQ("1949323746fe6a43ef61f9606e7febea",
              digest_expected("GET", "/dir/index.html", "Mufasa", "testrealm@host.com", "CircleOfLife",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", false));
}

TEST(http_request, digest_parse_fields)
{
    std::string u, realm, nonce, uri, alg, nc, cnonce, qop, resp;
    EXPECT_TRUE(digest_parse("Digest username=\"Mu\\\"fasa\", realm=\"r, x\",nonce=abc , uri=\"/d?a=1\", "
                             "algorithm=MD5, nc=00000001, cnonce=\"c\", qop=auth, response=\"0123\", opaque=\"o\"",
                             u, realm, nonce, uri, alg, nc, cnonce, qop, resp));
    EXPECT_EQ("Mu\"fasa", u);
    EXPECT_EQ("r, x", realm);
    EXPECT_EQ("abc", nonce);
    EXPECT_EQ("/d?a=1", uri);
    EXPECT_EQ("00000001", nc);
    EXPECT_EQ("auth", qop);
    EXPECT_FALSE(digest_parse("Digest username=\"a", u, realm, nonce, uri, alg, nc, cnonce, qop, resp));
    EXPECT_FALSE(digest_parse("Digest username, realm=x", u, realm, nonce, uri, alg, nc, cnonce, qop, resp));
    EXPECT_FALSE(digest_parse("Digest username=a, realm=b, nonce=c, uri=/", u, realm, nonce, uri, alg, nc,
                              cnonce, qop, resp));   // no response
}

std::string nonce_of(const std::string &answer_401)
{
    size_t p = answer_401.find("nonce=\"") + 7;
    return answer_401.substr(p, answer_401.find('"', p) - p);
}

TEST(http_request, digest_check_with_issued_nonce)
{
    std::string saved = html_password;
    html_password = "secret";
    std::string text = http_401_text();
    EXPECT_NE(std::string::npos, text.find("WWW-Authenticate: Basic realm=\"kelm\"\r\n"));
    std::string nonce = nonce_of(text);
    EXPECT_EQ(32u, nonce.size());
    auto resp = [&](const char *nc, const char *uri) {
        return digest_expected("GET", uri, "kestr", "kelm", "secret", nonce, nc, "cn", true);
    };
    const std::string target = "/get_status?x=1";
    EXPECT_TRUE(digest_check("GET", target, "kestr", "kelm", nonce, target, "MD5", "00000001", "cn", "auth",
                             resp("00000001", target.c_str())));
    // The same nonce count again is a replay.
    EXPECT_FALSE(digest_check("GET", target, "kestr", "kelm", nonce, target, "MD5", "00000001", "cn", "auth",
                              resp("00000001", target.c_str())));
    // An uppercase digest with the next count is fine.
    std::string upper = resp("00000002", target.c_str());
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_TRUE(digest_check("GET", target, "kestr", "kelm", nonce, target, "", "00000002", "cn", "auth", upper));
    struct refused {
        const char *why;
        std::string user, realm, nonce, uri, nc, cnonce, qop, response;
    } cases[] = {
        {"nc of 7 digits", "kestr", "kelm", nonce, target, "0000003", "cn", "auth", resp("0000003", target.c_str())},
        {"cnonce without qop", "kestr", "kelm", nonce, target, "", "cn", "", resp("", target.c_str())},
        {"uri other than the target", "kestr", "kelm", nonce, "/other", "00000004", "cn", "auth",
         resp("00000004", "/other")},
        {"nonce not issued", "kestr", "kelm", "0123456789abcdef0123456789abcdef", target, "00000005", "cn", "auth",
         resp("00000005", target.c_str())},
        {"other realm", "kestr", "kelmx", nonce, target, "00000006", "cn", "auth", resp("00000006", target.c_str())},
        {"wrong password", "kestr", "kelm", nonce, target, "00000007", "cn", "auth",
         digest_expected("GET", target, "kestr", "kelm", "wrong", nonce, "00000007", "cn", true)},
    };
    for (auto &c : cases)
        EXPECT_FALSE(digest_check("GET", target, c.user, c.realm, c.nonce, c.uri, "MD5", c.nc, c.cnonce, c.qop,
                                  c.response))
            << c.why;
    html_password = saved;
}

TEST(http_request, nonce_store_expiry_replay_and_bound)
{
    digest_nonce_store store(3, 1000, 1800);
    std::string a = store.issue(0);
    EXPECT_TRUE(store.known(a, 1000));
    EXPECT_FALSE(store.known(a, 1001));              // idle too long
    EXPECT_FALSE(store.use(a, true, 1, 1001));
    std::string busy = store.issue(0);
    EXPECT_TRUE(store.use(busy, true, 1, 900));      // each use keeps it alive ...
    EXPECT_TRUE(store.use(busy, true, 2, 1700));
    EXPECT_FALSE(store.known(busy, 1801));           // ... up to its lifetime

    std::string b = store.issue(2000);
    EXPECT_TRUE(store.use(b, true, 5, 2000));
    EXPECT_TRUE(store.use(b, true, 3, 2000));        // a little out of order, first time
    EXPECT_FALSE(store.use(b, true, 3, 2000));       // replay
    EXPECT_FALSE(store.use(b, true, 5, 2000));
    EXPECT_TRUE(store.use(b, true, 200, 2000));
    EXPECT_FALSE(store.use(b, true, 100, 2000));     // too far behind to tell
    EXPECT_FALSE(store.use(b, true, 0, 2000));
    EXPECT_TRUE(store.use(b, false, 0, 2000));       // no qop: only while young

    // Challenges to anonymous peers push out nonces nobody used, never one in use.
    std::string c = store.issue(2001), d = store.issue(2002), e = store.issue(2003);
    EXPECT_TRUE(store.known(b, 2003));
    EXPECT_FALSE(store.known(c, 2003));
    EXPECT_TRUE(store.known(d, 2003) && store.known(e, 2003));
    EXPECT_NE(d, e);
}

TEST(http_request, nonce_without_qop_is_taken_only_while_young)
{
    digest_nonce_store store(64, 300000, 3600000, 60000);
    std::string n = store.issue(0);
    EXPECT_TRUE(store.use(n, false, 0, 1000));
    EXPECT_TRUE(store.use(n, false, 0, 60000));
    EXPECT_FALSE(store.use(n, false, 0, 60001));   // a captured header replays no longer
    EXPECT_TRUE(store.use(n, true, 1, 60002));     // counted uses go on
    // 70 anonymous challenges leave the logged-in client's nonce in place.
    digest_nonce_store web;
    std::string mine = web.issue(0);
    ASSERT_TRUE(web.use(mine, true, 1, 0));
    for (int i = 0; i < 70; i++)
        web.issue(i);
    EXPECT_TRUE(web.use(mine, true, 2, 100));
}

// A random source that fails gives no nonce (the request fails) instead of a server thread that
// spins for ever; a few interruptions are waited out.
TEST(http_request, nonce_issue_gives_up_when_the_random_source_fails)
{
    static std::atomic<int> calls{0};
    static int interruptions = 0;
    digest_set_random_source([](void *buf, size_t len, unsigned) -> ssize_t {
        calls++;
        if (interruptions > 0) {
            interruptions--;
            errno = EINTR;
            return -1;
        }
        if (len > 0 && calls > 1000) {
            memset(buf, 0x5a, len);
            return (ssize_t)len;
        }
        errno = EIO;
        return -1;
    });
    std::atomic<bool> done{false};
    std::string nonce = "unset";
    std::thread t([&] {
        nonce = digest_nonce_store().issue(0);
        done = true;
    });
    test_util::wait_until([&] { return done.load(); });
    ASSERT_TRUE(done) << "issue still looping after " << calls << " calls";
    t.join();
    EXPECT_EQ("", nonce);
    EXPECT_EQ("", http_401_text());

    interruptions = 3;
    calls = 2000;    // from now on the source gives bytes, after three interruptions
    std::string fives;
    for (int i = 0; i < 16; i++)
        fives += "5a";
    EXPECT_EQ(fives, digest_nonce_store().issue(0));
    digest_set_random_source(nullptr);
    std::string real = digest_nonce_store().issue(0);
    EXPECT_EQ(32u, real.size());
    EXPECT_NE(std::string::npos, http_401_text().find("nonce=\""));
}

} // namespace

TEST(http_request, login_throttle_grows_bounded_and_forgets)
{
    login_throttle_limits l;
    l.free_failures = 3;
    l.first_delay_ms = 100;
    l.max_delay_ms = 1000;
    l.forget_ms = 60000;
    l.max_peers = 2;
    login_throttle t(l);
    auto peer = [](uint8_t last) {
        tcp_peer_addr a;
        a.bytes[15] = last;
        return a;
    };
    const tcp_peer_addr p = peer(77);
    int64_t now = 1000;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0, t.wait_ms(p, now));
        t.record(p, false, now);
    }
    EXPECT_EQ(0, t.wait_ms(p, now));   // the free ones cost nothing
    std::vector<int64_t> delays;
    for (int i = 0; i < 6; i++) {
        t.record(p, false, now);
        delays.push_back(t.wait_ms(p, now));
        now += delays.back();
        EXPECT_EQ(0, t.wait_ms(p, now));
    }
    EXPECT_EQ((std::vector<int64_t>{100, 200, 400, 800, 1000, 1000}), delays);
    EXPECT_EQ(0, t.wait_ms(peer(78), now));   // another peer is not slowed down
    t.record(p, true, now);                // the right password ends it
    t.record(p, false, now);
    EXPECT_EQ(0, t.wait_ms(p, now));
    // a peer that stopped failing starts afresh
    for (int i = 0; i < 5; i++)
        t.record(p, false, now);
    EXPECT_GT(t.wait_ms(p, now), 0);
    now += 60001;
    EXPECT_EQ(0, t.wait_ms(p, now));
    // a bounded table: the one that failed longest ago makes room
    t.record(peer(1), false, now);
    t.record(peer(2), false, now + 1);
    t.record(peer(3), false, now + 2);
    EXPECT_EQ(2u, t.peers());
}
