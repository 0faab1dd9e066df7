// http_request.cpp - request line, header and parameter parsing by hand (no backtracking on
// outside input), credential decoding and checking, and the Digest nonces.
#include "http_request.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "config.h"
#include "log_limiter.h"
#include "timeutil.h"
#include "weblog.h"
#include "text.h"

namespace {

const char web_user[] = "kestr";
const char web_realm[] = "kelm";

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_pair_stop(char c)
{
    return c == '=' || c == '?' || c == '&';
}

// Every "name=value" with both parts free of '=', '?' and '&', each decoded; with lead set a pair
// must follow one of '?', '|', '&'. Scans once, left to right, without overlap.
void scan_pairs(const std::string &text, bool lead, http_params &params)
{
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t name_at = i;
        if (lead) {
            if (text[i] != '?' && text[i] != '|' && text[i] != '&') {
                i++;
                continue;
            }
            name_at = i + 1;
        }
        size_t j = name_at;
        while (j < n && !is_pair_stop(text[j]))
            j++;
        if (j == name_at || j == n || text[j] != '=') {
            // no start inside this run can match either
            i = j > i ? j : i + 1;
            continue;
        }
        size_t k = j + 1;
        while (k < n && !is_pair_stop(text[k]))
            k++;
        if (k == j + 1) {
            i = j + 1;
            continue;
        }
        params.emplace_back(url_decode(text.substr(name_at, j - name_at)),
                            url_decode(text.substr(j + 1, k - j - 1)));
        i = k;
    }
}

// The header block: the lines between the request line and the empty line.
bool header_lines(const std::string &request, size_t *begin, size_t *end)
{
    size_t first = request.find("\r\n");
    if (first == std::string::npos)
        return false;
    size_t last = request.find("\r\n\r\n");
    *begin = first + 2;
    *end = last == std::string::npos ? request.size() : last + 2;
    return true;
}

} // namespace

bool get_param_str(const http_params &params, const char *name, std::string &value)
{
    for (auto &p : params) {
        if (p.first == name) {
            value = p.second;
            return true;
        }
    }
    return false;
}

bool get_param_str_n(const http_params &params, const char *name, int index, std::string &value)
{
    char key[256];
    snprintf(key, sizeof key, "%s%d", name, index);
    return get_param_str(params, key, value);
}

bool get_param_int(const http_params &params, const char *name, int &value)
{
    std::string s;
    if (!get_param_str(params, name, s))
        return false;
    // held at the ends of int, as a 32-bit long would hold it: the same on every build
    long long v = strtoll(s.c_str(), nullptr, 10);
    value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return true;
}

bool get_param_int_n(const http_params &params, const char *name, int index, int &value)
{
    char key[256];
    snprintf(key, sizeof key, "%s%d", name, index);
    return get_param_int(params, key, value);
}

bool get_param_uint(const http_params &params, const char *name, uint32_t &value)
{
    std::string s;
    if (!get_param_str(params, name, s))
        return false;
    // beyond 32 bits: the largest value, as on the device, not the low bits
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    value = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    return true;
}

bool get_param_uint_n(const http_params &params, const char *name, int index, uint32_t &value)
{
    char key[256];
    snprintf(key, sizeof key, "%s%d", name, index);
    return get_param_uint(params, key, value);
}

int url_decode(char *text, int length)
{
    int out = 0;
    for (int i = 0; i < length; i++) {
        char c = text[i];
        if (c == '+') {
            text[out++] = ' ';
        } else if (c == '%' && i + 2 < length && hex_pair_value(text[i + 1], text[i + 2]) >= 0) {
            text[out++] = (char)hex_pair_value(text[i + 1], text[i + 2]);
            i += 2;
        } else {
            text[out++] = c;
        }
    }
    text[out] = 0;
    return out;
}

std::string url_decode(const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    int n = url_decode(buf.data(), (int)text.size());
    return std::string(buf.data(), (size_t)n);
}

bool http_strip_headers(std::string &text)
{
    size_t p = text.find("\r\n\r\n");
    if (p == std::string::npos)
        return false;
    text.erase(0, p + 4);
    return true;
}

bool http_get_header(const std::string &request, const char *name, std::string &value)
{
    size_t at, end;
    if (!header_lines(request, &at, &end))
        return false;
    size_t name_len = strlen(name);
    while (at < end) {
        size_t eol = request.find("\r\n", at);
        if (eol == std::string::npos || eol > end)
            break;
        if (eol - at > name_len && strncasecmp(request.c_str() + at, name, name_len) == 0 &&
            request[at + name_len] == ':') {
            size_t v = at + name_len + 1;
            if (v < eol && request[v] == ' ' && eol - v > 1)
                v++;
            if (v < eol) {
                value = request.substr(v, eol - v);
                return true;
            }
        }
        at = eol + 2;
    }
    return false;
}

std::string http_get_authorization(const std::string &request)
{
    std::string v;
    if (!http_get_header(request, "Authorization", v))
        return std::string();
    return trim(v);
}

bool http_is_edge(const std::string &request)
{
    std::string v;
    return http_get_header(request, "User-Agent", v) && v.find("Edge") != std::string::npos;
}

bool http_content_length(const std::string &request, uint32_t &length)
{
    length = 0;
    std::string v;
    if (!http_get_header(request, "Content-Length", v))
        return false;
    v = trim(v);
    // A value that is no plain number, or beyond 32 bits, is taken as too large to accept.
    unsigned long long n = 0;
    bool ok = !v.empty();
    for (char c : v) {
        if (c < '0' || c > '9' || n > 0xffffffffull) {
            ok = false;
            break;
        }
        n = n * 10 + (unsigned)(c - '0');
    }
    length = ok && n <= 0xffffffffull ? (uint32_t)n : 0xffffffffu;
    return true;
}

bool http_content_type(const std::string &request, std::string &type, std::string &boundary)
{
    std::string v;
    if (!http_get_header(request, "Content-Type", v))
        return false;
    type = v;
    size_t p = v.find("; boundary=");
    if (p != std::string::npos) {
        boundary = v.substr(p + 11);
        type = v.substr(0, p);
    }
    return true;
}

bool auth_scheme_is(const std::string &value, const char *scheme)
{
    size_t n = strlen(scheme);
    return value.size() > n && strncasecmp(value.c_str(), scheme, n) == 0 &&
           (value[n] == ' ' || value[n] == '\t');
}

bool auth_is_basic(const std::string &value)
{
    return auth_scheme_is(value, "Basic");
}

bool auth_is_digest(const std::string &value)
{
    return auth_scheme_is(value, "Digest");
}

bool http_request_line(const std::string &buffer, std::string &method, std::string &target,
                       int *version)
{
    size_t eol = buffer.find("\r\n");
    if (eol == std::string::npos)
        return false;
    size_t s1 = buffer.find(' ');
    if (s1 == 0 || s1 == std::string::npos || s1 > eol)
        return false;
    size_t s2 = buffer.find(' ', s1 + 1);
    if (s2 == std::string::npos || s2 == s1 + 1 || s2 > eol)
        return false;
    if (eol - s2 - 1 != 8 || buffer.compare(s2 + 1, 7, "HTTP/1.") != 0)
        return false;
    char d = buffer[s2 + 8];
    if (d != '0' && d != '1')
        return false;
    method = buffer.substr(0, s1);
    target = buffer.substr(s1 + 1, s2 - s1 - 1);
    if (version)
        *version = d - '0';
    return true;
}

bool http_wants_close(const std::string &request)
{
    std::string method, target, conn;
    int version = 1;
    http_request_line(request, method, target, &version);
    bool has = http_get_header(request, "Connection", conn);
    auto has_token = [&](const char *token) {
        size_t at = 0;
        while (at <= conn.size()) {
            size_t comma = conn.find(',', at);
            std::string t = trim(conn.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (strcasecmp(t.c_str(), token) == 0)
                return true;
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        return false;
    };
    if (has && has_token("close"))
        return true;
    return version == 0 && !(has && has_token("keep-alive"));
}

bool http_framing_ok(const std::string &header)
{
    size_t at, end;
    if (!header_lines(header, &at, &end))
        return true;
    int lengths = 0;
    while (at < end) {
        size_t eol = header.find("\r\n", at);
        if (eol == std::string::npos || eol > end)
            break;
        size_t colon = header.find(':', at);
        if (colon != std::string::npos && colon < eol) {
            if (colon > at && (header[colon - 1] == ' ' || header[colon - 1] == '\t'))
                return false;
            if (colon - at == 14 && strncasecmp(header.c_str() + at, "Content-Length", 14) == 0)
                lengths++;
        }
        at = eol + 2;
    }
    return lengths <= 1;
}

bool http_request_complete(const std::string &buffer, uint32_t &header_length,
                           uint32_t &content_length, std::string &content_type,
                           std::string &boundary, std::string &session_id)
{
    if (header_length && content_length)
        return buffer.size() >= (uint64_t)header_length + content_length;
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    header_length = (uint32_t)(end + 4);
    std::string method = "GET", target;
    http_request_line(buffer, method, target, nullptr);
    if (method[0] == 'G')
        return true;
    if (!target.empty()) {
        http_params q;
        scan_pairs(target, true, q);
        if (get_param_str(q, "id", session_id))
            printf("session id:%s\n", session_id.c_str());
    }
    if (!http_content_length(buffer, content_length))
        return true;
    http_content_type(buffer, content_type, boundary);
    return buffer.size() >= (uint64_t)header_length + content_length;
}

void http_query_params(const std::string &target, http_params &params)
{
    scan_pairs(target, true, params);
}

bool http_parse_request(const std::string &buffer, std::string &method, std::string &target,
                        std::string &path, http_params &params)
{
    if (buffer.find("\r\n\r\n") == std::string::npos)
        return false;
    http_request_line(buffer, method, target, nullptr);
    if (target.empty())
        return false;
    path = target.substr(0, target.find('?'));
    if (path.empty())
        return false;
    if (method == "GET") {
        scan_pairs(target, true, params);
        return true;
    }
    if (method == "POST") {
        std::string body = buffer.substr(buffer.find("\r\n\r\n") + 4);
        if (body.compare(0, 5, "<?xml") == 0 || body.compare(0, 11, "<s:Envelope") == 0 ||
            body.compare(0, 13, "<env:Envelope") == 0)
            params.emplace_back("xml", body);
        else
            scan_pairs(body, false, params);
        return true;
    }
    return false;
}

bool basic_parse(const std::string &value, std::string &user, std::string &password)
{
    user.clear();
    password.clear();
    if (!auth_is_basic(value))
        return false;
    std::string text = trim(value.substr(5));
    if (text.empty() || text.size() > 32768 || text.size() % 4)
        return false;
    int pads = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '=') {
            if (i + 2 < text.size() || ++pads > 2)
                return false;
        } else if (pads || !(isalnum((unsigned char)c) || c == '+' || c == '/')) {
            return false;
        }
    }
    uint32_t n = 0;
    uint8_t *bytes = base64_decode(text.c_str(), &n, false);
    std::string plain((const char *)bytes, n >= (uint32_t)pads ? n - pads : 0);
    delete[] bytes;
    size_t colon = plain.find(':');
    if (colon == std::string::npos)
        return false;
    user = plain.substr(0, colon);
    password = plain.substr(colon + 1);
    return !user.empty();
}

bool digest_parse(const std::string &value, std::string &user, std::string &realm,
                  std::string &nonce, std::string &uri, std::string &algorithm, std::string &nc,
                  std::string &cnonce, std::string &qop, std::string &response)
{
    if (!auth_is_digest(value))
        return false;
    for (std::string *s : {&user, &realm, &nonce, &uri, &algorithm, &nc, &cnonce, &qop, &response})
        s->clear();
    size_t i = 6, n = value.size();
    for (;;) {
        while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == ','))
            i++;
        if (i >= n)
            break;
        size_t k = i;
        while (k < n && value[k] != '=' && value[k] != ',')
            k++;
        if (k >= n || value[k] == ',')
            return false;
        std::string key = trim(value.substr(i, k - i));
        for (char &c : key)
            c = (char)tolower((unsigned char)c);
        i = k + 1;
        while (i < n && (value[i] == ' ' || value[i] == '\t'))
            i++;
        std::string v;
        if (i < n && value[i] == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                char c = value[i];
                if (c == '\\' && i + 1 < n) {
                    v += value[i + 1];
                    i += 2;
                    continue;
                }
                i++;
                if (c == '"') {
                    closed = true;
                    break;
                }
                v += c;
            }
            if (!closed)
                return false;
        } else {
            size_t e = value.find(',', i);
            if (e == std::string::npos)
                e = n;
            v = trim(value.substr(i, e - i));
            i = e;
        }
        if (key == "username")
            user = v;
        else if (key == "realm")
            realm = v;
        else if (key == "nonce")
            nonce = v;
        else if (key == "uri")
            uri = v;
        else if (key == "algorithm")
            algorithm = v;
        else if (key == "nc")
            nc = v;
        else if (key == "cnonce")
            cnonce = v;
        else if (key == "qop")
            qop = v;
        else if (key == "response")
            response = v;
    }
    return !user.empty() && !realm.empty() && !nonce.empty() && !uri.empty() && !response.empty();
}

bool digest_is_hex(const std::string &text, size_t count)
{
    if (text.size() != count)
        return false;
    for (char c : text)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

bool digest_check(const std::string &method, const std::string &target, const std::string &user,
                  const std::string &realm, const std::string &nonce, const std::string &uri,
                  const std::string &algorithm, const std::string &nc, const std::string &cnonce,
                  const std::string &qop, const std::string &response)
{
    int64_t now = monotonic_ms();
    if (user != web_user || realm != web_realm || uri != target ||
        !web_digest_nonces().known(nonce, now))
        return false;
    if (!algorithm.empty() && strcasecmp(algorithm.c_str(), "MD5") != 0)
        return false;
    if (!digest_is_hex(response, 32))
        return false;
    bool has_count = !qop.empty();
    if (!has_count && (!nc.empty() || !cnonce.empty()))
        return false;
    if (has_count && (strcasecmp(qop.c_str(), "auth") != 0 || !digest_is_hex(nc, 8) || cnonce.empty()))
        return false;
    // The pages rewrite the password on the web thread, the RTSP server checks on its own.
    std::string expected = digest_expected(method, uri, user, realm, config_snapshot(html_password), nonce,
                                           nc, cnonce, has_count);
    if (strcasecmp(expected.c_str(), response.c_str()) != 0)
        return false;
    uint32_t count = has_count ? (uint32_t)strtoul(nc.c_str(), nullptr, 16) : 0;
    return web_digest_nonces().use(nonce, has_count, count, now);
}

std::string digest_expected(const std::string &method, const std::string &uri,
                            const std::string &user, const std::string &realm,
                            const std::string &password, const std::string &nonce,
                            const std::string &nc, const std::string &cnonce, bool with_qop)
{
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    if (!with_qop)
        return md5_hex(ha1 + ":" + nonce + ":" + ha2);
    return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

const char *web_login_user()
{
    return web_user;
}

bool check_web_password(const std::string &user, const std::string &password)
{
    return !user.empty() && user == web_user && password == config_snapshot(html_password);
}

digest_nonce_store::digest_nonce_store(size_t max_n, int64_t idle, int64_t lifetime, int64_t no_qop)
    : max_nonces(max_n), idle_ms(idle), lifetime_ms(lifetime), no_qop_ms(no_qop)
{
}

bool digest_nonce_store::alive(const entry &e, int64_t now) const
{
    return now - e.used_ms <= idle_ms && now - e.issued_ms <= lifetime_ms;
}

void digest_nonce_store::expire(int64_t now)
{
    for (auto it = nonces.begin(); it != nonces.end();) {
        if (!alive(it->second, now))
            it = nonces.erase(it);
        else
            ++it;
    }
}

static std::atomic<digest_random_source> random_source{nullptr};

void digest_set_random_source(digest_random_source fn)
{
    random_source.store(fn);
}

std::string digest_nonce_store::issue(int64_t now)
{
    uint8_t raw[16];
    size_t got = 0;
    digest_random_source source = random_source.load();
    for (int interrupted = 0; got < sizeof raw;) {
        ssize_t r = source ? source(raw + got, sizeof raw - got, 0) : getrandom(raw + got, sizeof raw - got, 0);
        if (r > 0) {
            got += (size_t)r;
        } else if (r < 0 && errno == EINTR && ++interrupted < 100) {
            continue;
        } else {
            static log_limiter failed;
            failed.print("digest nonce: no random bytes (%s)\n", strerror(errno));
            return std::string();
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string nonce;
    for (uint8_t b : raw) {
        nonce += hex[b >> 4];
        nonce += hex[b & 15];
    }
    std::lock_guard<std::mutex> g(lock);
    expire(now);
    while (nonces.size() >= max_nonces) {
        auto oldest = nonces.end();
        for (bool in_use : {false, true}) {
            for (auto it = nonces.begin(); it != nonces.end(); ++it)
                if (it->second.used == in_use && (oldest == nonces.end() || it->second.seq < oldest->second.seq))
                    oldest = it;
            if (oldest != nonces.end())
                break;
        }
        nonces.erase(oldest);
    }
    entry e;
    e.issued_ms = now;
    e.used_ms = now;
    e.seq = next_seq++;
    nonces[nonce] = e;
    return nonce;
}

bool digest_nonce_store::known(const std::string &nonce, int64_t now)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = nonces.find(nonce);
    return it != nonces.end() && alive(it->second, now);
}

bool digest_nonce_store::use(const std::string &nonce, bool has_count, uint32_t count, int64_t now)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = nonces.find(nonce);
    if (it == nonces.end() || !alive(it->second, now))
        return false;
    entry &e = it->second;
    if (!has_count) {
        // Nothing tells a replay from a new request here: only a young nonce is taken.
        if (now - e.issued_ms > no_qop_ms)
            return false;
        e.used_ms = now;
        e.used = true;
        return true;
    }
    if (count == 0)
        return false;
    e.used_ms = now;
    e.used = true;   // a rejected count below does not undo it: the nonce was in real use
    if (count > e.highest) {
        uint32_t shift = count - e.highest;
        e.seen = shift >= 64 ? 0 : e.seen << shift;
        e.seen |= 1;
        e.highest = count;
        return true;
    }
    // Counts may arrive a little out of order over parallel connections; each is taken once.
    uint32_t back = e.highest - count;
    if (back >= 64 || (e.seen >> back) & 1)
        return false;
    e.seen |= 1ull << back;
    return true;
}

digest_nonce_store &web_digest_nonces()
{
    static digest_nonce_store store;
    return store;
}

login_throttle::login_throttle(const login_throttle_limits &l) : limits(l) {}

void login_throttle::set_limits(const login_throttle_limits &l)
{
    std::lock_guard<std::mutex> g(lock);
    limits = l;
    table.clear();
}

int64_t login_throttle::wait_ms(const tcp_peer_addr &peer, int64_t now)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = table.find(peer);
    if (it == table.end())
        return 0;
    if (now - it->second.last_ms > limits.forget_ms) {
        table.erase(it);
        return 0;
    }
    return it->second.next_ms > now ? it->second.next_ms - now : 0;
}

void login_throttle::record(const tcp_peer_addr &peer, bool accepted, int64_t now)
{
    std::lock_guard<std::mutex> g(lock);
    if (accepted) {
        table.erase(peer);
        return;
    }
    auto it = table.find(peer);
    if (it == table.end()) {
        if (table.size() >= limits.max_peers) {
            // The one that failed longest ago makes room.
            auto oldest = table.begin();
            for (auto i = table.begin(); i != table.end(); ++i)
                if (i->second.last_ms < oldest->second.last_ms)
                    oldest = i;
            table.erase(oldest);
        }
        it = table.emplace(peer, entry()).first;
    } else if (now - it->second.last_ms > limits.forget_ms) {
        it->second = entry();
    }
    entry &e = it->second;
    e.failures++;
    e.last_ms = now;
    int over = e.failures - limits.free_failures;
    if (over > 0) {
        int64_t delay = limits.first_delay_ms;
        for (int i = 1; i < over && delay < limits.max_delay_ms; i++)
            delay *= 2;
        e.next_ms = now + std::min(delay, limits.max_delay_ms);
    }
}

size_t login_throttle::peers()
{
    std::lock_guard<std::mutex> g(lock);
    return table.size();
}

login_throttle &web_login_throttle()
{
    static login_throttle throttle;
    return throttle;
}

std::string http_401_text()
{
    std::string nonce = web_digest_nonces().issue(monotonic_ms());
    if (nonce.empty())
        return std::string();
    return "HTTP/1.1 401 UNAUTHORIZED\r\n"
           "Server: box\r\n"
           "WWW-Authenticate: Basic realm=\"kelm\"\r\n"
           "WWW-Authenticate: Digest realm=\"kelm\", nonce=\"" +
           nonce +
           "\", algorithm=MD5, qop=\"auth\"\r\n"
           "Content-Type: text/html\r\n"
           "Content-Length: 0\r\n"
           "Connection: keep-alive\r\n"
           "\r\n";
}
