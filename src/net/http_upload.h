// http_upload.h - multipart upload reception: the trickling 10240-byte answer, the file cut out of
// the complete body, its destination chosen by its name, pictures checked, then the worker.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_service.h"

// Begins with "up" and holds ".rar" or ".bin".
bool is_upgrade_name(const std::string &name);
// At most 255 characters, control bytes, quote, slashes and DEL as "_"; empty gives "up.rar".
std::string sanitize_upload_name(const std::string &name);

// The file part of a multipart body: its name (without any client folder) and where its bytes lie.
struct multipart_file {
    std::string name;
    size_t begin = 0;
    size_t length = 0;
};
// Finds the "upgrade" (or "update") file part in text from offset from; false when the part, its
// name's closing quote, the data start or the closing boundary is missing.
bool multipart_find_file(const std::string &text, size_t from, const std::string &boundary, multipart_file &out);

// The destination of an upload by its name, with the checks of pictures; empty when refused.
// firmware is set for an upgrade package.
std::string upload_destination(const std::string &name, const uint8_t *data, size_t length, bool &firmware);

// The next piece of the upload's answer; final completes its 10240 bytes.
void http_upload_keepalive(http_context &ctx, bool final);
// The whole upload is in the receive buffer: cut out the file, check it, start the worker.
bool multipart_form_write(http_context &ctx);
