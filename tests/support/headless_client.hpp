#pragma once
// Drives the headless driver in a child process: requests as JSON lines on its stdin, replies,
// events and opened targets read back from its stdout.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace qm::testing {

struct Reply {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not ok
};

class HeadlessClient {
 public:
  // Starts the driver with HOME set to home and the extra environment given; with a prefix, the
  // driver is started through that command line (strace with an injected failure).
  explicit HeadlessClient(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env = {},
                          std::vector<std::string> prefix = {});
  ~HeadlessClient();

  // Sends a request and waits for its reply (events that arrive meanwhile are kept).
  Reply call(const std::string& cmd, const Json& args = Json::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a request without waiting; returns its id.
  int64_t send(const std::string& cmd, const Json& args = Json::object());
  std::optional<Reply> wait_reply(int64_t id, std::chrono::milliseconds timeout);

  // Waits for an event with the given name whose payload satisfies pred; consumes it.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& pred = nullptr);
  // Every event received so far (name, payload), oldest first.
  std::vector<std::pair<std::string, Json>> events();
  std::vector<std::string> opened();

  // Closes stdin and waits for the driver to exit and its state folder to be let go (a child it was
  // starting as it ended holds the folder's claims until that child's program runs); its exit
  // code, or -1 when either did not happen within the timeout.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int pid() const { return pid_; }

 private:
  bool pump(std::chrono::milliseconds timeout);
  void handle_line(const std::string& line);

  std::filesystem::path home_;
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int64_t next_id_ = 1;
  std::string buffer_;
  std::map<int64_t, Reply> replies_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<bool> consumed_;
  std::vector<std::string> opened_;
  bool exited_ = false;
  int exit_code_ = -1;
};

// Waits until the claims on the state folder of HOME home that the driver with pid driver took
// (its lock file's lock, its owner names) are let go; says on the error output what still holds
// them when they are not within the limit.
bool wait_state_folder_let_go(const std::filesystem::path& home, int driver, std::chrono::milliseconds limit);

// Starts the driver with the environment given (its resources folder added, XDG_CONFIG_HOME and
// the names in unset removed) and nothing to do, its input closed at once: its exit code (-1 when
// it could not be started or waited for) and its error output.
std::pair<int, std::string> run_headless_start(const std::vector<std::pair<std::string, std::string>>& env,
                                               const std::vector<std::string>& unset = {});

}  // namespace qm::testing
