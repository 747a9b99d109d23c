#include "session/companion_scripts.h"

#include "foundation/companion_release.h"

// The launchd job of the companion for the account in $uid (macOS).
#define SERVICE_LOADED "launchctl print \"gui/$uid/" COMPANION_SERVICE_NAME "\" >/dev/null 2>&1"
#define LAUNCHD_PATH "/launchd/user/" COMPANION_SERVICE_NAME

// Sets socket_path to the companion's socket in the account's runtime
// directory (Linux; root's is /run, and an unset or empty XDG_RUNTIME_DIR
// means /run/user/<uid>).
#define SOCKET_PATH_LINES                              \
  "if [ \"$uid\" = 0 ]; then\n"                        \
  "  runtime_dir=/run\n"                               \
  "else\n"                                             \
  "  runtime_dir=${XDG_RUNTIME_DIR:-/run/user/$uid}\n" \
  "fi\n"                                               \
  "socket_path=\"${runtime_dir%/}/" COMPANION_SERVICE_NAME "\"\n"

#define UNSUPPORTED_SYSTEM                               \
  "  *)\n"                                               \
  "    echo 'Unsupported remote operating system' >&2\n" \
  "    exit 1 ;;\n"

// Every path through it ends in status 0 unless the system is not one the
// companion exists for: a missing socket is an answer, not a failure, and a
// failure here sends the desktop to the Windows form of discovery.
const char COMPANION_DISCOVERY_SCRIPT[] =
    "set -eu\n"
    "uid=$(id -u)\n"
    "case \"$(uname -s)\" in\n"
    "  Darwin)\n"
    "    if " SERVICE_LOADED
    "; then\n"
    "      printf '%s\\n' " LAUNCHD_PATH
    "\n"
    "    fi\n"
    "    exit 0 ;;\n"
    "  Linux) ;;\n" UNSUPPORTED_SYSTEM "esac\n" SOCKET_PATH_LINES
    "if [ -S \"$socket_path\" ]; then\n"
    "  printf '%s\\n' \"$socket_path\"\n"
    "fi\n"
    "exit 0\n";

const char COMPANION_PLATFORM_SCRIPT[] =
    "set -eu\n"
    "machine=$(uname -m)\n"
    "case \"$(uname -s)\" in\n"
    "  Darwin) platform=darwin ;;\n"
    "  Linux)\n"
    "    platform=glibc\n"
    "    if [ -e \"/lib/ld-musl-$machine.so.1\" ]; then\n"
    "      platform=musl\n"
    "    elif command -v ldd >/dev/null 2>&1 && ldd --version 2>&1 | grep -qi musl; then\n"
    "      platform=musl\n"
    "    fi ;;\n" UNSUPPORTED_SYSTEM
    "esac\n"
    "printf '%s %s\\n' \"$machine\" \"$platform\"\n";

namespace {

// The sizes stand where the placeholders are; the temporary directory goes
// with the script whichever way it ends.
const char kUploadTemplate[] =
    "set -eu\n"
    "uid=$(id -u)\n"
    "system=$(uname -s)\n"
    "if [ \"$system\" = Darwin ] && ! launchctl print \"gui/$uid\" >/dev/null 2>&1; then\n"
    "  echo 'Ivrel Dazi requires this user to be logged in to the Mac desktop before installation.' >&2\n"
    "  exit 1\n"
    "fi\n"
    "work_dir=$(mktemp -d)\n"
    "trap 'rm -rf \"$work_dir\"' EXIT\n"
    "cat >\"$work_dir/upload\"\n"
    "if [ \"$(wc -c <\"$work_dir/upload\" | tr -d ' ')\" != $((__SCRIPT_LENGTH__ + __ARCHIVE_LENGTH__)) ]; then\n"
    "  echo 'Ivrel Dazi upload was truncated or had unexpected trailing data' >&2\n"
    "  exit 1\n"
    "fi\n"
    "head -c __SCRIPT_LENGTH__ \"$work_dir/upload\" >\"$work_dir/install.sh\"\n"
    "tail -c __ARCHIVE_LENGTH__ \"$work_dir/upload\" >\"$work_dir/ivrel-dazi.archive\"\n"
    "rm -f \"$work_dir/upload\"\n"
    "ZADUZUDER_INSTALL_ARCHIVE=\"$work_dir/ivrel-dazi.archive\" sh \"$work_dir/install.sh\" </dev/null\n"
    "case \"$system\" in\n"
    "  Darwin)\n"
    "    if " SERVICE_LOADED
    "; then\n"
    "      printf '%s\\n' " LAUNCHD_PATH
    "\n"
    "      exit 0\n"
    "    fi\n"
    "    echo 'Ivrel Dazi installed, but its launchd service is not loaded.' >&2\n"
    "    exit 1 ;;\n"
    "  Linux) ;;\n" UNSUPPORTED_SYSTEM "esac\n" SOCKET_PATH_LINES
    "attempt=0\n"
    "while [ \"$attempt\" -lt 50 ]; do\n"
    "  if [ -S \"$socket_path\" ]; then\n"
    "    printf '%s\\n' \"$socket_path\"\n"
    "    exit 0\n"
    "  fi\n"
    "  attempt=$((attempt + 1))\n"
    "  sleep 0.1\n"
    "done\n"
    "echo \"Ivrel Dazi installed, but $socket_path did not appear.\" >&2\n"
    "exit 1\n";

}  // namespace

char* companion_upload_script(gsize script_size, gsize archive_size) {
  GString* script = g_string_new(kUploadTemplate);
  char number[32];
  g_snprintf(number, sizeof number, "%" G_GSIZE_FORMAT, script_size);
  g_string_replace(script, "__SCRIPT_LENGTH__", number, 0);
  g_snprintf(number, sizeof number, "%" G_GSIZE_FORMAT, archive_size);
  g_string_replace(script, "__ARCHIVE_LENGTH__", number, 0);
  return g_string_free(script, FALSE);
}
