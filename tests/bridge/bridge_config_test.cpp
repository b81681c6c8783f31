// The bridge's command line, its configuration file, and which applications they let through.

#include "bridge_config.h"

#include <gtest/gtest.h>


namespace {

// One row of the argument table: a command line and what parsing it must give. When `valid` is
// false only the refusal and a non-empty error are checked, so the later fields go unread.
struct ArgumentCase {
  const char* label;
  QStringList arguments;
  bool valid;
  QStringList only;  // empty with `hasOnly` false: not given
  bool hasOnly;
  QStringList ignore;
};

// GoogleTest prints the parameter of a failing case through this; without it the message would
// show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const ArgumentCase& c) { return out << c.label; }

class BridgeArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(BridgeArguments, AreReadOrRefused) {
  const ArgumentCase& c = GetParam();
  QString error;
  const auto options = ParseBridgeArguments(c.arguments, &error);
  // Stops here on a mismatch, so below this line empty options can only mean a refusal that the
  // row expects.
  ASSERT_EQ(options.has_value(), c.valid) << error.toStdString();
  if (!options) {
    EXPECT_FALSE(error.isEmpty());
    return;
  }
  // An `--only` that was not given and one with an empty list are different results, so presence
  // is compared before the content.
  EXPECT_EQ(options->only.has_value(), c.hasOnly);
  if (options->only) {
    EXPECT_EQ(*options->only, c.only);
  }
  EXPECT_EQ(options->ignore, c.ignore);
}

// Lists are split at commas, the names trimmed and empty pieces dropped: "Firefox, zoom ,," gives
// two names, while " , " gives none and is refused. A blank inside a name stays, and repeated
// `--ignore` options add up in order. The labels become test names, so they must be unique and
// hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeArguments,
    testing::Values(ArgumentCase{"None", {}, true, {}, false, {}},
                    ArgumentCase{"OnlyList", {"--only", "Firefox, zoom ,,"}, true, {"Firefox", "zoom"}, true, {}},
                    ArgumentCase{"OnlyWithEquals", {"--only=Firefox"}, true, {"Firefox"}, true, {}},
                    ArgumentCase{"IgnoreTwice", {"--ignore", "a", "--ignore=b,c"}, true, {}, false, {"a", "b", "c"}},
                    ArgumentCase{"NameWithBlanks", {"--only", "Google Chrome"}, true, {"Google Chrome"}, true, {}},
                    ArgumentCase{"MissingValue", {"--only"}, false, {}, false, {}},
                    ArgumentCase{"EmptyValue", {"--ignore", " , "}, false, {}, false, {}},
                    ArgumentCase{"UnknownOption", {"--speed", "2"}, false, {}, false, {}},
                    ArgumentCase{"StrayWord", {"firefox"}, false, {}, false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BridgeArguments, TakeATraceFileWithOrWithoutEqualsAndRefuseNone) {
  QString error;
  EXPECT_EQ(ParseBridgeArguments({"--trace", "run/bridge-trace.txt"}, &error)->traceFile, "run/bridge-trace.txt");
  EXPECT_EQ(ParseBridgeArguments({"--only=a", "--trace=t.txt"}, &error)->traceFile, "t.txt");
  EXPECT_TRUE(ParseBridgeArguments({}, &error)->traceFile.isEmpty()) << "standard output";
  // No value at all, nothing after the equals sign, and an empty separate argument must all end in
  // the same message.
  for (const QStringList& wrong : {QStringList{"--trace"}, QStringList{"--trace="}, QStringList{"--trace", ""}}) {
    // Emptied each round, so that a message left by the previous case cannot satisfy the check.
    error.clear();
    EXPECT_FALSE(ParseBridgeArguments(wrong, &error)) << wrong.join(' ').toStdString();
    EXPECT_EQ(error, "--trace needs a file name");
  }
}

// Descriptors 0 to 2 are standard input, output and error, so 3 is the lowest accepted; -1 stands
// for an option that was not given.
TEST(BridgeArguments, TakeTheRecorderPidPipeAsADescriptorFromThreeUp) {
  QString error;
  EXPECT_EQ(ParseBridgeArguments({"--recorder-pid-fd", "3"}, &error)->recorderPidFd, 3);
  EXPECT_EQ(ParseBridgeArguments({"--recorder-pid-fd=17", "--only", "a"}, &error)->recorderPidFd, 17);
  EXPECT_EQ(ParseBridgeArguments({}, &error)->recorderPidFd, -1) << "no recorder is allowed without asking";
  for (const QStringList& wrong : {QStringList{"--recorder-pid-fd"}, QStringList{"--recorder-pid-fd", "0"},
                                   QStringList{"--recorder-pid-fd=2"}, QStringList{"--recorder-pid-fd", "x"}}) {
    error.clear();
    EXPECT_FALSE(ParseBridgeArguments(wrong, &error)) << wrong.join(' ').toStdString();
    EXPECT_TRUE(error.startsWith("--recorder-pid-fd needs a file descriptor number")) << error.toStdString();
  }
}

TEST(BridgeConfig, ReadsBothKeysAndSaysWhichLinesItLeftOut) {
  QStringList problems;
  const BridgeConfigFile config = ParseBridgeConfig(
      "# the applications to record\n"
      "only = Firefox, Zoom   # and nothing else\n"
      "\n"
      "ignore=Music\n"
      "speed = 2\n"
      "ignore =\n"
      "only = Jitsi\n",
      "bridge.conf", &problems);
  ASSERT_TRUE(config.only);
  // A second `only` line adds to the first, and the text from # on is cut before the names are
  // split.
  EXPECT_EQ(*config.only, (QStringList{"Firefox", "Zoom", "Jitsi"}));
  EXPECT_EQ(config.ignore, QStringList{"Music"});
  ASSERT_EQ(problems.size(), 2);
  EXPECT_TRUE(problems[0].startsWith("bridge.conf, line 5:")) << problems[0].toStdString();
  EXPECT_TRUE(problems[1].startsWith("bridge.conf, line 6:")) << problems[1].toStdString();
}

TEST(BridgeConfig, TheCommandLinesOnlyReplacesTheFilesAndTheIgnoredAddUp) {
  BridgeConfigFile file;
  file.only = QStringList{"Zoom"};
  file.ignore = {"Music"};
  BridgeOptions options;
  options.ignore = {"Radio"};
  AppFilter both = MakeFilter(file, options);
  EXPECT_TRUE(both.allows({"zoom"}));
  EXPECT_FALSE(both.allows({"Firefox"}));
  EXPECT_FALSE(both.allows({"Music"}));
  EXPECT_FALSE(both.allows({"radio"}));
  // Once the options carry an `only` list, Zoom from the file is no longer allowed.
  options.only = QStringList{"Firefox"};
  AppFilter replaced = MakeFilter(file, options);
  EXPECT_TRUE(replaced.allows({"FIREFOX"}));
  EXPECT_FALSE(replaced.allows({"Zoom"}));
}

TEST(BridgeConfig, AProcessMatchesByAnyOfItsNamesAndDenialWins) {
  AppFilter filter;
  EXPECT_TRUE(filter.allows({"Anything"})) << "the default counts every application";
  EXPECT_FALSE(filter.allows({"pavucontrol"})) << "a mixer's meters are no call";
  filter.setOnly({"firefox"});
  // One matching name out of the three is enough, and case does not matter.
  EXPECT_TRUE(filter.allows({"Firefox input", "firefox-esr", "Firefox"}));
  EXPECT_FALSE(filter.allows({"Chromium"}));
  // Firefox is now on both lists, and the ignored one decides.
  filter.addIgnored({"Firefox"});
  EXPECT_FALSE(filter.allows({"firefox"}));
}

TEST(BridgeConfig, TheFileIsInTheConfigurationHome) {
  // The environment belongs to the whole process, so the value is kept to be put back for later
  // tests.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/somewhere/config");
  EXPECT_EQ(BridgeConfigPath(), "/somewhere/config/talvanne/bridge.conf");
  // A relative path is passed over, with the same fallback to .config as when the variable is
  // unset.
  qputenv("XDG_CONFIG_HOME", "relative/path");
  EXPECT_TRUE(BridgeConfigPath().endsWith("/.config/talvanne/bridge.conf"));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(BridgeConfigPath().endsWith("/.config/talvanne/bridge.conf"));
  // A null value means the variable was not set before, and the unset above has already restored
  // that.
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
