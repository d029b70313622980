/*
 * Carries an event's data to the program's handlers and their answers back to the raiser. The
 * raiser builds an object with the event's data, the handlers read it and write their decision
 * through the COM methods, and the raiser then reads that decision through plain accessors that
 * are not part of the interface. Strings leave as copies the caller frees, objects with a
 * reference the caller releases. Where an answer may come late, the Deferrable base tells the
 * raiser whether to read it once the handlers return or to wait for a callback.
 */
#pragma once

// The arguments of the events the stand-in raises. Each is made for one event and owned by the
// raiser, which checks its reference count once the handlers are done with it.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "standin/com.hpp"
#include "standin/web_resources.hpp"

namespace quelm::webview2_standin {

// The deferral of an event's answer: at most one per event. The answer is read when the
// handlers return, or, when one of them took the deferral, once it is completed.
class Deferrable {
 public:
  // Stays true after completion, so it tells whether a handler ever took the deferral, not whether
  // the answer is still open.
  bool deferral_taken() const { return state_ != State::kNone; }
  // The test for waiting: a handler may take and complete its deferral before it returns, and then
  // the answer can be read at once.
  bool deferral_pending() const { return state_ == State::kTaken; }
  // To be set while the deferral is pending. A callback set after completion is stored but not
  // run, and a second call replaces the first callback.
  void when_completed(std::function<void()> then) { completed_ = std::move(then); }

 protected:
  // Moves from kNone to kTaken and hands out the deferral with its initial reference, which the
  // caller must release. A second request fails even when the first deferral is already completed,
  // as the state does not go back to kNone.
  HRESULT take_deferral(ICoreWebView2Deferral** deferral) {
    if (deferral == nullptr) return E_POINTER;
    if (state_ != State::kNone) return kInvalidState;
    // The deferral's lambda holds a bare `this` and no reference, so these arguments have to stay
    // alive until Complete has been called. A deferral released without Complete leaves the state
    // at kTaken.
    state_ = State::kTaken;
    *deferral = new Deferral([this] {
      // Set before the callback runs, so that the callback no longer sees the deferral as pending.
      state_ = State::kCompleted;
      // The callback is moved out of the member before it is called: it runs at most once, and it
      // may let go of these arguments, since no member is touched afterwards.
      if (completed_) std::exchange(completed_, nullptr)();
    });
    return S_OK;
  }

 private:
  // The state moves one way only, from kNone to kTaken to kCompleted.
  enum class State { kNone, kTaken, kCompleted };
  State state_ = State::kNone;
  std::function<void()> completed_;
};

// Holds one message in two forms. For a posted string hi, the post-message command passes the JSON
// text "hi" with its quotes and the plain text hi; for other JSON it passes no plain text.
class WebMessageReceivedArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs,
                                                   IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // `text` is the posted string when the page posted one, `json` its JSON form either way.
  WebMessageReceivedArgs(std::wstring source, std::wstring json, std::optional<std::wstring> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return hand_out(source_, value); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    return hand_out(json_, value);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    if (value == nullptr) return E_POINTER;
    // A message that was not a string is an error the handler has to expect, not an empty text. A
    // posted empty string still has a value and succeeds with an empty copy.
    if (!text_) {
      *value = nullptr;
      // The output was nulled first, so a caller that frees it regardless passes null to
      // CoTaskMemFree, which does nothing.
      return E_INVALIDARG;
    }
    return hand_out(*text_, value);
  }

 private:
  std::wstring source_;
  std::wstring json_;
  std::optional<std::wstring> text_;
};

// The answer is the last state a handler put. With several handlers, a later one overwrites an
// earlier one, and the raiser reads the outcome through state() once no deferral is pending.
class PermissionRequestedArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs,
                                                    IID_ICoreWebView2PermissionRequestedEventArgs>,
                                      public Deferrable {
 public:
  PermissionRequestedArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated)
      : uri_(std::move(uri)), kind_(kind), user_initiated_(user_initiated) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) override {
    if (user_initiated == nullptr) return E_POINTER;
    *user_initiated = user_initiated_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  // Stores the value as given, without checking that it is one of the enumeration's members.
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return take_deferral(deferral);
  }

  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

 private:
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  bool user_initiated_;
  // Stays at the default when no handler decides, which the raiser can tell from an explicit allow
  // or deny. It is separate from the private state_ of Deferrable, which follows the deferral.
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// A handler answers by marking the request handled, by supplying a web view for the new window, or
// both; the two are stored independently and neither sets the other.
class NewWindowRequestedArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs,
                                                   IID_ICoreWebView2NewWindowRequestedEventArgs>,
                                     public Deferrable {
 public:
  explicit NewWindowRequestedArgs(std::wstring uri) : uri_(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  // The ComPtr takes its own reference and releases the one it held before, so a handler may
  // replace its choice, or withdraw it by passing null.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* new_window) override {
    new_window_ = new_window;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** new_window) override {
    if (new_window == nullptr) return E_POINTER;
    // Succeeds with null when no handler has supplied a window.
    return share(new_window_, new_window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    // A BOOL may be any nonzero number, so it is compared with FALSE; get_Handled then answers
    // exactly TRUE or FALSE.
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (handled == nullptr) return E_POINTER;
    *handled = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user_initiated) override {
    if (user_initiated == nullptr) return E_POINTER;
    *user_initiated = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return take_deferral(deferral);
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    // Leaves the output untouched, so a handler must check the result before using the pointer.
    return E_NOTIMPL;
  }

  bool handled() const { return handled_; }
  // Has to be asked before drop_new_window, which empties the pointer this looks at.
  bool has_new_window() const { return new_window_ != nullptr; }
  // The new window's reference is the program's to give; the stand-in lets go of it at once.
  void drop_new_window() { new_window_.Reset(); }

 private:
  std::wstring uri_;
  ComPtr<ICoreWebView2> new_window_;
  bool handled_ = false;
};

// A download that makes no progress: its byte counts stay at 0, and the one change it knows is
// from in progress to interrupted, through Cancel. It has its own reference count, so a program
// may keep it beyond the event that delivered it.
class DownloadOperation final
    : public Object<ICoreWebView2DownloadOperation, IID_ICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE add_BytesReceivedChanged(ICoreWebView2BytesReceivedChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    // The handler is neither kept nor referenced and the token is not written, so a program that
    // ignores this result has nothing valid to remove later.
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_BytesReceivedChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_EstimatedEndTimeChanged(
      ICoreWebView2EstimatedEndTimeChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_EstimatedEndTimeChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler*,
                                             EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* value) override {
    return hand_out(L"", value);
  }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* value) override {
    return hand_out(L"application/octet-stream", value);
  }
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* value) override {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* value) override {
    if (value == nullptr) return E_POINTER;
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_EstimatedEndTime(LPWSTR* value) override {
    return hand_out(L"", value);
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* value) override {
    return hand_out(L"", value);
  }
  // Derived from the same flag as get_InterruptReason, so the two agree: in progress with no
  // reason, or interrupted with the user-cancelled reason.
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    *state = cancelled_ ? COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED
                        : COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* reason) override {
    if (reason == nullptr) return E_POINTER;
    *reason = cancelled_ ? COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED
                         : COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    return S_OK;
  }
  // Cannot be undone, as no method clears the flag; calling it again succeeds and changes nothing.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    cancelled_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  // Agrees with Resume, which is not implemented: even a cancelled download reports that it cannot
  // go on.
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }

  bool cancelled() const { return cancelled_; }

 private:
  std::wstring uri_;
  bool cancelled_ = false;
};

// Combines the event's own answer with a separate operation object that can be cancelled as well.
// The two flags are not kept in step: put_Cancel leaves the operation in progress, and the
// operation's Cancel does not show in get_Cancel.
class DownloadStartingArgs final : public Object<ICoreWebView2DownloadStartingEventArgs,
                                                 IID_ICoreWebView2DownloadStartingEventArgs>,
                                   public Deferrable {
 public:
  // adopt takes over the reference the new object starts with, leaving this member as its only
  // owner until a handler asks for it.
  explicit DownloadStartingArgs(std::wstring uri) : operation_(adopt(new DownloadOperation(uri))) {}

  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** value) override {
    if (value == nullptr) return E_POINTER;
    return share(operation_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    if (cancel == nullptr) return E_POINTER;
    *cancel = cancel_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // Passing FALSE takes back an earlier TRUE given here, but not a Cancel made on the operation,
    // so cancelled() may still be true.
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    return hand_out(result_path_, path);
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    // Assigning a null pointer to a std::wstring is undefined, so null is refused and the earlier
    // path stays. Otherwise the text is copied and the caller keeps its buffer.
    if (path == nullptr) return E_POINTER;
    result_path_ = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (handled == nullptr) return E_POINTER;
    *handled = handled_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return take_deferral(deferral);
  }

  // Cancelled either way the SDK offers: the argument, or the operation's Cancel.
  bool cancelled() const { return cancel_ || operation_->cancelled(); }
  bool handled() const { return handled_; }

 private:
  // Held by its concrete type rather than the interface, because cancelled() is not a COM method.
  ComPtr<DownloadOperation> operation_;
  bool cancel_ = false;
  bool handled_ = false;
  // What a handler reads before it sets a path of its own. The operation's get_ResultFilePath does
  // not follow it and stays empty.
  std::wstring result_path_ = L"C:\\users\\Downloads\\download";
};

class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgs,
                                               IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  // Handlers match the events of one navigation by this number, so the raiser has to give the same
  // one to the starting, loading and completed arguments.
  explicit ContentLoadingArgs(UINT64 navigation) : navigation_(navigation) {}

  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (value == nullptr) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }

 private:
  UINT64 navigation_;
};

// Not Deferrable, so a handler has to decide on cancelling before it returns; the raiser then
// reads the last value put through cancelled().
class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs,
                                                   IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, UINT64 navigation)
      : uri_(std::move(uri)), navigation_(navigation), headers_(adopt(new RequestHeaders({}))) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** value) override {
    if (value == nullptr) return E_POINTER;
    // Hands out one and the same headers object on each call, created from an empty list, so a
    // handler gets a usable object rather than null.
    return share(headers_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    if (cancel == nullptr) return E_POINTER;
    *cancel = cancel_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (value == nullptr) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }

  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  UINT64 navigation_;
  ComPtr<RequestHeaders> headers_;
  bool cancel_ = false;
};

// Only the status is stored and success is derived from it, so the two cannot contradict each
// other.
class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs,
                                                    IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(UINT64 navigation, COREWEBVIEW2_WEB_ERROR_STATUS status)
      : navigation_(navigation), status_(status) {}

  // The unknown status stands for no error here: it gives TRUE, while a status such as
  // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED gives FALSE. A navigation meant to fail
  // therefore needs a status other than unknown.
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = status_ == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
    if (value == nullptr) return E_POINTER;
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
    if (value == nullptr) return E_POINTER;
    *value = navigation_;
    return S_OK;
  }

 private:
  UINT64 navigation_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
};

// Names just the first version of the interface, so QueryInterface for a later one, such as
// ICoreWebView2ProcessFailedEventArgs2, answers E_NOINTERFACE and a handler has to manage with the
// kind alone.
class ProcessFailedArgs final
    : public Object<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}

  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Tells the handler how the browser process ended, as the raiser passed it in; there is nothing to
// answer and nothing to defer.
class BrowserProcessExitedArgs final
    : public Object<ICoreWebView2BrowserProcessExitedEventArgs,
                    IID_ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  explicit BrowserProcessExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) : kind_(kind) {}

  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  // No browser process of its own: the stand-in names the program's.
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
    if (value == nullptr) return E_POINTER;
    *value = ::GetCurrentProcessId();
    return S_OK;
  }

 private:
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

// Pairs a request with the response a handler may supply, at once or under a deferral. The request
// is fixed at construction, while the response starts as null and may be replaced until the raiser
// reads it.
class WebResourceRequestedArgs final
    : public Object<ICoreWebView2WebResourceRequestedEventArgs,
                    IID_ICoreWebView2WebResourceRequestedEventArgs>,
      public Deferrable {
 public:
  WebResourceRequestedArgs(ComPtr<WebResourceRequest> request,
                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (request == nullptr) return E_POINTER;
    return share(request_, request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    if (response == nullptr) return E_POINTER;
    // Gives S_OK with a null response while none has been set, so a handler must check the pointer
    // and not just the result.
    return share(response_, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // Takes a reference, so the handler can release its own right after the call; passing null
    // withdraws an earlier response.
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return take_deferral(deferral);
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    if (context == nullptr) return E_POINTER;
    *context = context_;
    return S_OK;
  }

  // A borrowed pointer without a reference of its own: null when no handler answered, and not to
  // be used after drop_response unless the raiser holds a reference.
  ICoreWebView2WebResourceResponse* response() const { return response_.Get(); }
  // The runtime sends the response on and lets go of it.
  void drop_response() { response_.Reset(); }

 private:
  ComPtr<WebResourceRequest> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
};

}  // namespace quelm::webview2_standin
