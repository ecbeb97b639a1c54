#include "internal/dbfetch/cdiff.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/gzip_stream.h"
#include "internal/dbfetch/stream.h"

namespace dbfetch {
namespace {

constexpr std::string_view kMagic = "ClamAV-Diff:";
// ClamAV reads the legacy signature from the file's last 350 bytes.
constexpr size_t kMaxSignature = 350;
// Files are read in pieces of this size; a line longer than a piece is
// passed on piece by piece, never held whole.
constexpr size_t kPieceSize = 64 * 1024;
// A name longer than this cannot be a database file.
constexpr size_t kMaxName = 255;
// Names and prefixes quoted in errors are cut to this many bytes.
constexpr size_t kMaxQuoted = 64;

// ClamAV's public key for the legacy signatures of .cdiff files (decimal).
constexpr char kCdiffModulus[] =
    "14783905874077467090262228516557917570254599638376203532031989214105552847269687489771975792123442185817"
    "28769495194980090879152754201711560050130339477861853586484523570004159005631823010244961221745854901608"
    "93133065913885907907965158196541023207257123008223563487240112326548375032417361779077841987008344406811"
    "24727060540035754699658105895050096576226753008596881698828185652424901921668758326578462003247906470982"
    "09229810678965721190548898628107834636146952448482955956088622719809199549844067663963983046359321138605"
    "5065360288422394053998134458623712540683294034953818412458362198117811990006021989844180721010947";
constexpr char kCdiffExponent[] = "100002053";

// `text` as an error may show it: printable ASCII as is, any other byte as
// \xNN, at most kMaxQuoted bytes of it, in quotes.
std::string quoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxQuoted; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (text.size() > kMaxQuoted) out += "...";
  return out + "\"";
}

// Collects the inflated script, refusing more than `limit` bytes.
class ScriptSink : public ByteSink {
 public:
  ScriptSink(std::string& script, size_t limit, std::string too_long)
      : script_(script), limit_(limit), too_long_(std::move(too_long)) {}
  Status Write(std::string_view data) override {
    if (data.size() > limit_ - script_.size()) return Status::Error(too_long_);
    try {
      script_.append(data);
    } catch (const std::exception&) {  // bad_alloc
      return Status::Error("out of memory");
    }
    return Status::OK();
  }

 private:
  std::string& script_;
  size_t limit_;
  std::string too_long_;
};

// A header field: decimal digits up to the next ':', which is consumed.
int64_t headerField(std::string_view& rest) {
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return -1;
  int64_t value = ParseDecimal(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  return value;
}

// A line number as ClamAV reads it (Rust's usize parse): an optional '+',
// then decimal digits; false when it is not one or does not fit.
bool lineNumber(std::string_view text, uint64_t* value) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

// Whether `name` is a plain base name, of the characters ClamAV allows in a
// database name: ASCII letters, digits, '.' and '_', not starting with '.'.
// So no '/', no "." or "..", no NUL, nothing hidden, nothing empty.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

// The fields of a command's arguments, cut at every single space as ClamAV
// cuts them (two spaces make an empty field between them).
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  // The next field; false when there is none left.
  bool Next(std::string_view* field) {
    if (done_) return false;
    size_t space = rest_.find(' ');
    if (space == std::string_view::npos) {
      *field = rest_;
      done_ = true;
    } else {
      *field = rest_.substr(0, space);
      rest_.remove_prefix(space + 1);
    }
    return true;
  }
  // Everything not yet cut, spaces included; false when nothing is left.
  bool Rest(std::string_view* rest) {
    if (done_) return false;
    *rest = rest_;
    done_ = true;
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A file read as lines, in pieces of at most kPieceSize bytes, so that a
// line of any length costs no more memory than a piece. A null reader reads
// as an empty file.
class LineReader {
 public:
  explicit LineReader(CdiffReader* reader) : reader_(reader) {}

  // The next piece of the file: `*data` belongs to line line(); `*first`
  // tells whether it starts that line, `*last` whether it ends it (with the
  // line's '\n', or empty at the end of a last line that has none). False
  // at the end of the file.
  Result<bool> Next(std::string_view* data, bool* first, bool* last) {
    for (;;) {
      if (begin_ < end_) {
        *first = at_start_;
        if (at_start_) ++line_;
        std::string_view rest(buffer_.get() + begin_, end_ - begin_);
        size_t newline = rest.find('\n');
        size_t size = newline == std::string_view::npos ? rest.size() : newline + 1;
        *data = rest.substr(0, size);
        *last = newline != std::string_view::npos;
        at_start_ = *last;
        begin_ += size;
        return true;
      }
      if (eof_ || reader_ == nullptr) {
        if (at_start_) return false;
        *data = {};
        *first = false;
        *last = true;
        at_start_ = true;
        unterminated_ = true;
        return true;
      }
      if (!buffer_) {
        try {
          buffer_.reset(new char[kPieceSize]);
        } catch (const std::exception&) {  // bad_alloc
          return Result<bool>::Error("out of memory");
        }
      }
      Result<size_t> n = reader_->Read(buffer_.get(), kPieceSize);
      if (!n.ok()) return Result<bool>::Error(n.error());
      if (n.value() > kPieceSize) return Result<bool>::Error("read beyond the buffer");
      begin_ = 0;
      end_ = n.value();
      eof_ = end_ == 0;
    }
  }
  // The number (from 1) of the line of the last piece.
  uint64_t line() const { return line_; }
  // Whether the file's last line ended without a '\n' (known at its end).
  bool unterminated() const { return unterminated_; }
  // Whether the next call reads the file again, and so ends the pieces
  // given so far.
  bool drained() const { return begin_ == end_; }

 private:
  CdiffReader* reader_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t line_ = 0;
  bool at_start_ = true;
  bool eof_ = false;
  bool unterminated_ = false;
};

// Whether a line starts with `prefix`, judged as its pieces arrive.
class PrefixCheck {
 public:
  explicit PrefixCheck(std::string_view prefix) : prefix_(prefix) {}
  // Takes the next piece of the line; false once the line cannot start
  // with the prefix.
  bool Feed(std::string_view piece, bool last) {
    if (last && piece.ends_with('\n')) piece.remove_suffix(1);
    size_t n = std::min(piece.size(), prefix_.size() - matched_);
    if (piece.substr(0, n) != prefix_.substr(matched_, n)) return false;
    matched_ += n;
    return !last || matched_ == prefix_.size();
  }

 private:
  std::string_view prefix_;
  size_t matched_ = 0;
};

// Copies everything `reader` holds to `writer`.
Status copyAll(CdiffReader& reader, CdiffWriter& writer) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPieceSize]);
  if (!buffer) return Status::Error("out of memory");
  for (;;) {
    Result<size_t> n = reader.Read(buffer.get(), kPieceSize);
    if (!n.ok()) return Status::Error(n.error());
    if (n.value() > kPieceSize) return Status::Error("read beyond the buffer");
    if (n.value() == 0) return Status::OK();
    Status written = writer.Write(std::string_view(buffer.get(), n.value()));
    if (!written.ok()) return written;
  }
}

// Gathers the pieces a LineReader gives for a writer into as few writes as
// it can: pieces that follow one another in its buffer become one, so that
// a file of short lines costs a write per buffer and not per line. A piece
// must stay valid until Flush: flush before the reader reads again.
class Batch {
 public:
  explicit Batch(CdiffWriter* out) : out_(out) {}
  // A piece from the reader's buffer.
  Status Add(std::string_view piece) {
    if (out_ == nullptr || piece.empty()) return Status::OK();
    if (!pending_.empty() && pending_.data() + pending_.size() == piece.data()) {
      pending_ = std::string_view(pending_.data(), pending_.size() + piece.size());
      return Status::OK();
    }
    Status flushed = Flush();
    pending_ = piece;
    return flushed;
  }
  // Bytes from anywhere else, written after the pieces before them.
  Status Write(std::string_view data) {
    Status flushed = Flush();
    if (!flushed.ok() || out_ == nullptr || data.empty()) return flushed;
    return out_->Write(data);
  }
  Status Flush() {
    if (pending_.empty()) return Status::OK();
    Status written = out_->Write(pending_);
    pending_ = {};
    return written;
  }

 private:
  CdiffWriter* out_;  // null: what is added goes nowhere
  std::string_view pending_;
};

// The lines of a script, each with its '\n' (the last may lack one), its
// offset in the script and its number, from 1.
class ScriptLines {
 public:
  ScriptLines(std::string_view script, size_t offset = 0, size_t number = 0)
      : rest_(script), offset_(offset), number_(number) {}
  bool Next(std::string_view* line, size_t* offset, size_t* number) {
    if (rest_.empty()) return false;
    size_t newline = rest_.find('\n');
    size_t size = newline == std::string_view::npos ? rest_.size() : newline + 1;
    *line = rest_.substr(0, size);
    *offset = offset_;
    *number = ++number_;
    rest_.remove_prefix(size);
    offset_ += size;
    return true;
  }

 private:
  std::string_view rest_;
  size_t offset_;
  size_t number_;
};

// A line of the script cut as ClamAV cuts it: the command ends at the first
// space or '\n'; after a space come the arguments, which must end in '\n'
// (ADD takes them as they are, '\n' included).
struct CommandLine {
  explicit CommandLine(std::string_view line) {
    size_t cut = line.find_first_of(" \n");
    command = line.substr(0, cut);
    has_rest = cut != std::string_view::npos;
    if (has_rest) with_newline = line.substr(cut + 1);
    has_arguments = has_rest && with_newline.ends_with('\n');
    if (has_arguments) arguments = with_newline.substr(0, with_newline.size() - 1);
  }
  std::string_view command;
  bool has_rest = false;          // something follows the command
  std::string_view with_newline;  // what follows its space or '\n'
  bool has_arguments = false;     // ... and ends in '\n'
  std::string_view arguments;     // ... without that '\n'
};

// A DEL or XCHG. Views into the script.
struct Edit {
  uint64_t line = 0;             // in the file as it was opened, from 1
  std::string_view prefix;       // the line must start with it
  std::string_view replacement;  // XCHG: the new line, without its '\n'
  bool exchange = false;
};

// Reads the arguments of a DEL or XCHG: the line number, the prefix (one
// field) and, for XCHG, the new line (the rest). An error text when they do
// not read.
std::string readEdit(const CommandLine& line, Edit* edit) {
  if (!line.has_arguments) return "缺少参数";
  edit->exchange = line.command == "XCHG";
  Fields fields(line.arguments);
  std::string_view text;
  if (!fields.Next(&text) || !lineNumber(text, &edit->line)) return "行号无效 " + quoted(text);
  if (!fields.Next(&edit->prefix)) return "缺少参数";
  if (edit->exchange && !fields.Rest(&edit->replacement)) return "缺少参数";
  return "";
}

// Where a DEL or XCHG of the open file stands in the script: all an edit
// costs until its CLOSE, whatever its prefix and new line.
struct EditRef {
  uint64_t line;    // in the file
  uint32_t offset;  // of its line in the script
  uint32_t number;  // of its line in the script
};

// Applies a script, one command line at a time. An OPEN ... CLOSE block is
// only checked as it is read; its CLOSE reads it again from the script, so
// that an edit costs an EditRef and an ADD nothing.
// The files of one script as the patcher sees them: the caller's, with
// what the script writes held to what it can honestly need. A file's bytes
// count as touched once, read as they were before the script (its first
// Open); a file first created or removed counts nothing. Each write is
// checked before it is passed on, against the files touched so far, so a
// script that rewrites a file over and over fails at the first write past
// the bound, not hours later.
class BoundedFiles : public CdiffFiles {
 public:
  BoundedFiles(CdiffFiles& files, size_t script) : files_(files), script_(script) {}

  bool Kept(std::string_view name) override { return files_.Kept(name); }

  Result<std::unique_ptr<CdiffReader>> Open(std::string_view name) override {
    using R = Result<std::unique_ptr<CdiffReader>>;
    const bool first = !seen(name);
    Result<std::unique_ptr<CdiffReader>> opened = files_.Open(name);
    if (!opened.ok() || opened.value() == nullptr) return opened;
    try {
      return std::unique_ptr<CdiffReader>(new Reader(std::move(opened).value(), first ? &touched_ : nullptr));
    } catch (const std::exception&) {  // bad_alloc
      return R::Error("out of memory");
    }
  }

  Result<std::unique_ptr<CdiffWriter>> Create(std::string_view name) override {
    using R = Result<std::unique_ptr<CdiffWriter>>;
    (void)seen(name);
    Result<std::unique_ptr<CdiffWriter>> created = files_.Create(name);
    if (!created.ok()) return created;
    try {
      return std::unique_ptr<CdiffWriter>(new Writer(std::move(created).value(), *this));
    } catch (const std::exception&) {  // bad_alloc
      return R::Error("out of memory");
    }
  }

  Status Remove(std::string_view name) override {
    (void)seen(name);
    return files_.Remove(name);
  }

 private:
  // Counts what it reads into *touched, when not null.
  class Reader : public CdiffReader {
   public:
    Reader(std::unique_ptr<CdiffReader> reader, uint64_t* touched)
        : reader_(std::move(reader)), touched_(touched) {}
    Result<size_t> Read(char* buffer, size_t size) override {
      Result<size_t> n = reader_->Read(buffer, size);
      if (n.ok() && touched_ != nullptr) *touched_ += n.value();
      return n;
    }

   private:
    std::unique_ptr<CdiffReader> reader_;
    uint64_t* touched_;
  };

  // Charges what it writes to its owner before passing it on.
  class Writer : public CdiffWriter {
   public:
    Writer(std::unique_ptr<CdiffWriter> writer, BoundedFiles& owner)
        : writer_(std::move(writer)), owner_(owner) {}
    Status Write(std::string_view data) override {
      if (Status charged = owner_.charge(data.size()); !charged.ok()) return charged;
      return writer_->Write(data);
    }
    Status Close() override { return writer_->Close(); }

   private:
    std::unique_ptr<CdiffWriter> writer_;
    BoundedFiles& owner_;
  };

  // Whether `name` was handed to the caller before; from now on it was.
  bool seen(std::string_view name) {
    try {
      return !seen_.insert(std::string(name)).second;
    } catch (const std::exception&) {  // bad_alloc: counted as seen, which only tightens the bound
      return true;
    }
  }

  // The most the script may write: 4 × touched + 2 × script + the
  // allowance, saturating.
  uint64_t limit() const {
    const uint64_t fixed = 2 * static_cast<uint64_t>(script_) + kCdiffWriteAllowance;
    if (touched_ > (UINT64_MAX - fixed) / 4) return UINT64_MAX;
    return 4 * touched_ + fixed;
  }

  Status charge(size_t bytes) {
    const uint64_t most = limit();
    if (bytes > most - std::min(written_, most)) {
      return Status::Error("写入超过上限 " + std::to_string(most) + " 字节（所涉文件原有 " +
                           std::to_string(touched_) + " 字节的 4 倍 + 脚本 " + std::to_string(script_) +
                           " 字节的 2 倍 + 1 MiB）");
    }
    written_ += bytes;
    return Status::OK();
  }

  CdiffFiles& files_;
  size_t script_;
  std::set<std::string, std::less<>> seen_;
  uint64_t touched_ = 0;
  uint64_t written_ = 0;
};

class Patcher {
 public:
  Patcher(std::string_view script, CdiffFiles& files) : script_(script), files_(files) {}

  Status Command(std::string_view line, size_t offset, size_t number);
  // The script has ended.
  Status Finish() {
    if (open_) return Status::Error(at(open_line_, "OPEN") + quoted(name_) + " 直到脚本结束仍未关闭 (CLOSE)");
    return Status::OK();
  }

 private:
  static std::string at(size_t number, std::string_view command) {
    return "脚本第 " + std::to_string(number) + " 行 " + std::string(command) + ": ";
  }
  Status fail(size_t number, std::string_view command, std::string_view reason) {
    return Status::Error(at(number, command) + std::string(reason));
  }

  Status open(std::string_view name, size_t offset, size_t number);
  Status close(size_t offset, size_t number);
  Status rewrite(std::string_view block, size_t number);
  Status move(std::string_view arguments, size_t number);
  Status unlink(std::string_view arguments, size_t number);

  std::string_view script_;
  CdiffFiles& files_;
  bool open_ = false;
  bool kept_ = false;
  std::string name_;
  size_t open_line_ = 0;    // the OPEN's number
  size_t block_begin_ = 0;  // the offset of the line after it
  size_t edits_ = 0;        // DEL and XCHG lines since
  size_t additions_ = 0;    // ADD lines since that add something
};

Status Patcher::Command(std::string_view text, size_t offset, size_t number) {
  CommandLine line(text);
  std::string_view command = line.command;
  if (command == "CLOSE") return close(offset, number);
  if (command == "ADD") {
    if (!line.has_rest) return fail(number, command, "缺少参数");
    if (!open_) return fail(number, command, "没有打开的文件");
    if (!line.with_newline.empty()) ++additions_;
    return Status::OK();
  }
  if (command == "DEL" || command == "XCHG") {
    Edit edit;
    std::string error = readEdit(line, &edit);
    if (!error.empty()) return fail(number, command, error);
    if (!open_) return fail(number, command, "没有打开的文件");
    ++edits_;
    return Status::OK();
  }
  if (command != "OPEN" && command != "MOVE" && command != "UNLINK")
    return Status::Error("脚本第 " + std::to_string(number) + " 行: 未知命令 " + quoted(command));
  if (!line.has_arguments) return fail(number, command, "缺少参数");
  if (command == "OPEN") return open(line.arguments, offset + text.size(), number);
  if (command == "MOVE") return move(line.arguments, number);
  return unlink(line.arguments, number);
}

Status Patcher::open(std::string_view name, size_t block_begin, size_t number) {
  if (open_) return fail(number, "OPEN", quoted(name_) + " 尚未关闭");
  if (!plainName(name)) return fail(number, "OPEN", "文件名无效 " + quoted(name));
  open_ = true;
  kept_ = files_.Kept(name);
  name_ = std::string(name);
  open_line_ = number;
  block_begin_ = block_begin;
  edits_ = additions_ = 0;
  return Status::OK();
}

Status Patcher::close(size_t offset, size_t number) {
  if (!open_) return fail(number, "CLOSE", "没有打开的文件");
  open_ = false;
  if (!kept_ || (edits_ == 0 && additions_ == 0)) return Status::OK();
  return rewrite(script_.substr(block_begin_, offset - block_begin_), number);
}

// The open file's next version, from its OPEN ... CLOSE `block`: its lines
// with the edits made by line number, then the additions. As ClamAV, an
// edit of a line edited before replaces the earlier one, and with edits
// every line must end in '\n'.
Status Patcher::rewrite(std::string_view block, size_t number) {
  std::vector<EditRef> refs;
  try {
    refs.reserve(edits_);
  } catch (const std::exception&) {  // bad_alloc
    return Status::Error("out of memory");
  }
  ScriptLines block_lines(block, block_begin_, open_line_);
  std::string_view text;
  size_t offset = 0, line_number = 0;
  while (block_lines.Next(&text, &offset, &line_number)) {
    CommandLine line(text);
    Edit edit;
    if (text.starts_with('#') || (line.command != "DEL" && line.command != "XCHG")) continue;
    (void)readEdit(line, &edit);  // it read when it was counted
    refs.push_back({edit.line, static_cast<uint32_t>(offset), static_cast<uint32_t>(line_number)});
  }
  // By line, and by place in the script within a line (what a stable sort
  // by line gives, without its buffer).
  std::sort(refs.begin(), refs.end(), [](const EditRef& a, const EditRef& b) {
    return a.line != b.line ? a.line < b.line : a.offset < b.offset;
  });
  size_t distinct = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (distinct > 0 && refs[distinct - 1].line == refs[i].line) {
      refs[distinct - 1] = refs[i];
    } else {
      refs[distinct++] = refs[i];
    }
  }
  refs.resize(distinct);
  // The edit `ref` stands for, read again from the script.
  auto editAt = [this](const EditRef& ref) {
    std::string_view rest = script_.substr(ref.offset);
    size_t newline = rest.find('\n');
    Edit edit;
    (void)readEdit(CommandLine(rest.substr(0, newline == std::string_view::npos ? newline : newline + 1)),
                   &edit);
    return edit;
  };

  Result<std::unique_ptr<CdiffReader>> reader = files_.Open(name_);
  if (!reader.ok()) return fail(number, "CLOSE", reader.error());
  Result<std::unique_ptr<CdiffWriter>> writer = files_.Create(name_);
  if (!writer.ok()) return fail(number, "CLOSE", writer.error());
  CdiffWriter& out = *writer.value();

  LineReader lines(reader.value().get());
  Batch batch(&out);
  auto next = refs.begin();
  bool editing = false;  // the line being read is next's
  Edit current;
  PrefixCheck check("");
  std::string_view data;
  bool first = false, last = false;
  for (;;) {
    Status flushed = lines.drained() ? batch.Flush() : Status::OK();
    if (!flushed.ok()) return fail(number, "CLOSE", flushed.error());
    Result<bool> more = lines.Next(&data, &first, &last);
    if (!more.ok()) return fail(number, "CLOSE", more.error());
    if (!more.value()) break;
    if (first) {
      editing = next != refs.end() && next->line == lines.line();
      if (editing) {
        current = editAt(*next);
        check = PrefixCheck(current.prefix);
      }
    }
    if (last && lines.unterminated() && !refs.empty())
      return fail(number, "CLOSE", quoted(name_) + " 的末行没有换行符");
    if (!editing) {
      Status written = batch.Add(data);
      if (!written.ok()) return fail(number, "CLOSE", written.error());
      continue;
    }
    if (!check.Feed(data, last)) {
      return fail(next->number, current.exchange ? "XCHG" : "DEL",
                  quoted(name_) + " 第 " + std::to_string(current.line) + " 行不以 " +
                      quoted(current.prefix) + " 开头");
    }
    if (!last) continue;
    if (current.exchange) {
      Status written = batch.Write(current.replacement);
      if (written.ok()) written = batch.Write("\n");
      if (!written.ok()) return fail(number, "CLOSE", written.error());
    }
    ++next;
    editing = false;
  }
  if (next != refs.end()) {
    Edit missing = editAt(*next);
    return fail(next->number, missing.exchange ? "XCHG" : "DEL",
                quoted(name_) + " 没有第 " + std::to_string(missing.line) + " 行");
  }
  block_lines = ScriptLines(block, block_begin_, open_line_);
  while (block_lines.Next(&text, &offset, &line_number)) {
    CommandLine line(text);
    if (line.command != "ADD") continue;
    Status written = batch.Write(line.with_newline);
    if (!written.ok()) return fail(number, "CLOSE", written.error());
  }
  Status flushed = batch.Flush();
  if (!flushed.ok()) return fail(number, "CLOSE", flushed.error());
  reader.value().reset();
  Status closed = out.Close();
  if (!closed.ok()) return fail(number, "CLOSE", closed.error());
  return Status::OK();
}

// MOVE SRC DST N1 P1 N2 P2: lines N1 to N2 of SRC (N1 starting with P1, N2
// with P2, N1 < N2) go to the end of DST, which must exist, and leave SRC.
// As ClamAV, at once, with no file open.
Status Patcher::move(std::string_view arguments, size_t number) {
  Fields fields(arguments);
  std::string_view src, dst, start_text, start_prefix, end_text, end_prefix;
  if (!fields.Next(&src) || !fields.Next(&dst) || !fields.Next(&start_text) || !fields.Next(&start_prefix) ||
      !fields.Next(&end_text) || !fields.Next(&end_prefix)) {
    return fail(number, "MOVE", "缺少参数");
  }
  uint64_t start = 0, end = 0;
  if (!lineNumber(start_text, &start)) return fail(number, "MOVE", "行号无效 " + quoted(start_text));
  if (!lineNumber(end_text, &end)) return fail(number, "MOVE", "行号无效 " + quoted(end_text));
  if (open_) return fail(number, "MOVE", quoted(name_) + " 尚未关闭");
  if (!plainName(src)) return fail(number, "MOVE", "文件名无效 " + quoted(src));
  if (!plainName(dst)) return fail(number, "MOVE", "文件名无效 " + quoted(dst));
  if (src == dst) return fail(number, "MOVE", "源文件与目标文件相同 " + quoted(src));
  if (!files_.Kept(src)) return fail(number, "MOVE", "源文件 " + quoted(src) + " 不在保留的文件之列");

  // DST: its lines as they are, then the moved ones.
  std::unique_ptr<CdiffWriter> to;
  if (files_.Kept(dst)) {
    Result<std::unique_ptr<CdiffReader>> old = files_.Open(dst);
    if (!old.ok()) return fail(number, "MOVE", old.error());
    if (old.value() == nullptr) return fail(number, "MOVE", "目标文件 " + quoted(dst) + " 不存在");
    Result<std::unique_ptr<CdiffWriter>> created = files_.Create(dst);
    if (!created.ok()) return fail(number, "MOVE", created.error());
    to = std::move(created).value();
    Status copied = copyAll(*old.value(), *to);
    if (!copied.ok()) return fail(number, "MOVE", copied.error());
  }

  Result<std::unique_ptr<CdiffReader>> reader = files_.Open(src);
  if (!reader.ok()) return fail(number, "MOVE", reader.error());
  if (reader.value() == nullptr) return fail(number, "MOVE", "源文件 " + quoted(src) + " 不存在");
  Result<std::unique_ptr<CdiffWriter>> writer = files_.Create(src);
  if (!writer.ok()) return fail(number, "MOVE", writer.error());
  CdiffWriter& rest = *writer.value();

  // As ClamAV: the start line opens the range; each later line goes with
  // it, the end line closing it. So the range never closes on its start
  // line, and an end at or before the start is never reached.
  enum class State { kBefore, kMoving, kAfter } state = State::kBefore;
  bool moving_line = false;  // the line being read goes to DST
  bool checking = false;     // ... and must start with a prefix
  bool closes = false;       // ... and closes the range
  PrefixCheck check("");
  LineReader lines(reader.value().get());
  Batch to_src(&rest), to_dst(to.get());
  std::string_view data;
  bool first = false, last = false;
  for (;;) {
    Status flushed = Status::OK();
    if (lines.drained()) flushed = to_src.Flush();
    if (flushed.ok() && lines.drained()) flushed = to_dst.Flush();
    if (!flushed.ok()) return fail(number, "MOVE", flushed.error());
    Result<bool> more = lines.Next(&data, &first, &last);
    if (!more.ok()) return fail(number, "MOVE", more.error());
    if (!more.value()) break;
    if (first) {
      uint64_t n = lines.line();
      closes = false;
      if (state == State::kBefore && n == start) {
        moving_line = checking = true;
        check = PrefixCheck(start_prefix);
        state = State::kMoving;
      } else if (state == State::kMoving) {
        moving_line = true;
        checking = closes = n == end;
        if (checking) check = PrefixCheck(end_prefix);
      } else {
        moving_line = checking = false;
      }
    }
    if (checking && !check.Feed(data, last)) {
      return fail(number, "MOVE",
                  quoted(src) + " 第 " + std::to_string(lines.line()) + " 行不以 " +
                      quoted(closes ? end_prefix : start_prefix) + " 开头");
    }
    if (last && closes) state = State::kAfter;
    Status written = moving_line ? to_dst.Add(data) : to_src.Add(data);
    if (!written.ok()) return fail(number, "MOVE", written.error());
  }
  Status flushed = to_src.Flush();
  if (flushed.ok()) flushed = to_dst.Flush();
  if (!flushed.ok()) return fail(number, "MOVE", flushed.error());
  if (state != State::kAfter) {
    return fail(number, "MOVE",
                quoted(src) + " 中没有从第 " + std::to_string(start) + " 行到第 " + std::to_string(end) +
                    " 行的一段");
  }
  reader.value().reset();
  Status closed = to != nullptr ? to->Close() : Status::OK();
  if (closed.ok()) closed = rest.Close();
  if (!closed.ok()) return fail(number, "MOVE", closed.error());
  return Status::OK();
}

Status Patcher::unlink(std::string_view arguments, size_t number) {
  Fields fields(arguments);
  std::string_view name;
  if (!fields.Next(&name)) return fail(number, "UNLINK", "缺少参数");
  if (!plainName(name)) return fail(number, "UNLINK", "文件名无效 " + quoted(name));
  if (open_) return fail(number, "UNLINK", quoted(name_) + " 尚未关闭");
  if (!files_.Kept(name)) return Status::OK();
  Status removed = files_.Remove(name);
  if (!removed.ok()) return fail(number, "UNLINK", removed.error());
  return Status::OK();
}

}  // namespace

Result<Cdiff> ParseCdiff(std::string_view file) {
  using R = Result<Cdiff>;
  if (file.size() > kMaxCdiffFile) return R::Error("cdiff 超过 8 MiB");
  if (!file.starts_with(kMagic)) return R::Error("cdiff 头无效");
  std::string_view rest = file.substr(kMagic.size());
  Cdiff cdiff;
  cdiff.version = headerField(rest);
  int64_t length = headerField(rest);
  if (cdiff.version < 0 || length < 0) return R::Error("cdiff 头无效");
  size_t body = file.size() - rest.size();
  size_t colon = file.rfind(':');
  if (colon < body || colon + 1 == file.size()) return R::Error("cdiff 没有签名");
  if (file.size() - colon - 1 > kMaxSignature) return R::Error("cdiff 的签名超过 350 字节");
  if (static_cast<uint64_t>(length) > kMaxCdiffScript) return R::Error("cdiff 的脚本超过 8 MiB");

  ScriptSink sink(cdiff.script, static_cast<size_t>(length),
                  "cdiff 的脚本长于头中所写的 " + std::to_string(length) + " 字节");
  GzipStream gzip(sink);
  Status inflated = gzip.Feed(file.substr(body, colon - body));
  if (inflated.ok()) inflated = gzip.Finish();
  if (!inflated.ok()) return R::Error(inflated.error());
  if (cdiff.script.size() != static_cast<size_t>(length)) {
    return R::Error("cdiff 的脚本短于头中所写的 " + std::to_string(length) + " 字节（实为 " +
                    std::to_string(cdiff.script.size()) + " 字节）");
  }
  try {
    cdiff.dsig = std::string(file.substr(colon + 1));
  } catch (const std::exception&) {  // bad_alloc
    return R::Error("out of memory");
  }
  SHA256Hasher hasher;
  hasher.Update(file.substr(0, colon));
  Result<SHA256Digest> digest = hasher.Finish();
  if (!digest.ok()) return R::Error(digest.error());
  cdiff.signed_digest = digest.value();
  return cdiff;
}

const InfoKey& ClamAVCdiffKey() {
  static const InfoKey key{kCdiffModulus, kCdiffExponent};
  return key;
}

Status VerifyCdiff(const Cdiff& cdiff, const InfoKey& key) {
  if (!DigestSignatureHolds(cdiff.signed_digest, cdiff.dsig, key)) return Status::Error(kInvalidSignature);
  return Status::OK();
}

Status ApplyCdiff(std::string_view script, CdiffFiles& files) {
  // Offsets and line numbers of the script are kept in 32 bits.
  if (script.size() > kMaxCdiffScript) return Status::Error("cdiff 的脚本超过 8 MiB");
  BoundedFiles bounded(files, script.size());
  Patcher patcher(script, bounded);
  ScriptLines lines(script);
  std::string_view line;
  size_t offset = 0, number = 0;
  while (lines.Next(&line, &offset, &number)) {
    if (line.starts_with('#')) continue;  // a comment
    Status status = patcher.Command(line, offset, number);
    if (!status.ok()) return status;
  }
  return patcher.Finish();
}

}  // namespace dbfetch
