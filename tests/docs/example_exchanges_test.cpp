// The example exchanges of the documents against the real coordinator. A document quotes an
// exchange as two fenced blocks of type `http`: the request (request line, fields, a blank line,
// the body), then the answer (status line, the fields it shows, a blank line, the body). Each
// document's requests are sent in order, over loopback HTTP, to the real server and router of one
// fresh coordinator, and every answer must be the quoted one: its status line, each field it
// shows, and its body (a JSON body may be wrapped over lines; it is compared in compact form).
//
// The coordinator is the one of the one-machine set-up of docs/operations.md (the node `video-1`
// granted the five kinds a video worker offers, every other key at its default), its clock at
// 2024-01-01T00:00:00Z. A request without `Host` or `Content-Length` gets them.
//
// A placeholder is a name in angle brackets, lower-case letters, digits, spaces, dots and
// hyphens (`<claim id>`). `<producer token>`, `<observer token>` and `<video-1 token>` stand for
// the tokens the coordinator was given. Any other placeholder stands for a value the coordinator
// chose: its first use, in an answer, matches whatever the coordinator sent there (up to the text
// that follows it) and names that value; from then on the placeholder is that value, in the
// requests and answers that follow it. A request that uses a placeholder no answer has named
// fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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

// The values the placeholders of one document stand for, by name (without the brackets).
using Bindings = std::map<std::string, std::string>;

bool placeholder_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '-';
}

// A quoted text cut into literal pieces and placeholders, in order.
struct Piece {
  bool placeholder = false;
  std::string text;  // the literal text, or the placeholder's name
};

std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  std::string literal;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t close = text[at] == '<' ? text.find('>', at) : std::string_view::npos;
    const std::string_view name =
        close == std::string_view::npos ? std::string_view() : text.substr(at + 1, close - at - 1);
    const bool is_placeholder = !name.empty() && name.front() >= 'a' && name.front() <= 'z' &&
                                std::all_of(name.begin(), name.end(), placeholder_character);
    if (!is_placeholder) {
      literal += text[at++];
      continue;
    }
    if (!literal.empty()) pieces.push_back({false, std::move(literal)});
    literal.clear();
    pieces.push_back({true, std::string(name)});
    at = close + 1;
  }
  if (!literal.empty()) pieces.push_back({false, std::move(literal)});
  return pieces;
}

// `text` with every bound placeholder replaced by its value; an unbound one is left as written
// and reported through `unbound`.
std::string substituted(std::string_view text, const Bindings& bindings,
                        std::vector<std::string>* unbound = nullptr) {
  std::string out;
  for (const Piece& piece : pieces_of(text)) {
    if (!piece.placeholder) {
      out += piece.text;
      continue;
    }
    const auto value = bindings.find(piece.text);
    if (value != bindings.end()) {
      out += value->second;
      continue;
    }
    if (unbound != nullptr) unbound->push_back(piece.text);
    out += "<" + piece.text + ">";
  }
  return out;
}

// Whether `received` is the quoted `expected`: its literal pieces exactly, each bound placeholder
// its value, and each unbound one a non-empty text up to the next literal piece (the rest, for a
// last one), which it then names in `bindings`. Nothing is bound unless the whole text matches.
bool matches(std::string_view expected, std::string_view received, Bindings& bindings) {
  Bindings found = bindings;
  const std::vector<Piece> pieces = pieces_of(expected);
  std::size_t at = 0;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const Piece& piece = pieces[index];
    const auto bound = found.find(piece.text);
    if (!piece.placeholder || bound != found.end()) {
      const std::string& literal = piece.placeholder ? bound->second : piece.text;
      if (received.substr(at, literal.size()) != literal) return false;
      at += literal.size();
      continue;
    }
    std::size_t end = received.size();
    if (index + 1 < pieces.size()) {
      const Piece& next = pieces[index + 1];
      // Two values side by side have no boundary to find.
      if (next.placeholder && !found.contains(next.text)) return false;
      end = received.find(next.placeholder ? found.at(next.text) : next.text, at);
      if (end == std::string_view::npos) return false;
    }
    if (end == at) return false;
    found.emplace(piece.text, std::string(received.substr(at, end - at)));
    at = end;
  }
  if (at != received.size()) return false;
  bindings = std::move(found);
  return true;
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

  // The placeholders of the tokens it was given.
  Bindings tokens() const {
    Bindings bindings = {{"producer token", setup_.producer_token},
                         {"observer token", setup_.observer_token}};
    for (const auto& [node, token] : setup_.node_tokens) bindings.emplace(node + " token", token);
    return bindings;
  }

  // The request's bytes on the wire: the placeholders replaced, Host and Content-Length added
  // where the document leaves them out. A placeholder without a value is reported in `unbound`.
  std::string wire_text(const Message& request, const Bindings& bindings,
                        std::vector<std::string>& unbound) const {
    std::string text = substituted(request.start, bindings, &unbound) + "\r\n";
    if (!request.field("Host")) text += "Host: 127.0.0.1\r\n";
    for (const auto& [name, value] : request.fields) {
      text += name + ": " + substituted(value, bindings, &unbound) + "\r\n";
    }
    const std::string body = substituted(request.body, bindings, &unbound);
    if (!request.field("Content-Length") && (!body.empty() || request.start.starts_with("POST ") ||
                                             request.start.starts_with("PUT "))) {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
  }

  support::HttpAnswer send(const std::string& wire) const {
    return support::http_exchange(server_->port(), wire);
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

// Checks the received answer against the quoted one, naming the values of its new placeholders
// in `bindings`.
void expect_answer(const Exchange& exchange, const support::HttpAnswer& received,
                   Bindings& bindings, const std::string& where) {
  std::string status_line = "HTTP/1.1 " + std::to_string(received.status);
  if (!received.reason.empty()) status_line += " " + received.reason;
  EXPECT_EQ(exchange.answer.start, status_line)
      << where << ", answer on line " << exchange.answer.line;
  for (const auto& [name, value] : exchange.answer.fields) {
    const std::string got = received.header(name).value_or("(absent)");
    if (!matches(value, got, bindings)) {
      EXPECT_EQ(got, substituted(value, bindings))
          << where << ", field " << name << " of the answer on line " << exchange.answer.line;
    }
  }
  std::string problem;
  const std::string expected = quoted_body(exchange.answer, received, problem);
  EXPECT_EQ(problem, "") << where;
  if (!matches(expected, received.body, bindings)) {
    EXPECT_EQ(received.body, substituted(expected, bindings))
        << where << ", body of the answer on line " << exchange.answer.line;
  }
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
  Bindings bindings = coordinator.tokens();
  for (const Exchange& exchange : exchanges) {
    const std::string where = document.string() + " line " + std::to_string(exchange.request.line) +
                              " (" + exchange.request.start + ")";
    std::vector<std::string> unbound;
    const std::string wire = coordinator.wire_text(exchange.request, bindings, unbound);
    if (!unbound.empty()) {
      ADD_FAILURE() << where << ": no answer before it names " << ::testing::PrintToString(unbound);
      continue;
    }
    support::HttpAnswer received;
    try {
      received = coordinator.send(wire);
    } catch (const std::exception& error) {
      ADD_FAILURE() << where << ": " << error.what();
      continue;
    }
    expect_answer(exchange, received, bindings, where);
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

// A quoted answer with a placeholder must still refuse an answer that differs from it; a matcher
// that took anything would pass every document.
struct MatchCase {
  std::string name;
  std::string expected;
  std::string received;
  Bindings before;
  bool matching = false;
  Bindings after;  // the bindings once matched
};

void PrintTo(const MatchCase& the, std::ostream* out) { *out << the.name; }

class PlaceholderMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PlaceholderMatch, NamesAValueOnceAndHoldsItThereafter) {
  const MatchCase& the = GetParam();
  Bindings bindings = the.before;
  EXPECT_EQ(matches(the.expected, the.received, bindings), the.matching);
  EXPECT_EQ(bindings, the.matching ? the.after : the.before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderMatch,
    ::testing::Values(MatchCase{"NewValue",
                                R"({"claim_id":"<claim id>","n":1})",
                                R"({"claim_id":"c-1","n":1})",
                                {},
                                true,
                                {{"claim id", "c-1"}}},
                      MatchCase{"BoundValueAgain",
                                R"({"id":"<claim id>"})",
                                R"({"id":"c-1"})",
                                {{"claim id", "c-1"}},
                                true,
                                {{"claim id", "c-1"}}},
                      MatchCase{"BoundValueDiffers",
                                R"({"id":"<claim id>"})",
                                R"({"id":"c-2"})",
                                {{"claim id", "c-1"}},
                                false,
                                {}},
                      MatchCase{"LiteralAfterValueDiffers",
                                R"({"id":"<claim id>","n":1})",
                                R"({"id":"c-1","n":2})",
                                {},
                                false,
                                {}},
                      MatchCase{
                          "EmptyValue", R"({"id":"<claim id>"})", R"({"id":""})", {}, false, {}},
                      MatchCase{"LastValueTakesTheRest",
                                "claim <claim id>",
                                "claim c-1 and more",
                                {},
                                true,
                                {{"claim id", "c-1 and more"}}},
                      MatchCase{"AngleTextThatIsNoPlaceholder", "a <B> c", "a <B> c", {}, true, {}},
                      MatchCase{"NoPlaceholderDiffers", R"({"n":1})", R"({"n":2})", {}, false, {}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace docs_exchanges
