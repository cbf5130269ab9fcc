#!/usr/bin/env python3
"""Seed inputs for the fuzz targets that are better made than kept: zips
(stored, deflated, zip64, with a comment), small PE programs with and
without a version resource, the same .reg file in UTF-16, 7-Zip's listing
of archives holding links, and the examples bucket's manifests.

    scripts/fuzz-seeds.py OUT_DIR     writes OUT_DIR/<target>/...
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def put(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def zips():
    def make(**kw):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", **kw) as z:
            z.writestr("app/", b"")
            z.writestr("app/tool.exe", b"MZ" + b"\0" * 62)
            z.writestr("app/readme.txt", b"zarn " * 40)
        return buf.getvalue()

    out = {
        "stored.zip": make(compression=zipfile.ZIP_STORED),
        "deflated.zip": make(compression=zipfile.ZIP_DEFLATED),
    }
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("big/member.bin", "w", force_zip64=True) as f:
            f.write(b"\0" * 1000)
        z.comment = b"a comment at the end"
    out["zip64-comment.zip"] = buf.getvalue()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("..\\evil.txt", b"x")
        z.writestr("/abs.txt", b"y")
    out["names.zip"] = buf.getvalue()
    return out


def pe(pe32plus=True, with_version=True, value_length=52):
    """A minimal PE image with one .rsrc section holding VS_VERSION_INFO."""
    b = bytearray()

    def at(off, v, n):
        if len(b) < off + n:
            b.extend(b"\0" * (off + n - len(b)))
        b[off:off + n] = (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")

    at(0, 0x5A4D, 2)
    at(0x3C, 0x40, 4)
    at(0x40, 0x00004550, 4)
    opt_size = 240 if pe32plus else 224
    at(0x44, 0x8664 if pe32plus else 0x14C, 2)
    at(0x46, 1, 2)
    at(0x54, opt_size, 2)
    opt = 0x58
    at(opt, 0x20B if pe32plus else 0x10B, 2)
    at(opt + 68, 3, 2)  # console subsystem
    ndd, dd = (opt + 108, opt + 112) if pe32plus else (opt + 92, opt + 96)
    at(ndd, 16, 4)
    rva, raw, size = 0x1000, 0x200, 0x100
    at(dd + 16, rva, 4)
    at(dd + 20, size, 4)
    sec = opt + opt_size
    at(sec, 0x637273722E, 5)
    at(sec + 8, size, 4)
    at(sec + 12, rva, 4)
    at(sec + 16, size, 4)
    at(sec + 20, raw, 4)
    r = raw
    at(r + 14, 1, 2)
    at(r + 16, 16 if with_version else 3, 4)
    at(r + 20, 0x80000000 | 0x18, 4)
    at(r + 0x18 + 14, 1, 2)
    at(r + 0x18 + 16, 1, 4)
    at(r + 0x18 + 20, 0x80000000 | 0x30, 4)
    at(r + 0x30 + 14, 1, 2)
    at(r + 0x30 + 16, 0x409, 4)
    at(r + 0x30 + 20, 0x48, 4)
    at(r + 0x48, rva + 0x58, 4)
    at(r + 0x4C, 92, 4)
    vi = r + 0x58
    at(vi, 92, 2)
    at(vi + 2, value_length, 2)
    for i, ch in enumerate("VS_VERSION_INFO"):
        at(vi + 6 + 2 * i, ord(ch), 2)
    ffi = vi + 40
    at(ffi, 0xFEEF04BD, 4)
    at(ffi + 8, 0x00180008, 4)
    at(ffi + 12, 0x00020001, 4)
    at(raw + size - 1, 0, 1)
    return bytes(b)


def listings(archives):
    seven = shutil.which("7zz") or shutil.which("7z")
    if not seven:
        return {}
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            info = tarfile.TarInfo("dir/link")
            info.type, info.linkname = tarfile.SYMTYPE, "../../etc/passwd"
            t.addfile(info)
            data = b"hello"
            info = tarfile.TarInfo("dir/file.txt")
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        archives = dict(archives, **{"links.tar": buf.getvalue()})
        for name, data in archives.items():
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            r = subprocess.run([seven, "l", "-slt", "--", path], capture_output=True)
            if r.returncode == 0:
                out[name + ".txt"] = r.stdout
    return out


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    archives = zips()
    for name, data in archives.items():
        put(out, "zipcd", name, data)
        put(out, "zipingest", name, data)
    for name, data in listings(archives).items():
        put(out, "listing", name, data)
    put(out, "pe", "pe32plus.exe", pe())
    put(out, "pe", "pe32.exe", pe(pe32plus=False))
    put(out, "pe", "no-version.exe", pe(with_version=False))
    put(out, "pe", "empty-fixed.exe", pe(value_length=0))
    with open(os.path.join(ROOT, "fuzz/corpus/regfile/v5.reg"), "rb") as f:
        put(out, "regfile", "v5-utf16.reg", b"\xff\xfe" + f.read().decode("latin-1").encode("utf-16-le"))
    bucket = os.path.join(ROOT, "examples/bucket/bucket")
    for name in sorted(os.listdir(bucket)):
        with open(os.path.join(bucket, name), "rb") as f:
            put(out, "manifest", name, f.read())


if __name__ == "__main__":
    main()
