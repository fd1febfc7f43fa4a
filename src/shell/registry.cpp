#include "shell/registry.hpp"

#include <fmt/format.h>

#include <type_traits>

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

std::string Args::string(const char* key) const {
  const Json& v = require(key);
  if (!v.is_string()) type_error(key, v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_string(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) type_error(key, *v, "a string");
  return v->get<std::string>();
}

std::vector<std::string> Args::strings(const char* key) const {
  const Json& v = require(key);
  if (!v.is_array()) type_error(key, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) type_error(key, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Json> Args::values(const char* key) const {
  const Json& v = require(key);
  if (!v.is_array()) type_error(key, v, "a sequence");
  return std::vector<Json>(v.begin(), v.end());
}

Json Args::value(const char* key) const { return require(key); }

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

std::vector<std::pair<std::string, std::string>> Args::string_map(const char* key) const {
  const Json& v = require(key);
  if (!v.is_object()) type_error(key, v, "a map");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) type_error(key, it.value(), "a string");
    out.emplace_back(it.key(), it.value().get<std::string>());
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
