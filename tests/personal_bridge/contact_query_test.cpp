// The contact query over the fake personal sources.
#include "personal-bridge/contact_query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "stores_harness.hpp"

namespace {

using harness::failure;
using harness::result;

// Both strings are pasted into the JSON unescaped: text must hold no quotes or backslashes, and
// sources must already be a JSON array.
std::string query(const std::string& text, const std::string& sources = R"(["a1"])",
                  int limit = 100) {
  return R"({"id":"q","command":"query","entity":"contacts","sourceIds":)" + sources +
         R"(,"query":")" + text + R"(","limit":)" + std::to_string(limit) + "}";
}

std::vector<std::string> ids(const boost::json::object& result) {
  std::vector<std::string> out;
  for (const auto& item : result.at("items").as_array()) {
    out.emplace_back(item.at("id").as_string());
  }
  return out;
}

class ContactQuery : public ::testing::Test {
 protected:
  ContactQuery() {
    h.fake->containers = {{"a1", std::string("Home")}, {"a2", std::string("Work")}};
  }

  void add(const std::string& account, personal_sources::Contact contact) {
    h.fake->contacts[account].push_back(std::move(contact));
  }

  harness::Stores h;
};

TEST_F(ContactQuery, FoldsCaseAndDiacritics) {
  add("a1", {"p1", "\xC3\x89lodie", "Durand", "", ""});  // Élodie
  add("a1", {"p2", "Elodie", "Martin", "", ""});
  // The literal is split after \x9F because the following e is a hex digit and would be read as
  // part of the escape.
  add("a1", {"p3", "\xC3\x89LODIE", "DURAND",
             "Stra\xC3\x9F"
             "e AG",
             ""});  // ÉLODIE, Straße
  EXPECT_EQ(ids(result(h.run(query("elodie durand")))), (std::vector<std::string>{"p1", "p3"}));
  // Folding turns ß into ss. The query after this one shows that a term may be just part of a word
  // and that a double space between terms does no harm.
  EXPECT_EQ(ids(result(h.run(query("strasse")))), std::vector<std::string>{"p3"});
  EXPECT_EQ(ids(result(h.run(query("\xC3\xA9lo  MART")))), std::vector<std::string>{"p2"});
}

TEST_F(ContactQuery, ItemsCarryNameOrganizationAndJobTitle) {
  add("a2", {"p1", "Ana", "Lee", "Acme", "Chef"});
  // With no personal name the organization serves as the title, and is still sent as the
  // organization too.
  add("a2", {"p2", "", "", "Acme Works", "Front desk"});
  const auto answer = result(h.run(query("acme", R"(["a2"])")));
  EXPECT_EQ(answer, (boost::json::object{{"items",
                                          {{{"id", "p1"},
                                            {"sourceId", "a2"},
                                            {"title", "Ana Lee"},
                                            {"organization", "Acme"},
                                            {"jobTitle", "Chef"}},
                                           {{"id", "p2"},
                                            {"sourceId", "a2"},
                                            {"title", "Acme Works"},
                                            {"organization", "Acme Works"},
                                            {"jobTitle", "Front desk"}}}},
                                         {"truncated", false}}));
  // A missing given name must not leave a leading space in the title.
  add("a2", {"p3", "", "Solo", "", ""});
  EXPECT_EQ(result(h.run(query("solo", R"(["a2"])"))).at("items").as_array()[0].at("title"),
            "Solo");
}

// All terms have to be found in one contact, but in whichever fields: lee is a family name, pastry
// part of a job title. The search for lee accountant is empty because those words belong to
// different contacts.
TEST_F(ContactQuery, TermsMayMatchDifferentFields) {
  add("a1", {"p1", "Ana", "Lee", "Acme", "Pastry Chef"});
  add("a1", {"p2", "Ana", "Park", "Acme", "Accountant"});
  EXPECT_EQ(ids(result(h.run(query("lee pastry")))), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids(result(h.run(query("ana acme")))), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(ids(result(h.run(query("lee accountant")))).empty());
}

TEST_F(ContactQuery, AtMostTwoThousandContactsAreExamined) {
  for (int i = 0; i < 2500; ++i) {
    add(i < 1200 ? "a1" : "a2", {fmt::format("p{}", i), "Person", std::to_string(i), "", ""});
  }
  // The accounts hold 1200 and 1300 contacts. p10 is among the first 2000, but index 900 of a2 is
  // p2100, the 2101st overall, so its match is not found and truncated tells the caller that the
  // search was cut short.
  h.fake->contacts["a1"][10].family_name = "Match";
  h.fake->contacts["a2"][2100 - 1200].family_name = "Match";
  const auto answer = result(h.run(query("match", R"(["a1","a2"])")));
  EXPECT_EQ(ids(answer), std::vector<std::string>{"p10"});
  EXPECT_EQ(answer.at("truncated"), true);

  // Reaching 2000 sets truncated even when nothing is left.
  h.fake->contacts["a2"].resize(800);
  EXPECT_EQ(result(h.run(query("nobody", R"(["a1","a2"])"))).at("truncated"), true);
  // 1200 + 799 = 1999 contacts, one below the cap, so the search counts as complete.
  h.fake->contacts["a2"].resize(799);
  EXPECT_EQ(result(h.run(query("nobody", R"(["a1","a2"])"))).at("truncated"), false);
}

TEST_F(ContactQuery, TheLimitEndsTheQuery) {
  for (int i = 0; i < 8; ++i) add("a1", {fmt::format("p{}", i), "Kim", "", "", ""});
  const auto answer = result(h.run(query("kim", R"(["a1"])", 5)));
  EXPECT_EQ(ids(answer).size(), 5u);
  EXPECT_EQ(answer.at("truncated"), true);
}

// The identifier decides what is the same contact, within an account and across accounts, and the
// first one met supplies the sourceId.
TEST_F(ContactQuery, AContactMetAgainGivesNoSecondItem) {
  add("a1", {"p1", "Kim", "Lee", "", ""});
  add("a1", {"p1", "Kim", "Lee", "", ""});
  add("a2", {"p1", "Kim", "Lee", "", ""});
  add("a2", {"p2", "Kim", "Park", "", ""});
  const auto answer = result(h.run(query("kim", R"(["a1","a2"])")));
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(answer.at("items").as_array()[0].at("sourceId"), "a1");
}

TEST_F(ContactQuery, Failures) {
  EXPECT_EQ(failure(h.run(query("kim", R"(["a1","gone"])"))),
            "source_missing: A selected Contacts account is no longer available. Choose your "
            "sources again.");
  h.fake->containers_fail = true;
  // 19 is the length of the code with its colon, so the message wording is left unchecked.
  EXPECT_EQ(failure(h.run(query("kim"))).substr(0, 19), "source_unavailable:");
  h.fake->containers_fail = false;
  add("a1", {"p1", "Kim", "Lee", "", ""});
  // Access is withdrawn while the contacts are being read, so the query has to check the
  // permission again afterwards; the matching contact must not be returned.
  h.fake->on_read = [&] { h.fake->contacts_status = 2; };
  EXPECT_EQ(failure(h.run(query("kim"))),
            "permission_required: Access to Contacts changed in macOS.");
}

}  // namespace
