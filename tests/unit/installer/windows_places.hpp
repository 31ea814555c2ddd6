// What the installer tests read back from Windows: the user's known folders, values under the
// current user's registry key, a shortcut's target, and programs run to their end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ortavine::test {

std::filesystem::path local_app_data();
std::filesystem::path roaming_app_data();
std::filesystem::path start_menu_programs();

// The value `name` under HKEY_CURRENT_USER\<key>, or nothing when the key or value is missing.
std::optional<std::wstring> user_registry_text(const std::wstring& key, const std::wstring& name);
std::optional<std::uint32_t> user_registry_number(const std::wstring& key, const std::wstring& name);
bool user_registry_key_exists(const std::wstring& key);

// The program a shortcut (.lnk) starts, as the shell reads it.
std::optional<std::filesystem::path> shortcut_target(const std::filesystem::path& link);

// Runs `program` with `parameters` (one command-line text) and answers its exit status, or nothing
// when it can't start or doesn't end within `limit`.
std::optional<unsigned long> run_to_end(const std::filesystem::path& program, const std::wstring& parameters,
                                        std::chrono::seconds limit = std::chrono::seconds(120));

// Polls `done` until it holds or `limit` has passed; answers whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace ortavine::test
