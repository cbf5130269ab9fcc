// zarn download URL [--hash ALGO:HEX]: stores a URL's content in the store
// and prints its key. With --hash, content that does not match fails and
// nothing is stored.
#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress_view.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/downloader/downloader.hpp"
#include "core/downloader/hash.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/progress/progress.hpp"
#include "core/store/store.hpp"

namespace zarn::cli {
namespace {

struct DownloadArgs {
  std::string url;
  std::string hash;
};

struct ExpectedHash {
  std::string algo;
  std::string value;
};

// "ALGO:HEX" with one of the four algorithms, or bare hex for SHA-256; the
// value must have the algorithm's length, so a typo fails before any
// transfer.
Result<ExpectedHash> parseHash(std::string_view text) {
  std::string t = ToLower(Trim(text));
  ExpectedHash out{"sha256", t};
  if (auto colon = t.find(':'); colon != std::string::npos) {
    out.algo = t.substr(0, colon);
    out.value = t.substr(colon + 1);
  }
  auto algo = downloader::ParseHashAlgo(out.algo);
  if (!algo || out.algo.empty()) return Fail("unsupported hash algorithm: " + out.algo);
  if (!IsHex(out.value) || out.value.size() != downloader::HexDigestLength(*algo)) {
    return Fail("--hash: expected " + std::to_string(downloader::HexDigestLength(*algo)) +
                " hexadecimal digits after \"" + out.algo + ":\"");
  }
  return out;
}

downloader::Options optionsFor(const std::filesystem::path& root, const Globals& g) {
  downloader::Options o;
  // A settings file that does not read leaves the defaults in place.
  config::Settings s = config::LoadSettingsOrDefault(root);
  o.workers = s.DownloadWorkers;
  o.github_proxies = s.GitHubProxies;
  o.verbose = g.verbose || s.Verbose;
  return o;
}

int runDownload(const Globals& g, const DownloadArgs& args) {
  std::optional<ExpectedHash> expected;
  if (!args.hash.empty()) {
    auto h = parseHash(args.hash);
    if (!h) {
      return Failed(g, Error(h.error().Message(), ErrorKind::InvalidArgument));
    }
    expected = *h;
  }
  auto root = RootDir();
  if (!root) {
    return Failed(g, root.error());
  }
  auto st = store::NewStore(layout::RootLayout(*root).Store());
  if (!st) {
    return Failed(g, Error::Wrap("failed to initialize cache store", st.error()));
  }
  if (auto p = st->Prereqs(); !p) {
    return Failed(g, Error::Wrap("failed to initialize cache store layout", p.error()));
  }
  downloader::Task task;
  task.URL = args.url;
  auto parsed = manifest::ParseURL(args.url);
  task.Filename = parsed ? parsed->FileName : "download";
  if (parsed) task.URL = parsed->URL;
  if (expected) {
    task.HashAlgo = expected->algo;
    task.HashValue = expected->value;
  }
  downloader::Downloader dl(*st, optionsFor(*root, g));
  auto view = ProgressView::ForStderr();
  auto res = dl.DownloadWithCache(InterruptibleContext().WithReporter(view), task);
  view->Finish();
  if (res.Error) {
    return Failed(g, *res.Error);
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"key", res.Hash}, {"size", res.Size}, {"fromStore", res.FromStore}}) << '\n';
  } else {
    std::cout << res.Hash << '\n';
  }
  return 0;
}

}  // namespace

void RegisterDownloadCommands(CLI::App& app, Globals& g) {
  auto args = std::make_shared<DownloadArgs>();
  auto* cmd = app.add_subcommand("download", "Download a URL into the store and print its key");
  cmd->fallthrough();
  cmd->add_option("url", args->url, "URL to download (http, https, ftp or file)")->required();
  cmd->add_option("--hash", args->hash, "Expected hash as ALGO:HEX (sha256, sha1, sha512, md5)");
  cmd->callback([&g, args] { g.run = [&g, args] { return runDownload(g, *args); }; });
}

}  // namespace zarn::cli
