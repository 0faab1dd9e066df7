// onvifc.cpp - libonvifc: the WS-Discovery search thread with its device list, and the SOAP client
// (HTTP/1.1 with time-outs and size bounds) that reads a device's stream address.
#include "onvifc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "onvif_wsse.h"
#include "soap_xml.h"
#include "text.h"

namespace {

// Answers are matched on these namespace URIs and not on prefixes, because each device is free to
// choose its own prefixes.
const char *const ns_wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const char *const ns_wsdd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char *const ns_tt = "http://www.onvif.org/ver10/schema";
const char *const ns_tds = "http://www.onvif.org/ver10/device/wsdl";
const char *const ns_trt = "http://www.onvif.org/ver10/media/wsdl";

// Bounds the device list: once it is full, new endpoints are dropped while known ones are still
// refreshed.
const size_t max_devices = 256;
// Used twice: http_post stops reading once the raw reply passes this size, and dechunk refuses any
// single chunk larger than it.
const size_t max_response = 1u << 20;
const int probe_period_s = 30;
const int listen_ms = 3000;
// A quiet round is 3 s of listening plus 30 s of waiting, so three of them take 99 s, just inside
// this limit.
const int forget_after_s = 100;   // three rounds without an answer

// Monotonic time, so setting the system clock does not stretch or cut a deadline or a device's
// age. Wall-clock time is used only for the login token and the clock offset.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Builds a version 4 UUID, used for the probe's MessageID and, cut short, as the Digest cnonce.
std::string uuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        memset(b, 0, sizeof b);
    // These two bytes carry the version and the variant, so their top bits are forced: 0xab in
    // b[6] becomes 0x4b, and 0xff in b[8] becomes 0xbf. The text is 36 characters plus the
    // terminator, which fits in t.
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
    char t[40];
    snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return t;
}

// True when poll reports anything on the descriptor, errors and hang-ups included; the caller
// learns which from its next socket call. False means time-out or a failed poll.
bool wait_fd(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        // Callers pass "deadline minus now", which may already be negative. poll would take a
        // negative value as "wait for ever", so it becomes a single immediate check.
        int r = poll(&p, 1, ms < 0 ? 0 : ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

// ---- URL and HTTP -------------------------------------------------------------------------------

struct url_parts {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// Splits a plain http URL. After the scheme, "user@cam:8080/svc" gives host "cam", port 8080 and
// path "/svc". Other schemes return false. u may be partly filled on failure, so use it only when
// the result is true.
bool parse_url(const std::string &url, url_parts &u)
{
    if (url.compare(0, 7, "http://") != 0)
        return false;
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // Login data in front of the host is dropped; the credentials used are those in the session.
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        std::string p = authority.substr(colon + 1);
        // At most five digits, so atoi cannot overflow; a value such as 99999 passes here and is
        // stopped by the range check below.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        u.port = atoi(p.c_str());
        authority.resize(colon);
    }
    if (authority.empty() || u.port <= 0 || u.port > 65535)
        return false;
    // Host and path are pasted unescaped into the request line and the Host header, so a space, CR
    // or LF in them would break up the request.
    for (char c : authority + u.path)
        if ((unsigned char)c <= 0x20 || c == 0x7f)
            return false;
    u.host = authority;
    return true;
}

// Returns a connected, non-blocking socket that the caller must close, or -1. Only IPv4 and only
// the first resolved address are tried.
int connect_to(const url_parts &u, int64_t deadline)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(u.host.c_str(), std::to_string(u.port).c_str(), &hints, &res) != 0 || !res)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        int r = connect(fd, res->ai_addr, res->ai_addrlen);
        int err = 0;
        socklen_t el = sizeof err;
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
        // attempt ends either way, so SO_ERROR has to be read to tell success from refusal.
        if (r != 0 && (errno != EINPROGRESS || !wait_fd(fd, POLLOUT, (int)(deadline - now_ms())) ||
                       getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

struct http_reply {
    int status = 0;
    std::string headers;
    std::string body;
};

// Finds the first header of that name, ignoring case, and returns its trimmed value, or an empty
// string. The search begins after the first CRLF, which skips the status line, and the block must
// keep the CRLF that ends its last header.
std::string header_value(const std::string &headers, const char *name)
{
    size_t n = strlen(name);
    size_t at = 0;
    while ((at = headers.find("\r\n", at)) != std::string::npos) {
        at += 2;
        // The colon must follow the name directly, so a longer header that merely begins with the
        // same letters does not match.
        if (strncasecmp(headers.c_str() + at, name, n) == 0 && headers.compare(at + n, 1, ":") == 0) {
            size_t e = headers.find("\r\n", at);
            return xml_trim(headers.substr(at + n + 1, e == std::string::npos ? std::string::npos : e - at - n - 1));
        }
    }
    return std::string();
}

// Undoes chunked coding. With "5\r\nhello\r\n0\r\n", the size line ends at 1, the data starts at
// 3, five bytes are copied, and the next size line is at 3 + 5 + 2 = 10, where the 0 ends the
// body. A body cut off before that returns false.
bool dechunk(const std::string &in, std::string &out)
{
    out.clear();
    size_t at = 0;
    for (;;) {
        size_t e = in.find("\r\n", at);
        if (e == std::string::npos)
            return false;
        // strtoul stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        unsigned long n = strtoul(in.c_str() + at, nullptr, 16);
        // Checked before n enters any sum, so at + n below cannot wrap around.
        if (n > max_response)
            return false;
        at = e + 2;
        if (n == 0)
            return true;
        if (in.size() < at + n)
            return false;
        out.append(in, at, n);
        at += n + 2;
    }
}

// One POST; false when the device could not be reached or the answer is not HTTP.
bool http_post(const url_parts &u, const std::string &body, const std::string &extra_headers, http_reply &r,
               int timeout_ms)
{
    // One absolute deadline covers connecting, sending and receiving; each wait gets only what is
    // left of it.
    int64_t deadline = now_ms() + timeout_ms;
    int fd = connect_to(u, deadline);
    if (fd < 0)
        return false;
    // The port is left out of Host when it is the default 80.
    std::string host = u.host + (u.port == 80 ? "" : ":" + std::to_string(u.port));
    std::string req = "POST " + u.path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        if (!wait_fd(fd, POLLOUT, (int)(deadline - now_ms()))) {
            close(fd);
            return false;
        }
        // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the device into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN && errno != EINTR) {
            close(fd);
            return false;
        }
        if (n > 0)
            sent += (size_t)n;
    }
    std::string in;
    // npos means "not known yet" for both: header_end until the blank line arrives, want until a
    // Content-Length is seen. Without a length, reading goes on until the device closes, which
    // "Connection: close" asks it to do.
    size_t header_end = std::string::npos;
    size_t want = std::string::npos;
    char buf[16384];
    for (;;) {
        // The 4 is the blank line's CRLF CRLF, which header_end points at. Stopping here avoids
        // waiting out the deadline on a device that keeps the connection open.
        if (header_end != std::string::npos && want != std::string::npos && in.size() >= header_end + 4 + want)
            break;
        // A time-out, a close or an oversized reply only ends the reading; whether there is a
        // usable answer is decided below from what has arrived.
        if (!wait_fd(fd, POLLIN, (int)(deadline - now_ms())))
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        in.append(buf, (size_t)n);
        if (in.size() > max_response)
            break;
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string cl = header_value(in.substr(0, header_end + 2), "Content-Length");
            if (!cl.empty())
                want = strtoul(cl.c_str(), nullptr, 10);
        }
    }
    close(fd);
    if (header_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0)
        return false;
    // The extra 2 keeps the last header's CRLF, which header_value and the challenge search in
    // soap_call use to find the end of a line.
    r.headers = in.substr(0, header_end + 2);
    size_t sp = in.find(' ');
    // The number after the first space: "HTTP/1.1 401 Unauthorized" gives 401. Without a space in
    // the headers the status is 0 and the call fails.
    r.status = sp < header_end ? atoi(in.c_str() + sp + 1) : 0;
    r.body = in.substr(header_end + 4);
    // Drops bytes received beyond the announced length.
    if (want != std::string::npos && r.body.size() > want)
        r.body.resize(want);
    if (strcasecmp(header_value(r.headers, "Transfer-Encoding").c_str(), "chunked") == 0) {
        std::string plain;
        if (!dechunk(r.body, plain))
            return false;
        r.body.swap(plain);
    }
    return r.status > 0;
}

// Lower-case hex, high nibble first, as Digest hashes this text form again: byte 0x0f becomes
// "0f".
std::string md5_hex(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The value of key="..." (or key=token) in a WWW-Authenticate Digest challenge.
std::string challenge_param(const std::string &c, const char *key)
{
    std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = c.find(k, at)) != std::string::npos) {
        // Accepts the key only at the start or after a space or comma, so looking for "nonce" does
        // not stop inside "cnonce".
        if (at == 0 || c[at - 1] == ' ' || c[at - 1] == ',')
            break;
        at += k.size();
    }
    if (at == std::string::npos)
        return std::string();
    at += k.size();
    // A quoted value runs to its closing quote and may hold commas, as in qop="auth,auth-int"; an
    // unquoted one ends at the next comma. A missing closing quote gives an empty string.
    if (at < c.size() && c[at] == '"') {
        size_t e = c.find('"', at + 1);
        return e == std::string::npos ? std::string() : c.substr(at + 1, e - at - 1);
    }
    size_t e = c.find(',', at);
    return xml_trim(c.substr(at, e == std::string::npos ? std::string::npos : e - at));
}

// The Authorization header answering a Digest challenge (RFC 2617, MD5, qop auth when offered).
std::string digest_authorization(const std::string &challenge, const std::string &user, const std::string &password,
                                 const std::string &uri)
{
    std::string realm = challenge_param(challenge, "realm");
    std::string nonce = challenge_param(challenge, "nonce");
    std::string qop = challenge_param(challenge, "qop");
    // No nonce means this is not a usable Digest challenge; the empty result makes soap_call give
    // up.
    if (nonce.empty())
        return std::string();
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    // The method is fixed because http_post sends nothing but POST, and uri must be the same path
    // that goes into the request line.
    std::string ha2 = md5_hex("POST:" + uri);
    std::string h = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                    "\", uri=\"" + uri + "\", algorithm=MD5";
    if (qop.find("auth") != std::string::npos) {
        // The nonce count can stay at 00000001 because each challenge is answered once, with a new
        // cnonce.
        std::string cnonce = uuid().substr(0, 16);
        std::string resp = md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
        h += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" + resp + "\"";
    } else {
        h += ", response=\"" + md5_hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
    }
    // Ends in CRLF because http_post inserts the text directly in front of its "Connection" header
    // line.
    return h + "\r\n";
}

// ---- SOAP ---------------------------------------------------------------------------------------

struct session {
    std::string user, password;
    long clock_offset = 0;   // device UTC minus ours, seconds
    int64_t deadline = 0;
};

// Calls one action; true with the Body element of the answer.
bool soap_call(session &s, const std::string &url, const std::string &body, xml_node &env, const xml_node *&out_body,
               bool with_login = true)
{
    url_parts u;
    if (!parse_url(url, u))
        return false;
    std::string head;
    // The token is stamped with the device's own time, since a device may reject one whose time is
    // far from its clock.
    if (with_login && !s.user.empty())
        head = wsse::header(s.user, s.password, time(nullptr) + s.clock_offset);
    std::string msg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope"
                      " xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
                      " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
                      " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
                      " xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>" +
                      head + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
    int left = (int)(s.deadline - now_ms());
    if (left <= 0)
        return false;
    http_reply r;
    if (!http_post(u, msg, "", r, left))
        return false;
    if (r.status == 401 && with_login && !s.user.empty()) {
        // Some devices want HTTP Digest instead of (or besides) the token.
        std::string challenge = header_value(r.headers, "WWW-Authenticate");
        size_t d = r.headers.find("Digest ");
        // header_value sees only the first WWW-Authenticate line. When that one offers another
        // scheme, such as Basic, the Digest line is picked out of the whole header block.
        if (strncasecmp(challenge.c_str(), "Digest", 6) != 0 && d != std::string::npos)
            challenge = r.headers.substr(d, r.headers.find("\r\n", d) - d);
        std::string auth = digest_authorization(challenge, s.user, s.password, u.path);
        // The repeat gets only the time the first attempt left over. The message still carries the
        // token, so the device can check either login.
        left = (int)(s.deadline - now_ms());
        if (auth.empty() || left <= 0 || !http_post(u, msg, auth, r, left))
            return false;
    }
    if (r.status != 200 || !xml_parse(r.body.data(), r.body.size(), env))
        return false;
    out_body = env.child("Body");
    // A Fault can also arrive with status 200, so the body itself is checked.
    return out_body && !out_body->child("Fault");
}

// Seconds to add to our UTC to get the device's: a device at 12:00:30 while we are at 12:00:00
// gives 30. Any failure gives 0, which means our own clock is used.
long device_clock_offset(session &s, const std::string &url)
{
    xml_node env;
    const xml_node *body = nullptr;
    // Asked without login, because a valid token needs the very offset this call is to find.
    if (!soap_call(s, url, "<tds:GetSystemDateAndTime/>", env, body, false))
        return 0;
    const xml_node *utc = body->find("UTCDateTime", ns_tt);
    if (!utc)
        return 0;
    auto num = [&](const char *n) {
        const xml_node *f = utc->find(n, ns_tt);
        return f ? atoi(xml_trim(f->text).c_str()) : 0;
    };
    struct tm tm = {};
    tm.tm_year = num("Year") - 1900;
    tm.tm_mon = num("Month") - 1;
    tm.tm_mday = num("Day");
    tm.tm_hour = num("Hour");
    tm.tm_min = num("Minute");
    tm.tm_sec = num("Second");
    // A missing Year reads as 0 and becomes -1900 here, so an incomplete answer ends up as offset
    // 0.
    if (tm.tm_year < 70)
        return 0;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return (long)(timegm(&tm) - time(nullptr));
}

// Looks for the media service in three steps: GetCapabilities, then GetServices, then the device
// address itself as a last resort. It therefore always returns something to try.
std::string media_address(session &s, const std::string &device_url)
{
    xml_node env;
    const xml_node *body = nullptr;
    if (soap_call(s, device_url, "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>", env,
                  body)) {
        const xml_node *media = body->find("Media", ns_tt);
        const xml_node *x = media ? media->child("XAddr", ns_tt) : nullptr;
        if (x && !xml_trim(x->text).empty())
            return xml_trim(x->text);
    }
    if (soap_call(s, device_url, "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>",
                  env, body)) {
        // A missing response gives an empty vector and no passes. The chosen vector is a temporary
        // that lives as long as the loop, so n and x must not be kept beyond it.
        for (const xml_node &svc : body->child("GetServicesResponse", ns_tds) ?
                                       body->child("GetServicesResponse", ns_tds)->children :
                                       std::vector<xml_node>()) {
            const xml_node *n = svc.child("Namespace", ns_tds);
            const xml_node *x = svc.child("XAddr", ns_tds);
            if (n && x && xml_trim(n->text) == ns_trt)
                return xml_trim(x->text);
        }
    }
    return device_url;
}

// ---- discovery ----------------------------------------------------------------------------------

struct found_device {
    std::string endpoint, xaddrs, ip, types, scopes, name, hardware;
    int64_t seen_ms = 0;
};

// Cuts one value out of the white-space separated scope list: for kind "name", a scope ending in
// "/name/Cam1" gives "Cam1". The first match wins, and escapes in it are left as they are.
std::string scope_value(const std::string &scopes, const char *kind)
{
    std::string key = std::string("onvif://www.onvif.org/") + kind + "/";
    size_t at = scopes.find(key);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    size_t e = scopes.find_first_of(" \t\r\n", at);
    return scopes.substr(at, e == std::string::npos ? std::string::npos : e - at);
}

// Empty when the first address is not one parse_url accepts; the device is still listed, with an
// empty ip.
std::string first_host(const std::string &xaddrs)
{
    url_parts u;
    size_t e = xaddrs.find_first_of(" \t\r\n");
    return parse_url(xaddrs.substr(0, e), u) ? u.host : std::string();
}

// Keeps the device list fresh from one background thread. The mutex guards started, wanted,
// last_probe_ms and devices, and is not held while waiting on the network, so get() answers from
// the stored list without waiting for a round.
class searcher {
public:
    int start()
    {
        // Held across the check and the thread's creation, so two simultaneous calls cannot start
        // two threads. After a failure started stays false and a later call can try again.
        std::lock_guard<std::mutex> g(lock);
        if (started)
            return 0;
        try {
            thread = std::thread([this] { run(); });
            thread.detach();   // lives with the process, like the program that loads it
        } catch (...) {
            return -1;
        }
        started = true;
        return 0;
    }

    // Writes the known devices as XML and returns how many were written, or -1 for an unusable
    // buffer. Devices that do not fit are left out whole, so the count attribute, the list and the
    // return value agree.
    int get(char *buf, int size)
    {
        if (!buf || size <= 0)
            return -1;
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
        std::string list;
        int count = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            // A list older than 5 s wakes the thread early. This call still returns what is known
            // now; new answers show up in a later one.
            if (now_ms() - last_probe_ms > 5000) {
                wanted = true;
                cv.notify_all();
            }
            // One byte is kept back for the terminating zero.
            size_t room = (size_t)size - 1;
            for (auto &kv : devices) {
                const found_device &d = kv.second;
                std::string one = "<device><endpoint>" + xml_escape(d.endpoint) + "</endpoint><xaddrs>" +
                                  xml_escape(d.xaddrs) + "</xaddrs><ip>" + xml_escape(d.ip) +
                                  "</ip><types>" + xml_escape(d.types) + "</types><scopes>" +
                                  xml_escape(d.scopes) + "</scopes><name>" + xml_escape(d.name) +
                                  "</name><hardware>" + xml_escape(d.hardware) + "</hardware></device>";
                std::string head = "<devices count=\"" + std::to_string(count + 1) + "\">";
                // The 10 is the length of "</devices>". head is built with count + 1 so that the
                // extra digit is already counted when 9 devices become 10.
                if (out.size() + head.size() + list.size() + one.size() + 10 > room)
                    break;
                list += one;
                ++count;
            }
        }
        out += "<devices count=\"" + std::to_string(count) + "\">" + list + "</devices>";
        // Reached only when the buffer cannot even hold the empty list; the text is then cut to
        // leave space for the terminator.
        if (out.size() >= (size_t)size)
            out.resize((size_t)size - 1);
        memcpy(buf, out.data(), out.size());
        buf[out.size()] = 0;
        return count;
    }

private:
    void run()
    {
        for (;;) {
            probe_round();
            std::unique_lock<std::mutex> g(lock);
            // Waits out the period unless get() sets wanted. The flag also catches a request made
            // while the thread was not waiting, which the notification alone would lose. The lock
            // is released at the end of the pass, before probe_round takes it again.
            cv.wait_for(g, std::chrono::seconds(probe_period_s), [this] { return wanted; });
            wanted = false;
        }
    }

    // One round: send the probe, collect answers for 3 s, then drop devices that have been silent
    // too long.
    void probe_round()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            // Set before the socket is opened, so a round that fails also counts and get() does
            // not ask for another at once.
            last_probe_ms = now_ms();
        }
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        // A TTL of 1 keeps the probe on the local network segment.
        unsigned char loop = 0, ttl = 1;
        // The unit's own responder is not a camera to list.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // A new id for each round lets take_answer tell this round's answers from late or
        // unrelated ones.
        std::string id = "urn:uuid:" + uuid();
        std::string probe =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
            " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header>"
            "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
            "<a:MessageID>" + id + "</a:MessageID><a:ReplyTo><a:Address>"
            "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
            "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header><s:Body>"
            "<d:Probe xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
            "<d:Types xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">dn:NetworkVideoTransmitter</d:Types>"
            "</d:Probe></s:Body></s:Envelope>";
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(3702);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        // Sent twice, as SOAP over UDP repeats a multicast; answers carry our MessageID.
        for (int i = 0; i < 2; ++i)
            sendto(fd, probe.data(), probe.size(), 0, (struct sockaddr *)&to, sizeof to);
        int64_t until = now_ms() + listen_ms;
        char buf[8192];
        while (now_ms() < until) {
            // Waits only for the rest of the window: after 1200 ms of the 3000, at most 1800 more.
            if (!wait_fd(fd, POLLIN, (int)(until - now_ms())))
                break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                take_answer(buf, (size_t)n, id);
        }
        close(fd);
        std::lock_guard<std::mutex> g(lock);
        // erase returns the following element, so removing entries does not invalidate the
        // iterator.
        for (auto it = devices.begin(); it != devices.end();)
            it = now_ms() - it->second.seen_ms > forget_after_s * 1000 ? devices.erase(it) : std::next(it);
    }

    // Reads one datagram and stores each complete match in it. It takes the mutex itself, so it
    // must be called without it.
    void take_answer(const char *data, size_t len, const std::string &id)
    {
        xml_node env;
        if (!xml_parse(data, len, env))
            return;
        const xml_node *head = env.child("Header");
        const xml_node *body = env.child("Body");
        const xml_node *rel = head ? head->child("RelatesTo", ns_wsa) : nullptr;
        if (!rel || xml_trim(rel->text) != id || !body)
            return;
        const xml_node *matches = body->child("ProbeMatches", ns_wsdd);
        if (!matches)
            return;
        for (const xml_node &m : matches->children) {
            if (m.name != "ProbeMatch" || m.ns != ns_wsdd)
                continue;
            found_device d;
            const xml_node *epr = m.child("EndpointReference", ns_wsa);
            const xml_node *addr = epr ? epr->child("Address", ns_wsa) : nullptr;
            const xml_node *x = m.child("XAddrs", ns_wsdd);
            // The endpoint is the list's key and xaddrs is how the device is reached, so a match
            // lacking either is skipped; types and scopes may be absent.
            if (!addr || !x)
                continue;
            d.endpoint = xml_trim(addr->text);
            d.xaddrs = xml_trim(x->text);
            if (const xml_node *t = m.child("Types", ns_wsdd))
                d.types = xml_trim(t->text);
            if (const xml_node *sc = m.child("Scopes", ns_wsdd))
                d.scopes = xml_trim(sc->text);
            d.ip = first_host(d.xaddrs);
            d.name = scope_value(d.scopes, "name");
            d.hardware = scope_value(d.scopes, "hardware");
            d.seen_ms = now_ms();
            // Bounds what one device can store; the datagram's other matches are still read.
            if (d.endpoint.empty() || d.endpoint.size() > 512 || d.xaddrs.size() > 2048 || d.scopes.size() > 4096)
                continue;
            std::lock_guard<std::mutex> g(lock);
            if (devices.size() >= max_devices && !devices.count(d.endpoint))
                continue;
            // Keyed by endpoint, so a device that answers both copies of the probe stays one
            // entry, and each answer renews seen_ms.
            devices[d.endpoint] = d;
        }
    }

    std::mutex lock;
    std::condition_variable cv;
    std::thread thread;
    bool started = false;
    bool wanted = false;
    int64_t last_probe_ms = 0;
    std::map<std::string, found_device> devices;
};

searcher &the_searcher()
{
    static searcher *s = new searcher();   // never destroyed: its thread runs until the process ends
    return *s;
}

} // namespace

// Returns 0 when the search thread runs, also on repeated calls, and -1 when it could not be
// created.
extern "C" int onvifc_discover_start(void)
{
    return the_searcher().start();
}

extern "C" int onvifc_discover_get(char *buf, int size)
{
    return the_searcher().get(buf, size);
}

// Asks in a fixed order: clock, media service, profiles, stream address, each step using the
// result before it. buf must hold ONVIFC_RTSP_BUFFER bytes. Returns 0 with the address, or -1.
extern "C" int onvifc_getrtsp(const char *device_service, const char *user, const char *password, char *buf)
{
    if (!buf)
        return -1;
    // Cleared before anything can fail, so after an error the caller finds an empty string.
    buf[0] = 0;
    if (!device_service)
        return -1;
    session s;
    s.user = user ? user : "";
    s.password = password ? password : "";
    // 10 s for the whole lookup, not for each request.
    s.deadline = now_ms() + 10000;
    std::string device_url = xml_trim(device_service);
    s.clock_offset = device_clock_offset(s, device_url);
    std::string media = media_address(s, device_url);

    xml_node env;
    const xml_node *body = nullptr;
    if (!soap_call(s, media, "<trt:GetProfiles/>", env, body))
        return -1;
    const xml_node *resp = body->child("GetProfilesResponse", ns_trt);
    // The stream is taken from the first profile the device lists.
    const xml_node *prof = resp ? resp->child("Profiles", ns_trt) : nullptr;
    std::string token = prof ? prof->attr("token") : std::string();
    if (token.empty())
        return -1;
    // A second tree for the second answer; body is pointed into it, while token is already a copy
    // of its own.
    xml_node env2;
    if (!soap_call(s, media,
                   "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                   "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
                       xml_escape(token) + "</trt:ProfileToken></trt:GetStreamUri>",
                   env2, body))
        return -1;
    const xml_node *uri = body->find("Uri", ns_tt);
    std::string text = uri ? xml_trim(uri->text) : std::string();
    // The >= leaves space for the terminator, which the copy below includes: the longest address
    // accepted is ONVIFC_RTSP_BUFFER - 1 characters. A longer one is refused, not cut.
    if (text.empty() || text.size() >= ONVIFC_RTSP_BUFFER)
        return -1;
    memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}
