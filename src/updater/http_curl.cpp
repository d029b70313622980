// The HTTP client on libcurl. Each exchange drives its own easy handle through its own multi handle
// so that the response head can be handed back before the body is read.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "updater/http.hpp"
#include "url/url.hpp"

namespace quelm::updater {

using url::parse_url;
namespace {

using Clock = std::chrono::steady_clock;

// Bytes handed to the body callback at most at once. Larger than libcurl's default so that a big
// package arrives in fewer, larger parts, as the curl command-line tool does.
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr long kMaximumRedirects = 10;

// Hosts that never go through the environment's proxy, in libcurl's no-proxy form.
constexpr std::string_view kLoopbackHosts = "localhost,.localhost,127.0.0.0/8,::1";

// The hosts that the environment keeps away from its proxy, as libcurl itself would read them:
// setting the option replaces the variable, so the variable's hosts are kept beside the loopback
// ones.
std::string environment_no_proxy() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

struct HttpResponse::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The header block being received; each response (informational, redirect, final) starts anew.
  int block_status = 0;
  std::vector<HttpHeader> block_headers;

  bool head_complete = false;
  int status = 0;
  std::vector<HttpHeader> headers;

  // Body bytes that arrived together with the head, before anyone asked for the body.
  std::vector<std::uint8_t> early_body;
  const std::function<void(std::span<const std::uint8_t>)>* consumer = nullptr;
  std::optional<std::string> consumer_error;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> multi_error;

  // When a header line or a part of the body last arrived (at first, when the exchange began),
  // and how long the exchange may go without one.
  Clock::time_point last_received = Clock::now();
  std::chrono::milliseconds stall_limit = kStallLimit;
  std::optional<std::string> stall_error;

  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  bool failed() const { return result != CURLE_OK || multi_error || consumer_error || stall_error; }

  std::string error_text() const {
    if (consumer_error) return *consumer_error;
    if (stall_error) return *stall_error;
    if (multi_error) return *multi_error;
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(result);
  }

  void complete_head(int code, std::vector<HttpHeader> final_headers) {
    head_complete = true;
    status = code;
    headers = std::move(final_headers);
  }

  // Runs the transfer until `done()` holds or the transfer has ended. The stall limit is checked
  // here rather than with libcurl's low-speed limit, which averages the speed over several seconds
  // and so would end a stall late by as much.
  template <typename Predicate>
  void drive(Predicate done) {
    while (!finished && !done()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (code == CURLM_OK && !finished && !done()) {
        const Clock::duration silent = Clock::now() - last_received;
        if (silent >= stall_limit) {
          stall_error = stall_text(stall_limit);
          finished = true;
          break;
        }
        // Wakes up in time to notice a stall, and at least once a second for libcurl's timers.
        const auto until_stall =
            std::chrono::ceil<std::chrono::milliseconds>(stall_limit - silent).count();
        code = curl_multi_poll(multi, nullptr, 0,
                               static_cast<int>(std::min<long long>(until_stall, 1000)), nullptr);
      }
      if (code != CURLM_OK) {
        multi_error = curl_multi_strerror(code);
        finished = true;
      }
    }
  }

  static size_t on_header(char* buffer, size_t size, size_t count, void* user) {
    auto& state = *static_cast<State*>(user);
    const size_t length = size * count;
    state.last_received = Clock::now();
    // Header lines after the final head are trailers of a chunked body; they change nothing here.
    if (state.head_complete) return length;
    std::string_view line(buffer, length);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        state.block_headers.clear();
        state.block_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
          const std::string_view code = line.substr(space + 1, 3);
          if (std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
            state.block_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
          }
        }
      } else if (line.empty()) {
        const int code = state.block_status;
        const bool informational = code >= 100 && code < 200;
        // Redirects are followed, so a redirect's head is not the one the caller waits for.
        const bool redirected =
            code >= 300 && code < 400 && find_header(state.block_headers, "Location");
        if (!informational && !redirected) {
          state.complete_head(code, std::move(state.block_headers));
        }
        state.block_headers.clear();
      } else if (auto header = parse_header_line(line)) {
        state.block_headers.push_back(std::move(*header));
      }
    } catch (const std::exception& error) {
      state.consumer_error = error.what();
      return 0;
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<State*>(user);
    const size_t length = size * count;
    const std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(data), length);
    state.last_received = Clock::now();
    // Exceptions must not unwind through libcurl: keep the text and abort the transfer.
    try {
      if (!state.head_complete) state.complete_head(state.block_status, state.block_headers);
      if (state.consumer != nullptr) {
        (*state.consumer)(part);
      } else {
        state.early_body.insert(state.early_body.end(), part.begin(), part.end());
      }
    } catch (const std::exception& error) {
      state.consumer_error = error.what();
      return 0;
    } catch (...) {
      state.consumer_error = "unknown error while receiving the response body";
      return 0;
    }
    return length;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

Result<HttpResponse> HttpResponse::open(const HttpRequest& request) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return failure(curl_easy_strerror(global_result));

  auto state = std::make_unique<State>();
  state->stall_limit = request.stall_limit;
  state->easy = curl_easy_init();
  state->multi = curl_multi_init();
  if (state->easy == nullptr || state->multi == nullptr) {
    return failure("could not create an HTTP client");
  }

  for (const HttpHeader& header : request.headers) {
    if (auto checked = check_request_header(header); !checked) return failure(checked.error());
    // libcurl drops a header written as "Name:" and sends "Name;" as one with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* list = curl_slist_append(state->header_list, line.c_str());
    if (list == nullptr) return failure("could not create an HTTP client");
    state->header_list = list;
  }

  const TransportSecurity& security = request.security;
  CURL* easy = state->easy;
  // The address as the URL parser writes it, as the WinHTTP client sends it: libcurl reads an
  // unusual address (backslashes, spaces, tabs, no "//") by rules of its own.
  auto url = parse_url(request.url);
  if (!url) return failure(url.error());
  curl_easy_setopt(easy, CURLOPT_URL, url->href.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
  // Only the two protocols the updater speaks: a manifest naming file:// or another scheme must not
  // make the client read local files or talk to other services.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaximumRedirects);
  // The manifest is trusted because of TLS alone, so a redirect must not downgrade it to plain
  // http unless insecure transport was allowed outright.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   security.allow_plain_http_redirects ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, security.accept_invalid_certificates ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, security.accept_invalid_hostnames ? 0L : 2L);
  if (!security.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, security.ca_file.c_str());
  // A proxy of the request's own serves every host. Otherwise libcurl takes the usual variables
  // (https_proxy, http_proxy, all_proxy and no_proxy), and loopback hosts never go through their
  // proxy: one elsewhere cannot reach this machine's loopback, and what goes there must not pass
  // through anyone else.
  std::string no_proxy;
  if (request.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
    no_proxy = "";
  } else {
    no_proxy = environment_no_proxy();
    if (no_proxy != "*") {
      no_proxy = std::string(kLoopbackHosts) + (no_proxy.empty() ? "" : ",") + no_proxy;
    }
  }
  // libcurl copies the text.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // A proxy's answer to CONNECT is not the server's response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  if (curl_multi_add_handle(state->multi, easy) != CURLM_OK) {
    return failure("could not create an HTTP client");
  }

  State& running = *state;
  running.drive([&running] { return running.head_complete; });
  if (!running.head_complete) {
    if (running.failed()) return failure(running.error_text());
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    running.complete_head(static_cast<int>(code), std::move(running.block_headers));
  }
  return HttpResponse(std::move(state));
}

int HttpResponse::status() const { return state_->status; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(state_->headers, name);
}

Result<void> HttpResponse::read_body(
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  State& state = *state_;
  if (!state.early_body.empty()) {
    try {
      consume(state.early_body);
    } catch (const std::exception& error) {
      return failure(error.what());
    }
    state.early_body = {};
  }
  state.consumer = &consume;
  state.drive([] { return false; });
  state.consumer = nullptr;
  if (state.failed()) return failure(state.error_text());
  return {};
}

}  // namespace quelm::updater
