#pragma once
// Test fixtures: zip and tar archives built at run time by Python's zipfile
// and tarfile, which write whatever names and entry types they are given, so
// hostile archives (climbing names, links, devices) can be made on demand.
// Windows runs no Python here: there zips are written with libzip (the same
// names, entry types and zip64 form) and tar archives cannot be made.

#include <string>
#include <vector>

#ifdef _WIN32
#include <zip.h>

#include <algorithm>
#include <cstring>
#endif

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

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

#ifdef _WIN32
namespace detail {

// A source of known bytes whose size it does not tell: libzip then writes
// the member in zip64 form, as a streaming writer must.
struct UnsizedSource {
  std::string data;
  size_t pos = 0;
};

inline zip_int64_t unsizedCallback(void* user, void* out, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<UnsizedSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t n = std::min<size_t>(len, s->data.size() - s->pos);
      std::memcpy(out, s->data.data() + s->pos, n);
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(out);
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

inline bool makeZipWithLibzip(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries, bool zip64,
                              bool store) {
  std::filesystem::remove(out);
  int code = 0;
  zip_t* z = zip_open(platform::PathToUtf8(out).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return false;
  bool ok = true;
  // libzip will not write one name twice, as hostile archives do: a repeat
  // is written under a stand-in of the same length, put right in the bytes
  // afterwards (names are outside the checksums).
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& e : entries) {
    std::string name = e.name;
    if (std::find(seen.begin(), seen.end(), name) != seen.end() && !name.empty()) {
      name = std::string(name.size() - 1, '~') + static_cast<char>('A' + renames.size());
      renames.emplace_back(name, e.name);
    }
    seen.push_back(e.name);
    zip_int64_t idx = -1;
    zip_uint32_t mode = 0;
    if (e.type == "dir") {
      idx = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = 0040755;
    } else {
      const std::string& bytes = e.type == "symlink" ? e.target : e.data;
      zip_source_t* src = nullptr;
      if (zip64) {
        src = zip_source_function(z, &unsizedCallback, new UnsizedSource{bytes, 0});
      } else {
        void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
        std::memcpy(copy, bytes.data(), bytes.size());
        src = zip_source_buffer(z, copy, bytes.size(), 1);
      }
      if (src) idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0 && src) zip_source_free(src);
      mode = e.type == "symlink" ? 0120777 : e.type == "chr" ? 0020644 : 0;
    }
    if (idx < 0) {
      ok = false;
      break;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (mode) {
      zip_uint32_t attr = (mode << 16) | (e.type == "dir" ? 0x10 : 0);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, attr);
    }
  }
  if (!ok) {
    zip_discard(z);
    return false;
  }
  if (zip_close(z) != 0) return false;
  if (renames.empty()) return true;
  std::string bytes = ReadFile(out);
  for (const auto& [stand_in, real] : renames) {
    for (size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + real.size())) {
      bytes.replace(at, real.size(), real);
    }
  }
  WriteFile(out, bytes);
  return true;
}

}  // namespace detail
#endif

// kind: "zip", "tar", "tar.gz", "tar.xz", "tar.bz2".
inline bool MakeArchive(const std::filesystem::path& out, const std::string& kind,
                        const std::vector<ArchiveEntry>& entries, bool zip64 = false, bool store = false) {
#ifdef _WIN32
  if (kind == "zip") return detail::makeZipWithLibzip(out, entries, zip64, store);
  return false;  // no tar writer here (see the top of this file)
#endif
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
