"""Fails unless every extension module in the wheel links libc alone: glibc's for a manylinux
wheel, musl's (by Alpine's name, libc.musl-x86_64.so.1) for a musllinux one.

The module uses no libstdc++ symbol, so that the wheel runs wherever CPython does; a new
dependency is a change to look into (readelf -d, nm -D --undefined-only), not to ship.

Usage: linked_libraries.py [--musl] WHEEL
  --musl  the wheel is built for musl, whatever its name says (a raw build is linux_x86_64)
"""

from __future__ import annotations

import io
import re
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

GLIBC = "libc.so.6"
MACHINE = re.compile(r"_(?P<machine>x86_64|aarch64)\.whl$")


def allowed_libc(wheel: str, musl: bool) -> str:
    """The one C library that the wheel may link."""
    if not (musl or "-musllinux_" in wheel):
        return GLIBC
    machine = MACHINE.search(wheel)
    if machine is None:
        raise SystemExit(f"{wheel}: no machine in its name")
    return f"libc.musl-{machine['machine']}.so.1"


def needed(data: bytes) -> list[str]:
    elf = ELFFile(io.BytesIO(data))
    return [
        tag.needed
        for section in elf.iter_sections()
        if isinstance(section, DynamicSection)
        for tag in section.iter_tags()
        if tag.entry.d_tag == "DT_NEEDED"
    ]


def main(*args: str) -> int:
    musl = args[:1] == ("--musl",)
    (wheel,) = args[1:] if musl else args
    allowed = allowed_libc(wheel, musl)
    failed = False
    with zipfile.ZipFile(wheel) as archive:
        for name in (name for name in archive.namelist() if name.endswith(".so")):
            libraries = needed(archive.read(name))
            extra = sorted(set(libraries) - {allowed})
            failed = failed or bool(extra)
            print(
                f"{name} links {', '.join(libraries) or 'nothing'}"
                + (f": not only {allowed}, {extra}" if extra else "")
            )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
