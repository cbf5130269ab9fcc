// A manifest read for its index entry alone. The scanner walks the JSON once,
// checks its syntax as strictly as the JSON library does, decodes only the
// strings an entry keeps, and checks the members whose type decides whether
// the full parse accepts the manifest. It never refuses a text itself: where
// it is not sure (syntax it does not take, an escape it does not decode, a
// type the full parse would refuse, a manifest that fails the checks) it
// answers nothing and the caller runs the full parse, so the two can differ
// in speed only.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/strings.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#include "core/engine/internal/runtime/searchindex.hpp"

namespace zarn::runtime {
namespace {

// Deeper documents go to the full parse, which has no such limit.
constexpr int kMaxDepth = 64;
// Longer numbers may overflow a double, which the JSON library refuses.
constexpr size_t kMaxNumberLength = 300;

// Bytes a string's plain run stops at: the quote, the backslash, control
// characters and everything outside ASCII.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Where the plain run of a string starting at `p` ends: the first byte
// that kStringStop names, or `end`. Sixteen bytes at a time where the
// processor has SSE2 (every x86-64 does), eight elsewhere.
const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, bytes from 0x80 up are negative: below the blank as controls are.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(stop)) return p + std::countr_zero(static_cast<unsigned>(mask));
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below the blank
    if ((w & kHigh) | control | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) break;
  }
#endif
  while (p < end && !kStringStop[*p]) ++p;
  return p;
}

enum class Kind { String, Object, Array, True, False, Null, Number, Bad };

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  std::optional<IndexFields> Manifest() {
    // The JSON library skips a UTF-8 byte order mark.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    ws();
    if (!object([this](std::string_view key) { return member(key); })) return std::nullopt;
    ws();
    if (p_ != end_) return std::nullopt;
    if (version_.empty()) return std::nullopt;
    // What the full parse requires of a manifest without architecture blocks.
    if (!has_arch_ && (!has_url_ || (!has_hash_ && extractor_ != "noproxy"))) return std::nullopt;
    IndexFields f;
    f.Version = std::move(version_);
    f.Description = std::move(description_);
    f.Homepage = std::move(homepage_);
    f.Deprecated = deprecated_;
    return f;
  }

 private:
  // ---- The members an entry or the full parse's checks look at -------------

  bool member(std::string_view key) {
    switch (key.size()) {
      case 3:
        if (key == "url") return nonEmptyText(has_url_);
        if (key == "env") return envMap();
        break;
      case 4:
        if (key == "hash") return nonEmptyText(has_hash_);
        break;
      case 7:
        if (key == "version") return text(version_);
        if (key == "depends") return textOrTexts();
        if (key == "env_set") return envMap();
        break;
      case 8:
        if (key == "homepage") return text(homepage_);
        break;
      case 9:
        if (key == "extractor") return text(extractor_);
        if (key == "installer") return nullOr([this] { return installer(); });
        if (key == "innosetup") return nullOrBool();
        break;
      case 10:
        if (key == "deprecated") return deprecation();
        if (key == "autoupdate") return nullOr([this] { return anyObject(); });
        if (key == "extract_to") return textOrTexts();
        break;
      case 11:
        if (key == "description") return description();
        if (key == "uninstaller") return nullOr([this] { return anyObject(); });
        if (key == "depends_pre") return textOrTexts();
        if (key == "extract_dir") return textOrTexts();
        break;
      case 12:
        if (key == "depends_post") return textOrTexts();
        if (key == "versionProbe") return nullOr([this] { return versionProbe(); });
        if (key == "architecture") {
          has_arch_ = kind() == Kind::Object;
          return value(0);
        }
        break;
    }
    return value(0);
  }

  // A string (kept) or null (as if absent).
  bool text(std::string& out) {
    out.clear();
    if (kind() == Kind::Null) return literal("null");
    return kind() == Kind::String && string(&out);
  }

  // null, a string, or an array of strings and nulls.
  bool textOrTexts() {
    if (kind() == Kind::Null) return literal("null");
    if (kind() == Kind::String) return string(nullptr);
    if (kind() != Kind::Array) return false;
    return array([this] { return kind() == Kind::Null ? literal("null") : kind() == Kind::String && string(nullptr); });
  }

  // A string, or an array of strings and nulls joined by blanks.
  bool description() {
    if (kind() != Kind::Array) return text(description_);
    description_.clear();
    bool first = true;
    return array([this, &first] {
      if (!first) description_ += ' ';
      first = false;
      if (kind() == Kind::Null) return literal("null");
      std::string part;
      if (kind() != Kind::String || !string(&part)) return false;
      description_ += part;
      return true;
    });
  }

  // Whether a url or hash value holds a text that is not empty: itself, or
  // one of its direct elements. Any shape is accepted.
  bool nonEmptyText(bool& out) {
    out = false;
    if (kind() == Kind::String) {
      out = p_[1] != '"';
      return string(nullptr);
    }
    if (kind() != Kind::Array) return value(0);
    return array([this, &out] {
      if (kind() == Kind::String) out |= p_[1] != '"';
      return value(1);
    });
  }

  bool deprecation() {
    Kind k = kind();
    if (k == Kind::Null) {
      deprecated_ = false;
      return literal("null");
    }
    if (k != Kind::String) {
      deprecated_ = true;  // false, 0, {} and [] mark it too
      return value(0);
    }
    std::string s;
    if (!string(&s)) return false;
    deprecated_ = !TrimView(s).empty();
    return true;
  }

  // null, or an object of nulls, texts, numbers and booleans.
  bool envMap() {
    if (kind() == Kind::Null) return literal("null");
    return object([this](std::string_view) {
      Kind k = kind();
      return k != Kind::Object && k != Kind::Array && value(1);
    });
  }

  bool installer() {
    return object([this](std::string_view key) {
      if (key == "args") return textOrTexts();
      if (key == "keep") return nullOrBool();
      if (key == "changes") return kind() != Kind::String && textOrTexts();
      return value(1);
    });
  }

  bool versionProbe() {
    return object([this](std::string_view key) {
      if (key == "file" || key == "pattern" || key == "jsonKey") {
        std::string ignored;
        return text(ignored);
      }
      if (key == "strategies" || key == "args") return kind() != Kind::String && textOrTexts();
      return value(1);
    });
  }

  bool anyObject() { return kind() == Kind::Object && value(0); }

  // null (as if absent), else what `check` says of the value.
  template <class Check>
  bool nullOr(Check&& check) {
    return kind() == Kind::Null ? literal("null") : check();
  }

  bool nullOrBool() {
    switch (kind()) {
      case Kind::Null:
        return literal("null");
      case Kind::True:
        return literal("true");
      case Kind::False:
        return literal("false");
      default:
        return false;
    }
  }

  // ---- JSON syntax -----------------------------------------------------------

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Kind kind() const {
    if (p_ == end_) return Kind::Bad;
    switch (*p_) {
      case '"':
        return Kind::String;
      case '{':
        return Kind::Object;
      case '[':
        return Kind::Array;
      case 't':
        return Kind::True;
      case 'f':
        return Kind::False;
      case 'n':
        return Kind::Null;
      case '-':
        return Kind::Number;
      default:
        return *p_ >= '0' && *p_ <= '9' ? Kind::Number : Kind::Bad;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(int depth) {
    switch (kind()) {
      case Kind::String:
        return string(nullptr);
      case Kind::Object:
        if (depth >= kMaxDepth) return false;
        return object([this, depth](std::string_view) { return value(depth + 1); });
      case Kind::Array:
        if (depth >= kMaxDepth) return false;
        return array([this, depth] { return value(depth + 1); });
      case Kind::True:
        return literal("true");
      case Kind::False:
        return literal("false");
      case Kind::Null:
        return literal("null");
      case Kind::Number:
        return number();
      case Kind::Bad:
        return false;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?; an exponent goes to the full parse.
  bool number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return false;
    if (*p_++ != '0') {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return static_cast<size_t>(p_ - start) <= kMaxNumberLength;
  }

  // `each(key)` is called with the cursor on the member's value and must
  // consume it.
  template <class Each>
  bool object(Each&& each) {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string decoded;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!plainKey(key)) {
        // A key with escapes or other than ASCII, decoded.
        decoded.clear();
        if (!string(&decoded)) return false;
        key = decoded;
      }
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!each(key)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
      ws();
    }
  }

  template <class Each>
  bool array(Each&& each) {
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!each()) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
      ws();
    }
  }

  // A key of plain ASCII, taken in place; false (cursor unmoved) otherwise.
  bool plainKey(std::string_view& key) {
    const unsigned char* q = plainRun(p_ + 1, end_);
    if (q == end_ || *q != '"') return false;
    key = std::string_view(reinterpret_cast<const char*>(p_ + 1), static_cast<size_t>(q - p_ - 1));
    p_ = q + 1;
    return true;
  }

  // A string with the cursor on its opening quote, checked and, when `out`
  // is given, decoded into it.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const unsigned char* run = p_;
      p_ = plainRun(p_, end_);
      if (out) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const unsigned char* start = p_;
        if (!utf8()) return false;
        if (out) out->append(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      } else {
        return false;  // a control character
      }
    }
  }

  bool escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    char c = static_cast<char>(p_[1]);
    p_ += 2;
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicodeEscape(out);
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  // \uXXXX outside the surrogates; a surrogate pair goes to the full parse.
  bool unicodeEscape(std::string* out) {
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char h = p_[i];
      uint32_t v;
      if (h >= '0' && h <= '9') {
        v = h - '0';
      } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
        v = (h | 0x20) - 'a' + 10;
      } else {
        return false;
      }
      cp = cp << 4 | v;
    }
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (!out) return true;
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool utf8() {
    unsigned char c = *p_;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += more + 1;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string version_, description_, homepage_, extractor_;
  bool has_url_ = false, has_hash_ = false, has_arch_ = false, deprecated_ = false;
};

}  // namespace

std::optional<IndexFields> ScanIndexFields(std::string_view text) { return Scanner(text).Manifest(); }

}  // namespace zarn::runtime
