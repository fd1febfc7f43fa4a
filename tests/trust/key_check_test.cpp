// How a failed key check's standard error becomes the text the user sees.
#include <gtest/gtest.h>

#include "trust/key_check.hpp"

namespace qm {
namespace {

// A 401 maps to the fixed invalid-key text, and a refused connection or an unresolved name maps to
// the unreachable text. Otherwise the summary is the first line with every leading ERROR: removed
// and anything from a carriage return on dropped. When stderr has more lines, the trimmed stderr
// follows after a blank line, with the user's home folder written as ~. Empty or blank stderr
// gives empty text.
TEST(KeyCheckClassification, SummaryAndAppendedTrace) {
  const std::string invalid = kInvalidKeyText;
  const std::string unreachable = kUnreachableText;
  struct Case {
    const char* stderr_text;
    std::string error;
  };
  const Case cases[] = {
      {"ERROR: 401 unauthorized\n", invalid},
      {"ERROR: HTTP Error 401: Unauthorized\nTraceback (most recent call last):\n  x\n",
       invalid + "\n\nERROR: HTTP Error 401: Unauthorized\nTraceback (most recent call last):\n  x"},
      {"ERROR: <urlopen error [Errno 111] Connection refused>", unreachable},
      {"ERROR: [Errno -2] Name or service not known", unreachable},
      {"ERROR: could not resolve host", unreachable},
      {"ERROR: timed out", "timed out"},
      {"ERROR: ERROR: x", "x"},
      {"ERROR: no Tinfoil routers available\n", "no Tinfoil routers available"},
      {"ERROR: HTTP Error 503: Service Unavailable\r\nx",
       "HTTP Error 503: Service Unavailable\n\nERROR: HTTP Error 503: Service Unavailable\r\nx"},
      {"ERROR: cannot read /Users/ann/k.py\nx", "cannot read /Users/ann/k.py\n\nERROR: cannot read ~/k.py\nx"},
      {"", ""},
      {"  \n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_key_check_failure(c.stderr_text), c.error) << c.stderr_text;
}

}  // namespace
}  // namespace qm
