// Records of the job routes that both the coordinator and the worker read and write.
//
// Plain described records: the record codec (core/json.hpp) reads and writes them
// (json::from_text, json::to_text, json::to_value). Compact text keeps the declared key order and
// writes absent optional members as null. Records are values; any thread may use its own copy.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

// A job leased to a worker. Keys that the record does not declare are ignored when it is read.
struct Claim {
  std::string job_id;
  std::string claim_id;
  std::string kind;
  boost::json::value payload;
  std::int64_t lease_expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(Claim, (), (job_id, claim_id, kind, payload, lease_expires_at))
constexpr json::Options json_options(const Claim*) { return {.lenient = true}; }

// A worker's report of a finished claim: a result or an error (the completion route requires
// exactly one of them; the record itself does not).
struct Completion {
  std::string node_id;
  std::string job_id;
  std::string claim_id;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(Completion, (), (node_id, job_id, claim_id, result, error))
