// WebView2Loader.dll as the program ships it: beside the executable, loaded from there alone, with
// the entry points that WebView2.h declares. Nothing here needs the web view's runtime, which Wine
// does not have.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

namespace {

class LoadedLoader final {
 public:
  // Only the application's own folder is searched, as the program must: a loader found anywhere
  // else on the search path would be another program's.
  LoadedLoader()
      : module_(
            ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR)),
        error_(::GetLastError()) {}
  ~LoadedLoader() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  LoadedLoader(const LoadedLoader&) = delete;
  LoadedLoader& operator=(const LoadedLoader&) = delete;

  HMODULE module() const { return module_; }
  DWORD error() const { return error_; }

  // The export named `name`, typed as the header declares it, or null.
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
  DWORD error_;
};

TEST(WebView2Loader, LoadsFromBesideTheExecutableWithTheEntryPointsTheHeaderDeclares) {
  const LoadedLoader loader;
  ASSERT_NE(loader.module(), nullptr) << "LoadLibraryExW failed with " << loader.error();

  EXPECT_NE(loader.function<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
                "CreateCoreWebView2EnvironmentWithOptions"),
            nullptr);
  EXPECT_NE(loader.function<decltype(&GetAvailableCoreWebView2BrowserVersionString)>(
                "GetAvailableCoreWebView2BrowserVersionString"),
            nullptr);

  // A call through the header's prototype, which needs no runtime: the declarations and the DLL
  // agree on the arguments and the results, not just on a name.
  const auto compare = loader.function<decltype(&CompareBrowserVersions)>("CompareBrowserVersions");
  ASSERT_NE(compare, nullptr);
  struct Case {
    const wchar_t* first;
    const wchar_t* second;
    int order;
  };
  const Case cases[] = {
      {L"120.0.2210.91", L"121.0.2277.83", -1},
      {L"121.0.2277.83", L"121.0.2277.83", 0},
      {L"130.0.1.0", L"121.0.2277.83", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " against " << c.second);
    int order = 42;
    EXPECT_EQ(compare(c.first, c.second, &order), S_OK);
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
