#pragma once
// The command registry: the one entry point for every command the page invokes. It matches the
// name byte for byte, extracts arguments by their camelCase keys, runs the operation where it was
// registered to run (the UI thread, the worker lanes, or the pool of long asynchronous work) and
// answers exactly once, on the UI thread.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ordered_lanes.hpp"
#include "platform/result.hpp"
#include "platform/thread_pool.hpp"
#include "shell/app_state.hpp"
#include "shell/host.hpp"
#include "platform/json.hpp"

namespace qm {

// An operation's failure: its text reaches the page unchanged.
struct CommandError : std::runtime_error {
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

// An argument that could not be extracted; the text is the registry's reply.
struct ArgumentError : std::runtime_error {
  explicit ArgumentError(const std::string& text) : std::runtime_error(text) {}
};

struct [[nodiscard]] Outcome {
  bool ok = true;
  Json value;           // when ok
  std::string error;    // when not ok
  std::string written;  // when ok and not empty: the value, already written as compact JSON
  static Outcome success(Json v) { return Outcome{true, std::move(v), {}, {}}; }
  static Outcome success_written(std::string json) { return Outcome{true, nullptr, {}, std::move(json)}; }
  static Outcome failure(std::string e) { return Outcome{false, nullptr, std::move(e), {}}; }
  // The value as compact JSON text, keeping bytes: a path the page is given comes back whole.
  std::string text() const { return written.empty() ? to_compact_keeping_bytes(value) : written; }
  // Appends the value as compact JSON text, keeping bytes.
  void append_text(std::string& out) const {
    if (written.empty()) append_compact_keeping_bytes(out, value);
    else out += written;
  }
};

// Receives the one answer of a request.
using Responder = std::function<void(Outcome)>;

// Reads the sent arguments of one request. Each accessor throws ArgumentError with the
// registry's exact text when the key is missing or holds the wrong type.
//
// The payload is the page's message as parse_page_json reads it: a byte of a path that is not
// UTF-8 reaches the page as the escape "\udcXX", which the page holds as a lone surrogate and
// sends back the same way, wherever the string goes. What such a surrogate is, each accessor says
// by the kind of argument it reads, and this is the one place that says it:
// - a path (path, optional_path, paths, and the path members of a value): the byte it stands
//   for, so that a path the page was given names the same file;
// - text the user wrote or reads (text, optional_text, and every other string of a value): U+FFFD,
//   as the page shows it, so that no byte that is not UTF-8 is stored or used as text;
// - a name, key or word that must be exact (string, optional_string: a run or conversation id, an
//   API key, a mode): refused, since U+FFFD in its place would name something else.
// Text is valid UTF-8 whatever the caller built: any other byte that is not UTF-8 is U+FFFD in
// text and refused in a name.
class Args {
 public:
  using PathMembers = std::span<const std::string_view>;

  Args(std::string command, Json payload) : command_(std::move(command)), payload_(std::move(payload)) {}

  std::string string(const char* key) const;
  std::optional<std::string> optional_string(const char* key) const;
  std::string text(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;
  std::string path(const char* key) const;
  std::optional<std::string> optional_path(const char* key) const;
  std::vector<std::string> paths(const char* key) const;
  // A JSON value whose strings are text, member names included, except the strings held by the
  // members named in path_members (alone or in an array), at any depth, which are paths.
  Json value(const char* key, PathMembers path_members = {}) const;
  std::vector<Json> values(const char* key, PathMembers path_members = {}) const;
  bool boolean(const char* key) const;
  std::optional<bool> optional_boolean(const char* key) const;
  // An integer within the signed 64-bit range.
  int64_t integer(const char* key) const;
  // A map whose names are paths and whose values are text (a note's file name and its contents).
  std::vector<std::pair<std::string, std::string>> path_text_map(const char* key) const;

  const std::string& command() const { return command_; }

 private:
  const Json* find(const char* key) const;
  const Json& require(const char* key) const;
  [[noreturn]] void type_error(const char* key, const Json& got, const char* expected) const;
  // The string sent under key, as the page sent it (see above): required, or nothing when absent
  // or null.
  const std::string& sent_string(const char* key) const;
  const std::string* optional_sent_string(const char* key) const;
  std::string exact(const char* key, const std::string& sent) const;

  std::string command_;
  Json payload_;
};

// A value the page sent, taken as Args::value takes one: its strings are text, but for those held
// by the members named in path_members, which are paths.
Json taken_page_value(const Json& sent, Args::PathMembers path_members = {});

struct CommandContext {
  Host& host;
  AppState& state;
};

// Unwraps an operation's result; a failure becomes the command's error text.
template <class T>
T take(Result<T> r) {
  if (!r) throw CommandError(r.error());
  return std::move(r.value());
}
inline void take(Status s) {
  if (!s) throw CommandError(s.error());
}

class Registry {
 public:
  using SyncFn = std::function<Json(CommandContext&, const Args&)>;
  using DeferredFn = std::function<void(CommandContext&, const Args&, Responder)>;
  // An operation that writes its answer as compact JSON itself (large replies, written straight
  // from shared data without an intermediate copy).
  using WrittenFn = std::function<std::string(CommandContext&, const Args&)>;
  // The lane a call runs in, from its arguments (may throw ArgumentError).
  using LaneFn = std::function<std::string(const Args&)>;

  // lane_threads 0 runs the commands of the worker lanes on the UI thread as they arrive, as
  // the ones added with add do (the headless driver's reference for measuring the lanes).
  Registry(Host& host, AppState& state, unsigned async_threads = 4, unsigned lane_threads = 4);

  // A command that runs to its end on the UI thread.
  void add(const std::string& name, SyncFn fn);
  // A command that runs on the worker pool and answers through the UI thread.
  void add_async(const std::string& name, SyncFn fn);
  // A command that runs to its end on the UI thread and answers with written JSON.
  void add_written(const std::string& name, WrittenFn fn);
  // A command that starts on the UI thread and answers later (e.g. after a dialog).
  void add_deferred(const std::string& name, DeferredFn fn);
  // A command that only reads files: it runs on the worker lanes beside other commands, one call
  // of it at a time in the order asked (so its answers keep that order), and answers through the
  // UI thread. Whatever it shares with other threads must be locked.
  void add_reader(const std::string& name, SyncFn fn);
  void add_written_reader(const std::string& name, WrittenFn fn);
  // A command that runs on the worker lanes in the lane lane_of names for its arguments: calls of
  // one lane run one at a time in the order asked, other lanes beside them.
  void add_in_lane(const std::string& name, LaneFn lane_of, SyncFn fn);

  // Recognises the name and answers exactly once through reply; false (and no answer) when the
  // name is unknown.
  bool dispatch(std::string_view name, Json payload, Responder reply);
  // dispatch, with "Command {} not found" for an unknown name.
  void invoke(std::string_view name, Json payload, Responder reply);

  std::vector<std::string> names() const;
  // Runs on the pool of long asynchronous work.
  bool is_async(const std::string& name) const;
  // Runs on the worker lanes.
  bool is_in_lane(const std::string& name) const;

 private:
  enum class Kind { Sync, Async, Deferred, Lane };
  struct Entry {
    Kind kind;
    SyncFn sync;
    DeferredFn deferred;
    WrittenFn written;
    LaneFn lane_of;
  };
  // The body of a worker's call: runs the operation and hands its answer to the UI thread.
  std::function<void()> worker_call(const Entry& entry, std::string cmd, Json payload, Responder reply);

  Host& host_;
  AppState& state_;
  std::unordered_map<std::string, Entry> entries_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<OrderedLanes> lanes_;
};

// Registers every command of the program.
void register_all_commands(Registry& registry);

}  // namespace qm
