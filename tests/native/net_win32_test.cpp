// The HTTPS client as the Windows program builds it (libcurl with Schannel
// and the system's trust store), run under Wine against a local Apache that
// tests/windows/with_apache.sh starts.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "net/net.hpp"

namespace pennark::net {
namespace {

using Kind = Failure::Kind;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::shared_ptr<Client> make(bool verify, bool follow = false) {
  Settings settings;
  settings.connect_timeout = std::chrono::milliseconds(5000);
  settings.total_timeout = std::chrono::milliseconds(20000);
  settings.verify = verify;
  settings.follow_redirects = follow;
  settings.user_agent = "net-win32-test";
  auto client = Client::make(std::move(settings));
  // Every test needs a client: without one the test stops here, reported.
  if (!client) throw std::runtime_error("no HTTPS client: " + client.error().detail);
  return *client;
}

std::expected<Response, Failure> get(Client& client, const std::string& url) {
  Request request;
  request.url = url;
  return client.perform(std::move(request));
}

class Apache : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = env("PENNARK_TEST_HTTP");
    https_ = env("PENNARK_TEST_HTTPS");
    if (http_.empty() || https_.empty()) FAIL() << "run through tests/windows/with_apache.sh";
  }
  std::string http_;
  std::string https_;
};

// The test CA in the current user's root store for the life of one test;
// Wine asks nobody before adding it.
class TrustedCa {
 public:
  TrustedCa() {
    std::ifstream file(env("PENNARK_TEST_CA"), std::ios::binary);
    const std::string der{std::istreambuf_iterator<char>(file), {}};
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ && !der.empty()) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    }
  }
  ~TrustedCa() {
    if (added_) CertDeleteCertificateFromStore(added_);
    if (store_) CertCloseStore(store_, 0);
  }
  bool ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST_F(Apache, PlainAndUnverifiedHttpsBodiesArriveWhole) {
  auto client = make(false);
  for (const auto& base : {http_, https_}) {
    auto hello = get(*client, base + "hello.txt");
    ASSERT_TRUE(hello) << base << ": " << hello.error().detail;
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, "墨舟 over the wire\n");

    // Several TLS records and curl buffers long.
    auto big = get(*client, base + "big.bin");
    ASSERT_TRUE(big) << base << ": " << big.error().detail;
    EXPECT_EQ(big->body.size(), std::size_t{3} << 20);
    EXPECT_EQ(big->declared_length, std::int64_t{3} << 20);

    auto missing = get(*client, base + "nothing-here");
    ASSERT_TRUE(missing) << missing.error().detail;
    EXPECT_EQ(missing->status, 404);
  }
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(Apache, ACaTheSystemTrustsVerifies) {
  TrustedCa ca;
  ASSERT_TRUE(ca.ok()) << "could not add the test CA: " << GetLastError();
  auto trusted = get(*make(true), https_ + "hello.txt");
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->body, "墨舟 over the wire\n");
}

TEST_F(Apache, ACaTheSystemDoesNotTrustIsRefused) {
  // Wine's Schannel accepts any chain (seen with Wine 8.0), so this holds
  // only on Windows.
  if (under_wine()) GTEST_SKIP() << "Wine's Schannel does not check certificate chains";
  auto refused = get(*make(true), https_ + "hello.txt");
  ASSERT_FALSE(refused) << "a CA the system does not trust was accepted";
  EXPECT_EQ(refused.error().kind, Kind::Connect) << refused.error().detail;
}

TEST_F(Apache, RedirectsAreFollowedWhenAsked) {
  auto plain = get(*make(false), https_ + "old");
  ASSERT_TRUE(plain) << plain.error().detail;
  EXPECT_EQ(plain->status, 302);

  auto followed = get(*make(false, true), https_ + "old");
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, https_ + "hello.txt");
  EXPECT_EQ(followed->body, "墨舟 over the wire\n");
}

TEST(NetWin32, UnreachableHostsFailAsConnect) {
  // Nothing listens on port 9 of loopback.
  auto failed = get(*make(true), "https://127.0.0.1:9/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Connect) << failed.error().detail;
  EXPECT_FALSE(failed.error().detail.empty());
}

}  // namespace
}  // namespace pennark::net
