// The checks that tie a video job to the artifact store, through the real router on a real
// coordinator database: the submission's input and direct-delivery request, the completion's
// uploaded output or delivery receipt, the sweep of outputs inside lease reaping, the guard of an
// upload, the transfer slots and the store's bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "protocol/direct_delivery.hpp"
#include "core/json.hpp"
#include "job_fixture.hpp"
#include "support/stored_artifacts.hpp"

namespace {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;
using support::Owner;

constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";
// The two text kinds are there so that the same node can also run a job that has no artifact at
// all.
const std::vector<std::string> kVideoNode = {"sha256", "text_stats", std::string(kTranscode),
                                             std::string(kPoster)};
// The 400, 409, 503 refusals share this body, so the tests can tell them apart by status alone.
const std::string kRefusedBody = R"({"error":"artifact transfer unavailable or invalid"})";

std::string delivery_url(const std::string& job, const std::string& origin = "") {
  const std::string base =
      origin.empty() ? "https://" + std::string(build::kProducerDeliveryHost) : origin;
  return base + "/api/v1/compute-tarvel/video-results/" + job + "/";
}

// The delivery gets an id of its own, distinct from the job's; a receipt has to repeat that id
// later. The URL does name the job.
Delivery delivery_for(const std::string& job, std::int64_t expires_at) {
  return Delivery{1, codec::new_uuid_v4(), delivery_url(job), std::string(64, 'd'), expires_at};
}

// These fragments start with a comma because they are placed after the input inside the payload
// object.
constexpr std::string_view k720p = ",\"profile\":\"mp4-h264-720p\"";
constexpr std::string_view kFirstSecond = ",\"time_seconds\":1";

// A payload the media rules accept for `kind`, naming `input`.
std::string media_payload(std::string_view kind, const ArtifactDescriptor& input) {
  // A poster needs the time of its picture and a transcode needs a profile, so the kind selects
  // which member is added.
  return support::video_payload(input, std::string(kind == kPoster ? kFirstSecond : k720p));
}

// A payload naming `input` that asks for direct delivery with `delivery`.
std::string delivered_payload(const ArtifactDescriptor& input, const Delivery& delivery) {
  return support::video_payload(
      input, ",\"profile\":\"mp4-h264-720p\",\"output_delivery\":" + json::to_text(delivery));
}

// Shared ground of the video tests. A test either submits a job through the router, or puts a
// running job straight into the database with running() and reports its result with complete().
// Artifacts are placed by the support functions, without an upload request, and the rows are read
// back through job_status() and row_state().
class VideoJobs : public ::testing::Test {
 protected:
  VideoJobs() : fixture({{"node-a", kVideoNode}, {"node-b", kVideoNode}}) {
    // Only node-a has reported in, so submissions count on its capacity; node-b exists to play the
    // wrong node.
    fixture.heartbeat_row("node-a", kVideoNode, 4, kNow);
  }

  const coordinator::Coordinator& state() const { return fixture.state; }

  // The body is put together as text, so the payload arrives exactly as given, even when it is not
  // an object. The job id also serves as the id of its input artifact.
  Response submit(const std::string& id, std::string_view kind, const std::string& payload) {
    std::string body = "{\"id\":\"" + id + "\",\"kind\":\"" + std::string(kind) +
                       "\",\"payload\":" + payload + "}";
    return fixture.request("POST", "/v1/jobs", fixture.producer(), body);
  }

  // A job running on `node` under `claim` with a live lease.
  void running(const std::string& id, std::string_view kind, const std::string& payload,
               const std::string& claim, const std::string& node = "node-a") {
    // Written directly to the table, so none of the submission checks apply and a payload of {}
    // will do. The lease ends 100 seconds after the fixture's present time, which the lease tests
    // below rely on.
    fixture.job({.id = id,
                 .kind = std::string(kind),
                 .status = "running",
                 .node_id = node,
                 .claim_id = claim,
                 .lease_until = fixture.now() + 100,
                 .attempts = 1,
                 .payload = payload});
  }

  Response complete(const std::string& node, const std::string& job, const std::string& claim,
                    const boost::json::value& result) {
    // The report names the same node as the token. The empty last member means that the job did
    // not fail.
    const Completion report{node, job, claim, result, std::nullopt};
    return fixture.request("POST", "/v1/nodes/complete", fixture.node(node), json::to_text(report));
  }

  // The job must exist, since the optional is dereferenced unchecked.
  std::string job_status(const std::string& id) const {
    return *fixture.value<std::string>("SELECT status FROM jobs WHERE id=?1", id);
  }
  // Empty when there is no row, which is how a test tells a swept artifact from one in another
  // state.
  std::optional<std::string> row_state(std::string_view direction, const std::string& id) const {
    return fixture.value<std::string>(
        "SELECT state FROM artifact_files WHERE direction=?1 AND id=?2", direction, id);
  }

  // A receipt of `stored` signed under `key` over `message` (the receipt message by default).
  static std::string sign(const StoredOutput& stored, std::string_view key,
                          std::optional<std::string> message = std::nullopt) {
    // The message is built from the fields as they are now, so any field meant to be covered by
    // the signature must be set before this call. A message given by the caller replaces it, to
    // sign a text that differs slightly.
    const std::string text = message.value_or(worker::direct_delivery::receipt_message(stored));
    return codec::hex_digest(crypto::hmac_sha256(codec::as_bytes(key), codec::as_bytes(text)));
  }

  Fixture fixture;
};

// Each case prepares the store for a fresh id and submits one job. The expected statuses fix the
// order of the checks: a malformed or forbidden request is 400 before the store is asked, a
// mismatch with the store is 409, and a missing file behind a good row is 503.
TEST_F(VideoJobs, SubmissionChecksTheInputAndTheDeliveryRequest) {
  struct Case {
    std::string name;
    std::string_view kind;
    // Stores what the case needs for job `id` and returns its payload.
    std::function<std::string(const std::string& id)> prepare;
    int status;
  };
  const std::int64_t now = kNow;
  // Leaves a ready row and its file under the job's id, and returns the descriptor that matches
  // them.
  auto input = [&](const std::string& id) { return support::store_input(state(), id, now); };
  // A well-formed descriptor with no row and no file behind it, so that a refusal by the store can
  // be told from one by the earlier rules.
  auto never_uploaded = [](const std::string& id) {
    return ArtifactDescriptor{id, 3, std::string(64, 'a'), "video/mp4"};
  };
  auto with_delivery = [&](std::int64_t expires_at, std::string url = "") {
    // Captures by copy, because the expiry and the URL are parameters that are gone by the time
    // the case runs.
    return [=, this](const std::string& id) {
      Delivery delivery = delivery_for(id, expires_at);
      // Replaces the origin and keeps the expected path, so that the origin is the one thing
      // wrong.
      if (!url.empty()) delivery.url = url + "/api/v1/compute-tarvel/video-results/" + id + "/";
      return delivered_payload(support::store_input(state(), id, now), delivery);
    };
  };
  const std::vector<Case> cases = {
      {"stored input", kTranscode,
       [&](const std::string& id) { return media_payload(kTranscode, input(id)); }, 202},
      {"stored input, poster", kPoster,
       [&](const std::string& id) { return media_payload(kPoster, input(id)); }, 202},
      // Without a delivery request the media rules still decide before the store: a job the
      // worker could never run is not stored.
      {"unknown profile", kTranscode,
       [&](const std::string& id) {
         return support::video_payload(input(id), ",\"profile\":\"720p\"");
       },
       400},
      {"no profile", kTranscode,
       [&](const std::string& id) { return support::video_payload(input(id)); }, 400},
      {"poster past ten minutes", kPoster,
       [&](const std::string& id) {
         // One second past the limit of 600, which the next case shows to be allowed.
         return support::video_payload(input(id), ",\"time_seconds\":601");
       },
       400},
      {"poster at ten minutes", kPoster,
       [&](const std::string& id) {
         return support::video_payload(input(id), ",\"time_seconds\":600");
       },
       202},
      {"a field the media rules refuse", kTranscode,
       [&](const std::string& id) {
         std::string payload = media_payload(kTranscode, input(id));
         // Inserting at size-1 puts the member just before the closing brace.
         return payload.insert(payload.size() - 1, ",\"extra\":1");
       },
       400},
      {"input larger than a video job takes", kTranscode,
       [&](const std::string& id) {
         ArtifactDescriptor named = input(id);
         // One byte over 96 MiB, which is 100663296. The stored input has another size too, so 400
         // instead of 409 shows that the limit is checked before the comparison with the store.
         named.size = 100663297;
         return media_payload(kTranscode, named);
       },
       400},
      {"media rules refuse, no delivery, input never uploaded", kTranscode,
       [&](const std::string& id) {
         // The profile is wrong and the input is missing as well; the 400 shows which of the two
         // is found first.
         return support::video_payload(never_uploaded(id), ",\"profile\":\"mp4-h264-4k\"");
       },
       400},
      {"no input named", kTranscode, [&](const std::string&) { return std::string("{}"); }, 400},
      {"payload not an object", kTranscode, [&](const std::string&) { return std::string("[]"); },
       400},
      {"input not a descriptor", kTranscode,
       [&](const std::string& id) { return "{\"input_artifact\":{\"id\":\"" + id + "\"}}"; }, 400},
      {"input never uploaded", kTranscode,
       [&](const std::string& id) { return media_payload(kTranscode, never_uploaded(id)); }, 409},
      {"another job's id", kTranscode,
       [&](const std::string& id) {
         ArtifactDescriptor named = input(id);
         // An input is stored under the job's id, but the payload names a different one, and a job
         // may take only the input that carries its own id.
         named.id = codec::new_uuid_v4();
         return media_payload(kTranscode, named);
       },
       409},
      {"one digest character changed", kTranscode,
       [&](const std::string& id) {
         ArtifactDescriptor named = input(id);
         // The result is still a valid hex digest, so the descriptor passes the format check and
         // fails only when compared with the row.
         named.sha256[10] = named.sha256[10] == 'a' ? 'b' : 'a';
         return media_payload(kTranscode, named);
       },
       409},
      {"still uploading", kTranscode,
       [&](const std::string& id) {
         // An input has no claim and no node, hence the two empty owner fields. Row and file
         // exist, but the state is not yet ready.
         return media_payload(kTranscode,
                              support::store_artifact(state(), "input", id, {id, "", ""}, "partial",
                                                      "video/mp4", now, "uploading"));
       },
       409},
      {"expired", kTranscode,
       [&](const std::string& id) {
         const ArtifactDescriptor named = input(id);
         // The expiry is set to the present second, and that already counts as expired.
         fixture.execute("UPDATE artifact_files SET expires=?1 WHERE id=?2", now, id);
         return media_payload(kTranscode, named);
       },
       409},
      {"file gone", kTranscode,
       [&](const std::string& id) {
         const ArtifactDescriptor named = input(id);
         // The row still says ready, so the refusal comes from looking at the file itself.
         std::filesystem::remove(state().files().path("input", id));
         return media_payload(kTranscode, named);
       },
       503},
      {"delivery for an hour", kTranscode, with_delivery(now + 3600), 202},
      {"delivery for an hour and a second", kTranscode, with_delivery(now + 3601), 400},
      {"delivery already over", kTranscode, with_delivery(now), 400},
      {"delivery on port 8443", kTranscode,
       with_delivery(now + 60, "https://" + std::string(build::kProducerDeliveryHost) + ":8443"),
       400},
      {"delivery to another host", kTranscode, with_delivery(now + 60, "https://other.example"),
       400},
      {"delivery of a poster", kPoster, with_delivery(now + 60), 400},
      {"delivery of an unknown profile", kTranscode,
       [&](const std::string& id) {
         std::string payload = delivered_payload(input(id), delivery_for(id, now + 60));
         // Swaps the 13 characters of the accepted profile for an unknown one and leaves the
         // delivery request valid.
         payload.replace(payload.find("mp4-h264-720p"), 13, "mp4-h264-4k");
         return payload;
       },
       400},
      {"delivery with a field the media rules refuse", kTranscode,
       [&](const std::string& id) {
         std::string payload = delivered_payload(input(id), delivery_for(id, now + 60));
         // The delivery request is in order here, so the extra member alone causes the refusal.
         return payload.insert(payload.size() - 1, ",\"extra\":1");
       },
       400},
      // The delivery request and the media rules come before the store: a payload they refuse is
      // 400 even when its input was never uploaded, and one they accept meets the store's 409.
      {"delivery refused, input never uploaded", kTranscode,
       [&](const std::string& id) {
         // The delivery runs one second longer than the hour allowed, and the input is missing
         // too.
         return delivered_payload(never_uploaded(id), delivery_for(id, now + 3601));
       },
       400},
      {"media rules refuse, input never uploaded", kTranscode,
       [&](const std::string& id) {
         std::string payload = delivered_payload(never_uploaded(id), delivery_for(id, now + 60));
         payload.replace(payload.find("mp4-h264-720p"), 13, "mp4-h264-4k");
         return payload;
       },
       400},
      {"delivery accepted, input never uploaded", kTranscode,
       [&](const std::string& id) {
         return delivered_payload(never_uploaded(id), delivery_for(id, now + 60));
       },
       409},
  };
  for (const Case& test : cases) {
    // A new id for every case, because the artifact rows of earlier cases stay in the store.
    const std::string id = codec::new_uuid_v4();
    const Response answer = submit(id, test.kind, test.prepare(id));
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
    if (test.status != 202) {
      EXPECT_EQ(answer.body, kRefusedBody) << test.name;
      // A refused submission must not leave a job behind for a node to pick up.
      EXPECT_FALSE(fixture.value<std::string>("SELECT id FROM jobs WHERE id=?1", id)) << test.name;
    }
    // Queued jobs would use up the node's capacity for the next case.
    fixture.execute("DELETE FROM jobs");
  }
  // Nothing was written to the store: every input stays ready.
  EXPECT_EQ(fixture.value<std::int64_t>(
                "SELECT COUNT(*) FROM artifact_files WHERE state NOT IN ('ready','uploading')"),
            0);
}

TEST_F(VideoJobs, ARepeatOfAStoredJobIsAnsweredBeforeTheMediaRules) {
  // A job stored when such a payload was still accepted: its repeat is answered as before.
  const std::string id = codec::new_uuid_v4();
  // The table above shows that a new job with this profile gets 400, so an answer of 200 can only
  // come from recognizing the stored job.
  const std::string payload =
      support::video_payload(support::store_input(state(), id, kNow), ",\"profile\":\"720p\"");
  fixture.job({.id = id, .kind = std::string(kTranscode), .payload = payload});
  // A repeat is recognized by the digest of the payload text, which the fixture row needs to have
  // for this exact text.
  fixture.execute("UPDATE jobs SET payload_hash=?1 WHERE id=?2",
                  codec::hex_digest(crypto::sha256(payload)), id);
  const Response repeat = submit(id, kTranscode, payload);
  // 200 instead of the 202 of a new job: nothing was added.
  EXPECT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(repeat.body, R"({"id":")" + id + R"(","status":"queued"})");
  std::string other = payload;
  // Same id with another payload. The conflict with the stored job decides, so the answer is 409
  // and not the 400 of the media rules.
  other.replace(other.find("\"720p\""), 6, "\"1080\"");
  EXPECT_EQ(submit(id, kTranscode, other).status, 409);
}

TEST_F(VideoJobs, AnUploadedOutputIsCommittedWithTheCompletion) {
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  running(job, kPoster, "{}", claim);
  // An output is filed under the claim's id, not the job's, so a later attempt at the same job has
  // a place of its own. The owner names job, claim and node, and the completion has to agree with
  // all three.
  const ArtifactDescriptor output = support::store_artifact(
      state(), "output", claim, {job, claim, "node-a"}, "jpeg bytes", "image/jpeg", kNow);
  // Moving the clock after the upload shows that the lifetime of the output starts at the commit,
  // not at the upload.
  fixture.set_now(kNow + 5);
  // Other members, such as the width, may stand beside the output.
  const boost::json::object result{{"width", 640}, {"output_artifact", json::to_value(output)}};
  const Response answer = complete("node-a", job, claim, result);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(job_status(job), "completed");
  EXPECT_EQ(row_state("output", claim), "committed");
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT expires FROM artifact_files WHERE id=?1", claim),
            kNow + 5 + coordinator::artifacts::kRowLifetime);
}

// Each case spoils one thing about an otherwise good upload. Whatever the reason for the refusal,
// the job keeps running and the output row keeps its state, so nothing is half committed.
TEST_F(VideoJobs, AnUploadedOutputThatDoesNotMatchIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::string_view kind;
    std::string_view mime;
    std::string_view row_state;
    std::string row_node;
    // Changes the result after the output is stored.
    std::function<void(boost::json::object& result, const std::string& claim)> change;
    int status;
  };
  // For the cases where the stored row is already wrong and the result needs no change.
  auto none = [](boost::json::object&, const std::string&) {};
  const std::vector<Case> cases = {
      {"video type for a poster", kPoster, "video/mp4", "ready", "node-a", none, 409},
      {"picture type for a transcode", kTranscode, "image/jpeg", "ready", "node-a", none, 409},
      {"one digest character changed", kTranscode, "video/mp4", "ready", "node-a",
       [](boost::json::object& result, const std::string&) {
         auto& digest = result["output_artifact"].as_object()["sha256"].as_string();
         // Picks a different hex digit, so the digest stays well-formed and no longer matches the
         // row.
         digest[0] = digest[0] == 'a' ? 'b' : 'a';
       },
       409},
      {"still uploading", kTranscode, "video/mp4", "uploading", "node-a", none, 409},
      {"already committed", kTranscode, "video/mp4", "committed", "node-a", none, 409},
      {"uploaded by another node", kTranscode, "video/mp4", "ready", "node-b", none, 409},
      {"file gone", kTranscode, "video/mp4", "ready", "node-a",
       [this](boost::json::object&, const std::string& claim) {
         // The row still matches the result, so only the look at the file can refuse it.
         std::filesystem::remove(state().files().path("output", claim));
       },
       503},
      {"both members", kTranscode, "video/mp4", "ready", "node-a",
       [](boost::json::object& result, const std::string&) { result["stored_output"] = 1; }, 400},
      {"no output named", kTranscode, "video/mp4", "ready", "node-a",
       [](boost::json::object& result, const std::string&) { result.erase("output_artifact"); },
       400},
      {"output not a descriptor", kTranscode, "video/mp4", "ready", "node-a",
       [](boost::json::object& result, const std::string&) { result["output_artifact"] = "x"; },
       400},
  };
  for (const Case& test : cases) {
    const std::string job = codec::new_uuid_v4();
    const std::string claim = codec::new_uuid_v4();
    // The empty payload holds no delivery request, which makes an uploaded output the one
    // acceptable kind of result.
    running(job, test.kind, "{}", claim);
    // The claim is right in every case, while node, type and state come from the case.
    const ArtifactDescriptor output =
        support::store_artifact(state(), "output", claim, {job, claim, test.row_node},
                                "output bytes", test.mime, kNow, test.row_state);
    boost::json::object result{{"output_artifact", json::to_value(output)}};
    // Runs after the upload is in place, since one case removes the file.
    test.change(result, claim);
    const Response answer = complete("node-a", job, claim, result);
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
    EXPECT_EQ(answer.body, kRefusedBody) << test.name;
    EXPECT_EQ(job_status(job), "running") << test.name;
    // Holds for the rows that were uploading or already committed as well: a refusal moves no row
    // to another state.
    EXPECT_EQ(row_state("output", claim), std::string(test.row_state)) << test.name;
  }
}

// The job asked for direct delivery, so the completion must bring a receipt signed with the
// producer's token in place of an artifact. A good signature is not enough: the receipt must also
// name this delivery's job, claim and node, and the result must state the requested profile.
TEST_F(VideoJobs, ADeliveredOutputNeedsAnAuthenticReceiptBoundToTheClaim) {
  struct Case {
    std::string name;
    std::function<void(StoredOutput& stored, boost::json::object& result)> change;
    int status;
  };
  // The producer's token is the signing key, because the producer is the one who received the
  // file.
  const std::string producer = fixture.setup.producer_token;
  const std::vector<Case> cases = {
      {"authentic", [](StoredOutput&, boost::json::object&) {}, 200},
      {"both members",
       [](StoredOutput&, boost::json::object& result) { result["output_artifact"] = 1; }, 409},
      {"no receipt",
       [](StoredOutput&, boost::json::object& result) { result.erase("stored_output"); }, 409},
      {"another node",
       [&](StoredOutput& stored, boost::json::object&) {
         stored.node_id = "node-b";
         // Signed again after the change, so the signature is valid and the refusal is due to the
         // node alone.
         stored.receipt = sign(stored, producer);
       },
       409},
      {"message without its final line feed",
       [&](StoredOutput& stored, boost::json::object&) {
         std::string message = worker::direct_delivery::receipt_message(stored);
         // The signature covers the message byte for byte, so a missing last line feed is enough
         // to break it.
         message.pop_back();
         stored.receipt = sign(stored, producer, message);
       },
       409},
      {"signed under another key",
       [&](StoredOutput& stored, boost::json::object&) {
         // The observer's token is known to the coordinator too, but it does not vouch for a
         // delivery.
         stored.receipt = sign(stored, fixture.setup.observer_token);
       },
       409},
      {"digest changed after signing",
       [](StoredOutput& stored, boost::json::object&) {
         // Not signed again, so the signature still belongs to the old digest.
         stored.sha256[5] = stored.sha256[5] == 'a' ? 'b' : 'a';
       },
       409},
      {"upper-case receipt",
       [](StoredOutput& stored, boost::json::object&) {
         // The receipt has to be lower-case hex, even though the upper-case form stands for the
         // same bytes.
         for (char& c : stored.receipt) c = static_cast<char>(std::toupper(c));
       },
       409},
      {"another profile",
       [](StoredOutput&, boost::json::object& result) { result["profile"] = "mp4-h264-1080p"; },
       409},
      {"no profile", [](StoredOutput&, boost::json::object& result) { result.erase("profile"); },
       409},
  };
  for (const Case& test : cases) {
    const std::string job = codec::new_uuid_v4();
    const std::string claim = codec::new_uuid_v4();
    const Delivery delivery = delivery_for(job, kNow + 600);
    // Neither a row nor a file is made for this input, and the completion does not need them.
    const ArtifactDescriptor input{job, 10, std::string(64, 'e'), "video/mp4"};
    running(job, kTranscode, delivered_payload(input, delivery), claim);
    // The receipt starts from the requested delivery's id and this job's claim and node; the cases
    // then disturb one part of it.
    StoredOutput stored{delivery.id,          job,         claim, "node-a", 4096,
                        std::string(64, 'f'), "video/mp4", ""};
    // Signed before the case makes its change, so an altered field without a new signature is
    // caught.
    stored.receipt = sign(stored, producer);
    boost::json::object result{{"profile", "mp4-h264-720p"}, {"duration", 1.5}};
    test.change(stored, result);
    // The receipt is added after the change so that it carries the altered fields. At this point
    // the result does not yet have the member, so the name of the case decides whether it is left
    // out.
    if (result.contains("stored_output") || test.name != "no receipt") {
      result["stored_output"] = json::to_value(stored);
    }
    const Response answer = complete("node-a", job, claim, result);
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.body;
    EXPECT_EQ(job_status(job), test.status == 200 ? "completed" : "running") << test.name;
  }
  // A delivered output leaves no row behind.
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM artifact_files"), 0);
}

TEST_F(VideoJobs, ErrorsAndOtherKindsPassWithoutAnyOutput) {
  const std::string job = codec::new_uuid_v4();
  running(job, kTranscode, "{}", "c1");
  // An error in place of a result: a failed transcode has no output to show and must still be
  // accepted.
  const Completion failed{"node-a", job, "c1", std::nullopt, std::string("render failed")};
  EXPECT_EQ(
      fixture.request("POST", "/v1/nodes/complete", fixture.node("node-a"), json::to_text(failed))
          .status,
      200);

  const std::string text_job = codec::new_uuid_v4();
  running(text_job, "sha256", "{}", "c2");
  // The rules for outputs apply to the video kinds; a text job completes with a plain result.
  EXPECT_EQ(complete("node-a", text_job, "c2", boost::json::object{{"sha256", "ab"}}).status, 200);
  EXPECT_EQ(job_status(text_job), "completed");
}

TEST_F(VideoJobs, ReapingSweepsReadyOutputsOfLapsedClaimsAndKeepsCommittedOnes) {
  const std::string lapsed = codec::new_uuid_v4();
  const std::string lapsed_claim = codec::new_uuid_v4();
  // This claim uploads its output but never completes, so its lease runs out at kNow + 100.
  running(lapsed, kTranscode, "{}", lapsed_claim);
  support::store_artifact(state(), "output", lapsed_claim, {lapsed, lapsed_claim, "node-a"}, "v1",
                          "video/mp4", kNow);

  const std::string done = codec::new_uuid_v4();
  const std::string done_claim = codec::new_uuid_v4();
  running(done, kPoster, "{}", done_claim);
  const ArtifactDescriptor committed = support::store_artifact(
      state(), "output", done_claim, {done, done_claim, "node-a"}, "jpeg", "image/jpeg", kNow);
  // Committed at kNow, so the lifetime checked further down counts from there.
  ASSERT_EQ(complete("node-a", done, done_claim,
                     boost::json::object{{"output_artifact", json::to_value(committed)}})
                .status,
            200);

  // The first lease lapses: the next request's reaping sweeps its ready output.
  fixture.set_now(kNow + 101);
  // Reading an unrelated job is enough to trigger the sweep, because the reaping of leases runs as
  // part of the request.
  EXPECT_EQ(fixture.request("GET", "/v1/jobs/" + done, fixture.producer()).status, 200);
  // Row and file go together; one without the other would leave lost space or a row that points
  // nowhere.
  EXPECT_FALSE(row_state("output", lapsed_claim));
  EXPECT_FALSE(std::filesystem::exists(state().files().path("output", lapsed_claim)));
  EXPECT_EQ(row_state("output", done_claim), "committed");
  EXPECT_TRUE(std::filesystem::exists(state().files().path("output", done_claim)));

  // The committed output stays a day from its commit, then goes too.
  fixture.set_now(kNow + coordinator::artifacts::kRowLifetime - 1);
  fixture.request("GET", "/v1/jobs/" + done, fixture.producer());
  EXPECT_EQ(row_state("output", done_claim), "committed");
  // At exactly the full lifetime it is gone, in line with an expiry equal to the present second
  // counting as expired.
  fixture.set_now(kNow + coordinator::artifacts::kRowLifetime);
  fixture.request("GET", "/v1/jobs/" + done, fixture.producer());
  EXPECT_FALSE(row_state("output", done_claim));
  EXPECT_FALSE(std::filesystem::exists(state().files().path("output", done_claim)));
}

// A ticket cleans up in its destructor when an upload ends without being committed. It must touch
// only the row that carries its own upload id, since another upload may have taken over the same
// artifact id in the meantime.
TEST_F(VideoJobs, ADroppedUploadTicketRemovesOnlyItsOwnRow) {
  using coordinator::artifacts::UploadTicket;
  auto uploading = [&](const std::string& id, const std::string& upload_id) {
    support::store_artifact(state(), "input", id, {id, "", ""}, "bytes", "video/mp4", kNow,
                            "uploading");
    // The upload id ties the row to one ticket, so the test sets it by hand.
    fixture.execute("UPDATE artifact_files SET upload_id=?1 WHERE id=?2", upload_id, id);
  };
  const std::string mine = codec::new_uuid_v4();
  uploading(mine, "u1");
  {
    // The inner block ends the ticket's life before the checks that follow.
    UploadTicket ticket(state(), "input", mine, "u1");
    // With the file marked as persisted, the ticket removes the file at its final name as well as
    // the row.
    ticket.set_persisted();
  }
  EXPECT_FALSE(row_state("input", mine));
  EXPECT_FALSE(std::filesystem::exists(state().files().path("input", mine)));

  // Another upload took the id over: its row and file stay.
  const std::string taken = codec::new_uuid_v4();
  uploading(taken, "u3");
  {
    // The row belongs to u3 while this ticket holds u2, so its cleanup must find nothing to
    // remove.
    UploadTicket ticket(state(), "input", taken, "u2");
    ticket.set_persisted();
  }
  EXPECT_EQ(row_state("input", taken), "uploading");
  EXPECT_TRUE(std::filesystem::exists(state().files().path("input", taken)));

  // A committed ticket leaves its row.
  const std::string kept = codec::new_uuid_v4();
  uploading(kept, "u4");
  {
    UploadTicket ticket(state(), "input", kept, "u4");
    // Only tells the ticket to leave things alone. It does not change the row, which is why the
    // state below is still uploading.
    ticket.set_committed();
  }
  EXPECT_EQ(row_state("input", kept), "uploading");
}

// There are four slots in all, of which producers may hold two. A full store of slots answers with
// an empty optional at once instead of blocking the request.
TEST_F(VideoJobs, TransferSlotsAreTakenWithoutWaiting) {
  const coordinator::artifacts::Files& files = state().files();
  // Keeps the slots alive: a slot is given back when its object is destroyed.
  std::vector<std::optional<coordinator::artifacts::TransferSlot>> held;
  held.push_back(files.try_transfer(true));
  held.push_back(files.try_transfer(true));
  EXPECT_FALSE(files.try_transfer(true)) << "two producer transfers at most";
  // Two slots remain for callers that are not producers, even with the producers at their limit.
  held.push_back(files.try_transfer(false));
  held.push_back(files.try_transfer(false));
  for (const auto& slot : held) EXPECT_TRUE(slot);
  EXPECT_FALSE(files.try_transfer(false)) << "four transfers at most";
  // The first slot was a producer's, so this frees a place under both limits.
  held.front().reset();
  // The slot taken here is a temporary that is given back at the end of the statement, so the next
  // line finds the place free again.
  EXPECT_TRUE(files.try_transfer(true));
  EXPECT_TRUE(files.try_transfer(false));
}

TEST_F(VideoJobs, TheStoreHoldsAtMost128RowsAnd2GiB) {
  // Returns 0 when there is room and the status of the refusal otherwise, so both outcomes can be
  // compared as numbers.
  auto room = [&](std::uint64_t size) {
    try {
      fixture.db([&](sqlite::Database& db) { coordinator::artifacts::require_room(db, size); });
      return 0;
    } catch (const coordinator::ApiError& error) {
      return static_cast<int>(error.status());
    }
  };
  // An empty store takes exactly the limit, and one byte more is refused.
  EXPECT_EQ(room(coordinator::artifacts::kMaxStoredBytes), 0);
  EXPECT_EQ(room(coordinator::artifacts::kMaxStoredBytes + 1), 507);
  const std::string big = codec::new_uuid_v4();
  support::store_artifact(state(), "input", big, {big, "", ""}, "x", "video/mp4", kNow);
  // Sets the recorded size to 1 GiB while the file has one byte, as the check goes by the rows. Of
  // the 2 GiB, exactly 1 GiB is left.
  fixture.execute("UPDATE artifact_files SET size=?1", std::int64_t{1} << 30);
  EXPECT_EQ(room(std::uint64_t{1} << 30), 0);
  EXPECT_EQ(room((std::uint64_t{1} << 30) + 1), 507);
  // Adds 126 rows to the one already there, which makes 127. They hold one byte each, so the byte
  // limit is far off and the number of rows decides from here on.
  for (int i = 1; i < 127; ++i) {
    const std::string id = codec::new_uuid_v4();
    support::store_artifact(state(), "input", id, {id, "", ""}, "x", "video/mp4", kNow);
  }
  EXPECT_EQ(room(1), 0);  // 127 rows
  const std::string last = codec::new_uuid_v4();
  support::store_artifact(state(), "input", last, {last, "", ""}, "x", "video/mp4", kNow);
  EXPECT_EQ(room(1), 507);  // 128 rows
}

TEST_F(VideoJobs, LiveClaimNeedsTheLeaseAndAnAllowedNode) {
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  running(job, kPoster, "{}", claim);
  // Gives the job's kind while the claim is live, or the status of the refusal as text, so that
  // one comparison covers both.
  auto live = [&](const coordinator::Coordinator& on, const std::string& node) {
    try {
      return on.db([&](sqlite::Database& db) {
        return coordinator::artifacts::live_claim(on, db, node, job, claim);
      });
    } catch (const coordinator::ApiError& error) {
      return std::to_string(error.status());
    }
  };
  EXPECT_EQ(live(state(), "node-a"), kPoster);
  // node-b is a known node with the same kinds, but the claim was given to node-a.
  EXPECT_EQ(live(state(), "node-b"), "409");
  // The lease ends at kNow + 100, and at that very second the claim is no longer live.
  fixture.set_now(kNow + 100);
  EXPECT_EQ(live(state(), "node-a"), "409");
}

}  // namespace

namespace {

// Opens the same coordinator twice over one record. The first run leaves a finished upload, an
// interrupted one and a partial temporary file; the second opening has to keep the first and clear
// the other two.
TEST(ArtifactStoreRestart, AnUploadInterruptedByACrashIsUndoneWhenTheCoordinatorOpens) {
  support::CoordinatorSetup setup;
  timekeeping::ManualClock clock(kNow);
  const std::string kept = codec::new_uuid_v4();
  const std::string interrupted = codec::new_uuid_v4();
  // Declared outside the block, since the directory is still needed once the first coordinator is
  // gone.
  std::filesystem::path store;
  {
    const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record(), clock);
    // Copied out while the coordinator is open, to look into the directory after the reopening.
    store = state.files().directory();
    support::store_input(state, kept, kNow);
    // The upload had moved its file to the final name but not yet marked the row ready.
    support::store_artifact(state, "input", interrupted, {interrupted, "", ""}, "half", "video/mp4",
                            kNow, "uploading");
    // A file that never reached its final name and has no row, so it can be found only by looking
    // through the directory.
    support::write_private_file(store / ".upload-q7Zx2a", "partial");
  }
  // No request is made after this: opening alone does the cleanup.
  const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record(), clock);
  // With a single row, group_concat gives just its id, so any further row would make the
  // comparison fail.
  EXPECT_EQ(state.db([&](sqlite::Database& db) {
    return *db.query_value<std::string>("SELECT group_concat(id) FROM artifact_files");
  }),
            kept);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    left.insert(entry.path().filename().string());
  }
  // Compares the whole directory listing, so any leftover file fails the test, whatever it is
  // called.
  EXPECT_EQ(left, std::set<std::string>{"input-" + kept});
}

}  // namespace
