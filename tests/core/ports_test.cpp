/*
 * Checks how port declaration strings become a lookup table, and how a contract is filled in on
 * top of two such tables. Single declarations go through config::parse_port_spec, whole lists
 * through PortTable::build, and finished tables are shared into a Contract as its inputs and
 * outputs. Refusals are compared by their complete text, so rewording a message or reordering two
 * checks breaks a row. Parsing and building hand failures back in a Result, whereas a Contract
 * keeps its error inside itself and is asked for it afterwards.
 */
#include "core/ports.hpp"

#include <gtest/gtest.h>

namespace vorlit {
namespace {

using config::PortSpec;

// The number of colons picks the form: none gives a name, one gives tag and name, two give tag,
// index and name. A missing index stays nullopt instead of becoming 0, which leaves the numbering
// to the table. 18446744073709551615 is 2^64-1, the largest index that fits.
TEST(PortSpecTest, ParsesTheThreeForms) {
  struct Case {
    std::string_view text;
    PortSpec spec;
  };
  const Case cases[] = {
      {"frame", {"", std::nullopt, "frame"}},
      {"42", {"", std::nullopt, "42"}},  // one piece is always a plain name
      {"IMAGE:frame", {"IMAGE", std::nullopt, "frame"}},
      {":frame", {"", std::nullopt, "frame"}},  // empty tag
      {"IMAGE:2:frame", {"IMAGE", 2, "frame"}},
      {"IMAGE:+5:frame", {"IMAGE", 5, "frame"}},
      {"IMAGE:007:frame", {"IMAGE", 7, "frame"}},
      {"T:18446744073709551615:n", {"T", 18446744073709551615u, "n"}},
      {" a : b ", {" a ", std::nullopt, " b "}},  // no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = config::parse_port_spec(c.text);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(*spec, c.spec);
  }
}

TEST(PortSpecTest, RefusesWithTheExactTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An empty tag is fine but an empty name is not. In `TAG::n` the two colons make the empty
  // middle piece an index, so it is refused as a bad number. 18446744073709551616 is one past the
  // largest index and must be refused, not wrapped to 0.
  const Case cases[] = {
      {"TAG:-1:n", "port declaration `TAG:-1:n`: index `-1` is not a non-negative integer"},
      {"TAG::n", "port declaration `TAG::n`: index `` is not a non-negative integer"},
      // The index is checked before the name.
      {"TAG::", "port declaration `TAG::`: index `` is not a non-negative integer"},
      {"TAG:+:n", "port declaration `TAG:+:n`: index `+` is not a non-negative integer"},
      {"TAG:-:n", "port declaration `TAG:-:n`: index `-` is not a non-negative integer"},
      {"TAG:++1:n", "port declaration `TAG:++1:n`: index `++1` is not a non-negative integer"},
      {"TAG:1x:n", "port declaration `TAG:1x:n`: index `1x` is not a non-negative integer"},
      {"TAG: 1:n", "port declaration `TAG: 1:n`: index ` 1` is not a non-negative integer"},
      {"TAG:18446744073709551616:n",
       "port declaration `TAG:18446744073709551616:n`: index `18446744073709551616` is not a non-negative integer"},
      {"A:1:b:c",
       "port declaration `A:1:b:c` has an invalid number of segments (expected name / TAG:name / TAG:index:name)"},
      {"", "port declaration `` has an empty name"},
      {"TAG:", "port declaration `TAG:` has an empty name"},
      {"TAG:0:", "port declaration `TAG:0:` has an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = config::parse_port_spec(c.text);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(spec.error().message(), c.message);
  }
}

// The fixed label `n.input_ports` is the prefix expected in the table-level messages below.
Result<PortTable> build(std::vector<std::string> decls) { return PortTable::build("n.input_ports", decls); }

// Every tag has its own counter, and the empty tag counts as one: `plain` gets ("", 0) and `other`
// gets ("", 1). Ids are positions in the declaration list, so `B:1:w` has index 1 within its tag
// but id 4 in the table.
TEST(PortTableTest, AssignsImplicitIndicesPerTag) {
  auto table = build({"A:x", "A:y", "B:z", "plain", "B:1:w", "other"});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 6u);
  EXPECT_EQ(table->names(), (std::vector<std::string>{"x", "y", "z", "plain", "w", "other"}));
  const std::vector<PortTable::TagIndex> tags{{"A", 0}, {"A", 1}, {"B", 0}, {"", 0}, {"B", 1}, {"", 1}};
  EXPECT_EQ(table->tags(), tags);

  EXPECT_EQ(table->index_by_name("z"), 2u);
  EXPECT_EQ(table->index_by_name("w"), 4u);
  // Names match by exact case.
  EXPECT_EQ(table->index_by_name("W"), std::nullopt);
  EXPECT_EQ(table->id_by_tag("A", 1), 1u);
  EXPECT_EQ(table->id_by_tag("B", 1), 4u);
  EXPECT_EQ(table->id_by_tag("", 1), 5u);  // the second untagged port
  EXPECT_EQ(table->id_by_tag("A", 2), std::nullopt);
  EXPECT_EQ(table->id_by_tag("C", 0), std::nullopt);
}

// The pair ("", 0) exists only once an untagged port is declared, so an empty table must not
// answer it with id 0.
TEST(PortTableTest, EmptyListBuildsAnEmptyTable) {
  auto table = build({});
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(table->index_by_name(""), std::nullopt);
  EXPECT_EQ(table->id_by_tag("", 0), std::nullopt);
}

TEST(PortTableTest, RefusesDuplicatesAndGaps) {
  struct Case {
    std::vector<std::string> decls;
    std::string_view message;
  };
  // In the first row `A:y` is numbered 0 because the counter has not moved, and that collides with
  // the explicit 0. A gap message lists all indices of the tag, not just the first wrong one. When
  // several tags have gaps only one is reported: `B` comes before `b` because its byte is smaller.
  const Case cases[] = {
      // Explicit indices don't advance the implicit counter; the message
      // quotes the declaration as written.
      {{"A:0:x", "A:y"}, "n.input_ports: port `A:y` (tag=`A`, index=0) is a duplicate"},
      {{"A:x", "A:0:y"}, "n.input_ports: port `A:0:y` (tag=`A`, index=0) is a duplicate"},
      // The pair check comes before the name check.
      {{"A:0:x", "A:0:x"}, "n.input_ports: port `A:0:x` (tag=`A`, index=0) is a duplicate"},
      // Distinct pairs ("", 0) and ("", 1): the name decides.
      {{"x", "x"}, "n.input_ports: port name `x` is duplicated within the same kernel"},
      {{"A:x", "B:x"}, "n.input_ports: port name `x` is duplicated within the same kernel"},
      {{"A:1:x"}, "n.input_ports: tag `A` index must be contiguous from 0, got [1]"},
      {{"A:0:x", "A:2:y", "A:3:z"}, "n.input_ports: tag `A` index must be contiguous from 0, got [0, 2, 3]"},
      // Tags are checked in byte order, the empty tag first.
      {{"b:1:x", "B:1:y", ":2:z"}, "n.input_ports: tag `` index must be contiguous from 0, got [2]"},
      {{"b:1:x", "B:1:y"}, "n.input_ports: tag `B` index must be contiguous from 0, got [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto table = build(c.decls);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(table.error().message(), c.message);
  }
}

// The first declaration is good, so the failure arises inside the list, yet the text is exactly
// the parser's own. A caller who needs to know which list was at fault has to add that itself.
TEST(PortTableTest, ParseErrorsComeBackWithoutTheLabel) {
  auto table = build({"ok", "A:-1:bad"});
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(), "port declaration `A:-1:bad`: index `-1` is not a non-negative integer");
}

// Contiguity is judged on the complete list; checking it per declaration would refuse the leading
// index 1. Ids still follow position, so ("A", 0) is found at id 1.
TEST(PortTableTest, ExplicitIndicesMayComeInAnyOrder) {
  auto table = build({"A:1:second", "A:0:first"});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->id_by_tag("A", 0), 1u);
  EXPECT_EQ(table->id_by_tag("A", 1), 0u);
}

// Only for lists that build, since value() is taken without looking at the result first.
PortTableRef shared_table(std::vector<std::string> decls) {
  return std::make_shared<const PortTable>(PortTable::build("t", decls).value());
}

// Type 0 means any type, and there is one slot per port from the start.
TEST(ContractTest, StartsWithAnyTypesAndNoRequirements) {
  Contract contract(shared_table({"a", "b"}), shared_table({"out"}));
  EXPECT_EQ(contract.num_inputs(), 2u);
  EXPECT_EQ(contract.num_outputs(), 1u);
  EXPECT_EQ(contract.input_types(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(contract.output_types(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(contract.required_side_packets().empty());
  EXPECT_FALSE(contract.error());
  EXPECT_EQ(contract.inputs().name(1), "b");
}

TEST(ContractTest, FillingStoresTypesAndSidePackets) {
  Contract contract(shared_table({"a", "b"}), shared_table({"out"}));
  contract.set_input_type(1, 7);
  contract.set_output_type(0, 0xdeadbeefcafeULL);  // stored as given, unchecked
  // Port 0 is given a type first so that set_input_any has something to reset; the later call wins
  // and leaves 0.
  contract.set_input_type(0, 3);
  contract.set_input_any(0);
  contract.require_side_packet("model");
  contract.require_side_packet("model");  // duplicates kept
  EXPECT_EQ(contract.input_types(), (std::vector<std::uint64_t>{0, 7}));
  EXPECT_EQ(contract.output_types(), (std::vector<std::uint64_t>{0xdeadbeefcafeULL}));
  EXPECT_EQ(contract.required_side_packets(), (std::vector<std::string>{"model", "model"}));
  EXPECT_FALSE(contract.error());
}

TEST(ContractTest, RecordsOnlyTheFirstError) {
  struct Case {
    void (*fill)(Contract&);
    std::string_view message;
  };
  // Each row makes a single mistake on a contract with two inputs and one output, so index 2 and
  // index 1 are the first ones out of range on their sides. The lambdas capture nothing, which
  // lets them convert to plain function pointers.
  const Case cases[] = {
      {[](Contract& c) { c.set_input_type(5, 1); }, "input port index 5 is out of range (num_inputs=2)"},
      {[](Contract& c) { c.set_input_any(2); }, "input port index 2 is out of range (num_inputs=2)"},
      {[](Contract& c) { c.set_output_type(1, 1); }, "output port index 1 is out of range (num_outputs=1)"},
      {[](Contract& c) { c.set_output_any(9); }, "output port index 9 is out of range (num_outputs=1)"},
      {[](Contract& c) { c.require_side_packet(""); }, "required side packet name must not be empty"},
      {[](Contract& c) { c.set_error("kernel said no"); }, "kernel said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh contract per row is needed because a recorded error stays for good.
    Contract contract(shared_table({"a", "b"}), shared_table({"out"}));
    c.fill(contract);
    // Whatever comes later is dropped, and failed setters change nothing.
    contract.set_error("a later get_contract error");
    // Index 7 is out of range as well, so this would put its own message in place if the first one
    // were not kept.
    contract.set_input_type(7, 1);
    ASSERT_TRUE(contract.error());
    EXPECT_EQ(*contract.error(), c.message);
    EXPECT_EQ(contract.input_types(), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_TRUE(contract.required_side_packets().empty());
  }
}

// A null table behaves as one without ports: outputs() can still be called, and index 0 is already
// out of range.
TEST(ContractTest, NullTablesAreEmpty) {
  Contract contract(nullptr, nullptr);
  EXPECT_EQ(contract.num_inputs(), 0u);
  EXPECT_EQ(contract.outputs().size(), 0u);
  contract.set_output_type(0, 1);
  EXPECT_EQ(contract.error(), "output port index 0 is out of range (num_outputs=0)");
}

}  // namespace
}  // namespace vorlit
