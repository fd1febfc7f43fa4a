/*
 * Builds a test stick step by step: a private temp folder, a 16 MiB image, mkfs.exfat, a loop
 * device from losetup and a FUSE mount. A failing step stores its message in why_not_ and returns,
 * leaving available_ false. The destructor undoes whichever steps succeeded, in reverse order.
 */
#include "support/exfat_stick.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.hpp"

namespace qm::testing {

namespace {

// Runs a system tool to its end: nothing when it succeeded, else what went wrong.
std::string run_tool(std::vector<std::string> argv, std::string* out = nullptr) {
  // Output and errors are piped so a failure message can carry the tool's stderr. A timeout counts
  // as failure, and the two-minute limit keeps a stuck tool from hanging the test.
  SpawnSpec spec;
  spec.argv = std::move(argv);
  spec.search_path = true;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  // The system tools live in sbin, which a test's PATH may leave out.
  const char* path = getenv("PATH");
  spec.env_set = {{"PATH", std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"}};
  auto ran = run_capture(spec, std::chrono::minutes(2));
  if (!ran) return spec.argv[0] + ": " + ran.error();
  if (!ran->status.success() || ran->timed_out) return spec.argv[0] + " failed: " + ran->err;
  if (out) *out = ran->out;
  return {};
}

}  // namespace

ExfatStick::ExfatStick(const std::filesystem::path& mount_point) : mount_point_(mount_point) {
  std::error_code ec;
  std::filesystem::create_directories(mount_point_, ec);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-stick-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    why_not_ = std::string("cannot make a folder for the image: ") + std::strerror(errno);
    return;
  }
  image_dir_ = tmpl;
  const auto image = image_dir_ / "stick.img";
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // ftruncate sets the image to 16 << 20 bytes, which is 16 MiB.
  if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) {
    why_not_ = std::string("cannot make the image: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  ::close(fd);
  if (auto e = run_tool({"mkfs.exfat", image.string()}); !e.empty()) {
    why_not_ = e;
    return;
  }
  std::string device;
  if (auto e = run_tool({"losetup", "-f", "--show", image.string()}, &device); !e.empty()) {
    why_not_ = e;
    return;
  }
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  device_ = device;
  available_ = plug_in();
}

// Unmounts before detaching the loop device and removing the image, the reverse of setup. The
// error_code overload keeps a failed removal from throwing in a destructor.
ExfatStick::~ExfatStick() {
  if (plugged_) unplug();
  if (!device_.empty()) run_tool({"losetup", "-d", device_});
  std::error_code ec;
  if (!image_dir_.empty()) std::filesystem::remove_all(image_dir_, ec);
}

bool ExfatStick::plug_in() {
  if (auto e = run_tool({"mount.exfat-fuse", device_, mount_point_.string()}); !e.empty()) {
    why_not_ = e;
    return false;
  }
  plugged_ = true;
  return true;
}

bool ExfatStick::unplug() {
  // umount2 with no flags fails instead of forcing when the mount is busy, which leaves plugged_
  // true.
  if (::umount2(mount_point_.c_str(), 0) != 0) {
    why_not_ = std::string("cannot unmount: ") + std::strerror(errno);
    return false;
  }
  plugged_ = false;
  return true;
}

}  // namespace qm::testing
