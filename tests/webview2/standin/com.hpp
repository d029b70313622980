#pragma once

// The COM plumbing of the stand-in runtime: IUnknown by hand with real reference counts, event
// sources that hold the program's handlers as the runtime does, deferrals, and texts handed out in
// memory the caller frees with CoTaskMemFree.

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::webview2_standin {

using Microsoft::WRL::ComPtr;

// What every call on an object of a browser process that has exited answers, as the runtime does.
inline const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A COM object implementing `Primary` and, through QueryInterface, each interface it derives from
// that `kIids` names (the SDK's versioned interfaces form one chain, so one pointer serves all).
// It starts with one reference, its creator's.
//
// While pinned (an event's arguments while the handlers run) a count that drops to zero does not
// delete the object: the raiser then reports the over-release instead of crashing on it.
template <typename Primary, const IID&... kIids>
class Object : public Primary {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || (IsEqualIID(iid, kIids) || ...)) {
      *object = static_cast<Primary*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left == 0 && !pinned_) delete this;
    return static_cast<ULONG>(left < 0 ? 0 : left);
  }

  long references() const { return references_; }
  void pin() { pinned_ = true; }
  // Ends the pin; deletes the object when no reference is left (or more were released than
  // taken).
  void unpin() {
    pinned_ = false;
    if (references_ <= 0) delete this;
  }

 protected:
  virtual ~Object() = default;

 private:
  // One thread (the UI thread) touches these objects, as with the runtime's own.
  long references_ = 1;
  bool pinned_ = false;
};

// The new object `object` (count 1) owned by a ComPtr that takes over that reference. Not through
// ComPtr::Attach: MinGW's takes a reference of its own, unlike the Windows SDK's.
template <typename Interface>
ComPtr<Interface> adopt(Interface* object) {
  ComPtr<Interface> owned(object);
  object->Release();
  return owned;
}

// A copy of `text` that the caller frees with CoTaskMemFree, as the SDK's getters promise.
inline HRESULT hand_out(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

// Hands out `object` with a reference of the caller's own; null stays null. A plain upcast:
// ComPtr's CopyTo would QueryInterface by __uuidof, which MinGW does not know for the SDK.
template <typename Interface, typename Held>
HRESULT share(const ComPtr<Held>& object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

inline std::wstring text_or_empty(LPCWSTR text) { return text == nullptr ? L"" : text; }

// The handlers of one event, held (AddRef) from add_ until remove_ or until the source is
// cleared, as the runtime holds them.
template <typename Handler>
class EventSource final {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = next_token_++;
    handlers_.emplace_back(token->value, handler);
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  void clear() { handlers_.clear(); }
  bool empty() const { return handlers_.empty(); }

  // Invokes every handler registered when the event starts; one removed meanwhile still runs, as
  // a handler removed by an earlier one may already have been copied by the runtime too.
  template <typename... Arguments>
  void raise(Arguments... arguments) {
    const auto handlers = handlers_;
    for (const auto& [token, handler] : handlers) handler->Invoke(arguments...);
  }

 private:
  std::vector<std::pair<std::int64_t, ComPtr<Handler>>> handlers_;
  std::int64_t next_token_ = 1;
};

// A deferral of an event's answer: the answer counts once Complete is called.
class Deferral final : public Object<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> complete) : complete_(std::move(complete)) {}

  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!complete_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    std::exchange(complete_, nullptr)();
    return S_OK;
  }

 private:
  std::function<void()> complete_;
};

}  // namespace quelm::webview2_standin
