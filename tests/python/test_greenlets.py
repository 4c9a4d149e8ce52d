"""Calls that greenlets suspend and resume on one thread, out of order.

A greenlet (gevent, eventlet) that switches away inside a call leaves that
call suspended while other calls on the same thread begin and end; the calls
then release their access in any order. Forked children must still start
with every model free except what the forking thread's calls really hold.
Each scenario runs in a child interpreter, so that a crash fails the test.
"""

import os
import subprocess
import sys
from pathlib import Path

import greenlet  # noqa: F401  (the children import it; fail early without it)
import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

CHILD = r"""
import os, sys
from greenlet import greenlet, getcurrent
from models import make, oscillator_doc, vec

m1, m2 = make(oscillator_doc()), make(oscillator_doc())
x, u = vec(1.0, 0.0), vec(0.0)


class Switch:
    # A time argument whose conversion switches to another greenlet.
    def __init__(self, to):
        self.to = to

    def __float__(self):
        self.to.switch()
        return 0.0


def assign(m, value):
    try:
        m.params = vec(value, 2.0, 0.5)
        return m.params[0] == value
    except RuntimeError:
        return False


def deep(k):
    # Frames over the stack where the greenlet's call had its own.
    return 0 if k == 0 else deep(k - 1)


def fork(child):
    # The child's verdict, as its exit status.
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if child() else 1)
        except BaseException:
            os._exit(2)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


main = getcurrent()
g1 = greenlet(lambda: m1.rhs(x, u, Switch(main)))
g1.switch()  # g1 now waits inside m1.rhs, holding m1
statuses = []
if sys.argv[1] == "resumed":
    # This call resumes g1, whose call (taken first) ends first.
    m2.rhs(x, u, Switch(g1))
    assert g1.dead
    for depth in range(0, 400, 50):
        deep(depth)
        statuses.append(fork(lambda: assign(m1, 5.0) and assign(m2, 5.0)))
    statuses.append(0 if assign(m1, 4.0) and assign(m2, 4.0) else 1)
else:
    # g1 stays suspended in m1.rhs across the fork: the child's thread holds
    # m1 until g1 ends there too.
    def child():
        held = not assign(m1, 5.0)
        g1.switch()
        return held and g1.dead and assign(m1, 5.0) and assign(m2, 5.0)

    statuses.append(fork(child))
    statuses.append(0 if not assign(m1, 4.0) and assign(m2, 4.0) else 1)
    g1.switch()
    statuses.append(0 if g1.dead and assign(m1, 4.0) else 1)
print(statuses)
sys.exit(0 if statuses and not any(statuses) else 1)
"""


@pytest.mark.parametrize("case", ["resumed", "suspended"])
def test_children_forked_after_out_of_order_releases_find_models_free(case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", CHILD, case], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
