/*
 * Decides which values may reach the desktop opener, then starts it. open_with_program first
 * passes the target through opener_accepts. That check turns down an empty value, a leading "-"
 * and a NUL byte. It then takes an absolute path only when stat finds it, and anything else only
 * when is_allowed_link finds its scheme on the allowed list. An accepted target is spawned as the
 * one argument after the program, in a new session with this process's streams, and a detached
 * thread waits for the child so it is reaped.
 */
#include "platform/system_opener.hpp"

#include <sys/stat.h>

#include <array>
#include <thread>

#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

constexpr std::array<std::string_view, 3> kAllowedSchemes = {"obsidian", "http", "https"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_allowed_link(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(target[0])) return false;
  std::string_view scheme = target.substr(0, colon);
  for (char c : scheme) {
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // Compared without regard to ASCII case, so "HTTPS:" passes as "https:".
  for (std::string_view allowed : kAllowedSchemes) {
    if (equals_ignoring_ascii_case(scheme, allowed)) return true;
  }
  return false;
}

bool opener_accepts(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) return false;
  if (target.front() == '/') {
    struct stat st {};
    // stat follows symbolic links, so a link to an existing file passes and a dangling one is
    // refused.
    return stat(std::string(target).c_str(), &st) == 0;
  }
  return is_allowed_link(target);
}

Status open_with_program(const std::string& program, const std::string& target) {
  if (!opener_accepts(target)) {
    return Err{"refusing to open " + qm::quoted(std::string_view(target)) + ": not an existing absolute path or an allowed link"};
  }
  SpawnSpec spec;
  spec.argv = {program, target};
  spec.in = Stdio::Inherit;
  spec.out = Stdio::Inherit;
  spec.err = Stdio::Inherit;
  spec.new_session = true;
  auto child = spawn_process(spec);
  if (!child) return Err{child.error()};
  // Nobody waits for the opener's outcome; the reaper only keeps it from lingering as a zombie.
  pid_t pid = child->pid;
  std::thread([pid] { wait_child(pid); }).detach();
  return ok_status();
}

Status open_in_default_app(const std::string& target) { return open_with_program(kSystemOpener, target); }

}  // namespace qm
