// ContentSniffer: tells a hash list from what a service, a proxy or a portal
// sends in its place with status 200 (a web page, a JSON answer, a binary or
// UTF-16 file), by the start of the text, so that only a hash list ever
// replaces a hash list.
#ifndef VEDEVO_INTERNAL_DBFETCH_CONTENT_SNIFFER_H_
#define VEDEVO_INTERNAL_DBFETCH_CONTENT_SNIFFER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbfetch {

// Takes a text a piece at a time and says what it is. Holds at most
// kJSONWindow bytes of it, and only of a JSON answer.
class ContentSniffer {
 public:
  enum Verdict {
    kUndecided,  // not known yet: more of the text is needed
    kText,       // none of the below: may be a hash list
    // A NUL byte in the first kBinaryWindow bytes, or a UTF-16 byte order
    // mark (FF FE or FE FF) in the first two: no hash list (a UTF-16 page
    // included).
    kBinary,
    // The first byte past a UTF-8 byte order mark and ASCII white space is
    // '<': an HTML or XML page (a block page, a login portal).
    kMarkup,
    // That byte is '{' or '[': a JSON answer, such as an error of the
    // service ({"query_status":"unknown_auth_key"}).
    kJSON,
  };
  static constexpr size_t kBinaryWindow = 4096;
  static constexpr size_t kJSONWindow = 64 * 1024;

  // Takes the next piece; returns the verdict once it is final, kUndecided
  // until then: kBinary as soon as it shows, the others once the first
  // kBinaryWindow bytes and the first significant byte are in, and kJSON
  // once kJSONWindow bytes are in (its answer is read from those). Further
  // pieces change nothing.
  Verdict Feed(std::string_view text);
  // The end of the text: the final verdict. An empty text, or one of white
  // space only, is kText.
  Verdict Finish();
  // With kJSON: the service's answer, as ServiceAnswer reads it from the
  // first kJSONWindow bytes; empty otherwise.
  const std::string& answer() const { return answer_; }

 private:
  // The verdict by the first significant byte, once nothing else can change it.
  Verdict decide();

  Verdict verdict_ = kUndecided;
  uint64_t seen_ = 0;         // bytes taken so far
  unsigned char first_[2]{};  // the first two bytes, for a UTF-16 mark
  int bom_ = 0;               // bytes of a UTF-8 byte order mark seen; -1 once past it
  char significant_ = 0;      // the first byte past the mark and white space; 0 until seen
  std::string prefix_;        // of a JSON answer: its part in the text's first kJSONWindow bytes
  std::string answer_;
};

// The whole `text` through a ContentSniffer: its verdict, and with kJSON the
// service's answer in *answer (may be null).
ContentSniffer::Verdict SniffContent(std::string_view text, std::string* answer = nullptr);

// What a JSON answer says, read from (the start of) its text: when its top
// level is an object, the value of its first field named "message",
// "query_status" or "error" whose value is a string, JSON escapes decoded
// (\uXXXX to UTF-8, a lone surrogate to U+FFFD). Empty for anything else,
// and for a field that is cut off or malformed. Reads no further than the
// field; never allocates more than the text's size.
std::string ServiceAnswer(std::string_view json);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CONTENT_SNIFFER_H_
