#include "storage/input_staging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

constexpr uint64_t kLargePdfBytes = 1048576;
constexpr uint64_t kZipFactor = 3;
constexpr std::array<const char*, 9> kImageExtensions = {"jpg",  "png",  "bmp",  "gif", "jpeg",
                                                         "heic", "heif", "tiff", "webp"};

// Folders already on the current descent, by device and inode, so that a cycle of folder links
// ends the descent instead of recursing without end.
using FolderKey = std::pair<dev_t, ino_t>;

// Every regular file below the folder, whatever bytes its name holds; what is left out (an entry
// that is neither a file nor a folder, one that cannot be looked at, a folder that cannot be
// listed) is said in the log with its name.
void collect_into(const std::filesystem::path& folder, std::vector<std::string>& out, std::set<FolderKey>& on_path) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0) {
    const std::string why = os_error_text(errno);
    log::warn("expand_paths: left out {}: {}", quoted(folder), why);
    return;
  }
  FolderKey key{self.st_dev, self.st_ino};
  if (!on_path.insert(key).second) return;

  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
  }
  if (ec) log::warn("expand_paths: left out what is in {}: {}", quoted(folder), os_error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  for (const auto& entry : entries) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      const std::string why = os_error_text(errno);
      log::warn("expand_paths: left out {}: {}", quoted(entry), why);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(entry.native());
    } else if (S_ISDIR(st.st_mode)) {
      collect_into(entry, out, on_path);
    } else {
      log::warn("expand_paths: left out {}: not a regular file", quoted(entry));
    }
  }
  on_path.erase(key);
}

// The metadata of a path as the page sent it, following links. A path holding a NUL names no
// file: the system would see it cut short at the NUL, that is some other path.
bool stat_path(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0;
}

// The last named component: empty and "." components are passed over (so "a/b.pdf/" and
// "a/b.pdf/." name "b.pdf"), and a path ending in ".." or holding no component has none.
std::string_view final_component(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return last == ".." ? std::string_view() : last;
}

}  // namespace

std::string lower_extension(const std::string& path) {
  std::string name(final_component(path));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

void collect_files(const std::filesystem::path& folder, std::vector<std::string>& out) {
  std::set<FolderKey> on_path;
  collect_into(folder, out, on_path);
}

std::vector<std::string> expand_paths(const std::vector<std::string>& paths) {
  log::info("expand_paths: {} inputs", paths.size());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (!stat_path(p, st)) {
      const std::string why = p.find('\0') != std::string::npos ? "it holds a NUL" : os_error_text(errno);
      log::warn("expand_paths: left out {}: {}", quoted(std::string_view(p)), why);
      continue;
    }
    if (S_ISREG(st.st_mode)) out.push_back(p);
    else if (S_ISDIR(st.st_mode)) collect_files(p, out);
    else log::warn("expand_paths: left out {}: not a regular file", quoted(std::string_view(p)));
  }
  log::info("expand_paths: expanded to {} files", out.size());
  return out;
}

std::vector<PathSize> stat_paths(const std::vector<std::string>& paths) {
  std::vector<PathSize> rows;
  rows.reserve(paths.size());
  for (const auto& p : paths) {
    struct stat st {};
    uint64_t size = 0;
    if (stat_path(p, st) && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
    rows.push_back({p, size});
  }
  return rows;
}

WorkEstimate estimate_work(const std::vector<std::string>& paths) {
  log::info("estimate_work: {} paths", paths.size());
  uint64_t segment = 0, section_segment = 0, summarize = 0, extract = 0, total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    uint64_t size = stat_path(p, st) ? static_cast<uint64_t>(st.st_size) : 0;
    total += size;
    std::string ext = lower_extension(p);
    bool image = std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
    if (image || (ext == "pdf" && size >= kLargePdfBytes)) {
      segment += 1;
      section_segment += 1;
      summarize += 2;
      extract += 1;
      continue;
    }
    uint64_t s = size;
    if (ext == "zip") s = size > UINT64_MAX / kZipFactor ? UINT64_MAX : size * kZipFactor;
    segment += std::max<uint64_t>(1, s / 16000);
    section_segment += std::max<uint64_t>(1, s / 48000);
    summarize += std::max<uint64_t>(1, s / 3000) + 1;
    extract += std::max<uint64_t>(1, s / 3072);
  }
  uint64_t metadata = 2 * static_cast<uint64_t>(paths.size());
  WorkEstimate w;
  w.total_bytes = total;
  w.file_count = paths.size();
  w.est_llm_calls = segment + section_segment + summarize + metadata + extract;
  w.stages = {{"segment", segment},
              {"section_segment", section_segment},
              {"summarize", summarize},
              {"metadata", metadata},
              {"extract", extract}};
  log::info("estimate_work: {} files, {} bytes, ~{} LLM calls", w.file_count, w.total_bytes, w.est_llm_calls);
  return w;
}

Json to_json(const PathSize& row) {
  Json j = Json::object();
  j["path"] = row.path;
  j["size_bytes"] = row.size_bytes;
  return j;
}

Json to_json(const WorkEstimate& estimate) {
  Json stages = Json::array();
  for (const auto& s : estimate.stages) {
    Json row = Json::object();
    row["name"] = s.name;
    row["calls"] = s.calls;
    stages.push_back(std::move(row));
  }
  Json j = Json::object();
  j["total_bytes"] = estimate.total_bytes;
  j["file_count"] = estimate.file_count;
  j["est_llm_calls"] = estimate.est_llm_calls;
  j["stages"] = std::move(stages);
  return j;
}

}  // namespace qm
