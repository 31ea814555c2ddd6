/*
 * Asks Windows for the roaming application data folder and the temporary folder.
 */
#include "platform/folders.hpp"

#include <windows.h>
#include <shlobj.h>

namespace ortavine::platform {

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  PWSTR roaming = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming))) {
    // The buffer is to be freed whether or not the call succeeded; null is accepted.
    CoTaskMemFree(roaming);
    return Error("unknown path");
  }
  std::filesystem::path base(roaming);
  CoTaskMemFree(roaming);
  // Going through u8string makes path read the identifier as UTF-8, not in the system code page.
  return base / std::filesystem::path(std::u8string(identifier.begin(), identifier.end()));
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace ortavine::platform
