#pragma once
// The logging facade of the whole backend. Lines read
//   [YYYY-MM-DD][HH:MM:SS][quillmere_lib][INFO] message
// in UTC; level info and above reach the console and "app.log" in the session folder, which is
// rotated before a write would take a non-empty file past the size limit.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr uint64_t kDefaultSizeLimit = 5242880;  // 5 MiB

// Where the lines go. console may be stdout, stderr or null (no console target).
void init(const std::filesystem::path& session_dir, FILE* console);
// Detaches the file target (tests).
void shutdown();
// Opens the session's log file anew at its path, when it was removed under the open one (a reset
// that emptied the state folder): what follows is logged where the user looks for it.
void reopen_file();
void set_size_limit(uint64_t bytes);

// Every record that passes the level filter is also handed to the capture, if one is set (tests).
using Capture = std::function<void(Level, const std::string& message)>;
void set_capture(Capture capture);

bool enabled(Level level);
void write(Level level, std::string_view message);
std::string format_line(Level level, std::string_view target, std::string_view message, int64_t unix_seconds);
const char* level_name(Level level);

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qm::log
