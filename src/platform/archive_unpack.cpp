/*
 * Unpacks a gzip tar archive in two passes over the file. The first pass reads every header and
 * feeds it to an ArchiveEntryCheck, which refuses absolute paths, a ".." that climbs out, other
 * entry types and links whose resolved targets leave the root. Once the last entry is known, it
 * checks all recorded links again. Only when the whole archive passes is it opened a second time
 * and written under the canonical destination through libarchive's disk writer. The only state the
 * check keeps is the map of symbolic links accepted so far, so entries must be checked in archive
 * order.
 */
#include "platform/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/text_format.hpp"

namespace qm {

namespace {

// Splits on '/' and drops empty parts, so "a//b/" gives ["a", "b"] and "/" gives nothing; the
// views point into path, which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A relative path with no ".." and at least one component other than ".".
std::optional<std::string> plain_relative(std::string_view path, const char* what) {
  // Returns the reason as a message when the path is unfit and nullopt when it passes, the
  // opposite sense of a success flag.
  if (path.empty()) return fmt::format("{} is empty", what);
  if (path.front() == '/') return fmt::format("{} {} is absolute", what, qm::quoted(std::string_view(path)));
  if (path.find('\0') != std::string_view::npos) return fmt::format("{} contains a NUL byte", what);
  // any stays false for "." or "./.", so those are refused, which also guarantees that refusal()
  // finds a last component to take as the entry's name.
  bool any = false;
  for (auto part : components(path)) {
    if (part == "..") return fmt::format("{} {} contains \"..\"", what, qm::quoted(std::string_view(path)));
    if (part != ".") any = true;
  }
  if (!any) return fmt::format("{} {} names the folder itself", what, qm::quoted(std::string_view(path)));
  return std::nullopt;
}

// Deleters let unique_ptr free the archive on every early return.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The archive's own text, with the system's cause when it has one: a write to a full disk says
// "Write failed: No space left on device (os error 28)", not "Write failed" alone.
std::string failure_text(archive* a) {
  const char* text = archive_error_string(a);
  const std::string said = text ? text : "unknown error";
  // The library's own classes (a damaged archive, a misuse, anything else) are no system cause;
  // on this platform they are EILSEQ, EINVAL and -1.
  const int err = archive_errno(a);
  if (err <= 0 || err == EILSEQ || err == EINVAL) return said;
  return said + ": " + os_error_text(err);
}

// Reads with 64 KiB blocks (1 << 16) and accepts gzip and tar formats; on failure it fills *error
// and returns null. Pass 2 calls this again because the archive is read as a stream and cannot be
// rewound.
std::unique_ptr<archive, ReadCloser> open_reader(const std::filesystem::path& file, std::string* error) {
  std::unique_ptr<archive, ReadCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
    *error = fmt::format("the update archive cannot be read: {}", failure_text(a.get()));
    return nullptr;
  }
  return a;
}

std::string entry_path(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  // A null name becomes "", which plain_relative then refuses as empty.
  return p ? p : "";
}

}  // namespace

const char* ArchiveEntryCheck::escape(std::vector<std::string>& at, std::string_view rest) const {
  // Components wait in a queue so a link's target can be spliced in front of what remains.
  // Example: with link "a" -> "x/y", the rest "a/b/../c" from an empty at becomes x, y, b, .., c
  // and ends with at = [x, y, c].
  std::deque<std::string> todo;
  for (auto part : components(rest)) todo.emplace_back(part);
  size_t expansions = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return "points outside the archive";
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    // A link made earlier in the archive stands for its target, read from the link's folder.
    auto found = links_.find(joined(at));
    if (found == links_.end()) continue;
    // Bounds link chains, cycles such as a -> b -> a included, to 40 expansions.
    if (++expansions > kMostLinkSteps) return "goes through too many links";
    at.pop_back();
    // After the pop, at is the link's own folder, which is where a relative target is read from.
    if (found->second.front() == '/') return "points outside the archive";
    auto parts = components(found->second);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return nullptr;
}

// Joins with single slashes; an empty list gives "", the root.
std::string ArchiveEntryCheck::joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

std::optional<std::string> ArchiveEntryCheck::refusal(std::string_view path, std::string_view link_target,
                                                      bool symlink) {
  if (auto bad = plain_relative(path, "entry")) return bad;
  std::vector<std::string> folder;
  for (auto part : components(path))
    if (part != ".") folder.emplace_back(part);
  // The last component is the entry's own name; only the folders above it are resolved through
  // links.
  const std::string name = std::move(folder.back());
  folder.pop_back();
  const auto quoted_path = qm::quoted(std::string_view(path));
  // The entry is written in its folder as found on disk through the links made so far.
  std::vector<std::string> at;
  // at starts empty (the root) and ends on the folder as reached through earlier links.
  if (const char* why = escape(at, joined(folder))) return fmt::format("the folder of entry {} {}", quoted_path, why);
  // Regular files and folders need nothing more once their folder stays inside.
  if (link_target.empty()) return std::nullopt;
  if (!symlink) {
    if (auto bad = plain_relative(link_target, "hard link target")) return bad;
    // Hard link targets are archive paths, so they are resolved from the root, and they are not
    // recorded in links_.
    std::vector<std::string> from_root;
    if (const char* why = escape(from_root, link_target))
      return fmt::format("hard link {} {} ({})", quoted_path, why, qm::quoted(link_target));
    return std::nullopt;
  }
  if (link_target.front() == '/')
    return fmt::format("link {} points to the absolute path {}", quoted_path, qm::quoted(link_target));
  // Resolve the target from the link's own folder; it must never climb above the root.
  at.push_back(name);
  const std::string key = joined(at);
  at.pop_back();
  if (const char* why = escape(at, link_target))
    return fmt::format("link {} {} ({})", quoted_path, why, qm::quoted(link_target));
  // A link is recorded only after its target passes; a later entry with the same key replaces the
  // earlier target.
  links_[key] = std::string(link_target);
  return std::nullopt;
}

std::optional<std::string> ArchiveEntryCheck::final_refusal() const {
  // A link may lean on one made after it: once every link is known, each target is resolved again.
  for (const auto& [at, target] : links_) {
    // The key holds the link's name last; dropping it leaves the folder the target is read from.
    std::vector<std::string> folder;
    for (auto part : components(at)) folder.emplace_back(part);
    folder.pop_back();
    if (const char* why = escape(folder, target))
      return fmt::format("link {} {} ({})", qm::quoted(std::string_view(at)), why,
                         qm::quoted(std::string_view(target)));
  }
  return std::nullopt;
}

std::optional<std::string> archive_entry_refusal(std::string_view path, std::string_view link_target, bool symlink) {
  // A fresh check knows no links, so the entry is judged alone.
  return ArchiveEntryCheck().refusal(path, link_target, symlink);
}

Status unpack_tar_gz(const std::filesystem::path& file, const std::filesystem::path& dest) {
  std::string error;
  // Pass 1: every entry is checked before anything is written.
  {
    auto a = open_reader(file, &error);
    if (!a) return Err{error};
    archive_entry* e = nullptr;
    int rc;
    size_t count = 0;
    ArchiveEntryCheck check;
    // Headers are checked in archive order, so each entry sees the links made before it.
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      ++count;
      const std::string path = entry_path(e);
      const auto type = archive_entry_filetype(e);
      const char* hard = archive_entry_hardlink(e);
      const char* sym = archive_entry_symlink(e);
      std::optional<std::string> bad;
      // A hard link is judged as such whatever its file type says.
      if (hard) {
        bad = check.refusal(path, hard, false);
      } else if (type == AE_IFLNK) {
        if (!sym || !*sym) bad = fmt::format("link {} has no target", qm::quoted(std::string_view(path)));
        else bad = check.refusal(path, sym, true);
      } else if (type == AE_IFREG || type == AE_IFDIR) {
        // An empty target makes refusal() stop after the folder check.
        bad = check.refusal(path, "", false);
      } else {
        bad = fmt::format("entry {} is neither a file, a folder nor a link", qm::quoted(std::string_view(path)));
      }
      if (bad) return Err{"the update archive was refused: " + *bad};
    }
    if (rc != ARCHIVE_EOF) return Err{fmt::format("the update archive is damaged: {}", archive_error_string(a.get()))};
    // A readable archive with no entries is refused too.
    if (count == 0) return Err{"the update archive is empty"};
    if (auto bad = check.final_refusal()) return Err{"the update archive was refused: " + *bad};
  }

  // Pass 2: unpack under dest (its resolved path, since entries are written by absolute path),
  // with libarchive's own guards against ".." and writing through links as a second line.
  std::error_code ec;
  // canonical requires dest to exist and resolves its own links, so the absolute names written
  // below sit where pass 1 assumed.
  const std::filesystem::path root = std::filesystem::canonical(dest, ec);
  if (ec) return Err{fmt::format("unpacking the update failed: {}: {}", qm::quoted(dest), os_error_text(ec))};
  auto a = open_reader(file, &error);
  if (!a) return Err{error};
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const std::string path = entry_path(e);
    // Every name becomes absolute under root; hard link targets do too, which matches pass 1
    // reading them from the root.
    archive_entry_set_pathname(e, (root / path).c_str());
    if (const char* hard = archive_entry_hardlink(e)) {
      archive_entry_set_hardlink(e, (root / hard).c_str());
    }
    // Keeps owner rwx and only read and execute for group and others: mode 04777 becomes 0755,
    // dropping set-id, sticky and group or other write bits.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) {
      return Err{fmt::format("unpacking {} failed: {}", qm::quoted(std::string_view(path)), failure_text(out.get()))};
    }
    // Entries with no data, such as folders and links, go straight to finishing.
    if (archive_entry_size(e) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      int r;
      // Copies block by block until EOF; any other reader code means the data is damaged.
      while ((r = archive_read_data_block(a.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return Err{
              fmt::format("unpacking {} failed: {}", qm::quoted(std::string_view(path)), failure_text(out.get()))};
        }
      }
      if (r != ARCHIVE_EOF) return Err{fmt::format("the update archive is damaged: {}", archive_error_string(a.get()))};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Err{fmt::format("unpacking {} failed: {}", qm::quoted(std::string_view(path)), failure_text(out.get()))};
    }
  }
  if (rc != ARCHIVE_EOF) return Err{fmt::format("the update archive is damaged: {}", archive_error_string(a.get()))};
  // Closing lets the disk writer finish deferred work, such as folder times and permissions, so
  // its failure still fails the call.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Err{fmt::format("unpacking the update failed: {}", failure_text(out.get()))};
  }
  return ok_status();
}

}  // namespace qm
