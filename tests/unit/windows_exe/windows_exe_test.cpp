#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::wstring exe = [] {
  const std::string path = ORTAVINE_EXE;
  return std::wstring(path.begin(), path.end());
}();

// The program's file loaded for its resources only; nothing of it runs.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  std::string resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    return std::string(bytes, SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST(WindowsExe, IsAGuiProgramWithoutConsole) {
  std::ifstream file(std::filesystem::path(exe), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  ASSERT_LT(static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(WindowsExe, VersionInformation) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "error " << GetLastError();
  std::vector<std::byte> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 1.0.0.0: the major and minor parts in the high word, build and revision in the low one.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"FileVersion", L"1.0.0"},        {L"ProductVersion", L"1.0.0"},  {L"ProductName", L"Ortavine"},
      {L"FileDescription", L"Ortavine"}, {L"CompanyName", L"quellmark"},
  };
  for (const auto& [name, expected] : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    wchar_t* value = nullptr;
    UINT chars = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars))
        << std::string(query.begin(), query.end());
    EXPECT_EQ(std::wstring(value), expected) << std::string(query.begin(), query.end());
  }
}

TEST_F(Resources, IconHasThe144PixelPicture) {
  std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  // The icon directory as the resource holds it: a 6-byte header, then 14-byte entries.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(group.data());
  const std::size_t count = bytes[4] | (bytes[5] << 8);
  ASSERT_EQ(group.size(), 6 + 14 * count);
  const int id =
      LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(group.data()), TRUE, 144, 144, LR_DEFAULTCOLOR);
  ASSERT_NE(id, 0);
  bool listed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = bytes + 6 + 14 * i;
    if (entry[0] == 144 && entry[1] == 144) listed = (entry[12] | (entry[13] << 8)) == id;
  }
  EXPECT_TRUE(listed) << "the 144 x 144 entry is not the one chosen for that size";

  const std::string picture = resource(RT_ICON, MAKEINTRESOURCEW(id));
  ASSERT_GE(picture.size(), sizeof(BITMAPINFOHEADER));
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(picture.data());
  EXPECT_EQ(header->biWidth, 144);
  EXPECT_EQ(header->biHeight, 2 * 144);  // the colour picture and its mask
  EXPECT_EQ(header->biBitCount, 32);
}

TEST_F(Resources, ManifestAsksForCommonControls6) {
  const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  const auto controls = manifest.find("name=\"Microsoft.Windows.Common-Controls\"");
  ASSERT_NE(controls, std::string::npos) << manifest;
  const auto end = manifest.find("/>", controls);
  const std::string identity = manifest.substr(controls, end - controls);
  EXPECT_NE(identity.find("version=\"6.0.0.0\""), std::string::npos) << identity;
  EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
  EXPECT_NE(manifest.find("<dependentAssembly>"), std::string::npos);
}

// The message box a process shows, as (window, text), once it is up.
struct ShownBox {
  HWND window = nullptr;
  std::wstring text;
};

ShownBox find_message_box(DWORD process_id) {
  struct Search {
    DWORD process_id;
    ShownBox box;
  } search{process_id, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t class_name[64] = {};
        GetClassNameW(window, class_name, 64);
        if (owner != search.process_id || std::wstring(class_name) != L"#32770") return TRUE;
        search.box.window = window;
        // The text is in the dialog's static controls (Windows and wine number them differently).
        EnumChildWindows(
            window,
            [](HWND child, LPARAM text) -> BOOL {
              wchar_t child_class[64] = {};
              GetClassNameW(child, child_class, 64);
              if (_wcsicmp(child_class, L"Static") != 0) return TRUE;
              wchar_t part[4096] = {};
              GetWindowTextW(child, part, 4096);
              *reinterpret_cast<std::wstring*>(text) += part;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&search.box.text));
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.box;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// A player whose machine can't reach the WebView2 Runtime gets the failed start-up's status and
// line on standard error (and a message box, which the end-to-end tests see on a display; here
// wine has none, so MessageBoxW returns at once). Under wine there is no Runtime, so the program
// beside the SDK's loader fails at the runtime; a copy alone in a folder fails at the loader.
TEST(WindowsExe, StartsAndReportsWhatTheShellLacks) {
  const auto alone =
      std::filesystem::temp_directory_path() / ("ortavine-alone-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(alone);
  const auto copy = alone / "ortavine.exe";
  std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing);
  struct Case {
    std::wstring program;
    std::string reason;  // how the line on standard error goes on
  };
  const Case cases[] = {
      {exe, "could not start the WebView2 Runtime: "},
      {copy.wstring(),
       "could not load the WebView2 loader " + (alone / "WebView2Loader.dll").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.program));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    startup.hStdOutput = write_end;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + c.program + L"\" --profile x";
    ASSERT_TRUE(CreateProcessW(c.program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process))
        << "error " << GetLastError();
    CloseHandle(write_end);
    // Run where a display exists after all, the box would hold the program: it is closed as a
    // player would, with its OK button.
    for (int waited = 0; waited < 600 && WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT;
         ++waited) {
      if (auto box = find_message_box(process.dwProcessId); box.window)
        PostMessageW(box.window, WM_COMMAND, IDOK, 0);
    }

    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    // What the program wrote is read without waiting for the pipe's end: a process the system
    // starts beside a first window (wine's desktop process) can keep an inherited write end open.
    std::string output;
    char buffer[512];
    DWORD available = 0, got = 0;
    while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(read_end, buffer, std::min<DWORD>(sizeof buffer, available), &got, nullptr) && got > 0) {
      output.append(buffer, got);
    }
    CloseHandle(read_end);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_EQ(status, 101u);
    EXPECT_EQ(output.rfind("error while running the application: " + c.reason, 0), 0u) << output;
    // The system's own sentence for the failure, with its number.
    EXPECT_NE(output.find("(os error "), std::string::npos) << output;
  }
  std::filesystem::remove_all(alone);
}

}  // namespace
