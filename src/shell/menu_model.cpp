/*
 * Builds the native menu bar as plain data and converts its parts for the GTK host.
 * build_menu_model lays out four submenus from the custom, predefined and separator helpers;
 * mnemonic_label and gtk_accelerator_name turn an item's text and accelerator into GTK's notation
 * when it is rendered. menu_event_for_id maps a chosen custom item's id back to the event the page
 * receives, using the same id strings the model assigns.
 */
#include "shell/menu_model.hpp"

#include <array>
#include <cctype>

#include "platform/build_settings.hpp"
#include "storage/settings.hpp"

namespace qm {

namespace {

// Only ASCII white space counts, and an empty string is blank, so an empty key hides the Easy
// Wizard item.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The brace order must follow MenuItem's fields: kind, text, id, accelerator, enabled, mnemonic.
MenuItem custom(std::string text, std::string id, char mnemonic, std::string accel = {}, bool enabled = true) {
  return MenuItem{MenuItemKind::Custom, std::move(text), std::move(id), std::move(accel), enabled, mnemonic};
}

// A predefined item has no id, so it can never match an entry of kForwardedIds.
MenuItem predefined(MenuItemKind kind, std::string text, char mnemonic, std::string accel = {}) {
  return MenuItem{kind, std::move(text), {}, std::move(accel), true, mnemonic};
}

MenuItem separator() { return MenuItem{MenuItemKind::Separator, {}, {}, {}, true, 0}; }

// "menu-close" is left out, so menu_event_for_id answers nothing for it; "menu-export-selected" is
// the same text as kMenuExportSelectedId.
constexpr std::array<std::string_view, 6> kForwardedIds = {
    "open-settings", "open-wizard", "open-easy-wizard", "menu-add-file", "menu-add-folder", "menu-export-selected",
};

}  // namespace

std::string mnemonic_label(std::string_view text, char mnemonic) {
  std::string out;
  // A mnemonic of 0 starts as already marked, so no underscore is inserted and only underscores
  // get doubled.
  bool marked = mnemonic == 0;
  for (char c : text) {
    // A doubled underscore shows as a literal one instead of marking a mnemonic.
    if (c == '_') {
      out += "__";
      continue;
    }
    // The match is case-sensitive and only the first occurrence is marked: "Add Folder…" with 'o'
    // gives "Add F_older…".
    if (!marked && c == mnemonic) {
      out += '_';
      marked = true;
    }
    out += c;
  }
  return out;
}

std::vector<Submenu> build_menu_model(std::string_view builtin_key) {
  const bool easy = !is_blank(builtin_key);

  Submenu file{"File", 'F', {}};
  file.items.push_back(custom("Add File\u2026", "menu-add-file", 'F'));
  file.items.push_back(custom("Add Folder\u2026", "menu-add-folder", 'o'));
  file.items.push_back(separator());
  // Export Selected starts disabled.
  file.items.push_back(custom("Export Selected\u2026", std::string(kMenuExportSelectedId), 'E', {}, false));
  file.items.push_back(separator());
  file.items.push_back(custom("Close", std::string(kMenuCloseId), 'C', "CmdOrCtrl+W"));
  file.items.push_back(predefined(MenuItemKind::Quit, "Quit", 'Q', "CmdOrCtrl+Q"));

  Submenu edit{"Edit", 'E', {}};
  edit.items.push_back(predefined(MenuItemKind::Undo, "Undo", 'U', "CmdOrCtrl+Z"));
  edit.items.push_back(predefined(MenuItemKind::Redo, "Redo", 'R', "CmdOrCtrl+Shift+Z"));
  edit.items.push_back(separator());
  edit.items.push_back(predefined(MenuItemKind::Cut, "Cut", 't', "CmdOrCtrl+X"));
  edit.items.push_back(predefined(MenuItemKind::Copy, "Copy", 'C', "CmdOrCtrl+C"));
  edit.items.push_back(predefined(MenuItemKind::Paste, "Paste", 'P', "CmdOrCtrl+V"));
  edit.items.push_back(predefined(MenuItemKind::SelectAll, "Select All", 'A', "CmdOrCtrl+A"));
  edit.items.push_back(separator());
  edit.items.push_back(custom("Preferences\u2026", "open-settings", 'e', "CmdOrCtrl+,"));

  Submenu window{"Window", 'W', {}};
  window.items.push_back(predefined(MenuItemKind::Minimize, "Minimize", 'M', "CmdOrCtrl+M"));

  Submenu help{"Help", 'H', {}};
  help.items.push_back(custom("Onboarding Wizard\u2026", "open-wizard", 'O'));
  if (easy) help.items.push_back(custom("Easy Wizard\u2026", "open-easy-wizard", 'E'));
  help.items.push_back(separator());
  help.items.push_back(predefined(MenuItemKind::About, "About Quillmere", 'A'));

  return {std::move(file), std::move(edit), std::move(window), std::move(help)};
}

std::vector<Submenu> build_menu_model() { return build_menu_model(builtin_tinfoil_key()); }

std::optional<std::string> menu_event_for_id(std::string_view id) {
  for (std::string_view known : kForwardedIds) {
    if (id == known) return std::string(known);
  }
  return std::nullopt;
}

std::string gtk_accelerator_name(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  // Every part before the last "+" is a modifier; the last part is the key (which may be "+").
  while (rest.size() > 1) {
    size_t plus = rest.find('+');
    // A trailing "+" ends parsing, so the whole remaining text becomes the key.
    if (plus == std::string_view::npos || plus == rest.size() - 1) break;
    std::string_view mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control" || mod == "Cmd") {
      out += "<Primary>";
    } else if (mod == "Shift") {
      out += "<Shift>";
    } else if (mod == "Alt" || mod == "Option") {
      out += "<Alt>";
    }
    rest.remove_prefix(plus + 1);
  }
  std::string key(rest);
  if (key == ",") key = "comma";
  else if (key == ".") key = "period";
  else if (key == "+") key = "plus";
  else if (key == "-") key = "minus";
  else if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return out + key;
}

AboutInfo about_info() {
  return AboutInfo{
      "Quillmere",
      built_version(),
      "Quillmere turns your journals, notes, and chat archives into a private knowledge base. The pipeline runs on "
      "your machine or inside a trusted execution environment \u2014 raw data never leaves your device unless you "
      "explicitly opt in to a cloud mode.",
      {"Quillmere"},
      "https://github.com/quillmere/quillmere",
  };
}

}  // namespace qm
