// Whether an update's program can run on this computer: its ELF header, its loader and libraries.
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
#include <vector>

#include "support/temp_home.hpp"
#include "platform/process.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The first bytes of this test program, a program for this computer.
std::string own_header() {
  // /proc/self/exe is the running test binary, so its header is an ELF header built for this
  // computer. 512 bytes is more than an Elf64_Ehdr needs.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes(512, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount gives the number of bytes actually read, so a shorter file yields a shorter string. The
  // caller checks the size before using the string.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The value is written in this computer's byte order, which matches the header because the header
// came from a program for this computer.
void put16(std::string& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

TEST(NativeExecutable, OnlyAnElfProgramOfThisComputersKind) {
  testing::TempHome home;
  const std::string own = own_header();
  ASSERT_GE(own.size(), sizeof(Elf64_Ehdr));
  uint16_t own_machine = 0;
  std::memcpy(&own_machine, own.data() + offsetof(Elf64_Ehdr, e_machine), sizeof own_machine);
  // Picks any machine other than this one: AArch64 on x86-64, and x86-64 on everything else.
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
         // Flips the word size between 32-bit and 64-bit and changes nothing else, so the class
         // byte alone causes the refusal.
         b[EI_CLASS] = own[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
         return b;
       },
       "another kind of computer"},
      {"another byte order",
       [&] {
         std::string b = own;
         // Flips between little-endian and big-endian, so only the data byte is wrong.
         b[EI_DATA] = own[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
         return b;
       },
       "another kind of computer"},
      {"an object file",
       [&] {
         std::string b = own;
         // ET_REL marks a relocatable object, which is a valid ELF file for this machine but not
         // something that can run.
         put16(b, offsetof(Elf64_Ehdr, e_type), ET_REL);
         return b;
       },
       "not an executable program"},
      {"a cut header", [&] { return own.substr(0, 30); }, "no ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same path, so each case replaces the previous file.
    const fs::path file = home.path() / "program";
    testing::write_text(file, c.bytes());
    // Every file is made executable, so a refusal comes from the bytes and not from a missing
    // execute bit.
    chmod(file.c_str(), 0755);
    Status s = check_native_executable(file);
    if (!c.refusal) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      // The refusal text only has to appear somewhere in the error message.
      EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
    }
  }
  // Neither a folder nor a link is read as a program.
  fs::create_directories(home.path() / "folder");
  EXPECT_FALSE(check_native_executable(home.path() / "folder").ok());
  fs::create_symlink("/proc/self/exe", home.path() / "link");
  // The link points at a valid program, so this refusal comes from the path being a link.
  EXPECT_FALSE(check_native_executable(home.path() / "link").ok());
}

// Compiles a C source with the system's compiler; false when there is none.
bool compile(const fs::path& dir, const std::string& source, const std::vector<std::string>& flags,
             const fs::path& out) {
  // Everything is built in dir, and "-L dir" lets "-lqmgone" find libqmgone.so there.
  testing::write_text(dir / "src.c", source);
  SpawnSpec spec;
  spec.argv = {"cc", "-o", out.native(), (dir / "src.c").native(), "-L", dir.native()};
  spec.argv.insert(spec.argv.end(), flags.begin(), flags.end());
  // search_path lets the bare name "cc" be found through PATH.
  spec.search_path = true;
  auto run = run_capture(spec);
  // Returns false both when cc cannot be started and when it exits with a failure.
  return run.ok() && run->status.success();
}

// The same program with its loader's path changed to one that does not exist (same length).
std::string with_missing_loader(std::string program) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  // The trailing NUL makes the search match the whole loader string and not a longer string that
  // begins with it.
  const size_t at = program.find(loader + '\0');
  // On a computer whose loader has another path nothing matches, and the empty result makes that
  // case skip.
  if (at == std::string::npos) return {};
  std::string gone = loader;
  // "ld-linux" and "ld-gone-" are both 8 characters, so the path becomes
  // "/lib64/ld-gone--x86-64.so.2" and no offset in the file moves.
  gone.replace(gone.find("ld-linux"), 8, "ld-gone-");
  program.replace(at, gone.size(), gone);
  return program;
}

TEST(NativeExecutable, ProgramStartsOnlyWithItsLoaderAndLibraries) {
  testing::TempHome home;
  const fs::path dir = home.path();
  // The library is built first so that needs-gone can link against it.
  if (!compile(dir, "int f(void) { return 1; }\n", {"-shared", "-fPIC"}, dir / "libqmgone.so")) {
    GTEST_SKIP() << "no C compiler here";
  }
  ASSERT_TRUE(compile(dir, "int f(void);\nint main(void) { return f(); }\n", {"-lqmgone"}, dir / "needs-gone"));
  // Once the library is removed, needs-gone still names libqmgone.so as a library it needs, but
  // nothing provides it.
  fs::remove(dir / "libqmgone.so");
  ASSERT_TRUE(compile(dir, "int f(void) { return 1; }\n", {"-shared", "-fPIC"}, dir / "library.so"));
  ASSERT_TRUE(compile(dir, "int main(void) { return 0; }\n", {}, dir / "plain"));
  // A static build can fail where static libraries are absent. An empty path then makes that case
  // skip.
  const bool have_static = compile(dir, "int main(void) { return 0; }\n", {"-static"}, dir / "static");
  const std::string no_loader = with_missing_loader(testing::read_text(dir / "plain"));
  if (!no_loader.empty()) {
    testing::write_text(dir / "no-loader", no_loader);
    chmod((dir / "no-loader").c_str(), 0755);
  }
  struct Case {
    const char* name;
    fs::path file;
    const char* refusal;  // nullptr: it can start
  } cases[] = {
      {"a program of this computer", dir / "plain", nullptr},
      {"a program of the system", "/bin/true", nullptr},
      {"a program complete in itself", have_static ? dir / "static" : fs::path(), nullptr},
      {"a program that needs a missing library", dir / "needs-gone", "needs the library \"libqmgone.so\""},
      {"a program whose loader is missing", no_loader.empty() ? fs::path() : dir / "no-loader",
       "needs the program loader \"/lib64/ld-gone--x86-64.so.2\""},
      {"a shared library in the program's place", dir / "library.so", "is a shared library, not a program"},
      {"a script", dir / "src.c", "no ELF header"},
  };
  for (const auto& c : cases) {
    if (c.file.empty()) continue;  // this computer cannot make that kind of program
    SCOPED_TRACE(c.name);
    // The expected refusal texts name the missing library, the missing loader, a shared library
    // given as a program, and a file with no ELF header.
    Status s = check_program_can_start(c.file);
    if (!c.refusal) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
    }
  }
}

}  // namespace
}  // namespace qm
