// The spooler transport where CUPS is the spooler: the bytes go to a CUPS queue as one raw job,
// through libcups. This is the only file that includes libcups.
#include <cups/cups.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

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
  bool stopped = false;
};

// Asks the scheduler about the queue `name`; nothing when it has none by that name. Every request
// of an attempt goes over the attempt's own connection, so that the deadline bounds it. Not
// cupsGetNamedDest: for a name it does not find, it searches on connections of its own, which
// a scheduler that stopped answering holds for two minutes.
Result<std::optional<Queue>> find_queue(http_t* http, std::string_view name, Deadline& deadline) {
  if (!is_queue_name(name)) return std::optional<Queue>();
  const auto address = queue_address(std::string(name));
  if (!address) return std::optional<Queue>();
  static const char* const kWanted[] = {"printer-name", "printer-state"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, address->uri);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  // cupsDoRequest takes the request.
  const Message response{cupsDoRequest(http, request, address->resource)};
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<Queue>();
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return failure(cups_failure_text(deadline));
  }
  Queue queue{.name = std::string(name)};
  if (ipp_attribute_t* spelled = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
    queue.name = ippGetString(spelled, 0, nullptr);
  }
  if (ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM)) {
    queue.stopped = ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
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

}  // namespace

Result<void> send_spooler(std::string_view printer_name, std::span<const std::uint8_t> data) {
  // A scheduler that asks for a password gets none: libcups would otherwise ask on the terminal,
  // with no time limit. The callback is this thread's.
  cupsSetPasswordCB2(
      [](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; },
      nullptr);
  Deadline deadline(kAttemptLimit - kCancelReserve);
  const Connection http = connect(deadline);
  if (!http) return failure(cups_failure_text(deadline));

  auto queue = choose_queue(http.get(), printer_name, deadline);
  if (!queue) return failure(queue.error());
  // CUPS keeps taking jobs for a stopped queue and holds them until someone restarts it, which
  // may be hours later and after the page has given up or sent the job again: refuse instead.
  if (queue->stopped) return failure(fmt::format("{}{}", kJobRefused, kPrinterStopped));

  auto job = create_job(http.get(), *queue, deadline);
  if (!job) return failure(job.error());
  auto sent = send_document(http.get(), *queue, *job, data, deadline);
  if (!sent) cancel_job(*queue, *job);
  return sent;
}

PrinterState spooler_printer_state(std::string_view) { return unknown_state("not asked yet"); }

Result<std::vector<InstalledPrinter>> installed_printers() {
  return std::vector<InstalledPrinter>{};
}

}  // namespace quelm::print_server
