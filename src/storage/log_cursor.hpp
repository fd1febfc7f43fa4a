#pragma once
// Reading an append-only log on from where the last read stopped, and noticing when the file was
// not only appended to: replaced, cut short, or rewritten in place (at the same length, or with
// bytes before the end changed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace qm {

// Where a reader of an append-only log stands: the complete lines up to offset have been taken.
//
// Each read compares what is cheap to compare: the file's identity, its size (never below the
// offset), its stamp when the size did not move, and the bytes just before the offset. Bytes
// changed further back, followed by an append, show only in the bytes themselves: kVerifyEveryMs
// after a change, a check reads the taken bytes again and compares them with the hashes kept of
// them as they were taken, a piece of kVerifyPieceBytes per read while the log keeps changing,
// and all that is left of them at once when a read finds the log as the last one left it. A long
// log that keeps growing thus costs each read one piece at most, and a rewrite is found at the
// latest by the first read after the log settles once the pause has passed (a check that saw the
// log change while under way then reads every piece again, those it had passed too).
//
// A log whose writer is done (a run that ended) is not left to the pause: a read that finds it
// changed in any way, or a check still owed, reads every taken byte again before it answers, so
// that nothing taken before the change is handed on as the log's. A log left alone costs such a
// read what comparing its stamp costs.
class LogCursor {
 public:
  enum class Read {
    Unreadable,  // the file cannot be opened or read; the cursor is back at the start
    Restarted,   // the file is not what was read before: fresh holds it whole, from the start
    Continued,   // fresh holds what was appended since offset
  };
  // Whether the log is still written to (the checks follow it a piece a read) or its writer is
  // done (a change is checked whole before the read answers).
  enum class Writer : uint8_t { Writing, Done };
  LogCursor();
  // How often the bytes already taken are checked again after the log changed: at most this long
  // after a change, whether or not the log changes again.
  static constexpr int64_t kVerifyEveryMs = 3000;
  static constexpr uint64_t kVerifyPieceBytes = uint64_t{1} << 20;
  // Tests check in smaller pieces and pause less between checks (nothing: the defaults again);
  // a cursor keeps what it started with until it starts over.
  static void set_checks_for_tests(std::optional<std::pair<uint64_t, int64_t>> piece_bytes_and_pause_ms);

  // Reads the rest of the file at dir_fd/name (at most `most` bytes of it) into fresh (emptied
  // first). A file that is there but cannot be read (not a regular file, past max_bytes, a read
  // error) is Unreadable with the reason in refused; a missing file leaves refused empty.
  Read read_on(int dir_fd, const char* name, uint64_t max_bytes, std::string& fresh, std::string* refused = nullptr,
               uint64_t most = UINT64_MAX, Writer writer = Writer::Writing);
  // Starts over with the bytes someone read whole from the file with the given stamp.
  void restart_with(const FileStamp& read);
  // Takes the complete lines at the start of fresh: offset moves past them.
  void take(std::string_view complete);
  uint64_t offset() const { return offset_; }
  // Whether the file changed since the bytes already taken were last checked, and the pause
  // between checks has passed, or a check is under way: the next read_on checks them (a piece
  // of them), whether or not the file changed again (a reader that skips unchanged files asks
  // this first).
  bool verification_due() const;
  // Whether nothing was taken yet.
  bool at_start() const { return offset_ == 0 && seen_ == FileStamp{}; }
  // The file's stamp when last read (taken before its bytes were).
  const FileStamp& seen() const { return seen_; }

 private:
  // Of a run of bytes, whichever pieces they are added in: eight words mixed side by side.
  struct Hash {
    uint64_t lanes[8] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0x27d4eb2f165667c5ULL,
                         0x85ebca77c2b2ae63ULL, 0x94d049bb133111ebULL, 0xbf58476d1ce4e5b9ULL, 0x2545f4914f6cdd1dULL};
    unsigned char pending[64] = {};  // bytes not yet mixed in
    unsigned pending_bytes = 0;
    void add(std::string_view bytes);
    uint64_t value() const;

   private:
    void mix_block(const unsigned char* block);
  };
  // The taken bytes are cut into pieces of piece_ bytes, the last one cut short by the offset.
  size_t piece_count() const { return pieces_.size() + (offset_ % piece_ != 0 ? 1 : 0); }
  // Reads piece k of the taken bytes again: whether its bytes are those taken.
  bool piece_unchanged(int fd, size_t k) const;
  // Goes on with the check under way, or starts one: one piece, or all that is left of them
  // when whole (all of them again when the log changed since the check began); returns whether
  // the bytes read again are those taken.
  bool check(int fd, bool whole, int64_t now_ms);

  uint64_t offset_ = 0;
  FileStamp seen_;    // the file when last read
  std::string tail_;  // the last bytes before offset
  uint64_t piece_;
  int64_t pause_ms_;
  std::vector<uint64_t> pieces_;  // the hash of each whole piece of the bytes before offset
  Hash last_;                     // of the bytes after the last whole piece
  int64_t verified_ms_ = 0;       // when the last check ended
  bool unverified_ = false;       // the file changed since the check under way or the last one began
  bool checking_ = false;         // a check is under way
  size_t next_piece_ = 0;         // the piece the check under way reads next
  size_t end_piece_ = 0;          // and the piece after its last
};

}  // namespace qm
