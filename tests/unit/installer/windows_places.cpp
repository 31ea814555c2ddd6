/*
 * Wraps the Windows calls with which the installer tests look at what a setup program left behind
 * and run programs to their end. When a Windows call fails, the functions answer with an empty
 * path, an empty optional or false, so a test can compare the result directly. They keep no state
 * between calls, and each can be used alone.
 */
#include "windows_places.hpp"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <thread>

namespace ortavine::test {

namespace fs = std::filesystem;

namespace {

fs::path known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) return {};
  fs::path out(path);
  // The shell allocated this text and the caller must free it, which is possible here because
  // `out` already holds a copy.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

fs::path local_app_data() { return known_folder(FOLDERID_LocalAppData); }
fs::path roaming_app_data() { return known_folder(FOLDERID_RoamingAppData); }
fs::path start_menu_programs() { return known_folder(FOLDERID_Programs); }

std::optional<std::wstring> user_registry_text(const std::wstring& key, const std::wstring& name) {
  DWORD bytes = 0;
  // The first call asks only for the size in bytes, the second fetches the text. A value that
  // isn't REG_SZ counts as a failure.
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(),
                   &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size includes the closing null: "1.0.0" takes 12 bytes, giving 6 characters, cut to 5
  // here. Left in, the null would make comparisons with plain text fail.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

std::optional<std::uint32_t> user_registry_number(const std::wstring& key, const std::wstring& name) {
  DWORD value = 0;
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool user_registry_key_exists(const std::wstring& key) {
  HKEY handle = nullptr;
  // Any failure to open the key answers false, not just a missing key.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

std::optional<fs::path> shortcut_target(const fs::path& link) {
  const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<fs::path> target;
  IShellLinkW* shell_link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&shell_link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t path[MAX_PATH] = {};
      if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
          SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH))) {
        target = fs::path(path);
      }
      file->Release();
    }
    shell_link->Release();
  }
  // Only a successful initialisation may be balanced. It fails when the thread already uses COM in
  // another mode, and that setup isn't ours to undo.
  if (SUCCEEDED(initialised)) CoUninitialize();
  return target;
}

std::optional<unsigned long> run_to_end(const fs::path& program, const std::wstring& parameters,
                                        std::chrono::seconds limit) {
  // The quotes keep a program path with spaces in one piece. The text is not const because
  // CreateProcessW may write into it.
  std::wstring line = L"\"" + program.wstring() + L"\" " + parameters;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  std::optional<unsigned long> status;
  // The wait takes milliseconds, so the default 120 seconds become 120000. When the limit passes,
  // the program is left running and the answer is empty.
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) status = code;
  }
  CloseHandle(process.hProcess);
  return status;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it gets at least one try even with a limit of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace ortavine::test
