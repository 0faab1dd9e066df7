// onvif_wsse.cpp - UsernameToken digests over OpenSSL's SHA-1, base64 and random bytes.
#include "onvif_wsse.h"
#include "text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>

namespace wsse {

const char *const ns_secext = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char *const ns_utility = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

namespace {
const char *const digest_type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
}

std::string base64(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)&out[0], (const unsigned char *)bytes.data(), (int)bytes.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

bool unbase64(const std::string &text, std::string &bytes)
{
    bytes.clear();
    if (text.empty() || text.size() % 4 || text.size() > 4096)
        return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/';
        if (c == '=' && i + 2 >= text.size()) {
            ++pad;
            continue;
        }
        if (!ok || pad)
            return false;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock((unsigned char *)&out[0], (const unsigned char *)text.data(), (int)text.size());
    if (n < 0 || (size_t)n < pad)
        return false;
    out.resize((size_t)n - pad);
    bytes.swap(out);
    return true;
}

std::string digest(const std::string &nonce, const std::string &created, const std::string &password)
{
    std::string all = nonce + created + password;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)all.data(), all.size(), md);
    OPENSSL_cleanse(&all[0], all.size());
    return base64(std::string((const char *)md, sizeof md));
}

std::string utc_text(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool parse_utc(const std::string &text, time_t &t)
{
    int y, mo, d, h, mi, s, n = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19)
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970 || y > 9999)
        return false;
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        ++i;
        size_t b = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == b || i - b > 9)
            return false;
    }
    long offset = 0;
    std::string zone = text.substr(i);
    if (zone == "Z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int zh, zm, zn = 0;
        if (sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &zn) != 2 || zn != 5 || zh > 14 || zm > 59)
            return false;
        offset = (zh * 3600L + zm * 60L) * (zone[0] == '-' ? -1 : 1);
    } else {
        return false;
    }
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    t = timegm(&tm) - offset;
    return true;
}

std::string header(const std::string &user, const std::string &password, time_t now)
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return std::string();
    std::string nonce((const char *)raw, sizeof raw);
    std::string created = utc_text(now);
    return std::string("<wsse:Security s:mustUnderstand=\"1\" xmlns:wsse=\"") + ns_secext + "\" xmlns:wsu=\"" +
           ns_utility + "\"><wsse:UsernameToken><wsse:Username>" + xml_escape(user) +
           "</wsse:Username><wsse:Password Type=\"" + digest_type + "\">" + digest(nonce, created, password) +
           "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           base64(nonce) + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

verdict check(const xml_node &envelope, const std::string &user, const std::string &password, time_t now,
              int window_s, token &t)
{
    t = token();
    const xml_node *head = envelope.child("Header");
    const xml_node *sec = head ? head->child("Security", ns_secext) : nullptr;
    const xml_node *ut = sec ? sec->child("UsernameToken", ns_secext) : nullptr;
    if (!ut)
        return verdict::none;
    const xml_node *u = ut->child("Username", ns_secext);
    const xml_node *pw = ut->child("Password", ns_secext);
    const xml_node *no = ut->child("Nonce", ns_secext);
    const xml_node *cr = ut->child("Created", ns_utility);
    if (!u || !pw || !no || !cr)
        return verdict::malformed;
    // A clear-text password is not taken: it would travel readable on the network.
    if (pw->attr("Type") != digest_type)
        return verdict::malformed;
    std::string nonce;
    if (!unbase64(xml_trim(no->text), nonce) || nonce.size() < 8 || nonce.size() > 128)
        return verdict::malformed;
    std::string created = xml_trim(cr->text);
    time_t when;
    if (!parse_utc(created, when))
        return verdict::malformed;
    t.user = xml_trim(u->text);
    t.nonce = nonce;
    t.created = created;
    if (t.user.empty() || t.user != user)
        return verdict::bad_user;
    if (when > now + window_s || when < now - window_s)
        return verdict::bad_time;
    std::string want = digest(nonce, created, password);
    std::string got = xml_trim(pw->text);
    if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0)
        return verdict::bad_digest;
    return verdict::ok;
}

} // namespace wsse
