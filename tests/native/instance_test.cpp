// One running program per library: the first start listens, a later one hands
// its files over and ends; opened files reach the page only by their tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bridge/opened_files.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/instance.hpp"
#include "platform/text.hpp"

namespace pennark {
namespace {

namespace fs = std::filesystem;

// Collects what a listener receives. The handler keeps a pointer to this object, so it must
// outlive the listener; the tests declare it before the claim, which is then destroyed first.
struct Arrivals {
  std::mutex mutex;
  std::vector<platform::Handover> got;
  platform::HandoverHandler handler() {
    return [this](platform::Handover handover) {
      // Lets the handler run on another thread than the test, which takes the same lock before
      // reading got.
      std::lock_guard lock(mutex);
      got.push_back(std::move(handover));
    };
  }
};

TEST(Instance, LaterStartHandsItsFilesToTheFirst) {
  testing::TempDir rendezvous("pennark-instance");
  const fs::path library = rendezvous.path() / "library";
  Arrivals first;
  // The last argument is where starts find each other. A temporary folder keeps the test apart
  // from a program really running; the library path itself is never created.
  auto claim = platform::claim_instance(library, {}, first.handler(), rendezvous.path());
  ASSERT_TRUE(claim) << claim.error();
  // A successful claim has three outcomes: a listener, files handed off, or neither, with the
  // reason in alone.
  ASSERT_TRUE(claim->listener) << claim->alone;
  EXPECT_FALSE(claim->handed_off);

  const platform::Handover mine{{"/books/一.pdf", "/books/two.png"}, "startup-token"};
  // A separate collector for the later start shows that its files went to the first program and
  // not to its own handler.
  Arrivals second;
  auto later = platform::claim_instance(library, mine, second.handler(), rendezvous.path());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->handed_off);
  EXPECT_FALSE(later->listener);
  // Taken before the answer went out, so it is there now.
  std::lock_guard lock(first.mutex);
  // Asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0].files, mine.files);
  EXPECT_EQ(first.got[0].startup_id, "startup-token");
  EXPECT_TRUE(second.got.empty());
}

TEST(Instance, LibrariesApartAndAfterTheFirstEnds) {
  testing::TempDir rendezvous("pennark-instance");
  Arrivals arrivals;
  auto one = platform::claim_instance(rendezvous.path() / "a", {}, arrivals.handler(), rendezvous.path());
  auto other = platform::claim_instance(rendezvous.path() / "b", {}, arrivals.handler(), rendezvous.path());
  ASSERT_TRUE(one && other);
  EXPECT_TRUE(one->listener && other->listener) << "two libraries are two programs";

  // Destroying the listener is what frees the library; the claim object around it lives on.
  one->listener.reset();
  // The first is gone (its socket or pipe with it): the next start is first again.
  auto again =
      platform::claim_instance(rendezvous.path() / "a", {{"/x.pdf"}, ""}, arrivals.handler(), rendezvous.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->listener);
  EXPECT_FALSE(again->handed_off);
  std::lock_guard lock(arrivals.mutex);
  // The third start brought a file but became the listener itself. Its own files are not sent
  // through its handler, nor to the listener of library "b", which is still running.
  EXPECT_TRUE(arrivals.got.empty());
}

TEST(Instance, KeyNamesTheFolder) {
  // The key is built from the cleaned-up path, so two spellings of one folder meet in the same
  // program.
  EXPECT_EQ(platform::instance_key("/data/x"), platform::instance_key("/data/./x"));
  EXPECT_NE(platform::instance_key("/data/x"), platform::instance_key("/data/y"));
  EXPECT_EQ(platform::instance_key("/data/x").size(), 16u);
}

#ifndef _WIN32
TEST(Instance, FolderOthersCanEnterIsNotUsed) {
  testing::TempDir rendezvous("pennark-instance");
  const fs::path shared = rendezvous.path() / "com.pennark.desktop";
  fs::create_directories(shared);
  // Set after creation, since the umask would strip bits from a newly made folder.
  fs::permissions(shared, fs::perms::all);
  Arrivals arrivals;
  auto claim = platform::claim_instance(rendezvous.path() / "lib", {}, arrivals.handler(), rendezvous.path());
  // Refusing the folder is not an error: the claim succeeds, so the program can still start, but
  // it neither listens nor hands anything over.
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->listener);
  EXPECT_FALSE(claim->handed_off);
  EXPECT_NE(claim->alone.find("他人可以进入"), std::string::npos) << claim->alone;
}
#endif

// Relative names are joined to the working folder and tidied, so "../c.pdf" from /home/u/books is
// /home/u/c.pdf. Arguments starting with a dash are skipped until "--", after which they are
// files. File URLs are percent-decoded and accepted with no host or localhost; one naming another
// host is dropped, as is an empty argument.
TEST(OpenedFiles, ArgumentsToAbsolutePaths) {
  const fs::path cwd = fs::path("/home/u/books");
  struct Case {
    std::vector<std::string> args;
    std::vector<fs::path> files;
  } cases[] = {
      {{"a.pdf", "/abs/b.png"}, {"/home/u/books/a.pdf", "/abs/b.png"}},
      {{"--builtin-ui", "-x", "../c.pdf"}, {"/home/u/c.pdf"}},
      {{"--", "-dash.pdf"}, {"/home/u/books/-dash.pdf"}},
      {{"file:///tmp/%E4%B8%80%20b.pdf", "file://localhost/tmp/c.pdf", "file://nas/share/d.pdf"},
       {fs::path(u8"/tmp/一 b.pdf"), "/tmp/c.pdf"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    auto got = bridge::files_from_arguments(c.args, cwd);
    std::vector<std::string> got_text, want_text;
    // Generic form uses forward slashes on every system, so one table of expected paths serves
    // them all.
    for (const auto& p : got) got_text.push_back(p.generic_string());
    for (const auto& p : c.files) want_text.push_back(p.generic_string());
    // Each case needs at least one argument, because the message reads the first; the last case
    // passes one empty string instead of none.
    EXPECT_EQ(got_text, want_text) << c.args[0];
  }
}

TEST(OpenedFiles, ServedOnlyByTokenAfterTaken) {
  testing::TempDir folder("pennark-instance");
  const fs::path pdf = folder.path() / platform::path_from_utf8("书.pdf");
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4 bytes";
  bridge::OpenedFiles opened;
  // The second file does not exist. It is listed all the same, and its absence shows only when it
  // is served.
  opened.add({pdf, folder.path() / "gone.png"});
  auto list = opened.take();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "书.pdf");
  const std::string token = list[0]["token"];
  EXPECT_EQ(token.size(), 32u);
  // Taking empties the list but does not end the tokens: the file is served below after this
  // second call.
  EXPECT_TRUE(opened.take().empty()) << "taken once";

  // Runs one request and records what the three callbacks report. They refer to the local got, so
  // serve must be done with them when it returns. A transfer counts as ended only if the last
  // callback brings no failure.
  const auto served = [&](std::string_view asked) {
    struct {
      int status = 0;
      std::string type, body;
      bool ended = false;
    } got;
    opened.serve(asked, {[&](int status, std::string type) { got.status = status, got.type = std::move(type); },
                         [&](std::string_view chunk) { return got.body.append(chunk), true; },
                         [&](std::optional<std::string> failure) { got.ended = !failure; }});
    return got;
  };
  auto pdf_served = served(token);
  EXPECT_EQ(pdf_served.status, 200);
  EXPECT_EQ(pdf_served.type, "application/pdf");
  EXPECT_EQ(pdf_served.body, "%PDF-1.4 bytes");
  EXPECT_TRUE(pdf_served.ended);
  EXPECT_EQ(served(list[1]["token"].get<std::string>()).status, 404) << "a file that is not there";
  // An unknown token gets the same 404 as a listed file that is gone, and a path is never taken as
  // a name to look up.
  for (const char* guess : {"", "0", "../../etc/passwd", "00000000000000000000000000000000"}) {
    EXPECT_EQ(served(guess).status, 404) << guess;
  }
}

}  // namespace
}  // namespace pennark
