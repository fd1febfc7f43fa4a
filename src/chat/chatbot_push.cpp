/*
 * Tells a running chat sidecar that a run's vector store is ready. push_run_available_to_chatbot
 * checks the run id as a single plain folder name, asks chatbot_store_path for the store, and
 * under the slot's lock writes one JSON line through the sidecar's writer or straight to its
 * stdin. It returns nothing: failures only reach the log.
 */
#include "chat/chatbot_push.hpp"

#include <chrono>
#include <string>

#include "chat/chat_runs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/safe_paths.hpp"
#include "storage/app_paths.hpp"
#include "platform/json.hpp"

namespace qm {

namespace {
// Used only on the direct stdin write, when the sidecar has no writer.
constexpr std::chrono::milliseconds kPushStallLimit{2000};
}  // namespace

void push_run_available_to_chatbot(const std::shared_ptr<ChatbotProcSlot>& slot, std::string_view run_id) {
  if (!slot) return;
  // An id that is empty, has a slash or "..", or fails is_plain_component could name a path
  // outside "logs", so nothing is pushed.
  if (run_id.empty() || run_id.find('/') != std::string_view::npos || run_id.find("..") != std::string_view::npos ||
      !is_plain_component(run_id))
    return;
  const auto store_path = chatbot_store_path(state_root() / "logs" / std::string(run_id));
  // A store that could not be looked at is logged; a run with no store yet returns quietly.
  if (!store_path) log::warn("chatbot: run {} not offered to the chat: {}", run_id, store_path.error());
  if (!store_path || !*store_path) return;
  const auto& store = **store_path;

  std::lock_guard<std::mutex> lock(slot->mutex);
  // No sidecar, a closed stdin (-1) or a pid that is no longer alive means there is nobody to
  // tell.
  if (!slot->value || slot->value->stdin_fd < 0 || !pid_alive(slot->value->pid)) return;
  Json msg = Json::object();
  msg["kind"] = "run_available";
  msg["run_id"] = std::string(run_id);
  msg["store_path"] = store.native();
  msg["selection"] = "default";
  // One compact JSON object per line, ended by the newline, is the message framing.
  std::string line = to_compact_keeping_bytes(msg);
  line.push_back('\n');
  const uint32_t pid = slot->value->pid;
  // Bounded: a sidecar that stopped reading must not hold the run thread (or, through the lock,
  // the main thread's next turn) without end.
  auto& writer = slot->value->writer;
  if (auto st = writer ? writer->send(line, 0) : write_all_fd_within(slot->value->stdin_fd, line, kPushStallLimit)) {
    log::info("push_run_available_to_chatbot: pushed pid={} run_id={}", pid, run_id);
  } else {
    log::warn("push_run_available_to_chatbot: write failed pid={} run_id={}: {}", pid, run_id, st.error());
  }
}

}  // namespace qm
