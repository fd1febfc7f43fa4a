/*
 * Reads a run's facts, one JSON-lines file per topic, either as FactRecords for the result views
 * or as the raw line values grouped by topic. read_run_facts lists the facts folder, keeps the
 * ".jsonl" files whose stem is valid UTF-8, and hands each parsed line to add_fact. add_fact uses
 * member, string_of and unsigned_of to pull the type, summary, confidence and evidence spans out
 * of a simdjson element. The two to_json overloads turn the records back into JSON. The other two
 * readers return the line values without building records.
 */
#include "results/fact_readers.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/files.hpp"
#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "storage/json_line_parser.hpp"
#include "results/result_files.hpp"
#include "results/run_paths.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

namespace dom = simdjson::dom;

// The value of the last member named key (a repeated key counts with its last value).
std::optional<dom::element> member(dom::element v, std::string_view key) {
  // A value that is not an object has no members and gives nullopt.
  dom::object obj;
  if (v.get_object().get(obj)) return std::nullopt;
  std::optional<dom::element> found;
  for (dom::key_value_pair kv : obj)
    if (kv.key == key) found = kv.value;
  return found;
}

std::optional<std::string_view> string_of(const std::optional<dom::element>& v) {
  std::string_view s;
  // An absent value and a non-string value both give nullopt, so each caller's value_or default
  // covers both cases.
  if (!v || v->get_string().get(s)) return std::nullopt;
  return s;
}

// A non-negative JSON integer (no fraction, no exponent).
std::optional<uint64_t> unsigned_of(const std::optional<dom::element>& v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case dom::element_type::INT64: {
      int64_t n = int64_t(*v);
      // A negative integer is refused rather than wrapped into a huge unsigned value.
      return n >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(n)) : std::nullopt;
    }
    // simdjson stores integers above INT64_MAX as UINT64, so those values are accepted here as
    // well.
    case dom::element_type::UINT64: return uint64_t(*v);
    // A double is refused even when it is whole, so 5.0 gives nullopt.
    default: return std::nullopt;
  }
}

// The path of the span at index i of a fact read the general way (see JsonLineParser::general).
std::optional<std::string> general_path(const Json& fact, size_t i) {
  // Any missing or mistyped step gives nullopt, and the caller then keeps the path simdjson read.
  auto evidence = fact.is_object() ? fact.find("evidence") : fact.end();
  if (evidence == fact.end() || !evidence->is_array() || i >= evidence->size()) return std::nullopt;
  const Json& span = (*evidence)[i];
  auto path = span.is_object() ? span.find("file_path") : span.end();
  if (path == span.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

// A document is named after the file it came from, whose name need not be UTF-8: with general,
// each span's path keeps its bytes.
std::vector<EvidenceSpan> fact_spans(dom::element fact, const Json* general) {
  std::vector<EvidenceSpan> spans;
  auto evidence = member(fact, "evidence");
  dom::array list;
  if (!evidence || evidence->get_array().get(list)) return spans;
  size_t i = 0;
  for (dom::element e : list) {
    // The index advances before a span can be skipped, so it stays equal to the span's position in
    // the general reader's evidence array even after earlier spans are dropped.
    const size_t at = i++;
    auto path = string_of(member(e, "file_path"));
    auto length = unsigned_of(member(e, "file_length"));
    // A span is dropped when it has no path, an empty path, or a missing or zero length; a missing
    // offset becomes 0.
    if (!path || path->empty() || !length || *length == 0) continue;
    std::optional<std::string> kept = general ? general_path(*general, at) : std::nullopt;
    spans.push_back(
        EvidenceSpan{kept.value_or(std::string(*path)), unsigned_of(member(e, "file_offset")).value_or(0), *length});
  }
  return spans;
}

// Adds the facts of one topic file's value to out.
// general: the line as the general reader read it, when it went that way (see fact_spans).
void add_fact(dom::element fact, const Json* general, const std::string& topic,
              std::map<std::string, uint32_t, std::less<>>& counters, std::vector<FactRecord>& out) {
  // The type: "type", else "item_type"; a value found that is not a string gives "fact".
  auto type_value = member(fact, "type");
  if (!type_value) type_value = member(fact, "item_type");
  std::string type(string_of(type_value).value_or("fact"));
  auto counter = counters.find(type);
  // There is one counter per type, and it lives for a single topic file.
  if (counter == counters.end()) counter = counters.emplace(type, 0).first;
  uint32_t& n = counter->second;
  // At UINT32_MAX the counter stays put, so later ids repeat rather than wrap to 0.
  n = n == UINT32_MAX ? n : n + 1;
  FactRecord record;
  record.evidence = fact_spans(fact, general);
  // The number is taken before this check, so a fact without usable evidence still uses it up. For
  // example, with claim, claim (no spans), claim the kept ids are claim-1 and claim-3.
  if (record.evidence.empty()) return;
  record.id = type + "-" + std::to_string(n);
  record.topic = topic;
  record.item_type = std::move(type);
  record.summary = std::string(string_of(member(fact, "summary")).value_or(""));
  // Confidence stays 1.0 unless the member is a number that reads as a double.
  if (auto c = member(fact, "confidence"); c && c->is_number()) {
    double d = 1.0;
    if (!c->get_double().get(d)) record.confidence = d;
  }
  out.push_back(std::move(record));
}

}  // namespace

Json to_json(const EvidenceSpan& span) {
  Json out = Json::object();
  append_new(out, "file_path", span.file_path);
  append_new(out, "file_offset", span.file_offset);
  append_new(out, "file_length", span.file_length);
  return out;
}

Json to_json(const FactRecord& fact) {
  Json evidence = Json::array();
  for (const auto& s : fact.evidence) evidence.push_back(to_json(s));
  Json out = Json::object();
  append_new(out, "id", fact.id);
  append_new(out, "topic", fact.topic);
  append_new(out, "item_type", fact.item_type);
  append_new(out, "summary", fact.summary);
  // JSON has no non-finite numbers, so NaN or an infinity is written as null.
  append_new(out, "confidence", std::isfinite(fact.confidence) ? Json(fact.confidence) : Json(nullptr));
  append_new(out, "evidence", std::move(evidence));
  return out;
}

Result<std::vector<FactRecord>> read_run_facts(std::string_view run_id) {
  std::vector<FactRecord> out;
  auto entries = list_run_results(run_id, facts_dir);
  // An error means the run or its facts folder could not be looked at; an empty optional means
  // either one is absent, which gives no facts.
  if (!entries) return Err{entries.error()};
  if (!*entries) return out;
  std::vector<std::filesystem::path> files;
  for (auto& e : **entries) {
    const std::string name = e.filename().native();
    auto ext = name_extension(name);
    if (ext && *ext == "jsonl") files.push_back(std::move(e));
  }
  // Files are sorted by their raw name bytes, so the fact order does not depend on the order the
  // folder listing returns them in.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& file : files) {
    std::string topic(name_stem(file.filename().native()));
    if (!is_valid_utf8(topic)) continue;
    // The counters start again for each file, so the same id, such as claim-1, can appear under
    // two topics.
    std::map<std::string, uint32_t, std::less<>> counters;
    auto read = for_each_results_json_line(file, [&](dom::element fact, const Json* general) {
      add_fact(fact, general, topic, counters, out);
    });
    // The first file that fails to read discards every fact collected so far.
    if (!read) return Err{read.error()};
  }
  return out;
}

Result<Json> read_run_facts_all(std::string_view run_id) {
  Json out = Json::object();
  auto entries = list_run_results(run_id, facts_dir);
  if (!entries) return Err{entries.error()};
  if (!*entries) return out;
  // Unlike read_run_facts, these files are not sorted; they are taken in listing order.
  for (const auto& e : **entries) {
    const std::string name = e.filename().native();
    auto ext = name_extension(name);
    if (!ext || *ext != "jsonl") continue;
    std::string topic(name_stem(name));
    if (!is_valid_utf8(topic)) continue;
    auto values = read_results_json_lines(e);
    if (!values) return Err{values.error()};
    // A file that is gone by the time it is read is skipped rather than reported.
    if (!*values) continue;
    json_set(out, topic, Json(std::move(**values)));
  }
  return out;
}

Result<Json> read_run_facts_for_topic(std::string_view run_id, std::string_view topic) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  // A topic that is not one plain component, such as "../x", gives [] before any path is built
  // from it.
  if (!*run || !is_plain_component(topic)) return Json::array();
  auto values = read_results_json_lines(facts_dir(**run) / (std::string(topic) + ".jsonl"));
  if (!values) return Err{values.error()};
  if (!*values) return Json::array();
  return Json(std::move(**values));
}

}  // namespace qm
