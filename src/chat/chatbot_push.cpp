#include "chat/chatbot_push.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "platform/json.hpp"

namespace qm {

void push_run_available_to_chatbot(const std::shared_ptr<ChatbotProcSlot>& slot, std::string_view run_id) {
  if (!slot) return;
  if (run_id.empty() || run_id.find('/') != std::string_view::npos || run_id.find("..") != std::string_view::npos)
    return;
  const auto store = state_root() / "logs" / std::string(run_id) / "stages" / "06-embeddings" / "vectors.db";
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;

  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->value || slot->value->stdin_fd < 0 || !pid_alive(slot->value->pid)) return;
  Json msg = Json::object();
  msg["kind"] = "run_available";
  msg["run_id"] = std::string(run_id);
  msg["store_path"] = utf8_lossy(store.native());
  msg["selection"] = "default";
  std::string line = to_compact(msg);
  line.push_back('\n');
  const uint32_t pid = slot->value->pid;
  if (write_all_fd(slot->value->stdin_fd, line)) {
    log::info("push_run_available_to_chatbot: pushed pid={} run_id={}", pid, run_id);
  } else {
    log::warn("push_run_available_to_chatbot: write failed pid={} run_id={}: {}", pid, run_id, os_error_text(errno));
  }
}

}  // namespace qm
