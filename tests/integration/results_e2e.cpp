// A stand-in run over a few journal files, then every result reader through the headless driver:
// provenance is followed from each action down to the sentences of the input files.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "storage/text_helpers.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::write_text;

// The text as UTF-16 code units, the unit evidence spans count in.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // As used here, decode_utf8_at yields the code point that starts at byte i and sets len to its
    // byte length, so i moves one whole character per step.
    char32_t c = decode_utf8_at(s, i, len);
    // A code point above U+FFFF becomes a surrogate pair: for U+10437, 0x10437 - 0x10000 = 0x0437,
    // so the high unit is 0xD800 + (0x0437 >> 10) = 0xD801 and the low unit is 0xDC00 + (0x0437 &
    // 0x3FF) = 0xDC37.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      // Every other code point is one unit, so a two- or three-byte UTF-8 character counts as 1.
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

class ResultsEndToEnd : public ::testing::Test {
 protected:
  testing::TempHome home;

  // The third path given is the notes folder, not a file, so wednesday.txt reaches the run only
  // through folder expansion.
  Json write_inputs() {
    auto in = home.path() / "journal";
    write_text(in / "monday.txt",
               "# 2026-03-02\n"
               "Met Ada Lovelace at the café near the office 😀 and we talked about the garden project.\n"
               "I felt tired after the long meeting with Bob Marley at work.\n"
               "Went running in the park with Ada Lovelace before breakfast.\n");
    write_text(in / "tuesday.md", "# 2026-03-03\n"
                                  "- I slept badly again and skipped the gym.\n"
                                  "- Bob Marley asked me to review the budget at work; the meeting ran late.\n"
                                  "- Called my sister Clara about the garden and the family dinner on Sunday.\n");
    write_text(in / "notes" / "wednesday.txt",
               "Ada Lovelace sent the garden plans. I went running again and felt better.\n"
               "The budget meeting at work with Bob Marley was calm. Clara visited for dinner.\n");
    return Json::array({(in / "monday.txt").string(), (in / "tuesday.md").string(), (in / "notes").string()});
  }

  // EXPECT rather than ASSERT, so a failed command is reported and the test goes on with whatever
  // value the reply carried.
  static Json ok(HeadlessClient& c, const std::string& cmd, const Json& args) {
    auto r = c.call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
    return r.value;
  }

  // Polls list_runs every 200 ms for up to 180 s; a list_runs error is simply retried, and a
  // "failed" status or the deadline both give false, so the caller's ASSERT stops before any
  // result is read.
  static bool wait_completed(HeadlessClient& c, const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto rows = c.call("list_runs");
      if (rows.ok)
        for (const auto& row : rows.value)
          if (row.value("run_id", "") == id) {
            std::string status = row.value("status", "");
            if (status == "completed") return true;
            if (status == "failed") return false;
          }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

TEST_F(ResultsEndToEnd, ProvenanceFromActionsToSentences) {
  HeadlessClient c(home.path(), {{"QUILLMERE_STANDIN_STEP_MS", "1"}, {"QUILLMERE_STANDIN_FULL_PAYLOADS", "1"}});
  auto started = c.call("run_pipeline", {{"paths", write_inputs()}, {"mode", "local"}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_completed(c, id));
  const Json run = {{"runId", id}};

  // Documents: each input leaf of the tree reads back, and matches the preprocessed inputs.
  Json docs = ok(c, "read_run_preprocessed_inputs", run);
  // At least one document per input: monday, tuesday and the one found in the notes folder.
  ASSERT_GE(docs.size(), 3u);
  Json tree = ok(c, "list_run_tree", run);
  std::vector<std::string> groups;
  // The top-level order is fixed, and 0-inputs comes first, which is why tree[0] is the input
  // group below.
  for (const auto& node : tree) groups.push_back(node["rel_path"]);
  EXPECT_EQ(groups, (std::vector<std::string>{"0-inputs", "1-facts", "2-entities", "3-patterns", "4-insights.md",
                                              "5-actions.md"}));
  for (const auto& leaf : tree[0]["children"]) {
    std::string rel = leaf["rel_path"];
    Json text = ok(c, "read_run_file", {{"runId", id}, {"relPath", rel}});
    // rel has the form "0-inputs/<id>.md": 9 characters are cut from the front and 3 from the
    // back, so "0-inputs/x.md" (13 characters) gives substr(9, 1) = "x".
    std::string doc_id = rel.substr(9, rel.size() - 9 - 3);
    EXPECT_EQ(text, docs[doc_id]) << rel;
  }

  // Facts: every evidence span is the sentence its fact cites.
  Json facts_all = ok(c, "read_run_facts_all", run);
  // read_run_facts lists the facts of every topic in one list, each record carrying its topic; its
  // size must equal the per-topic total counted below.
  Json records = ok(c, "read_run_facts", run);
  size_t raw_count = 0, spans = 0;
  for (const auto& [topic, facts] : facts_all.items()) {
    EXPECT_EQ(ok(c, "read_run_facts_for_topic", {{"runId", id}, {"topic", topic}}), facts);
    raw_count += facts.size();
    for (const auto& fact : facts)
      for (const auto& ev : fact["evidence"]) {
        std::string path = ev["file_path"];
        ASSERT_TRUE(docs.contains(path)) << path;
        std::u16string doc = utf16(docs[path].get<std::string>());
        // Offsets and lengths count UTF-16 units, so the slice is taken from the u16string; off +
        // len is checked first, so a span that runs past the end fails instead of being quietly
        // shortened by substr.
        uint64_t off = ev["file_offset"], len = ev["file_length"];
        ASSERT_LE(off + len, doc.size());
        EXPECT_EQ(doc.substr(off, len), utf16(ev["text"].get<std::string>())) << fact.dump();
        ++spans;
      }
  }
  EXPECT_EQ(records.size(), raw_count);
  EXPECT_GE(spans, 8u);
  for (const auto& r : records) {
    const Json& raw = facts_all[r["topic"].get<std::string>()];
    EXPECT_FALSE(r["evidence"].empty());
    // Each flat record must match a fact of its own topic by summary.
    EXPECT_NE(std::find_if(raw.begin(), raw.end(), [&](const Json& f) { return f["summary"] == r["summary"]; }),
              raw.end());
  }
  // The emoji in the first document puts later spans past their byte offsets: UTF-16 counts hold.
  bool saw_astral = false;
  // This makes sure the astral character really is in some document, so the UTF-16 span checks
  // above are not passing only because every text is ASCII.
  for (const auto& [doc_id, text] : docs.items())
    if (text.get<std::string>().find("😀") != std::string::npos) saw_astral = true;
  EXPECT_TRUE(saw_astral);

  // Resolves a [topic, index] reference; EXPECT_LT reports a bad index, and at() then throws,
  // which gtest records as a failure.
  auto fact_at = [&](const Json& topic, const Json& index) -> const Json& {
    const Json& list = facts_all.at(topic.get<std::string>());
    EXPECT_LT(index.get<size_t>(), list.size());
    return list.at(index.get<size_t>());
  };

  // Entities: marker entries point at facts; every entity file reads, consolidated or not.
  Json marker = ok(c, "read_run_entities", run);
  ASSERT_TRUE(marker.is_object());
  ASSERT_FALSE(marker["entities"].empty());
  for (const auto& e : marker["entities"]) {
    for (const auto& ref : e["evidence_fact_refs"]) fact_at(ref[0], ref[1]);
    // Subject entries are only checked for their fact references; no entity file is read for them.
    if (e["role"] == "subject") continue;
    Json one = ok(c, "read_run_entity", {{"runId", id}, {"entityId", e["canonical_id"]}});
    EXPECT_EQ(one["canonical_name"], e["canonical_name"]);
  }
  // Entities still being consolidated can be read too, and carry a _state marker and a mention
  // count.
  for (const auto& pending : marker["pending_consolidation"]) {
    Json one = ok(c, "read_run_entity", {{"runId", id}, {"entityId", pending}});
    EXPECT_EQ(one["_state"], "consolidating");
    EXPECT_GE(one["mention_count"], 1);
  }
  // An entity id that climbs out of the entities folder answers null rather than some other file
  // of the run.
  EXPECT_EQ(ok(c, "read_run_entity", {{"runId", id}, {"entityId", "../run"}}), nullptr);

  // Patterns, insights and actions, followed down to a sentence.
  Json patterns = ok(c, "read_run_patterns_all", run);
  ASSERT_FALSE(patterns.empty());
  for (const auto& [topic, list] : patterns.items()) {
    EXPECT_EQ(ok(c, "read_run_patterns_for_topic", {{"runId", id}, {"topic", topic}}), list);
    for (const auto& p : list)
      for (const auto& sf : p["source_facts"]) fact_at(Json(topic), sf[0]);
  }
  Json insights = ok(c, "read_run_insights", run);
  Json actions = ok(c, "read_run_actions", run);
  ASSERT_FALSE(actions["actions"].empty());
  // Follows each action through its first source insight, that insight's first source pattern, and
  // that pattern's first source fact, down to the first evidence sentence, which must occur
  // verbatim in its document.
  for (const auto& action : actions["actions"]) {
    const Json& si = action["source_insights"][0];
    const Json& insight = insights.at(si[0].get<std::string>()).at(si[1].get<size_t>());
    const Json& sp = insight["source_patterns"][0];
    const Json& pattern = patterns.at(sp[0].get<std::string>()).at(sp[1].get<size_t>());
    const Json& fact = fact_at(sp[0], pattern["source_facts"][0][0]);
    std::string sentence = fact["evidence"][0]["text"];
    EXPECT_NE(docs[fact["evidence"][0]["file_path"].get<std::string>()].get<std::string>().find(sentence),
              std::string::npos);
  }

  // Statistics: the calls, their outcomes, failures of several kinds, payloads and cache presence.
  Json stats = ok(c, "read_run_llm_stats", run);
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["schema"], "llm-stats/v1-inflight");
  EXPECT_GT(stats["totals"]["calls"], 0);
  // The run has completed, so no call may still be pending.
  EXPECT_EQ(stats["totals"]["pending"], 0);
  std::set<std::string> outcomes;
  std::optional<std::pair<std::string, std::string>> cached_entry;
  for (const auto& call : stats["calls"]) {
    outcomes.insert(call["outcome"].get<std::string>());
    EXPECT_TRUE(call.contains("cached_now"));
    // The first call whose response is cached is kept as the target for the cache reads, bust and
    // wipe below.
    if (call["cached_now"] == true && !cached_entry) cached_entry = {call["stage"], call["cache_key"]};
  }
  EXPECT_TRUE(outcomes.contains("success"));
  // At least three distinct outcomes, one of them success, so the stats cover failures of more
  // than one kind.
  EXPECT_GE(outcomes.size(), 3u) << Json(outcomes).dump();
  EXPECT_TRUE(stats["calls"][0].contains("full_prompt"));

  // The response cache: read, bust (with its event) and wipe.
  Json cache = ok(c, "get_llm_cache_stats", Json::object());
  EXPECT_GT(cache["entries"], 0);
  ASSERT_TRUE(cached_entry.has_value());
  Json entry = ok(c, "read_llm_cache_entry", {{"stage", cached_entry->first}, {"cacheKey", cached_entry->second}});
  EXPECT_TRUE(parse_json(entry.get<std::string>()).has_value());
  // Busting an entry that exists answers true, where a missing key answers false.
  EXPECT_EQ(ok(c, "bust_llm_cache_entry", {{"stage", cached_entry->first}, {"cacheKey", cached_entry->second}}), true);
  EXPECT_TRUE(c.wait_event("llm-cache-changed", 5s).has_value());
  // A key that climbs out of the stage folder is refused before any file is read.
  auto refused = c.call("read_llm_cache_entry", {{"stage", cached_entry->first}, {"cacheKey", "../x"}});
  EXPECT_EQ(refused.error, "invalid cache_key");
  Json wiped = ok(c, "wipe_llm_cache", Json::object());
  // Wipe answers the number of entries it removed: one fewer than first counted, since the bust
  // above already removed one.
  EXPECT_EQ(wiped["entries"], cache["entries"].get<uint64_t>() - 1);
  EXPECT_TRUE(c.wait_event("llm-cache-changed", 5s).has_value());
  EXPECT_EQ(ok(c, "get_llm_cache_stats", Json::object())["entries"], 0);
  Json after_wipe = ok(c, "read_run_llm_stats", run);
  // cached_now follows the cache as it is when the stats are read, so after the wipe every call
  // reads false.
  for (const auto& call : after_wipe["calls"]) EXPECT_EQ(call["cached_now"], false);
}

}  // namespace
}  // namespace qm
