"""A signal made pending while the main thread runs no bytecode: a helper thread sends itself
SIGUSR1 once the main thread releases `gate` (from inside a C iterator), and releases `done`
once it has; the main thread's next check of signals runs the handler, which raises
Interrupted."""

from __future__ import annotations

import signal
import threading
from types import FrameType


class Interrupted(Exception):
    pass


def interrupt(signum: int, frame: FrameType | None) -> None:
    raise Interrupted


def install_handler() -> None:
    signal.signal(signal.SIGUSR1, interrupt)


class SignalSender:
    """One signal: `gate.release` lets the helper send it, `done.acquire` waits until it has."""

    def __init__(self) -> None:
        self.gate, self.done = threading.Lock(), threading.Lock()
        self.gate.acquire()
        self.done.acquire()
        self.helper = threading.Thread(target=self._send, daemon=True)
        self.helper.start()

    def _send(self) -> None:
        self.gate.acquire()
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        self.done.release()

    def join(self) -> None:
        self.helper.join()
