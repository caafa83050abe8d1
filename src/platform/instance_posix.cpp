/*
 * Decides with a file lock which start is the first and connects later starts to it over a Unix
 * socket. The lock holder binds the socket and serves it on a thread; a start that finds the lock
 * taken connects, sends its handover, ends its sending side and waits for the answer. Trouble in
 * setting up the rendezvous lets the program run alone, while trouble in reaching a running
 * program is an error. The lock is held for the whole life of the listener, and replacing or
 * removing the socket file relies on that.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/folders.hpp"
#include "platform/instance.hpp"
#include "platform/instance_wire.hpp"

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wire::kReachFor;
using wire::kRetryEvery;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor held so far before taking over the other one, and leaves the source at
  // -1 so that only one owner closes it.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error() { return std::strerror(errno); }

// A folder only this user can enter: made when missing, refused when it is a
// link, someone else's or open to others (anyone could then stand in for
// the running program).
std::expected<fs::path, std::string> private_folder(const fs::path& rendezvous) {
  fs::path dir;
  if (!rendezvous.empty()) {
    dir = rendezvous / kIdentifier;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    dir = fs::path(runtime) / kIdentifier;
  } else {
    // The user id keeps users apart in the shared /tmp: user 1000 gets
    // "/tmp/com.pennark.desktop-1000".
    dir = fs::path("/tmp") / (std::string(kIdentifier) + "-" + std::to_string(getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("无法建立运行目录 " + dir.string() + "：" + os_error());
  }
  struct stat info {};
  // lstat looks at the entry itself, so a link to a folder fails S_ISDIR. Any group or other bit
  // refuses the folder: 0750 & 077 is 050, while 0700 gives 0.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    return std::unexpected("运行目录 " + dir.string() + " 不属于当前用户或他人可以进入，不使用它");
  }
  return dir;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating null must fit as well, so a path exactly as long as `sun_path` is already too
  // long.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE could end
    // the program.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer ends its side, `limit` bytes at most.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A receive timeout set by `set_timeout` also lands here, so a silent peer counts as a
    // failure.
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    // Text over the limit is refused, not cut: with a limit of 64 and 60 bytes held, 10 more give
    // nothing.
    if (text.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The timeout holds for each single send or receive, not for the exchange as a whole.
void set_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Owns the lock, the socket and the thread that answers later starts. The thread starts in the
// constructor body, once the members it uses are set. The destructor wakes it through the pipe,
// joins it and removes the socket file, all while the lock is still held, so a next first start
// cannot have its new socket removed.
class SocketListener final : public InstanceListener {
 public:
  SocketListener(Fd lock, Fd listening, fs::path socket_path, Fd wake_read, Fd wake_write, HandoverHandler arrived)
      : lock_(std::move(lock)),
        listening_(std::move(listening)),
        socket_path_(std::move(socket_path)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        arrived_(std::move(arrived)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~SocketListener() override {
    const char stop = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &stop, 1);
    thread_.join();
    ::unlink(socket_path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd watched[2] = {{listening_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is looked at first, so a waiting connection does not delay the shutdown.
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Peers are served one after another, so calls of `arrived_` do not overlap. `peer` closes
      // at the end of the round, which is the end of stream the other side reads up to.
      if (peer) take(peer.get());
    }
  }

  void take(int peer) {
    // The folder is the user's own; the peer's user is checked all the same.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != getuid()) return;
    // A peer that connects and sends nothing would otherwise block this only thread, and the
    // destructor's join with it.
    set_timeout(peer, std::chrono::seconds(5));
    const auto text = read_all(peer, wire::kMaxMessage);
    if (!text) return;
    auto handover = wire::decode(*text);
    if (!handover) return;
    // The answer follows the handler, so it confirms that the handler has returned. The handler
    // should be quick, since the other start waits 10 seconds at most for a receive.
    arrived_(std::move(*handover));
    write_all(peer, wire::kTaken);
  }

  // Declared first and so destroyed last: the listening socket is closed before the lock is
  // released.
  Fd lock_;
  Fd listening_;
  fs::path socket_path_;
  Fd wake_read_;
  Fd wake_write_;
  HandoverHandler arrived_;
  std::thread thread_;
};

// Needs the lock to be held, which is what makes any socket file found here a leftover. `lock` is
// taken by value, so an early return releases it.
std::expected<std::unique_ptr<InstanceListener>, std::string> listen_as_first(Fd lock, const fs::path& socket_path,
                                                                              const sockaddr_un& address,
                                                                              HandoverHandler arrived) {
  // A socket left by a program that ended without removing it.
  ::unlink(socket_path.c_str());
  Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening) return std::unexpected("无法建立实例通道：" + os_error());
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.get(), 16) != 0) {
    return std::unexpected("无法建立实例通道：" + os_error());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected("无法建立实例通道：" + os_error());
  return std::make_unique<SocketListener>(std::move(lock), std::move(listening), socket_path, Fd(wake[0]), Fd(wake[1]),
                                          std::move(arrived));
}

// Hands `mine` over on a connected socket; true when the running program took it.
bool hand_over(int fd, const Handover& mine) {
  set_timeout(fd, std::chrono::seconds(10));
  // The shutdown after sending is the end of input that `read_all` waits for on the other side;
  // without it both sides would wait until a timeout.
  if (!write_all(fd, wire::encode(mine))) return false;
  ::shutdown(fd, SHUT_WR);
  const auto answer = read_all(fd, 64);
  return answer && *answer == wire::kTaken;
}

}  // namespace

std::expected<Claim, std::string> claim_instance(const fs::path& library, const Handover& mine, HandoverHandler arrived,
                                                 const fs::path& rendezvous) {
  auto folder = private_folder(rendezvous);
  if (!folder) return Claim{nullptr, false, folder.error()};
  const std::string key = instance_key(library);
  const fs::path lock_path = *folder / (key + ".lock");
  const fs::path socket_path = *folder / (key + ".sock");
  const auto address = socket_address(socket_path);
  if (!address) return Claim{nullptr, false, "运行目录的路径太长：" + socket_path.string()};

  // The lock file stays after the program ends; if it were removed, two starts could each lock a
  // different file of the same name. O_CLOEXEC keeps programs started from here from inheriting
  // the descriptor and holding the lock on.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Claim{nullptr, false, "无法打开实例锁 " + lock_path.string() + "：" + os_error()};

  const auto deadline = Clock::now() + kReachFor;
  // A taken lock with no one answering can mean that the holder is not listening yet or is ending.
  // Each round tries the lock again first, so this start takes over when the holder has gone.
  for (;;) {
    // The lock ends with its holder, so a program that crashed leaves none.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_as_first(std::move(lock), socket_path, *address, std::move(arrived));
      if (!listener) return Claim{nullptr, false, listener.error()};
      return Claim{std::move(*listener), false, {}};
    }
    Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer && ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // Once connected there is no second try, because the files may have arrived even if the
      // answer did not.
      if (hand_over(peer.get(), mine)) return Claim{nullptr, true, {}};
      return std::unexpected(std::string("墨舟已经在运行，但没有接收这次打开的文件"));
    }
    // Checked after the attempts, so at least one of each is made.
    if (Clock::now() >= deadline) return std::unexpected(std::string("墨舟已经在运行，但没有回应"));
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace pennark::platform
