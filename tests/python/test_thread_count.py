"""The pool has a worker per processor this process may run on."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

# Counts the threads the first batch adds to a fresh process: the pool's workers.
CHILD = textwrap.dedent("""
    import os
    import numpy as np
    import velmo_engine

    doc = ('{"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],'
           ' "rhs": [["neg", ["ref", 0]]]}')
    m = velmo_engine.Model(doc)
    before = len(os.listdir("/proc/self/task"))
    m.simulate_batch(np.ones((64, 1)), np.linspace(0.0, 1.0, 11), method="rk4")
    print(len(os.listdir("/proc/self/task")) - before)
""")


def pool_size(prefix=()):
    done = subprocess.run([*prefix, sys.executable, "-c", CHILD], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def quota_may_be_set():
    """True where this process's cgroup could hold a CPU quota (then the pool
    may be smaller than the affinity mask)."""
    for line in open("/proc/self/cgroup").read().splitlines():
        _, controllers, path = line.split(":", 2)
        for folder, names in (("/sys/fs/cgroup", ("cpu.max",)),
                              ("/sys/fs/cgroup/unified", ("cpu.max",)),
                              ("/sys/fs/cgroup/cpu", ("cpu.cfs_quota_us",)),
                              ("/sys/fs/cgroup/cpu,cpuacct", ("cpu.cfs_quota_us",))):
            for name in names:
                try:
                    text = open(os.path.join(folder + path, name)).read().split()
                except OSError:
                    continue
                if text and text[0] not in ("max", "-1"):
                    return True
    return False


def test_one_worker_per_processor_of_the_affinity_mask():
    size = pool_size()
    assert 1 <= size <= len(os.sched_getaffinity(0))
    if not quota_may_be_set():
        assert size == len(os.sched_getaffinity(0))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_taskset_to_one_processor_gives_one_worker():
    first = min(os.sched_getaffinity(0))
    assert pool_size(("taskset", "-c", str(first))) == 1


@pytest.mark.skipif(shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2
                    or quota_may_be_set(), reason="needs taskset, two processors, no quota")
def test_taskset_to_two_processors_gives_two_workers():
    two = sorted(os.sched_getaffinity(0))[:2]
    assert pool_size(("taskset", "-c", ",".join(map(str, two)))) == 2
