// The headless driver: the real command registry behind a line protocol, for tests.
//   stdin:  {"id": N, "cmd": "name", "args": {...}}
//   stdout: {"id": N, "ok": VALUE} | {"id": N, "error": "text"}
//           {"event": "name", "payload": VALUE} for every emitted event
//           {"opened": "target"} for every path or URL the backend asks the host to open
//   "driver:longest_stall" answers the longest time one task held the UI thread since the last
//   ask (milliseconds), for benchmarks.
// Log lines go to standard error and to app.log in the session folder. It runs until stdin
// closes, then runs the exit clean-up and waits for outstanding replies. It refuses to start
// (exit status 2, one line on standard error) while another process owns the state folder.
#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "shell/headless_host.hpp"
#include "shell/lifecycle.hpp"
#include "shell/registry.hpp"

namespace {

// Standard output. Lines are queued whole, in the order given, and written by a thread of their
// own, so that a reader slow to take a large reply never holds up the thread that answered (the
// UI thread); lines of different threads never mix.
class Output {
 public:
  Output() {
    std::thread([this] { write_all(); }).detach();
  }

  void put(std::vector<std::string> pieces) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(pieces));
    }
    wake_.notify_one();
  }

  // Waits until every line queued so far is written.
  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void write_all() {
    for (;;) {
      std::vector<std::string> pieces;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        pieces = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
      for (const auto& piece : pieces) fwrite(piece.data(), 1, piece.size(), stdout);
      fflush(stdout);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
      }
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, written_;
  std::deque<std::vector<std::string>> queue_;
  bool writing_ = false;
};

// Made once and never torn down: the process ends with _Exit while other threads may still print.
Output& output() {
  static Output* out = new Output();
  return *out;
}

void print_line(const qm::Json& value) {
  // As the page is sent it: bytes kept.
  std::string line = qm::to_compact_keeping_bytes(value);
  line.push_back('\n');
  output().put({std::move(line)});
}

}  // namespace

int main() {
  qm::tune_allocator();
  qm::ignore_sigpipe();
  // One process per state folder: a second driver (or a driver beside the window) would repair,
  // and so kill, the engines of the first.
  if (auto refusal = qm::start_owning_process(stderr)) {
    std::string line = "error: cannot start the headless driver: " + refusal->why + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }

  qm::HeadlessHost host;
  qm::AppState state;
  // QUILLMERE_HEADLESS_LANES=0 runs every command of the worker lanes on the UI thread (the
  // reference the benchmarks measure the lanes against).
  const unsigned lane_threads = qm::env_text("QUILLMERE_HEADLESS_LANES").value_or("") == "0" ? 0 : 4;
  // QUILLMERE_HEADLESS_NO_RENAME_EXCHANGE=1 makes the driver write as on a file system that cannot
  // exchange two entries in one step (the FAT and exFAT of most USB sticks).
  if (qm::env_text("QUILLMERE_HEADLESS_NO_RENAME_EXCHANGE").value_or("") == "1") qm::fail_exchanges_for_tests(EINVAL);
  qm::Registry registry(host, state, 4, lane_threads);
  qm::register_all_commands(registry);
  host.set_event_sink([](const std::string& event, const qm::Json& payload) {
    print_line(qm::Json{{"event", event}, {"payload", payload}});
  });
  host.set_open_sink([](const std::string& target) { print_line(qm::Json{{"opened", target}}); });
  // QUILLMERE_HEADLESS_SETUP_GATE=1: the setup (start-up repair, migrations) waits for one line on
  // stdin, so that a test can attach a tracer to the UI thread first (the launch's crash points).
  if (qm::env_text("QUILLMERE_HEADLESS_SETUP_GATE").value_or("") == "1") {
    std::string gate;
    std::getline(std::cin, gate);
  }
  host.run_sync([&] { qm::run_backend_setup(host); });

  std::atomic<int> pending{0};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string err;
    auto req = qm::parse_page_json(line, &err);
    if (!req || !req->is_object() || !req->contains("cmd") || !(*req)["cmd"].is_string()) {
      print_line(qm::Json{{"id", req && req->is_object() && req->contains("id") ? (*req)["id"] : qm::Json()},
                          {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}" +
                                        (err.empty() ? "" : " (" + err + ")")}});
      continue;
    }
    qm::Json id = req->value("id", qm::Json());
    std::string cmd = (*req)["cmd"].get<std::string>();
    if (cmd == "driver:longest_stall") {
      // The longest time one task held the UI thread since the last ask, in milliseconds (for
      // benchmarks); answered here, without queueing behind the UI thread's tasks.
      const auto longest = host.take_longest_task();
      print_line(qm::Json{{"id", id}, {"ok", std::chrono::duration<double, std::milli>(longest).count()}});
      continue;
    }
    qm::Json args = req->contains("args") ? (*req)["args"] : qm::Json::object();
    ++pending;
    host.run_on_ui([&registry, &pending, id, cmd, args]() mutable {
      registry.invoke(cmd, std::move(args), [&pending, id](qm::Outcome o) {
        if (o.ok) {
          // {"id": N, "ok": VALUE}, with a value already written sent as it is, never copied.
          std::string head = "{\"id\":";
          qm::append_compact(head, id);
          head += ",\"ok\":";
          if (o.written.empty()) {
            o.append_text(head);
            head += "}\n";
            output().put({std::move(head)});
          } else {
            output().put({std::move(head), std::move(o.written), "}\n"});
          }
        } else {
          print_line(qm::Json{{"id", id}, {"error", o.error}});
        }
        --pending;
      });
    });
  }
  host.drain();
  // Outstanding asynchronous replies get a moment to arrive.
  for (int i = 0; i < 600 && pending.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host.run_sync([&] { qm::run_exit_cleanup(state); });
  qm::log::shutdown();
  output().flush();
  // Readers of children that outlive the driver (a chat sidecar's output, a diagnostic child) are
  // detached and may still hand a line to the host: end the process without tearing down what
  // they use.
  std::_Exit(0);
}
