// ClamAV's incremental patches (NAME-VERSION.cdiff): what a mirror serves
// beside a container so that an updater holding version V-1 can reach V for
// a few KiB instead of the whole container.
//
// A .cdiff is "ClamAV-Diff:VERSION:LEN:" (LEN the length of the script once
// decompressed), a gzip stream of the script, then ':' and a legacy
// signature: cli_versig2's scheme over the SHA-256 of every byte before that
// last ':', under ClamAV's cdiff key. The script is lines of commands that
// edit the container's files by line number (OPEN, ADD, DEL, XCHG, CLOSE,
// MOVE, UNLINK; '#' starts a comment). Pure: no file system, no output; the
// files are read and written through CdiffFiles, a piece at a time, so that
// memory is bounded by the script and not by the files.
#ifndef VEDEVO_INTERNAL_DBFETCH_CDIFF_H_
#define VEDEVO_INTERNAL_DBFETCH_CDIFF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/result.h"

namespace dbfetch {

// A .cdiff larger than this is refused before it is read further; real ones
// are a few KiB to a few hundred.
inline constexpr size_t kMaxCdiffFile = 8 * 1024 * 1024;
// A script that decompresses to more than this is refused.
inline constexpr size_t kMaxCdiffScript = 8 * 1024 * 1024;
// What applying one script may write beyond four times the files it touches
// and twice itself (see ApplyCdiff).
inline constexpr uint64_t kCdiffWriteAllowance = 1024 * 1024;

// A .cdiff, read: its version, its script and what its legacy signature
// covers.
struct Cdiff {
  int64_t version = -1;        // from "ClamAV-Diff:VERSION:"
  std::string script;          // decompressed, exactly LEN bytes
  std::string dsig;            // the text after the last ':'
  SHA256Digest signed_digest;  // SHA-256 of every byte before the last ':'
};

// Reads a whole .cdiff file: the bytes between the header and the last ':'
// must be gzip data and nothing else. Fails with a text that says what does
// not read:
// the header, the gzip layer's own error, a script longer or shorter than
// LEN, a missing or overlong (over 350 bytes) signature, a file over
// kMaxCdiffFile or a script over kMaxCdiffScript. Allocates nothing beyond
// what the file's bytes can deliver.
Result<Cdiff> ParseCdiff(std::string_view file);

// ClamAV's key for the legacy signatures of .cdiff files.
const InfoKey& ClamAVCdiffKey();

// Whether `cdiff`'s legacy signature holds under `key` (kInvalidSignature
// when not).
Status VerifyCdiff(const Cdiff& cdiff, const InfoKey& key = ClamAVCdiffKey());

// Reads one version of a file, a piece at a time.
class CdiffReader {
 public:
  virtual ~CdiffReader() = default;
  // Up to `size` bytes into `buffer`; 0 at the end. A failure (an I/O
  // error, or a file that is not as recorded) fails the patch.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Writes the next version of a file, a piece at a time.
class CdiffWriter {
 public:
  virtual ~CdiffWriter() = default;
  virtual Status Write(std::string_view data) = 0;
  // The new version is complete: from now on Open of its name reads it.
  virtual Status Close() = 0;
};

// The files a script edits, as the caller keeps them. Names handed to it
// are always plain base names of ASCII letters, digits, '.' and '_', not
// starting with '.' (so no '/', not "." or "..", not empty, no NUL, nothing
// hidden): any other fails the patch before the caller is asked. While a
// file is rewritten, its reader and its writer are alive together; a MOVE
// holds the writers of its two files at once.
class CdiffFiles {
 public:
  virtual ~CdiffFiles() = default;
  // Whether edits to `name` are applied. Edits to any other file are
  // checked for their form and skipped, and nothing of it is read or
  // written; a MOVE that reads from such a file fails the patch.
  virtual bool Kept(std::string_view name) = 0;
  // The file's current version; a null reader when there is no such file
  // (it reads as empty, and a script may create it).
  virtual Result<std::unique_ptr<CdiffReader>> Open(std::string_view name) = 0;
  // A new version of the file, which takes the current one's place once
  // closed. A writer dropped unclosed leaves the current version as it is.
  virtual Result<std::unique_ptr<CdiffWriter>> Create(std::string_view name) = 0;
  // Removes the file (UNLINK); removing one that is not there fails.
  virtual Status Remove(std::string_view name) = 0;
};

// Applies `script` to `files`, as ClamAV's updater does (its cdiff.rs):
// - Lines end at '\n'; a line starting with '#' is a comment; the command
//   ends at the first space, and its arguments must end in '\n' (only a last
//   CLOSE may lack it). A '\r' is part of the line, and a blank line is an
//   unknown command.
// - OPEN NAME ... CLOSE rewrites NAME once: DEL N PREFIX and
//   XCHG N PREFIX NEWLINE (fields cut at single spaces; NEWLINE is the rest
//   of the line) act by line number in the file as opened, a later edit of
//   a line replacing an earlier one, and each line must start with its
//   PREFIX; then the ADD lines are appended. With edits, every line of the
//   file must end in '\n'. OPEN and CLOSE alone leave the file as it is
//   (and create none).
// - MOVE SRC DST N1 P1 N2 P2 at once moves lines N1..N2 (N1 < N2) of SRC to
//   the end of DST, which must exist; UNLINK NAME removes NAME at once.
//   Neither with a file open.
// - A file not Kept has its edits checked for form and skipped; a MOVE from
//   it fails, a MOVE into it still deletes the lines from SRC.
// Each file is streamed through in pieces, so memory is bounded by the
// script, whatever the size of the files or their lines. The work is
// bounded by what the script can honestly need: the bytes it writes may not
// exceed four times the bytes of the files it touches (each counted once,
// as it was before the script), plus twice the script, plus
// kCdiffWriteAllowance; a script that rewrites a file over and over fails
// at the first write past that, with the bound and how it was reached.
// ClamAV's own patches write about once what they touch. Fails, with the
// script's line number (the DEL/XCHG's own for a line that is not there or
// does not start with its prefix) and what went wrong, on an unknown
// command, a missing or malformed argument, a name that is not a plain base
// name, a file left open at the end, or a failure of `files` (its text
// passed on). After a failure, what `files` holds is the caller's to throw
// away.
Status ApplyCdiff(std::string_view script, CdiffFiles& files);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CDIFF_H_
