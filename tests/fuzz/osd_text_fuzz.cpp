// osd_text_fuzz.cpp - overlay texts from the management pages (any bytes, meant as UTF-8) through
// iconv and FreeType into a picture.
#include "ft_font.h"
#include "vexa_buffer.h"
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool font = [] {
        ft_font_set_path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        return true;
    }();
    (void)font;
    if (size < 1)
        return 0;
    int font_size = data[0];   // below, within and above the allowed sizes
    std::string text((const char *)data + 1, size - 1);
    vexa::shared_buffer pic;
    if (osd_render_text(font_size, text, pic, 0xFFFFFF, 0x000000) == 0) {
        // A picture of width x height 24-bit pixels, within the buffer.
        uint64_t need = (uint64_t)pic.words[5] * pic.words[6] * 3;
        if (need > pic.size())
            __builtin_trap();
    }
    return 0;
}
