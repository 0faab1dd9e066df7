// The HTTP engine: pipelining, error answers and bounds, the login rule with its open paths,
// same-site checks, page lookup and the static files with their cache.
#include <cerrno>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "fake_tcp.h"
#include "http_request.h"
#include "http_service.h"
#include "http_stream.h"
#include "test_util.h"
#include "timeutil.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The line brings its own CRLF, so a request needs just one more "\r\n" after it to end the
// header. Its password half has to match what SetUp puts in html_password, or the requests that
// carry it fail the login.
const std::string basic = "Authorization: Basic a2VzdHI6a2VzdHI=\r\n";   // kestr:kestr

// The request carries neither credentials nor a Content-Type, so it shows how an anonymous POST is
// treated. Content-Length is counted from the body, which keeps the two in step when a case
// changes its text.
std::string post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Counts the hits by searching again one character behind the last one, so overlapping hits count
// too: "aa" is found twice in "aaa". Tests use it where one answer must be told from two in the
// same output.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// The service reads process-wide state: html_password, input_cfg, the web root and the login
// throttle. SetUp therefore saves or resets what it changes and TearDown puts it back, so that
// tests can run in any order. Connection 100 is open when a test body starts.
class http_service_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both values are saved before the first assertion that can fail, because TearDown runs
        // even after a fatal failure in SetUp and would otherwise write empty values back.
        saved_password = html_password;
        saved_targets = input_cfg[0].outputs[0].targets;
        html_password = "kestr";
        // This is a reference into the global settings, not a copy, so the assignments below take
        // effect for the service at once.
        output_targets &t = input_cfg[0].outputs[0].targets;
        t.http_ts_uri = "/0.ts";
        t.jpg_uri = "/0.jpg";
        t.mjpg_uri = "/0.mjpg";
        t.http_hls_uri = "/0.m3u8";
        t.http_flv_uri = "/0.flv";
        t.http_private_uri = "/0.qvb";
        // With an empty path the web root would become "/", and write_file would put its files
        // into the root of the file system. The assertion stops the test before that.
        ASSERT_FALSE(web.path.empty());
        root = web.path;
        http_set_web_root(root + "/");
        // One handler serves for most pages. It notes that it was reached, which lets a test prove
        // that a refused or unfinished request never got as far as a page.
        page = [this](const std::string &path, http_params params, http_response &r, const std::string &,
                      const std::string &, uint64_t, int) {
            calls.push_back(path);
            last_params = params;
            r.content_type = "text/xml";
            r.body = "<return>ok</return>";
            // True means that the page has answered. A handler that returns false declines, as the
            // one for /secret.txt in login_rule does, and the request then ends in a 404 or in the
            // file of that name.
            return true;
        };
        web_login_throttle().set_limits(login_throttle_limits());   // no failures of other tests
        http.on_accept(100, 80, &tcp);
    }
    void TearDown() override
    {
        // The slow-down test installs much stricter limits; left in place they would delay logins
        // in whatever test runs next.
        web_login_throttle().set_limits(login_throttle_limits());
        html_password = saved_password;
        input_cfg[0].outputs[0].targets = saved_targets;
        http_set_web_root("/tmp//web/");
    }
    // The root has no trailing slash, so a name has to start with one: "/app.js".
    void write_file(const std::string &name, const std::string &body) { test_util::write_file(root + name, body); }
    // Feeds one chunk to a connection and returns what was sent because of it; older output is
    // dropped first. The answer has to be there when on_recv returns, so an empty result means
    // that the service is still waiting or ignores the input. An empty request serves as a wake in
    // the slow-down test.
    std::string ask(const std::string &request, uint64_t id = 100)
    {
        tcp.clear();
        http.on_recv(id, chunk(request));
        return tcp.to((uint32_t)id);
    }

    test_util::temp_dir web{"mgweb"};
    std::string saved_password, root;
    output_targets saved_targets;
    // Declared before http and so destroyed after it, since on_accept hands the service a pointer
    // to this object.
    fake_tcp tcp;
    http_service http;
    http_page page;
    std::vector<std::string> calls;
    http_params last_params;
};

TEST_F(http_service_test, pipelined_and_split_requests)
{
    http.add_page("/a", page);
    // Both requests arrive in a single chunk, so the service has to go on parsing behind the first
    // header instead of waiting for more input.
    std::string two = "GET /a?x=1 HTTP/1.1\r\n" + basic + "\r\nGET /a?x=2 HTTP/1.1\r\n" + basic + "\r\n";
    std::string out = ask(two);
    EXPECT_EQ(2, count_of(out, "HTTP/1.1 200 OK"));
    EXPECT_EQ(2u, calls.size());

    calls.clear();
    tcp.clear();
    // The cuts fall at awkward places: 10 bytes end inside the version ("GET /a HTT"), and 30
    // bytes end right after the word "Authorization", before its colon.
    std::string one = "GET /a HTTP/1.1\r\n" + basic + "Host: x\r\n\r\n";
    http.on_recv(100, chunk(one.substr(0, 10)));
    http.on_recv(100, chunk(one.substr(10, 20)));
    // As long as the blank line is outstanding no page may run, because the credentials may not
    // have arrived in full.
    EXPECT_TRUE(calls.empty());
    http.on_recv(100, chunk(one.substr(30)));
    EXPECT_EQ(1u, calls.size());
    EXPECT_EQ(1, count_of(tcp.to(100), "200 OK"));
    EXPECT_NE(std::string::npos, tcp.to(100).find("Cache-Control: no-store\r\n"));
    EXPECT_FALSE(tcp.closed(100));
}

// The challenge needs a fresh nonce. When no random bytes can be had, the request must fail with a
// 500 instead of offering a nonce that could be foretold.
TEST_F(http_service_test, login_challenge_without_random_bytes_fails_the_request)
{
    // Returning -1 with errno set is how getrandom reports an error, and the stub has the same
    // signature.
    digest_set_random_source([](void *, size_t, unsigned) -> ssize_t {
        errno = EIO;
        return -1;
    });
    std::string out = ask("GET /get_status HTTP/1.1\r\n\r\n");
    // The source is set for the whole process, so it is put back before the checks; the digest
    // test needs real nonces again.
    digest_set_random_source(nullptr);
    EXPECT_EQ(0u, out.find("HTTP/1.1 500 ")) << out;
    EXPECT_TRUE(tcp.closed(100));
}

TEST_F(http_service_test, refused_requests_are_answered_and_bounded)
{
    http.add_page("/a", page);
    struct error_case {
        const char *why;
        // The two lengths around 2^32 would shrink to 0 and 1 in a 32-bit variable and pass for
        // tiny bodies. The expected 413 shows that the full number is judged.
        std::string request;
        const char *status;
        // False where the end of the request is known, so that the next one can be found behind
        // it. True where the framing is broken, in doubt or too large: what follows could then be
        // body or request, and the connection has to end.
        bool closes;
    } cases[] = {
        {"options preflight", "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed", false},
        {"put with body", "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "405 Method Not Allowed", false},
        {"malformed request line", "GARBAGE\r\nHost: x\r\n\r\n", "400 Bad Request", true},
        {"header without end", std::string(20000, 'a'), "431", true},
        {"body too large", "POST /a HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413", true},
        {"length no number", "POST /a HTTP/1.1\r\nContent-Length: x1\r\n\r\n", "413", true},
        {"length of 2^32", "POST /a HTTP/1.1\r\n" + basic + "Content-Length: 4294967296\r\n\r\n", "413", true},
        {"length of 2^32+1", "POST /a HTTP/1.1\r\n" + basic + "Content-Length: 4294967297\r\n\r\n", "413", true},
        // what a proxy in front may frame otherwise: no second request hides in a body
        {"two lengths", "POST /a HTTP/1.1\r\n" + basic + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc"
                        "GET /a HTTP/1.1\r\n\r\n", "400 Bad Request", true},
        {"two equal lengths", "POST /a HTTP/1.1\r\n" + basic + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc",
         "400 Bad Request", true},
        {"blank before the colon", "POST /a HTTP/1.1\r\n" + basic + "Content-Length: 5\r\n"
                                   "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400 Bad Request", true},
        {"tab before the colon", "GET /a HTTP/1.1\r\n" + basic + "Host\t: x\r\n\r\n", "400 Bad Request", true},
    };
    uint64_t id = 200;
    for (auto &c : cases) {
        // A connection of its own for each case, because one that was refused with a close takes
        // no further requests.
        http.on_accept(id, 80, &tcp);
        std::string out = ask(c.request, id);
        EXPECT_EQ(0u, out.find(std::string("HTTP/1.1 ") + c.status)) << c.why << ": " << out;
        EXPECT_EQ(c.closes, tcp.closed((uint32_t)id)) << c.why;
        // After the PUT this also proves that its three body bytes were skipped. Left in the
        // buffer, they would turn the next request line into "abcGET /a HTTP/1.1".
        if (!c.closes) {   // the connection goes on with the next request
            out = ask("GET /a HTTP/1.1\r\n" + basic + "\r\n", id);
            EXPECT_NE(std::string::npos, out.find("200 OK")) << c.why;
        } else {           // nothing more is read
            EXPECT_EQ("", ask("GET /a HTTP/1.1\r\n" + basic + "\r\n", id)) << c.why;
        }
        id += 2;
    }
}

// Of the announced 30 MB only "--b" is sent, so an answer here can rest on nothing but the header.
// That is the point: a refused upload is turned away before its data is taken in.
TEST_F(http_service_test, uploads_are_checked_at_their_header)
{
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 30000000\r\n";
    struct upload_case {
        const char *why;
        std::string headers;
        // Searching for an empty string gives 0 whatever the output is, so for accepted rows the
        // check that tells is the next one, that the connection stays open.
        const char *answer;   // empty: accepted, the body is awaited
    } cases[] = {
        {"firmware-sized body with credentials", basic, ""},
        {"credentials in the query", "", ""},
        {"no credentials", "", "HTTP/1.1 401"},
        {"open file path is no exception", "", "HTTP/1.1 401"},
        {"from another site", basic + "Host: d\r\nOrigin: http://evil\r\n", "HTTP/1.1 403"},
    };
    uint64_t id = 300;
    for (auto &c : cases) {
        http.on_accept(id, 80, &tcp);
        // The target is picked by words in the description: "query" adds the credentials to the
        // URL, "open" asks for a name ending in .htm, anything else gets the plain path. Rewording
        // a description can therefore change what is sent.
        std::string target = std::string(c.why).find("query") != std::string::npos ? "/x?id=s1&user=kestr&pass=kestr"
                             : std::string(c.why).find("open") != std::string::npos ? "/x.htm"
                                                                                     : "/x?id=s1";
        std::string out = ask("POST " + target + " HTTP/1.1\r\n" + c.headers + multipart + "\r\n--b", id);
        EXPECT_EQ(0u, out.find(c.answer)) << c.why << ": " << out;
        // A refusal must also close, since the client may go on sending the rest of the body,
        // which would otherwise be read as new requests.
        EXPECT_EQ(*c.answer != 0, tcp.closed((uint32_t)id)) << c.why;
        id += 2;
    }
}

// Version 1.1 keeps the connection unless told to close, and 1.0 closes unless told to keep it.
// Both defaults and both overrides matter, because a client that waits for the close would hang on
// a connection left open.
TEST_F(http_service_test, connection_close_and_http10)
{
    http.add_page("/a", page);
    // The second request is already in the buffer when the first asks for the close, and it must
    // not be served.
    std::string out = ask("GET /a HTTP/1.1\r\n" + basic + "Connection: close\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(1, count_of(out, "200 OK"));
    EXPECT_NE(std::string::npos, out.find("Connection: close\r\n"));
    EXPECT_TRUE(tcp.closed(100));

    http.on_accept(102, 80, &tcp);
    out = ask("GET /a?user=kestr&pass=kestr HTTP/1.0\r\n\r\n", 102);
    // The status line names HTTP/1.1 even though the request came as 1.0.
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK"));
    EXPECT_TRUE(tcp.closed(102));

    http.on_accept(104, 80, &tcp);
    ask("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n" + basic + "\r\n", 104);
    EXPECT_FALSE(tcp.closed(104));
}

TEST_F(http_service_test, login_rule)
{
    // Pages added without an access argument fall under the login rule. The others state their
    // kind: setter, onvif or open.
    http.add_page("/get_status", page);
    http.add_page("/onvifcfind", page);
    http.add_page("/set_pwd", page, http_access::setter);
    http.add_page("/onvif/device_service", page, http_access::onvif);
    http.add_page("/onvif/Media", page, http_access::onvif);
    http.add_page("/0.flv", page, http_access::open);
    http.add_page("/", page);
    // A stream path that equals an API path does not replace it nor open it.
    input_cfg[0].outputs[0].targets.http_flv_uri = "/get_status";
    // Both conditions for an open page hold here: it is registered as open and the settings name
    // its path. The login must be asked for all the same, as /get_status was first added as a
    // protected page.
    http.add_page("/get_status", page, http_access::open);
    write_file("/app.js", "js");
    write_file("/secret.txt", "s");

    struct auth_case {
        const char *why;
        // Names of changing calls are tried in several spellings. "%52" is the letter R, so
        // "System%52eboot" turns into SystemReboot once the form is decoded and has to be refused
        // like the plain word.
        std::string request;
        bool allowed;
    } cases[] = {
        {"api page without credentials", "GET /get_status HTTP/1.1\r\n\r\n", false},
        {"api page shadowed by stream path", "GET /get_status HTTP/1.1\r\n\r\n", false},
        {"page containing onvif", "GET /onvifcfind HTTP/1.1\r\n\r\n", false},
        {"api page with user and pass", "GET /get_status?user=kestr&pass=kestr HTTP/1.1\r\n\r\n", true},
        {"api page with basic", "GET /get_status HTTP/1.1\r\n" + basic + "\r\n", true},
        {"wrong password", "GET /get_status HTTP/1.1\r\nAuthorization: Basic a2VzdHI6eA==\r\n\r\n", false},
        {"script file", "GET /app.js HTTP/1.1\r\n\r\n", true},
        {"other file", "GET /secret.txt HTTP/1.1\r\n\r\n", false},
        {"onvif query", post("/onvif/device_service", "<s:Envelope>GetDeviceInformation"), true},
        {"onvif reboot", post("/onvif/device_service", "<s:Envelope>SystemReboot"), false},
        {"onvif reboot encoded in a form", post("/onvif/device_service", "xml=System%52eboot"), false},
        {"onvif set time", post("/onvif/device_service", "<?xml?>SetSystemDateAndTime"), false},
        {"onvif set user", post("/onvif/device_service", "<s:Envelope><s:Body><tds:SetUser>"), false},
        {"onvif set network", post("/onvif/device_service", "<?xml?><SetNetworkInterfaces/>"), false},
        {"onvif factory reset", post("/onvif/device_service", "<env:Envelope><tds:SetSystemFactoryDefault>"), false},
        {"onvif change in a percent-encoded form",
         post("/onvif/device_service", "xml=%3Cs%3AEnvelope%3E%3Ctds%3ASetUser%3E"), false},
        {"onvif change in a query", "GET /onvif/device_service?xml=%3Ctds:CreateUsers%3E HTTP/1.1\r\n\r\n", false},
        {"onvif change in a body the parser takes for a form",
         post("/onvif/device_service", "<SOAP-ENV:Envelope xmlns:a=\"b\"><tds:SetHostname>"), false},
        {"onvif read with a setting-like word", post("/onvif/Media", "<s:Envelope><timg:GetImagingSettings>"), true},
        {"root for edge", "GET / HTTP/1.1\r\nUser-Agent: Mozilla Edge/18\r\n\r\n", true},
        {"root for others", "GET / HTTP/1.1\r\nUser-Agent: Mozilla\r\n\r\n", false},
    };
    for (auto &c : cases) {
        std::string out = ask(c.request);
        // Allowed means here no more than "not answered with 401"; which page or file replied is
        // not looked at.
        bool refused = out.find("HTTP/1.1 401 UNAUTHORIZED\r\n") == 0;
        EXPECT_EQ(!c.allowed, refused) << c.why << ": " << out;
        // Both schemes have to be offered in the same refusal, so that a client can pick the one
        // it knows.
        if (refused) {
            EXPECT_NE(std::string::npos, out.find("WWW-Authenticate: Basic realm=\"kelm\"\r\n"));
            EXPECT_NE(std::string::npos, out.find("WWW-Authenticate: Digest realm=\"kelm\", nonce=\""));
        }
    }
    // The stream page of /0.flv is open while the settings name it.
    input_cfg[0].outputs[0].targets.http_flv_uri = "/0.flv";
    EXPECT_EQ(0u, ask("GET /0.flv HTTP/1.1\r\n\r\n").find("HTTP/1.1 200"));
    // The page is still registered as open. Only the setting has moved to another name, and that
    // alone brings the login back.
    input_cfg[0].outputs[0].targets.http_flv_uri = "/1.flv";
    EXPECT_EQ(0u, ask("GET /0.flv HTTP/1.1\r\n\r\n").find("HTTP/1.1 401"));

    // A stream page that declines (an empty playlist) does not open the file of its name.
    input_cfg[0].outputs[0].targets.http_hls_uri = "/secret.txt";
    // The declining page is open and named by the settings, while the file behind it is protected.
    // The two requests below differ only in their credentials.
    http.add_page("/secret.txt", [](const std::string &, http_params, http_response &, const std::string &,
                                    const std::string &, uint64_t, int) { return false; },
                  http_access::open);
    EXPECT_EQ(0u, ask("GET /secret.txt HTTP/1.1\r\n\r\n").find("HTTP/1.1 404 Not Found"));
    // With a login the request passes on from the declining page to the file of the same name,
    // whose single byte "s" ends the answer.
    std::string out = ask("GET /secret.txt HTTP/1.1\r\n" + basic + "\r\n");
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK"));
    EXPECT_EQ('s', out.back());
}

TEST_F(http_service_test, digest_login_over_the_connection)
{
    http.add_page("/get_status", page);
    std::string challenge = ask("GET /get_status HTTP/1.1\r\n\r\n");
    // The 7 is the length of nonce=" with its quote, so p stands on the first character of the
    // value and the next quote ends it.
    size_t p = challenge.find("nonce=\"") + 7;
    std::string nonce = challenge.substr(p, challenge.find('"', p) - p);
    // Method, uri, nonce, count and cnonce must equal those in the header built below, because the
    // server computes the response from them again and compares.
    std::string resp = digest_expected("GET", "/get_status", "kestr", "kelm", "kestr", nonce, "00000001", "ab", true);
    std::string auth = "Authorization: Digest username=\"kestr\", realm=\"kelm\", nonce=\"" + nonce +
                       "\", uri=\"/get_status\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"ab\", response=\"" +
                       resp + "\"\r\n";
    EXPECT_EQ(0u, ask("GET /get_status HTTP/1.1\r\n" + auth + "\r\n").find("HTTP/1.1 200 OK"));
    // The same nonce comes with the count 00000001 a second time. A client has to raise the count
    // for each further request.
    EXPECT_EQ(0u, ask("GET /get_status HTTP/1.1\r\n" + auth + "\r\n").find("HTTP/1.1 401"));   // replay
}

// All requests here carry valid credentials, so a 403 can only come from the check of where the
// request started. A browser adds stored credentials by itself, which is why a login alone is not
// enough for a page that changes something.
TEST_F(http_service_test, setters_refused_from_another_site)
{
    http.add_page("/set_pwd", page, http_access::setter);
    http.add_page("/get_status", page);
    struct origin_case {
        const char *why;
        // Origin and Referer are compared with Host including the port, so a page on the default
        // port is foreign to a service on 8000. Each header that is present has to agree: a
        // matching Origin does not make up for a foreign Referer. With none of them the request is
        // let through, as a client that is no browser sends none.
        const char *headers;
        const char *path;
        bool allowed;
    } cases[] = {
        {"no origin", "Host: 192.168.1.169\r\n", "/set_pwd", true},
        {"same site", "Host: 192.168.1.169\r\nOrigin: http://192.168.1.169\r\n", "/set_pwd", true},
        {"same site with port", "Host: 192.168.1.169:8000\r\nOrigin: http://192.168.1.169:8000\r\n", "/set_pwd", true},
        {"other host", "Host: 192.168.1.169\r\nOrigin: http://evil.example\r\n", "/set_pwd", false},
        {"other port", "Host: 192.168.1.169:8000\r\nOrigin: http://192.168.1.169\r\n", "/set_pwd", false},
        {"null origin", "Host: 192.168.1.169\r\nOrigin: null\r\n", "/set_pwd", false},
        // a navigation, an image or a link carries no Origin: the browser still says where from
        {"cross-site fetch", "Host: 192.168.1.169\r\nSec-Fetch-Site: cross-site\r\n", "/set_pwd", false},
        {"same-origin fetch", "Host: 192.168.1.169\r\nSec-Fetch-Site: same-origin\r\n", "/set_pwd", true},
        {"typed by the user", "Host: 192.168.1.169\r\nSec-Fetch-Site: none\r\n", "/set_pwd", true},
        {"other host's page", "Host: 192.168.1.169\r\nReferer: http://evil.example/a.htm\r\n", "/set_pwd", false},
        {"other port's page", "Host: 192.168.1.169:8000\r\nReferer: http://192.168.1.169/a.htm\r\n", "/set_pwd",
         false},
        {"own page", "Host: 192.168.1.169:8000\r\nReferer: http://192.168.1.169:8000/index.htm?x=1\r\n", "/set_pwd",
         true},
        {"own origin, other referer", "Host: 192.168.1.169\r\nOrigin: http://192.168.1.169\r\n"
                                      "Referer: http://evil.example/\r\n", "/set_pwd", false},
        {"referer no url", "Host: 192.168.1.169\r\nReferer: evil\r\n", "/set_pwd", false},
        {"getter linked from another site", "Host: 192.168.1.169\r\nSec-Fetch-Site: cross-site\r\n"
                                            "Referer: http://evil.example/\r\n", "/get_status", true},
        {"getter from another site", "Host: 192.168.1.169\r\nOrigin: http://evil.example\r\n", "/get_status", true},
    };
    for (auto &c : cases) {
        std::string out = ask(std::string("GET ") + c.path + " HTTP/1.1\r\n" + c.headers + basic + "\r\n");
        EXPECT_EQ(c.allowed, out.find("HTTP/1.1 200 OK") == 0) << c.why << ": " << out;
        if (!c.allowed) {
            EXPECT_EQ(0u, out.find("HTTP/1.1 403 Forbidden")) << c.why;
        }
    }
    // An ONVIF request that changes the device is a setter too; one that reads is not.
    http.add_page("/onvif/device_service", page, http_access::onvif);
    // Both requests below share path, headers and credentials, so the body alone decides between
    // 403 and 200.
    std::string cross = "Host: 192.168.1.169\r\nOrigin: http://evil.example\r\n" + basic;
    std::string body = "<s:Envelope>SystemReboot";
    std::string out = ask("POST /onvif/device_service HTTP/1.1\r\n" + cross + "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(0u, out.find("HTTP/1.1 403 Forbidden")) << out;
    body = "<s:Envelope>GetDeviceInformation";
    out = ask("POST /onvif/device_service HTTP/1.1\r\n" + cross + "Content-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK")) << out;
}

// An exact path wins over a fragment. "/0.ts" contains ".ts" as well, yet it has to reach its own
// page.
TEST_F(http_service_test, page_lookup_exact_then_ts_fragment)
{
    std::vector<std::string> hits;
    // Builds a handler that notes its own name instead of the path, which shows which entry was
    // chosen. The list is captured by reference, so no request may reach these pages once the test
    // body has ended.
    auto named = [&](const char *name) {
        return [&hits, name](const std::string &, http_params, http_response &r, const std::string &,
                             const std::string &, uint64_t, int) {
            hits.push_back(name);
            r.content_type = "text/plain";
            return true;
        };
    };
    http.add_page("/0.ts", named("ts"), http_access::open);
    // In spite of the function's name the text is matched inside the path, not at its start: both
    // "/0_15.ts" and "/dir/x.tsv" get here.
    http.add_prefix_page(".ts", named("segment"));
    ask("GET /0.ts HTTP/1.1\r\n\r\n");
    ask("GET /0_15.ts HTTP/1.1\r\n\r\n");
    ask("GET /dir/x.tsv HTTP/1.1\r\n" + basic + "\r\n");   // routed alike, but no open name
    EXPECT_EQ((std::vector<std::string>{"ts", "segment", "segment"}), hits);
    // Asks the page table directly; false says that no entry took the path.
    http_response r;
    EXPECT_FALSE(http.route("/nothing", {}, r, "", "", 100, 80));
}

TEST_F(http_service_test, static_files_types_cache_and_canonical_keys)
{
    write_file("/index.htm", "<html>");
    write_file("/app.js", "one");
    write_file("/pic.png", "png");
    write_file("/log", "line");
    // The folder has to exist so that "/iframe/../app.js" is a valid path on disk. Its 404 then
    // comes from the rule against "..", not from a missing file.
    ASSERT_EQ(0, mkdir((root + "/iframe").c_str(), 0755));
    struct file_case {
        const char *path;
        const char *type;
        const char *cache;
    } cases[] = {
        {"/index.htm", "text/html; charset=utf-8", "no-cache"},
        {"/app.js", "application/javascript; charset=utf-8", "public, max-age=3600"},
        {"/pic.png", "image/png", "public, max-age=3600"},
        {"/log", "text/plain; charset=utf-8", "no-store"},
    };
    for (auto &c : cases) {
        // Credentials go along each time, so that the login rule cannot decide the outcome for a
        // name such as /log.
        std::string out = ask(std::string("GET ") + c.path + " HTTP/1.1\r\n" + basic + "\r\n");
        EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK\r\n")) << c.path;
        EXPECT_NE(std::string::npos, out.find(std::string("Content-Type: ") + c.type + "\r\n")) << c.path;
        EXPECT_NE(std::string::npos, out.find(std::string("Cache-Control: ") + c.cache + "\r\n")) << c.path;
    }
    // Served from memory after the first read, under one key whatever the spelling.
    write_file("/app.js", "two");
    for (const char *p : {"/app.js", "//app.js", "/./app.js", "/iframe/../app.js"}) {
        std::string out = ask(std::string("GET ") + p + " HTTP/1.1\r\n\r\n");
        if (std::string(p).find("..") != std::string::npos) {
            EXPECT_EQ(0u, out.find("HTTP/1.1 404 Not Found")) << p;
        } else {
            // The disk already holds "two", so "one" can only come from memory.
            EXPECT_EQ("one", out.substr(out.size() - 3)) << p;
        }
    }
    // Now the odd spelling is read first and the plain one second. Getting the old "a" proves that
    // the entry was stored under the cleaned path and not under the text of the request.
    write_file("/fresh.js", "a");
    ask("GET //./fresh.js HTTP/1.1\r\n\r\n");
    write_file("/fresh.js", "b");
    std::string out = ask("GET /fresh.js HTTP/1.1\r\n\r\n");
    EXPECT_EQ("a", out.substr(out.size() - 1));
    // The log is read anew each time; missing files and directories are 404.
    write_file("/log", "line2");
    out = ask("GET /log HTTP/1.1\r\n" + basic + "\r\n");
    EXPECT_EQ("line2", out.substr(out.size() - 5));
    EXPECT_EQ(0u, ask("GET /missing.js HTTP/1.1\r\n\r\n").find("HTTP/1.1 404 Not Found\r\n"));
    // Asked with credentials, as otherwise a 401 could hide how a directory is treated.
    EXPECT_EQ(0u, ask("GET /iframe HTTP/1.1\r\n" + basic + "\r\n").find("HTTP/1.1 404"));
}

// A target may hold no control byte, in the path or in the query. Otherwise the name that is
// judged and the file that is opened could differ: "/log", a NUL and ".js" end like an open
// script, while a C string stops at "/log".
TEST_F(http_service_test, control_bytes_in_the_target_are_refused)
{
    http.add_page("/a", page);
    write_file("/log", "status log");
    // The explicit length of 8 keeps the NUL and the three characters behind it; without it the
    // string would end after "/log".
    for (std::string target : {std::string("/log\0.js", 8), std::string("/a\x01"), std::string("/a\tb"),
                               std::string("/a\x7f"), std::string("/a?x=\x1b")}) {
        for (const std::string &method : {"GET", "POST"}) {
            // The same id can be used again in each round because on_close ends the connection
            // before the next accept.
            http.on_accept(500, 80, &tcp);
            std::string out = ask(method + " " + target + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 500);
            EXPECT_EQ(0u, out.find("HTTP/1.1 400 Bad Request")) << method << " " << target;
            EXPECT_TRUE(tcp.closed(500));
            http.on_close(500);
        }
    }
    EXPECT_TRUE(calls.empty());
    // The file /log exists, but it must not be served for a name that merely starts like it.
    EXPECT_EQ(0u, ask("GET /log.js HTTP/1.1\r\n\r\n").find("HTTP/1.1 404"));
}

// A large body is taken in only after a login at the header. A small one is awaited even from an
// anonymous client, since a form may carry the credentials in its body. The cases put the border
// somewhere between 60000 and 1000000 bytes. An open name does not help: a large body without a
// login gets a 413.
TEST_F(http_service_test, a_body_waits_for_the_login_at_its_header)
{
    http.add_page("/a", page);
    http.add_page("/onvif/device_service", page, http_access::onvif);
    // The header is left open here, so that each case can add credentials or end it at once.
    const std::string big = "POST /a HTTP/1.1\r\nContent-Length: 1000000\r\n";
    struct body_case {
        const char *why;
        std::string head;
        const char *answer;   // empty: the body is awaited
    } cases[] = {
        {"anonymous large body", big + "\r\n", "HTTP/1.1 401"},
        {"wrong password", big + "Authorization: Basic a2VzdHI6eA==\r\n\r\n", "HTTP/1.1 401"},
        {"logged in", big + basic + "\r\n", ""},
        {"large body to an open name", "POST /x.htm HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413"},
        {"small anonymous body", "POST /a HTTP/1.1\r\nContent-Length: 60000\r\n\r\n", ""},
    };
    uint64_t id = 600;
    for (auto &c : cases) {
        http.on_accept(id, 80, &tcp);
        // The 30000 bytes are fewer than any case announces, so no body is complete and whatever
        // is answered was decided without it.
        std::string out = ask(c.head + std::string(30000, 'x'), id);
        EXPECT_EQ(0u, out.find(c.answer)) << c.why << ": " << out;
        EXPECT_EQ(*c.answer != 0, tcp.closed((uint32_t)id)) << c.why;
        if (*c.answer)   // refused: nothing of the body is kept
            EXPECT_EQ(0u, http.inflight_bytes()) << c.why;
        http.on_close(id);
        // For the accepted cases it is the close that must give back the bytes of the unfinished
        // body; otherwise the count would grow with each broken connection.
        EXPECT_EQ(0u, http.inflight_bytes()) << c.why;
        id += 2;
    }
    // A form that carries its credentials in the body still logs in.
    EXPECT_EQ(0u, ask(post("/a", "user=kestr&pass=kestr&x=1")).find("HTTP/1.1 200 OK"));
    // The logged-in body arrives whole and is answered once.
    std::string body(200000, 'y');
    std::string out = ask("POST /a HTTP/1.1\r\n" + basic + "Content-Length: 200000\r\n\r\n" + body);
    EXPECT_EQ(1, count_of(out, "200 OK"));
}

TEST_F(http_service_test, deadlines_bound_requests_and_idle_connections)
{
    // Three different numbers, so that the recorded list tells which of the limits was set and in
    // what order.
    http_timeouts t;
    t.header_ms = 111;
    t.idle_ms = 222;
    t.body_ms = 333;
    // The limits belong to the class, not to this object. SetUp accepted connection 100 before
    // this call, which is why 10000 and not 111 stands as its first deadline.
    http_service::set_timeouts(t);
    http.add_page("/a", page);
    http.add_page("/0.ts", [](const std::string &, http_params, http_response &r, const std::string &,
                              const std::string &, uint64_t, int) {
        r.content_type = "octet";
        r.endless = true;
        return true;
    }, http_access::open);
    EXPECT_EQ((std::vector<int64_t>{10000}), tcp.deadlines[100]);   // from the accept
    tcp.deadlines.clear();
    // Gives back a copy of the list as it is at the moment of the call.
    auto deadlines = [&] { return tcp.deadlines[100]; };
    http.on_recv(100, chunk("GET /a HTTP/1.1\r\n"));
    http.on_recv(100, chunk("X: 1\r\n"));   // trickling bytes do not move it
    EXPECT_EQ((std::vector<int64_t>{111}), deadlines());
    http.on_recv(100, chunk(basic + "\r\n"));
    EXPECT_EQ((std::vector<int64_t>{111, 222}), deadlines());   // answered: idle
    http.on_recv(100, chunk("POST /a HTTP/1.1\r\n" + basic + "Content-Length: 10\r\n\r\nab"));
    http.on_recv(100, chunk("cd"));
    // The POST arrives with its whole header, yet 111 is set first and 333 follows when the body
    // begins. The later "cd" adds no entry, so a slow sender cannot stretch the time for the body.
    EXPECT_EQ((std::vector<int64_t>{111, 222, 111, 333}), deadlines());
    // "ab", "cd" and "efghij" make up the announced 10 bytes. The request is answered and the idle
    // limit takes over.
    http.on_recv(100, chunk("efghij"));
    EXPECT_EQ(222, deadlines().back());
    // Put back by hand, because the fixture does not reset these limits.
    http_service::set_timeouts(http_timeouts());

    // Once a stream answer starts, the connection carries only the stream.
    calls.clear();
    tcp.clear();
    // A request follows the stream request in the same chunk and one more comes later. Neither may
    // be answered, as the text would land in the middle of the stream data.
    http.on_recv(100, chunk("GET /0.ts HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n" + basic + "\r\n"));
    http.on_recv(100, chunk("GET /a HTTP/1.1\r\n" + basic + "\r\n"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ("", tcp.to(100));
    // The last deadline is 0 in place of a request or idle limit, which would cut off a stream
    // that is still running.
    EXPECT_EQ(0, deadlines().back());
    EXPECT_EQ(0u, http.inflight_bytes());
}

TEST_F(http_service_test, only_regular_files_by_their_own_extension)
{
    // ".json" begins with ".js" but is another extension, so it stays behind the login. Comparing
    // only the first letters would open it.
    write_file("/secret.json", "s");
    write_file("/page.html", "<p>");
    // Opening a FIFO for reading normally blocks until someone writes to it. A service that did so
    // would hang in this test instead of answering 404.
    ASSERT_EQ(0, mkfifo((root + "/pipe.js").c_str(), 0644));
    // Reading /dev/zero never comes to an end, so the answer has to be settled before any content
    // is read.
    ASSERT_EQ(0, symlink("/dev/zero", (root + "/zero.js").c_str()));
    EXPECT_EQ(0u, ask("GET /secret.json HTTP/1.1\r\n\r\n").find("HTTP/1.1 401"));
    EXPECT_EQ(0u, ask("GET /page.html HTTP/1.1\r\n\r\n").find("HTTP/1.1 200"));
    EXPECT_EQ(0u, ask("GET /pipe.js HTTP/1.1\r\n\r\n").find("HTTP/1.1 404"));   // returns, no reader
    EXPECT_EQ(0u, ask("GET /zero.js HTTP/1.1\r\n\r\n").find("HTTP/1.1 404"));
}

// Double slashes and "." are removed, and a trailing slash goes except for the root itself. ".."
// is refused and not resolved, even where the result would stay inside: "/a/../b" fails. Three
// dots are an ordinary name.
TEST(http_canonical, paths)
{
    struct c {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {{"/a//b/./c", true, "/a/b/c"}, {"//index.htm", true, "/index.htm"}, {"/", true, "/"},
                 {"/a/../b", false, ""}, {"/..", false, ""}, {"/a/...", true, "/a/..."}, {"/d/", true, "/d"}};
    for (auto &k : cases) {
        std::string out;
        EXPECT_EQ(k.ok, http_canonical_path(k.in, out)) << k.in;
        // The output is compared only on success; after a refusal its content is left open.
        if (k.ok) {
            EXPECT_EQ(k.out, out) << k.in;
        }
    }
}

} // namespace

// Wrong passwords from one peer: the first few are answered at once, then every next check waits
// its turn, on every connection of that peer, without holding up the dispatcher; the right
// password, when its turn comes, gets in and ends the slow-down.
TEST_F(http_service_test, wrong_passwords_are_slowed_down_and_the_right_one_still_gets_in)
{
    login_throttle_limits l;
    // Two failures are free, the third starts a delay of 200 ms, and the next one doubles it to
    // the maximum of 400 ms.
    l.free_failures = 2;
    l.first_delay_ms = 200;
    l.max_delay_ms = 400;
    web_login_throttle().set_limits(l);
    http.add_page("/get_status", page);
    const std::string wrong = "GET /get_status HTTP/1.1\r\nAuthorization: Basic a2VzdHI6d3Jvbmc=\r\n\r\n";
    const std::string right = "GET /get_status HTTP/1.1\r\n" + basic + "\r\n";
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(0u, ask(wrong).find("HTTP/1.1 401")) << i;
    // No wake was asked for, so both refusals were given without a delay.
    EXPECT_TRUE(tcp.wakes[100].empty());
    EXPECT_EQ(0u, ask(wrong).find("HTTP/1.1 401"));   // the third: its delay starts now
    EXPECT_EQ("", ask(wrong));                           // the fourth waits for its turn
    ASSERT_EQ(1u, tcp.wakes[100].size());
    // The wake is set for what is left of the 200 ms, so it may be a little shorter but must not
    // be 0.
    EXPECT_GT(tcp.wakes[100][0], 0);
    EXPECT_LE(tcp.wakes[100][0], 200);
    http.on_accept(102, 80, &tcp);
    EXPECT_EQ("", ask(right, 102));   // the right one waits too: no check before its turn
    http.on_accept(104, 80, &tcp);
    EXPECT_EQ(0u, ask("GET /get_status HTTP/1.1\r\n\r\n", 104).find("HTTP/1.1 401"));   // no guess, no wait
    EXPECT_EQ("", ask("", 102));   // an early wake changes nothing

    // Just over the 200 ms that started with the third refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    EXPECT_EQ(0u, ask("", 100).find("HTTP/1.1 401"));   // its turn: checked, refused, next delay 400
    // The check just made on connection 100 has started the 400 ms delay, and it holds for this
    // connection as well.
    EXPECT_EQ("", ask("", 102));
    std::this_thread::sleep_for(std::chrono::milliseconds(420));
    std::string out = ask("", 102);
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK")) << out;
    EXPECT_EQ(0u, ask(wrong).find("HTTP/1.1 401"));   // the right password ended the slow-down
    // The wrong password just sent is the first failure after the success and so still one of the
    // two free ones: nobody has to wait.
    EXPECT_EQ(0u, web_login_throttle().wait_ms(tcp_peer_addr(), monotonic_ms()));
}

// A link in the web root opens what it points to only inside the root, and the login rule is
// judged on the file opened, not on the link's name.
TEST_F(http_service_test, links_serve_only_inside_the_web_root_under_the_rule_of_what_they_open)
{
    test_util::temp_dir outside("mgout");
    write_file("/notes.txt", "private");
    write_file("/page.htm", "page");
    test_util::write_file(outside.path + "/secret.ini", "html_password=x");
    // a sibling folder whose name only begins like the root's
    std::string sibling = root + "2";
    mkdir(sibling.c_str(), 0700);
    test_util::write_file(sibling + "/other.htm", "sibling");
    struct link_case {
        const char *name;
        // A relative target such as "page.htm" is resolved from the folder of the link, which is
        // the root. The target of /z.js starts with the text of the root but leaves it through
        // "..", so comparing the text as written would not be enough.
        std::string target;
        const char *anonymous;   // status without credentials
        const char *with_login;  // status with them
        const char *body;        // what a 200 holds
    } cases[] = {
        {"/x.htm", outside.path + "/secret.ini", "404", "404", ""},
        {"/x.css", "/etc/passwd", "404", "404", ""},
        {"/y.htm", sibling + "/other.htm", "404", "404", ""},
        {"/z.js", root + "/../" + outside.path.substr(outside.path.rfind('/') + 1) + "/secret.ini", "404", "404", ""},
        {"/n.htm", root + "/notes.txt", "401", "200", "private"},
        {"/p.css", "page.htm", "200", "200", "page"},
        {"/d.htm", "/", "404", "404", ""},
    };
    for (auto &c : cases) {
        ASSERT_EQ(0, symlink(c.target.c_str(), (root + c.name).c_str())) << c.name;
        std::string out = ask(std::string("GET ") + c.name + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(0u, out.find(std::string("HTTP/1.1 ") + c.anonymous)) << c.name << ": " << out;
        out = ask(std::string("GET ") + c.name + " HTTP/1.1\r\n" + basic + "\r\n");
        EXPECT_EQ(0u, out.find(std::string("HTTP/1.1 ") + c.with_login)) << c.name << ": " << out;
        // Looks at the answer with credentials, the later of the two. Rows that expect no content
        // leave the text empty.
        if (*c.body) {
            EXPECT_EQ(c.body, out.substr(out.size() - strlen(c.body))) << c.name;
        }
        // Whatever the status is, nothing of the two outside files may show up; "root:" stands for
        // the first entry of the usual passwd file.
        EXPECT_EQ(std::string::npos, out.find("html_password")) << c.name;
        EXPECT_EQ(std::string::npos, out.find("root:")) << c.name;
    }
    // The sibling folder lies beside the root and not in it, and it was made with a plain mkdir,
    // so the test has to remove it itself.
    std::string cleanup = "rm -rf '" + sibling + "'";
    EXPECT_EQ(0, system(cleanup.c_str()));
}
