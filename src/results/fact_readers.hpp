#pragma once
// The facts of a run: one JSON-lines file per topic in the extraction stage's facts folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qm {

// A stretch of a preprocessed input document that supports a fact.
struct EvidenceSpan {
  std::string file_path;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
};

// One fact as the result views show it.
struct FactRecord {
  std::string id;
  std::string topic;
  std::string item_type;
  std::string summary;
  double confidence = 1.0;
  std::vector<EvidenceSpan> evidence;
};

Json to_json(const EvidenceSpan& span);
Json to_json(const FactRecord& fact);

// Each reader answers an empty value for a run, a facts folder or a topic file that is not there,
// and the error naming what could not be looked at, listed or read (see result_files.hpp).
Result<std::vector<FactRecord>> read_run_facts(std::string_view run_id);
// Topic -> the topic file's fact values, in listing order.
Result<Json> read_run_facts_all(std::string_view run_id);
// One topic file's fact values; [] for a topic that is not one plain file name.
Result<Json> read_run_facts_for_topic(std::string_view run_id, std::string_view topic);

}  // namespace qm
