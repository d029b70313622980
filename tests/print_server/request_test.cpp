/*
 * Takes a print request through its two steps: JSON text is decoded into a record, and the record
 * becomes a job with defaults and limits applied. Decoding checks syntax, types and number ranges,
 * while building decides what a valid record means, so a retry count of 4294967295 decodes
 * unchanged and is capped later. Both steps return either a value or an error text, and the tables
 * compare those texts in full, so wording and position are part of the behaviour.
 */
#include "print_server/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelm::print_server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unknown keys are skipped with their whole value, however it is nested. Null counts as absent for
// the port, the host and the printer name; the refusal table shows that data, usb and copies do
// not allow it.
TEST(DecodePrintRequest, AcceptsRecords) {
  struct Case {
    std::string body;
    PrintRequest expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"data":[0,255],"usb":false,"printerName":"Caja","host":"printer.example","port":9101,)"
       R"("copies":3,"retries":2})",
       {Bytes{0, 255}, false, "Caja", "printer.example", 9101, 3, 2}},
      {" \n\t{ \"data\" : [ 1 , 2 ] }\r\n ", {.data = Bytes{1, 2}}},
      {R"({"port":null,"host":null,"printerName":null})", {}},
      {R"({"Data":[1]})", {}},  // keys are case-sensitive: not `data`
      {R"({"x":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9"},"data":[7]})", {.data = Bytes{7}}},
      {R"({"d\u0061ta":[5]})", {.data = Bytes{5}}},
      {R"({"host":"a\"b\\c\u00f1\ud83d\ude00"})", {.host = "a\"b\\c\xc3\xb1\xf0\x9f\x98\x80"}},
      {R"({"copies":0,"retries":4294967295})", {.copies = 0, .retries = 4294967295u}},
      // The array form holds the values in declaration order; missing ones keep their defaults.
      {R"([[1,2],true,"Caja"])", {.data = Bytes{1, 2}, .usb = true, .printer_name = "Caja"}},
      {R"([[9],false,null,"h",80,2,1])", {Bytes{9}, false, {}, "h", 80, 2, 1}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_print_request(c.body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Compared field by field, so that a failure shows which one differs. A field the body leaves
    // out must equal that of a default record.
    EXPECT_EQ(decoded->data, c.expected.data);
    EXPECT_EQ(decoded->usb, c.expected.usb);
    EXPECT_EQ(decoded->printer_name, c.expected.printer_name);
    EXPECT_EQ(decoded->host, c.expected.host);
    EXPECT_EQ(decoded->port, c.expected.port);
    EXPECT_EQ(decoded->copies, c.expected.copies);
    EXPECT_EQ(decoded->retries, c.expected.retries);
  }
}

// The column is the number of characters read on the current line, including the one that gave the
// error away. In {"data":[256]} nine come before the number and three belong to it, hence column
// 12. An empty body has read nothing, hence column 0.
TEST(DecodePrintRequest, RefusesWithReaderMessageAndPosition) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A number written with a fraction or an exponent is a floating point value even when it is
  // whole, so 1e2 is refused as a byte. So is -0, since an integer would lose its sign. A repeated
  // field is reported at the end of its second key, before its value is read. A stray comma reads
  // "trailing comma" in a known list but "expected value" in a skipped one.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"hello", "expected value at line 1 column 1"},
      {"{\n  \"data\": x\n}", "expected value at line 2 column 11"},
      {R"("x")", R"(invalid type: string "x", expected struct PrintRequest at line 1 column 3)"},
      {"42", "invalid type: integer `42`, expected struct PrintRequest at line 1 column 2"},
      {"null", "invalid type: null, expected struct PrintRequest at line 1 column 4"},
      {R"({"data":[1,2,3]} x)", "trailing characters at line 1 column 18"},
      {R"({"data":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"data":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"data":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 12"},
      {R"({"data":[-0]})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 11"},
      {R"({"data":[1e2]})",
       "invalid type: floating point `100.0`, expected u8 at line 1 column 12"},
      // Below the smallest double reads as zero; above the largest is out of range, however the
      // magnitude is written.
      {R"({"data":[1e-400]})",
       "invalid type: floating point `0.0`, expected u8 at line 1 column 15"},
      {R"({"data":[1e400]})", "number out of range at line 1 column 14"},
      {R"({"data":[)" + std::string(400, '9') + R"(e-10]})",
       "number out of range at line 1 column 413"},
      {R"({"data":[0.)" + std::string(400, '0') + R"(1]})",
       "invalid type: floating point `0.0`, expected u8 at line 1 column 412"},
      {R"({"data":[01]})", "invalid number at line 1 column 11"},
      {R"({"data":[1,2,]})", "trailing comma at line 1 column 14"},
      {R"({"data":[1 2]})", "expected `,` or `]` at line 1 column 12"},
      {R"({"data":"abc"})",
       R"(invalid type: string "abc", expected a sequence at line 1 column 13)"},
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"data":[1],"data":[2]})", "duplicate field `data` at line 1 column 18"},
      {R"({"usb":1})", "invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"usb":null})", "invalid type: null, expected a boolean at line 1 column 11"},
      {R"({"usb":tru})", "expected ident at line 1 column 11"},
      {R"({"host":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":"9100"})", R"(invalid type: string "9100", expected u16 at line 1 column 14)"},
      {R"({"copies":null})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"({"copies":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"retries":-3})", "invalid value: integer `-3`, expected u32 at line 1 column 13"},
      {R"({"printerName":"a",})", "trailing comma at line 1 column 20"},
      {R"({"data":[1])", "EOF while parsing an object at line 1 column 11"},
      {R"({"data":[1)", "EOF while parsing a list at line 1 column 10"},
      {R"({"host":"abc)", "EOF while parsing a string at line 1 column 12"},
      {"{\"host\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {R"({"host":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"host":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({data:[1]})", "key must be a string at line 1 column 2"},
      {R"({"data" [1]})", "expected `:` at line 1 column 9"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"([[1],true,"p","h",80,2,1,9])", "trailing characters at line 1 column 26"},
      {R"([[1],true,"p","h",80,2,1,])", "trailing comma at line 1 column 26"},
      {std::string(R"({"x":)") + std::string(200, '['),
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_print_request(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.message);
  }
}

// The object takes one level and the arrays 126, so 127 levels pass. In the refusal table the
// 127th bracket is one too many: five characters come before the brackets, and 5 + 127 is column
// 132.
TEST(DecodePrintRequest, SkipsDeepButBoundedUnknownValues) {
  // 126 levels inside the record's own object are still within bounds.
  const std::string body =
      R"({"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"data":[1]})";
  auto decoded = decode_print_request(body);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->data, Bytes{1});
}

// A default replaces a missing value, not an odd one: an empty host and port 0 go into the job as
// given. Zero copies is the exception and becomes one.
TEST(BuildPrintJob, AppliesDefaultsAndBounds) {
  struct Case {
    std::string name;
    PrintRequest request;
    std::uint32_t copies;
    std::uint32_t retries;
    PrintTarget target;
  };
  // Every row needs data, because a request without it is refused before any default applies.
  const Bytes data{65};
  // Seven copies stay seven for a network printer but become one in USB mode, where the retries
  // still count. A retry count of 100 becomes 5, and 2 stays 2.
  const Case cases[] = {
      {"defaults", {.data = data}, 1, 0, NetworkTarget{"127.0.0.1", 9100}},
      {"zero copies run once", {.data = data, .copies = 0}, 1, 0, NetworkTarget{"127.0.0.1", 9100}},
      {"copies kept in network mode",
       {.data = data, .copies = 7},
       7,
       0,
       NetworkTarget{"127.0.0.1", 9100}},
      {"retries capped at five",
       {.data = data, .retries = 100},
       1,
       5,
       NetworkTarget{"127.0.0.1", 9100}},
      {"host and port used unchanged",
       {.data = data, .host = "", .port = 0},
       1,
       0,
       NetworkTarget{"", 0}},
      {"printer name ignored in network mode",
       {.data = data, .printer_name = "Caja", .port = 9},
       1,
       0,
       NetworkTarget{"127.0.0.1", 9}},
      {"usb mode prints one copy",
       {.data = data, .usb = true, .printer_name = "Caja", .host = "h", .copies = 7, .retries = 2},
       1,
       2,
       UsbTarget{"Caja"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the host for requests that name none; the row with an empty host
    // shows that it does not replace a given one.
    auto job = build_print_job(c.request, "127.0.0.1");
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->data, data);
    EXPECT_EQ(job->copies, c.copies);
    EXPECT_EQ(job->retries, c.retries);
    // Must stop the test on a mismatch, because std::get below throws when the target holds the
    // other kind.
    ASSERT_EQ(job->target.index(), c.target.index());
    if (const auto* usb = std::get_if<UsbTarget>(&job->target)) {
      EXPECT_EQ(usb->printer_name, std::get<UsbTarget>(c.target).printer_name);
    } else {
      const auto& network = std::get<NetworkTarget>(job->target);
      EXPECT_EQ(network.host, std::get<NetworkTarget>(c.target).host);
      EXPECT_EQ(network.port, std::get<NetworkTarget>(c.target).port);
    }
  }
}

// The data is checked before the printer name: the second row lacks both and gets the message
// about data.
TEST(BuildPrintJob, RefusesIncompleteRequests) {
  struct Case {
    std::string name;
    PrintRequest request;
    std::string error;
  };
  // An empty printer name counts as missing in USB mode, although an empty host is accepted in
  // network mode.
  const Case cases[] = {
      {"no data", {}, "Missing data array"},
      {"no data comes first", {.usb = true}, "Missing data array"},
      {"usb without name", {.data = {1}, .usb = true}, "Missing printerName for USB mode"},
      {"usb with empty name",
       {.data = {1}, .usb = true, .printer_name = ""},
       "Missing printerName for USB mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = build_print_job(c.request, "127.0.0.1");
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error(), c.error);
  }
}

}  // namespace
}  // namespace quelm::print_server
