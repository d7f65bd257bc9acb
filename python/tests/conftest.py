"""The real wdd for the tests, in the private /tmp that CTest gives them.

The CTest entry (tests/python/) runs pytest in a private mount and network
namespace with a tmpfs on /tmp, and names the programs by environment:
ZUDUZUDOV_TEST_WDD, ZUDUZUDOV_TEST_WDDCTL, and ZUDUZUDOV_LIBRARY for the
library. Without them the daemon tests are skipped: run outside such a
namespace, a daemon would take over the machine's /tmp/.watchdog.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List

import pytest

WDD = os.environ.get("ZUDUZUDOV_TEST_WDD", "")
WDDCTL = os.environ.get("ZUDUZUDOV_TEST_WDDCTL", "")
RENDEZVOUS = Path("/tmp/.watchdog")


class Daemon:
    """One wdd process with a state directory of its own."""

    def __init__(self, state: Path) -> None:
        self.state = state
        self.log_path = state.parent / "wdd.log"
        self.process: "subprocess.Popen[bytes] | None" = None

    def start(self, *args: str) -> None:
        self.state.mkdir(mode=0o700, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [WDD, "--state-dir", str(self.state), *args],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "ready:" in self.log():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        raise RuntimeError(f"wdd did not start:\n{self.log()}")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.process = None

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text: str, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.01)
        return False

    def ctl(self, *args: str) -> "subprocess.CompletedProcess[str]":
        return subprocess.run(
            [WDDCTL, "--state-dir", str(self.state), *args],
            capture_output=True,
            text=True,
            timeout=20,
        )

    def status(self) -> Dict[str, Any]:
        done = self.ctl("status", "--json")
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def clients(self) -> List[Dict[str, Any]]:
        return list(self.status()["clients"])


@pytest.fixture
def wdd(tmp_path: Path) -> Iterator[Daemon]:
    """A running wdd, stopped at the end of the test."""
    if not (WDD and WDDCTL):
        pytest.skip("run through CTest: ZUDUZUDOV_TEST_WDD and ZUDUZUDOV_TEST_WDDCTL unset")
    if (RENDEZVOUS / "sock").exists():
        pytest.skip("a daemon already serves /tmp/.watchdog")
    daemon = Daemon(tmp_path / "state")
    daemon.start()
    try:
        yield daemon
    finally:
        daemon.stop()
        marker = RENDEZVOUS / "nodedown"
        if marker.exists():
            marker.unlink()
