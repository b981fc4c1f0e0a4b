/*
 * Packs checkpoints into byte records on a thread and rebuilds them on request.
 * RecordCodec::append moves what does not fit the compact form into an Extras, has keep_values
 * write the channels that differ from the thread's tip, and hands the bytes to ThreadRecords::add.
 * RecordCodec::decode goes back to a record that needs no earlier replay, replays channel entries
 * up to the wanted range, and has fill restore the other fields. Records lean on earlier ones for
 * values and parent ids, and on the codec's NameLists for node names, so only the codec that wrote
 * them can decode them.
 */
#include "engine/core/graph/detail/checkpoint_codec.h"

#include <functional>
#include <utility>

namespace tarvello::graph::checkpoint_codec {
namespace {

// A few fields encoded on the stack, then appended at once.
struct Bytes {
  // Nothing checks this bound. The longest use is the tail of a record, eight numbers of at most
  // 10 bytes each; string text goes straight to the output instead.
  char b[96];
  std::size_t n = 0;
  void byte(std::uint8_t v) { b[n++] = static_cast<char>(v); }
  // Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xac 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
  }
  void u64(std::uint64_t v) {
    std::memcpy(b + n, &v, 8);
    n += 8;
  }
  void u16(std::uint16_t v) {
    std::memcpy(b + n, &v, 2);
    n += 2;
  }
  void to(std::string& out) const { out.append(b, n); }
};

// Where a record's entries begin (the key's number before them when it is a key).
Reader entries_of(const std::uint8_t* record, std::uint16_t flags) {
  // Two bytes of flags, then 16 of binary id unless the id sits in the extras.
  return Reader{record + ((flags & kIdInExtras) ? 2 : 18)};
}

// Where a channel's value and version are while reading: the written value
// (its tag) inside some record.
struct Source {
  // Null until a record with the channel's entry has been read; decode tests this to skip records
  // it has already scanned.
  const std::uint8_t* value = nullptr;
  std::uint64_t version = 0;
};

bool same_names(const ChannelValues::Names& a, const ChannelValues::Names& b) { return a == b || (a && b && *a == *b); }

// Appends the entry begun in `e` and the value `v`: in the record when
// `keep_inline` allows and it is small, else as a shared value.
void put_value(ThreadRecords& t, Bytes& e, std::string& out, const ChannelValues::Value& v, bool keep_inline) {
  // A missing value and a JSON null get different tags, so each comes back as what it was.
  if (!v) {
    e.byte(kNoValue);
    return e.to(out);
  }
  if (keep_inline) switch (v->type()) {
      case json::value_t::null: e.byte(kNull); return e.to(out);
      case json::value_t::boolean: e.byte(v->get<bool>() ? kTrue : kFalse); return e.to(out);
      case json::value_t::number_integer:
        e.byte(kInteger);
        // Zigzag keeps small negatives short: -3 is written as 5, in one byte, where its plain
        // 64-bit pattern would take ten.
        e.varint(zigzag(v->get<std::int64_t>()));
        return e.to(out);
      case json::value_t::number_unsigned:
        e.byte(kUnsigned);
        e.varint(v->get<std::uint64_t>());
        return e.to(out);
      case json::value_t::number_float: {
        e.byte(kFloat);
        const double d = v->get<double>();
        std::uint64_t bits;
        // The bits are copied rather than printed as text, so the double comes back exactly.
        std::memcpy(&bits, &d, 8);
        e.u64(bits);
        return e.to(out);
      }
      case json::value_t::string: {
        const auto& s = v->get_ref<const std::string&>();
        // Leaves the switch for the shared path below, as arrays and objects do.
        if (s.size() > kInlineBytes) break;
        e.byte(kString);
        e.varint(s.size());
        e.to(out);
        out.append(s);
        return;
      }
      default: break;
    }
  e.byte(kShared);
  // The number is the index the value gets from the push on the next line, so the order matters.
  e.varint(t.shared.size());
  t.shared.push_back(v);
  e.to(out);
}

// Appends `h` (the record's first bytes), then the key and the entries of record `at`.
void keep_values(ThreadRecords& t, const Checkpoint& c, std::uint32_t at, std::uint16_t& flags, Bytes& h,
                 std::string& out) {
  const ChannelValues& values = c.channel_values;
  const auto& numbers = c.channel_versions.numbers();
  const std::size_t n = values.size();
  // Compared before the tip is replaced. A tip without names, as in a new or cleared thread or
  // after a record with its values in the extras, never matches here, because aligned values have
  // names.
  const bool same = same_names(t.tip_names, values.names());
  if (!same) {
    // New channels: their values are the state's as it began (shared with
    // whatever made them), so every one stays shared.
    t.tip_names = values.names();
    t.tip_values.assign(n, nullptr);
    t.tip_versions.assign(n, 0);
    t.tip_from.assign(n, at);
  }
  // With unchanged channels, records 0, 16 and 32 are keys: a key sets since_key to 0, and the
  // sixteenth record after it finds 15 + 1 >= 16. This bounds how far decode has to walk back.
  const bool key = !same || t.since_key + 1 >= kKeyEvery;
  if (key) {
    flags |= kKey;
    // The index of the key pushed at the end of this function.
    h.varint(t.keys.size());
  }
  h.to(out);
  const std::size_t count_at = out.size();
  out.push_back('\0');  // the count, mended below
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = values.value(i);
    // Holders are compared, not contents: an equal value in a new holder is written again, and so
    // is an old holder under a new version. The tip owns its values, so a freed address cannot
    // pass for an unchanged one.
    if (same && t.tip_values[i] == v && t.tip_versions[i] == numbers[i]) continue;
    Bytes e;
    e.varint(i);
    e.varint(numbers[i]);
    put_value(t, e, out, v, same);
    t.tip_values[i] = v;
    t.tip_versions[i] = numbers[i];
    t.tip_from[i] = at;
    ++count;
  }
  if (count < 0x80) {
    out[count_at] = static_cast<char>(count);
  } else {
    Bytes number;
    number.varint(count);
    // A count of 200 needs two bytes, 0xc8 0x01, so the entries shift by one. That is harmless, as
    // tip_from holds record numbers and not byte offsets.
    out.replace(count_at, 1, number.b, number.n);
  }
  if (key) {
    // Copied after the loop, so channels written just now point at this very record.
    t.keys.push_back(ThreadRecords::Key{t.tip_names, t.tip_from});
    t.since_key = 0;
  } else {
    ++t.since_key;
  }
}

}  // namespace

std::string text_of(const Id128& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Fills each half from its right end: the lowest four bits of lo become the last digit. This
  // undoes id_of.
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kHex[(id.hi >> (4 * i)) & 0xf];
    out[31 - i] = kHex[(id.lo >> (4 * i)) & 0xf];
  }
  return out;
}

// Blocks grow with the thread, so a short thread holds little and a long one
// few blocks.
void ThreadRecords::add(const std::string& bytes) {
  // Block sizes run 256, 512, 1024, 2048, then 4096 from the fifth on, and a larger record gets a
  // block of its own size. The rest of the old block is left unused. Blocks never move, so the
  // pointers in records stay valid.
  if (bytes.size() > free_bytes) {
    const std::size_t grown = std::size_t{256} << std::min<std::size_t>(blocks.size(), 4);
    const std::size_t size = std::max(grown, bytes.size());
    blocks.push_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]));
    free_at = blocks.back().get();
    free_bytes = size;
  }
  std::memcpy(free_at, bytes.data(), bytes.size());
  records.push_back(free_at);
  free_at += bytes.size();
  free_bytes -= bytes.size();
}

void ThreadRecords::clear() {
  records.clear();
  blocks.clear();
  free_at = nullptr;
  free_bytes = 0;
  shared.clear();
  extras.clear();
  keys.clear();
  // Without names the next record becomes a key and refills the other tip arrays, so those need no
  // clearing.
  tip_names.reset();
  since_key = 0;
  last_id.clear();
  // The index is keyed by raw pointers to strings that run_ids holds, so both must be emptied
  // together.
  run_id_of.clear();
  run_ids.clear();
}

std::string ThreadRecords::id_text(std::size_t i) const {
  if (!(flags_of(records[i]) & kIdInExtras)) return text_of(id_in(records[i]));
  // The extras number is a record's last field, so the whole header has to be read to reach it.
  return extras[Header(records[i]).extras]->id;
}

// Inline values get a new holder on each call, while kShared hands out the stored one.
ChannelValues::Value ThreadRecords::value_at(const std::uint8_t* at) const {
  Reader r{at};
  switch (r.u8()) {
    case kShared: return shared[r.varint()];
    case kNoValue: return nullptr;
    case kNull: return std::make_shared<const json>(nullptr);
    case kFalse: return std::make_shared<const json>(false);
    case kTrue: return std::make_shared<const json>(true);
    case kInteger: return std::make_shared<const json>(unzigzag(r.varint()));
    case kUnsigned: return std::make_shared<const json>(r.varint());
    case kFloat: {
      const std::uint64_t bits = r.u64();
      double d;
      std::memcpy(&d, &bits, 8);
      return std::make_shared<const json>(d);
    }
    default: {
      const std::size_t n = r.varint();
      return std::make_shared<const json>(std::string(reinterpret_cast<const char*>(r.p), n));
    }
  }
}

// --- node names

NameLists::NameLists() {
  // Sized for a run or two, so a short-lived store does not grow step by step.
  list_start_.reserve(16);
  list_bytes_.reserve(128);
}

std::string_view NameLists::list(std::uint32_t k) const {
  // The last list has no successor to mark its end. The view points into list_bytes_, so a later
  // intern may invalidate it.
  const std::size_t end = k + 1 < list_start_.size() ? list_start_[k + 1] : list_bytes_.size();
  return std::string_view(list_bytes_).substr(list_start_[k], end - list_start_[k]);
}

void NameLists::grow() {
  std::vector<std::uint32_t> slots(list_slots_.empty() ? 32 : list_slots_.size() * 2, 0);
  // The slot count is a power of two, 32 and then doubling, so the mask stands in for a modulo.
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t k = 0; k < list_start_.size(); ++k) {
    std::size_t at = std::hash<std::string_view>{}(list(k)) & mask;
    while (slots[at]) at = (at + 1) & mask;
    slots[at] = k + 1;
  }
  list_slots_ = std::move(slots);
}

std::uint32_t NameLists::intern(const std::string* names, std::size_t count) {
  // NUL ends each name in the stored bytes, so a name holding one would read back as two.
  for (std::size_t i = 0; i < count; ++i)
    if (std::memchr(names[i].data(), 0, names[i].size())) return kNone;
  // A step's current node is most often the list interned just before (the
  // next nodes of the step before).
  if (last_list_ != kNone) {
    std::string_view last = list(last_list_);
    std::size_t i = 0;
    for (; i < count; ++i) {
      const std::string& name = names[i];
      // The length test comes first, since it keeps the index of the following NUL inside the
      // view.
      if (last.size() <= name.size() || last[name.size()] != '\0' || last.compare(0, name.size(), name) != 0) break;
      last.remove_prefix(name.size() + 1);
    }
    // The remainder must be empty too, or a list would match a longer one that merely begins with
    // it.
    if (i == count && last.empty()) return last_list_;
  }
  std::string& key = key_scratch_;
  key.clear();
  for (std::size_t i = 0; i < count; ++i) key.append(names[i]).push_back('\0');
  // Keeps the table at most half full, the seventeenth list growing it from 32 slots to 64, so the
  // probe below is sure to meet a free slot.
  if ((list_start_.size() + 1) * 2 > list_slots_.size()) grow();
  const std::size_t mask = list_slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(key)&mask;
  for (; list_slots_[at]; at = (at + 1) & mask)
    if (list(list_slots_[at] - 1) == key) return last_list_ = list_slots_[at] - 1;
  const auto k = static_cast<std::uint32_t>(list_start_.size());
  // Taken before the bytes are appended, so it is where the new list starts.
  list_start_.push_back(static_cast<std::uint32_t>(list_bytes_.size()));
  list_bytes_ += key;
  list_slots_[at] = k + 1;
  return last_list_ = k;
}
std::vector<std::string> NameLists::names_of(std::uint32_t k) const {
  std::vector<std::string> out;
  const std::string_view key = list(k);
  for (std::size_t at = 0; at < key.size();) {
    // Each name ends in a NUL, so the search cannot fail. An empty list has no bytes and yields no
    // names, while one empty name is a single NUL.
    const std::size_t end = key.find('\0', at);
    out.emplace_back(key.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// --- writing

void RecordCodec::append(ThreadRecords& t, Checkpoint&& c, std::optional<Id128> binary) {
  std::uint16_t flags = 0;
  std::unique_ptr<Extras> x;
  auto extras = [&]() -> Extras& {
    if (!x) x = std::make_unique<Extras>();
    return *x;
  };
  // A run's checkpoint follows the one before it on its thread.
  if (c.parent_id.empty()) {
    flags |= kNoParent;
  } else if (!t.records.empty() && c.parent_id == t.last_id) {
    // named by the record before
  } else {
    flags |= kParentInExtras;
    extras().parent_id = std::move(c.parent_id);
  }
  // Set after the parent was compared with the previous id, and before c.id may be moved away.
  t.last_id = c.id;
  if (!binary) {
    flags |= kIdInExtras;
    extras().id = std::move(c.id);
  }
  if (c.thread_id != t.id) {
    extras().other_thread = true;
    x->thread_id = std::move(c.thread_id);
  }
  const auto phase = static_cast<std::int32_t>(c.interrupt_phase);
  if (phase < 0 || phase > 0xff) {
    flags |= kPhaseInExtras;
    extras().phase = c.interrupt_phase;
  }
  const std::uint32_t current = names_.intern(&c.current_node, 1);
  const std::uint32_t next = names_.intern(c.next_nodes.data(), c.next_nodes.size());
  if (current == kNone || next == kNone) {
    flags |= kNamesInExtras;
    extras().current_node = std::move(c.current_node);
    // Copied, not moved: the metadata test below still compares against c.next_nodes.
    x->next_nodes = c.next_nodes;
  }
  std::uint32_t run_id = kNone;
  const CheckpointMetadata& m = c.metadata;
  // Metadata is dropped only when fill can rebuild it from the record's step, next nodes, run id
  // and the source flag. A difference in any of them keeps it whole.
  if (m.is_step() && m.step() == c.step && m.task_nodes() == c.next_nodes &&
      (m.source().empty() || m.source() == "input")) {
    flags |= kStepMetadata | (m.source().empty() ? 0 : kInputSource);
    run_id = t.intern(m.run_id());
  } else {
    flags |= kOtherMetadata;
    extras().metadata = std::move(c.metadata);
  }
  if (!c.barrier_state.empty()) extras().barrier_state = std::move(c.barrier_state);
  if (c.typed_channels) extras().typed_channels = std::move(c.typed_channels);
  if (c.typed_outcomes) extras().typed_outcomes = std::move(c.typed_outcomes);
  const ChannelValues& values = c.channel_values;
  const ChannelVersions& versions = c.channel_versions;
  // Values and versions must share one names object and have equal lengths, because keep_values
  // walks both by the same index.
  const bool aligned = values.is_object() && values.names() && versions.is_compact() &&
                       versions.names() == values.names() && versions.numbers().size() == values.size();
  if (!aligned) {
    flags |= kValuesInExtras;
    extras().values = std::move(c.channel_values);
    x->versions = std::move(c.channel_versions);
    // Makes the next aligned record a key, so no later replay has to cross this one.
    t.tip_names.reset();
  }
  if (x) flags |= kExtras;

  Bytes h;
  // keep_values may still add kKey, so two bytes are held here and overwritten once the record is
  // complete.
  h.u16(0);  // the flags, known once the values are written
  if (binary) {
    h.u64(binary->hi);
    h.u64(binary->lo);
  }
  std::string& out = scratch_;
  out.clear();
  if (aligned)
    keep_values(t, c, static_cast<std::uint32_t>(t.records.size()), flags, h, out);
  else
    h.to(out);
  h.n = 0;
  h.varint(zigzag(c.step));
  h.varint(zigzag(c.timestamp));
  h.varint(c.schema_version);
  if (!(flags & kPhaseInExtras)) h.byte(static_cast<std::uint8_t>(phase));
  if (!(flags & kNamesInExtras)) {
    h.varint(current);
    h.varint(next);
  }
  if (flags & kStepMetadata) h.varint(run_id);
  if (x) {
    h.varint(t.extras.size());
    t.extras.push_back(std::move(x));
  }
  h.to(out);
  std::memcpy(out.data(), &flags, 2);
  t.add(out);
}

// --- reading

// Checkpoints [from, to) of the thread, oldest first.
std::vector<Checkpoint> RecordCodec::decode(const ThreadRecords& t, std::size_t from, std::size_t to) const {
  std::vector<Checkpoint> out;
  if (from >= to) return out;
  out.reserve(to - from);
  // The newest checkpoint's values are the thread's tip.
  const bool from_tip = from + 1 == to && to == t.records.size() && t.tip_names;
  std::size_t start = from;
  // With keys at 0 and 16, reading record 18 starts at 16 and replays 16 to 18. The newest record
  // alone skips this and takes its values from the tip.
  if (!from_tip)
    while (start > 0 && !(flags_of(t.records[start]) & (kKey | kValuesInExtras))) --start;
  ChannelValues::Names names;
  std::vector<Source> sources;
  std::vector<ChannelValues::Value> made;
  for (std::size_t i = start; i < to; ++i) {
    const std::uint16_t flags = flags_of(t.records[i]);
    if (!from_tip && !(flags & kValuesInExtras)) {
      Reader r = entries_of(t.records[i], flags);
      if (flags & kKey) {
        const ThreadRecords::Key& key = t.keys[r.u32()];
        names = key.names;
        sources.assign(key.from.size(), Source{});
        made.assign(key.from.size(), nullptr);
        // Each record the key names is read once, for every channel it wrote last.
        for (std::size_t c = 0; c < key.from.size(); ++c) {
          const std::uint32_t from_record = key.from[c];
          // This record's own entries are read further down, and a channel that already has a
          // value was covered when its record was scanned.
          if (from_record == i || sources[c].value) continue;
          const std::uint16_t written = flags_of(t.records[from_record]);
          Reader e = entries_of(t.records[from_record], written);
          // The earlier record may be a key itself; its key number stands before the count.
          if (written & kKey) e.varint();
          for (std::uint64_t n = e.varint(); n > 0; --n) {
            const std::size_t channel = e.varint();
            const std::uint64_t version = e.varint();
            // That record may also hold channels rewritten since, whose entries are passed over.
            if (key.from[channel] == from_record) sources[channel] = Source{e.p, version};
            e.skip_value();
          }
        }
      }
      for (std::uint64_t n = r.varint(); n > 0; --n) {
        const std::size_t c = r.varint();
        sources[c].version = r.varint();
        sources[c].value = r.p;
        // Drops the value made for an earlier checkpoint, so the new entry is decoded when next
        // needed.
        made[c] = nullptr;
        r.skip_value();
      }
    }
    // Records before the range only serve to bring the sources up to date.
    if (i < from) continue;
    const Header h(t.records[i]);
    Checkpoint& c = out.emplace_back();
    if (h.flags & kValuesInExtras) {
      const Extras& x = *t.extras[h.extras];
      c.channel_values = x.values;
      c.channel_versions = x.versions;
    } else if (from_tip) {
      c.channel_values = ChannelValues(t.tip_names, t.tip_values);
      c.channel_versions = ChannelVersions(t.tip_names, t.tip_versions);
    } else {
      std::vector<std::uint64_t> numbers(sources.size());
      for (std::size_t k = 0; k < sources.size(); ++k) {
        // Values are made on first use and kept, so checkpoints of one call share the holder of an
        // unchanged channel.
        if (!made[k]) made[k] = t.value_at(sources[k].value);
        numbers[k] = sources[k].version;
      }
      c.channel_values = ChannelValues(names, made);
      c.channel_versions = ChannelVersions(names, std::move(numbers));
    }
    fill(t, i, h, c);
  }
  return out;
}

void RecordCodec::fill(const ThreadRecords& t, std::size_t i, const Header& h, Checkpoint& c) const {
  const Extras* x = t.extras_of(h);
  c.id = (h.flags & kIdInExtras) ? x->id : text_of(h.id);
  c.thread_id = (x && x->other_thread) ? x->thread_id : t.id;
  // With neither flag set, the parent is the record before. Only a thread that already had records
  // gets such a record, so i is at least 1 here.
  if (h.flags & kParentInExtras)
    c.parent_id = x->parent_id;
  else if (!(h.flags & kNoParent))
    c.parent_id = t.id_text(i - 1);
  if (h.flags & kNamesInExtras) {
    c.current_node = x->current_node;
    c.next_nodes = x->next_nodes;
  } else {
    const std::string_view current = names_.list(h.current);
    // Drops the NUL that ends the list's single name.
    c.current_node.assign(current.data(), current.size() - 1);
    c.next_nodes = names_.names_of(h.next);
  }
  c.interrupt_phase = (h.flags & kPhaseInExtras) ? x->phase : static_cast<CheckpointPhase>(h.phase);
  // Takes c.next_nodes as the tasks, so the names must be restored first.
  if (h.flags & kStepMetadata)
    c.metadata =
        CheckpointMetadata::of_step(h.step, t.run_ids[h.run_id], c.next_nodes, (h.flags & kInputSource) ? "input" : "");
  else
    c.metadata = x->metadata;
  if (x) {
    c.barrier_state = x->barrier_state;
    c.typed_channels = x->typed_channels;
    c.typed_outcomes = x->typed_outcomes;
  }
  c.step = h.step;
  c.timestamp = h.timestamp;
  c.schema_version = h.schema_version;
}

}  // namespace tarvello::graph::checkpoint_codec
