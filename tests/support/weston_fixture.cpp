#include "tests/support/weston_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <sstream>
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
  bool x11 = options_.backend == WestonBackend::kX11;
  // The X screen is one pixel larger than weston's window, so that the
  // pointer can leave the window (see below).
  if (x11) x_display_ = start_xvfb(xvfb_, options_.width + 1, options_.height + 1, dir_.file("xvfb.log"));
  // The desktop shell's panel starts a terminal from its launcher when a
  // click misses a window; a terminal would take the keyboard from the
  // client under test. The panel keeps its look, its launcher does nothing.
  std::string config = dir_.file("weston.ini");
  write_file(config, "[launcher]\nicon=/usr/share/weston/terminal.png\npath=/bin/true\n", 0644);
  Subprocess::Options o =
      client({"weston", x11 ? "--backend=x11-backend.so" : "--backend=headless-backend.so", "--use-pixman", "--debug",
              "--config=" + config, "--socket=" + display_, "--width=" + std::to_string(options_.width),
              "--height=" + std::to_string(options_.height), "--shell=" + options_.shell});
  if (options_.protocol_log) {
    o.argv.push_back("--logger-scopes=log,proto");
    o.argv.push_back("--log=" + runtime_dir_ + "/protocol.log");
  }
  o.argv.insert(o.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  o.env_unset.push_back("WAYLAND_DISPLAY");
  o.env_set.erase("WAYLAND_DISPLAY");
  if (x11) {
    o.env_set["DISPLAY"] = x_display_;
    o.env_unset.erase(std::remove(o.env_unset.begin(), o.env_unset.end(), "DISPLAY"), o.env_unset.end());
  }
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
  // weston's x11 backend tracks the pointer from the enter event of its
  // window; a window made under the pointer does not always get one, and
  // weston then misplaces every later motion. Leaving and entering again
  // gives it one.
  if (x11) {
    input({"mousemove", std::to_string(options_.width), std::to_string(options_.height)});
    input({"mousemove", std::to_string(options_.width / 2), std::to_string(options_.height / 2)});
  }
}

WestonFixture::~WestonFixture() { stop(); }

std::string WestonFixture::log() const {
  return read_file(dir_.file("weston.log")) + read_file(dir_.file("weston.err")) + read_file(dir_.file("xvfb.log"));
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

void WestonFixture::pointer_out_of_sight() {
  // The output's last pixel: the cursor is drawn right and down of it, off
  // the screen. It stays inside weston's window, which keeps the keyboard
  // (X focus follows the pointer here).
  //
  // weston's x11 backend moves its pointer by the difference between X
  // motion events and clamps it to the output; now and then its pointer
  // ends up away from X's by some offset, and every click then lands that
  // far off. A stop at each far corner clamps any offset away: after the
  // first corner a pointer left or above X's is level with it, after the
  // second one right or below too.
  if (!x_display_.empty()) {
    input({"mousemove", "0", "0"});
    input({"mousemove", std::to_string(options_.width - 1), std::to_string(options_.height - 1)});
  }
}

std::string WestonFixture::screen_text(std::optional<ScreenRegion> region) {
  pointer_out_of_sight();
  std::string path = dir_.file("text-" + std::to_string(++shots_) + ".png");
  if (!screenshot(path)) return "";
  std::string text = read_png_text(path, region);
  unlink(path.c_str());
  return text;
}

std::vector<ScreenWord> WestonFixture::screen_words(std::optional<ScreenRegion> region) {
  pointer_out_of_sight();
  std::string path = dir_.file("words-" + std::to_string(++shots_) + ".png");
  if (!screenshot(path)) return {};
  std::vector<ScreenWord> words = read_png_words(path, region);
  unlink(path.c_str());
  return words;
}

bool WestonFixture::input(const std::vector<std::string>& args) {
  if (x_display_.empty()) return false;
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, nullptr, {{"DISPLAY", x_display_}}) == 0;
}

bool WestonFixture::click(int x, int y) {
  pointer_out_of_sight();
  return input({"mousemove", std::to_string(x + 1), std::to_string(y + 1)}) &&
         input({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

std::vector<WestonToplevel> WestonFixture::toplevels() const {
  // Lines look like
  //   [time][proto] client 0x55.. rq xdg_surface@18.get_toplevel(new id xdg_toplevel@19)
  //   [time][proto] client 0x55.. rq xdg_toplevel@19.set_title("text")
  //   [time][proto] client 0x55.. rq xdg_toplevel@19.set_parent(xdg_toplevel@12)
  //   [time][proto] client 0x55.. rq xdg_toplevel@19.destroy()
  // Object ids are per client and reused once destroyed.
  std::vector<WestonToplevel> open;
  std::istringstream in(read_file(runtime_dir_ + "/protocol.log"));
  auto find = [&](const std::string& client, const std::string& id) -> WestonToplevel* {
    for (auto& t : open)
      if (t.client == client && t.id == id) return &t;
    return nullptr;
  };
  for (std::string line; std::getline(in, line);) {
    size_t c = line.find("[proto] client ");
    size_t rq = line.find(" rq ");
    if (c == std::string::npos || rq == std::string::npos) continue;
    std::string client = line.substr(c + 15, rq - (c + 15));
    std::string call = line.substr(rq + 4);
    if (size_t n = call.find("get_toplevel(new id "); n != std::string::npos) {
      std::string id = call.substr(n + 20, call.find(')', n) - (n + 20));
      open.push_back({client, id, "", ""});
      continue;
    }
    if (call.rfind("xdg_toplevel@", 0) != 0) continue;
    size_t dot = call.find('.');
    std::string id = call.substr(0, dot);
    WestonToplevel* t = find(client, id);
    if (t == nullptr) continue;
    std::string request = call.substr(dot + 1);
    if (request.rfind("set_title(\"", 0) == 0) {
      size_t last = request.rfind("\")");
      t->title = request.substr(11, last == std::string::npos ? std::string::npos : last - 11);
    } else if (request.rfind("set_parent(", 0) == 0) {
      std::string parent = request.substr(11, request.find(')') - 11);
      t->parent = parent == "nil" ? "" : parent;
    } else if (request.rfind("destroy(", 0) == 0) {
      open.erase(open.begin() + (t - open.data()));
    }
  }
  return open;
}

std::vector<pid_t> WestonFixture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::vector<pid_t> left = wait_pids_gone(stop_tree(weston_));
  if (!x_display_.empty()) {
    std::vector<pid_t> x = wait_pids_gone(stop_tree(xvfb_));
    left.insert(left.end(), x.begin(), x.end());
  }
  return left;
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

void put_be32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put_be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Writes img for tesseract: enlarged factor times (each pixel a factor x
// factor block), in grey, with every light colour turned white. Window text
// is dark on light backgrounds; with the backgrounds' shades left in,
// tesseract's page analysis may take a dialog or a coloured block for a
// picture and read nothing in it.
bool write_png_for_ocr(const std::string& path, const PngImage& img, int factor) {
  int w = img.width * factor, h = img.height * factor;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(w * 3 + 1) * h);
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    for (int x = 0; x < w; ++x) {
      uint32_t p = img.pixel(x / factor, y / factor);
      uint32_t luma = (299 * ((p >> 16) & 0xff) + 587 * ((p >> 8) & 0xff) + 114 * (p & 0xff)) / 1000;
      uint8_t v = static_cast<uint8_t>(std::min<uint32_t>(255, luma * 255 / 200));
      raw.insert(raw.end(), {v, v, v});
    }
  }
  uLongf packed_len = compressBound(raw.size());
  std::string packed(packed_len, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len, raw.data(), raw.size()) != Z_OK) return false;
  packed.resize(packed_len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, static_cast<uint32_t>(w));
  put_be32(header, static_cast<uint32_t>(h));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  write_file(path, png, 0644);
  return true;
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

namespace {

// Screen text is small; tesseract reads it far better at twice the size.
constexpr int kOcrScale = 2;

// Runs tesseract on an enlarged copy of path; its output file (config "txt"
// or "tsv") or "" when it fails.
std::string run_tesseract(const std::string& path, const std::string& config, std::optional<ScreenRegion> region) {
  std::string big = path + ".x2.png";
  PngImage img = read_png(path);
  if (img.valid && region) {
    PngImage part = img;
    int x0 = std::clamp(region->x, 0, img.width), y0 = std::clamp(region->y, 0, img.height);
    part.width = std::clamp(region->width, 0, img.width - x0);
    part.height = std::clamp(region->height, 0, img.height - y0);
    part.pixels.clear();
    for (int y = y0; y < y0 + part.height; y++) {
      auto row = img.pixels.begin() + (static_cast<size_t>(y) * img.width + x0) * img.channels;
      part.pixels.insert(part.pixels.end(), row, row + static_cast<size_t>(part.width) * img.channels);
    }
    img = part;
  }
  if (!img.valid || img.width == 0 || img.height == 0 || !write_png_for_ocr(big, img, kOcrScale)) return "";
  std::string out;
  std::vector<std::string> argv = {"tesseract", big, path + ".ocr"};
  // A part is read as one block of text: tesseract's page analysis takes a
  // small part with an icon beside its text for a picture.
  if (region) argv.insert(argv.end(), {"--psm", "6"});
  if (config != "txt") argv.push_back(config);
  // tesseract's OpenMP threads spin against each other on a busy machine:
  // one thread reads a screen in well under a second, many can take half
  // a minute.
  int rc = run_command(argv, &out, {{"OMP_THREAD_LIMIT", "1"}});
  unlink(big.c_str());
  std::string result = read_file(path + ".ocr." + config);
  unlink((path + ".ocr." + config).c_str());
  return rc == 0 ? result : "";
}

}  // namespace

std::string read_png_text(const std::string& path, std::optional<ScreenRegion> region) {
  std::string out = run_tesseract(path, "txt", region);
  std::string folded;
  bool space = false;
  for (char c : out) {
    if (isspace(static_cast<unsigned char>(c))) {
      space = !folded.empty();
      continue;
    }
    if (space) folded += ' ';
    space = false;
    folded += c;
  }
  return folded;
}

std::vector<ScreenWord> read_png_words(const std::string& path, std::optional<ScreenRegion> region) {
  // Columns: level page block par line word left top width height conf text.
  std::vector<ScreenWord> words;
  int dx = region ? std::max(region->x, 0) : 0, dy = region ? std::max(region->y, 0) : 0;
  std::istringstream in(run_tesseract(path, "tsv", region));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() < 12 || f[0] != "5" || f[11].empty()) continue;
    words.push_back({f[11], atoi(f[6].c_str()) / kOcrScale + dx, atoi(f[7].c_str()) / kOcrScale + dy,
                     atoi(f[8].c_str()) / kOcrScale, atoi(f[9].c_str()) / kOcrScale});
  }
  return words;
}

}  // namespace ivrel::test
