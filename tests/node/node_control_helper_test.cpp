#include "node/node_control_helper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/runtime.hpp"
#include "node/node_control_host.hpp"
#include "support/desktop_peer.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

using node_control_helper::HelperOperation;
using node_restart_protocol::ControlPreflight;
using support::DesktopPeer;
using support::DesktopScript;
using support::frame;

// Expiry values in these tests are offsets from this instant, which clock_ also starts at, so the
// edges of the window are exact.
constexpr std::int64_t kHelperNow = 1'800'000'000;
// Refusals for quite different reasons share this one text, so tests also look at the peer to see
// at which stage the helper stopped.
constexpr std::string_view kFixedFailure = "fixed node control helper could not complete";

TEST(NodeControlHelper, OperationReadsFromTextOrTheOneKeyObject) {
  struct Case {
    std::string text;
    std::string result;  // the operation's text, or the error
  };
  // The column in an error is that of the last character read. "Restart" takes nine characters
  // with its quotes, hence column 9; in {"restart":true} the key part takes 11 and true ends at
  // 15. Names are case-sensitive, and the object form takes null as its only value.
  const std::vector<Case> cases = {
      {R"("inspect")", "inspect"},
      {R"({"prepare":null})", "prepare"},
      {R"( {"restart" : null} )", "restart"},
      {R"("Restart")",
       "unknown variant `Restart`, expected one of `inspect`, `prepare`, `restart` at line 1 "
       "column 9"},
      {R"({"restart":true})", "invalid type: boolean `true`, expected unit at line 1 column 15"},
      {R"(1)", "invalid type: integer `1`, expected enum HelperOperation at line 1 column 1"},
  };
  for (const auto& c : cases) {
    std::string result;
    try {
      result = json::enum_text(json::from_text<HelperOperation>(c.text));
    } catch (const json::DecodeError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result) << c.text;
  }
  EXPECT_EQ(json::to_text(HelperOperation::prepare), R"("prepare")");
}

TEST(NodeControlHelper, TheRequestReadsStrictly) {
  const std::string object =
      R"({"id":"a","nonce":"b","operation":"inspect","expires_at":1,"boot_id":"c","active_jobs":2})";
  EXPECT_EQ(json::from_text<node_control_helper::HelperRequest>(object).active_jobs, 2U);
  // A request may also be an array, read by position in the order id, nonce, operation,
  // expires_at, boot_id, active_jobs. Leaving out the last element, as below, is an error and not
  // a default of zero.
  EXPECT_EQ(json::from_text<node_control_helper::HelperRequest>(R"(["a","b","restart",1,"c",0])")
                .operation,
            HelperOperation::restart);
  EXPECT_NE(support::error_of([] {
              json::from_text<node_control_helper::HelperRequest>(R"(["a","b","restart",1,"c"])");
            }),
            "");
  EXPECT_NE(support::error_of([&] {
              // Cuts off the closing brace and appends one more key, so the unknown key is the
              // only difference from the object accepted above.
              json::from_text<node_control_helper::HelperRequest>(
                  object.substr(0, object.size() - 1) + R"(,"extra":1})");
            }),
            "");
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, which matters because stand_ins_ is still empty and
    // the tests dereference it.
    if (::geteuid() != 0) GTEST_SKIP() << "the sudo stand-in is installed by root";
    stand_ins_.emplace();
    home_ = dir_.path();
    state_ = home_ / ".local/state/velnor-tarvel";
    std::filesystem::create_directories(state_);
    // create_directories leaves modes to the umask, so each level from the state directory up to,
    // but not including, home is set to 0700 explicitly.
    for (std::filesystem::path p = state_; p != home_; p = p.parent_path()) {
      ::chmod(p.c_str(), 0700);
    }
    std::filesystem::create_directories(home_ / ".config/velnor-tarvel");
    support::write_private_file(home_ / ".config/velnor-tarvel/worker.toml", "node_id = \"n\"\n");
    std::ofstream(stand_ins_->paths().boot_id) << "0f6c7a54-9d1e-4b8a-a2c3-5e6f70819203\n";
    // Computed from the file written just above, so requests carry the identity the helper will
    // derive from the same path.
    boot_ = node_control::boot_id(stand_ins_->paths().boot_id);
    id_ = codec::new_uuid_v4();
    nonce_ = codec::new_uuid_v4();
    // The host keeps a pointer to clock_, so the clock has to outlive it; both are members, and
    // host_ is declared later and thus destroyed first.
    host_.clock = &clock_;
    host_.paths = stand_ins_->paths();
    host_.home = home_;
    // A fixed, recognisable path: the prepare cases expect to find exactly this string in the
    // arguments given to sudo.
    host_.running_image = [] { return std::string("/proc/4242/exe"); };
    // Stands in for the real inspection. It records the node id it was handed and echoes the job
    // count, so an answer holding 3 proves that active_jobs travelled from the request file to the
    // preflight. The closure stays in host_ while its coroutine runs, which keeps the captured
    // this usable.
    host_.inspect = [this](node_bootstrap::Running running,
                           std::uint32_t active) -> boost::asio::awaitable<ControlPreflight> {
      inspected_node_ = running.node_id;
      ControlPreflight preflight;
      preflight.active_jobs = active;
      co_return preflight;
    };
  }

  // Returns the object unserialized so that a test can change one field and leave the rest
  // matching the fixture.
  boost::json::object request(HelperOperation operation, std::int64_t expires_at) const {
    boost::json::object object;
    object["id"] = id_;
    object["nonce"] = nonce_;
    object["operation"] = json::enum_text(operation);
    object["expires_at"] = expires_at;
    object["boot_id"] = boot_;
    object["active_jobs"] = 3;
    return object;
  }
  void write_request(const std::string& text) {
    support::write_private_file(state_ / "node-control.request.json", text);
  }
  // The default of 60 seconds lies well inside the accepted window of 1 to 300 seconds.
  void write_request(HelperOperation operation, std::int64_t expires_at = kHelperNow + 60) {
    write_request(boost::json::serialize(request(operation, expires_at)));
  }

  // Runs the helper for `id` against a desktop peer; answers the helper's failure ("" for none).
  std::string run(DesktopScript script, const std::string& id) {
    // emplace destroys the peer of an earlier run before it builds the new one, so loops can reuse
    // the socket path. The peer must exist before the helper starts, as the helper is the side
    // that connects.
    peer_.emplace(state_ / "node-control.sock", std::move(script));
    std::string failure;
    try {
      const int status = runtime_.block_on(node_control_helper::run(id, decode(), host_));
      // Reached whenever run does not throw, so a denied sudo, which is reported to the peer as an
      // answer, must still end with status 0.
      EXPECT_EQ(status, 0);
    } catch (const errors::Error& error) {
      // Just errors::Error becomes a return value; an exception of another type escapes and fails
      // the test.
      failure = error.message();
    }
    // Runs after success and failure alike, before a test reads what the peer recorded.
    peer_->finish();
    return failure;
  }
  std::string run(DesktopScript script) { return run(std::move(script), id_); }
  std::string run_with(std::string_view credential) {
    return run(DesktopScript{frame(credential), std::nullopt});
  }

  static node_bootstrap::ConfigurationDecoder decode() {
    return [](std::string_view text) {
      EXPECT_EQ(text, "node_id = \"n\"\n");
      return node_bootstrap::InstalledConfiguration{"n", "/db", "/token", std::nullopt};
    };
  }

  std::string inspect_answer() const {
    ControlPreflight preflight;
    preflight.active_jobs = 3;
    return R"({"ok":true,"error":null,"preflight":)" + json::to_text(preflight) + "}";
  }

  runtime::Runtime runtime_;
  timekeeping::ManualClock clock_{kHelperNow};
  support::TempDir dir_;
  // Optional because it is built only after the root check in SetUp.
  std::optional<support::PlatformStandIns> stand_ins_;
  std::filesystem::path home_;
  std::filesystem::path state_;
  std::string boot_;
  std::string id_;
  std::string nonce_;
  std::string inspected_node_;
  node_control_helper::HelperHost host_;
  std::optional<DesktopPeer> peer_;
};

TEST_F(HelperTest, InspectAnswersThePreflightAfterTheCredential) {
  write_request(HelperOperation::inspect);
  // An empty credential is a valid frame: the helper still needs to receive it before it answers.
  EXPECT_EQ(run_with(""), "");
  EXPECT_EQ(peer_->first(), R"({"id":")" + id_ + R"(","nonce":")" + nonce_ + R"("})");
  EXPECT_EQ(peer_->answer(), inspect_answer());
  EXPECT_EQ(inspected_node_, "n");
}

TEST_F(HelperTest, TheFirstFrameCarriesCanonicalIds) {
  boost::json::object object = request(HelperOperation::inspect, kHelperNow + 60);
  std::string upper_id = id_;
  std::string upper_nonce = nonce_;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper_nonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  object["id"] = upper_id;
  object["nonce"] = upper_nonce;
  write_request(boost::json::serialize(object));
  // The argument may be spelled any way that parses as the same UUID.
  std::string bare = id_;
  std::erase(bare, '-');
  EXPECT_EQ(run(DesktopScript{frame("pw"), std::nullopt}, bare), "");
  // Upper case in the file and missing hyphens in the argument both come out as the lower-case,
  // hyphenated form.
  EXPECT_EQ(peer_->first(), R"({"id":")" + id_ + R"(","nonce":")" + nonce_ + R"("})");
}

TEST_F(HelperTest, TheRequestIsValidUpTo300SecondsAhead) {
  struct Case {
    std::int64_t expires_at;
    bool served;
  };
  // The expiry must be later than now and at most 300 seconds away: +1 and +300 are served, while
  // 0 and +301 are refused before a connection is made.
  for (const Case& c : std::vector<Case>{{kHelperNow, false},
                                         {kHelperNow - 10, false},
                                         {kHelperNow + 1, true},
                                         {kHelperNow + 300, true},
                                         {kHelperNow + 301, false}}) {
    write_request(HelperOperation::inspect, c.expires_at);
    EXPECT_EQ(run_with("pw"), c.served ? "" : kFixedFailure) << c.expires_at - kHelperNow;
    EXPECT_EQ(peer_->connected(), c.served) << c.expires_at - kHelperNow;
  }
}

TEST_F(HelperTest, RequestFilesUpTo4096BytesAreRead) {
  const std::string text =
      boost::json::serialize(request(HelperOperation::inspect, kHelperNow + 60));
  // JSON allows trailing spaces, so the padding changes nothing but the size: 4096 bytes is read
  // and 4097 is refused.
  write_request(text + std::string(4096 - text.size(), ' '));
  EXPECT_EQ(run_with(""), "");
  EXPECT_EQ(peer_->answer(), inspect_answer());
  write_request(text + std::string(4097 - text.size(), ' '));
  EXPECT_EQ(run_with(""), kFixedFailure);
  EXPECT_FALSE(peer_->connected());
}

TEST_F(HelperTest, RequestsThatAreNotThisOnesFailBeforeConnecting) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"another id",
       [&] {
         boost::json::object object = request(HelperOperation::inspect, kHelperNow + 60);
         object["id"] = codec::new_uuid_v4();
         write_request(boost::json::serialize(object));
       }},
      {"another boot",
       [&] {
         boost::json::object object = request(HelperOperation::inspect, kHelperNow + 60);
         // Has the length and alphabet of a real digest, so it is refused for its value and not
         // for its shape.
         object["boot_id"] = std::string(64, 'a');
         write_request(boost::json::serialize(object));
       }},
      {"no boot identity",
       [&] {
         write_request(HelperOperation::inspect);
         std::filesystem::remove(stand_ins_->paths().boot_id);
       }},
      {"a file others may read",
       [&] {
         write_request(HelperOperation::inspect);
         ::chmod((state_ / "node-control.request.json").c_str(), 0644);
       }},
      {"a state directory others may enter",
       [&] {
         write_request(HelperOperation::inspect);
         ::chmod(state_.c_str(), 0755);
       }},
      {"no request", [&] { std::filesystem::remove(state_ / "node-control.request.json"); }},
  };
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(run_with(""), kFixedFailure) << c.name;
    EXPECT_FALSE(peer_->connected()) << c.name;
    ::chmod(state_.c_str(), 0700);
    // Together with the chmod above, undoes what a case did to the directory mode or the boot id
    // file, so the damage does not carry over into the next case.
    std::ofstream(stand_ins_->paths().boot_id) << "0f6c7a54-9d1e-4b8a-a2c3-5e6f70819203\n";
  }
}

TEST_F(HelperTest, ARequestIdThatIsNoUuidFailsWithTheParsersError) {
  write_request(HelperOperation::inspect);
  const std::string failure = run(DesktopScript{frame(""), std::nullopt}, "not-a-uuid");
  EXPECT_NE(failure, "");
  // A malformed argument surfaces the parser's own message, unlike a well-formed id that does not
  // match the request.
  EXPECT_NE(failure, kFixedFailure);
  EXPECT_FALSE(peer_->connected());
}

TEST_F(HelperTest, CredentialFramesUpTo1024BytesWithoutLineBreaksAreTaken) {
  struct Case {
    std::string second;  // raw frame bytes
    bool answered;
    bool end = false;  // the peer ends its side after them
  };
  // The limit is inclusive: 1024 bytes pass and 1025 do not. Tabs and spaces are kept, while line
  // feed, carriage return and NUL are refused. The explicit length of 8 in the NUL case keeps the
  // bytes after the NUL in the string.
  const std::vector<Case> cases = {
      {frame(""), true},
      {frame(std::string(1024, 'p')), true},
      {frame("tab\tand space "), true},
      {frame(std::string(1025, 'p')), false},
      {frame("line\n"), false},
      {frame("carriage\rreturn"), false},
      {frame(std::string("nul\0byte", 8)), false},
      // The stream ends before the frame is whole.
      {frame("short").substr(0, 6), false, true},
      {std::string("\0\0", 2), false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_request(HelperOperation::inspect);
    // For the truncated frames the peer also ends its side, so the helper meets the end of the
    // stream instead of waiting for more bytes.
    EXPECT_EQ(run(DesktopScript{cases[i].second, std::nullopt, cases[i].end}),
              cases[i].answered ? "" : kFixedFailure)
        << i;
    // The id and nonce go out before the credential is read, so even a bad frame leaves a first
    // frame behind.
    EXPECT_TRUE(peer_->first()) << i;
    if (cases[i].answered) {
      EXPECT_EQ(peer_->answer(), inspect_answer()) << i;
    } else {
      EXPECT_EQ(peer_->rest(), "") << i;
    }
  }
}

TEST_F(HelperTest, APeerOfAnotherAccountGetsNothing) {
  write_request(HelperOperation::inspect);
  EXPECT_EQ(run(DesktopScript{frame(""), 65534}), kFixedFailure);
  EXPECT_TRUE(peer_->connected());
  // The account is checked after connecting but before anything is sent, so the id and nonce never
  // reach this peer.
  EXPECT_FALSE(peer_->first());
  EXPECT_EQ(peer_->rest(), "");
}

TEST_F(HelperTest, ASilentPeerIsLeftWhenTheRequestExpires) {
  // One second of validity keeps the wait for the missing credential short.
  write_request(HelperOperation::inspect, kHelperNow + 1);
  EXPECT_EQ(run(DesktopScript{std::nullopt, std::nullopt}), kFixedFailure);
  EXPECT_TRUE(peer_->first());
  EXPECT_EQ(peer_->rest(), "");
}

TEST_F(HelperTest, PrivilegedOperationsAnswerWithTheirOutcome) {
  struct Case {
    HelperOperation operation;
    std::string credential;
    std::string sudo;
    std::string answer;
    std::vector<std::string> tail;  // the argument vector after "--"
  };
  const std::string shutdown = stand_ins_->paths().shutdown.native();
  const std::vector<Case> cases = {
      {HelperOperation::restart,
       "pw",
       "0",
       R"({"ok":true,"error":null,"preflight":null})",
       {shutdown, "-r", "now"}},
      {HelperOperation::prepare,
       "wrong",
       "1",
       R"({"ok":false,"error":"sudo_denied","preflight":null})",
       {"/proc/4242/exe", "node-boot-setup"}},
      {HelperOperation::prepare,
       "",
       "0",
       R"({"ok":true,"error":null,"preflight":null})",
       {"/proc/4242/exe", "node-boot-setup"}},
  };
  // A sudo that refuses is an outcome and not a helper failure: run returns "" and the peer reads
  // sudo_denied.
  for (const Case& c : cases) {
    stand_ins_->script_sudo(c.sudo);
    write_request(c.operation);
    EXPECT_EQ(run_with(c.credential), "");
    EXPECT_EQ(peer_->answer(), c.answer);
    const std::vector<std::string> argv = stand_ins_->sudo_argv();
    // Stops the test before argv[4] and begin() + 6 could reach past the end.
    ASSERT_GE(argv.size(), 6U);
    // Without a credential sudo must not prompt (-n) and gets no input; with one it reads from
    // standard input (-S), where "pw" arrives as "pw" and a newline. Index 5 holds "--", so the
    // command itself starts at 6.
    EXPECT_EQ(argv[4], c.credential.empty() ? "-n" : "-S");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()), c.tail);
    EXPECT_EQ(stand_ins_->sudo_input(), c.credential.empty() ? "" : c.credential + "\n");
  }
}

TEST_F(HelperTest, ARestartThatOutlivesItsLimitIsStillAnswered) {
  stand_ins_->script_sudo("sleep");
  write_request(HelperOperation::restart, kHelperNow + 1);
  EXPECT_EQ(run_with("pw"), "");
  // With ok false and a null error, a timeout stays distinct from sudo_denied. The answer is sent
  // even though the request's one second has been used up.
  EXPECT_EQ(peer_->answer(), R"({"ok":false,"error":null,"preflight":null})");
}

}  // namespace
