#include "results/fact_readers.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/safe_paths.hpp"
#include "platform/text_format.hpp"
#include "results/result_files.hpp"
#include "results/run_paths.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

// A JSON integer greater than zero (fractions and exponents don't count).
std::optional<uint64_t> positive_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > 0) return n;
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n > 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

uint64_t offset_or_zero(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n >= 0 ? static_cast<uint64_t>(n) : 0;
  }
  return 0;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string fact_type(const Json& fact) {
  const Json* t = member(fact, "type");
  if (!t) t = member(fact, "item_type");
  if (t && t->is_string()) return t->get<std::string>();
  return "fact";
}

std::vector<EvidenceSpan> fact_spans(const Json& fact) {
  std::vector<EvidenceSpan> spans;
  const Json* evidence = member(fact, "evidence");
  if (!evidence || !evidence->is_array()) return spans;
  for (const Json& e : *evidence) {
    const Json* path = member(e, "file_path");
    const Json* length = member(e, "file_length");
    if (!path || !path->is_string() || path->get_ref<const std::string&>().empty() || !length) continue;
    auto len = positive_integer(*length);
    if (!len) continue;
    const Json* offset = member(e, "file_offset");
    spans.push_back(EvidenceSpan{path->get<std::string>(), offset ? offset_or_zero(*offset) : 0, *len});
  }
  return spans;
}

void read_topic_file(const std::filesystem::path& file, const std::string& topic, std::vector<FactRecord>& out) {
  auto text = read_utf8_file(file);
  if (!text) return;
  std::map<std::string, uint32_t> counters;
  for_each_line(*text, [&](std::string_view line) {
    std::string_view trimmed = trim_unicode(line);
    if (trimmed.empty()) return;
    Json fact = Json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
    if (fact.is_discarded()) return;
    std::string type = fact_type(fact);
    uint32_t& n = counters[type];
    n = n == UINT32_MAX ? n : n + 1;
    FactRecord record;
    record.id = type + "-" + std::to_string(n);
    record.topic = topic;
    record.item_type = std::move(type);
    if (const Json* s = member(fact, "summary"); s && s->is_string()) record.summary = s->get<std::string>();
    if (const Json* c = member(fact, "confidence"); c && c->is_number()) record.confidence = c->get<double>();
    record.evidence = fact_spans(fact);
    if (!record.evidence.empty()) out.push_back(std::move(record));
  });
}

}  // namespace

Json to_json(const EvidenceSpan& span) {
  return Json{{"file_path", span.file_path}, {"file_offset", span.file_offset}, {"file_length", span.file_length}};
}

Json to_json(const FactRecord& fact) {
  Json evidence = Json::array();
  for (const auto& s : fact.evidence) evidence.push_back(to_json(s));
  Json confidence = std::isfinite(fact.confidence) ? Json(fact.confidence) : Json(nullptr);
  return Json{{"id", fact.id},         {"topic", fact.topic},           {"item_type", fact.item_type},
              {"summary", fact.summary}, {"confidence", std::move(confidence)}, {"evidence", std::move(evidence)}};
}

std::vector<FactRecord> read_run_facts(std::string_view run_id) {
  std::vector<FactRecord> out;
  auto run = run_log_dir(run_id);
  if (!run) return out;
  auto entries = list_folder(facts_dir(*run));
  if (!entries) return out;
  std::vector<std::filesystem::path> files;
  for (auto& e : *entries) {
    const std::string name = e.filename().native();
    auto ext = name_extension(name);
    if (ext && *ext == "jsonl") files.push_back(std::move(e));
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& file : files) {
    std::string topic(name_stem(file.filename().native()));
    if (!is_valid_utf8(topic)) continue;
    read_topic_file(file, topic, out);
  }
  return out;
}

Json read_run_facts_all(std::string_view run_id) {
  Json out = Json::object();
  auto run = run_log_dir(run_id);
  if (!run) return out;
  auto entries = list_folder(facts_dir(*run));
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string name = e.filename().native();
    auto ext = name_extension(name);
    if (!ext || *ext != "jsonl") continue;
    std::string topic(name_stem(name));
    if (!is_valid_utf8(topic)) continue;
    auto text = read_utf8_file(e);
    if (!text) continue;
    json_set(out, topic, Json(parse_json_lines(*text)));
  }
  return out;
}

Json read_run_facts_for_topic(std::string_view run_id, std::string_view topic) {
  auto run = run_log_dir(run_id);
  if (!run || !is_plain_component(topic)) return Json::array();
  auto text = read_utf8_file(facts_dir(*run) / (std::string(topic) + ".jsonl"));
  if (!text) return Json::array();
  return Json(parse_json_lines(*text));
}

}  // namespace qm
