#include "storage/json.hpp"

namespace qm {

std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

void json_set(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

bool json_swap_remove(Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return false;
  Json out = Json::object();
  std::string last_key;
  for (auto it = object.begin(); it != object.end(); ++it) last_key = it.key();
  Json last_value = object[last_key];
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == last_key) continue;
    if (it.key() == key) {
      out[last_key] = last_value;
    } else {
      out[it.key()] = it.value();
    }
  }
  object = std::move(out);
  return true;
}

}  // namespace qm
