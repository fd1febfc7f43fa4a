#pragma once
// The run's preprocessed input documents: every Markdown document by id, and one document's
// text by its virtual "0-inputs/" path, confined to the documents folder and capped at 4 MiB.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

inline constexpr uint64_t kRunFileCapBytes = 4194304;  // 4 MiB

// Document id (path below the documents folder less every trailing ".md") -> text; the error
// naming a folder, link or document that could not be looked at, listed or read.
Result<Json> read_run_preprocessed_inputs(std::string_view run_id);
// Called with a file's path relative to the walked folder ("/"-separated, the bytes of its names:
// a document is named after the file it came from, whose name need not be UTF-8) and its path; an
// error it answers ends the walk with that error.
using DocumentFileVisitor = std::function<Status(const std::string& rel, const std::filesystem::path& file)>;
// Visits every file below folder, sub-folders included, that read_run_file serves: a link whose
// real path leaves the folder is neither followed nor visited; stops at a link cycle. A folder that
// is not there has nothing to visit; one below it, or an entry, that could not be looked at or
// listed is the error.
Status walk_document_files(const std::filesystem::path& folder, const DocumentFileVisitor& visit);
// Adds every Markdown document below folder to out; stops at a link cycle.
Status walk_md(const std::filesystem::path& folder, const std::filesystem::path& root, Json& out);

Result<std::string> read_run_file(std::string_view run_id, std::string_view rel_path);

}  // namespace qm
