/*
 * Starts child processes with posix_spawn and collects their output and exit status. spawn_process
 * turns a SpawnSpec into pipes, file actions, signal attributes and an environment from
 * child_environment, going through spawn_with_umask when private files are asked for, and returns
 * the parent's pipe ends in a ChildProcess. capture runs such a child with its output piped and
 * drains it with poll until the pipes close or a deadline passes; on timeout it kills the child's
 * process group, and then it reaps the child. The other helpers signal, watch and wait for
 * processes by pid, each gated by pid_is_signalable, and read or write whole buffers on
 * descriptors.
 */
#include "platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/text_format.hpp"

extern char** environ;

namespace qm {

// Gives "Some(3)" for a process that exited with code 3, and "None" when it ended by a signal or
// its status is unknown.
std::string ExitStatus::code_debug() const {
  if (exited) return "Some(" + std::to_string(code) + ")";
  return "None";
}

namespace {

// Destroys only what was initialised successfully, on every return from spawn_process.
struct SpawnCleanup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnCleanup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Copies this process's environment, keeping the first value of a repeated name and the order in
// which names first appeared. It then sets HOME, removes env_unset and applies env_set, whose new
// names go at the end. Erasing each name as it is written means a name that appears twice in
// order, as HOME can, is written only once.
std::vector<std::string> child_environment(const SpawnSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    if (vars.emplace(key, entry.substr(eq + 1)).second) order.push_back(key);
  }
  // Every child works in the home folder this process resolved, never in one it would work out
  // from the HOME this process was given (another user's, or bytes no child reads the same way);
  // with no home folder at all it gets none. A caller may still name one of its own.
  if (vars.find("HOME") == vars.end()) order.push_back("HOME");
  if (auto home = home_folder()) vars["HOME"] = home->native();
  else vars.erase("HOME");
  // Unsetting comes first, so a name in both env_unset and env_set ends up with the env_set value.
  for (const auto& k : spec.env_unset) vars.erase(k);
  for (const auto& [k, v] : spec.env_set) {
    if (vars.find(k) == vars.end()) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    auto it = vars.find(k);
    if (it != vars.end()) out.push_back(k + "=" + it->second);
    if (it != vars.end()) vars.erase(it);
  }
  return out;
}

// posix_spawn with a umask for the child alone. The umask is shared by all threads, and the
// application's other threads keep creating files meanwhile (the vault and exports keep the
// user's umask), so the call runs on a thread of its own that first takes a private copy of the
// process's file-system attributes (unshare CLONE_FS): its umask is then its own, and the child
// copies it. Where the system refuses that (a sandbox), the child starts with the shared umask,
// which is logged once: the state folder's own mode still keeps other users out.
int spawn_with_umask(pid_t* pid, const char* path, bool search, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[], mode_t added) {
  // The added bits are or-ed into this thread's own umask: with a umask of 022 and added 077, the
  // child starts with 077. The thread is joined before returning, so the references it captured
  // stay valid, and rc carries the spawn call's error number.
  int rc = 0;
  std::thread([&] {
    if (unshare(CLONE_FS) == 0) {
      // umask can only be read by setting it, so it is set to 0 and straight away set again with
      // the added bits.
      const mode_t was = umask(0);
      umask(was | added);
    } else {
      static std::once_flag warned;
      const int e = errno;
      std::call_once(warned, [e] {
        log::warn("children start with the application's umask: a private one was refused ({})", os_error_text(e));
      });
    }
    rc =
        search ? posix_spawnp(pid, path, actions, attr, argv, envp) : posix_spawn(pid, path, actions, attr, argv, envp);
  }).join();
  return rc;
}

}  // namespace

// Every pipe is created close-on-exec; the child receives its ends only through dup2 file actions,
// which clear that flag on the target descriptor. On failure every pipe end is closed; on success
// the parent keeps its own ends, with -1 for each stream that is not piped.
Result<ChildProcess> spawn_process(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Err{"no program given"};
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) close(p[k]);
    }
  };
  if ((spec.in == Stdio::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (spec.out == Stdio::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (spec.err == Stdio::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return Err{os_error_text(e)};
  }

  SpawnCleanup c;
  if (posix_spawn_file_actions_init(&c.actions) != 0 || posix_spawnattr_init(&c.attr) != 0) {
    close_all();
    return Err{"could not prepare the child process"};
  }
  c.actions_ok = c.attr_ok = true;

  // Descriptor 0 is opened for reading and 1 and 2 for writing; for a pipe, pipe_end is the
  // child's end: the read end for stdin and the write end for stdout or stderr.
  auto wire = [&](Stdio mode, int target, int pipe_end) {
    switch (mode) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&c.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&c.actions, pipe_end, target); break;
      case Stdio::Inherit: break;
    }
  };
  wire(spec.in, 0, in_pipe[0]);
  wire(spec.out, 1, out_pipe[1]);
  wire(spec.err, 2, err_pipe[1]);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&c.actions, spec.cwd->c_str());
  // A descriptor duplicated onto itself loses its close-on-exec flag in the child alone.
  for (int fd : spec.keep_fds) posix_spawn_file_actions_adddup2(&c.actions, fd, fd);

  // The child starts with no blocked signals and with SIGPIPE at its default action, even when
  // this process ignores it, as it does after ignore_sigpipe.
  sigset_t empty_mask, default_sigs;
  sigemptyset(&empty_mask);
  sigemptyset(&default_sigs);
  sigaddset(&default_sigs, SIGPIPE);
  posix_spawnattr_setsigmask(&c.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&c.attr, &default_sigs);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&c.attr, flags);

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // spec is const, so the arguments are copied to obtain the non-const char pointers that
  // posix_spawn takes.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = spec.private_files
               ? spawn_with_umask(&pid, argv[0], spec.search_path, &c.actions, &c.attr, argv.data(), envp.data(), 077)
           : spec.search_path ? posix_spawnp(&pid, argv[0], &c.actions, &c.attr, argv.data(), envp.data())
                              : posix_spawn(&pid, argv[0], &c.actions, &c.attr, argv.data(), envp.data());
  // The spawn functions return an error number rather than setting errno.
  if (rc != 0) {
    close_all();
    return Err{os_error_text(rc)};
  }
  ChildProcess child;
  child.pid = pid;
  // Once the parent has closed the child's ends, the parent reads end of file after the child
  // exits, and the child sees the end of its input when in_fd is closed.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  child.in_fd = in_pipe[1];
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

namespace {
// A status that is neither an exit nor a signal, such as a stop, leaves ExitStatus at its
// defaults.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

std::optional<ExitStatus> wait_child(pid_t pid) {
  // A pid of 0 or less would make waitpid wait for any child or for a process group, so it is
  // refused.
  if (pid <= 0) return std::nullopt;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid) return decode_status(st);
    if (r < 0 && errno == EINTR) continue;
    // Any failure other than EINTR, such as a pid that is not a child or was already reaped, gives
    // nullopt.
    return std::nullopt;
  }
}

std::optional<ExitStatus> try_wait_child(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) return decode_status(st);
  // With WNOHANG, nullopt also means the child is still running.
  return std::nullopt;
}

namespace {

// spec is taken by value, so these overrides leave the caller's copy alone. stdout is always
// piped, and stderr too unless it is inherited, so Null becomes Pipe as well.
Result<CapturedRun> capture(SpawnSpec spec, std::optional<std::chrono::milliseconds> limit) {
  spec.out = Stdio::Pipe;
  if (spec.err != Stdio::Inherit) spec.err = Stdio::Pipe;
  if (limit) spec.new_session = true;
  auto child = spawn_process(spec);
  if (!child) return Err{child.error()};
  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  // Drain both pipes together so neither can fill up and stall the child.
  int out_fd = child->out_fd, err_fd = child->err_fd;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int wait_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run.timed_out = true;
        break;
      }
      // duration_cast truncates, so one millisecond is added: with 1499.7 ms left, left is 1499
      // and poll waits 1500. The wait is capped at INT_MAX for poll's int argument.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
    }
    int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR lead to a read too; it returns 0 or fails, the descriptor is closed,
      // and the loop ends once both are closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // This has to be decided before close_fd sets the descriptor to -1.
      bool is_out = fds[i].fd == out_fd;
      if (r <= 0) {
        if (is_out) close_fd(out_fd);
        else close_fd(err_fd);
        continue;
      }
      (is_out ? run.out : run.err).append(buf, static_cast<size_t>(r));
    }
  }
  // pid_is_signalable rules out 0 and 1, for which kill(-pid) would reach this process's own group
  // or every process it may signal.
  if (run.timed_out && pid_is_signalable(child->pid)) {
    // The child leads a session of its own: its group holds it and whatever it started.
    kill(-child->pid, SIGKILL);
    kill(child->pid, SIGKILL);
  }
  close_fd(out_fd);
  close_fd(err_fd);
  // The child is reaped after its pipes are closed; if the wait fails, the status keeps its
  // defaults.
  auto st = wait_child(child->pid);
  run.status = st.value_or(ExitStatus{});
  return run;
}

}  // namespace

Result<CapturedRun> run_capture(SpawnSpec spec) { return capture(std::move(spec), std::nullopt); }

Result<CapturedRun> run_capture(SpawnSpec spec, std::chrono::milliseconds limit) {
  return capture(std::move(spec), limit);
}

// Refuses pids below 2 (0 and negative values name groups for kill, and 1 is init), pids beyond
// the 32-bit pid_t range, and this process itself.
bool pid_is_signalable(int64_t pid) { return pid >= 2 && pid <= INT32_MAX && pid != static_cast<int64_t>(getpid()); }

bool pid_alive(int64_t pid) {
  if (!pid_is_signalable(pid)) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means the process exists but may not be signalled by this one.
  return errno == EPERM;
}

// Compares each /proc/<pid>/exe link with the canonical folder plus "/", so only executables below
// the folder match and "/opt/ab/x" does not match the folder "/opt/a". Entries that cannot be read
// are skipped.
bool folder_runs_a_process(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::string inside = std::filesystem::canonical(folder, ec).native() + "/";
  if (ec) return false;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const std::string exe = std::filesystem::read_symlink(it->path() / "exe", unreadable).native();
    if (!unreadable && exe.compare(0, inside.size(), inside) == 0) return true;
  }
  return false;
}

bool send_signal(int64_t pid, int sig) {
  if (!pid_is_signalable(pid)) return false;
  return kill(static_cast<pid_t>(pid), sig) == 0;
}

namespace {

// The state field follows the last ')', since the command name in parentheses may itself hold ')'
// or spaces; "Z" is a process that has ended but has not been reaped.
bool is_zombie(int64_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* paren = std::strrchr(buf, ')');
  return paren && paren[1] == ' ' && paren[2] == 'Z';
}

}  // namespace

// Checks every 50 ms, and a zombie counts as ended. With a timeout of 120 it checks at about 0,
// 50, 100 and 150 ms before giving up.
bool wait_process_end(int64_t pid, int timeout_ms) {
  for (int waited = 0;; waited += 50) {
    if (!pid_alive(pid) || is_zombie(pid)) return true;
    if (waited >= timeout_ms) return false;
    usleep(50 * 1000);
  }
}

// true only when SIGKILL had to be sent; false when SIGTERM could not be sent or the process ended
// within the grace period.
bool stop_with_grace(int64_t pid, std::chrono::milliseconds grace) {
  if (!send_signal(pid, SIGTERM)) return false;
  if (wait_process_end(pid, static_cast<int>(grace.count()))) return false;
  send_signal(pid, SIGKILL);
  return true;
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

// Reads until end of file or an error other than EINTR; whatever was read before an error is still
// returned.
std::string read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// Loops over partial writes and retries on EINTR; any other error gives false, with part of the
// bytes possibly written already.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Keeps the descriptor's other status flags and only adds O_NONBLOCK.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

const char* const kWriteStalledText = "the reader did not take the data in time";

// On a nonblocking descriptor, EAGAIN leads to a poll for room; stall_limit bounds each wait, not
// the whole write, so a slow reader that keeps taking data never times out.
Status write_all_fd_within(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit) {
  while (!bytes.empty()) {
    ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w >= 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err{os_error_text(errno)};
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(stall_limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Err{os_error_text(errno)};
    if (r == 0) return Err{kWriteStalledText};
    // POLLERR/POLLHUP: the next write reports the broken pipe.
  }
  return ok_status();
}

// Setting fd to -1 makes a second call harmless, which capture relies on when it closes both
// descriptors after its loop.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace qm
