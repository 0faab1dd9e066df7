// ft_font.cpp - FreeType text rendering for the overlay, with the hard-edged colouring that keeps
// the transparent key exact.
#include "ft_font.h"
#include "shell.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ft2build.h>
#include FT_FREETYPE_H

namespace {
std::string font_path = "font.ttf";

int clamp_size(int size)
{
    return size < osd_font_size_min ? osd_font_size_min : size > osd_font_size_max ? osd_font_size_max : size;
}

// The renderer takes UTF-16 units; a surrogate pair is one character to the font.
std::vector<uint32_t> code_points(const std::wstring &text)
{
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < text.size() && text[i] != 0; i++) {
        uint32_t c = (uint32_t)text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            uint32_t lo = (uint32_t)text[i + 1];
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i++;
            }
        }
        cps.push_back(c);
    }
    return cps;
}

void split(uint32_t c, int *b, int *g, int *r)
{
    *r = (c >> 16) & 255;
    *g = (c >> 8) & 255;
    *b = c & 255;
}
} // namespace

const char *ft_font_path()
{
    return font_path.c_str();
}

void ft_font_set_path(const char *path)
{
    font_path = path;
}

ft_font::ft_font(int size)
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    FT_Error e = FT_Init_FreeType(&lib);
    if (e) {
        printf("FT_Init_FreeType failed %x\n", e);
        return;
    }
    if ((e = FT_New_Face(lib, font_path.c_str(), 0, &face))) {
        printf("FT_New_Face failed %x\n", e);
        FT_Done_FreeType(lib);
        return;
    }
    if ((e = FT_Select_Charmap(face, FT_ENCODING_UNICODE))) {
        printf("FT_Select_Charmap failed %x\n", e);
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        return;
    }
    if ((e = FT_Set_Char_Size(face, 0, (FT_F26Dot6)clamp_size(size) * 64, 96, 96))) {
        printf("FT_Set_Pixel_Sizes failed %x\n", e);
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        return;
    }
    library_ = lib;
    face_ = face;
}

ft_font::~ft_font()
{
    if (face_)
        FT_Done_Face((FT_Face)face_);
    if (library_)
        FT_Done_FreeType((FT_Library)library_);
}

int ft_font::render(const std::wstring &text, vexa::shared_buffer &out, uint32_t fg, uint32_t bg)
{
    if (!face_)
        return -1;
    FT_Face face = (FT_Face)face_;
    std::vector<ft_glyph> glyphs;
    int total = 0, tallest = 0;
    for (uint32_t c : code_points(text)) {
        FT_Error e = FT_Load_Char(face, c, FT_LOAD_DEFAULT);
        if (e) {
            printf("FT_Load_Char failed %x\n", e);
            return -1;
        }
        if ((e = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))) {
            printf("FT_Render_Glyph failed %x\n", e);
            return -1;
        }
        FT_GlyphSlot s = face->glyph;
        ft_glyph g;
        g.width = (int)s->bitmap.width;
        g.rows = (int)s->bitmap.rows;
        g.left = s->bitmap_left;
        g.top = s->bitmap_top;
        g.advance = (int)(s->advance.x >> 6);
        if (g.advance < 0 || total + g.advance > osd_text_width_max || (int)glyphs.size() >= osd_text_glyphs_max)
            break; // the rest would lie beyond any screen
        g.coverage.resize((size_t)g.width * g.rows * 3);
        for (int r = 0; r < g.rows; r++) {
            const uint8_t *src = s->bitmap.buffer + (ptrdiff_t)r * s->bitmap.pitch;
            uint8_t *dst = g.coverage.data() + (size_t)r * g.width * 3;
            for (int x = 0; x < g.width; x++)
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
        }
        total += g.advance;
        int extent = g.rows + abs(g.rows - g.top);
        if (extent > tallest)
            tallest = extent;
        glyphs.push_back(std::move(g));
    }

    int W = (total + 3) / 4 * 4;
    int H = tallest, P = H / 10;
    int G = 0;
    for (size_t i = 0; i < glyphs.size(); i++)
        if (i == 0 || H - glyphs[i].top < G)
            G = H - glyphs[i].top;
    G -= P;
    int alloc_rows = 2 * (H + P);
    size_t bytes = (size_t)W * alloc_rows * 3;
    out.resize((uint32_t)bytes);
    if (bytes)
        memset(out.data(), 0, bytes);
    out.words[5] = W;
    uint8_t *pic = out.data();

    int pen = 0, B = 0;
    for (const ft_glyph &g : glyphs) {
        int row0 = (H - g.top - G) + P;
        int col0 = pen + g.left;
        for (int r = 0; r < g.rows; r++) {
            int y = row0 + r;
            if (y < 0 || y >= alloc_rows || col0 < 0 || col0 + g.width > W)
                continue;
            memcpy(pic + ((size_t)y * W + col0) * 3, g.coverage.data() + (size_t)r * g.width * 3,
                   (size_t)g.width * 3);
        }
        if ((H - g.top - G) + g.rows > B)
            B = (H - g.top - G) + g.rows;
        pen += g.advance;
    }
    // The lowest glyph row can lie below the rows allocated: colour only those.
    int height = 2 * P + B;
    if (height > alloc_rows)
        height = alloc_rows;
    if (W == 0)
        height = 0;
    out.words[6] = height;

    int fb, fgc, fr, bb, bgc, br;
    split(fg, &fb, &fgc, &fr);
    split(bg, &bb, &bgc, &br);
    const int fgv[3] = {fb, fgc, fr}, bgv[3] = {bb, bgc, br};
    size_t n = (size_t)W * height;
    for (size_t i = 0; i < n; i++) {
        uint8_t *p = pic + 3 * i;
        int c = p[0];
        for (int k = 0; k < 3; k++) {
            int v;
            if (c == 0)
                v = bgv[k];
            else if (c == 255)
                v = fgv[k];
            else if (bg == osd_key_color)
                v = c > 16 ? fgv[k] : bgv[k];
            else if (bg == 0xFFFFFF)
                v = 255 - c * (255 - fgv[k]) / 255;
            else if (bg == 0x000000)
                v = c * fgv[k] / 255;
            else
                v = bgv[k];
            p[k] = (uint8_t)v;
        }
    }
    return 0;
}

int osd_render_text(int size, const std::string &utf8_text, vexa::shared_buffer &out, uint32_t fg, uint32_t bg)
{
    std::wstring wide;
    if (iconv_to_wstring(utf8_text, wide, "utf-8") != 0)
        return -1;
    ft_font font(size);
    return font.render(wide, out, fg, bg);
}
