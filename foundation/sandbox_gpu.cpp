// GPU pass-through: DRM render nodes (and the card nodes of the same
// device) with the sysfs entries Mesa looks up.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "foundation/sandbox.h"

enum { kDrmMajor = 226 };

// Stores a copy, so literals and strings about to be freed can both be passed. The array needs
// g_free as its element destructor to release the copies.
void sandbox_arg_add(GPtrArray* args, const char* arg) { g_ptr_array_add(args, g_strdup(arg)); }

void sandbox_arg_add3(GPtrArray* args, const char* a, const char* b, const char* c) {
  sandbox_arg_add(args, a);
  sandbox_arg_add(args, b);
  sandbox_arg_add(args, c);
}

// Real path of root + path, returned without the root prefix; NULL when it
// does not resolve or lies outside /sys/devices/.
static char* resolve_sys_device(const char* root, const char* path) {
  char* full = g_strconcat(root, path, NULL);
  char resolved[PATH_MAX];
  char* result = NULL;
  if (realpath(full, resolved) != NULL) {
    gsize root_len = strlen(root);
    // With root "/tmp/t", "/tmp/t/sys/devices/x" becomes "/sys/devices/x". Since realpath has
    // resolved links, root must itself be free of them or the prefix will not match.
    if (strncmp(resolved, root, root_len) == 0 && g_str_has_prefix(resolved + root_len, "/sys/devices/"))
      result = g_strdup(resolved + root_len);
  }
  g_free(full);
  return result;
}

// lstat does not follow links, so a symbolic link under /dev/dri is refused even if it leads to a
// device. The caller may use *st only after TRUE.
static gboolean is_drm_node(const char* root, const char* dev_path, guint min_minor, guint max_minor, struct stat* st) {
  char* full = g_strconcat(root, dev_path, NULL);
  gboolean ok = lstat(full, st) == 0 && S_ISCHR(st->st_mode) && major(st->st_rdev) == kDrmMajor &&
                minor(st->st_rdev) >= min_minor && minor(st->st_rdev) <= max_minor;
  g_free(full);
  return ok;
}

// The sandbox has the device's real directory but not the sysfs links to it, so both are
// recreated: by name under /sys/class/drm and by number, such as /sys/dev/char/226:128 for
// renderD128. If the sysfs entry does not resolve, the links are left out and the node is still
// bound.
void sandbox_add_drm_node(GPtrArray* args, const char* root, const char* name, const char* dev_path,
                          const struct stat* st, gboolean render) {
  char* class_path = g_strconcat("/sys/class/drm/", name, NULL);
  char* real = resolve_sys_device(root, class_path);
  if (real != NULL) {
    sandbox_arg_add3(args, "--symlink", real, class_path);
    char* char_path = g_strdup_printf("/sys/dev/char/%u:%u", major(st->st_rdev), minor(st->st_rdev));
    sandbox_arg_add3(args, "--symlink", real, char_path);
    g_free(char_path);
    g_free(real);
  }
  // bubblewrap allows device access only with --dev-bind. A card node bound with --ro-bind can be
  // seen and examined but not opened.
  sandbox_arg_add3(args, render ? "--dev-bind" : "--ro-bind", dev_path, dev_path);
  g_free(class_path);
}

// Names in root + path that start with prefix, sorted; NULL when the
// directory cannot be opened.
static GPtrArray* sorted_entries(const char* root, const char* path, const char* prefix) {
  char* full = g_strconcat(root, path, NULL);
  GDir* dir = g_dir_open(full, 0, NULL);
  g_free(full);
  if (dir == NULL) return NULL;
  GPtrArray* names = g_ptr_array_new_with_free_func(g_free);
  for (const char* name; (name = g_dir_read_name(dir)) != NULL;)
    if (g_str_has_prefix(name, prefix)) g_ptr_array_add(names, g_strdup(name));
  g_dir_close(dir);
  // Directory order is arbitrary; sorting makes the argument list repeatable. The callback
  // receives pointers to the array's elements, hence the double indirection.
  g_ptr_array_sort(
      names, [](gconstpointer a, gconstpointer b) { return strcmp(*(const char* const*)a, *(const char* const*)b); });
  return names;
}

static void add_card_nodes(GPtrArray* args, const char* root, const char* device_path) {
  char* drm_dir = g_strconcat(device_path, "/drm", NULL);
  GPtrArray* names = sorted_entries(root, drm_dir, "card");
  g_free(drm_dir);
  if (names == NULL) return;
  for (guint i = 0; i < names->len; i++) {
    const char* name = (const char*)g_ptr_array_index(names, i);
    char* dev_path = g_strconcat("/dev/dri/", name, NULL);
    struct stat st;
    // Minors 0 to 63 are DRM's primary nodes; render nodes start at 128.
    if (is_drm_node(root, dev_path, 0, 63, &st)) sandbox_add_drm_node(args, root, name, dev_path, &st, FALSE);
    g_free(dev_path);
  }
  g_ptr_array_unref(names);
}

// Returns TRUE only if at least one render node was added; on FALSE the caller switches to
// software rendering. Setting the variable to "1" forces that without looking at devices.
gboolean sandbox_add_gpu_binds_at(GPtrArray* args, const char* root) {
  if (g_strcmp0(g_getenv("IVREL_VESK_SOFTWARE_RENDERING"), "1") == 0) return FALSE;
  GPtrArray* names = sorted_entries(root, "/dev/dri", "renderD");
  if (names == NULL) return FALSE;

  GHashTable* seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  for (guint i = 0; i < names->len; i++) {
    const char* name = (const char*)g_ptr_array_index(names, i);
    char* dev_path = g_strconcat("/dev/dri/", name, NULL);
    char* full_dev = g_strconcat(root, dev_path, NULL);
    char* device_link = g_strconcat("/sys/class/drm/", name, "/device", NULL);
    struct stat st;
    char* device = NULL;
    // A node the user cannot both read and write is passed over, as is one whose device link does
    // not resolve. In both cases device stays NULL and nothing is added for the node.
    if (is_drm_node(root, dev_path, 128, 191, &st) && access(full_dev, R_OK | W_OK) == 0)
      device = resolve_sys_device(root, device_link);
    if (device != NULL) {
      // Two render nodes can belong to one device, say renderD128 and renderD129: its directory
      // and card nodes are added once, with the first, while each render node gets its own bind.
      if (!g_hash_table_contains(seen, device)) {
        sandbox_arg_add3(args, "--ro-bind", device, device);
        add_card_nodes(args, root, device);
        g_hash_table_add(seen, g_strdup(device));
      }
      sandbox_add_drm_node(args, root, name, dev_path, &st, TRUE);
      g_free(device);
    }
    g_free(device_link);
    g_free(full_dev);
    g_free(dev_path);
  }
  gboolean any = g_hash_table_size(seen) > 0;
  g_hash_table_unref(seen);
  g_ptr_array_unref(names);
  return any;
}

gboolean sandbox_add_gpu_binds(GPtrArray* args) { return sandbox_add_gpu_binds_at(args, ""); }
