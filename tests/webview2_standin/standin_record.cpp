/*
 * Appends lines to a text file beside the DLL and keeps a process-wide tally of live objects by
 * view. One lock guards both the file writes and the tally. Constructing a Counted enters it in
 * the tally and destroying it takes it out; view_closed marks a view, after which the destructor
 * that empties that view writes its "released" line. Windows slim locks can't be taken twice by
 * one thread, so record must be called only after the lock is released.
 */
#include "standin_record.hpp"

#include <cstdio>
#include <map>
#include <set>

namespace standin {

namespace {

// A Windows lock rather than std::mutex: the tally is written once more while the process ends,
// when other threads may have been stopped anywhere.
SRWLOCK lock = SRWLOCK_INIT;

// Objects are keyed by address. A view number stays in closed_views once it is there.
struct Tally {
  std::map<const Counted*, std::pair<const char*, int>> live;  // kind, view
  std::set<int> closed_views;
};

Tally& tally() {
  static Tally* instance = new Tally;  // never destroyed: used until the DLL is unloaded
  return *instance;
}

HANDLE record_file() {
  // Opened by the first write and then kept. Append access puts each write at the end of what is
  // there, and the sharing flags let another process read the file meanwhile.
  static HANDLE file = [] {
    const std::wstring path = folder() + L"standin-record.txt";
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return file;
}

// The caller holds the lock, since this walks the whole map.
std::size_t live_in(int view) {
  std::size_t count = 0;
  for (const auto& [object, entry] : tally().live) count += entry.second == view ? 1 : 0;
  return count;
}

}  // namespace

const std::wstring& folder() {
  static const std::wstring path = [] {
    HMODULE self = nullptr;
    // An address inside this DLL picks out its module; a null module would name the host's
    // executable instead. The reference count is left alone, so there is nothing to free.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&folder), &self);
    wchar_t buffer[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameW(self, buffer, MAX_PATH * 2);
    std::wstring full(buffer, length);
    // The + 1 keeps the separator: "C:\t\x.dll" has its last one at 4, so five characters remain,
    // "C:\t\".
    return full.substr(0, full.find_last_of(L"\\/") + 1);
  }();
  return path;
}

void record(std::string_view line) {
  std::string text(line);
  for (char& c : text) c = (c == '\n' || c == '\r') ? ' ' : c;  // one line per entry, whatever it holds
  text += '\n';
  AcquireSRWLockExclusive(&lock);
  DWORD written = 0;
  WriteFile(record_file(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ReleaseSRWLockExclusive(&lock);
}

long long now_ms() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // The clock counts 100-nanosecond ticks from 1601, so 25000 ticks give 2 ms.
  return static_cast<long long>(
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, and a length
  // of zero would be an error, hence the early return.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

LPWSTR co_string(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  return copy;
}

HRESULT missing(const char* name) {
  record(std::string("missing ") + name);
  return E_NOTIMPL;
}

HRESULT no_interface(const char* kind, REFIID iid) {
  wchar_t text[64] = {};
  StringFromGUID2(iid, text, 64);
  record(std::string("no-interface ") + kind + " " + narrow(text));
  return E_NOINTERFACE;
}

Counted::Counted(const char* kind, int view) : kind_(kind), view_(view) {
  AcquireSRWLockExclusive(&lock);
  tally().live[this] = {kind, view};
  ReleaseSRWLockExclusive(&lock);
}

Counted::~Counted() {
  AcquireSRWLockExclusive(&lock);
  tally().live.erase(this);
  // Erasing and counting under one lock means that two last objects dying on different threads
  // can't both find the view empty.
  const bool last = tally().closed_views.contains(view_) && live_in(view_) == 0;
  ReleaseSRWLockExclusive(&lock);
  if (last) record("released view=" + std::to_string(view_));
}

ULONG Counted::add_ref() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

// Only counts; the object that owns this one has to act on a result of 0.
ULONG Counted::release() {
  const LONG left = InterlockedDecrement(&refs_);
  if (left < 0) record(std::string("over-released ") + kind_ + " view=" + std::to_string(view_));
  return static_cast<ULONG>(left < 0 ? 0 : left);
}

void view_closed(int view) {
  AcquireSRWLockExclusive(&lock);
  tally().closed_views.insert(view);
  const std::size_t live = live_in(view);
  ReleaseSRWLockExclusive(&lock);
  record("close view=" + std::to_string(view) + " live=" + std::to_string(live) +
         " at=" + std::to_string(now_ms()));
}

void record_exit() {
  // No lock: whatever thread held it is gone by now.
  std::string leaks;
  for (const auto& [object, entry] : tally().live) {
    leaks += " " + std::string(entry.first) + "@" + std::to_string(entry.second);
  }
  // Each leak was added with a space before it, so substr(1) turns " A@1 B@2" into "A@1 B@2".
  record("exit live=" + std::to_string(tally().live.size()) +
         (leaks.empty() ? "" : " leaks=" + leaks.substr(1)));
}

}  // namespace standin
