// Zip handling for the MalwareBazaar exports, which the service sends either
// as a zip archive or as a plain hash list.
//
// Pure functions over bytes the caller holds or reads for them: no file
// system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_ZIP_H_
#define VEDEVO_INTERNAL_DBFETCH_ZIP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/file_map.h"
#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"

namespace dbfetch {

// True when `data` starts with the two bytes 'P' 'K'. Nothing else is
// looked at: damaged archives are still reported as zip.
bool IsZip(std::string_view data);

// An archive read in place, a piece at a time (such as a download spooled
// to a file), so that it need not be held in memory.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to `n` bytes at `offset` into `buffer`; fewer only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
};

// Hands every file member of the zip archive in `source` to `sink`, a piece
// at a time, ordered by name; of several members of one name the last in
// the archive is the file (every one is read and checked). Fails as
// ExtractZip does; what the sink was given before is then of no use.
Status StreamZip(RandomAccessSource& source, FileSink& sink, uint64_t max_total = kMaxUnpackedTotal);

// Inflates the first member of a zip archive as the archive's bytes arrive,
// handing its content to `out`, so that the common export (one deflated
// member) is unpacked while it downloads. What it delivered is known to be
// the archive's content only once the archive is whole: Matches() checks it
// against the central directory. It gives up quietly on anything it cannot
// follow (encryption, another method, a stored member of unknown size,
// damage, a failing sink); the caller then unpacks the whole archive. A
// member that would deliver more than `max_total` bytes stops it with a
// failure() instead: no archive holding it can be unpacked within the limit.
class FirstMemberStream {
 public:
  explicit FirstMemberStream(ByteSink& out, uint64_t max_total = kMaxUnpackedTotal);
  ~FirstMemberStream();
  FirstMemberStream(const FirstMemberStream&) = delete;
  FirstMemberStream& operator=(const FirstMemberStream&) = delete;

  void Feed(std::string_view data);
  // Whether the member's data ended and everything went through.
  bool Complete() const { return state_ == State::kDone; }
  // Whether `source` holds exactly one member, a file named as the local
  // header names it, in the same method, of the CRC-32 and size delivered,
  // whose compressed bytes, as the central directory places them, are the
  // very bytes inflated here: then StreamZip would hand on what was
  // delivered. Reads the member's compressed bytes again.
  bool Matches(RandomAccessSource& source) const;
  const std::string& name() const { return name_; }
  // Why the member cannot be taken, as StreamZip says it for the same limit
  // ("NAME: members exceed the limit of 4 GiB"); empty while it can. Nothing
  // past the limit reaches `out`.
  const std::string& failure() const { return failure_; }

 private:
  enum class State { kHeader, kData, kDone, kGaveUp };
  // Whether `n` more bytes stay within the limit; if not, fails.
  bool withinLimit(size_t n);
  void data(std::string_view bytes);
  void giveUp() { state_ = State::kGaveUp; }

  struct Inflater;
  ByteSink& out_;
  uint64_t max_total_;
  std::string failure_;
  State state_ = State::kHeader;
  std::string header_;
  std::string name_;
  uint16_t method_ = 0;
  uint64_t stored_left_ = 0;  // a stored member's bytes still to come
  uint64_t data_offset_ = 0;  // where the member's data starts in the archive
  uint64_t fed_ = 0;          // compressed bytes handed to the inflater
  uint64_t compressed_ = 0;   // once done: the compressed bytes the member took
  uint64_t delivered_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

// Unpacks every file member of the zip archive `data`, keyed by its name as
// recorded (directories included in the name); directory members are left
// out. Stored and deflated members are read, and those in any other method
// the system's libzip decompresses (bzip2, xz, zstd on Debian). Fails, with
// the zip layer's text, when the archive cannot be opened, and as a whole,
// "NAME: reason", when any file member cannot be read in full and correct
// (a method libzip does not read, encryption, damaged data, a CRC or size
// mismatch), or once the members would hold more than `max_total` bytes.
// An archive with no file members gives an empty map.
Result<FileMap> ExtractZip(std::string_view data, uint64_t max_total = kMaxUnpackedTotal);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_ZIP_H_
