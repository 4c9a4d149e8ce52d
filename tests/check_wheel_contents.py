"""Check that a built wheel holds what an installation needs.

Usage: check_wheel_contents.py WHEEL...

Each wheel must carry the abi3 tag, the extension module at the top level
(velmo_engine.abi3.so, or velmo_engine.pyd in a Windows wheel), the
stub beside it (editors, pyright) and the stub-only package velmo_engine-stubs
(mypy finds stubs of an installed single-file module only there), and both stubs
must be the same text. Exits non-zero naming the first thing missing.
"""

import sys
import zipfile
from pathlib import PurePosixPath


def problems(path: str) -> list[str]:
    found = []
    name = PurePosixPath(path).name
    if "-abi3-" not in name:
        found.append(f"{name}: not an abi3 wheel")
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        # Linux names an abi3 extension velmo_engine.abi3.so; Windows has no
        # tag in the name: velmo_engine.pyd.
        if not any((n.startswith("velmo_engine.abi3") and n.endswith(".so"))
                   or n == "velmo_engine.pyd" for n in names):
            found.append(f"{name}: no top-level abi3 velmo_engine extension in {sorted(names)}")
        for stub in ("velmo_engine.pyi", "velmo_engine-stubs/__init__.pyi"):
            if stub not in names:
                found.append(f"{name}: {stub} missing")
        if not found and wheel.read("velmo_engine.pyi") != wheel.read(
                "velmo_engine-stubs/__init__.pyi"):
            found.append(f"{name}: the two stubs differ")
    return found


def main(paths: list[str]) -> int:
    if not paths:
        print(__doc__)
        return 2
    failures = [p for path in paths for p in problems(path)]
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print("wheel contents complete: " + ", ".join(PurePosixPath(p).name for p in paths))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
