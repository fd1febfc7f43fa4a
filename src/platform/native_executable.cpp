/*
 * Decides whether a file is a program this machine can start. check_native_executable reads the
 * start of the file once and compares the ELF magic, word size, byte order, object type and
 * machine with constants fixed when this file is built. check_program_can_start relies on that
 * check passing: read_start_info then walks the program headers for the loader path and the PIE
 * flag. The loader is then run with --list, and missing_libraries picks out of its error output
 * the libraries it could not find. Each failure comes back as a message that names the quoted
 * file.
 */
#include "platform/native_executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

#if defined(__x86_64__)
// The ELF machine number a program must carry to run on the processor this build targets; a build
// for any other processor stops at the #error.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr uint16_t kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr uint16_t kMachine = EM_S390;
#else
#error "the processor of this build has no ELF machine number here"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// e_ident[EI_DATA] must equal this build's byte order, so that header fields copied straight into
// native integers keep their meaning.
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// ELFCLASS64 for 8-byte pointers, else ELFCLASS32; ElfW(...) below picks the header structs of the
// same class.
constexpr unsigned char kWordSize = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// The header fields read here lie at the same places in both word sizes.
static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
// With equal offsets, check_native_executable can read type and machine through the Elf64_Ehdr
// offsets even from a 32-bit header.
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));

// What the program headers say about how the program starts.
struct StartInfo {
  // e_type of the ELF header, e.g. ET_EXEC or ET_DYN; check_program_can_start uses it when there
  // is no loader.
  uint16_t type = 0;
  std::optional<std::string> loader;  // PT_INTERP
  bool pie_flag = false;              // DF_1_PIE in the dynamic section
};

// pread may return fewer bytes than asked, so the loop advances buffer, count and offset until
// size bytes are in; EINTR retries, and an error or end of file (0) gives false, so a truncated
// file is never taken as a full read.
bool read_at(int fd, void* out, size_t size, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Reads the program headers of a file check_native_executable accepted (this build's ELF kind).
Result<StartInfo> read_start_info(const std::filesystem::path& file) {
  const auto name = qm::quoted(file);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps the open from waiting on a FIFO.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{fmt::format("{} cannot be read: {}", name, os_error_text(errno))};
  // Closes fd on every return path below, including each early return of broken.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto broken = Err{fmt::format("{} is not a program for this computer (broken program headers)", name)};
  ElfW(Ehdr) header{};
  if (!read_at(fd, &header, sizeof header, 0)) return broken;
  StartInfo info;
  info.type = header.e_type;
  // Entries are read as ElfW(Phdr), so any other entry size is refused; with no entries the size
  // is not checked.
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(ElfW(Phdr))) return broken;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    // The index is widened to 64 bits before it is multiplied, so the offset of a late entry
    // cannot wrap around.
    if (!read_at(fd, &ph, sizeof ph, header.e_phoff + uint64_t{i} * sizeof ph)) return broken;
    if (ph.p_type == PT_INTERP) {
      // The loader path must be 1 to 4096 bytes, so a corrupt size cannot cause a huge allocation.
      if (ph.p_filesz == 0 || ph.p_filesz > 4096) return broken;
      std::string path(ph.p_filesz, '\0');
      if (!read_at(fd, path.data(), path.size(), ph.p_offset)) return broken;
      // Cuts at the first NUL: "/lib/ld.so\0", 11 bytes, becomes the 10-character path without its
      // terminator.
      path.resize(std::strlen(path.c_str()));
      info.loader = path;
    } else if (ph.p_type == PT_DYNAMIC) {
      // The entry count comes from the segment size, capped at 4096, so a corrupt size cannot make
      // the loop run on without end.
      const size_t count = std::min<uint64_t>(ph.p_filesz / sizeof(ElfW(Dyn)), 4096);
      for (size_t j = 0; j < count; ++j) {
        ElfW(Dyn) entry{};
        if (!read_at(fd, &entry, sizeof entry, ph.p_offset + j * sizeof entry)) return broken;
        if (entry.d_tag == DT_NULL) break;
        // DF_1_PIE marks a position-independent executable, which tells it apart from a shared
        // library even though both are ET_DYN.
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) info.pie_flag = true;
      }
    }
  }
  return info;
}

// The libraries the loader reports it cannot find or use, from its error lines.
std::vector<std::string> missing_libraries(const std::string& loader_errors) {
  std::vector<std::string> out;
  static constexpr std::string_view kMarker = "error while loading shared libraries: ";
  size_t start = 0;
  while (start < loader_errors.size()) {
    size_t end = loader_errors.find('\n', start);
    if (end == std::string::npos) end = loader_errors.size();
    std::string_view line(loader_errors.data() + start, end - start);
    if (auto at = line.find(kMarker); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + kMarker.size());
      out.emplace_back(rest.substr(0, rest.find(':')));
    }
    start = end + 1;
  }
  return out;
}

// The first line of a text, for a message.
std::string first_line(const std::string& text) {
  // With no newline, find gives npos and the whole text is kept.
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("no message") : line;
}

}  // namespace

// The file is opened once for fstat and the header read, and is closed before any verdict; err
// keeps the errno, so close cannot overwrite it.
Status check_native_executable(const std::filesystem::path& file) {
  const auto name = qm::quoted(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{fmt::format("{} cannot be read: {}", name, os_error_text(errno))};
  struct stat st {};
  // Sized for the larger 64-bit header; a 32-bit file only has to fill sizeof(Elf32_Ehdr), which
  // is checked once its class is known.
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  ssize_t got = -1;
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) err = errno;
  }
  ::close(fd);
  if (err) return Err{fmt::format("{} cannot be read: {}", name, os_error_text(err))};
  if (!S_ISREG(st.st_mode)) return Err{fmt::format("{} is not a file", name)};
  if (got < static_cast<ssize_t>(sizeof(Elf32_Ehdr)) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
    return Err{fmt::format("{} is not a program for this computer (no ELF header)", name)};
  if (header[EI_CLASS] != kWordSize || header[EI_DATA] != kByteOrder)
    return Err{fmt::format("{} is a program for another kind of computer (word size or byte order)", name)};
  // Example: on a 64-bit build need is 64, so a 60-byte file with good magic and class passes the
  // 52-byte check above but fails here.
  const auto need = static_cast<ssize_t>(kWordSize == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
  if (got < need) return Err{fmt::format("{} is not a program for this computer (short ELF header)", name)};
  uint16_t type = 0, machine = 0;
  std::memcpy(&type, header + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, header + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  // ET_DYN covers both position-independent programs and shared libraries; check_program_can_start
  // separates the two.
  if (type != ET_EXEC && type != ET_DYN) return Err{fmt::format("{} is not an executable program", name)};
  if (machine != kMachine)
    return Err{fmt::format("{} is a program for another processor (ELF machine {}, this computer {})", name, machine,
                           kMachine)};
  return ok_status();
}

// Each step runs only after the one before has accepted the file, so the loader is spawned last
// and only for a file of this build's ELF kind.
Status check_program_can_start(const std::filesystem::path& file) {
  if (auto s = check_native_executable(file); !s) return s;
  const auto name = qm::quoted(file);
  auto info = read_start_info(file);
  if (!info) return Err{info.error()};
  if (!info->loader) {
    // A program without a loader is complete in itself; a shared library has no loader either.
    if (info->type == ET_EXEC || info->pie_flag) return ok_status();
    return Err{fmt::format("{} is a shared library, not a program", name)};
  }
  const std::string& loader = *info->loader;
  struct stat st {};
  // The loader must be an absolute path to an existing regular file that this process may execute
  // before it is spawned.
  if (loader.empty() || loader.front() != '/' || ::stat(loader.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(loader.c_str(), X_OK) != 0) {
    return Err{fmt::format("{} needs the program loader {}, which this computer does not have", name,
                           qm::quoted(std::string_view(loader)))};
  }
  // The loader resolves every library the program needs and lists them, without running it.
  SpawnSpec spec;
  // argv[0] is the loader, so it is started directly and given --list and the program's path.
  spec.argv = {loader, "--list", file.native()};
  spec.err = Stdio::Pipe;
  // A limit of twenty seconds; with a limit, run_capture starts the loader in a session of its
  // own, so a timeout kills it along with anything it started.
  auto run = run_capture(spec, std::chrono::seconds(20));
  if (!run) {
    return Err{fmt::format("{} cannot be checked: its loader {} does not start: {}", name,
                           qm::quoted(std::string_view(loader)), run.error())};
  }
  if (run->timed_out) return Err{fmt::format("{} cannot be checked: its loader did not answer in time", name)};
  // Libraries found missing are named, and that takes precedence over the general failure below.
  if (auto missing = missing_libraries(run->err); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + qm::quoted(std::string_view(m));
    return Err{fmt::format("{} needs the library {}, which this computer does not have", name, names)};
  }
  // Any other failure is a nonzero exit or "not found" in either output; the message shows the
  // first line of stderr, or of stdout when stderr is empty.
  if (!run->status.success() || run->err.find("not found") != std::string::npos ||
      run->out.find("not found") != std::string::npos) {
    return Err{fmt::format("{} cannot be loaded on this computer: {}", name,
                           first_line(run->err.empty() ? run->out : run->err))};
  }
  return ok_status();
}

}  // namespace qm
