#!/usr/bin/env python3
"""Checks the built elvoconnect.exe itself, read from the file (its PE headers, import tables and
resources), not from the build's settings:

  - the PE subsystem is the Windows GUI one (a double-click opens no console window);
  - the application manifest in the resources has every entry the program needs;
  - the version information and the icon group;
  - the normal import table names only Known DLLs (those Windows never looks for in the program's
    own folder); every other DLL is delay-loaded, and listed.

Usage: check-windows-exe.py path/to/elvoconnect.exe
Prints one "ok: ..." or "FAILED: ..." line per check; exits 1 when any failed.
"""

import struct
import sys
import xml.etree.ElementTree as ET

# The Known DLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs), less the WOW64 and emulation ones, which a 64-bit program never imports. ntdll.dll is
# not listed there but is mapped into every process by the kernel before any DLL is searched for.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
    "ntdll.dll",
}

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
WS2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}

VERSION_STRINGS = {
    "ProductName": "ElvoDental Connect",
    "FileDescription": "ElvoDental Connect",
    "ProductVersion": "2.0.0",
    "Comments": "Securely connect your OpenDental system to ElvoDental",
}


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        self.machine, nsections = struct.unpack_from("<HH", data, coff)
        opt_size = struct.unpack_from("<H", data, coff + 16)[0]
        opt = coff + 20
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic != 0x20B:
            raise ValueError("not a PE32+ (64-bit) image")
        self.image_base = struct.unpack_from("<Q", data, opt + 24)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            base = opt + opt_size + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, base + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA 0x%x is in no section" % rva)

    def cstr(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imports(self):
        rva, size = self.directory(1)
        names = []
        if rva == 0:
            return names
        off = self.offset(rva)
        while True:
            oft, _, _, name, ft = struct.unpack_from("<IIIII", self.data, off)
            if (oft, name, ft) == (0, 0, 0):
                return names
            names.append(self.cstr(name))
            off += 20

    def dll_name_at(self, rva):
        try:
            name = self.cstr(rva)
        except (ValueError, UnicodeDecodeError):
            return None
        ok = 4 < len(name) <= 64 and name.lower().endswith(".dll") and name.isprintable()
        return name if ok else None

    def delay_imports(self):
        """The DLLs of the delay-load descriptors. GNU ld leaves the delay import directory entry
        empty for dlltool's delay-load libraries (their descriptors sit in .data), so where it is
        empty the sections are searched for descriptors: attribute 1 (RVA-based), a DLL name, and
        module handle, address and name table RVAs inside the image."""
        rva, size = self.directory(13)
        names = []
        if rva != 0:
            off = self.offset(rva)
            while True:
                attrs, name = struct.unpack_from("<II", self.data, off)
                if name == 0:
                    return names
                # Attribute bit 0 set: the fields are RVAs; else (old style) virtual addresses.
                names.append(self.cstr(name if attrs & 1 else name - self.image_base))
                off += 32
        end = max(va + size for va, size, _ in self.sections)
        for va, size, raw in self.sections:
            if raw == 0:  # uninitialised data
                continue
            for off in range(raw, raw + size - 32, 4):
                attrs, name, hmod, iat, int_ = struct.unpack_from("<IIIII", self.data, off)
                if attrs != 1 or not all(0 < r < end for r in (name, hmod, iat, int_)):
                    continue
                dll = self.dll_name_at(name)
                if dll and dll not in names:
                    names.append(dll)
        return names

    def resources(self, type_id):
        """Every resource of one type: [(name id, language, bytes)]."""
        rva, _ = self.directory(2)
        if rva == 0:
            return []
        root = self.offset(rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, dir_off + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, dir_off + 16 + 8 * i)
                yield ident, target

        out = []
        for ident, target in entries(root):
            if ident != type_id or not target & 0x80000000:
                continue
            for name, t2 in entries(root + (target & 0x7FFFFFFF)):
                for lang, t3 in entries(root + (t2 & 0x7FFFFFFF)):
                    data_rva, data_size = struct.unpack_from("<II", self.data, root + t3)
                    off = self.offset(data_rva)
                    out.append((name, lang, self.data[off:off + data_size]))
        return out


results = []


def check(ok, text, detail=""):
    results.append(ok)
    print(("    ok: " if ok else "    FAILED: ") + text + ("" if ok or not detail else " (" + detail + ")"))


def check_manifest(pe):
    manifests = pe.resources(24)
    check(len(manifests) == 1, "one application manifest in the resources", "found %d" % len(manifests))
    if not manifests:
        return
    name, _, text = manifests[0]
    check(name == 1, "the manifest is resource 1 (the one Windows reads for a program)", "id %d" % name)
    root = ET.fromstring(text)

    def find(path):
        return root.findall(path, {"v1": ASM_V1, "v3": ASM_V3, "c": COMPAT, "w5": WS2005,
                                   "w16": WS2016, "w19": WS2019})

    level = find(".//v3:requestedExecutionLevel")
    check(len(level) == 1 and level[0].get("level") == "asInvoker" and level[0].get("uiAccess") == "false",
          'manifest: requestedExecutionLevel "asInvoker", uiAccess "false"',
          str([e.attrib for e in level]))
    dpi = find(".//w5:dpiAware")
    check([e.text for e in dpi] == ["true"], 'manifest: dpiAware "true"', str([e.text for e in dpi]))
    awareness = find(".//w16:dpiAwareness")
    check([e.text for e in awareness] == ["permonitorv2,system"], 'manifest: dpiAwareness "permonitorv2,system"',
          str([e.text for e in awareness]))
    controls = [e for e in find(".//v1:dependency/v1:dependentAssembly/v1:assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
          and controls[0].get("publicKeyToken") == "6595b64144ccf1df" and controls[0].get("type") == "win32",
          "manifest: depends on Microsoft.Windows.Common-Controls 6.0.0.0", str([e.attrib for e in controls]))
    ids = {e.get("Id", "").lower() for e in find(".//c:application/c:supportedOS")}
    for guid, system in SUPPORTED_OS.items():
        check(guid in ids, "manifest: supportedOS " + system, "ids: " + ", ".join(sorted(ids)))
    longpath = find(".//w16:longPathAware")
    check([e.text for e in longpath] == ["true"], 'manifest: longPathAware "true"', str([e.text for e in longpath]))
    acp = find(".//w19:activeCodePage")
    check(not acp, "manifest: no activeCodePage (tool output stays in the OEM code page the program decodes)",
          str([e.text for e in acp]))


def check_version(pe):
    blocks = pe.resources(16)
    check(len(blocks) == 1, "one version information resource", "found %d" % len(blocks))
    if not blocks:
        return
    # VS_VERSIONINFO holds its strings as UTF-16 key and value pairs, NUL-ended and padded.
    words = [w for w in blocks[0][2].decode("utf-16-le", errors="replace").split("\0") if w]
    for key, want in VERSION_STRINGS.items():
        got = None
        for i, w in enumerate(words):
            if w.endswith(key) and i + 1 < len(words):
                got = words[i + 1].lstrip("\x01")
                break
        check(got == want, 'version information: %s "%s"' % (key, want), "found %r" % got)


def check_icon(pe):
    groups = pe.resources(14)
    counts = [struct.unpack_from("<HHH", data, 0)[2] for _, _, data in groups]
    check(counts == [6], "an application icon group of six images", "groups: %s" % counts)


def check_imports(pe):
    normal = [n.lower() for n in pe.imports()]
    delayed = [n.lower() for n in pe.delay_imports()]
    unknown = [n for n in normal if n not in KNOWN_DLLS and not n.startswith(("api-ms-win-", "ext-ms-win-"))]
    check(not unknown, "the normal import table names only Known DLLs: " + ", ".join(normal),
          "not Known DLLs: " + ", ".join(unknown))
    check(all(n not in normal for n in delayed), "delay-loaded: " + (", ".join(delayed) or "none"),
          "also in the normal import table")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with open(sys.argv[1], "rb") as f:
        pe = PE(f.read())
    check(pe.machine == 0x8664, "x86-64 image", "machine 0x%x" % pe.machine)
    check(pe.subsystem == 2, "PE subsystem: Windows GUI (2)", "subsystem %d" % pe.subsystem)
    check_manifest(pe)
    check_version(pe)
    check_icon(pe)
    check_imports(pe)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
