// Child output read within bounds: secrets redacted before a line is cut, a cut line that ends in
// the start of a secret, and a child that never ends a line.
#include "platform/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qm {
namespace {

const std::string kKey = "tfk_0123456789abcdefghijklmn";  // 28 characters, as a service key

// The lines a reader gives for what a writer puts into a pipe, each with whether it was cut.
std::vector<std::pair<std::string, bool>> read_lines(const std::string& bytes, size_t max_line,
                                                     const Redactor* redactor) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    (void)write_all_fd(fds[1], bytes);
    close(fds[1]);
  });
  std::vector<std::pair<std::string, bool>> out;
  LineReader reader(fds[0], max_line, redactor);
  while (auto line = reader.next()) out.emplace_back(*line, reader.last_was_cut());
  writer.join();
  close(fds[0]);
  return out;
}

TEST(Redactor, ReplacesEverySecretLongestFirstAndDropsTheStartOfOneAtTheEnd) {
  const Redactor redact({"abc", "", "abcdef", "abc"});
  EXPECT_EQ(redact("x abcdef y abc z"), "x [redacted] y [redacted] z");
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"value abcd", "value "}, {"value ab", "value "}, {"value a", "value "}, {"value b", "value b"}, {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    redact.drop_secret_start_at_end(text);
    EXPECT_EQ(text, c.kept) << c.text;
  }
  EXPECT_EQ(Redactor().longest(), 0u);
  EXPECT_EQ(redact.longest(), 6u);
}

// A key holding a control character reaches error texts escaped, as Python's repr() and JSON
// writers spell it (the HTTP library's "Invalid header value b'Bearer …'" among them): those
// forms go as the key itself does, and no piece of the key is left.
TEST(Redactor, RemovesTheEscapedAndQuotedFormsPythonAndJsonGiveAKey) {
  const std::vector<std::string> keys = {"tk-AAAAAAAA\nBBBBBBBB", "tk-AAAAAAAA\tBB'\"BB\\BB\x01",
                                         "tk-AAAAAAAA\u0085BBBBBBBB\u00e9"};
  const std::string script = R"PY(
import http.client, json, sys
key = sys.argv[1]
print(repr(key)); print(repr(key.encode())); print(json.dumps(key)); print(json.dumps(key, ensure_ascii=False))
print(json.dumps({"error": "bad " + key}))
try:
    c = http.client.HTTPConnection("127.0.0.1")
    c.putrequest("POST", "/")
    c.putheader("Authorization", "Bearer " + key)
except Exception as e:
    print("ERROR: %s" % e); print(repr(e))
)PY";
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    SpawnSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", script, key};
    auto run = run_capture(spec);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->err;
    const std::string scrubbed = Redactor({key})(run->out);
    for (const std::string piece : {"tk-AAAAAAAA", "BBBBBBBB", "BB"})
      EXPECT_EQ(scrubbed.find(piece), std::string::npos) << scrubbed;
    EXPECT_GE(std::count(scrubbed.begin(), scrubbed.end(), '\n'), 5) << scrubbed;
  }
}

TEST(LineReader, RedactsBeforeItCutsALine) {
  const Redactor redact({kKey});
  const size_t max = kChildErrorLineMaxBytes;
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      // The key straddles the cut: cut first, its first 10 characters would stay.
      {"a key across the cut", std::string(8182, 'x') + kKey, std::string(8182, 'x') + "[redacted]"},
      {"a key just past the cut", std::string(max, 'x') + kKey + "tail", std::string(max, 'x')},
      // Two keys shrink the line below the bound, so that what the reader held ends in the first
      // characters of a third key whose rest it dropped: they go.
      {"a cut line ending in a key's start",
       kKey + kKey + std::string(max + kKey.size() - 2 * kKey.size() - 6, 'x') + kKey,
       "[redacted][redacted]" + std::string(max + kKey.size() - 2 * kKey.size() - 6, 'x')},
      {"a short line", "auth " + kKey + " failed", "auth [redacted] failed"},
  };
  for (const auto& c : cases) {
    auto lines = read_lines(c.line + "\nnext " + kKey + "\n", max, &redact);
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0].first, c.expected) << c.name;
    EXPECT_EQ(lines[0].first.find(kKey.substr(0, 4)), std::string::npos) << c.name;
    EXPECT_LE(lines[0].first.size(), max) << c.name;
    EXPECT_EQ(lines[1].first, "next [redacted]") << c.name;
  }
}

TEST(LineReader, CutsAtTheBoundOnWholeCharactersAndKeepsCarriageReturnsOut) {
  const std::string e_acute = "\xC3\xA9";
  auto lines = read_lines("abcde" + e_acute + "fg\nshort\r\nlast", 6, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("abcde"), true));  // not half a character
  EXPECT_EQ(lines[1], std::make_pair(std::string("short"), false));
  EXPECT_EQ(lines[2], std::make_pair(std::string("last"), false));
}

// A child that writes 100 MB without a line feed: the reader never holds more than the bound
// (and the longest secret's length past it).
TEST(LineReader, AChildThatNeverEndsALineIsHeldWithinTheBound) {
  const Redactor redact({kKey});
  SpawnSpec spec;
  spec.argv = {"/usr/bin/python3", "-c",
               "import sys\nfor _ in range(100):\n    sys.stdout.buffer.write(b'a' * 1000000)\n"};
  spec.out = Stdio::Pipe;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  LineReader reader(child->out_fd, kChildErrorLineMaxBytes, &redact);
  auto line = reader.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::string(kChildErrorLineMaxBytes, 'a'));
  EXPECT_TRUE(reader.last_was_cut());
  EXPECT_FALSE(reader.next());
  EXPECT_LE(reader.most_held(), kChildErrorLineMaxBytes + kKey.size());
  close_fd(child->out_fd);
  auto status = wait_child(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(LineTail, KeepsTheLastLinesWithinItsBounds) {
  LineTail tail(3, 12);
  for (const char* line : {"one", "two", "three", "four"}) tail.push(line);
  EXPECT_EQ(tail.text(), "three\nfour\n");  // "two" would take it past 12 bytes
  LineTail lines(2, 1000);
  for (const char* line : {"a", "b", "c"}) lines.push(line);
  EXPECT_EQ(lines.text(), "b\nc\n");
  LineTail one(5, 4);
  one.push(std::string(10, 'x'));  // the newest line stays even past the bytes
  EXPECT_EQ(one.text(), std::string(10, 'x') + "\n");
}

}  // namespace
}  // namespace qm
