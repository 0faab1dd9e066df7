// web_pages_output.cpp - the management pages of the encoder settings, the outputs and WebRTC.
#include "web_pages.h"

const std::vector<page_row> &output_pages()
{
    static const std::vector<page_row> rows = {
    };
    return rows;
}
