#pragma once
// The check of an API key of the confidential-inference service: a short script asks a router of
// the service whether the key passes its authorisation gate.
//
// The key is sent only to hosts of the service's own domain (plain host names under it, over
// https, no redirects). For tests, $QUILLMERE_TEST_TINFOIL_ENDPOINT may name a loopback address
// (http://127.0.0.1:PORT); the router list is then fetched there and only loopback routers are
// accepted.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qm {

// The service's web site, named in the invalid-key text, and the domain its routers live in.
inline constexpr const char* kServiceDomain = "tinfoil.sh";
inline constexpr const char* kRouterListUrl = "https://api.tinfoil.sh/routers";

extern const char* const kInvalidKeyText;
extern const char* const kUnreachableText;
// The summary when the service was busy, failing or slow (429, 5xx, a time-out): the key was
// neither accepted nor refused.
extern const char* const kNotCheckedNowText;

// Checks the given key (trimmed), else the stored key, else the built-in key.
Status verify_tinfoil_key(const std::optional<std::string>& key);

// The error text for a failed check from the script's standard error (already scrubbed).
std::string classify_key_check_failure(std::string_view stderr_text);

// The error text when the service could not judge the key now, from the script's standard error.
std::string not_checked_now_failure(std::string_view stderr_text);

// How long the key-check script may run before it is killed.
std::chrono::seconds key_check_time_limit();

}  // namespace qm
