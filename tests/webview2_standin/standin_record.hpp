// The stand-in engine's record: one line per thing the host did or the stand-in delivered, written
// to standin-record.txt beside the DLL as it happens, so a test can read it while the host runs.
// Also the bookkeeping of every COM object the stand-in hands out, by kind and by web view.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "webview2_uuids.hpp"

namespace standin {

// The folder that holds this DLL (and the script and record beside it), with a trailing "\".
const std::wstring& folder();

void record(std::string_view line);
// Milliseconds on the system clock, for lines a test compares with its own clock.
long long now_ms();

std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
// A copy the host frees with CoTaskMemFree, as the engine's string getters return.
LPWSTR co_string(std::wstring_view text);

// A method the stand-in doesn't implement: recorded as "missing <Interface>::<Method>".
HRESULT missing(const char* name);
// QueryInterface for an interface the object doesn't have: recorded with the IID.
HRESULT no_interface(const char* kind, REFIID iid);

// The reference count of one object handed out, and its place in the tally of live objects. The
// tally of a web view is recorded when its controller closes and again when the last of its
// objects is gone; what is still alive when the process ends is recorded as leaks.
class Counted {
 public:
  Counted(const char* kind, int view);
  ~Counted();
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ULONG add_ref();
  ULONG release();
  const char* kind() const { return kind_; }
  int view() const { return view_; }

 private:
  const char* kind_;
  int view_;
  LONG refs_ = 1;
};

// Marks a web view's controller as closed and records how many of its objects are alive now.
void view_closed(int view);
// Writes the leaks line when the DLL is unloaded at the process's end.
void record_exit();

}  // namespace standin
