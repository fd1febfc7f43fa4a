/*
 * Builds the fixed application context (identity, the one "main" window, updater settings, host
 * permissions, opener patterns and an index over the embedded files) and decides the two access
 * questions the page raises: whether a window may call a host operation, and whether the opener
 * may open an address. build_context_or_exit runs any such builder on its own thread with an 8 MiB
 * stack, then either returns its context or ends the process with status 101.
 */
#include "shell/app_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>

#include "platform/build_settings.hpp"

namespace qm {

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; child-src 'none'; worker-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Exact lookup of the path as given, with no normalisation; an absent path gives nullptr.
const EmbeddedAsset* AppContext::find_asset(std::string_view path) const {
  auto it = asset_index.find(path);
  return it == asset_index.end() ? nullptr : it->second;
}

AppContext make_generated_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = "Quillmere";
  c.version = built_version();
  c.identifier = "app.quillmere.Quillmere";
  c.package_description = "Quillmere \u2014 private data pipeline";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quillmere";
  main.width = 1440;
  main.height = 900;
  main.min_width = 1024;
  main.min_height = 768;
  c.windows.push_back(main);

  c.updater = configured_updater_settings();
  c.icons = {"icons/icon.png", "icons/icon.icns"};

  // What the page may ask of the host itself. Window geometry is changed only through the
  // program's own reset_window_size command.
  c.permissions = {
      "shell:dialog.open",       "shell:dialog.confirm",       "shell:opener.open_url",
      "shell:window_state.save", "shell:window_state.restore", "shell:window_state.filename",
  };
  c.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};

  c.assets = assets;
  // The keys are views of each asset's path and the values point into the caller's asset array, so
  // that array must outlive the context; for a duplicate path, emplace keeps the first entry.
  for (size_t i = 0; i < assets.count; ++i) c.asset_index.emplace(assets.assets[i].path, &assets.assets[i]);
  return c;
}

namespace {

// Hands the builder in and the outcome out; the two threads share it without a lock because
// pthread_join orders the worker's writes before the joiner's reads.
struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  std::string panic;
  bool panicked = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Every exception is caught here, since one escaping a thread function would call
  // std::terminate.
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->panicked = true;
    job->panic = e.what();
  } catch (...) {
    job->panicked = true;
    job->panic = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_or_exit(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8388608 bytes is 8 × 1024 × 1024, the 8 MiB named in the failure message.
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(nullptr);
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::string line = fmt::format("the generated application context panicked during creation: {}\n", job.panic);
    // Turns embedded newlines and carriage returns into spaces but leaves the final character, so
    // the report stays one line: a message "a\nb" prints "…creation: a b" and then one newline.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
    // Buffered output is flushed first, then written with a raw write() and _exit, which skips
    // atexit handlers and static destructors.
    std::fflush(nullptr);
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(101);
  }
  return std::move(*job.result);
}

namespace {

// A pattern with one trailing "*" matches every text that starts with what stands before it.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Only a trailing star is special, so "*" alone matches everything and a star elsewhere is
  // compared literally.
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return text.substr(0, prefix.size()) == prefix;
  }
  return pattern == text;
}

}  // namespace

std::optional<std::string> check_host_permission(const AppContext& context, std::string_view label,
                                                 std::string_view cmd) {
  // Any label other than "main" is refused before the list is read; for example
  // "shell:dialog.open" on "aux" gives "shell:dialog.open not allowed on window aux".
  if (label != "main") return fmt::format("{} not allowed on window {}", cmd, label);
  // Exact string match; permissions take no patterns.
  for (const std::string& p : context.permissions) {
    if (p == cmd) return std::nullopt;
  }
  return fmt::format("{} not allowed. The permission set of window main does not grant it", cmd);
}

bool opener_scope_allows(const AppContext& context, std::string_view url) {
  // Control characters and blanks never belong in an address handed to the opener.
  for (char ch : url) {
    // The cast to unsigned char keeps bytes from 0x80 up from comparing as negative, so only
    // 0x00–0x20 and 0x7f are refused.
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
  }
  // Scheme comparison is case-insensitive, as in every URL parser.
  std::string lowered(url);
  // Without a colon there is no scheme, so the address is refused.
  size_t colon = lowered.find(':');
  if (colon == std::string::npos) return false;
  for (size_t i = 0; i < colon; ++i)
    lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
  for (const std::string& p : context.opener_scope) {
    if (glob_matches(p, lowered)) return true;
  }
  return false;
}

}  // namespace qm
