// The Boost.Beast adapter of the print service: it only moves bytes. What a reply says is decided
// by handle_request().
#include "print_server/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/tcp.hpp"
#include "text/ascii.hpp"

namespace quelm::print_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kServerName = "quelm-print-service";

// How long one request may take to arrive, and one reply to be taken by the client. Connections
// that go quiet for longer are closed so that they do not pile up.
constexpr auto kReadLimit = 60s;
constexpr auto kWriteLimit = 60s;

// Replies this long or longer go chunked to HTTP/1.1 clients.
constexpr std::size_t kChunkedFrom = 32768;

std::string error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return platform::os_error_text(error.value());
  }
  return error.message();
}

// The current time in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", made once a
// second. Computed from the calendar, not with the C library's time functions, so that neither a
// locale nor a platform without gmtime_r changes it.
std::string_view http_date() {
  constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::chrono::sys_seconds cached_second{};
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != cached_second || length == 0) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{now - day};
    const auto end = fmt::format_to_n(
        text.data(), text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
        kDays[std::chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        time.hours().count(), time.minutes().count(), time.seconds().count());
    length = std::min(end.size, text.size());
    cached_second = now;
  }
  return std::string_view(text.data(), length);
}

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return Method::Get;
    case http::verb::head:
      return Method::Head;
    case http::verb::post:
      return Method::Post;
    case http::verb::options:
      return Method::Options;
    default:
      return Method::Other;
  }
}

// A string body that grows with the bytes that arrive, never with the length a head announces:
// a request that says 60 MiB and sends one byte costs one byte. Running out of memory fails that
// one request as too large.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

    template <class ConstBuffers>
    std::size_t put(const ConstBuffers& buffers, beast::error_code& error) {
      const std::size_t size = net::buffer_size(buffers);
      const std::size_t old_size = body_.size();
      try {
        body_.resize(old_size + size);
      } catch (const std::exception&) {
        error = http::error::body_limit;
        return 0;
      }
      net::buffer_copy(net::buffer(body_.data() + old_size, size), buffers);
      error = {};
      return size;
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<GrowingBody>;
// A reply as it goes on the wire: the head, blank line included, and the body, framed.
struct Response {
  std::string head;
  std::string body;
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kTooLargeBody = R"({"error":"Payload too large"})";
constexpr std::string_view kBusyBody = R"({"error":"Busy"})";

// How long a connection that is being closed after a refusal may go on sending before it is cut:
// long enough for its client to stop and read the reply, not long enough to matter.
constexpr auto kLingerLimit = 2s;
constexpr std::size_t kLingerBufferSize = 4096;

std::optional<std::string_view> field_view(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value());
}

// `closing`: the connection closes after this reply although the client asked to keep it.
Response make_response(Reply reply, unsigned version, bool closing = false) {
  Response response;
  auto out = std::back_inserter(response.head);
  fmt::format_to(out, "HTTP/{}.{} {} {}\r\nServer: {}\r\nDate: {}\r\n", version / 10, version % 10,
                 reply.status, http::obsolete_reason(static_cast<http::status>(reply.status)),
                 kServerName, http_date());
  for (const Header& header : reply.headers) {
    fmt::format_to(out, "{}: {}\r\n", header.name, header.value);
  }
  if (closing) response.head += "Connection: close\r\n";
  const std::size_t length = reply.body.size();
  if (length >= kChunkedFrom && version == 11) {
    response.head += "Transfer-Encoding: chunked\r\n\r\n";
    response.body.reserve(length + 32);
    fmt::format_to(std::back_inserter(response.body), "{:x}\r\n", length);
    response.body += reply.body;
    response.body += "\r\n0\r\n\r\n";
  } else {
    fmt::format_to(out, "Content-Length: {}\r\n\r\n", length);
    response.body = std::move(reply.body);
  }
  return response;
}

// Whether a reply carries its body: a reply to HEAD sends only its head (with the body's length).
enum class BodyPart { Send, Omit };

BodyPart body_part(Method method) {
  return method == Method::Head ? BodyPart::Omit : BodyPart::Send;
}

// What a connection does once its reply is written: read the next request (keep-alive), close,
// or linger while a client that may still be sending a body nobody reads stops.
enum class AfterReply { ReadNext, Close, Linger };

AfterReply after_reply(bool keep_alive) {
  return keep_alive ? AfterReply::ReadNext : AfterReply::Close;
}

// What became of a request handed to the job loop: queued, turned away (the queue is full, or
// the server drains), or dropped after stop().
enum class Delivery { Queued, Busy, Dropped };

// The requests handed to next() whose replies have not been written yet.
class OwedReplies {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void settle() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    settled_.notify_all();
  }
  bool wait_until_none(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return settled_.wait_until(lock, deadline, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t count_ = 0;
};

}  // namespace

struct HttpServer::State {
  State(ServiceLimits limits, Screening screening)
      : limits(limits), screening(std::move(screening)) {}

  const ServiceLimits limits;
  const Screening screening;
  std::uint16_t port = 0;
  // Before the I/O context: connections still held by its handlers count down as it goes, and
  // settle what they owe.
  std::atomic<std::size_t> connections{0};
  OwedReplies owed;

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  std::thread io_thread;

  // The requests waiting for next(), one queue for each lane that has one.
  struct Queue {
    std::condition_variable ready;
    std::deque<IncomingRequest> requests;
  };
  std::mutex mutex;
  Queue printers;
  Queue queries;
  bool stopped = false;
  bool draining = false;

  Queue& queue(Lane lane) { return lane == Lane::Queries ? queries : printers; }

  // Queues a request for next(), owing its reply from then on. When max_waiting already wait in
  // its lane, or the server drains and it would use the printers, the request is left as it was
  // (Busy); after stop() it is dropped, and its connection closes with it.
  Delivery deliver(IncomingRequest&& request, Lane lane) {
    Queue& waiting = queue(lane);
    {
      std::lock_guard lock(mutex);
      if (stopped) return Delivery::Dropped;
      if ((draining && lane == Lane::Printers) || waiting.requests.size() >= limits.max_waiting) {
        return Delivery::Busy;
      }
      // Counted under the same lock that drain() sets its flag with, so that drain() never sees
      // a queued request uncounted.
      owed.add();
      waiting.requests.push_back(std::move(request));
    }
    waiting.ready.notify_one();
    return Delivery::Queued;
  }

  void halt() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    printers.ready.notify_all();
    queries.ready.notify_all();
  }

  void accept();
  void run_io();
};

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::State& state)
      : stream_(std::move(socket)), state_(state) {
    ++state_.connections;
  }
  ~Connection() {
    settle();
    --state_.connections;
  }

  // Reads the next request's head. The whole request, body included, must arrive within the
  // read limit.
  void read() {
    parser_.emplace();
    // The head decides whether a body is read at all; its limit is set once the head is checked.
    parser_->body_limit(boost::none);
    stream_.expires_after(kReadLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->guarded([&] { self->on_head(error); });
                            });
  }

  // Sends a reply, then does what `after` says; a failed write closes the connection. Runs on the
  // I/O thread.
  void write(Response response, BodyPart body, AfterReply after) {
    response_ = std::move(response);
    stream_.expires_after(kWriteLimit);
    auto done = [self = shared_from_this(), after](beast::error_code error, std::size_t) {
      // Written or failed, the reply owed to the job loop's request is no longer owed.
      self->settle();
      self->guarded([&] {
        self->response_ = {};
        if (error) {
          self->close();
          return;
        }
        switch (after) {
          case AfterReply::ReadNext:
            self->read();
            break;
          case AfterReply::Close:
            self->close();
            break;
          case AfterReply::Linger:
            self->linger();
            break;
        }
      });
    };
    const std::array buffers{
        net::buffer(response_.head),
        net::buffer(response_.body.data(), body == BodyPart::Omit ? 0 : response_.body.size())};
    net::async_write(stream_, buffers, std::move(done));
  }

 private:
  // A handler that fails (a failed allocation, say) ends its own connection only.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception&) {
      close();
    }
  }

  Request head_view() const {
    const auto& head = parser_->get();
    return Request{.method = method_of(head.method()),
                   .target = std::string_view(head.target()),
                   .origin = field_view(head, http::field::origin),
                   .host = field_view(head, http::field::host),
                   .body = {}};
  }

  // Answers the request being read with `reply` and closes the connection, its body unread.
  void refuse(Reply reply) {
    const auto& head = parser_->get();
    const bool wanted_open = head.version() == 11 && head.keep_alive();
    write(make_response(std::move(reply), head.version(), wanted_open),
          body_part(method_of(head.method())),
          parser_->is_done() ? AfterReply::Close : AfterReply::Linger);
  }

  void refuse_as_too_large() {
    refuse(respond_json(413, std::string(kTooLargeBody), head_view().origin));
  }

  void on_head(beast::error_code error) {
    if (error) {
      close();
      return;
    }
    const Request head = head_view();
    if (auto refused = state_.screening.head(head, state_.port)) {
      refuse(std::move(*refused));
      return;
    }
    if (const auto announced = parser_->content_length();
        announced && *announced > state_.limits.max_body) {
      refuse_as_too_large();
      return;
    }
    parser_->body_limit(state_.limits.max_body);
    if (parser_->is_done()) {
      on_body({});
      return;
    }
    const auto& message = parser_->get();
    if (message.version() == 11 &&
        text::equal_ignoring_case(message[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->guarded([&] {
                           if (error) {
                             self->close();
                           } else {
                             self->read_body();
                           }
                         });
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->guarded([&] { self->on_body(error); });
                     });
  }

  void on_body(beast::error_code error) {
    if (error == http::error::body_limit) {
      refuse_as_too_large();
      return;
    }
    if (error) {
      close();
      return;
    }
    stream_.expires_never();
    auto message = parser_->release();
    parser_.reset();
    IncomingRequest request;
    request.method = method_of(message.method());
    request.version = message.version();
    request.keep_alive = message.version() == 11 && message.keep_alive();
    request.target = std::string(message.target());
    const auto owned = [](std::string_view value) { return std::string(value); };
    request.origin = field_view(message, http::field::origin).transform(owned);
    request.host = field_view(message, http::field::host).transform(owned);
    request.body = std::move(message.body());

    const Lane lane = state_.screening.lane(request.view());
    std::optional<Reply> reply;
    if (lane == Lane::AtOnce) {
      reply = state_.screening.at_once(request.view(), state_.port);
    } else {
      request.connection = shared_from_this();
      // A connection reads nothing more until this reply is written, so it owes one at most.
      owing_ = true;
      const Delivery delivery = state_.deliver(std::move(request), lane);
      if (delivery == Delivery::Queued) return;
      // Neither turned away nor dropped was counted: this connection owes nothing.
      owing_ = false;
      if (delivery == Delivery::Dropped) return;
      request.connection.reset();
      reply = respond_json(503, std::string(kBusyBody), request.origin);
    }
    write(make_response(std::move(*reply), request.version), body_part(request.method),
          after_reply(request.keep_alive));
  }

  // Stops sending, then reads and drops what the client still sends until it stops or the limit
  // passes, so that the client is not reset before it has read the reply.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    parser_.reset();
    buffer_ = {};
    drain_ = std::make_unique<std::array<char, kLingerBufferSize>>();
    stream_.expires_after(kLingerLimit);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  void settle() {
    if (owing_) state_.owed.settle();
    owing_ = false;
  }

  beast::tcp_stream stream_;
  HttpServer::State& state_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Response response_;
  std::unique_ptr<std::array<char, kLingerBufferSize>> drain_;
  // The job loop holds a request of this connection whose reply is not written yet.
  bool owing_ = false;
};

void HttpServer::State::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      accept_pause.expires_after(100ms);
      accept_pause.async_wait([this](beast::error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    if (connections.load() >= limits.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      try {
        std::make_shared<Connection>(std::move(socket), *this)->read();
      } catch (const std::exception&) {
        // The connection could not be set up; it closes as its socket goes.
      }
    }
    accept();
  });
}

// Runs the I/O context until it is stopped. A handler that throws has already lost its own
// connection; the others go on.
void HttpServer::State::run_io() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

Request IncomingRequest::view() const {
  return Request{.method = method,
                 .target = target,
                 .origin = origin ? std::optional<std::string_view>(*origin) : std::nullopt,
                 .host = host ? std::optional<std::string_view>(*host) : std::nullopt,
                 .body = body};
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::open(std::string_view address, ServiceLimits limits,
                                                     Screening screening) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("invalid socket address");
  std::uint16_t port = 0;
  const std::string_view port_text = address.substr(colon + 1);
  if (auto [end, error] =
          std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      error != std::errc{} || end != port_text.data() + port_text.size()) {
    return failure("invalid socket address");
  }
  beast::error_code error;
  const auto ip = net::ip::make_address(std::string(address.substr(0, colon)), error);
  if (error) return failure("invalid socket address");

  auto state = std::make_unique<State>(limits, std::move(screening));
  const tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), error);
  if (error) return failure(error_text(error));
  if (auto prepared = platform::prepare_listening_socket(
          static_cast<std::intptr_t>(state->acceptor.native_handle()));
      !prepared) {
    return failure(prepared.error());
  }
  state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return failure(error_text(error));
  state->port = state->acceptor.local_endpoint().port();

  state->accept();
  State* raw = state.get();
  state->io_thread = std::thread([raw] {
    raw->run_io();
    raw->halt();
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
  stop();
  if (state_->io_thread.joinable()) state_->io_thread.join();
  // Requests nobody took still hold their connections, whose sockets must go before the I/O
  // context does.
  state_->printers.requests.clear();
  state_->queries.requests.clear();
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::optional<IncomingRequest> HttpServer::next(Lane lane) {
  auto& waiting = state_->queue(lane);
  std::unique_lock lock(state_->mutex);
  waiting.ready.wait(lock, [&] { return state_->stopped || !waiting.requests.empty(); });
  if (state_->stopped) return std::nullopt;
  IncomingRequest request = std::move(waiting.requests.front());
  waiting.requests.pop_front();
  return request;
}

void HttpServer::send(IncomingRequest& request, Reply reply) {
  Response response = make_response(std::move(reply), request.version);
  net::post(state_->io,
            [connection = std::move(request.connection), response = std::move(response),
             body = body_part(request.method), after = after_reply(request.keep_alive)]() mutable {
              connection->write(std::move(response), body, after);
            });
}

bool HttpServer::drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(state_->mutex);
    state_->draining = true;
  }
  return state_->owed.wait_until_none(deadline);
}

void HttpServer::stop() {
  net::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->accept_pause.cancel();
    state->io.stop();
  });
  state_->halt();
}

}  // namespace quelm::print_server
