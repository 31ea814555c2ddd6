#include "program.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ortavine::publish {
namespace {

// What minisign gets from the tool: its arguments as given, the whole input (more than a pipe holds,
// so writing it must not wait for the program to end), and its error text and status back.
TEST(RunProgram, ArgumentsInputErrorTextAndStatusPassUnchanged) {
  const std::string input(1 << 20, 'x');
  const auto outcome =
      run_program({ORTAVINE_STAND_IN_HELPER, "3", "a b", "a\"b", R"(C:\dir\)", "", "-x"}, input);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_status, 3);
  EXPECT_EQ(outcome->error_text, "read 1048576 bytes\n[3]\n[a b]\n[a\"b]\n[C:\\dir\\]\n[]\n[-x]");

  const auto quiet = run_program({ORTAVINE_STAND_IN_HELPER, "0"}, "");
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->exit_status, 0);
  EXPECT_EQ(quiet->error_text, "read 0 bytes\n[0]");

  EXPECT_FALSE(run_program({"ortavine-no-such-program"}, "")) << "a program that can't start is an error";
}

}  // namespace
}  // namespace ortavine::publish
