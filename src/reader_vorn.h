// reader_vorn.h - the source of a window whose URL names the private stream (HTTP/TCP or "jqv"
// UDP), with its factory. The reader itself is not built yet: opening one fails with a log line.
#pragma once
#include <cstdint>

#include "librtspc.h"

class libvorn_i {
public:
    // 0 opened, -1 refused.
    virtual int open(const char *url, int wnd, librtspc_callback_i *callback, uint8_t dec_audio,
                     const char *extra) = 0;
    virtual int close() = 0;
    virtual int set_cache(int ms) = 0;

protected:
    ~libvorn_i() {}
};

libvorn_i *libvorn_create();
void libvorn_release(libvorn_i *reader);
