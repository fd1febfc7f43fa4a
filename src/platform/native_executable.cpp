#include "platform/native_executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "platform/text_format.hpp"

namespace qm {

namespace {

#if defined(__x86_64__)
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
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

constexpr unsigned char kWordSize = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// The header fields read here lie at the same places in both word sizes.
static_assert(offsetof(Elf32_Ehdr, e_type) == offsetof(Elf64_Ehdr, e_type));
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));

}  // namespace

Status check_native_executable(const std::filesystem::path& file) {
  const auto name = qm::quoted(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{fmt::format("{} cannot be read: {}", name, os_error_text(errno))};
  struct stat st {};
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
  const auto need = static_cast<ssize_t>(kWordSize == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
  if (got < need) return Err{fmt::format("{} is not a program for this computer (short ELF header)", name)};
  uint16_t type = 0, machine = 0;
  std::memcpy(&type, header + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, header + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (type != ET_EXEC && type != ET_DYN) return Err{fmt::format("{} is not an executable program", name)};
  if (machine != kMachine)
    return Err{fmt::format("{} is a program for another processor (ELF machine {}, this computer {})", name, machine,
                           kMachine)};
  return ok_status();
}

}  // namespace qm
