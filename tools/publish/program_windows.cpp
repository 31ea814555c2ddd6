#include <windows.h>

#include <algorithm>
#include <array>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "program.hpp"
#include "updater/install.hpp"

namespace ortavine::publish {

namespace {

struct Handle {
  HANDLE value = nullptr;
  ~Handle() { close(); }
  void close() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    value = nullptr;
  }
};

// A pipe whose one end (the child's) is inherited and whose other end stays ours.
Result<void> make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read_end.value, &write_end.value, &inherit, 0))
    return Error(platform::last_os_error_text());
  if (!SetHandleInformation(child_reads ? write_end.value : read_end.value, HANDLE_FLAG_INHERIT, 0))
    return Error(platform::last_os_error_text());
  return {};
}

}  // namespace

Result<ProgramOutcome> run_program(const std::vector<std::string>& argv, const std::string& input) {
  // The command line the program's own parser splits back into argv (a bare name is looked up in
  // PATH, with .exe added).
  std::string line;
  for (const auto& argument : argv) line += (line.empty() ? "" : " ") + updater::program_argument(argument);
  std::wstring command = platform::wide_text(line);

  Handle in_read, in_write, err_read, err_write, nul;
  if (auto made = make_pipe(in_read, in_write, true); !made) return Error(made.error());
  if (auto made = make_pipe(err_read, err_write, false); !made) return Error(made.error());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  nul.value = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          0, nullptr);
  if (nul.value == INVALID_HANDLE_VALUE) return Error(platform::last_os_error_text());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.value;
  startup.hStdOutput = nul.value;
  startup.hStdError = err_write.value;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return Error(platform::last_os_error_text());
  }
  Handle process_handle{process.hProcess};
  CloseHandle(process.hThread);
  in_read.close();
  err_write.close();
  nul.close();

  // The input goes in beside the reading of the error stream, so neither side can block the other;
  // a program that stops reading breaks the pipe and ends the writer.
  std::thread writer([&in_write, &input] {
    std::size_t written = 0;
    while (written < input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1 << 16));
      if (!WriteFile(in_write.value, input.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    in_write.close();
  });
  std::string error_text;
  std::array<char, 4096> buffer{};
  DWORD n = 0;
  while (ReadFile(err_read.value, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
    // Bounded: a helper that floods its error stream only has its first part reported.
    if (error_text.size() < 64 * 1024) error_text.append(buffer.data(), n);
  }
  writer.join();

  WaitForSingleObject(process_handle.value, INFINITE);
  DWORD status = 0;
  ProgramOutcome outcome;
  outcome.exit_status = GetExitCodeProcess(process_handle.value, &status) ? static_cast<int>(status) : -1;
  while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r'))
    error_text.pop_back();
  outcome.error_text = std::move(error_text);
  return outcome;
}

}  // namespace ortavine::publish
