// zarn download URL [--hash ALGO:HEX]: stores a URL's content in the store
// and prints its key. With --hash, content that does not match fails and
// nothing is stored.
#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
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

int runDownload(Session& s, const DownloadArgs& args) {
  const Globals& g = s.globals();
  std::optional<ExpectedHash> expected;
  if (!args.hash.empty()) {
    auto h = parseHash(args.hash);
    if (!h) {
      return s.Failed(Error(h.error().Message(), ErrorKind::InvalidArgument));
    }
    expected = *h;
  }
  auto dl = s.Downloader();
  if (!dl) {
    return s.Failed(dl.error());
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
  // A cleanup running meanwhile must not take the object between its
  // arrival and the key being printed.
  auto lease = (*dl)->Store().AcquireInstallLease(s.Ctx());
  if (!lease) return s.Failed(lease.error());
  auto res = (*dl)->DownloadWithCache(s.Ctx(), task);
  s.FinishProgress();
  if (res.Error) {
    return s.Failed(*res.Error);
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
  cmd->callback([&g, args] { g.run = [&g, args] { Session s(g); return runDownload(s, *args); }; });
}

}  // namespace zarn::cli
