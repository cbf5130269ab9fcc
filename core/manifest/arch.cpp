// Host architecture, preference order and the architecture views.

#include <cstdlib>
#include <mutex>

#include "core/base/strings.hpp"
#include "core/manifest/internal.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace {

// The order AvailableArchitectures and the launch views walk blocks in.
constexpr std::string_view kAllArchitectures[] = {kArchArm64, kArch64, kArch32};

// An unset variable and a blank one both give "". Trimming and upper-casing let callers compare
// against one spelling.
std::string envUpper(const char* name) {
  const char* v = std::getenv(name);
  return v ? ToUpper(TrimView(v)) : std::string();
}

// Guards build_provider, which may be replaced while another thread asks for the build number.
std::mutex provider_mu;
std::function<int()> build_provider;

}  // namespace

std::string HostArchitecture() {
  // For an emulated process Windows reports the emulated architecture in PROCESSOR_ARCHITECTURE
  // and the native one here, so this has to be looked at first to recognise an arm64 host.
  if (envUpper("PROCESSOR_ARCHITEW6432") == "ARM64") return std::string(kArchArm64);
  std::string arch = envUpper("PROCESSOR_ARCHITECTURE");
  if (arch == "X86") return std::string(kArch32);
  if (arch == "ARM64") return std::string(kArchArm64);
  // Any other value, or none at all, counts as 64bit.
  return std::string(kArch64);
}

int WindowsBuildNumber() {
  std::function<int()> provider;
  {
    std::lock_guard lock(provider_mu);
    // The provider is copied under the lock and called after its release, so a slow provider
    // blocks nobody and one that calls the setter cannot deadlock.
    provider = build_provider;
  }
  // Without a provider the build is 0, which keeps 64bit out of an arm64 host's preference.
  return provider ? provider() : 0;
}

void SetWindowsBuildNumberProvider(std::function<int()> provider) {
  std::lock_guard lock(provider_mu);
  build_provider = std::move(provider);
}

std::vector<std::string> ArchitecturePreference() {
  std::string host = HostArchitecture();
  if (host == kArch32) return {std::string(kArch32)};
  if (host == kArch64) return {std::string(kArch64), std::string(kArch32)};
  // arm64 runs x64 code only from Windows 11 (build 22000) on.
  if (WindowsBuildNumber() >= 22000) return {std::string(kArchArm64), std::string(kArch64), std::string(kArch32)};
  return {std::string(kArchArm64), std::string(kArch32)};
}

namespace detail {

bool BlockUsable(const Json* block) {
  if (!block || !block->is_object()) return false;
  // Any one of the four fields is enough. The folders must be non-blank text, so an extract_dir
  // given as an array does not count here.
  if (!StringList(Member(block, "url")).empty()) return true;
  if (!TrimView(StringMember(block, "extract_dir")).empty()) return true;
  if (!TrimView(StringMember(block, "extract_to")).empty()) return true;
  return !StringList(Member(block, "hash")).empty();
}

}  // namespace detail

// The pointer refers into this manifest's Architecture and must not outlive it or a change to it.
// The block is not checked for being usable.
const Json* Manifest::ArchitectureBlock(std::string_view arch) const {
  if (arch.empty()) return nullptr;
  const Json* block = detail::Member(Architecture, arch);
  return block && block->is_object() ? block : nullptr;
}

std::string Manifest::SelectedArchitecture() const {
  if (!Architecture.is_object()) return {};
  for (const auto& arch : ArchitecturePreference()) {
    if (detail::BlockUsable(ArchitectureBlock(arch))) return arch;
  }
  return {};
}

namespace {

// With the download named at the top level, a block needs no URL of its own:
// it may hold only what the architecture exposes (bin, shortcuts, ...).
bool blockApplies(const Manifest& m, const Json* block) {
  if (detail::BlockUsable(block)) return true;
  // A null block never applies, even with a top-level download.
  return block && !detail::StringList(&m.URL).empty();
}

}  // namespace

std::string Manifest::ArchitectureForInstall(std::string_view arch) const {
  // A requested architecture that does not apply falls through to the host's choice here, whereas
  // InstallBlock returns null for it.
  if (!arch.empty() && blockApplies(*this, ArchitectureBlock(arch))) return std::string(arch);
  // A usable block ends the search. So does a missing top-level URL, because a bare block could
  // not apply then.
  if (auto selected = SelectedArchitecture(); !selected.empty() || detail::StringList(&URL).empty()) return selected;
  for (const auto& candidate : ArchitecturePreference()) {
    if (ArchitectureBlock(candidate)) return candidate;
  }
  return {};
}

std::string Manifest::FallbackArchitecture(std::string_view arch) const {
  if (arch.empty() || !Architecture.is_object()) return {};
  auto order = ArchitecturePreference();
  bool after = false;
  for (const auto& candidate : order) {
    // Only candidates after arch in the preference order count, and they need their own URL. On a
    // 64bit host "64bit" may give "32bit", but "32bit" gives nothing.
    if (after && !detail::StringList(detail::Member(ArchitectureBlock(candidate), "url")).empty()) return candidate;
    if (candidate == arch) after = true;
  }
  return {};
}

std::vector<std::string> Manifest::AvailableArchitectures() const {
  std::vector<std::string> out;
  for (auto arch : kAllArchitectures) {
    if (detail::BlockUsable(ArchitectureBlock(arch))) out.emplace_back(arch);
  }
  return out;
}

const Json* Manifest::InstallBlock(std::string_view arch) const {
  if (!arch.empty()) {
    const Json* block = ArchitectureBlock(arch);
    // A named block is used or refused on its own merits. Falling back to another would mix in
    // values for an architecture nobody asked for.
    return blockApplies(*this, block) ? block : nullptr;
  }
  return ArchitectureBlock(ArchitectureForInstall({}));
}

namespace detail {

// The first block in arm64, 64bit, 32bit order (usable or not) for which
// `has` is true.
const Json* FirstBlockWith(const Manifest& m, const std::function<bool(const Json&)>& has) {
  // The host plays no part in this walk, so blocks it cannot run are offered to has as well.
  for (auto arch : kAllArchitectures) {
    if (const Json* block = m.ArchitectureBlock(arch); block && has(*block)) return block;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace zarn::manifest
