#include "core/value_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace value_text {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// An open object's notes are merged (each key cut to its first and last note) once this many have
// been added since the last merge, or twice as many as it holds if more.
constexpr std::size_t kMergeAfter = 1024;

// Where a member starts, counted from the value's start, in 32 bits: values start less than 2 GiB
// before their text ends.
constexpr std::size_t kMostAt = (std::size_t{1} << 31) - 1;

// While a group of notes is told apart, a key with an escape is marked beside where it starts,
// which is less than kMostAt.
constexpr std::uint32_t kSpeltAt = std::uint32_t{1} << 31;

// A spelling with escapes is at most this many times as long as the text it decodes to (a
// "\u0041" for an "A"), so a key longer than that many times another's is not the same key.
constexpr std::size_t kMostSpelledPerByte = 6;

std::uint32_t hash_text(std::string_view written) {
  const std::size_t hash = std::hash<std::string_view>{}(written);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// A member of an open object: the hash of its key's written text, and where the key starts. One
// note stands for a run of members of one key that no other member interrupts (where the run's
// last member starts). Notes compare by hash, then by where they start, so that sorted, each
// hash's notes stand together in the order of the text. (A group of notes being told apart, and
// an object's plan being made, use a note's two halves for other numbers: see tell_apart, close.)
class Note {
 public:
  Note() = default;
  Note(std::uint32_t hash, std::size_t at) : bits_(std::uint64_t{hash} << 32 | at) {}
  std::uint32_t hash() const { return static_cast<std::uint32_t>(bits_ >> 32); }
  std::uint32_t at() const { return static_cast<std::uint32_t>(bits_); }
  friend auto operator<=>(Note, Note) = default;

 private:
  std::uint64_t bits_ = 0;
};

// A key of an open object whose hash other keys of it share, told apart from them by the text it
// decodes to. Such keys are held apart from the notes, sorted by hash and, within a hash, by that
// text, each with the length of the text it shares with the one before it, so that the keys a
// merge brings are placed among them without reading again what they share. A plain key's text is
// found again from its first member, between its quotes; a key with an escape is spelt: its
// decoding, and what it shares, are kept apart (Spelling).
struct Distinct {
  static constexpr std::uint32_t kSpelt = std::uint32_t{1} << 31;
  std::uint32_t hash;
  std::uint32_t first;   // where its first member starts
  std::uint32_t last;    // where its last member starts
  std::uint32_t shared;  // bytes of its text alike in the key before it (0 for the first); for a
                         // spelt key, kSpelt and where its Spelling is
};

// A key with an escape, decoded: where its first member starts, where its decoding starts in a
// buffer of decodings and how long it is, and (for a distinct key) what it shares.
struct Spelling {
  std::uint32_t at;
  std::uint32_t decoding;
  std::uint32_t length;
  std::uint32_t shared;
};

// The spellings of a list of keys, with their decodings.
struct Spellings {
  std::vector<Spelling> list;
  std::string decodings;
};

}  // namespace

class Writer {
 public:
  Writer(json_reader::Reader& reader, std::string& out, std::size_t limit)
      : reader_(reader),
        text_(reader.text_),
        out_(out),
        cap_(limit == kNoLimit ? kNoLimit : limit + 1),
        base_(reader.index_) {
    if (text_.size() - base_ > kMostAt) {
      throw std::length_error("a value text must start less than 2 GiB before its text ends");
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (!reader_.discarding()) return;
    for (std::string* scratch : {&decoded_, &piece_, &left_, &right_, &told_spellings_.decodings,
                                 &held_spellings_.decodings}) {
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
    if (phase_ == Phase::writing || (plans_.empty() && out_.size() == cap_)) return;
    // What the first walk held is let go of (its texts are kept, to be discarded at the end).
    std::vector<Note>().swap(notes_);
    std::vector<Distinct>().swap(distinct_);
    std::vector<Spelling>().swap(held_spellings_.list);
    let_go_of_telling();
    std::sort(plans_.begin(), plans_.end(),
              [](const Plan& a, const Plan& b) { return a.object_at < b.object_at; });
    const std::size_t end = reader_.index_;
    if (reader_.discarding()) reader_.discard(out_);
    out_.clear();
    phase_ = Phase::rewriting;
    reader_.index_ = base_;
    value(depth);
    reader_.index_ = end;
  }

  Cost cost() const { return {key_bytes_read_, notes_sorted_}; }

 private:
  enum class Phase {
    writing,    // the first walk, writing the value as it stands
    planning,   // the first walk once a repeat or the limit stopped the writing: it checks the
                // rest and plans the objects that repeat a key
    rewriting,  // the second walk, writing the value from the plans
    done,       // the second walk, stopped at the limit
  };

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

  // What the last merge of an open object left: its notes (first and last of each key whose hash
  // is its own), how many keys it has, and where the text stood, so that the notes of members
  // read since are told from those a merge has already compared.
  struct Merged {
    std::size_t notes = 0;
    std::size_t keys = 0;
    std::uint32_t fresh_from = 0;
  };

  // An object open in the first walk: where its notes, its distinct keys and their spellings
  // start, and its last merge.
  struct Open {
    std::size_t object_at;
    std::size_t notes;
    std::size_t distinct;
    std::size_t spellings;
    std::size_t decodings;
    Merged merged;
  };

  // Notes of a group [begin, end) alike in their first `depth` bytes, waiting to be split further
  // (`ended`: all of them end there), and how many bytes the first of them shares with the text
  // told apart before it.
  struct Part {
    std::uint32_t begin;
    std::uint32_t end;
    std::size_t depth;
    std::size_t shared;
    bool ended;
  };

  bool first_walk() const { return phase_ == Phase::writing || phase_ == Phase::planning; }
  bool writes() const { return phase_ == Phase::writing || phase_ == Phase::rewriting; }
  bool done() const { return phase_ == Phase::done; }
  void stop_writing() {
    if (phase_ == Phase::writing) phase_ = Phase::planning;
  }

  // Appends to the text; one that would pass the limit gets up to the limit and one byte, and the
  // writing stops.
  void emit(std::string_view piece) {
    if (!writes()) return;
    const std::size_t room = cap_ - out_.size();
    if (piece.size() < room) {
      out_.append(piece);
      return;
    }
    out_.append(piece.data(), room);
    phase_ = phase_ == Phase::writing ? Phase::planning : Phase::done;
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
        if (first_walk()) return walk_object(depth);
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
            if (least >= cap_ && phase_ == Phase::planning) {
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
          if (!writes()) {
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
    if (writes()) {
      // Written again, a string is never longer than its source: when the source fits, so does
      // it.
      if (key.length < cap_ - out_.size()) {
        const std::size_t before = out_.size();
        json::write_string(out_, decoded_);
        written = out_.size() - before;
      } else {
        // Each byte decoded is written as one byte or more: the written text of as many as there
        // is room for reaches past the room, and no more of it is needed.
        const std::size_t room = cap_ - out_.size();
        piece_.clear();
        json::write_string(piece_, std::string_view(decoded_).substr(0, room));
        if (decoded_.size() <= room) written = piece_.size();
        emit(piece_);
      }
    }
    if (least != nullptr) *least = written;
    return key;
  }

  // A member's key, read as string() reads it: to its end, then, when it holds an escape, again
  // from its start to be decoded.
  Key read_key() {
    const Key key = string();
    key_bytes_read_ += key.plain ? key.length : 3 * key.length;
    return key;
  }

  // The hash of the written text of the key read_key() has just read: the key itself, or the
  // text it decoded (still in decoded_) written again, so that its escapes are not decoded twice.
  std::uint32_t hash_read(const Key& key) {
    if (key.plain) {
      key_bytes_read_ += key.length;
      return hash_text(text_.substr(key.at, key.length));
    }
    left_.clear();
    json::write_string(left_, decoded_);
    key_bytes_read_ += decoded_.size() + left_.size();
    return hash_text(left_);
  }

  // The text a key decodes to: the text between its quotes, or its escapes decoded in `buffer`.
  // Keys are one key when they decode alike: their written texts are then alike too.
  std::string_view decoded(const Key& key, std::string& buffer) {
    if (key.plain) return text_.substr(key.at + 1, key.length - 2);
    const std::size_t resume = reader_.index_;
    reader_.index_ = key.at;
    buffer.clear();
    reader_.string(buffer);  // finds the end, then decodes
    reader_.index_ = resume;
    key_bytes_read_ += 2 * key.length;
    return buffer;
  }

  bool same(const Key& a, const Key& b) { return decodes_to(b, decoded(a, right_), left_); }

  // The key whose opening quote is at `at` (text already checked), found in one pass: each byte
  // is looked at once for the closing quote and once for an escape. A key longer than `most`
  // bytes, quotes included, is not looked for past them: nullopt.
  std::optional<Key> key_at(std::size_t at, std::size_t most = kNoLimit) {
    const char* const begin = text_.data() + at;
    const char* const end = begin + std::min(most, text_.size() - at);
    const auto find = [end](const char* from, char c) {
      return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
    };
    Key key{at};
    const char* i = begin + 1;
    const char* quote = find(i, '"');
    while (quote != nullptr) {
      const auto* escape =
          static_cast<const char*>(std::memchr(i, '\\', static_cast<std::size_t>(quote - i)));
      if (escape == nullptr) break;
      key.plain = false;
      i = escape + 2;
      if (i > quote) quote = find(i, '"');  // that quote was the escaped one
    }
    if (quote == nullptr) {
      key_bytes_read_ += 2 * static_cast<std::size_t>(end - begin);
      return std::nullopt;
    }
    key.length = static_cast<std::size_t>(quote + 1 - begin);
    key_bytes_read_ += 2 * key.length;
    return key;
  }

  // Whether `key` decodes to `text`, decoding it in `buffer` (which must not hold `text`).
  bool decodes_to(const Key& key, std::string_view text, std::string& buffer) {
    const std::string_view mine = decoded(key, buffer);
    if (mine.size() != text.size()) return false;
    key_bytes_read_ += 2 * mine.size();
    return mine == text;
  }

  std::size_t grown(std::size_t least, std::size_t more) const {
    return more >= cap_ - least ? cap_ : least + more;
  }

  // The least an object of `keys` different keys can be written as: `{"":0,"a":0,...}`.
  std::size_t least_object(std::size_t keys) const { return grown(1, grown(0, 5 * keys)); }

  // How many plans there were when a list, an object or a member's value began.
  struct Marks {
    std::size_t plans = 0;
    std::size_t kept = 0;
  };
  Marks mark() const { return {plans_.size(), kept_.size()}; }
  void give_up(const Marks& marks) {
    plans_.resize(marks.plans);
    kept_.resize(marks.kept);
  }

  // ---- The first walk: writing while no object has repeated a key, planning those that do.

  std::size_t walk_object(int depth) {
    Open open{reader_.index_ - base_,
              notes_.size(),
              distinct_.size(),
              held_spellings_.list.size(),
              held_spellings_.decodings.size(),
              {}};
    emit('{');
    if (!reader_.open_object()) {
      emit('}');
      return 2;
    }
    const Marks marks = mark();
    std::size_t previous = kNoLimit;  // the note of the member before, while it is known
    Marks previous_value;             // the plans when the value of the member before began
    bool repeats = false;
    Key last;
    for (;;) {
      reader_.open_key();
      const Key key = read_key();
      const Note member(hash_read(key), key.at - base_);
      if (previous != kNoLimit && notes_[previous].hash() == member.hash() && same(last, key)) {
        // A run of members of one key: only where its last one starts counts (see close), and
        // the member this one replaces is never written, nor what was planned inside it.
        notes_[previous] = member;
        give_up(previous_value);
        repeats = true;
        stop_writing();
      } else {
        previous = notes_.size();
        notes_.push_back(member);
      }
      last = key;
      reader_.colon();
      emit(':');
      previous_value = mark();
      value(depth + 1);
      if (merge_due(open)) {
        merge(open, repeats);
        previous = kNoLimit;
        if (phase_ == Phase::planning && least_object(open.merged.keys) >= cap_) {
          let_go(open);
          give_up(marks);
          reader_.skip_members(depth);
          return cap_;
        }
      }
      if (!reader_.next_member()) break;
      emit(',');
    }
    const std::size_t keys = close(open, repeats);
    emit('}');
    let_go(open);
    return least_object(keys);
  }

  // Lets go of what the first walk holds for an object that closes or is given up.
  void let_go(const Open& open) {
    notes_.resize(open.notes);
    distinct_.resize(open.distinct);
    held_spellings_.list.resize(open.spellings);
    held_spellings_.decodings.resize(open.decodings);
  }

  // Whether an open object is merged now: once the notes added since its last merge are as many
  // as kMergeAfter, or twice as many as it holds; and, once the writing has stopped, as soon as
  // they could prove the object over the limit (keys enough, if all were new) and are at least a
  // quarter as many as it holds, so that merging costs a few times what the object has added.
  bool merge_due(const Open& open) const {
    const std::size_t fresh = notes_.size() - open.notes - open.merged.notes;
    // Its notes left and its distinct keys (those of the objects inside it are let go of).
    const std::size_t held = open.merged.notes + distinct_.size() - open.distinct;
    if (fresh >= std::max(kMergeAfter, 2 * held)) return true;
    return phase_ == Phase::planning && fresh != 0 && 4 * fresh >= held &&
           least_object(open.merged.keys + fresh) >= cap_;
  }

  // Whether a group of notes of one hash, sorted, are all of one key. Those that a merge has
  // compared are (those of members read before it, at before `fresh_from`), and the last of them
  // stands for them: each note read since is compared with it, once. It is read once for the
  // group, no further than the first note compared with it allows: whatever its spelling, a key
  // that is the same is at most kMostSpelledPerByte times as long as the text that note decodes
  // to. Each note stands for its group so in one merge at most: the next finds a later one in its
  // place, or tells the group's keys apart (tell_apart).
  bool one_key(std::span<const Note> group, std::uint32_t fresh_from) {
    if (group.size() == 1) return true;
    auto fresh = std::partition_point(group.begin(), group.end(),
                                      [&](Note note) { return note.at() < fresh_from; });
    if (fresh == group.end()) return true;
    std::optional<Key> standing;
    if (fresh == group.begin()) {
      standing = key_at(base_ + fresh->at());
      ++fresh;
    }
    std::optional<std::string_view> standing_text;  // the standing key's, decoded
    for (; fresh != group.end(); ++fresh) {
      const Key key = *key_at(base_ + fresh->at());
      if (!standing) {
        standing =
            key_at(base_ + std::prev(fresh)->at(), kMostSpelledPerByte * (key.length - 2) + 2);
        if (!standing) return false;
      }
      if (!standing_text) standing_text = decoded(*standing, right_);
      if (!decodes_to(key, *standing_text, left_)) return false;
    }
    return true;
  }

  // Sorts the notes of the open object and cuts each key to its first and last note. The keys of
  // a group of one hash that differ are told apart by their texts and held apart from the notes,
  // as distinct keys; the notes of a hash that distinct keys hold are told apart and placed among
  // them. Sets `repeats` when a key has two members or more. The last merge, at the object's
  // close (`closing`), leaves the keys it adds in told_, where its plan finds them: nothing places
  // a key among the object's distinct keys after it.
  void merge(Open& open, bool& repeats, bool closing = false) {
    const std::span<Note> notes(notes_.data() + open.notes, notes_.size() - open.notes);
    std::sort(notes.begin(), notes.end());
    notes_sorted_ += notes.size();
    const std::size_t distinct_end = distinct_.size();
    std::size_t distinct = open.distinct;  // the first distinct key of a hash not yet passed
    std::size_t to = 0;
    std::size_t keys = 0;
    for (std::size_t run = 0; run != notes.size();) {
      const std::uint32_t hash = notes[run].hash();
      std::size_t run_end = run + 1;
      while (run_end != notes.size() && notes[run_end].hash() == hash) ++run_end;
      const std::span<Note> group = notes.subspan(run, run_end - run);
      run = run_end;
      while (distinct != distinct_end && distinct_[distinct].hash < hash) ++distinct;
      std::size_t held_end = distinct;
      while (held_end != distinct_end && distinct_[held_end].hash == hash) ++held_end;
      if (held_end == distinct && one_key(group, open.merged.fresh_from)) {
        ++keys;
        notes[to++] = group.front();
        if (group.size() > 1) {
          notes[to++] = group.back();
          repeats = true;
        }
        continue;
      }
      // Room among the distinct keys for every new key of the merge so far, made before the
      // group's keys are told: moved while they are held, the keys would be held twice beside them.
      if (!closing) reserve(distinct_, distinct_.size() + told_.size() + group.size());
      const std::size_t told = tell_apart(group, hash);
      if (held_end != distinct) {
        join(distinct, held_end, told, repeats);
        distinct = held_end;
      } else {
        for (std::size_t i = told; i != told_.size();) add(i++, distinct, repeats);
      }
      told_.resize(inserted_.size());  // the keys told apart that are new
    }
    notes_.resize(open.notes + to);
    if (!closing) insert_told();
    if (repeats) stop_writing();
    open.merged = {to, keys + distinct_.size() - open.distinct + told_.size(),
                   static_cast<std::uint32_t>(reader_.index_ - base_)};
  }

  // Closes the open object with a last merge, and when it repeats a key (`repeats`: a run or a
  // merge found one), plans it: each of its keys kept once, in the place where it came first, with
  // the member where it came last. A note stands for a run of members of one key that no other
  // member interrupts, so that the first note of a key is ordered among the other keys as the
  // key's first member is. Gives how many keys it has.
  //
  // The plan is made over the object's notes: each key becomes a note of where its first member
  // starts, in the hash's stead, and where its last starts; sorted, they stand in the order the
  // keys came first.
  std::size_t close(Open& open, bool repeats) {
    merge(open, repeats, true);
    if (!repeats) {
      forget_told();
      return open.merged.keys;
    }
    std::size_t to = open.notes;
    for (std::size_t i = open.notes, end = open.notes + open.merged.notes; i != end; ++i) {
      const bool pair = i + 1 != end && notes_[i + 1].hash() == notes_[i].hash();
      const std::uint32_t first = notes_[i].at();
      notes_[to++] = Note(first, notes_[pair ? ++i : i].at());
    }
    notes_.resize(to);
    reserve(notes_, to + distinct_.size() - open.distinct + told_.size());
    for (std::size_t i = open.distinct; i != distinct_.size(); ++i) {
      notes_.emplace_back(distinct_[i].first, distinct_[i].last);
    }
    for (const Distinct& key : told_) notes_.emplace_back(key.first, key.last);
    forget_told();
    const std::span<const Note> keys(notes_.data() + open.notes, notes_.size() - open.notes);
    std::sort(notes_.begin() + static_cast<std::ptrdiff_t>(open.notes), notes_.end());
    notes_sorted_ += keys.size();
    plans_.push_back({static_cast<std::uint32_t>(open.object_at),
                      static_cast<std::uint32_t>(kept_.size()),
                      static_cast<std::uint32_t>(keys.size())});
    reserve(kept_, kept_.size() + keys.size());
    for (const Note key : keys) kept_.push_back(key.at());
    return keys.size();
  }

  // ---- Keys whose hashes collide, told apart by the text they decode to.

  // Tells the noted keys of `group`, all of `hash`, apart: appends to told_ one distinct key for
  // each text, in the order of the texts, each with the length of the text it shares with the one
  // before it, and gives where they start. The decodings of those with an escape stay in
  // told_spellings_ until the next group. The group is split byte by byte where it stands (a radix
  // sort that moves past the bytes all of a part share at once), so that each byte of each text is
  // looked at no more than twice, whatever the texts share: while it is split, a note's hash gives
  // way to its text's byte at the place the part is split at (see split), and a key with an
  // escape has kSpeltAt beside where it starts.
  std::size_t tell_apart(std::span<Note> group, std::uint32_t hash) {
    const std::size_t from = told_.size();
    told_spellings_.list.clear();
    told_spellings_.decodings.clear();
    // Room for the group's keys at once: grown key by key, a buffer would be held twice at times.
    reserve(told_, from + group.size());
    reserve(inserted_, from + group.size());
    Spellings& spellings = told_spellings_;
    for (Note& note : group) {
      const Key key = *key_at(base_ + note.at());
      if (key.plain) continue;
      const auto start = static_cast<std::uint32_t>(spellings.decodings.size());
      spellings.decodings += decoded(key, left_);
      spellings.list.push_back(
          {note.at(), start, static_cast<std::uint32_t>(spellings.decodings.size() - start), 0});
      note = Note(hash, note.at() | kSpeltAt);
    }
    parts_.clear();
    parts_.push_back({0, static_cast<std::uint32_t>(group.size()), 0, 0, false});
    while (!parts_.empty()) {
      Part part = parts_.back();
      parts_.pop_back();
      if (part.ended || part.end - part.begin == 1) {
        tell(group, part, hash);
        continue;
      }
      part.depth = shared_prefix(group, part);
      split(group, part);
    }
    return from;
  }

  // Makes room for `size` items, half again what `items` had room for at least: room for a
  // group's keys at once, and for all of a merge's in a few steps.
  template <class T>
  static void reserve(std::vector<T>& items, std::size_t size) {
    if (items.capacity() < size) items.reserve(std::max(size, items.capacity() / 2 * 3));
  }

  // A part whose keys are one text: one distinct key, placed by its first member and written
  // with its last; its text is that of its first.
  void tell(std::span<const Note> group, const Part& part, std::uint32_t hash) {
    const auto place = [&](std::uint32_t i) { return group[i].at() & ~kSpeltAt; };
    std::uint32_t first = part.begin;
    std::uint32_t last = place(first);
    for (std::uint32_t i = part.begin + 1; i < part.end; ++i) {
      if (place(i) < place(first)) first = i;
      last = std::max(last, place(i));
    }
    Distinct key{hash, place(first), last, static_cast<std::uint32_t>(part.shared)};
    if ((group[first].at() & kSpeltAt) != 0) {
      const std::uint32_t spelling = spelling_at(key.first);
      told_spellings_.list[spelling].shared = key.shared;
      key.shared = Distinct::kSpelt | spelling;
    }
    told_.push_back(key);
  }

  // Where the spelling of the key of the group at `at` is among the group's.
  std::uint32_t spelling_at(std::uint32_t at) const {
    const std::vector<Spelling>& list = told_spellings_.list;
    return static_cast<std::uint32_t>(
        std::partition_point(list.begin(), list.end(),
                             [at](const Spelling& spelling) { return spelling.at < at; }) -
        list.begin());
  }

  // The byte a text has at `depth`, or -1 past its end: the text of a plain key between its
  // quotes, which end at the first one after its opening quote at `at`, or a decoding.
  int byte_at(std::uint32_t at, std::size_t depth) const {
    const char c = text_[base_ + at + 1 + depth];
    return c == '"' ? -1 : static_cast<unsigned char>(c);
  }
  static int byte_at(const Spellings& spellings, const Spelling& spelling, std::size_t depth) {
    return depth == spelling.length
               ? -1
               : static_cast<unsigned char>(spellings.decodings[spelling.decoding + depth]);
  }

  // The byte at `depth` of the text of a noted key of a group being told apart.
  int byte_at(Note note, std::size_t depth) const {
    if ((note.at() & kSpeltAt) == 0) return byte_at(note.at(), depth);
    const std::uint32_t at = note.at() & ~kSpeltAt;
    return byte_at(told_spellings_, told_spellings_.list[spelling_at(at)], depth);
  }

  // The byte at `depth` of the text of a distinct key, its spelling among `spellings`.
  int byte_at(const Distinct& key, const Spellings& spellings, std::size_t depth) const {
    if ((key.shared & Distinct::kSpelt) == 0) return byte_at(key.first, depth);
    return byte_at(spellings, spellings.list[key.shared & ~Distinct::kSpelt], depth);
  }

  // What the text of a distinct key shares with the one before it, and setting it.
  static std::size_t shared(const Distinct& key, const Spellings& spellings) {
    if ((key.shared & Distinct::kSpelt) == 0) return key.shared;
    return spellings.list[key.shared & ~Distinct::kSpelt].shared;
  }
  static void share(Distinct& key, Spellings& spellings, std::size_t shared) {
    std::uint32_t& field = (key.shared & Distinct::kSpelt) == 0
                               ? key.shared
                               : spellings.list[key.shared & ~Distinct::kSpelt].shared;
    field = static_cast<std::uint32_t>(shared);
  }

  // How far the texts of a part of two or more are alike: its depth, moved past the bytes all of
  // them share (each looked at once).
  std::size_t shared_prefix(std::span<const Note> group, const Part& part) {
    const Note head = group[part.begin];
    for (std::size_t depth = part.depth;; ++depth) {
      const int byte = byte_at(head, depth);
      ++key_bytes_read_;
      if (byte < 0) return depth;
      for (std::uint32_t i = part.begin + 1; i < part.end; ++i) {
        ++key_bytes_read_;
        if (byte_at(group[i], depth) != byte) return depth;
      }
    }
  }

  // Splits a part by the byte its texts have at its depth (each looked at once), in the order of
  // those bytes, the texts that end there first: each bin is a part of its own, pushed last first
  // so that the parts are told in the order of their texts. Each note's hash holds its bin while
  // the notes are placed with the counts of counts_, which it leaves at zero.
  void split(std::span<Note> group, const Part& part) {
    touched_.clear();
    for (std::uint32_t i = part.begin; i < part.end; ++i) {
      Note& note = group[i];
      ++key_bytes_read_;
      const auto bin = static_cast<std::uint32_t>(byte_at(note, part.depth) + 1);
      note = Note(bin, note.at());
      if (counts_[bin]++ == 0) touched_.push_back(bin);
    }
    std::sort(touched_.begin(), touched_.end());
    std::uint32_t at = part.begin;
    for (const std::size_t bin : touched_) {
      next_[bin] = at;
      at += counts_[bin];
      ends_[bin] = at;
    }
    // Each note is swapped into its bin.
    for (const std::size_t bin : touched_) {
      while (next_[bin] < ends_[bin]) {
        Note note = group[next_[bin]];
        for (std::size_t home = note.hash(); home != bin; home = note.hash()) {
          std::swap(note, group[next_[home]++]);
        }
        group[next_[bin]++] = note;
      }
    }
    // The first bin's first text shares with the text told before it what the part's first does;
    // each other bin's first shares the part's depth with the last text of the bin before it.
    for (auto bin = touched_.rbegin(); bin != touched_.rend(); ++bin) {
      const std::uint32_t end = ends_[*bin];
      const std::uint32_t begin = end - counts_[*bin];
      counts_[*bin] = 0;
      const std::size_t shared = std::next(bin) == touched_.rend() ? part.shared : part.depth;
      parts_.push_back({begin, end, part.depth + 1, shared, *bin == 0});
    }
  }

  // Places the keys told apart from a group's notes, told_[from...], among the distinct keys of
  // their hash, distinct_[begin, end), both in the order of their texts, as two sorted lists of
  // texts are merged: a key already held has its last member moved on; a new one is added. Each
  // of the next two texts knows how much of it is alike in the last one placed; only when that is
  // as much for both are they compared, from there on. So a byte of a distinct key is read only
  // where it matches one of a told key (once for that told key) and where the two first differ:
  // the bytes the distinct keys share are not read again, however many share them.
  void join(std::size_t begin, std::size_t end, std::size_t from, bool& repeats) {
    Spellings& held_spellings = held_spellings_;
    Spellings& told_spellings = told_spellings_;
    std::size_t held = begin;
    std::size_t told = from;
    std::size_t held_shared = 0;  // of distinct_[held], alike in the last one placed
    std::size_t told_shared = 0;  // of told_[told]
    const auto next_held = [&] {
      ++held;
      held_shared = held != end ? shared(distinct_[held], held_spellings) : 0;
    };
    const auto next_told = [&] {
      ++told;
      told_shared = told != told_.size() ? shared(told_[told], told_spellings) : 0;
    };
    while (held != end && told != told_.size()) {
      Distinct& standing = distinct_[held];
      Distinct& fresh = told_[told];
      if (held_shared != told_shared) {
        // The one more alike in the last one placed comes first; the other shares with it what
        // it shares with the last one placed.
        if (held_shared > told_shared) {
          share(standing, held_spellings, held_shared);
          next_held();
        } else {
          share(fresh, told_spellings, told_shared);
          add(told, held, repeats);
          next_told();
        }
        continue;
      }
      std::size_t alike = held_shared;
      int a = 0;
      int b = 0;
      while ((a = byte_at(standing, held_spellings, alike)) ==
                 (b = byte_at(fresh, told_spellings, alike)) &&
             a >= 0) {
        ++alike;
      }
      key_bytes_read_ += 2 * (alike - held_shared + 1);
      const std::size_t both = held_shared;
      if (a == b) {
        standing.last = fresh.last;  // read since, so later
        share(standing, held_spellings, both);
        repeats = true;
        next_held();
        next_told();
      } else if (a < b) {
        share(standing, held_spellings, both);
        next_held();
        told_shared = alike;
      } else {
        share(fresh, told_spellings, both);
        add(told, held, repeats);
        next_told();
        held_shared = alike;
      }
    }
    if (held != end) share(distinct_[held], held_spellings, held_shared);
    for (; told != told_.size(); next_told()) {
      share(told_[told], told_spellings, told_shared);
      add(told, end, repeats);
    }
  }

  // Adds told_[told] to the distinct keys, before distinct_[before] (insert_told): it moves down
  // to stand after the keys the merge has added so far, its spelling kept with theirs.
  void add(std::size_t told, std::size_t before, bool& repeats) {
    Distinct key = told_[told];
    repeats = repeats || key.first != key.last;
    if ((key.shared & Distinct::kSpelt) != 0) {
      Spelling spelling = told_spellings_.list[key.shared & ~Distinct::kSpelt];
      Spellings& held = held_spellings_;
      const std::string_view text =
          std::string_view(told_spellings_.decodings).substr(spelling.decoding, spelling.length);
      spelling.decoding = static_cast<std::uint32_t>(held.decodings.size());
      held.decodings += text;
      key.shared = Distinct::kSpelt | static_cast<std::uint32_t>(held.list.size());
      held.list.push_back(spelling);
    }
    told_[inserted_.size()] = key;
    inserted_.push_back(static_cast<std::uint32_t>(before));
  }

  // Inserts the keys a merge added, told_[i] before distinct_[inserted_[i]], in one pass from the
  // end, in the room made for them.
  void insert_told() {
    if (told_.empty()) return;
    std::size_t from = distinct_.size();
    reserve(distinct_, from + told_.size());
    distinct_.resize(from + told_.size());
    std::size_t to = distinct_.size();
    for (std::size_t i = told_.size(); i-- != 0;) {
      while (from != inserted_[i]) distinct_[--to] = distinct_[--from];
      distinct_[--to] = told_[i];
    }
    forget_told();
  }

  // Ends a merge's keys told apart, letting go of what telling them apart used if it was much.
  void forget_told() {
    told_.clear();
    inserted_.clear();
    if (told_.capacity() > kMergeAfter) let_go_of_telling();
  }

  // Lets go of a merge's scratch: the keys it told apart and where they go, their spellings, and
  // the parts it split.
  void let_go_of_telling() {
    std::vector<Distinct>().swap(told_);
    std::vector<std::uint32_t>().swap(inserted_);
    std::vector<Spelling>().swap(told_spellings_.list);
    release(told_spellings_.decodings);
    std::vector<Part>().swap(parts_);
  }

  // Lets go of a scratch text, discarded first when the reader discards what it lets go of.
  void release(std::string& text) {
    if (reader_.discarding()) reader_.discard(text);
    std::string().swap(text);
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
        read_key();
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
      read_key();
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
  const std::size_t cap_;   // the limit and one byte, or no limit
  const std::size_t base_;  // where the value starts in the text
  Phase phase_ = Phase::writing;
  std::size_t key_bytes_read_ = 0;
  std::size_t notes_sorted_ = 0;
  std::vector<Note> notes_;  // the members of the objects open in the first walk
  std::vector<Plan> plans_;
  std::vector<std::uint32_t> kept_;
  // Keys of the open objects whose hashes collide, each object's sorted by hash and text, and
  // the spellings of those that hold an escape.
  std::vector<Distinct> distinct_;
  Spellings held_spellings_;
  // A merge's scratch: the parts of a group of colliding notes being split, and the spellings of
  // its keys with an escape; the keys told apart, those of earlier groups new among the distinct
  // keys, and where each of those goes.
  std::vector<Part> parts_;
  std::array<std::uint32_t, 257> counts_{};  // a split's bins: past the end, then each byte
  std::array<std::uint32_t, 257> next_{};
  std::array<std::uint32_t, 257> ends_{};
  std::vector<std::size_t> touched_;
  Spellings told_spellings_;
  std::vector<Distinct> told_;
  std::vector<std::uint32_t> inserted_;
  std::string decoded_;  // a string with escapes, decoded
  std::string piece_;    // a string's written text where it passes the room left
  std::string left_;     // keys with escapes, decoded to be compared
  std::string right_;
};

Cost write(json_reader::Reader& reader, std::string& out, int depth, std::size_t limit) {
  Writer writer(reader, out, limit);
  writer.write(depth);
  return writer.cost();
}

}  // namespace value_text
