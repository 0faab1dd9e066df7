// weblog.cpp - status log writer and system utilities.
#include "weblog.h"
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

static std::string log_path = "/tmp/web/log";
static const off_t log_limit = 8388608;

void weblog_set_path(const char *path)
{
    log_path = path;
}

std::string http_date_string()
{
    char text[128];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%a, %b %d %Y %X GMT", &local) == 0)
        text[0] = 0;
    return text;
}

namespace {

// Where a URL ends inside a log line.
const char url_stop[] = " \t\r\n\"'<>";

bool is_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '_' || c == '-';
}

// "pass", "html_password", "pwd_old", "srt_key", "x-auth-token": a word of the name is secret.
bool is_secret_name(const std::string &name)
{
    static const char *const words[] = {"pass", "password", "passwd", "passphrase", "pwd", "psk",
                                        "token", "key", "secret", "auth", "signature"};
    size_t at = 0;
    while (at <= name.size()) {
        size_t sep = name.find_first_of("_-", at);
        size_t end = sep == std::string::npos ? name.size() : sep;
        for (const char *w : words)
            if (end - at == strlen(w) && strncasecmp(name.c_str() + at, w, end - at) == 0)
                return true;
        if (sep == std::string::npos)
            break;
        at = sep + 1;
    }
    return false;
}

// "name=value" pairs with a secret name: the value up to "&", ";" or a blank becomes "***".
std::string mask_secret_params(const std::string &text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        if (eq == std::string::npos)
            break;
        size_t name = eq;
        while (name > i && is_name_char(text[name - 1]))
            name--;
        size_t end = text.find_first_of("& ;\t\r\n\"'<>,", eq + 1);
        if (end == std::string::npos)
            end = text.size();
        out.append(text, i, eq + 1 - i);
        if (name < eq && is_secret_name(text.substr(name, eq - name)) && end > eq + 1 &&
            text.compare(eq + 1, end - eq - 1, "***") != 0)
            out += "***";
        else
            out.append(text, eq + 1, end - eq - 1);
        i = end;
    }
    out.append(text, i, std::string::npos);
    return out;
}

bool is_rtmp_scheme(const std::string &text, size_t scheme_end)
{
    size_t b = scheme_end;
    while (b > 0 && isalpha((unsigned char)text[b - 1]))
        b--;
    std::string scheme = text.substr(b, scheme_end - b);
    for (char &c : scheme)
        c = (char)tolower((unsigned char)c);
    return scheme.compare(0, 4, "rtmp") == 0;
}

} // namespace

std::string mask_url_credentials(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos)
            break;
        size_t start = scheme + 3;
        size_t end = text.find_first_of(url_stop, start);
        if (end == std::string::npos)
            end = text.size();
        size_t host_end = text.find_first_of("/?#", start);
        if (host_end == std::string::npos || host_end > end)
            host_end = end;
        // The last "@" of the URL that has a ":" before it ends the credentials, even when the
        // password itself holds "/" or "@".
        size_t query = text.find_first_of("?#", start);
        size_t at = text.rfind('@', (query != std::string::npos && query < end ? query : end) - 1);
        size_t colon = text.find(':', start);
        bool creds = at != std::string::npos && at >= start && at < end;
        if (creds && at > host_end && !(colon != std::string::npos && colon < host_end))
            creds = false;   // "host/path@x": an "@" in the path, no password
        if (creds) {
            size_t keep = (colon != std::string::npos && colon < at) ? colon : at;
            out.append(text, pos, keep - pos);
            out += keep == colon ? ":***" : "";
            start = at + 1;
            out += '@';
        } else {
            out.append(text, pos, start - pos);
        }
        // An RTMP URL's path is application / stream key: the key is a secret.
        size_t path = text.find('/', start);
        if (is_rtmp_scheme(text, scheme) && path != std::string::npos && path < end) {
            size_t key = text.find('/', path + 1);
            size_t key_end = text.find_first_of("?#", path);
            if (key_end == std::string::npos || key_end > end)
                key_end = end;
            if (key != std::string::npos && key + 1 < key_end) {
                out.append(text, start, key + 1 - start);
                out += "***";
                start = key_end;
            }
        }
        out.append(text, start, end - start);
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string mask_secrets(const std::string &text)
{
    // Masking a parameter can join what was two URLs into one with credentials (a "@" or "?"
    // inside the masked value goes): mask again until nothing changes, so that a masked text
    // has nothing left to mask.
    // Each pass that changes the text masks at least one more value, so this ends.
    std::string out = mask_secret_params(mask_url_credentials(text));
    for (size_t pass = 0; pass < text.size(); pass++) {
        std::string again = mask_secret_params(mask_url_credentials(out));
        if (again == out)
            break;
        out.swap(again);
    }
    return out;
}

void weblog_write(const char *fmt, ...)
{
    char message[2048] = {0};
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, 2047, fmt, args);
    va_end(args);

    std::string line = http_date_string() + "  " + mask_secrets(message) + "\r\n";

    // The size check, the delete and the append go together: a writer must not append to a
    // file another one is deleting.
    static std::mutex file_lock;
    std::lock_guard<std::mutex> g(file_lock);
    struct stat st;
    if (stat(log_path.c_str(), &st) == 0 && st.st_size > log_limit)
        unlink(log_path.c_str());

    // One append per line keeps lines of concurrent writers whole.
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        fsync(fd);
        close(fd);
    }
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

static int if_request(struct ifreq &req, const char *ifname, unsigned long request)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    int rc = ioctl(fd, request, &req);
    close(fd);
    return rc < 0 ? -2 : 0;
}

int get_if_mac(uint8_t mac[6], const char *ifname)
{
    memset(mac, 0, 6);
    struct ifreq req;
    int rc = if_request(req, ifname, SIOCGIFHWADDR);
    if (rc == -1) {
        printf("%s: Get Local MAC Fail!(socket)\r\n", ifname);
        return 0;
    }
    if (rc == -2) {
        printf("%s: Get Local MAC Fail!(ioctl)\r\n", ifname);
        return 0;
    }
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 1;
}

int get_if_ip(uint8_t ip[4], const char *ifname)
{
    struct ifreq req;
    if (if_request(req, ifname, SIOCGIFADDR) != 0)
        return 0;
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&req.ifr_addr;
    memcpy(ip, &sin->sin_addr.s_addr, 4);
    return 1;
}

std::string md5_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

struct map_node {
    uint32_t page;
    uint8_t *virt;
    uint32_t length;
    int refs;
    map_node *next;
};

static std::mutex map_lock;
static map_node *map_list = nullptr;
static int mem_fd = -1;
static std::string mem_device = "/dev/mem";

void memmap_set_device(const char *path)
{
    std::lock_guard<std::mutex> g(map_lock);
    if (mem_fd >= 0)
        close(mem_fd);
    mem_fd = -1;
    mem_device = path;
}

void *memmap(uint32_t phys_addr, uint32_t size)
{
    if (size == 0) {
        puts("memmap():size can't be zero!");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(map_lock);
    uint64_t want_end = (uint64_t)phys_addr + size;
    for (map_node *n = map_list; n; n = n->next) {
        if (phys_addr >= n->page && want_end <= (uint64_t)n->page + n->length) {
            n->refs++;
            return n->virt + (phys_addr - n->page);
        }
    }
    if (mem_fd < 0) {
        mem_fd = open(mem_device.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
        if (mem_fd < 0) {
            printf("memmap():open %s error!\n", mem_device.c_str());
            return nullptr;
        }
    }
    uint32_t page = phys_addr & ~4095u;
    uint32_t length = ((size + (phys_addr & 4095u) - 1) & ~4095u) + 4096;
    void *virt = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd, (off_t)page);
    if (virt == MAP_FAILED) {
        printf("memmap():mmap @ 0x%x error!\n", page);
        return nullptr;
    }
    map_node *node = new (std::nothrow) map_node{page, (uint8_t *)virt, length, 1, nullptr};
    if (!node) {
        puts("memmap():malloc new node failed!");
        munmap(virt, length);
        return nullptr;
    }
    map_node **tail = &map_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return (uint8_t *)virt + (phys_addr & 4095u);
}

int memunmap(void *ptr)
{
    std::lock_guard<std::mutex> g(map_lock);
    uint8_t *p = (uint8_t *)ptr;
    for (map_node **link = &map_list; *link; link = &(*link)->next) {
        map_node *n = *link;
        if (p >= n->virt && p <= n->virt + n->length) {
            if (--n->refs > 0)
                return 0;
            puts("memunmap(): map node will be remove!");
            *link = n->next;
            if (munmap(n->virt, n->length) != 0)
                puts("memunmap(): munmap failed!");
            delete n;
            return 0;
        }
    }
    puts("memunmap(): address have not been mmaped!");
    return -1;
}
