/*
 * Implements the header list, the ready-made answers and the JSON content-type test. Header
 * lookups scan the fields in arrival order and fold case only while comparing, so names keep the
 * spelling they were given. Ordinary answer text goes into `body`, while a credential goes into
 * `secret_body`.
 */
#include "coordinator/http_message.hpp"

#include <algorithm>
#include <cctype>

namespace coordinator {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many characters from `b` as
  // `a` has. The casts matter because std::tolower is undefined for negative values other than
  // EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  // The replacement goes to the end of the list, and is added even when no field matched.
  std::erase_if(fields_,
                [&](const Header& field) { return equal_ignoring_case(field.name, name); });
  fields_.push_back(Header{std::string(name), std::move(value)});
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [&](const Header& field) { return equal_ignoring_case(field.name, name); }));
}

const std::string* Headers::find(std::string_view name) const {
  for (const Header& field : fields_) {
    // The pointer refers into the list, so a later add or set may invalidate it.
    if (equal_ignoring_case(field.name, name)) return &field.value;
  }
  return nullptr;
}

Response Response::json(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

Response Response::secret_json(std::uint16_t status, wiping::String body) {
  // Only the status and content type come from json(); the credential never passes through a plain
  // string.
  Response response = json(status, std::string());
  response.secret_body = std::move(body);
  return response;
}

void Request::drop_body() noexcept { wiping::discard(body); }

Response Response::text(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Response Response::empty(std::uint16_t status) {
  Response response;
  response.status = status;
  return response;
}

bool has_json_content_type(const Headers& headers) {
  const std::string* value = headers.find("content-type");
  if (value == nullptr) return false;
  std::string_view media = *value;
  // Without a ';' the whole value is taken. "Application/Problem+JSON ; charset=utf-8" becomes
  // "application/problem+json" and is accepted.
  media = trim(media.substr(0, media.find(';')));
  std::string type = lower(media);
  std::size_t slash = type.find('/');
  if (slash == std::string::npos) return false;
  std::string_view main = std::string_view(type).substr(0, slash);
  std::string_view sub = std::string_view(type).substr(slash + 1);
  if (main != "application") return false;
  // The length test refuses a bare "+json", which has nothing before the suffix.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

}  // namespace coordinator
