#pragma once
// Things that stand in a file's place and hold or swamp a careless reader, and the checks that a
// call neither blocks on them nor keeps descriptors open.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qm::testing {

enum class OddFile {
  Fifo,        // a named pipe no one writes to: an open or read waits for ever
  LinkToZero,  // a link to /dev/zero: endless bytes
  Folder,      // a folder of the same name
  SparseHuge,  // a regular file with a 100 GB size and no data
};

struct OddFileCase {
  OddFile kind;
  const char* name;
};
inline constexpr OddFileCase kOddFiles[] = {{OddFile::Fifo, "fifo"},
                                            {OddFile::LinkToZero, "link to /dev/zero"},
                                            {OddFile::Folder, "folder"},
                                            {OddFile::SparseHuge, "100 GB sparse file"}};

// Puts the odd thing at path (its parent folders made), replacing what was there.
void make_odd_file(const std::filesystem::path& path, OddFile kind);

// The number of descriptors the process holds open.
size_t open_descriptor_count();

// Runs the call on a thread of its own and returns its result; a call still busy after the
// deadline fails the test program at once (it would otherwise hang for ever).
template <class F>
auto within_deadline(const char* what, F call, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still blocked after %lld s\n", what, static_cast<long long>(deadline.count()));
    std::abort();
  }
  worker.join();
  return result.get();
}

}  // namespace qm::testing
