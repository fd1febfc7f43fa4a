/*
 * Checks the four submenus that build_menu_model lays out, titled File, Edit, Window and Help. The
 * Help menu gains an Easy Wizard item only when the built-in key is not blank, whether the key is
 * passed in or read from the environment. The tests also pin item ids, accelerators, enabled
 * flags, unique mnemonics, how mnemonic_label escapes text, which ids menu_event_for_id turns into
 * events, the GTK form of accelerators, and the about box.
 */
#include "shell/menu_model.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace qm {
namespace {

// The submenu as text: custom items by text, separators as "-", predefined items by kind name.
std::vector<std::string> describe(const Submenu& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.items) {
    switch (item.kind) {
      case MenuItemKind::Separator: out.push_back("-"); break;
      case MenuItemKind::Custom: out.push_back(item.text); break;
      case MenuItemKind::About: out.push_back("<about>"); break;
      case MenuItemKind::Quit: out.push_back("<quit>"); break;
      default: out.push_back("<edit or window item>"); break;
    }
  }
  return out;
}

// The menu bar of a Linux desktop: Quit ends File, Preferences end Edit, the wizards and the
// about box are under Help; nothing hides the application or others.
const std::vector<std::string> kHelpWithoutEasy = {"Onboarding Wizard\u2026", "-", "<about>"};

// An empty or all-whitespace key counts as no key, but a key with spaces around it still counts,
// so surrounding whitespace is ignored before the check.
TEST(MenuModel, HelpMenuFollowsTheBuiltInKey) {
  struct Case {
    const char* key;
    bool easy;
  } cases[] = {{"", false}, {"   \t\n", false}, {"tf_abc", true}, {"  tf_abc  ", true}};
  for (const Case& c : cases) {
    auto bar = build_menu_model(c.key);
    ASSERT_EQ(bar.size(), 4u);
    std::vector<std::string> want = kHelpWithoutEasy;
    // With a key, the wizard goes second: Onboarding Wizard…, Easy Wizard…, a separator, then the
    // about item.
    if (c.easy) want.insert(want.begin() + 1, "Easy Wizard\u2026");
    EXPECT_EQ(describe(bar[3]), want) << "key '" << c.key << "'";
  }
}

// With no argument, build_menu_model reads QUILLMERE_BUILTIN_TINFOIL_KEY. The variable is removed
// afterwards so it cannot reach later tests.
TEST(MenuModel, BuiltInKeyFromTheEnvironment) {
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "tf_0123456789", 1);
  auto with_key = build_menu_model();
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "  ", 1);
  auto blank = build_menu_model();
  unsetenv("QUILLMERE_BUILTIN_TINFOIL_KEY");
  EXPECT_EQ(with_key[3].items.size(), kHelpWithoutEasy.size() + 1);
  EXPECT_EQ(with_key[3].items[1].id, "open-easy-wizard");
  EXPECT_EQ(describe(blank[3]), kHelpWithoutEasy);
}

TEST(MenuModel, TitlesItemsIdsAndAccelerators) {
  auto bar = build_menu_model("");
  EXPECT_EQ(bar[0].title, "File");
  EXPECT_EQ(bar[1].title, "Edit");
  EXPECT_EQ(bar[2].title, "Window");
  EXPECT_EQ(bar[3].title, "Help");
  EXPECT_EQ(describe(bar[0]), (std::vector<std::string>{"Add File\u2026", "Add Folder\u2026", "-",
                                                        "Export Selected\u2026", "-", "Close", "<quit>"}));
  EXPECT_EQ(describe(bar[1]).back(), "Preferences\u2026");
  EXPECT_EQ(bar[0].items.back().accelerator, "CmdOrCtrl+Q");
  struct Want {
    const char* id;
    const char* accel;
    bool enabled;
  } wants[] = {{"open-settings", "CmdOrCtrl+,", true},
               {"open-wizard", "", true},
               {"menu-add-file", "", true},
               {"menu-add-folder", "", true},
               {"menu-export-selected", "", false},
               {"menu-close", "CmdOrCtrl+W", true}};
  // The search spans every submenu but only custom items. Only the export item is expected to
  // start disabled.
  for (const Want& w : wants) {
    const MenuItem* found = nullptr;
    for (const auto& sub : bar)
      for (const auto& item : sub.items)
        if (item.kind == MenuItemKind::Custom && item.id == w.id) found = &item;
    ASSERT_NE(found, nullptr) << w.id;
    EXPECT_EQ(found->accelerator, w.accel) << w.id;
    EXPECT_EQ(found->enabled, w.enabled) << w.id;
  }
  // Every ellipsis is the single character.
  for (const auto& sub : bar)
    for (const auto& item : sub.items) EXPECT_EQ(item.text.find("..."), std::string::npos) << item.text;
}

// Alt and a letter open a menu, a letter chooses an item of the open menu: every title and item
// has a letter of its own text, and no two in one menu (or in the bar) share one.
TEST(MenuModel, EveryMenuAndItemHasItsOwnMnemonic) {
  // Passing the char through unsigned char keeps std::tolower defined for bytes above 127.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // The letter must occur in the text exactly as written, but duplicates are compared without
  // case, so 'F' and 'f' in one menu count as a clash.
  auto check_unique = [&](std::vector<std::pair<std::string, char>> entries, const std::string& where) {
    std::set<char> seen;
    for (const auto& [text, letter] : entries) {
      EXPECT_NE(text.find(letter), std::string::npos) << where << ": '" << letter << "' not in " << text;
      EXPECT_TRUE(seen.insert(lower(letter)).second) << where << ": '" << letter << "' twice, at " << text;
    }
  };
  auto bar = build_menu_model("tf_key");
  std::vector<std::pair<std::string, char>> titles;
  for (const auto& sub : bar) {
    titles.emplace_back(sub.title, sub.mnemonic);
    std::vector<std::pair<std::string, char>> items;
    for (const auto& item : sub.items)
      if (item.kind != MenuItemKind::Separator) items.emplace_back(item.text, item.mnemonic);
    check_unique(items, sub.title);
  }
  // The titles form one group because Alt and a letter choose among the whole bar.
  check_unique(titles, "menu bar");
}

// mnemonic_label puts an underscore before the first occurrence of the letter and doubles any
// underscore already in the text. For example, "snake_case" with 'c' becomes "snake" + "__" + "_c"
// + "ase". A zero letter, or one absent from the text, leaves the text unchanged.
TEST(MenuModel, MnemonicLabels) {
  const std::tuple<const char*, char, const char*> cases[] = {
      {"File", 'F', "_File"},
      {"Preferences\u2026", 'e', "Pr_eferences\u2026"},
      {"Add Folder\u2026", 'o', "Add F_older\u2026"},
      {"snake_case", 'c', "snake___case"},
      {"Close", 0, "Close"},
      {"Close", 'z', "Close"},
  };
  for (const auto& [text, letter, want] : cases) EXPECT_EQ(mnemonic_label(text, letter), want) << text;
}

// Only these six ids map to an event named like the id. Close, quit, an id in other case and the
// empty id give none.
TEST(MenuModel, EventsForMenuIds) {
  for (const char* id : {"open-settings", "open-wizard", "open-easy-wizard", "menu-add-file", "menu-add-folder",
                         "menu-export-selected"}) {
    EXPECT_EQ(menu_event_for_id(id), std::optional<std::string>(id));
  }
  for (const char* id : {"menu-close", "quit", "Open-Settings", ""})
    EXPECT_EQ(menu_event_for_id(id), std::nullopt) << id;
}

// CmdOrCtrl becomes <Primary> and other modifiers keep their name in angle brackets. A single
// letter is lowercased, ',' and '+' are spelled comma and plus, and F4 is kept as is.
TEST(MenuModel, AcceleratorsInGtkNotation) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+,", "<Primary>comma"}, {"CmdOrCtrl+W", "<Primary>w"},    {"CmdOrCtrl+Shift+Z", "<Primary><Shift>z"},
      {"CmdOrCtrl+Q", "<Primary>q"},     {"CmdOrCtrl++", "<Primary>plus"}, {"Alt+F4", "<Alt>F4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gtk_accelerator_name(in), want) << in;
  // Every accelerator of the menu converts to something GTK can parse: modifiers, then a key.
  for (const auto& sub : build_menu_model("k"))
    for (const auto& item : sub.items)
      if (!item.accelerator.empty()) {
        // The check expects every accelerator in the bar to be built on CmdOrCtrl.
        EXPECT_EQ(gtk_accelerator_name(item.accelerator).rfind("<Primary>", 0), 0u);
      }
}

TEST(MenuModel, AboutComments) {
  AboutInfo about = about_info();
  EXPECT_EQ(about.name, "Quillmere");
  // The length of the comments text is pinned, so any edit to that text must update this count.
  EXPECT_EQ(about.comments.size(), 246u);
  EXPECT_EQ(about.authors, std::vector<std::string>{"Quillmere"});
}

}  // namespace
}  // namespace qm
