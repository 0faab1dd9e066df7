// text.h - small text helpers shared by every layer: XML and JSON escaping, hexadecimal pairs and
// the single-line check of text settings.
#pragma once
#include <string>

// Escapes each of & < > ' " exactly once, for element text and attribute values.
std::string xml_escape(const std::string &text);
// Escapes quotes, backslashes, tabs, CR and LF; drops other control characters.
std::string json_escape(const std::string &text);
// The byte two hexadecimal digits (either case) spell, or -1 when one is not a digit.
int hex_pair_value(char hi, char lo);
// True when the text holds neither CR nor LF (a text setting must stay one line of the file).
bool is_single_line(const std::string &text);
