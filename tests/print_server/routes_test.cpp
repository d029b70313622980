/*
 * Feeds requests built in memory to the routing functions and compares the outcome exactly, with
 * no socket or printer involved. handle_request turns a request into a Route that holds a finished
 * Reply, a PrinterTask or a PrinterQuery, and reply_of and task_of unwrap the first two. lane_of
 * sorts the same requests by where they are to be served, while task_reply and query_reply build
 * the reply once an outcome is known. The tests share one routing setup and one list of expected
 * headers, and most walk a table of cases, naming the current one with SCOPED_TRACE.
 */
#include "print_server/routes.hpp"

#include <gtest/gtest.h>

#include "print_server/job.hpp"

namespace quelm::print_server {
namespace {

// Stays above kRouting: constants of one source file are initialised in the order they are
// defined, and kRouting reads this one.
const std::vector<std::string> kAllowedOrigins = {"https://app.example"};
// The port is the one a Host header has to name. It is not a printer port: jobs whose body gives
// none are expected on 9100.
const Routing kRouting{
    .port = 3001, .default_printer_host = "printer.lan", .allowed_origins = kAllowedOrigins};

// The reply of a request that must be answered without a task.
Reply reply_of(const Request& request) {
  Route route = handle_request(request, kRouting);
  if (!std::holds_alternative<Reply>(route)) {
    // ADD_FAILURE records the failure and goes on, where a fatal assertion would need a function
    // returning void. The empty reply then lets the remaining cases of the caller's table run.
    ADD_FAILURE() << "a task or query instead of a reply";
    return Reply{};
  }
  return std::get<Reply>(std::move(route));
}

// The task of a request that must be handed to the printers.
PrinterTask task_of(const Request& request) {
  Route route = handle_request(request, kRouting);
  if (!std::holds_alternative<PrinterTask>(route)) {
    ADD_FAILURE() << "a reply instead of a task: " << std::get<Reply>(route).body;
    return PrinterTask{};
  }
  return std::get<PrinterTask>(std::move(route));
}

// Keeps the order, so a comparison with the result also catches a header that moved, was added or
// went missing. Pairs of strings need no comparison or printing code of their own.
std::vector<std::pair<std::string, std::string>> headers_of(const Reply& reply) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const Header& header : reply.headers) headers.emplace_back(header.name, header.value);
  return headers;
}

// The headers of a reply to a request without an Origin. The order matters twice: whole lists are
// compared, and tests below reach Access-Control-Allow-Origin as element 1.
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
  // OPTIONS gets 204 for a path that does not exist, while other methods need the path to the
  // letter: a trailing slash or a query string gives 404. POST /print with no body is routed
  // correctly, so it gets 200 and reports its failure in the body.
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
      {Method::Get, "/status", 404, R"({"error":"Not found"})"},
      {Method::Post, "/status/", 404, R"({"error":"Not found"})"},
      {Method::Post, "/printers", 404, R"({"error":"Not found"})"},
      {Method::Get, "/printers/", 404, R"({"error":"Not found"})"},
      {Method::Get, "/printers?all", 404, R"({"error":"Not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Neither host nor origin is set, which passes both checks, so method and path alone decide
    // the status.
    const Reply reply = reply_of(Request{.method = c.method, .target = c.target});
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
  // The column in a message is where the wrong value ends. In {"copies":"x"} the value takes
  // columns 11 to 13, hence 13; in {"port":"x"} it takes 9 to 11, hence 11. An empty printerName
  // counts as a missing one.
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
    const Reply reply =
        reply_of(Request{.method = Method::Post, .target = c.target, .body = c.body});
    // A job that cannot be decoded still gets 200, so a client has to read "success" and not the
    // status.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST(HandleRequest, HandsValidPrintJobsToThePrinters) {
  struct Case {
    std::string body;
    PrintJob job;
  };
  // Expected jobs leave out what should equal the PrintJob defaults. Host and port fall back
  // separately to printer.lan and 9100. A USB job comes out with one copy although four were asked
  // for. In the array form false and null fill usb and printerName, and the trailing copies and
  // retries may be left off.
  const Case cases[] = {
      {R"({"data":[65,66]})",
       PrintJob{.data = {65, 66}, .target = NetworkTarget{"printer.lan", 9100}}},
      {R"({"data":[1],"host":"127.0.0.9","port":9101,"copies":3,"retries":5})",
       PrintJob{
           .data = {1}, .target = NetworkTarget{"127.0.0.9", 9101}, .copies = 3, .retries = 5}},
      // Copies count at least once and retries stop at five.
      {R"({"data":[2],"copies":0,"retries":9})",
       PrintJob{.data = {2}, .target = NetworkTarget{"printer.lan", 9100}, .retries = 5}},
      {R"({"data":[7],"usb":true,"printerName":"Caja","copies":4})",
       PrintJob{.data = {7}, .target = UsbTarget{"Caja"}, .copies = 1}},
      // The array form, in declaration order.
      {R"([[9],false,null,"shop",9200])",
       PrintJob{.data = {9}, .target = NetworkTarget{"shop", 9200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Kept in a named variable because job, and later usb and network, point into it.
    const PrinterTask task =
        task_of(Request{.method = Method::Post, .target = "/print", .body = c.body});
    const auto* job = std::get_if<PrintJob>(&task);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->data, c.job.data);
    EXPECT_EQ(job->copies, c.job.copies);
    EXPECT_EQ(job->retries, c.job.retries);
    // Has to be fatal: the std::get calls below read the expected target as the same alternative
    // and would throw if the two differed.
    ASSERT_EQ(job->target.index(), c.job.target.index());
    if (const auto* usb = std::get_if<UsbTarget>(&job->target)) {
      EXPECT_EQ(usb->printer_name, std::get<UsbTarget>(c.job.target).printer_name);
    } else {
      const auto& network = std::get<NetworkTarget>(job->target);
      EXPECT_EQ(network.host, std::get<NetworkTarget>(c.job.target).host);
      EXPECT_EQ(network.port, std::get<NetworkTarget>(c.job.target).port);
    }
  }
}

TEST(HandleRequest, HandsConnectionTestsToThePrinters) {
  struct Case {
    std::string body;
    NetworkTarget target;
  };
  // Each missing field is filled on its own: {"port":9300} keeps the default host, and a body with
  // only a host keeps port 9100.
  const Case cases[] = {
      {"{}", NetworkTarget{"printer.lan", 9100}},
      // A test needs no data and ignores USB mode: it always probes the network address.
      {R"({"usb":true,"host":"127.0.0.9"})", NetworkTarget{"127.0.0.9", 9100}},
      {R"({"port":9300})", NetworkTarget{"printer.lan", 9300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PrinterTask task =
        task_of(Request{.method = Method::Post, .target = "/test", .body = c.body});
    const auto* test = std::get_if<ConnectionTest>(&task);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->target.host, c.target.host);
    EXPECT_EQ(test->target.port, c.target.port);
  }
}

TEST(HandleRequest, AsksThePrintersStateBesideTheJobs) {
  struct Case {
    Method method;
    std::string target;
    std::string body;
    std::optional<PrintTarget> status;  // the printer asked; nothing for the printer list
  };
  const Case cases[] = {
      {Method::Post, "/status", "{}", NetworkTarget{"printer.lan", 9100}},
      {Method::Post, "/status", R"({"host":"127.0.0.9","port":9300,"data":[1]})",
       NetworkTarget{"127.0.0.9", 9300}},
      {Method::Post, "/status", R"({"usb":true,"printerName":"Caja 1"})", UsbTarget{"Caja 1"}},
      {Method::Get, "/printers", "", std::nullopt},
      // A listing reads no body.
      {Method::Get, "/printers", "not json", std::nullopt},
  };
  for (const Case& c : cases) {
    // The body is part of the trace because several cases share a path.
    SCOPED_TRACE(c.target + " " + c.body);
    const Request request{.method = c.method, .target = c.target, .body = c.body};
    EXPECT_EQ(lane_of(request), Lane::Queries);
    // Holds the query that the pointers below look into, so it has to outlive them.
    Route route = handle_request(request, kRouting);
    const auto* query = std::get_if<PrinterQuery>(&route);
    ASSERT_NE(query, nullptr);
    // An empty optional marks a listing, which has no target to compare.
    if (!c.status) {
      EXPECT_TRUE(std::holds_alternative<PrinterListQuery>(*query));
      continue;
    }
    const auto* status = std::get_if<StatusQuery>(query);
    ASSERT_NE(status, nullptr);
    ASSERT_EQ(status->target.index(), c.status->index());
    if (const auto* usb = std::get_if<UsbTarget>(&status->target)) {
      EXPECT_EQ(usb->printer_name, std::get<UsbTarget>(*c.status).printer_name);
    } else {
      EXPECT_EQ(std::get<NetworkTarget>(status->target).host,
                std::get<NetworkTarget>(*c.status).host);
      EXPECT_EQ(std::get<NetworkTarget>(status->target).port,
                std::get<NetworkTarget>(*c.status).port);
    }
  }

  // Print jobs and connection tests take the printers' lane; everything else is answered at once.
  EXPECT_EQ(lane_of(Request{.method = Method::Post, .target = "/print"}), Lane::Printers);
  // Neither of these two requests has a body, and handle_request would answer such a /print itself
  // with a decoding error. The lane is the printers' all the same, so it does not depend on
  // whether the body is valid.
  EXPECT_EQ(lane_of(Request{.method = Method::Post, .target = "/test"}), Lane::Printers);
  EXPECT_EQ(lane_of(Request{.method = Method::Get, .target = "/health"}), Lane::AtOnce);
  // /status is a query only as POST. With GET it is an unknown route, and its 404 needs no
  // printer.
  EXPECT_EQ(lane_of(Request{.method = Method::Get, .target = "/status"}), Lane::AtOnce);
}

TEST(HandleRequest, RefusesAStatusRequestThatNamesNoPrinter) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Unlike /print and /test, a bad status request gets 400 and a body without "success". Port
  // 70000 is above 65535, the largest u16, and its last digit stands in column 13.
  const Case cases[] = {
      {"", R"({"error":"EOF while parsing a value at line 1 column 0"})"},
      {R"({"usb":true})", R"({"error":"Missing printerName for USB mode"})"},
      {R"({"usb":true,"printerName":""})", R"({"error":"Missing printerName for USB mode"})"},
      {R"({"port":70000})",
       R"({"error":"invalid value: integer `70000`, expected u16 at line 1 column 13"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = reply_of(Request{.method = Method::Post,
                                         .target = "/status",
                                         .origin = "https://app.example",
                                         .body = c.body});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, c.reply);
    // Element 1 is Access-Control-Allow-Origin. An allowed origin is echoed in place of the star,
    // on error replies too, so the page can read the reason.
    EXPECT_EQ(headers_of(reply)[1], (std::pair<std::string, std::string>{
                                        "Access-Control-Allow-Origin", "https://app.example"}));
  }
  // Like the other routes, nothing is asked for a page of another site.
  for (const auto& [method, target] :
       {std::pair{Method::Post, "/status"}, std::pair{Method::Get, "/printers"}}) {
    // The body {} would be a valid status request for the default printer, so the 403 can only
    // come from the origin.
    const Reply refused = reply_of(Request{
        .method = method, .target = target, .origin = "https://evil.example", .body = "{}"});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"Origin not allowed"})");
  }
}

TEST(QueryReply, CarriesTheAnswerOrWhyThePrintersCouldNotBeAsked) {
  const Request request{.method = Method::Get, .target = "/printers"};
  // The answer is JSON text already and becomes the body unchanged.
  const Reply listed = query_reply(request, std::string(R"({"printers":[]})"));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"({"printers":[]})");
  EXPECT_EQ(headers_of(listed), kServiceHeaders);
  const Reply failed = query_reply(request, failure("CUPS: \"nope\"\n"));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"CUPS: \"nope\"\u000a"})");
}

TEST(TaskReply, CarriesTheOutcomeWithTheServiceHeaders) {
  // A default PrintReply stands for success.
  const Reply done = task_reply(Request{.method = Method::Post, .target = "/print"}, PrintReply{});
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, R"({"success":true})");
  EXPECT_EQ(headers_of(done), kServiceHeaders);

  const Reply failed = task_reply(
      Request{.method = Method::Post, .target = "/test", .origin = "https://app.example"},
      PrintReply{.success = false, .error = "Timeout: impresora no responde"});
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, R"({"success":false,"error":"Timeout: impresora no responde"})");
  // With an allowed origin, two things differ from the plain list: the origin replaces the star,
  // and Vary: Origin comes last, telling caches that the reply depends on who asked.
  auto expected = kServiceHeaders;
  expected[1].second = "https://app.example";
  expected.emplace_back("Vary", "Origin");
  EXPECT_EQ(headers_of(failed), expected);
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
    const Reply reply = reply_of(
        Request{.method = Method::Get, .target = "/health", .origin = c.origin, .host = c.host});
    EXPECT_EQ(reply.status, c.status);
    // The body is compared for refusals only, which is why the 200 rows leave it empty.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, c.body);
      // A refusal has no Access-Control headers at all, so a browser does not let the page read
      // it.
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
  // {"success":true} is 16 characters long, which leaves no room for a space or an error field.
  EXPECT_EQ(to_json(PrintReply{}).size(), 16u);
  EXPECT_EQ(to_json(PrintReply{false, R"(say "hi")"}), R"({"success":false,"error":"say 'hi'"})");
  EXPECT_EQ(to_json(PrintReply{false, "C:\\tmp\nline"}),
            R"({"success":false,"error":"C:\\tmp\nline"})");
  // Whether "error" is written depends on success, not on the text: a failure with an empty
  // message still has the field.
  EXPECT_EQ(to_json(PrintReply{false, ""}), R"({"success":false,"error":""})");
}

}  // namespace
}  // namespace quelm::print_server
