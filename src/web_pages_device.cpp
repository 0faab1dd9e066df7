// web_pages_device.cpp - the management pages of device identity, status and maintenance.
#include "web_pages.h"

const std::vector<page_row> &device_pages()
{
    static const std::vector<page_row> rows = {
    };
    return rows;
}
