// A stand-in for the launcher inside the test installers: records the version it was built as and
// the arguments it was started with (as its own command-line parser reads them), one per line in
// UTF-8, to the file named by ORTAVINE_STANDIN_RECORD, then ends. While the file named by
// ORTAVINE_STANDIN_HOLD exists it stays running first (up to a minute), the way a launcher that has
// just started its installer is still there for a moment.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef ORTAVINE_STANDIN_VERSION
#error "ORTAVINE_STANDIN_VERSION names the version this stand-in records"
#endif

namespace {

std::string utf8(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  const wchar_t* out = _wgetenv(L"ORTAVINE_STANDIN_RECORD");
  if (out == nullptr) return 2;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string text = "version " ORTAVINE_STANDIN_VERSION "\n";
  for (int i = 1; i < count; ++i) text += utf8(args[i]) + "\n";
  LocalFree(args);
  // Whole under another name first, so the test never reads half a record.
  const std::wstring partial = std::wstring(out) + L".partial";
  std::ofstream(std::filesystem::path(partial), std::ios::binary) << text;
  if (!MoveFileExW(partial.c_str(), out, MOVEFILE_REPLACE_EXISTING)) return 1;

  if (const wchar_t* hold = _wgetenv(L"ORTAVINE_STANDIN_HOLD"); hold != nullptr) {
    for (int tenths = 0; tenths < 600 && GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES; ++tenths) {
      Sleep(100);
    }
  }
  return 0;
}
