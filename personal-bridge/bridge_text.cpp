/*
 * Carries UTF-8 into ICU's UTF-16 strings, segments or folds it there, and brings the result back
 * through utf8Of. Offsets in the functions that count or cut characters are therefore UTF-16
 * units, not bytes. Those two share one break iterator per thread and must give it their text
 * before stepping it. The control-character scan decodes the UTF-8 directly instead.
 */
#include "personal-bridge/bridge_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace personal_bridge {
namespace {

// Grapheme segmentation of the root locale; break iterators are not shared between threads.
icu::BreakIterator& characterBreaks() {
  // Built at a thread's first use; if building throws, nothing is kept and that thread's next call
  // tries again.
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) throw errors::fixed_message("text segmentation unavailable");
    return made;
  }();
  return *iterator;
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string repairedUtf8(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  return utf8Of(icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
}

std::size_t characterCount(std::string_view text) {
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::BreakIterator& breaks = characterBreaks();
  // The iterator refers to `wide` without owning it, so every use has to begin with setText, which
  // also puts it back at offset 0.
  breaks.setText(wide);
  std::size_t count = 0;
  // Each next() gives the end of one cluster: "e" followed by U+0301 has the single end 2 and
  // counts as 1; empty text gives DONE at once.
  for (std::int32_t at = breaks.next(); at != icu::BreakIterator::DONE; at = breaks.next()) {
    ++count;
  }
  return count;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(wide);
  // The end of the last cluster taken: for "abc" and a count of 2 it becomes 1, then 2, giving
  // "ab"; a count of 0 leaves it at 0.
  std::int32_t end = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    const std::int32_t next = breaks.next();
    if (next == icu::BreakIterator::DONE) return utf8Of(wide);
    end = next;
  }
  return utf8Of(wide.tempSubString(0, end));
}

bool hasControlCharacter(std::string_view text) {
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = text::decode_utf8(text, i, c);
    if (length == 0) return false;
    const auto category = u_charType(static_cast<UChar32>(c));
    // Cf takes in invisible scalars such as U+200D, so a joined emoji sequence is reported just as
    // a tab is.
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    i += length;
  }
  return false;
}

std::string folded(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Case goes first, then accents: "É" becomes "é", then "e" and U+0301, and the loop below drops
  // the mark.
  wide.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw errors::fixed_message("text normalization unavailable");
  const icu::UnicodeString decomposed = decomposition->normalize(wide, status);
  if (U_FAILURE(status)) throw errors::fixed_message("text normalization unavailable");
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    // A scalar beyond U+FFFF takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  return utf8Of(kept);
}

}  // namespace personal_bridge
