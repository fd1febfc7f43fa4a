#pragma once
// Child processes and signals. Children are started with posix_spawn, with O_CLOEXEC pipes, an
// empty signal mask and default SIGPIPE. Nothing reaps children globally: each owner waits for
// its own child.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qm {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnSpec {
  // argv[0] is the program: an absolute path, or a name looked up in PATH when search_path is set.
  std::vector<std::string> argv;
  bool search_path = false;
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the child's copy of this process's environment. That copy
  // holds HOME as the home folder this process resolved (see home_folder), none without one.
  std::vector<std::pair<std::string, std::string>> env_set;
  // Variables removed from the child's environment.
  std::vector<std::string> env_unset;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Start the child in a session of its own (it outlives us and gets no terminal signals).
  bool new_session = false;
  // The child makes its files for the user alone: its umask is this process's with 077 added.
  // Set for the children that write into the state folder; the others (the opener, a relaunch)
  // keep the user's umask, as the application's own writes outside the state folder do.
  bool private_files = false;
  // Open descriptors the child keeps under the same numbers (all others close at exec), such as
  // a lock the child goes on holding after this process ends.
  std::vector<int> keep_fds;
};

struct ChildProcess {
  pid_t pid = -1;
  int in_fd = -1;   // write end of the child's stdin, when piped
  int out_fd = -1;  // read end of the child's stdout, when piped
  int err_fd = -1;  // read end of the child's stderr, when piped
};

// Starts the child. The error text is the system's description of why it could not start.
Result<ChildProcess> spawn_process(const SpawnSpec& spec);

struct ExitStatus {
  bool exited = false;  // ended by itself (code is valid)
  int code = 0;
  int signal = 0;  // the ending signal when !exited
  bool success() const { return exited && code == 0; }
  // "Some(1)" for an exit code, "None" for a child ended by a signal.
  std::string code_debug() const;
};

// Waits for one's own child. Nothing when it cannot be waited for (not our child).
std::optional<ExitStatus> wait_child(pid_t pid);
// Non-blocking: the status when the child has ended, nothing while it runs or on error.
std::optional<ExitStatus> try_wait_child(pid_t pid);

// Runs the child to its end, collecting its stdout (stdin and stderr go to /dev/null unless set).
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // the time limit passed and the child was killed
};
Result<CapturedRun> run_capture(SpawnSpec spec);
// The same with a time limit: the child runs in a session of its own, and when the limit passes
// its whole process group is killed (SIGKILL) and the run ends with timed_out set.
Result<CapturedRun> run_capture(SpawnSpec spec, std::chrono::milliseconds limit);

// Pid checks for pids read from files: only 2..INT32_MAX and never our own pid may be probed or
// signalled; any other value counts as not alive.
bool pid_is_signalable(int64_t pid);
// Signal-0 probe (an existing process we may not signal counts as alive).
bool pid_alive(int64_t pid);
// Whether a process this user can see runs a program that lies inside `folder` (a copy of the
// application or the interpreter it started), its program file removed or not.
bool folder_runs_a_process(const std::filesystem::path& folder);
// Sends sig when the pid is signalable; false when it was refused or failed.
bool send_signal(int64_t pid, int sig);
// Waits until the process has ended (gone, or a zombie nobody has reaped yet), polling, for at
// most timeout_ms; true when it ended. Pids that are not signalable count as ended.
bool wait_process_end(int64_t pid, int timeout_ms);

// Asks the process to stop with SIGTERM and gives it the grace period to end (polled every
// 50 ms), then sends SIGKILL. Returns whether SIGKILL was sent. The caller waits for its own
// child; a pid that is not signalable is left alone.
bool stop_with_grace(int64_t pid, std::chrono::milliseconds grace);

// Ignores SIGPIPE for the whole process; called once at start.
void ignore_sigpipe();

// Reads everything from fd until end of file (retrying on EINTR).
std::string read_all_fd(int fd);
// Writes all bytes; false on error.
bool write_all_fd(int fd, std::string_view bytes);
// Makes writes to fd return at once instead of waiting for room (for write_all_fd_within).
bool set_nonblocking(int fd);
// Writes all bytes to a non-blocking fd, waiting for room at most stall_limit at a time, so a
// reader that stops reading can never hold the writer without bound. The error text is the
// system's, or kWriteStalledText when the reader made no room in time.
Status write_all_fd_within(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit);
extern const char* const kWriteStalledText;
void close_fd(int& fd);

}  // namespace qm
