// key_manager_test.cpp - key debounce, the key thread on a register file, and the status lights.
#include "config.h"
#include "fake_runner.h"
#include "key_manager.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Presses as (time ms, pressed) readings; returns the accepted presses.
int presses(const std::vector<std::pair<int, bool>> &readings)
{
    key_debounce k;
    int n = 0;
    for (const auto &r : readings)
        n += k.feed(r.second, r.first) ? 1 : 0;
    return n;
}

// Readings every millisecond from the pattern: each char one ms, 'x' pressed, '.' released.
std::vector<std::pair<int, bool>> pattern(const std::string &p)
{
    std::vector<std::pair<int, bool>> out;
    for (size_t i = 0; i < p.size(); i++)
        out.push_back({(int)i, p[i] == 'x'});
    return out;
}

} // namespace

TEST(key_debounce, one_press_per_press_however_it_bounces)
{
    const std::string hold(60, 'x'), rest(60, '.');
    EXPECT_EQ(1, presses(pattern(rest + hold + rest)));
    EXPECT_EQ(1, presses(pattern(rest + "x.x..xx.x" + hold + ".x.x" + rest)));   // bounces both ways
    EXPECT_EQ(0, presses(pattern(rest + "xxxxx" + rest)));                          // a 5 ms glitch
    EXPECT_EQ(2, presses(pattern(rest + hold + rest + hold + rest)));
    EXPECT_EQ(1, presses(pattern(hold + hold)));   // held while starting: one press, no repeat
}

TEST(status_leds, bits_follow_link_play_and_pause)
{
    bool blink = false;
    EXPECT_EQ(0xFC, status_leds_byte(true, false, false, blink));    // link, a window not playing
    EXPECT_EQ(0xEC, status_leds_byte(true, false, true, blink));     // paused: bit 4 off
    EXPECT_EQ(0xEE, status_leds_byte(false, false, true, blink));    // no link: bit 1 on
    uint8_t a = status_leds_byte(true, true, false, blink);
    uint8_t b = status_leds_byte(true, true, false, blink);
    EXPECT_EQ(0x04, (a ^ b) & 0x04);   // bit 2 blinks while playing
    EXPECT_EQ(0x21, set_bit(0x01, 5, true));
    EXPECT_EQ(0x00, set_bit(0x01, 0, false));
    EXPECT_EQ(0x01, set_bit(0x01, 8, true));
}

class key_thread : public ::testing::Test {
protected:
    test_util::temp_dir dir{"mg_key"};
    fake_runner runner;
    std::string mem;
    int fd = -1;
    void SetUp() override
    {
        mem = dir.path + "/mem";
        fd = open(mem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(0, ftruncate(fd, 4ll << 30));   // sparse: registers at their real offsets
        set_key(false);
        memmap_set_device(mem.c_str());
        play_paused = 0;
    }
    void TearDown() override
    {
        stop_key_manager();
        status_leds_reset();
        memmap_set_device("/dev/mem");
        close(fd);
        play_paused = 0;
    }
    void set_key(bool pressed)
    {
        uint8_t v = pressed ? 0xDF : 0xFF;
        ASSERT_EQ(1, pwrite(fd, &v, 1, key_data_reg));
    }
    uint8_t leds()
    {
        uint8_t v = 0;
        EXPECT_EQ(1, pread(fd, &v, 1, status_leds_reg));
        return v;
    }
    static void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(key_thread, a_bouncing_press_toggles_pause_once)
{
    test_util::stdout_capture out;
    auto downs = [&] {
        std::string text = out.text();
        int n = 0;
        for (size_t p = 0; (p = text.find("DOWN\r", p)) != std::string::npos; p++)
            n++;
        return n;
    };
    // Presses and holds until the thread took the press; a press right after a release it has not
    // yet seen as steady does not count, so then the key goes up for a while and down again.
    auto press_until_counted = [&] {
        int before = downs();
        for (int tries = 0; tries < 50; tries++) {
            set_key(true);
            bool counted = test_util::wait_until([&] { return downs() > before; }, 2000);
            set_key(false);
            if (counted)
                return true;
            wait_ms(100);
        }
        return false;
    };
    start_key_manager();
    ASSERT_TRUE(test_util::wait_until([&] { return runner.of("himm").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"himm 0xF8A21054 0x00000130", "himm 0xF8B22420 0x00"}), runner.of("himm"));
    EXPECT_EQ(0, play_paused.load());

    // Five bounces of 3 ms each way (the thread reads every millisecond), then held: one press.
    // A bounce the machine stretched past the debounce time says nothing: that round is not
    // judged, and another one is tried.
    using clock = std::chrono::steady_clock;
    auto hold_for = [](clock::duration d) {
        for (auto end = clock::now() + d; clock::now() < end;) {
        }
    };
    bool judged = false;
    for (int round = 0; round < 10 && !judged; round++) {
        wait_ms(100);
        int before = downs();
        clock::duration longest_up{};
        for (int i = 0; i < 5; i++) {
            set_key(true);
            hold_for(std::chrono::milliseconds(3));
            auto up = clock::now();
            set_key(false);
            hold_for(std::chrono::milliseconds(3));
            longest_up = std::max(longest_up, clock::now() - up);
        }
        ASSERT_TRUE(press_until_counted());
        if (longest_up < std::chrono::milliseconds(key_debounce_ms - 5)) {
            judged = true;
            EXPECT_EQ(before + 1, downs()) << "round " << round;
        }
    }
    EXPECT_TRUE(judged);
    EXPECT_EQ(downs() % 2, play_paused.load());

    update_status_leds();
    EXPECT_EQ(play_paused.load() ? 0 : 0x10, leds() & 0x10);   // paused: bit 4 off
    EXPECT_EQ(0x08, leds() & 0x09);

    wait_ms(100);
    int before = downs();
    int paused = play_paused.load();
    ASSERT_TRUE(press_until_counted());    // the next press toggles it back
    stop_key_manager();
    EXPECT_EQ(before + 1, downs());
    EXPECT_EQ(1 - paused, play_paused.load());

    update_status_leds();
    EXPECT_EQ(play_paused.load() ? 0 : 0x10, leds() & 0x10);
    // no window open counts as playing: bit 2 blinks
    uint8_t a = leds();
    update_status_leds();
    EXPECT_EQ(0x04, (a ^ leds()) & 0x04);
}
