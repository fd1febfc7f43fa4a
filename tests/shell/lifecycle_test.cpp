// What a refused start says in its dialog: the refusal's why as a sentence of its own under the
// title, whatever word it begins with.
#include "shell/lifecycle.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Each case pairs a refusal with the dialog it should produce. A false first field gives the title
// "Quillmere cannot start". A true one gives "Quillmere is already running" and adds a sentence
// about using or quitting the running instance.
TEST(RefusalTexts, TheDialogSaysTheWhyAsASentence) {
  struct Case {
    OwnerRefusal refusal;
    std::string title, detail;
  } cases[] = {
      {{false, "the state folder \"/h/.quillmere\" leads to \"/t\", which belongs to another user (bob, uid 1001): "
               "Quillmere keeps its data only in a folder of the user's own. Move that folder away (or ask its owner "
               "to remove it), then start Quillmere again"},
       "Quillmere cannot start",
       "The state folder \"/h/.quillmere\" leads to \"/t\", which belongs to another user (bob, uid 1001): Quillmere "
       "keeps its data only in a folder of the user's own. Move that folder away (or ask its owner to remove it), "
       "then start Quillmere again."},
      {{false, "cannot use the lock file \"/h/.quillmere/instance.lock\": Is a directory (os error 21). Quillmere "
               "needs it to be a regular file it can write: remove it"},
       "Quillmere cannot start",
       "Cannot use the lock file \"/h/.quillmere/instance.lock\": Is a directory (os error 21). Quillmere needs it to "
       "be a regular file it can write: remove it."},
      {{true, "another Quillmere process (pid 7) is already using the state folder \"/h/.quillmere\""},
       "Quillmere is already running",
       "Another Quillmere process (pid 7) is already using the state folder \"/h/.quillmere\". Use the window of that "
       "instance, or quit it before starting Quillmere again."},
  };
  // The detail starts the why with a capital letter and ends it with a period, so "cannot use the
  // lock file…remove it" becomes "Cannot use the lock file…remove it.". The log line keeps the why
  // exactly as given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.why);
    const RefusalTexts texts = refusal_texts(c.refusal);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.detail, c.detail);
    // rfind with position 0 can only match at the start, so this checks that the line begins with
    // the prefix followed by the unchanged why.
    EXPECT_EQ(texts.line.rfind("Quillmere is not started: " + c.refusal.why, 0), 0u) << texts.line;
  }
}

}  // namespace
}  // namespace qm
