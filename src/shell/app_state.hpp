#pragma once
// The application state shared by commands, handlers and background threads: the slots each
// subsystem owns, composed in one object. A subsystem's functions take its own part of it (an
// AppState converts to each part); the constructor wires the subsystems together.
#include "chat/chat_slots.hpp"
#include "runs/run_slots.hpp"

namespace qm {

struct AppState : RunSlots, ChatSlots {
  // Installs the run-finished hook: a completed run's vector store is announced to the chat
  // sidecar.
  AppState();
};

}  // namespace qm
