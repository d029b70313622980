// The system proxy of a POSIX program: the usual proxy variables of its environment.
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

#include "update_server.hpp"

namespace quelm::testing {
namespace {

// Both spellings are saved and cleared, because a leftover no_proxy or all_proxy could steer
// requests away from the test's proxy.
constexpr std::array<const char*, 8> kVariables = {
    "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
    "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY",
};

}  // namespace

struct SystemProxySetting::Saved {
  // Entry i belongs to kVariables[i]. An empty optional means unset, which differs from a variable
  // set to an empty text.
  std::array<std::optional<std::string>, kVariables.size()> values;
};

SystemProxySetting::SystemProxySetting(const std::string& proxy)
    : saved_(std::make_unique<Saved>()) {
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    // Copied into a string before unsetenv, which may invalidate the pointer from getenv.
    if (const char* value = ::getenv(kVariables[i])) saved_->values[i] = value;
    ::unsetenv(kVariables[i]);
  }
  const std::string address = "http://" + proxy;
  ::setenv("https_proxy", address.c_str(), 1);
  ::setenv("http_proxy", address.c_str(), 1);
}

SystemProxySetting::~SystemProxySetting() {
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    if (saved_->values[i]) {
      ::setenv(kVariables[i], saved_->values[i]->c_str(), 1);
    } else {
      ::unsetenv(kVariables[i]);
    }
  }
}

}  // namespace quelm::testing
