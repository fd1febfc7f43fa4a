#pragma once
// Opens an address the page asked for (already checked against the opener's scope) in the
// user's default application for it: the browser, the mail program, the telephone program.
#include <string>

#include "platform/result.hpp"

namespace qm::gtk {

Status open_page_link(const std::string& url);

}  // namespace qm::gtk
