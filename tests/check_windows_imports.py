"""Check the DLLs that cross-built Windows programs import.

Usage: check_windows_imports.py OBJDUMP [--module PYD] [EXE...]

Every program may import the system's DLLs only (nothing of the compiler's
runtime: libstdc++, libgcc, winpthread are linked in statically). The module
must also import python3.dll, the stable ABI's DLL, and no other Python DLL
(python310.dll and the like tie it to one version), and export
PyInit_velmo_engine. Prints each file's imports; exits non-zero naming every
violation.
"""

import re
import subprocess
import sys

SYSTEM = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "user32.dll",
          "bcrypt.dll", "ws2_32.dll", "shell32.dll", "ole32.dll"}


def dump(objdump: str, path: str) -> str:
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                          text=True).stdout


def imports(text: str) -> list[str]:
    return re.findall(r"DLL Name: (\S+)", text)


def system(dll: str) -> bool:
    low = dll.lower()
    return low in SYSTEM or low.startswith("api-ms-win-")


def problems(objdump: str, path: str, module: bool) -> list[str]:
    text = dump(objdump, path)
    dlls = imports(text)
    print(f"{path}: {', '.join(dlls)}")
    found = [f"{path}: imports {d}" for d in dlls
             if not system(d) and not (module and d.lower() == "python3.dll")]
    if module:
        if "python3.dll" not in (d.lower() for d in dlls):
            found.append(f"{path}: does not import python3.dll")
        if not re.search(r"\]\s+PyInit_velmo_engine\b", text):
            found.append(f"{path}: does not export PyInit_velmo_engine")
    return found


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    objdump, rest = argv[0], argv[1:]
    found: list[str] = []
    while rest:
        if rest[0] == "--module":
            found += problems(objdump, rest[1], True)
            rest = rest[2:]
        else:
            found += problems(objdump, rest[0], False)
            rest = rest[1:]
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
