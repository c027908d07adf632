/*
 * Tests cancellation contexts and wrapped errors. Cancelling reaches children and their callbacks
 * but not parents, and deadlines end sleeps early. A wrapped error still matches its sentinel by
 * identity, not by text.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksButNotParents) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  int calls = 0;
  // The registration is kept in reg because destroying it unregisters the callback, as the next
  // test shows.
  auto reg = grandchild.onCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(errCanceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root.done());
  child.cancel();
  EXPECT_EQ(calls, 1) << "a callback runs once";
  // A second cancel did not rerun the callback, but a new registration on a cancelled context runs
  // at once.
  auto late = grandchild.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "registering on a cancelled context runs at once";
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  Context ctx;
  int calls = 0;
  {
    auto reg = ctx.onCancel([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, DeadlineEndsSleepsAndReportsItself) {
  Context ctx = Context().withTimeout(30ms);
  // sleepFor returns false when the context ends before the full time has passed.
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_TRUE(ctx.err()->is(errDeadlineExceeded()));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  EXPECT_TRUE(ctx.withTimeout(1h).done());
}

// A 10s sleep must end soon after another thread cancels at about 20ms. The 5s bound is loose so
// the test does not depend on timing.
TEST(Context, CancelWakesASleeper) {
  Context ctx;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  // If nothing ends it, the sleep runs its full time and sleepFor returns true.
  EXPECT_TRUE(Context().sleepFor(1ms));
}

TEST(Error, WrappingKeepsTheSentinel) {
  Error sentinel = Error::sentinel("the service is not installed");
  Error wrapped = Error::wrap("status: the service is not installed", sentinel);
  EXPECT_TRUE(wrapped.is(sentinel));
  // Matching an error to a sentinel compares identity, so an error with the same text is not the
  // sentinel.
  EXPECT_FALSE(Error("the service is not installed").is(sentinel)) << "same text, other identity";
  EXPECT_EQ(failWrapped("read config", Error("boom")).error().message(), "read config: boom");
}

}  // namespace
}  // namespace ostrel::base
