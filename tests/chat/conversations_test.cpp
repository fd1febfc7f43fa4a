// Conversations on disk: which folders count, listing order and numbering, the writer's keys,
// rename rules, and a transcript that survives an interrupted write.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "chat/conversations.hpp"
#include "platform/text_format.hpp"
#include "platform/clock.hpp"
#include "support/descriptors_taken.hpp"
#include "support/odd_files.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_home.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class ConversationsTest : public testing::HomeTest {
 protected:
  fs::path chats() { return home.state_root() / "chats"; }
  // A conversation folder with the given turns' time stamps (none: no transcript at all).
  void convo(const std::string& name, std::optional<std::vector<Json>> ts = std::vector<Json>{}) {
    fs::create_directories(chats() / name);
    if (!ts) return;
    Json turns = Json::array();
    for (auto& t : *ts) turns.push_back(Json{{"id", turns.size() + 1}, {"ts", t}});
    write_text(chats() / name / "transcript.json", to_pretty(Json{{"open", false}, {"turns", turns}}));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto listed = list_convos();
    for (auto& e : listed.value()) out.push_back(e.id + " " + e.display_label);
    return out;
  }
};

TEST_F(ConversationsTest, OnlyStampNamedFoldersCount) {
  write_text(chats() / "transcript.json", "[]");
  fs::create_directories(chats() / "notes");
  fs::create_directories(chats() / "2026-01-02T03-04-05Z-");      // 21 characters: nothing after "-"
  fs::create_directories(chats() / "2026-01-02T03-04-05Zxabcd");  // byte 20 is not "-"
  write_text(chats() / "2026-01-02T03-04-06Z-file", "");          // a file
  convo("2026-01-02T03-04-07Z-x", std::nullopt);
  auto list = list_convos().value();
  ASSERT_EQ(list.size(), 1u);
  Json meta = convo_meta(list[0].name).value();
  EXPECT_EQ(
      to_compact(meta),
      R"({"id":"2026-01-02T03-04-07Z","created":"2026-01-02T03-04-07Z","label":"x","display_label":"Conversation 1",)"
      R"("name":"2026-01-02T03-04-07Z-x","last_ts":null,"short_id":"","alias":""})");
}

TEST_F(ConversationsTest, LatestActivityFirstNumberedByAge) {
  // b is newest by id; a had a turn later than b's stamp; c has no turns.
  convo("2026-01-01T00-00-00Z-aaaa", std::vector<Json>{Json(1767225600000LL), Json(1780000000000LL)});
  convo("2026-03-01T00-00-00Z-bbbb");
  convo("2026-02-01T00-00-00Z-cccc");
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"2026-01-01T00-00-00Z Conversation 1", "2026-03-01T00-00-00Z Conversation 3",
                                      "2026-02-01T00-00-00Z Conversation 2"}));
  // A fractional or missing last "ts" is no activity: placed by its own stamp, last_ts null.
  for (Json ts : {Json(1.5), Json(nullptr)}) {
    convo("2026-01-01T00-00-00Z-aaaa", std::vector<Json>{ts});
    EXPECT_EQ(ids().back(), "2026-01-01T00-00-00Z Conversation 1") << ts;
    EXPECT_TRUE(convo_meta("2026-01-01T00-00-00Z-aaaa").value()["last_ts"].is_null());
  }
  // Equal keys to the second: the later id first.
  convo("2026-01-01T00-00-00Z-aaaa", std::vector<Json>{Json(1772323200500LL)});  // 2026-03-01T00:00:00.5
  EXPECT_EQ(ids().front(), "2026-03-01T00-00-00Z Conversation 3");
}

TEST_F(ConversationsTest, CreateInTheSameSecondTakesTheNextStamp) {
  set_wall_clock_for_tests(WallTime{false, 1767225600, 0});
  std::string a = *create_convo(), b = *create_convo();
  set_wall_clock_for_tests(std::nullopt);
  EXPECT_EQ(a.substr(0, 21), "2026-01-01T00-00-00Z-");
  EXPECT_EQ(b.substr(0, 21), "2026-01-01T00-00-01Z-");
  Json stored = *parse_json(read_text(chats() / a / "transcript.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"open", "turns", "short_id", "cid", "created", "label", "alias"}));
  EXPECT_EQ(stored["open"], false) << "a new conversation would open the chat panel at first launch";
  EXPECT_EQ(stored["label"], a.substr(21));
  EXPECT_EQ(stored["short_id"], a.substr(21));
}

TEST_F(ConversationsTest, SavesKeepStoredShortIdAndAlias) {
  std::string name = *create_convo();
  std::string id = name.substr(0, 20);
  std::string sid = name.substr(21);
  ASSERT_TRUE(chatbot_rename_conversation(id, "Trip"));
  ASSERT_TRUE(chatbot_save_conversation(id, Json{{"open", true}, {"turns", Json::array()}, {"short_id", "zzzz"}}));
  Json stored = chatbot_load_conversation(id).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"open", "turns", "short_id", "cid", "created", "label", "alias"}));
  EXPECT_EQ(stored["short_id"], sid);
  EXPECT_EQ(stored["alias"], "Trip");
  EXPECT_EQ(chatbot_save_conversation("2020-01-01T00-00-00Z", Json::object()).error(),
            "unknown conversation id: 2020-01-01T00-00-00Z");
  EXPECT_EQ(chatbot_rename_conversation("../x", "a").error(), "unknown conversation id: ../x");
  for (const char* bad : {"2020-01-01T00-00-00Z", "../chats", ""})
    EXPECT_EQ(chatbot_load_conversation(bad).value(), Json::array());
}

TEST_F(ConversationsTest, ListingAndSavesFollowTranscriptsRewrittenElsewhere) {
  const std::string name = "2026-01-02T03-04-05Z-abcd";
  const auto file = chats() / name / "transcript.json";
  auto transcript = [](const char* alias) {
    return to_pretty(Json{{"open", true}, {"turns", Json::array()}, {"alias", alias}});
  };
  fs::create_directories(file.parent_path());
  write_text(file, transcript("Trip"));
  EXPECT_EQ(chatbot_list_conversations().value().at(0)["alias"], "Trip");
  // Another writer puts the same number of bytes and the old modification time back.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  write_text(file, transcript("Walk"));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(chatbot_list_conversations().value().at(0)["alias"], "Walk");
  ASSERT_TRUE(chatbot_save_conversation(name.substr(0, 20), Json{{"open", true}, {"turns", Json::array()}}));
  EXPECT_EQ(chatbot_load_conversation(name.substr(0, 20)).value()["alias"], "Walk");
}

// The listing reads only "turns", "short_id" and "alias" of a transcript, without a tree of the
// whole text: what it shows is what a full reading of the file gives.
TEST_F(ConversationsTest, ListingReadsTheFewFieldsItShowsAsAFullReadingWould) {
  std::string shallow_brackets;  // more than 127 brackets, none nested deeper than 3
  for (int i = 0; i < 200; ++i) shallow_brackets += R"({"q":"[{"},)";
  std::string too_deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    const char* what;
    std::string text;
    const char* meta;  // last_ts, short_id and alias as the listing shows them
  };
  const Case cases[] = {
      {"plain", R"({"turns":[{"ts":5},{"ts":1767225600000}],"short_id":"ab2c","alias":"Trip"})",
       R"([1767225600000,"ab2c","Trip"])"},
      {"a repeated key counts with its last value",
       R"({"alias":"A","turns":[],"alias":"B","short_id":"x","short_id":"ab2c"})", R"([null,"ab2c","B"])"},
      {"largest signed time stamp", R"({"turns":[{"ts":9223372036854775807}]})", R"([9223372036854775807,"",""])"},
      {"time stamp past 63 bits", R"({"turns":[{"ts":18446744073709551615}]})", R"([null,"",""])"},
      {"negative time stamp", R"({"turns":[{"ts":-5}]})", R"([-5,"",""])"},
      {"time stamp in exponent form", R"({"turns":[{"ts":1e3}]})", R"([null,"",""])"},
      {"last turn not an object", R"({"turns":[{"ts":5},3]})", R"([null,"",""])"},
      {"turns not a list", R"({"turns":{"ts":5}})", R"([null,"",""])"},
      {"short id of another form, alias not text", R"({"turns":[],"short_id":"abcde","alias":7})", R"([null,"",""])"},
      {"a number past 64 bits elsewhere", R"({"n":123456789012345678901234567890,"turns":[{"ts":7}],"alias":"N"})",
       R"([7,"","N"])"},
      {"many brackets, shallow", R"({"turns":[)" + shallow_brackets + R"({"ts":9}],"alias":"S"})", R"([9,"","S"])"},
      {"nested too deep", R"({"alias":"D","x":)" + too_deep + "}", R"([null,"",""])"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"alias":"M"})",
       R"([null,"",""])"},
      {"not UTF-8", "{\"alias\":\"\xFF\"}", R"([null,"",""])"},
      {"a list, as old transcripts were", R"([{"ts":5}])", R"([null,"",""])"},
      {"cut short", R"({"alias":"C","turns":[)", R"([null,"",""])"},
  };
  const std::string name = "2026-01-02T03-04-05Z-abcd";
  for (const Case& c : cases) {
    write_text(chats() / name / "transcript.json", c.text);
    forget_conversation_meta();
    Json row = chatbot_list_conversations().value().at(0);
    EXPECT_EQ(to_compact(Json::array({row["last_ts"], row["short_id"], row["alias"]})), c.meta) << c.what;
  }
}

TEST_F(ConversationsTest, AnIdCarriedByTwoFoldersMeansTheOneListedFirst) {
  convo("2026-01-02T03-04-05Z-old", std::vector<Json>{1000});
  convo("2026-01-02T03-04-05Z-new", std::vector<Json>{900000000});
  ASSERT_EQ(list_convos().value().at(0).name, "2026-01-02T03-04-05Z-new");
  ASSERT_TRUE(chatbot_save_conversation("2026-01-02T03-04-05Z", Json{{"open", true}, {"turns", Json::array()}}));
  EXPECT_TRUE(read_text(chats() / "2026-01-02T03-04-05Z-new" / "transcript.json").find("\"label\": \"new\"") !=
              std::string::npos);
  EXPECT_TRUE(read_text(chats() / "2026-01-02T03-04-05Z-old" / "transcript.json").find("\"label\"") ==
              std::string::npos);
}

TEST_F(ConversationsTest, AliasRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Trip to Lisbon  ", "Trip to Lisbon"},
      {"a/b\\c", "a-b-c"},
      {" ..hidden.. ", "hidden"},
      {"...", ""},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " \xC3\xA9t\xC3\xA9", std::string(79, 'x')},  // cut at 80, then trimmed
  };
  for (const auto& [label, alias] : cases) EXPECT_EQ(convo_alias_from_label(label), alias) << label;
}

TEST_F(ConversationsTest, InterruptedWriteLeavesTheTranscriptWhole) {
  std::string name = *create_convo();
  std::string id = name.substr(0, 20);
  ASSERT_TRUE(
      chatbot_save_conversation(id, Json{{"open", true}, {"turns", Json::array({Json{{"id", 1}, {"ts", 5000}}})}}));
  // A write killed half-way leaves only its temporary sibling behind.
  write_text(chats() / name / "transcript.json.tmp", "{\"open\": tr");
  Json loaded = chatbot_load_conversation(id).value();
  EXPECT_EQ(loaded["turns"][0]["ts"], 5000);
  EXPECT_EQ(convo_meta(name).value()["last_ts"], 5000);
  // A transcript that is no JSON is neither loaded as empty nor renamed into an empty one.
  write_text(chats() / name / "transcript.json", "{broken");
  EXPECT_FALSE(chatbot_load_conversation(id).ok());
  EXPECT_FALSE(chatbot_rename_conversation(id, "x").ok());
  EXPECT_EQ(read_text(chats() / name / "transcript.json"), "{broken");
}

// A save or a rename never writes over a transcript it could not read: the rename would leave
// the conversation without its turns, a save would draw another short id.
TEST_F(ConversationsTest, ASaveOrRenameOverATranscriptThatCannotBeReadFailsAndLeavesIt) {
  const std::string name = "2026-01-02T03-04-05Z-abcd";
  const std::string id = name.substr(0, 20);
  const auto file = chats() / name / "transcript.json";
  auto kind_of = [&] {
    struct stat st {};
    EXPECT_EQ(lstat(file.c_str(), &st), 0);
    return std::pair(st.st_mode, st.st_size);
  };
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    convo(name, std::nullopt);
    testing::make_odd_file(file, c.kind);
    const auto before = kind_of();
    const std::string prefix = "read \"" + file.string() + "\": ";
    auto saved = testing::within_deadline(c.name, [&] {
      return chatbot_save_conversation(id, Json{{"open", true}, {"turns", Json::array()}});
    });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind(prefix, 0), 0u) << saved.error();
    auto renamed = testing::within_deadline(c.name, [&] { return chatbot_rename_conversation(id, "Trip"); });
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().rfind(prefix, 0), 0u) << renamed.error();
    EXPECT_EQ(kind_of(), before);
    fs::remove_all(chats() / name);
  }
}

// A listing of the conversations that fails is not a listing without the conversation: the delete,
// the save, the rename, a new conversation (which must pick a stamp no other has) and the listing
// (which makes the first conversation when there is none) each fail and say which folder could not
// be read, and nothing changes. Only a listing read through may say an id is unknown (a delete of
// it is done at once).
TEST_F(ConversationsTest, AListingThatFailsIsNeverTakenForNoSuchConversation) {
  const std::string name = "2026-01-02T03-04-05Z-abcd";
  const std::string id = name.substr(0, 20);
  convo(name, std::vector<Json>{1000});
  const std::string transcript = read_text(chats() / name / "transcript.json");
  const std::string unreadable =
      "the conversations folder \"" + chats().string() + "\" cannot be read: Too many open files";
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"delete", [&] { return delete_convo(id); }},
      {"save",
       [&] {
         return chatbot_save_conversation(id, Json{{"open", true}, {"turns", Json::array()}});
       }},
      {"new",
       [&] {
         auto made = create_convo();
         return made ? ok_status() : Status(Err{made.error()});
       }},
      {"list",
       [&] {
         auto listed = chatbot_list_conversations();
         return listed ? ok_status() : Status(Err{listed.error()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = [&] {
      testing::DescriptorsTaken starved(0);
      return c.call();
    }();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(unreadable, 0), 0u) << s.error();
    EXPECT_EQ(read_text(chats() / name / "transcript.json"), transcript);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(chats())) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{name});
  }
  auto renamed = [&] {
    testing::DescriptorsTaken starved(0);
    return chatbot_rename_conversation(id, "Trip");
  }();
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().rfind(unreadable, 0), 0u) << renamed.error();
  EXPECT_EQ(read_text(chats() / name / "transcript.json"), transcript);

  ASSERT_TRUE(delete_convo("2026-09-09T09-09-09Z"));
  EXPECT_TRUE(fs::exists(chats() / name));
  ASSERT_TRUE(delete_convo(id));
  EXPECT_FALSE(fs::exists(chats() / name));
}

// A short id once given never changes, even when the transcript that held it is gone or damaged:
// the folder was named with it.
TEST_F(ConversationsTest, AShortIdOnceGivenNeverChanges) {
  const std::string name = *create_convo();
  const std::string id = name.substr(0, 20), sid = name.substr(21);
  const auto file = chats() / name / "transcript.json";
  const Json page_state{{"open", true}, {"turns", Json::array({Json{{"id", 1}, {"ts", 5000}}})}};
  for (const char* damage : {"removed", "[]"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "removed") fs::remove(file);
    else write_text(file, damage);
    ASSERT_TRUE(chatbot_save_conversation(id, page_state));
    EXPECT_EQ(chatbot_load_conversation(id).value()["short_id"], sid);
    EXPECT_EQ(convo_meta(name).value()["short_id"], sid);
  }
}

// A transcript that is there but is no JSON (one byte changed by a failing disk, cut short by a sync
// tool) is the conversation all the same: its load is an error that names it and says it is kept,
// and nothing is saved over it, neither the page's empty conversation nor a rename. Its row stays
// in the listing, without its short id.
TEST_F(ConversationsTest, ATranscriptThatIsNoJsonIsAnErrorAndKept) {
  const std::string name = "2026-01-02T03-04-05Z-abcd", id = name.substr(0, 20);
  const std::string whole =
      R"({"open": true, "turns": [{"id": 1, "q": "Where did we walk?", "a": "Along the river.", "ts": 5000}],)"
      R"( "short_id": "abcd", "alias": "Walks"})";
  struct Case {
    const char* name;
    std::string text;
  };
  std::string one_byte = whole;
  one_byte[30] = '\xFF';
  const Case cases[] = {
      {"one byte not UTF-8", one_byte},
      {"cut short", whole.substr(0, whole.size() * 2 / 3)},
      {"a trailing comma", whole.substr(0, whole.size() - 1) + ",}"},
      {"empty", ""},
  };
  const Json shown{{"open", true}, {"turns", Json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = chats() / name / "transcript.json";
    write_text(file, c.text);
    write_text(chats() / "transcript.json", c.text);
    forget_conversation_meta();
    const std::string names_it = "the transcript " + quoted(file) + " is not JSON (";
    auto loaded = chatbot_load_conversation(id);
    ASSERT_FALSE(loaded.ok()) << to_compact(loaded.value());
    EXPECT_EQ(loaded.error().rfind(names_it, 0), 0u) << loaded.error();
    EXPECT_NE(loaded.error().find("it is kept as it is and nothing is saved over it"), std::string::npos);
    auto saved = chatbot_save_conversation(id, shown);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), loaded.error());
    auto renamed = chatbot_rename_conversation(id, "Lisbon");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error(), loaded.error());
    EXPECT_EQ(read_text(file), c.text);
    auto rows = chatbot_list_conversations();
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["short_id"], "");
    // The single transcript of old versions alike.
    EXPECT_FALSE(chatbot_load_transcript().ok());
    EXPECT_FALSE(chatbot_save_transcript(shown).ok());
    EXPECT_EQ(read_text(chats() / "transcript.json"), c.text);
  }
}

// A conversation appears whole or not at all: it is made under a temporary name the listing never
// takes, and what a making cut short left is cleared by the next one.
TEST_F(ConversationsTest, ANewConversationAppearsWholeOrNotAtAll) {
  const auto left = chats() / ".new-2026-01-02T03-04-05Z-wxyz";
  fs::create_directories(left);  // killed before its transcript was written
  EXPECT_TRUE(list_convos().value().empty());
  const std::string name = *create_convo();
  EXPECT_FALSE(fs::exists(left));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(chats())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{name});
  ASSERT_EQ(list_convos().value().size(), 1u);
  EXPECT_EQ(list_convos().value()[0].short_id, name.substr(21));
}

// On a full disk no conversation is made, and the caller is told why.
TEST_F(ConversationsTest, ANewConversationOnAFullDiskFailsWithTheError) {
  testing::SmallFilesystem disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no small filesystem: " << disk.why_not();
  fs::create_directories(home.state_root());
  fs::create_directories(disk.path() / "chats");
  fs::create_directory_symlink(disk.path() / "chats", chats());
  ASSERT_TRUE(disk.fill());
  auto made = create_convo();
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("No space left on device"), std::string::npos) << made.error();
  EXPECT_TRUE(fs::is_empty(chats()));
  EXPECT_TRUE(chatbot_list_conversations().value().empty());
  disk.free_space();
  auto again = create_convo();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(list_convos().value().size(), 1u);
}

TEST_F(ConversationsTest, ListingCreatesTheFirstConversation) {
  Json list = chatbot_list_conversations().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["display_label"], "Conversation 1");
  EXPECT_EQ(chatbot_list_conversations().value().size(), 1u);
}

TEST_F(ConversationsTest, LegacyTranscriptIsWrittenUnchanged) {
  EXPECT_EQ(chatbot_load_transcript().value(), Json::array());
  ASSERT_TRUE(chatbot_save_transcript(Json{{"turns", Json::array()}}));
  EXPECT_EQ(read_text(chats() / "transcript.json"), "{\n  \"turns\": []\n}\n");
  EXPECT_EQ(chatbot_load_transcript().value(), (Json{{"turns", Json::array()}}));
}

TEST_F(ConversationsTest, AnOddTranscriptHoldsNoListingAndFailsItsLoad) {
  convo("2026-01-01T00-00-00Z-aaaa", std::vector<Json>{Json(1767225600000LL)});
  for (const auto& c : testing::kOddFiles) {
    SCOPED_TRACE(c.name);
    convo("2026-02-01T00-00-00Z-bbbb", std::nullopt);
    testing::make_odd_file(chats() / "2026-02-01T00-00-00Z-bbbb" / "transcript.json", c.kind);
    EXPECT_EQ(testing::within_deadline(c.name, [&] { return ids(); }),
              (std::vector<std::string>{"2026-02-01T00-00-00Z Conversation 2", "2026-01-01T00-00-00Z Conversation 1"}));
    // The odd file is told as the load's error: an empty answer would be saved back over it.
    auto loaded = testing::within_deadline(c.name, [] { return chatbot_load_conversation("2026-02-01T00-00-00Z"); });
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("cannot be read"), std::string::npos) << loaded.error();
    EXPECT_EQ(chatbot_load_conversation("2026-01-01T00-00-00Z").value().at("turns").size(), 1u);
  }
}

}  // namespace
}  // namespace qm
