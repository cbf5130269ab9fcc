#pragma once
// Shared by the fuzz targets whose code under test reads files: one scratch
// folder per fuzzing process (on a memory file system where there is one),
// so an input becomes a file without touching the disk.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zarn::fuzz {

inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/zarn-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    std::filesystem::path p(templ);
    // The folder goes when the process ends normally; a crash leaves it for
    // inspection beside the crashing input.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return p;
  }();
  return dir;
}

inline void WriteScratch(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace zarn::fuzz
