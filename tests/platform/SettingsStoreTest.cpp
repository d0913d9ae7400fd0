/*
 * Tests platform::SettingsStore, which keeps named DWord, String and Binary values under
 * backslash-separated keys, writes them to a line-based text file and parses them back. Helpers
 * build Values and write them through the matching typed writer. The tests cover round trips of
 * awkward data, the exact serialized text, folding of ASCII letter case, malformed input reported
 * with the file and line, the default path taken from the environment, and saves that fail or are
 * killed part way. Size limits and SIGKILL are applied in forked children, so the test process
 * itself keeps no limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SettingsStore.h"
#include "platform/SystemError.h"

namespace {

using platform::SettingsStore;
using ValueType = SettingsStore::ValueType;
namespace fs = std::filesystem;

// Makes a unique folder under /tmp, throwing if mkdtemp fails, and removes it with all its
// contents on destruction, ignoring errors. Copying is deleted so that only one object removes the
// folder.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    char pattern[] = "/tmp/settings-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on running
  // after a failed write.
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Save's temporaries carry the "settings.tmp-" prefix, as the error messages below show. An empty
// result means that no half-written file was left in the folder.
std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("settings.tmp-")) found.push_back(entry.path());
  }
  return found;
}

SettingsStore::Value DWord(std::uint32_t number) {
  SettingsStore::Value value;
  value.Type = ValueType::DWord;
  value.DWord = number;
  return value;
}

SettingsStore::Value String(std::string text) {
  SettingsStore::Value value;
  value.Type = ValueType::String;
  value.String = std::move(text);
  return value;
}

SettingsStore::Value Binary(std::vector<std::uint8_t> bytes) {
  SettingsStore::Value value;
  value.Type = ValueType::Binary;
  value.Binary = std::move(bytes);
  return value;
}

// Dispatches on Type so that a table entry can be written through the typed writer that matches
// its value.
void Put(SettingsStore& store, std::string_view key, std::string_view name,
         const SettingsStore::Value& value) {
  switch (value.Type) {
    case ValueType::DWord:
      store.WriteDWord(key, name, value.DWord);
      break;
    case ValueType::String:
      store.WriteString(key, name, value.String);
      break;
    case ValueType::Binary:
      store.WriteBinary(key, name, value.Binary);
      break;
  }
}

struct StoredValue {
  std::string Key;
  std::string Name;
  SettingsStore::Value Data;
};

// Each entry stresses the file format. The strings hold line breaks, '=', brackets, percent signs,
// non-ASCII text, edge spaces and control bytes including NUL. The numbers are the smallest and
// the largest DWord, the binaries include empty and all-zero data, one name is empty and another
// holds format characters. The last key itself has brackets, '=', '%' and a trailing space. The
// table has 16 values under 3 distinct keys.
const std::vector<StoredValue>& AwkwardValues() {
  static const std::vector<StoredValue> values = {
      {"Software\\Tessaro\\Tessaro Linkwarp", "Configuration", Binary({0x3C, 0x00, 0x00, 0xFF, 0x00})},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Hotkey", DWord(0)},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Largest", DWord(4294967295u)},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Empty", String("")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Lines", String("first\nsecond\r\nthird\n")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Equals", String("a=b==c=")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Brackets", String("[Global]\n[x")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Percent", String("100% %41 %%")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Unicode", String("Größe – 遅延 ✓")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Spaces", String("  padded  ")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Controls", String(std::string("\0\t\x1B\x7F", 4))},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "NoBytes", Binary({})},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "Zeros", Binary({0, 0, 0})},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "", String("the unnamed value")},
      {"Software\\Tessaro\\Tessaro Linkwarp\\Global", "=[odd] name%\n", DWord(7)},
      {"Odd [key] = 100%\\ sub key ", " x", String("y ")},
  };
  return values;
}

TEST(SettingsStore, RoundTripsEveryTypeThroughItsFile) {
  TemporaryFolder folder;
  const std::string path = folder.Path() + "/settings";
  SettingsStore store(path);
  for (const StoredValue& value : AwkwardValues()) Put(store, value.Key, value.Name, value.Data);
  store.Save();

  const SettingsStore loaded(path);
  EXPECT_TRUE(loaded.SameContents(store));
  for (const StoredValue& value : AwkwardValues()) {
    EXPECT_EQ(loaded.Read(value.Key, value.Name), value.Data) << value.Key << " / " << value.Name;
  }
  EXPECT_EQ(loaded.Keys(), store.Keys());
  // The name " x" must come back with its leading space, under a key that also ends in a space.
  EXPECT_EQ(loaded.ValueNames("Odd [key] = 100%\\ sub key "), std::vector<std::string>{" x"});
  // Every record stays on its own line whatever the strings hold: the header, a blank line and a
  // "[key]" line for each key, one line for each value.
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("linkwarp-settings 1\n"));
  const std::size_t keys = 3;
  // One header line, two lines for each key and one for each value: 1 + 2*3 + 16 = 23 line breaks.
  // Any unescaped line break inside a string would raise the count.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            1 + 2 * keys + AwkwardValues().size());
}

TEST(SettingsStore, WritesTheDocumentedFormat) {
  SettingsStore store = SettingsStore::Parse("mem", "linkwarp-settings 1\n");
  store.WriteDWord("Software\\Tessaro\\Tessaro Linkwarp\\Global", "Hotkey", 12);
  store.WriteString("Software\\Tessaro\\Tessaro Linkwarp\\Global", "Title", " a=b\n100% ü");
  store.WriteBinary("Software\\Tessaro\\Tessaro Linkwarp\\Bridge", "AdapterA",
                    std::vector<std::uint8_t>{0x5C, 0, 0xAB});
  store.CreateKey("Software\\Empty");
  // The header comes first, then for each key a blank line and its [key] line, even for a key with
  // no values. Keys come out in sorted order here, not in the order they were written. Values are
  // name=type:payload: a dword is decimal and a binary is uppercase hex pairs. A string escapes
  // its leading space, '=', the line feed and '%' as %20, %3D, %0A and %25, while its inner space
  // and non-ASCII bytes stay as they are.
  EXPECT_EQ(store.Serialize(),
            "linkwarp-settings 1\n"
            "\n[Software\\Empty]\n"
            "\n[Software\\Tessaro\\Tessaro Linkwarp\\Bridge]\n"
            "AdapterA=binary:5C00AB\n"
            "\n[Software\\Tessaro\\Tessaro Linkwarp\\Global]\n"
            "Hotkey=dword:12\n"
            "Title=string:%20a%3Db%0A100%25 ü\n");
}

TEST(SettingsStore, AcceptsHandWrittenVariations) {
  const SettingsStore store = SettingsStore::Parse("mem",
                                                   "linkwarp-settings 1\n"
                                                   "\n\n[Software\\A]\n"
                                                   "\n"
                                                   "Bytes=binary:c3a9Ff\n"
                                                   "Text=string:%c3%a9 and %C3%A9\n"
                                                   "Number=dword:0004294967295\n");
  // The parser accepts extra blank lines, lowercase hex in binaries and escapes, and leading zeros
  // in a dword as long as the value fits.
  EXPECT_EQ(store.Read("Software\\A", "Bytes"), Binary({0xC3, 0xA9, 0xFF}));
  EXPECT_EQ(store.Read("Software\\A", "Text"), String("é and é"));
  EXPECT_EQ(store.Read("Software\\A", "Number"), DWord(4294967295u));
}

TEST(SettingsStore, KeysAndNamesIgnoreAsciiLetterCase) {
  SettingsStore store = SettingsStore::Parse("mem", "linkwarp-settings 1\n");
  store.WriteDWord("Software\\Tessaro\\Global", "MaxQueueSize", 100);
  EXPECT_EQ(store.Read("SOFTWARE\\tessaro\\gLoBaL", "maxqueuesize"), DWord(100));

  store.WriteDWord("software\\TESSARO\\global", "MAXQUEUESIZE", 200);
  EXPECT_EQ(store.Read("Software\\Tessaro\\Global", "MaxQueueSize"), DWord(200));
  // The first spelling is kept, as the registry keeps it.
  EXPECT_EQ(store.Keys(), std::vector<std::string>{"Software\\Tessaro\\Global"});
  EXPECT_EQ(store.ValueNames("software\\tessaro\\global"), std::vector<std::string>{"MaxQueueSize"});

  EXPECT_TRUE(store.KeyExists("SOFTWARE\\TESSARO\\GLOBAL"));
  // A key exists when it is stored or when it is an ancestor of a stored key. "Tess" is not a
  // whole component and "Deeper" was never created, so both are false.
  EXPECT_TRUE(store.KeyExists("software"));  // a parent exists through its subkey
  EXPECT_TRUE(store.KeyExists("software\\Tessaro"));
  EXPECT_FALSE(store.KeyExists("Software\\Tess"));
  EXPECT_FALSE(store.KeyExists("Software\\Tessaro\\Global\\Deeper"));

  // Only ASCII letters fold.
  store.WriteString("Software\\Tessaro\\Global", "Ärger", "1");
  // Ä is not an ASCII letter, so its bytes never fold. "äRGER" misses, while "ÄRGER" matches
  // because only R, G, E and R fold.
  EXPECT_TRUE(store.Read("Software\\Tessaro\\Global", "äRGER") == std::nullopt);
  EXPECT_TRUE(store.Read("Software\\Tessaro\\Global", "ÄRGER").has_value());

  // A file holding two spellings of one key or one name is ambiguous.
  EXPECT_THROW(SettingsStore::Parse("mem", "linkwarp-settings 1\n[A\\b]\n[a\\B]\n"), platform::Error);
}

// A write under a name that differs only in letter case replaces the value whatever its old type,
// and one name is left at the end.
TEST(SettingsStore, WritingReplacesAValueOfAnotherType) {
  SettingsStore store = SettingsStore::Parse("mem", "linkwarp-settings 1\n");
  const std::string key = "Software\\T";
  store.WriteDWord(key, "V", 5);
  store.WriteString(key, "v", "text");
  EXPECT_EQ(store.Read(key, "V"), String("text"));
  store.WriteBinary(key, "V", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(store.Read(key, "V"), Binary({1, 2}));
  store.WriteDWord(key, "V", 9);
  EXPECT_EQ(store.Read(key, "V"), DWord(9));
  EXPECT_EQ(store.ValueNames(key).size(), 1u);
}

TEST(SettingsStore, DeleteValueRemovesOnlyThatValue) {
  SettingsStore store = SettingsStore::Parse("mem", "linkwarp-settings 1\n");
  store.WriteDWord("K", "A", 1);
  store.WriteDWord("K", "B", 2);
  // DeleteValue returns true only when it removed something. A second delete of the same value, or
  // a delete under a missing key, returns false.
  EXPECT_TRUE(store.DeleteValue("k", "a"));
  EXPECT_FALSE(store.DeleteValue("K", "A"));
  EXPECT_FALSE(store.DeleteValue("Missing", "B"));
  EXPECT_FALSE(store.Read("K", "A").has_value());
  EXPECT_EQ(store.Read("K", "B"), DWord(2));
  EXPECT_TRUE(store.DeleteValue("K", "B"));
  EXPECT_TRUE(store.KeyExists("K"));  // a key outlives its values
  EXPECT_TRUE(store.ValueNames("K").empty());
}

TEST(SettingsStore, RejectsIllFormedKeysFromCode) {
  SettingsStore store = SettingsStore::Parse("mem", "linkwarp-settings 1\n");
  // Each of these is empty, starts or ends with a backslash, or has an empty component between two
  // backslashes. Writes, CreateKey and Read all throw invalid_argument, and none of them leaves a
  // key behind.
  for (const char* key : {"", "\\Software", "Software\\", "Software\\\\Tessaro"}) {
    EXPECT_THROW(store.WriteDWord(key, "x", 1), std::invalid_argument) << key;
    EXPECT_THROW(store.CreateKey(key), std::invalid_argument) << key;
    EXPECT_THROW((void)store.Read(key, "x"), std::invalid_argument) << key;
  }
  EXPECT_TRUE(store.Keys().empty());
}

struct MalformedCase {
  std::string Text;
  int Line;
  std::string Problem;  // part of the message
};

TEST(SettingsStore, RejectsMalformedFilesNamingTheLine) {
  const std::string header = "linkwarp-settings 1\n";
  const std::vector<MalformedCase> cases = {
      {"", 1, "empty"},
      {"linkwarp-settings 2\n", 1, "version"},
      {"linkwarp-settings 1 \n", 1, "version"},
      {"\xEF\xBB\xBFlinkwarp-settings 1\n", 1, "not a Linkwarp settings file"},
      {"[Software]\nx=dword:1\n", 1, "not a Linkwarp settings file"},
      {"linkwarp-settings 1", 1, "line break"},
      {header + "[K]\nA=dword:1", 3, "line break"},
      {header + "A=dword:1\n", 2, "before the first"},
      {header + "[K\n", 2, "]"},
      {header + "[]\n", 2, "ill-formed key"},
      {header + "[\\K]\n", 2, "ill-formed key"},
      {header + "[K\\]\n", 2, "ill-formed key"},
      {header + "[K\\\\L]\n", 2, "ill-formed key"},
      {header + "[K]\n[L]\n[k]\n", 4, "appears twice"},
      {header + "[K]\nA=dword:1\nB=dword:2\na=string:x\n", 5, "appears twice"},
      {header + "[K]\nA\n", 3, "name=type:payload"},
      {header + "[K]\nA=dword1\n", 3, "name=type:payload"},
      {header + "[K]\nA=float:1.5\n", 3, "unknown value type"},
      {header + "[K]\nA=DWORD:1\n", 3, "unknown value type"},
      {header + "[K]\nA=dword:\n", 3, "decimal"},
      {header + "[K]\nA=dword:-1\n", 3, "decimal"},
      {header + "[K]\nA=dword: 1\n", 3, "decimal"},
      {header + "[K]\nA=dword:0x10\n", 3, "decimal"},
      {header + "[K]\nA=dword:4294967296\n", 3, "4294967295"},
      {header + "[K]\nA=dword:99999999999999999999999\n", 3, "4294967295"},
      {header + "[K]\nA=binary:abc\n", 3, "pairs"},
      {header + "[K]\nA=binary:zz\n", 3, "hex"},
      {header + "[K]\nA=binary:00 11\n", 3, "hex"},
      {header + "[K]\nA=string:50%\n", 3, "two hex digits"},
      {header + "[K]\nA=string:%4\n", 3, "two hex digits"},
      {header + "[K]\nA=string:%G0\n", 3, "two hex digits"},
      {header + "[K]\nA=string:a=b\n", 3, "%3D"},
      {header + "[K]\nA=string:tab\there\n", 3, "%09"},
      {header + "[K]\nA=string:crlf\r\n", 3, "%0D"},
      {header + "[K]\nA]=string:x\n", 3, "%5D"},
      {header + "[K]\nA=string:" + std::string("nul\0", 4) + "\n", 3, "%00"},
      {header + "[K%]\n", 2, "two hex digits"},
  };
  for (const MalformedCase& c : cases) {
    try {
      (void)SettingsStore::Parse("/some/settings", c.Text);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.Text);
    } catch (const platform::Error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("/some/settings:" + std::to_string(c.Line) + ": "))
          << message << " for " << testing::PrintToString(c.Text);
      EXPECT_NE(message.find(c.Problem), std::string::npos) << message;
    }
  }
}

TEST(SettingsStore, LoadingNamesTheFileAndItsLine) {
  TemporaryFolder folder;
  const std::string path = folder.Path() + "/settings";
  WriteFile(path, "linkwarp-settings 1\n[K]\nA=dword:1\nB=dword:x\n");
  try {
    SettingsStore store(path);
    FAIL() << "a malformed file loaded";
  } catch (const platform::Error& e) {
    // The constructor reads the file and parses it, so the error carries the real path and the
    // line of the bad dword.
    EXPECT_EQ(std::string(e.what()), path + ":4: a dword value must be a decimal number");
  }
}

TEST(SettingsStore, AMissingFileIsAnEmptyStoreAndOtherReadFailuresThrow) {
  TemporaryFolder folder;
  // A missing file, even with its folder missing, gives an empty store that keeps its path. A
  // folder in its place gives "not a regular file", and a path that runs through a plain file
  // fails on open with the system's "Not a directory".
  const SettingsStore missing(folder.Path() + "/absent/settings");
  EXPECT_TRUE(missing.Keys().empty());
  EXPECT_EQ(missing.Path(), folder.Path() + "/absent/settings");

  try {
    SettingsStore store(folder.Path());
    FAIL() << "a folder loaded as a settings file";
  } catch (const platform::Error& e) {
    EXPECT_EQ(std::string(e.what()), folder.Path() + ": not a regular file");
  }

  WriteFile(folder.Path() + "/plain", "x");
  try {
    SettingsStore store(folder.Path() + "/plain/settings");
    FAIL() << "a path through a file loaded";
  } catch (const platform::Error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + folder.Path() + "/plain/settings: Not a directory");
  }
}

TEST(SettingsStore, SaveCreatesPrivateFoldersAndFile) {
  TemporaryFolder folder;
  const std::string inner = folder.Path() + "/one/two";
  const std::string path = inner + "/settings";
  SettingsStore store(path);
  store.WriteString("K", "Secret", "s");
  store.Save();

  struct stat status {};
  ASSERT_EQ(::stat((folder.Path() + "/one").c_str(), &status), 0);
  // The mask 07777 includes the special bits, so they must be clear as well. Both created folders
  // must be 0700 and the file 0600, and no temporary file may remain.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(inner.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(TemporaryFilesIn(inner).empty());

  // A second save replaces the file whole.
  store.DeleteValue("K", "Secret");
  store.WriteDWord("K", "Other", 1);
  store.Save();
  EXPECT_TRUE(SettingsStore(path).SameContents(store));
  EXPECT_TRUE(TemporaryFilesIn(inner).empty());
}

TEST(SettingsStore, FailedSaveThrowsTheSystemTextAndKeepsTheOldFile) {
  TemporaryFolder folder;
  WriteFile(folder.Path() + "/plain", "x");
  SettingsStore blocked = SettingsStore::Parse(folder.Path() + "/plain/settings", "linkwarp-settings 1\n");
  blocked.WriteDWord("K", "A", 1);
  try {
    blocked.Save();
    FAIL() << "saved below a plain file";
  } catch (const platform::Error& e) {
    // The folder cannot be opened because its parent is a plain file. The failing call is the
    // create of the temporary, whose name appears with the Xs unfilled.
    EXPECT_EQ(std::string(e.what()),
              "create " + folder.Path() + "/plain/settings.tmp-XXXXXX: Not a directory");
  }
  SettingsStore deeper = SettingsStore::Parse(folder.Path() + "/plain/sub/settings", "linkwarp-settings 1\n");
  try {
    deeper.Save();
    FAIL() << "created a folder below a plain file";
  } catch (const platform::Error& e) {
    // With one more level, Save fails earlier, at the mkdir of the missing folder.
    EXPECT_EQ(std::string(e.what()), "mkdir " + folder.Path() + "/plain/sub: Not a directory");
  }

  // A write that fails half way (here: the file size limit) must leave the old file as it was.
  const std::string path = folder.Path() + "/settings";
  SettingsStore old(path);
  old.WriteString("K", "Old", "kept");
  old.Save();
  // bigger loads the saved file, so it holds Old plus a 64 KiB value. A save of that size must
  // fail under the child's 16 KiB limit.
  SettingsStore bigger(path);
  bigger.WriteBinary("K", "Big", std::vector<std::uint8_t>(64 * 1024, 0x5A));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    try {
      bigger.Save();
      ::_exit(1);
    } catch (const platform::Error& e) {
      const std::string message = e.what();
      ::_exit(message.starts_with("write " + folder.Path() + "/settings.tmp-") &&
                      message.ends_with(": File too large")
                  ? 0
                  : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved past the limit, 2: wrong message, 3: setrlimit";
  // After the failed save the file must still equal `old`, and the temporary must be gone.
  EXPECT_TRUE(SettingsStore(path).SameContents(old));
  EXPECT_TRUE(TemporaryFilesIn(folder.Path()).empty());
}

// Sets or unsets environment variables for one test and puts them back afterwards.
class EnvironmentOverride {
 public:
  // Saves the three variables in kNames order. The destructor puts each one back, or unsets it if
  // it was unset before.
  EnvironmentOverride() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentOverride() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) Set(kNames[i], saved_[i]);
  }
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

  // nullopt unsets the variable, while an empty string sets it to empty. The cases below treat
  // these two alike.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  static constexpr const char* kNames[] = {"LINKWARP_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

struct DefaultPathCase {
  std::optional<std::string> ConfigDir;
  std::optional<std::string> XdgConfigHome;
  std::optional<std::string> Home;
  std::string Expected;
};

TEST(SettingsStore, DefaultPathFollowsTheEnvironment) {
  // A non-empty config-dir variable wins, with a trailing slash dropped. Otherwise an absolute
  // XDG_CONFIG_HOME is used with the application subfolder added. Failing that, HOME/.config is
  // used, so an empty or relative XDG_CONFIG_HOME falls through to HOME.
  const std::vector<DefaultPathCase> cases = {
      {"/etc/lw", "/xdg", "/home/u", "/etc/lw/settings"},
      {"/etc/lw/", "/xdg", "/home/u", "/etc/lw/settings"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/tessaro/settings"},
      {"", "/xdg/", "/home/u", "/xdg/tessaro/settings"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/tessaro/settings"},
      {std::nullopt, "", "/home/u/", "/home/u/.config/tessaro/settings"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.config/tessaro/settings"},
  };
  const EnvironmentOverride restore;
  for (const DefaultPathCase& c : cases) {
    EnvironmentOverride::Set("LINKWARP_CONFIG_DIR", c.ConfigDir);
    EnvironmentOverride::Set("XDG_CONFIG_HOME", c.XdgConfigHome);
    EnvironmentOverride::Set("HOME", c.Home);
    EXPECT_EQ(SettingsStore::DefaultPath(), c.Expected)
        << c.ConfigDir.value_or("(unset)") << " " << c.XdgConfigHome.value_or("(unset)") << " "
        << c.Home.value_or("(unset)");
  }
}

// Two stores of 200 values of 1 KiB each that differ in every value.
SettingsStore LargeStore(const std::string& path, std::uint8_t fill) {
  SettingsStore store = SettingsStore::Parse(path, "linkwarp-settings 1\n");
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bytes(1024);
    // Byte j of value i is fill+i+j modulo 256. For i=1 and j=2 that is 3 with fill 0 and 131 with
    // fill 0x80, so the two stores differ in every byte of their roughly 200 KiB of values.
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<std::uint8_t>(fill + i + j);
    store.WriteBinary("Software\\Tessaro\\Tessaro Linkwarp\\Load", "Value" + std::to_string(i), bytes);
  }
  return store;
}

// Runs in the forked child until it is killed: "S" once started, "F" after the first complete save.
[[noreturn]] void SaveForever(const SettingsStore& a, const SettingsStore& b, int report) {
  // Casting the negated result to void discards write's return value. Each report is a single byte
  // on the pipe.
  auto say = [report](char what) { (void)!::write(report, &what, 1); };
  say('S');
  try {
    for (long i = 0; i < 10'000'000; ++i) {
      (i % 2 == 0 ? a : b).Save();
      if (i == 0) say('F');
    }
  } catch (const platform::Error&) {
    say('E');
    ::_exit(2);
  }
  ::_exit(0);
}

// Waits (bounded) until the child has said `what`; collects everything it said on the way.
bool WaitFor(int report, char what, std::string& said) {
  // Reads at most 8 times, each after up to 10 s of polling, and gives up on a timeout, end of
  // file or error. A read may bring 'S' and 'F' together, so `said` accumulates everything and is
  // searched for `what`.
  for (int reads = 0; reads < 8 && said.find(what) == std::string::npos; ++reads) {
    pollfd readable{report, POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) return false;
    char buffer[16];
    const ssize_t got = ::read(report, buffer, sizeof buffer);
    if (got <= 0) return false;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  return said.find(what) != std::string::npos;
}

TEST(SettingsStoreCrash, AKilledSaveLeavesTheOldOrTheNewFile) {
  TemporaryFolder folder;
  const std::string inner = folder.Path() + "/config";
  const std::string path = inner + "/settings";
  const SettingsStore a = LargeStore(path, 0x00);
  const SettingsStore b = LargeStore(path, 0x80);
  ASSERT_FALSE(a.SameContents(b));

  // The kill should land anywhere in a save, so the random delay spans a couple of saves; how long
  // one takes depends on the disk and the build.
  const auto before = std::chrono::steady_clock::now();
  a.Save();
  const auto oneSave =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  // The longest delay is three times one measured save, clamped to 2 ms to 200 ms: a 30 ms save
  // gives delays of up to 90 ms.
  const long longestDelay = std::clamp<long>(3 * oneSave.count(), 2'000, 200'000);

  const unsigned seed = std::random_device{}();
  // The seed is shown on failure so that the same kill delays can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> killAfterMicroseconds(0, longestDelay);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int sawA = 0;
  int sawB = 0;
  int sawNone = 0;

  for (int round = 0; round < 50 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every fifth round starts without a file and kills from the start, before the first save
    // may have finished; the others kill while the child is replacing a complete file.
    const bool fromScratch = round % 5 == 0;
    if (fromScratch) fs::remove(path);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      SaveForever(a, b, report[1]);
    }
    ::close(report[1]);

    std::string said;
    // A round from scratch waits for 'S', so the kill may land before the file first exists. Other
    // rounds wait for 'F', so a complete file is already on disk when the kill comes.
    const bool ready = WaitFor(report[0], fromScratch ? 'S' : 'F', said);
    if (ready) std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char buffer[64];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    ASSERT_TRUE(ready) << "the child said only \"" << said << "\"";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child said \"" << said << "\"";

    // A missing file is allowed only in a round from scratch, and only if the child never reported
    // a finished save.
    if (!fs::exists(path)) {
      EXPECT_TRUE(fromScratch);
      EXPECT_EQ(said.find('F'), std::string::npos) << "a finished save left no file";
      ++sawNone;
      continue;
    }
    std::optional<SettingsStore> loaded;
    // Whatever moment the kill hit, the file must parse and equal a or b exactly, never a mix of
    // the two or a shortened file.
    ASSERT_NO_THROW(loaded.emplace(path));
    const bool isA = loaded->SameContents(a);
    const bool isB = loaded->SameContents(b);
    ASSERT_TRUE(isA || isB);
    (isA ? sawA : sawB) += 1;
  }
  // The counts go into the test report to show how often each outcome occurred.
  RecordProperty("a", sawA);
  RecordProperty("b", sawB);
  RecordProperty("none", sawNone);

  // A kill between creating and renaming leaves a temporary file; the reader never looks at it.
  std::vector<std::string> leftovers = TemporaryFilesIn(inner);
  WriteFile(inner + "/settings.tmp-zzzzzz", "linkwarp-settings 1\n[broken\n");
  leftovers.push_back(inner + "/settings.tmp-zzzzzz");
  b.Save();
  EXPECT_TRUE(SettingsStore(path).SameContents(b));
  for (const std::string& leftover : leftovers) EXPECT_TRUE(fs::remove(leftover)) << leftover;
  EXPECT_TRUE(TemporaryFilesIn(inner).empty());
}

}  // namespace
