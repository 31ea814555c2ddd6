/*
 * Holds the settings the engine reads through COM getters when its environment is made.
 * make_environment_options fills one options object with the language and two scheme
 * registrations, and user_language finds a language tag from the system. Strings and arrays go out
 * as CoTaskMemAlloc memory that the caller frees, and setters keep copies or references of their
 * own. No lock guards the fields.
 */
#include "shell/webview2/environment_options.hpp"

#include <algorithm>
#include <cstring>

namespace ortavine::shell::webview2 {

// The extra character is the terminator: "app" takes four wchar_t, which is 8 bytes on Windows. On
// failure the out pointer is left null.
HRESULT co_task_copy(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  auto bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

CustomScheme::CustomScheme(std::wstring name, std::vector<std::wstring> allowed_origins)
    : name_(std::move(name)), allowed_origins_(std::move(allowed_origins)) {}

HRESULT CustomScheme::get_SchemeName(LPWSTR* name) { return co_task_copy(name_, name); }

HRESULT CustomScheme::get_TreatAsSecure(BOOL* value) {
  if (!value) return E_POINTER;
  *value = secure_;
  return S_OK;
}

HRESULT CustomScheme::put_TreatAsSecure(BOOL value) {
  secure_ = value;
  return S_OK;
}

// Gives either the full list or nothing. The count goes up only after a copy succeeds, so it tells
// the cleanup which entries exist: if the third copy fails, entries 0 and 1 are freed, then the
// array.
HRESULT CustomScheme::GetAllowedOrigins(UINT32* count, LPWSTR** origins) {
  if (!count || !origins) return E_POINTER;
  *count = 0;
  *origins = static_cast<LPWSTR*>(
      CoTaskMemAlloc(sizeof(LPWSTR) * std::max<std::size_t>(1, allowed_origins_.size())));
  // One slot is requested even for an empty list, so null here means that memory ran out.
  if (!*origins) return E_OUTOFMEMORY;
  for (const auto& origin : allowed_origins_) {
    if (auto copied = co_task_copy(origin, &(*origins)[*count]); FAILED(copied)) {
      for (UINT32 i = 0; i < *count; ++i) CoTaskMemFree((*origins)[i]);
      CoTaskMemFree(std::exchange(*origins, nullptr));
      *count = 0;
      return copied;
    }
    ++*count;
  }
  return S_OK;
}

HRESULT CustomScheme::SetAllowedOrigins(UINT32 count, LPCWSTR* origins) {
  if (count && !origins) return E_POINTER;
  // Copies each string, so the caller may free its array afterwards. A count of 0 with null
  // origins empties the list.
  allowed_origins_.assign(origins, origins + count);
  return S_OK;
}

HRESULT CustomScheme::get_HasAuthorityComponent(BOOL* value) {
  if (!value) return E_POINTER;
  *value = authority_;
  return S_OK;
}

HRESULT CustomScheme::put_HasAuthorityComponent(BOOL value) {
  authority_ = value;
  return S_OK;
}

// Starts from the version set at build time, so the getter has a value even if the setter is never
// called.
EnvironmentOptions::EnvironmentOptions() : target_version_(ORTAVINE_WEBVIEW2_TARGET_VERSION) {}

EnvironmentOptions::~EnvironmentOptions() = default;

HRESULT EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
  return co_task_copy(arguments_, value);
}

HRESULT EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
  // A null clears the setting. It is replaced by an empty string because a wstring can't be
  // assigned from a null pointer.
  arguments_ = value ? value : L"";
  return S_OK;
}

HRESULT EnvironmentOptions::get_Language(LPWSTR* value) { return co_task_copy(language_, value); }

HRESULT EnvironmentOptions::put_Language(LPCWSTR value) {
  language_ = value ? value : L"";
  return S_OK;
}

HRESULT EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
  return co_task_copy(target_version_, value);
}

HRESULT EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
  target_version_ = value ? value : L"";
  return S_OK;
}

HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
  if (!allow) return E_POINTER;
  *allow = single_sign_on_;
  return S_OK;
}

HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
  single_sign_on_ = allow;
  return S_OK;
}

// Hands out an array of interface pointers with one added reference each. The caller releases the
// entries and then frees the array, while schemes_ keeps its own references.
HRESULT EnvironmentOptions::GetCustomSchemeRegistrations(
    UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) {
  if (!count || !registrations) return E_POINTER;
  *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(
      sizeof(ICoreWebView2CustomSchemeRegistration*) * std::max<std::size_t>(1, schemes_.size())));
  if (!*registrations) return E_OUTOFMEMORY;
  *count = static_cast<UINT32>(schemes_.size());
  for (std::size_t i = 0; i < schemes_.size(); ++i) {
    (*registrations)[i] = schemes_[i].get();
    (*registrations)[i]->AddRef();  // the caller releases each one
  }
  return S_OK;
}

HRESULT EnvironmentOptions::SetCustomSchemeRegistrations(
    UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) {
  if (count && !registrations) return E_POINTER;
  schemes_.clear();
  // The ComPtr made from a raw pointer adds a reference, so the caller's own references stay its
  // to release.
  for (UINT32 i = 0; i < count; ++i) schemes_.emplace_back(registrations[i]);
  return S_OK;
}

ComPtr<EnvironmentOptions> make_environment_options(const std::wstring& language) {
  auto options = make_com<EnvironmentOptions>();
  options->put_Language(language.c_str());
  // The two trusted origins load each other's files (a game page its launcher's fonts, say), as
  // they do on the other platform's web view.
  std::vector<std::wstring> origins{L"app://localhost", L"game://localhost"};
  auto app = make_com<CustomScheme>(L"app", origins);
  auto game = make_com<CustomScheme>(L"game", origins);
  // These pointers are only borrowed. app and game keep the objects alive until the options have
  // taken their own references.
  ICoreWebView2CustomSchemeRegistration* schemes[] = {app.get(), game.get()};
  options->SetCustomSchemeRegistrations(2, schemes);
  return options;
}

std::wstring user_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  // The returned length counts the terminator, so 0 is a failure and 1 an empty name.
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 1) return L"en-US";
  std::wstring language(name);
  // "x-IV..." names the invariant locale, which has no language of its own.
  if (language.empty() || language.starts_with(L"x-")) return L"en-US";
  return language;
}

}  // namespace ortavine::shell::webview2
