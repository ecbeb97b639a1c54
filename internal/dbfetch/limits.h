// Limits on what downloaded data can make vedevo hold in memory or reserve.
//
// Sizes and lengths in downloads and archives are the peer's word only. Real
// data today: main.cvd is about 165 MB and its kept files about 400 MB; an
// export is about 100 MB unzipped. Each limit leaves ample room above that,
// and bounds what a hostile or broken peer can make one run hold, far below
// what a host running the command can spare.
#ifndef VEDEVO_INTERNAL_DBFETCH_LIMITS_H_
#define VEDEVO_INTERNAL_DBFETCH_LIMITS_H_

#include <cstdint>
#include <string>

namespace dbfetch {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// A response body of this size or more fails its download as soon as it
// reaches it (so its buffer, terminator included, never exceeds it).
inline constexpr uint64_t kMaxResponseBody = 1 * kGiB;

// The kept files of one container, or the members of one export, larger than
// this in total fail that unpack.
inline constexpr uint64_t kMaxUnpackedTotal = 4 * kGiB;

// A container keeping more files than this fails whole: real ones keep a
// few dozen, and each kept file costs a file on disk.
inline constexpr uint64_t kMaxKeptFiles = 10000;

// A whole body held in memory (fetch) is reserved up front from its declared
// size only up to this; a larger one (real or not) grows as it arrives.
inline constexpr uint64_t kMaxBodyReservation = 512 * kMiB;

// Deflate cannot expand its input more than about 1032-fold: the bound on
// what compressed bytes can deliver.
inline constexpr uint64_t kMaxDeflateRatio = 1032;

// "4 GiB", "1 MiB", "256 KiB" or "1000 bytes", for messages about a limit.
std::string LimitText(uint64_t bytes);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_LIMITS_H_
