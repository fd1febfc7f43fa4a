#include "shell/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "platform/text_format.hpp"

namespace qm {

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", to_compact(v));
    case Json::value_t::string: return "string " + to_compact(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_args(const char* key, const std::string& command, const std::string& cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace

const Json* Args::find(const char* key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

const Json& Args::require(const char* key) const {
  const Json* v = find(key);
  if (!v)
    throw ArgumentError(invalid_args(key, command_, fmt::format("command {} missing required key {}", command_, key)));
  return *v;
}

void Args::type_error(const char* key, const Json& got, const char* expected) const {
  throw ArgumentError(
      invalid_args(key, command_, fmt::format("invalid type: {}, expected {}", describe(got), expected)));
}

// A name sent as page text: refused when it holds a lone surrogate or a byte that is not UTF-8.
std::string Args::exact(const char* key, const std::string& sent) const {
  if (auto at = lone_surrogate_at(sent)) {
    const auto byte = static_cast<unsigned char>(page_text_as_path(std::string_view(sent).substr(*at, 3))[0]);
    throw ArgumentError(
        invalid_args(key, command_,
                     fmt::format("holds \\udc{:02x}, a byte of a file name, not text (only a path may hold one)",
                                 byte)));
  }
  if (!is_valid_utf8(sent)) throw ArgumentError(invalid_args(key, command_, "holds a byte that is not UTF-8"));
  return sent;
}

const std::string& Args::sent_string(const char* key) const {
  const Json& v = require(key);
  if (!v.is_string()) type_error(key, v, "a string");
  return v.get_ref<const std::string&>();
}

const std::string* Args::optional_sent_string(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) type_error(key, *v, "a string");
  return &v->get_ref<const std::string&>();
}

std::string Args::string(const char* key) const { return exact(key, sent_string(key)); }

std::optional<std::string> Args::optional_string(const char* key) const {
  const std::string* sent = optional_sent_string(key);
  return sent ? std::optional(exact(key, *sent)) : std::nullopt;
}

std::string Args::text(const char* key) const { return page_text_as_text(sent_string(key)); }

std::optional<std::string> Args::optional_text(const char* key) const {
  const std::string* sent = optional_sent_string(key);
  return sent ? std::optional(page_text_as_text(*sent)) : std::nullopt;
}

std::string Args::path(const char* key) const { return page_text_as_path(sent_string(key)); }

std::optional<std::string> Args::optional_path(const char* key) const {
  const std::string* sent = optional_sent_string(key);
  return sent ? std::optional(page_text_as_path(*sent)) : std::nullopt;
}

std::vector<std::string> Args::paths(const char* key) const {
  const Json& v = require(key);
  if (!v.is_array()) type_error(key, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) type_error(key, e, "a string");
    out.push_back(page_text_as_path(e.get_ref<const std::string&>()));
  }
  return out;
}

namespace {

Json taken_value(const Json& sent, Args::PathMembers path_members, bool is_path) {
  switch (sent.type()) {
    case Json::value_t::string: {
      const auto& s = sent.get_ref<const std::string&>();
      return is_path ? page_text_as_path(s) : page_text_as_text(s);
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : sent) out.push_back(taken_value(e, path_members, is_path));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = sent.begin(); it != sent.end(); ++it) {
        const bool member_is_path =
            std::find(path_members.begin(), path_members.end(), std::string_view(it.key())) != path_members.end();
        out[page_text_as_text(it.key())] = taken_value(it.value(), path_members, member_is_path);
      }
      return out;
    }
    default: return sent;
  }
}

}  // namespace

Json taken_page_value(const Json& sent, Args::PathMembers path_members) {
  return taken_value(sent, path_members, false);
}

Json Args::value(const char* key, PathMembers path_members) const {
  return taken_value(require(key), path_members, false);
}

std::vector<Json> Args::values(const char* key, PathMembers path_members) const {
  const Json& v = require(key);
  if (!v.is_array()) type_error(key, v, "a sequence");
  std::vector<Json> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(taken_value(e, path_members, false));
  return out;
}

bool Args::boolean(const char* key) const {
  const Json& v = require(key);
  if (!v.is_boolean()) type_error(key, v, "a boolean");
  return v.get<bool>();
}

std::optional<bool> Args::optional_boolean(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) type_error(key, *v, "a boolean");
  return v->get<bool>();
}

int64_t Args::integer(const char* key) const {
  const Json& v = require(key);
  if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX)))
    return v.get<int64_t>();
  type_error(key, v, "an integer");
}

std::vector<std::pair<std::string, std::string>> Args::path_text_map(const char* key) const {
  const Json& v = require(key);
  if (!v.is_object()) type_error(key, v, "a map");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) type_error(key, it.value(), "a string");
    out.emplace_back(page_text_as_path(it.key()), page_text_as_text(it.value().get_ref<const std::string&>()));
  }
  return out;
}

Registry::Registry(Host& host, AppState& state, unsigned async_threads, unsigned lane_threads)
    : host_(host),
      state_(state),
      pool_(std::make_unique<ThreadPool>(async_threads)),
      lanes_(lane_threads ? std::make_unique<OrderedLanes>(lane_threads) : nullptr) {}

void Registry::add(const std::string& name, SyncFn fn) {
  entries_[name] = Entry{Kind::Sync, std::move(fn), {}, {}, {}};
}

void Registry::add_written(const std::string& name, WrittenFn fn) {
  entries_[name] = Entry{Kind::Sync, {}, {}, std::move(fn), {}};
}

void Registry::add_async(const std::string& name, SyncFn fn) {
  entries_[name] = Entry{Kind::Async, std::move(fn), {}, {}, {}};
}

void Registry::add_deferred(const std::string& name, DeferredFn fn) {
  entries_[name] = Entry{Kind::Deferred, {}, std::move(fn), {}, {}};
}

namespace {

// A reading command's calls share one lane: they run in the order asked, beside other commands.
Registry::LaneFn own_lane(const std::string& name) {
  return [lane = "read:" + name](const Args&) { return lane; };
}

}  // namespace

void Registry::add_reader(const std::string& name, SyncFn fn) {
  entries_[name] = Entry{Kind::Lane, std::move(fn), {}, {}, own_lane(name)};
}

void Registry::add_written_reader(const std::string& name, WrittenFn fn) {
  entries_[name] = Entry{Kind::Lane, {}, {}, std::move(fn), own_lane(name)};
}

void Registry::add_in_lane(const std::string& name, LaneFn lane_of, SyncFn fn) {
  entries_[name] = Entry{Kind::Lane, std::move(fn), {}, {}, std::move(lane_of)};
}

namespace {

template <class Body>
Outcome run_guarded(const Body& body) {
  try {
    if constexpr (std::is_same_v<decltype(body()), std::string>) return Outcome::success_written(body());
    else return Outcome::success(body());
  } catch (const ArgumentError& e) {
    return Outcome::failure(e.what());
  } catch (const CommandError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    return Outcome::failure(e.what());
  } catch (...) {
    return Outcome::failure("command failed");
  }
}

}  // namespace

// Where commands run. The UI thread runs the commands registered with add, add_written and
// add_deferred, one at a time in the order the page sent them: the cheap ones, and every command
// that changes state other than run control (configuration, settings, staging, starting runs,
// conversations, the vault, the response cache, dialogs and the window). A command whose cost
// grows with the user's data or that waits on a child leaves the UI thread:
// - readers (add_reader, add_written_reader): run listings, stage readers, the run tree, call
//   statistics, the response cache's figures and entries, conversations' listing and loading,
//   path expansion and stat. Each reader has a lane of its own: two calls of one reader run one
//   after the other and answer in the order asked, while different readers run together, beside
//   the UI thread's commands. What they share (the listing, derived-state, statistics and
//   response caches) is locked. A reader sees every change of a command answered before it was
//   asked; a change made while it runs it may see or miss, as a file read would.
// - run control (add_in_lane, lane "run:<id>"): pause, cancel, resume and delete of one run run
//   in order in that run's lane, each (the requested status set, then SIGTERM, the grace period and
//   SIGKILL, then the status written) to its end before the next starts; other runs' controls
//   and the readers go on beside them.
// - long asynchronous work (add_async: verification, local model set-up, updates) on a pool of
//   its own, so that a download never holds up a reader.
// Every answer reaches the page through the UI thread; an event emitted by a worker before it
// answers reaches the page before that answer.
bool Registry::dispatch(std::string_view name, Json payload, Responder reply) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  std::string cmd(name);
  switch (entry.kind) {
    case Kind::Lane:
      if (lanes_) {
        std::string lane;
        Outcome named = run_guarded([&]() -> Json {
          lane = entry.lane_of(Args(cmd, payload));
          return nullptr;
        });
        if (!named.ok) reply(std::move(named));
        else lanes_->post(lane, worker_call(entry, std::move(cmd), std::move(payload), std::move(reply)));
        break;
      }
      [[fallthrough]];
    case Kind::Sync: {
      CommandContext ctx{host_, state_};
      Args args(cmd, std::move(payload));
      if (entry.written) reply(run_guarded([&] { return entry.written(ctx, args); }));
      else reply(run_guarded([&] { return entry.sync(ctx, args); }));
      break;
    }
    case Kind::Async: pool_->post(worker_call(entry, std::move(cmd), std::move(payload), std::move(reply))); break;
    case Kind::Deferred: {
      CommandContext ctx{host_, state_};
      Args args(cmd, std::move(payload));
      // Exactly one answer, whether the operation answers, throws before answering, or both.
      auto answered = std::make_shared<bool>(false);
      Responder once = [answered, reply](Outcome o) {
        if (*answered) return;
        *answered = true;
        reply(std::move(o));
      };
      try {
        entry.deferred(ctx, args, once);
      } catch (const std::exception& e) {
        once(Outcome::failure(e.what()));
      } catch (...) {
        once(Outcome::failure("command failed"));
      }
      break;
    }
  }
  return true;
}

std::function<void()> Registry::worker_call(const Entry& entry, std::string cmd, Json payload, Responder reply) {
  return [sync = entry.sync, written = entry.written, host = &host_, state = &state_, cmd = std::move(cmd),
          payload = std::move(payload), reply = std::move(reply)]() mutable {
    CommandContext ctx{*host, *state};
    Args args(cmd, std::move(payload));
    Outcome out =
        written ? run_guarded([&] { return written(ctx, args); }) : run_guarded([&] { return sync(ctx, args); });
    host->run_on_ui([reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  };
}

void Registry::invoke(std::string_view name, Json payload, Responder reply) {
  if (!dispatch(name, std::move(payload), reply)) {
    reply(Outcome::failure(fmt::format("Command {} not found", name)));
  }
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

bool Registry::is_async(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.kind == Kind::Async;
}

bool Registry::is_in_lane(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.kind == Kind::Lane;
}

}  // namespace qm
