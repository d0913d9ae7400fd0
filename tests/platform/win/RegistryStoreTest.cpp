// The settings store on the real registry (Windows builds only).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/SettingsStore.h"
#include "platform/SystemError.h"

namespace {

using platform::SettingsStore;
using namespace std::chrono_literals;

// Widens each char to one wchar_t as it stands, which gives the right UTF-16 only for ASCII text,
// such as the key and value names used here.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A key of its own under HKEY_CURRENT_USER, removed with everything below it.
class RegistryStoreTest : public ::testing::Test {
 protected:
  // The process id and a random number give every fixture a key of its own, so parallel or
  // repeated runs do not see each other's values.
  RegistryStoreTest() {
    std::random_device seed;
    root_ = "Software\\Tessaro\\Linkwarp tests\\" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(seed() % 1000000);
  }
  // Removes the key with all its subkeys and values; the result is ignored, since a test may never
  // have created the key.
  ~RegistryStoreTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, Wide(root_).c_str()); }

  // A value as the registry itself holds it, read past the store.
  struct Raw {
    // Stays ERROR_FILE_NOT_FOUND when the value is missing, which the tests compare against.
    LONG Status = ERROR_FILE_NOT_FOUND;
    DWORD Type = REG_NONE;
    std::vector<std::uint8_t> Data;
  };
  Raw ReadRaw(const std::string& key, const std::string& name) const {
    Raw raw;
    DWORD size = 0;
    // The first call passes no buffer and only learns the type and byte size; RRF_NOEXPAND keeps
    // REG_EXPAND_SZ text as stored and RRF_RT_ANY accepts every type.
    raw.Status = ::RegGetValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                &raw.Type, nullptr, &size);
    if (raw.Status != ERROR_SUCCESS) return raw;
    raw.Data.resize(size);
    raw.Status = ::RegGetValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                &raw.Type, raw.Data.data(), &size);
    // The second call reports the bytes it actually wrote, which can be fewer than the size the
    // first call reported.
    raw.Data.resize(size);
    return raw;
  }
  void WriteRaw(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
    HKEY opened = nullptr;
    // Creates any missing keys on the way; because this ASSERT sits in a void helper, a failure
    // returns from WriteRaw only and the test goes on.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened,
                                nullptr),
              ERROR_SUCCESS);
    // Writes the bytes exactly as given, so a test can store shapes the store itself would never
    // write.
    EXPECT_EQ(::RegSetValueExW(opened, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    ::RegCloseKey(opened);
  }

  std::string root_;
};

TEST_F(RegistryStoreTest, AMissingKeyIsAnEmptyStore) {
  // Opening a store on a missing key must not create it, so KeyExists stays false.
  const SettingsStore store(root_);
  EXPECT_TRUE(store.Keys().empty());
  EXPECT_FALSE(store.KeyExists(root_));
}

TEST_F(RegistryStoreTest, SavesEveryTypeAsTheRegistrysOwnAndReadsItBack) {
  const std::string global = root_ + "\\Global";
  const std::vector<std::uint8_t> adapter = {0x5C, 0x44, 0x00, 0xFF, 0x00};
  {
    // The block ends the store's life after Save, so every later read sees only what reached the
    // registry.
    SettingsStore store(root_);
    // 4294967295 is 0xFFFFFFFF, the largest DWORD, so all four bytes read back as 0xFF whatever
    // their order.
    store.WriteDWord(global, "MaxQueueSize", 4294967295u);
    store.WriteString(global, "GraphAutoScale", "1");
    store.WriteString(global, "Title", "Tessaro \xC3\xA9t\xC3\xA9 100%");
    store.WriteString(global, "Empty", "");
    store.WriteBinary(root_ + "\\Bridge", "AdapterA", adapter);
    store.WriteBinary(root_, "Configuration", std::vector<std::uint8_t>{});
    store.Save();
  }

  const Raw number = ReadRaw(global, "MaxQueueSize");
  ASSERT_EQ(number.Status, ERROR_SUCCESS);
  EXPECT_EQ(number.Type, static_cast<DWORD>(REG_DWORD));
  ASSERT_EQ(number.Data.size(), 4u);
  EXPECT_EQ(number.Data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  const Raw text = ReadRaw(global, "Title");
  ASSERT_EQ(text.Status, ERROR_SUCCESS);
  EXPECT_EQ(text.Type, static_cast<DWORD>(REG_SZ));
  const std::wstring expected = L"Tessaro \u00E9t\u00E9 100%";
  // The title has 16 characters; with its terminating zero that is 17 UTF-16 units, 34 bytes, so
  // the UTF-8 input was converted and stored with exactly one terminator.
  ASSERT_EQ(text.Data.size(), (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::memcmp(text.Data.data(), expected.c_str(), text.Data.size()), 0);
  const Raw binary = ReadRaw(root_ + "\\Bridge", "AdapterA");
  ASSERT_EQ(binary.Status, ERROR_SUCCESS);
  EXPECT_EQ(binary.Type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(binary.Data, adapter);

  // This store gets the same calls but is never saved; SameContents then compares it with reread,
  // loaded from the registry, so every type and both empty values must survive the round trip.
  SettingsStore written(root_);
  written.WriteDWord(global, "MaxQueueSize", 4294967295u);
  written.WriteString(global, "GraphAutoScale", "1");
  written.WriteString(global, "Title", "Tessaro \xC3\xA9t\xC3\xA9 100%");
  written.WriteString(global, "Empty", "");
  written.WriteBinary(root_ + "\\Bridge", "AdapterA", adapter);
  written.WriteBinary(root_, "Configuration", std::vector<std::uint8_t>{});
  const SettingsStore reread(root_);
  EXPECT_TRUE(reread.SameContents(written));
  // Names compare without letter case, as the registry's do.
  const auto title = reread.Read(root_ + "\\GLOBAL", "title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->String, "Tessaro \xC3\xA9t\xC3\xA9 100%");
}

TEST_F(RegistryStoreTest, ReadsValuesWrittenByHandAndLeavesOtherTypesAlone) {
  const std::string global = root_ + "\\Global";
  const DWORD zero = 0;
  WriteRaw(global, "GraphAutoScale", REG_DWORD, &zero, sizeof zero);
  const wchar_t abc[] = L"abc";  // without its terminating zero, as some editors store it
  // Three characters, 6 bytes, with no terminator: Read must stop at the end of the data and still
  // give "abc".
  WriteRaw(global, "Hotkey", REG_SZ, abc, 3 * sizeof(wchar_t));
  const wchar_t expandable[] = L"%TEMP%\\x";
  // sizeof counts the terminator here; Read must give the text with %TEMP% left unexpanded.
  WriteRaw(global, "Folder", REG_EXPAND_SZ, expandable, sizeof expandable);
  const unsigned long long wide = 7;
  // REG_QWORD is a type the store does not read, so Read of Big gives no value.
  WriteRaw(global, "Big", REG_QWORD, &wide, sizeof wide);
  // Creating Deeper also creates Empty, a key with no values of its own, which KeyExists must
  // still report.
  WriteRaw(root_ + "\\Empty\\Deeper", "Marker", REG_DWORD, &zero, sizeof zero);

  SettingsStore store(root_);
  const auto scale = store.Read(global, "GraphAutoScale");
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ(scale->Type, SettingsStore::ValueType::DWord);
  EXPECT_EQ(scale->DWord, 0u);
  const auto hotkey = store.Read(global, "Hotkey");
  ASSERT_TRUE(hotkey.has_value());
  EXPECT_EQ(hotkey->Type, SettingsStore::ValueType::String);
  EXPECT_EQ(hotkey->String, "abc");
  const auto folder = store.Read(global, "Folder");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->String, "%TEMP%\\x");
  EXPECT_FALSE(store.Read(global, "Big").has_value());
  EXPECT_TRUE(store.KeyExists(root_ + "\\Empty"));
  EXPECT_TRUE(store.Read(root_ + "\\Empty\\Deeper", "Marker").has_value());

  // A deleted value goes from the registry; a value of a type the store does not hold stays.
  EXPECT_TRUE(store.DeleteValue(global, "Hotkey"));
  // Save then writes both the deletion and this value, while Big, which the store never loaded,
  // must keep its type.
  store.WriteDWord(global, "MaxQueueSize", 10);
  store.Save();
  EXPECT_EQ(ReadRaw(global, "Hotkey").Status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadRaw(global, "MaxQueueSize").Status, ERROR_SUCCESS);
  const Raw big = ReadRaw(global, "Big");
  ASSERT_EQ(big.Status, ERROR_SUCCESS);
  EXPECT_EQ(big.Type, static_cast<DWORD>(REG_QWORD));
}

TEST_F(RegistryStoreTest, RefusesKeysOutsideItsOwnAndBadKeyNames) {
  SettingsStore store(root_);
  // root_ + " other" shares root_'s text as a prefix but is a sibling key, not one below root_.
  store.WriteDWord(root_ + " other\\Global", "Hotkey", 1);
  // Save throws, and the check that follows shows nothing was written under that key.
  EXPECT_THROW(store.Save(), platform::Error);
  EXPECT_EQ(ReadRaw(root_ + " other\\Global", "Hotkey").Status, ERROR_FILE_NOT_FOUND);
  // A leading backslash and an empty part between two backslashes are both refused as soon as the
  // store is built.
  EXPECT_THROW(SettingsStore("\\Software"), platform::Error);
  EXPECT_THROW(SettingsStore("Software\\\\Tessaro"), platform::Error);
}

TEST(RegistryStore, DefaultsToTheProgramsKey) {
  EXPECT_EQ(SettingsStore::DefaultPath(), "Software\\Tessaro\\Tessaro Linkwarp");
}

// --- A kill during Save --------------------------------------------------------------------------

constexpr char kSaverVariable[] = "LINKWARP_REGISTRY_SAVER_KEY";
// Each Save writes three blobs of 65,536 bytes, so most of a round's bytes are in them.
constexpr std::size_t kBlobSize = 64 * 1024;

// Round r's values: every one of them tells its round, so a torn value shows.
void FillRound(SettingsStore& store, const std::string& root, std::uint32_t round) {
  std::string text;
  // For round 12 the text is "round 12;" 200 times, 1,800 characters.
  for (int i = 0; i < 200; ++i) text += "round " + std::to_string(round) + ";";
  for (const std::string& key : {root, root + "\\Global", root + "\\Bridge"}) {
    store.WriteDWord(key, "Round", round);
    store.WriteString(key, "Text", text);
    // Blob bytes are the round modulo 251, so round 300 fills them with 49.
    store.WriteBinary(key, "Blob", std::vector<std::uint8_t>(kBlobSize, static_cast<std::uint8_t>(round % 251)));
  }
}

// Runs in the child process only (the parent starts it with the variable set): saves round after
// round until it is killed, or for at most a minute.
TEST(RegistryStoreCrash, SaverChild) {
  const char* root = std::getenv(kSaverVariable);
  // Without the variable, as in an ordinary run of the suite, the test does nothing.
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of AKilledSaveLeavesEveryValueWhole";
  // The minute bounds a child whose parent never kills it.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (std::uint32_t round = 1; std::chrono::steady_clock::now() < end; ++round) {
    // A fresh store each round loads what the previous round saved before writing over it.
    SettingsStore store(root);
    FillRound(store, root, round);
    store.Save();
  }
}

// What a value must be: one whole round's.
void ExpectWhole(const SettingsStore& store, const std::string& key) {
  // Checks each value on its own: it does not compare the round in Text with Round or with Blob's
  // byte.
  const auto round = store.Read(key, "Round");
  ASSERT_TRUE(round.has_value()) << key;
  const auto text = store.Read(key, "Text");
  const auto blob = store.Read(key, "Blob");
  ASSERT_TRUE(text.has_value()) << key;
  ASSERT_TRUE(blob.has_value()) << key;
  // The token runs to the first ';'; if there is none, find gives npos, npos + 1 wraps to 0 and
  // the empty token fails the next assertion.
  const std::string token = text->String.substr(0, text->String.find(';') + 1);
  ASSERT_FALSE(token.empty());
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += token;
  EXPECT_EQ(text->String, expected) << key;
  ASSERT_EQ(blob->Binary.size(), kBlobSize) << key;
  // A torn Blob would mix the bytes of two rounds, so every byte must equal the first.
  const std::uint8_t first = blob->Binary.front();
  for (std::uint8_t byte : blob->Binary) ASSERT_EQ(byte, first) << key;
}

TEST_F(RegistryStoreTest, AKilledSaveLeavesEveryValueWhole) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Runs this same test executable again, limited to SaverChild.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=RegistryStoreCrash.SaverChild";
  // The NUL handle is inheritable so the child can write its output there.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  std::mt19937 random(std::random_device{}());
  // The kill comes 0 to 40 ms after the first save is seen.
  std::uniform_int_distribution<int> killAfterMs(0, 40);

  // Four attempts, each with its own child and random kill delay, all working on the same key.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The child inherits the environment when CreateProcess runs, so the variable is set just
    // before and removed just after.
    ASSERT_TRUE(::SetEnvironmentVariableW(Wide(kSaverVariable).c_str(), Wide(root_).c_str()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION child{};
    // Handle inheritance is on so the NUL handle set in startup reaches the child.
    const BOOL started =
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    ::SetEnvironmentVariableW(Wide(kSaverVariable).c_str(), nullptr);
    ASSERT_TRUE(started) << platform::WindowsErrorText(::GetLastError());
    ::CloseHandle(child.hThread);

    // Once the first save has reached the registry, the kill lands somewhere in a later one.
    bool saving = false;
    // Waits up to 3000 times 10 ms, 30 seconds, for Bridge's Blob, a value every round writes, to
    // appear in the registry.
    for (int i = 0; i < 3000 && !saving; ++i) {
      saving = ReadRaw(root_ + "\\Bridge", "Blob").Status == ERROR_SUCCESS;
      if (!saving) std::this_thread::sleep_for(10ms);
    }
    if (saving) std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    // Checked before the kill, so a child that had already ended is told apart from one the kill
    // stopped.
    const bool stillRunning = ::WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT;
    ::TerminateProcess(child.hProcess, 9);
    // Waits for the child to be gone before the registry is read.
    EXPECT_EQ(::WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    ::CloseHandle(child.hProcess);
    // These assertions come after the kill and CloseHandle, so a failing attempt still leaves no
    // child running.
    ASSERT_TRUE(saving) << "the child never saved";
    EXPECT_TRUE(stillRunning) << "the child ended before it was killed";

    const SettingsStore after(root_);
    // Loaded into a new store after the kill, every key must hold whole values.
    for (const std::string& key : {root_, root_ + "\\Global", root_ + "\\Bridge"}) ExpectWhole(after, key);
    // And the store goes on working on what the kill left.
    SettingsStore next(root_);
    // A new round saved over what the kill left must read back from a fresh store, and the next
    // attempt's child starts from it.
    FillRound(next, root_, 100000 + attempt);
    next.Save();
    EXPECT_EQ(SettingsStore(root_).Read(root_ + "\\Global", "Round")->DWord, 100000u + attempt);
  }
  ::CloseHandle(nul);
}

}  // namespace
