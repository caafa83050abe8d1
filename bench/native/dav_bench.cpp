// 200 sequential small GETs through dav_fetch against a local Apache mod_dav:
// requests per second and the TCP connections they opened, against a
// baseline that makes a fresh client (and so a fresh connection) per request.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "../../tests/native/fixtures/dav_servers.hpp"
#include "bridge/commands.hpp"
#include "dav/dav.hpp"

namespace {

using nlohmann::json;
using pennark::testing::ApacheDav;

// Shared by the request loop, the log reading and the printed rates, so these three stay in step
// when it changes.
constexpr int kRequests = 200;

json get_request(const ApacheDav& apache) {
  return json{{"req",
               {{"method", "GET"},
                {"url", apache.url("small.json")},
                {"user", ApacheDav::kUser},
                {"password", ApacheDav::kPassword},
                {"mode", "text"}}}};
}

// Counts the distinct first fields (the text before the first space) of the log lines from
// first_line on. Requests that reuse a connection repeat its field, so the set's size is the
// number of connections.
std::size_t connections_since(const ApacheDav& apache, std::size_t first_line) {
  const auto lines = apache.access_log(first_line + kRequests);
  std::set<std::string> ports;
  for (std::size_t i = first_line; i < lines.size(); ++i) ports.insert(lines[i].substr(0, lines[i].find(' ')));
  return ports.size();
}

struct Run {
  double seconds;
  std::size_t connections;
  int failures;
};

template <typename Fetch>
Run measure(const ApacheDav& apache, Fetch fetch) {
  // Carried from one call to the next: 1 on the first call, 201 on the second. Any other request
  // sent before or between the calls would make this count wrong, which is why the registered
  // benchmark runs after both.
  static std::size_t requests_before = 1;  // the PUT of the test file
  // Lines already logged are skipped, so the PUT and an earlier run do not add connections to this
  // one.
  const std::size_t first_line = apache.access_log(requests_before).size();
  requests_before += kRequests;
  int failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto result = fetch();
    // The error test comes first because only a successful result may be dereferenced. A failure
    // is counted and the loop goes on, so its time is part of the total.
    if (!result || (*result)["status"] != 200) ++failures;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // The elapsed time is already fixed here, so reading the log does not count towards it.
  return Run{elapsed.count(), connections_since(apache, first_line), failures};
}

// A registered benchmark function receives only its state, so main passes the server and the
// clients through these pointers. They must be set before the benchmarks run, and they point at
// locals of main.
ApacheDav* shared_apache = nullptr;
pennark::dav::DavClients* shared_clients = nullptr;

void BM_DavFetchSmallGet(benchmark::State& state) {
  const json request = get_request(*shared_apache);
  for (auto _ : state) {
    auto result = pennark::bridge::dav_fetch_entry(*shared_clients).run(request);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DavFetchSmallGet)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ApacheDav apache;
  pennark::dav::DavClients clients;  // production timeouts
  shared_apache = &apache;
  shared_clients = &clients;

  const json put = {{"req",
                     {{"method", "PUT"},
                      {"url", apache.url("small.json")},
                      {"user", ApacheDav::kUser},
                      {"password", ApacheDav::kPassword},
                      {"body", R"({"id":"book_1","title":"一本小书","pages":3})"},
                      {"content_type", "application/json; charset=utf-8"}}}};
  // Only 201 is accepted: the file must be newly created, or the GETs would have nothing known to
  // fetch.
  if (auto stored = pennark::bridge::dav_fetch_entry(clients).run(put); !stored || (*stored)["status"] != 201) {
    std::fprintf(stderr, "could not store the test file: %s\n",
                 stored ? stored->dump().c_str() : stored.error().c_str());
    return 1;
  }

  const json request = get_request(apache);
  const Run pooled = measure(apache, [&] { return pennark::bridge::dav_fetch_entry(clients).run(request); });
  // The clients are built and destroyed inside the timed call, so no connection outlives its
  // request and the set-up cost is part of the baseline.
  const Run fresh = measure(apache, [&] {
    pennark::dav::DavClients own;
    return pennark::bridge::dav_fetch_entry(own).run(request);
  });

  std::printf("dav_fetch, %d sequential small GETs against local Apache mod_dav\n", kRequests);
  std::printf("  pooled client:        %8.0f requests/s, %3zu TCP connections opened, %d failures\n",
              kRequests / pooled.seconds, pooled.connections, pooled.failures);
  std::printf("  fresh client (base):  %8.0f requests/s, %3zu TCP connections opened, %d failures\n",
              kRequests / fresh.seconds, fresh.connections, fresh.failures);
  std::printf("  speed-up from reuse:  %.2fx\n\n", fresh.seconds / pooled.seconds);
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return pooled.failures == 0 ? 0 : 1;
}
