#pragma once

// Files handed to the program from outside — its command line, a later start,
// "Open with" — kept until the page takes them. The page learns of them by
// the event kOpenedEvent (or asks at start), takes the list with the command
// "take_opened_files", and reads each file's bytes from the app scheme under
// kOpenedPath + its token. Only files handed over this way can be read.

#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennark::bridge {

inline constexpr std::string_view kOpenedPath = "/_host/opened/";
inline constexpr const char* kOpenedEvent = "open:files";

class OpenedFiles {
 public:
  // Where a served file goes, piece by piece: the app scheme's streamed
  // reply, so a big file is never held whole.
  struct Sink {
    std::function<void(int status, std::string type)> head;
    // False once the page no longer reads.
    std::function<bool(std::string_view chunk)> write;
    // The body is complete, or cut off with this reason.
    std::function<void(std::optional<std::string> failure)> end;
  };

  // Any thread.
  void add(const std::vector<std::filesystem::path>& files);
  // The files not taken yet, in the order they came: [{token, name}].
  nlohmann::json take();
  // Streams a taken file, by the rest of the path after kOpenedPath; a token
  // never handed out, or a file that cannot be read, answers 404. Blocks: run
  // it off the UI thread.
  void serve(std::string_view token, const Sink& sink) const;

 private:
  struct Entry {
    std::string token;
    std::filesystem::path path;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> waiting_;
  std::unordered_map<std::string, std::filesystem::path> taken_;
};

OpenedFiles& process_opened_files();

// The files of a start's arguments, as absolute paths: options (from "-") are
// skipped up to a "--", after which everything is a file; file:// URIs are
// taken as the paths they name.
std::vector<std::filesystem::path> files_from_arguments(const std::vector<std::string>& args,
                                                        const std::filesystem::path& working_dir);

}  // namespace pennark::bridge
