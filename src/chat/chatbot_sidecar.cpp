#include "chat/chatbot_sidecar.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "chat/chat_runs.hpp"
#include "chat/conversations.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/python_child.hpp"
#include "storage/config.hpp"
#include "runs/engine_launch.hpp"
#include "runs/run_control.hpp"
#include "storage/text_helpers.hpp"
#include "storage/timestamps.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

using ProcSlot = Guarded<std::optional<ChatbotProc>>;
using InflightSlot = Guarded<std::optional<ChatbotInflight>>;

constexpr const char* kDiedText = "the chat process stopped unexpectedly \u2014 your next message will restart it";

// A sidecar output line is one JSON event; a longer line is dropped whole. An answer's whole text
// travels in one line, so the bound is generous: it only keeps a sidecar that never ends a line
// from growing the application's memory.
constexpr size_t kSidecarEventMaxBytes = size_t{16} << 20;

bool slot_holds(ProcSlot& slot, uint32_t pid) {
  return slot.value && slot.value->stdin_fd >= 0 && slot.value->pid == pid;
}

void close_pipe(ChatSlots& state) {
  std::lock_guard<std::mutex> lock(state.chatbot_proc->mutex);
  if (state.chatbot_proc->value) close_fd(state.chatbot_proc->value->stdin_fd);
  state.chatbot_proc->value.reset();
}

bool sidecar_alive(ChatSlots& state) {
  std::lock_guard<std::mutex> lock(state.chatbot_proc->mutex);
  auto& v = state.chatbot_proc->value;
  return v && v->stdin_fd >= 0 && pid_alive(v->pid);
}

struct ReaderJob {
  EventSink* events;
  std::shared_ptr<ProcSlot> proc;
  std::shared_ptr<InflightSlot> inflight;
  std::shared_ptr<std::atomic<uint64_t>> counter;
  std::shared_ptr<std::atomic<bool>> stop;
  pid_t pid;
  int out_fd;
};

// Forwards the sidecar's JSON lines while it is the current sidecar; at its end, tells the page
// when it died on its own and empties the slots that still name it.
void read_sidecar_stdout(ReaderJob job) {
  const auto pid = static_cast<uint32_t>(job.pid);
  LineReader lines(job.out_fd, kSidecarEventMaxBytes);
  uint64_t overlong = 0;
  while (auto line = lines.next()) {
    if (lines.last_was_cut()) {
      if (overlong++ == 0)
        log::warn("chatbot sidecar (pid {}) printed a line longer than {} bytes; dropped it", pid,
                  kSidecarEventMaxBytes);
      continue;
    }
    if (!is_valid_utf8(*line) || trim_unicode(*line).empty()) continue;
    auto value = parse_json(*line);
    if (!value) continue;
    // A sidecar the application stopped or replaced no longer speaks for the current turn: its
    // late lines would land on its successor's answer.
    if (job.stop->load()) continue;
    {
      std::lock_guard<std::mutex> lock(job.proc->mutex);
      if (!slot_holds(*job.proc, pid)) continue;
    }
    job.events->emit(kChatbotEvent, *value);
  }
  close_fd(job.out_fd);
  (void)wait_child(job.pid);

  if (job.stop->load()) {
    log::info("chatbot sidecar stopped by user (pid {})", pid);
    return;
  }
  std::optional<uint64_t> turn_id;
  {
    std::lock_guard<std::mutex> lock(job.proc->mutex);
    if (slot_holds(*job.proc, pid)) {
      turn_id = job.counter->load();
      close_fd(job.proc->value->stdin_fd);
      job.proc->value.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(job.inflight->mutex);
    if (job.inflight->value && job.inflight->value->pid == pid) job.inflight->value.reset();
  }
  log::error("chatbot sidecar died unexpectedly (pid {})", pid);
  // Only the current sidecar's death concerns the page; a replaced one's would be taken for
  // its successor's. It is told once the slots no longer name the dead sidecar, so that what the
  // page does next (a new turn, a cancel) finds none and starts afresh.
  if (turn_id) {
    Json payload = Json::object();
    payload["event"] = "chatbot_error";
    payload["message"] = kDiedText;
    payload["turn_id"] = *turn_id;
    job.events->emit(kChatbotEvent, payload);
  }
}

// The keys to scrub are read once, when the sidecar starts; each line is scrubbed before it is
// cut to its bound.
void log_sidecar_stderr(int fd, const SecretScrubber& scrub) {
  LineReader lines(fd, kChildErrorLineMaxBytes, &scrub);
  while (auto line = lines.next())
    if (is_valid_utf8(*line)) log::warn("chatbot sidecar stderr: {}", *line);
  close_fd(fd);
}

template <class Fn>
void start_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::exception&) {
    log::error("failed to spawn thread");
    std::abort();
  }
}

void emit_stopped(EventSink& events) { events.emit(kChatbotEvent, Json{{"event", "chatbot_stopped"}}); }

// A sidecar that took nothing of its input for the stall limit (or whose pipe broke while its
// writer waited) is stopped, and the turn whose line it did not take fails on the page. Runs on
// the writer's thread; the stop counts as asked for, so its reader reports no crash.
void stop_stuck_sidecar(EventSink& events, ProcSlot& proc, InflightSlot& inflight, uint32_t pid,
                        const std::vector<uint64_t>& turn_ids, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(proc.mutex);
    if (!slot_holds(proc, pid)) return;  // already replaced or stopped
    close_fd(proc.value->stdin_fd);
    proc.value.reset();
  }
  {
    std::lock_guard<std::mutex> lock(inflight.mutex);
    auto& rec = inflight.value;
    if (rec && rec->pid == pid) {
      rec->stop->store(true);
      rec.reset();
    }
  }
  log::warn("chatbot: sidecar pid={} did not take its input ({}); stopping it", pid, text);
  for (uint64_t turn_id : turn_ids) {
    if (turn_id == 0) continue;  // not a turn
    Json payload = Json::object();
    payload["event"] = "chatbot_error";
    payload["message"] = "could not reach the chat process: " + text;
    payload["turn_id"] = turn_id;
    events.emit(kChatbotEvent, payload);
  }
  stop_pid_with_grace(pid, kChatbotStopGraceSeconds);
}

// Writes one turn line under the ChatbotProc lock; the turn id is used up even on failure.
Result<uint64_t> write_turn(ChatSlots& state, const std::string& query, const std::vector<Json>& history) {
  std::lock_guard<std::mutex> lock(state.chatbot_proc->mutex);
  auto& v = state.chatbot_proc->value;
  if (!v || v->stdin_fd < 0) return Err{"no sidecar"};
  const uint64_t id = state.chat_turn_counter->fetch_add(1) + 1;
  Json line = Json::object();
  line["kind"] = "turn";
  line["query"] = query;
  line["history"] = Json(history);
  line["turn_id"] = id;
  std::string bytes = to_compact_keeping_bytes(line);
  bytes.push_back('\n');
  if (!v->writer) return Err{"sidecar stdin has no writer"};
  if (auto st = v->writer->send(std::move(bytes), id); !st) return Err{st.error()};
  return id;
}

}  // namespace

std::chrono::milliseconds chatbot_write_stall_limit() {
  return time_limit_setting("QUILLMERE_CHATBOT_WRITE_STALL_SECS", std::chrono::seconds(120));
}

Status spawn_chatbot_sidecar(EventSink& events, ChatSlots& state) {
  auto made = python_module_spec("engine.chatbot_sidecar");
  if (!made) return Err{made.error()};

  SpawnSpec spec = std::move(*made);
  spec.in = Stdio::Pipe;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  // The folders in their own bytes (a home folder's path need not be UTF-8), as every path the
  // sidecar is given.
  spec.env_set.emplace_back("QUILLMERE_CHATS_ROOT", chats_root().native());
  spec.env_set.emplace_back("QUILLMERE_SESSION_DIR", session_dir().native());
  // Variables this start decides are never inherited from the application's own environment;
  // nor is the built-in service key's override, which only the pipeline engine may receive.
  spec.env_unset = {"QUILLMERE_DEV_WIRE_CAPTURE", "QUILLMERE_CHATBOT_CONVO_DIR",   "QUILLMERE_CHATBOT_STORE_PATH",
                    "QUILLMERE_CHATBOT_RUN_ID",   "QUILLMERE_CHATBOT_BIND_SOURCE", "QUILLMERE_BUILTIN_TINFOIL_KEY"};
  if (config_flag(get_config(), "dev_wire_capture")) spec.env_set.emplace_back("QUILLMERE_DEV_WIRE_CAPTURE", "1");
  {
    std::lock_guard<std::mutex> lock(state.active_conversation->mutex);
    if (state.active_conversation->value) {
      // A folder that cannot be looked at is not one the conversation lacks: a sidecar started
      // without it would serve no conversation.
      auto found = find_convo_dir(*state.active_conversation->value);
      if (!found) return Err{"failed to start sidecar: " + found.error()};
      if (const auto& name = *found) {
        const fs::path dir = chats_root() / *name;
        (void)create_dir_all(dir);
        spec.env_set.emplace_back("QUILLMERE_CHATBOT_CONVO_DIR", dir.native());
      }
    }
  }
  {
    // A list that could not be read whole is no ground for a default: the sidecar would be bound
    // to another run than the newest, or to none.
    auto listed = enumerate_chatbot_runs();
    if (!listed) return Err{"failed to start sidecar: " + listed.error()};
    const auto& rows = *listed;
    std::optional<std::string> selected;
    {
      std::lock_guard<std::mutex> lock(state.selected_chat_run->mutex);
      selected = state.selected_chat_run->value;
    }
    const ChatbotRunOption* bound = nullptr;
    const char* source = "default";
    for (const auto& r : rows)
      if (selected && r.run_id == *selected) {
        bound = &r;
        source = "user";
        break;
      }
    if (!bound && !rows.empty()) bound = &rows.front();
    if (bound) {
      spec.env_set.emplace_back("QUILLMERE_CHATBOT_STORE_PATH", bound->store_path);
      spec.env_set.emplace_back("QUILLMERE_CHATBOT_RUN_ID", bound->run_id);
      spec.env_set.emplace_back("QUILLMERE_CHATBOT_BIND_SOURCE", source);
    }
  }

  auto child = spawn_process(spec);
  if (!child) return Err{"failed to start sidecar: " + child.error()};
  if (child->in_fd < 0) return Err{"sidecar stdin pipe missing"};
  set_nonblocking(child->in_fd);
  const auto pid = static_cast<uint32_t>(child->pid);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(state.chatbot_inflight->mutex);
    state.chatbot_inflight->value = ChatbotInflight{stop, pid};
  }
  auto writer =
      std::make_shared<SidecarWriter>(child->in_fd, chatbot_write_stall_limit(),
                                      [events = &events, proc = state.chatbot_proc, inflight = state.chatbot_inflight,
                                       pid](const std::vector<uint64_t>& turn_ids, const std::string& text) {
                                        stop_stuck_sidecar(*events, *proc, *inflight, pid, turn_ids, text);
                                      });
  {
    std::lock_guard<std::mutex> lock(state.chatbot_proc->mutex);
    if (state.chatbot_proc->value) close_fd(state.chatbot_proc->value->stdin_fd);
    state.chatbot_proc->value = ChatbotProc{child->in_fd, pid, std::move(writer)};
  }
  if (child->err_fd >= 0)
    start_detached([fd = child->err_fd, scrub = SecretScrubber()] { log_sidecar_stderr(fd, scrub); });
  if (child->out_fd < 0) return Err{"sidecar stdout pipe missing"};
  ReaderJob job{&events, state.chatbot_proc, state.chatbot_inflight, state.chat_turn_counter,
                stop,    child->pid,         child->out_fd};
  start_detached([job] { read_sidecar_stdout(job); });
  log::info("chatbot sidecar started (pid {})", pid);
  return ok_status();
}

bool cancel_chatbot_inflight(ChatSlots& state) {
  std::optional<ChatbotInflight> rec;
  {
    std::lock_guard<std::mutex> lock(state.chatbot_inflight->mutex);
    rec.swap(state.chatbot_inflight->value);
    if (!rec) return false;
    rec->stop->store(true);
  }
  if (pid_alive(rec->pid)) stop_pid_with_grace(rec->pid, kChatbotStopGraceSeconds);
  return true;
}

Status set_active_convo_and_respawn(EventSink& events, ChatSlots& state, const std::string& convo_id,
                                    const std::optional<std::string>& run_id) {
  {
    std::lock_guard<std::mutex> lock(state.active_conversation->mutex);
    state.active_conversation->value = convo_id;
  }
  if (run_id) {
    std::string trimmed(trim_unicode(*run_id));
    if (!trimmed.empty()) {
      std::lock_guard<std::mutex> lock(state.selected_chat_run->mutex);
      state.selected_chat_run->value = trimmed;
    }
  }
  if (!sidecar_alive(state)) return ok_status();
  const bool stopped = cancel_chatbot_inflight(state);
  close_pipe(state);
  if (stopped) emit_stopped(events);
  return spawn_chatbot_sidecar(events, state);
}

Result<uint64_t> chatbot(EventSink& events, ChatSlots& state, const std::string& query,
                         const std::vector<Json>& history) {
  if (!sidecar_alive(state))
    if (auto st = spawn_chatbot_sidecar(events, state); !st) return Err{st.error()};
  // A line the sidecar cannot take at once is finished by its writer in the background, which
  // reports a sidecar that never takes it; only a pipe found broken right away is retried here.
  auto written = write_turn(state, query, history);
  if (written) return written;
  log::warn("chatbot: turn write failed ({}); restarting the sidecar", written.error());
  close_pipe(state);
  if (auto st = spawn_chatbot_sidecar(events, state); !st) return Err{st.error()};
  written = write_turn(state, query, history);
  if (written) return written;
  Json payload = Json::object();
  payload["event"] = "chatbot_error";
  payload["message"] = "could not reach the chat process: " + written.error();
  events.emit(kChatbotEvent, payload);
  return Err{"sidecar write failed: " + written.error()};
}

void chatbot_cancel(EventSink& events, ChatSlots& state) {
  if (!cancel_chatbot_inflight(state)) return;
  close_pipe(state);
  emit_stopped(events);
  if (auto st = spawn_chatbot_sidecar(events, state); !st)
    log::warn("chatbot: eager re-warm after cancel failed: {}", st.error());
}

Status chatbot_select_run(EventSink& events, ChatSlots& state, const std::optional<std::string>& run_id) {
  {
    std::lock_guard<std::mutex> lock(state.selected_chat_run->mutex);
    std::string trimmed = run_id ? std::string(trim_unicode(*run_id)) : std::string();
    if (trimmed.empty()) state.selected_chat_run->value.reset();
    else state.selected_chat_run->value = trimmed;
  }
  const bool stopped = cancel_chatbot_inflight(state);
  close_pipe(state);
  if (stopped) emit_stopped(events);
  return spawn_chatbot_sidecar(events, state);
}

Result<Json> chatbot_new_conversation(EventSink& events, ChatSlots& state) {
  auto made = create_convo();
  if (!made) return Err{"new conversation: " + made.error()};
  std::optional<std::string> shown;
  {
    std::lock_guard<std::mutex> lock(state.active_conversation->mutex);
    shown = state.active_conversation->value;
  }
  auto meta = convo_meta(*made);
  std::string error;
  if (!meta) {
    error = meta.error();
  } else {
    const std::string id = (*meta)["id"].get<std::string>();
    auto started = set_active_convo_and_respawn(events, state, id, std::nullopt);
    if (started) return meta;
    error = started.error();
    // The page keeps showing the conversation it had: that one is active again, for the sidecar the
    // next turn starts.
    std::lock_guard<std::mutex> lock(state.active_conversation->mutex);
    if (state.active_conversation->value == id) state.active_conversation->value = shown;
  }
  // The new one, empty and known to no one yet, is taken back, so that the error and what is there
  // agree (a retry makes one conversation, not a second one).
  if (auto back = delete_convo_folder(*made); !back)
    error += "; the conversation " + *made + " is there all the same (" + back.error() + ")";
  return Err{std::move(error)};
}

Result<Json> chatbot_delete_conversation(EventSink& events, ChatSlots& state, const std::string& id) {
  if (auto s = delete_convo(id); !s) return Err{"delete conversation: " + s.error()};
  // The next conversation shown: only a listing read through may say none is left (and make one).
  auto remaining = list_convos();
  if (!remaining)
    return Err{"the conversation was deleted, but the next one to show cannot be found: " + remaining.error()};
  std::string name;
  if (remaining->empty()) {
    auto made = create_convo();
    if (!made) return Err{"new conversation: " + made.error()};
    name = std::move(*made);
  } else {
    name = remaining->front().name;
  }
  auto meta = convo_meta(name);
  if (!meta) return Err{"the conversation was deleted, but the next one to show cannot be read: " + meta.error()};
  if (auto st = set_active_convo_and_respawn(events, state, (*meta)["id"].get<std::string>(), std::nullopt); !st)
    return Err{st.error()};
  return meta;
}

Status chatbot_set_active_conversation(EventSink& events, ChatSlots& state, const std::string& id,
                                       const std::optional<std::string>& run_id) {
  if (!is_iso_z_id(id)) return Err{"not a conversation id: " + id};
  return set_active_convo_and_respawn(events, state, id, run_id);
}

}  // namespace qm
