#pragma once
// The later stages' outputs: the entity, insight and action markers, the entity files and the
// pattern files, passed through as the engine wrote them.
#include <string_view>

#include "platform/json.hpp"

namespace qm {

Json read_run_entities(std::string_view run_id);
// The consolidated record, a provisional record built from the mention lines, or null.
Json read_run_entity(std::string_view run_id, std::string_view entity_id);
Json read_run_patterns_all(std::string_view run_id);
Json read_run_patterns_for_topic(std::string_view run_id, std::string_view topic);
Json read_run_insights(std::string_view run_id);
Json read_run_actions(std::string_view run_id);

// The record served for an entity file's values (null when there are none).
Json entity_record(std::vector<Json> values);

}  // namespace qm
