/*
 * Checks the records exchanged for a node restart: when a preflight counts as eligible, which
 * sizes it accepts, and how the records and their enumerations pass through JSON. The eligibility
 * tests build preflights in code through one helper, while the JSON tests decode raw text and
 * compare members, or encode again and compare the text. Decoding reports bad input by throwing
 * json::DecodeError, so the rejecting tests look for that exception or search its message. The
 * tests share no state and can run in any order.
 */
#include "node/node_restart_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

using node_restart_protocol::CommandCompletion;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;
using node_restart_protocol::ControlPreflight;
using wire::ControlBlocker;
using wire::FileVaultState;
using wire::Persistence;
using wire::Platform;
using wire::SudoAccess;

// active_jobs keeps the value the struct gives it, and the rows that expect eligibility rely on
// that value being within the bound that valid() checks.
ControlPreflight preflight(Platform platform, Persistence persistence, FileVaultState filevault,
                           SudoAccess sudo, bool boot_setup,
                           std::vector<ControlBlocker> blockers = {}) {
  ControlPreflight p;
  p.platform = platform;
  p.persistence = persistence;
  p.filevault = filevault;
  p.sudo = sudo;
  p.boot_setup_supported = boot_setup;
  p.blockers = std::move(blockers);
  return p;
}

TEST(ControlPreflight, EligibleFollowsPlatformPersistenceAndBlockers) {
  // Preparing boot startup can lift this blocker; a lone sudo_unavailable keeps the answer false
  // both ways.
  const auto not_ready = ControlBlocker::boot_startup_not_ready;
  struct Case {
    const char* name;
    ControlPreflight preflight;
    // Expected results of eligible(false) and eligible(true), in that order.
    bool without_prepare;
    bool with_prepare;
  };
  // Rows are best read in pairs. FileVault must be not_applicable on Linux and disabled on macOS,
  // so an unknown state fails there too. Sudo may need a password but must not be unavailable,
  // even when no blocker is listed. The not-ready blocker is excused if preparation is requested,
  // boot setup is supported and it is the sole entry: the macOS agent gives false/true with
  // support, false/false without it, and false/false when the blocker appears twice.
  const std::vector<Case> cases = {
      {"linux lingering",
       preflight(Platform::linux_, Persistence::systemd_linger, FileVaultState::not_applicable,
                 SudoAccess::passwordless, false),
       true, true},
      {"linux system unit, password needed",
       preflight(Platform::linux_, Persistence::systemd_system, FileVaultState::not_applicable,
                 SudoAccess::password_required, false),
       true, true},
      {"linux without sudo",
       preflight(Platform::linux_, Persistence::systemd_system, FileVaultState::not_applicable,
                 SudoAccess::unavailable, true),
       false, false},
      {"linux reporting FileVault disabled",
       preflight(Platform::linux_, Persistence::systemd_linger, FileVaultState::disabled,
                 SudoAccess::passwordless, false),
       false, false},
      {"linux manual start, boot setup possible",
       preflight(Platform::linux_, Persistence::manual, FileVaultState::not_applicable,
                 SudoAccess::passwordless, true, {not_ready}),
       false, true},
      {"macos agent, boot setup possible",
       preflight(Platform::macos, Persistence::launch_agent, FileVaultState::disabled,
                 SudoAccess::passwordless, true, {not_ready}),
       false, true},
      {"macos agent, no boot setup",
       preflight(Platform::macos, Persistence::launch_agent, FileVaultState::disabled,
                 SudoAccess::passwordless, false, {not_ready}),
       false, false},
      {"macos daemon with sudo blocker",
       preflight(Platform::macos, Persistence::launch_daemon, FileVaultState::disabled,
                 SudoAccess::passwordless, true, {ControlBlocker::sudo_unavailable}),
       false, false},
      {"macos daemon",
       preflight(Platform::macos, Persistence::launch_daemon, FileVaultState::disabled,
                 SudoAccess::password_required, false),
       true, true},
      {"macos FileVault enabled",
       preflight(Platform::macos, Persistence::launch_daemon, FileVaultState::enabled,
                 SudoAccess::passwordless, true),
       false, false},
      {"macos FileVault unknown",
       preflight(Platform::macos, Persistence::launch_daemon, FileVaultState::unknown,
                 SudoAccess::passwordless, true),
       false, false},
      {"macos daemon with not-ready blocker",
       preflight(Platform::macos, Persistence::launch_daemon, FileVaultState::disabled,
                 SudoAccess::passwordless, true, {not_ready}),
       false, true},
      {"windows",
       preflight(Platform::windows, Persistence::windows_login_task, FileVaultState::not_applicable,
                 SudoAccess::passwordless, true),
       false, false},
      {"repeated blocker",
       preflight(Platform::macos, Persistence::launch_agent, FileVaultState::disabled,
                 SudoAccess::passwordless, true, {not_ready, not_ready}),
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.preflight.eligible(false), c.without_prepare) << c.name;
    EXPECT_EQ(c.preflight.eligible(true), c.with_prepare) << c.name;
  }
}

TEST(ControlPreflight, ValidBoundsJobsAndBlockers) {
  ControlPreflight p = preflight(Platform::linux_, Persistence::systemd_linger,
                                 FileVaultState::not_applicable, SudoAccess::passwordless, false);
  // 32 is the highest accepted count. At 33 the record is invalid and eligible() turns false with
  // it, although this Linux setup would otherwise qualify.
  p.active_jobs = 32;
  EXPECT_TRUE(p.valid());
  p.active_jobs = 33;
  EXPECT_FALSE(p.valid());
  EXPECT_FALSE(p.eligible(false));
  p.active_jobs = 0;
  // Values 0 to 7 give eight entries, which is still valid; the push after the loop makes nine and
  // is refused.
  for (int i = 0; i < 8; ++i) p.blockers.push_back(static_cast<ControlBlocker>(i));
  EXPECT_TRUE(p.valid());
  p.blockers.push_back(ControlBlocker::sudo_unavailable);
  EXPECT_FALSE(p.valid());
}

TEST(ControlPreflight, ReadsAndWritesItsJsonForms) {
  // Compared as text after a round trip, so the keys must stand in the encoder's order without
  // spaces, and an empty blocker list is written as [] rather than left out.
  const std::string object =
      R"({"platform":"linux","persistence":"systemd_linger","filevault":"not_applicable",)"
      R"("sudo":"passwordless","boot_setup_supported":false,"active_jobs":2,"blockers":[]})";
  EXPECT_EQ(json::to_text(json::from_text<ControlPreflight>(object)), object);

  // The array form has no keys, so position decides the member: true is boot_setup_supported, 0 is
  // active_jobs, and the blockers come last. An enumeration may also be an object with its name as
  // the one key and null as the value, like launch_daemon here.
  const ControlPreflight from_object_form = json::from_text<ControlPreflight>(
      R"(["macos",{"launch_daemon":null},"disabled","password_required",true,0,)"
      R"(["boot_startup_not_ready"]])");
  EXPECT_EQ(from_object_form.persistence, Persistence::launch_daemon);
  EXPECT_EQ(from_object_form.blockers,
            std::vector<ControlBlocker>{ControlBlocker::boot_startup_not_ready});
  const ControlPreflight linux_object = json::from_text<ControlPreflight>(
      R"({"platform":{"linux":null},"persistence":"manual","filevault":"not_applicable",)"
      R"("sudo":"unavailable","boot_setup_supported":false,"active_jobs":0,"blockers":[]})");
  EXPECT_EQ(linux_object.platform, Platform::linux_);

  // Gives the decoder's message, or a fixed text if decoding succeeds, so that input accepted by
  // mistake fails the searches below.
  auto error_of = [](const std::string& text) {
    try {
      json::from_text<ControlPreflight>(text);
    } catch (const json::DecodeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(error_of(R"({"platform":"linux","persistence":"manual","filevault":"not_applicable",)"
                     R"("sudo":"unavailable","boot_setup_supported":false,"active_jobs":0})")
                .find("missing field `blockers`"),
            std::string::npos);
  // Eight elements for seven members: the surplus one is refused rather than ignored, and the
  // message names the expected count.
  EXPECT_NE(error_of(R"(["linux","manual","not_applicable","unavailable",false,0,[],1])")
                .find("struct ControlPreflight with 7 elements"),
            std::string::npos);
}

TEST(CommandRecords, MetadataIsStrictAndFailuresWriteTheirNames) {
  const std::string text =
      R"({"command_id":"6f0c1f52-9d1e-4c1b-8a53-0e8f6d2b7a10","claim_id":)"
      R"("0d4d9a0e-3c59-4f0c-9b35-1b2f3b7c9e21","action":"force_restart",)"
      R"("prepare_boot_startup":true,"expected_boot_id":"ab","expires_at":1700000000})";
  const CommandMetadata metadata = json::from_text<CommandMetadata>(text);
  EXPECT_EQ(metadata.action, wire::RestartAction::force_restart);
  EXPECT_EQ(json::to_text(metadata), text);
  // Dropping the closing brace and appending a member gives well-formed JSON with one unknown key,
  // so that key alone causes the exception.
  EXPECT_THROW(json::from_text<CommandMetadata>(text.substr(0, text.size() - 1) + R"(,"x":1})"),
               json::DecodeError);

  EXPECT_EQ(json::to_text(ControlFailure::sudo_denied), R"("sudo_denied")");
  // An unset error_code is written as null, not omitted.
  CommandCompletion completion;
  EXPECT_NE(json::to_text(completion).find(R"("error_code":null)"), std::string::npos);
  completion.error_code = ControlFailure::arm_unconfirmed;
  EXPECT_NE(json::to_text(completion).find(R"("error_code":"arm_unconfirmed")"), std::string::npos);
}

}  // namespace

namespace {

TEST(RestartRecords, EnumerationsReadFromTheirNameOrTheOneKeyObjectForm) {
  struct Case {
    std::string text;
    // Empty when decoding the text must throw.
    std::optional<wire::RestartAction> action;
  };
  // A space after the value is accepted, other trailing text is not. In the object form the value
  // must be null and the key must stand alone, so 1 as the value and a second key both fail. Names
  // match by exact case.
  const std::vector<Case> cases = {
      {R"("restart")", wire::RestartAction::restart},
      {R"("force_restart" )", wire::RestartAction::force_restart},
      {R"({"force_restart":null})", wire::RestartAction::force_restart},
      {R"({"restart":1})", std::nullopt},
      {R"({"restart":null,"force_restart":null})", std::nullopt},
      {R"("Restart")", std::nullopt},
      {R"("restart" x)", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.action) {
      EXPECT_EQ(json::from_text<wire::RestartAction>(c.text), *c.action) << c.text;
    } else {
      EXPECT_THROW(json::from_text<wire::RestartAction>(c.text), json::DecodeError) << c.text;
    }
  }
  EXPECT_EQ(json::from_text<ControlFailure>(R"({"command_expired":null})"),
            ControlFailure::command_expired);
  EXPECT_THROW(json::from_text<ControlFailure>(R"("expired")"), json::DecodeError);
}

TEST(RestartRecords, CompletionReadsAMissingErrorCodeAsNone) {
  // Left without its closing brace so that the checks can append the brace alone or one more
  // member.
  const std::string head =
      R"({"node_id":"n","command_id":"c","claim_id":"k","boot_id":"b","state":"executing")";
  EXPECT_FALSE(json::from_text<CommandCompletion>(head + "}").error_code);
  EXPECT_FALSE(json::from_text<CommandCompletion>(head + R"(,"error_code":null})").error_code);
  EXPECT_EQ(
      json::from_text<CommandCompletion>(head + R"(,"error_code":"drain_timeout"})").error_code,
      ControlFailure::drain_timeout);
  // state is already in head, so this repeats a key; a duplicate is an error, and the last value
  // does not win.
  EXPECT_THROW(json::from_text<CommandCompletion>(head + R"(,"state":"failed"})"),
               json::DecodeError);
  // The array form holds every member in order.
  EXPECT_EQ(
      json::from_text<CommandCompletion>(R"(["n","c","k","b","failed","sudo_denied"])").error_code,
      ControlFailure::sudo_denied);
}

}  // namespace
