#include "storage/json_line_parser.hpp"

#include <errno.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <unordered_set>

#include "platform/files.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace dom = simdjson::dom;

Json to_json(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      dom::array list(e);
      Json a = Json::array();
      a.get_ref<Json::array_t&>().reserve(list.size());
      for (dom::element c : list) a.push_back(to_json(c));
      return a;
    }
    case dom::element_type::OBJECT: {
      dom::object members(e);
      Json o = Json::object();
      o.get_ref<Json::object_t&>().reserve(members.size());
      for (dom::key_value_pair kv : members) o[std::string(kv.key)] = to_json(kv.value);
      return o;
    }
    case dom::element_type::INT64: {
      int64_t v = int64_t(e);
      return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
    }
    case dom::element_type::UINT64: return Json(uint64_t(e));
    case dom::element_type::DOUBLE: return Json(double(e));
    case dom::element_type::STRING: return Json(std::string(std::string_view(e)));
    case dom::element_type::BOOL: return Json(bool(e));
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

namespace {

// Whether an object repeats a key: to_json then keeps the key's first place with its last value.
bool repeats_a_key(dom::object members) {
  const size_t n = members.size();
  if (n < 2) return false;
  if (n <= 16) {
    std::string_view keys[16];
    size_t k = 0;
    for (dom::key_value_pair kv : members) {
      for (size_t j = 0; j < k; ++j)
        if (keys[j] == kv.key) return true;
      keys[k++] = kv.key;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (dom::key_value_pair kv : members)
    if (!seen.insert(kv.key).second) return true;
  return false;
}

}  // namespace

void append_compact(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element c : dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, c);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      dom::object members(e);
      if (repeats_a_key(members)) {
        qm::append_compact(out, to_json(e));
        return;
      }
      out.push_back('{');
      bool first = true;
      for (dom::key_value_pair kv : members) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, kv.key);
        out.push_back(':');
        append_compact(out, kv.value);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::INT64: append_json_integer(out, int64_t(e)); return;
    case dom::element_type::UINT64: append_json_integer(out, uint64_t(e)); return;
    case dom::element_type::DOUBLE: append_json_number(out, double(e)); return;
    case dom::element_type::STRING: append_json_string(out, std::string_view(e)); return;
    case dom::element_type::BOOL: out += bool(e) ? "true" : "false"; return;
    case dom::element_type::NULL_VALUE: out += "null"; return;
  }
  out += "null";
}

Result<std::optional<simdjson::padded_string>> read_padded_utf8_if_readable(const std::filesystem::path& path,
                                                                            uint64_t max_bytes) {
  using Padded = std::optional<simdjson::padded_string>;
  int open_errno = 0;
  auto file = open_regular_file(path, max_bytes, &open_errno);
  if (!file) {
    if (open_errno == 0 || open_errno == ENOENT || open_errno == ENOTDIR || open_errno == ELOOP) return Padded();
    return Err{file.error()};
  }
  // The bytes the file held when opened: a log appended to meanwhile is read up to there.
  simdjson::padded_string bytes(static_cast<size_t>(file->size));
  if (!bytes.data()) return Err{os_error_text(ENOMEM)};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{os_error_text(errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) bytes = simdjson::padded_string(bytes.data(), got);
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return Padded();
  return Padded(std::move(bytes));
}

std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path, uint64_t max_bytes) {
  auto read = read_padded_utf8_if_readable(path, max_bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace qm
