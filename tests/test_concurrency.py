"""32 threads share one client and call every endpoint against the
stand-in for a bounded time (VELTRANE_CONCURRENCY_SECONDS, 3 by default).

Each call must come back with the answer for its own arguments, as the
stand-in computes it for those arguments alone, and nothing may raise but
the family error the service's answer calls for.

With VELTRANE_SOAK_STATS naming a file, the calls made are appended to it.
"""

import json
import os
import random
import threading
import time

import pytest
import requests

from endpoint_checks import KEY, per_endpoint
from veltrane.testing import StandInService
from veltrane._client import VeltraneClient

THREADS = 32
SECONDS = float(os.environ.get("VELTRANE_CONCURRENCY_SECONDS", "3"))


@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=(KEY,), rate_limit=10**9, record=False) as service:
        yield service


@pytest.fixture
def client(svc):
    # One session for all threads, with a pool as large as the crowd, so
    # that connections are reused rather than discarded.
    session = requests.Session()
    adapter = requests.adapters.HTTPAdapter(pool_connections=1, pool_maxsize=THREADS)
    session.mount("http://", adapter)
    yield VeltraneClient(api_key=KEY, base_url=svc.base_url, session=session)
    session.close()


# A call with random arguments of every endpoint, checked against the stand-in's
# own answer: the crowd_<name> of endpoint_checks.py.
CHECKS = list(per_endpoint("crowd_").values())


def test_threads_sharing_one_client_each_get_the_answer_for_their_own_arguments(svc, client):
    """One client may be shared by many threads: each call comes back with
    the answer for its own arguments, or the family error its answer calls
    for, never another thread's."""
    deadline = time.monotonic() + SECONDS
    failures = []
    calls = [0] * THREADS
    start = threading.Barrier(THREADS)

    def worker(index):
        rng = random.Random(index)
        start.wait()
        try:
            while time.monotonic() < deadline:
                check = CHECKS[(index + calls[index]) % len(CHECKS)] if rng.random() < 0.5 else rng.choice(CHECKS)
                check(svc, client, rng)
                calls[index] += 1
        except BaseException as e:  # reported below, with the thread that saw it
            failures.append((index, calls[index], repr(e)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert all(n > 0 for n in calls), calls
    path = os.environ.get("VELTRANE_SOAK_STATS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"calls": sum(calls)}) + "\n")
