// shell_test.cpp - the shell runners (lock, output, what children inherit) and the file utilities.
#include "shell.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using test_util::temp_dir;

// Writes a file into the scratch directory; returns its path.
std::string make_file(const temp_dir &dir, const std::string &name, const std::string &text = "")
{
    std::string p = dir.path + "/" + name;
    test_util::write_file(p, text);
    return p;
}

// Wraps split_lines, which fills a vector the caller passes in, so that a test can loop over or
// compare the result in one expression. The size goes along, so the text does not have to end at a
// zero byte.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    split_lines(text.data(), text.size(), lines);
    return lines;
}

} // namespace

TEST(run_shell, appends_the_whole_output)
{
    std::string out = "before:";
    // The doubled backslashes reach the shell as \n and \0, for printf and tr to interpret. head
    // gives 5000 zero bytes and tr turns each into an x, so out should grow from 7 to 7 + 3 + 5000
    // = 5010 characters. The text already in out shows that run_shell appends and does not
    // overwrite.
    run_shell("printf 'a\\nb'; head -c 5000 /dev/zero | tr '\\0' x", out);
    EXPECT_EQ("before:a\nb" + std::string(5000, 'x'), out);
}

// A listening socket opened without CLOEXEC, as a library might, must not reach the children.
TEST(run_shell, children_hold_only_the_standard_descriptors)
{
    int leaky = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialiser, so the kernel picks a free port and test runs side
    // by side cannot collide.
    ASSERT_EQ(0, bind(leaky, (struct sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(leaky, 1));

    std::string out;
    run_shell("ls /proc/self/fd", out);
    // ls looks at its own descriptors here. Number 3 is allowed because ls itself opens the
    // directory it is reading; a higher number would have come from the parent.
    for (const std::string &fd : lines_of(out))
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << "child holds descriptor " << fd;

    temp_dir dir{"shell_test"};
    std::string listing = dir.path + "/fds";
    // $$ is the pid of the shell that run_system starts, so this looks at the shell's own
    // descriptors. ls -l prints the link targets, and a socket shows there as "socket:[inode]",
    // whatever its number.
    std::string cmd = "ls -l /proc/$$/fd > " + listing;
    EXPECT_EQ(0, run_system(cmd.c_str()));
    EXPECT_EQ(std::string::npos, read_whole_file(listing.c_str()).find("socket:"));
    close(leaky);
}

TEST(run_shell, children_get_default_signals)
{
    // An ignored signal stays ignored across exec, unlike one with a handler. Unless the runner
    // resets it, grep would start with SIGPIPE ignored and report that in its mask.
    signal(SIGPIPE, SIG_IGN);    // as the socket helpers leave the process
    std::string out;
    run_shell("grep SigIgn /proc/self/status", out);
    ASSERT_EQ(0u, out.find("SigIgn:")) << out;
    // Offset 7 skips "SigIgn:"; strtoull then skips the tab and reads the mask as hexadecimal.
    unsigned long long ignored = strtoull(out.c_str() + 7, nullptr, 16);
    // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so bit 12 (0x1000) has to be
    // clear.
    EXPECT_EQ(0u, (ignored >> (SIGPIPE - 1)) & 1) << out;
}

TEST(run_system, waits_for_the_lock_that_run_shell_holds)
{
    temp_dir dir{"shell_test"};
    std::string order = dir.path + "/order";
    // Both commands append to one file, so its lines show which command wrote first. The sleep
    // keeps the lock held long enough for the main thread to reach run_system; without the lock,
    // "system" would come out on top.
    std::string slow = "sleep 0.3; echo shell >> " + order;
    std::string fast = "echo system >> " + order;
    std::thread t([&] {
        std::string out;
        run_shell(slow.c_str(), out);
    });
    // wait until run_shell holds the lock
    while (global_mutex().try_lock()) {
        // A successful try_lock means that run_shell has not taken the lock yet. It has to be
        // given back at once, or the thread could not get it and the loop would go on.
        global_mutex().unlock();
        std::this_thread::yield();
    }
    EXPECT_EQ(0, run_system(fast.c_str()));
    // The thread uses slow by reference, so it must end before this scope does. A std::thread
    // destroyed while still joinable would also end the process.
    t.join();
    EXPECT_EQ("shell\nsystem\n", read_whole_file(order.c_str()));
}

TEST(run_argv_output, a_helper_that_hangs_is_killed_and_the_lock_freed)
{
    struct {
        const char *what;
        std::vector<std::string> argv;
        int status;
        std::string out;
    } cases[] = {
        {"answers", {"/bin/sh", "-c", "echo ok; exit 3"}, 3 << 8, "ok\n"},
        {"never ends", {"/bin/sh", "-c", "echo part; exec sleep 1000"}, -1, "part\n"},
        {"closes its output and stays", {"/bin/sh", "-c", "exec >&-; exec sleep 1000"}, -1, ""},
        {"waits on a child of its own", {"/bin/sh", "-c", "sleep 1000; true"}, -1, ""},
        {"missing", {"/nonexistent/tool"}, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        int status = run_argv_output(c.argv, out, 300);
        // Under qemu-user the spawn cannot report a failed exec: the child exits 127 instead.
        if (c.argv[0] == "/nonexistent/tool" && getenv("MG_TEST_EMULATOR") && status == 127 << 8)
            status = -1;
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.out, out);
        ASSERT_TRUE(global_mutex().try_lock());
        global_mutex().unlock();
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the helper was reaped";
    }
    // What the helper started dies with it, so nothing holds the pipe or lives on.
    std::string pid_text;
    EXPECT_EQ(-1, run_argv_output({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}, pid_text, 300));
    std::string stat = "/proc/" + std::to_string(atoi(pid_text.c_str())) + "/stat";
    auto gone = [&] {
        std::string s = read_whole_file(stat.c_str());
        size_t paren = s.rfind(')');
        return s.empty() || (paren != std::string::npos && s.compare(paren, 3, ") Z") == 0);
    };
    for (int i = 0; i < 1000 && !gone(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone()) << pid_text;

    // The output kept is bounded; the rest is read so the writer never blocks.
    std::string out;
    EXPECT_EQ(0, run_argv_output({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, out, 60000, 1000));
    EXPECT_EQ(1000u, out.size());
}

TEST(run_system, returns_the_wait_status)
{
    // The value is a wait status, not an exit code: exit 3 comes back as 3 << 8 = 768 on Linux.
    // Callers therefore need the W macros to read it.
    int rc = run_system("exit 3");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(3, WEXITSTATUS(rc));
}

TEST(spawn_background, reports_a_command_that_fails_at_once)
{
    int rc = spawn_background("no_such_tool_here_42 -f -d 5");
    EXPECT_NE(0, rc);
    EXPECT_EQ(127, WEXITSTATUS(rc));
    EXPECT_NE(0, spawn_background("exit 1"));
    EXPECT_EQ(0, spawn_background("true"));
    auto t0 = std::chrono::steady_clock::now();
    // still running: started, not waited for (its output elsewhere: the test runner would wait
    // for a child holding its own)
    EXPECT_EQ(0, spawn_background("exec sleep 20 >/dev/null 2>&1"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Holds the calls that record_command has seen, in order. It outlives a single test, so a test
// must clear it before setting the hook.
static std::vector<std::pair<std::string, bool>> hooked;
static int record_command(const char *cmd, bool background)
{
    hooked.emplace_back(cmd, background);
    // An arbitrary value; finding it as the result of device_command shows that the hook's return
    // value is passed on.
    return 7;
}

TEST(device_command, goes_to_the_hook_when_one_is_set)
{
    hooked.clear();
    set_device_command_hook(record_command);
    EXPECT_EQ(7, device_command("reboot -f", false));
    // The hook stays set beyond this test, so it has to be removed here: the refusal tests below
    // depend on there being none.
    set_device_command_hook(nullptr);
    ASSERT_EQ(1u, hooked.size());
    EXPECT_EQ("reboot -f", hooked[0].first);
}

TEST(device_command, is_refused_on_a_host_outside_a_devbox)
{
    // The refusal holds only outside a devbox, which this path gives away, so inside one there is
    // nothing to check.
    if (access("/run/devbox/name", F_OK) == 0)
        GTEST_SKIP() << "running inside a devbox";
    temp_dir dir{"shell_test"};
    std::string marker = dir.path + "/ran";
    std::string cmd = "touch " + marker;
    // The result alone would not prove that nothing ran. touch would leave the marker behind, so
    // its absence is the second half of the check.
    EXPECT_EQ(-1, device_command(cmd.c_str(), false));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(device_exec, output_and_background_forms_are_refused_outside_a_devbox)
{
    if (access("/run/devbox/name", F_OK) == 0)
        GTEST_SKIP() << "running inside a devbox";
    temp_dir dir{"shell_test"};
    std::string marker = dir.path + "/ran";
    std::string out;
    EXPECT_EQ(-1, device_exec_output({"touch", marker}, out));
    EXPECT_EQ(-1, device_exec_background({"touch", marker}));
    // An empty argument list gives -1 as well, so a caller sees one failure value for both cases.
    EXPECT_EQ(-1, device_exec_background({}));
    EXPECT_FALSE(fs::exists(marker));
}

// A zombie keeps its comm in /proc until reaped: it is not a running process.
TEST(process_exists, an_ended_child_does_not_count)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_NAME, "mg_zombie_t", 0, 0, 0);
        _exit(0);
    }
    // the child names itself and ends; until reaped it is a zombie under that name
    siginfo_t info = {};
    ASSERT_EQ(0, waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT));    // ended, not reaped
    EXPECT_EQ(0, process_exists("mg_zombie_t"));
    waitpid(pid, nullptr, 0);
}

TEST(process_exists, matches_the_whole_command_name)
{
    // names of this test alone: devboxes of parallel tests run tools such as frpc on this host
    std::string base = "mgf" + std::to_string(getpid() % 100000);
    std::string name = base + "2";
    temp_dir dir{"shell_test"};
    fs::path tool = dir.path + "/" + name;
    fs::copy_file("/bin/sleep", tool);
    char arg1[] = "5";
    char *argv[] = {const_cast<char *>(name.c_str()), arg1, nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ));
    // its name is the tool's once the exec is done
    for (int i = 0; i < 3000 && !process_exists(name.c_str()); i++)
        usleep(10000);
    EXPECT_EQ(1, process_exists(name.c_str()));
    EXPECT_EQ(0, process_exists(base.c_str()));
    EXPECT_EQ(0, process_exists((name + "x").c_str()));
    EXPECT_EQ(0, process_exists(""));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, process_exists(name.c_str()));
}

TEST(split_lines, table)
{
    // One carriage return before the line feed or at the end of the text is dropped, while one
    // inside a line stays. A last line without a line feed counts; a final line feed does not open
    // another, empty line. In "x\n\r" the lone carriage return leaves nothing, so it adds no line.
    struct { std::string in; std::vector<std::string> out; } cases[] = {
        {std::string("a\r\nb\n\nc"), {"a", "b", "", "c"}},
        {"", {}},
        {"\n", {""}},
        {"x\r", {"x"}},
        {"x\n\r", {"x"}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, lines_of(c.in)) << c.in;
}

TEST(read_whole_file, raw_bytes_or_empty)
{
    temp_dir dir{"shell_test"};
    // The length is given because the constructor would otherwise stop at the zero byte after 'a'.
    // Reading the file as a C string or translating line ends would lose part of these 5 bytes.
    std::string bytes("a\0b\r\n", 5);
    bytes += std::string(3000, 'z');
    std::string path = make_file(dir, "f", bytes);
    EXPECT_EQ(bytes, read_whole_file(path.c_str()));
    // A missing file gives the same result as an empty one, so a caller cannot tell the two apart
    // by the return value.
    EXPECT_EQ("", read_whole_file((dir.path + "/missing").c_str()));
}

TEST(is_devs, finds_a_listed_path)
{
    temp_dir dir{"shell_test"};
    std::string dev = make_file(dir, "sda1");
    // An ordinary empty file is enough for a 0; is_devs does not insist on a device node. A name
    // that is not in the directory gives -1.
    EXPECT_EQ(0, is_devs(dev.c_str()));
    EXPECT_EQ(-1, is_devs((dir.path + "/sdb1").c_str()));
}

TEST(get_sub_files, lists_media_files_sorted_after_the_directory_marker)
{
    temp_dir dir{"shell_test"};
    for (const char *name : {"b.ts", "a.mkv", "c.txt", "x.tsv"})
        make_file(dir, name);
    // A directory whose name looks like a media file must be left out.
    fs::create_directory(dir.path + "/sub.ts");
    std::string d = dir.path + "/";
    std::vector<std::string> files = {"keep"};
    // The result is the size of the whole vector, including what was there before: "keep", the
    // marker and three files make 5. The files were created out of order, so the sorted order
    // comes from the function.
    EXPECT_EQ(5, get_sub_files(d, files));
    EXPECT_EQ(std::vector<std::string>({"keep", d + "*.*", d + "a.mkv", d + "b.ts", d + "x.tsv"}), files);
}

TEST(get_sub_files, no_media_or_no_directory_appends_nothing)
{
    temp_dir dir{"shell_test"};
    make_file(dir, "c.txt");
    std::vector<std::string> files = {"keep"};
    // 1 is just the "keep" entry. Without a media file, without the directory, or with a file in
    // its place, not even the marker is added.
    EXPECT_EQ(1, get_sub_files(dir.path + "/", files));
    EXPECT_EQ(1, get_sub_files(dir.path + "/gone", files));
    EXPECT_EQ(1, get_sub_files(dir.path + "/c.txt", files));
    EXPECT_EQ(1u, files.size());
}

TEST(usb_to_tmp_path, stays_inside_the_storage_mount)
{
    // Dot parts and double slashes are resolved before the check, so "/usb/x/../y.ts" stays usable
    // while a path that climbs out of /usb gives an empty string. The prefix has to end at a slash
    // or at the end of the path, hence no match for "/usbx/a". A trailing slash is kept, and a
    // /box path passes unchanged.
    struct { const char *in, *out; } cases[] = {
        {"/usb/a.ts", "/tmp/usb/a.ts"},
        {"/usb/", "/tmp/usb/"},
        {"/usb", "/tmp/usb"},
        {"/usb/x/../y.ts", "/tmp/usb/y.ts"},
        {"/usb/./a//b/", "/tmp/usb/a/b/"},
        {"/usb/../../etc/passwd", ""},
        {"/usb/..", ""},
        {"/usb/a/../../box", ""},
        {"/usbx/a", ""},
        {"/box/logo1.bmp", "/box/logo1.bmp"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, usb_to_tmp_path(c.in)) << c.in;
}

TEST(strip_tmp_prefix, table)
{
    EXPECT_EQ("/usb/a.ts", strip_tmp_prefix("/tmp/usb/a.ts"));
    EXPECT_EQ("/box/a", strip_tmp_prefix("/box/a"));
    // Only the four characters of "/tmp" go and the next slash stays, so the bare directory leaves
    // an empty string.
    EXPECT_EQ("", strip_tmp_prefix("/tmp"));
    EXPECT_STREQ("/tmp/", tmp_dir());
    EXPECT_STREQ("/box/", box_dir());
}

TEST(iconv_to_wstring, utf8_to_utf16_units)
{
    // wchar_t has 32 bits on Linux, but each element holds one UTF-16 unit. U+1F600 less 0x10000
    // is 0xf600: the upper ten bits 0x3d give 0xd83d and the lower ten 0x200 give 0xde00. A zero
    // byte in the input ends the result, so "a\0b" yields only "a".
    struct { std::string in; std::wstring out; } cases[] = {
        {"A", L"A"},
        {"", L""},
        {"\xc3\xa9\xe4\xb8\xad", std::wstring{0xe9, 0x4e2d}},         // byte order: not 0xe900
        {"\xf0\x9f\x98\x80", std::wstring{0xd83d, 0xde00}},           // U+1F600 as a surrogate pair
        {std::string("a\0b", 3), L"a"},
    };
    for (const auto &c : cases) {
        std::wstring out = L"x";
        EXPECT_EQ(0, iconv_to_wstring(c.in, out, "utf-8"));
        EXPECT_EQ(L"x" + c.out, out);
    }
}

TEST(iconv_to_wstring, invalid_input_or_charset_appends_nothing)
{
    std::wstring out = L"x";
    // The two good letters before the bad byte must not be kept either: out changes completely or
    // not at all.
    EXPECT_EQ(-1, iconv_to_wstring("ok\xff", out, "utf-8"));
    EXPECT_EQ(-1, iconv_to_wstring("\xe4\xb8", out, "utf-8"));    // cut in the middle
    EXPECT_EQ(-1, iconv_to_wstring("A", out, "no-such-charset"));
    EXPECT_EQ(L"x", out);
}
