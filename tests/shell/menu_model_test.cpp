#include "shell/menu_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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

// Only items that do something on a Linux desktop: no hiding of the application or of others.
const std::vector<std::string> kWithoutEasy = {"<about>", "-",     "Settings\u2026", "Onboarding Wizard\u2026",
                                               "-",       "<quit>"};

TEST(MenuModel, ApplicationMenuFollowsTheBuiltInKey) {
  struct Case {
    const char* key;
    bool easy;
  } cases[] = {{"", false}, {"   \t\n", false}, {"tf_abc", true}, {"  tf_abc  ", true}};
  for (const Case& c : cases) {
    auto bar = build_menu_model(c.key);
    ASSERT_EQ(bar.size(), 4u);
    std::vector<std::string> want = kWithoutEasy;
    if (c.easy) want.insert(want.begin() + 4, "Easy Wizard\u2026");
    EXPECT_EQ(describe(bar[0]), want) << "key '" << c.key << "'";
  }
}

TEST(MenuModel, BuiltInKeyFromTheEnvironment) {
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "tf_0123456789", 1);
  auto with_key = build_menu_model();
  setenv("QUILLMERE_BUILTIN_TINFOIL_KEY", "  ", 1);
  auto blank = build_menu_model();
  unsetenv("QUILLMERE_BUILTIN_TINFOIL_KEY");
  EXPECT_EQ(with_key[0].items.size(), kWithoutEasy.size() + 1);
  EXPECT_EQ(with_key[0].items[4].id, "open-easy-wizard");
  EXPECT_EQ(describe(blank[0]), kWithoutEasy);
}

TEST(MenuModel, TitlesItemsIdsAndAccelerators) {
  auto bar = build_menu_model("");
  EXPECT_EQ(bar[0].title, "Quillmere");
  EXPECT_EQ(bar[1].title, "File");
  EXPECT_EQ(bar[2].title, "Edit");
  EXPECT_EQ(bar[3].title, "Window");
  EXPECT_EQ(describe(bar[1]), (std::vector<std::string>{"Add File\u2026", "Add Folder\u2026", "-",
                                                        "Export Selected\u2026", "-", "Close"}));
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

TEST(MenuModel, EventsForMenuIds) {
  for (const char* id : {"open-settings", "open-wizard", "open-easy-wizard", "menu-add-file", "menu-add-folder",
                         "menu-export-selected"}) {
    EXPECT_EQ(menu_event_for_id(id), std::optional<std::string>(id));
  }
  for (const char* id : {"menu-close", "quit", "Open-Settings", ""})
    EXPECT_EQ(menu_event_for_id(id), std::nullopt) << id;
}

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
        EXPECT_EQ(gtk_accelerator_name(item.accelerator).rfind("<Primary>", 0), 0u);
      }
}

TEST(MenuModel, AboutComments) {
  AboutInfo about = about_info();
  EXPECT_EQ(about.name, "Quillmere");
  EXPECT_EQ(about.comments.size(), 246u);
  EXPECT_EQ(about.authors, std::vector<std::string>{"Quillmere"});
}

}  // namespace
}  // namespace qm
