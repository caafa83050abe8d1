/*
 * Writes and renames files through POSIX calls, flushing file content with fsync and a rename
 * through its folder. A caller that writes a temporary file and then renames it gets both steps on
 * disk in that order.
 */
#include "platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/text.hpp"

namespace pennark::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports late write errors too.
  bool close() {
    const int fd = fd_;
    // Cleared before closing so that the destructor does not close the same number again, which
    // another thread may have reused.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::optional<std::string> sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which means the current folder.
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error_text();
  if (::fsync(fd.get()) != 0) return last_error_text();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error_text();
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error_text();
    }
    // A write may take fewer bytes than asked; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return last_error_text();
  if (!fd.close()) return last_error_text();
  return std::nullopt;
}

std::optional<std::string> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error_text();
  // An error from here comes after the rename has already taken effect.
  return sync_folder(to.parent_path());
}

}  // namespace pennark::platform
