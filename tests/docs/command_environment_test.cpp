// The `env -i` line of docs/operations.md, with which an operator runs a command kind by hand,
// against the worker: run by /bin/sh under the same HOME, USER and LOGNAME (each set, set empty,
// or unset), it must give the command exactly the environment the worker gives it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_process.hpp"
#include "support/collapsed_text.hpp"
#include "support/files.hpp"
#include "worker/handlers.hpp"

namespace {

using namespace std::chrono_literals;

using support::collapsed;

// The `env -i …` command the document quotes in backticks; "" when it quotes none.
std::string documented_env_line() {
  const std::string text =
      collapsed(support::read_file(std::string(VELNOR_SOURCE_DIR) + "/docs/operations.md"));
  const std::size_t start = text.find("`env -i ");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find('`', start + 1);
  if (end == std::string::npos) return "";
  return text.substr(start + 1, end - start - 1);
}

// The three variables the worker passes on, each a value or absent.
using Variables = std::map<std::string, std::optional<std::string>>;

struct EnvironmentCase {
  std::string name;
  Variables variables;
};

void PrintTo(const EnvironmentCase& the, std::ostream* out) { *out << the.name; }

// Sets the test process's own variables for the worker's side, and puts them back afterwards.
class ProcessVariables {
 public:
  explicit ProcessVariables(const Variables& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ProcessVariables() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Variables saved_;
};

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class DocumentedCommandEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(DocumentedCommandEnvironment, IsTheWorkersOwn) {
  const std::string line = documented_env_line();
  ASSERT_FALSE(line.empty()) << "docs/operations.md quotes no `env -i` line";

  std::vector<std::string> shell_environment = {"PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : GetParam().variables) {
    if (value) shell_environment.push_back(name + "=" + *value);
  }
  support::BackgroundOptions options;
  options.environment = shell_environment;
  support::BackgroundProcess shell({"/bin/sh", "-c", line + " /usr/bin/env"}, options);
  ASSERT_EQ(shell.wait_exit(30s), 0) << shell.stderr_text();

  std::vector<std::string> workers;
  {
    const ProcessVariables set(GetParam().variables);
    workers = handlers::fixed_environment();
  }
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(sorted_lines(shell.stdout_text()), workers) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentedCommandEnvironment,
    ::testing::Values(
        EnvironmentCase{"AllSet",
                        {{"HOME", "/home/velnor"}, {"USER", "velnor"}, {"LOGNAME", "velnor"}}},
        EnvironmentCase{
            "UserAndLognameUnset",
            {{"HOME", "/home/velnor"}, {"USER", std::nullopt}, {"LOGNAME", std::nullopt}}},
        EnvironmentCase{"HomeWithSpacesLognameEmpty",
                        {{"HOME", "/home/a  b"}, {"USER", "velnor"}, {"LOGNAME", ""}}}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return info.param.name; });

}  // namespace
