// onvif_wsse.h - WS-Security UsernameToken with password digest, as ONVIF clients and devices use
// it: making the header (client) and checking one (device). Also built into libonvifc.
#pragma once

#include <ctime>
#include <string>

#include "soap_xml.h"

namespace wsse {

extern const char *const ns_secext;    // the wsse prefix
extern const char *const ns_utility;   // the wsu prefix

std::string base64(const std::string &bytes);
// False for text that is not padded standard base64.
bool unbase64(const std::string &text, std::string &bytes);
// Base64 (SHA-1 (nonce bytes + created text + password)).
std::string digest(const std::string &nonce, const std::string &created, const std::string &password);
// "2026-12-19T07:00:00Z" for t.
std::string utc_text(time_t t);
// Reads "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)"; false for anything else.
bool parse_utc(const std::string &text, time_t &t);

// The wsse:Security header element for user and password, created at now, with a fresh nonce.
std::string header(const std::string &user, const std::string &password, time_t now);

enum class verdict { none, ok, bad_user, bad_digest, bad_time, malformed };

struct token {
    std::string user, nonce, created;
};

// Finds the UsernameToken in the envelope's Header and checks it against user and password:
// digest type, well-formed nonce, created within window_s of now. The token is returned so the
// caller can refuse a replayed nonce. none when the envelope carries no token.
verdict check(const xml_node &envelope, const std::string &user, const std::string &password, time_t now,
              int window_s, token &t);

} // namespace wsse
