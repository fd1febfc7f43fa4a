#include "storage/json_line_parser.hpp"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/files.hpp"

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

std::optional<simdjson::padded_string> read_padded_utf8(const std::filesystem::path& path, uint64_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return std::nullopt;
  // The bytes the file held when opened: a log appended to meanwhile is read up to there.
  simdjson::padded_string bytes(static_cast<size_t>(file->size));
  if (!bytes.data()) return std::nullopt;
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) bytes = simdjson::padded_string(bytes.data(), got);
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace qm
