#include "cli/inventory.h"

#include <gtest/gtest.h>

namespace zorv::cli {
namespace {

protocol::Machine machine(const std::string& id, const std::string& name) {
  protocol::Machine m;
  m.id = id;
  m.name = name;
  return m;
}

TEST(MatchClients, IdentifierApartFromNamesInInventoryOrder) {
  const std::vector<protocol::Machine> fleet = {machine("client_a", "Builder"), machine("builder", "spare"),
                                                machine("client_c", "BUILDER"), machine("client_d", "other")};
  struct Case {
    std::string ref;
    std::string by_id;  // empty: none
    std::vector<std::string> by_name;
  };
  for (const Case& c : {Case{"builder", "builder", {"client_a", "client_c"}},
                        Case{"client_d", "client_d", {}},
                        Case{"OTHER", "", {"client_d"}},
                        Case{"nobody", "", {}}}) {
    SCOPED_TRACE(c.ref);
    auto got = matchClients(fleet, c.ref);
    EXPECT_EQ(got.by_id ? got.by_id->id : "", c.by_id);
    std::vector<std::string> names;
    for (const auto& m : got.by_name) names.push_back(m.id);
    EXPECT_EQ(names, c.by_name);
    EXPECT_EQ(got.count(), (c.by_id.empty() ? 0 : 1) + c.by_name.size());
    std::string first = c.by_id.empty() && !c.by_name.empty() ? c.by_name.front() : c.by_id;
    EXPECT_EQ(got.first() ? got.first()->id : "", first);
  }
  // A client both named and identified by the argument counts once.
  auto self = matchClients(std::vector<protocol::Machine>{machine("x", "X")}, "x");
  EXPECT_TRUE(self.by_id);
  EXPECT_TRUE(self.by_name.empty());
  EXPECT_FALSE(matchClients(std::nullopt, "x").by_id);
}

}  // namespace
}  // namespace zorv::cli
