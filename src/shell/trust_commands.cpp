// Verification and local-model commands.
#include "shell/command_groups.hpp"
#include "shell/registry.hpp"
#include "trust/attestation.hpp"
#include "trust/key_check.hpp"
#include "trust/local_model.hpp"

namespace qm {

namespace {

// A check that dies with an exception is reported, not lost.
template <class F>
auto checked(F&& body) {
  // Any std::exception from body becomes a CommandError with the "verify task panicked" prefix.
  // Because CommandError is itself a runtime_error, one thrown inside body is also rewrapped with
  // that prefix. A normal return passes body's Result through for take.
  try {
    return body();
  } catch (const std::exception& e) {
    throw CommandError(std::string("verify task panicked: ") + e.what());
  }
}

}  // namespace

void register_trust_commands(Registry& r) {
  r.add("delete_mlx_model", [](CommandContext&, const Args& a) -> Json {
    take(delete_mlx_model(a.optional_string("model")));
    return nullptr;
  });
  r.add("local_model_status", [](CommandContext&, const Args&) -> Json { return take(local_model_status()); });
  r.add("open_attestation_log", [](CommandContext& ctx, const Args&) -> Json {
    take(open_attestation_log(ctx.host));
    return nullptr;
  });
  // This runs on the pool of long asynchronous work and answers through the UI thread. An absent
  // or null key arrives as an empty optional.
  r.add_async("verify_tinfoil_key", [](CommandContext&, const Args& a) -> Json {
    auto key = a.optional_string("key");
    take(checked([&] { return verify_tinfoil_key(key); }));
    return nullptr;
  });
  r.add_async("verify_attestation", [](CommandContext&, const Args& a) -> Json {
    // All three fields are exact strings, read in order: provider, model, apiKey.
    AttestationRequest request{a.optional_string("provider"), a.optional_string("model"), a.optional_string("apiKey")};
    return to_json(take(checked([&] { return verify_attestation(request); })));
  });
  r.add_async("setup_local", [](CommandContext& ctx, const Args& a) -> Json {
    take(setup_local(ctx.host, a.optional_string("mode")));
    return nullptr;
  });
  r.add_async("download_mlx_model", [](CommandContext& ctx, const Args& a) -> Json {
    take(download_mlx_model(ctx.host, a.optional_string("model")));
    return nullptr;
  });
}

}  // namespace qm
