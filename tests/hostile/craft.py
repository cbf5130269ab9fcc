# Builds a hostile archive for the tests: craft.py OUT KIND SPEC, where KIND
# is tar.gz or zip and SPEC is a JSON list of members, each an object with
# "name", "type" (file, dir, symlink, hardlink, fifo, chardev), "data",
# "target" and "mode". Members are written as given, however unsafe.
import io
import json
import sys
import tarfile
import zipfile

out, kind, spec = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

class Zeros(io.RawIOBase):
    """A stream of n zero bytes, so a large member never sits in memory."""
    def __init__(self, n):
        self.left = n
    def readable(self):
        return True
    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = bytes(k)
        self.left -= k
        return k

def data_of(m):
    return m.get("data", "").encode()

if kind == "tar.gz":
    with tarfile.open(out, "w:gz") as t:
        for m in spec:
            info = tarfile.TarInfo(m["name"])
            info.mode = int(m.get("mode", "644"), 8)
            kind_ = m.get("type", "file")
            body = None
            if kind_ == "file" and "zeros" in m:
                info.size = m["zeros"]
                t.addfile(info, io.BufferedReader(Zeros(m["zeros"]), 1 << 20))
                continue
            if kind_ == "file":
                body = data_of(m)
                info.size = len(body)
            elif kind_ == "dir":
                info.type = tarfile.DIRTYPE
            elif kind_ == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, m["target"]
            elif kind_ == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, m["target"]
            elif kind_ == "fifo":
                info.type = tarfile.FIFOTYPE
            elif kind_ == "chardev":
                info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
            t.addfile(info, io.BytesIO(body) if body is not None else None)
elif kind == "zip":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for m in spec:
            info = zipfile.ZipInfo(m["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so the mode bits below count
            if m.get("type") == "symlink":
                info.external_attr = (0o120777 << 16)
                z.writestr(info, m["target"])
            elif "zeros" in m:
                info.external_attr = 0o100644 << 16
                info.file_size = m["zeros"]
                with z.open(info, "w", force_zip64=True) as w:
                    chunk, left = bytes(1 << 20), m["zeros"]
                    while left > 0:
                        w.write(chunk[: min(left, len(chunk))])
                        left -= len(chunk)
            else:
                info.external_attr = (int(m.get("mode", "644"), 8) | 0o100000) << 16
                z.writestr(info, data_of(m))
else:
    sys.exit("unknown kind " + kind)
