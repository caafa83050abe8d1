// Coverage feedback for libFuzzer from GCC: GCC instruments every basic block
// with a call to __sanitizer_cov_trace_pc (and comparisons with the
// trace_cmp hooks libFuzzer already has). This file turns each call into a
// hit on an 8-bit counter chosen by the caller's address and hands the
// counters to libFuzzer, which then sees the same kind of coverage a
// clang-instrumented build gives it.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

std::uint8_t counters[1 << 16];

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (sizeof counters - 1)];
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
