#pragma once

// The part of the loopback update server that every system shares: the plain HTTP server with its
// reply table, its recording and its framings. The TLS front is per system
// (update_server_openssl.cpp on Linux, update_server_peer.cpp under Wine). Only for those files.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "update_server.hpp"

namespace quelm::testing {

struct UpdateServer::Impl {
  // Whatever else the server holds while it runs (a TLS context, a peer's control connection).
  // Declared before the I/O context so that it outlives the sessions that context still holds.
  std::shared_ptr<void> front;
  // Handles one accepted connection: the plain exchange unless a TLS front replaces it.
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> session;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  // What clients are told to use: the plain server's own port, or its TLS front's.
  std::string scheme = "http";
  std::string host = "127.0.0.1";
  std::uint16_t public_port = 0;

  mutable std::mutex mutex;
  std::map<std::string, Reply, std::less<>> replies;
  std::vector<RecordedRequest> recorded;

  Impl();

  // Listens on 127.0.0.1 with a new port and starts the server thread.
  void start();

  // Reads one request from `stream`, records it and writes the registered reply in its framing.
  // A reply cut short ends with `socket` reset at once, without any orderly close, as a server
  // that dies mid-body would; a stalled one waits for the client to close.
  template <typename Stream>
  boost::asio::awaitable<void> answer(Stream& stream, boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [read_error, read_size] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_error) co_return;
    RecordedRequest recorded_request;
    recorded_request.method = request.method_string();
    recorded_request.target = request.target();
    for (const auto& field : request) {
      recorded_request.headers.emplace_back(std::string(field.name_string()),
                                            std::string(field.value()));
    }
    const Reply reply = reply_for(recorded_request);
    const std::string bytes = reply_bytes(reply);
    auto [write_error, written] =
        co_await boost::asio::async_write(stream, boost::asio::buffer(bytes), use_tuple);
    for (std::uint64_t left = reply.filler; !write_error && left > 0;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, 64 * 1024));
      const std::string piece = filler_piece(reply, part);
      std::tie(write_error, written) =
          co_await boost::asio::async_write(stream, boost::asio::buffer(piece), use_tuple);
      left -= part;
    }
    if (!write_error && reply.filler > 0 && reply.framing == BodyFraming::Chunked) {
      std::tie(write_error, written) = co_await boost::asio::async_write(
          stream, boost::asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
    }
    if (!write_error && reply.framing == BodyFraming::Stalls) {
      // Nothing more is sent; the client sends nothing either, so the read ends only when the
      // client closes the connection (or the server stops).
      char ignored = 0;
      co_await stream.async_read_some(boost::asio::buffer(&ignored, 1), use_tuple);
    }
    if (write_error || reply.framing == BodyFraming::CutShort) drop(socket);
  }

 private:
  Reply reply_for(const RecordedRequest& request);
  static std::string reply_bytes(const Reply& reply);
  static std::string filler_piece(const Reply& reply, std::size_t size);
  static void drop(boost::asio::ip::tcp::socket& socket);
  boost::asio::awaitable<void> plain_session(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> accept_loop();
};

}  // namespace quelm::testing
