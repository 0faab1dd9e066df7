// http_service.cpp - request contexts (bounded buffering, pipelining, error answers, login and
// same-site checks), routing by page table, and the static-file answers with their cache.
#include "http_service.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "config.h"
#include "http_up_progress.h"
#include "http_upload.h"
#include "onvif_service.h"
#include "shell.h"
#include "timeutil.h"

namespace {

std::string web_root = "/tmp//web/";
http_timeouts timeout_values;

// Freed request buffers are handed back to the system once a burst of this size has ended.
const uint64_t trim_after_bytes = 4u << 20;
const size_t trim_after_connections = 64;

const char *const open_extensions[] = {".ts", ".xml", ".htm", ".swf", ".jpg",
                                       ".png", ".gif", ".css", ".js", ".ico"};

// The cache holds the web page's files; this keeps a directory of huge files from filling memory.
const size_t file_cache_max_bytes = 32u << 20;
const size_t file_max_bytes = 64u << 20;

struct cached_file {
    std::string type;
    std::string body;
};

std::map<std::string, cached_file> &file_cache()
{
    static std::map<std::string, cached_file> cache;
    return cache;
}

size_t &file_cache_bytes()
{
    static size_t bytes = 0;
    return bytes;
}

// Judged on the name's own extension, so "/secret.json" or "/x.js/log" is no script.
bool has_open_extension(const std::string &path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string ext = path.substr(dot);
    for (char &c : ext)
        c = (char)tolower((unsigned char)c);
    if (ext == ".html")
        return true;
    for (const char *e : open_extensions)
        if (ext == e)
            return true;
    return false;
}

// Control bytes have no place in a request target; a NUL would cut the name that is opened.
bool has_control_byte(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The stream paths of stream 0 as the settings hold them now.
bool is_stream_path(const std::string &path)
{
    const output_targets t = config_snapshot(input_cfg[0].outputs[0].targets);
    for (const std::string *p : {&t.http_ts_uri, &t.jpg_uri, &t.mjpg_uri, &t.http_hls_uri,
                                 &t.http_flv_uri, &t.http_private_uri})
        if (path == *p)
            return true;
    return false;
}

// "http://Host:80" and "host" name the same site.
std::string site_of(std::string text, bool from_origin)
{
    if (from_origin) {
        size_t p = text.find("://");
        if (p == std::string::npos)
            return std::string();
        bool https = strncasecmp(text.c_str(), "https", 5) == 0;
        text = text.substr(p + 3);
        size_t slash = text.find('/');
        if (slash != std::string::npos)
            text.erase(slash);
        if (text.find(':', text.rfind(']') == std::string::npos ? 0 : text.rfind(']')) == std::string::npos)
            text += https ? ":443" : ":80";
    } else {
        size_t b = text.find_first_not_of(" \t");
        text = b == std::string::npos ? std::string() : text.substr(b);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        if (text.find(':', text.rfind(']') == std::string::npos ? 0 : text.rfind(']')) == std::string::npos)
            text += ":80";
    }
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

std::string content_type_of(const std::string &request_path, const std::string &full)
{
    struct rule {
        const char *part;
        const char *type;
    };
    static const rule rules[] = {
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".properties", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".ini", "application/octet-stream"},
        {".rar", "application/octet-stream"},
    };
    if (request_path == "/log")
        return "text/plain; charset=utf-8";
    for (const rule &r : rules)
        if (full.find(r.part) != std::string::npos)
            return r.type;
    return "*/*";
}

bool read_regular_file(const std::string &name, std::string &body)
{
    return ::read_regular_file(name, file_max_bytes, body);
}

} // namespace

void http_set_web_root(const std::string &prefix)
{
    web_root = prefix;
}

void http_service::set_timeouts(const http_timeouts &t)
{
    timeout_values = t;
}

const http_timeouts &http_service::timeouts()
{
    return timeout_values;
}

bool http_canonical_path(const std::string &path, std::string &out)
{
    out.clear();
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string seg = path.substr(at, end - at);
        if (seg == "..")
            return false;
        if (!seg.empty() && seg != ".")
            out += "/" + seg;
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (out.empty())
        out = "/";
    return true;
}

// ---- answers -----------------------------------------------------------------------------

std::string http_200_head(const http_response &response, const char *cache_control, bool close)
{
    char head[512];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 %s\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n"
                     "Content-Type: %s\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: %s\r\n%s\r\n",
                     response.status.empty() ? "200 OK" : response.status.c_str(), (int)response.body.size(),
                     response.content_type.c_str(), cache_control, close ? "Connection: close\r\n" : "");
    if (n < 0 || n >= (int)sizeof head)
        n = (int)strlen(head);
    return std::string(head, (size_t)n);
}

void http_send_200(http_context &ctx, const http_response &response, const char *cache_control)
{
    std::string head = http_200_head(response, cache_control, ctx.close_after);
    if (ctx.close_after)
        ctx.service->send_parts_close((uint32_t)ctx.conn_id, head.data(), (uint32_t)head.size(),
                                      response.body.data(), (uint32_t)response.body.size());
    else
        ctx.service->send_parts((uint32_t)ctx.conn_id, head.data(), (uint32_t)head.size(), response.body.data(),
                                (uint32_t)response.body.size());
}

void http_context::send_404()
{
    static const char text[] = "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
                               "Content-Type: */*\r\nCache-Control: no-store\r\n\r\n";
    if (close_after)
        service->send_parts_close((uint32_t)conn_id, text, sizeof text - 1);
    else
        service->send_parts((uint32_t)conn_id, text, sizeof text - 1);
}

void http_context::send_401()
{
    std::string text = http_401_text();
    if (text.empty()) {
        // no challenge can be made: the request fails instead of waiting for one
        send_error("500 Internal Server Error", true);
        return;
    }
    if (close_after)
        service->send_parts_close((uint32_t)conn_id, text.data(), (uint32_t)text.size());
    else
        service->send_parts((uint32_t)conn_id, text.data(), (uint32_t)text.size());
}

void http_context::send_error(const char *status, bool close, const char *extra_headers)
{
    std::string text = std::string("HTTP/1.1 ") + status + "\r\nServer: box\r\n" + extra_headers +
                       "Content-Length: 0\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
    if (close) {
        service->send_parts_close((uint32_t)conn_id, text.data(), (uint32_t)text.size());
        closing = true;
        receive.clear();
    } else {
        service->send_parts((uint32_t)conn_id, text.data(), (uint32_t)text.size());
    }
}

void http_send_attachment(http_context &ctx, const http_response &response, const std::string &name)
{
    std::string head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\nContent-Type: " + response.content_type +
                       "\r\nContent-Disposition: attachment; filename=\"" + name +
                       "\"\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n" +
                       (ctx.close_after ? "Connection: close\r\n" : "") + "\r\n";
    if (ctx.close_after)
        ctx.service->send_parts_close((uint32_t)ctx.conn_id, head.data(), (uint32_t)head.size(),
                                      response.body.data(), (uint32_t)response.body.size());
    else
        ctx.service->send_parts((uint32_t)ctx.conn_id, head.data(), (uint32_t)head.size(), response.body.data(),
                                (uint32_t)response.body.size());
}

// The stored firmware package, where the upload put it, under the name it was uploaded with.
void http_send_firmware(http_context &ctx)
{
    std::string name = sanitize_upload_name(config_snapshot(upgrade_filename));
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    const bool encrypted = upgrade_encrypted != 0;
    name += encrypted ? ".bin" : ".rar";
    printf("download firmware(%s), encrypted:%d\n", name.c_str(), encrypted ? 1 : 0);
    // the upload stores the package as up.rar; one placed as obj.rar is offered as well
    std::string file = upload_box_dir() + "up.rar";
    http_response response;
    response.content_type = "application/octet-stream";
    if (!read_regular_file(file, response.body)) {
        file = upload_box_dir() + "obj.rar";
        if (!read_regular_file(file, response.body)) {
            ctx.send_404();
            return;
        }
    }
    if (encrypted && !upgrade_encrypt_buffer((uint8_t *)&response.body[0], response.body.size())) {
        printf("encrypt download file(%s) failed\n", file.c_str());
        ctx.send_404();
        return;
    }
    http_send_attachment(ctx, response, name);
}

// The file that answers a canonical path: the web root, except the settings file and the logos.
static std::string static_file_of(const std::string &canon)
{
    std::string full = web_root + canon;
    if (full == web_root + "/box.ini")
        return "/box/box.ini";
    for (int i = 1; i <= 4; i++) {
        std::string logo = "/iframe/logo" + std::to_string(i) + ".bmp";
        if (full == web_root + logo)
            return "/box/logo" + std::to_string(i) + ".bmp";
    }
    return full;
}

// The real path of a file under the web root, or false when it lies outside it (a link out, or
// a sibling folder that only shares the root's name as a prefix) or does not exist.
static bool real_path_in_root(const std::string &full, std::string *real)
{
    char root[PATH_MAX], file[PATH_MAX];
    if (!realpath(web_root.c_str(), root) || !realpath(full.c_str(), file))
        return false;
    std::string r = std::string(root) + "/";
    if (strncmp(file, r.c_str(), r.size()) != 0)
        return false;
    *real = file;
    return true;
}

// Whether the file a path opens may be read without credentials: its own name (after links)
// has an open extension. A path that opens no file (its answer is the 404) counts as open.
static bool static_file_open(const std::string &path)
{
    std::string canon;
    if (!http_canonical_path(path, canon))
        return true;
    std::string full = static_file_of(canon);
    if (full.compare(0, web_root.size(), web_root) != 0)
        return has_open_extension(full);   // the settings file and the logos: never open
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
        return true;
    std::string real;
    if (!real_path_in_root(full, &real))
        return true;   // answered with the 404
    return has_open_extension(real);
}

bool http_serves_file(const std::string &path)
{
    std::string canon;
    if (!http_canonical_path(path, canon))
        return false;
    if (canon == "/box.ini" || canon == "/up.rar" || canon == "/up.bin" || canon.compare(0, 12, "/iframe/logo") == 0)
        return true;
    struct stat st;
    return stat(static_file_of(canon).c_str(), &st) == 0;
}

void http_serve_file(http_context &ctx, const std::string &path)
{
    std::string canon;
    if (!http_canonical_path(path, canon)) {
        ctx.send_404();
        return;
    }
    if (canon == "/up.rar" || canon == "/up.bin") {
        http_send_firmware(ctx);
        return;
    }
    std::string full = static_file_of(canon);
    bool cacheable = canon != "/log" && full.compare(0, web_root.size(), web_root) == 0;
    const char *cache_control = full.find(".htm") != std::string::npos ? "no-cache"
                                : cacheable                          ? "public, max-age=3600"
                                                                     : "no-store";
    http_response response;
    auto &cache = file_cache();
    auto hit = cacheable ? cache.find(full) : cache.end();
    if (hit != cache.end()) {
        response.content_type = hit->second.type;
        response.body = hit->second.body;
        http_send_200(ctx, response, cache_control);
        return;
    }
    // Only what lies inside the web root: a link may not lead out of it.
    std::string real;
    if (full.compare(0, web_root.size(), web_root) == 0 && !real_path_in_root(full, &real)) {
        ctx.send_404();
        return;
    }
    if (!read_regular_file(real.empty() ? full : real, response.body)) {
        ctx.send_404();
        return;
    }
    response.content_type = content_type_of(canon, full);
    if (cacheable && file_cache_bytes() + response.body.size() <= file_cache_max_bytes) {
        cache[full] = cached_file{response.content_type, response.body};
        file_cache_bytes() += response.body.size();
    }
    http_send_200(ctx, response, cache_control);
}

// ---- one connection ----------------------------------------------------------------------

bool http_context::reset()
{
    bool had_header = header_length != 0;
    size_t used = (size_t)header_length + content_length;
    receive.erase(0, used < receive.size() ? used : receive.size());
    params.clear();
    header_length = 0;
    content_length = 0;
    upload_answered = 0;
    upload_checked = false;
    boundary.clear();
    content_type.clear();
    session_id.clear();
    method.clear();
    target.clear();
    path.clear();
    close_after = false;
    header_authed = false;
    body_checked = false;
    in_request = false;
    if (receive.empty() && receive.capacity() > 65536)
        std::string().swap(receive);   // a large body's buffer is not kept for the next request
    return receive.empty() || !had_header;
}

bool http_context::credentials_ok(const std::string &request)
{
    std::string u, p;
    if (get_param_str(params, "user", u) && get_param_str(params, "pass", p) &&
        check_web_password(u, p))
        return true;
    std::string auth = http_get_authorization(request);
    if (auth.empty())
        return false;
    if (auth_is_basic(auth)) {
        basic_parse(auth, user, password);
        return check_web_password(user, password);
    }
    if (auth_is_digest(auth)) {
        std::string realm, nonce, uri, algorithm, nc, cnonce, qop;
        if (!digest_parse(auth, user, realm, nonce, uri, algorithm, nc, cnonce, qop, password))
            return false;
        return digest_check(method, target, user, realm, nonce, uri, algorithm, nc, cnonce, qop,
                            password);
    }
    return false;
}

int http_context::login(const std::string &request, bool wsse, bool may_hold)
{
    std::string u, p, soap;
    bool presented = (get_param_str(params, "user", u) && get_param_str(params, "pass", p)) ||
                     !http_get_authorization(request).empty();
    if (wsse) {
        soap = onvif_soap_text(params, header_length < request.size() ? request.substr(header_length) : "");
        presented = presented || soap.find("UsernameToken") != std::string::npos;
    }
    if (!presented)
        return 0;   // no guess: the challenge, and nothing counted
    login_throttle &throttle = web_login_throttle();
    int64_t now = monotonic_ms();
    int64_t wait = throttle.wait_ms(peer, now);
    if (wait > 0) {
        // A held request keeps its bytes; a large body is not buffered for it.
        if (!may_hold || receive.size() > (size_t)header_length + http_service::max_anonymous_body)
            return 0;
        if (!wake_due || wake_due > now + wait) {
            wake_due = now + wait;
            service->post_wake((uint32_t)conn_id, wait);
        }
        return -1;
    }
    bool ok = credentials_ok(request) || (wsse && !soap.empty() && onvif_wsse_login(soap));
    throttle.record(peer, ok, now);
    return ok ? 1 : 0;
}

// A request that changes the device must come from a page of the device itself: the browser
// says where a request comes from (curl and NVRs send none of these headers).
bool http_context::origin_ok(const std::string &request)
{
    std::string fetch_site, origin, referer, host;
    if (http_get_header(request, "Sec-Fetch-Site", fetch_site) &&
        strncasecmp(fetch_site.c_str(), "cross-site", 10) == 0)
        return false;
    bool has_origin = http_get_header(request, "Origin", origin);
    bool has_referer = http_get_header(request, "Referer", referer);
    if (!has_origin && !has_referer)
        return true;
    if (!http_get_header(request, "Host", host))
        return false;
    std::string self = site_of(host, false);
    for (const std::string *from : {has_origin ? &origin : nullptr, has_referer ? &referer : nullptr}) {
        if (!from)
            continue;
        std::string site = site_of(*from, true);
        if (site.empty() || site != self)
            return false;
    }
    return true;
}

void http_context::on_data(const vexa::shared_buffer &data)
{
    if (closing || streaming)
        return;
    if (!data.size()) {
        // A wake: a held request's turn may have come.
        if (wake_due && monotonic_ms() >= wake_due)
            wake_due = 0;
    } else {
        peer_ipv4 = (uint32_t)data.words[tcp_word_peer];
    }
    if (router->inflight + data.size() > http_service::max_inflight_bytes) {
        send_error("503 Service Unavailable", true);
        account();
        return;
    }
    receive.append((const char *)data.data(), data.size());
    account();
    while (!closing && !streaming && !receive.empty() && handle_one()) {
    }
    account();
    move_deadline();
}

void http_context::account()
{
    if (closing || streaming)
        receive.clear();
    uint64_t now = receive.size();
    router->inflight += now;
    router->inflight -= counted;
    counted = now;
    if (router->inflight > router->inflight_peak)
        router->inflight_peak = router->inflight;
}

void http_context::move_deadline()
{
    const http_timeouts &t = http_service::timeouts();
    uint32_t id = (uint32_t)conn_id;
    // Between requests a connection may be closed for a newcomer when the table is full.
    bool now_idle = !closing && !streaming && receive.empty();
    if (now_idle != idle) {
        idle = now_idle;
        service->set_idle(id, idle);
    }
    if (closing)
        return;
    if (streaming) {
        service->set_deadline(id, 0);   // a viewer that reads is never closed for time
    } else if (receive.empty()) {
        in_request = false;
        service->set_deadline(id, t.idle_ms);
    } else if (!in_request) {
        // The first bytes of a request: the whole header (and an anonymous body) must follow
        // within the time, however slowly it trickles in.
        in_request = true;
        service->set_deadline(id, t.header_ms);
    } else if (header_authed || upload_checked) {
        service->set_deadline(id, t.body_ms);   // a logged-in body moves on
    }
}

// A request with a body, at its complete header: credentials sent in the header are checked now,
// before the body is buffered; without them only a small body is taken. False when refused.
bool http_context::check_body_header()
{
    std::string header = receive.substr(0, header_length);
    if (!http_request_line(header, method, target, nullptr) || has_control_byte(target)) {
        send_error("400 Bad Request", true);
        return false;
    }
    if (!http_get_authorization(header).empty()) {
        params.clear();
        int ok = login(header, false);
        if (ok < 0) {
            body_checked = false;   // looked at again when its turn comes
            return false;
        }
        if (!ok) {
            close_after = true;   // the body that follows is not read
            send_401();
            closing = true;
            return false;
        }
        header_authed = true;
        return true;
    }
    if (content_length > http_service::max_anonymous_body) {
        std::string p = target.substr(0, target.find('?'));
        if (has_open_extension(p)) {
            send_error("413 Payload Too Large", true);
        } else {
            close_after = true;
            send_401();
            closing = true;
        }
        return false;
    }
    return true;
}

// Handles the request at the front of the buffer; false when it waits for more bytes or the
// connection is ending.
bool http_context::handle_one()
{
    if (!header_length && receive.find("\r\n\r\n") == std::string::npos) {
        if (receive.size() > http_service::max_header_bytes)
            send_error("431 Request Header Fields Too Large", true);
        return false;
    }
    bool complete = http_request_complete(receive, header_length, content_length, content_type,
                                          boundary, session_id);
    if (header_length > http_service::max_header_bytes) {
        send_error("431 Request Header Fields Too Large", true);
        return false;
    }
    if (!http_framing_ok(receive.substr(0, header_length))) {
        send_error("400 Bad Request", true);
        return false;
    }
    std::string coding;
    if (http_get_header(receive.substr(0, header_length), "Transfer-Encoding", coding)) {
        // A body without a length (chunked) is not taken: refused at its header, before any of
        // it is kept, with the login answer first for a sender without credentials.
        std::string header = receive.substr(0, header_length);
        close_after = true;
        params.clear();
        if (!http_request_line(header, method, target, nullptr)) {
            send_error("400 Bad Request", true);
            return false;
        }
        http_query_params(target, params);
        int ok = login(header, false);
        if (ok < 0)
            return false;
        if (!ok) {
            send_401();
            closing = true;
            return false;
        }
        send_error("411 Length Required", true);
        return false;
    }
    bool upload = content_type == "multipart/form-data" && !boundary.empty();
    if (content_length > (upload ? http_service::max_upload_bytes : http_service::max_body_bytes)) {
        send_error("413 Payload Too Large", true);
        return false;
    }
    if (upload && !upload_checked) {
        // Decided on the header alone, before the body is buffered: an upload always needs
        // credentials and must come from the device's own page.
        std::string header = receive.substr(0, header_length);
        close_after = http_wants_close(header);
        if (!http_request_line(header, method, target, nullptr)) {
            send_error("400 Bad Request", true);
            return false;
        }
        params.clear();
        http_query_params(target, params);
        int ok = login(header, false);
        if (ok < 0)
            return false;
        if (!ok) {
            close_after = true;   // the body that follows is not read
            send_401();
            closing = true;
            return false;
        }
        if (!origin_ok(header)) {
            send_error("403 Forbidden", true);
            return false;
        }
        params.clear();
        upload_checked = true;
    }
    if (upload && content_length == 0) {
        send_error("411 Length Required", true);
        return false;
    }
    if (upload) {
        // A dot of the answer per buffer keeps the browser waiting; the file is cut out at the end.
        on_upload_data();
        if (!complete)
            return false;
        if (close_after) {
            closing = true;
            return false;
        }
        return !reset();
    }
    if (!upload && content_length && !header_authed && !body_checked) {
        body_checked = true;
        if (!check_body_header())
            return false;
    }
    if (!complete)
        return false;
    std::string request = receive.substr(0, (size_t)header_length + content_length);
    close_after = http_wants_close(request);
    int version = 1;
    if (!http_request_line(request, method, target, &version) || has_control_byte(target)) {
        send_error("400 Bad Request", true);
        return false;
    }
    if (method != "GET" && method != "POST") {
        send_error("405 Method Not Allowed", close_after, "Allow: GET, POST\r\n");
        if (close_after)
            return false;
        return !reset();
    }
    if (upload) {
        // A multipart body is a file, not form parameters.
        path = target.substr(0, target.find('?'));
        params.clear();
        http_query_params(target, params);
    }
    if (!upload)
        params.clear();   // a request held for its login is parsed again
    if (upload ? path.empty() : !http_parse_request(request, method, target, path, params)) {
        send_error("400 Bad Request", true);
        return false;
    }

    // Who may ask: uploads always need credentials; pages say so themselves; files are open
    // by their kind.
    http_access access = http_access::login;
    bool has_page = router->page_access(path, &access);
    bool open = false;
    if (!upload) {
        // A file is open by its kind, judged on what is opened: a link named x.htm to a file
        // that needs the login needs it too.
        if (has_open_extension(path) && static_file_open(path))
            open = true;
        else if (has_page && access == http_access::open && path != "/" && is_stream_path(path))
            open = true;
        else if (has_page && access == http_access::onvif)
            open = !onvif_changes_device(params, request.substr(header_length));
        else if (path == "/" && http_is_edge(request))
            open = true;
    }
    if (!open && !upload_checked && !header_authed) {
        // ONVIF clients log in with a WS-Security token in the SOAP header as well.
        int ok = login(request, access == http_access::onvif);
        if (ok < 0)
            return false;
        if (!ok) {
            send_401();
            if (close_after) {
                closing = true;
                return false;
            }
            return !reset();
        }
    }
    // What changes the device is refused when another site's page sent it.
    bool changes = access == http_access::setter || (access == http_access::onvif && !open);
    if (changes && !origin_ok(request)) {
        send_error("403 Forbidden", close_after);
        if (close_after)
            return false;
        return !reset();
    }

    page_request pr;
    pr.path = path;
    pr.method = method;
    pr.params = std::move(params);
    if (!upload && content_length)
        pr.body = request.substr(header_length);
    pr.authenticated = !open || upload_checked;
    pr.user = user;
    pr.peer_ipv4 = peer_ipv4;
    pr.conn_id = conn_id;
    pr.local_port = local_port;
    http_response response;
    bool handled = router->route(pr, password, response);
    if (handled) {
        if (response.content_type != "octet") {
            http_send_200(*this, response, "no-store");
        } else if (response.close) {
            closing = true;   // the page ended the connection with its answer
            return false;
        } else if (response.endless) {
            // From here the connection carries only the stream: later bytes are not requests.
            streaming = true;
            return false;
        } else if (close_after) {
            service->send_parts_close((uint32_t)conn_id, "", 0);
        }
    } else if (open && !has_open_extension(path) && login(request, false, false) != 1) {
        // An open page that declined does not open the file of the same name.
        send_404();
    } else {
        http_serve_file(*this, path);
    }
    if (close_after) {
        closing = true;
        return false;
    }
    return !reset();
}

// ---- the service -------------------------------------------------------------------------

void http_service::on_accept(uint64_t conn_id, int local_port, tcp_service *service)
{
    if (contexts.count(conn_id))
        return;
    http_context &ctx = contexts[conn_id];
    if (contexts.size() > contexts_peak)
        contexts_peak = contexts.size();
    ctx.conn_id = conn_id;
    ctx.router = this;
    ctx.service = service;
    ctx.local_port = local_port;
    ctx.peer = service->peer_address((uint32_t)conn_id);
    // The first request has the header time like every later one.
    service->set_deadline((uint32_t)conn_id, timeout_values.header_ms);
    ctx.idle = true;
    service->set_idle((uint32_t)conn_id, true);
}

void http_service::on_recv(uint64_t conn_id, const vexa::shared_buffer &data)
{
    auto it = contexts.find(conn_id);
    if (it != contexts.end())
        it->second.on_data(data);
}

void http_service::on_close(uint64_t conn_id)
{
    auto it = contexts.find(conn_id);
    if (it == contexts.end())
        return;
    uint64_t held = it->second.counted;
    contexts.erase(it);
    release(held);
}

void http_service::release(uint64_t bytes)
{
    inflight -= bytes < inflight ? bytes : inflight;
    // After a burst of large requests (or a flood of them) the freed memory goes back to the
    // system instead of staying in the allocator's arenas.
    if (inflight == 0 && (inflight_peak >= trim_after_bytes || contexts_peak >= trim_after_connections) &&
        contexts.size() <= 2) {
        inflight_peak = 0;
        contexts_peak = 0;
        malloc_trim(0);
    }
}

void http_service::add_page(const std::string &path, const http_page &page, http_access access)
{
    printf("add_page:%s.\r\n", path.c_str());
    pages.emplace(path, page_entry{page, nullptr, access});
}

void http_service::add_page(const std::string &path, page_function page, http_access access)
{
    printf("add_page:%s.\r\n", path.c_str());
    pages.emplace(path, page_entry{http_page(), page, access});
}

void http_service::add_prefix_page(const std::string &key, const http_page &page, http_access access)
{
    prefix_pages.emplace(key, page_entry{page, nullptr, access});
}

const http_service::page_entry *http_service::find_page(const std::string &path) const
{
    auto it = pages.find(path);
    if (it != pages.end())
        return &it->second;
    for (auto &kv : prefix_pages)
        if (path.find(kv.first) != std::string::npos)
            return &kv.second;
    return nullptr;
}

bool http_service::page_access(const std::string &path, http_access *access) const
{
    const page_entry *e = find_page(path);
    if (!e)
        return false;
    *access = e->access;
    return true;
}

bool http_service::route(const std::string &path, http_params params, http_response &response,
                         const std::string &user, const std::string &password, uint64_t conn_id,
                         int local_port)
{
    page_request request;
    request.path = path;
    request.params = std::move(params);
    request.user = user;
    request.conn_id = conn_id;
    request.local_port = local_port;
    return route(request, password, response);
}

bool http_service::route(const page_request &request, const std::string &password,
                         http_response &response)
{
    const page_entry *e = find_page(request.path);
    if (!e)
        return false;
    if (e->function)
        return e->function(request, response);
    return e->page && e->page(request.path, request.params, response, request.user, password,
                              request.conn_id, request.local_port);
}
