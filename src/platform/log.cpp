/*
 * Keeps one process-wide sink, guarded by a mutex, through which every log call writes: each line
 * goes to the console stream, to app.log in the session folder, and to an optional capture. init
 * sets the folder and opens the file, and write rotates the file to a UTC-stamped name before a
 * line would push it past the limit. reopen_file and shutdown replace or drop the file target.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"

namespace qm::log {

namespace {

constexpr const char* kTarget = "quillmere_lib";

struct Sink {
  std::mutex mutex;
  FILE* console = stdout;
  std::filesystem::path dir;
  FILE* file = nullptr;
  uint64_t file_size = 0;
  uint64_t limit = kDefaultSizeLimit;
  Capture capture;
};

Sink& sink() {
  static Sink* s = new Sink();  // lives for the whole process, also during static destruction
  return *s;
}

void open_file_locked(Sink& s) {
  if (s.dir.empty()) return;
  (void)create_dir_all(s.dir);
  // The session's log is as private as the state folder that holds it.
  const std::filesystem::path file = s.dir / "app.log";
  // O_CLOEXEC keeps the descriptor out of child processes the backend starts.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, creation_mode(file, 0666));
  s.file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!s.file && fd >= 0) close(fd);
  s.file_size = 0;
  if (s.file) {
    struct stat st {};
    // Counting starts from the file's current size, so lines appended to an existing log count
    // toward the limit.
    if (fstat(fileno(s.file), &st) == 0) s.file_size = static_cast<uint64_t>(st.st_size);
  }
}

// Renames app.log to app_<stamp>.log; a file already holding that name is moved aside first, so
// no rotated file ever replaces an older one.
void rotate_locked(Sink& s) {
  if (s.file) fclose(s.file);
  s.file = nullptr;
  WallTime now = wall_now();
  // Stamps have one-second resolution, so two rotations in one second would pick the same name;
  // the .bak search below keeps the earlier file.
  std::string stamp = format_utc(static_cast<int64_t>(now.seconds), "%Y-%m-%d_%H-%M-%S").value_or("unknown-time");
  std::filesystem::path dated = s.dir / ("app_" + stamp + ".log");
  std::error_code ec;
  if (path_exists(dated)) {
    std::filesystem::path aside = dated.string() + ".bak";
    for (int n = 2; path_exists(aside); ++n) aside = dated.string() + ".bak." + std::to_string(n);
    std::filesystem::rename(dated, aside, ec);
  }
  // Rename failures are ignored; open_file_locked then opens whatever app.log is at the path, new
  // or left in place.
  std::filesystem::rename(s.dir / "app.log", dated, ec);
  open_file_locked(s);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message, int64_t unix_seconds) {
  std::string date = format_utc(unix_seconds, "%Y-%m-%d").value_or("unknown-date");
  std::string time = format_utc(unix_seconds, "%H:%M:%S").value_or("unknown-time");
  return fmt::format("[{}][{}][{}][{}] {}\n", date, time, target, level_name(level), message);
}

void init(const std::filesystem::path& session_dir, FILE* console) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) fclose(s.file);
  s.file = nullptr;
  s.console = console;
  s.dir = session_dir;
  open_file_locked(s);
}

void reopen_file() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.dir.empty()) return;
  struct stat by_fd {
  }, by_path{};
  // Same device and inode means the open stream is still the file at the path. When the path is
  // gone, stat fails and a new app.log is created there.
  if (s.file && fstat(fileno(s.file), &by_fd) == 0 && ::stat((s.dir / "app.log").c_str(), &by_path) == 0 &&
      by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino)
    return;
  if (s.file) fclose(s.file);
  s.file = nullptr;
  open_file_locked(s);
}

void shutdown() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) fclose(s.file);
  s.file = nullptr;
  s.dir.clear();
}

void set_size_limit(uint64_t bytes) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.limit = bytes;
}

void set_capture(Capture capture) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capture = std::move(capture);
}

// Levels are declared most severe first, so <= Info admits Error, Warn and Info.
bool enabled(Level level) { return level <= Level::Info; }

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  WallTime now = wall_now();
  std::string line = format_line(level, kTarget, message, static_cast<int64_t>(now.seconds));
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.console) {
    fwrite(line.data(), 1, line.size(), s.console);
    fflush(s.console);
  }
  if (s.file) {
    // The file_size > 0 test lets a line longer than the limit go into an empty file instead of
    // rotating on every write. E.g. with limit 5242880 and size 5242800, a 100-byte line gives
    // 5242900, so the file rotates first.
    if (s.file_size > 0 && s.file_size + line.size() > s.limit) rotate_locked(s);
    if (s.file) {
      fwrite(line.data(), 1, line.size(), s.file);
      fflush(s.file);
      s.file_size += line.size();
    }
  }
  // The capture runs with the non-recursive mutex held, so a capture that logs through write would
  // block on itself.
  if (s.capture) s.capture(level, std::string(message));
}

}  // namespace qm::log
