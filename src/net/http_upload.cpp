// http_upload.cpp - multipart upload reception on the dispatcher thread. The engine calls it only
// for an upload whose header passed the login, so no byte of an anonymous upload is kept.
#include "http_upload.h"

#include <cstdio>
#include <cstring>

#include "bmp.h"
#include "config.h"
#include "http_up_progress.h"

namespace {

const int answer_bytes = 10240;
const size_t picture_max_bytes = 512000;

bool begins(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

// Holds ext after its first four characters.
bool has_after_four(const std::string &s, const char *ext)
{
    return s.size() > 4 && s.find(ext, 4) != std::string::npos;
}

} // namespace

bool is_upgrade_name(const std::string &name)
{
    return begins(name, "up") &&
           (name.find(".rar") != std::string::npos || name.find(".bin") != std::string::npos);
}

std::string sanitize_upload_name(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (out.size() >= 255)
            break;
        out += c < 32 || c == '"' || c == '/' || c == '\\' || c == 127 ? '_' : (char)c;
    }
    return out.empty() ? "up.rar" : out;
}

bool multipart_find_file(const std::string &text, size_t from, const std::string &boundary, multipart_file &out)
{
    static const char *const markers[] = {"Content-Disposition: form-data; name=\"upgrade\"; filename=",
                                          "Content-Disposition: form-data; name=\"update\"; filename="};
    if (boundary.empty())
        return false;
    size_t at = std::string::npos, mlen = 0;
    for (const char *m : markers) {
        at = text.find(m, from);
        if (at != std::string::npos) {
            mlen = strlen(m);
            break;
        }
    }
    if (at == std::string::npos)
        return false;
    size_t q1 = text.find('"', at + mlen);
    if (q1 == std::string::npos)
        return false;
    size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos)
        return false;
    std::string name = text.substr(q1 + 1, q2 - q1 - 1);
    printf("filename:%s\n", name.c_str());
    for (char sep : {'\\', '/'}) {
        size_t s = name.rfind(sep);
        if (s != std::string::npos) {
            name.erase(0, s + 1);
            printf("shortname:%s\n", name.c_str());
        }
    }
    size_t data = text.find("\r\n\r\n", q2);
    if (data == std::string::npos)
        return false;
    data += 4;
    // The data ends at the CR LF "--" before the closing boundary; searched for as a whole, so an
    // end that comes right after (or before) the data start cannot give a negative length.
    size_t end = text.find("\r\n--" + boundary, data);
    if (end == std::string::npos)
        return false;
    out.name = name;
    out.begin = data;
    out.length = end - data;
    return true;
}

std::string upload_destination(const std::string &name, const uint8_t *data, size_t length, bool &firmware)
{
    const std::string box = upload_box_dir(), tmp = upload_tmp_dir();
    firmware = false;
    if (is_upgrade_name(name)) {
        firmware = true;
        return box + "up.rar";
    }
    if (name == "load")
        return box + name;
    if (begins(name, "logo") && has_after_four(name, ".bmp")) {
        if (length > picture_max_bytes)
            return std::string();
        int w = 0, h = 0;
        if (!bmp_check(data, length, &w, &h)) {
            printf("check_bmp failed\r");
            return std::string();
        }
        if ((int64_t)w * h > 172800) {
            printf("bmp failed(w:%d h:%d)\r\n", w, h);
            return std::string();
        }
        return box + name;
    }
    if (begins(name, "logo") && has_after_four(name, ".png")) {
        if (length > picture_max_bytes) {
            printf("png failed(size:%d)\r\n", (int)length);
            return std::string();
        }
        return tmp + name;
    }
    if (begins(name, "logo"))
        return box;   // the worker cannot write a folder: the upload ends failed
    if (name == "box.ini" || name == "box_persistent.ini" || name == "factory.ini")
        return box + name;
    if (name == "uImage" || name == "mtd_debug")
        return tmp + name;
    if (name == "uk.rar" || name == "uk.bin")
        return tmp + "uk.rar";
    return std::string();
}

void http_upload_keepalive(http_context &ctx, bool final)
{
    if (ctx.upload_answered == 0) {
        static const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/html\r\n"
                                   "Access-Control-Allow-Origin: *\r\n\r\n";
        ctx.service->send_parts((uint32_t)ctx.conn_id, head, sizeof head - 1);
    }
    int left = answer_bytes - ctx.upload_answered;
    if (!final && left < 32)
        return;
    if (left <= 0)
        return;
    int n = final ? left : 1;
    std::string dots((size_t)n, '.');
    if (final && ctx.close_after)
        ctx.service->send_parts_close((uint32_t)ctx.conn_id, dots.data(), (uint32_t)n);
    else
        ctx.service->send_parts((uint32_t)ctx.conn_id, dots.data(), (uint32_t)n);
    ctx.upload_answered += n;
}

bool multipart_form_write(http_context &ctx)
{
    multipart_file file;
    if (!multipart_find_file(ctx.receive, ctx.header_length, ctx.boundary, file)) {
        printf("%s:%d no file in the upload\n", __FILE__, __LINE__);
        return false;
    }
    const uint8_t *bytes = (const uint8_t *)ctx.receive.data() + file.begin;
    bool firmware = false;
    std::string dest = upload_destination(file.name, bytes, file.length, firmware);
    if (dest.empty())
        return false;
    bool encrypted = firmware && upgrade_buffer_encrypted(bytes, file.length);
    if (firmware) {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        upgrade_filename = sanitize_upload_name(file.name);
        save_config();
    }
    printf("multipart_form_write %s\r\n", dest.c_str());
    vexa::shared_buffer data;
    data.assign(bytes, (uint32_t)file.length);
    printf("upload file(%s), upgrade:%d, encrypted:%d\n", file.name.c_str(), firmware ? 1 : 0, encrypted ? 1 : 0);
    return start_upload_worker(ctx.session_id, dest, data, firmware, encrypted) == 0;
}

void http_context::on_upload_data()
{
    if (content_length == 0)
        return;
    uint64_t whole = (uint64_t)header_length + content_length;
    int p = upload_percent_half(receive.size() < whole ? receive.size() : whole, content_length, 0);
    if (p > 50)
        p = 50;   // the count includes the header
    set_upload_progress(session_id, p);
    if (receive.size() < whole) {
        http_upload_keepalive(*this, false);
        return;
    }
    bool ok = multipart_form_write(*this);
    if (!ok) {
        set_upload_progress(session_id, -1);
        printf("%s:%d upload failed\n", __FILE__, __LINE__);
    }
    http_upload_keepalive(*this, true);
}
