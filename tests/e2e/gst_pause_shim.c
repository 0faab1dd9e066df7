/* gst_pause_shim.c - loaded before libwebrtc.so by the library's tests: holds the next call of
 * one of appsrc's queue-level getters (0 bytes: video sends, 1 buffers: sound sends) for a while
 * when asked, so a test can close a peer while a send is inside it. Built by the test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>

typedef uint64_t (*level_fn)(void *appsrc);

static int pause_ms[2];   /* the next call of each getter sleeps this long */
static int entered;    /* calls that began a pause */
static int left;       /* calls that ended one */

void shim_pause_next(int which, int ms)
{
    __atomic_store_n(&pause_ms[which & 1], ms, __ATOMIC_SEQ_CST);
}

int shim_entered(void)
{
    return __atomic_load_n(&entered, __ATOMIC_SEQ_CST);
}

int shim_left(void)
{
    return __atomic_load_n(&left, __ATOMIC_SEQ_CST);
}

static uint64_t paused_call(int which, const char *name, void *appsrc)
{
    level_fn real = (level_fn)dlsym(RTLD_NEXT, name);
    int ms = __atomic_exchange_n(&pause_ms[which], 0, __ATOMIC_SEQ_CST);
    if (ms > 0) {
        __atomic_add_fetch(&entered, 1, __ATOMIC_SEQ_CST);
        struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    uint64_t r = real ? real(appsrc) : 0;
    if (ms > 0)
        __atomic_add_fetch(&left, 1, __ATOMIC_SEQ_CST);
    return r;
}

uint64_t gst_app_src_get_current_level_bytes(void *appsrc)
{
    return paused_call(0, "gst_app_src_get_current_level_bytes", appsrc);
}

uint64_t gst_app_src_get_current_level_buffers(void *appsrc)
{
    return paused_call(1, "gst_app_src_get_current_level_buffers", appsrc);
}
