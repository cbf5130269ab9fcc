// zarn device [rename NAME]: this root's device identity.
#include <iostream>
#include <memory>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/device/device.hpp"

namespace zarn::cli {
namespace {

namespace dev = zarn::device;

// Shows the device record of the root, after changing its display name if rename was typed. The
// callback on the device command serves both forms: it passes run an optional name, which decides
// between SetDisplayName and Ensure. Both calls give back the same kind of record, so print
// handles either result, as JSON or as labelled lines.
void print(const Globals& g, const dev::Info& info) {
  if (g.json) {
    std::cout << DumpJson(dev::ToJson(info)) << '\n';
    return;
  }
  std::cout << "Device:    " << dev::DisplayLabel(info) << '\n';
  std::cout << "ID:        " << info.DeviceID << '\n';
  std::cout << "Name:      " << (info.DisplayName.empty() ? "(not set)" : info.DisplayName) << '\n';
  std::cout << "Created:   " << info.CreatedAt << '\n';
  std::cout << "Platform:  " << info.Platform.OS << '/' << info.Platform.Arch;
  if (!info.Platform.Hostname.empty()) std::cout << " on " << info.Platform.Hostname;
  std::cout << '\n';
  // A client's version and last-seen time are printed only when recorded, so a line may hold just
  // the name.
  for (const auto& [name, c] : info.Clients) {
    std::cout << "Client:    " << name;
    if (!c.AppVersion.empty()) std::cout << ' ' << c.AppVersion;
    if (!c.LastSeenAt.empty()) std::cout << " (last seen " << c.LastSeenAt << ')';
    std::cout << '\n';
  }
}

int run(Session& s, const std::optional<std::string>& new_name) {
  auto root = s.RootPath();
  if (!root) {
    return s.Failed(root.error());
  }
  // The optional itself is tested, not its text: an empty name is still a rename, while no name at
  // all goes to Ensure.
  auto info = new_name ? dev::SetDisplayName(*root, *new_name) : dev::Ensure(*root);
  if (!info) {
    return s.Failed(info.error());
  }
  print(s.globals(), *info);
  return 0;
}

}  // namespace

void RegisterDeviceCommands(CLI::App& app, Globals& g) {
  auto* device = app.add_subcommand("device", "Show this device's identity");
  device->fallthrough();
  auto name = std::make_shared<std::string>();
  auto* rename = device->add_subcommand("rename", "Set the device's display name (an empty name removes it)");
  rename->fallthrough();
  rename->add_option("NAME", *name, "Display name, at most 64 characters")->required();
  device->callback([&g, rename, name] {
    std::optional<std::string> new_name;
    // The rename subcommand has no callback of its own, so parsed() is what tells the two forms
    // apart. The name is copied into the optional, and the closure carries that copy.
    if (rename->parsed()) new_name = *name;
    g.run = [&g, new_name] {
      Session s(g);
      return run(s, new_name);
    };
  });
}

}  // namespace zarn::cli
