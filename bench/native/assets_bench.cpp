// Time per request of the UI request handler for the two largest built-in
// files, Brotli decoding included, as the web view would ask for them.
#include <benchmark/benchmark.h>

#include "assets/builtin.hpp"
#include "assets/handler.hpp"

namespace {

using namespace pennark::assets;

// Never has a file, so handle turns to the built-in table for each request.
class NoInstalled final : public InstalledFiles {
 public:
  std::optional<std::string> read(std::string_view) override { return std::nullopt; }
};

// The middle of the file name is left open: "/assets/index-" and ".js" find the script whatever
// stands between them. The first match in table order wins. An empty result means no entry
// matched.
std::string built_in_key(std::string_view prefix, std::string_view suffix) {
  for (const auto& entry : builtin_files().entries()) {
    if (entry.key.starts_with(prefix) && entry.key.ends_with(suffix)) return std::string(entry.key);
  }
  return {};
}

void serve(benchmark::State& state, const std::string& path) {
  NoInstalled installed;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Response r = handle({path}, builtin_files(), installed);
    bytes = r.body.size();
    // Keeps the compiler from dropping a body that nothing reads.
    benchmark::DoNotOptimize(r.body.data());
  }
  // Each iteration serves the same path, so the last body's size times the iterations is the
  // total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetLabel(path + " (" + std::to_string(bytes) + " bytes)");
}

void BM_ApplicationScript(benchmark::State& state) { serve(state, built_in_key("/assets/index-", ".js")); }
void BM_PdfWorker(benchmark::State& state) { serve(state, built_in_key("/assets/pdf.worker-", ".js")); }
void BM_EntryDocument(benchmark::State& state) { serve(state, "/"); }

}  // namespace

BENCHMARK(BM_ApplicationScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfWorker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
