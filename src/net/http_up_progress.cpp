// http_up_progress.cpp - the upload worker: writes one uploaded file at a time beside its
// destination and renames it over, reports progress per session, restores encrypted firmware
// signatures, unpacks and runs maintenance packages and converts PNG logos.
#include "http_up_progress.h"

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "bmp.h"
#include "config.h"
#include "shell.h"
#include "wdg.h"
#include "worker.h"

namespace {

struct progress_table {
    std::recursive_mutex lock;
    std::map<std::string, int> values;
};

progress_table &progress()
{
    static progress_table table;
    return table;
}

std::mutex dirs_lock;
std::string box_path = "/box/";
std::string tmp_path = "/tmp/";

const size_t chunk_bytes = 10240;

struct long_progress {
    worker_thread worker;
    std::string session_id;
    std::string path;
    bool firmware = false;
    bool encrypted = false;
};

long_progress &the_worker()
{
    static long_progress w;
    return w;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Copies a file into dest through a temporary beside it (the two may be on other file systems).
bool copy_file_over(const std::string &from, const std::string &dest)
{
    std::string body = read_whole_file(from.c_str());
    std::string tmp = dest + ".part";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, (const uint8_t *)body.data(), body.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), dest.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A maintenance package is unpacked into a private folder first, and only its own files are made
// executable and moved into /tmp, where its script expects them; nothing else in /tmp changes mode.
bool install_package_files(const std::string &staging, const std::string &tmp)
{
    DIR *d = opendir(staging.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string from = staging + name, to = tmp + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;   // a link could point the script anywhere
        chmod(from.c_str(), 0755);
        if (rename(from.c_str(), to.c_str()) != 0)
            ok = false;
    }
    closedir(d);
    return ok;
}

void remove_tree(const std::string &dir)
{
    device_exec_quiet({"rm", "-rf", dir});
}

void run_maintenance_package(const std::string &package)
{
    const std::string tmp = upload_tmp_dir();
    const std::string staging = tmp + ".uk/";
    remove_tree(staging);
    if (mkdir(staging.c_str(), 0700) != 0) {
        printf("ret == %d\n", -1);
        return;
    }
    int ret = device_exec({upload_box_dir() + "unrar", "x", "-o+", package, staging});
    int code = ret >= 0 && WIFEXITED(ret) ? WEXITSTATUS(ret) : -1;
    printf("ret == %d\n", code);
    if (code != 0) {
        remove_tree(staging);
        return;
    }
    install_package_files(staging, tmp);
    remove_tree(staging);
    device_exec({"sh", tmp + "uk.txt"});
    reboot_now();
}

void convert_png_logo(const std::string &png)
{
    std::string bmp = png.substr(0, png.size() - 4) + ".bmp";
    std::string out;
    device_exec_output({upload_tmp_dir() + "png2bmp", png, bmp}, out);
    if (out.find("success") == std::string::npos)
        return;
    int w = 0, h = 0;
    if (bmp_load(nullptr, &w, &h, bmp.c_str()) != 0 || (int64_t)w * h > 172799)
        return;
    size_t slash = bmp.rfind('/');
    copy_file_over(bmp, upload_box_dir() + bmp.substr(slash + 1));
}

void fail(const std::string &id, const char *why)
{
    set_upload_progress(id, -1);
    printf("%s:%d %s\n", __FILE__, __LINE__, why);
}

void run(long_progress &w, const vexa::shared_buffer &data)
{
    const std::string id = w.session_id, path = w.path;
    struct stat st;
    // Written beside the destination and renamed over it, so a settings file or a package is
    // either the old one or the whole new one.
    std::string part = path + ".part";
    int fd = -1;
    if (path.empty() || path.back() == '/' || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
        (fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
        printf("open file(%s) fail\n", path.c_str());
        fail(id, "upload not written");
        return;
    }
    const uint8_t *bytes = data.data();
    const size_t total = data.size();
    size_t done = 0;
    bool ok = true;
    while (done < total) {
        size_t n = total - done < chunk_bytes ? total - done : chunk_bytes;
        if (!write_all(fd, bytes + done, n)) {
            ok = false;
            break;
        }
        done += n;
        int p = upload_percent_half(done, total, 50);
        if (p != 100)
            set_upload_progress(id, p);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        printf("open file(%s) fail\n", path.c_str());
        fail(id, "upload not written");
        return;
    }
    device_exec_quiet({"sync"});

    if (w.firmware) {
        bool file_encrypted = upgrade_file_encrypted(path);
        if (file_encrypted != w.encrypted) {
            printf("upgrade encryption state mismatch, upload:%d, file:%d\n", w.encrypted ? 1 : 0,
                   file_encrypted ? 1 : 0);
            fail(id, "firmware refused");
            return;
        }
        if (file_encrypted && !upgrade_decrypt_file(path)) {
            printf("decrypt upgrade file(%s) failed\n", path.c_str());
            fail(id, "firmware refused");
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            upgrade_encrypted = file_encrypted ? 1 : 0;
            save_config();
        }
    }
    set_upload_progress(id, 100);

    if (path == upload_tmp_dir() + "uk.rar")
        run_maintenance_package(path);
    else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0)
        convert_png_logo(path);
}

} // namespace

int upload_percent_half(uint64_t done, uint64_t total, int offset)
{
    if (total == 0)
        return offset;
    return (int)(done * 100 / total / 2) + offset;
}

void upload_set_dirs(const std::string &box, const std::string &tmp)
{
    std::lock_guard<std::mutex> g(dirs_lock);
    box_path = box;
    tmp_path = tmp;
}

const std::string &upload_box_dir()
{
    return box_path;
}

const std::string &upload_tmp_dir()
{
    return tmp_path;
}

int get_upload_progress(const std::string &id)
{
    progress_table &t = progress();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto it = t.values.find(id);
    return it == t.values.end() ? 0 : it->second;
}

void set_upload_progress(const std::string &id, int value)
{
    progress_table &t = progress();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    // One entry per session the page asked for; a flood of ids cannot grow it without bound.
    if (t.values.size() >= 1024 && !t.values.count(id))
        t.values.erase(t.values.begin());
    t.values[id] = value;
}

bool upload_worker_wait(int ms)
{
    long_progress &w = the_worker();
    for (int waited = 0; w.worker.running(); waited++) {
        if (waited >= ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int start_upload_worker(const std::string &id, const std::string &path, const vexa::shared_buffer &data,
                        bool firmware, bool encrypted)
{
    long_progress &w = the_worker();
    if (!upload_worker_wait(10)) {
        fail(id, "upload worker busy");
        return -1;
    }
    w.worker.stop();   // joins the ended thread
    w.session_id = id;
    w.path = path;
    w.firmware = firmware;
    w.encrypted = encrypted;
    if (w.worker.start("long_progress", [&w, data] { run(w, data); }) != 0) {
        fail(id, "upload worker not started");
        return -1;
    }
    return 0;
}

bool file_has_magic(const std::string &path, const char *magic)
{
    if (path.empty() || !magic)
        return false;
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    char head[4];
    bool ok = fread(head, 1, 4, f) == 4 && memcmp(head, magic, 4) == 0;
    fclose(f);
    return ok;
}

bool file_swap_magic(const std::string &path, const char *expected, const char *replacement)
{
    if (path.empty() || !expected || !replacement)
        return false;
    FILE *f = fopen(path.c_str(), "r+be");
    if (!f)
        return false;
    char head[4];
    bool ok = fread(head, 1, 4, f) == 4 && memcmp(head, expected, 4) == 0 && fseek(f, 0, SEEK_SET) == 0 &&
              fwrite(replacement, 1, 4, f) == 4 && fflush(f) == 0;
    return fclose(f) == 0 && ok;
}

bool buffer_swap_magic(uint8_t *bytes, size_t length, const char *expected, const char *replacement)
{
    if (!bytes || length < 4 || memcmp(bytes, expected, 4) != 0)
        return false;
    memcpy(bytes, replacement, 4);
    return true;
}

bool upgrade_file_encrypted(const std::string &path)
{
    return file_has_magic(path, "R1r!");
}

bool upgrade_buffer_encrypted(const uint8_t *bytes, size_t length)
{
    return bytes && length >= 4 && memcmp(bytes, "R1r!", 4) == 0;
}

bool upgrade_decrypt_file(const std::string &path)
{
    return file_swap_magic(path, "R1r!", "Rar!");
}

bool upgrade_encrypt_buffer(uint8_t *bytes, size_t length)
{
    return buffer_swap_magic(bytes, length, "Rar!", "R1r!");
}
