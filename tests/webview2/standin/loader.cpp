// The exports of WebView2Loader.dll, as the SDK's header declares them: the program finds the
// stand-in runtime through these alone.

#include <algorithm>
#include <cwchar>
#include <optional>
#include <vector>

#include "standin/browser.hpp"

namespace {

// "120.0.2210.91" as its numbers, or none when it is not dotted decimal numbers.
std::optional<std::vector<unsigned long>> version_numbers(PCWSTR text) {
  std::vector<unsigned long> numbers;
  const wchar_t* at = text;
  // Takes one part per turn, so "1.10" gives 1 and then 10. The loop ends only by returning: at
  // the end of the text, or at the first character that is neither a digit nor a dot.
  while (true) {
    // wcstoul itself would skip spaces and accept a sign, so the first character is checked here.
    // The check also refuses an empty text, "1..2" and a trailing dot.
    if (*at < L'0' || *at > L'9') return std::nullopt;
    wchar_t* end = nullptr;
    numbers.push_back(std::wcstoul(at, &end, 10));
    if (*end == L'\0') return numbers;
    if (*end != L'.') return std::nullopt;
    at = end + 1;
  }
}

HRESULT compare_versions(PCWSTR first, PCWSTR second, int* result) {
  auto left = version_numbers(first);
  auto right = version_numbers(second);
  // When either text is refused, *result stays unwritten.
  if (!left || !right) return E_INVALIDARG;
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Parts then compare as numbers
  // from the left, which puts "1.10" above "1.9".
  left->resize(std::max(left->size(), right->size()));
  right->resize(left->size());
  *result = *left < *right ? -1 : (*right < *left ? 1 : 0);
  return S_OK;
}

}  // namespace

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  return quelm::webview2_standin::create_environment(browserExecutableFolder, userDataFolder,
                                                     environmentOptions, environmentCreatedHandler);
}

// The three nulls stand for no browser folder, no user data folder and no options.
STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  return quelm::webview2_standin::create_environment(nullptr, nullptr, nullptr,
                                                     environmentCreatedHandler);
}

// The folder and the options have no effect on the answer, which is one constant version.
STDAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(PCWSTR,
                                                               ICoreWebView2EnvironmentOptions*,
                                                               LPWSTR* versionInfo) {
  return quelm::webview2_standin::hand_out(quelm::webview2_standin::kBrowserVersion, versionInfo);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                    LPWSTR* versionInfo) {
  return GetAvailableCoreWebView2BrowserVersionStringWithOptions(browserExecutableFolder, nullptr,
                                                                 versionInfo);
}

STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  // compare_versions reads both texts and writes the result unchecked, so nulls have to stop here.
  if (version1 == nullptr || version2 == nullptr || result == nullptr) return E_POINTER;
  return compare_versions(version1, version2, result);
}
