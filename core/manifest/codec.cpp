// Reading a manifest document into the record and writing it back.


#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/manifest/internal.hpp"
#include "core/platform/platform.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace {

// Signed, unsigned and floating values share the default label, so a stray 1 and a stray 1.5 are
// both reported as a number.
const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// Builds the one message form used for type mismatches. A numeric keep in the installer block
// reads "cannot unmarshal number into field installer.keep of type bool".
Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return Error("cannot unmarshal " + std::string(jsonKind(v)) + " into field " + std::string(field) + " of type " +
               std::string(want));
}

// Reads typed members of one JSON object; null and missing members leave the
// target untouched, any other wrong type is an error naming the field.
// Flexible values are moved out of the document, which the caller owns.
class Reader {
 public:
  // Keeps a reference to the object, which must outlive the reader. The prefix goes into error
  // texts only; lookups use the bare key.
  Reader(Json& obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  Status Str(std::string_view key, std::string& out) const {
    const Json* v = get(key);
    if (!v) return {};
    if (!v->is_string()) return std::unexpected(typeError(*v, name(key), "string"));
    out = v->get<std::string>();
    return {};
  }

  // Real buckets sometimes write a description over several lines as an
  // array of strings; it is joined into one text.
  Status StrOrStrings(std::string_view key, std::string& out, std::string_view joiner) const {
    const Json* v = get(key);
    // Whatever is not an array goes on to Str, which accepts an absent value and reports a wrong
    // type as an expected string.
    if (!v || !v->is_array()) return Str(key, out);
    std::vector<std::string> parts;
    // List turns null elements into empty strings, so ["a", null, "b"] reaches Join as three
    // parts.
    if (auto st = List(key, parts); !st) return st;
    out = Join(parts, joiner);
    return {};
  }

  // A string, or an array of strings (null elements allowed) kept whole:
  // extract_dir and extract_to give one value per URL that way.
  Status PerURL(std::string_view key, Json& out) const {
    Json* v = getMutable(key);
    if (!v) return {};
    if (!v->is_string() && !v->is_array()) return std::unexpected(typeError(*v, name(key), "[]string"));
    if (v->is_array()) {
      for (const auto& el : *v) {
        if (!el.is_null() && !el.is_string()) return std::unexpected(typeError(el, name(key), "string"));
      }
    }
    // Moving comes after the element check, so a failed call leaves the target as it was. The
    // moved-from member becomes null, and a second read of the same key would find nothing.
    out = std::move(*v);
    return {};
  }

  Status Bool(std::string_view key, bool& out) const {
    const Json* v = get(key);
    if (!v) return {};
    if (!v->is_boolean()) return std::unexpected(typeError(*v, name(key), "bool"));
    out = v->get<bool>();
    return {};
  }

  // Array of strings; with `allow_string` a single string is a one-element
  // list (an empty string is no element).
  Status List(std::string_view key, std::vector<std::string>& out, bool allow_string = false) const {
    const Json* v = get(key);
    if (!v) return {};
    if (allow_string && v->is_string()) {
      out.clear();
      if (!v->get_ref<const std::string&>().empty()) out.push_back(v->get<std::string>());
      return {};
    }
    if (!v->is_array()) return std::unexpected(typeError(*v, name(key), "[]string"));
    // Earlier contents are replaced, not extended. A bad element further on leaves the ones before
    // it in the target, so the list is meaningful only after success.
    out.clear();
    for (const auto& el : *v) {
      // A null element keeps its slot as an empty string, so the positions of later elements do
      // not shift.
      if (el.is_null()) {
        out.emplace_back();
      } else if (el.is_string()) {
        out.push_back(el.get<std::string>());
      } else {
        return std::unexpected(typeError(el, name(key), "string"));
      }
    }
    return {};
  }

  Status Map(std::string_view key, std::map<std::string, std::string>& out) const {
    const Json* v = get(key);
    if (!v) return {};
    if (!v->is_object()) return std::unexpected(typeError(*v, name(key), "map[string]string"));
    out.clear();
    for (const auto& [k, el] : v->items()) {
      // A null value keeps its key with an empty text instead of dropping the variable.
      if (el.is_null()) {
        out[k] = "";
      } else if (el.is_string()) {
        out[k] = el.get<std::string>();
      } else if (el.is_number() || el.is_boolean()) {
        // "VAR": 1 in real manifests means the text "1".
        out[k] = el.dump();
      } else {
        return std::unexpected(typeError(el, name(key), "string"));
      }
    }
    return {};
  }

  // Takes the object whole without looking at its members. Unlike Flexible it rejects other types,
  // and a null leaves the target alone.
  Status Object(std::string_view key, Json& out) const {
    Json* v = getMutable(key);
    if (!v) return {};
    if (!v->is_object()) return std::unexpected(typeError(*v, name(key), "map[string]interface {}"));
    out = std::move(*v);
    return {};
  }

  // Accepts whatever shape is there, null included, and leaves its interpretation to the code that
  // uses the field. The method is const yet empties the member in the document, because obj_ is a
  // reference.
  void Flexible(std::string_view key, Json& out) const {
    if (!obj_.is_object()) return;
    auto it = obj_.find(key);
    if (it != obj_.end()) out = std::move(*it);
  }

  // The one place where null and missing are made equal for the read-only accessors. The pointer
  // leads into the document, so it must not be used after that member has been moved out.
  const Json* get(std::string_view key) const {
    const Json* v = detail::Member(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  // Follows the same rule for null as get, but gives write access so that PerURL, Object and the
  // nested decoders can move values out.
  Json* getMutable(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    return it != obj_.end() && !it->is_null() ? &*it : nullptr;
  }
  std::string name(std::string_view key) const { return prefix_ + std::string(key); }

 private:
  Json& obj_;
  std::string prefix_;
};

// An absent installer leaves the defaults in place. The nested reader works on the sub-object with
// its own prefix, so a bad list element is reported under installer.args. Reading stops at the
// first error, while the script may have any shape.
Status decodeInstaller(const Reader& top, InstallerInfo& out) {
  Json* v = top.getMutable("installer");
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(typeError(*v, "installer", "object"));
  Reader r(*v, "installer.");
  r.Flexible("script", out.Script);
  if (auto st = r.List("args", out.Args, true); !st) return st;
  if (auto st = r.Bool("keep", out.Keep); !st) return st;
  return r.List("changes", out.Changes);
}

// Only the script is taken over; other members of the block do not reach the record and so are not
// written back by Encode.
Status decodeUninstaller(const Reader& top, UninstallerInfo& out) {
  Json* v = top.getMutable("uninstaller");
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(typeError(*v, "uninstaller", "object"));
  Reader(*v, "uninstaller.").Flexible("script", out.Script);
  return {};
}

Status decodeVersionProbe(const Reader& top, VersionProbeInfo& out) {
  Json* v = top.getMutable("versionProbe");
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(typeError(*v, "versionProbe", "object"));
  Reader r(*v, "versionProbe.");
  // The braced list is evaluated from left to right before the loop starts, so all five members
  // are read even if the first one fails. The loop then returns the first failure in list order.
  for (auto st : {r.Str("file", out.File), r.List("strategies", out.Strategies), r.List("args", out.Args),
                  r.Str("pattern", out.Pattern), r.Str("jsonKey", out.JsonKey)}) {
    if (!st) return st;
  }
  return {};
}

// Hollows out the document while filling the record, so the caller must not use the document
// afterwards. On an error the record is partly filled, and Decode discards it.
Status decodeInto(Json& doc, Manifest& m) {
  if (!doc.is_object()) return std::unexpected(typeError(doc, "manifest", "object"));
  Reader r(doc, "");
  r.Flexible("license", m.License);
  r.Flexible("url", m.URL);
  r.Flexible("hash", m.Hash);
  r.Flexible("suggest", m.Suggest);
  r.Flexible("pre_install", m.PreInstall);
  r.Flexible("post_install", m.PostInstall);
  r.Flexible("pre_uninstall", m.PreUninstall);
  r.Flexible("post_uninstall", m.PostUninstall);
  r.Flexible("bin", m.Bin);
  r.Flexible("shortcuts", m.Shortcuts);
  r.Flexible("env_add_path", m.EnvAddPath);
  r.Flexible("persist", m.Persist);
  r.Flexible("notes", m.Notes);
  r.Flexible("deprecated", m.Deprecated);
  // An architecture value of another shape carries no blocks; drop it.
  if (Json* arch = r.getMutable("architecture"); arch && arch->is_object()) m.Architecture = std::move(*arch);

  // The initializers run in the order written, and all of them run before the loop looks at a
  // result. That order decides which error is reported: with a numeric version and a numeric
  // homepage, the user hears about the version. The three depends lists also accept a single
  // string, so "git" becomes a list of one.
  const Status checks[] = {
      r.Str("version", m.Version),
      r.StrOrStrings("description", m.Description, " "),
      r.Str("homepage", m.Homepage),
      decodeInstaller(r, m.Installer),
      r.Str("extractor", m.Extractor),
      r.List("depends", m.Depends, true),
      r.List("depends_pre", m.DependsPre, true),
      r.List("depends_post", m.DependsPost, true),
      r.Map("env", m.Env),
      r.Map("env_set", m.EnvSet),
      decodeUninstaller(r, m.Uninstaller),
      r.Bool("innosetup", m.InnoSetup),
      r.PerURL("extract_dir", m.ExtractDir),
      r.PerURL("extract_to", m.ExtractTo),
      r.Object("autoupdate", m.Autoupdate),
      decodeVersionProbe(r, m.VersionProbe),
  };
  for (const auto& st : checks) {
    if (!st) return st;
  }
  return {};
}

// Applies the rules for required fields that decoding leaves open. A version is a must; a URL is
// too, unless an architecture object is present. The test is for an object only, and its blocks
// are not examined here.
Status validate(const Manifest& m) {
  if (m.Version.empty()) return Fail("manifest missing required field: version");
  bool has_arch = m.Architecture.is_object();
  if (m.GetURL().empty()) {
    if (!has_arch) return Fail("manifest missing required field: url");
    return {};
  }
  // A missing hash is accepted in two cases: the extractor is "noproxy", or there is an
  // architecture object. A plain manifest with a URL and neither of these fails.
  if (m.GetHash().empty() && m.Extractor != "noproxy" && !has_arch) {
    return Fail("manifest missing required field: hash");
  }
  return {};
}

// Flexible values are written unless null: an explicit `false` or "" in a
// document can mean something (deprecated: false still marks deprecation).
void putFlexible(Json& out, const char* key, const Json& v) {
  if (!v.is_null()) out[key] = v;
}

// With nothing set this gives an empty object, which Encode still writes under its key.
Json encodeInstaller(const InstallerInfo& in) {
  Json out = Json::object();
  putFlexible(out, "script", in.Script);
  SetIfNotEmpty(out, "args", in.Args);
  SetIfNotEmpty(out, "keep", in.Keep);
  SetIfNotEmpty(out, "changes", in.Changes);
  return out;
}

Json encodeVersionProbe(const VersionProbeInfo& p) {
  Json out = Json::object();
  SetIfNotEmpty(out, "file", p.File);
  SetIfNotEmpty(out, "strategies", p.Strategies);
  SetIfNotEmpty(out, "args", p.Args);
  SetIfNotEmpty(out, "pattern", p.Pattern);
  SetIfNotEmpty(out, "jsonKey", p.JsonKey);
  return out;
}

}  // namespace

// Encode asks this to decide whether the versionProbe key is written at all. A field added to the
// struct has to be tested here too, or a probe holding only that field would vanish on writing.
bool VersionProbeInfo::Empty() const {
  return File.empty() && Strategies.empty() && Args.empty() && Pattern.empty() && JsonKey.empty();
}

// Takes the document by value because decodeInto moves parts out of it. Only types are checked
// here; ForVersion relies on that and does its own test for a URL.
Result<Manifest> Decode(Json doc) {
  Manifest m;
  if (auto st = decodeInto(doc, m); !st) return std::unexpected(st.error());
  return m;
}

Result<Manifest> Parse(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return FailWrap("parse manifest JSON", doc.error());
  return DecodeChecked(std::move(*doc));
}

// Type errors get the same prefix as the syntax errors in Parse, while a missing required field is
// reported in its own words.
Result<Manifest> DecodeChecked(Json doc) {
  auto m = Decode(std::move(doc));
  if (!m) return FailWrap("parse manifest JSON", m.error());
  if (auto st = validate(*m); !st) return std::unexpected(st.error());
  return m;
}

Result<std::string> ReadManifestFile(const std::filesystem::path& path) {
  // One read sized by the file; a file that is longer (or grows meanwhile)
  // is read only up to one byte past the limit.
  auto text = platform::ReadFile(path, kMaxManifestBytes + 1);
  if (!text) {
    // Failing to open and failing to read are told apart for the user.
    bool opening = text.error().Message().starts_with("open ");
    // The distinction rests on the wording of the platform error: a message beginning with "open "
    // counts as a failure to open, anything else as a failure to read.
    return FailWrap(opening ? "open manifest" : "read manifest", text.error());
  }
  // A file of exactly kMaxManifestBytes passes. The one extra byte requested above is what reveals
  // that there is more.
  if (text->size() > kMaxManifestBytes) {
    // The name comes from a bucket and this line reaches a terminal.
    std::string why = fmt::format("manifest {} is larger than {} MiB; skipped", EscapeControls(path.string()),
                                  kMaxManifestBytes >> 20);
    // Logged as well as returned, so the reason is on record even where a caller drops the error.
    log::Warn(why);
    return Fail(why, ErrorKind::InvalidArgument);
  }
  return text;
}

// Read errors are passed on unchanged, and an oversized file is turned away before the JSON parser
// sees it.
Result<Manifest> ParseFile(const std::filesystem::path& path) {
  auto text = ReadManifestFile(path);
  if (!text) return std::unexpected(text.error());
  return Parse(*text);
}

// Writes a document that Decode can read back, which ForVersion depends on. Keys assigned
// directly, such as license, url and bin, appear even when the value is null; the others are left
// out when there is nothing to say. Document keys without a field in the record are lost on the
// way.
Json Encode(const Manifest& m) {
  Json out = Json::object();
  out["version"] = m.Version;
  out["description"] = m.Description;
  out["homepage"] = m.Homepage;
  out["license"] = m.License;
  out["url"] = m.URL;
  out["hash"] = m.Hash;
  out["installer"] = encodeInstaller(m.Installer);
  SetIfNotEmpty(out, "extractor", m.Extractor);
  SetIfNotEmpty(out, "depends", m.Depends);
  SetIfNotEmpty(out, "depends_pre", m.DependsPre);
  SetIfNotEmpty(out, "depends_post", m.DependsPost);
  putFlexible(out, "suggest", m.Suggest);
  SetIfNotEmpty(out, "env", m.Env);
  SetIfNotEmpty(out, "env_set", m.EnvSet);
  putFlexible(out, "pre_install", m.PreInstall);
  putFlexible(out, "post_install", m.PostInstall);
  putFlexible(out, "pre_uninstall", m.PreUninstall);
  putFlexible(out, "post_uninstall", m.PostUninstall);
  Json uninstaller = Json::object();
  putFlexible(uninstaller, "script", m.Uninstaller.Script);
  out["uninstaller"] = std::move(uninstaller);
  out["bin"] = m.Bin;
  putFlexible(out, "shortcuts", m.Shortcuts);
  putFlexible(out, "env_add_path", m.EnvAddPath);
  SetIfNotEmpty(out, "innosetup", m.InnoSetup);
  SetIfNotEmpty(out, "architecture", m.Architecture);
  SetIfNotEmpty(out, "extract_dir", m.ExtractDir);
  SetIfNotEmpty(out, "extract_to", m.ExtractTo);
  putFlexible(out, "persist", m.Persist);
  putFlexible(out, "notes", m.Notes);
  putFlexible(out, "deprecated", m.Deprecated);
  SetIfNotEmpty(out, "autoupdate", m.Autoupdate);
  if (!m.VersionProbe.Empty()) out["versionProbe"] = encodeVersionProbe(m.VersionProbe);
  return out;
}

}  // namespace zarn::manifest
