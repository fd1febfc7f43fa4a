// Commands for vault writing, export and openers.
#include "results/desktop_links.hpp"
#include "results/run_export.hpp"
#include "results/vault_writer.hpp"
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"

namespace qm {

// Every command here runs on the UI thread except two. pick_export_dir answers later, and
// check_obsidian_vault runs on the worker lanes.
void register_vault_commands(Registry& r) {
  r.add("write_run_vault", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    // The map's names are paths, which keep their bytes. Its values are note text, where any byte
    // that is not UTF-8 becomes U+FFFD.
    auto files = a.path_text_map("files");
    take(write_run_vault(run_id, files));
    return nullptr;
  });

  r.add("export_run", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    std::string dest = a.path("dest");
    // An absent or null label gives an empty optional.
    auto label = a.optional_text("label");
    bool overwrite = a.boolean("overwrite");
    // The links that were not copied because they lead out of the run's vault folder.
    Json skipped = Json::array();
    for (auto& rel : take(export_run(run_id, dest, label, overwrite))) skipped.push_back(std::move(rel));
    // The reply is an object, {"skipped_links": [...]}, holding the links in the order export_run
    // returned them.
    return Json{{"skipped_links", std::move(skipped)}};
  });

  r.add("export_target_path", [](CommandContext&, const Args& a) -> Json {
    std::string run_id = a.string("runId");
    std::string dest = a.path("dest");
    auto label = a.optional_text("label");
    auto [target, exists] = take(export_target_path(run_id, dest, label));
    // The reply is a two-element array, [target, exists], not an object.
    return Json::array({target, exists});
  });

  r.add("export_default_dir", [](CommandContext&, const Args&) -> Json { return take(export_default_dir()); });

  // reply is captured by value, so it still exists when the picker calls back, and the picker's
  // callback is where the one answer is given. A failed pick answers with the error text, a chosen
  // folder with its string, and a cancelled pick with null.
  r.add_deferred("pick_export_dir", [](CommandContext& ctx, const Args& a, Responder reply) {
    auto default_path = a.optional_path("defaultPath");
    pick_export_dir(ctx.host, default_path, [reply](Result<std::optional<std::string>> choice) {
      if (!choice) {
        reply(Outcome::failure(choice.error()));
      } else if (*choice) {
        reply(Outcome::success(**choice));
      } else {
        reply(Outcome::success(nullptr));
      }
    });
  });

  r.add("open_vault_for_run", [](CommandContext& ctx, const Args& a) -> Json {
    take(open_vault_for_run(ctx.host, a.string("runId")));
    return nullptr;
  });

  r.add("open_output_folder", [](CommandContext& ctx, const Args& a) -> Json {
    open_output_folder(ctx.host, a.path("path"));
    return nullptr;
  });

  r.add("reveal_in_finder", [](CommandContext& ctx, const Args& a) -> Json {
    take(reveal_in_finder(ctx.host, a.path("path")));
    return nullptr;
  });

  // The path is optional: an absent or null value gives an empty optional.
  r.add_reader("check_obsidian_vault",
               [](CommandContext&, const Args& a) -> Json { return check_obsidian_vault(a.optional_path("path")); });
}

}  // namespace qm
