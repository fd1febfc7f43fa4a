#pragma once
// The loopback stand-in of the confidential-inference service (fake_key_service.py beside this
// file), run for the life of the object: its router list and chat endpoint answer with the
// statuses its arguments name.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace qm::testing {

class FakeKeyService {
 public:
  FakeKeyService(const std::filesystem::path& log, const std::vector<std::string>& args);
  ~FakeKeyService();
  FakeKeyService(const FakeKeyService&) = delete;
  FakeKeyService& operator=(const FakeKeyService&) = delete;
  // "http://127.0.0.1:PORT"
  const std::string& endpoint() const { return endpoint_; }
  // The requests it received: "METHOD PATH AUTH" per request.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path log_;
  ChildProcess child_;
  std::string endpoint_;
};

}  // namespace qm::testing
