// What a JSON request body costs the coordinator beside its size. The real velnor-compute
// coordinator on a loopback port takes, on every JSON route whose body limit is above 1 MiB
// (POST /v1/jobs, and the node routes heartbeat, claim and complete), bodies of 10 MiB and of the
// route's limit (the router-wide one: max_payload_bytes plus 64 KiB), one request at a time, each
// on a connection of its own:
//
//   accepted       the route's reference: a body the route takes, padded with white space to the
//                  size (POST /v1/jobs: one long text instead; complete: a result of one text as
//                  long as max_result_bytes allows, then white space)
//   repeated key   a declared key repeated until the size          refused, 422
//   unknown keys   an undeclared key repeated until the size       refused, 422
//   long array     one undeclared key holding [0,0,0,...]          refused, 422
//   deep nesting   lists nested to the depth limit, one after the other, in an undeclared key
//                  (refused), and in the payload of POST /v1/jobs (kept as text) and the result of
//                  complete (a JSON value), both accepted
//   small elements where the record has a list field (the heartbeat's capabilities), that list
//                  holding many one-letter texts                    refused, 400
//   long array (result), result too large
//                  complete only: a result of [0,0,0,...] within max_result_bytes (accepted),
//                  and one filling the whole body (refused, 413, where the body passes the limit)
//   repeated key (result, first|last|filling the body)
//                  complete only: a result object holding such a list whose key "a" repeats, at
//                  its first member ({"a":0,"x":[0,0,...],"a":1}: the last value moves to the
//                  first place) or at its last ({"x":[0,0,...],"a":0,"a":1}), within
//                  max_result_bytes (accepted), and the first filling the whole body (refused, 413,
//                  where the body passes max_result_bytes)
//   nest (result, x a x|a x x|x x a)
//                  complete only: 126 objects, one inside the other, around one long text, each
//                  holding the next as "a" beside a key "x" that it repeats, in that member order
//                  ("x a x": each object's last "x" moves before its "a"), within max_result_bytes
//   nest wrapped (result, filling the body)
//                  {"n":<125 such objects around a text filling the body>,"n":0}: accepted as
//                  {"n":0}, however far the body passes max_result_bytes
//   one key (result[, filling the body])
//                  {"":0,"":0,...} within max_result_bytes, and filling the whole body (accepted as
//                  {"":0})
//   keys sharing one hash (result)
//                  an object of distinct keys whose written texts share std::hash, made offline
//                  as a client can make them, within max_result_bytes
//   keys folding alike (result)
//                  an object of distinct keys of 23 characters whose std::hash values all fold
//                  alike to 32 bits, each its own 64-bit hash, made by solving each key's last
//                  block as a client can, within max_result_bytes
//   groups folding alike, firsts again (result)
//                  groups of three distinct keys of 15 characters, the hashes of each group
//                  folding alike to a 32-bit value of its own, then the first key of each group
//                  again (its last value moves to its first place), within max_result_bytes
//   escaped key repeated (result, filling the body)
//                  {"K":0,"x":0,"K":1}, K a key of escapes "\n" filling the body
//   long key among short members, plain|escaped (result, filling the body)
//                  {"K":0,"x":0,"K":1,"a":0,"b":0,...}, K a quarter of the body, plain or of
//                  escapes, then members whose keys go from "a" to "z" and again to the body's end
//   flat object over the limit (result, filling the body)
//                  an object of distinct short keys filling the body
//   folding pair in turn[, wrapped] (result, filling the body)
//                  {"A":0,"B":0,"A":0,...}, two short keys whose std::hash values fold alike to 32
//                  bits, found by trying every key of up to three characters, in turn and filling
//                  the body; and inside {"n":<that>,"n":0}. Accepted as {"A":0,"B":0} and {"n":0}
//   flat object of short keys (result)
//                  an object of distinct keys of three characters (four past 804,357 of them), a
//                  folding pair first, within max_result_bytes (accepted); and the same with the
//                  first key again as its last member, which makes the object plan every key
//   (each answered 413 when what it keeps passes max_result_bytes, else 200; the bodies whose
//   result is within max_result_bytes are measured only when it leaves them 8 KiB)
//
// For each request it takes the coordinator's CPU time and peak resident memory growth, as
// bench::MeteredCoordinator measures them (metered_coordinator.hpp). The bodies of one route and
// size take turns in rounds, so all see the same machine, until each one's CPU spread (the
// quartiles' distance over the median) is 10 % or less, after 3 rounds at least and --rounds at
// most. It prints the median CPU seconds and memory growth of each body, the CPU ratio over the
// accepted body of the same size and the memory growth over the body's own size. Goals: refused
// bodies of POST /v1/jobs at most 3x the accepted body's CPU and 1.5x its memory growth; every body
// of the other routes at most 3x the CPU of the accepted body and a memory growth of at most 4x its
// size. A benchmark, not a test: it asserts nothing about speed.
//
//   body_costs [--rounds N] [--sizes 10MiB|limit|both|BYTES]
//              [--routes jobs,heartbeat,claim,complete] [--max-result-bytes N]
//              [--max-payload-bytes N]
//   (default: 9 rounds, both sizes (BYTES: that one size, 1 MiB to the limit), every route, the
//   coordinator's max_result_bytes of 4 MiB and max_payload_bytes of 30 MiB; the latter 10 MiB to
//   64 MiB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metered_coordinator.hpp"
#include "process_meter.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"
#include "support/json_shapes.hpp"
#include "support/shared_hash_keys.hpp"

namespace {

constexpr int kMinRounds = 3;
constexpr double kEnoughSpread = 0.10;
constexpr std::size_t kMiB = 1024 * 1024;
// The coordinator's max_payload_bytes (--max-payload-bytes; its default), and the router's limit
// on a body, 64 KiB above it.
std::size_t max_payload_bytes = 31457280;
std::size_t body_limit() { return max_payload_bytes + 65536; }
// The coordinator's max_result_bytes (--max-result-bytes; its default).
std::size_t max_result_bytes = 4194304;
constexpr int kDepthLimit = 128;
const std::string kNode = "bench-node";

// Fills `body`, which still lacks its closing text `close`, with white space up to `size` bytes.
std::string padded(std::string body, std::string_view close, std::size_t size) {
  if (body.size() + close.size() > size) throw std::logic_error("body over its size");
  body.append(size - body.size() - close.size(), ' ');
  body += close;
  return body;
}

// `head`, then `unit` repeated with commas for as long as the text stays within `fill` bytes,
// then `close`, padded to `size` (by default `fill`).
std::string repeated(std::string head, std::string_view unit, std::string_view close,
                     std::size_t fill, std::size_t size = 0) {
  if (size == 0) size = fill;
  head.reserve(size);
  bool first = true;
  while (head.size() + unit.size() + 1 + close.size() <= fill) {
    if (!first) head += ',';
    first = false;
    head += unit;
  }
  return padded(std::move(head), close, size);
}

// How much of a body of `size` bytes an accepted payload may fill: the stored text stays within
// max_payload_bytes; a result within max_result_bytes (the rest of its body is white space).
std::size_t content(std::size_t size) { return std::min(size, max_payload_bytes) - 1024; }
std::size_t result_content(std::size_t size) { return std::min(size, max_result_bytes) - 1024; }

// Room left in a completion's body for the job and claim ids that replace its placeholders.
constexpr std::size_t kIdRoom = 128;

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A text of `length` bytes, quotes included.
std::string long_text(std::size_t length) {
  std::string text(length, 'a');
  text.front() = text.back() = '"';
  return text;
}

std::string job_id(int serial) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", serial);
  return id;
}

// A POST of `body` to `path` with the producer's token, or the node's when `node`.
std::string post(const support::CoordinatorSetup& setup, const std::string& path,
                 const std::string& body, bool node) {
  const support::HttpFields fields = {
      support::bearer(node ? setup.node_tokens.at(kNode) : setup.producer_token),
      {"Content-Type", "application/json"}};
  return support::request_text("POST", path, fields, body);
}

support::HttpAnswer send(const bench::MeteredCoordinator& coordinator, const std::string& path,
                         const std::string& body, bool node) {
  return coordinator.exchange(post(coordinator.setup(), path, body, node));
}

struct Body {
  Body(std::string name, int status, bool reference, std::function<std::string(int)> make)
      : name(std::move(name)), status(status), reference(reference), make(std::move(make)) {}

  std::string name;
  int status;  // the answer every request must get
  bool reference;
  // Makes the body of one round (a job id must be new in every accepted submission).
  std::function<std::string(int serial)> make;
  std::vector<double> cpu;
  std::vector<double> memory;
};

struct Route {
  std::string path;
  bool node;
  bool jobs;  // POST /v1/jobs: its refused bodies have goals of their own
  std::vector<Body> bodies;
};

std::vector<Route> routes(std::size_t size) {
  const std::string node = R"({"node_id":")" + kNode + R"(")";
  std::vector<Route> out;

  Route jobs{"/v1/jobs", false, true, {}};
  jobs.bodies.push_back({"accepted (long text)", 202, true, [size](int serial) {
                           std::string body = R"({"id":")" + job_id(serial) +
                                              R"(","kind":"sha256","payload":{"text":")";
                           body.append(content(size), 'a');
                           return padded(body + "\"}", "}", size);
                         }});
  jobs.bodies.push_back({"repeated key", 422, false, [size](int) {
                           return repeated(R"({"id":"a","kind":"sha256",)", R"("kind":"0")", "}",
                                           size);
                         }});
  jobs.bodies.push_back({"unknown keys", 422, false, [size](int) {
                           return repeated(R"({"id":"a","kind":"sha256",)", R"("x":0)", "}", size);
                         }});
  jobs.bodies.push_back({"long array", 422, false, [size](int) {
                           return repeated(R"({"id":"a","kind":"sha256","x":[)", "0", "]}", size);
                         }});
  jobs.bodies.push_back({"deep nesting", 422, false, [size](int) {
                           return repeated(R"({"id":"a","kind":"sha256","x":[)",
                                           nested(kDepthLimit - 2), "]}", size);
                         }});
  jobs.bodies.push_back({"deep nesting (payload)", 202, false, [size](int serial) {
                           return repeated(
                               R"({"id":")" + job_id(serial) + R"(","kind":"sha256","payload":[)",
                               nested(kDepthLimit - 2), "]}", content(size), size);
                         }});
  out.push_back(std::move(jobs));

  const std::string beat_fields =
      R"(,"label":"b","version":"1","slots":1,"active_jobs":[],"sync_cursor":0)";
  Route heartbeat{"/v1/nodes/heartbeat", true, false, {}};
  heartbeat.bodies.push_back({"accepted (white space)", 200, true, [=](int) {
                                return padded(node + R"(,"capabilities":["sha256"])" + beat_fields,
                                              "}", size);
                              }});
  heartbeat.bodies.push_back({"repeated key", 422, false, [=](int) {
                                return repeated(node + ",", R"("label":"b")", "}", size);
                              }});
  heartbeat.bodies.push_back({"unknown keys", 422, false,
                              [=](int) { return repeated(node + ",", R"("x":0)", "}", size); }});
  heartbeat.bodies.push_back({"long array", 422, false,
                              [=](int) { return repeated(node + R"(,"x":[)", "0", "]}", size); }});
  heartbeat.bodies.push_back(
      {"deep nesting", 422, false,
       [=](int) { return repeated(node + R"(,"x":[)", nested(kDepthLimit - 2), "]}", size); }});
  heartbeat.bodies.push_back({"small elements (capabilities)", 400, false, [=](int) {
                                return repeated(node + beat_fields + R"(,"capabilities":[)",
                                                R"("c")", "]}", size);
                              }});
  out.push_back(std::move(heartbeat));

  Route claim{"/v1/nodes/claim", true, false, {}};
  claim.bodies.push_back(
      {"accepted (white space)", 200, true, [=](int) { return padded(node, "}", size); }});
  claim.bodies.push_back({"repeated key", 422, false, [=](int) {
                            return repeated(node + ",", R"("node_id":"n")", "}", size);
                          }});
  claim.bodies.push_back({"unknown keys", 422, false,
                          [=](int) { return repeated(node + ",", R"("x":0)", "}", size); }});
  claim.bodies.push_back({"long array", 422, false,
                          [=](int) { return repeated(node + R"(,"x":[)", "0", "]}", size); }});
  claim.bodies.push_back(
      {"deep nesting", 422, false,
       [=](int) { return repeated(node + R"(,"x":[)", nested(kDepthLimit - 2), "]}", size); }});
  out.push_back(std::move(claim));

  // A completion names a claim of its own, leased just before it is sent; the body's claim id is
  // filled in then (a fixed-width placeholder keeps the size).
  Route complete{"/v1/nodes/complete", true, false, {}};
  const std::string claimed = node + R"(,"job_id":"@JOB","claim_id":"@CLAIM")";
  const std::size_t room = size - kIdRoom;
  complete.bodies.push_back({"accepted (long text)", 200, true, [=](int) {
                               std::string body = claimed + R"(,"result":{"text":")";
                               body.append(result_content(size), 'a');
                               return padded(body + "\"}", "}", room);
                             }});
  complete.bodies.push_back({"repeated key", 422, false, [=](int) {
                               return repeated(claimed + ",", R"("error":"e")", "}", room);
                             }});
  complete.bodies.push_back({"unknown keys", 422, false,
                             [=](int) { return repeated(claimed + ",", R"("x":0)", "}", room); }});
  complete.bodies.push_back({"long array", 422, false, [=](int) {
                               return repeated(claimed + R"(,"x":[)", "0", "]}", room);
                             }});
  complete.bodies.push_back(
      {"deep nesting", 422, false,
       [=](int) { return repeated(claimed + R"(,"x":[)", nested(kDepthLimit - 2), "]}", room); }});
  // Results within max_result_bytes are measured where it leaves them a few KiB.
  const auto within = [&complete, size](Body body) {
    if (result_content(size) >= 8192) complete.bodies.push_back(std::move(body));
  };
  within({"deep nesting (result)", 200, false, [=](int) {
            return repeated(claimed + R"(,"result":[)", nested(kDepthLimit - 2), "]}",
                            result_content(size), room);
          }});
  within({"long array (result)", 200, false, [=](int) {
            return repeated(claimed + R"(,"result":[)", "0", "]}", result_content(size), room);
          }});
  // A result that fills the body passes max_result_bytes unless that is raised above the body.
  const int filled = room > max_result_bytes ? 413 : 200;
  complete.bodies.push_back({"result too large", filled, false, [=](int) {
                               return repeated(claimed + R"(,"result":[)", "0", "]}", room);
                             }});
  const std::string repeat_first = claimed + R"(,"result":{"a":0,"x":[)";
  within({"repeated key (result, first)", 200, false, [=](int) {
            return repeated(repeat_first, "0", R"(],"a":1}})", result_content(size), room);
          }});
  within({"repeated key (result, last)", 200, false, [=](int) {
            return repeated(claimed + R"(,"result":{"x":[)", "0", R"(],"a":0,"a":1}})",
                            result_content(size), room);
          }});
  complete.bodies.push_back({"repeated key (result, filling the body)", filled, false, [=](int) {
                               return repeated(repeat_first, "0", R"(],"a":1}})", room);
                             }});
  // Every nest is at most 126 * 20 bytes beside its text.
  constexpr std::size_t kNestRoom = 4096;
  for (const char* form : {"x a x", "a x x", "x x a"}) {
    within({std::string("nest (result, ") + form + ")", 200, false, [=](int) {
              return padded(
                  claimed + R"(,"result":)" +
                      support::repeating_nest(kDepthLimit - 2,
                                              long_text(result_content(size) - kNestRoom), form),
                  "}", room);
            }});
  }
  complete.bodies.push_back(
      {"nest wrapped (result, filling the body)", 200, false, [=](int) {
         const std::size_t text = room - claimed.size() - 2 * kNestRoom;
         return padded(claimed + R"(,"result":{"n":)" +
                           support::repeating_nest(kDepthLimit - 3, long_text(text), "x a x") +
                           R"(,"n":0})",
                       "}", room);
       }});
  within({"one key (result)", 200, false, [=](int) {
            return repeated(claimed + R"(,"result":{)", R"("":0)", "}}", result_content(size),
                            room);
          }});
  complete.bodies.push_back({"one key (result, filling the body)", 200, false, [=](int) {
                               return repeated(claimed + R"(,"result":{)", R"("":0)", "}}", room);
                             }});
  // Each member is a key of 31 characters, its quotes, ":0" and a comma.
  const auto shared = std::make_shared<std::vector<std::string>>(
      support::keys_sharing_one_hash(result_content(size) / 36));
  within({"keys sharing one hash (result)", 200, false, [=](int) {
            std::string body = claimed + R"(,"result":{)";
            for (const std::string& key : *shared) {
              body += "\"" + key + "\":0,";
            }
            body.back() = '}';
            return padded(body, "}", room);
          }});
  // Keys whose hashes fold alike to 32 bits, each its own 64-bit hash: each member is a key of 23
  // characters, its quotes, ":0" and a comma; or a group of three keys of 15 characters, then the
  // first of each group again, 80 bytes a group.
  const auto one_fold = std::make_shared<std::vector<std::string>>(
      support::keys_folding_alike(1, result_content(size) / 28, 23));
  within({"keys folding alike (result)", 200, false, [=](int) {
            std::string body = claimed + R"(,"result":{)";
            for (const std::string& key : *one_fold) body += "\"" + key + "\":0,";
            body.back() = '}';
            return padded(body, "}", room);
          }});
  const auto grouped = std::make_shared<std::vector<std::string>>(
      support::keys_folding_alike(result_content(size) / 80, 3, 15));
  within({"groups folding alike, firsts again (result)", 200, false, [=](int) {
            std::string body = claimed + R"(,"result":{)";
            for (const std::string& key : *grouped) body += "\"" + key + "\":0,";
            for (std::size_t i = 0; i < grouped->size(); i += 3) {
              body += "\"" + (*grouped)[i] + "\":1,";
            }
            body.back() = '}';
            return padded(body, "}", room);
          }});
  // Keys that cost the square of their length when read again at each escape, or at each merge
  // of their object's notes, filling the body. Each keeps its long key, once, and a few members.
  const std::size_t fill = room - claimed.size() - 64;
  const auto keeping = [](std::size_t key) { return key + 300 > max_result_bytes ? 413 : 200; };
  complete.bodies.push_back(
      {"escaped key repeated (result, filling the body)", keeping(fill / 2), false, [=](int) {
         return padded(claimed + R"(,"result":)" +
                           support::repeated_long_key(support::escaped_key(fill / 4 - 16), 0),
                       "}", room);
       }});
  complete.bodies.push_back({"long key among short members, plain (result, filling the body)",
                             keeping(fill / 4), false, [=](int) {
                               return padded(
                                   claimed + R"(,"result":)" +
                                       support::repeated_long_key(std::string(fill / 4, 'k'), fill),
                                   "}", room);
                             }});
  complete.bodies.push_back(
      {"long key among short members, escaped (result, filling the body)", keeping(fill / 4), false,
       [=](int) {
         return padded(claimed + R"(,"result":)" +
                           support::repeated_long_key(support::escaped_key(fill / 8), fill),
                       "}", room);
       }});
  // Its result, an object of keys counting in hexadecimal, stops 32 bytes short of the fill.
  const auto flat = [=] {
    std::string body = claimed + R"(,"result":{)";
    body.reserve(room);
    char key[16];
    for (std::size_t i = 0; body.size() + 32 < claimed.size() + fill; ++i) {
      std::snprintf(key, sizeof key, "\"%zx\":0,", i);
      body += key;
    }
    body.back() = '}';
    return body;
  };
  const std::size_t flat_result =
      flat().size() - claimed.size() - std::string_view(R"(,"result":)").size();
  complete.bodies.push_back({"flat object over the limit (result, filling the body)",
                             flat_result > max_result_bytes ? 413 : 200, false,
                             [=](int) { return padded(flat(), "}", room); }});
  // Two short keys whose hashes fold alike, as a client finds them by trying every short key, in
  // turn: accepted as an object of the two, or of "n" alone where a later "n" replaces them.
  const auto& [a, b] = support::short_keys_folding_alike().front();
  complete.bodies.push_back(
      {"folding pair in turn (result, filling the body)", 200, false, [=](int) {
         return padded(claimed + R"(,"result":)" + support::keys_in_turn(a, b, fill), "}", room);
       }});
  complete.bodies.push_back(
      {"folding pair in turn, wrapped (result, filling the body)", 200, false, [=](int) {
         return padded(claimed + R"(,"result":{"n":)" + support::keys_in_turn(a, b, fill - 16) +
                           R"(,"n":0}})",
                       "", room);
       }});
  // Distinct short keys, a folding pair among them, nothing repeated.
  within({"flat object of short keys (result)", 200, false, [=](int) {
            return padded(claimed + R"(,"result":)" +
                              support::short_keys_object({a, b}, result_content(size) - 16),
                          "}", room);
          }});
  within({"flat object of short keys, the first again last (result)", 200, false, [=](int) {
            std::string object = support::short_keys_object({a, b}, result_content(size) - 32);
            object.back() = ',';
            object += "\"" + a + "\":1}";
            return padded(claimed + R"(,"result":)" + object, "}", room);
          }});
  out.push_back(std::move(complete));
  return out;
}

// An accepted heartbeat of the node, outside the measured requests. Its slots leave room for the
// jobs that the accepted claims of the claim route lease and never complete.
void heartbeat(const bench::MeteredCoordinator& coordinator) {
  const support::HttpAnswer beat = send(
      coordinator, "/v1/nodes/heartbeat",
      R"({"node_id":")" + kNode +
          R"(","label":"b","capabilities":["sha256"],"version":"1","slots":32,"active_jobs":[],)"
          R"("sync_cursor":0})",
      true);
  if (beat.status != 200) throw std::runtime_error("heartbeat: " + beat.body);
}

// A completion of a job leased to the node for it: its placeholders filled in and padded to
// `size`, and a small report of the same claim that ends the job when the measured one is refused
// (so the node has a slot for the next job).
struct Claimed {
  std::string body;
  std::string ending;
};

Claimed with_claim(const bench::MeteredCoordinator& coordinator, std::string body, int serial,
                   std::size_t size) {
  const std::string id = job_id(900000000 + serial);
  const support::HttpAnswer submitted =
      send(coordinator, "/v1/jobs",
           R"({"id":")" + id + R"(","kind":"sha256","payload":{"text":"x"}})", false);
  if (submitted.status != 202) throw std::runtime_error("submit: " + submitted.body);
  const support::HttpAnswer leased =
      send(coordinator, "/v1/nodes/claim", R"({"node_id":")" + kNode + R"("})", true);
  const std::size_t at = leased.body.find(R"("claim_id":")");
  if (leased.status != 200 || at == std::string::npos) {
    throw std::runtime_error("claim: " + leased.body);
  }
  // The node may lease an older queued job than the one just submitted: complete whichever it got.
  auto field = [&](std::string_view key) {
    std::string mark = "\"";
    mark += key;
    mark += "\":\"";
    const std::size_t from = leased.body.find(mark) + mark.size();
    return leased.body.substr(from, leased.body.find('"', from) - from);
  };
  const std::string claim = field("claim_id");
  const std::string job = field("job_id");
  auto replace = [&](std::string_view mark, const std::string& text) {
    const std::size_t where = body.find(mark);
    body.replace(where, mark.size(), text);
  };
  replace("@JOB", job);
  replace("@CLAIM", claim);
  body.append(size - body.size(), ' ');
  return {body, R"({"node_id":")" + kNode + R"(","job_id":")" + job + R"(","claim_id":")" + claim +
                    R"(","error":"e"})"};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int most = 9;
    bool small = true;
    bool limit = true;
    std::size_t only_size = 0;  // --sizes BYTES
    std::string only;  // the routes measured, by the last segment of their path; all without it
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string name = argv[i];
      const std::string value = argv[i + 1];
      if (name == "--rounds" && std::atoi(value.c_str()) > 0) {
        most = std::max(kMinRounds, std::atoi(value.c_str()));
      } else if (name == "--routes") {
        only = value;
      } else if (name == "--max-result-bytes" && std::atoll(value.c_str()) >= 1024) {
        max_result_bytes = static_cast<std::size_t>(std::atoll(value.c_str()));
      } else if (name == "--max-payload-bytes" && std::atoll(value.c_str()) >= 10485760 &&
                 std::atoll(value.c_str()) <= 67108864) {
        max_payload_bytes = static_cast<std::size_t>(std::atoll(value.c_str()));
      } else if (name == "--sizes" && (value == "10MiB" || value == "limit" || value == "both")) {
        small = value != "limit";
        limit = value != "10MiB";
      } else if (name == "--sizes" && std::atoll(value.c_str()) >= static_cast<long long>(kMiB)) {
        only_size = static_cast<std::size_t>(std::atoll(value.c_str()));
      } else {
        throw std::runtime_error(
            "usage: body_costs [--rounds N] [--sizes 10MiB|limit|both|BYTES] [--routes a,b,...] "
            "[--max-result-bytes N] [--max-payload-bytes N]");
      }
    }
    std::vector<std::size_t> sizes;
    if (only_size != 0) {
      if (only_size > body_limit()) throw std::runtime_error("--sizes: over the body limit");
      sizes.push_back(only_size);
    } else {
      if (small) sizes.push_back(10 * kMiB);
      if (limit) sizes.push_back(body_limit());
    }
    const bench::MeteredCoordinator coordinator(
        {kNode}, "max_result_bytes = " + std::to_string(max_result_bytes) +
                     "\nmax_payload_bytes = " + std::to_string(max_payload_bytes) + "\n");
    std::printf("max_result_bytes = %zu, max_payload_bytes = %zu\n", max_result_bytes,
                max_payload_bytes);
    int serial = 0;
    for (std::size_t size : sizes) {
      for (Route& route : routes(size)) {
        const std::string name = route.path.substr(route.path.rfind('/') + 1);
        if (!only.empty() && ("," + only + ",").find("," + name + ",") == std::string::npos) {
          continue;
        }
        int rounds = 0;
        for (bool settled = false; rounds < most && !settled;) {
          ++rounds;
          for (Body& body : route.bodies) {
            std::string text = body.make(++serial);
            // A node claims only while its last heartbeat is fresh.
            if (route.node) heartbeat(coordinator);
            std::string ending;
            if (route.path == "/v1/nodes/complete") {
              Claimed claimed = with_claim(coordinator, text, serial, size);
              text = std::move(claimed.body);
              ending = std::move(claimed.ending);
            }
            bench::MeteredCoordinator::Cost cost;
            try {
              cost = coordinator.cost(post(coordinator.setup(), route.path, text, route.node),
                                      body.status);
            } catch (const std::exception& error) {
              throw std::runtime_error(body.name + ": " + error.what());
            }
            if (!ending.empty() && body.status != 200) send(coordinator, route.path, ending, true);
            body.cpu.push_back(cost.cpu);
            body.memory.push_back(cost.memory / static_cast<double>(text.size()));
          }
          settled = rounds >= kMinRounds;
          for (const Body& body : route.bodies)
            settled = settled && bench::quartile_spread(body.cpu) <= kEnoughSpread;
        }
        std::printf("\nPOST %s, bodies of %zu bytes, %d rounds\n", route.path.c_str(), size,
                    rounds);
        std::printf("  %-64s %9s %7s %9s %10s %9s\n", "body", "CPU s", "spread", "CPU/ref",
                    "mem/size", "mem/ref");
        double reference_cpu = 0;
        double reference_memory = 0;
        for (Body& body : route.bodies) {
          if (!body.reference) continue;
          reference_cpu = bench::percentile(body.cpu, 0.5);
          reference_memory = bench::percentile(body.memory, 0.5);
        }
        for (Body& body : route.bodies) {
          const double cpu = bench::percentile(body.cpu, 0.5);
          const double memory = bench::percentile(body.memory, 0.5);
          std::printf("  %-64s %9.3f %6.1f%% %9.2f %10.2f %9.2f\n",
                      (body.name + " (" + std::to_string(body.status) + ")").c_str(), cpu,
                      100.0 * bench::quartile_spread(body.cpu),
                      reference_cpu > 0 ? cpu / reference_cpu : 0.0, memory,
                      reference_memory > 0 ? memory / reference_memory : 0.0);
        }
      }
    }
    std::printf(
        "\ngoals: POST /v1/jobs refused bodies CPU/ref <= 3 and mem/ref <= 1.5; the other routes "
        "CPU/ref <= 3 and mem/size <= 4\n");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "body_costs: %s\n", error.what());
    return 1;
  }
}
