/*
 * Keeps the headers, body stream and other fields of a web request and its response, and turns a
 * response into JSON for a test to read. Both header classes hold an ordered list and look names
 * up through the same helpers, so case is ignored alike in both. Iterators walk a copy of the list
 * taken when they are made. describe_response works through the COM interfaces alone and reads the
 * body stream forward without rewinding it, so it uses up what it reports.
 */
#include "standin/web_resources.hpp"

#include <algorithm>
#include <cwctype>

#include "standin/channel.hpp"

namespace quelm::webview2_standin {
namespace {

// A body larger than this is cut when it is logged: a test has no business with more.
constexpr ULONG kLoggedBodyLimit = 16 * 1024 * 1024;

// Lengths must agree too: "Content-Type" matches "content-type" but not "Content". Letters are
// folded one by one with towlower, which follows the current C locale.
bool same_name(std::wstring_view first, std::wstring_view second) {
  return std::ranges::equal(first, second, [](wchar_t a, wchar_t b) {
    return std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b));
  });
}

std::wstring_view trimmed(std::wstring_view text) {
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  // A carriage return is looked for at the end alone, because splitting at LF leaves the CR of a
  // CR LF pair there.
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Walks its own copy of the headers, so a later SetHeader or AppendHeader does not disturb it. The
// position runs from 0 to the list's size, and the size means past the last header.
class HeaderIterator final : public Object<ICoreWebView2HttpHeadersCollectionIterator,
                                           IID_ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(HeaderList headers) : headers_(std::move(headers)) {}

  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    // An iterator over no headers is in this state from the start.
    if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    if (const HRESULT result = hand_out(headers_[at_].first, name); FAILED(result)) return result;
    return hand_out(headers_[at_].second, value);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has_current) override {
    if (has_current == nullptr) return E_POINTER;
    *has_current = at_ < headers_.size() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (has_next == nullptr) return E_POINTER;
    // The position stops at the size, so calls past the end go on answering FALSE.
    if (at_ < headers_.size()) ++at_;
    *has_next = at_ < headers_.size() ? TRUE : FALSE;
    return S_OK;
  }

 private:
  HeaderList headers_;
  std::size_t at_ = 0;
};

// A null name chooses every header. GetHeaders therefore refuses null before calling, while
// GetIterator passes it on purpose. When no name matches, the caller still gets S_OK and an
// iterator, an empty one.
HRESULT iterate(const HeaderList& headers, LPCWSTR name,
                ICoreWebView2HttpHeadersCollectionIterator** out) {
  if (out == nullptr) return E_POINTER;
  HeaderList chosen;
  for (const auto& header : headers) {
    if (name == nullptr || same_name(header.first, name)) chosen.push_back(header);
  }
  *out = new HeaderIterator(std::move(chosen));
  return S_OK;
}

HRESULT find_header(const HeaderList& headers, LPCWSTR name, LPWSTR* value) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  // Repeated headers read as one value joined by commas, as HTTP folds them.
  std::wstring joined;
  // Kept apart from the joined text because a header with an empty value is a match too: the
  // values "" and "b" read as ", b", and a lone empty value is found rather than reported missing.
  bool found = false;
  for (const auto& header : headers) {
    if (!same_name(header.first, name)) continue;
    if (found) joined += L", ";
    joined += header.second;
    found = true;
  }
  if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  return hand_out(joined, value);
}

HRESULT contains(const HeaderList& headers, LPCWSTR name, BOOL* value) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  *value = std::ranges::any_of(headers,
                               [&](const auto& header) { return same_name(header.first, name); })
               ? TRUE
               : FALSE;
  return S_OK;
}

}  // namespace

HeaderList parse_header_lines(std::wstring_view text) {
  HeaderList headers;
  while (!text.empty()) {
    const auto end = text.find(L'\n');
    // On a last line without LF, end is npos: substr then takes the whole rest, and the text
    // becomes empty, which ends the loop.
    const std::wstring_view line = text.substr(0, end);
    text = end == std::wstring_view::npos ? std::wstring_view() : text.substr(end + 1);
    const auto colon = line.find(L':');
    // Lines without a colon, blank ones included, are dropped without an error.
    if (colon == std::wstring_view::npos) continue;
    headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return headers;
}

// Gives an array of [name, value] arrays rather than an object, so that the order and repeated
// names survive.
nlohmann::json headers_json(const HeaderList& headers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back({utf8(name), utf8(value)});
  return list;
}

HRESULT RequestHeaders::GetHeader(LPCWSTR name, LPWSTR* value) {
  return find_header(headers_, name, value);
}
HRESULT RequestHeaders::GetHeaders(LPCWSTR name,
                                   ICoreWebView2HttpHeadersCollectionIterator** value) {
  // Null would mean every header to iterate, so it is refused here.
  if (name == nullptr) return E_POINTER;
  return iterate(headers_, name, value);
}
HRESULT RequestHeaders::Contains(LPCWSTR name, BOOL* value) {
  return contains(headers_, name, value);
}
HRESULT RequestHeaders::SetHeader(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  // Replaces every header of that name and puts the new one last: setting A to 9 in A:1, B:2, a:3
  // leaves B:2, A:9.
  RemoveHeader(name);
  headers_.emplace_back(name, value);
  return S_OK;
}
HRESULT RequestHeaders::RemoveHeader(LPCWSTR name) {
  if (name == nullptr) return E_POINTER;
  // Removing a name that is not there changes nothing and still succeeds.
  std::erase_if(headers_, [&](const auto& header) { return same_name(header.first, name); });
  return S_OK;
}
HRESULT RequestHeaders::GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) {
  return iterate(headers_, nullptr, value);
}

HRESULT ResponseHeaders::AppendHeader(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  // Unlike SetHeader this keeps earlier headers of the same name; find_header then joins their
  // values in the order they were appended.
  headers_.emplace_back(name, value);
  return S_OK;
}
HRESULT ResponseHeaders::Contains(LPCWSTR name, BOOL* value) {
  return contains(headers_, name, value);
}
HRESULT ResponseHeaders::GetHeader(LPCWSTR name, LPWSTR* value) {
  return find_header(headers_, name, value);
}
HRESULT ResponseHeaders::GetHeaders(LPCWSTR name,
                                    ICoreWebView2HttpHeadersCollectionIterator** value) {
  if (name == nullptr) return E_POINTER;
  return iterate(headers_, name, value);
}
HRESULT ResponseHeaders::GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) {
  return iterate(headers_, nullptr, value);
}

// The headers object is made once here and no method replaces it; get_Headers hands out this same
// object.
WebResourceRequest::WebResourceRequest(std::wstring uri, std::wstring method, HeaderList headers)
    : uri_(std::move(uri)),
      method_(std::move(method)),
      headers_(adopt(new RequestHeaders(std::move(headers)))) {}

HRESULT WebResourceRequest::put_Uri(LPCWSTR uri) {
  if (uri == nullptr) return E_POINTER;
  uri_ = uri;
  return S_OK;
}
HRESULT WebResourceRequest::put_Method(LPCWSTR method) {
  if (method == nullptr) return E_POINTER;
  method_ = method;
  return S_OK;
}
HRESULT WebResourceRequest::get_Content(IStream** content) {
  if (content == nullptr) return E_POINTER;
  return share(content_, content);
}
HRESULT WebResourceRequest::put_Content(IStream* content) {
  // Null is accepted and leaves the request without a body.
  content_ = content;
  return S_OK;
}
HRESULT WebResourceRequest::get_Headers(ICoreWebView2HttpRequestHeaders** headers) {
  if (headers == nullptr) return E_POINTER;
  return share(headers_, headers);
}

WebResourceResponse::WebResourceResponse(IStream* content, int status, std::wstring reason,
                                         HeaderList headers)
    : content_(content),
      status_(status),
      reason_(std::move(reason)),
      headers_(adopt(new ResponseHeaders(std::move(headers)))) {}

HRESULT WebResourceResponse::get_Content(IStream** content) {
  if (content == nullptr) return E_POINTER;
  return share(content_, content);
}
HRESULT WebResourceResponse::put_Content(IStream* content) {
  content_ = content;
  return S_OK;
}
HRESULT WebResourceResponse::get_Headers(ICoreWebView2HttpResponseHeaders** headers) {
  if (headers == nullptr) return E_POINTER;
  return share(headers_, headers);
}
HRESULT WebResourceResponse::get_StatusCode(int* status) {
  if (status == nullptr) return E_POINTER;
  *status = status_;
  return S_OK;
}
HRESULT WebResourceResponse::put_StatusCode(int status) {
  // Any number is stored as it is, with no check of its range.
  status_ = status;
  return S_OK;
}
HRESULT WebResourceResponse::put_ReasonPhrase(LPCWSTR reason) {
  if (reason == nullptr) return E_POINTER;
  reason_ = reason;
  return S_OK;
}

// The response must not be null. A part that cannot be read keeps the default set below, so the
// JSON has the same first four keys whatever fails.
nlohmann::json describe_response(ICoreWebView2WebResourceResponse* response) {
  int status = 0;
  response->get_StatusCode(&status);
  nlohmann::json described = {
      {"status", status}, {"reason", ""}, {"headers", nlohmann::json::array()}, {"body", nullptr}};
  LPWSTR reason = nullptr;
  if (SUCCEEDED(response->get_ReasonPhrase(&reason)) && reason != nullptr) {
    described["reason"] = utf8(reason);
  }
  ::CoTaskMemFree(reason);
  ComPtr<ICoreWebView2HttpResponseHeaders> headers;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> iterator;
  if (SUCCEEDED(response->get_Headers(&headers)) && headers &&
      SUCCEEDED(headers->GetIterator(&iterator)) && iterator) {
    BOOL has_current = FALSE;
    // MoveNext's result is not looked at, so the guard ends the loop after 10000 turns should an
    // iterator never reach its end.
    for (int guard = 0;
         guard < 10000 && SUCCEEDED(iterator->get_HasCurrentHeader(&has_current)) && has_current;
         ++guard) {
      LPWSTR name = nullptr;
      LPWSTR value = nullptr;
      if (SUCCEEDED(iterator->GetCurrentHeader(&name, &value))) {
        described["headers"].push_back({utf8(text_or_empty(name)), utf8(text_or_empty(value))});
      }
      ::CoTaskMemFree(name);
      ::CoTaskMemFree(value);
      BOOL has_next = FALSE;
      iterator->MoveNext(&has_next);
    }
  }
  // Who else holds the response and its stream: the event's arguments alone should hold the
  // response, and the response alone the stream (1 each); more is a reference the program kept.
  response->AddRef();
  // Release returns what is left once the AddRef above is undone, which is the number of
  // references others hold.
  described["response_references"] = response->Release();
  ComPtr<IStream> content;
  if (SUCCEEDED(response->get_Content(&content)) && content) {
    content->AddRef();
    // get_Content gave this function a reference of its own. With the response's one that makes 2,
    // reported as 1.
    described["content_references"] = content->Release() - 1;  // less this function's own
    std::string body;
    char block[4096];
    ULONG read = 0;
    // The limit is tested before each read: 4096 full blocks reach it exactly, while short reads
    // can pass it by less than one block. A failed read or one of zero bytes also ends the loop.
    while (body.size() < kLoggedBodyLimit &&
           SUCCEEDED(content->Read(block, sizeof(block), &read)) && read > 0) {
      body.append(block, read);
    }
    // Reached only when there is a stream, so a null body in the JSON tells a response without one
    // from a stream that gave no bytes.
    described["body"] = base64(body);
  }
  return described;
}

}  // namespace quelm::webview2_standin
