"""Write the abi3 win_amd64 wheel of a cross-built velmo_engine.pyd.

Usage: make_wheel.py PYD OUTDIR

The wheel holds what the Linux wheel holds (the module, its stub beside it and
the stub-only package for mypy), with the name, version, summary and
dependencies taken from pyproject.toml. The archive is reproducible: fixed
timestamps and file order.
"""

import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TAG = "cp310-abi3-win_amd64"
EPOCH = (1980, 1, 1, 0, 0, 0)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def metadata(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Requires-Dist: {dep}" for dep in project.get("dependencies", [])]
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pyd, outdir = Path(argv[0]), Path(argv[1])
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    stub = (ROOT / "module" / "velmo_engine.pyi").read_bytes()
    files = [
        ("velmo_engine.pyd", pyd.read_bytes()),
        ("velmo_engine.pyi", stub),
        ("velmo_engine-stubs/__init__.pyi", stub),
        (f"{info}/METADATA", metadata(project).encode()),
        (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: velmo make_wheel.py\n"
                           f"Root-Is-Purelib: false\nTag: {TAG}\n").encode()),
    ]
    record = "\n".join([record_line(n, d) for n, d in files] + [f"{info}/RECORD,,"]) + "\n"
    files.append((f"{info}/RECORD", record.encode()))
    outdir.mkdir(parents=True, exist_ok=True)
    wheel = outdir / f"{name}-{version}-{TAG}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for n, data in files:
            entry = zipfile.ZipInfo(n, EPOCH)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
