// Commands for stage readers, statistics and the response cache.
#include "results/calls/call_replies.hpp"
#include "results/fact_readers.hpp"
#include "results/input_documents.hpp"
#include "results/llm_response_cache.hpp"
#include "results/run_tree.hpp"
#include "results/stage_readers.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

// Nearly every command here is a reader on the worker lanes, where calls of one command run one at
// a time in the order asked. wipe_llm_cache and bust_llm_cache_entry are added with add instead,
// so they run on the UI thread and get the Host.
void register_result_commands(Registry& r) {
  r.add_reader("read_run_facts", [](CommandContext&, const Args& a) -> Json {
    Json out = Json::array();
    // A failed read becomes a CommandError whose text reaches the page unchanged. A missing or
    // mistyped runId gives the registry's ArgumentError instead.
    for (const auto& f : take(read_run_facts(a.string("runId")))) out.push_back(to_json(f));
    return out;
  });
  r.add_reader("read_run_facts_all",
               [](CommandContext&, const Args& a) -> Json { return take(read_run_facts_all(a.string("runId"))); });
  r.add_reader("read_run_facts_for_topic", [](CommandContext&, const Args& a) -> Json {
    // C++ leaves the order of function-argument evaluation unspecified. Reading runId into a local
    // first means that when both keys are bad, runId's error is the one reported.
    std::string run_id = a.string("runId");
    return take(read_run_facts_for_topic(run_id, a.string("topic")));
  });
  r.add_reader("read_run_entities",
               [](CommandContext&, const Args& a) -> Json { return take(read_run_entities(a.string("runId"))); });
  r.add_reader("read_run_entity", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    return take(read_run_entity(run_id, a.string("entityId")));
  });
  r.add_reader("read_run_patterns_all",
               [](CommandContext&, const Args& a) -> Json { return take(read_run_patterns_all(a.string("runId"))); });
  r.add_reader("read_run_patterns_for_topic", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    return take(read_run_patterns_for_topic(run_id, a.string("topic")));
  });
  r.add_reader("read_run_insights",
               [](CommandContext&, const Args& a) -> Json { return take(read_run_insights(a.string("runId"))); });
  r.add_reader("read_run_actions",
               [](CommandContext&, const Args& a) -> Json { return take(read_run_actions(a.string("runId"))); });
  r.add_reader("read_run_preprocessed_inputs", [](CommandContext&, const Args& a) -> Json {
    return take(read_run_preprocessed_inputs(a.string("runId")));
  });
  r.add_reader("read_run_file", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    // relPath is read as a path, so each surrogate escape becomes the byte it stands for and the
    // file named is the one the page was given.
    return take(read_run_file(run_id, a.path("relPath")));
  });
  r.add_reader("list_run_tree", [](CommandContext&, const Args& a) -> Json {
    Json out = Json::array();
    for (const auto& n : take(list_run_tree(a.string("runId")))) out.push_back(to_json(n));
    return out;
  });
  // Written readers return compact JSON they build themselves, and the reply carries that text as
  // it is.
  r.add_written_reader("read_run_llm_stats",
                       [](CommandContext&, const Args& a) { return take(write_run_llm_stats(a.string("runId"))); });
  r.add_written_reader("read_run_call_table", [](CommandContext&, const Args& a) {
    std::string run_id = a.string("runId");
    // A braced initializer evaluates left to right, so errors are reported in the order start,
    // count, embeddingsOpen, since. An absent or null since becomes "", and an absent or null
    // whole becomes false.
    CallTableRange range{a.integer("start"), a.integer("count"), a.boolean("embeddingsOpen"),
                         a.optional_string("since").value_or(""), a.optional_boolean("whole").value_or(false)};
    return take(write_run_call_table(run_id, range));
  });
  r.add_written_reader("read_run_call_detail", [](CommandContext&, const Args& a) {
    std::string run_id = a.string("runId");
    return take(write_run_call_detail(run_id, a.string("callId")));
  });
  // There is no take here: the statistics are the answer and have no failure path of their own.
  r.add_reader("get_llm_cache_stats", [](CommandContext&, const Args&) -> Json { return get_llm_cache_stats(); });
  r.add("wipe_llm_cache", [](CommandContext& c, const Args&) -> Json { return take(wipe_llm_cache(c.host)); });
  r.add_reader("read_llm_cache_entry", [](CommandContext&, const Args& a) -> Json {
    // stage and cacheKey are exact strings, so a lone surrogate in either is refused rather than
    // replaced.
    std::string stage = a.string("stage");
    return take(read_llm_cache_entry(stage, a.string("cacheKey")));
  });
  r.add("bust_llm_cache_entry", [](CommandContext& c, const Args& a) -> Json {
    std::string stage = a.string("stage");
    return take(bust_llm_cache_entry(c.host, stage, a.string("cacheKey")));
  });
}

}  // namespace qm
