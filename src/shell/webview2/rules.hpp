#pragma once

// The plain decisions of the WebView2 backend, kept apart from COM so they
// can be tested without a web view; those every backend shares are in
// shell/navigation.hpp.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/navigation.hpp"

namespace pennark::shell::webview2 {

// The path of a request to the app origin: what follows the host, without
// query or fragment, "/" when there is nothing. Not percent-decoded: the
// asset handler does that itself where it needs to.
inline std::string request_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  const auto start = uri.find_first_of("/?#", scheme_end + 3);
  if (start == std::string_view::npos || uri[start] != '/') return "/";
  const auto end = uri.find_first_of("?#", start);
  return std::string(uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Response headers as WebView2 takes them: "Name: value" lines joined by CRLF.
inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    if (!block.empty()) block += "\r\n";
    block += name + ": " + value;
  }
  return block;
}

// A short text shown in place of the page, as a document of its own.
inline std::string message_page(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      default:
        escaped += c;
    }
  }
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><body style=\"font:16px sans-serif;"
         "display:grid;place-items:center;height:90vh;margin:0\"><p>" +
         escaped + "</p></body></html>";
}

// What a step of the start (environment, then controller) does with its
// result. A window closing during the start aborts the step (E_ABORT): that
// is no failure to show.
enum class StartStep { Continue, Ignore, Fail };
inline StartStep start_step(bool closing, bool failed) {
  if (closing) return StartStep::Ignore;
  return failed ? StartStep::Fail : StartStep::Continue;
}

struct Area {
  long left = 0, top = 0, right = 0, bottom = 0;
};
struct Placement {
  long x = 0, y = 0, width = 0, height = 0;
  bool maximise = false;
};
// The window's outer size centred on the monitor's work area; one that does
// not fit opens maximised, at the largest size the area holds when restored.
inline Placement place_window(long width, long height, const Area& work) {
  const long room_w = work.right - work.left;
  const long room_h = work.bottom - work.top;
  Placement out;
  out.maximise = width > room_w || height > room_h;
  out.width = std::min(width, room_w);
  out.height = std::min(height, room_h);
  out.x = work.left + (room_w - out.width) / 2;
  out.y = work.top + (room_h - out.height) / 2;
  return out;
}

// How the view follows the window's size: hidden while minimised (an empty
// rectangle would lay the page out at 0×0), shown with the window's bounds
// again after.
enum class SizeStep { Hide, ShowAndResize, Resize };
inline SizeStep size_step(bool minimised, bool hidden) {
  if (minimised) return SizeStep::Hide;
  return hidden ? SizeStep::ShowAndResize : SizeStep::Resize;
}

// Which process of the web view ended, as the runtime reports it.
enum class Ended { BrowserProcess, RenderProcess, RenderUnresponsive, FrameRenderProcess, Other };
enum class ProcessStep { Ignore, PageGone, RecreateView, GiveUp };
// A subframe's process is not the page's; the page's process is the shell's
// business (reload once); the browser process takes the whole view with it:
// it is made again once, then the user is told.
inline ProcessStep process_step(Ended ended, int views_recreated) {
  switch (ended) {
    case Ended::RenderProcess:
    case Ended::RenderUnresponsive:
      return ProcessStep::PageGone;
    case Ended::BrowserProcess:
      return views_recreated == 0 ? ProcessStep::RecreateView : ProcessStep::GiveUp;
    default:
      return ProcessStep::Ignore;
  }
}

// The runtime proposes a free name in the Downloads folder ("x (1).pdf" when
// "x.pdf" is there); the page matches its reports by the name it gave. This
// is that name: the proposal without the runtime's " (n)", when the name
// without it is what made the runtime add it.
inline std::filesystem::path page_download_name(const std::filesystem::path& proposed,
                                                const std::function<bool(const std::filesystem::path&)>& exists) {
  using Char = std::filesystem::path::value_type;
  const std::filesystem::path::string_type stem = proposed.stem().native();
  const auto is = [](Char c, char ascii) { return c == static_cast<Char>(ascii); };
  if (stem.size() < 4 || !is(stem.back(), ')')) return proposed.filename();
  const auto open = stem.rfind(static_cast<Char>('('));
  if (open == stem.npos || open == 0 || !is(stem[open - 1], ' ') || open + 2 >= stem.size()) return proposed.filename();
  for (std::size_t i = open + 1; i + 1 < stem.size(); ++i) {
    if (stem[i] < static_cast<Char>('0') || stem[i] > static_cast<Char>('9')) return proposed.filename();
  }
  std::filesystem::path plain = stem.substr(0, open - 1);
  plain += proposed.extension();
  return exists(proposed.parent_path() / plain) ? plain : proposed.filename();
}

// Work handed to the UI thread. Only the first task of a batch needs to wake
// it: one wake-up runs the whole queue.
class PostedQueue {
 public:
  // True when the UI thread must be woken for this task.
  bool push(std::function<void()> work) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
    if (woken_) return false;
    woken_ = true;
    return true;
  }
  // Runs every task, those posted meanwhile too.
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) {
          woken_ = false;
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }
  // The wake-up was lost (no window yet): the next push wakes again.
  void rewake() {
    std::lock_guard guard(lock_);
    woken_ = false;
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  bool woken_ = false;
};

// The colour behind the page before it draws: the page's paper in the
// system's light or dark theme, which the page follows.
struct Rgb {
  unsigned char r, g, b;
};
inline Rgb paper_colour(bool dark) { return dark ? Rgb{0x1b, 0x19, 0x16} : Rgb{0xf7, 0xf3, 0xea}; }

// The web view's profile moves once from `from` (an older place) to `to`,
// before any web view runs. The library lives in it, and the origin is the
// same afterwards, so nothing of it changes but its folder. Answers the
// folder to use: `to`, or `from` while the move cannot be made (its content
// stays whole there and the move is tried again on the next start).
inline std::filesystem::path move_profile(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(from, error) || error) return to;
  if (fs::exists(to, error) && !fs::is_empty(to, error)) return to;
  fs::remove(to, error);  // an empty folder left by an earlier try
  fs::create_directories(to.parent_path(), error);
  error.clear();
  fs::rename(from, to, error);
  if (!error) return to;
  // Another volume (a redirected Roaming folder): copied whole under a
  // temporary name first, so a half copy is never taken for the profile.
  fs::path partial = to;
  partial += L".moving";
  fs::remove_all(partial, error);
  error.clear();
  fs::copy(from, partial, fs::copy_options::recursive, error);
  if (!error) fs::rename(partial, to, error);
  if (error) {
    fs::remove_all(partial, error);
    return from;
  }
  fs::remove_all(from, error);
  return to;
}

}  // namespace pennark::shell::webview2
