/*
 * The child sends 'L' and exits with 7 only if the parent answers 'G', so the exit code proves
 * that both directions of the pipes work.
 */
#include "tests/testing/child_process.h"

#include <gtest/gtest.h>

namespace quiram::testing {
namespace {

TEST(ChildProcess, ExchangesSignalsAndExitCode) {
  ChildProcess child([](ChildProcess::Pipe& pipe) {
    pipe.Signal('L');
    return pipe.Wait() == 'G' ? 7 : 1;
  });
  EXPECT_EQ(child.pipe().Wait(), 'L');
  child.pipe().Signal('G');
  EXPECT_EQ(child.Join(), 7);
}

}  // namespace
}  // namespace quiram::testing
