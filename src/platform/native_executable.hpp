#pragma once
// Whether a file is a program this machine can run: an ELF executable (or position-independent
// executable) of this build's word size, byte order and processor.
#include <filesystem>

#include "platform/result.hpp"

namespace qm {

// Nothing when the file is such a program; else why it is not.
Status check_native_executable(const std::filesystem::path& file);

}  // namespace qm
