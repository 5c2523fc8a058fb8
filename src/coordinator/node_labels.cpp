/*
 * Checks and stores operator names for nodes and builds the naming block that both handlers answer
 * with. get_label() checks the producer token and the enrolment before it reads the block;
 * set_label() trims and checks the name, then compares the revision and writes the next one inside
 * a savepoint. Both fetch the fallback label with default_label() and pass it to naming(), where a
 * stored name overrides it.
 */
#include "coordinator/node_labels.hpp"

#include <optional>
#include <utility>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/store.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace coordinator::node_labels {
namespace {

// A UTF-8 character takes at most 4 bytes, so 64 characters fill at most 256 bytes. The byte limit
// refuses no name that the character limit would admit; it bounds the work of the decoding loop.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxNameCharacters = 64;
// Revisions stay exact in every JSON reader.
constexpr std::uint64_t kRevisionBound = (std::uint64_t{1} << 53) - 1;

constexpr std::string_view kDefaultLabel = "SELECT label FROM nodes WHERE id=?1";
constexpr std::string_view kNaming = "SELECT label,revision FROM node_labels WHERE node_id=?1";
constexpr std::string_view kUpsert =
    "INSERT INTO node_labels VALUES(?1,?2,?3) ON CONFLICT(node_id)DO UPDATE SET "
    "label=excluded.label,revision=excluded.revision";

// Control, format and private-use characters: invisible or reordering text that would let one
// name pass for another.
constexpr std::pair<char32_t, char32_t> kRefused[] = {
    {0x0000, 0x001F},     {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},     {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},   {0x13430, 0x13455}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001},   {0xE0020, 0xE007F}, {0xE000, 0xF8FF},   {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

bool refused(char32_t c) {
  for (const auto& [low, high] : kRefused) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

}  // namespace

bool name_valid(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_utf8(name, i, c);
    // A length of zero marks bytes that do not decode, and the loop could not advance past them.
    // The counter rises before it is compared, so the 64th character passes and the 65th is
    // refused.
    if (length == 0 || refused(c) || ++characters > kMaxNameCharacters) return false;
    i += length;
  }
  return true;
}

std::string default_label(sqlite::Database& db, std::string_view node_id) {
  std::optional<std::string> label = db.query_value<std::string>(kDefaultLabel, node_id);
  return label ? std::move(*label) : std::string(node_id);
}

boost::json::object naming(sqlite::Database& db, std::string_view node_id,
                           std::string_view default_label) {
  std::optional<std::string> label;
  std::int64_t revision = 0;
  try {
    sqlite::Statement row = db.prepare(kNaming);
    // Without a row the label stays unset and the revision 0, which is what a first change must
    // expect.
    if (row.query(node_id)) {
      label = row.column<std::optional<std::string>>(0);
      revision = row.column<std::int64_t>(1);
    }
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
  boost::json::object block;
  block["node_id"] = node_id;
  block["label"] = label ? std::string_view(*label) : default_label;
  block["default_label"] = default_label;
  block["name_revision"] = revision;
  return block;
}

Response get_label(const Coordinator& state, const Headers& headers, std::string_view node_id) {
  Coordinator::auth(headers, state.producer_token());
  if (!state.config().nodes.contains(std::string(node_id))) throw ApiError(404, "node unavailable");
  return state.db([&](sqlite::Database& db) {
    const std::string fallback = default_label(db, node_id);
    return Response::json(200, json::serialize(naming(db, node_id, fallback)));
  });
}

Response set_label(const Coordinator& state, const Headers& headers, const LabelRequest& request) {
  Coordinator::auth(headers, state.producer_token());
  const std::string_view name = text::trim(request.name);
  // The bound is exclusive because the change stores the expected revision plus one: the highest
  // accepted value, 2^53 - 2, leads to 2^53 - 1, which a double still holds exactly.
  if (!state.config().nodes.contains(request.node_id) || !name_valid(name) ||
      request.expected_revision >= kRevisionBound) {
    throw ApiError(400, "invalid node name");
  }
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    const std::int64_t current = store::label_revision(db, request.node_id).value_or(0);
    if (current < 0 || static_cast<std::uint64_t>(current) != request.expected_revision) {
      throw ApiError(409, "node name changed");
    }
    // An empty name stores NULL but keeps the row, and the revision still rises: clearing a name
    // at revision 3 leaves revision 4, so another change that still expects 3 gets 409.
    std::optional<std::string_view> stored;
    if (!name.empty()) stored = name;
    db.execute(kUpsert, request.node_id, stored, current + 1);
    const std::string fallback = default_label(db, request.node_id);
    // Read back before the release, so that a failure here still undoes the write.
    boost::json::object block = naming(db, request.node_id, fallback);
    transaction.release();
    return Response::json(200, json::serialize(block));
  });
}

}  // namespace coordinator::node_labels
