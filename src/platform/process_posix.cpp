#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pennark::platform {

std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  // Everything exec needs is made before fork: the children only call
  // functions that are safe between fork and exec.
  const std::string file = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::generic_category().message(error));
  }
  if (child == 0) {
    // A new session, and a second fork so that the program is nobody's
    // child here and leaves no zombie behind.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // None of the host's files, sockets or pipes go with it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv.data());
    const int error = errno;
    (void)::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof error) return std::unexpected(std::generic_category().message(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("fork failed"));
  return {};
}

void exit_process(int code) { std::_Exit(code); }

}  // namespace pennark::platform
