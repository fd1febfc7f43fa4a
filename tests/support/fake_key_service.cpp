/*
 * Starts the Python fake service as a child with its stdout piped, learns its port from the first
 * line it prints, and kills and reaps it when the object goes away. The log file named on its
 * command line is read back as one "METHOD PATH AUTH" string per JSON line.
 */
#include "support/fake_key_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/json.hpp"
#include "support/test_paths.hpp"

namespace qm::testing {

FakeKeyService::FakeKeyService(const std::filesystem::path& log, const std::vector<std::string>& args) : log_(log) {
  SpawnSpec spec;
  spec.argv = {"/usr/bin/python3", std::string(source_dir()) + "/tests/support/fake_key_service.py", "--log",
               log.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.out = Stdio::Pipe;
  auto child = spawn_process(spec);
  if (!child) throw std::runtime_error(child.error());
  child_ = *child;
  std::string port;
  char ch;
  while (read(child_.out_fd, &ch, 1) == 1 && ch != '\n') port += ch;
  endpoint_ = "http://127.0.0.1:" + port;
}

FakeKeyService::~FakeKeyService() {
  send_signal(child_.pid, SIGKILL);
  wait_child(child_.pid);
  close_fd(child_.out_fd);
}

std::vector<std::string> FakeKeyService::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line);
    out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>() + " " +
                  (j["auth"].is_string() ? j["auth"].get<std::string>() : "-"));
  }
  return out;
}

}  // namespace qm::testing
