// Downloads of the companion's install script and archive from the release
// download host: HTTPS only (every redirect too), at most five redirects,
// the system's certificate trust, a 120 s I/O time-out and a size limit per
// file. Blocking: it runs on a worker thread. It never looks at what it
// downloads; the server runs it.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

constexpr gsize COMPANION_SCRIPT_LIMIT = 1048576;
constexpr gsize COMPANION_ARCHIVE_LIMIT = 134217728;

// A session for one installation's downloads.
SoupSession* companion_download_session();

// Appends the body of <release base URL> + file_name to into; true when it
// was whole, non-empty and at most limit bytes. Failures are G_IO_ERROR
// values ("Ivrel Dazi download exceeds the size limit.", "Could not securely
// download <file name>.") unless the transport gave its own error; into may
// then hold part of the body.
bool companion_download(SoupSession* session, const char* file_name, gsize limit, GByteArray* into,
                        GCancellable* cancellable, GError** error);
