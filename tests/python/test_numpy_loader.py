"""Locating NumPy's C array interface at import time.

Each case imports velmo_engine in a fresh interpreter, because the module is
initialised once per process; a stand-in numpy package placed in front of
the real one steers which path the loader takes.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent("""
    import sys
    try:
        import velmo_engine
    except ImportError as e:
        cause = e.__cause__
        print("ImportError:", e)
        print("cause:", type(cause).__name__ if cause is not None else None)
        sys.exit(0)
    print("imported")
""")


def import_with_fake_numpy(tmp_path, files, prelude=""):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    env = dict(os.environ)
    env["PYTHONPATH"] = str(tmp_path) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", prelude + PROBE], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_numpy_2_layout_is_read_from_numpy_core_underscore(tmp_path):
    out = import_with_fake_numpy(tmp_path, {
        "numpy/__init__.py": "__version__ = '2.3.0'\n",
        "numpy/_core/__init__.py": "",
        "numpy/_core/multiarray.py": "",
        # Would be accepted if the loader looked here.
        "numpy/core/__init__.py": "",
        "numpy/core/multiarray.py": "_ARRAY_API = 1\n",
    })
    assert out[0].startswith("ImportError: velmo_engine: cannot use NumPy's C array interface")
    assert "numpy._core.multiarray" in out[0]
    assert out[1] == "cause: AttributeError"


def test_numpy_1_layout_is_read_from_numpy_core(tmp_path):
    out = import_with_fake_numpy(tmp_path, {
        "numpy/__init__.py": "__version__ = '1.26.4'\n",
        "numpy/core/__init__.py": "",
        "numpy/core/multiarray.py": "_ARRAY_API = 5\n",
    })
    assert out[0] == "ImportError: velmo_engine: numpy.core.multiarray._ARRAY_API is not a capsule"


def test_unreadable_numpy_version(tmp_path):
    out = import_with_fake_numpy(tmp_path, {"numpy/__init__.py": "__version__ = 'dev'\n"})
    assert out[0] == "ImportError: velmo_engine: cannot read the NumPy version from 'dev'"


def test_missing_numpy(tmp_path):
    out = import_with_fake_numpy(tmp_path, {}, prelude="import sys\nsys.modules['numpy'] = None\n")
    assert out[0].startswith("ImportError: ")
    assert "numpy" in out[0]


@pytest.mark.parametrize("version", ["1.26.4", "2.0.0"])
def test_real_numpy_loads(version):
    import numpy
    if numpy.__version__.split(".")[0] != version.split(".")[0]:
        pytest.skip(f"this environment has NumPy {numpy.__version__}")
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.strip() == "imported"
