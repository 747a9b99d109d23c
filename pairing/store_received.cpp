// Storing received servers. The lock is held from the reload to the end of
// the servers.ini write, so no other program's change can fall in between;
// the key file is written first and removed again when servers.ini cannot
// be written, so a failure never leaves an unused private key behind.
#include "pairing/store_received.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include "foundation/server_store.h"
#include "pairing/pairing_error.h"

namespace {

constexpr char kTextNothingReceived[] = "No server access was received.";
constexpr char kTextNoKeyDirectory[] = "Could not create the private key directory.";
constexpr char kTextNoLock[] = "Could not lock the saved server file.";

[[noreturn]] void fail_with(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  throw PairingError(text);
}

// Owns what one call holds after the lock is taken.
struct Held {
  int lock_fd = -1;
  GPtrArray* servers = NULL;
  ~Held() {
    if (servers != NULL) g_ptr_array_unref(servers);
    if (lock_fd >= 0) close(lock_fd);
  }
};

}  // namespace

std::string pairing_store_received_servers(PairingRuntime& runtime, const std::string& servers_path,
                                           const std::string& private_key_text,
                                           const std::vector<SharedServerProfile>& profiles) {
  if (runtime.cancelled.load()) pairing_fail(PAIRING_TEXT_CANCELLED);
  if (profiles.empty()) pairing_fail(kTextNothingReceived);

  char* dir = g_path_get_dirname(servers_path.c_str());
  char* keys_dir = g_build_filename(dir, "keys", NULL);
  g_free(dir);
  std::string keys(keys_dir);
  g_free(keys_dir);
  if (g_mkdir_with_parents(keys.c_str(), 0700) != 0) pairing_fail(kTextNoKeyDirectory);
  char* uuid = g_uuid_string_random();
  std::string key_path = keys + "/" + uuid;
  g_free(uuid);

  Held held;
  GError* error = NULL;
  held.lock_fd = server_store_lock(servers_path.c_str(), &error);
  if (held.lock_fd < 0) {
    g_error_free(error);
    pairing_fail(kTextNoLock);
  }
  held.servers = server_store_load(servers_path.c_str(), &error);
  if (held.servers == NULL) fail_with(error);

  std::string names;
  for (const SharedServerProfile& received : profiles) {
    ServerProfile* profile = server_profile_new();
    server_profile_set_text(&profile->name, received.name.empty() ? received.host.c_str() : received.name.c_str());
    server_profile_set_text(&profile->host, received.host.c_str());
    server_profile_set_text(&profile->username, received.username.c_str());
    server_profile_set_text(&profile->host_key_fingerprint, received.host_key_fingerprint.c_str());
    server_profile_set_text(&profile->key_file, key_path.c_str());
    profile->port = received.port;
    g_ptr_array_add(held.servers, profile);
    if (!server_profile_validate(profile, &error)) fail_with(error);
    if (!names.empty()) names += "\n";
    names += server_profile_display_name(profile);
  }

  if (!g_file_set_contents_full(
          key_path.c_str(), private_key_text.data(), static_cast<gssize>(private_key_text.size()),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600,
          &error))
    fail_with(error);
  if (!server_store_write(servers_path.c_str(), held.servers, &error)) {
    g_unlink(key_path.c_str());
    fail_with(error);
  }
  return names;
}
