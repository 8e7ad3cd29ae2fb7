/*
 * Stores a sample as twelve 64-bit payload slots plus one word of 4-bit tags that say how each
 * slot is read. A slot holds signed, unsigned or float bits inline, a boolean or null in the tag
 * alone, text of up to 8 bytes inline with its length in the tag, or a pointer to a heap-held
 * Json. set() clears a slot, freeing any heap value, then encodes the new value, and get() and
 * number() decode it. Copies duplicate each heap value, while moves hand the pointers over by
 * zeroing the source's tags.
 */
#include "fleet/history_point.h"

#include <cstring>

namespace tallyrig {
namespace {

// When a field's tag is kHeap, its payload holds the pointer's bits, written by set() or
// copy_from().
Json* heap_of(std::uint64_t payload) { return reinterpret_cast<Json*>(payload); }

}  // namespace

HistoryPoint::HistoryPoint() = default;

HistoryPoint::~HistoryPoint() {
  for (int f = 0; f < kFieldCount; ++f) clear(static_cast<Field>(f));
}

HistoryPoint::HistoryPoint(const HistoryPoint& other) { copy_from(other); }

// Zeroing the source's tags marks all its fields null, so its destructor frees none of the
// pointers now owned here.
HistoryPoint::HistoryPoint(HistoryPoint&& other) noexcept
    : t(other.t), tags_(other.tags_), payload_(other.payload_) {
  other.tags_ = 0;
}

HistoryPoint& HistoryPoint::operator=(const HistoryPoint& other) {
  if (this != &other) {
    // Frees this point's heap values before copy_from overwrites the payload words that point to
    // them.
    for (int f = 0; f < kFieldCount; ++f) clear(static_cast<Field>(f));
    copy_from(other);
  }
  return *this;
}

HistoryPoint& HistoryPoint::operator=(HistoryPoint&& other) noexcept {
  if (this != &other) {
    for (int f = 0; f < kFieldCount; ++f) clear(static_cast<Field>(f));
    t = other.t;
    payload_ = other.payload_;
    tags_ = other.tags_;
    other.tags_ = 0;
  }
  return *this;
}

void HistoryPoint::copy_from(const HistoryPoint& other) {
  t = other.t;
  // The payload is copied bitwise first. Each heap slot is then replaced with a fresh copy, so the
  // two points never share a pointer.
  payload_ = other.payload_;
  tags_ = other.tags_;
  for (int f = 0; f < kFieldCount; ++f) {
    if (tag(f) == kHeap) {
      payload_[f] = reinterpret_cast<std::uint64_t>(new Json(*heap_of(other.payload_[f])));
    }
  }
}

void HistoryPoint::clear(Field f) {
  if (tag(f) == kHeap) delete heap_of(payload_[f]);
  set_tag(f, kNull);
  // Zeroing leaves no stale bytes past the length of a short text stored later.
  payload_[f] = 0;
}

HistoryPoint HistoryPoint::from_record(double t, const Json& record) {
  HistoryPoint p;
  p.t = t;
  for (int f = 0; f < kFieldCount; ++f) {
    const auto field = static_cast<Field>(f);
    // A record that is not an object is treated as empty, so every field takes its default.
    const auto it = record.is_object() ? record.find(kRecordKeys[f]) : record.end();
    if (it != record.end()) {
      p.set(field, *it);
    } else if (field == kBestDiff || field == kBestSessionDiff) {
      p.set(field, "0");
    } else {
      p.set(field, 0);
    }
  }
  return p;
}

void HistoryPoint::set(Field f, const Json& v) {
  clear(f);
  switch (v.type()) {
    case Json::value_t::null:
      break;
    case Json::value_t::boolean:
      set_tag(f, v.get<bool>() ? kTrue : kFalse);
      break;
    case Json::value_t::number_integer: {
      set_tag(f, kInt);
      const auto i = v.get<std::int64_t>();
      std::memcpy(&payload_[f], &i, sizeof i);
      break;
    }
    case Json::value_t::number_unsigned:
      set_tag(f, kUint);
      payload_[f] = v.get<std::uint64_t>();
      break;
    case Json::value_t::number_float: {
      set_tag(f, kFloat);
      const auto d = v.get<double>();
      std::memcpy(&payload_[f], &d, sizeof d);
      break;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // For example "4.29G" is 5 bytes and is stored inline with tag kShortText0 + 5, while a
      // 9-byte text falls through to the heap.
      if (s.size() <= sizeof(std::uint64_t)) {
        set_tag(f, static_cast<std::uint8_t>(kShortText0 + s.size()));
        std::memcpy(&payload_[f], s.data(), s.size());
        break;
      }
      [[fallthrough]];
    }
    default:
      set_tag(f, kHeap);
      payload_[f] = reinterpret_cast<std::uint64_t>(new Json(v));
      break;
  }
}

Json HistoryPoint::get(Field f) const {
  const std::uint64_t p = payload_[f];
  switch (tag(f)) {
    case kNull:
      return nullptr;
    case kFalse:
      return false;
    case kTrue:
      return true;
    case kInt: {
      std::int64_t i;
      std::memcpy(&i, &p, sizeof i);
      return i;
    }
    case kUint:
      return p;
    case kFloat: {
      double d;
      std::memcpy(&d, &p, sizeof d);
      return d;
    }
    case kHeap:
      return *heap_of(p);
    default:
      // Only short-text tags reach this case, and the tag minus kShortText0 is the length.
      return std::string(reinterpret_cast<const char*>(&payload_[f]), tag(f) - kShortText0);
  }
}

std::optional<double> HistoryPoint::number(Field f) const {
  const std::uint64_t p = payload_[f];
  switch (tag(f)) {
    case kInt: {
      std::int64_t i;
      std::memcpy(&i, &p, sizeof i);
      return static_cast<double>(i);
    }
    case kUint:
      return static_cast<double>(p);
    case kFloat: {
      double d;
      std::memcpy(&d, &p, sizeof d);
      return d;
    }
    default:
      return std::nullopt;
  }
}

bool HistoryPoint::is_integer(Field f) const { return tag(f) == kInt || tag(f) == kUint; }

Json HistoryPoint::to_json() const {
  Json j = Json::object();
  j["t"] = t;
  for (int f = 0; f < kFieldCount; ++f) j[std::string(kKeys[f])] = get(static_cast<Field>(f));
  return j;
}

}  // namespace tallyrig
