"""Fails unless every extension module in the wheel links libc alone.

The module uses no libstdc++ symbol, so that the wheel runs wherever CPython does; a new
dependency is a change to look into (readelf -d, nm -D --undefined-only), not to ship.

Usage: linked_libraries.py WHEEL
"""

from __future__ import annotations

import io
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

ALLOWED = {"libc.so.6"}


def needed(data: bytes) -> list[str]:
    elf = ELFFile(io.BytesIO(data))
    return [
        tag.needed
        for section in elf.iter_sections()
        if isinstance(section, DynamicSection)
        for tag in section.iter_tags()
        if tag.entry.d_tag == "DT_NEEDED"
    ]


def main(wheel: str) -> int:
    failed = False
    with zipfile.ZipFile(wheel) as archive:
        for name in (name for name in archive.namelist() if name.endswith(".so")):
            libraries = needed(archive.read(name))
            extra = sorted(set(libraries) - ALLOWED)
            failed = failed or bool(extra)
            print(f"{name} links {', '.join(libraries) or 'nothing'}" + (f": not only libc, {extra}" if extra else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
