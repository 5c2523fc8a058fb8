// A value's text as json::serialize writes the boost::json value read from it, written straight
// from the JSON text without building the value: numbers and strings in serialize's spelling, and
// in an object that repeats a key, that key's last value in the place where the key came first.
//
// The writer walks the value once, writing it as it stands and noting the members of each object
// still open: the hash of each key's written text and where the key starts (8 bytes a member, one
// note for a run of members of one key). A large object's notes are merged while it is open, and
// once more when it closes: sorted by hash, each key is cut to its first and last note. Keys whose
// hashes collide are told apart by the text they decode to and held apart from the notes, 16 bytes
// each (a plain key's text is found again where it came first; a key with an escape keeps its
// decoding apart), again with only their first and last members: two keys that share a hash,
// repeated, keep four places. While no object repeats a key, that one walk is the writing. An
// object that does keeps a plan (where the last member of each of its keys starts, in the order the
// keys came first), and the writing stops there; a second walk then writes the value from the
// start, taking each planned object's members from its plan, so that a member that a later one of
// its key replaces is never visited. Every byte of the text is walked at most twice and written at
// most twice, whatever the depth and however the keys repeat.
//
// What is held beside the text written: the notes and the colliding keys of the open objects (and
// the decodings of those with escapes); while a merge runs, the keys it tells apart that are new
// (16 bytes each, and 4 for where each goes), room for them among the colliding keys (grown by
// half again, and filled from the back; a close's plan takes them where they are), and a group of
// colliding notes being told apart, split where the notes stand (and the decodings of those with
// escapes); what a large merge used is let go of when it ends. The plans: 4 bytes a key of each
// object that repeats one, made over the object's notes, and while it is planned, 8 bytes for
// each of its colliding keys; scratch texts of a key's length. An object that repeats no key plans
// nothing and holds nothing per key when it closes. A member that the next one of its key
// replaces leaves no plan behind, and once the writing has stopped, a large object is merged as
// soon as the keys it has read could prove it over the limit.
//
// Keys are read again to be told apart, a bounded number of times each, whatever their spelling,
// their length, their object's size and how often they repeat. A key's end is found in one pass.
// A member's key is compared with the one before it, and once again, at the merge or close after
// it is read, with the latest member of its hash already compared, which is read once for all
// the members compared with it, no further than the first of them allows, and stands so in one
// merge at most. Keys are compared by the text they decode to. Keys whose hashes collide and
// differ are grouped by that text byte by byte (a radix sort), each byte of each key looked at no
// more than twice, and placed among the keys of their hash already told apart as two sorted lists
// are merged, each pair compared from where both are known to agree with the last key placed: a
// key held is read only where it matches one being placed, and where the two first differ.
// write() counts the readings of a key's bytes: the walks' readings, the hashing, the comparisons,
// the key searches, the decodings, the radix's looks and the placing's. It does not count the
// copies of what was read (a decoding kept, a key written) nor what the reader skips. And it counts
// the notes its sorts sorted. Both are a few times the value's text.
//
// A limit stops the writing where the text would pass it, so the text never holds more than the
// limit and one byte. The first walk still goes to the end of the value, checking it and finding
// its repeats: without one the text is over the limit as it stands; with one, the second walk
// writes what the value keeps, again no further than the limit and one byte. Once the writing has
// stopped, a list or an object whose text is over the limit whatever follows (counted from what it
// must keep: each of its keys, at least) is only checked to its end, and plans nothing: what a text
// over the limit costs beyond the limit is reading it, and noting the members of its objects until
// they are proven over it.
//
// Includes core only. A write serves one value of one Reader, on the reader's thread.
#pragma once

#include <cstddef>
#include <string>

namespace json_reader {
class Reader;
}

namespace value_text {

// What writing a value cost beside its text (see above for what is counted).
struct Cost {
  std::size_t key_bytes_read = 0;  // every reading of a key, its first included
  std::size_t notes_sorted = 0;    // each note (or kept key) once for each sort that held it
};

// Writes the value that begins at the reader's position (at nesting depth `depth`) into `out`
// (empty), and consumes it: its whole text when that is at most `limit` bytes long, else `limit` +
// 1 bytes, whose length tells that it is over (a `limit` of SIZE_MAX: none). Gives what it cost,
// at most a few times the value's text. Throws what the reader throws for text that is not JSON,
// and std::length_error when the value starts 2 GiB or more before the end of the reader's text.
Cost write(json_reader::Reader& reader, std::string& out, int depth, std::size_t limit);

}  // namespace value_text
