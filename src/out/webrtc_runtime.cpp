// webrtc_runtime.cpp - loading the outside WebRTC library, its start and cleanup, the log bridge,
// the shared media block and the device UUID.
#include "webrtc_runtime.h"

#include "log_limiter.h"
#include "weblog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

// Guards the path and the tables. webrtc_runtime_init() takes it through webrtc_lib() while
// holding runtime_lock, so code holding lib_lock must not take runtime_lock.
std::mutex lib_lock;
std::string lib_path = "./lib/libwebrtc.so";   // protected by lib_lock
const webrtc_api *lib_table = nullptr;         // protected by lib_lock
const webrtc_api *test_table = nullptr;        // protected by lib_lock
webrtc_api loaded;                             // protected by lib_lock

std::mutex runtime_lock;
bool runtime_up = false;                       // protected by runtime_lock
std::atomic<int> epoch{0};

// The outputs' workers try again every few seconds: each failure is logged at once, the same one
// again once per period.
line_limiter runtime_log(600000);

// Stores the symbol's address in the typed slot and reports whether it was found; the caller
// chains these calls and stops at the first one missing.
template <typename F> bool resolve(void *h, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(dlsym(h, name));
    return slot != nullptr;
}

// All or nothing: the table is filled in a local copy and published only when each call was found,
// so callers need not test single entries for null. Expects lib_lock to be held.
const webrtc_api *load(const std::string &path)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror() may return null, which must not reach a %s.
        const char *e = dlerror();
        runtime_log.weblog("WebRTC: cannot load %s: %s", path.c_str(), e ? e : "");
        return nullptr;
    }
    webrtc_api a{};
    bool ok = resolve(h, "webrtc_global_init", a.global_init) && resolve(h, "webrtc_global_cleanup", a.global_cleanup) &&
              resolve(h, "webrtc_set_log", a.set_log) && resolve(h, "webrtc_get_version", a.get_version) &&
              resolve(h, "webrtc_error_string", a.error_string) && resolve(h, "webrtc_free_string", a.free_string) &&
              resolve(h, "p2p_create", a.p2p_create) && resolve(h, "p2p_handle_offer", a.p2p_handle_offer) &&
              resolve(h, "p2p_client_is_ready", a.p2p_client_is_ready) &&
              resolve(h, "p2p_send_video", a.p2p_send_video) && resolve(h, "p2p_send_audio", a.p2p_send_audio) &&
              resolve(h, "p2p_disconnect_client", a.p2p_disconnect_client) &&
              resolve(h, "p2p_destroy", a.p2p_destroy) && resolve(h, "signaling_create", a.signaling_create) &&
              resolve(h, "signaling_start", a.signaling_start) && resolve(h, "signaling_stop", a.signaling_stop) &&
              resolve(h, "signaling_send_video", a.signaling_send_video) &&
              resolve(h, "signaling_send_audio", a.signaling_send_audio) &&
              resolve(h, "signaling_get_viewer_count", a.signaling_get_viewer_count) &&
              resolve(h, "signaling_destroy", a.signaling_destroy) && resolve(h, "whip_create", a.whip_create) &&
              resolve(h, "whip_start", a.whip_start) && resolve(h, "whip_stop", a.whip_stop) &&
              resolve(h, "whip_send_video", a.whip_send_video) && resolve(h, "whip_send_audio", a.whip_send_audio) &&
              resolve(h, "whip_destroy", a.whip_destroy);
    if (!ok) {
        runtime_log.weblog("WebRTC: %s lacks a call of the interface", path.c_str());
        dlclose(h);
        return nullptr;
    }
    // The library stays loaded for the process: its threads may outlive a cleanup by a moment.
    loaded = a;
    return &loaded;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// A test table wins over the real library, and setting it back to null brings the real one back. A
// failed load leaves lib_table null, so the next call tries again; after a successful one a new
// path has no effect.
const webrtc_api *webrtc_lib()
{
    std::lock_guard<std::mutex> g(lib_lock);
    if (test_table)
        return test_table;
    if (!lib_table)
        lib_table = load(lib_path);
    return lib_table;
}

void webrtc_lib_set_path(const std::string &path)
{
    std::lock_guard<std::mutex> g(lib_lock);
    lib_path = path;
}

void webrtc_lib_set_for_test(const webrtc_api *api)
{
    std::lock_guard<std::mutex> g(lib_lock);
    test_table = api;
}

// Gives an empty string rather than null when the library is not loaded or knows no text, so the
// result can go straight into a format.
const char *webrtc_error_text(int code)
{
    const webrtc_api *a = webrtc_lib();
    const char *t = a ? a->error_string(code) : nullptr;
    return t ? t : "";
}

// Starts the library once for all outputs: later calls return 0 until a cleanup. The lock is held
// throughout, so two outputs opening together cannot both run global_init(). After a failure
// runtime_up stays false and the next call tries again.
int webrtc_runtime_init()
{
    std::lock_guard<std::mutex> g(runtime_lock);
    if (runtime_up)
        return 0;
    const webrtc_api *a = webrtc_lib();
    if (!a) {
        runtime_log.weblog("WebRTC: global init failed: %d (%s)", -1, "library not loaded");
        return -1;
    }
    int r = a->global_init(0);
    if (r != 0) {
        runtime_log.weblog("WebRTC: global init failed: %d (%s)", r, webrtc_error_text(r));
        return -1;
    }
    a->set_log(3, webrtc_log_callback);
    runtime_up = true;
    // A success makes the limiter forget earlier failures, so a failure after a later cleanup is
    // not held back as a repeat.
    runtime_log.reset();
    const char *v = a->get_version();
    weblog_write("WebRTC: initialized, version: %s", v ? v : "");
    return 0;
}

int webrtc_runtime_epoch()
{
    return epoch.load();
}

void webrtc_runtime_cleanup()
{
    // Raised before the lock and before global_cleanup(), so whoever compares epochs can see the
    // change before the library goes down. It rises even when the runtime was not up.
    epoch++;
    std::lock_guard<std::mutex> g(runtime_lock);
    if (!runtime_up)
        return;
    if (const webrtc_api *a = webrtc_lib())
        a->global_cleanup();
    runtime_up = false;
    weblog_write("WebRTC: cleaned up");
}

void webrtc_log(const char *fmt, ...)
{
    // Longer messages are cut to 1023 characters, as vsnprintf() keeps the last byte for the
    // terminator.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", text);
}

void webrtc_log_callback(int level, const char *message)
{
    const char *name = level == 1 ? "fatal" : level == 2 ? "error" : level == 3 ? "warning" : level == 4 ? "info" : "debug";
    webrtc_log("WebRTC[%s]: %s", name, message ? message : "");
}

// Any codec other than 36 maps to 0, so callers must refuse unsupported ones themselves, as both
// open() methods here do by accepting just 4 and 36.
int webrtc_codec_of(int sdk_codec)
{
    return sdk_codec == 36 ? 3 : 0;
}

// Fills the part of the configuration the outputs share. The block is cleared first, so with audio
// off its rate, channels and bitrate stay 0 whatever the caller passed. The user pointer is handed
// back with the events and must outlive the library object created from this block.
webrtc_media webrtc_media_block(int sdk_codec, int width, int height, int frame_rate, int kbps, int audio_codec,
                                int sample_rate, int channels, int audio_kbps, webrtc_event_fn fn, void *user)
{
    webrtc_media m;
    memset(&m, 0, sizeof m);
    bool audio = audio_codec == 8 && sample_rate > 0 && channels > 0;
    m.video_enable = 1;
    m.audio_enable = audio ? 1 : 0;
    m.video_codec = webrtc_codec_of(sdk_codec);
    m.width = width;
    m.height = height;
    m.frame_rate = frame_rate;
    m.video_kbps = kbps;
    m.gather_timeout_s = 3;
    m.mtu = 1200;
    m.audio_queue = audio ? 128 : 0;
    if (audio) {
        m.sample_rate = sample_rate;
        m.channels = channels;
        m.audio_kbps = audio_kbps;
    }
    m.on_event = fn;
    m.user = user;
    return m;
}

// Accepts the 36-character text form: dashes at 8, 13, 18 and 23, hex digits of either case at the
// other 32 places. Braces or a trailing newline fail the length check.
bool webrtc_uuid_valid(const std::string &t)
{
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !is_hex(t[i]))
            return false;
    }
    return true;
}

// Overwrites the third group, characters 14 to 17, with the low 16 bits of the seed. A seed of
// 70000 is 0x11170, so the group becomes "1170". Text that is not a valid UUID is left alone.
void webrtc_uuid_stamp(std::string &uuid, uint32_t seed)
{
    if (!webrtc_uuid_valid(uuid))
        return;
    char four[8];
    snprintf(four, sizeof four, "%04x", seed & 0xffff);
    uuid.replace(14, 4, four);
}

std::string webrtc_make_uuid(uint32_t seed)
{
    std::string uuid;
    if (FILE *f = fopen("/proc/sys/kernel/random/uuid", "r")) {
        char line[128] = {0};
        if (fgets(line, sizeof line, f)) {
            uuid = line;
            // fgets() keeps the newline, and with it the text would be 37 characters long and fail
            // the check below.
            while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == '\r'))
                uuid.pop_back();
        }
        fclose(f);
    }
    if (!webrtc_uuid_valid(uuid)) {
        // Fallback when the kernel's UUID cannot be read: time, process id and seed are mixed so
        // that devices and runs tend to start from different values.
        uint32_t x = (uint32_t)time(nullptr) ^ ((uint32_t)getpid() << 16) ^ seed;
        uint8_t b[16];
        for (uint8_t &v : b) {
            x = x * 1664525u + 1013904223u;
            // Takes the top byte of each step, because the low bits of such a generator modulo a
            // power of two repeat after short cycles.
            v = (uint8_t)(x >> 24);
        }
        b[6] = (uint8_t)((b[6] & 0x0f) | 0x40);
        b[8] = (uint8_t)((b[8] & 0x3f) | 0x80);
        char text[40];
        snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        uuid = text;
    }
    webrtc_uuid_stamp(uuid, seed);
    return uuid;
}

// Returns 24 hex characters for 12 random bytes, well under the 65 at which the HTTP output's
// disconnect() refuses an id.
std::string webrtc_random_id()
{
    uint8_t raw[12];
    size_t got = 0;
    while (got < sizeof raw) {
        // getrandom() may give fewer bytes than asked or be interrupted, so the loop asks for the
        // rest: after 5 bytes it requests 7 more, at offset 5.
        ssize_t r = getrandom(raw + got, sizeof raw - got, 0);
        if (r > 0)
            got += (size_t)r;
    }
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (uint8_t b : raw) {
        // High half first: the byte 0x3f is written as "3f".
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}
