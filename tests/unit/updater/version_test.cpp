#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace ortavine::updater {
namespace {

TEST(VersionTest, OfferRule) {
  struct Case {
    const char* current;
    const char* release;
    bool allow_downgrades;
    bool offered;
  };
  const Case cases[] = {
      {"1.0.0", "1.2.0", false, true},
      {"1.0.0", "1.0.0", false, false},
      {"1.0.0", "0.9.9", false, false},
      {"1.0.0", "0.9.9", true, true},
      {"1.0.0", "1.0.0", true, false},
      {"1.0.0", "1.1.0-beta.1", false, true},
      {"1.0.0", "1.0.0-beta.1", false, false},
      {"1.0.0", "1.0.0-beta.1", true, true},
      {"1.0.0-beta.1", "1.0.0", false, true},
      // Pre-release precedence: numeric below alphanumeric, numbers by value, longer list higher.
      {"1.0.0-alpha", "1.0.0-alpha.1", false, true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", false, true},
      {"1.0.0-beta.2", "1.0.0-beta.11", false, true},
      {"1.0.0-beta.11", "1.0.0-beta.2", false, false},
      {"1.0.0-rc.1", "1.0.0-beta.11", false, false},
      {"1.0.0-1", "1.0.0-a", false, true},
      // Numbers compare as numbers, even beyond what fits in 64 bits.
      {"9.0.0", "10.0.0", false, true},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", false, true},
      // The build part counts after everything else: none lowest, then as pre-release identifiers.
      {"1.0.0", "1.0.0+1", false, true},
      {"1.0.0+1", "1.0.0+2", false, true},
      {"1.0.0+2", "1.0.0+1", false, false},
      {"1.0.0+2", "1.0.0+1", true, true},
      {"1.0.0+1", "1.0.0", false, false},
      {"1.0.0+1", "1.0.0+1.1", false, true},
      {"1.0.0+a", "1.0.0+1", false, false},
      {"1.0.0+10", "1.0.0+9", false, false},
      {"1.0.0-rc.1+5", "1.0.0", false, true},
      {"1.0.0+7", "1.0.0+007", false, false},
      {"1.0.0+7", "1.0.0+007", true, true},  // a different build text is a different release
  };
  for (const auto& c : cases) {
    const auto current = Version::parse(c.current);
    const auto release = Version::parse(c.release);
    ASSERT_TRUE(current && release) << c.current << " " << c.release;
    EXPECT_EQ(is_offered(*current, *release, c.allow_downgrades), c.offered)
        << c.release << " to " << c.current << (c.allow_downgrades ? " allowing downgrades" : "");
  }
}

TEST(VersionTest, ParsesStrictlyAndWritesTheNormalForm) {
  const char* valid[] = {"0.0.0",
                         "1.2.3",
                         "10.20.30",
                         "1.0.0-rc.1",
                         "1.0.0-x-y-z.--",
                         "1.0.0+007.build",
                         "1.0.0-0.3.7+sha.5114f85",
                         "18446744073709551615.0.0"};
  for (const char* text : valid) {
    const auto version = Version::parse(text);
    ASSERT_TRUE(version) << text << ": " << version.error();
    EXPECT_EQ(version->to_string(), text);
  }
  const char* invalid[] = {"",
                           "1.2",
                           "1",
                           "1.2.3.4",
                           "01.0.0",
                           "1.02.0",
                           "1.0.00",
                           "1.0.0-",
                           "1.0.0+",
                           "1.0.0-01",
                           "1.0.0-a..b",
                           "1.0.0-a_b",
                           "v1.0.0",
                           " 1.0.0",
                           "1.0.0 ",
                           "1.a.0",
                           "-1.0.0",
                           "1.0.0+a+b",
                           "18446744073709551616.0.0"};
  for (const char* text : invalid) EXPECT_FALSE(Version::parse(text)) << text;
  EXPECT_EQ(Version::parse("1.2"), Error("unexpected end of input while parsing patch version number"));
}

}  // namespace
}  // namespace ortavine::updater
