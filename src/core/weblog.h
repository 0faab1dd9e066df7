// weblog.h - the status log shown by the management page, and small system utilities shared by
// the whole program: time stamp, interface address queries, MD5, register mapping.
#pragma once
#include <cstdint>
#include <string>

// Appends "time stamp, two blanks, message, CR LF" to /tmp/web/log and echoes it to stdout.
// Credentials inside URLs are masked before the line is written anywhere.
void weblog_write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Tests point the log elsewhere.
void weblog_set_path(const char *path);

// Local time as "%a, %b %d %Y %X GMT".
std::string http_date_string();

// "rtsp://user:secret@host/x" -> "rtsp://user:***@host/x"; texts without credentials unchanged.
std::string mask_url_credentials(const std::string &text);
// Every secret form a log line may carry: URL credentials (also with "/" or "@" in the password),
// secret parameters ("pass=", "passphrase=", "token=", "key=", "srt_key=" ... up to "&" or a
// blank), and the stream key in an RTMP URL's path (scheme, host and application stay).
std::string mask_secrets(const std::string &text);

// 1 on success, 0 on failure (get_if_mac then leaves six zero bytes).
int get_if_mac(uint8_t mac[6], const char *ifname);
int get_if_ip(uint8_t ip[4], const char *ifname);

// MD5 of the text's bytes as 32 lowercase hexadecimal digits.
std::string md5_hex(const std::string &text);

// Physical register access through /dev/mem; memunmap returns 0, or -1 for an unknown pointer.
void *memmap(uint32_t phys_addr, uint32_t size);
int memunmap(void *ptr);
// Tests map a plain file instead of /dev/mem.
void memmap_set_device(const char *path);
