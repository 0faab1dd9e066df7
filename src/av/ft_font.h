// ft_font.h - the overlay's text renderer: UTF-8 text drawn with FreeType from font.ttf into a
// 24-bit picture (blue, green, red; word 5 width, word 6 height) in a foreground and background.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vexa_buffer.h"

// The transparent key colour of the overlay.
const uint32_t osd_key_color = 0xF1F1F1;

// Font sizes outside this range are clamped: a huge size would ask for pictures beyond any screen.
const int osd_font_size_min = 1;
const int osd_font_size_max = 200;
// A text is cut at this many pixels of advance (the widest scrolling text) or glyphs.
const int osd_text_width_max = 8192;
const int osd_text_glyphs_max = 1024;

// The font file, relative to the working directory; tests point it elsewhere.
const char *ft_font_path();
void ft_font_set_path(const char *path);

struct ft_glyph {
    int width = 0, rows = 0;
    int left = 0, top = 0;
    int advance = 0;
    std::vector<uint8_t> coverage; // width x rows, three equal bytes a pixel
};

// One FreeType library and face at one size, for one text.
class ft_font {
public:
    explicit ft_font(int size);
    ~ft_font();
    ft_font(const ft_font &) = delete;
    ft_font &operator=(const ft_font &) = delete;

    bool ok() const { return face_ != nullptr; }
    // 0, or -1 (nothing written) without a face or when a glyph fails.
    int render(const std::wstring &text, vexa::shared_buffer &out, uint32_t fg, uint32_t bg);

private:
    void *library_ = nullptr; // FT_Library
    void *face_ = nullptr;    // FT_Face
};

int osd_render_text(int size, const std::string &utf8_text, vexa::shared_buffer &out, uint32_t fg, uint32_t bg);
