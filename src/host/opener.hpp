#pragma once
// Opens an existing absolute path or an allowed address in the user's default application.
#include <string>

#include "platform/result.hpp"

namespace qm::gtk {

Status open_with_default_app(const std::string& target);

}  // namespace qm::gtk
