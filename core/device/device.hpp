#pragma once
// The device identity in <root>/device.json: a random identifier made once,
// a user-chosen display name, the platform, and the client programs that use
// this root. The file is always replaced atomically. A damaged file is never
// fatal: Ensure moves it aside for inspection and starts a new identity.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"

namespace zarn::device {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceFile = "device.json";
// Held while a writer reads, changes and writes the file.
inline constexpr std::string_view kDeviceLockFile = "device.json.lock";
inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMaxDisplayName = 64;  // characters, not bytes

struct Platform {
  std::string OS;
  std::string Arch;
  std::string Hostname;  // empty when it cannot be read
};

struct ClientInfo {
  std::string AppVersion;
  std::string LastSeenAt;  // UTC, whole seconds
};

struct Info {
  int SchemaVersion = 0;
  std::string DeviceID;
  std::string CreatedAt;  // UTC, whole seconds
  std::string DisplayName;
  device::Platform Platform;
  std::map<std::string, ClientInfo> Clients;  // trimmed, lower-case names
};

// Carried by errors that mean "the file is there but damaged".
struct Corrupt : ErrorDetail {};
bool IsCorrupt(const Error& err);

// The operating system and architecture of this build, and the host name.
Platform CurrentPlatform();

// Reads and validates the file; never creates or repairs it.
Result<Info> Get(const fs::path& root);
// The valid identity, creating the file or replacing a damaged one.
Result<Info> Ensure(const fs::path& root);
// An empty (or blank) name removes it.
Result<Info> SetDisplayName(const fs::path& root, std::string_view name);
// Records that a client program started now, with its version.
Result<Info> TouchClient(const fs::path& root, std::string_view client, std::string_view app_version);

// The display name, else the host name, else the identifier.
std::string DisplayLabel(const Info& info);

// The file's JSON form.
Json ToJson(const Info& info);

}  // namespace zarn::device
