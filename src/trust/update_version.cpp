/*
 * Parses semantic-version text (an optional leading "v", major.minor.patch, an optional
 * pre-release after "-", optional build metadata after "+") and orders two parsed versions by
 * semantic-versioning precedence. Build metadata is validated and then dropped, so it never
 * affects the order. Numbers with leading zeros, empty identifiers and characters other than ASCII
 * letters, digits and "-" are refused.
 */
#include "trust/update_version.hpp"

#include <charconv>

namespace qm {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  // "0" passes and "07" does not; from_chars also fails on a value above the uint64_t range.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  // Only a lowercase "v" is stripped: "v1.2.3" and "1.2.3" parse alike.
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is split off before the pre-release because it may contain "-": "1.0.0+build-7"
  // has no pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    size_t start = 0;
    while (true) {
      size_t dot = build.find('.', start);
      // "1.0.0+" and "1.0.0+a..b" fail, since each has an empty identifier.
      if (!identifier_ok(build.substr(start, dot - start))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::string_view core = text, pre;
  // The first "-" splits the core from the pre-release, so later dashes belong to it: "1.0.0-rc-1"
  // has the single identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  ReleaseVersion v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  if (!pre.empty()) {
    size_t s = 0;
    while (true) {
      size_t dot = pre.find('.', s);
      std::string_view id = pre.substr(s, dot == std::string_view::npos ? std::string_view::npos : dot - s);
      // A digits-only identifier may not start with 0 unless it is "0": "1.0.0-01" fails, while
      // "1.0.0-0a" passes as alphanumeric.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      s = dot + 1;
    }
  }
  return v;
}

int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release is newer than any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digits only: compare as numbers (no leading zeros, so length first).
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list is newer: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qm
