// The spooler transport where CUPS is the spooler: the bytes go to a CUPS queue as one raw job,
// through libcups. This is the only file that includes libcups.
#include <cups/cups.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "print_server/spooler.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same limit, and the same text when it runs out, as the Windows program's PowerShell
// process: a page tells a hung attempt apart by that text on either system.
constexpr auto kAttemptLimit = 10s;
// Of which the last second is kept for taking back a job that could not be completed.
constexpr auto kCancelReserve = 1s;
std::string time_limit_text() {
  return fmt::format("PowerShell: timeout tras {}s, proceso colgado abortado",
                     std::chrono::seconds(kAttemptLimit).count());
}

// What the Windows program answers for a printer name that the spooler does not know and no
// default printer to fall back to (1801 is ERROR_INVALID_PRINTER_NAME).
constexpr std::string_view kPrinterNotFound = "RAW:OPEN_FAIL:1801";
// A job that the spooler refused, as on Windows, followed by IPP's keyword for the reason.
constexpr std::string_view kJobRefused = "RAW:STARTDOC_FAIL:";
// IPP's own keyword (a job-state reason) for a queue whose printer-state is stopped.
constexpr std::string_view kPrinterStopped = "printer-stopped";
// IPP's keyword for a queue that refuses jobs, as the scheduler answers a job sent to one.
constexpr std::string_view kNotAccepting = "server-error-not-accepting-jobs";

constexpr const char* kDocumentName = "QUELM Print";
// How long one wait inside libcups lasts before it looks at the deadline again.
constexpr double kDeadlineCheckSeconds = 0.25;
// The data is written in parts so that a slow but steady queue cannot outlast the deadline.
constexpr std::size_t kWritePart = 64 * 1024;

// The end of a wait. libcups asks it, through its time-out callback, whether to go on waiting on
// the connection.
class Deadline {
 public:
  explicit Deadline(Clock::duration limit) : end_(Clock::now() + limit) {}
  bool passed() {
    if (!passed_ && Clock::now() >= end_) passed_ = true;
    return passed_;
  }
  int remaining_milliseconds() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
  }
  static int keep_waiting(http_t*, void* deadline) {
    return static_cast<Deadline*>(deadline)->passed() ? 0 : 1;
  }

 private:
  Clock::time_point end_;
  bool passed_ = false;
};

struct CloseConnection {
  void operator()(http_t* http) const { httpClose(http); }
};
struct DeleteMessage {
  void operator()(ipp_t* message) const { ippDelete(message); }
};
using Connection = std::unique_ptr<http_t, CloseConnection>;
using Message = std::unique_ptr<ipp_t, DeleteMessage>;

// The text of the libcups call that just failed: the time limit's when the deadline ended it,
// otherwise CUPS's own description.
std::string cups_failure_text(Deadline& deadline) {
  if (deadline.passed()) return time_limit_text();
  return fmt::format("CUPS: {}", cupsLastErrorString());
}

// Whether `name` is one the scheduler would give a queue: 1 to 127 bytes, none of them a control
// character, space, DEL or one of / \\ ? ' " #. Any other name is looked up nowhere: put into the
// queue's address it would be read as a path ("caja/../x") or cut at a fragment or query, and the
// scheduler would answer for some other resource, or refuse, instead of saying "no such queue".
bool is_queue_name(std::string_view name) {
  constexpr std::size_t kLongestQueueName = 127;
  constexpr std::string_view kNotInNames = "/\\?'\"#";
  if (name.empty() || name.size() > kLongestQueueName) return false;
  return std::ranges::none_of(name, [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f || kNotInNames.find(c) != std::string_view::npos;
  });
}

// The address of the queue `name` on the scheduler, and the resource part of it that requests
// go to (so that the scheduler's rules for that queue's location apply); nothing for a name that
// makes no URI.
struct QueueAddress {
  char uri[HTTP_MAX_URI];
  char resource[HTTP_MAX_URI];
};
std::optional<QueueAddress> queue_address(const std::string& name) {
  QueueAddress address;
  char scheme[32], user[HTTP_MAX_VALUE], host[HTTP_MAX_HOST];
  int port = 0;
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, address.uri, sizeof address.uri, "ipp", nullptr,
                       "localhost", ippPort(), "/printers/%s",
                       name.c_str()) != HTTP_URI_STATUS_OK ||
      httpSeparateURI(HTTP_URI_CODING_NONE, address.uri, scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, address.resource,
                      sizeof address.resource) != HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  return address;
}

// A queue as the scheduler describes it.
struct Queue {
  std::string name;  // as the scheduler spells it
  ipp_pstate_t state = IPP_PSTATE_IDLE;
  bool accepting = true;
  std::vector<std::string> reasons{};  // printer-state-reasons, "none" included when it says so
  bool stopped() const { return state == IPP_PSTATE_STOPPED; }
};

// The attributes of a queue that a lookup asks for and read_queue_attribute reads.
const char* const kQueueAttributes[] = {"printer-name", "printer-state", "printer-state-reasons",
                                        "printer-is-accepting-jobs"};

// Takes what `attribute` says of a queue into `queue`; other attributes change nothing.
void read_queue_attribute(Queue& queue, ipp_attribute_t* attribute) {
  const std::string_view name = ippGetName(attribute) ? ippGetName(attribute) : "";
  const ipp_tag_t type = ippGetValueTag(attribute);
  if (name == "printer-name" && type == IPP_TAG_NAME) {
    queue.name = ippGetString(attribute, 0, nullptr);
  } else if (name == "printer-state" && type == IPP_TAG_ENUM) {
    queue.state = static_cast<ipp_pstate_t>(ippGetInteger(attribute, 0));
  } else if (name == "printer-is-accepting-jobs" && type == IPP_TAG_BOOLEAN) {
    queue.accepting = ippGetBoolean(attribute, 0) != 0;
  } else if (name == "printer-state-reasons" && type == IPP_TAG_KEYWORD) {
    for (int i = 0; i < ippGetCount(attribute); ++i) {
      queue.reasons.emplace_back(ippGetString(attribute, i, nullptr));
    }
  }
}

// Asks the scheduler about the queue `name`; nothing when it has none by that name. Every request
// of an attempt goes over the attempt's own connection, so that the deadline bounds it. Not
// cupsGetNamedDest: for a name it does not find, it searches on connections of its own, which
// a scheduler that stopped answering holds for two minutes.
Result<std::optional<Queue>> find_queue(http_t* http, std::string_view name, Deadline& deadline) {
  if (!is_queue_name(name)) return std::optional<Queue>();
  const auto address = queue_address(std::string(name));
  if (!address) return std::optional<Queue>();
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address->uri);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kQueueAttributes)), nullptr, kQueueAttributes);
  // cupsDoRequest takes the request.
  const Message response{cupsDoRequest(http, request, address->resource)};
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<Queue>();
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return failure(cups_failure_text(deadline));
  }
  Queue queue{.name = std::string(name)};
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) == IPP_TAG_PRINTER) read_queue_attribute(queue, attribute);
  }
  return std::optional<Queue>(std::move(queue));
}

// The queue named `name` or, when the scheduler has none by that name, the user's default
// destination (LPDEST or PRINTER, else the scheduler's default), as the Windows program falls
// back to the user's default printer.
Result<Queue> choose_queue(http_t* http, std::string_view name, Deadline& deadline) {
  auto named = find_queue(http, name, deadline);
  if (!named) return failure(named.error());
  if (*named) return std::move(**named);
  const char* default_name = cupsGetDefault2(http);
  if (default_name == nullptr) {
    if (deadline.passed()) return failure(time_limit_text());
    return failure(std::string(kPrinterNotFound));
  }
  if (strcasecmp(default_name, std::string(name).c_str()) == 0) {
    return failure(std::string(kPrinterNotFound));
  }
  auto fallback = find_queue(http, default_name, deadline);
  if (!fallback) return failure(fallback.error());
  if (!*fallback) return failure(std::string(kPrinterNotFound));
  return std::move(**fallback);
}

// Creates the job that the document goes into, or says why the queue refused it.
Result<int> create_job(http_t* http, const Queue& queue, Deadline& deadline) {
  const auto address = queue_address(queue.name);
  if (!address) return failure(std::string(kPrinterNotFound));
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address->uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, kDocumentName);
  const Message response{cupsDoRequest(http, request, address->resource)};
  const ipp_status_t status = cupsLastError();
  if (deadline.passed()) return failure(time_limit_text());
  // No reply at all is a broken connection, not a refusal.
  if (!response) return failure(cups_failure_text(deadline));
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return failure(fmt::format("{}{}", kJobRefused, ippErrorString(status)));
  }
  ipp_attribute_t* job = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  if (job == nullptr) return failure("CUPS: no job-id in the reply to Create-Job");
  return ippGetInteger(job, 0);
}

// Hands `data` to the job as its one document, in the raw format so that no filter touches it.
Result<void> send_document(http_t* http, const Queue& queue, int job,
                           std::span<const std::uint8_t> data, Deadline& deadline) {
  if (cupsStartDocument(http, queue.name.c_str(), job, kDocumentName, CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    return failure(cups_failure_text(deadline));
  }
  for (std::size_t offset = 0; offset < data.size(); offset += kWritePart) {
    if (deadline.passed()) return failure(time_limit_text());
    const std::size_t length = std::min(kWritePart, data.size() - offset);
    if (cupsWriteRequestData(http, reinterpret_cast<const char*>(data.data() + offset), length) !=
        HTTP_STATUS_CONTINUE) {
      return failure(cups_failure_text(deadline));
    }
  }
  if (cupsFinishDocument(http, queue.name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return failure(cups_failure_text(deadline));
  }
  return {};
}

// A connection to the user's scheduler that gives up waiting at `deadline`.
Connection connect(Deadline& deadline) {
  // cupsServer() first: it also sets the port that ippPort() gives, when CUPS_SERVER names one.
  const char* server = cupsServer();
  Connection http{httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                               deadline.remaining_milliseconds(), nullptr)};
  if (http) httpSetTimeout(http.get(), kDeadlineCheckSeconds, &Deadline::keep_waiting, &deadline);
  return http;
}

// Takes back a job whose document did not arrive whole, on a connection of its own with the time
// kept for it, so that neither an empty job waits in the queue nor a job that did arrive prints
// again when the page retries. A failure here changes nothing of what the page is told.
void cancel_job(const Queue& queue, int job) {
  Deadline deadline(kCancelReserve);
  if (const Connection http = connect(deadline)) {
    cupsCancelJob2(http.get(), queue.name.c_str(), job, 0);
  }
}

// A scheduler that asks for a password gets none: libcups would otherwise ask on the terminal,
// with no time limit. The callback is this thread's.
void refuse_passwords() {
  cupsSetPasswordCB2(
      [](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; },
      nullptr);
}

// A question about printers waits for the scheduler this long in all: a page that asks for the
// state of a printer wants an answer while it is still worth showing.
constexpr auto kStatusLimit = 5s;
constexpr std::string_view kNotInstalled = "Impresora no instalada";

std::string status_failure_text(Deadline& deadline) {
  if (deadline.passed()) {
    return fmt::format("CUPS: sin respuesta tras {}s", std::chrono::seconds(kStatusLimit).count());
  }
  return fmt::format("CUPS: {}", cupsLastErrorString());
}

// Every queue of the scheduler (printers and classes), in its order.
Result<std::vector<Queue>> all_queues(http_t* http, Deadline& deadline) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kQueueAttributes)), nullptr, kQueueAttributes);
  const Message response{cupsDoRequest(http, request, "/")};
  // The scheduler's way of saying that it has no queue at all.
  if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Queue>{};
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return failure(status_failure_text(deadline));
  }
  // Each queue is one printer group; groups are separated by a change of group or by a separator
  // (an attribute without a name).
  std::vector<Queue> queues;
  bool in_queue = false;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute != nullptr;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER || ippGetName(attribute) == nullptr) {
      in_queue = false;
      continue;
    }
    if (!in_queue) queues.emplace_back();
    in_queue = true;
    read_queue_attribute(queues.back(), attribute);
  }
  std::erase_if(queues, [](const Queue& queue) { return queue.name.empty(); });
  return queues;
}

// A printer-state-reasons keyword without its severity suffix: the condition it names.
std::string_view condition_of(std::string_view keyword) {
  for (const std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (keyword.ends_with(suffix)) return keyword.substr(0, keyword.size() - suffix.size());
  }
  return keyword;
}

// What the scheduler knows of a queue, in the fields a page reads. The scheduler hears of the
// printer itself only through its backend's reports (the reasons), so every field but the feed
// button is its view: paper "ok" is "no report of a paper problem".
//   - The condition of a reason decides the field whatever its severity suffix: a receipt printer
//     with its roll out cannot print whether the backend calls that a warning or an error.
//   - connecting-to-device is not offline: backends report it at the start of every job, and one
//     that cannot reach the printer for long says offline-report.
//   - A queue that rejects jobs counts as paused: like a stopped one, it is held by an operator
//     and a job sent now would not print (its reason names it, in IPP's words).
//   - Any other condition reported as an error (a jam included) is an error of kind "other";
//     warnings and reports are only listed.
//   - `reason` lists the scheduler's own keywords, so that nothing it said is lost.
PrinterState state_of(const Queue& queue) {
  PrinterState state{.readiness = Readiness::Ready,
                     .online = true,
                     .cover_open = false,
                     .paper = Paper::Ok,
                     .error = PrinterError::None,
                     .paused = queue.stopped() || !queue.accepting};
  std::vector<std::string_view> words;
  for (const std::string& reason : queue.reasons) {
    if (reason == "none") continue;
    words.push_back(reason);
    const std::string_view condition = condition_of(reason);
    if (condition == "media-empty" || condition == "media-needed") {
      state.paper = Paper::End;
    } else if (condition == "media-low") {
      if (state.paper != Paper::End) state.paper = Paper::NearEnd;
    } else if (condition == "cover-open" || condition == "door-open") {
      state.cover_open = true;
    } else if (condition == "offline" || condition == "shutdown") {
      state.online = false;
    } else if (condition == "paused") {
      state.paused = true;
    } else if (condition == "media-jam" || std::string_view(reason).ends_with("-error")) {
      state.error = PrinterError::Other;
    }
  }
  if (!queue.accepting) words.push_back(kNotAccepting);
  state.reason = fmt::format("{}", fmt::join(words, ", "));
  state.readiness = readiness_of(
      state, queue.state == IPP_PSTATE_PROCESSING ? Readiness::Printing : Readiness::Ready);
  return state;
}

}  // namespace

Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data) {
  refuse_passwords();
  Deadline deadline(kAttemptLimit - kCancelReserve);
  const Connection http = connect(deadline);
  if (!http) return failure(cups_failure_text(deadline));

  auto queue = choose_queue(http.get(), printer_name, deadline);
  if (!queue) return failure(queue.error());
  // CUPS keeps taking jobs for a stopped queue and holds them until someone restarts it, which
  // may be hours later and after the page has given up or sent the job again: refuse instead.
  if (queue->stopped()) return failure(fmt::format("{}{}", kJobRefused, kPrinterStopped));

  auto job = create_job(http.get(), *queue, deadline);
  if (!job) return failure(job.error());
  auto sent = send_document(http.get(), *queue, *job, data, deadline);
  if (!sent) cancel_job(*queue, *job);
  return sent;
}

PrinterState spooler_printer_state(std::string_view printer_name) {
  refuse_passwords();
  Deadline deadline(kStatusLimit);
  const Connection http = connect(deadline);
  if (!http) return unknown_state(status_failure_text(deadline));
  const auto queue = find_queue(http.get(), printer_name, deadline);
  if (!queue) return unknown_state(status_failure_text(deadline));
  if (!*queue) return unknown_state(std::string(kNotInstalled));
  return state_of(**queue);
}

Result<std::vector<InstalledPrinter>> installed_printers() {
  refuse_passwords();
  Deadline deadline(kStatusLimit);
  const Connection http = connect(deadline);
  if (!http) return failure(status_failure_text(deadline));
  auto queues = all_queues(http.get(), deadline);
  if (!queues) return failure(queues.error());
  // The destination a job with an unknown printer name goes to (send_spooler), so that the list
  // marks the printer that such a job would reach. A default that names no queue marks none.
  const char* default_name = cupsGetDefault2(http.get());
  std::vector<InstalledPrinter> printers;
  for (const Queue& queue : *queues) {
    printers.push_back(
        {.name = queue.name,
         .is_default = default_name != nullptr && strcasecmp(default_name, queue.name.c_str()) == 0,
         .state = state_of(queue)});
  }
  return printers;
}

}  // namespace quelm::print_server
