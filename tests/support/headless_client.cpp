/*
 * Runs the driver as a child with piped stdin and stdout, writes numbered JSON requests, and sorts
 * each stdout line into a reply by id, an event with a consumed flag, or an opened target. pump is
 * the only reader, and it runs only inside the waiting and reading calls, so nothing is read
 * between them. Closing waits for the process to exit and then for its state-folder lock and owner
 * names to be released, so a later driver can start on the same home.
 */
#include "support/headless_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "storage/state_lock.hpp"
#include "support/test_paths.hpp"
#include "support/waiting.hpp"

namespace qm::testing {

namespace {

// What still holds the state folder of a driver that has ended: a claim it took there (its lock
// file's lock, one of its owner names), as the kernel names who took it. A child the driver was
// starting as it ended holds copies of them until the child's program replaces it, so the end of
// the driver's process is not yet the end of its claim. Another driver's claims are not waited for.
std::string state_folder_claim(const std::filesystem::path& home, int driver) {
  const std::filesystem::path root = home / ".quillmere";
  if (lock_holder_pid(root / kStateLockName) == driver) return "its lock file is still locked";
  for (const std::string& name : state_folder_owner_names(root)) {
    const auto holder = abstract_name_holder(name);
    if (holder && holder->pid == driver) return "its owner name " + name + " is still held";
  }
  // An empty string means no claim is left, which is what wait_state_folder_let_go polls for.
  return {};
}

}  // namespace

bool wait_state_folder_let_go(const std::filesystem::path& home, int driver, std::chrono::milliseconds limit) {
  if (wait_until([&] { return state_folder_claim(home, driver).empty(); }, limit)) return true;
  // The claim is looked up again for the message, so it names what still held at the moment of
  // giving up.
  fprintf(stderr, "the headless driver (pid %d) has ended, but its state folder in %s is not let go: %s\n", driver,
          home.c_str(), state_folder_claim(home, driver).c_str());
  return false;
}

HeadlessClient::HeadlessClient(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> prefix) {
  SpawnSpec spec;
  spec.argv = std::move(prefix);
  spec.argv.emplace_back(headless_bin());
  spec.env_set = std::move(env);
  spec.env_set.emplace_back("HOME", home.string());
  // Removed so the driver finds its configuration only through the HOME given here.
  spec.env_unset.push_back("XDG_CONFIG_HOME");
  bool has_resources = false;
  // The resources folder is added only when the caller did not name one, so a test can supply
  // other resources.
  for (auto& [k, v] : spec.env_set) has_resources |= k == "QUILLMERE_RESOURCES_DIR";
  if (!has_resources) spec.env_set.emplace_back("QUILLMERE_RESOURCES_DIR", test_resources_dir());
  spec.in = Stdio::Pipe;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Inherit;
  auto child = spawn_process(spec);
  if (!child) throw std::runtime_error("cannot start the headless driver: " + child.error());
  // Set only once the spawn has succeeded; when the constructor throws, pid_ stays -1 and no
  // destructor runs.
  home_ = home;
  pid_ = child->pid;
  in_fd_ = child->in_fd;
  out_fd_ = child->out_fd;
}

HeadlessClient::~HeadlessClient() {
  // Skipped once close_and_wait has seen the exit. Otherwise stdin is closed to let the driver
  // finish; if it is not done within 20 s, it is killed and reaped, and its folder claims are
  // still waited for.
  if (!exited_ && pid_ > 0) {
    close_fd(in_fd_);
    if (close_and_wait(std::chrono::seconds(20)) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      (void)wait_state_folder_let_go(home_, pid_, std::chrono::seconds(20));
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
}

int64_t HeadlessClient::send(const std::string& cmd, const Json& args) {
  // Ids start at 1 and rise by one per request, so each reply is matched to its request by id.
  int64_t id = next_id_++;
  // As the page sends it: a byte that is not UTF-8 (of a path) as its escape "\udcXX".
  std::string line = to_compact_keeping_bytes(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
  // Throws when the write fails, as after the driver has closed its stdin.
  if (!write_all_fd(in_fd_, line)) throw std::runtime_error("headless driver stdin closed");
  return id;
}

Reply HeadlessClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  int64_t id = send(cmd, args);
  auto r = wait_reply(id, timeout);
  // Throws rather than returning empty, so a test needs no check of its own.
  if (!r) throw std::runtime_error("no reply to " + cmd + " within the timeout");
  return *r;
}

std::optional<Reply> HeadlessClient::wait_reply(int64_t id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A reply may have arrived during an earlier pump, such as one done while waiting for another
    // id; each reply is handed out once and then erased.
    if (auto it = replies_.find(id); it != replies_.end()) {
      Reply r = it->second;
      replies_.erase(it);
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // pump returns false when stdout has ended, and then no more replies can come.
    if (left.count() <= 0 || !pump(left)) return std::nullopt;
  }
}

std::optional<Json> HeadlessClient::wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                               const std::function<bool(const Json&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts at 0 on each call, so an event passed over by an earlier wait for another name is still
  // found; consumed_ keeps one event from being returned twice.
  size_t scanned = 0;
  for (;;) {
    for (; scanned < events_.size(); ++scanned) {
      if (consumed_[scanned] || events_[scanned].first != name) continue;
      if (pred && !pred(events_[scanned].second)) continue;
      consumed_[scanned] = true;
      return events_[scanned].second;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return std::nullopt;
  }
}

std::vector<std::pair<std::string, Json>> HeadlessClient::events() {
  // A zero timeout takes only what is ready, in at most one read of up to 64 KiB.
  pump(std::chrono::milliseconds(0));
  // Consumed events are included as well.
  return events_;
}

std::vector<std::string> HeadlessClient::opened() {
  pump(std::chrono::milliseconds(0));
  return opened_;
}

bool HeadlessClient::pump(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  struct pollfd p {
    out_fd_, POLLIN, 0
  };
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  // Each pump does at most one read, so a caller loops until its data is in.
  if (r <= 0) return true;  // timed out (or interrupted); the stream is still open
  char buf[65536];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  // A read of zero or an error counts as the end of the stream: the descriptor is closed and false
  // is returned.
  if (n <= 0) {
    close_fd(out_fd_);
    return false;
  }
  // A partial line waits in buffer_ for its newline: reading `{"id":1,"ok"` and then `:2}\n{`
  // handles one line and keeps `{`.
  buffer_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    handle_line(line);
  }
  return true;
}

void HeadlessClient::handle_line(const std::string& line) {
  auto v = parse_json(line);
  // Lines that are not JSON objects are dropped.
  if (!v || !v->is_object()) return;
  // Keys are tested in this order, so a line with both "event" and "id" counts as an event.
  if (v->contains("event")) {
    events_.emplace_back((*v)["event"].get<std::string>(), v->value("payload", Json()));
    consumed_.push_back(false);
  } else if (v->contains("opened")) {
    opened_.push_back((*v)["opened"].get<std::string>());
  } else if (v->contains("id") && (*v)["id"].is_number_integer()) {
    Reply r;
    // ok depends only on the presence of the "ok" key, even when its value is null; error is empty
    // when absent.
    r.ok = v->contains("ok");
    if (r.ok) r.value = (*v)["ok"];
    else r.error = v->value("error", "");
    // A second reply with the same id replaces the first.
    replies_[(*v)["id"].get<int64_t>()] = r;
  }
}

int HeadlessClient::close_and_wait(std::chrono::milliseconds timeout) {
  close_fd(in_fd_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Pumping while polling keeps the stdout pipe drained, so the driver does not block writing
    // its last lines.
    pump(std::chrono::milliseconds(20));
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Keeps reading up to 1000 × 10 ms until stdout ends, so lines written just before the exit
      // are kept.
      for (int i = 0; i < 1000 && out_fd_ >= 0; ++i) pump(std::chrono::milliseconds(10));
      exited_ = true;
      // A signal death maps to 128 plus its number: SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The next driver on this home starts only once this one's claim on the folder is gone.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // At least 5 s for the folder even when little time is left: a 30 s timeout that sees the
      // exit at 29 s waits 5 s, not 1 s.
      if (!wait_state_folder_let_go(home_, pid_, std::max(left, std::chrono::milliseconds(5000)))) return -1;
      return exit_code_;
    }
  }
  // The driver still running at the deadline is not killed here; the destructor does that.
  return -1;
}

std::pair<int, std::string> run_headless_start(const std::vector<std::pair<std::string, std::string>>& env,
                                               const std::vector<std::string>& unset) {
  SpawnSpec spec;
  spec.argv = {headless_bin()};
  spec.env_set = env;
  spec.env_set.emplace_back("QUILLMERE_RESOURCES_DIR", test_resources_dir());
  spec.env_unset = unset;
  spec.env_unset.push_back("XDG_CONFIG_HOME");
  spec.in = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  auto driver = spawn_process(spec);
  if (!driver.ok()) return {-1, driver.error()};
  close_fd(driver->in_fd);
  // stderr is read to its end before the wait, so the driver cannot block on a full pipe.
  std::string err = read_all_fd(driver->err_fd);
  close_fd(driver->err_fd);
  auto status = wait_child(driver->pid);
  // Even a start with nothing to do can start a child (the diagnostic of a run it repairs).
  for (const auto& [name, value] : env)
    if (name == "HOME" && !wait_state_folder_let_go(value, driver->pid, std::chrono::seconds(20))) return {-1, err};
  // -1 when the wait gave no status.
  return {status ? status->code : -1, err};
}

}  // namespace qm::testing
