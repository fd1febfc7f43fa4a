// The headless driver: the real command registry behind a line protocol, for tests.
//   stdin:  {"id": N, "cmd": "name", "args": {...}}
//   stdout: {"id": N, "ok": VALUE} | {"id": N, "error": "text"}
//           {"event": "name", "payload": VALUE} for every emitted event
//           {"opened": "target"} for every path or URL the backend asks the host to open
// Log lines go to standard error and to app.log in the session folder. It runs until stdin
// closes, then runs the exit clean-up and waits for outstanding replies. It refuses to start
// (exit status 2, one line on standard error) while another process owns the state folder.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/allocator.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "shell/headless_host.hpp"
#include "shell/lifecycle.hpp"
#include "shell/registry.hpp"

namespace {

std::mutex g_out_mutex;

// Writes the pieces of one line at once, between other threads' lines.
template <class... Pieces>
void write_line(const Pieces&... pieces) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  (fwrite(std::string_view(pieces).data(), 1, std::string_view(pieces).size(), stdout), ...);
  fflush(stdout);
}

void print_line(const qm::Json& value) {
  std::string line = qm::to_compact(value);
  line.push_back('\n');
  write_line(line);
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
  qm::Registry registry(host, state);
  qm::register_all_commands(registry);
  host.set_event_sink([](const std::string& event, const qm::Json& payload) {
    print_line(qm::Json{{"event", event}, {"payload", payload}});
  });
  host.set_open_sink([](const std::string& target) { print_line(qm::Json{{"opened", target}}); });
  host.run_sync([&] { qm::run_backend_setup(host); });

  std::atomic<int> pending{0};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string err;
    auto req = qm::parse_json(line, &err);
    if (!req || !req->is_object() || !req->contains("cmd") || !(*req)["cmd"].is_string()) {
      print_line(qm::Json{{"id", req && req->is_object() && req->contains("id") ? (*req)["id"] : qm::Json()},
                          {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}" +
                                        (err.empty() ? "" : " (" + err + ")")}});
      continue;
    }
    qm::Json id = req->value("id", qm::Json());
    std::string cmd = (*req)["cmd"].get<std::string>();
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
            write_line(head);
          } else {
            write_line(head, o.written, "}\n");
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
  fflush(stdout);
  // Readers of children that outlive the driver (a chat sidecar's output, a diagnostic child) are
  // detached and may still hand a line to the host: end the process without tearing down what
  // they use.
  std::_Exit(0);
}
