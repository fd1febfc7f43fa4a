// The process entry of the desktop application.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "host/gtk_host.hpp"
#include "platform/allocator.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/renderer_environment.hpp"
#include "platform/text_format.hpp"
#include "shell/app_context.hpp"
#include "shell/lifecycle.hpp"
#include "shell/registry.hpp"
#include "storage/app_paths.hpp"
#include "storage/launch_trace.hpp"
#include "trust/updater.hpp"

namespace qm {

// The page's files, generated at build time by embed_assets.
AssetTable embedded_assets();

// The application cannot be built without its log file: a session folder or "app.log" that
// cannot be made ends the process at once, with one line on standard error.
void require_log_file(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    return;
  }
  std::string line = fmt::format("error while building the application: cannot open the log file {}: {}\n",
                                 quoted(file), os_error_text(errno));
  std::fflush(nullptr);
  (void)!write(STDERR_FILENO, line.data(), line.size());
  _exit(101);
}

// Starts the application and never returns: the event loop ends the process.
[[noreturn]] void run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  tune_allocator();
  ignore_sigpipe();
  // Before GTK, WebKit or any thread starts: the web process inherits the environment, and GTK
  // and WebKit read HOME and the XDG folders themselves (the file dialog's first folder, the web
  // process's own folders), so they are the ones this process resolved. The start logs why any
  // changed, once the session log is open.
  adopt_resolved_folders();
  apply_renderer_environment();

  // 1. Logging to the console only: a launch that merely reopens the first instance makes no
  //    session folder. The instance that runs takes the state folder's lock, then makes its
  //    session folder and log file (at start-up, once it knows it is the primary instance).
  log::init({}, stdout);
  // A new version started on trial by the self-update takes over the updater's folder (and logs
  // there until its session log opens).
  begin_update_trial(macos_app_bundle_path());
  ltrace_backend("host: process entry");
  // 2. The host carries the opener, dialogs, updater settings and window state.
  gtk::GtkHost host(automation);
  // A new version on trial whose page never loads ends through the ordinary exit path.
  on_update_trial_expired([&host] { host.request_exit(1); });
  host.set_owner_start([]() -> std::optional<OwnerRefusal> {
    if (auto refusal = start_owning_process(stdout)) return refusal;
    require_log_file(session_dir() / "app.log");
    return std::nullopt;
  });
  // 3. The application state.
  AppState state;
  // 4. The setup hook, the menu, window and run-event handlers, and the command registry.
  Registry registry(host, state);
  register_all_commands(registry);
  host.install(registry, state);
  // 5. The application context, on a thread with an 8 MiB stack.
  AppContext context = build_context_or_exit([] { return make_generated_context(embedded_assets()); });
  // A new version on trial registers on the session bus only once the version it replaces has let
  // go of the application's name and of the state folder; one that held on too long keeps its
  // place, and this process ends here having said why.
  const std::string app_id = host.application_id(context);
  if (!await_replaced_version([&app_id] { return gtk::session_bus_name_free(app_id); })) {
    log::shutdown();
    std::fflush(nullptr);
    _exit(0);
  }
  // 6. The event loop keeps the main thread until the application exits.
  ltrace_backend("host: context built");
  int status = host.run(context);
  log::shutdown();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace qm

int main(int argc, char** argv) { qm::run(argc, argv); }
