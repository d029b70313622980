// The system proxy of a Windows program: the user's Internet settings in the registry. WinHTTP
// reads the binary "DefaultConnectionSettings" of the Connections key; ProxyEnable and
// ProxyServer beside it are the same settings as the control panel shows them.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "update_server.hpp"

namespace quelm::testing {
namespace {

constexpr const wchar_t* kSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// key and name point to string literals, so they stay valid without being owned.
struct SavedValue {
  const wchar_t* key;
  const wchar_t* name;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> value;  // type and data; none: absent
};

// Asks twice: first for the size alone, then for the data. An empty result makes the destructor
// delete the value instead of writing it back.
std::optional<std::pair<DWORD, std::vector<BYTE>>> read_value(const wchar_t* key,
                                                              const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(size);
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, data.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The second call sets size to the bytes it delivered, which can be fewer than the first call
  // announced.
  data.resize(size);
  return std::pair{type, std::move(data)};
}

void write_value(const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                 DWORD size) {
  HKEY handle = nullptr;
  // Opens the key or creates it, so a fresh prefix without a Connections key works too.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the Internet settings key");
  }
  // The status is kept and checked after the handle is closed, so the exception does not leak it.
  const LSTATUS status =
      ::RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(handle);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write the Internet settings");
}

void delete_value(const wchar_t* key, const wchar_t* name) {
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
}

// Lowest byte first, whatever the host's order: 0x46 becomes 46 00 00 00.
void append_dword(std::vector<BYTE>& blob, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// The length counts bytes and no terminator follows, so an empty text is four zero bytes.
void append_text(std::vector<BYTE>& blob, const std::string& text) {
  append_dword(blob, static_cast<std::uint32_t>(text.size()));
  blob.insert(blob.end(), text.begin(), text.end());
}

}  // namespace

struct SystemProxySetting::Saved {
  std::vector<SavedValue> values;
};

SystemProxySetting::SystemProxySetting(const std::string& proxy)
    : saved_(std::make_unique<Saved>()) {
  // All five values are read before the first write below; a later read would save the test's own
  // settings as the user's.
  for (const auto& [key, name] :
       {std::pair{kConnectionsKey, L"DefaultConnectionSettings"},
        std::pair{kSettingsKey, L"ProxyEnable"}, std::pair{kSettingsKey, L"ProxyServer"},
        std::pair{kSettingsKey, L"ProxyOverride"}, std::pair{kSettingsKey, L"AutoConfigURL"}}) {
    saved_->values.push_back(SavedValue{key, name, read_value(key, name)});
  }
  // Version 0x46, a change counter, the flags (a proxy, no automatic configuration), then the
  // proxy, the bypass list and the configuration script's address, each with its length.
  constexpr std::uint32_t kUsesProxy = 0x2;
  std::vector<BYTE> blob;
  append_dword(blob, 0x46);
  append_dword(blob, 1);
  append_dword(blob, kUsesProxy);
  append_text(blob, proxy);
  append_text(blob, "");
  append_text(blob, "");
  blob.resize(blob.size() + 32, 0);
  write_value(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY, blob.data(),
              static_cast<DWORD>(blob.size()));
  const DWORD enabled = 1;
  write_value(kSettingsKey, L"ProxyEnable", REG_DWORD, &enabled, sizeof(enabled));
  // Widens character by character, which is right for an ASCII host and port.
  const std::wstring server(proxy.begin(), proxy.end());
  // The size of a REG_SZ value is in bytes and includes the terminator: 14 characters give 15 * 2
  // = 30.
  write_value(kSettingsKey, L"ProxyServer", REG_SZ, server.c_str(),
              static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
  // A bypass list or script address left from the user could lead requests around the test's
  // proxy.
  delete_value(kSettingsKey, L"ProxyOverride");
  delete_value(kSettingsKey, L"AutoConfigURL");
}

SystemProxySetting::~SystemProxySetting() {
  for (const SavedValue& saved : saved_->values) {
    if (saved.value) {
      // Type and raw bytes go back as they were read, so text, numbers and the binary blob need no
      // separate handling.
      write_value(saved.key, saved.name, saved.value->first, saved.value->second.data(),
                  static_cast<DWORD>(saved.value->second.size()));
    } else {
      delete_value(saved.key, saved.name);
    }
  }
}

}  // namespace quelm::testing
