/*
 * Uses a recording Close to check which handles a Scoped object closes, how often and in which
 * order.
 */
#include "common/scoped.h"

#include <gtest/gtest.h>

#include <vector>

namespace upd {
namespace {

std::vector<int> closed;

struct FakeTraits {
  using Handle = int;
  static Handle Invalid() { return -1; }
  // Two values are invalid, -1 and 0, and neither may reach Close.
  static bool IsValid(Handle h) { return h != -1 && h != 0; }
  static void Close(Handle h) { closed.push_back(h); }
};
using FakeHandle = Scoped<FakeTraits>;

TEST(Scoped, ClosesOnceAndOnlyValidHandles) {
  closed.clear();
  {
    FakeHandle a(5);
    a.Reset(6);  // assigning over a live handle closes the old one first
    EXPECT_EQ(closed, std::vector<int>{5});
    FakeHandle b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    FakeHandle c(7);
    c = std::move(b);
    EXPECT_EQ(closed, (std::vector<int>{5, 7}));
    FakeHandle zero(0);
    EXPECT_FALSE(zero.IsValid());
    FakeHandle released(9);
    EXPECT_EQ(released.Release(), 9);
  }
  // Only c still owns something at the end of the block, the 6 moved from a through b; 9 was
  // released and 0 is invalid.
  EXPECT_EQ(closed, (std::vector<int>{5, 7, 6}));
}

}  // namespace
}  // namespace upd
