"""The loopback update feed and the signed releases it serves, for the update tests.

The feed is a loopback HTTPS server on the loopback build's primary update port, with
the same test CA as the capture server (bind-mounted over the system bundle).
Archives, release records and archive signatures are signed with the test keys the
loopback build trusts."""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import harness

KEYS = os.path.join(harness.SOURCE_DIR, "tests", "keys")
RELEASE_ARCHIVE = os.path.join(harness.SOURCE_DIR, "scripts", "release-archive")
FEED_PORT = 18444  # the loopback build's primary update URL: https://127.0.0.1:18444/u/latest.json
MANIFEST_PATH = "/u/latest.json"
ARCHIVE_PATH = "/u/Vantrel.app.tar.gz"


def bundle_source():
    bundle = os.environ.get("VANTREL_E2E_BUNDLE")
    if not bundle or not os.path.isdir(bundle):
        raise unittest.SkipTest("VANTREL_E2E_BUNDLE is not set")
    return bundle


def sign(path, key):
    """The base64 of the minisign signature file of `path`, made with a test key."""
    sig = path + ".minisig"
    if os.path.exists(sig):
        os.remove(sig)
    subprocess.run(["/usr/bin/minisign", "-S", "-s", os.path.join(KEYS, key), "-m", path,
                    "-x", sig, "-t", "e2e"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


# Sections of version needs and definitions (the ELF sh_type SHT_GNU_verneed and
# SHT_GNU_verdef).
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERDEF = 0x6FFFFFFD


def elf_hash(name):
    """The System V ELF hash of `name` (bytes), as a version-needs entry holds it."""
    h = 0
    for byte in name:
        h = ((h << 4) + byte) & 0xFFFFFFFF
        high = h & 0xF0000000
        if high:
            h ^= high >> 24
        h &= ~high & 0xFFFFFFFF
    return h


def read_elf_sections(path):
    """The 64-bit little-endian ELF file at `path`: its bytes (a bytearray), its
    sections as (name offset, type, file offset, size, link), the index of each by its
    name, and `c_string(table_offset, at)`, the NUL-terminated string at `at` of the
    string table at `table_offset`. Raises ValueError when `path` is not such a file
    with its sections."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4:6] != b"\x02\x01":
        raise ValueError(f"{path}: not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    if shoff == 0 or shentsize != 64 or shstrndx >= shnum:
        raise ValueError(f"{path}: no usable section headers")
    # (name offset, type, file offset, size, link) of each section.
    sections = [struct.unpack_from("<IIxxxxxxxxxxxxxxxxQQI", data, shoff + i * shentsize)
                for i in range(shnum)]
    names = sections[shstrndx]

    def c_string(table_offset, at):
        start = table_offset + at
        return bytes(data[start:data.index(0, start)])

    by_name = {c_string(names[2], s[0]): i for i, s in enumerate(sections)}
    return data, sections, by_name, c_string


def replace_file(path, data):
    """Gives `data` the name `path`, with the mode of the file there."""
    # A new file takes the name: a link there leaves what it points at alone.
    rewritten = path + ".rewritten"
    with open(rewritten, "wb") as f:
        f.write(data)
    shutil.copymode(path, rewritten)
    os.replace(rewritten, path)


def require_symbol_version(path, referenced="GLIBC_2.34", wanted="GLIBC_2.99",
                           library="libc.so.6"):
    """Rewrites the ELF program at `path` to need the symbol version `wanted` of
    `library` where it needed `referenced`, as a program built against a newer C
    library does: the name the version-needs entry points at in .dynstr is replaced
    (the two are the same length, so nothing moves) and the entry's hash becomes the new
    name's. Raises ValueError when `path` is not a 64-bit little-endian ELF file with
    its sections, when it does not need `referenced` of `library` from exactly one
    entry, or when that name is shared with any other string or entry."""
    old, new = referenced.encode() + b"\0", wanted.encode() + b"\0"
    if len(old) != len(new):
        raise ValueError(f"{referenced!r} and {wanted!r} differ in length")
    data, sections, by_name, c_string = read_elf_sections(path)
    if b".dynstr" not in by_name:
        raise ValueError(f"{path}: no .dynstr section")
    dynstr_index = by_name[b".dynstr"]
    _, _, dynstr, dynstr_size, _ = sections[dynstr_index]
    table = bytes(data[dynstr:dynstr + dynstr_size])
    verneed = [s for s in sections if s[1] == SHT_GNU_VERNEED]
    if len(verneed) != 1 or verneed[0][4] != dynstr_index:
        raise ValueError(f"{path}: no version needs naming .dynstr")
    # (library, name offset in .dynstr, file offset of the entry) of every version needed.
    needed = []
    entry = verneed[0][2]
    while True:
        _, count, file_name, aux, next_entry = struct.unpack_from("<HHIII", data, entry)
        item = entry + aux
        for _ in range(count):
            _, _, _, name, next_item = struct.unpack_from("<IHHII", data, item)
            needed.append((c_string(dynstr, file_name), name, item))
            item += next_item
        if next_entry == 0:
            break
        entry += next_entry
    targets = [(at, item) for lib, at, item in needed
               if lib == library.encode() and table[at:at + len(old)] == old]
    if len(targets) != 1:
        raise ValueError(f"{path}: needs {referenced} of {library} {len(targets)} times, not once")
    at, item = targets[0]
    if (at > 0 and table[at - 1] != 0) or table.count(old) != 1 or new in table:
        raise ValueError(f"{path}: {referenced} shares its bytes in .dynstr, or {wanted} is there")
    if sum(1 for _, other, _ in needed if other == at) != 1:
        raise ValueError(f"{path}: another version need names {referenced}")
    data[dynstr + at:dynstr + at + len(new)] = new
    struct.pack_into("<I", data, item, elf_hash(new[:-1]))
    replace_file(path, data)


# Tags of .dynamic entries whose value is a name in .dynstr.
DYNAMIC_NAME_TAGS = {1, 14, 15, 29}  # DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH


def require_missing_function(path, name="g_main_loop_run", wanted="g_main_loop_vtl"):
    """Rewrites the ELF program at `path` to call the library function `wanted` where
    it called `name`, as a program built against a newer library with no symbol
    versions (GLib) does: the name the undefined symbol points at in .dynstr is replaced
    (the two are the same length, so nothing moves). Raises ValueError when `path` is
    not a 64-bit little-endian ELF file with its sections, when `name` is not exactly
    one string of .dynstr named by exactly one symbol, an undefined one, when any other
    name (a symbol's, a library's, a version's) lies in its bytes, or when `wanted` is
    there already."""
    old, new = name.encode() + b"\0", wanted.encode() + b"\0"
    if len(old) != len(new):
        raise ValueError(f"{name!r} and {wanted!r} differ in length")
    data, sections, by_name, _ = read_elf_sections(path)
    if b".dynstr" not in by_name or b".dynsym" not in by_name:
        raise ValueError(f"{path}: no .dynstr or .dynsym section")
    dynstr_index = by_name[b".dynstr"]
    _, _, dynstr, dynstr_size, _ = sections[dynstr_index]
    table = bytes(data[dynstr:dynstr + dynstr_size])
    _, _, dynsym, dynsym_size, dynsym_link = sections[by_name[b".dynsym"]]
    if dynsym_link != dynstr_index:
        raise ValueError(f"{path}: .dynsym does not name its symbols in .dynstr")
    # Every offset into .dynstr the file names, with whether it is an undefined symbol.
    refs = []
    for entry in range(dynsym, dynsym + dynsym_size - 23, 24):
        st_name, _, _, st_shndx = struct.unpack_from("<IBBH", data, entry)
        refs.append((st_name, st_shndx == 0))
    for _, kind, offset, size, link in sections:
        if kind == 6 and link == dynstr_index:  # SHT_DYNAMIC
            for entry in range(offset, offset + size - 15, 16):
                tag, value = struct.unpack_from("<qQ", data, entry)
                if tag in DYNAMIC_NAME_TAGS:
                    refs.append((value, False))
        elif kind == SHT_GNU_VERNEED and link == dynstr_index:
            entry = offset
            while True:
                _, count, file_name, aux, next_entry = struct.unpack_from("<HHIII", data, entry)
                refs.append((file_name, False))
                item = entry + aux
                for _ in range(count):
                    _, _, _, version, next_item = struct.unpack_from("<IHHII", data, item)
                    refs.append((version, False))
                    item += next_item
                if next_entry == 0:
                    break
                entry += next_entry
        elif kind == SHT_GNU_VERDEF and link == dynstr_index:
            entry = offset
            while True:
                _, _, _, count, _, aux, next_entry = struct.unpack_from("<HHHHIII", data, entry)
                item = entry + aux
                for _ in range(count):
                    version, next_item = struct.unpack_from("<II", data, item)
                    refs.append((version, False))
                    item += next_item
                if next_entry == 0:
                    break
                entry += next_entry
    if table.count(old) != 1:
        raise ValueError(f"{path}: {name} is in .dynstr {table.count(old)} times, not once")
    at = table.index(old)
    if (at > 0 and table[at - 1] != 0) or new in table:
        raise ValueError(f"{path}: {name} shares its bytes in .dynstr, or {wanted} is there")
    at_name = [undefined for ref, undefined in refs if ref == at]
    if at_name != [True]:
        raise ValueError(f"{path}: {name} is not the name of exactly one undefined symbol")
    if any(at < ref < at + len(old) for ref, _ in refs):
        raise ValueError(f"{path}: another name lies in the bytes of {name}")
    data[dynstr + at:dynstr + at + len(new)] = new
    replace_file(path, data)


class UpdateFeed:
    """The loopback build's primary feed: a second capture_server.py on FEED_PORT that
    uses the certificates of the running capture server, so the one CA bundle
    mounted over the system's serves both."""

    def __init__(self, capture):
        self.dir = tempfile.mkdtemp(prefix="vtl-feed-")
        for name in ("ca.pem", "ca.key", "server.pem", "server.key"):
            shutil.copy(os.path.join(capture.dir, name), self.dir)
        self.proc = subprocess.Popen(
            [harness.PYTHON, harness.CAPTURE_SERVER, "--dir", self.dir, "--port", str(FEED_PORT),
             "--answer", "404"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(lambda: os.path.exists(os.path.join(self.dir, "port")), 30):
            self.close()
            raise RuntimeError("feed server did not start")

    def url(self, path):
        return f"https://127.0.0.1:{FEED_PORT}{path}"

    def set_routes(self, routes):
        tmp = os.path.join(self.dir, "routes.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(tmp, os.path.join(self.dir, "routes.json"))

    def requests(self):
        return harness.recorded_requests(self.dir)

    def paths_asked(self):
        return [r["path"] for r in self.requests()]

    def user_agents(self):
        return [value for r in self.requests() for name, value in r["headers"]
                if name.lower() == "user-agent"]

    def close(self):
        harness._stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class InstalledBundleTestCase(harness.E2ETestCase):
    """A loopback feed and capture server, and the bundle installed where a user would
    keep it: a folder of this test."""

    def setUp(self):
        super().setUp()
        self.capture = harness.CaptureServer()
        self.addCleanup(self.capture.close)
        self.feed = UpdateFeed(self.capture)
        self.addCleanup(self.feed.close)
        self.apps = os.path.join(self.desktop.dir, "Applications")
        self.bundle = os.path.join(self.apps, "Vantrel.app")
        shutil.copytree(bundle_source(), self.bundle, symlinks=True)
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "vantrel")
        self.work = os.path.join(self.desktop.dir, "release")
        os.makedirs(self.work)

    def serve_release(self, version, archive_key="test-key-1.key", record=True,
                      record_version=None, programs=None, tamper=False, listed=True,
                      newer_libc=(), missing_function=()):
        """Serves on the feed a manifest offering `version` and its archive: this
        bundle plus Contents/Resources/release.txt holding `version`, signed with
        `archive_key`, and a release record for `record_version` (`version` when
        None) signed with test key no. 1 that lists the archive's SHA-256. `programs`
        maps names in Contents/MacOS to the scripts that take their place in the new
        bundle; `newer_libc` names programs there rewritten to need a C library
        symbol version no C library has yet (see `require_symbol_version`);
        `missing_function` names programs there rewritten to call a GLib function no
        GLib has (see `require_missing_function`); `record`
        False leaves the record out; `tamper` serves archive bytes other than the
        signed ones; `listed` False has the record list another archive in place of
        the one served. Returns the archive served."""
        stage = os.path.join(self.work, "stage", "Vantrel.app")
        shutil.rmtree(stage, ignore_errors=True)
        shutil.copytree(bundle_source(), stage, symlinks=True)
        for name, script in (programs or {}).items():
            program = os.path.join(stage, "Contents", "MacOS", name)
            os.remove(program)
            with open(program, "w", encoding="utf-8") as f:
                f.write(script)
            os.chmod(program, 0o755)
        for name in newer_libc:
            require_symbol_version(os.path.join(stage, "Contents", "MacOS", name))
        for name in missing_function:
            require_missing_function(os.path.join(stage, "Contents", "MacOS", name))
        os.makedirs(os.path.join(stage, "Contents", "Resources"))
        with open(os.path.join(stage, "Contents", "Resources", "release.txt"), "w") as f:
            f.write(version + "\n")
        archive = os.path.join(self.work, "Vantrel.app.tar.gz")
        subprocess.run([RELEASE_ARCHIVE, stage, archive], check=True)
        archive_signature = sign(archive, archive_key)
        with open(archive, "rb") as f:
            signed_bytes = f.read()
        digest = hashlib.sha256(signed_bytes).hexdigest()
        if not listed:
            digest = hashlib.sha256(b"another release's archive").hexdigest()
        served = archive
        if tamper:
            served = os.path.join(self.work, "tampered.tar.gz")
            with open(served, "wb") as out:
                out.write(signed_bytes + b"\0")
        manifest = {
            "version": version,
            "notes": "e2e",
            "pub_date": "2026-12-16T00:00:00Z",
            "platforms": {"darwin-x86_64": {"url": self.feed.url(ARCHIVE_PATH),
                                            "signature": archive_signature}},
        }
        if record:
            record_version = record_version or version
            issued = int(time.strftime("%Y%m%d%H", time.gmtime()))
            record_text = os.path.join(self.work, "release.txt")
            with open(record_text, "w", encoding="utf-8") as f:
                f.write(f"vtl-release-v1\n{issued}\n{record_version}\nVantrel.app.tar.gz {digest}")
            manifest["release"] = {"issued": issued, "version": record_version,
                                   "files": {"Vantrel.app.tar.gz": digest},
                                   "signature": sign(record_text, "test-key-1.key")}
        self.feed.set_routes({
            MANIFEST_PATH: {"body": json.dumps(manifest), "content_type": "application/json"},
            ARCHIVE_PATH: {"body_file": served},
        })
        return served
