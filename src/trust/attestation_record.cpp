/*
 * Reads the attestation script's JSON line into AttestationResult and writes records back as Json.
 * Reader is a strict recursive-descent parser over one string_view: pos_ is its only cursor, each
 * fault throws ReadError carrying a line and column, and parse_attestation_result turns that into
 * the error text. Typed readers (text, opt_text, boolean, float64, list, record) check each
 * field's type as it is read, record matches keys against a field table, and any() keeps free-form
 * values such as doc_steps. The to_json functions write every field, with null for absent
 * optionals.
 */
#include "trust/attestation_record.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/text_format.hpp"

namespace qm {

namespace {

// A read error: the message with its position already appended.
struct ReadError : std::runtime_error {
  explicit ReadError(const std::string& text) : std::runtime_error(text) {}
};

// Nesting deeper than this many lists, objects or records is refused, which bounds the recursion.
constexpr int kDepthLimit = 128;

// A number as the reader met it: an unsigned or signed integer, or a float.
struct Number {
  // Integers keep their exact value when they fit 64 bits; the kind tells which member holds it.
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  double as_double() const { return kind == Unsigned ? double(u) : kind == Signed ? double(i) : f; }
};

// Makes a float read as one in messages: fmt gives "1" for 1.0, which becomes "1.0", while
// "1e+20", "nan" and "inf" already hold one of these characters.
std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Every reader method advances pos_ and throws ReadError at the first fault.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  AttestationResult result();
  // Anything after the value but whitespace is an error.
  void end() {
    if (skip_ws()) throw peek_error("trailing characters");
  }

 private:
  // Line and column of the bytes read before index i: the column counts the bytes of its line.
  std::string position(size_t i) const {
    size_t line = 1, column = 0;
    for (size_t k = 0; k < i && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format(" at line {} column {}", line, column);
  }
  ReadError error_here(const std::string& msg) const { return ReadError(msg + position(pos_)); }
  // Points one byte past pos_, clamped to the end, at the byte that was looked at but not
  // consumed.
  ReadError peek_error(const std::string& msg) const {
    return ReadError(msg + position(std::min(pos_ + 1, s_.size())));
  }

  bool skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    return pos_ < s_.size();
  }
  // Needs pos_ below the size, which skip_ws is checked for first.
  char peek() const { return s_[pos_]; }

  // Matches the rest of a keyword after its first letter; a wrong byte is consumed before the
  // throw, so the column points past it.
  void ident(std::string_view rest) {
    for (char c : rest) {
      if (pos_ >= s_.size()) throw error_here("EOF while parsing a value");
      if (s_[pos_] != c) {
        ++pos_;
        throw error_here("expected ident");
      }
      ++pos_;
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits, e.g. "00e9" gives 0xE9.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) throw error_here("EOF while parsing a string");
      int h = hex_value(s_[pos_++]);
      if (h < 0) throw error_here("invalid escape");
      v = v * 16 + uint32_t(h);
    }
    return v;
  }

  // UTF-8 encoding for code points up to 0x10FFFF; string_body never passes a surrogate value.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // The string whose opening quote is at pos_.
  std::string string_body() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) throw error_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      // Raw bytes below 0x20 must be escaped; bytes from 0x80 up are copied as they are.
      if (c < 0x20) throw error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(char(c));
        continue;
      }
      if (pos_ >= s_.size()) throw error_here("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          // A low surrogate cannot start a pair, so one alone is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw error_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              throw error_here("unexpected end of hex escape");
            pos_ += 2;
            uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: throw error_here("invalid escape");
      }
    }
  }

  bool is_digit(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // JSON number grammar: optional minus, no leading zeros ("01" fails), optional fraction and
  // exponent, each needing at least one digit.
  Number number() {
    size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (!is_digit(pos_)) throw peek_error("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (is_digit(pos_)) throw peek_error("invalid number");
    } else {
      while (is_digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      // A dot with no digit after it fails; at the end of input the message says EOF instead.
      if (!is_digit(pos_)) throw peek_error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (is_digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!is_digit(pos_)) throw peek_error(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (is_digit(pos_)) ++pos_;
    }
    std::string text(s_.substr(start, pos_ - start));
    Number n;
    // Integers go through strtoll or strtoull; on overflow errno is ERANGE and the text is read as
    // a double instead, so 18446744073709551616 becomes a float.
    if (!is_float) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          n.kind = Number::Signed;
          n.i = v;
          return n;
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          n.kind = Number::Unsigned;
          n.u = v;
          return n;
        }
      }
    }
    n.kind = Number::Float;
    n.f = std::strtod(text.c_str(), nullptr);
    // Too large even for a double, e.g. "1e400".
    if (!std::isfinite(n.f)) throw error_here("number out of range");
    return n;
  }

  // Names a number as the type error shows it, such as integer `5` or floating point `1.0`.
  static std::string describe(const Number& n) {
    switch (n.kind) {
      case Number::Unsigned: return fmt::format("integer `{}`", n.u);
      case Number::Signed: return fmt::format("integer `{}`", n.i);
      case Number::Float: return fmt::format("floating point `{}`", float_text(n.f));
    }
    return "number";
  }

  // The value at pos_ has the wrong type: read it far enough to name it, then fail.
  [[noreturn]] void invalid_type(const std::string& expected) {
    if (!skip_ws()) throw peek_error("EOF while parsing a value");
    std::string what;
    char c = peek();
    if (c == 'n') {
      ++pos_;
      ident("ull");
      what = "null";
    } else if (c == 't') {
      ++pos_;
      ident("rue");
      what = "boolean `true`";
    } else if (c == 'f') {
      ++pos_;
      ident("alse");
      what = "boolean `false`";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      what = describe(number());
    } else if (c == '"') {
      what = "string " + quoted(std::string_view(string_body()));
    } else if (c == '[') {
      what = "sequence";
    } else if (c == '{') {
      what = "map";
    } else {
      throw peek_error("expected value");
    }
    throw error_here(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  // Each list, object and record counts one level; leave is skipped when a throw unwinds, which
  // ends the read anyway.
  void enter() {
    if (++depth_ > kDepthLimit) throw error_here("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Any JSON value, keys in the order read.
  Json any() {
    if (!skip_ws()) throw peek_error("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n':
        ++pos_;
        ident("ull");
        return nullptr;
      case 't':
        ++pos_;
        ident("rue");
        return true;
      case 'f':
        ++pos_;
        ident("alse");
        return false;
      case '"': return string_body();
      case '[': {
        enter();
        ++pos_;
        Json arr = Json::array();
        sequence([&] { arr.push_back(any()); });
        leave();
        return arr;
      }
      case '{': {
        enter();
        ++pos_;
        Json obj = Json::object();
        object([&](const std::string& key) { obj[key] = any(); });
        leave();
        return obj;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = number();
          // The number's kind carries into the Json value: unsigned, signed or float.
          if (n.kind == Number::Unsigned) return n.u;
          if (n.kind == Number::Signed) return n.i;
          return n.f;
        }
        throw peek_error("expected value");
    }
  }

  // The elements of a list whose "[" has been read, up to and including its "]".
  void sequence(const std::function<void()>& element) {
    bool first = true;
    for (;;) {
      if (!skip_ws()) throw peek_error("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++pos_;
        return;
      }
      if (!first) {
        if (c != ',') throw peek_error("expected `,` or `]`");
        ++pos_;
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        if (peek() == ']') throw peek_error("trailing comma");
      }
      first = false;
      element();
    }
  }

  // The members of an object whose "{" has been read, up to and including its "}".
  // member reads the value after the colon.
  void object(const std::function<void(const std::string&)>& member) {
    bool first = true;
    for (;;) {
      if (!skip_ws()) throw peek_error("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++pos_;
        return;
      }
      if (!first) {
        if (c != ',') throw peek_error("expected `,` or `}`");
        ++pos_;
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        c = peek();
        if (c == '}') throw peek_error("trailing comma");
      }
      first = false;
      if (c != '"') throw peek_error("key must be a string");
      std::string key = string_body();
      // Remembered so a duplicate-field error can point just after the key.
      key_end_ = pos_;
      if (!skip_ws()) throw peek_error("EOF while parsing an object");
      if (peek() != ':') throw peek_error("expected `:`");
      ++pos_;
      member(key);
    }
  }

  // Typed field readers.
  std::string text() {
    if (skip_ws() && peek() == '"') return string_body();
    invalid_type("a string");
  }
  // null gives nothing; another word starting with n fails in ident, and anything else must be a
  // string.
  OptText opt_text() {
    if (skip_ws() && peek() == 'n') {
      ++pos_;
      ident("ull");
      return std::nullopt;
    }
    return text();
  }
  bool boolean() {
    if (skip_ws()) {
      if (peek() == 't') {
        ++pos_;
        ident("rue");
        return true;
      }
      if (peek() == 'f') {
        ++pos_;
        ident("alse");
        return false;
      }
    }
    invalid_type("a boolean");
  }
  // Integers are accepted too and widened to double.
  double float64() {
    if (skip_ws() && (peek() == '-' || (peek() >= '0' && peek() <= '9'))) return number().as_double();
    invalid_type("f64");
  }
  // JSON null is the absent value; anything else is kept as read.
  std::optional<Json> opt_any() {
    Json v = any();
    if (v.is_null()) return std::nullopt;
    return v;
  }
  template <class T>
  std::vector<T> list(const std::function<T()>& element) {
    // Each element is read by element; the list counts one depth level.
    if (!skip_ws() || peek() != '[') invalid_type("a sequence");
    enter();
    ++pos_;
    std::vector<T> out;
    sequence([&] { out.push_back(element()); });
    leave();
    return out;
  }

  // A record: fields maps each known key to its reader; required keys are checked in order
  // once the object has ended.
  struct Field {
    const char* key;
    std::function<void()> read;
    bool required = false;
  };
  // A known key seen twice fails at the position after its second occurrence; an unknown key's
  // value is read and dropped, depth checks included. Missing required keys are reported after the
  // closing brace, the first in table order, e.g. "missing field `host`".
  void record(const char* name, const std::vector<Field>& fields) {
    if (!skip_ws()) throw peek_error("EOF while parsing a value");
    if (peek() != '{') invalid_type(std::string("struct ") + name);
    enter();
    ++pos_;
    std::set<std::string> seen;
    object([&](const std::string& key) {
      for (const Field& f : fields) {
        if (key != f.key) continue;
        if (!seen.insert(key).second) {
          pos_ = key_end_;
          skip_ws();
          throw error_here(fmt::format("duplicate field `{}`", key));
        }
        f.read();
        return;
      }
      (void)any();  // an unknown key: its value is skipped
    });
    leave();
    for (const Field& f : fields)
      if (f.required && !seen.count(f.key)) throw error_here(fmt::format("missing field `{}`", f.key));
  }

  EnclaveAttestation enclave() {
    EnclaveAttestation e;
    // Only host is required; a field left out keeps the default of EnclaveAttestation.
    record("EnclaveAttestation", {{"host", [&] { e.host = text(); }, true},
                                  {"predicate", [&] { e.predicate = opt_text(); }},
                                  {"live_measurement", [&] { e.live_measurement = opt_text(); }},
                                  {"live_measurement2", [&] { e.live_measurement2 = opt_text(); }},
                                  {"published_measurement", [&] { e.published_measurement = opt_text(); }},
                                  {"published_measurement2", [&] { e.published_measurement2 = opt_text(); }},
                                  {"tls_key_fp", [&] { e.tls_key_fp = opt_text(); }},
                                  {"hpke_key", [&] { e.hpke_key = opt_text(); }},
                                  {"raw_quote_b64gz", [&] { e.raw_quote_b64gz = opt_text(); }},
                                  {"raw_quote_hex", [&] { e.raw_quote_hex = opt_text(); }},
                                  {"release_repo", [&] { e.release_repo = opt_text(); }},
                                  {"release_tag", [&] { e.release_tag = opt_text(); }},
                                  {"live_url", [&] { e.live_url = opt_text(); }},
                                  {"release_url", [&] { e.release_url = opt_text(); }},
                                  {"match", [&] { e.match = boolean(); }},
                                  {"error", [&] { e.error = opt_text(); }}});
    return e;
  }
  std::vector<EnclaveAttestation> enclaves() {
    return list<EnclaveAttestation>([&] { return enclave(); });
  }

  // The shared fields first, then the record's own, in declaration order.
  std::vector<Field> outcome_fields(AttestationOutcome& o, std::vector<Field> own) {
    std::vector<Field> fields = {{"provider", [&] { o.provider = text(); }, true},
                                 {"model", [&] { o.model = text(); }, true},
                                 {"ok", [&] { o.ok = boolean(); }, true},
                                 {"fingerprint", [&] { o.fingerprint = opt_text(); }},
                                 {"error", [&] { o.error = opt_text(); }},
                                 {"ts", [&] { o.ts = float64(); }, true},
                                 {"transient", [&] { o.transient = boolean(); }},
                                 {"traceback", [&] { o.traceback = opt_text(); }},
                                 {"doc_steps", [&] { o.doc_steps = opt_any(); }}};
    // The own fields follow the shared ones; record searches keys in this order.
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
  }

  ConstituentAttestation constituent() {
    ConstituentAttestation c;
    record("ConstituentAttestation",
           outcome_fields(c, {{"deployment_tag", [&] { c.deployment_tag = opt_text(); }},
                              {"model_repo", [&] { c.model_repo = opt_text(); }},
                              {"enclaves", [&] { c.enclaves = enclaves(); }},
                              {"roles", [&] { c.roles = list<std::string>([&] { return text(); }); }},
                              {"failure_class", [&] { c.failure_class = opt_text(); }}}));
    return c;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t key_end_ = 0;
  int depth_ = 0;
};

AttestationResult Reader::result() {
  AttestationResult r;
  record("AttestationResult",
         outcome_fields(r, {{"constituents",
                             [&] { r.constituents = list<ConstituentAttestation>([&] { return constituent(); }); }},
                            {"router",
                             [&] {
                               // router may be null, which resets it, or an EnclaveAttestation
                               // record.
                               if (skip_ws() && peek() == 'n') {
                                 ++pos_;
                                 ident("ull");
                                 r.router.reset();
                               } else {
                                 r.router = enclave();
                               }
                             }},
                            {"deployment_tag", [&] { r.deployment_tag = opt_text(); }},
                            {"model_repo", [&] { r.model_repo = opt_text(); }},
                            {"enclaves", [&] { r.enclaves = enclaves(); }},
                            {"failure_class", [&] { r.failure_class = opt_text(); }}}));
  return r;
}

Json opt(const OptText& t) { return t ? Json(*t) : Json(nullptr); }

Json ts_json(double ts) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(ts)) return nullptr;
  return ts;  // written in the shortest form that reads back; whole numbers keep ".0"
}

// Writes every shared field, absent optionals as null, so the shape does not depend on which were
// read.
Json outcome_json(const AttestationOutcome& o) {
  Json j = Json::object();
  j["provider"] = o.provider;
  j["model"] = o.model;
  j["ok"] = o.ok;
  j["fingerprint"] = opt(o.fingerprint);
  j["error"] = opt(o.error);
  j["ts"] = ts_json(o.ts);
  j["transient"] = o.transient;
  j["traceback"] = opt(o.traceback);
  j["doc_steps"] = o.doc_steps ? *o.doc_steps : Json(nullptr);
  return j;
}

// Each item goes through its own to_json overload.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

}  // namespace

// The whole text must be one AttestationResult with only white space after it; a ReadError becomes
// the error text.
Result<AttestationResult> parse_attestation_result(std::string_view text) {
  try {
    Reader reader(text);
    AttestationResult r = reader.result();
    reader.end();
    return r;
  } catch (const ReadError& e) {
    return Err{e.what()};
  }
}

// Every field is written, absent ones as null; match is always a boolean.
Json to_json(const EnclaveAttestation& e) {
  Json j = Json::object();
  j["host"] = e.host;
  j["predicate"] = opt(e.predicate);
  j["live_measurement"] = opt(e.live_measurement);
  j["live_measurement2"] = opt(e.live_measurement2);
  j["published_measurement"] = opt(e.published_measurement);
  j["published_measurement2"] = opt(e.published_measurement2);
  j["tls_key_fp"] = opt(e.tls_key_fp);
  j["hpke_key"] = opt(e.hpke_key);
  j["raw_quote_b64gz"] = opt(e.raw_quote_b64gz);
  j["raw_quote_hex"] = opt(e.raw_quote_hex);
  j["release_repo"] = opt(e.release_repo);
  j["release_tag"] = opt(e.release_tag);
  j["live_url"] = opt(e.live_url);
  j["release_url"] = opt(e.release_url);
  j["match"] = e.match;
  j["error"] = opt(e.error);
  return j;
}

// The shared fields from outcome_json, then the constituent's own.
Json to_json(const ConstituentAttestation& c) {
  Json j = outcome_json(c);
  j["deployment_tag"] = opt(c.deployment_tag);
  j["model_repo"] = opt(c.model_repo);
  j["enclaves"] = list_json(c.enclaves);
  j["roles"] = Json(c.roles);
  j["failure_class"] = opt(c.failure_class);
  return j;
}

// router is written as null when absent.
Json to_json(const AttestationResult& r) {
  Json j = outcome_json(r);
  j["constituents"] = list_json(r.constituents);
  j["router"] = r.router ? to_json(*r.router) : Json(nullptr);
  j["deployment_tag"] = opt(r.deployment_tag);
  j["model_repo"] = opt(r.model_repo);
  j["enclaves"] = list_json(r.enclaves);
  j["failure_class"] = opt(r.failure_class);
  return j;
}

}  // namespace qm
