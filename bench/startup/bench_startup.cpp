// Start-up of the launcher beside WebKitGTK's MiniBrowser showing the same page files: time from
// process start to the page's first paint, and resident memory of the whole process tree (the
// program and its web and network processes) once the page is shown. Both run on a private Xvfb
// screen; first paint is seen from outside, by sampling the window's pixels until they show the
// page as it finally settles.
// httplib first: Xlib defines macros (Success, None, ...) that clash with its names.
#include <httplib.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// start_xvfb copies this list so that Xvfb runs with the caller's whole environment; the measured
// programs get a short fixed list from measure instead.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// One look at the window: the time since the program was started, and the colours at the five
// points that measure defines, in the same order.
struct Sample {
  double ms;
  std::array<unsigned long, 5> pixels;
};

// A negative first_paint_ms means no window was ever sampled, and main then leaves the run out of
// the medians.
struct Measurement {
  double first_paint_ms = -1;
  int white_before_paint = 0;  // samples before the first paint with a white pixel (a flash)
  double rss_mib = 0;
  double pss_mib = 0;
};

// The child gets exactly `env` and nothing inherited. The pointer arrays borrow the strings of
// `argv` and `env`, so both must stay unchanged until the spawn call returns. Gives -1 when the
// program can't be started.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    bool own_group) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid)
    // later reach the program together with the helpers that stay in its group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns an error number and leaves the pid unspecified on failure, so it is put
  // back to -1 here.
  if (posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Xvfb on a display it chooses (-displayfd).
std::pair<pid_t, std::string> start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  // The write end of the pipe stays open across the spawn, and its descriptor number is handed
  // over as text.
  std::vector<std::string> argv{
      "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid_t pid = spawn_process(argv, env, true);
  // Our copy of the write end has to go before reading: if Xvfb died without writing, the read
  // below would otherwise wait forever instead of seeing end of file.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return {pid, ":" + number};
}

// Every process whose ancestry leads to `root`.
std::vector<pid_t> process_tree(pid_t root) {
  // Maps each pid to its parent in one pass over /proc, so the climb below works on a single
  // table.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // marks its end. From "812 (a b) c) S 640" the rest is "S 640": state S, parent 640.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree;
  for (auto [pid, ppid] : parent) {
    // Climbs from each process towards pid 1. With root 640 and parents 900 -> 812 -> 640, both
    // 900 and 812 are kept, and so is 640 itself. A process whose parent has exited is adopted
    // elsewhere and no longer counts.
    for (pid_t up = pid; up > 1;) {
      if (up == root) {
        tree.push_back(pid);
        break;
      }
      auto found = parent.find(up);
      if (found == parent.end()) break;
      up = found->second;
    }
  }
  return tree;
}

// Gives the number after the first line that starts with `key`: "VmRSS:   20480 kB" gives 20480. A
// missing file or key gives 0, so a process that has just ended adds nothing. The colon belongs in
// the key, or "Pss" would also match "Pss_Anon".
double read_kib(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return 0;
}

// Looks only at direct children of the root window that were not there before the start, and takes
// the first that is mapped and at least 400x300, which passes over small helper windows.
std::optional<Window> find_new_window(Display* display, const std::set<Window>& before) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (before.contains(children[i])) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width >= 400 && attributes.height >= 300) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// XQueryTree allocates the child array, which the caller must free; it stays null when there are
// no children.
std::set<Window> top_windows(Display* display) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  std::set<Window> windows;
  if (XQueryTree(display, root, &root, &parent, &children, &count))
    windows.insert(children, children + count);
  if (children) XFree(children);
  return windows;
}

// Xlib's default handler ends the process on an error. A window that vanishes between two calls
// would otherwise stop the whole benchmark; with this, the call just reports failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Measurement measure(Display* display, const std::string& display_name, const std::vector<std::string>& argv,
                    const fs::path& home) {
  // Each measurement starts from an empty home, so neither program profits from caches or settings
  // of an earlier run.
  fs::remove_all(home);
  for (const char* dir : {"data", "config", "cache", "tmp"}) fs::create_directories(home / dir);
  std::vector<std::string> env{"DISPLAY=" + display_name,
                               "HOME=" + home.string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(),
                               "TMPDIR=" + (home / "tmp").string(),
                               "PATH=/usr/bin:/bin"};
  // Must be taken before the spawn, or the program's own window could be mistaken for an old one.
  auto before = top_windows(display);
  auto start = Clock::now();
  pid_t pid = spawn_process(argv, env, true);
  Measurement result;
  if (pid < 0) return result;

  std::vector<Sample> samples;
  std::optional<Window> window;
  Clock::time_point shown{};
  int width = 0, height = 0;
  // Fractions of the window's width and height: in a 1280x720 window the second point is pixel
  // (640, 432).
  constexpr std::array<std::pair<double, double>, 5> points{
      {{0.3, 0.6}, {0.5, 0.6}, {0.7, 0.6}, {0.4, 0.85}, {0.6, 0.85}}};
  // Gives up 20 s after the start. If no window has appeared by then, there are no samples and the
  // first paint stays at -1.
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (!window) {
      window = find_new_window(display, before);
      if (window) {
        shown = Clock::now();
        XWindowAttributes attributes;
        XGetWindowAttributes(display, *window, &attributes);
        width = attributes.width;
        height = attributes.height;
      }
    }
    if (window) {
      Sample sample{};
      sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      for (std::size_t i = 0; i < points.size(); ++i) {
        XImage* image = XGetImage(display, *window, static_cast<int>(points[i].first * width),
                                  static_cast<int>(points[i].second * height), 1, 1, AllPlanes, ZPixmap);
        // A failed grab is recorded as 0, the same as black.
        sample.pixels[i] = image ? XGetPixel(image, 0, 0) : 0;
        if (image) XDestroyImage(image);
      }
      samples.push_back(sample);
      // The page has long settled 4 s after the window appeared.
      if (Clock::now() - shown > std::chrono::seconds(4)) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

  if (!samples.empty()) {
    // The last sample stands for the finished page, and the first sample that agrees with it is
    // the first paint.
    const auto& settled = samples.back().pixels;
    for (const auto& sample : samples) {
      int same = 0;
      for (std::size_t i = 0; i < settled.size(); ++i) same += sample.pixels[i] == settled[i];
      // Four of five points are enough, so a single spot that keeps changing can't delay the
      // result.
      if (same >= 4) {
        result.first_paint_ms = sample.ms;
        break;
      }
      bool white = false;
      // The mask keeps the 24 colour bits. A sample counts once, however many of its points are
      // white.
      for (auto pixel : sample.pixels) white = white || (pixel & 0xffffff) == 0xffffff;
      result.white_before_paint += white;
    }
  }
  // Read while the program still runs. RSS counts a page shared by several processes in full for
  // each of them, while PSS splits it among them, so the RSS sum is the larger.
  for (pid_t member : process_tree(pid)) {
    fs::path proc = "/proc/" + std::to_string(member);
    result.rss_mib += read_kib(proc / "status", "VmRSS:") / 1024.0;
    result.pss_mib += read_kib(proc / "smaps_rollup", "Pss:") / 1024.0;
  }
  kill(-pid, SIGTERM);
  // Allows about 5 s (50 waits of 100 ms) for a clean exit before the group is killed.
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(-pid, SIGKILL);
  // Returns at once if the loop above has already reaped the child.
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return result;
}

// Takes a copy, since it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string launcher = ORTAVINE_LAUNCHER_BINARY;
  std::string pages = ORTAVINE_PAGES_DIR;
  // Options come in pairs of name and value; a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--launcher") launcher = argv[i + 1];
    if (option == "--pages") pages = argv[i + 1];
  }
  if (!fs::exists(fs::path(pages) / "index.html") || !fs::exists(minibrowser)) {
    std::fprintf(stderr, "needs %s/index.html and %s\n", pages.c_str(), minibrowser);
    return 1;
  }

  auto [xvfb, display_name] = start_xvfb();
  Display* display = nullptr;
  // Tries for about 5 s until the display accepts a connection.
  for (int i = 0; i < 50 && !display; ++i) {
    display = XOpenDisplay(display_name.c_str());
    if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!display) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);

  // MiniBrowser gets the same files over loopback HTTP.
  httplib::Server server;
  server.set_mount_point("/", pages);
  // Binding comes before the serving thread starts, because the page address needs the port.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto page_url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";

  auto home = fs::temp_directory_path() / ("ortavine-bench-startup-" + std::to_string(getpid()));
  std::vector<double> ours_paint, peer_paint, ours_rss, peer_rss, ours_pss, peer_pss;
  std::printf("page files: %s\n%-4s %-12s %12s %10s %10s  %s\n", pages.c_str(), "run", "program",
              "first paint", "RSS", "PSS", "white samples before paint");
  for (int run = 1; run <= runs; ++run) {
    // Alternate which goes first, so neither always meets a warmer cache.
    for (int turn = 0; turn < 2; ++turn) {
      // Run 1 starts with the launcher, run 2 with MiniBrowser, and so on.
      bool ours_now = (turn == 0) == (run % 2 == 1);
      auto m = ours_now ? measure(display, display_name, {launcher}, home)
                        : measure(display, display_name, {minibrowser, page_url}, home);
      std::printf("%-4d %-12s %9.1f ms %6.1f MiB %6.1f MiB  %d\n", run, ours_now ? "launcher" : "MiniBrowser",
                  m.first_paint_ms, m.rss_mib, m.pss_mib, m.white_before_paint);
      if (m.first_paint_ms < 0) {
        std::fprintf(stderr, "no first paint seen\n");
        continue;
      }
      (ours_now ? ours_paint : peer_paint).push_back(m.first_paint_ms);
      (ours_now ? ours_rss : peer_rss).push_back(m.rss_mib);
      (ours_now ? ours_pss : peer_pss).push_back(m.pss_mib);
    }
  }
  // listen_after_bind blocks its thread until the server is stopped, so the join has to come
  // second.
  server.stop();
  serving.join();
  XCloseDisplay(display);
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(home);

  // Without a figure from both programs there is no ratio to print.
  if (ours_paint.empty() || peer_paint.empty()) return 1;
  std::printf("\nmedian of %d runs       launcher   MiniBrowser   ratio (target <= 1.20)\n", runs);
  std::printf("first paint          %8.1f ms %9.1f ms   %.2f\n", median(ours_paint), median(peer_paint),
              median(ours_paint) / median(peer_paint));
  std::printf("resident memory (RSS)%8.1f MiB%8.1f MiB  %.2f\n", median(ours_rss), median(peer_rss),
              median(ours_rss) / median(peer_rss));
  std::printf("proportional (PSS)   %8.1f MiB%8.1f MiB  %.2f\n", median(ours_pss), median(peer_pss),
              median(ours_pss) / median(peer_pss));
  return 0;
}
