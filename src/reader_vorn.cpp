// reader_vorn.cpp - placeholder of the private stream reader: every open is refused with a log
// line until the reader is written, so such a URL fails like any unplayable input.
#include "reader_vorn.h"

#include "weblog.h"

namespace {

class reader_vorn final : public libvorn_i {
public:
    ~reader_vorn() { close(); }

    int open(const char *url, int wnd, librtspc_callback_i *, uint8_t, const char *) override
    {
        weblog_write("libvorn open %s\n", url ? url : "");
        weblog_write("libvorn wnd:%d private stream input is not available in this build", wnd);
        return -1;
    }
    int close() override { return 0; }
    int set_cache(int) override { return 0; }
};

} // namespace

libvorn_i *libvorn_create()
{
    return new reader_vorn();
}

void libvorn_release(libvorn_i *reader)
{
    // Deletes through the type libvorn_create made, so only its readers may be passed here. The
    // destructor closes a reader that is still running.
    delete static_cast<reader_vorn *>(reader);
}
