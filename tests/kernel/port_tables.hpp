// Port tables for tests that drive contexts and kernels by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ports.hpp"

namespace vorlit::testing {

// A shared table over the given declarations; a bad declaration fails the test.
inline PortTableRef ports(std::vector<std::string> names) {
  auto table = PortTable::build("test ports", names);
  EXPECT_TRUE(table.has_value());
  return std::make_shared<const PortTable>(std::move(*table));
}

}  // namespace vorlit::testing
