#pragma once
// The native menu bar as plain data: the custom items with their ids and accelerators, the
// platform's predefined items, and the events the custom items send to the page. The GTK host
// renders it; tests read it without a display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class MenuItemKind {
  Custom,  // one of the program's own items: chosen, it reaches the menu-event handler
  Separator,
  About,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Custom;
  std::string text;         // empty for a separator
  std::string id;           // custom items only
  std::string accelerator;  // "CmdOrCtrl+," style; empty when none
  bool enabled = true;      // at start
  char mnemonic = 0;        // the letter of the text that Alt (or the open menu) chooses it by
};

struct Submenu {
  std::string title;
  char mnemonic = 0;
  std::vector<MenuItem> items;
};

// A text as GTK shows it: underscores doubled, and one before the first occurrence of the
// mnemonic letter (none when the text lacks it).
std::string mnemonic_label(std::string_view text, char mnemonic);

inline constexpr std::string_view kMenuCloseId = "menu-close";
inline constexpr std::string_view kMenuExportSelectedId = "menu-export-selected";

// The menu bar, laid out as a Linux desktop's: File (ending with Quit), Edit (ending with
// Preferences), Window, and Help (the wizards and the about box). "Easy Wizard…" is made only
// when builtin_key, trimmed of white space, is not empty.
std::vector<Submenu> build_menu_model(std::string_view builtin_key);
// The same, with the program's built-in key.
std::vector<Submenu> build_menu_model();

// The event a custom menu item sends to the page (payload null), or nothing for ids that are
// not forwarded ("menu-close" and unknown ids).
std::optional<std::string> menu_event_for_id(std::string_view id);

// An accelerator in GTK's notation: "CmdOrCtrl+Shift+Z" gives "<Primary><Shift>z",
// "CmdOrCtrl+," gives "<Primary>comma".
std::string gtk_accelerator_name(std::string_view accelerator);

// The about box's metadata.
struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;
  std::vector<std::string> authors;
  std::string website;
};
AboutInfo about_info();

}  // namespace qm
