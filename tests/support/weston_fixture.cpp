#include "tests/support/weston_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ivrel::test {

WestonFixture::WestonFixture(WestonOptions options) : options_(std::move(options)) {
  static std::atomic<int> counter{0};
  runtime_dir_ = dir_.file("runtime");
  display_ = "ivrel-rig-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  mkdir(runtime_dir_.c_str(), 0700);
  if (options_.user) {
    // The directory itself stays traversable for the user only through its own runtime dir.
    chmod(dir_.path().c_str(), 0755);
    if (chown(runtime_dir_.c_str(), options_.user->uid, options_.user->gid) != 0) {
      throw std::runtime_error("chown " + runtime_dir_ + " failed");
    }
  }
  Subprocess::Options o = client({"weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--no-config",
                                  "--socket=" + display_, "--width=" + std::to_string(options_.width),
                                  "--height=" + std::to_string(options_.height), "--shell=" + options_.shell});
  o.argv.insert(o.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  o.env_unset.push_back("WAYLAND_DISPLAY");
  o.env_set.erase("WAYLAND_DISPLAY");
  o.stdout_path = dir_.file("weston.log");
  o.stderr_path = dir_.file("weston.err");
  weston_ = Subprocess(o);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!wait_for_unix(runtime_dir_ + "/" + display_, std::chrono::milliseconds(50))) {
    if (!weston_.running() || std::chrono::steady_clock::now() >= end) {
      std::string text = log();
      stop();
      throw std::runtime_error("weston did not start:\n" + text);
    }
  }
}

WestonFixture::~WestonFixture() { stop(); }

std::string WestonFixture::log() const {
  return read_file(dir_.file("weston.log")) + read_file(dir_.file("weston.err"));
}

std::map<std::string, std::string> WestonFixture::env() const {
  std::map<std::string, std::string> e = {{"WAYLAND_DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_dir_},
                                          {"GDK_BACKEND", "wayland"},    {"GSK_RENDERER", "cairo"},
                                          {"GTK_A11Y", "none"},          {"NO_AT_BRIDGE", "1"}};
  if (options_.user) {
    e["HOME"] = options_.user->home;
    e["USER"] = options_.user->name;
    e["LOGNAME"] = options_.user->name;
  }
  return e;
}

Subprocess::Options WestonFixture::client(const std::vector<std::string>& argv) const {
  Subprocess::Options o;
  o.argv = argv;
  o.env_set = env();
  o.env_unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  if (options_.user) {
    o.uid = options_.user->uid;
    o.gid = options_.user->gid;
    o.cwd = runtime_dir_;
  }
  return o;
}

bool WestonFixture::screenshot(const std::string& png_path, std::string* error) {
  // weston-screenshooter writes wayland-screenshot-<time>.png into its
  // working directory: give it an empty one.
  std::string shot_dir = runtime_dir_ + "/shot-" + std::to_string(++shots_);
  mkdir(shot_dir.c_str(), 0700);
  if (options_.user && chown(shot_dir.c_str(), options_.user->uid, options_.user->gid) != 0) {
    if (error) *error = "chown " + shot_dir;
    return false;
  }
  Subprocess::Options o = client({"weston-screenshooter"});
  o.cwd = shot_dir;
  std::string out;
  int rc = run_command(o, &out);
  std::string found;
  if (DIR* d = opendir(shot_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) found = shot_dir + "/" + n;
    }
    closedir(d);
  }
  if (rc != 0 || found.empty()) {
    if (error) *error = "weston-screenshooter exited " + std::to_string(rc) + ": " + out + "\n" + log();
    remove_tree(shot_dir);
    return false;
  }
  if (rename(found.c_str(), png_path.c_str()) != 0) write_file(png_path, read_file(found), 0644);
  remove_tree(shot_dir);
  return true;
}

std::vector<pid_t> WestonFixture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  return wait_pids_gone(stop_tree(weston_));
}

uint32_t PngImage::pixel(int x, int y) const {
  if (!valid || x < 0 || y < 0 || x >= width || y >= height) return 0;
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * channels];
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

namespace {

uint32_t be32(const std::string& s, size_t off) {
  return (uint32_t(uint8_t(s[off])) << 24) | (uint32_t(uint8_t(s[off + 1])) << 16) |
         (uint32_t(uint8_t(s[off + 2])) << 8) | uint32_t(uint8_t(s[off + 3]));
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

PngImage read_png(const std::string& path) {
  PngImage img;
  std::string f = read_file(path);
  if (f.size() < 8 || f.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    img.error = "not a PNG file";
    return img;
  }
  std::string idat;
  int depth = 0, color = 0, interlace = 0;
  for (size_t off = 8; off + 12 <= f.size();) {
    uint32_t len = be32(f, off);
    if (off + 12 + len > f.size()) break;
    std::string type = f.substr(off + 4, 4);
    if (type == "IHDR" && len >= 13) {
      img.width = static_cast<int>(be32(f, off + 8));
      img.height = static_cast<int>(be32(f, off + 12));
      depth = uint8_t(f[off + 16]);
      color = uint8_t(f[off + 17]);
      interlace = uint8_t(f[off + 20]);
    } else if (type == "IDAT") {
      idat.append(f, off + 8, len);
    } else if (type == "IEND") {
      break;
    }
    off += 12 + len;
  }
  if (depth != 8 || (color != 2 && color != 6) || interlace != 0 || img.width <= 0 || img.height <= 0) {
    img.error =
        "unsupported PNG layout (depth " + std::to_string(depth) + ", color type " + std::to_string(color) + ")";
    return img;
  }
  img.channels = color == 6 ? 4 : 3;
  size_t stride = static_cast<size_t>(img.width) * img.channels;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    img.error = "bad image data";
    return img;
  }
  img.pixels.resize(stride * img.height);
  int bpp = img.channels;
  for (int y = 0; y < img.height; ++y) {
    uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &img.pixels[y * stride];
    const uint8_t* up = y > 0 ? &img.pixels[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      int a = i >= static_cast<size_t>(bpp) ? out[i - bpp] : 0;
      int b = up ? up[i] : 0;
      int c = up && i >= static_cast<size_t>(bpp) ? up[i - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          img.error = "bad filter type";
          return img;
      }
      out[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  img.valid = true;
  return img;
}

}  // namespace ivrel::test
