#pragma once
// The JSON type of the backend: objects keep their keys in insertion order.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qm {

using Json = nlohmann::ordered_json;

// Strings hold bytes, which need not be UTF-8 (a path in a home folder named in Latin-1). What is
// stored, or sent to the backend's own Python children, keeps such a byte as the escape "\udcXX"
// (Python's surrogateescape form, which the engine writes too); parse_json reads it back as the
// byte. What the page is sent keeps it too: the page reads the escape as a lone surrogate, shows it
// as U+FFFD, and sends it back as the same escape, so that a path it was given still names the
// file.

// Pretty-printed (two-space indent), as every JSON file of the backend is written; keeps bytes.
std::string to_pretty(const Json& value);
// Compact, with U+FFFD for bytes that are not UTF-8.
std::string to_compact(const Json& value);
// Compact, keeping bytes: a message to a Python child, an event or a reply to the page.
std::string to_compact_keeping_bytes(const Json& value);
// The compact form appended to out; a string alone in JSON form (quoted and escaped).
void append_compact(std::string& out, const Json& value);
void append_compact_keeping_bytes(std::string& out, const Json& value);
void append_json_string(std::string& out, std::string_view text);
// A floating-point number as append_compact writes one.
void append_json_number(std::string& out, double value);
// An integer as append_compact writes one (its decimal digits).
template <class Integer>
void append_json_integer(std::string& out, Integer value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}
// Parses text; nothing (and the parser's message in *error when given) on failure. A lone
// "\udc80".."\udcff" escape is the byte 0x80..0xFF (see above).
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);
// A message from the page, read as parse_json reads a file, except that a lone "\udc80".."\udcff"
// stays the lone surrogate the page held (in the three bytes of its generalized UTF-8 form, which
// no UTF-8 text holds): whether it is a byte of a path or a character that is not text is for
// the command that takes the value to say (see Args in the command registry).
std::optional<Json> parse_page_json(std::string_view text, std::string* error = nullptr);
// Where the first lone surrogate of text from the page begins, or nothing.
std::optional<size_t> lone_surrogate_at(std::string_view text);
// Text from the page taken as a path: each lone surrogate is the byte it stands for.
std::string page_text_as_path(std::string_view text);
// Text from the page taken as text: each lone surrogate, and any other byte that is not UTF-8,
// is U+FFFD (as the page shows it).
std::string page_text_as_text(std::string_view text);
// Whether the text's arrays and objects nest no deeper than parse_json takes; a scan of the
// bytes, nothing is parsed.
bool json_nesting_within_limit(std::string_view text);

// A JSON file of at most max_bytes (see read_file_or_error): read, checked to be UTF-8 and
// parsed. Nothing when any step fails (the parser's message in *parse_error when given and the
// text did not parse).
std::optional<Json> read_json_file(const std::filesystem::path& path, uint64_t max_bytes,
                                   std::string* parse_error = nullptr);
// The same with the failure's text: "read \"<path>\": <read error>", "read \"<path>\": stream
// did not contain valid UTF-8" or "parse \"<path>\": <parser message>".
Result<Json> read_json_file_or_error(const std::filesystem::path& path, uint64_t max_bytes);
// The parsed value of read_stored_json; nothing when the file is not there, and also when it is
// there but no JSON (not UTF-8, not JSON): for a caller that leaves such a file alone and says so
// where it calls. The error as read_stored_json's.
Result<std::optional<Json>> read_json_file_if_exists(const std::filesystem::path& path, uint64_t max_bytes);

// A stored JSON file as a writer that starts from it must see it: not there, parsed, or there but
// no JSON (not UTF-8, empty, cut short, a slip of a hand edit), which is the user's data all the
// same and is never written over as if it were empty.
struct StoredJson {
  std::optional<Json> value;            // the parsed value
  std::optional<std::string> not_json;  // why the file that is there is no JSON
  bool present() const { return value || not_json; }
};
// Read as read_stored_file reads (a file whose path passes through a file is not there). The
// error "read \"<path>\": <why>" when the file is there but cannot be read, or is no regular file
// or past max_bytes (what is not read is never set aside).
Result<StoredJson> read_stored_json(const std::filesystem::path& path, uint64_t max_bytes);
// Why text read from a file is no JSON ("not UTF-8", the parser's message); nothing when it is.
std::optional<std::string> why_not_json(std::string_view text, std::optional<Json>* value = nullptr);
// Renames a stored file that is no JSON to "<name>.unreadable-<UTC stamp>" beside itself (a
// number added when that name is taken), so that a write may take its place with its bytes kept;
// the new path, or what failed.
Result<std::filesystem::path> set_aside_unreadable(const std::filesystem::path& path);

// The process id an object records under "pid": a non-negative integer below 2^32; nothing for
// any other value or when absent. Whether it may be probed or signalled is pid_is_signalable's
// to say.
std::optional<uint32_t> json_pid(const Json& object);
// The range check of json_pid for a value already read as a non-negative integer.
std::optional<uint32_t> recorded_pid(uint64_t value);

// Sets key in an object: replaces in place or appends.
void json_set(Json& object, const std::string& key, Json value);
// Removes a key by moving the last key into its place; false when absent.
bool json_swap_remove(Json& object, const std::string& key);

}  // namespace qm
