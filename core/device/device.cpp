/*
 * Keeps a device identity in a JSON file under a root directory and changes it by read, modify and
 * write. Reading runs through readFile, parse and decode, which separate a damaged document from
 * one that cannot be read. Ensure, SetDisplayName and TouchClient take the process mutex, then the
 * lock file, in that order, and share ensureLocked, which returns the stored identity or creates
 * one after setting a damaged file aside. Get takes neither lock and writes nothing.
 */
#include "core/device/device.hpp"


#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/crypto/crypto.hpp"
#include "core/base/timefmt.hpp"
#include "core/platform/platform.hpp"

namespace zarn::device {
namespace {

// Writers of this process take turns, so a client stamp and a rename made at
// the same moment both land; a lock file beside device.json does the same
// across processes (the command line and the desktop program share a root).
std::mutex writersMu;

// The lock file lives inside the root, so the directory has to exist first. A failure to create it
// is not reported here but shows up when Acquire cannot open the file. Callers keep the result in
// a local until their last write is done.
Result<platform::FileLock> lockAcross(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  auto l = platform::FileLock::Acquire(root / kDeviceLockFile, platform::FileLock::Mode::Exclusive);
  if (!l) return FailWrap("lock device.json", l.error());
  return l;
}

// Attaches the detail that IsCorrupt looks for. parse tags its failures with it, while read errors
// stay untagged, and that difference decides whether ensureLocked may replace the file.
Error corrupt(Error err) { return std::move(err).WithDetail(std::make_shared<Corrupt>()); }

Status rootReady(const fs::path& root) {
  if (TrimView(platform::PathToUtf8(root)).empty()) return Fail("zarn root directory unavailable");
  return {};
}

fs::path devicePath(const fs::path& root) { return root / kDeviceFile; }

std::string hostName() { return Trim(platform::HostName()); }

Result<std::string> newDeviceID() {
  // Sixteen bytes give 32 hex digits, inside the 16 to 64 that parse accepts.
  std::array<std::byte, 16> bytes{};
  if (auto st = crypto::RandomBytes(bytes); !st) return Fail(Error::Wrap("generate device id", st.error()));
  return crypto::ToHex(bytes);
}

// ---- Decoding ----------------------------------------------------------------

Status typeError(std::string_view key, std::string_view want) {
  return Fail("key " + Quote(key) + ": expected " + std::string(want));
}

// An absent key and a null both succeed and leave out as it was, so optional fields keep their
// empty default. Only a value of another type is an error.
Status str(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a string");
  out = it->get<std::string>();
  return {};
}

Result<Info> decode(const Json& doc) {
  if (!doc.is_object()) return Fail("expected a JSON object");
  Info info;
  if (auto it = doc.find("schemaVersion"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(typeError("schemaVersion", "an integer").error());
    // Large unsigned values are capped before the conversion to signed. Otherwise
    // 18446744073709551615 would become -1 and be refused as an unsupported version; here it ends
    // up as 2147483647.
    int64_t v = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT32_MAX))
                                         : it->get<int64_t>();
    info.SchemaVersion = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  }
  for (auto [key, field] : {std::pair{"deviceId", &info.DeviceID}, std::pair{"createdAt", &info.CreatedAt},
                            std::pair{"displayName", &info.DisplayName}}) {
    if (auto st = str(doc, key, *field); !st) return Fail(st.error());
  }
  if (auto it = doc.find("platform"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("platform", "an object").error());
    for (auto [key, field] : {std::pair{"os", &info.Platform.OS}, std::pair{"arch", &info.Platform.Arch},
                              std::pair{"hostname", &info.Platform.Hostname}}) {
      // The prefix tells where the key sits, as in: platform: key "os": expected a string.
      if (auto st = str(*it, key, *field); !st) return Fail(Error::Wrap("platform", st.error()));
    }
  }
  if (auto it = doc.find("clients"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("clients", "an object").error());
    for (auto c = it->begin(); c != it->end(); ++c) {
      if (!c.value().is_object()) return Fail(typeError("clients." + c.key(), "an object").error());
      ClientInfo ci;
      if (auto st = str(c.value(), "appVersion", ci.AppVersion); !st) return Fail(st.error());
      if (auto st = str(c.value(), "lastSeenAt", ci.LastSeenAt); !st) return Fail(st.error());
      info.Clients[c.key()] = std::move(ci);
    }
  }
  return info;
}

Result<Info> parse(std::string_view text) {
  if (TrimView(text).empty()) return Fail(corrupt(Error("device.json: empty document")));
  auto doc = ParseJson(text);
  if (!doc) return Fail(corrupt(Error::Wrap("parse device.json", doc.error())));
  if (doc->is_null()) return Fail(corrupt(Error("device.json: empty document")));
  auto info = decode(*doc);
  if (!info) return Fail(corrupt(Error::Wrap("parse device.json", info.error())));

  // Only the lower bound is checked, so a file with version 2 is still read. A missing
  // schemaVersion stays at 0 and is refused here.
  if (info->SchemaVersion <= 0) {
    return Fail(corrupt(Error("device.json: unsupported schemaVersion " + std::to_string(info->SchemaVersion))));
  }
  std::string id = Trim(info->DeviceID);
  // The length is measured after trimming, and the trimmed form is what callers get and what the
  // next write stores.
  if (id.size() < 16 || id.size() > 64 || !IsHex(id)) return Fail(corrupt(Error("device.json: invalid deviceId")));
  info->DeviceID = std::move(id);
  if (TrimView(info->CreatedAt).empty()) return Fail(corrupt(Error("device.json: missing createdAt")));
  return info;
}

Result<Info> readFile(const fs::path& root) {
  auto text = platform::ReadFile(devicePath(root));
  if (!text) return FailWrap("read device.json", text.error());
  return parse(*text);
}

// The text is rebuilt from Info alone, so a new field has to be handled in both decode and ToJson
// to survive a rewrite.
Status writeFile(const fs::path& root, const Info& info) {
  std::string data = DumpJson(ToJson(info)) + "\n";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return FailWrap("create device dir", Error::FromErrno("", ec.value()));
  if (auto st = platform::AtomicWriteFile(devicePath(root), data, fs::perms(0644)); !st) {
    return FailWrap("replace device.json", st.error());
  }
  return {};
}

// device.json.corrupt.20261214T083900Z, with a counter when that name is taken.
fs::path quarantinePath(const fs::path& root) {
  std::string stamp = FormatUTC(std::chrono::system_clock::now());
  // Turns 2026-12-14T08:39:00Z into 20261214T083900Z; a colon is not allowed in Windows file
  // names.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  fs::path base = root / (std::string(kDeviceFile) + ".corrupt." + stamp);
  fs::path p = base;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. A status
  // error counts as free and ends the loop, leaving the move or copy that follows to report the
  // problem.
  for (int n = 1; fs::exists(fs::symlink_status(p, ec)); ++n) p = base.string() + "." + std::to_string(n);
  return p;
}

// Moves the damaged file to its quarantine name, or, when it cannot be moved
// (a name in the way, a file held open elsewhere), links or copies it there.
// When neither keeps it, the caller must not write over it.
Result<fs::path> keepAside(const fs::path& root) {
  fs::path aside = quarantinePath(root);
  std::error_code ec;
  fs::rename(devicePath(root), aside, ec);
  if (!ec) return aside;
  std::string moveError = ec.message();
  // The name is chosen afresh, because the first one may have been taken since, which can be why
  // the move failed.
  fs::path copy = quarantinePath(root);
  if (auto kept = platform::HardLinkOrCopy(devicePath(root), copy); !kept) {
    return Fail(Error::Wrap("keep damaged device.json", Error("move aside: " + moveError + "; copy aside: " +
                                                                  kept.error().Message())));
  }
  return copy;
}

// The caller must already hold writersMu and the file lock. SetDisplayName and TouchClient call
// this and not Ensure, because std::mutex must not be locked again by the thread that owns it.
Result<Info> ensureLocked(const fs::path& root) {
  if (auto st = rootReady(root); !st) return Fail(st.error());
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return FailWrap("create zarn root", Error::FromErrno("", ec.value()));

  auto got = readFile(root);
  if (got) {
    // The platform is refreshed on each call, so a changed host name reaches the file even when
    // nothing else is different.
    got->Platform = CurrentPlatform();
    // The identity read is valid either way; a failed refresh is not news.
    if (auto st = writeFile(root, *got); !st) log::Debug("refresh device.json: " + st.error().Message());
    return got;
  }
  // Only a missing or a damaged file leads to a new identity. Other read errors, such as denied
  // access, are returned, since the identity behind them may still be good.
  if (!got.error().Is(ErrorKind::NotExist) && !IsCorrupt(got.error())) return Fail(got.error());
  if (IsCorrupt(got.error())) {
    auto aside = keepAside(root);
    if (!aside) return Fail(aside.error());
    log::Warn("device.json was damaged (" + got.error().Message() + "); kept as " + aside->filename().string());
  }

  auto id = newDeviceID();
  if (!id) return Fail(id.error());
  Info info{kSchemaVersion, *id, FormatUTC(std::chrono::system_clock::now()), "", CurrentPlatform(), {}};
  if (auto st = writeFile(root, info); !st) {
    // Another process may have written a valid identity meanwhile.
    if (auto again = readFile(root)) return again;
    return Fail(st.error());
  }
  return info;
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool IsCorrupt(const Error& err) { return err.As<Corrupt>() != nullptr; }

Platform CurrentPlatform() {
  return Platform{std::string(platform::HostOS()), std::string(platform::HostArch()), hostName()};
}

Result<Info> Get(const fs::path& root) {
  if (auto st = rootReady(root); !st) return Fail(st.error());
  // No lock is needed to read: writers replace the file atomically, so a reader finds the old
  // document or the new one, not a mixture.
  return readFile(root);
}

Result<Info> Ensure(const fs::path& root) {
  // This has to precede lockAcross, which would otherwise try to create directories for a blank
  // root.
  if (auto st = rootReady(root); !st) return Fail(st.error());
  std::lock_guard g(writersMu);
  auto across = lockAcross(root);
  if (!across) return Fail(across.error());
  return ensureLocked(root);
}

Result<Info> SetDisplayName(const fs::path& root, std::string_view name) {
  if (auto st = rootReady(root); !st) return Fail(st.error());
  std::string trimmed = Trim(name);
  // Checked after trimming, so surrounding blanks do not count, and before locking, so a refused
  // name touches no file.
  if (utf8Length(trimmed) > kMaxDisplayName) {
    return Fail("display name too long (max " + std::to_string(kMaxDisplayName) + " characters)",
                ErrorKind::InvalidArgument);
  }
  std::lock_guard g(writersMu);
  auto across = lockAcross(root);
  if (!across) return Fail(across.error());
  auto info = ensureLocked(root);
  if (!info) return info;
  info->DisplayName = std::move(trimmed);
  info->Platform = CurrentPlatform();
  // Unlike the refresh in ensureLocked, a failure here is returned, because the requested change
  // would not be on disk.
  if (auto st = writeFile(root, *info); !st) return Fail(st.error());
  return info;
}

Result<Info> TouchClient(const fs::path& root, std::string_view client, std::string_view app_version) {
  if (auto st = rootReady(root); !st) return Fail(st.error());
  // The normalised name is the map key, so " Desktop " and "desktop" update one entry.
  std::string name = ToLower(TrimView(client));
  if (name.empty()) return Fail("client name is required", ErrorKind::InvalidArgument);
  // The pair of dots is refused anywhere in the name, so "x..y" fails as well as "..".
  if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) {
    return Fail("invalid client name", ErrorKind::InvalidArgument);
  }
  std::lock_guard g(writersMu);
  auto across = lockAcross(root);
  if (!across) return Fail(across.error());
  auto info = ensureLocked(root);
  if (!info) return info;
  // The whole entry is replaced, so a blank version clears the one recorded earlier.
  info->Clients[name] = ClientInfo{Trim(app_version), FormatUTC(std::chrono::system_clock::now())};
  info->Platform = CurrentPlatform();
  if (auto st = writeFile(root, *info); !st) return Fail(st.error());
  return info;
}

// Both names are trimmed before the test, so one made of blanks falls through to the next choice.
std::string DisplayLabel(const Info& info) {
  if (std::string n = Trim(info.DisplayName); !n.empty()) return n;
  if (std::string h = Trim(info.Platform.Hostname); !h.empty()) return h;
  return info.DeviceID;
}

Json ToJson(const Info& info) {
  Json j = Json::object();
  // device_test.cpp compares the start of the file text with schemaVersion followed by deviceId,
  // so keep these two first.
  j["schemaVersion"] = info.SchemaVersion;
  j["deviceId"] = info.DeviceID;
  j["createdAt"] = info.CreatedAt;
  SetIfNotEmpty(j, "displayName", info.DisplayName);
  Json p = Json::object();
  p["os"] = info.Platform.OS;
  p["arch"] = info.Platform.Arch;
  SetIfNotEmpty(p, "hostname", info.Platform.Hostname);
  j["platform"] = std::move(p);
  if (!info.Clients.empty()) {
    Json clients = Json::object();
    for (const auto& [name, c] : info.Clients) {
      // A client with neither field still gets an empty object, which decode accepts, so its name
      // survives a round trip.
      Json e = Json::object();
      SetIfNotEmpty(e, "appVersion", c.AppVersion);
      SetIfNotEmpty(e, "lastSeenAt", c.LastSeenAt);
      clients[name] = std::move(e);
    }
    j["clients"] = std::move(clients);
  }
  return j;
}

}  // namespace zarn::device
