// The companion's archive table and download URLs.
#include "foundation/companion_release.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The lookup matches the whole string exactly: a capital X, a doubled space, a trailing newline or
// a missing second word each give nullptr. On Linux arm64 and aarch64 share one archive, but for
// darwin the arm64 spelling alone is known.
TEST(CompanionRelease, ArchiveByMachineAndPlatform) {
  const struct {
    const char* platform;
    const char* archive;  // nullptr: not packaged
  } cases[] = {
      {"x86_64 glibc", "ivrel-dazi-linux-x86_64.tar.gz"},
      {"aarch64 glibc", "ivrel-dazi-linux-aarch64.tar.gz"},
      {"arm64 glibc", "ivrel-dazi-linux-aarch64.tar.gz"},
      {"x86_64 musl", "ivrel-dazi-linux-x86_64-musl.tar.gz"},
      {"aarch64 musl", "ivrel-dazi-linux-aarch64-musl.tar.gz"},
      {"arm64 musl", "ivrel-dazi-linux-aarch64-musl.tar.gz"},
      {"arm64 darwin", "ivrel-dazi-macos-arm64.zip"},
      {"x86_64 darwin", "ivrel-dazi-macos-x86_64.zip"},
      {"aarch64 darwin", nullptr},
      {"i686 glibc", nullptr},
      {"X86_64 glibc", nullptr},
      {"x86_64  glibc", nullptr},
      {"x86_64 glibc\n", nullptr},
      {"x86_64", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const char* archive = companion_archive_for_platform(c.platform);
    if (c.archive == nullptr)
      EXPECT_EQ(archive, nullptr);
    else
      EXPECT_STREQ(archive, c.archive);
  }
  // A null platform gives nullptr, just like an unknown one.
  EXPECT_EQ(companion_archive_for_platform(nullptr), nullptr);
}

TEST(CompanionRelease, UrlsAreHttpsUnderTheReleaseHost) {
  std::string host = companion_release_host();
  ASSERT_FALSE(host.empty());
  // The caller owns the returned string and releases it with g_free.
  char* url = companion_release_url("install.sh");
  EXPECT_EQ(std::string(url), "https://" + host + "/ivrel-dazi/latest/install.sh");
  g_free(url);
}

}  // namespace
