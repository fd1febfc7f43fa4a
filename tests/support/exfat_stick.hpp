#pragma once
// A USB stick for tests: a small exFAT file system in an image file, on a loop device, mounted
// through exfat-fuse on a folder of the caller's, as a desktop mounts a stick. Its names ignore
// letter case and it cannot exchange two entries in one step. Taking it out (unplug) leaves the
// mount point, an empty folder of the disk around it; plug_in mounts it there again. Where the
// machine cannot do this (no loop devices, no FUSE, no mount rights, the tools missing),
// `available()` is false and `why_not()` says why, so a test can skip and say what it skipped.
#include <filesystem>
#include <string>

namespace qm::testing {

class ExfatStick {
 public:
  // Makes the file system and mounts it on mount_point (made when missing).
  explicit ExfatStick(const std::filesystem::path& mount_point);
  ~ExfatStick();
  ExfatStick(const ExfatStick&) = delete;
  ExfatStick& operator=(const ExfatStick&) = delete;

  bool available() const { return available_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return mount_point_; }
  bool plugged_in() const { return plugged_; }

  // Unmounts (the mount point stays) and mounts again; false, with why_not set, when it failed.
  bool unplug();
  bool plug_in();

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path image_dir_;
  std::string device_;
  bool available_ = false;
  bool plugged_ = false;
  std::string why_not_;
};

}  // namespace qm::testing
