// The WebView2 backend's stream adapters, which need COM but no WebView2 runtime.
#include "shell/webview2/stream_body.hpp"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <thread>

namespace pennark::shell::webview2 {
namespace {

// Collects bytes until Read returns anything but S_OK, and leaves that final code in last so the
// caller can tell a normal end from a failure.
std::string read_all(IStream* stream, HRESULT& last) {
  std::string out;
  char buffer[3];
  for (;;) {
    ULONG read = 0;
    last = stream->Read(buffer, sizeof buffer, &read);
    // Appended before the result is checked, since a short final read can deliver bytes together
    // with S_FALSE.
    out.append(buffer, read);
    if (last != S_OK) return out;
  }
}

TEST(WebView2Streams, AnAnswerIsReadWholeThenEndsOrBreaksOff) {
  for (const std::optional<std::string> failure : {std::optional<std::string>{}, std::optional<std::string>("cut")}) {
    auto pipe = std::make_shared<net::BytePipe>(4);
    ComPtr<IStream> stream = pipe_stream(pipe);
    std::thread writer([&] {
      EXPECT_TRUE(pipe->write("hello, "));
      EXPECT_TRUE(pipe->write("world"));
      pipe->end(failure);
    });
    HRESULT last = S_OK;
    EXPECT_EQ(read_all(stream.Get(), last), "hello, world");
    // Both rounds must yield all twelve bytes first; only the closing code differs.
    EXPECT_EQ(last, failure ? STG_E_READFAULT : S_FALSE);
    // The thread captures pipe and failure by reference, so it must finish before this round's
    // variables go.
    writer.join();
  }
}

TEST(WebView2Streams, AWriterStopsOnceWebView2LetsGoOfTheAnswer) {
  auto pipe = std::make_shared<net::BytePipe>(4);
  ComPtr<IStream> stream = pipe_stream(pipe);
  ASSERT_TRUE(pipe->write("full"));
  std::thread writer([&] { EXPECT_FALSE(pipe->write("more")); });
  // Drops the test's only reference while the pipe is full; a write left waiting would hang the
  // join below.
  stream.Reset();
  writer.join();
}

// An answer's stream is held once, so it goes (with its copy of the body)
// when WebView2 lets go of it.
TEST(WebView2Streams, AnAnswersStreamIsHeldOnlyByWhatHoldsIt) {
  ComPtr<IStream> memory = memory_stream("abc");
  ASSERT_TRUE(memory);
  HRESULT last = S_OK;
  EXPECT_EQ(read_all(memory.Get(), last), "abc");
  ComPtr<IStream> piped = pipe_stream(std::make_shared<net::BytePipe>(4));
  // Detach hands over each reference without releasing it, so the loop must release by hand:
  // AddRef makes 2, then the releases return 1 and 0.
  for (IStream* stream : {memory.Detach(), piped.Detach()}) {
    stream->AddRef();
    EXPECT_EQ(stream->Release(), 1u);
    EXPECT_EQ(stream->Release(), 0u);
  }
}

TEST(WebView2Streams, ARequestBodyIsReadFromItsContentStream) {
  const char text[] = "abcdefg";
  auto read = stream_reader(memory_stream(std::string_view(text, 7)));
  std::string got;
  char buffer[4];
  for (;;) {
    const auto step = read(buffer, sizeof buffer);
    // An empty optional means a failed read, while zero means the end.
    ASSERT_TRUE(step);
    if (*step == 0) break;
    got.append(buffer, *step);
  }
  EXPECT_EQ(got, "abcdefg");
  EXPECT_FALSE(stream_reader(nullptr));
}

}  // namespace
}  // namespace pennark::shell::webview2
