#pragma once
#include <string>

namespace qm::gtk {

// The name of the page's message handler.
inline constexpr const char* kBridgeHandler = "__quillmere";

// The user script that defines window.__quillmere in the top frame of the page; token is the
// secret every message of this script carries.
std::string bridge_script(const std::string& token);

}  // namespace qm::gtk
