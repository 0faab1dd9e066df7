// web_pages_network.cpp - the management pages of the wired network, time, WiFi, serial and frp.
#include "web_pages.h"

const std::vector<page_row> &network_pages()
{
    static const std::vector<page_row> rows = {
    };
    return rows;
}
