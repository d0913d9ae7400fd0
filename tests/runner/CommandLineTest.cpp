/*
 * Checks ParseCommandLine, which turns an argument list into one TRunOptions or throws. Each
 * accepted case is compared whole with the expected options, so every field a case does not set
 * must keep its default. A refused case only needs the message to start with the given text, so
 * long messages such as the preset list are checked in part.
 */
#include "runner/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using runner::ParseCommandLine;
using runner::TRunOptions;

// Starts from default options and lets the lambda set only what a case expects; the auto parameter
// makes this a template, one instance per lambda.
TRunOptions Options(auto&& fill) {
  TRunOptions options;
  fill(options);
  return options;
}

struct ParseCase {
  const char* Name;
  std::vector<std::string> Args;
  TRunOptions Expected;
};

TEST(CommandLine, ParsesOptionsInAnyOrder) {
  const std::vector<ParseCase> cases = {
      {"ProfileAlone", {"p.xml"}, Options([](TRunOptions& o) { o.Profiles = {"p.xml"}; })},
      {"EveryOptionAroundTheProfile",
       {"-runtime:5", "p.xml", "--adapter", "lwa", "--json", "--check", "--preset", "3G, good signal"},
       Options([](TRunOptions& o) {
         o.Profiles = {"p.xml"};
         // -runtime:5 sets 5 on either side of the profile; the values of --adapter and --preset
         // are the next argument, spaces and commas included.
         o.RunTime = 5;
         o.Adapter = "lwa";
         o.Json = true;
         o.Check = true;
         o.Preset = "3G, good signal";
       })},
      {"ValuesAfterAnEqualsSign", {"--adapter=Office LAN", "--preset=Edge, lossy conditions"},
       Options([](TRunOptions& o) {
         // With "=", the value is the rest of the same argument.
         o.Adapter = "Office LAN";
         o.Preset = "Edge, lossy conditions";
       })},
      {"RunTimeWithASlashInCapitals", {"/RunTime:30", "p.xml"},
       Options([](TRunOptions& o) {
         // A leading slash and capitals are accepted for the run time, while "/tmp/p.xml" further
         // down stays a path.
         o.RunTime = 30;
         o.Profiles = {"p.xml"};
       })},
      {"RunTimeThatIsNotANumberSetsNoLimit", {"-runtime:2O", "p.xml"},
       Options([](TRunOptions& o) {
         o.Profiles = {"p.xml"};
         // "2O" ends in a letter, not a zero, so RunTime keeps its default and a warning quotes
         // the argument.
         o.Warnings = {"'-runtime:2O': the run time is not a number, so the run has no time limit"};
       })},
      {"EmptyRunTimeSetsNoLimit", {"p.xml", "-RUNTIME:"},
       Options([](TRunOptions& o) {
         o.Profiles = {"p.xml"};
         // An empty value after the colon is handled the same way, and the capitalised option is
         // still recognised.
         o.Warnings = {"'-RUNTIME:': the run time is not a number, so the run has no time limit"};
       })},
      {"LaterRunTimeWins", {"-runtime:5", "p.xml", "/runtime:7"},
       Options([](TRunOptions& o) {
         // The last run time given, 7, replaces the earlier 5.
         o.RunTime = 7;
         o.Profiles = {"p.xml"};
       })},
      {"UnknownDashWordsArePaths", {"-weird.xml", "--jsn"},
       Options([](TRunOptions& o) { o.Profiles = {"-weird.xml", "--jsn"}; })},
      {"AbsolutePathsArePaths", {"/tmp/p.xml"}, Options([](TRunOptions& o) { o.Profiles = {"/tmp/p.xml"}; })},
      {"SeedAndDecisionLog", {"--seed", "18446744073709551615", "--decisions=/tmp/d.jsonl", "p.xml"},
       Options([](TRunOptions& o) {
         o.Profiles = {"p.xml"};
         // The largest 64-bit value, 18446744073709551615, is accepted as it stands.
         o.Seed = 18446744073709551615ull;
         o.Decisions = "/tmp/d.jsonl";
       })},
      {"SeedZeroIsASeed", {"--seed=0", "p.xml"},
       Options([](TRunOptions& o) {
         o.Profiles = {"p.xml"};
         o.Seed = 0;
       })},
      {"HideIsAcceptedAndDoesNothing", {"/HIDE", "p.xml"}, Options([](TRunOptions& o) { o.Profiles = {"p.xml"}; })},
      {"HideMustBeTheWholeArgument", {"-hidden"}, Options([](TRunOptions& o) { o.Profiles = {"-hidden"}; })},
      {"ProfilesKeepTheirOrder", {"a.xml", "--json", "b.xml"},
       Options([](TRunOptions& o) {
         // Profiles keep their order with options between them.
         o.Profiles = {"a.xml", "b.xml"};
         o.Json = true;
       })},
      {"PresetAloneNeedsNoProfile", {"--preset", "3G, lossy conditions"},
       Options([](TRunOptions& o) { o.Preset = "3G, lossy conditions"; })},
      {"ListingAdaptersNeedsNoProfile", {"--list-adapters", "--json"},
       Options([](TRunOptions& o) {
         // --list-adapters, like --preset alone, needs no profile.
         o.ListAdapters = true;
         o.Json = true;
       })},
      {"QuitEndsEverythingElse", {"--preset", "no such preset", "/QUIT"},
       Options([](TRunOptions& o) { o.Quit = true; })},
      {"QuitMustBeTheWholeArgument", {"-quitting"}, Options([](TRunOptions& o) { o.Profiles = {"-quitting"}; })},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // EXPECT_EQ relies on TRunOptions comparing with ==.
    EXPECT_EQ(ParseCommandLine(c.Args), c.Expected);
  }
}

struct ErrorCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Error;  // the message starts with this
};

// A run time alone is not enough; "-3" and 18446744073709551616, one past the 64-bit maximum, are
// both refused as seeds.
TEST(CommandLine, RefusesWhatCannotRun) {
  const std::vector<ErrorCase> cases = {
      {"Nothing", {}, "No profile given"},
      {"OnlyARunTime", {"-runtime:5"}, "No profile given"},
      {"AdapterWithoutAName", {"p.xml", "--adapter"}, "--adapter needs a value"},
      {"AdapterWithAnEmptyName", {"--adapter=", "p.xml"}, "--adapter needs a value"},
      {"PresetWithoutAName", {"p.xml", "--preset"}, "--preset needs a value"},
      {"SeedWithoutANumber", {"p.xml", "--seed"}, "--seed needs a value"},
      {"SeedThatIsNotANumber", {"p.xml", "--seed", "-3"},
       "--seed needs a whole number from 0 to 18446744073709551615, not '-3'"},
      {"SeedBeyond64Bits", {"p.xml", "--seed=18446744073709551616"},
       "--seed needs a whole number from 0 to 18446744073709551615, not '18446744073709551616'"},
      {"DecisionsWithoutAFile", {"p.xml", "--decisions"}, "--decisions needs a value"},
      {"UnknownPreset", {"--preset", "4G"},
       "Unknown preset '4G'. The presets are:\n  3G, good signal\n  3G, average quality\n  3G, lossy conditions\n"},
      {"PresetNamesAreCaseSensitive", {"--preset", "3g, good signal"}, "Unknown preset '3g, good signal'."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      ParseCommandLine(c.Args);
      ADD_FAILURE() << "accepted";
    } catch (const platform::Error& e) {
      // starts_with lets the case-sensitivity case check only the first sentence, without
      // repeating the preset list.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.Error)) << e.what();
    }
  }
}

}  // namespace
