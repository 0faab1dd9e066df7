# conftest.py - fixtures of the end-to-end tests: devices that are always taken down again.
import pytest

from devbox import Devbox


@pytest.fixture
def devbox_factory():
    """make(name="d", up=True, **options) -> a Devbox; every one made is downed at teardown."""
    made = []

    def make(name="d", up=True, **options):
        box = Devbox(name, **options)
        made.append(box)
        if up:
            box.up()
        return box

    yield make
    for box in made:
        box.down()


# Native libraries some modules load (GStreamer, libwebrtc) may leave threads that the
# interpreter's exit then waits on for ever: once pytest has its result, leave with it.
_exit_status = [0]


def pytest_sessionfinish(session, exitstatus):
    _exit_status[0] = int(exitstatus)


def pytest_unconfigure(config):
    import os
    import sys
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(_exit_status[0])
