/*
 * Turns the runner's arguments into TRunOptions in two passes. The first pass looks for a quit
 * switch anywhere and stops there. The second pass tries each known option in turn, lets
 * OptionValue consume a following value, and treats whatever matches nothing as a profile path.
 * After the loop it checks the preset name against the built-in presets and requires a profile, a
 * preset or the adapter listing.
 */
#include "runner/CommandLine.h"

#include <optional>

#include "config/EmulationSettings.h"
#include "config/Presets.h"
#include "platform/Text.h"

namespace runner {

namespace {

bool IsSwitch(std::string_view arg, std::string_view word) {
  // The argument must be exactly one sign character plus the word: "/QUIT" has size 5 = 4 + 1 and
  // matches, while "-quitx" does not.
  return arg.size() == word.size() + 1 && (arg.front() == '-' || arg.front() == '/') &&
         platform::EqualsIgnoringAsciiCase(arg.substr(1), word);
}

// The text after "-runtime:" or "/runtime:", the word in any letter case; may be empty.
std::optional<std::string_view> RunTimeValue(std::string_view arg) {
  constexpr std::string_view kWord = "runtime:";
  // Shorter than the sign plus the word cannot match; "-runtime:" itself passes and yields an
  // empty value.
  if (arg.size() < kWord.size() + 1 || (arg.front() != '-' && arg.front() != '/')) return std::nullopt;
  if (!platform::EqualsIgnoringAsciiCase(arg.substr(1, kWord.size()), kWord)) return std::nullopt;
  return arg.substr(1 + kWord.size());
}

// The value of "--name VALUE" or "--name=VALUE"; advances `i` past a separate value.
std::optional<std::string> OptionValue(std::span<const std::string> args, std::size_t& i, std::string_view name) {
  const std::string& arg = args[i];
  std::string value;
  if (arg == name) {
    if (i + 1 >= args.size()) throw platform::Error(std::string(name) + " needs a value");
    // Takes the next argument whatever it looks like, so "--adapter --json" names the adapter
    // "--json".
    value = args[++i];
  } else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
  } else {
    return std::nullopt;
  }
  if (value.empty()) throw platform::Error(std::string(name) + " needs a value");
  return value;
}

std::string PresetNames() {
  std::string names;
  for (const config::TPresetItem& preset : config::BuiltInPresets()) names += "\n  " + preset.Name;
  return names;
}

}  // namespace

TRunOptions ParseCommandLine(std::span<const std::string> args) {
  TRunOptions options;
  for (const std::string& arg : args) {
    // A quit switch anywhere wins over every other argument, even ones that would otherwise throw.
    if (IsSwitch(arg, "quit")) {
      options.Quit = true;
      return options;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.Json = true;
    } else if (arg == "--list-adapters") {
      options.ListAdapters = true;
    } else if (arg == "--check") {
      options.Check = true;
    } else if (std::optional<std::string> adapter = OptionValue(args, i, "--adapter")) {
      options.Adapter = std::move(*adapter);
    } else if (std::optional<std::string> seed = OptionValue(args, i, "--seed")) {
      options.Seed = config::SeedFromText(*seed);
      if (!options.Seed) throw platform::Error("--seed needs a whole number from 0 to 18446744073709551615, not '" + *seed + "'");
    } else if (std::optional<std::string> decisions = OptionValue(args, i, "--decisions")) {
      options.Decisions = std::move(*decisions);
    } else if (std::optional<std::string> preset = OptionValue(args, i, "--preset")) {
      options.Preset = std::move(*preset);
    } else if (const std::optional<std::string_view> value = RunTimeValue(arg)) {
      const std::optional<std::int32_t> seconds = platform::ParseInt32(*value);
      // A value that does not parse gives 0, which means no limit, and a warning rather than an
      // error.
      options.RunTime = seconds.value_or(0);
      if (!seconds) {
        options.Warnings.push_back("'" + arg + "': the run time is not a number, so the run has no time limit");
      }
    } else if (IsSwitch(arg, "hide")) {
      // There is no window to hide.
    } else {
      options.Profiles.push_back(arg);
    }
  }
  // Checked after the loop, so the preset may come anywhere among the arguments; the message lists
  // every built-in name, one per line.
  if (!options.Preset.empty() && config::FindPreset(options.Preset) == nullptr) {
    throw platform::Error("Unknown preset '" + options.Preset + "'. The presets are:" + PresetNames());
  }
  // --list-adapters needs neither a profile nor a preset.
  if (!options.ListAdapters && options.Profiles.empty() && options.Preset.empty()) {
    throw platform::Error("No profile given");
  }
  return options;
}

}  // namespace runner
