#pragma once
// The outcome of an attestation check of the confidential-inference service: one
// AttestationResult per check, with one ConstituentAttestation per attested model and one
// EnclaveAttestation per attested enclave.
//
// The reader is strict: one JSON object and nothing after it, required keys present, no key
// twice, every known key of its type; unknown keys are skipped. Its error texts name what went
// wrong and where ("missing field `ts` at line 1 column 42"). The writer writes every key, in
// declaration order, null for an absent optional value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/json.hpp"

namespace qm {

using OptText = std::optional<std::string>;

struct EnclaveAttestation {
  std::string host;
  OptText predicate;
  OptText live_measurement;
  OptText live_measurement2;
  OptText published_measurement;
  OptText published_measurement2;
  OptText tls_key_fp;
  OptText hpke_key;
  OptText raw_quote_b64gz;
  OptText raw_quote_hex;
  OptText release_repo;
  OptText release_tag;
  OptText live_url;
  OptText release_url;
  bool match = false;
  OptText error;
};

// The fields a check of the whole pipeline and a check of one model share.
struct AttestationOutcome {
  std::string provider;
  std::string model;
  bool ok = false;
  OptText fingerprint;
  OptText error;
  double ts = 0;
  bool transient = false;
  OptText traceback;
  std::optional<Json> doc_steps;
};

struct ConstituentAttestation : AttestationOutcome {
  OptText deployment_tag;
  OptText model_repo;
  std::vector<EnclaveAttestation> enclaves;
  std::vector<std::string> roles;
  OptText failure_class;
};

struct AttestationResult : AttestationOutcome {
  std::vector<ConstituentAttestation> constituents;
  std::optional<EnclaveAttestation> router;
  OptText deployment_tag;
  OptText model_repo;
  std::vector<EnclaveAttestation> enclaves;
  OptText failure_class;
};

// Reads one record from JSON text (surrounding whitespace allowed).
Result<AttestationResult> parse_attestation_result(std::string_view text);

Json to_json(const EnclaveAttestation& e);
Json to_json(const ConstituentAttestation& c);
Json to_json(const AttestationResult& r);

}  // namespace qm
