// text.cpp - small text helpers shared by every layer.
#include "text.h"

std::string xml_escape(const std::string &text)
{
    std::string r;
    r.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&': r += "&amp;"; break;
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '\'': r += "&apos;"; break;
        case '"': r += "&quot;"; break;
        default: r += c;
        }
    }
    return r;
}

std::string json_escape(const std::string &text)
{
    std::string r;
    r.reserve(text.size() + 32);
    for (char c : text) {
        switch (c) {
        case '\t': r += "\\t"; break;
        case '\n': r += "\\n"; break;
        case '\r': r += "\\r"; break;
        case '"': r += "\\\""; break;
        case '\\': r += "\\\\"; break;
        default:
            if ((unsigned char)c >= 32)
                r += c;
        }
    }
    return r;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int hex_pair_value(char hi, char lo)
{
    int a = hex_digit(hi), b = hex_digit(lo);
    return a < 0 || b < 0 ? -1 : a * 16 + b;
}

bool is_single_line(const std::string &text)
{
    return text.find('\r') == std::string::npos && text.find('\n') == std::string::npos;
}
