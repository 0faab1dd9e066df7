# The device restarting itself: a program that stops feeding the watchdog is reset by it after
# about 60 s, and a delayed reboot made through the program's own runners reaches the reboot tool;
# both times the device comes back with /box kept.
import re
import time

from devbox import wait_for

UNIT = "/run/devbox/build/tests/unit_core"


def program_pid(box):
    r = box.exec("pidof", "media_gateway")
    return r.stdout.strip() if r.returncode == 0 else ""


def supervisor_events(box, event):
    return [c for c in box.calls("supervisor") if c.get("event") == event]


def test_stopped_program_is_reset_by_the_watchdog_after_60_s(devbox_factory):
    box = devbox_factory("wdg")
    box.write_file("/box/keep", "kept")
    assert box.read_file("/run/devbox/watchdog").decode().strip() == "60000"
    pid = program_pid(box)
    assert pid
    box.exec("kill", "-STOP", pid, check=True)
    stopped = time.monotonic()

    wait_for(lambda: supervisor_events(box, "watchdog reset"), timeout=90, step=1,
             what="the watchdog reset")
    waited = time.monotonic() - stopped
    assert 55 <= waited <= 90, waited    # its 60 s, then the supervisor's own look (slower when busy)

    wait_for(lambda: box.boots() == 2 and program_pid(box) not in ("", pid), timeout=20,
             what="the second boot")
    box.wait_log("Build: ")
    assert box.read_file("/box/keep") == b"kept"


def test_reboot_delayed_reaches_the_reboot_tool_and_the_device_comes_back(devbox_factory):
    box = devbox_factory("reboot")
    box.write_file("/box/keep", "kept")
    r = box.exec("env", "MG_DEVBOX_REBOOT=1", UNIT, "--gtest_filter=devbox_reboot.*", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 test" in r.stdout and "SKIPPED" not in r.stdout, r.stdout
    # The reboot waits out its 5 s in the background: the call came back well before (as the
    # test binary timed it; the exec itself ends only with the background tool, which holds
    # its output).
    took = re.search(r"OK \] devbox_reboot\.\S+ \((\d+) ms\)", r.stdout)
    assert took and int(took.group(1)) < 4000, r.stdout

    reboots = wait_for(lambda: box.calls("reboot"), 20, what="the reboot tool started")
    assert [c["argv"][1:] for c in reboots] == [["-f", "-d", "5"]]
    event = wait_for(lambda: supervisor_events(box, "reboot"), timeout=20, what="the reboot")
    assert event[0]["time"] - reboots[0]["time"] >= 4.5
    wait_for(lambda: box.boots() == 2 and program_pid(box), timeout=20, what="the second boot")
    box.wait_log("Build: ")
    assert box.read_file("/box/keep") == b"kept"
