// Starts the browser inside bubblewrap: every namespace unshared (loopback
// only), a minimal file-system view, a seccomp filter, a private session
// bus, an invented account, the Wayland socket, optionally the GPU and the
// web-audio FIFO, and the message socket as fd 3. There is no fallback to an
// unsandboxed browser.
#pragma once

#include <sys/stat.h>

#include <gio/gio.h>

G_BEGIN_DECLS

#define SANDBOX_BROWSER_PATH "/app/ivrel-vesk-browser"
#define SANDBOX_RUNTIME_DIR "/run/ivrel-vesk"
#define SANDBOX_TRANSPORT_DIR "/run/ivrel-vesk/transport"
#define SANDBOX_PROXY_SOCKET "/run/ivrel-vesk/proxy"
#define SANDBOX_SECCOMP_FILTER_LENGTH 35

// The proxy socket the browser's relay connects to inside the sandbox.
const char* sandbox_proxy_socket_path(void);

GSubprocess* sandbox_spawn_browser(const char* browser_path, const char* data_dir, const char* cache_dir,
                                   const char* proxy_path, int socket_fd, GError** error);

// GPU pass-through arguments for the DRM devices under root ("" on a real
// system; a fake tree in tests). The paths written are those below root.
gboolean sandbox_add_gpu_binds(GPtrArray* args);
gboolean sandbox_add_gpu_binds_at(GPtrArray* args, const char* root);
void sandbox_add_drm_node(GPtrArray* args, const char* root, const char* name, const char* dev_path,
                          const struct stat* st, gboolean render);

void sandbox_arg_add(GPtrArray* args, const char* arg);
void sandbox_arg_add3(GPtrArray* args, const char* a, const char* b, const char* c);

// The seccomp program handed to bubblewrap (35 classic BPF instructions).
const void* sandbox_seccomp_filter(gsize* length);

// Child-setup function: SIGTERM to the child when its parent dies.
void sandbox_set_parent_death_signal(gpointer unused);

G_END_DECLS
