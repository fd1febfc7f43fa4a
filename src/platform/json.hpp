#pragma once
// The JSON type of the backend: objects keep their keys in insertion order.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

// Pretty-printed (two-space indent), as every JSON file of the backend is written.
std::string to_pretty(const Json& value);
// Compact, as events and replies are sent.
std::string to_compact(const Json& value);
// The compact form appended to out; a string alone in JSON form (quoted and escaped).
void append_compact(std::string& out, const Json& value);
void append_json_string(std::string& out, std::string_view text);
// Parses text; nothing (and the parser's message in *error when given) on failure.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Sets key in an object: replaces in place or appends.
void json_set(Json& object, const std::string& key, Json value);
// Removes a key by moving the last key into its place; false when absent.
bool json_swap_remove(Json& object, const std::string& key);

}  // namespace qm
