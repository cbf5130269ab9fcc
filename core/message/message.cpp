/*
 * Builds the English text for a key in three steps: a binary search of the catalog, a choice
 * between the entry's main and variant text by its two rules, and one pass that fills in the
 * placeholders. The rules and the placeholders read arguments through the same helpers, so they
 * agree on what a bad argument means: a missing or mistyped one reads as empty text or 0 and does
 * not fail.
 */
#include "core/message/message.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::message {
namespace {

const Json* argValue(const Args& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// A text argument counts only when it is a string.
std::string textArg(const Args& args, std::string_view name) {
  const Json* v = argValue(args, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Integers are used as they are, floating-point numbers truncated; anything
// else counts as 0.
long long numberArg(const Args& args, std::string_view name) {
  const Json* v = argValue(args, name);
  if (!v) return 0;
  // The JSON library also reports unsigned values as integers, so they are excluded here and
  // capped below; read as signed, a huge one would turn negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // NaN passes through clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(d)) return 0;
    // Just under the long long maximum of about 9.22e18, so the cast below stays in range.
    constexpr double kMax = 9.2e18;
    return static_cast<long long>(std::trunc(std::clamp(d, -kMax, kMax)));
  }
  return 0;
}

bool holds(const Rule& r, const Args& args) {
  switch (r.cond) {
    // An unused slot holds, so an entry with one rule is not blocked by its empty and_when.
    // FormatEN must therefore test when.cond itself.
    case Cond::None: return true;
    case Cond::Empty: return textArg(args, r.arg).empty();
    case Cond::Below: return numberArg(args, r.arg) < r.bound;
    case Cond::AtLeast: return numberArg(args, r.arg) >= r.bound;
    case Cond::Equals: return numberArg(args, r.arg) == r.bound;
  }
  return false;
}

// Expands "{name}" (text) and "{name:d}" (number); any other brace is kept.
std::string expand(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view spec = text.substr(open + 1, close - open - 1);
    if (spec.ends_with(":d")) {
      out += std::to_string(numberArg(args, spec.substr(0, spec.size() - 2)));
    } else {
      out += textArg(args, spec);
    }
    // Scanning resumes after the brace in the template, so inserted values are not expanded.
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

const Entry* Find(std::string_view key) {
  auto cat = Catalog();
  auto it = std::lower_bound(cat.begin(), cat.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == cat.end() || it->key != key) return nullptr;
  return &*it;
}

std::string FormatEN(std::string_view key, const Args& args) {
  const Entry* e = Find(key);
  if (!e) return std::string(key);
  bool useVariant = e->when.cond != Cond::None && holds(e->when, args) && holds(e->and_when, args);
  return expand(useVariant ? e->variant : e->text, args);
}

}  // namespace zarn::message
