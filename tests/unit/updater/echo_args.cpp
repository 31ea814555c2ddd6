// A stand-in installer for the Windows tests: writes the arguments it was started with, as its
// own command-line parser reads them, one per line in UTF-8, to the file named by ORTAVINE_ECHO_ARGS.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int wmain() {
  const wchar_t* out = _wgetenv(L"ORTAVINE_ECHO_ARGS");
  if (out == nullptr) return 2;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string text;
  for (int i = 1; i < count; ++i) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, args[i], -1, arg.data(), bytes, nullptr, nullptr);
    text += arg + "\n";
  }
  LocalFree(args);
  // Written whole under another name first, so the test never reads half a file.
  const std::wstring partial = std::wstring(out) + L".partial";
  std::ofstream(std::filesystem::path(partial), std::ios::binary) << text;
  return MoveFileExW(partial.c_str(), out, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
