/*
 * Wires the run-finished hook so that each finished run's id is pushed to the chat sidecar, using
 * the chatbot_proc value copied when the constructor runs.
 */
#include "shell/app_state.hpp"

#include "chat/chatbot_push.hpp"

namespace qm {

AppState::AppState() {
  run_finished = [chatbot = chatbot_proc](std::string_view run_id) { push_run_available_to_chatbot(chatbot, run_id); };
}

}  // namespace qm
