/*
 * Hands out the one process-wide live token store.
 */
#include "runs/live_tokens.hpp"

namespace qm {

LiveTokenStore& live_token_state() {
  // Never deleted, so it survives static destruction at exit.
  static LiveTokenStore* store = new LiveTokenStore();
  return *store;
}

}  // namespace qm
