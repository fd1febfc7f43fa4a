#include "storage/python_child.hpp"

#include "platform/text_format.hpp"
#include "storage/app_paths.hpp"
#include "storage/config.hpp"

namespace qm {

Result<SpawnSpec> python_spec(const std::vector<std::string>& args) {
  auto python = python_bin();
  if (!python) return Err{python.error()};
  auto root = python_root_dir();
  if (!root) return Err{root.error()};
  SpawnSpec spec;
  // The interpreter is the bundle's own, isolated from what lies outside it: no user site folder
  // (-s: the one under HOME, where another user's files may be) and no PYTHON* variables (-E:
  // PYTHONPATH, PYTHONSTARTUP and the like). The Python root is the working folder, which the
  // interpreter puts first on its search path. It writes no compiled modules (-B): the bundle is
  // not the child's to change (an update compares it byte for byte).
  spec.argv = {*python, "-s", "-E", "-B"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = *root;
  // What these children write (run folders, the response cache, transcripts, models) lies in the
  // state folder, which is the user's alone.
  spec.private_files = true;
  // The folders this process resolved, in their own bytes (a home folder's path need not be UTF-8):
  // no child works out a folder of its own from HOME.
  auto vault = vault_root();
  if (!vault) return Err{vault.error()};
  spec.env_set = {{kStateRootVariable, state_root().native()}, {"QUILLMERE_VAULT_ROOT", vault->native()}};
  return spec;
}

Result<SpawnSpec> python_module_spec(std::string_view module, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-m", std::string(module)};
  all.insert(all.end(), args.begin(), args.end());
  auto made = python_spec(all);
  if (!made) return made;
  SpawnSpec spec = std::move(*made);
  spec.env_set.emplace_back("QUILLMERE_LOGS_ROOT", (state_root() / "logs").native());
  spec.env_set.emplace_back("QUILLMERE_AGENT", "app");
  return spec;
}

}  // namespace qm
