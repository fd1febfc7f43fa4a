#include "platform/environment.hpp"
#include "storage/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/settings.hpp"
#include "support/descriptors_taken.hpp"
#include "support/odd_files.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

using testing::read_text;
using testing::write_text;

class ConfigTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    log::set_capture([this](log::Level level, const std::string& msg) { logs.emplace_back(level, msg); });
  }
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::pair<log::Level, std::string>> logs;
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(ConfigTest, UpdateMergesShallowlyInPlace) {
  struct Case {
    const char* name;
    const char* patch;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"null moves the last key into the hole", R"({"b": null})", {"a", "d", "c"}},
      {"null on the last key", R"({"d": null})", {"a", "b", "c"}},
      {"replace in place and append", R"({"b": 5, "e": 1})", {"a", "b", "c", "d", "e"}},
      {"null on an absent key", R"({"x": null})", {"a", "b", "c", "d"}},
      {"several in patch order", R"({"a": null, "z": 1, "c": null})", {"d", "b", "z"}},
  };
  for (const auto& c : cases) {
    write_text(config_path(), R"({"a": 1, "b": 2, "c": 3, "d": 4})");
    ASSERT_TRUE(update_config(*parse_json(c.patch)).ok()) << c.name;
    EXPECT_EQ(keys_of(get_config()), c.keys) << c.name;
  }
  write_text(config_path(), R"({"a": {"x": 1, "y": 2}})");
  ASSERT_TRUE(update_config(*parse_json(R"({"a": {"z": 3}})")).ok());
  EXPECT_EQ(get_config()["a"], *parse_json(R"({"z": 3})")) << "objects are replaced whole";
}

TEST_F(ConfigTest, UpdateRejectsNonObjectPatchesAndLeavesTheFile) {
  write_text(config_path(), "{\"keep\": true}\n");
  for (const char* patch : {"[1,2]", "\"text\"", "null", "3"}) {
    auto st = update_config(*parse_json(patch));
    ASSERT_FALSE(st.ok()) << patch;
    EXPECT_EQ(st.error(), "update_config: patch must be a JSON object");
  }
  EXPECT_EQ(read_text(config_path()), "{\"keep\": true}\n");
}

TEST_F(ConfigTest, AValueThatIsNoObjectCountsAsEmptyForTheMerge) {
  for (const char* content : {"[1,2]", "\"s\"", "null"}) {
    write_text(config_path(), content);
    ASSERT_TRUE(update_config(*parse_json(R"({"k": "v"})")).ok());
    EXPECT_EQ(read_text(config_path()), "{\n  \"k\": \"v\"\n}\n") << content;
  }
  std::filesystem::remove(config_path());
  ASSERT_TRUE(update_config(*parse_json(R"({"k": 1})")).ok());
  EXPECT_EQ(read_text(config_path()), "{\n  \"k\": 1\n}\n");
}

// A change never replaces a file it could not read: the subject, the mode and the staging list
// would be lost, and the first-run wizard would come back. Readers still take it for empty.
TEST_F(ConfigTest, AChangeOverAFileThatCannotBeReadFailsAndLeavesIt) {
  auto kind_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return std::pair(st.st_mode, st.st_size);
  };
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    testing::make_odd_file(config_path(), c.kind);
    const auto before = kind_of(config_path());
    auto st = update_config(*parse_json(R"({"mode": "tee"})"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("update_config: read \"" + config_path().string() + "\": ", 0), 0u) << st.error();
    EXPECT_EQ(kind_of(config_path()), before);
    EXPECT_EQ(read_config_json(), Json::object());
    std::filesystem::remove_all(config_path());
  }
}

// What is written reads back: a configuration past the readers' bound is refused whole, and the
// stored one keeps serving the next change.
TEST_F(ConfigTest, AConfigurationTooLargeToReadBackIsNotWritten) {
  write_text(config_path(), "{\"subject\": \"Ana\", \"mode\": \"local\"}\n");
  Json staged = Json::array();
  const std::string path = "/home/ana/journal/" + std::string(90, 'p');
  for (int i = 0; i < 170000; ++i) staged.push_back(path + std::to_string(i) + ".md");
  auto st = update_config(Json{{"staged_paths", staged}});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("larger than 16 MiB: nothing was saved"), std::string::npos) << st.error().substr(0, 200);
  EXPECT_EQ(st.error().rfind("config.json would be ", 0), 0u);
  EXPECT_EQ(read_text(config_path()), "{\"subject\": \"Ana\", \"mode\": \"local\"}\n");
  EXPECT_FALSE(std::filesystem::exists(config_path().string() + ".tmp"));
  ASSERT_TRUE(update_config(*parse_json(R"({"mode": "tee"})")).ok());
  EXPECT_EQ(get_config(), *parse_json(R"({"subject": "Ana", "mode": "tee"})"));
  EXPECT_FALSE(*needs_wizard());
}

// The start-up migrations never write over a configuration they could not read.
TEST_F(ConfigTest, MigrationsLeaveAConfigurationTheyCannotRead) {
  write_text(home.config_dir() / ".env", "QUILLMERE_SUBJECT=Ana\n");
  testing::make_odd_file(config_path(), testing::OddFile::SparseHuge);
  migrate_subject_to_config();
  migrate_legacy_modes();
  EXPECT_EQ(std::filesystem::file_size(config_path()), uint64_t{100} << 30);
  EXPECT_EQ(read_text(home.config_dir() / ".env"), "QUILLMERE_SUBJECT=Ana\n");
}

TEST_F(ConfigTest, ReadersDegradeAndOnlyGetConfigWarns) {
  EXPECT_EQ(get_config(), Json::object());
  EXPECT_EQ(read_config_json(), Json::object());
  EXPECT_TRUE(logs.empty());

  write_text(config_path(), "[1,2]");
  EXPECT_EQ(get_config(), *parse_json("[1,2]"));
  EXPECT_EQ(read_config_json(), Json::object());
  EXPECT_EQ(*vault_root(), default_vault_root());

  write_text(config_path(), "{oops");
  EXPECT_EQ(get_config(), Json::object());
  EXPECT_EQ(get_config(), Json::object());
  ASSERT_EQ(logs.size(), 2u) << "one warning per call";
  EXPECT_EQ(logs[0].first, log::Level::Warn);
  EXPECT_EQ(logs[0].second.rfind("get_config: " + config_path().string() + " unparseable (", 0), 0u) << logs[0].second;
  EXPECT_NE(logs[0].second.find("); returning empty"), std::string::npos);
  EXPECT_EQ(read_config_json(), Json::object());
  EXPECT_EQ(logs.size(), 2u);
}

// A configuration that is there but cannot be read is not the empty one: where the notes go and
// whether the wizard is due are not answered from the defaults (the notes would go to the default
// folder, a delete would leave them in the configured one). Only a missing file means defaults.
TEST_F(ConfigTest, AConfigurationThatCannotBeReadIsAnErrorNotTheDefaults) {
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    testing::make_odd_file(config_path(), c.kind);
    const std::string names_it = "your settings in \"" + config_path().string() + "\" could not be read: ";
    auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().rfind(names_it, 0), 0u) << loaded.error();
    EXPECT_GT(loaded.error().size(), names_it.size()) << "says why";
    auto root = vault_root();
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error(), loaded.error());
    auto wizard = needs_wizard();
    ASSERT_FALSE(wizard.ok());
    EXPECT_EQ(wizard.error(), loaded.error());
    std::filesystem::remove_all(config_path());
  }
  EXPECT_EQ(*load_config(), Json::object());
  EXPECT_EQ(*vault_root(), default_vault_root());
  EXPECT_TRUE(*needs_wizard());
}

// Settings that are there but are no JSON (a slip of a hand edit, a file cut short by a failing
// disk or a sync tool) are the user's all the same: never taken for the defaults by what the page
// shows and saves back, nor written over by a change or a start-up migration. A whole replacement
// asked for sets them aside beside themselves first. The backend's own lookups still read them as
// empty, with a warning.
TEST_F(ConfigTest, SettingsThatAreNoJsonAreKeptAndNamed) {
  const std::string good =
      "{\"subject\": \"Me\", \"categories\": [\"work\", \"family\", \"garden\"], \"mode\": \"local\"}";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a trailing comma",
       "{\"subject\": \"Me\", \"categories\": [\"work\", \"family\", \"garden\"], \"mode\": \"local\",}"},
      {"one byte not UTF-8", "{\"subject\": \"M\xFF\", \"mode\": \"local\"}"},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"a byte-order mark", "\xEF\xBB\xBF" + good},
  };
  write_text(home.config_dir() / ".env", "QUILLMERE_SUBJECT=Ana\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.state_root());
    write_text(config_path(), c.text);
    const std::string names_it = "your settings in \"" + config_path().string() + "\" are not JSON (";
    auto loaded = load_config();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().rfind(names_it, 0), 0u) << loaded.error();
    EXPECT_NE(loaded.error().find("they are kept as they are and no change is saved over them: mend the file, or move "
                                  "it away to start from the defaults"),
              std::string::npos)
        << loaded.error();
    EXPECT_EQ(needs_wizard().error(), loaded.error()) << "the wizard does not ask as for a new user";
    EXPECT_EQ(vault_root().error(), loaded.error()) << "the notes never go to the default folder instead";
    auto changed = update_config(*parse_json(R"({"inputs": []})"));
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), "update_config: " + loaded.error());
    migrate_subject_to_config();
    migrate_legacy_modes();
    EXPECT_EQ(read_text(config_path()), c.text);
    EXPECT_EQ(read_text(home.config_dir() / ".env"), "QUILLMERE_SUBJECT=Ana\n");
    logs.clear();
    EXPECT_EQ(get_config(), Json::object());
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(read_config_json(), Json::object());
    // Replaced whole: the bytes are kept beside it.
    ASSERT_TRUE(replace_config(*parse_json(R"({"subject": "New"})")).ok());
    EXPECT_EQ(get_config(), *parse_json(R"({"subject": "New"})"));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(home.state_root()))
      if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), c.text);
  }
}

TEST_F(ConfigTest, TextTheJsonReaderRefusesIsUnparseable) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string refused[] = {
      "\xEF\xBB\xBF{\"subject\": \"Ada\"}",  // a byte-order mark is not white space
      "{\"a\": " + nested(127) + "}",        // nesting deeper than the reader allows
      nested(200000),
  };
  for (const auto& text : refused) {
    write_text(config_path(), text);
    logs.clear();
    EXPECT_EQ(get_config(), Json::object());
    ASSERT_EQ(logs.size(), 1u) << text.substr(0, 20);
    EXPECT_EQ(logs[0].first, log::Level::Warn);
    EXPECT_EQ(read_config_json(), Json::object());
    EXPECT_FALSE(needs_wizard().ok());
  }
  // Brackets inside strings do not count, and the deepest nesting allowed still reads.
  write_text(config_path(), "{\"s\": \"[[[{{{\\\"\", \"a\": " + nested(126) + "}");
  logs.clear();
  Json config = get_config();
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(config["s"], "[[[{{{\"");
  EXPECT_TRUE(config["a"].is_array());
}

TEST_F(ConfigTest, WriteIsWholeAndEndsWithOneNewline) {
  ASSERT_TRUE(write_config_atomic(*parse_json(R"({"b": 1, "a": [1, {"x": null}]})")).ok());
  EXPECT_EQ(read_text(config_path()), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {\n      \"x\": null\n    }\n  ]\n}\n");
  EXPECT_FALSE(std::filesystem::exists(config_path().string() + ".tmp"));
  ASSERT_TRUE(write_config_atomic(Json::array()).ok());
  EXPECT_EQ(read_text(config_path()), "[]\n");
}

TEST_F(ConfigTest, WriteFailureKeepsThePreviousFile) {
  write_text(config_path(), "{\"old\": 1}\n");
  std::filesystem::create_directory(config_path().string() + ".tmp");  // the temporary name is taken
  auto st = write_config_atomic(*parse_json(R"({"new": 1})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("write tmp: ", 0), 0u) << st.error();
  EXPECT_EQ(read_text(config_path()), "{\"old\": 1}\n");

  // A state root that is a file cannot hold the folder.
  std::filesystem::remove_all(home.state_root());
  write_text(home.state_root(), "");
  st = write_config_atomic(Json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("mkdir \"" + home.state_root().string() + "\": ", 0), 0u) << st.error();
}

TEST_F(ConfigTest, NeedsWizardAndVaultRoot) {
  struct Case {
    const char* config;
    bool wizard;
  };
  const Case cases[] = {
      {"", true},
      {R"({"subject": "   "})", true},
      {R"({"subject": 3})", true},
      {R"({"subject": " Ada "})", false},
  };
  for (const auto& c : cases) {
    if (*c.config) write_text(config_path(), c.config);
    else std::filesystem::remove(config_path());
    EXPECT_EQ(*needs_wizard(), c.wizard) << c.config;
  }

  struct VaultCase {
    const char* config;
    std::string expected;
  };
  std::string def = (home.path() / "Documents" / "Quillmere").string();
  const VaultCase vaults[] = {
      {R"({"obsidian_vault_path": "  /v/My Vault \n"})", "/v/My Vault"},
      {R"({"obsidian_vault_path": "   "})", def},
      {R"({"obsidian_vault_path": 5})", def},
      {R"({"obsidian_vault_path": null})", def},
      {R"({"obsidian_vault_path": "rel/x"})", "rel/x"},
  };
  for (const auto& v : vaults) {
    write_text(config_path(), v.config);
    EXPECT_EQ(vault_root()->string(), v.expected) << v.config;
  }
}

TEST_F(ConfigTest, MigrateLegacyModes) {
  struct Case {
    const char* before;
    const char* after;  // nullptr: file untouched
    const char* log;
  };
  const Case cases[] = {
      {R"({"mode": "TEE", "tee_provider": "Tinfoil"})", nullptr, nullptr},
      {R"({"mode": " local "})", nullptr, nullptr},
      {R"({"mode": ""})", nullptr, nullptr},
      {R"({"other": 1})", nullptr, nullptr},
      {R"({"mode": "cloud", "x": 1})", "{\n  \"mode\": \"tee\",\n  \"x\": 1\n}\n",
       "migrate_legacy_modes: rewrote config.json (mode\u2192tee)"},
      {R"({"tee_provider": "acme", "mode": "mlx"})", "{\n  \"tee_provider\": \"tinfoil\",\n  \"mode\": \"tee\"\n}\n",
       "migrate_legacy_modes: rewrote config.json (mode\u2192tee, tee_provider\u2192tinfoil)"},
  };
  for (const auto& c : cases) {
    write_text(config_path(), c.before);
    logs.clear();
    migrate_legacy_modes();
    EXPECT_EQ(read_text(config_path()), c.after ? c.after : c.before) << c.before;
    if (c.log) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].second, c.log);
    } else {
      EXPECT_TRUE(logs.empty()) << c.before;
    }
  }
}

// "Remove all data": the state root and the stored key go; exported notes stay.
TEST_F(ConfigTest, ResetWipesTheStateRootAndTheKeyFile) {
  EXPECT_TRUE(reset_quillmere().ok());
  EXPECT_TRUE(logs.empty()) << "nothing to wipe, nothing logged";
  write_text(config_path(), "{}");
  write_text(home.state_root() / "logs" / "r1" / "run.json", "{}");
  write_text(home.path() / "Documents" / "Quillmere" / "keep.md", "x");
  write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=k\n");
  ASSERT_TRUE(reset_quillmere().ok());
  EXPECT_FALSE(std::filesystem::exists(home.state_root()));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Documents" / "Quillmere" / "keep.md"));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / ".env"));
  EXPECT_TRUE(std::filesystem::exists(home.config_dir()));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].second, "reset_quillmere: wiped \"" + home.state_root().string() + "\"");
}

// A reset whose look at the state folder fails (too many open files) removes nothing, the stored
// key included, and says why; only a look that succeeded may say there is nothing to wipe.
TEST_F(ConfigTest, AResetThatCannotLookAtTheStateFolderRemovesNothing) {
  write_text(config_path(), "{\"subject\": \"Ana\"}\n");
  write_text(home.state_root() / "logs" / "r1" / "run.json", "{}");
  write_text(home.config_dir() / ".env", "TINFOIL_API_KEY=k\n");
  const Status starved = [&] {
    testing::DescriptorsTaken taken(0);
    return reset_quillmere();
  }();
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error(),
            "reset: the state folder " + quoted(home.state_root()) + " cannot be looked at: " + os_error_text(EMFILE));
  EXPECT_EQ(read_text(config_path()), "{\"subject\": \"Ana\"}\n");
  EXPECT_EQ(read_text(home.state_root() / "logs" / "r1" / "run.json"), "{}");
  EXPECT_EQ(read_text(home.config_dir() / ".env"), "TINFOIL_API_KEY=k\n");
  ASSERT_TRUE(reset_quillmere());
  EXPECT_FALSE(std::filesystem::exists(home.state_root()));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / ".env"));
}

// A key save cut short leaves its temporary file, holding the key: "Remove all data" removes it
// with the key file, and the next save removes it too.
TEST_F(ConfigTest, NoKeyOutlivesAResetOrASave) {
  const auto stale = home.config_dir() / ".env.tmp";
  write_text(stale, "TINFOIL_API_KEY=half-saved\n");
  ASSERT_TRUE(reset_quillmere().ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  write_text(stale, "TINFOIL_API_KEY=half-saved\n");
  testing::make_odd_file(home.config_dir() / ".env", testing::OddFile::Folder);
  EXPECT_FALSE(save_settings(std::string("k2")).ok()) << "a key file that cannot be read is not replaced";
  EXPECT_FALSE(std::filesystem::exists(stale)) << "yet the stale temporary file is gone";
}

// What an interrupted reset moved aside is removed at the next start, and by the next reset.
TEST_F(ConfigTest, AResetCutShortIsFinishedLater) {
  const auto trash = home.state_root() / ".removing";
  write_text(trash / "logs" / "r1" / "llm-calls.jsonl", "{}\n");
  write_text(config_path(), "{\"subject\": \"Ana\"}\n");
  finish_interrupted_reset();
  EXPECT_FALSE(std::filesystem::exists(trash));
  EXPECT_EQ(read_text(config_path()), "{\"subject\": \"Ana\"}\n");
  finish_interrupted_reset();  // nothing left: nothing done
  write_text(trash / "chats" / "x", "left");
  ASSERT_TRUE(reset_quillmere().ok());
  EXPECT_FALSE(std::filesystem::exists(home.state_root()));
}

TEST(JsonText, NumbersAreWrittenInTheBackendsLayout) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e21, "1.5e21"},
      {123456789012345678901234567890.0, "1.2345678901234568e29"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(to_compact(Json(value)), text) << value;
    if (std::isfinite(value)) {
      EXPECT_EQ(parse_json(text)->get<double>(), value) << text;
    }
  }
  // Integers stay integers, strings are escaped, key order is kept; the pretty form indents by two.
  Json v = *parse_json(
      R"({"z": -3, "u": 18446744073709551615, "s": "a\"\u0001\u00e9", "e": {}, "l": [], "n": [null, true, 2.50]})");
  EXPECT_EQ(
      to_compact(v),
      "{\"z\":-3,\"u\":18446744073709551615,\"s\":\"a\\\"\\u0001\xC3\xA9\",\"e\":{},\"l\":[],\"n\":[null,true,2.5]}");
  EXPECT_EQ(to_pretty(v), "{\n  \"z\": -3,\n  \"u\": 18446744073709551615,\n  \"s\": \"a\\\"\\u0001\xC3\xA9\",\n  "
                          "\"e\": {},\n  \"l\": [],\n"
                          "  \"n\": [\n    null,\n    true,\n    2.5\n  ]\n}");
  EXPECT_EQ(*parse_json(to_pretty(v)), v);
}

TEST(ConfigFlag, OnlyTheLiteralTrueCounts) {
  EXPECT_TRUE(config_flag(*parse_json(R"({"f": true})"), "f"));
  for (const char* c : {R"({"f": "true"})", R"({"f": 1})", R"({"f": false})", "{}", "[true]"}) {
    EXPECT_FALSE(config_flag(*parse_json(c), "f")) << c;
  }
}

TEST(AppPaths, FollowHomeAndFallBackWithoutIt) {
  testing::TempHome home;
  EXPECT_EQ(state_root(), home.path() / ".quillmere");
  EXPECT_EQ(user_config_dir(), home.path() / ".config" / "Quillmere");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(user_config_dir(), std::filesystem::path("/xdg/Quillmere"));
  // Without a usable HOME, the home folder the password database gives (the shared fallback in
  // /tmp, for a user it does not list, is tested as such a user). An empty or relative HOME is no
  // usable HOME: it would put the folders in the working folder.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path listed = pw->pw_dir;
  for (const char* unusable : {static_cast<const char*>(nullptr), "", ".", "relative/home", "/home/\xff"}) {
    SCOPED_TRACE(unusable ? "HOME=\"" + std::string(unusable) + "\"" : std::string("HOME unset"));
    if (unusable) setenv("HOME", unusable, 1);
    else unsetenv("HOME");
    EXPECT_EQ(state_root(), listed / ".quillmere");
    EXPECT_EQ(default_vault_root(), listed / "Documents" / "Quillmere");
    EXPECT_EQ(user_config_dir(), std::filesystem::path("/xdg/Quillmere"));
  }
}

TEST(AppPaths, TheWebViewFoldersIgnoreARelativeXdgVariable) {
  testing::TempHome home;
  const char* vars[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = getenv(vars[i])) saved[i] = v;
  struct Case {
    const char* data;  // nullptr: unset
    const char* cache;
    std::filesystem::path want_data, want_cache;
  };
  const Case cases[] = {
      {nullptr, nullptr, home.path() / ".local/share/Quillmere/webview", home.path() / ".cache/Quillmere/webview"},
      {"reldata", "relcache", home.path() / ".local/share/Quillmere/webview", home.path() / ".cache/Quillmere/webview"},
      {"", "./c", home.path() / ".local/share/Quillmere/webview", home.path() / ".cache/Quillmere/webview"},
      {"/xdg/data", "/xdg/cache", "/xdg/data/Quillmere/webview", "/xdg/cache/Quillmere/webview"},
  };
  for (const auto& c : cases) {
    for (auto [var, value] : {std::pair{vars[0], c.data}, std::pair{vars[1], c.cache}}) {
      if (value) setenv(var, value, 1);
      else unsetenv(var);
    }
    EXPECT_EQ(webview_data_dir(), c.want_data) << (c.data ? c.data : "unset");
    EXPECT_EQ(webview_cache_dir(), c.want_cache) << (c.cache ? c.cache : "unset");
  }
  // With HOME unset, the home folder the password database names.
  unsetenv("HOME");
  unsetenv(vars[0]);
  if (const auto listed = home_folder()) {
    EXPECT_EQ(webview_data_dir(), *listed / ".local/share/Quillmere/webview");
  } else {
    EXPECT_FALSE(webview_data_dir().has_value());
  }
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) setenv(vars[i], saved[i]->c_str(), 1);
    else unsetenv(vars[i]);
  }
}

TEST(AppPaths, PythonRuntimeLookup) {
  testing::TempHome home;
  auto res = home.path() / "Resources";
  setenv("QUILLMERE_RESOURCES_DIR", res.c_str(), 1);
  EXPECT_EQ(python_root_dir().value(), res / "python");
  auto missing = python_bin();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kBrokenPythonText);
  std::filesystem::create_directories(res / "python" / "bin");
  std::filesystem::create_symlink(res / "nowhere", res / "python" / "bin" / "python3");
  EXPECT_FALSE(python_bin().ok()) << "dangling link";
  std::filesystem::remove(res / "python" / "bin" / "python3");
  std::filesystem::create_directory(res / "python" / "bin" / "python3");
  EXPECT_EQ(python_bin().value(), (res / "python" / "bin" / "python3").string()) << "a folder is accepted";
  unsetenv("QUILLMERE_RESOURCES_DIR");
}

}  // namespace
}  // namespace qm
