// The example exchanges of the documents against the real coordinator. A document quotes an
// exchange as two fenced blocks of type `http`: the request (request line, fields, a blank line,
// the body), then the answer (status line, the fields it shows, a blank line, the body). Each
// document's requests are sent in order, over loopback HTTP, to the real server and router of one
// fresh coordinator, and every answer must be the quoted one: its status line, each field it
// shows, and its body (a JSON body may be wrapped over lines; it is compared in compact form).
//
// The coordinator is the one of the one-machine set-up of docs/operations.md (the node `video-1`
// granted the five kinds a video worker offers, every other key at its default), its clock at
// 2024-01-01T00:00:00Z. The placeholders `<producer token>`, `<observer token>` and
// `<video-1 token>` in a request's fields stand for the tokens it was given; a request without
// `Host` or `Content-Length` gets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_server.hpp"
#include "coordinator/router.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace docs_exchanges {
namespace {

namespace fs = std::filesystem;
using support::replace_all;

// 2024-01-01T00:00:00Z, the time of every example.
constexpr std::int64_t kExampleTime = 1704067200;
constexpr std::string_view kExampleNode = "video-1";
const std::vector<std::string> kExampleKinds = {"sha256", "text_stats", "media.image-preview.v1",
                                                "media.video-transcode.v1",
                                                "media.video-poster.v1"};

// One fenced block of a document: the line of its opening fence, its type and its lines, with the
// fence's indentation taken off.
struct Fence {
  std::size_t line = 0;
  std::string type;
  std::vector<std::string> lines;
};

std::size_t indentation(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

std::vector<Fence> fences(const std::string& text) {
  std::vector<Fence> found;
  std::istringstream lines(text);
  std::string line;
  std::size_t number = 0;
  std::optional<Fence> open;
  std::size_t indent = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::size_t at = indentation(line);
    const std::string_view content = std::string_view(line).substr(at);
    if (!open) {
      if (!content.starts_with("```")) continue;
      open = Fence{number, std::string(content.substr(3)), {}};
      indent = at;
      continue;
    }
    if (content == "```") {
      found.push_back(std::move(*open));
      open.reset();
      continue;
    }
    open->lines.push_back(line.substr(std::min(indent, at)));
  }
  if (open) ADD_FAILURE() << "fence opened on line " << open->line << " is never closed";
  return found;
}

// One HTTP message as a document writes it.
struct Message {
  std::size_t line = 0;  // the line of its start line
  std::string start;     // request line or status line
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // the lines after the blank line, joined by "\n"

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](unsigned char a, unsigned char b) {
                       return std::tolower(a) == std::tolower(b);
                     })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

struct Exchange {
  Message request;
  Message answer;
};

// The message of an `http` block; a field line without a colon fails the test.
Message message_of(const Fence& fence) {
  Message message;
  message.line = fence.line + 1;
  if (fence.lines.empty()) {
    ADD_FAILURE() << "empty http block on line " << fence.line;
    return message;
  }
  message.start = fence.lines.front();
  std::size_t at = 1;
  for (; at < fence.lines.size() && !fence.lines[at].empty(); ++at) {
    const std::string& line = fence.lines[at];
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      ADD_FAILURE() << "line " << fence.line + 1 + at << " is no field: " << line;
      continue;
    }
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    message.fields.emplace_back(line.substr(0, colon),
                                value == std::string::npos ? "" : line.substr(value));
  }
  const std::size_t body_start = at + 1;
  for (std::size_t body_line = body_start; body_line < fence.lines.size(); ++body_line) {
    if (body_line > body_start) message.body += '\n';
    message.body += fence.lines[body_line];
  }
  return message;
}

bool is_answer(const Message& message) { return message.start.starts_with("HTTP/1.1 "); }

// The exchanges of a document: each `http` block of a request must be followed by the `http`
// block of its answer, with no other fenced block between them.
std::vector<Exchange> exchanges_of(const std::string& text) {
  std::vector<Exchange> found;
  std::optional<Message> request;
  for (const Fence& fence : fences(text)) {
    if (fence.type != "http") {
      if (request) {
        ADD_FAILURE() << "the request on line " << request->line << " has no answer block";
        request.reset();
      }
      continue;
    }
    Message message = message_of(fence);
    if (!request) {
      if (is_answer(message)) {
        ADD_FAILURE() << "the answer on line " << message.line << " follows no request";
      } else {
        request = std::move(message);
      }
      continue;
    }
    if (!is_answer(message)) {
      ADD_FAILURE() << "the request on line " << request->line
                    << " is followed by another request, not by its answer";
      request = std::move(message);
      continue;
    }
    found.push_back({std::move(*request), std::move(message)});
    request.reset();
  }
  if (request) ADD_FAILURE() << "the request on line " << request->line << " has no answer block";
  return found;
}

// A fresh coordinator of the examples, served over loopback HTTP by the real server.
class ExampleCoordinator {
 public:
  ExampleCoordinator()
      : setup_({std::string(kExampleNode)}),
        state_(open(setup_, clock_)),
        server_(std::make_unique<coordinator::HttpServer>(
            runtime_.executor(), *config::SocketAddress::parse("127.0.0.1:0"),
            coordinator::router(state_), coordinator::ServerOptions())),
        served_(boost::asio::co_spawn(runtime_.executor(), server_->serve(),
                                      boost::asio::use_future)) {}

  ~ExampleCoordinator() {
    server_->stop();
    served_.wait();
  }

  // The request's bytes on the wire: the placeholders replaced, Host and Content-Length added
  // where the document leaves them out.
  std::string wire_text(const Message& request) const {
    std::string text = request.start + "\r\n";
    if (!request.field("Host")) text += "Host: 127.0.0.1\r\n";
    for (auto [name, value] : request.fields) {
      replace_all(value, "<producer token>", setup_.producer_token);
      replace_all(value, "<observer token>", setup_.observer_token);
      for (const auto& [node, token] : setup_.node_tokens) {
        replace_all(value, "<" + node + " token>", token);
      }
      text += name + ": " + value + "\r\n";
    }
    if (!request.field("Content-Length") &&
        (!request.body.empty() || request.start.starts_with("POST ") ||
         request.start.starts_with("PUT "))) {
      text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    return text + "\r\n" + request.body;
  }

  support::HttpAnswer send(const Message& request) const {
    return support::http_exchange(server_->port(), wire_text(request));
  }

 private:
  static coordinator::Coordinator open(support::CoordinatorSetup& setup,
                                       const timekeeping::Clock& clock) {
    setup.capabilities = kExampleKinds;
    return coordinator::Coordinator::open(setup.record(), clock);
  }

  runtime::Runtime runtime_;
  support::CoordinatorSetup setup_;
  timekeeping::ManualClock clock_{kExampleTime};
  coordinator::Coordinator state_;
  std::unique_ptr<coordinator::HttpServer> server_;
  std::future<void> served_;
};

// The answer's body as the document must quote it: a JSON body in compact form.
std::string quoted_body(const Message& answer, const support::HttpAnswer& received,
                        std::string& problem) {
  const std::optional<std::string> type = received.header("content-type");
  if (!type || !type->starts_with("application/json")) return answer.body;
  try {
    return json::compact(json::parse(answer.body));
  } catch (const std::exception& error) {
    problem = std::string("the quoted JSON body does not parse: ") + error.what();
    return answer.body;
  }
}

void expect_answer(const Exchange& exchange, const support::HttpAnswer& received,
                   const std::string& where) {
  std::string status_line = "HTTP/1.1 " + std::to_string(received.status);
  if (!received.reason.empty()) status_line += " " + received.reason;
  EXPECT_EQ(exchange.answer.start, status_line) << where << ", answer on line "
                                                << exchange.answer.line;
  for (const auto& [name, value] : exchange.answer.fields) {
    EXPECT_EQ(received.header(name).value_or("(absent)"), value)
        << where << ", field " << name << " of the answer on line " << exchange.answer.line;
  }
  std::string problem;
  const std::string expected = quoted_body(exchange.answer, received, problem);
  EXPECT_EQ(problem, "") << where;
  EXPECT_EQ(received.body, expected) << where << ", body of the answer on line "
                                     << exchange.answer.line;
}

fs::path source_directory() { return fs::path(VELNOR_SOURCE_DIR); }

// Every document an operator reads: README.md, docs/*.md and examples/README.md, in name order.
std::vector<fs::path> documents() {
  std::vector<fs::path> found = {"README.md", "examples/README.md"};
  for (const fs::directory_entry& entry : fs::directory_iterator(source_directory() / "docs")) {
    if (entry.path().extension() == ".md") {
      found.push_back(entry.path().lexically_relative(source_directory()));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string document_name(const ::testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.string();
  std::replace_if(
      name.begin(), name.end(), [](unsigned char ch) { return !std::isalnum(ch); }, '_');
  return name;
}

class ExampleExchanges : public ::testing::TestWithParam<fs::path> {};

TEST_P(ExampleExchanges, EachQuotedAnswerIsTheRealCoordinatorsAnswer) {
  const fs::path document = GetParam();
  const std::string text = support::read_file(source_directory() / document);
  ASSERT_FALSE(text.empty()) << "cannot read " << document;
  const std::vector<Exchange> exchanges = exchanges_of(text);
  if (exchanges.empty()) GTEST_SKIP() << document << " quotes no exchange";

  const ExampleCoordinator coordinator;
  for (const Exchange& exchange : exchanges) {
    const std::string where = document.string() + " line " +
                              std::to_string(exchange.request.line) + " (" +
                              exchange.request.start + ")";
    support::HttpAnswer received;
    try {
      received = coordinator.send(exchange.request);
    } catch (const std::exception& error) {
      ADD_FAILURE() << where << ": " << error.what();
      continue;
    }
    expect_answer(exchange, received, where);
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ExampleExchanges, ::testing::ValuesIn(documents()),
                         document_name);

// The reference quotes exchanges; a reader that found none would pass every document.
TEST(ExampleExchangeReader, FindsTheExchangesOfTheReference) {
  for (const char* document : {"docs/api.md", "docs/operations.md"}) {
    const std::string text = support::read_file(source_directory() / document);
    EXPECT_FALSE(exchanges_of(text).empty()) << document << " quotes no exchange";
  }
}

}  // namespace
}  // namespace docs_exchanges
