// Commands for runs, staging and engine control.
#include "shell/command_groups.hpp"
#include "results/calls/call_replies.hpp"
#include "results/vault_writer.hpp"
#include "shell/registry.hpp"
#include "runs/engine_launch.hpp"
#include "storage/input_staging.hpp"
#include "runs/run_control.hpp"
#include "storage/run_listing.hpp"
#include "storage/run_status.hpp"

namespace qm {

void register_run_commands(Registry& r) {
  // A start waits for the engine to make the run's folder (or to fail before it does): on a
  // worker, one start at a time.
  r.add_in_lane(
      "run_pipeline", [](const Args&) { return std::string("run_pipeline"); },
      [](CommandContext& c, const Args& a) -> Json {
        auto paths = a.paths("paths");
        auto mode = a.string("mode");
        return take(run_pipeline(c.host, c.state, paths, mode));
      });
  r.add_written_reader("list_runs",
                       [](CommandContext&, const Args&) { return take(write_run_list(run_listing_stats)); });
  // The controls of one run run in its lane, in the order asked: each waits for the engine to
  // stop (up to the grace period) on a worker, and the next control of that run starts after it.
  const Registry::LaneFn run_lane = [](const Args& a) { return "run:" + a.string("runId"); };
  r.add_in_lane("pause_run", run_lane, [](CommandContext& c, const Args& a) -> Json {
    take(pause_run(c.state, a.string("runId")));
    return nullptr;
  });
  r.add_in_lane("resume_run", run_lane, [](CommandContext& c, const Args& a) -> Json {
    return take(resume_run(c.host, c.state, a.string("runId")));
  });
  r.add_in_lane("cancel_run", run_lane, [](CommandContext& c, const Args& a) -> Json {
    take(cancel_run(c.state, a.string("runId")));
    return nullptr;
  });
  r.add_in_lane("delete_run", run_lane, [](CommandContext& c, const Args& a) -> Json {
    // The vault's summary follows the runs whose notes are gone.
    take(delete_run(c.state, a.string("runId"), rewrite_vault_summary));
    return nullptr;
  });
  r.add("skip_call", [](CommandContext&, const Args& a) -> Json {
    auto run_id = a.string("runId");
    auto call_id = a.string("callId");
    take(skip_call(run_id, call_id));
    return nullptr;
  });
  r.add("get_output", [](CommandContext& c, const Args&) -> Json { return get_output(c.state); });

  r.add_reader("expand_paths", [](CommandContext&, const Args& a) -> Json { return expand_paths(a.paths("paths")); });
  // The row body of stat_paths belongs to the registry: one row per path, in the order given.
  r.add_reader("stat_paths", [](CommandContext&, const Args& a) -> Json {
    Json rows = Json::array();
    for (const auto& row : stat_paths(a.paths("paths"))) rows.push_back(to_json(row));
    return rows;
  });
  r.add_reader("estimate_work",
               [](CommandContext&, const Args& a) -> Json { return to_json(estimate_work(a.paths("paths"))); });
}

}  // namespace qm
