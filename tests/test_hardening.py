"""Faults found by attacking the compiled modules as a hostile caller would:
each case ends as the same code written in Python ends. Cases that crash or
need a clean process run in a fresh interpreter."""

import os
import signal

import pytest

from helpers import run_python


TESTS = os.path.dirname(os.path.abspath(__file__))


def assert_clean_exit(proc):
    assert proc.returncode == 0, (
        f"exit status {proc.returncode}"
        + (f" ({signal.Signals(-proc.returncode).name})" if proc.returncode < 0 else "")
        + f"\n{proc.stderr}"
    )


# A daemon thread is inside client.usage(), in the session's request, when
# the main thread leaves; an object finalised at exit sleeps, so the daemon
# thread wakes during finalisation and the interpreter ends it where it stands
# (pthread_exit). The session class lives in a namespace of its own: were its
# globals those of __main__, the sleeping thread's frame would keep the
# finaliser's object alive past the exit.
DAEMON_INSIDE_A_CALL_AT_EXIT = """
    import os, sys, threading, time
    sys.path.insert(0, %r)
    from helpers import response
    from veltrane import VeltraneClient

    namespace = {"time": time, "response": response}
    exec('''
    class SlowSession:
        def request(self, method, url, **kwargs):
            time.sleep(0.5)
            return response(200, {"ok": True})
    ''', namespace)
    client = VeltraneClient(session=namespace["SlowSession"]())
    threading.Thread(target=getattr(client, %r), daemon=True).start()

    class SlowExit:
        def __del__(self, sleep=time.sleep, write=os.write):
            sleep(1)
            write(1, b"finalised")

    keeper = SlowExit()
    time.sleep(0.1)
"""


@pytest.mark.parametrize("method", ["usage", "health"])
def test_daemon_thread_inside_a_call_at_exit(method):
    proc = run_python(DAEMON_INSIDE_A_CALL_AT_EXIT % (TESTS, method))
    assert_clean_exit(proc)
    assert proc.stdout == "finalised"
