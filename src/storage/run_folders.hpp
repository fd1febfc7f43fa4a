#pragma once
// Run folders under the logs folder of the state root, found afresh on every call by their
// state sidecar ("config.json", else "run.json").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "platform/files.hpp"
#include "platform/result.hpp"
#include "platform/json.hpp"
#include "storage/run_state.hpp"

namespace qm {

std::filesystem::path logs_root();
std::optional<std::filesystem::path> run_state_sidecar(const std::filesystem::path& folder);
std::vector<std::filesystem::path> walk_run_jsons(const std::filesystem::path& logs);
// What the walk knows of one run folder; the handle (O_PATH) is open only during the visit.
struct RunFolderVisit {
  const std::filesystem::path& sidecar;
  int dir_fd;
  FileStamp sidecar_stamp;
};
// The walk of walk_run_jsons, in the same order, handing over each run folder with a handle on
// it, so that the files inside are looked up without resolving the long path again.
void visit_run_folders(const std::filesystem::path& logs, const std::function<void(const RunFolderVisit&)>& visit);
// The same walk in two steps, so that its top entries can be walked on several threads at once:
// the names of the logs folder's subfolders in listing order, then the walk below one of them.
struct RunFolderTop {
  int fd = -1;  // the logs folder (O_PATH), closed with the value
  std::string base;
  std::vector<std::string> names;
  int error = 0;  // errno of an open or a listing of the logs folder that failed
  RunFolderTop() = default;
  RunFolderTop(RunFolderTop&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        base(std::move(other.base)),
        names(std::move(other.names)),
        error(other.error) {}
  RunFolderTop& operator=(RunFolderTop&&) = delete;
  ~RunFolderTop();
};
RunFolderTop open_run_folder_top(const std::filesystem::path& logs);
// A folder of the walk that could not be opened, looked into or listed: its path and the error
// naming what failed ("look at <path>/config.json: <system text>"). It may be a run folder or hold
// some; a folder no longer there is none.
using RunFolderUnreadable = std::function<void(const std::string& folder, const std::string& error)>;
// With unreadable given, each such folder is handed to it; without, it is passed over.
void visit_run_folders_in(const RunFolderTop& top, const std::string& name,
                          const std::function<void(const RunFolderVisit&)>& visit,
                          const RunFolderUnreadable* unreadable = nullptr);
std::optional<std::filesystem::path> find_run_json(std::string_view run_id);
std::optional<std::filesystem::path> run_log_dir(std::string_view run_id);
// The run's folder, found as run_log_dir finds it, or nothing when no run folder has the id as its
// name; an error when the logs folder, or a folder below it that could hold the run, could not be
// opened or listed ("cannot look for the run's folder: <path>: <system text>"), so that a caller
// never takes a run it could not look for as one that is not there.
Result<std::optional<std::filesystem::path>> find_run_folder_checked(std::string_view run_id);
// The run's record, its state sidecar ("config.json", else "run.json"), and the file it was read
// from: nothing when the folder has neither; the error naming the file when it is there but cannot
// be read ("its record <path> cannot be read: <why>", a folder in its place among the causes) or is
// not JSON ("its record <path> is damaged (not JSON)"), never taken for a run without one.
struct RunRecord {
  std::filesystem::path file;
  Json value;
};
Result<std::optional<RunRecord>> read_run_record(const std::filesystem::path& folder);
// The run's state sidecar ("config.json", else "run.json"): nothing when there is none or it holds
// no JSON value (no regular file, larger than the small-file bound, not UTF-8, not JSON); the error
// naming the file when it is there but could not be looked at or read.
Result<std::optional<Json>> read_run_state(const std::filesystem::path& folder);

// A run id that is joined into a path must be one plain folder name; the error names it.
Status check_run_id(std::string_view run_id);
// The run's derived status, or the "status" text of its "run.json" when the derivation cannot
// tell; nothing when neither says. With PidProbe::AssumeLive the derivation is made afresh and
// counts the recorded engine as the one that just ran (the run thread's exit decision).
Result<std::optional<std::string>> read_run_status(std::string_view run_id, PidProbe probe = PidProbe::Probe);

}  // namespace qm
