/*
 * Answers the box's HTTP requests from the last report the emulator loop published. A request
 * passes through a fixed order: scripted faults that replace the reply, the scripted log, the
 * diagnostics routes, reboot and probe, and finally the documents built from the report. Faults
 * that alter delivery and not content are applied afterwards in answer(). The report is shared
 * under report_mutex_, and a granted reboot is left as a flag for the loop to collect.
 */
#include "tools/kel-box-emu/box_http_service.h"

#include "tools/kel-box-emu/box_probe_routes.h"
#include "tools/kel-box-emu/box_reboot.h"
#include "tools/kel-box-emu/box_telemetry_json.h"

namespace kel::boxemu {
namespace {

std::string box_http_reply(int status, const std::string& body) {
  return kel::emu::http_reply_bytes(status, "application/json", body);
}

}  // namespace

// The routes and the fault lookup refer to the options, which must therefore outlive the service.
BoxHttpService::BoxHttpService(const BoxOptions& options)
    : options_(options),
      diag_routes_(options.diag, options.name),
      loop_([this](const std::string& request, const kel::emu::HttpConnectionEnds& ends) {
        return answer(request, ends);
      }) {}

BoxHttpService::~BoxHttpService() { stop(); }

// A request may be answered before the first publish; it then sees a default-constructed report.
bool BoxHttpService::start(uint32_t bind_address, uint16_t port, std::string* error) {
  return loop_.start(bind_address, port, error);
}

void BoxHttpService::stop() { loop_.stop(); }

void BoxHttpService::publish(const BoxReport& report) {
  // The capture loop never waits on a request being answered: while one holds the report, this
  // publication is left out and the next one, a tenth of a second later, takes its place.
  std::unique_lock<std::mutex> lock(report_mutex_, std::try_to_lock);
  if (lock.owns_lock()) report_ = report;
}

std::string BoxHttpService::reply_for(const std::string& request, const HttpFault** fault,
                                      const kel::emu::HttpConnectionEnds& ends) {
  *fault = nullptr;
  // Only the request line is used. For "GET /api/v1/diag?x=1 HTTP/1.1" the spaces are at 3 and 20,
  // so the target is the 16 characters between them, later split into path and query. A line
  // without a second space gets 400.
  const size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) return box_http_reply(400, "{\"ok\":false}");
  std::string path = line.substr(first + 1, second - first - 1);
  const size_t question = path.find('?');
  const std::string query = question == std::string::npos ? std::string() : path.substr(question + 1);
  path = path.substr(0, question);
  // There is no break, so when several faults name the same path the last one applies. The pointer
  // refers into the options and stays valid after this method returns.
  for (const HttpFault& f : options_.http_faults)
    if (f.path == path) *fault = &f;
  if (*fault && (*fault)->kind == HttpFault::Kind::kStatus)
    return box_http_reply((*fault)->status, "{\"ok\":false,\"error\":\"scripted\"}");

  if (*fault && (*fault)->kind == HttpFault::Kind::kNotJson)
    return box_http_reply(200, "<html><body>scripted</body></html>");
  // Returned here because an empty body further down means an unknown path and would become a 404.
  if (*fault && (*fault)->kind == HttpFault::Kind::kEmpty) return box_http_reply(200, "");
  const bool oversize = *fault && (*fault)->kind == HttpFault::Kind::kOversize;
  if (path == "/api/v1/logs" && options_.logs_report.scripted && !oversize) return box_logs_report_reply(options_.logs_report);
  // Runs even for an oversize fault, whose reply is then built below, so a mixer request still
  // steps its counters.
  if (const std::optional<BoxDiagReply> diag =
          diag_routes_.answer(line.substr(0, first), line.substr(first + 1, second - first - 1));
      diag && !oversize)
    return box_http_reply(diag->status, diag->body);

  if (path == kRebootPath || path == "/api/v1/probe") {
    bool owner_streams = false;
    {
      // Only the one flag is copied under the lock, so that the answer is worked out without
      // holding up publish().
      std::lock_guard<std::mutex> lock(report_mutex_);
      owner_streams = report_.owner.state != 0;
    }
    const std::string method = line.substr(0, first);
    if (path == kRebootPath) {
      const RebootAnswer answer = answer_reboot(method, query, options_, owner_streams);
      if (answer.restart && *fault == nullptr) reboot_requested_.store(true);  // a scripted answer reboots nothing
      return box_http_reply(answer.status, answer.body);
    }
    const auto [status, body] =
        box_probe_reply(method, query, ends.peer_address, ends.local_address, owner_streams, options_.probe_faults,
                        options_.realtime);
    return box_http_reply(status, body);
  }

  std::string body;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    if (path == "/api/v1/telemetry")
      body = box_telemetry_json(report_, options_, diag_routes_.telemetry_request());
    else if (path == "/api/v1/health")
      body = box_health_json(report_);
    else if (path == "/api/v1/card")
      body = box_card_json(report_, options_);
  }
  // Replaces whatever was built, so a path that has no document also gets this padded 200 reply
  // instead of a 404.
  if (*fault && (*fault)->kind == HttpFault::Kind::kOversize)
    body = "{\"ok\":true,\"pad\":\"" + std::string(kOversizeBytes, 'x') + "\"}";
  if (body.empty()) return box_http_reply(404, "{\"ok\":false,\"error\":\"not_found\"}");
  return box_http_reply(200, body);
}

// A silent or trickled request is still worked out in full first, so its side effects, such as
// raised counters, happen as usual.
kel::emu::HttpAnswer BoxHttpService::answer(const std::string& request, const kel::emu::HttpConnectionEnds& ends) {
  const HttpFault* fault = nullptr;
  kel::emu::HttpAnswer a;
  a.bytes = reply_for(request, &fault, ends);
  if (fault && fault->kind == HttpFault::Kind::kSilent) a.silent = true;
  if (fault && fault->kind == HttpFault::Kind::kTrickle) a.trickle_byte_ms = kTrickleByteMs;
  return a;
}

}  // namespace kel::boxemu
