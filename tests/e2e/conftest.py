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
