#!/usr/bin/env python3
"""Checks of the shipped 32-bit Windows programs, read from their PE headers.

    pe_check.py tables DLL
        exactly the seven undecorated exports, imports from system DLLs only
    pe_check.py package FOLDER DEBUG_FOLDER VERSION
        an unpacked Windows package: its files, the DLL's tables, and for the DLL and both
        tools: system imports, no debug sections, a version resource with VERSION, and a
        debug link whose file in DEBUG_FOLDER has the linked CRC

Exit status 0 when every check passes; each failure is printed.
"""
import os
import struct
import sys
import zlib

EXPORTS = sorted(["Update_Init", "Update_UnInit", "Update_Start", "Update_Recover",
                  "Update_Cancel", "Update_SpeedLimit", "Update_GetCurSpeed"])
# The product may depend on these and nothing else; the C++ runtime is linked statically.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ws2_32.dll",
               "msvcrt.dll", "secur32.dll", "crypt32.dll", "bcrypt.dll"}
PROGRAMS = ["bin/UpdateDLL.dll", "bin/update_launcher.exe", "bin/update_publisher.exe"]
PACKAGE_FILES = PROGRAMS + ["include/update_api.h", "lib/libUpdateDLL.dll.a", "lib/UpdateDLL.def",
                            "lib/cmake/UpdateDLL/UpdateDLLConfig.cmake", "LICENSE.txt",
                            "integration.md", "README.md", "publishing.md", "example.rules",
                            "examples/minimal_launcher/launcher.c",
                            "examples/minimal_launcher/CMakeLists.txt"]
RT_VERSION = 16


class PeError(Exception):
    pass


class Pe:
    """The parts of a PE32 image these checks read; every offset is checked against the file."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:2] != b"MZ":
            raise PeError("not an MZ file")
        pe = self.u32(0x3C)
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        machine, count, _, symbols, nsymbols, opt_size, _ = struct.unpack_from("<HHIIIHH", self.data,
                                                                              pe + 4)
        if machine != 0x14C:
            raise PeError("not a 32-bit x86 image (machine %#x)" % machine)
        opt = pe + 24
        if self.u16(opt) != 0x10B:
            raise PeError("not a PE32 optional header")
        ndirs = self.u32(opt + 92)
        self.dirs = [struct.unpack_from("<II", self.data, opt + 96 + 8 * i) for i in range(ndirs)]
        strings = symbols + nsymbols * 18 if symbols else None
        self.sections = []
        for i in range(count):
            raw_name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", self.data,
                                                                     opt + opt_size + 40 * i)
            name = raw_name.rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and strings is not None:
                name = self.cstr(strings + int(name[1:]))  # a long name in the string table
            self.sections.append((name, va, max(vsize, rawsize), rawptr, rawsize, vsize))

    def u16(self, off):
        return self.check(off, 2) and struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return self.check(off, 4) and struct.unpack_from("<I", self.data, off)[0]

    def check(self, off, size):
        if off < 0 or off + size > len(self.data):
            raise PeError("offset %d+%d outside the file" % (off, size))
        return True

    def cstr(self, off):
        end = self.data.find(b"\0", off)
        if off >= len(self.data) or end < 0:
            raise PeError("unterminated name at %d" % off)
        return self.data[off:end].decode("latin-1")

    def offset(self, rva):
        for _, va, size, rawptr, rawsize, _ in self.sections:
            if va <= rva < va + size and rva - va < rawsize:
                return rawptr + rva - va
        raise PeError("RVA %#x in no section" % rva)

    def exports(self):
        rva, size = self.dirs[0]
        if not size:
            return []
        d = self.offset(rva)
        count, names = self.u32(d + 24), self.u32(d + 32)
        return sorted(self.cstr(self.offset(self.u32(self.offset(names) + 4 * i)))
                      for i in range(count))

    def imports(self):
        rva, size = self.dirs[1]
        out = []
        d = self.offset(rva) if size else None
        while d is not None:
            self.check(d, 20)
            name = struct.unpack_from("<5I", self.data, d)[3]
            if not name:
                break
            out.append(self.cstr(self.offset(name)))
            d += 20
        return out

    def section(self, name):
        for n, _, _, rawptr, rawsize, vsize in self.sections:
            if n == name:
                size = min(rawsize, vsize)  # the file pads sections to its alignment
                self.check(rawptr, size)
                return self.data[rawptr:rawptr + size]
        return None

    def version(self):
        """(fixed version tuple, {string name: value}) of the first RT_VERSION resource."""
        rva, size = self.dirs[2] if len(self.dirs) > 2 else (0, 0)
        if not size:
            raise PeError("no resources")
        base = self.offset(rva)

        def entries(d):
            named, ids = self.u16(d + 12), self.u16(d + 14)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, d + 16 + 8 * i)

        node = None
        for ident, target in entries(base):
            if ident == RT_VERSION and target & 0x80000000:
                node = target
        if node is None:
            raise PeError("no version resource")
        while node & 0x80000000:  # the name and the language levels: take the first entry
            node = next(entries(base + (node & 0x7FFFFFFF)))[1]
        data_rva, data_size = struct.unpack_from("<II", self.data, base + node)
        start = self.offset(data_rva)
        self.check(start, data_size)
        return parse_version_info(self.data[start:start + data_size])


def archive_members(path):
    """The member names of a GNU ar archive (an import library), long names resolved."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise PeError("%s: not an ar archive" % path)
    off, names, long_names = 8, [], b""
    while off + 60 <= len(data):
        header = data[off:off + 60]
        name = header[:16].decode("latin-1").rstrip()
        size = int(header[48:58].decode("latin-1").strip())
        body = data[off + 60:off + 60 + size]
        if name == "//":
            long_names = body
        elif name[1:].isdigit() and name.startswith("/"):
            start = int(name[1:])
            names.append(long_names[start:long_names.index(b"/\n", start)].decode("latin-1"))
        elif name not in ("/", "/SYM64/"):
            names.append(name.rstrip("/"))
        off += 60 + size + (size & 1)
    return names


def parse_version_info(blob):
    """VS_VERSIONINFO: blocks of (length, value length, type, UTF-16 key, value, children)."""
    strings = {}

    def block(off, depth):
        length, value_len, kind = struct.unpack_from("<HHH", blob, off)
        end = off + length
        if length < 6 or end > len(blob) or depth > 4:
            raise PeError("damaged version block at %d" % off)
        key_end = off + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
            if key_end >= end:
                raise PeError("unterminated version key")
        key = blob[off + 6:key_end].decode("utf-16-le")
        value_off = (key_end + 2 + 3) & ~3
        value_size = value_len * 2 if kind == 1 else value_len
        value = blob[value_off:value_off + value_size]
        if kind == 1 and depth == 3:
            strings[key] = value.decode("utf-16-le").rstrip("\0")
        child = (value_off + value_size + 3) & ~3
        while child < end:
            child = (block(child, depth + 1)[0] + 3) & ~3
        return end, key, value

    _, key, fixed = block(0, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise PeError("no VS_FIXEDFILEINFO")
    ms, ls = struct.unpack_from("<II", fixed, 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        if not ok:
            print("FAIL: " + what)
            self.failures += 1
        return ok

    def tables(self, pe):
        exports = pe.exports()
        self.expect(exports == EXPORTS, "%s exports %s, want %s" % (pe.path, exports, EXPORTS))
        self.system_imports(pe)

    def system_imports(self, pe):
        for name in pe.imports():
            self.expect(name.lower() in SYSTEM_DLLS, "%s imports a non-system DLL: %s" % (pe.path, name))

    def shipped_program(self, pe, version, debug_folder):
        self.system_imports(pe)
        debug = [s[0] for s in pe.sections if s[0].startswith(".debug") or s[0].startswith("/")]
        self.expect(not debug, "%s keeps debug sections %s" % (pe.path, debug))
        fixed, strings = pe.version()
        want = tuple(int(p) for p in version.split(".")) + (0,) * (4 - len(version.split(".")))
        self.expect(fixed == want, "%s fixed version %s, want %s" % (pe.path, fixed, want))
        for key in ("FileVersion", "ProductVersion"):
            self.expect(strings.get(key) == version,
                        "%s %s is %r, want %s" % (pe.path, key, strings.get(key), version))
        self.expect(strings.get("OriginalFilename") == os.path.basename(pe.path),
                    "%s OriginalFilename is %r" % (pe.path, strings.get("OriginalFilename")))
        for key in ("FileDescription", "CompanyName", "ProductName"):
            self.expect(bool(strings.get(key)), "%s has no %s" % (pe.path, key))
        link = pe.section(".gnu_debuglink")
        if self.expect(link is not None, "%s has no debug link" % pe.path):
            name = link[:link.index(b"\0")].decode("latin-1")
            crc = struct.unpack_from("<I", link, len(link) - 4)[0]
            debug_file = os.path.join(debug_folder, os.path.dirname(os.path.relpath(pe.path, self.root)),
                                      name)
            if self.expect(os.path.isfile(debug_file), "%s: debug file %s missing" % (pe.path, name)):
                with open(debug_file, "rb") as f:
                    got = zlib.crc32(f.read())
                self.expect(got == crc, "%s: %s has CRC %08x, the link wants %08x" % (pe.path, name, got, crc))

    def package(self, root, debug_folder, version):
        self.root = root
        for rel in PACKAGE_FILES:
            self.expect(os.path.isfile(os.path.join(root, rel)), "package lacks " + rel)
        if self.failures:
            return
        dll = Pe(os.path.join(root, "bin/UpdateDLL.dll"))
        self.tables(dll)
        for rel in PROGRAMS:
            self.shipped_program(Pe(os.path.join(root, rel)), version, debug_folder)
        # The import .def for MSVC's lib /def: the exports decorated with their stack size.
        with open(os.path.join(root, "lib/UpdateDLL.def")) as f:
            words = f.read().split()
        names = sorted(w.split("@")[0] for w in words[words.index("EXPORTS") + 1:])
        self.expect(names == EXPORTS, "UpdateDLL.def names %s" % names)
        self.expect(all("@" in w for w in words[words.index("EXPORTS") + 1:]),
                    "UpdateDLL.def lacks the @N decorations")
        # Member names are what a linker's map and errors show: the builder's folders stay out.
        members = archive_members(os.path.join(root, "lib/libUpdateDLL.dll.a"))
        self.expect(members and all(m.startswith("UpdateDLL_") for m in members),
                    "the import library's members carry other names: %s" % members[:3])


def main(argv):
    checks = Checks()
    try:
        if len(argv) == 3 and argv[1] == "tables":
            checks.tables(Pe(argv[2]))
        elif len(argv) == 5 and argv[1] == "package":
            checks.package(argv[2], argv[3], argv[4])
        else:
            print(__doc__)
            return 2
    except (PeError, OSError, struct.error, StopIteration, ValueError) as e:
        print("FAIL: %s" % e)
        return 1
    if checks.failures == 0:
        print("OK: " + " ".join(argv[1:]))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
