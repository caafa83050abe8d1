/*
 * Lets one process hold the claim on a library and hands a later start's request over to it.
 * claim_instance creates a named mutex; the process that made it new also makes the first pipe and
 * gives both to a PipeListener, whose own thread takes clients one after another. A process that
 * finds the mutex taken connects to the pipe instead, sends its message as one line and waits for
 * the fixed answer. The listener's overlapped waits also watch a stop event, so that its
 * destructor can end the thread.
 */
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "platform/folders.hpp"
#include "platform/instance.hpp"
#include "platform/instance_wire.hpp"
#include "platform/win32.hpp"

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wire::kReachFor;
using wire::kRetryEvery;

// Owns one kernel handle. Both failure values become null here, so the same bool test works for
// CreateMutexW, which fails with null, and CreateFileW, which fails with INVALID_HANDLE_VALUE.
struct Handle {
  HANDLE value = nullptr;
  explicit Handle(HANDLE h = nullptr) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (value) CloseHandle(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

// The current user's SID as text, for a pipe only this user may open.
std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  // Expected to fail: it only reports the size needed, since SIDs vary in length. A size still
  // zero means the query itself did not work.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  // User.Sid points into `buffer`, so the buffer must live until the text is made.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

bool write_all(HANDLE pipe, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    // A write may take only part of the data, so the loop goes on with the rest. Zero bytes
    // written counts as failure, or the loop might never end.
    if (!WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// One line, `limit` bytes at most, without its line break.
std::optional<std::string> read_line(HANDLE pipe, std::size_t limit) {
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return std::nullopt;
    text.append(buffer, got);
    if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    if (text.size() > limit) return std::nullopt;
  }
}

// One read, write or connect of the listening side, waited for until done,
// `stop` is set or `timeout_ms` passes; the operation is cancelled then.
bool wait_io(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, HANDLE stop, DWORD timeout_ms, DWORD* done) {
  DWORD ignored = 0;
  if (!done) done = &ignored;
  if (!started) {
    // Read before another call can change it. ERROR_PIPE_CONNECTED means the client came between
    // the creation of the pipe and ConnectNamedPipe, so there is nothing to wait for.
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {stop, overlapped.hEvent};
    // When both are signalled the lower index is reported, so `stop` at 0 wins over a finished
    // operation at 1.
    if (WaitForMultipleObjects(2, waits, FALSE, timeout_ms) != WAIT_OBJECT_0 + 1) {
      CancelIoEx(pipe, &overlapped);
      // Cancelling only asks. `overlapped` and the read buffer live on the callers' stack, so this
      // waits until the system has finished with them.
      GetOverlappedResult(pipe, &overlapped, done, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(pipe, &overlapped, done, FALSE) != 0;
}

class PipeListener final : public InstanceListener {
 public:
  PipeListener(Handle mutex, std::wstring name, Handle first, HandoverHandler arrived)
      : mutex_(std::move(mutex)),
        name_(std::move(name)),
        arrived_(std::move(arrived)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Started in the body, when the events it uses exist. `first` gives up the handle only
    // afterwards, so it still closes the pipe if the thread cannot be started.
    thread_ = std::thread([this, pipe = first.value]() mutable { serve(pipe); });
    first.value = nullptr;
  }

  // The handler runs on the listener's thread, so it must not destroy the listener: the thread
  // would then join itself.
  ~PipeListener() override {
    SetEvent(stop_.value);
    thread_.join();
  }

  static HANDLE make_pipe(const std::wstring& name, bool first) {
    const std::wstring sddl = L"D:P(A;;GA;;;" + user_sid() + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 4096,
        4096, 0, &attributes);
    LocalFree(descriptor);
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
  }

 private:
  // Takes ownership of `first`. Each client gets a pipe of its own, and the next one is made only
  // after `current` has closed the last. The loop ends on stop or when no new pipe can be made.
  void serve(HANDLE first) {
    for (HANDLE pipe = first; pipe && WaitForSingleObject(stop_.value, 0) != WAIT_OBJECT_0;
         pipe = make_pipe(name_, false)) {
      Handle current(pipe);
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_.value;
      // One event serves the connect, the reads and the write, which works because this thread has
      // only one of them in progress at a time.
      ResetEvent(io_.value);
      if (wait_io(pipe, overlapped, ConnectNamedPipe(pipe, &overlapped), stop_.value, INFINITE, nullptr)) take(pipe);
      DisconnectNamedPipe(pipe);
    }
  }

  // One line from the later start, then the answer that it was taken.
  void take(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_.value;
      ResetEvent(io_.value);
      DWORD got = 0;
      const BOOL started = ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
      // The five seconds apply to each read, not to the whole message; a client that falls silent
      // is dropped so the next can be served.
      if (!wait_io(pipe, overlapped, started, stop_.value, 5000, &got) || got == 0) return;
      text.append(buffer, got);
      if (text.find('\n') != std::string::npos) break;
      if (text.size() > wire::kMaxMessage) return;
    }
    auto handover = wire::decode(text.substr(0, text.find('\n')));
    // No answer is sent for an unreadable message; the disconnect then makes the sender's read
    // fail. For a good one the answer follows only after the handler has returned.
    if (!handover) return;
    arrived_(std::move(*handover));
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_.value;
    ResetEvent(io_.value);
    const BOOL started =
        WriteFile(pipe, wire::kTaken.data(), static_cast<DWORD>(wire::kTaken.size()), nullptr, &overlapped);
    // Flushing waits until the client has read the answer, because DisconnectNamedPipe in serve
    // discards unread bytes.
    if (wait_io(pipe, overlapped, started, stop_.value, 5000, nullptr)) FlushFileBuffers(pipe);
  }

  Handle mutex_;
  std::wstring name_;
  HandoverHandler arrived_;
  Handle stop_;
  Handle io_;
  std::thread thread_;
};

}  // namespace

std::expected<Claim, std::string> claim_instance(const fs::path& library, const Handover& mine, HandoverHandler arrived,
                                                 const fs::path& rendezvous) {
  // Tests pass a folder to keep their rendezvous apart; it only changes the names.
  const std::string key = instance_key(library) + (rendezvous.empty() ? "" : "-" + instance_key(rendezvous));
  const std::wstring mutex_name = widen(std::string("Local\\") + kIdentifier + "-" + key);
  const std::wstring pipe_name = widen(std::string("\\\\.\\pipe\\") + kIdentifier + "-" + key);

  const auto deadline = Clock::now() + kReachFor;
  for (;;) {
    // Nobody waits on the mutex; only its existence counts. The handle closes at the end of each
    // round, as our own would otherwise keep the name alive. Once the running program has ended, a
    // retry can create the mutex anew and take the claim.
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    if (!mutex) return Claim{nullptr, false, "无法建立实例锁：" + system_message(GetLastError())};
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      // The first instance of the pipe, so no other process can have made it first.
      Handle first(PipeListener::make_pipe(pipe_name, true));
      // A failed setup is not std::unexpected: the caller gets a Claim with no listener and the
      // reason as text.
      if (!first) return Claim{nullptr, false, "无法建立实例通道：" + system_message(GetLastError())};
      return Claim{
          std::make_unique<PipeListener>(std::move(mutex), pipe_name, std::move(first), std::move(arrived)), false, {}};
    }
    // Identification only: a stand-in server could not act as this user.
    Handle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      // The running program may then bring its window to the front.
      AllowSetForegroundWindow(ASFW_ANY);
      std::string message = wire::encode(mine);
      message.push_back('\n');
      if (write_all(pipe.value, message)) {
        // read_line drops the line break, so it is put back before the comparison with kTaken.
        if (auto answer = read_line(pipe.value, 64); answer && *answer + "\n" == wire::kTaken)
          return Claim{nullptr, true, {}};
      }
      return std::unexpected(std::string("墨舟已经在运行，但没有接收这次打开的文件"));
    }
    // Busy means a pipe exists but has its client already. Other failures, such as no pipe yet, go
    // straight to the pause; with 50 ms pauses in 10 s that makes about 200 tries at most.
    if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(pipe_name.c_str(), 500);
    if (Clock::now() >= deadline) return std::unexpected(std::string("墨舟已经在运行，但没有回应"));
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace pennark::platform
