#pragma once
// The later stages' outputs: the entity, insight and action markers, the entity files and the
// pattern files, passed through as the engine wrote them.
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qm {

// Each reader answers null or an empty value for what is not there (or holds no JSON of its kind),
// and the error naming what could not be looked at, listed or read (see result_files.hpp).
Result<Json> read_run_entities(std::string_view run_id);
// The consolidated record, a provisional record built from the mention lines, or null.
Result<Json> read_run_entity(std::string_view run_id, std::string_view entity_id);
Result<Json> read_run_patterns_all(std::string_view run_id);
Result<Json> read_run_patterns_for_topic(std::string_view run_id, std::string_view topic);
Result<Json> read_run_insights(std::string_view run_id);
Result<Json> read_run_actions(std::string_view run_id);

// The record served for an entity file's values (null when there are none).
Json entity_record(std::vector<Json> values);

}  // namespace qm
