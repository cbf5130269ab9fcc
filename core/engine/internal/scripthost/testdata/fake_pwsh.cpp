// A stand-in for PowerShell in tests. It checks that it was started the way
// zarn starts PowerShell, keeps an exact copy of each script it is given,
// and performs the side effects that "#fake" comment lines of the script
// ask for (PowerShell itself would skip them as comments):
//   #fake write PATH TEXT...     #fake append PATH TEXT...
//   #fake mkdir PATH             #fake remove PATH
//   #fake copy SRC DST           #fake move SRC DST
//   #fake extract ARCHIVE DEST   (with the script's $global:ZARN_7Z)
//   #fake extract-msi MSI DEST   (7zz from PATH standing in for msiexec)
//   #fake print TEXT...          #fake print-hex HEX
//   #fake exit N
// PATH words may use $dir, $original_dir, $persist_dir, $fname, $version,
// $app, $bucket, $bucketsdir, $architecture and $zarn_root as the script
// assigns them; backslashes read as slashes.
// Each run is logged under $ZARN_FAKE_PWSH_LOG as NNN.script (the script
// text) and NNN.argv (the other arguments, one per line).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& data, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
}

bool isQuoteAt(const std::string& s, size_t i, size_t* len) {
  if (s[i] == '\'') return *len = 1, true;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return *len = 3, true;
  }
  return false;
}

// The value of `$name = '...'` (a single-quoted literal) in the script.
std::map<std::string, std::string> variables(const std::string& script) {
  std::map<std::string, std::string> vars;
  for (const char* name : {"dir", "original_dir", "persist_dir", "fname", "version", "app", "bucket", "bucketsdir",
                           "architecture", "zarn_root", "global:ZARN_7Z", "cmd"}) {
    std::string key = std::string("$") + name + " = '";
    size_t at = script.find(key);
    while (at != std::string::npos && at > 0 && (std::isalnum(static_cast<unsigned char>(script[at - 1])) ||
                                                 script[at - 1] == '_' || script[at - 1] == ':')) {
      at = script.find(key, at + 1);
    }
    if (at == std::string::npos) continue;
    std::string value;
    size_t i = at + key.size();
    while (i < script.size()) {
      size_t len = 0;
      if (isQuoteAt(script, i, &len)) {
        size_t len2 = 0;
        if (i + len < script.size() && isQuoteAt(script, i + len, &len2)) {
          value += script.substr(i + len, len2);
          i += len + len2;
          continue;
        }
        break;
      }
      value += script[i++];
    }
    vars[name] = value;
  }
  return vars;
}

std::string expand(std::string word, const std::map<std::string, std::string>& vars) {
  // Longest names first, so $dir does not eat $dirty... or $original_dir.
  for (const char* name : {"original_dir", "persist_dir", "bucketsdir", "architecture", "zarn_root", "version",
                           "bucket", "fname", "app", "dir"}) {
    std::string key = std::string("$") + name;
    auto it = vars.find(name);
    std::string value = it == vars.end() ? "" : it->second;
    for (size_t at = word.find(key); at != std::string::npos; at = word.find(key, at + value.size())) {
      word.replace(at, key.size(), value);
    }
  }
  for (auto& c : word) {
    if (c == '\\') c = '/';
  }
  return word;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string restAfter(const std::string& line, size_t n_words) {
  size_t i = 0;
  for (size_t k = 0; k < n_words; ++k) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  if (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

int fail(const std::string& msg) {
  std::cout << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> lead = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  if (args.size() != 6 || !std::equal(lead.begin(), lead.end(), args.begin()) ||
      (args[4] != "-Command" && args[4] != "-File")) {
    std::cerr << "fake pwsh: unexpected arguments\n";
    return 90;
  }
  std::string script = args[4] == "-Command" ? args[5] : readAll(args[5]);
  if (args[4] == "-File" && script.starts_with("\xEF\xBB\xBF")) script = script.substr(3);
  if (const char* log = std::getenv("ZARN_FAKE_PWSH_LOG")) {
    fs::create_directories(log);
    int n = 0;
    while (fs::exists(fs::path(log) / (std::to_string(n) + ".script"))) ++n;
    std::string base = (fs::path(log) / std::to_string(n)).string();
    std::string other;
    for (size_t i = 0; i < 5; ++i) other += args[i] + "\n";
    if (args[4] == "-File") other += "<file>\n";
    writeAll(base + ".argv", other);
    writeAll(base + ".script", script);
  }
  auto vars = variables(script);
  std::string line;
  std::istringstream in(script);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, 6, "#fake ") != 0) continue;
    line = line.substr(start + 6);
    auto w = words(line);
    if (w.empty()) continue;
    const std::string& op = w[0];
    auto path = [&](size_t i) { return fs::path(expand(w.at(i), vars)); };
    std::error_code ec;
    if (op == "write" || op == "append") {
      writeAll(path(1), restAfter(line, 2), op == "append");
    } else if (op == "mkdir") {
      fs::create_directories(path(1));
    } else if (op == "remove") {
      fs::remove_all(path(1), ec);
    } else if (op == "copy") {
      fs::create_directories(path(2).parent_path());
      fs::copy(path(1), path(2), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy failed: " + ec.message());
    } else if (op == "move") {
      fs::create_directories(path(2).parent_path());
      fs::rename(path(1), path(2), ec);
      if (ec) return fail("move failed: " + ec.message());
    } else if (op == "extract" || op == "extract-msi") {
      std::string seven = op == "extract-msi" ? "7zz" : vars["global:ZARN_7Z"];
      if (seven.empty()) return fail("7z.exe not available; install 7zip first");
      zarn::platform::ProcessSpec spec;
      spec.argv = {seven, "x", path(1).string(), "-o" + path(2).string(), "-y"};
      auto r = zarn::platform::RunProcess(spec);
      if (!r || !r->Ok()) return fail("7z extract failed");
    } else if (op == "print") {
      std::cout << restAfter(line, 1) << "\n";
    } else if (op == "print-hex") {
      std::string hex = w.at(1), bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      std::cout << bytes;
    } else if (op == "exit") {
      std::cout.flush();
      return std::stoi(w.at(1));
    } else {
      std::cerr << "fake pwsh: unknown directive " << op << "\n";
      return 91;
    }
  }
  return 0;
}
