// http_request.h - reading HTTP/1.x requests out of a connection's buffer, request parameters, and
// the Basic and Digest credentials of the management pages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tcp_service.h"

// (name, value) pairs in request order; lookups take the first pair of a name.
typedef std::vector<std::pair<std::string, std::string>> http_params;

bool get_param_str(const http_params &params, const char *name, std::string &value);
bool get_param_str_n(const http_params &params, const char *name, int index, std::string &value);
bool get_param_int(const http_params &params, const char *name, int &value);
bool get_param_int_n(const http_params &params, const char *name, int index, int &value);
bool get_param_uint(const http_params &params, const char *name, uint32_t &value);
bool get_param_uint_n(const http_params &params, const char *name, int index, uint32_t &value);

// In place: "+" -> space, "%hh" -> byte; returns the new length (NUL-terminated).
int url_decode(char *text, int length);
std::string url_decode(const std::string &text);

bool http_strip_headers(std::string &text);
// The value of the first header line of that name (any case), one blank after the colon skipped.
bool http_get_header(const std::string &request, const char *name, std::string &value);
std::string http_get_authorization(const std::string &request);
bool http_is_edge(const std::string &request);
bool http_content_length(const std::string &request, uint32_t &length);
bool http_content_type(const std::string &request, std::string &type, std::string &boundary);
bool auth_scheme_is(const std::string &value, const char *scheme);
bool auth_is_basic(const std::string &value);
bool auth_is_digest(const std::string &value);

// The request line "METHOD TARGET HTTP/1.x"; version 0 or 1.
bool http_request_line(const std::string &buffer, std::string &method, std::string &target,
                       int *version);
// True when the peer asked to end the connection after this request: "Connection: close", or
// HTTP/1.0 without "Connection: keep-alive".
bool http_wants_close(const std::string &request);

// False for a header block whose body framing a proxy in front could read differently: a blank
// between a field name and its colon, or more than one Content-Length.
bool http_framing_ok(const std::string &header);

bool http_request_complete(const std::string &buffer, uint32_t &header_length,
                           uint32_t &content_length, std::string &content_type,
                           std::string &boundary, std::string &session_id);
// The decoded "name=value" pairs of a target's query.
void http_query_params(const std::string &target, http_params &params);
// buffer holds exactly one request (header and body).
bool http_parse_request(const std::string &buffer, std::string &method, std::string &target,
                        std::string &path, http_params &params);

bool basic_parse(const std::string &value, std::string &user, std::string &password);
bool digest_parse(const std::string &value, std::string &user, std::string &realm,
                  std::string &nonce, std::string &uri, std::string &algorithm, std::string &nc,
                  std::string &cnonce, std::string &qop, std::string &response);
bool digest_is_hex(const std::string &text, size_t count);
bool digest_check(const std::string &method, const std::string &target, const std::string &user,
                  const std::string &realm, const std::string &nonce, const std::string &uri,
                  const std::string &algorithm, const std::string &nc, const std::string &cnonce,
                  const std::string &qop, const std::string &response);
// The response a client must send: with qop "auth" the RFC 2617 form, without qop the RFC 2069 one.
std::string digest_expected(const std::string &method, const std::string &uri,
                            const std::string &user, const std::string &realm,
                            const std::string &password, const std::string &nonce,
                            const std::string &nc, const std::string &cnonce, bool with_qop);
bool check_web_password(const std::string &user, const std::string &password);
// The one user of the management login.
const char *web_login_user();

// Where nonces take their random bytes (getrandom's signature); tests put a failing one in,
// nullptr restores getrandom.
typedef ssize_t (*digest_random_source)(void *buf, size_t len, unsigned flags);
void digest_set_random_source(digest_random_source fn);

// Digest nonces this server issued: each expires after idle_ms without a successful use and
// lifetime_ms after it was issued, a bounded number is kept (when full, the oldest never used goes
// first, so challenges to anonymous peers cannot push out a logged-in client's nonce), and every
// nonce count is accepted once. A use without qop (which has no count to replay-check) is
// accepted only within no_qop_ms of the nonce's issue.
class digest_nonce_store {
public:
    explicit digest_nonce_store(size_t max_nonces = 64, int64_t idle_ms = 300000,
                                int64_t lifetime_ms = 3600000, int64_t no_qop_ms = 60000);
    // A fresh nonce; empty when the random source fails (the request then fails).
    std::string issue(int64_t now_ms);
    bool known(const std::string &nonce, int64_t now_ms);
    // Records the nonce count; false for an unknown or expired nonce or a count already used.
    // has_count false (no qop): accepted while the nonce is younger than no_qop_ms.
    bool use(const std::string &nonce, bool has_count, uint32_t count, int64_t now_ms);

private:
    struct entry {
        int64_t issued_ms;
        int64_t used_ms;
        uint64_t seq;
        uint32_t highest = 0;   // highest nonce count used
        uint64_t seen = 0;      // bit i: count highest - i was used
        bool used = false;      // a client logged in with it
    };
    bool alive(const entry &e, int64_t now_ms) const;
    void expire(int64_t now_ms);

    std::mutex lock;
    std::map<std::string, entry> nonces;   // protected by lock
    uint64_t next_seq = 0;                 // protected by lock
    const size_t max_nonces;
    const int64_t idle_ms;
    const int64_t lifetime_ms;
    const int64_t no_qop_ms;
};

// The management server's nonces (digest_check consults them).
digest_nonce_store &web_digest_nonces();

// Slows down a peer that keeps sending wrong credentials: its first free_failures wrong ones
// cost nothing, after that each next check waits a delay that doubles from first_delay_ms up to
// max_delay_ms; the right password, when its turn comes, is accepted and ends the slow-down, and
// a peer that stopped failing for forget_ms starts afresh. Keyed by peer address, a bounded table.
struct login_throttle_limits {
    int free_failures = 5;
    int64_t first_delay_ms = 500;
    int64_t max_delay_ms = 8000;
    int64_t forget_ms = 600000;
    size_t max_peers = 4096;
};

class login_throttle {
public:
    explicit login_throttle(const login_throttle_limits &limits = login_throttle_limits());
    void set_limits(const login_throttle_limits &limits);
    // ms until credentials from the peer may be checked; 0: now.
    int64_t wait_ms(const tcp_peer_addr &peer, int64_t now_ms);
    // The result of a check made when wait_ms said 0.
    void record(const tcp_peer_addr &peer, bool accepted, int64_t now_ms);
    size_t peers();

private:
    struct entry {
        int failures = 0;
        int64_t next_ms = 0;   // no check before this
        int64_t last_ms = 0;   // last failure
    };
    std::mutex lock;
    login_throttle_limits limits;                // protected by lock
    std::unordered_map<tcp_peer_addr, entry, tcp_peer_addr_hash> table;   // protected by lock
};

// The one slow-down of the device's login (management pages and RTSP share the password).
login_throttle &web_login_throttle();

// The 401 answer with both challenges and a fresh nonce.
// Empty when no nonce can be issued.
std::string http_401_text();
