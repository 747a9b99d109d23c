/*
 * Builds download URLs on the release host fixed at build time and picks the archive packaged for
 * a platform; compilation stops when no host is defined.
 */
#include "foundation/companion_release.h"

#include <string.h>

#ifndef IVREL_RELEASE_HOST
#error "IVREL_RELEASE_HOST is set by foundation/CMakeLists.txt"
#endif

const char* companion_release_host(void) { return IVREL_RELEASE_HOST; }

char* companion_release_url(const char* file_name) {
  return g_strconcat("https://", IVREL_RELEASE_HOST, "/ivrel-dazi/latest/", file_name, NULL);
}

// The match is exact and case-sensitive. "arm64 glibc" and "aarch64 glibc" lead to the same
// archive, and the returned string is static, so callers must not free it.
const char* companion_archive_for_platform(const char* platform) {
  static const struct {
    const char* platform;
    const char* archive;
  } kArchives[] = {
      {"aarch64 glibc", "ivrel-dazi-linux-aarch64.tar.gz"},   {"arm64 glibc", "ivrel-dazi-linux-aarch64.tar.gz"},
      {"x86_64 glibc", "ivrel-dazi-linux-x86_64.tar.gz"},     {"aarch64 musl", "ivrel-dazi-linux-aarch64-musl.tar.gz"},
      {"arm64 musl", "ivrel-dazi-linux-aarch64-musl.tar.gz"}, {"x86_64 musl", "ivrel-dazi-linux-x86_64-musl.tar.gz"},
      {"arm64 darwin", "ivrel-dazi-macos-arm64.zip"},         {"x86_64 darwin", "ivrel-dazi-macos-x86_64.zip"},
  };
  if (platform == NULL) return NULL;
  for (const auto& entry : kArchives)
    if (strcmp(platform, entry.platform) == 0) return entry.archive;
  return NULL;
}
