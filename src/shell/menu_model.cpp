#include "shell/menu_model.hpp"

#include <array>
#include <cctype>

#include "build_config.hpp"
#include "storage/settings.hpp"

namespace qm {

namespace {

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

MenuItem custom(std::string text, std::string id, std::string accel = {}, bool enabled = true) {
  return MenuItem{MenuItemKind::Custom, std::move(text), std::move(id), std::move(accel), enabled};
}

MenuItem predefined(MenuItemKind kind, std::string text, std::string accel = {}) {
  return MenuItem{kind, std::move(text), {}, std::move(accel), true};
}

MenuItem separator() { return MenuItem{MenuItemKind::Separator, {}, {}, {}, true}; }

constexpr std::array<std::string_view, 6> kForwardedIds = {
    "open-settings", "open-wizard", "open-easy-wizard", "menu-add-file", "menu-add-folder", "menu-export-selected",
};

}  // namespace

std::vector<Submenu> build_menu_model(std::string_view builtin_key) {
  const bool easy = !is_blank(builtin_key);

  Submenu app{"Quillmere", {}};
  app.items.push_back(predefined(MenuItemKind::About, "About Quillmere"));
  app.items.push_back(separator());
  app.items.push_back(custom("Settings\u2026", "open-settings", "CmdOrCtrl+,"));
  app.items.push_back(custom("Onboarding Wizard\u2026", "open-wizard"));
  if (easy) app.items.push_back(custom("Easy Wizard\u2026", "open-easy-wizard"));
  app.items.push_back(separator());
  app.items.push_back(predefined(MenuItemKind::Quit, "Quit Quillmere", "CmdOrCtrl+Q"));

  Submenu file{"File", {}};
  file.items.push_back(custom("Add File\u2026", "menu-add-file"));
  file.items.push_back(custom("Add Folder\u2026", "menu-add-folder"));
  file.items.push_back(separator());
  file.items.push_back(custom("Export Selected\u2026", std::string(kMenuExportSelectedId), {}, false));
  file.items.push_back(separator());
  file.items.push_back(custom("Close", std::string(kMenuCloseId), "CmdOrCtrl+W"));

  Submenu edit{"Edit", {}};
  edit.items.push_back(predefined(MenuItemKind::Undo, "Undo", "CmdOrCtrl+Z"));
  edit.items.push_back(predefined(MenuItemKind::Redo, "Redo", "CmdOrCtrl+Shift+Z"));
  edit.items.push_back(separator());
  edit.items.push_back(predefined(MenuItemKind::Cut, "Cut", "CmdOrCtrl+X"));
  edit.items.push_back(predefined(MenuItemKind::Copy, "Copy", "CmdOrCtrl+C"));
  edit.items.push_back(predefined(MenuItemKind::Paste, "Paste", "CmdOrCtrl+V"));
  edit.items.push_back(predefined(MenuItemKind::SelectAll, "Select All", "CmdOrCtrl+A"));

  Submenu window{"Window", {}};
  window.items.push_back(predefined(MenuItemKind::Minimize, "Minimize", "CmdOrCtrl+M"));

  return {std::move(app), std::move(file), std::move(edit), std::move(window)};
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
      QUILLMERE_VERSION,
      "Quillmere turns your journals, notes, and chat archives into a private knowledge base. The pipeline runs on "
      "your machine or inside a trusted execution environment \u2014 raw data never leaves your device unless you "
      "explicitly opt in to a cloud mode.",
      {"Quillmere"},
      "https://github.com/quillmere/quillmere",
  };
}

}  // namespace qm
