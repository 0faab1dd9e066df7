// web_pages_display.cpp - the management pages of the window input, display formats and overlay.
#include "web_pages.h"

const std::vector<page_row> &display_pages()
{
    static const std::vector<page_row> rows = {
    };
    return rows;
}
