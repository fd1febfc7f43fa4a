/*
 * Builds the navigation tree of a run's outputs by reading its stage folders on disk. run_tree_of
 * calls one builder per kind of output in pipeline order and keeps every group that comes back as
 * a node, so an empty or absent stage drops out while any listing or reading error stops the whole
 * tree. Each builder puts what it counted into the display labels: file sizes, JSON lines or array
 * lengths. Each node's rel_path names a place in the vault layout, for example
 * "1-facts/<topic>.md" for "stages/01-extraction/facts/<topic>.jsonl". Leaves are ranked by count,
 * largest first, except inputs, which follow path order.
 */
#include "results/run_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <cerrno>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text_format.hpp"
#include "results/input_documents.hpp"
#include "results/result_files.hpp"
#include "results/run_paths.hpp"
#include "storage/run_folders.hpp"
#include "storage/text_helpers.hpp"

namespace qm {

namespace {

// Carries the number a node is ranked by beside it, so sorting never has to parse the count back
// out of the label.
struct Counted {
  TreeNode node;
  uint64_t count = 0;
};

// Count descending, then node names in ascending byte order.
void sort_counted(std::vector<Counted>& items) {
  // stable_sort leaves entries with equal count and equal name in the order they were added.
  std::stable_sort(items.begin(), items.end(), [](const Counted& a, const Counted& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.node.name < b.node.name;
  });
}

TreeNode leaf(std::string name, std::string rel_path) {
  TreeNode n;
  n.name = std::move(name);
  n.rel_path = std::move(rel_path);
  return n;
}

using NamedFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// (stem, path) of the entries whose extension is exactly ext and whose stem is UTF-8.
Result<NamedFiles> files_with_ext(const std::filesystem::path& folder, std::string_view ext) {
  // A listing error is passed on; an empty optional, meaning the folder is not there, gives an
  // empty list instead of an error.
  NamedFiles out;
  auto entries = list_results_folder(folder);
  if (!entries) return Err{entries.error()};
  if (!*entries) return out;
  for (auto& e : **entries) {
    const std::string name = e.filename().native();
    auto x = name_extension(name);
    // The extension must match ext exactly, so with ext "jsonl" the file "notes.json" is skipped
    // and "notes.jsonl" gives the stem "notes".
    if (!x || *x != ext) continue;
    std::string stem(name_stem(name));
    // Skipped so that every stem that ends up in a label or a rel_path is valid UTF-8 text.
    if (!is_valid_utf8(stem)) continue;
    out.emplace_back(std::move(stem), std::move(e));
  }
  return out;
}

// "sub/inner_notes" -> "Sub / Inner Notes".
std::string document_label(std::string_view rel_stem) {
  std::string out;
  size_t i = 0;
  // Each '/'-separated piece is title-cased on its own, and the pieces are joined with " / ".
  while (true) {
    size_t j = rel_stem.find('/', i);
    if (!out.empty()) out += " / ";
    out += title_case(rel_stem.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// True when any '/'-separated component starts with '.'. For "a/.git/x", i moves from 0 to 2,
// where rel[2] is '.'. An empty path also counts as hidden, so it is never listed.
bool has_hidden_component(std::string_view rel) {
  size_t i = 0;
  while (i < rel.size()) {
    if (rel[i] == '.') return true;
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return rel.empty();
}

// One leaf per document below the documents folder, sub-folders included, in path order.
Result<std::optional<TreeNode>> inputs_group(const std::filesystem::path& run) {
  const std::filesystem::path docs = documents_dir(run);
  std::vector<std::pair<std::string, uint64_t>> files;
  auto walked = walk_document_files(docs, [&](const std::string& rel, const std::filesystem::path& file) -> Status {
    if (has_hidden_component(rel)) return ok_status();
    struct stat st {};
    // stat follows links, so a link to a regular file is listed with its target's size. A file
    // that vanished, a path through a non-folder, or a looping link is skipped; any other failure
    // aborts the group.
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return ok_status();
      return Err{"look at " + quoted(file) + ": " + os_error_text(errno)};
    }
    // Only regular files become leaves; folders, devices and dangling entries are left out.
    if (S_ISREG(st.st_mode)) files.emplace_back(rel, static_cast<uint64_t>(st.st_size));
    return ok_status();
  });
  if (!walked) return Err{walked.error()};
  // The walk order is not relied on: sorting the relative paths byte by byte fixes the leaf order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  TreeNode group;
  for (const auto& [rel, size] : files) {
    size_t slash = rel.rfind('/');
    size_t dot = rel.rfind('.');
    std::string_view stem(rel);
    // The extension is cut only when the last dot lies in the final component and is not its first
    // character. For "sub/x.md", slash is 3 and dot is 5, which is greater than 4, giving "sub/x".
    // For "v1.2/readme", the dot at 2 comes before the slash, so the name stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem = stem.substr(0, dot);
    // The label is text (U+FFFD for a byte of the name that is not UTF-8); the path keeps the bytes.
    TreeNode n = leaf(document_label(utf8_lossy(stem)), "0-inputs/" + rel);
    n.size_bytes = size;
    group.children.push_back(std::move(n));
  }
  // With no documents there is no group at all, so the tree leaves Inputs out instead of showing
  // "Inputs (0)".
  if (group.children.empty()) return std::optional<TreeNode>();
  group.name = fmt::format("Inputs ({})", group.children.size());
  group.rel_path = "0-inputs";
  group.is_dir = true;
  return std::optional<TreeNode>(std::move(group));
}

// A group of topic leaves "{Topic} ({count})" with the sum of the counts in its label.
template <class CountOf>
Result<std::optional<TreeNode>> topic_group(const std::filesystem::path& folder, std::string_view ext,
                                            const char* label, const char* group_path, CountOf count_of) {
  // count_of maps one file to its count and may fail; the first failure aborts this group and,
  // through run_tree_of, the whole tree.
  auto files = files_with_ext(folder, ext);
  if (!files) return Err{files.error()};
  // An absent folder, or one with no file of this extension, yields no group.
  if (files->empty()) return std::optional<TreeNode>();
  std::vector<Counted> leaves;
  uint64_t total = 0;
  for (const auto& [topic, path] : *files) {
    auto counted = count_of(path);
    if (!counted) return Err{counted.error()};
    const uint64_t count = *counted;
    // Saturating sum: with total at UINT64_MAX-2 and a count of 5, the test is true and the total
    // stays at UINT64_MAX instead of wrapping.
    total = total > UINT64_MAX - count ? UINT64_MAX : total + count;
    // rel_path always ends in ".md", whatever the source extension: topic "sales" under "1-facts"
    // gives "1-facts/sales.md".
    leaves.push_back(
        Counted{leaf(fmt::format("{} ({})", title_case(topic), count), fmt::format("{}/{}.md", group_path, topic)),
                count});
  }
  sort_counted(leaves);
  TreeNode group;
  group.name = fmt::format("{} ({})", label, total);
  group.rel_path = group_path;
  group.is_dir = true;
  for (auto& l : leaves) group.children.push_back(std::move(l.node));
  return std::optional<TreeNode>(std::move(group));
}

// Groups entity files under one node per entity_type, taken from each file's first record. A type
// node's label counts its entities, and type nodes are ranked like leaves.
Result<std::optional<TreeNode>> entities_group(const std::filesystem::path& run) {
  auto listed = files_with_ext(entities_dir(run), "jsonl");
  if (!listed) return Err{listed.error()};
  const NamedFiles& files = *listed;
  if (files.empty()) return std::optional<TreeNode>();
  struct TypeNode {
    std::string type;
    std::vector<Counted> leaves;
  };
  std::vector<TypeNode> types;
  for (const auto& [stem, path] : files) {
    // Every line is checked; only the first value is looked into.
    uint64_t count = 0;
    std::optional<Json> first;
    auto read = for_each_results_json_line(path, [&](simdjson::dom::element e, const Json*) {
      // count++ == 0 holds only on the first call, so count ends as the number of lines and first
      // holds line one.
      if (count++ == 0) first = to_json(e);
    });
    if (!read) return Err{read.error()};
    std::string label = title_case(stem);
    // These defaults stand when the first value is missing or is not an object: the title-cased
    // file stem as label and type "other".
    std::string type = "other";
    if (first && first->is_object()) {
      const Json& v = *first;
      // A "canonical_name" member marks a consolidated record. Its label comes from
      // canonical_name, and its count is replaced by the length of evidence_fact_refs, or 0 when
      // that is not an array. Otherwise the label comes from "name" and the count stays the line
      // count.
      bool consolidated = v.contains("canonical_name");
      const char* name_key = consolidated ? "canonical_name" : "name";
      if (auto it = v.find(name_key); it != v.end() && it->is_string())
        label = title_case(it->get_ref<const std::string&>());
      if (auto it = v.find("entity_type"); it != v.end() && it->is_string()) {
        std::string_view t = trim_unicode(it->get_ref<const std::string&>());
        // A type that trims to empty keeps "other"; the trimmed text becomes both the type label
        // and the rel_path segment.
        if (!t.empty()) type = std::string(t);
      }
      if (consolidated) {
        auto refs = v.find("evidence_fact_refs");
        count = refs != v.end() && refs->is_array() ? refs->size() : 0;
      }
    }
    // The linear lookup keeps types in first-seen order before sorting. Types compare as exact
    // strings, so "Person" and "person" become separate nodes.
    auto it = std::find_if(types.begin(), types.end(), [&](const TypeNode& t) { return t.type == type; });
    if (it == types.end()) it = types.insert(types.end(), TypeNode{type, {}});
    it->leaves.push_back(
        Counted{leaf(fmt::format("{} ({})", label, count), fmt::format("2-entities/{}.md", stem)), count});
  }
  std::vector<Counted> type_nodes;
  for (auto& t : types) {
    sort_counted(t.leaves);
    TreeNode node;
    node.name = fmt::format("{} ({})", title_case(t.type), t.leaves.size());
    // Type "person" gives "2-entities/__type__/person".
    node.rel_path = "2-entities/__type__/" + t.type;
    node.is_dir = true;
    for (auto& l : t.leaves) node.children.push_back(std::move(l.node));
    // Type nodes are ranked by how many entities they hold.
    type_nodes.push_back(Counted{std::move(node), t.leaves.size()});
  }
  sort_counted(type_nodes);
  TreeNode group;
  // The group label counts entity files, not mentions or facts.
  group.name = fmt::format("Entities ({})", files.size());
  group.rel_path = "2-entities";
  group.is_dir = true;
  for (auto& t : type_nodes) group.children.push_back(std::move(t.node));
  return std::optional<TreeNode>(std::move(group));
}

}  // namespace

// Serialises the tree recursively. size_bytes is written only for nodes that carry it, so other
// nodes lack the key rather than holding null.
Json to_json(const TreeNode& node) {
  Json children = Json::array();
  for (const auto& c : node.children) children.push_back(to_json(c));
  Json out = Json{{"name", node.name},
                  {"rel_path", node.rel_path},
                  {"is_dir", node.is_dir},
                  {"children", std::move(children)}};
  if (node.size_bytes) out["size_bytes"] = *node.size_bytes;
  return out;
}

Result<uint64_t> marker_array_len(const std::filesystem::path& file, const char* key) {
  auto v = read_results_json(file);
  if (!v) return Err{v.error()};
  // A missing file, or one whose top level is not an object, counts as 0.
  if (!*v || !(*v)->is_object()) return uint64_t{0};
  auto it = (*v)->find(key);
  return it != (*v)->end() && it->is_array() ? static_cast<uint64_t>(it->size()) : uint64_t{0};
}

namespace {

// The leaf of a marker that is there, whatever it holds, counting the arrays under keys (the
// file is read once for each key).
Result<std::optional<TreeNode>> marker_leaf(const std::filesystem::path& marker,
                                            std::initializer_list<const char*> keys, const char* label,
                                            const char* rel_path) {
  // Presence is checked on its own: no marker means no leaf, and an error from the look is passed
  // on.
  auto kind = results_path_kind(marker);
  if (!kind) return Err{kind.error()};
  if (!*kind) return std::optional<TreeNode>();
  uint64_t n = 0;
  for (const char* key : keys) {
    auto len = marker_array_len(marker, key);
    if (!len) return Err{len.error()};
    // The counts of all keys are added: 3 "cross_domain" and 2 "critical" entries give "Insights
    // (5)".
    n += *len;
  }
  return std::optional<TreeNode>(leaf(fmt::format("{} ({})", label, n), rel_path));
}

}  // namespace

Result<std::vector<TreeNode>> run_tree_of(const std::filesystem::path& run) {
  std::vector<TreeNode> roots;
  // add turns each builder's result into a root when one is present. Roots keep the order of the
  // calls below, and the first error returns at once with no partial tree.
  auto add = [&](Result<std::optional<TreeNode>> group) -> Status {
    if (!group) return Err{group.error()};
    if (*group) roots.push_back(std::move(**group));
    return ok_status();
  };
  if (auto s = add(inputs_group(run)); !s) return Err{s.error()};
  auto facts =
      topic_group(facts_dir(run), "jsonl", "Facts", "1-facts", [](const std::filesystem::path& p) -> Result<uint64_t> {
        // Each line of a facts file is one record, so the count is the number of JSON lines read.
        uint64_t n = 0;
        auto read = for_each_results_json_line(p, [&](simdjson::dom::element, const Json*) { ++n; });
        if (!read) return Err{read.error()};
        return n;
      });
  if (auto s = add(std::move(facts)); !s) return Err{s.error()};
  if (auto s = add(entities_group(run)); !s) return Err{s.error()};
  auto patterns = topic_group(patterns_dir(run), "json", "Patterns", "3-patterns",
                              [](const std::filesystem::path& p) -> Result<uint64_t> {
                                // A patterns file counts the elements of its top-level array; a
                                // file that holds anything else counts 0.
                                auto v = read_results_json(p);
                                if (!v) return Err{v.error()};
                                return *v && (*v)->is_array() ? static_cast<uint64_t>((*v)->size()) : uint64_t{0};
                              });
  if (auto s = add(std::move(patterns)); !s) return Err{s.error()};
  if (auto s = add(marker_leaf(insight_marker_path(run), {"cross_domain", "critical"}, "Insights", "4-insights.md"));
      !s)
    return Err{s.error()};
  if (auto s = add(marker_leaf(action_marker_path(run), {"actions"}, "Actions", "5-actions.md")); !s)
    return Err{s.error()};
  return roots;
}

Result<std::vector<TreeNode>> list_run_tree(std::string_view run_id) {
  auto run = results_run_folder(run_id);
  if (!run) return Err{run.error()};
  // A run with no folder gives an empty tree, not an error.
  if (!*run) return std::vector<TreeNode>{};
  return run_tree_of(**run);
}

}  // namespace qm
