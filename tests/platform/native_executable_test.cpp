// Whether an update's program can run on this computer, from its ELF header.
#include "platform/native_executable.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The first bytes of this test program, a program for this computer.
std::string own_header() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes(512, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void put16(std::string& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

TEST(NativeExecutable, OnlyAnElfProgramOfThisComputersKind) {
  testing::TempHome home;
  const std::string own = own_header();
  ASSERT_GE(own.size(), sizeof(Elf64_Ehdr));
  uint16_t own_machine = 0;
  std::memcpy(&own_machine, own.data() + offsetof(Elf64_Ehdr, e_machine), sizeof own_machine);
  const uint16_t other_machine = own_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"this program", [&] { return own; }, nullptr},
      {"a shell script", [] { return std::string("#!/bin/sh\necho hi\n"); }, "no ELF header"},
      {"empty", [] { return std::string(); }, "no ELF header"},
      {"another processor",
       [&] {
         std::string b = own;
         put16(b, offsetof(Elf64_Ehdr, e_machine), other_machine);
         return b;
       },
       "another processor"},
      {"another word size",
       [&] {
         std::string b = own;
         b[EI_CLASS] = own[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
         return b;
       },
       "another kind of computer"},
      {"another byte order",
       [&] {
         std::string b = own;
         b[EI_DATA] = own[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
         return b;
       },
       "another kind of computer"},
      {"an object file",
       [&] {
         std::string b = own;
         put16(b, offsetof(Elf64_Ehdr, e_type), ET_REL);
         return b;
       },
       "not an executable program"},
      {"a cut header", [&] { return own.substr(0, 30); }, "no ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = home.path() / "program";
    testing::write_text(file, c.bytes());
    chmod(file.c_str(), 0755);
    Status s = check_native_executable(file);
    if (!c.refusal) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
    }
  }
  // Neither a folder nor a link is read as a program.
  fs::create_directories(home.path() / "folder");
  EXPECT_FALSE(check_native_executable(home.path() / "folder").ok());
  fs::create_symlink("/proc/self/exe", home.path() / "link");
  EXPECT_FALSE(check_native_executable(home.path() / "link").ok());
}

}  // namespace
}  // namespace qm
