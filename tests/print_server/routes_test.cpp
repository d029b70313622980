#include "print_server/routes.hpp"

#include <gtest/gtest.h>

#include "print_server/job.hpp"

namespace quelm::print_server {
namespace {

ServiceSettings settings() {
  return ServiceSettings{.listen_address = "127.0.0.1:0",
                         .default_printer_host = "127.0.0.1",
                         .allowed_origins = {"https://app.example"}};
}

std::vector<std::pair<std::string, std::string>> headers_of(const Reply& reply) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const Header& header : reply.headers) headers.emplace_back(header.name, header.value);
  return headers;
}

const std::vector<std::pair<std::string, std::string>> kServiceHeaders = {
    {"Content-Type", "application/json"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Allow-Private-Network", "true"},
};

TEST(HandleRequest, RoutesByMethodAndExactPath) {
  struct Case {
    Method method;
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {Method::Options, "/print", 204, ""},
      {Method::Options, "/nowhere?x=1", 204, ""},
      {Method::Get, "/health", 200, R"({"status":"ok","version":"desktop-1.0.0"})"},
      {Method::Get, "/health/", 404, R"({"error":"Not found"})"},
      {Method::Get, "/health?x", 404, R"({"error":"Not found"})"},
      {Method::Post, "/health", 404, R"({"error":"Not found"})"},
      {Method::Head, "/health", 404, R"({"error":"Not found"})"},
      {Method::Get, "/print", 404, R"({"error":"Not found"})"},
      {Method::Get, "/test", 404, R"({"error":"Not found"})"},
      {Method::Other, "/print", 404, R"({"error":"Not found"})"},
      {Method::Post, "/print", 200,
       R"({"success":false,"error":"EOF while parsing a value at line 1 column 0"})"},
      {Method::Post, "/print/", 404, R"({"error":"Not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply =
        handle_request(Request{.method = c.method, .target = c.target}, settings(), 3001);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(headers_of(reply), kServiceHeaders);
  }
}

TEST(HandleRequest, PrintAndTestReportDecodingAndValidationFailures) {
  struct Case {
    std::string target;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"/print", "{}", R"({"success":false,"error":"Missing data array"})"},
      {"/print", R"({"data":[1],"usb":true,"printerName":""})",
       R"({"success":false,"error":"Missing printerName for USB mode"})"},
      // Double quotes of a message become apostrophes.
      {"/print", R"({"copies":"x"})",
       R"({"success":false,"error":"invalid type: string 'x', expected u32 at line 1 column 13"})"},
      {"/test", R"({"port":"x"})",
       R"({"success":false,"error":"invalid type: string 'x', expected u16 at line 1 column 11"})"},
      // A body that is not UTF-8 is read as empty text.
      {"/print", "{\"host\":\"\xff\"}",
       R"({"success":false,"error":"EOF while parsing a value at line 1 column 0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = handle_request(
        Request{.method = Method::Post, .target = c.target, .body = c.body}, settings(), 3001);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST(HandleRequest, AnswersOnlyItsOwnHostAndAllowedOrigins) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"127.0.0.1:3001", std::nullopt, 200, ""},
      {"localhost:3001", std::nullopt, 200, ""},
      {"LocalHost:3001", std::nullopt, 200, ""},
      {std::nullopt, std::nullopt, 200, ""},
      {"127.0.0.1:3001", "https://app.example", 200, ""},
      {"evil.example:3001", std::nullopt, 403, R"({"error":"Host not allowed"})"},
      {"127.0.0.1", std::nullopt, 403, R"({"error":"Host not allowed"})"},
      {"127.0.0.1:3002", std::nullopt, 403, R"({"error":"Host not allowed"})"},
      {"127.0.0.1:3001", "https://evil.example", 403, R"({"error":"Origin not allowed"})"},
      {"127.0.0.1:3001", "null", 403, R"({"error":"Origin not allowed"})"},
      {"127.0.0.1:3001", "https://app.example.evil", 403, R"({"error":"Origin not allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("-")) + " " + std::string(c.origin.value_or("-")));
    const Reply reply = handle_request(
        Request{.method = Method::Get, .target = "/health", .origin = c.origin, .host = c.host},
        settings(), 3001);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(
          headers_of(reply),
          (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    } else if (c.origin) {
      auto expected = kServiceHeaders;
      expected[1].second = std::string(*c.origin);
      expected.emplace_back("Vary", "Origin");
      EXPECT_EQ(headers_of(reply), expected);
    } else {
      EXPECT_EQ(headers_of(reply), kServiceHeaders);
    }
  }
}

TEST(PrintReplyJson, IsCompactAndKeepsStringsClosed) {
  EXPECT_EQ(to_json(PrintReply{}), R"({"success":true})");
  EXPECT_EQ(to_json(PrintReply{}).size(), 16u);
  EXPECT_EQ(to_json(PrintReply{false, R"(say "hi")"}), R"({"success":false,"error":"say 'hi'"})");
  EXPECT_EQ(to_json(PrintReply{false, "C:\\tmp\nline"}),
            R"({"success":false,"error":"C:\\tmp\nline"})");
  EXPECT_EQ(to_json(PrintReply{false, ""}), R"({"success":false,"error":""})");
}

}  // namespace
}  // namespace quelm::print_server
