#include "http/heap_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace ostrel::http {
namespace {

// Connections opening and closing one by one: +n opens n, -n closes n. Gives the
// number still open at each release that came due.
std::vector<size_t> releasesDue(std::initializer_list<int> steps) {
  HeapReleasePolicy policy;
  std::vector<size_t> due;
  size_t open = 0;
  for (int step : steps) {
    for (int i = 0; i < std::abs(step); ++i) {
      if (step > 0) {
        policy.opened(++open);
      } else if (policy.closed(--open)) {
        due.push_back(open);
        policy.releasing(open);
      }
    }
  }
  return due;
}

// A release trims every heap: once per crowd that has mostly gone, never per connection.
TEST(HeapRelease, OncePerCrowdThatHasMostlyGone) {
  struct Case {
    const char* name;
    std::initializer_list<int> steps;
    std::vector<size_t> due;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a crowd that goes", {1000, -1000}, {250}},
           {"too few ever closed", {255, -255}, {}},
           {"a crowd of which more than a quarter stays", {1000, -740}, {}},
           {"steady churn", {100, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -100}, {}},
           {"two crowds", {1000, -1000, 400, -400}, {250, 100}},
       }) {
    EXPECT_EQ(releasesDue(c.steps), c.due) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::http
