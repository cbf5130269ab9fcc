#pragma once
// Test fixtures: zip and tar archives built at run time by Python's zipfile
// and tarfile, which write whatever names and entry types they are given, so
// hostile archives (climbing names, links, devices) can be made on demand.

#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"

namespace zarn::testing {

struct ArchiveEntry {
  std::string name;
  std::string data;
  // "file", "dir", "symlink", "hardlink", "chr", "fifo"
  std::string type = "file";
  std::string target;  // for links
};

inline constexpr const char* kArchiveScript = R"PY(
import io, json, sys, tarfile, zipfile
spec = json.load(sys.stdin)
out, kind, entries = spec["out"], spec["kind"], spec["entries"]
if kind == "zip":
    comp = zipfile.ZIP_STORED if spec.get("store") else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(out, "w", comp) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = comp
            t = e["type"]
            if t == "symlink":
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
                z.writestr(info, e["target"])
                continue
            if t == "chr":
                info.create_system = 3
                info.external_attr = (0o020644 << 16)
            elif t == "dir":
                info.external_attr = (0o040755 << 16) | 0x10
            data = e["data"].encode("latin-1")
            if spec.get("zip64"):
                with z.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(info, data)
else:
    mode = {"tar": "w", "tar.gz": "w:gz", "tar.xz": "w:xz", "tar.bz2": "w:bz2"}[kind]
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mode = 0o644
            typ = e["type"]
            data = e["data"].encode("latin-1")
            if typ == "file":
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[typ]
            if typ == "dir": info.mode = 0o755
            info.linkname = e.get("target", "")
            t.addfile(info)
)PY";

// kind: "zip", "tar", "tar.gz", "tar.xz", "tar.bz2".
inline bool MakeArchive(const std::filesystem::path& out, const std::string& kind,
                        const std::vector<ArchiveEntry>& entries, bool zip64 = false, bool store = false) {
  Json spec = Json::object();
  spec["out"] = out.string();
  spec["kind"] = kind;
  spec["zip64"] = zip64;
  spec["store"] = store;
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back(Json{{"name", e.name}, {"data", e.data}, {"type", e.type}, {"target", e.target}});
  }
  spec["entries"] = std::move(list);
  // The system interpreter directly: a version-manager shim on PATH costs a second per start.
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return RunOk({python, "-c", kArchiveScript}, {.input = DumpJsonCompact(spec)});
}

}  // namespace zarn::testing
