#include "node/node_control_helper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using node_control_helper::HelperOperation;

TEST(NodeControlHelper, OperationReadsFromTextOrTheOneKeyObject) {
  struct Case {
    std::string text;
    std::string result;  // the operation's text, or the error
  };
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

}  // namespace
