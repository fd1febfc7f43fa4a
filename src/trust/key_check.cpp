/*
 * Checks a service API key by running an embedded Python script as a child process that sends one
 * authorised request and reports through its exit status and stderr. verify_tinfoil_key picks the
 * key, sets the child's environment (the real router list and domain, or a loopback test
 * endpoint), runs it under a time limit, and maps success, time-out, exit status 3 and other
 * failures to user texts. classify_key_check_failure and not_checked_now_failure build those texts
 * from the scrubbed stderr, appending the full text only when it spans lines.
 */
#include "trust/key_check.hpp"

#include <algorithm>
#include <cctype>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_format.hpp"
#include "storage/settings.hpp"
#include "storage/python_child.hpp"
#include "storage/text_helpers.hpp"
#include "trust/child_output.hpp"

namespace qm {

const char* const kInvalidKeyText = "Invalid API key \u2014 check the key at tinfoil.sh and try again.";
const char* const kUnreachableText = "Couldn't reach Tinfoil \u2014 check your network.";
const char* const kNotCheckedNowText =
    "Couldn't verify the key now \u2014 Tinfoil is busy or not answering. Try again in a few minutes.";

namespace {

// Fetches the router list, picks one router at random and sends it a chat request with an empty
// message list. The service refuses an empty message list (400 or 422) only after its
// authorisation gate, so that refusal or a success means the key passed; 401 and 403 mean it
// failed; 408, 429 and 5xx answers and time-outs mean the service could not judge it now (exit
// status 3), and any other answer is a failure of the check. The key goes only to a router whose name
// lies in the service's domain (or, in loopback test mode, to a loopback router), and redirects
// are never followed, so the key cannot be forwarded anywhere else.
// The script's exit status when the service could not judge the key now.
constexpr int kNotCheckedNowExit = 3;

// Any unexpected exception prints its trace and exits 1, or 3 when it was a time-out; SystemExit
// is re-raised first so the script's own sys.exit calls keep their codes.
const char* const kKeyCheckScript = R"PY(
import json, os, random, re, sys, traceback, urllib.error, urllib.request

class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        raise urllib.error.HTTPError(req.full_url, code, "redirect refused", headers, fp)

def allowed(host):
    if not isinstance(host, str):
        return False
    if os.environ.get("QUILLMERE_KEY_CHECK_LOOPBACK") == "1":
        return re.fullmatch(r"(127\.0\.0\.1|localhost)(:[0-9]{1,5})?", host) is not None
    domain = re.escape(os.environ["QUILLMERE_KEY_CHECK_DOMAIN"])
    label = r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?"
    return re.fullmatch(r"(%s\.)*%s" % (label, domain), host) is not None

def not_now(code):
    if code in (408, 429) or 500 <= code < 600:
        sys.stderr.write("ERROR: HTTP %d from the service\n" % code)
        sys.exit(3)

def timed_out(e):
    return isinstance(e, TimeoutError) or (isinstance(e, urllib.error.URLError) and isinstance(e.reason, TimeoutError))

try:
    key = os.environ["TINFOIL_API_KEY"]
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(os.environ["QUILLMERE_KEY_CHECK_ROUTERS_URL"], timeout=10) as resp:
            routers = json.loads(resp.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        not_now(e.code)
        raise
    if not isinstance(routers, list) or not routers:
        sys.stderr.write("ERROR: no Tinfoil routers available\n")
        sys.exit(1)
    host = random.choice(routers)
    if not allowed(host):
        raise ValueError("refusing to send the key to a router outside the service: %r" % (host,))
    scheme = "http" if os.environ.get("QUILLMERE_KEY_CHECK_LOOPBACK") == "1" else "https"
    body = json.dumps({"model": "gemma4-31b", "messages": []}).encode("utf-8")
    req = urllib.request.Request(scheme + "://" + host + "/v1/chat/completions", data=body, method="POST",
                                 headers={"Authorization": "Bearer " + key, "Content-Type": "application/json"})
    try:
        opener.open(req, timeout=10).close()
    except urllib.error.HTTPError as e:
        if e.code in (401, 403):
            sys.stderr.write("ERROR: %d unauthorized\n" % e.code)
            sys.exit(1)
        not_now(e.code)
        if e.code not in (400, 422):
            raise
    print("ok")
    sys.exit(0)
except SystemExit:
    raise
except BaseException as e:
    sys.stderr.write("ERROR: %s\n" % (e,))
    traceback.print_exc()
    sys.exit(3 if timed_out(e) else 1)
)PY";

bool is_loopback_endpoint(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (url.substr(0, host.size()) != host) continue;
    std::string_view rest = url.substr(host.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the first line, drops a trailing CR and strips every leading "ERROR: " repeat, so "ERROR:
// ERROR: boom\nTraceback" gives "boom".
std::string first_line_summary(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view prefix = "ERROR: ";
  while (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
  return std::string(line);
}

}  // namespace

// The limit comes from that environment setting, with 60 s passed as the default to
// time_limit_setting.
std::chrono::seconds key_check_time_limit() {
  return time_limit_setting("QUILLMERE_KEY_CHECK_TIME_LIMIT_SECS", std::chrono::seconds(60));
}

// Matching is case-insensitive over the whole trimmed text, so a 401 or "unauthorized" anywhere
// wins over network words; otherwise the first line becomes the summary. When the text has two or
// more lines, it follows the summary after a blank line, with home paths sanitised.
std::string classify_key_check_failure(std::string_view stderr_text) {
  std::string text(trim_unicode(stderr_text));
  std::string low = lower(text);
  auto has = [&](const char* w) { return low.find(w) != std::string::npos; };
  std::string summary;
  if (has("401") || has("unauthorized")) summary = kInvalidKeyText;
  else if (has("connection") || has("resolve") || has("timeout") || has("name or service")) summary = kUnreachableText;
  else summary = first_line_summary(text);
  std::string sanitized = sanitize_home_paths(text);
  if (count_lines(sanitized) >= 2) return summary + "\n\n" + sanitized;
  return summary;
}

// Used for exit status 3: the fixed text, plus the trimmed and sanitised stderr when any remains.
std::string not_checked_now_failure(std::string_view stderr_text) {
  std::string sanitized = sanitize_home_paths(std::string(trim_unicode(stderr_text)));
  if (sanitized.empty()) return kNotCheckedNowText;
  return std::string(kNotCheckedNowText) + "\n\n" + sanitized;
}

// The key is the trimmed argument when that is non-empty, else the user's stored key, else the
// trimmed built-in key; an empty key or one holding a control character is refused before any
// child starts.
Status verify_tinfoil_key(const std::optional<std::string>& arg) {
  std::string key;
  if (arg && !trim_unicode(*arg).empty()) key = std::string(trim_unicode(*arg));
  else if (auto user = user_tinfoil_key()) key = *user;
  else key = std::string(trim_unicode(builtin_tinfoil_key()));
  if (key.empty()) return Err{"key is empty"};
  if (holds_control_character(key)) {
    log::warn("verify_tinfoil_key: refused a key that holds a control character");
    return Err{kKeyControlCharacterText};
  }
  auto made = python_spec({"-c", kKeyCheckScript});
  if (!made) return Err{made.error()};

  log::info("verify_tinfoil_key: spawning python verify\u2026");
  SpawnSpec spec = std::move(*made);
  // The key reaches the child through its environment, not its command line.
  spec.env_set.emplace_back("TINFOIL_API_KEY", key);
  auto test_endpoint = env_text("QUILLMERE_TEST_TINFOIL_ENDPOINT");
  // Only a loopback http endpoint switches the child to loopback mode; any other non-empty value
  // is ignored with a warning, and the real router list and domain are used with the loopback
  // variable explicitly unset so an inherited one cannot turn it on.
  if (test_endpoint && is_loopback_endpoint(*test_endpoint)) {
    spec.env_set.emplace_back("QUILLMERE_KEY_CHECK_ROUTERS_URL", *test_endpoint + "/routers");
    spec.env_set.emplace_back("QUILLMERE_KEY_CHECK_LOOPBACK", "1");
  } else {
    if (test_endpoint && !test_endpoint->empty())
      log::warn("verify_tinfoil_key: ignoring test endpoint that is not a loopback http address");
    spec.env_set.emplace_back("QUILLMERE_KEY_CHECK_ROUTERS_URL", kRouterListUrl);
    spec.env_set.emplace_back("QUILLMERE_KEY_CHECK_DOMAIN", kServiceDomain);
    spec.env_unset.push_back("QUILLMERE_KEY_CHECK_LOOPBACK");
  }

  const auto limit = key_check_time_limit();
  auto run = run_capture(spec, limit);
  if (!run) return Err{"spawn python: " + run.error()};
  // Only a successful exit that also finished within the limit counts as a passed check.
  if (run->status.success() && !run->timed_out) {
    log::info("verify_tinfoil_key: ok");
    return ok_status();
  }
  // stderr is decoded lossily and the key being checked is scrubbed from it before it is logged or
  // returned.
  std::string err = scrub_keys(utf8_lossy(run->err), {key});
  // A time-out is reported as unreachable together with the limit, whatever the child printed.
  if (run->timed_out) {
    log::error("verify_tinfoil_key: timed out after {} s: {}", limit.count(), trim_unicode(err));
    return Err{fmt::format("{}\n\nThe key check did not finish within {} s.", kUnreachableText, limit.count())};
  }
  log::error("verify_tinfoil_key: failed: {}", trim_unicode(err));
  // Exit status 3 means the service could not judge the key now; only a normal exit with that code
  // counts, not a signal.
  if (run->status.exited && run->status.code == kNotCheckedNowExit) return Err{not_checked_now_failure(err)};
  return Err{classify_key_check_failure(err)};
}

}  // namespace qm
