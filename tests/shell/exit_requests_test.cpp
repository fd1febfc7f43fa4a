#include "shell/exit_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using D = ExitRequests::Decision;

// One step of a scenario: 'c' a window close, 'q' an exit request without a code, a digit an
// exit request with that code, 'x' the exit event.
struct Scenario {
  const char* name;
  std::string steps;
  std::vector<D> decisions;  // one per exit request, in order
  int cleanups;              // times the clean-up was called
  bool reopenable = true;    // a later launch can reopen the window (a session bus)
};

TEST(ExitRequests, Scenarios) {
  const Scenario scenarios[] = {
      {"close keeps the process alive", "cq", {D::Prevent}, 0},
      {"quit with the window shown", "qx", {D::Proceed}, 2},
      {"close, then quit", "cqqx", {D::Prevent, D::Proceed}, 2},
      {"an exit with a code right after a close goes ahead", "c0x", {D::Proceed}, 2},
      {"close twice, then a request: prevented once", "ccqq", {D::Prevent, D::Proceed}, 1},
      {"a request with a code is never prevented", "3", {D::Proceed}, 1},
      {"close, reopen, quit", "cqq", {D::Prevent, D::Proceed}, 1},
      {"without a bus, closing the last window quits", "cqx", {D::Proceed}, 2, false},
      {"without a bus, a quit is still a quit", "qx", {D::Proceed}, 2, false},
  };
  for (const Scenario& s : scenarios) {
    int cleanups = 0;
    ExitRequests exits([&] { ++cleanups; });
    exits.set_reopenable(s.reopenable);
    std::vector<D> decisions;
    for (char step : s.steps) {
      if (step == 'c') exits.window_close_requested();
      else if (step == 'q') decisions.push_back(exits.exit_requested(std::nullopt));
      else if (step == 'x') exits.exiting();
      else decisions.push_back(exits.exit_requested(step - '0'));
    }
    EXPECT_EQ(decisions, s.decisions) << s.name;
    EXPECT_EQ(cleanups, s.cleanups) << s.name;
    EXPECT_FALSE(exits.close_triggered()) << s.name << ": the flag is reset by every exit request";
  }
}

}  // namespace
}  // namespace qm
