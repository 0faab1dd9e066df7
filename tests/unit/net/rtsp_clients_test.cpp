// The RTSP server against real players (ffprobe, GStreamer's rtspsrc) and a hundred raw clients,
// fed with RTP that an ffmpeg process makes from a test picture and tone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "config.h"
#include "rtsp_manager.h"

extern char **environ;

namespace {

// The steady clock never jumps, so the deadlines built on this hold even when the system time is
// changed during a test.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file that can't be opened gives an empty string, not an error. The polling loops rely on that,
// as they read files that a child process may not have created yet.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts argv with stdout and stderr into out_path; the pid or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path)
{
    // The pointers borrow the strings in args and are needed only until the spawn call returns;
    // the child has its own copy by then.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in this order in the child: stdout is opened first and stderr then made a
    // duplicate of it. Sharing one open file, the two append after each other instead of
    // overwriting each other's text.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // With empty input no child can wait for, or take, what is typed at the terminal of the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number, not -1, so anything but 0 is a failure. It looks the
    // program up in PATH.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a client under a time limit; its exit status and output.
struct run_result {
    // The exit code of timeout(1), which passes on that of the client when it ends in time; -1
    // when the child was ended by a signal or could not be started.
    int status;
    std::string out;
};
// args is a copy because the time limit is put in front of it: a limit of 30 turns "ffprobe ..."
// into "timeout -s KILL 30 ffprobe ...".
run_result run(std::vector<std::string> args, int limit_s, const char *signal_name = "KILL")
{
    // The counter and the process id together keep the log names of parallel or repeated runs
    // apart.
    static std::atomic<int> n{0};
    std::string out = "/tmp/rtsp_test_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".log";
    args.insert(args.begin(), {"timeout", "-s", signal_name, std::to_string(limit_s)});
    pid_t pid = spawn(args, out);
    // If nothing was spawned this value stays, and WIFEXITED is false for -1, so the status
    // becomes -1 as well.
    int st = -1;
    if (pid > 0)
        waitpid(pid, &st, 0);
    run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out)};
    unlink(out.c_str());
    return r;
}

// A client that plays until told to stop: one SIGINT (gst-launch -e then ends with EOS; a second
// one, as timeout(1) would send to its whole group, would kill it with its output unwritten),
// killed only when it does not end within a minute.
struct player_process {
    pid_t pid = -1;
    std::string log;
    explicit player_process(const std::vector<std::string> &args)
    {
        static std::atomic<int> n{0};
        log = "/tmp/rtsp_test_" + std::to_string(getpid()) + "_player" + std::to_string(n++) + ".log";
        pid = spawn(args, log);
    }
    ~player_process()
    {
        // Safe to run after a test has called finish() itself, since pid is then -1. On an early
        // return from a test this is what ends the player.
        finish();
        unlink(log.c_str());
    }
    // Can be called while the player runs and gives what it has written so far.
    std::string output() const { return read_file(log); }
    // Interrupts it and waits for it to end; its output.
    std::string finish()
    {
        if (pid > 0) {
            kill(pid, SIGINT);
            int64_t end = now_ms() + 60000;
            // With WNOHANG waitpid gives 0 as long as the child runs. Both its pid and an error
            // end the loop.
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (now_ms() > end) {
                    kill(pid, SIGKILL);
                    // After SIGKILL the child still has to be collected, or it would stay behind
                    // as a zombie.
                    waitpid(pid, nullptr, 0);
                    break;
                }
                usleep(20000);
            }
            // Once collected, the number may be given to another process, so it must not be
            // signalled again.
            pid = -1;
        }
        return output();
    }
};

// Two consecutive free UDP ports on loopback (RTP and RTCP), bound.
struct udp_pair {
    // -1 marks a socket that isn't there, and the destructor skips it. A port of 0 means that no
    // pair was found.
    int fd[2] = {-1, -1};
    int port = 0;
    udp_pair()
    {
        // The kernel picks the first port and the next number is then tried: if it gives 40000,
        // 40001 must be free too. If that one is taken, the first socket is closed and a new port
        // is drawn, up to 50 times.
        for (int tries = 0; tries < 50 && port == 0; tries++) {
            int a = bind_port(0);
            int pa = local_port(a);
            int b = bind_port(pa + 1);
            if (b >= 0) {
                fd[0] = a;
                fd[1] = b;
                port = pa;
            } else {
                ::close(a);
            }
        }
    }
    ~udp_pair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    static int bind_port(int p)
    {
        int f = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(f, (sockaddr *)&a, sizeof a) != 0) {
            ::close(f);
            return -1;
        }
        return f;
    }
    // Needed because bind_port(0) leaves the choice of the port to the kernel.
    static int local_port(int f)
    {
        sockaddr_in a = {};
        socklen_t n = sizeof a;
        getsockname(f, (sockaddr *)&a, &n);
        return ntohs(a.sin_port);
    }
};

// An ffmpeg process making RTP (or RTP/MP2T) and a thread handing its packets to the server, as
// the RTP muxers of the output hub do.
class rtp_feeder {
public:
    // aac and g711 send video and audio as two RTP streams; ts sends both inside one MPEG
    // transport stream.
    enum kind { aac, g711, ts };

    // The members video and audio are set up before this body runs, so the ports are already bound
    // when ffmpeg gets their numbers, and no early packet is lost.
    explicit rtp_feeder(kind k) : kind_(k)
    {
        // The name has no counter, so only one feeder may exist at a time in a process.
        sdp_path = "/tmp/rtsp_test_" + std::to_string(getpid()) + ".sdp";
        // A file left by an earlier feeder would let ready() publish an old description.
        unlink(sdp_path.c_str());
        // -re makes ffmpeg send at playing speed instead of as fast as it can encode. The input
        // ends after 120 s, so everything a test does with the media has to fit into that time.
        std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                      "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                      "-t", "120"};
        // 25 frames between key frames at 25 frames/s is one key frame per second, which bounds
        // how long a client that joins late waits before it can decode.
        std::vector<std::string> venc = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                         "-g", "25", "-pix_fmt", "yuv420p"};
        // Packets of at most 1200 bytes fit well into the 2048-byte buffer of forward().
        std::string vurl = "rtp://127.0.0.1:" + std::to_string(video.port) + "?pkt_size=1200";
        std::string aurl = "rtp://127.0.0.1:" + std::to_string(audio.port) + "?pkt_size=1200";
        if (k == ts) {
            // Everything goes to the video port. The audio sockets stay silent, and no SDP file is
            // asked for, so ready() has to write the description itself.
            a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
            a.insert(a.end(), venc.begin(), venc.end());
            a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", "-f", "rtp_mpegts", vurl});
        } else {
            // The RTP muxer takes one stream per output, so video and audio are two outputs of one
            // ffmpeg run, and a single SDP file describes both.
            a.insert(a.end(), {"-map", "0:v"});
            a.insert(a.end(), venc.begin(), venc.end());
            a.insert(a.end(), {"-f", "rtp", vurl, "-map", "1:a"});
            if (k == aac)
                a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
            else
                a.insert(a.end(), {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"});
            a.insert(a.end(), {"-f", "rtp", aurl, "-sdp_file", sdp_path});
        }
        log_path = "/tmp/rtsp_test_" + std::to_string(getpid()) + "_ffmpeg.log";
        pid = spawn(a, log_path);
        // Must be set before the thread starts, or forward() could find it false and return at
        // once.
        running = true;
        thread = std::thread([this] { forward(); });
    }
    ~rtp_feeder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // The order matters: forward() sees the flag at the latest after its 100 ms poll, join()
        // waits for that, and only after this body are the sockets closed that the thread reads
        // from.
        running = false;
        thread.join();
        unlink(sdp_path.c_str());
        unlink(log_path.c_str());
    }

    // Publishes the descriptions once packets flow; false when ffmpeg made none in time.
    bool ready()
    {
        // Looks every 50 ms for up to a minute. A feeder whose ffmpeg never started ends here too,
        // with false.
        for (int64_t end = now_ms() + 60000; now_ms() < end; usleep(50000)) {
            if (kind_ == ts) {
                // Without an SDP file, arriving packets are the only sign that ffmpeg is up.
                if (packets > 50) {
                    // Payload type 33 is the fixed RTP number for an MPEG transport stream, so no
                    // rtpmap line is needed.
                    push_sdp(0, 1, 1, "m=video 0 RTP/AVP 33\r\n");
                    return true;
                }
                continue;
            }
            // The file may be missing or half written. Until both media lines are in it and 50
            // packets have come, the loop just tries again.
            std::string sdp = read_file(sdp_path);
            size_t v = sdp.find("m=video"), a = sdp.find("m=audio");
            if (v == std::string::npos || a == std::string::npos || packets < 50)
                continue;
            // All lines before the first "m=" belong to the session. They are put in front of both
            // parts, so that each track has a complete description of its own.
            std::string session = sdp.substr(0, std::min(v, a));
            // Works for either order of the two media: the one that comes first is cut where the
            // other begins, the second runs to the end.
            std::string vpart = v < a ? sdp.substr(v, a - v) : sdp.substr(v);
            std::string apart = a < v ? sdp.substr(a, v - a) : sdp.substr(a);
            push_sdp(0, 1, 0, session + vpart);
            push_sdp(0, 0, 0, session + apart);
            return true;
        }
        // The log is deleted with the feeder, so it is printed now to show why no media came.
        fprintf(stderr, "ffmpeg: %s\n", read_file(log_path).c_str());
        return false;
    }

private:
    void forward()
    {
        // The order is relied on below: entries 0 and 1 are RTP and RTCP of the video, 2 and 3
        // those of the audio, so i < 2 means video.
        pollfd p[4] = {{video.fd[0], POLLIN, 0}, {video.fd[1], POLLIN, 0},
                       {audio.fd[0], POLLIN, 0}, {audio.fd[1], POLLIN, 0}};
        char buf[2048];
        while (running) {
            // The timeout makes the loop look at running again even when no packet arrives; the
            // destructor depends on it.
            if (poll(p, 4, 100) <= 0)
                continue;
            for (int i = 0; i < 4; i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    rtsp_push_rtp(0, i < 2, buf, (int)n);
                    packets++;
                }
            }
        }
    }

    kind kind_;
    udp_pair video, audio;
    std::string sdp_path, log_path;
    pid_t pid = -1;
    std::atomic<bool> running{false};
    // Counted by the thread and read by ready(), hence atomic.
    std::atomic<int> packets{0};
    // Declared last, so that everything forward() uses is already initialised.
    std::thread thread;
};

// The count includes "." and ".." and the descriptor opendir itself holds. That is the same
// surplus at each call, so only comparing two results makes sense.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// Counts the clients in a snapshot for channel 0, which the tests compare with
// rtsp_session_count() to see that both have let go of a client.
size_t registered()
{
    std::map<int, rtsp_client> m;
    rtsp_client_snapshot(0, m);
    return m.size();
}

// One server is started for the whole suite. Tests therefore share its clients and settings, and a
// client of one test may still be closing when the next begins.
struct rtsp_clients_test : ::testing::Test {
    static int port;
    static void SetUpTestSuite()
    {
        adv_cfg.udp_sock_buf_size = 1 << 20;
        // No fixed port is asked for; the one in use is read back on the next line, so the tests
        // don't clash with another server. The ASSERT keeps that read from happening when the
        // start failed.
        ASSERT_EQ(start_rtsp_manager_on(0, 0), 0);
        port = rtsp_manager_instance()->listen_port(1);
    }
    static void TearDownTestSuite() { stop_rtsp_manager(); }
    // Two of the tests turn on the login or the transport stream, so both are reset before each
    // test.
    void SetUp() override
    {
        // The server of the whole suite runs: change settings as the management pages do.
        config_set_number(adv_cfg.httpts_password_enable, 0);
        config_set_number(adv_cfg.ts_over_rtsp, 0);
        config_set_text(input_cfg[0].outputs[0].targets.rtsp_uri, "/0");
        config_set_text(html_password, "pw9");
    }
    // cred goes straight in front of the host and must bring its own '@', as in "kestr:pw9@".
    std::string url(const std::string &cred = "") const
    {
        return "rtsp://" + cred + "127.0.0.1:" + std::to_string(port) + "/0";
    }
    // Prints one codec name per stream. Error messages land in the same output, which is how the
    // login test finds the 401.
    run_result probe(const char *transport, const std::string &u)
    {
        return run({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                    "stream=codec_name", "-of", "csv=p=0", u}, 30);
    }
    // Waits until nobody is connected or registered any more.
    bool all_left(int64_t ms = 60000)
    {
        for (int64_t end = now_ms() + ms; now_ms() < end; usleep(20000))
            if (rtsp_session_count() == 0 && registered() == 0)
                return true;
        return false;
    }
};
// The static member needs this definition outside the class.
int rtsp_clients_test::port = 0;

TEST_F(rtsp_clients_test, ffprobe_and_gstreamer_play_h264_and_aac)
{
    rtp_feeder feed(rtp_feeder::aac);
    ASSERT_TRUE(feed.ready());
    const char *protocols[2] = {"udp", "tcp"};
    // Declared after the feeder and so destroyed before it: the players are stopped while media
    // still flows, even when a check ends the test early.
    std::unique_ptr<player_process> gst[2];
    // Both players are started before the probes, so the server has to serve them while other
    // clients come and go. "silent=false" together with -v makes fakesink report each buffer with
    // a "chain" message, which the checks below look for.
    for (int i = 0; i < 2; i++)
        gst[i].reset(new player_process({"gst-launch-1.0", "-e", "-v", "rtspsrc", "location=" + url(),
                                         std::string("protocols=") + protocols[i], "name=s", "s.", "!", "queue",
                                         "!", "fakesink", "silent=false", "s.", "!", "queue", "!", "fakesink",
                                         "silent=false"}));
    for (const char *t : {"udp", "tcp"}) {
        run_result r = probe(t, url());
        EXPECT_EQ(r.status, 0) << t << ": " << r.out;
        EXPECT_NE(r.out.find("h264"), std::string::npos) << t << ": " << r.out;
        EXPECT_NE(r.out.find("aac"), std::string::npos) << t << ": " << r.out;
    }
    // The probes are gone (their connections may take a moment to close), the two players stay,
    // with media reaching their sinks.
    bool playing = false;
    // Exactly two registered means that the probes have left and both players are set up. "chain"
    // in both logs then shows that media arrives over UDP and over TCP alike.
    for (int64_t end = now_ms() + 60000; !playing && now_ms() < end; usleep(50000))
        playing = registered() == 2 && gst[0]->output().find("chain") != std::string::npos &&
                  gst[1]->output().find("chain") != std::string::npos;
    EXPECT_TRUE(playing) << registered() << " registered";
    for (int i = 0; i < 2; i++) {
        // Only the output after the end is complete, since the EOS message is written in answer to
        // the interrupt.
        std::string out = gst[i]->finish();
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << protocols[i] << ": " << out;
        EXPECT_NE(out.find("Setting pipeline to PLAYING"), std::string::npos) << out;
        EXPECT_NE(out.find("Got EOS"), std::string::npos) << out;
        EXPECT_NE(out.find("chain"), std::string::npos) << "media reached the sinks: " << out;
    }
    EXPECT_TRUE(all_left());
}

// Only the found codecs are checked, not the exit status: pcm_alaw shows that the audio
// description and its packets belong together.
TEST_F(rtsp_clients_test, g711_audio)
{
    rtp_feeder feed(rtp_feeder::g711);
    ASSERT_TRUE(feed.ready());
    run_result r = probe("udp", url());
    EXPECT_NE(r.out.find("h264"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pcm_alaw"), std::string::npos) << r.out;
}

TEST_F(rtsp_clients_test, ts_over_rtp)
{
    // Set before the feeder publishes its description, so the server is in this mode from the
    // first client on. SetUp of the next test turns it off again.
    config_set_number(adv_cfg.ts_over_rtsp, 1);
    rtp_feeder feed(rtp_feeder::ts);
    ASSERT_TRUE(feed.ready());
    // The published description names only one media line, so ffprobe can learn both codecs only
    // by unpacking the transport stream.
    for (const char *t : {"udp", "tcp"}) {
        run_result r = probe(t, url());
        EXPECT_NE(r.out.find("h264"), std::string::npos) << t << ": " << r.out;
        EXPECT_NE(r.out.find("aac"), std::string::npos) << t << ": " << r.out;
    }
}

TEST_F(rtsp_clients_test, basic_login_when_enabled)
{
    config_set_number(adv_cfg.httpts_password_enable, 1);
    rtp_feeder feed(rtp_feeder::aac);
    ASSERT_TRUE(feed.ready());
    // The same address without a login, with a wrong and with the right password. The password
    // comes from SetUp, so only the credentials differ between the three runs.
    run_result no = probe("tcp", url());
    EXPECT_NE(no.status, 0);
    EXPECT_NE(no.out.find("401"), std::string::npos) << no.out;
    run_result bad = probe("tcp", url("kestr:wrong@"));
    EXPECT_NE(bad.status, 0) << bad.out;
    run_result ok = probe("tcp", url("kestr:pw9@"));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("h264"), std::string::npos) << ok.out;
}

// A raw client: all requests sent at once, then media counted per channel or UDP socket.
struct raw_client {
    int fd = -1;
    // True when the media comes over the RTSP connection itself, false when it comes to the UDP
    // sockets.
    bool tcp;
    // Each pair closes its sockets when destroyed, so a raw_client must not be copied: both copies
    // would close the same descriptors.
    udp_pair v, a;
    // Bytes received but not yet taken apart; an unfinished reply or packet waits here for the
    // next call of on_tcp().
    std::string in;
    int video = 0, audio = 0;

    raw_client(int port, bool over_tcp, const std::string &u) : tcp(over_tcp)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A client that can't connect is left without replies. The wait in the test then runs to
        // its end and the checks report it.
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
            return;
        // Over TCP channels 0-1 carry the first track and 2-3 the second; over UDP the two ports
        // of each pair are named instead.
        std::string t1 = tcp ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                             : "RTP/AVP;unicast;client_port=" + std::to_string(v.port) + "-" + std::to_string(v.port + 1);
        std::string t2 = tcp ? "RTP/AVP/TCP;unicast;interleaved=2-3"
                             : "RTP/AVP;unicast;client_port=" + std::to_string(a.port) + "-" + std::to_string(a.port + 1);
        // All five requests go out before any reply is read, so the session number has to be
        // written in advance, and the server must answer them one by one from a single block of
        // data.
        std::string req = "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                          "SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + t1 + "\r\n\r\n"
                          "SETUP " + u + "/track2 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + t2 + "\r\n\r\n"
                          "PLAY " + u + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n"
                          "PAUSE " + u + " RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n";
        // Without MSG_NOSIGNAL a connection closed by the server would end the whole test process
        // with SIGPIPE.
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // Done only after connecting and sending, which may block. From here on on_tcp() can read
        // until nothing is left without getting stuck.
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~raw_client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int replies = 0;
    std::string statuses;
    void on_tcp()
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            in.append(buf, n);
        for (;;) {
            // An interleaved packet starts with '$', the channel and a two-byte length, high byte
            // first. For the bytes 0x04 0xB0 the length is 4 * 256 + 176 = 1200, and 1204 bytes
            // are removed.
            if (in.size() >= 4 && in[0] == '$') {
                size_t len = ((uint8_t)in[2] << 8) | (uint8_t)in[3];
                if (in.size() < 4 + len)
                    return;
                (in[1] == 0 ? video : audio)++;
                in.erase(0, 4 + len);
                continue;
            }
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            // The header counts only when it stands before the blank line of this reply. One found
            // later belongs to another reply in the buffer. 16 is the length of "Content-Length:
            // ".
            size_t body = 0, cl = in.find("Content-Length: ");
            if (cl != std::string::npos && cl < end)
                body = strtoul(in.c_str() + cl + 16, nullptr, 10);
            // The body must be complete before anything is removed, or its remaining bytes would
            // be read as the start of the next reply.
            if (in.size() < end + 4 + body)
                return;
            // "RTSP/1.0 " has 9 characters, so the three digits of the status start at position 9.
            statuses += in.substr(9, 3) + " ";
            replies++;
            in.erase(0, end + 4 + body);
        }
    }
    // which is 0 for video and 1 for audio. Only the RTP socket of each pair is read, so RTCP
    // isn't counted here.
    void on_udp(int which)
    {
        char buf[2048];
        int f = which ? a.fd[0] : v.fd[0];
        // The UDP sockets are blocking, so MSG_DONTWAIT is what ends the loop when no packet is
        // left.
        while (recv(f, buf, sizeof buf, MSG_DONTWAIT) > 0)
            (which ? audio : video)++;
    }
};

TEST_F(rtsp_clients_test, fifty_tcp_and_fifty_udp_clients)
{
    rtp_feeder feed(rtp_feeder::aac);
    ASSERT_TRUE(feed.ready());
    // The counts below must be exactly 100, so clients of earlier tests have to be gone first;
    // they would also distort the number of open descriptors.
    ASSERT_TRUE(all_left());
    // Taken with the feeder running and before the first client, so only what the clients cause
    // can raise the number.
    int fds_before = open_fds();
    {
        // The inner block ends the life of all clients at once, which closes their connections
        // without a TEARDOWN.
        std::vector<std::unique_ptr<raw_client>> clients;
        // Even numbers use TCP and odd ones UDP, so both kinds are mixed in the order they
        // connect.
        for (int i = 0; i < 100; i++)
            clients.emplace_back(new raw_client(port, i % 2 == 0, url()));
        std::vector<pollfd> p;
        // Three entries for each client, in a fixed order: connection, video, audio. The loop
        // below depends on it: entry 7 is 7 / 3 = client 2 and 7 % 3 = 1, its video socket.
        for (auto &c : clients) {
            p.push_back({c->fd, POLLIN, 0});
            p.push_back({c->v.fd[0], POLLIN, 0});
            p.push_back({c->a.fd[0], POLLIN, 0});
        }
        // Until every client has its answers and 2 s of media (counted in packets, not in time).
        auto served = [&] {
            for (auto &c : clients)
                if (c->replies < 5 || c->video <= 50 || c->audio <= 10)
                    return false;
            return true;
        };
        // When the time runs out the loop ends without an error of its own, and the checks per
        // client below show which one got too little.
        for (int64_t end = now_ms() + 60000; !served() && now_ms() < end;) {
            if (poll(p.data(), p.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < p.size(); i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                raw_client &c = *clients[i / 3];
                if (i % 3 == 0)
                    c.on_tcp();
                else
                    c.on_udp(i % 3 == 2);
            }
        }
        // Checked inside the block, while all clients are still connected.
        EXPECT_EQ(rtsp_session_count(), 100u);
        EXPECT_EQ(registered(), 100u);
        for (size_t i = 0; i < clients.size(); i++) {
            raw_client &c = *clients[i];
            // The replies must come in the order of the requests: DESCRIBE, two SETUP and PLAY
            // succeed, PAUSE is answered with 501. on_tcp() puts a space after each status, hence
            // the one at the end.
            EXPECT_EQ(c.statuses, "200 200 200 200 501 ") << i;
            // 25 frames/s; the AAC packets carry several frames each.
            EXPECT_GT(c.video, 50) << i << (c.tcp ? " tcp" : " udp");
            EXPECT_GT(c.audio, 10) << i << (c.tcp ? " tcp" : " udp");
        }
    }
    EXPECT_TRUE(all_left()) << rtsp_session_count() << " sessions, " << registered() << " registered";
    // The server closed its end of every connection.
    int fds_after = 0;
    // Server and clients share this process, so its descriptors include the server's end of each
    // connection. Those may close a little later than the sessions vanish, hence the wait.
    for (int64_t end = now_ms() + 60000; now_ms() < end; usleep(50000))
        if ((fds_after = open_fds()) <= fds_before)
            break;
    EXPECT_LE(fds_after, fds_before);
}

} // namespace
