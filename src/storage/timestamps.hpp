#pragma once
// UTC stamps, the stamp reader, run-name helpers and short ids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr const char* kUnknownTime = "unknown-time";
inline constexpr const char* kShortIdAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// Id stamp of now: YYYY-MM-DDTHH-MM-SSZ, or "unknown-time".
std::string iso_z();
// Full stamp of now: YYYY-MM-DDTHH:MM:SSZ, or "unknown-time".
std::string iso_z_full();
// Id stamp of the given second since the epoch, or "unknown-time".
std::string iso_z_at(uint64_t unix_seconds);

namespace iso_delta_ms {
// Milliseconds since the epoch of a stamp in either form; nothing when unreadable or when the
// arithmetic would overflow.
std::optional<int64_t> parse(std::string_view stamp);
}  // namespace iso_delta_ms

std::optional<std::string> iso_digits(std::string_view text);
bool is_iso_z_id(std::string_view text);
std::string short_id();
std::optional<std::string> short_id_from_run_name(std::string_view name);
// Whether a name has the form of a run id the application makes: an id stamp (or
// "unknown-time"), a hyphen and a short id.
bool is_run_id_form(std::string_view name);
std::string run_time_key_to_rfc3339(std::string_view key);

}  // namespace qm
