#include "core/value_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace value_text {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// An open object's notes are merged (each key's run cut to its first and last) once this many have
// been added since the last merge, or twice as many as it left if more.
constexpr std::size_t kMergeAfter = 1024;

// A member's note: the hash of its key's written text above, where the key starts (from the
// value's start) below, so that notes sorted as numbers are grouped by hash, each group in the
// order of the text.
using Note = std::uint64_t;

Note note(std::uint32_t hash, std::size_t at) { return (Note{hash} << 32) | at; }
std::uint32_t hash_of(Note note) { return static_cast<std::uint32_t>(note >> 32); }
std::uint32_t at_of(Note note) { return static_cast<std::uint32_t>(note); }

// FNV-1a, folded to 32 bits: unrelated to std::hash, so that keys made to share one do not share
// this too.
std::uint32_t second_hash(std::string_view written) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : written) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::uint32_t hash_text(std::string_view written) {
  const std::size_t hash = std::hash<std::string_view>{}(written);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

class Writer {
 public:
  Writer(json_reader::Reader& reader, std::string& out, std::size_t limit)
      : reader_(reader),
        text_(reader.text_),
        out_(out),
        cap_(limit == kNoLimit ? kNoLimit : limit + 1),
        base_(reader.index_) {
    if (text_.size() - base_ > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("a value text must start less than 4 GiB before its text ends");
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (!reader_.discarding()) return;
    for (std::string* scratch : {&decoded_, &piece_, &left_, &right_, &spellings_}) {
      reader_.discard(*scratch);
    }
  }

  void write(int depth) {
    // Numbers may grow ("1e15" is written "1000000000000000.0"), but rarely: the source's extent
    // is the first guess, and the text never grows past the limit and one byte.
    out_.reserve(std::min(reader_.extent(base_, cap_) - base_, cap_));
    value(depth);
    // Written whole, or over the limit as it stands. Otherwise the writing stopped at a repeat:
    // the value is written again from its plans; if the plans were all dropped with a list or an
    // object over the limit, that one is written as it stands, which passes the limit too.
    if (writing_ || (plans_.empty() && out_.size() == cap_)) return;
    std::vector<Note>().swap(notes_);
    std::sort(plans_.begin(), plans_.end(),
              [](const Plan& a, const Plan& b) { return a.object_at < b.object_at; });
    const std::size_t end = reader_.index_;
    if (reader_.discarding()) reader_.discard(out_);
    out_.clear();
    planning_ = false;
    writing_ = true;
    reader_.index_ = base_;
    value(depth);
    reader_.index_ = end;
  }

 private:
  // A key as it stands in the text.
  struct Key {
    std::size_t at = 0;      // its opening quote
    std::size_t length = 0;  // quotes included
    bool plain = true;       // without an escape: the text is its own written form
  };

  // An object that repeats a key: the starts of the members it keeps, kept_[begin, begin + count),
  // in the order their keys came first.
  struct Plan {
    std::uint32_t object_at;
    std::uint32_t begin;
    std::uint32_t count;
  };

  // A key of a group whose hashes collide, told apart by its written text: the key itself, or its
  // spelling in spellings_ when it holds an escape. Keys are sorted by a second hash of that text
  // first (one that keys made to collide in the first do not share), so that texts are compared
  // only where both hashes are alike.
  struct Spelled {
    static constexpr std::uint32_t kItself = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t second;
    std::uint32_t at;
    std::uint32_t length;
    std::uint32_t spelling;
  };

  // The second walk gives up once the text is over the limit.
  bool done() const { return !planning_ && !writing_; }

  // Appends to the text; one that would pass the limit gets up to the limit and one byte, and the
  // writing stops.
  void emit(std::string_view piece) {
    if (!writing_) return;
    const std::size_t room = cap_ - out_.size();
    if (piece.size() < room) {
      out_.append(piece);
      return;
    }
    out_.append(piece.data(), room);
    writing_ = false;
  }
  void emit(char c) { emit(std::string_view(&c, 1)); }

  // Writes the value begun at `depth`. In the first walk it gives the least its text can be
  // once written, at most cap_. A list or an object that reaches cap_ is over the limit whatever
  // follows: once the writing has stopped, the rest of it is only checked, and the plans made
  // inside it are dropped (written as it stands, it still passes the limit; replaced, it is never
  // written). While the writing goes on, it writes the value to the limit and one byte anyway.
  std::size_t value(int depth) {
    const char c = reader_.begin(depth);
    switch (c) {
      case '{':
        if (planning_) return walk_object(depth);
        write_object(depth);
        return 0;
      case '[': {
        emit('[');
        std::size_t least = 2;
        if (reader_.open_array()) {
          const Marks marks = mark();
          for (;;) {
            least = grown(least, value(depth + 1));
            if (done()) return 0;
            if (least >= cap_ && !writing_) {
              give_up(marks);
              reader_.skip_elements(depth);
              return cap_;
            }
            if (!reader_.next_element()) break;
            emit(',');
            least = grown(least, 1);
          }
        }
        emit(']');
        return least;
      }
      case '"': {
        std::size_t least = 0;
        string(&least);
        return least;
      }
      case 't':
        reader_.literal("true");
        emit("true");
        return 4;
      case 'f':
        reader_.literal("false");
        emit("false");
        return 5;
      case 'n':
        reader_.literal("null");
        emit("null");
        return 4;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!writing_) {
            reader_.skip_number();
            return 1;  // "1.0e0" is written "1.0", "-0" "0"
          }
          const std::string_view written = reader_.serialized_number();
          emit(written);
          return written.size();
        }
        reader_.unexpected_value();
    }
  }

  // A string, written as serialize writes it; gives it as it stands in the text, and the least
  // its written text can be in `least`, when given.
  Key string(std::size_t* least = nullptr) {
    Key key{reader_.index_};
    if (reader_.plain_string_end(key.at)) {
      key.length = reader_.index_ - key.at;
      emit(text_.substr(key.at, key.length));
      if (least != nullptr) *least = key.length;
      return key;
    }
    key.plain = false;
    reader_.index_ = key.at;
    decoded_.clear();
    reader_.string(decoded_);
    key.length = reader_.index_ - key.at;
    std::size_t written = decoded_.size() + 2;  // escapes are written at least as long
    if (writing_) {
      // Written again, a string is never longer than its source: when the source fits, so does
      // it.
      if (key.length < cap_ - out_.size()) {
        const std::size_t before = out_.size();
        json::write_string(out_, decoded_);
        written = out_.size() - before;
      } else {
        piece_.clear();
        json::write_string(piece_, decoded_);
        written = piece_.size();
        emit(piece_);
      }
    }
    if (least != nullptr) *least = written;
    return key;
  }

  // The hash of the written text of the key string() has just read: the key itself, or the text
  // it decoded (still in decoded_) written again, so that its escapes are not decoded twice.
  std::uint32_t hash_read(const Key& key) {
    if (key.plain) return hash_text(text_.substr(key.at, key.length));
    left_.clear();
    json::write_string(left_, decoded_);
    return hash_text(left_);
  }

  // The written text of a key: the key itself, or its escapes written again in `buffer`.
  std::string_view spelled(const Key& key, std::string& buffer) {
    const std::string_view source = text_.substr(key.at, key.length);
    if (key.plain) return source;
    const std::size_t resume = reader_.index_;
    reader_.index_ = key.at;
    decoded_.clear();
    reader_.string(decoded_);
    reader_.index_ = resume;
    buffer.clear();
    json::write_string(buffer, decoded_);
    return buffer;
  }

  bool same(const Key& a, const Key& b) {
    if (a.plain && b.plain) {
      return a.length == b.length && std::memcmp(&text_[a.at], &text_[b.at], a.length) == 0;
    }
    return spelled(a, left_) == spelled(b, right_);
  }

  // The key whose opening quote is at `at` (text already checked).
  Key key_at(std::size_t at) const {
    Key key{at};
    const char* const begin = text_.data();
    const char* i = begin + at + 1;
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(i, '"', text_.size() - (i - begin)));
      const auto* escape = static_cast<const char*>(std::memchr(i, '\\', quote - i));
      if (escape == nullptr) {
        key.length = static_cast<std::size_t>(quote + 1 - (begin + at));
        return key;
      }
      key.plain = false;
      i = escape + 2;
    }
  }

  std::size_t grown(std::size_t least, std::size_t more) const {
    return more >= cap_ - least ? cap_ : least + more;
  }

  // The least an object of `keys` different keys can be written as: `{"":0,"a":0,...}`.
  std::size_t least_object(std::size_t keys) const { return grown(1, grown(0, 5 * keys)); }

  // How many plans there were when a list or an object began.
  struct Marks {
    std::size_t plans;
    std::size_t kept;
  };
  Marks mark() const { return {plans_.size(), kept_.size()}; }
  void give_up(const Marks& marks) {
    plans_.resize(marks.plans);
    kept_.resize(marks.kept);
  }

  // ---- The first walk: writing while no object has repeated a key, planning those that do.

  std::size_t walk_object(int depth) {
    const std::size_t object_at = reader_.index_ - base_;
    emit('{');
    if (!reader_.open_object()) {
      emit('}');
      return 2;
    }
    const Marks marks = mark();
    const std::size_t first = notes_.size();
    std::size_t merged = 0;           // notes left by the last merge
    std::size_t previous = kNoLimit;  // the note of the member before, while it is known
    bool repeats = false;
    Key last;
    for (;;) {
      reader_.open_key();
      const Key key = string();
      const Note member = note(hash_read(key), key.at - base_);
      if (previous != kNoLimit && hash_of(notes_[previous]) == hash_of(member) && same(last, key)) {
        // A run of members of one key: only where its last one starts counts (see close).
        notes_[previous] = member;
        repeats = true;
        writing_ = false;
      } else {
        previous = notes_.size();
        notes_.push_back(member);
      }
      last = key;
      reader_.colon();
      emit(':');
      value(depth + 1);
      if (notes_.size() - first >= merged + std::max<std::size_t>(kMergeAfter, 2 * merged)) {
        std::size_t keys = 0;
        merged = merge(first, repeats, keys);
        previous = kNoLimit;
        if (least_object(keys) >= cap_ && !writing_) {
          notes_.resize(first);
          give_up(marks);
          reader_.skip_members(depth);
          return cap_;
        }
      }
      if (!reader_.next_member()) break;
      emit(',');
    }
    const std::size_t keys = close(object_at, first, repeats);
    emit('}');
    notes_.resize(first);
    return least_object(keys);
  }

  // Sorts the notes of the object open from notes_[first] on and keeps, of each key that more
  // than two of them note, the first and the last; sets `repeats` when a key has two or more, and
  // `keys` to a count of keys that is never more than it has (keys whose hashes collide count
  // once). Gives how many notes are left.
  std::size_t merge(std::size_t first, bool& repeats, std::size_t& keys) {
    const auto begin = notes_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = notes_.end();
    std::sort(begin, end);
    auto to = begin;
    for (auto run = begin; run != end;) {
      const auto run_end =
          std::find_if_not(run + 1, end, [&](Note m) { return hash_of(m) == hash_of(*run); });
      ++keys;
      if (run_end - run > 1 && all_one_key(run, run_end)) {
        repeats = true;
        writing_ = false;
        *to++ = *run;
        *to++ = *(run_end - 1);
      } else {
        to = std::copy(run, run_end, to);
      }
      run = run_end;
    }
    notes_.erase(to, end);
    return notes_.size() - first;
  }

  // Plans the object at `object_at` whose members are noted from notes_[first] on, when it repeats
  // a key (`repeats`: one of its runs of one key already did). Each of its keys is then kept once,
  // in the place where it came first, with the member where it came last. A note stands for a run
  // of members of one key that no other member interrupts, so that the first note of a key is
  // ordered among the other keys as the key's first member is. Gives how many keys it has.
  std::size_t close(std::size_t object_at, std::size_t first, bool repeats) {
    const auto begin = notes_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = notes_.end();
    std::sort(begin, end);
    const auto alike = [](Note a, Note b) { return hash_of(a) == hash_of(b); };
    if (!repeats && std::adjacent_find(begin, end, alike) == end) {
      return static_cast<std::size_t>(end - begin);
    }
    // Each key becomes one note, `first << 32 | last`, written over the notes it is made of.
    auto to = begin;
    for (auto run = begin; run != end;) {
      const auto run_end = std::find_if_not(run + 1, end, [&](Note m) { return alike(m, *run); });
      if (run_end - run == 1) {
        *to++ = note(at_of(*run), at_of(*run));
      } else if (all_one_key(run, run_end)) {
        *to++ = note(at_of(*run), at_of(*(run_end - 1)));
        repeats = true;
      } else {
        to = tell_apart(run, run_end, to, repeats);
      }
      run = run_end;
    }
    const auto keys = static_cast<std::size_t>(to - begin);
    if (!repeats) return keys;
    std::sort(begin, to);
    plans_.push_back({static_cast<std::uint32_t>(object_at),
                      static_cast<std::uint32_t>(kept_.size()), static_cast<std::uint32_t>(keys)});
    for (auto kept = begin; kept != to; ++kept) kept_.push_back(static_cast<std::uint32_t>(*kept));
    writing_ = false;
    return keys;
  }

  bool all_one_key(std::vector<Note>::iterator run, std::vector<Note>::iterator run_end) {
    const Key first = key_at(base_ + at_of(*run));
    return std::all_of(run + 1, run_end,
                       [&](Note member) { return same(first, key_at(base_ + at_of(member))); });
  }

  // The keys of a run whose hashes collide, grouped by their written text; writes one note per key
  // from `to` on and gives where they end.
  std::vector<Note>::iterator tell_apart(std::vector<Note>::iterator run,
                                         std::vector<Note>::iterator run_end,
                                         std::vector<Note>::iterator to, bool& repeats) {
    spelled_.clear();
    spellings_.clear();
    // Sized once: grown, it would hold its old and new buffers at once.
    spelled_.reserve(static_cast<std::size_t>(run_end - run));
    const auto text = [this](const Spelled& key) {
      return key.spelling == Spelled::kItself
                 ? text_.substr(base_ + key.at, key.length)
                 : std::string_view(spellings_).substr(key.spelling, key.length);
    };
    for (auto member = run; member != run_end; ++member) {
      const Key key = key_at(base_ + at_of(*member));
      if (key.plain) {
        spelled_.push_back(
            {0, at_of(*member), static_cast<std::uint32_t>(key.length), Spelled::kItself});
      } else {
        const auto from = static_cast<std::uint32_t>(spellings_.size());
        spellings_ += spelled(key, left_);
        spelled_.push_back(
            {0, at_of(*member), static_cast<std::uint32_t>(spellings_.size() - from), from});
      }
    }
    for (Spelled& key : spelled_) key.second = second_hash(text(key));
    std::sort(spelled_.begin(), spelled_.end(), [&](const Spelled& a, const Spelled& b) {
      if (a.second != b.second) return a.second < b.second;
      const int order = text(a).compare(text(b));
      return order < 0 || (order == 0 && a.at < b.at);
    });
    for (auto same = spelled_.begin(); same != spelled_.end();) {
      const auto same_end = std::find_if(same + 1, spelled_.end(),
                                         [&](const Spelled& k) { return text(k) != text(*same); });
      if (same_end - same > 1) repeats = true;
      *to++ = note(same->at, (same_end - 1)->at);
      same = same_end;
    }
    return to;
  }

  // ---- The second walk: the value written again, planned objects from their plans.

  void write_object(int depth) {
    const std::uint32_t object_at = static_cast<std::uint32_t>(reader_.index_ - base_);
    const auto plan =
        std::lower_bound(plans_.begin(), plans_.end(), object_at,
                         [](const Plan& p, std::uint32_t at) { return p.object_at < at; });
    emit('{');
    if (plan == plans_.end() || plan->object_at != object_at) {
      if (!reader_.open_object()) {
        emit('}');
        return;
      }
      for (;;) {
        reader_.open_key();
        string();
        reader_.colon();
        emit(':');
        value(depth + 1);
        if (done()) return;
        if (!reader_.next_member()) break;
        emit(',');
      }
      emit('}');
      return;
    }
    // The object's last member is always kept: its '}' follows the last of the members read.
    std::size_t end = 0;
    for (std::uint32_t i = 0; i < plan->count; ++i) {
      if (i != 0) emit(',');
      reader_.index_ = base_ + kept_[plan->begin + i];
      string();
      reader_.colon();
      emit(':');
      value(depth + 1);
      if (done()) return;
      end = std::max(end, reader_.index_);
    }
    reader_.index_ = end;
    reader_.next_member();
    emit('}');
  }

  json_reader::Reader& reader_;
  const std::string_view text_;
  std::string& out_;
  const std::size_t cap_;    // the limit and one byte, or no limit
  const std::size_t base_;   // where the value starts in the text
  bool planning_ = true;     // the first walk
  bool writing_ = true;      // out_ is being written
  std::vector<Note> notes_;  // the members of the objects open in the first walk
  std::vector<Plan> plans_;
  std::vector<std::uint32_t> kept_;
  std::vector<Spelled> spelled_;
  std::string decoded_;  // a string with escapes, decoded
  std::string piece_;    // a string's written text past the room left
  std::string left_;     // keys with escapes, written again to be compared
  std::string right_;
  std::string spellings_;  // the written texts of colliding keys with escapes
};

void write(json_reader::Reader& reader, std::string& out, int depth, std::size_t limit) {
  Writer(reader, out, limit).write(depth);
}

}  // namespace value_text
