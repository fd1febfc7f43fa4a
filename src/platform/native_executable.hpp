#pragma once
// Whether a file is a program this machine can run: an ELF executable (or position-independent
// executable) of this build's word size, byte order and processor, whose program loader and
// libraries this machine has.
#include <filesystem>

#include "platform/result.hpp"

namespace qm {

// Nothing when the file is such a program; else why it is not.
Status check_native_executable(const std::filesystem::path& file);

// Nothing when the program can start here: check_native_executable, then a program that is not a
// shared library, whose loader exists, and whose libraries the loader finds (it lists them without
// running the program). Else why it cannot start, naming what is missing.
Status check_program_can_start(const std::filesystem::path& file);

}  // namespace qm
