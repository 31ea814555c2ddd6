// The real ortavine.exe under wine, with the stand-in WebView2 engine (tests/webview2_standin)
// beside a copy of it: its windows are real Win32 windows (X windows on the test's own Xvfb, read
// with xwininfo and xprop), its message loop, COM objects and answers are the program's own, and
// the stand-in plays the page: it asks for the page and its files, posts the page's messages and
// records everything the program sends back.
#include <windows.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

long long now_ms() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000);
}

// ---- Unix programs of the build machine (xwininfo, xprop, xdotool) ------------------------------

using UnixPathFunction = char*(__cdecl*)(const wchar_t*);

std::string unix_path(const fs::path& path) {
  static const auto function = reinterpret_cast<UnixPathFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (function == nullptr) throw std::runtime_error("these tests run under wine");
  char* text = function(path.c_str());
  if (text == nullptr) throw std::runtime_error("no Unix path for " + path.string());
  std::string result = text;
  HeapFree(GetProcessHeap(), 0, text);
  return result;
}

struct Output {
  int status = -1;
  std::string text;
};

// Wine starts a Unix program but gives no handle to wait on, so the shell writes the status last,
// renamed into place whole, and that file is awaited.
Output run_unix(const std::string& command) {
  static std::atomic<unsigned> runs = 0;
  const fs::path base =
      fs::temp_directory_path() /
      ("ortavine-e2e-unix-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++));
  const std::string out = unix_path(base.string() + ".out"), status = unix_path(base.string() + ".status");
  const std::string script = "(" + command + ") >'" + out + "' 2>&1; echo $? >'" + status +
                             ".partial' && mv '" + status + ".partial' '" + status + "'";
  std::wstring line = L"/bin/sh -c \"";
  for (const char c : script) {
    if (c == '"' || c == '\\') line += L'\\';
    line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  line += L'"';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    throw std::runtime_error("could not start: " + command);
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  const fs::path status_file = base.string() + ".status";
  const auto deadline = Clock::now() + 30s;
  while (!fs::exists(status_file)) {
    if (Clock::now() > deadline) throw std::runtime_error("no end seen of: " + command);
    std::this_thread::sleep_for(5ms);
  }
  Output result{std::atoi(read_file(status_file).c_str()), read_file(base.string() + ".out")};
  fs::remove(status_file);
  fs::remove(base.string() + ".out");
  return result;
}

// An X window of the program, found by its exact title, as xwininfo and xprop describe it.
struct XWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  std::string props;
};

std::optional<XWindow> x_window(const std::string& title) {
  const auto found = run_unix("xdotool search --name '^" + title + "$'");
  std::istringstream ids(found.text);
  XWindow window;
  if (!(ids >> window.id)) return std::nullopt;
  const std::string info = run_unix("xwininfo -id " + window.id).text;
  auto number = [&](const std::string& label) {
    const auto at = info.find(label + ":");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size() + 1);
  };
  window.x = number("Absolute upper-left X");
  window.y = number("Absolute upper-left Y");
  window.width = number("Width");
  window.height = number("Height");
  window.mapped = info.find("Map State: IsViewable") != std::string::npos;
  window.props = run_unix("xprop -id " + window.id).text;
  return window;
}

// ---- one run of the program ---------------------------------------------------------------------

// The content server on the build's port. Other test programs on this machine may hold the port
// for a while, so it is waited for.
std::unique_ptr<ortavine::test::TestServer> content_server();

const fs::path program_file = ORTAVINE_EXE;
const fs::path standin_file = ORTAVINE_STANDIN_DLL;
constexpr int content_port = ORTAVINE_TEST_PORT;

fs::path game_cache() {
  PWSTR roaming = nullptr;
  SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming);
  fs::path path = fs::path(roaming) / "net.quellmark.ov" / "game_cache";
  CoTaskMemFree(roaming);
  return path;
}

// The opener's end: http and https addresses that the program hands to the system go to a file
// instead of a browser, through the class registration that ShellExecuteW consults (the machine's:
// wine reads no per-user one for these).
fs::path opened_file() { return fs::temp_directory_path() / "ortavine-e2e-opened.txt"; }

void record_opened_addresses() {
  const std::wstring command =
      L"C:\\windows\\system32\\cmd.exe /c echo %1>>\"" + opened_file().wstring() + L"\"";
  for (const wchar_t* scheme : {L"http", L"https"}) {
    const std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
}

class Program {
 public:
  // Starts a copy of ortavine.exe in a folder of its own, with the stand-in and `script` beside it
  // (or, without the loader, alone).
  explicit Program(const std::string& script, bool with_loader = true) {
    static int runs = 0;
    folder_ = fs::temp_directory_path() /
              ("ortavine-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::copy_file(program_file, folder_ / "ortavine.exe");
    if (with_loader) fs::copy_file(standin_file, folder_ / "WebView2Loader.dll");
    write_file(folder_ / "standin-script.txt", script);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    CreatePipe(&stderr_, &write_end, &inherit, 0);
    SetHandleInformation(stderr_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    startup.hStdOutput = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const std::wstring exe = (folder_ / "ortavine.exe").wstring();
    std::wstring command = L"\"" + exe + L"\"";
    started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              folder_.c_str(), &startup, &process_);
    CloseHandle(write_end);
    // Polled rather than read to its end: under wine the pipe's far end can outlive the program
    // (a Unix process started meanwhile holds it), so the reader stops once the program has ended.
    reader_ = std::thread([this] {
      char buffer[512];
      for (;;) {
        DWORD available = 0, got = 0;
        const bool open = PeekNamedPipe(stderr_, nullptr, 0, nullptr, &available, nullptr);
        if (open && available > 0 && ReadFile(stderr_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
          std::lock_guard lock(mutex_);
          stderr_text_.append(buffer, got);
          continue;
        }
        if (!open || stop_) break;
        if (started_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) {
          // Ended: what it wrote before its end is in the pipe by now.
          while (PeekNamedPipe(stderr_, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
                 ReadFile(stderr_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard lock(mutex_);
            stderr_text_.append(buffer, got);
          }
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  ~Program() {
    if (started_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 1);
      WaitForSingleObject(process_.hProcess, 10000);
    }
    stop_ = true;
    if (started_) {
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (reader_.joinable()) reader_.join();
    CloseHandle(stderr_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  bool started() const { return started_; }
  DWORD process_id() const { return process_.dwProcessId; }
  const fs::path& folder() const { return folder_; }
  std::string record() const { return read_file(folder_ / "standin-record.txt"); }
  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_text_;
  }

  // Waits until the record holds `text`, or the program has ended.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (record().find(text) == std::string::npos) {
      if (Clock::now() > deadline || WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) {
        return record().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The exit status, once the program has ended within `timeout`; when it ended is in ended_at().
  std::optional<DWORD> wait_exit(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    if (ended_at_ == 0) ended_at_ = now_ms();
    if (reader_.joinable()) reader_.join();  // all of its standard error read
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }
  long long ended_at() const { return ended_at_; }

  // The program's top-level window of this exact title (shown or not).
  HWND window(const std::wstring& title) const {
    struct Search {
      DWORD process;
      const std::wstring* title;
      HWND found;
    } search{process_.dwProcessId, &title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* search = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t text[256] = {};
          GetWindowTextW(window, text, 256);
          if (owner == search->process && *search->title == text) {
            search->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  std::vector<HWND> visible_windows() const {
    std::pair<DWORD, std::vector<HWND>> search{process_.dwProcessId, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* search = reinterpret_cast<std::pair<DWORD, std::vector<HWND>>*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          if (owner == search->first && IsWindowVisible(window)) search->second.push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
  }

 private:
  fs::path folder_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
  HANDLE stderr_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string stderr_text_;
  long long ended_at_ = 0;
};

// Every line of the record that starts with `start`, without it.
std::vector<std::string> lines(const std::string& record, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream text(record);
  std::string line;
  while (std::getline(text, line)) {
    if (line.rfind(start, 0) == 0) found.push_back(line.substr(start.size()));
  }
  return found;
}

// What the program posted to the page in `view`, as JSON.
std::vector<nlohmann::json> posts(const std::string& record, int view) {
  std::vector<nlohmann::json> found;
  for (const auto& text : lines(record, "post view=" + std::to_string(view) + " ")) {
    found.push_back(nlohmann::json::parse(text, nullptr, false));
  }
  return found;
}

std::optional<nlohmann::json> answer_to(const std::string& record, int view, int reply) {
  for (const auto& post : posts(record, view)) {
    if (post.is_object() && post.value("reply", -1) == reply) return post.value("answer", nlohmann::json());
  }
  return std::nullopt;
}

// A message the page's bridge script would post: the bridge's fields and the number its answer
// comes back with.
std::string bridge_message(const std::string& kind, const std::string& name, int reply,
                           const std::string& secret = "@SECRET@") {
  return nlohmann::json{{"secret", secret}, {"kind", kind}, {"name", name},
                        {"args", nullptr},  {"channel", 0}, {"reply", reply}}
      .dump();
}

const std::string launcher_page = "app://localhost/index.html";

// The last window has closed: the program ends with 0, and every object the stand-in handed out
// has been released, per web view and in all.
void expect_clean_end(Program& program, const std::vector<int>& views) {
  const auto status = program.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.record();
  EXPECT_EQ(*status, 0u) << program.stderr_text();
  const std::string record = program.record();
  for (const int view : views) {
    EXPECT_NE(record.find("released view=" + std::to_string(view) + "\n"), std::string::npos)
        << "view " << view << " still has objects\n"
        << record;
  }
  EXPECT_NE(record.find("exit live=0\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("missing "), std::string::npos) << record;
  EXPECT_EQ(record.find("wrong-thread "), std::string::npos) << record;
}

std::unique_ptr<ortavine::test::TestServer> content_server() {
  const auto deadline = Clock::now() + 120s;
  for (;;) {
    try {
      return std::make_unique<ortavine::test::TestServer>(content_port);
    } catch (const std::exception&) {
      if (Clock::now() > deadline) throw;
      std::this_thread::sleep_for(200ms);
    }
  }
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    fs::remove_all(game_cache(), ignored);
    fs::remove(opened_file(), ignored);
    record_opened_addresses();
  }
};

// ---- the tests ----------------------------------------------------------------------------------

TEST_F(WindowsProgram, OpensTheLauncherWindowCentredWithoutCaptionWithItsIcon) {
  Program program("");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for("loaded view=1 " + launcher_page))
      << program.record() << program.stderr_text();

  // The Win32 side: 1280 x 720 at 96 dots per inch, all of it client area (no caption, no frame).
  HWND window = program.window(L"Ortavine Launcher");
  ASSERT_NE(window, nullptr);
  RECT outer{}, client{};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  EXPECT_EQ(outer.right - outer.left, 1280);
  EXPECT_EQ(outer.bottom - outer.top, 720);
  EXPECT_EQ(client.right, 1280);
  EXPECT_EQ(client.bottom, 720);
  EXPECT_FALSE(GetWindowLongPtrW(window, GWL_STYLE) & WS_THICKFRAME);  // not resizable

  // The X side: the same window, centred on the 1920 x 1080 screen, undecorated, with an icon.
  const auto x = x_window("Ortavine Launcher");
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(x->mapped);
  EXPECT_EQ(x->width, 1280);
  EXPECT_EQ(x->height, 720);
  EXPECT_EQ(x->x, (1920 - 1280) / 2);
  EXPECT_EQ(x->y, (1080 - 720) / 2);
  EXPECT_NE(x->props.find("_NET_WM_ICON("), std::string::npos) << x->props;

  // The icon is the program's own: the picture X holds is the one in ortavine.exe's resources.
  const std::string icon_numbers =
      run_unix("xprop -id " + x->id + " -notype -f _NET_WM_ICON 32c _NET_WM_ICON").text;
  std::vector<unsigned long> icon;
  for (std::size_t at = icon_numbers.find('='); at != std::string::npos;
       at = icon_numbers.find(',', at + 1)) {
    icon.push_back(std::stoul(icon_numbers.substr(at + 1), nullptr, 0));
  }
  ASSERT_GE(icon.size(), 3u) << icon_numbers;
  const int width = static_cast<int>(icon[0]), height = static_cast<int>(icon[1]);
  HMODULE resources = LoadLibraryExW(program_file.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(resources, nullptr);
  HICON own = static_cast<HICON>(LoadImageW(resources, MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, 0));
  ASSERT_NE(own, nullptr) << width << "x" << height;
  ICONINFO parts{};
  ASSERT_TRUE(GetIconInfo(own, &parts));
  BITMAPINFO format{};
  format.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  HDC screen = GetDC(nullptr);
  ASSERT_EQ(GetDIBits(screen, parts.hbmColor, 0, height, pixels.data(), &format, DIB_RGB_COLORS), height);
  ReleaseDC(nullptr, screen);
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
  DestroyIcon(own);
  FreeLibrary(resources);
  ASSERT_GE(icon.size(), 2 + pixels.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) same += (icon[2 + i] & 0xffffffff) == pixels[i] ? 1 : 0;
  EXPECT_EQ(same, pixels.size()) << "of " << width << "x" << height << " pixels";

  // What the program asked of the engine for it: the page's size, transparency, visibility.
  const std::string record = program.record();
  EXPECT_NE(record.find("bounds view=1 0 0 1280 720\n"), std::string::npos) << record;
  EXPECT_NE(record.find("background view=1 a=0 r=0 g=0 b=0\n"), std::string::npos) << record;
  EXPECT_NE(record.find("setting view=1 IsNonClientRegionSupportEnabled=1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("focus view=1 reason=0\n"), std::string::npos)
      << record;  // the start-up hook's focus

  // Closed the way the system closes a window.
  PostMessageW(window, WM_CLOSE, 0, 0);
  expect_clean_end(program, {1});
}

TEST_F(WindowsProgram, ServesThePackagedPageWithItsHeadersInOrder) {
  Program program("piece 1000\npage " + launcher_page + "\nrequest app://localhost/not/packaged.js\n");
  ASSERT_TRUE(program.wait_for("body view=1 app://localhost/not/packaged.js")) << program.record();
  const std::string record = program.record();
  const std::string page = read_file(fs::path(ORTAVINE_PAGES_DIR) / "index.html");
  ASSERT_FALSE(page.empty());
  // A path that isn't packaged is answered with index.html.
  for (const std::string& uri : {launcher_page, std::string("app://localhost/not/packaged.js")}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(lines(record, "response view=1 " + uri + " "),
              std::vector<std::string>{"status=200 reason=OK"});
    EXPECT_EQ(lines(record, "header view=1 " + uri + " "),
              (std::vector<std::string>{
                  "Content-Type: text/html",
                  "Content-Security-Policy: " + std::string(ortavine::shell::trusted_page_policy)}));
    const auto body = lines(record, "body view=1 " + uri + " ");
    ASSERT_EQ(body.size(), 1u);
    const auto file = body[0].substr(5, body[0].find(' ') - 5);
    EXPECT_EQ(read_file(program.folder() / file), page);
  }
  // The schemes as the engine was told of them.
  EXPECT_NE(record.find("scheme app secure=1 authority=1 origins=app://localhost,game://localhost\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("scheme game secure=1 authority=1 origins=app://localhost,game://localhost\n"),
            std::string::npos)
      << record;
  PostMessageW(program.window(L"Ortavine Launcher"), WM_CLOSE, 0, 0);
  expect_clean_end(program, {1});
}

TEST_F(WindowsProgram, AnswersTheStartCheckAgainstTheContentServer) {
  auto server = content_server();
  server->serve(
      "/manifest.json",
      R"({"version":"2.0.0","files":[{"path":"a.bin","hash":")" + std::string(64, '0') + R"(","size":1}]})",
      200, "application/json");
  Program program("page " + launcher_page + "\nmessage top " + launcher_page + " string " +
                  bridge_message("invoke", "check_for_updates", 1) + "\nawait-post \"reply\":1\n" +
                  "message top " + launcher_page + " string " + bridge_message("window", "close", 2) + "\n");
  ASSERT_TRUE(program.wait_for("post view=1 {\"reply\":1,")) << program.record() << program.stderr_text();
  const auto answer = answer_to(program.record(), 1, 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (nlohmann::json{{"ok", true}, {"value", "1 files need updating to v2.0.0"}}));
  EXPECT_EQ(server->requests_for("/manifest.json").size(), 1u);
  expect_clean_end(program, {1});
}

TEST_F(WindowsProgram, RefusesMessagesItMustNotTrust) {
  // Each would close the launcher window if it were taken; the last, trusted one is answered, and
  // the messages go through the program's thread in order, so it comes after the others.
  const std::string wrong_secret(64, 'f');
  struct Case {
    const char* what;
    std::string frame, source, form, text;
  } cases[] = {
      {"another origin", "top", "https://127.0.0.1:" + std::to_string(content_port) + "/index.html", "string",
       bridge_message("invoke", "close_launcher", 1)},
      {"a child frame", "child", launcher_page, "string", bridge_message("invoke", "close_launcher", 2)},
      {"a wrong secret", "top", launcher_page, "string",
       bridge_message("invoke", "close_launcher", 3, wrong_secret)},
      {"an object", "top", launcher_page, "object", bridge_message("invoke", "close_launcher", 4)},
  };
  std::string script = "page " + launcher_page + "\n";
  for (const auto& refused : cases) {
    script +=
        "message " + refused.frame + " " + refused.source + " " + refused.form + " " + refused.text + "\n";
  }
  script += "message top " + launcher_page + " string " +
            bridge_message("invoke", "check_launcher_update", 5) + "\n";
  Program program(script);
  ASSERT_TRUE(program.wait_for("post view=1 {\"reply\":5,")) << program.record() << program.stderr_text();
  std::this_thread::sleep_for(500ms);  // a close already under way would have begun by now
  const std::string record = program.record();
  EXPECT_EQ(answer_to(record, 1, 5),
            (nlohmann::json{{"ok", true}, {"value", "Checking for launcher updates..."}}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto answer = answer_to(record, 1, i + 1);
    EXPECT_TRUE(!answer.has_value() || answer->value("ok", true) == false) << answer.value_or(nullptr).dump();
  }
  EXPECT_EQ(record.find("close view=1"), std::string::npos) << record;
  HWND window = program.window(L"Ortavine Launcher");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  PostMessageW(window, WM_CLOSE, 0, 0);
  expect_clean_end(program, {1});
}

TEST_F(WindowsProgram, StartsTheGameFullscreenAndServesCacheFilesInPieces) {
  std::string big(300 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_file(game_cache() / "index.html", "<!doctype html><title>game</title>");
  write_file(game_cache() / "data" / "level.bin", big);
  Program program("piece 4096\npage " + launcher_page + "\nmessage top " + launcher_page + " string " +
                  bridge_message("invoke", "launch_game", 1) +
                  "\npage game://localhost/index.html\nrequest game://localhost/data/level.bin\n");
  ASSERT_TRUE(program.wait_for("body view=2 game://localhost/data/level.bin"))
      << program.record() << program.stderr_text();
  const std::string record = program.record();
  EXPECT_EQ(answer_to(record, 1, 1), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(lines(record, "header view=2 game://localhost/data/level.bin "),
            (std::vector<std::string>{
                "Content-Type: application/octet-stream", "Access-Control-Allow-Origin: *",
                "Content-Security-Policy: " + std::string(ortavine::shell::trusted_page_policy)}));
  const auto body = lines(record, "body view=2 game://localhost/data/level.bin ");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find(" bytes=" + std::to_string(big.size()) + " reads=" +
                         std::to_string(big.size() / 4096 + 1) + " largest=4096 result=0x00000000"),
            std::string::npos)
      << body[0];
  EXPECT_EQ(read_file(program.folder() / body[0].substr(5, body[0].find(' ') - 5)), big);

  // The game's window covers its monitor; the launcher's is hidden, not closed.
  HWND game = program.window(L"Ortavine");
  ASSERT_NE(game, nullptr);
  RECT outer{};
  GetWindowRect(game, &outer);
  EXPECT_EQ(outer.left, 0);
  EXPECT_EQ(outer.top, 0);
  EXPECT_EQ(outer.right, 1920);
  EXPECT_EQ(outer.bottom, 1080);
  const auto x = x_window("Ortavine");
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(x->mapped);
  EXPECT_EQ(x->width, 1920);
  EXPECT_EQ(x->height, 1080);
  HWND launcher = program.window(L"Ortavine Launcher");
  ASSERT_NE(launcher, nullptr);
  EXPECT_FALSE(IsWindowVisible(launcher));
  EXPECT_NE(record.find("visible view=1 0\n"), std::string::npos) << record;

  // Closing the game brings the launcher back; closing that ends the program.
  PostMessageW(game, WM_CLOSE, 0, 0);
  ASSERT_TRUE(program.wait_for("close view=2")) << program.record();
  for (const auto deadline = Clock::now() + 10s; !IsWindowVisible(launcher) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(IsWindowVisible(launcher));
  PostMessageW(launcher, WM_CLOSE, 0, 0);
  expect_clean_end(program, {1, 2});
}

TEST_F(WindowsProgram, OpensNoSecondWindowForAnotherOrigin) {
  const std::string address = "https://127.0.0.1:" + std::to_string(content_port) + "/elsewhere";
  Program program("page " + launcher_page + "\nnewwindow " + address + "\n");
  ASSERT_TRUE(program.wait_for("newwindow view=1 ")) << program.record() << program.stderr_text();
  const std::string record = program.record();
  EXPECT_NE(record.find("newwindow view=1 " + address + " handled=1\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("popup "), std::string::npos) << record;
  EXPECT_EQ(record.find("controller view=2"), std::string::npos) << record;
  // The address went to the system's handler, as a link to another origin does.
  for (const auto deadline = Clock::now() + 20s;
       read_file(opened_file()).empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read_file(opened_file()), address + "\r\n");
  EXPECT_EQ(program.visible_windows().size(), 1u);
  PostMessageW(program.window(L"Ortavine Launcher"), WM_CLOSE, 0, 0);
  expect_clean_end(program, {1});
}

TEST_F(WindowsProgram, EndsSoonAfterItsLastWindowClosesWhileACheckIsInFlight) {
  auto server = content_server();
  server->never_answer("/manifest.json");
  Program program("page " + launcher_page + "\nmessage top " + launcher_page + " string " +
                  bridge_message("invoke", "check_for_updates", 1) + "\nawait-file close-now\nmessage top " +
                  launcher_page + " string " + bridge_message("window", "close", 2) + "\n");
  for (const auto deadline = Clock::now() + 60s;
       server->requests_for("/manifest.json").empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server->requests_for("/manifest.json").size(), 1u) << program.record() << program.stderr_text();
  write_file(program.folder() / "close-now", "");
  ASSERT_TRUE(program.wait_for("close view=1")) << program.record();
  const auto status = program.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u) << program.stderr_text();
  const auto closed = lines(program.record(), "close view=1 ");
  ASSERT_EQ(closed.size(), 1u);
  const long long closed_at = std::stoll(closed[0].substr(closed[0].find("at=") + 3));
  EXPECT_LT(program.ended_at() - closed_at, 2000) << "ms from the window's close to the program's end";
  EXPECT_FALSE(answer_to(program.record(), 1, 1).has_value());  // the check never got its answer
}

// Without a loader, or with an engine that can't start: status 101, the reason on standard error,
// and a message box that a player sees, closed here with a real key press on the X display.
TEST_F(WindowsProgram, WithoutAWorkingEngineEndsWith101AndAMessageBox) {
  struct Case {
    const char* what;
    bool loader;
    std::string script;
    std::string reason;  // what the line on standard error says failed, after the common start
  } cases[] = {
      {"no loader beside the program", false, "", "could not load the WebView2 loader "},
      {"an engine that fails to start", true, "environment-fails 0x80070005\n",
       "could not start the WebView2 Runtime: "},
  };
  for (const auto& failing : cases) {
    SCOPED_TRACE(failing.what);
    Program program(failing.script, failing.loader);
    ASSERT_TRUE(program.started());
    HWND box = nullptr;
    for (const auto deadline = Clock::now() + 60s; box == nullptr && Clock::now() < deadline;) {
      for (HWND window : program.visible_windows()) {
        wchar_t type[64] = {};
        GetClassNameW(window, type, 64);
        if (std::wstring(type) == L"#32770") box = window;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(box, nullptr) << program.stderr_text();
    // Its text (the static control MessageBoxW gives the id 0xFFFF) names the Runtime.
    wchar_t text[4096] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 4096);
    EXPECT_NE(std::wstring(text).find(L"WebView2 Runtime"), std::wstring::npos);
    EXPECT_FALSE(program.wait_exit(300ms).has_value()) << "ended before the box was closed";

    wchar_t title[256] = {};
    GetWindowTextW(box, title, 256);
    const auto x = x_window(std::string(title, title + wcslen(title)));
    ASSERT_TRUE(x.has_value());
    const auto pressed = run_unix("xdotool windowfocus --sync " + x->id + " key Return");
    EXPECT_EQ(pressed.status, 0) << pressed.text;
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the key press did not close the box";
    EXPECT_EQ(*status, 101u);
    EXPECT_EQ(program.stderr_text().rfind("error while running the application: " + failing.reason, 0), 0u)
        << program.stderr_text();
    if (failing.loader) {
      // The stand-in's failure reached the text as the system's sentence for it.
      EXPECT_NE(program.stderr_text().find("(os error "), std::string::npos) << program.stderr_text();
    }
  }
}

}  // namespace
