// The start's check of an installed UI (every blob hashed) against reading
// the same files. Then a web UI update of 7 files / 2 MB from a local update server (python3's
// http.server on 127.0.0.1): requests made, bytes moved and time, beside a
// baseline that only fetches the same manifest, signature and files through
// the same client without verifying or storing anything. Then a second check
// and a second update with nothing new: how many requests each makes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../../tests/native/fixtures/update_server.hpp"
#include "assets/builtin.hpp"
#include "updater/rules.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using pennark::testing::BuildFile;
using pennark::testing::TempDir;
using pennark::testing::UpdateServer;
using namespace pennark::updater;

// An odd count gives the median a true middle value: 7 / 2 = 3, the fourth of the sorted times.
constexpr int kRuns = 7;
constexpr std::size_t kTotalBytes = 2 * 1024 * 1024;

// index.html and six scripts and styles, 2 MB together, none of them built in.
std::vector<BuildFile> make_build() {
  // The fixed seed gives the same bytes, and so the same blob hashes, in each process.
  std::mt19937_64 random(13);
  const auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  std::vector<BuildFile> files = {{"index.html", "<!doctype html><title>bench</title>" + bytes(2000)}};
  // The page takes 35 + 2000 = 2035 bytes, which leaves 2095117 for the other six files. The five
  // scripts take 1047558, 419023, 209511, 209511 and 104755 of them.
  const std::size_t rest = kTotalBytes - files[0].content.size();
  const std::size_t sizes[] = {rest / 2, rest / 5, rest / 10, rest / 10, rest / 20};
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    files.push_back({"assets/chunk-" + std::to_string(i) + ".js", bytes(sizes[i])});
    used += sizes[i];
  }
  // The style sheet takes what is left, including the bytes lost to integer division: 2095117 -
  // 1990358 = 104759. The total is therefore exactly kTotalBytes.
  files.push_back({"assets/index-bench.css", bytes(rest - used)});
  return files;
}

struct Traffic {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
};

// What the server answered since the log was last cleared: every logged path
// with the size of the file it names.
Traffic traffic(const UpdateServer& server) {
  // Sizes come from the files on disk, not from the responses, so headers are not counted. A path
  // that names no file still counts as a request but adds no bytes.
  Traffic out;
  for (const auto& path : server.requests()) {
    ++out.requests;
    std::error_code ec;
    // The leading slash is cut off because joining an absolute path would replace the server's
    // directory instead of extending it.
    const auto size = fs::file_size(server.dir() / path.substr(1), ec);
    if (!ec) out.bytes += size;
  }
  return out;
}

// Builds an updater environment that touches only the given home. The lambdas hold their own copy
// of the path, but the directory itself must outlive the updater.
Environment environment(const fs::path& home) {
  Environment env;
  env.app_data_dir = [home]() -> std::expected<fs::path, std::string> { return home / "data"; };
  env.cache_dir = [home]() -> std::expected<fs::path, std::string> { return home / "cache"; };
  // Reports each variable as unset, so settings in the caller's shell cannot change what is
  // measured.
  env.getenv = [](const char*) { return std::optional<std::string>(); };
  env.running_version = "0.3.3";
  env.builtin = &pennark::assets::builtin_files();
  env.fetch = update_client_fetch();
  env.public_key_pem = pennark::testing::test_public_key();
  env.emit_progress = [](const Json&) {};
  return env;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count would give the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The start's check of an installed UI of 5 MiB in 200 files (the size of
// today's UI build): every blob read and hashed, beside only reading them.
void print_verified_loading() {
  constexpr std::size_t kFiles = 200;
  constexpr std::size_t kUiBytes = 5 * 1024 * 1024;
  TempDir home;
  const fs::path root = home.path() / "webui";
  fs::create_directories(root / "blobs");
  std::mt19937_64 random(5);
  Installed record;
  record.code = 13;
  record.version = "0.3.3-w13";
  record.shell = "0.3.3";
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Integer division gives 5242880 / 200 = 26214 bytes per file, so the files hold 5242800 bytes
    // together, slightly under kUiBytes.
    std::string bytes(kUiBytes / kFiles, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Each blob is stored under its own hash, and the record maps the served path to that hash.
    const std::string sha = sha256_hex(bytes);
    pennark::testing::write_file(root / "blobs" / sha, bytes);
    record.files[i == 0 ? "index.html" : "assets/f" + std::to_string(i) + ".js"] = sha;
  }
  pennark::testing::write_file(root / "current.json", serialise_installed(record));

  std::vector<double> verified, read_only;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    const Loaded loaded = load_installed(root, "0.3.3");
    verified.push_back(seconds_since(start));
    // Without this check a refused record could pass for a very fast load. Code 13 is the one
    // written into the record above.
    if (loaded.installed.code != 13) {
      std::fprintf(stderr, "the installed record was not accepted\n");
      std::exit(1);
    }
    // The same blobs are read again without hashing. The sum is compared with the rounded total,
    // so a missing or short blob ends the bench instead of flattering the baseline.
    start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (const auto& [path, sha] : record.files) total += pennark::testing::read_file(root / "blobs" / sha).size();
    read_only.push_back(seconds_since(start));
    if (total != kFiles * (kUiBytes / kFiles)) std::exit(1);
  }
  std::printf("installed UI checked at start, %zu files / %.1f MB (median of %d runs)\n", kFiles, kUiBytes / 1048576.0,
              kRuns);
  std::printf("  read and hash every blob: %6.1f ms\n", median(verified) * 1000);
  std::printf("  only read them:           %6.1f ms\n", median(read_only) * 1000);
}

}  // namespace

int main() {
  print_verified_loading();
  // The server is set up once for all runs; what makes each run start anew is its own home
  // directory.
  UpdateServer server;
  const auto build = make_build();
  pennark::testing::publish_blobs(server, build, "pennark/pc/");
  // The manifest lists the same build whose blobs were just published, under the code and version
  // that the later checks find installed.
  server.put_signed("pennark/pc/latest.json", pennark::testing::web_manifest(13, "0.3.3-w13", build).dump(2));
  const std::string url = server.url("pennark/pc/latest.json");
  const Json args = {{"url", url}};

  std::vector<double> update_times, bare_times, check_times;
  Traffic update_traffic, bare_traffic, check_traffic, reapply_traffic;
  std::uint64_t downloaded_bytes = 0;
  int downloaded_files = 0;
  for (int run = 0; run < kRuns; ++run) {
    // A fresh home means that each update starts with nothing installed. It is declared before the
    // updater so that it is destroyed after it.
    TempDir home;
    Updater updater(environment(home.path()));

    // The log is cleared before each measured call and read right after it, so each Traffic covers
    // one call only.
    server.forget_requests();
    auto start = std::chrono::steady_clock::now();
    auto applied = updater.update_apply_web(args);
    update_times.push_back(seconds_since(start));
    if (!applied) {
      std::fprintf(stderr, "update failed: %s\n", applied.error().c_str());
      return 1;
    }
    // Overwritten in each run: the printed traffic is that of the last run, while the printed
    // times are medians over all runs.
    update_traffic = traffic(server);
    downloaded_files = (*applied)["downloaded"].get<int>();
    downloaded_bytes = (*applied)["bytes"].get<std::uint64_t>();

    server.forget_requests();
    start = std::chrono::steady_clock::now();
    // Uses the same updater and home as the update above, so it must find nothing newer and no
    // file needed. Anything else means that the update did not take effect.
    auto checked = updater.update_check(args);
    check_times.push_back(seconds_since(start));
    if (!checked || (*checked)["webNewer"] != false || !(*checked)["need"].empty()) {
      std::fprintf(stderr, "second check: %s\n", checked ? checked->dump().c_str() : checked.error().c_str());
      return 1;
    }
    check_traffic = traffic(server);

    server.forget_requests();
    // Applying the same manifest again must download no files. This call is only counted, not
    // timed.
    auto again = updater.update_apply_web(args);
    if (!again || (*again)["downloaded"] != 0) {
      std::fprintf(stderr, "second update: %s\n", again ? again->dump().c_str() : again.error().c_str());
      return 1;
    }
    reapply_traffic = traffic(server);

    // Baseline: the same requests through the same client, nothing checked or stored.
    server.forget_requests();
    // The client is made before the clock starts, so its creation is not part of the baseline's
    // time.
    const Fetch fetch = update_client_fetch();
    start = std::chrono::steady_clock::now();
    // The && chain stops fetching at the first failure, and the run then ends with an error. A
    // full pass makes 2 + 7 = 9 requests.
    bool fetched = fetch({url, true}).has_value() && fetch({url + ".sig", true}).has_value();
    for (const auto& file : build) {
      fetched = fetched && fetch({server.url("pennark/pc/blobs/" + sha256_hex(file.content)), false}).has_value();
    }
    bare_times.push_back(seconds_since(start));
    if (!fetched) {
      std::fprintf(stderr, "baseline fetch failed\n");
      return 1;
    }
    bare_traffic = traffic(server);
  }

  const double update = median(update_times);
  const double bare = median(bare_times);
  std::printf("web UI update, %zu files / %.1f MB from a local update server (median of %d runs)\n", build.size(),
              kTotalBytes / 1048576.0, kRuns);
  // The bytes moved come from the server's log and take in whatever was requested; the bytes
  // downloaded are the updater's own figure.
  std::printf("  update:          %2zu requests, %8llu bytes moved, %7.1f ms  (%d files, %llu bytes downloaded)\n",
              update_traffic.requests, static_cast<unsigned long long>(update_traffic.bytes), update * 1000,
              downloaded_files, static_cast<unsigned long long>(downloaded_bytes));
  std::printf(
      "  bare fetch:      %2zu requests, %8llu bytes moved, %7.1f ms  (same client, nothing verified or stored)\n",
      bare_traffic.requests, static_cast<unsigned long long>(bare_traffic.bytes), bare * 1000);
  // The ratio shows what verifying and storing add to the plain transfer; 1.00x would mean no
  // added cost.
  std::printf("  update / bare:   %.2fx\n", update / bare);
  std::printf("  second check:    %2zu requests (manifest and its signature), %llu bytes moved, %.1f ms\n",
              check_traffic.requests, static_cast<unsigned long long>(check_traffic.bytes), median(check_times) * 1000);
  std::printf("  second update:   %2zu requests, nothing downloaded\n", reapply_traffic.requests);
  // The exit code also guards the check's cost: it is 0 only when the last run's second check made
  // exactly two requests.
  return check_traffic.requests == 2 ? 0 : 1;
}
