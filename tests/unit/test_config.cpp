// Config loading, defaults, rejections, the credential move and the rewrite. The move runs
// against the real Secret Service of the test session (scripts/with-keyring.sh).
#include "support/files.hpp"

#include <velk/config.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Replaces any earlier content. Binary mode keeps the bytes as given, and the stream closes before
// the function returns, so the next read sees the whole file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. If there was
    // none, old_ stays empty and the destructor unsets the variable instead of leaving an empty
    // one behind.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A session bus address is taken as the sign that a Secret Service can be reached; the test that
// needs the real one is skipped without it.
bool have_secret_service() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Reads a secret the way another program would: secret-tool in its own process.
std::optional<std::string> lookup_with_secret_tool(const std::string& account) {
  // The account becomes part of a shell command as it stands, so it has to be a plain word such as
  // username or password.
  const std::string command = "secret-tool lookup service velk account " + account + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out += buf.data();
  // A non-zero exit status, as when the entry does not exist, gives nullopt, which keeps a failed
  // lookup apart from an empty secret.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A store that records what it is asked and fails where told to.
class ScriptedStore final : public CredentialStore {
 public:
  std::string fail_account;  // set_password fails for this account
  // Account names in the order they were stored. The passwords themselves are not kept.
  std::vector<std::string> stored;

  Result<std::unique_ptr<CredentialEntry>> entry(const std::string& account) override {
    return std::unique_ptr<CredentialEntry>(std::make_unique<Entry>(*this, account));
  }

 private:
  class Entry final : public CredentialEntry {
   public:
    // An entry holds a reference to its store, which must therefore outlive it.
    Entry(ScriptedStore& store, std::string account)
        : store_(store), account_(std::move(account)) {}
    Result<void> set_password(const std::string&) override {
      // A refused call returns before the account is recorded, so stored lists successes only.
      if (account_ == store_.fail_account) return Error::config("store is locked");
      store_.stored.push_back(account_);
      return {};
    }
    Result<std::string> get_password() override { return Error::config("no entry"); }

   private:
    ScriptedStore& store_;
    std::string account_;
  };
};

// Installs a store for one scope. It is passed as a raw pointer, so the store must be declared
// before the UseStore: destruction runs in reverse order, and the pointer is then reset while the
// store still exists.
class UseStore {
 public:
  explicit UseStore(CredentialStore& store) { set_credential_store(&store); }
  ~UseStore() { set_credential_store(nullptr); }
};

// Leaves everything but base_url at its default. Tests compare whole records against it, which
// also catches a change in a field they do not name.
Config minimal_config(std::string base_url) {
  Config config;
  config.broker.base_url = std::move(base_url);
  return config;
}

TEST(Config, MinimalFileGetsEveryDefault) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, "[broker]\nbase_url = \"https://demo.example\"\n");
  auto config = Config::load(file);
  ASSERT_TRUE(config) << config.error().message();

  EXPECT_EQ(config->broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(config->account.id, std::nullopt);
  EXPECT_FALSE(config->account.allow_live);
  EXPECT_EQ(config->tui.refresh_ms, 100u);
  EXPECT_EQ(config->tui.debug_log, std::nullopt);
  EXPECT_EQ(config->theme, std::nullopt);
  ASSERT_EQ(config->hotkeys.size(), 6u);
  EXPECT_EQ(config->hotkeys[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
  EXPECT_EQ(config->hotkeys[5], (HotkeyBinding{"Shift+X", "close_position", {}, {}}));
  // Ties the loader's defaults to those of a default-constructed Config, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(*config, minimal_config("https://demo.example"));
}

// Several values sit at the end of their range: client_id is the smallest 32-bit integer,
// timeout_seconds the largest accepted value, and refresh_ms the largest 64-bit signed integer.
// The unknown keys stand both at the top level and inside a table.
TEST(Config, DecodesEveryKeyAndIgnoresUnknownOnes) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, R"(theme = "dark"
unknown_top = 1
[broker]
broker_type = "ibkr"
base_url = "http://gw.example"
gateway_address = "127.0.0.1:4001"
client_id = -2147483648
timeout_seconds = 3600
extra = { nested = true }
[account]
id = "ACC-7"
allow_live = true
[tui]
refresh_ms = 9223372036854775807
debug_log = "dbg.log"
[[hotkeys]]
key = "F1"
action = "limit_buy"
quantity = 3
price_offset = -0.25
[[hotkeys]]
key = "F2"
action = "close_half"
)");
  auto config = Config::load(file);
  ASSERT_TRUE(config) << config.error().message();

  Config expected = minimal_config("http://gw.example");
  expected.broker.broker_type = BrokerType::Ibkr;
  expected.broker.gateway_address = "127.0.0.1:4001";
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, and the minus sign
  // would apply only after the literal had its type.
  expected.broker.client_id = -2147483647 - 1;
  expected.broker.timeout_seconds = 3600;
  expected.account = {"ACC-7", true};
  expected.tui = {9223372036854775807ULL, "dbg.log"};
  // Hotkeys in the file replace the six defaults instead of adding to them, so two remain, not
  // eight. The integer 3 is read as 3.0.
  expected.hotkeys = {{"F1", "limit_buy", 3.0, -0.25}, {"F2", "close_half", {}, {}}};
  expected.theme = "dark";
  EXPECT_EQ(*config, expected);
}

TEST(Config, EmptyHotkeyListStaysEmpty) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  // The list stands ahead of [broker] because a TOML key after a table header belongs to that
  // table. Given but empty, it means no hotkeys; only a missing list brings the defaults.
  write_file(file, "hotkeys = []\n[broker]\nbase_url = \"u\"\n");
  auto config = Config::load(file);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->hotkeys.empty());
}

TEST(Config, RejectsBadFilesWithTheReaderLocation) {
  struct Case {
    const char* name;
    const char* text;
    const char* fragment;  // must appear in the reader's text
  };
  const Case cases[] = {
      {"upper-case broker_type", "[broker]\nbroker_type = \"DXTRADE\"\nbase_url = \"u\"\n",
       "line 2"},
      {"client_id beyond int32", "[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n", "line 3"},
      {"client_id below int32", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n", "line 3"},
      {"client_id as float", "[broker]\nbase_url = \"u\"\nclient_id = 1.0\n", "line 3"},
      {"timeout_seconds zero", "[broker]\nbase_url = \"u\"\ntimeout_seconds = 0\n", "line 3"},
      {"timeout_seconds above an hour", "[broker]\nbase_url = \"u\"\ntimeout_seconds = 3601\n",
       "line 3"},
      {"timeout_seconds as float", "[broker]\nbase_url = \"u\"\ntimeout_seconds = 2.5\n", "line 3"},
      {"missing base_url", "[broker]\nbroker_type = \"dxtrade\"\n", "base_url"},
      {"missing broker table", "[account]\nallow_live = true\n", "broker"},
      {"broker not a table", "broker = \"dxtrade\"\n", "line 1"},
      {"base_url not a string", "[broker]\nbase_url = 42\n", "line 2"},
      {"allow_live not a boolean", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
       "line 4"},
      {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n", "line 4"},
      {"hotkey without key", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"x\"\n", "key"},
      {"hotkey without action", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"x\"\n", "action"},
      {"hotkey quantity as text",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = \"1\"\n",
       "line 6"},
      {"hotkeys not an array", "hotkeys = 1\n[broker]\nbase_url = \"u\"\n", "line 1"},
      {"theme not a string", "theme = true\n[broker]\nbase_url = \"u\"\n", "line 1"},
      {"duplicate key", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "line 3"},
      {"syntax error", "[broker\nbase_url = \"u\"\n", "line 1"},
  };
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  // Every case reuses one path, so the prefix can be built once.
  const std::string prefix = "config error: Failed to parse " + file.string() + ": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    auto config = Config::load(file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), ErrorKind::ConfigError);
    const std::string message = config.error().message();
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // starts-with check.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // The search begins behind the prefix, so a fragment that happens to occur in the file's path
    // does not count.
    EXPECT_NE(message.find(c.fragment, prefix.size()), std::string::npos) << message;
  }
}

TEST(Config, DefaultPathFollowsHome) {
  struct Case {
    const char* name;
    const char* home;  // nullptr: unset
    std::optional<std::string> expected;
  };
  // An empty HOME still counts as a value and leads to a relative path. Being unset is an error,
  // and so are bytes that are not UTF-8, such as 0xff, which no UTF-8 text contains.
  const Case cases[] = {
      {"set", "/home/trader", "/home/trader/.config/velk/config.toml"},
      {"empty", "", ".config/velk/config.toml"},
      {"unset", nullptr, std::nullopt},
      {"not UTF-8", "/home/\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the caller's HOME is back before the next case and after
    // the test.
    ScopedEnv home("HOME", c.home);
    auto path = default_config_path();
    if (c.expected) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(path->string(), *c.expected);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "config error: Cannot determine home directory");
      // Loading without a path has to pass on the error of default_config_path unchanged.
      EXPECT_EQ(Config::load(std::nullopt).error(), path.error());
    }
  }
}

TEST(Config, MissingFileNamesThePathTwice) {
  TempDir dir;
  // HOME points to a fresh directory, so the default file cannot exist there and the user's own
  // configuration plays no part.
  ScopedEnv home("HOME", dir.path().c_str());
  const fs::path expected = dir.path() / ".config" / "velk" / "config.toml";
  auto config = Config::load(std::nullopt);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "config error: Config file not found: " + expected.string() +
                                          ". Copy config.example.toml to " + expected.string());
}

TEST(Config, UnreadableFilesFailToRead) {
  TempDir dir;
  const fs::path bad_utf8 = dir.path() / "latin1.toml";
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, but a quotation mark follows it, so the
  // text is invalid.
  write_file(bad_utf8, "[broker]\nbase_url = \"caf\xe9\"\n");
  // The second path is the directory itself. It exists, so the failure has to be reported as one
  // of reading and not as a missing file.
  for (const fs::path& path : {bad_utf8, dir.path()}) {
    SCOPED_TRACE(path.string());
    auto config = Config::load(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(
        config.error().message().rfind("config error: Failed to read " + path.string() + ": ", 0),
        0u)
        << config.error().message();
  }
}

TEST(Config, SaveThenLoadGivesTheSameRecord) {
  std::vector<std::pair<const char*, Config>> cases;
  cases.emplace_back("defaults", minimal_config("https://a.example"));
  {
    // The URL holds both kinds of quotation mark, so it survives only if the writer escapes or
    // quotes it properly.
    Config c = minimal_config("http://gw.example/'\"quoted\"");
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = -7;
    c.broker.timeout_seconds = 2;
    c.account = {"Kontó-1", true};
    c.tui = {250, "dbg.log"};
    // The second hotkey has an offset but no quantity, which shows that each optional value is
    // saved on its own.
    c.hotkeys = {{"Ctrl+K", "limit_sell", 0.5, 0.1}, {"Shift+Z", "close_half", {}, -1e-9}};
    c.theme = "solarized";
    cases.emplace_back("every field", c);
  }
  {
    Config c = minimal_config("https://a.example");
    // The empty list must appear in the file, since a missing one would load as the six defaults.
    c.hotkeys.clear();
    c.theme = "dark";
    cases.emplace_back("empty hotkeys and a theme", c);
  }
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  // The cases share a file, so each save must fully replace the one before; leftovers would show
  // up in the comparison.
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(config.save(file));
    auto back = Config::load(file);
    ASSERT_TRUE(back) << back.error().message() << "\n" << read_file(file);
    EXPECT_EQ(*back, config) << read_file(file);
  }
}

TEST(Config, SaveWritesTablesAndKeysInOrder) {
  Config c = minimal_config("https://a.example");
  // Gives the optional fields values, so that every token looked for below has something to appear
  // for.
  c.broker.client_id = 5;
  c.broker.timeout_seconds = 9;
  c.broker.gateway_address = "h:1";
  c.theme = "dark";
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(c.save(file));
  const std::string text = read_file(file);
  // The theme has to come first: written after a table header, it would be read as a key of that
  // table.
  const char* in_order[] = {
      "theme",      "[broker]",        "broker_type", "base_url",   "gateway_address",
      "client_id",  "timeout_seconds", "[account]",   "allow_live", "[tui]",
      "refresh_ms", "[[hotkeys]]",     "key",         "action",     "quantity"};
  std::size_t at = 0;
  for (const char* token : in_order) {
    // Each search starts at the previous match, so a token that occurs only earlier in the text is
    // not found.
    const std::size_t found = text.find(token, at);
    ASSERT_NE(found, std::string::npos) << token << " out of order in:\n" << text;
    at = found;
  }
}

TEST(Config, SaveWritesFloatsAsTheShortestTextThatReadsBack) {
  // Whole numbers keep their ".0", without which TOML would read them as integers; an exponent
  // already marks a float. The sum 0.1 + 0.2 is not the double closest to 0.3, so it takes 17
  // digits to read back as the same value.
  const std::pair<double, const char*> cases[] = {
      {0.05, "0.05"},
      {1.0, "1.0"},
      {-0.25, "-0.25"},
      {100.0, "100.0"},
      {1e-9, "1e-09"},
      {1e22, "1e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {12345.678, "12345.678"},
  };
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    Config c = minimal_config("https://a.example");
    c.hotkeys = {{"F1", "limit_buy", value, value}};
    ASSERT_TRUE(c.save(file));
    const std::string written = read_file(file);
    // The newline makes the match end where the number ends: 0.05 followed by more digits would
    // fail.
    EXPECT_NE(written.find(std::string("quantity = ") + text + "\n"), std::string::npos) << written;
    EXPECT_NE(written.find(std::string("price_offset = ") + text + "\n"), std::string::npos);
    auto back = Config::load(file);
    ASSERT_TRUE(back) << back.error().message();
    // Doubles compare -0.0 and 0.0 as equal, so a lost sign is caught by the text checks above and
    // not by this one.
    EXPECT_EQ(*back, c);
  }
}

TEST(Config, SaveNeverWritesCredentials) {
  Config c = minimal_config("https://a.example");
  // The values are words that have no other reason to be in the file, so finding one anywhere
  // means it was written.
  c.broker.username = "alice-in-file";
  c.broker.password = "hunter2-in-file";
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(c.save(file));
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("alice-in-file"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2-in-file"), std::string::npos) << text;
}

TEST(Config, SaveCreatesMissingDirectoriesAndReportsBlockedOnes) {
  TempDir dir;
  const Config c = minimal_config("https://a.example");
  const fs::path nested = dir.path() / "a" / "b" / "config.toml";
  ASSERT_TRUE(c.save(nested));
  EXPECT_TRUE(Config::load(nested));

  // A regular file stands where the path needs a directory, so creating "sub" beneath it fails
  // whatever the user's rights.
  write_file(dir.path() / "plain", "x");
  const fs::path blocked = dir.path() / "plain" / "sub" / "config.toml";
  auto saved = c.save(blocked);
  ASSERT_FALSE(saved);
  // The message names the directory that could not be made, not the config file meant to go into
  // it.
  EXPECT_EQ(saved.error().message().rfind("config error: Failed to create config directory " +
                                              blocked.parent_path().string() + ": ",
                                          0),
            0u)
      << saved.error().message();
}

// The password contains a space and the two-byte UTF-8 sequence c3 a4, so a store that splits or
// re-encodes text would be noticed. The comment line serves to show whether the file was
// rewritten.
constexpr const char* kWithCredentials =
    "# my settings\n[broker]\nbase_url = \"https://demo.example\"\n"
    "username = \"alice\"\npassword = \"s3cr3t p\xc3\xa4ssword\"\n";

TEST(Config, MovesCredentialsIntoTheSecretServiceAndRewritesTheFile) {
  if (!have_secret_service()) GTEST_SKIP() << "needs scripts/with-keyring.sh";
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  write_file(file, kWithCredentials);
  // An uncommon mode, so that finding it again after the rewrite shows it was carried over and not
  // just the default for new files.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  auto config = Config::load(file);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, minimal_config("https://demo.example"));

  // Read back in this process and, as the next run would, from another process.
  for (const char* account : {"username", "password"}) {
    auto entry = get_entry(account);
    ASSERT_TRUE(entry);
    auto secret = (*entry)->get_password();
    ASSERT_TRUE(secret) << secret.error().detail();
    EXPECT_EQ(*secret, std::string(account) == "username" ? "alice" : "s3cr3t p\xc3\xa4ssword");
    EXPECT_EQ(lookup_with_secret_tool(account), *secret);
  }

  const std::string text = read_file(file);
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
  // The comment disappears because the file is written anew from the loaded record instead of
  // being edited in place.
  EXPECT_EQ(text.find("# my settings"), std::string::npos) << text;
  std::size_t hotkey_tables = 0;
  for (std::size_t at = text.find("[[hotkeys]]"); at != std::string::npos;
       at = text.find("[[hotkeys]]", at + 1)) {
    ++hotkey_tables;
  }
  // The original text has no hotkeys; the rewrite spells out the six defaults that loading filled
  // in.
  EXPECT_EQ(hotkey_tables, 6u);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the config itself is left in the directory (no temp file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // The rewritten file loads to the same record and is not rewritten again.
  auto again = Config::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(read_file(file), text);
}

TEST(Config, RewriteGoesThroughASymlink) {
  // Must be declared before use, which keeps a pointer to it until the end of the test.
  ScriptedStore store;
  UseStore use(store);
  TempDir dir;
  const fs::path real = dir.path() / "real.toml";
  const fs::path link = dir.path() / "config.toml";
  write_file(real, kWithCredentials);
  fs::create_symlink(real, link);
  ASSERT_TRUE(Config::load(link));
  // Replacing the link itself would leave a regular file here and the credentials still in
  // real.toml; the next check looks at the target for that reason.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real).find("alice"), std::string::npos);
}

TEST(Config, IncompleteCredentialsAreLeftAlone) {
  // The move needs both a user name and a password, neither of them empty. Each text breaks this
  // in one way: one value empty, or one missing.
  const char* cases[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\n",
      "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
  };
  ScriptedStore store;
  UseStore use(store);
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto config = Config::load(file);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, minimal_config("u"));
    // The file must stay the same to the byte, so the one credential it does hold is not lost.
    EXPECT_EQ(read_file(file), text);
  }
  // One store serves all the cases, so this single check covers every load above.
  EXPECT_TRUE(store.stored.empty());
}

TEST(Config, FailingStoreLeavesTheFileAndStillLoads) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  for (const char* failing : {"username", "password"}) {
    SCOPED_TRACE(failing);
    // Made anew for each case, because the count at the end relies on stored starting empty.
    ScriptedStore store;
    store.fail_account = failing;
    UseStore use(store);
    write_file(file, kWithCredentials);
    auto config = Config::load(file);
    // A store that refuses does not make the load fail.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, minimal_config("https://demo.example"));
    // The file may drop the credentials only after both have been stored. A rewrite after the user
    // name alone would lose the password, so the text has to be untouched in both cases.
    EXPECT_EQ(read_file(file), kWithCredentials);
    // The user name may be stored before the password fails; nothing after a failure is.
    EXPECT_EQ(store.stored.size(), std::string(failing) == "username" ? 0u : 1u);
  }
}

}  // namespace
}  // namespace velk
