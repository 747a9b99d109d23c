// Where the companion product Ivrel Dazi comes from: the release download
// host (a build setting, IVREL_RELEASE_HOST), its download URLs, the archive
// that fits a platform, and the name its per-user socket takes. Downloading
// and installing are the callers' business.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// The file name of the companion's Unix socket in a runtime directory, and
// of its user service.
#define COMPANION_SERVICE_NAME "org.zaduzuder.IvrelDazi"

// The release download host, as configured at build time.
const char* companion_release_host(void);

// "https://" + the release host + "/ivrel-dazi/latest/" + file_name.
char* companion_release_url(const char* file_name);

// The archive for a platform written as "<machine> <platform>" ("x86_64
// glibc", "aarch64 musl", "arm64 darwin", ...), or NULL when none is packaged.
const char* companion_archive_for_platform(const char* platform);

G_END_DECLS
