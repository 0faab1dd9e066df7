// config_file.cpp - reader of "key=value" settings files: LF-separated lines, first line of a key wins.
#include "config_file.h"

#include <cstdio>
#include <cstdlib>

int32_t config_atoi(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate modulo 2^32: enough digits to wrap like the 64-bit strtol behind atoi would,
    // with no signed overflow on the way.
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

int config_file::load(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return -1;
    map.clear();
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        size_t eq = text.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string value = text.substr(eq + 1);
        // A CR anywhere costs the value its last character (the CR of a CR LF end); an empty
        // value has nothing to lose.
        if (text.find('\r') != std::string::npos && !value.empty())
            value.pop_back();
        map.emplace(text.substr(0, eq), value);
    }
    free(line);
    fclose(f);
    return map.empty() ? -1 : 1;
}

int config_file::get(const std::string &key, std::string &value) const
{
    auto it = map.find(key);
    if (it == map.end())
        return -1;
    value = it->second;
    return 0;
}

int config_file::get_int(const std::string &key, int32_t &value) const
{
    auto it = map.find(key);
    if (it == map.end())
        return -1;
    value = config_atoi(it->second);
    return 0;
}

int config_file::get_uint(const std::string &key, uint32_t &value) const
{
    auto it = map.find(key);
    if (it == map.end())
        return -1;
    value = static_cast<uint32_t>(config_atoi(it->second));
    return 0;
}

int config_file::get_indexed(const char *fmt, int i, std::string &value) const
{
    char key[128];
    snprintf(key, sizeof key, fmt, i);
    return get(key, value);
}

int config_file::get_int_indexed(const char *fmt, int i, int32_t &value) const
{
    char key[128];
    snprintf(key, sizeof key, fmt, i);
    return get_int(key, value);
}

int config_file::get_indexed2(const char *fmt, int i, int j, std::string &value) const
{
    char key[128];
    snprintf(key, sizeof key, fmt, i, j);
    return get(key, value);
}

int config_file::get_int_indexed2(const char *fmt, int i, int j, int32_t &value) const
{
    char key[128];
    snprintf(key, sizeof key, fmt, i, j);
    return get_int(key, value);
}

void config_file::set(const std::string &key, const std::string &value)
{
    map[key] = value;
}

void config_file::set(const std::string &key, int32_t value)
{
    map[key] = std::to_string(value);
}

void config_file::set(const std::string &key, uint32_t value)
{
    map[key] = std::to_string(value);
}

int config_file::save(const std::string &path) const
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return -1;
    for (const auto &e : map)
        fprintf(f, "%s=%s\r\n", e.first.c_str(), e.second.c_str());
    bool ok = !ferror(f);
    return fclose(f) == 0 && ok ? 0 : -1;
}
