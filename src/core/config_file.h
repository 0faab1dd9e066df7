// config_file.h - reader of "key=value" settings files: one ordered map per file read.
#pragma once
#include <cstdint>
#include <map>
#include <string>

class config_file {
public:
    // 1 when the file gave at least one entry; -1 when it cannot be opened or gave none.
    // The file is only read: a read-only factory file loads like any other.
    int load(const std::string &path);

    // 0 and the value when the key is present; -1 and the target unchanged when absent.
    int get(const std::string &key, std::string &value) const;
    int get_int(const std::string &key, int32_t &value) const;
    int get_uint(const std::string &key, uint32_t &value) const;
    // The key is the format (one "%d") printed with i, or (two "%d") with i and j.
    int get_indexed(const char *fmt, int i, std::string &value) const;
    int get_int_indexed(const char *fmt, int i, int32_t &value) const;
    int get_indexed2(const char *fmt, int i, int j, std::string &value) const;
    int get_int_indexed2(const char *fmt, int i, int j, int32_t &value) const;

    // Insert or overwrite; numbers are printed in decimal.
    void set(const std::string &key, const std::string &value);
    void set(const std::string &key, int32_t value);
    void set(const std::string &key, uint32_t value);
    // Writes every entry as "key=value\r\n" in key order; 0, or -1 when the file cannot be written.
    int save(const std::string &path) const;

    const std::map<std::string, std::string> &entries() const { return map; }

private:
    std::map<std::string, std::string> map;
};

// The leading decimal number of the text (blanks and one sign allowed before it), 0 when there is
// none, wrapped to 32 bits: what atoi gives on this machine, without its undefined overflow.
int32_t config_atoi(const std::string &text);
