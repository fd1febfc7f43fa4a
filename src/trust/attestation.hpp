#pragma once
// Attestation checks of the confidential-inference service: the check the page asks for, the
// hourly re-check that runs for the life of the process, and opening the attestation log.
#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/result.hpp"
#include "trust/attestation_record.hpp"
#include "trust/child_output.hpp"

namespace qm {

struct AttestationRequest {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
};

// Resolved provider, model and key of a check (the settings' read error when they are there and
// cannot be read).
struct AttestationTarget {
  std::string provider;
  std::string model;
  std::string key;
};
Result<AttestationTarget> resolve_attestation_target(const AttestationRequest& request);

// Runs the attestation script and returns its record. A failed check is a record with ok false;
// a script that fails or runs past its time limit gives the record this system builds itself.
// The error text only when the check cannot be run or its output cannot be read.
Result<AttestationResult> verify_attestation(const AttestationRequest& request);

// How long the attestation script may run before it is killed.
std::chrono::seconds attestation_time_limit();

// The attestation log in the state root, created empty when missing, opened on the desktop.
Status open_attestation_log(Desktop& desktop);

// Starts the hourly re-check once per process (later calls do nothing): a thread that sleeps an
// interval, checks with no arguments, and emits "attestation-updated" with the record. One
// check at a time: the next interval starts when the previous check has ended.
void start_hourly_reattestation(EventSink& events);
// Stops emitting and ends the thread at its next wake-up (the sink may die after this).
void stop_hourly_reattestation();
// The interval: one hour, or $QUILLMERE_REATTEST_INTERVAL_SECS (tests).
std::chrono::seconds reattestation_interval();

}  // namespace qm
