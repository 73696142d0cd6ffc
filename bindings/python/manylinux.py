"""What auditwheel checks for manylinux_2_17, for the library alone.

    manylinux.py LIBRARY     prints each breach of the policy; exit 1 if any

auditwheel is not in Debian 12, so the wheel's build reads the ELF file
itself: an x86-64 or aarch64 shared object whose versioned symbols are at
most GLIBC_2.17 (GCC_4.8.0 for libgcc's), with none of the C++ runtime's
(GLIBCXX, CXXABI), and which NEEDS only the policy's system libraries and
the NVIDIA driver's two modules, which the system supplies as it does for
every CUDA wheel. glibc 2.17 is the baseline of both machines (the first
glibc for aarch64 is 2.17); the wheel's tag is the machine's (TAGS).
"""

from __future__ import annotations

import struct
import sys

TAG = "manylinux_2_17_x86_64"
# The tag of each machine's wheel: on aarch64 both names of the one policy,
# as pip before 20.3 knows only the older one.
AARCH64_TAG = "manylinux_2_17_aarch64.manylinux2014_aarch64"
# The manylinux2014 policy's libraries, which every such system has.
POLICY_LIBRARIES = frozenset({
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2",
    "librt.so.1", "libc.so.6", "libnsl.so.1", "libutil.so.1",
    "libpthread.so.0", "libresolv.so.2", "libX11.so.6", "libXext.so.6",
    "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
})
DRIVER_LIBRARIES = frozenset({"libnvidia-ml.so.1", "libcuda.so.1"})
# Symbol version namespaces and the newest of each that the policy allows;
# None: none at all (the C++ runtime's).
NEWEST = {"GLIBC": (2, 17), "GCC": (4, 8, 0), "GLIBCXX": None,
          "CXXABI": None}

ELF_X86_64 = 62
ELF_AARCH64 = 183
TAGS = {ELF_X86_64: TAG, ELF_AARCH64: AARCH64_TAG}
SHT_DYNAMIC = 6
SHT_GNU_VERNEED = 0x6FFFFFFE
DT_NEEDED = 1


class Reading:
    """What the dynamic loader reads of an ELF shared object."""

    def __init__(self, path: str) -> None:
        """Read `path`'s NEEDED entries and symbol versions it needs."""
        with open(path, "rb") as file:
            self.data = file.read()
        data = self.data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError(f"{path} is not a 64-bit little-endian ELF "
                             "file")
        self.kind, self.machine = struct.unpack_from("<HH", data, 16)
        (section_offset,) = struct.unpack_from("<Q", data, 0x28)
        size, count = struct.unpack_from("<HH", data, 0x3A)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data,
                                            section_offset + i * size)
                         for i in range(count)]
        self.needed: list[str] = []
        # (library, version) for each version that it needs.
        self.versions: list[tuple[str, str]] = []
        for section in self.sections:
            if section[1] == SHT_DYNAMIC:
                self._read_dynamic(section)
            elif section[1] == SHT_GNU_VERNEED:
                self._read_verneed(section)

    def _string(self, table: int, offset: int) -> str:
        start = self.sections[table][4] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def _read_dynamic(self, section: tuple[int, ...]) -> None:
        offset, size, strings = section[4], section[5], section[6]
        for entry in range(offset, offset + size, 16):
            tag, value = struct.unpack_from("<qQ", self.data, entry)
            if tag == DT_NEEDED:
                self.needed.append(self._string(strings, value))

    def _read_verneed(self, section: tuple[int, ...]) -> None:
        entry, strings, entries = section[4], section[6], section[7]
        for _ in range(entries):
            _, aux_count, name, aux, following = struct.unpack_from(
                "<HHIII", self.data, entry)
            library = self._string(strings, name)
            position = entry + aux
            for _ in range(aux_count):
                _, _, _, version, next_aux = struct.unpack_from(
                    "<IHHII", self.data, position)
                self.versions.append((library,
                                      self._string(strings, version)))
                position += next_aux
            entry += following


def breaches(path: str) -> list[str]:
    """Each way in which the library at `path` breaks the policy."""
    reading = Reading(path)
    found = []
    if reading.kind != 3 or reading.machine not in TAGS:
        found.append("not an x86-64 or aarch64 shared object")
    for library in reading.needed:
        if library not in POLICY_LIBRARIES | DRIVER_LIBRARIES:
            found.append(f"NEEDED {library}, which the policy does not "
                         "allow")
    for library, version in reading.versions:
        namespace, _, number = version.partition("_")
        if namespace not in NEWEST:
            found.append(f"{library} version {version}, of no namespace "
                         "the policy knows")
            continue
        newest = NEWEST[namespace]
        parts = number.split(".")
        if newest is None:
            found.append(f"{library} version {version}: the policy "
                         f"allows no {namespace}")
        elif not all(part.isdecimal() for part in parts):
            # GLIBC_PRIVATE and its kind: no system promises them.
            found.append(f"{library} version {version}, not a numbered "
                         f"{namespace} version")
        elif tuple(int(part) for part in parts) > newest:
            found.append(f"{library} version {version}, newer than "
                         f"{namespace}_{'.'.join(map(str, newest))}")
    return found


def main() -> None:
    """Print each breach of the library named on the command line."""
    found = breaches(sys.argv[1])
    for breach in found:
        print(f"{sys.argv[1]}: {breach}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
