// Stored artifacts for the tests of video jobs: a row in `artifact_files` and its file in the
// store directory, written directly as an upload would leave them, and the payloads that name
// them. The coordinator's database lock is taken through the state; any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/artifact_descriptor.hpp"
#include "support/files.hpp"
#include "support/video_payload.hpp"

namespace support {

// Where a stored artifact belongs; an input leaves claim and node empty.
struct Owner {
  std::string job_id;
  std::string claim_id;
  std::string node_id;
};

// Stores `content` as an artifact of `mime` in `state` with its expiry a day after `now`, and
// returns its descriptor (id = `id`).
inline ArtifactDescriptor store_artifact(const coordinator::Coordinator& state,
                                         std::string_view direction, const std::string& id,
                                         const Owner& owner, std::string_view content,
                                         std::string_view mime, std::int64_t now,
                                         std::string_view row_state = "ready") {
  const ArtifactDescriptor descriptor{
      id, content.size(), codec::hex_digest(crypto::sha256(content)), std::string(mime)};
  state.db([&](sqlite::Database& db) {
    db.execute("INSERT INTO artifact_files VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'',?10)", direction,
               id, owner.job_id, owner.claim_id, owner.node_id,
               static_cast<std::int64_t>(descriptor.size), descriptor.sha256, descriptor.mime,
               row_state, now + coordinator::artifacts::kRowLifetime);
  });
  support::write_private_file(state.files().path(direction, id), content);
  return descriptor;
}

// The ready input of job `job_id`.
inline ArtifactDescriptor store_input(const coordinator::Coordinator& state,
                                      const std::string& job_id, std::int64_t now,
                                      std::string_view content = "input video bytes") {
  return store_artifact(state, "input", job_id, {job_id, "", ""}, content, "video/mp4", now);
}

// A video payload naming `input`, followed by `more` members (",\"profile\":...").
inline std::string video_payload(const ArtifactDescriptor& input, const std::string& more = "") {
  return payload_text(more, json::to_text(input));
}

}  // namespace support
