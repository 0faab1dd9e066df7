// http_service.h - the HTTP/1.1 engine of the management server: per-connection request
// contexts, the page table with each page's access rule, and the static files of the web page.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "http_request.h"
#include "tcp_service.h"
#include "vexa_buffer.h"

struct http_response {
    std::string content_type;   // "octet": the page answered on the connection itself
    std::string body;
    bool endless = false;       // with "octet": an endless body, the connection stays a viewer
    bool close = false;         // with "octet": the page's answer ends the connection
    std::string status;         // the status line's text; empty: "200 OK"
};

// How long a connection may take (ms): a request from its first byte to its last header line
// (and an anonymous body), a connection between requests, and a logged-in body between two reads.
struct http_timeouts {
    int64_t header_ms = 10000;
    int64_t idle_ms = 30000;
    int64_t body_ms = 30000;
};

typedef std::function<bool(const std::string &path, http_params params, http_response &response,
                           const std::string &user, const std::string &password, uint64_t conn_id,
                           int local_port)>
    http_page;

// One request as a management page sees it: a page is one function of this and the answer.
struct page_request {
    std::string path;
    std::string method;
    http_params params;          // the query of a GET or the form of a POST; empty values are absent
    std::string body;            // the raw body of a POST (empty for a GET and for uploads)
    bool authenticated = false;  // credentials were checked and accepted for this request
    std::string user;            // the user of the connection's last parsed credentials
    uint32_t peer_ipv4 = 0;      // host order; 0 when unknown
    uint64_t conn_id = 0;
    int local_port = 0;          // the listening port that accepted the connection
};

struct http_response;
typedef bool (*page_function)(const page_request &request, http_response &response);

// Who may call a page.
enum class http_access {
    login,    // credentials needed
    setter,   // credentials needed, and it changes the device: refused from another site
    open,     // stream pages: no credentials
    onvif,    // no credentials unless the decoded request asks to set the clock or reboot
};

class http_service;

struct http_context {
    uint64_t conn_id = 0;
    std::string receive;            // bytes received and not yet consumed
    std::string method, target, path;
    http_params params;
    uint32_t header_length = 0;
    uint32_t content_length = 0;
    std::string content_type, boundary, session_id;
    http_service *router = nullptr;
    std::string user, password;     // last parsed credentials; kept between requests
    int upload_answered = 0;
    tcp_service *service = nullptr;
    int local_port = 0;
    uint32_t peer_ipv4 = 0;         // host order, from the connection's data events
    tcp_peer_addr peer;             // the peer's whole address (the login slow-down's key)
    bool upload_checked = false;    // the upload being received passed the login at its header
    bool close_after = false;       // the request being answered ends the connection
    bool closing = false;           // the connection is ending: nothing more is read
    bool streaming = false;         // a stream answer started: the connection carries only it
    bool header_authed = false;     // the request being received passed the login at its header
    bool body_checked = false;      // its header was checked before the body is taken
    bool in_request = false;        // bytes of a request are buffered: its deadline is running
    bool idle = false;              // told to the server: waiting between requests
    int64_t wake_due = 0;           // a held request's login is looked at again then (0: none)
    uint64_t counted = 0;           // receive bytes counted in the service's total

    void on_data(const vexa::shared_buffer &data);
    bool reset();
    void send_404();
    void send_401();
    // One received buffer of an upload that passed the login (http_upload.cpp).
    void on_upload_data();
    // An error answer; with close the connection ends once it is sent.
    void send_error(const char *status, bool close, const char *extra_headers = "");

private:
    bool handle_one();
    bool check_body_header();
    void account();
    void move_deadline();
    bool credentials_ok(const std::string &request);
    // The login of one request: 1 accepted, 0 refused, -1 held back (the peer sent wrong
    // credentials too often; a wake resumes the request when its turn comes). may_hold false: a
    // peer that must wait is refused without a check.
    int login(const std::string &request, bool wsse, bool may_hold = true);
    bool origin_ok(const std::string &request);
};

class http_service {
public:
    // Bounds of one request in the receive buffer.
    static const uint32_t max_header_bytes = 16384;
    static const uint32_t max_body_bytes = 1u << 20;
    static const uint32_t max_upload_bytes = 64u << 20;   // a firmware package fits
    // A body sent without credentials in its header (ONVIF calls, a form with user and pass).
    static const uint32_t max_anonymous_body = 64u << 10;
    // All requests being received together; past it new bytes are refused with 503.
    static const uint64_t max_inflight_bytes = 96u << 20;

    static void set_timeouts(const http_timeouts &t);
    static const http_timeouts &timeouts();
    uint64_t inflight_bytes() const { return inflight; }

    void on_accept(uint64_t conn_id, int local_port, tcp_service *service);
    void on_recv(uint64_t conn_id, const vexa::shared_buffer &data);
    void on_close(uint64_t conn_id);

    // The first registration of a path stays.
    void add_page(const std::string &path, const http_page &page,
                  http_access access = http_access::login);
    // A management page: handed the whole request (see page_request).
    void add_page(const std::string &path, page_function page, http_access access);
    void add_prefix_page(const std::string &key, const http_page &page,
                         http_access access = http_access::open);
    bool route(const std::string &path, http_params params, http_response &response,
               const std::string &user, const std::string &password, uint64_t conn_id,
               int local_port);
    bool route(const page_request &request, const std::string &password, http_response &response);
    // The access rule of the page that takes the path; false when no page takes it.
    bool page_access(const std::string &path, http_access *access) const;

private:
    struct page_entry {
        http_page page;                  // stream and test pages
        page_function function;          // management pages
        http_access access;
    };
    const page_entry *find_page(const std::string &path) const;

    friend struct http_context;
    void release(uint64_t bytes);

    uint64_t inflight = 0;        // bytes held by all contexts' receive buffers
    uint64_t inflight_peak = 0;   // highest since memory was last handed back
    size_t contexts_peak = 0;     // most connections at once since then
    std::map<uint64_t, http_context> contexts;
    std::map<std::string, page_entry> pages;
    std::map<std::string, page_entry> prefix_pages;
};

void http_send_200(http_context &ctx, const http_response &response, const char *cache_control);
// The head of a 200 answer with the body's length and type.
std::string http_200_head(const http_response &response, const char *cache_control, bool close);
void http_serve_file(http_context &ctx, const std::string &path);
// An answer downloaded as the file name (a quoted header value: the caller passes a safe name).
void http_send_attachment(http_context &ctx, const http_response &response, const std::string &name);
// The stored firmware package (/up.rar, /up.bin), re-encrypted when the setting says so.
void http_send_firmware(http_context &ctx);
// True when the static service has a file (or a directory) for the path, the settings file and
// the logos included: a page path there would hide it.
bool http_serves_file(const std::string &path);

// "/a//b/./c" -> "/a/b/c"; false for a path with a ".." segment.
bool http_canonical_path(const std::string &path, std::string &out);
// The web page's root as prefixed to a request path ("/tmp//web/"); tests point it elsewhere.
void http_set_web_root(const std::string &prefix);
