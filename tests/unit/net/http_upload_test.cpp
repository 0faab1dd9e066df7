// Uploads: the login at the header whatever the body, the 10240-byte answer, the file cut out
// and written beside its destination, progress per session, the firmware signature and download,
// and the maintenance and picture rules of the destination table.
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmp.h"
#include "config.h"
#include "fake_tcp.h"
#include "http_service.h"
#include "http_up_progress.h"
#include "http_upload.h"
#include "shell.h"
#include "test_util.h"

namespace {

const std::string basic = "Authorization: Basic a2VzdHI6a2VzdHI=\r\n";   // kestr:kestr

// The boundary is bnd, the same as in the header upload_request writes. The line break before the
// closing boundary belongs to the boundary and not to data, so the file cut out must equal data
// exactly.
std::string multipart_body(const std::string &name, const std::string &data, const char *field = "upgrade")
{
    return "--bnd\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--bnd--\r\n";
}

std::string upload_request(const std::string &id, const std::string &body, const std::string &auth)
{
    return "POST /upload?id=" + id + " HTTP/1.1\r\nHost: d\r\n" + auth +
           "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string bmp_file(int w, int h)
{
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16. With
    // 400 x 400 the file has 54 + 1200 * 400 = 480054 bytes, with 400 x 440 it has 528054, one on
    // either side of the logo limit.
    int row = (w * 3 + 3) & ~3;
    uint32_t size = 54 + (uint32_t)row * h;
    std::string b(size, '\0');
    // The fields are copied in the byte order of the machine running the test, which suits BMP
    // only if that is little-endian.
    auto put32 = [&](int at, uint32_t v) { memcpy(&b[at], &v, 4); };
    auto put16 = [&](int at, uint16_t v) { memcpy(&b[at], &v, 2); };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)w);
    put32(22, (uint32_t)h);
    put16(26, 1);
    put16(28, 24);
    put32(34, size - 54);
    return b;
}

std::vector<std::vector<std::string>> exec_calls;
// Keeps the arguments and reports success without running anything. Tests read exec_calls only
// after upload_worker_wait, when the worker has finished adding to it.
int record_exec(const std::vector<std::string> &argv, bool)
{
    exec_calls.push_back(argv);
    return 0;
}

class http_upload_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_password = html_password;
        saved_paths = config_get_paths();
        html_password = "kestr";
        box = dir.path + "/box/";
        tmp = dir.path + "/tmp/";
        mkdir(box.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
        upload_set_dirs(box, tmp);
        config_paths p;
        p.box = box + "box.ini";
        p.factory = tmp + "factory.ini";
        p.factory_upload = box + "factory.ini";
        config_set_paths(p);
        exec_calls.clear();
        set_device_exec_hook(record_exec);
        http.on_accept(100, 80, &tcp);
    }
    void TearDown() override
    {
        upload_worker_wait(test_util::hang_ms);
        set_device_exec_hook(nullptr);
        html_password = saved_password;
        config_set_paths(saved_paths);
        upload_set_dirs("/box/", "/tmp/");
    }
    // Sends the request in pieces of the given size; the answer so far.
    std::string send(const std::string &request, size_t piece, uint64_t id = 100)
    {
        tcp.clear();
        for (size_t at = 0; at < request.size() && !tcp.closed((uint32_t)id); at += piece)
            http.on_recv(id, chunk(request.substr(at, piece)));
        return tcp.to((uint32_t)id);
    }
    size_t files_in(const std::string &d)
    {
        std::vector<std::string> names;
        size_t n = 0;
        if (DIR *h = opendir(d.c_str())) {
            while (struct dirent *e = readdir(h))
                n += e->d_name[0] != '.';
            closedir(h);
        }
        return n;
    }

    test_util::temp_dir dir{"mgupload"};
    std::string box, tmp, saved_password;
    config_paths saved_paths;
    fake_tcp tcp;
    http_service http;
};

TEST_F(http_upload_test, without_credentials_nothing_is_written_whatever_the_body)
{
    struct refused_case {
        const char *why;
        size_t data_bytes;
        size_t piece;
        bool chunked;
    } cases[] = {
        {"1 KB in one buffer", 1024, 1u << 20, false},
        {"10 MB in 64 KB buffers", 10u << 20, 65536, false},
        {"chunked", 100000, 4096, true},
    };
    uint64_t id = 200;
    for (auto &c : cases) {
        http.on_accept(id, 80, &tcp);
        std::string body = multipart_body("box.ini", std::string(c.data_bytes, 'x'));
        std::string req = upload_request("anon", body, "");
        if (c.chunked) {
            req = "POST /upload?id=anon HTTP/1.1\r\nHost: d\r\nContent-Type: multipart/form-data; boundary=bnd\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" +
                  body;
        }
        std::string out = send(req, c.piece, id);
        EXPECT_EQ(0u, out.find("HTTP/1.1 401")) << c.why << ": " << out.substr(0, 80);
        EXPECT_TRUE(tcp.closed((uint32_t)id)) << c.why;
        EXPECT_TRUE(upload_worker_wait(test_util::hang_ms));
        EXPECT_EQ(0u, files_in(box)) << c.why;
        EXPECT_EQ(0, get_upload_progress("anon")) << c.why;
        id += 2;
    }
    // With credentials a chunked upload is refused clearly rather than waited for.
    http.on_accept(id, 80, &tcp);
    std::string out = send("POST /upload HTTP/1.1\r\n" + basic +
                               "Content-Type: multipart/form-data; boundary=bnd\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello",
                           1u << 20, id);
    EXPECT_EQ(0u, out.find("HTTP/1.1 411")) << out;
    EXPECT_EQ(0u, files_in(box));
}

TEST_F(http_upload_test, settings_file_is_written_and_answered_with_10240_dots)
{
    const std::string ini = "devicename=uploaded\nhttp_port=8000\n";
    for (size_t piece : {(size_t)1u << 20, (size_t)7}) {
        std::string id = "s" + std::to_string(piece);
        std::string out = send(upload_request(id, multipart_body("C:\\dir\\box.ini", ini), basic), piece);
        ASSERT_EQ(0u, out.find("HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n")) << out.substr(0, 100);
        std::string body = out.substr(out.find("\r\n\r\n") + 4);
        EXPECT_EQ(std::string(10240, '.'), body) << "piece " << piece;
        ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
        EXPECT_EQ(100, get_upload_progress(id));
        EXPECT_EQ(ini, test_util::read_file(box + "box.ini"));
        EXPECT_FALSE(tcp.closed(100));
    }
    // The connection goes on with the next request.
    EXPECT_NE(std::string::npos, send("GET /nothing HTTP/1.1\r\n" + basic + "\r\n", 1000).find("404"));
}

TEST_F(http_upload_test, failures_end_at_minus_one_with_a_whole_answer)
{
    struct failed_case {
        const char *why;
        std::string body;
    } cases[] = {
        {"name outside the table", multipart_body("evil.sh", "x")},
        {"png logo too large", multipart_body("logo3.png", std::string(600000, 'p'))},
        {"bmp logo too large", multipart_body("logo1.bmp", bmp_file(400, 440))},
        {"not a bmp", multipart_body("logo1.bmp", "BMxxxx")},
        {"logo of no kind: a folder", multipart_body("logo1.gif", "x")},
        {"no file part", multipart_body("box.ini", "x", "other")},
        {"no closing boundary", "--bnd\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"box.ini\"\r\n\r\nabc"},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string id = "f" + std::to_string(n++);
        std::string out = send(upload_request(id, c.body, basic), 1u << 20);
        EXPECT_EQ(std::string(10240, '.'), out.substr(out.find("\r\n\r\n") + 4)) << c.why;
        ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
        EXPECT_EQ(-1, get_upload_progress(id)) << c.why;
    }
    EXPECT_EQ(0u, files_in(box));
    // A 400 x 400 picture fits.
    send(upload_request("logo", multipart_body("logo2.bmp", bmp_file(400, 400)), basic), 1u << 20);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(100, get_upload_progress("logo"));
    EXPECT_EQ(bmp_file(400, 400), test_util::read_file(box + "logo2.bmp"));
}

TEST_F(http_upload_test, firmware_signature_and_download)
{
    std::string package = "R1r!" + std::string(30000, 'f');
    send(upload_request("fw", multipart_body("C:\\x\\up_v2.rar", package), basic), 4096);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(100, get_upload_progress("fw"));
    EXPECT_EQ("up_v2.rar", config_snapshot(upgrade_filename));
    EXPECT_EQ(1, upgrade_encrypted);
    EXPECT_EQ("Rar!" + package.substr(4), test_util::read_file(box + "up.rar"));   // stored plain

    // The download is the stored package, under its name, encrypted again as it came.
    std::string out = send("GET /up.rar HTTP/1.1\r\n" + basic + "\r\n", 1000);
    EXPECT_NE(std::string::npos, out.find("Content-Disposition: attachment; filename=\"up_v2.bin\"\r\n")) << out.substr(0, 300);
    EXPECT_EQ(package, out.substr(out.find("\r\n\r\n") + 4));

    // A plain package clears the flag; a file that is no RAR archive is not offered as one.
    send(upload_request("fw2", multipart_body("up.bin", "Rar!plain"), basic), 1u << 20);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(0, upgrade_encrypted);
    out = send("GET /up.bin HTTP/1.1\r\n" + basic + "\r\n", 1000);
    EXPECT_NE(std::string::npos, out.find("filename=\"up.rar\""));
    EXPECT_EQ("Rar!plain", out.substr(out.find("\r\n\r\n") + 4));
    upgrade_encrypted = 1;
    test_util::write_file(box + "up.rar", "junk");
    EXPECT_EQ(0u, send("GET /up.rar HTTP/1.1\r\n" + basic + "\r\n", 1000).find("HTTP/1.1 404"));

    // A package stored under the other name, obj.rar, is offered too; the upload's own goes first.
    unlink((box + "up.rar").c_str());
    test_util::write_file(box + "obj.rar", "Rar!stored by hand");
    out = send("GET /up.rar HTTP/1.1\r\n" + basic + "\r\n", 1000);
    EXPECT_EQ(0u, out.find("HTTP/1.1 200")) << out.substr(0, 200);
    EXPECT_EQ("R1r!stored by hand", out.substr(out.find("\r\n\r\n") + 4));
    upgrade_encrypted = 0;
    test_util::write_file(box + "up.rar", "Rar!uploaded");
    out = send("GET /up.bin HTTP/1.1\r\n" + basic + "\r\n", 1000);
    EXPECT_EQ("Rar!uploaded", out.substr(out.find("\r\n\r\n") + 4));
    unlink((box + "up.rar").c_str());
    unlink((box + "obj.rar").c_str());
    EXPECT_EQ(0u, send("GET /up.rar HTTP/1.1\r\n" + basic + "\r\n", 1000).find("HTTP/1.1 404"));
}

// The unpacker stand-in really unpacks: the package holds its script, a tool, a file named like
// one already in /tmp and a link to a file outside. "rm -rf" really removes.
int unrar_exit = 0;
std::string outside_file;
std::vector<std::string> device_commands;
int unpacking_exec(const std::vector<std::string> &argv, bool background)
{
    record_exec(argv, background);
    if (argv.size() == 3 && argv[0] == "rm" && argv[1] == "-rf") {
        std::error_code ec;
        std::filesystem::remove_all(argv[2], ec);
        return 0;
    }
    if (argv.size() == 5 && argv[0].size() > 6 && argv[0].compare(argv[0].size() - 6, 6, "/unrar") == 0) {
        const std::string &to = argv[4];
        test_util::write_file(to + "uk.txt", "./tool\n");
        test_util::write_file(to + "tool", "#!/bin/sh\n");
        chmod((to + "tool").c_str(), 0600);
        test_util::write_file(to + "other", "from the package");
        if (symlink(outside_file.c_str(), (to + "evil").c_str()) != 0)
            return 1 << 8;
        return unrar_exit << 8;
    }
    return 0;
}
int record_command(const char *cmd, bool)
{
    device_commands.push_back(cmd);
    return 0;
}

TEST_F(http_upload_test, maintenance_package_runs_only_its_own_files)
{
    set_device_exec_hook(unpacking_exec);
    set_device_command_hook(record_command);
    outside_file = dir.path + "/outside";
    test_util::write_file(outside_file, "secret");
    chmod(outside_file.c_str(), 0600);
    test_util::write_file(tmp + "keep", "not the package's");
    chmod((tmp + "keep").c_str(), 0600);
    test_util::write_file(tmp + "other", "was here before");
    chmod((tmp + "other").c_str(), 0600);
    auto mode_of = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };

    // A failed unpack: nothing of the package reaches /tmp, no script, no reboot.
    unrar_exit = 3;
    device_commands.clear();
    send(upload_request("uk1", multipart_body("uk.bin", "Rar!pkg"), basic), 1u << 20);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(100, get_upload_progress("uk1"));
    for (const char *name : {"uk.txt", "tool", "evil"})
        EXPECT_EQ(-1, mode_of(tmp + name)) << name;
    EXPECT_EQ("was here before", test_util::read_file(tmp + "other"));
    EXPECT_EQ(-1, mode_of(tmp + ".uk"));
    for (auto &a : exec_calls)
        EXPECT_NE("sh", a[0]);
    EXPECT_TRUE(device_commands.empty());

    unrar_exit = 0;
    exec_calls.clear();
    send(upload_request("uk", multipart_body("uk.bin", "Rar!pkg"), basic), 1u << 20);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(100, get_upload_progress("uk"));
    // unpacked into a folder of its own, then its script run
    size_t unpacked = exec_calls.size(), ran = exec_calls.size();
    for (size_t i = 0; i < exec_calls.size(); i++) {
        const auto &a = exec_calls[i];
        if (a == std::vector<std::string>{box + "unrar", "x", "-o+", tmp + "uk.rar", tmp + ".uk/"})
            unpacked = i;
        if (a == std::vector<std::string>{"sh", tmp + "uk.txt"})
            ran = i;
    }
    ASSERT_LT(unpacked, exec_calls.size());
    ASSERT_LT(ran, exec_calls.size());
    EXPECT_LT(unpacked, ran);
    // the package's own files, executable; the one that was there is the package's now
    EXPECT_EQ(0755, mode_of(tmp + "uk.txt"));
    EXPECT_EQ(0755, mode_of(tmp + "tool"));
    EXPECT_EQ(0755, mode_of(tmp + "other"));
    EXPECT_EQ("from the package", test_util::read_file(tmp + "other"));
    // the link is left behind, and what it points at keeps its mode
    EXPECT_EQ(-1, mode_of(tmp + "evil"));
    EXPECT_EQ(0600, mode_of(outside_file));
    EXPECT_EQ("secret", test_util::read_file(outside_file));
    // nothing else in /tmp changes mode (no chmod 777 of everything), the staging folder is gone
    EXPECT_EQ(0600, mode_of(tmp + "keep"));
    EXPECT_EQ(-1, mode_of(tmp + ".uk"));
    // and then the device reboots at once, after the script
    ASSERT_GE(device_commands.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"sync", "ls /", "reboot -f"}),
              std::vector<std::string>(device_commands.end() - 3, device_commands.end()));
    set_device_command_hook(nullptr);
}

TEST_F(http_upload_test, multipart_edges_and_progress_arithmetic)
{
    multipart_file f;
    // An empty file: the closing boundary right at the data start.
    std::string empty = "--b\r\nContent-Disposition: form-data; name=\"update\"; filename=\"a/b\\up.rar\"\r\n\r\n\r\n--b--";
    // The data would start at the line break that belongs to the closing boundary, so the length
    // is 0, and that still counts as a file. Both kinds of slash end a folder in the name, so
    // up.rar is left.
    ASSERT_TRUE(multipart_find_file(empty, 0, "b", f));
    EXPECT_EQ("up.rar", f.name);
    EXPECT_EQ(0u, f.length);
    // A boundary-like text too close to the data start gives no negative length.
    std::string close_end = "--b\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"x\"\r\n\r\n--b";
    // No line break stands before --b here. Taking its two bytes off all the same would give 0 - 2
    // = -2.
    EXPECT_FALSE(multipart_find_file(close_end, 0, "b", f));
    EXPECT_FALSE(multipart_find_file("Content-Disposition: form-data; name=\"upgrade\"; filename=\"x", 0, "b", f));

    // Each half of an upload counts for 50: done * 50 / total in whole numbers, plus the start of
    // the half. 25 of 50 gives 25 + 0; 60 of 61 gives 49 + 50 = 99, so 100 is not shown early.
    EXPECT_EQ(25, upload_percent_half(25, 50, 0));
    EXPECT_EQ(99, upload_percent_half(uint64_t(60) << 20, uint64_t(61) << 20, 50));
    EXPECT_EQ(75, upload_percent_half(uint64_t(30) << 20, uint64_t(60) << 20, 50));   // above 42.9 MB
    EXPECT_EQ(70, upload_percent_half(10240, 25600, 50));
    EXPECT_EQ(90, upload_percent_half(20480, 25600, 50));

    // An empty name falls back to up.rar. A quote would end the name in the download header and a
    // slash would mean a folder, so they become underscores; long names are cut at 255.
    EXPECT_EQ("up.rar", sanitize_upload_name(""));
    EXPECT_EQ("a_b_c_d", sanitize_upload_name("a\"b/c\\d"));
    EXPECT_EQ(255u, sanitize_upload_name(std::string(300, 'n')).size());
    EXPECT_TRUE(is_upgrade_name("up_1.rar"));
    EXPECT_FALSE(is_upgrade_name("xup.rar"));

    uint8_t three[3] = {'R', 'a', 'r'};
    EXPECT_FALSE(upgrade_encrypt_buffer(three, 3));
}

TEST_F(http_upload_test, uploaded_factory_file_is_the_one_loaded)
{
    test_util::write_file(tmp + "factory.ini", "devicename=from_tmp\n");
    send(upload_request("fac", multipart_body("factory.ini", "devicename=uploaded_factory\n"), basic), 1u << 20);
    ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
    EXPECT_EQ(100, get_upload_progress("fac"));
    load_config();
    EXPECT_EQ("uploaded_factory", config_snapshot(devicename));
    unlink((box + "factory.ini").c_str());
    load_config();
    EXPECT_EQ("from_tmp", config_snapshot(devicename));
}

} // namespace

namespace {

std::string converter_says;
// Plays the converter: its text is handed back in out, and the picture is written only for
// success, to the path in the third argument. It returns 0 either way, so the caller has to judge
// by the text.
int fake_converter(const std::vector<std::string> &argv, std::string &out)
{
    exec_calls.push_back(argv);
    if (argv.size() == 3 && converter_says == "success")
        test_util::write_file(argv[2], bmp_file(100, 50));
    out = converter_says;
    return 0;
}

TEST_F(http_upload_test, png_logo_is_converted_and_moved_only_on_success)
{
    set_device_output_hook(fake_converter);
    for (const char *says : {"error", "success"}) {
        converter_says = says;
        send(upload_request(std::string("png") + says, multipart_body("logo2.png", "\x89PNG data"), basic), 1u << 20);
        ASSERT_TRUE(upload_worker_wait(test_util::hang_ms));
        EXPECT_EQ(100, get_upload_progress(std::string("png") + says));
        ASSERT_FALSE(exec_calls.empty());
        EXPECT_EQ((std::vector<std::string>{tmp + "png2bmp", tmp + "logo2.png", tmp + "logo2.bmp"}), exec_calls.back());
        EXPECT_EQ(converter_says == "success", access((box + "logo2.bmp").c_str(), F_OK) == 0) << says;
    }
    set_device_output_hook(nullptr);
}

} // namespace
