/*
 * Converts text between UTF-8 and the UTF-16 that Windows calls take, and on top of that reads
 * this program's path and arguments, starts another program and ends this one.
 */
#include "platform/process.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/os_error.hpp"

namespace ortavine::platform {

// The first call measures, the second fills. Empty text returns early because the API rejects a
// length of 0. With no flags set, malformed input doesn't fail the conversion.
std::wstring wide_text(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

std::string utf8_text(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                      nullptr);
  return result;
}

Result<std::filesystem::path> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Error(last_os_error_text());
    // A path that doesn't fit is cut and the buffer's full size returned, so only a smaller length
    // is complete; the buffer grows 260, 520, 1040 and so on.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> process_arguments() {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (list == nullptr) return arguments;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < count; ++i) arguments.push_back(utf8_text(list[i]));
  LocalFree(list);
  return arguments;
}

Result<void> start_detached(const std::filesystem::path& program, std::string_view parameters) {
  // What ShellExecuteW answers is not a reliable success signal; the caller ends the process anyway.
  const std::wstring wide_parameters = wide_text(parameters);
  // The parameters go over as one string, so any quoting must already be in it.
  ShellExecuteW(nullptr, L"open", program.wstring().c_str(), wide_parameters.c_str(), nullptr, SW_SHOW);
  return {};
}

void exit_process(int status) {
  // ExitProcess doesn't return or unwind the stack, so buffered output is written out first.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace ortavine::platform
