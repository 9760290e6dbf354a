#include "imaging/jpeg_dc_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tsm::detail {

namespace {

// Table steps look this many bits ahead: a step passes every whole symbol (code and magnitude bits)
// those bits hold, up to the end of the block; codes longer than that, and symbols whose magnitude
// bits reach past it, take the slow road through the code lengths.
constexpr int LOOKAHEAD = 12;
constexpr int LOOKUP_BITS = 9;
// Zero bytes after the unstuffed scan: a block reads at most 64 symbols x 31 bits (about 250
// bytes) and a lane runs a batch of steps (at most 8 bytes each) before its position is checked.
constexpr std::size_t READ_SLACK = 4096;
constexpr int MAX_BLOCKS_IN_MCU = 10;
constexpr std::int64_t MAX_PIXELS = std::int64_t(1) << 31;

// A step entry. The low 13 bits take the first symbol alone: bits to drop (0-5) and coefficients
// passed (6-12; an end of block passes 64, so the block is over once the count reaches 64). Bits
// 13-25 take every whole symbol the looked-ahead bits hold, in the same form, and bits 26-31 the
// coefficient index below which they may all be taken (above it the block ends before the last of
// them). 0: the slow road.
constexpr int END_OF_BLOCK = 64;
constexpr int HALF_BITS = 13;
constexpr int LIMIT_SHIFT = 26;
std::uint32_t step_half(int bits, int advance)
{
    return std::uint32_t(bits) | (std::uint32_t(advance) << 6);
}

struct HuffmanTable {
    bool defined = false;
    // (code length << 8) | symbol for codes of up to LOOKUP_BITS bits; 0 for a longer code.
    std::array<std::uint16_t, 1 << LOOKUP_BITS> lookup {};
    // The steps (above) that start with the next LOOKAHEAD bits; a DC table's steps pass its
    // difference bits and one coefficient.
    std::array<std::uint32_t, 1 << LOOKAHEAD> steps {};
    std::array<std::int32_t, 17> maxcode {};
    std::array<std::int32_t, 17> mincode {};
    std::array<std::int32_t, 17> first_value {};
    std::array<std::uint8_t, 256> values {};
};

// Joins the one-symbol steps of an AC table: as many whole symbols as the looked-ahead bits hold.
void join_steps(HuffmanTable& table)
{
    constexpr std::uint32_t MASK = (1u << LOOKAHEAD) - 1;
    const std::array<std::uint32_t, 1 << LOOKAHEAD> single = table.steps;
    for (std::uint32_t slot = 0; slot <= MASK; ++slot) {
        int bits = 0;
        int advance = 0;
        int before_last = 0;
        int symbols = 0;
        while (advance < END_OF_BLOCK) {
            const std::uint32_t next = single[(slot << bits) & MASK];
            const int next_bits = int(next & 63);
            if (!next || bits + next_bits > LOOKAHEAD)
                break;
            before_last = advance;
            bits += next_bits;
            advance += int((next >> 6) & 127);
            ++symbols;
        }
        if (symbols >= 2)
            table.steps[slot] |= (step_half(bits, advance) << HALF_BITS)
                | (std::uint32_t(END_OF_BLOCK - before_last) << LIMIT_SHIFT);
    }
}

bool build_table(
    HuffmanTable& table, const std::uint8_t* counts, const std::uint8_t* symbols, int total, bool ac)
{
    table = HuffmanTable {};
    std::copy(symbols, symbols + total, table.values.begin());
    if (!ac && std::any_of(symbols, symbols + total, [](std::uint8_t symbol) { return symbol > 15; }))
        return false;
    std::int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[length - 1];
        table.first_value[length] = index;
        table.mincode[length] = code;
        table.maxcode[length] = count ? code + count - 1 : -1;
        for (int i = 0; i < count; ++i, ++index, ++code) {
            // More codes than this length has room for: a damaged table, refused before its code
            // indexes the lookup tables.
            if (code >= (std::int32_t(1) << length))
                return false;
            if (length > LOOKAHEAD)
                continue;
            const std::uint8_t symbol = symbols[index];
            if (length <= LOOKUP_BITS)
                for (int low = 0; low < (1 << (LOOKUP_BITS - length)); ++low)
                    table.lookup[std::size_t((code << (LOOKUP_BITS - length)) | low)]
                        = std::uint16_t((length << 8) | symbol);
            std::uint32_t step = 0;
            const int run = symbol >> 4;
            const int magnitude = symbol & 15;
            if (!ac)
                step = length + symbol <= LOOKAHEAD ? step_half(length + symbol, 1) : 0;
            else if (magnitude)
                step = length + magnitude <= LOOKAHEAD ? step_half(length + magnitude, run + 1) : 0;
            else // as the JPEG library reads them, a zero size ends the block unless its run is 15
                step = step_half(length, run == 15 ? 16 : END_OF_BLOCK);
            const int spread = LOOKAHEAD - length;
            for (int low = 0; low < (1 << spread); ++low)
                table.steps[std::size_t((code << spread) | low)] = step;
        }
        // The next code must still fit this length (the JPEG library's own test).
        if (code >= (std::int32_t(1) << length))
            return false;
        code <<= 1;
    }
    if (ac)
        join_steps(table);
    table.defined = true;
    return true;
}

// A code longer than LOOKUP_BITS from the next 16 bits: (length << 8) | symbol, or 0 for a code
// the table does not have.
[[gnu::noinline]] int slow_symbol(const HuffmanTable& table, std::uint32_t code16)
{
    for (int length = LOOKUP_BITS + 1; length <= 16; ++length) {
        const std::int32_t code = std::int32_t(code16 >> (16 - length));
        if (code <= table.maxcode[length])
            return (length << 8)
                | table.values[std::size_t(table.first_value[length] + code - table.mincode[length]) & 0xFF];
    }
    return 0;
}

// (code length << 8) | symbol of the code at the top of `bits`, or 0 for a code the table does not have.
[[gnu::always_inline]] inline int symbol_at(const HuffmanTable& table, std::uint64_t bits)
{
    const int entry = table.lookup[bits >> (64 - LOOKUP_BITS)];
    return entry >> 8 ? entry : slow_symbol(table, std::uint32_t(bits >> 48));
}

// One block of the MCU: its tables, and the block that follows it.
struct Phase {
    const HuffmanTable* dc = nullptr;
    const HuffmanTable* ac = nullptr;
    const Phase* next = nullptr;
    const std::uint32_t* ac_steps = nullptr;
    const std::uint32_t* next_dc_steps = nullptr; // the next block's first step
    int component = 0;
    int v = 0; // block row and column inside the component's part of the MCU
    int h = 0;
};

// One decoder walking the blocks of a stretch of scan, noting where each block starts. Several walk
// side by side, each from its own point in the scan: a step's table load waits on the previous
// step's bits, so one walker leaves the processor mostly idle. A walker that starts anywhere but
// the scan's start guesses where it is; Huffman codes fall into step after a few blocks, and only
// the block starts it shares with the walker before it (position and place in the MCU) are kept.
// The state of the walk proper, kept small: registers run out after about two walks. The scan is
// read most significant bit first; the buffer ends in READ_SLACK zero bytes.
struct Walk {
    std::uint64_t bits = 0; // the scan from `position` on, at least 57 bits after a load
    std::uint32_t position = 0;
    int k = 0; // coefficients of the current block passed; 0 at a block start
    const Phase* phase = nullptr;
    const std::uint32_t* table = nullptr; // the steps of the current block's DC or AC table
    std::uint32_t* record = nullptr; // where the start of the next block goes
};

struct Lane {
    Walk walk;
    std::uint32_t* record_end = nullptr;
    std::uint32_t stop = 0; // the walk ends once it passes this bit
    bool dead = false; // a bad code: garbage from a wrong guess, or damage
};

[[gnu::always_inline]] inline void load_bits(Walk& walk, const std::uint8_t* base)
{
    std::uint64_t word;
    std::memcpy(&word, base + walk.position / 8, 8);
    walk.bits = __builtin_bswap64(word) << (walk.position % 8);
}

// A walk from a block start at bit `at` of the scan.
Walk walk_from(const std::uint8_t* base, std::uint32_t at, const Phase* phase)
{
    Walk walk;
    walk.position = at;
    walk.phase = phase;
    walk.table = phase->dc->steps.data();
    load_bits(walk, base);
    return walk;
}

// One symbol through the code lengths: the bits it takes and the coefficients it passes, as a
// step half (above); 0 for a code the table does not have. Only plain values cross, so the
// walks stay in registers.
[[gnu::noinline]] std::uint32_t slow_step(const Phase* phase, int k, std::uint64_t bits)
{
    if (k == 0) {
        const int entry = symbol_at(*phase->dc, bits);
        return entry ? step_half((entry >> 8) + (entry & 15), 1) : 0;
    }
    const int entry = symbol_at(*phase->ac, bits);
    if (!entry)
        return 0;
    const int run = (entry >> 4) & 15;
    const int magnitude = entry & 15;
    return step_half((entry >> 8) + magnitude, magnitude ? run + 1 : run == 15 ? 16 : END_OF_BLOCK);
}

template <bool RECORD> [[gnu::always_inline]] inline void take(Walk& walk, std::uint32_t entry)
{
    // All the symbols while the block stays open before the last of them. A shift, not a
    // choice: as a branch it is mispredicted about as often as taken.
    const std::uint32_t half = entry
        >> ((std::uint32_t(0) - std::uint32_t(std::uint32_t(walk.k) < (entry >> LIMIT_SHIFT))) & HALF_BITS);
    walk.bits <<= half & 63;
    walk.position += half & 63;
    walk.k += int((half >> 6) & 127);
    // The next block's DC table once the block is over, else this block's AC table: selects, not
    // branches, for the same reason.
    const Phase* current = walk.phase;
    const std::uint32_t* ac = current->ac_steps;
    const std::uint32_t* dc = current->next_dc_steps;
    const Phase* next = current->next;
    const bool end = walk.k >= END_OF_BLOCK;
    walk.table = end ? dc : ac;
    walk.phase = end ? next : current;
    walk.k = end ? 0 : walk.k;
    if constexpr (RECORD) {
        *walk.record = walk.position;
        walk.record += end;
    }
}

// One step, from the bits loaded: up to 12 of them, so that four steps may follow one load.
// False on a code the table does not have; the walk then stays where it is.
template <bool RECORD> [[gnu::always_inline]] inline bool step(Walk& walk, const std::uint8_t* base)
{
    const std::uint32_t entry = walk.table[walk.bits >> (64 - LOOKAHEAD)];
    if (__builtin_expect(entry != 0, 1)) {
        take<RECORD>(walk, entry);
        return true;
    }
    load_bits(walk, base);
    const std::uint32_t slow = slow_step(walk.phase, walk.k, walk.bits);
    if (!slow)
        return false;
    take<RECORD>(walk, slow);
    load_bits(walk, base);
    return true;
}

constexpr int STEPS_PER_LOAD = 4;
constexpr int BATCH = 2 * STEPS_PER_LOAD; // steps of every lane between checks of their room

bool has_room(const Lane& lane, const Walk& walk)
{
    return !lane.dead && walk.position < lane.stop && walk.record + BATCH + 1 < lane.record_end;
}

// Lanes in step until one runs out of room or dies; each then goes on alone to its stop. The walks
// are separate objects, never indexed, so that each lives in registers.
template <std::size_t... J> void walk_lanes(Lane* lanes, const std::uint8_t* base, std::index_sequence<J...>)
{
    auto walks = std::make_tuple((static_cast<void>(J), lanes[J].walk)...);
    while ((has_room(lanes[J], std::get<J>(walks)) && ...)) {
        unsigned failed = 0;
        for (int i = 0; i < BATCH; i += STEPS_PER_LOAD) {
            (load_bits(std::get<J>(walks), base), ...);
#pragma GCC unroll 4
            for (int s = 0; s < STEPS_PER_LOAD; ++s)
                failed |= ((unsigned(!step<true>(std::get<J>(walks), base)) << J) | ...);
        }
        if (failed) [[unlikely]] {
            ((lanes[J].dead = (failed >> J) & 1), ...);
            break;
        }
    }
    ((lanes[J].walk = std::get<J>(walks)), ...);
    for (Lane* lane = lanes; lane < lanes + sizeof...(J); ++lane)
        while (has_room(*lane, lane->walk)) {
            load_bits(lane->walk, base);
            lane->dead = !step<true>(lane->walk, base);
        }
}

// One whole block from its start; false on a bad code.
bool walk_block(Walk& walk, const std::uint8_t* base)
{
    do {
        load_bits(walk, base);
        if (!step<false>(walk, base))
            return false;
    } while (walk.k != 0);
    return true;
}

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    int quant = 0;
    int dc_table = 0;
    int ac_table = 0;
    int stride = 0; // blocks per plane row
    std::vector<std::uint8_t> plane; // one value per block
};

std::uint16_t be16(const std::uint8_t* at)
{
    return std::uint16_t((at[0] << 8) | at[1]);
}

// Bytes that are not initialised when they are made.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;

    void reserve(std::size_t size)
    {
        if (capacity < size) {
            data.reset(new std::uint8_t[size]);
            capacity = size;
        }
    }
};

// The entropy-coded data of the scan without byte stuffing, split where restart markers stood,
// followed by READ_SLACK zero bytes; `length` counts them. False when the data ends without a
// marker (a truncated file).
bool unstuff(const std::uint8_t* p, const std::uint8_t* end, Buffer& out, std::size_t& length,
    std::vector<std::size_t>& segment_ends)
{
    out.reserve(std::size_t(end - p) + READ_SLACK);
    std::uint8_t* const begin = out.data.get();
    std::uint8_t* o = begin;
    while (true) {
        // Eight bytes at a time while none of them is 0xFF.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t inverted = ~word;
            if ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u)
                break;
            std::memcpy(o, p, 8);
            o += 8;
            p += 8;
        }
        while (p < end && *p != 0xFF)
            *o++ = *p++;
        if (p >= end)
            return false;
        const std::uint8_t* q = p + 1;
        while (q < end && *q == 0xFF)
            ++q;
        if (q >= end)
            return false;
        if (*q == 0x00) {
            *o++ = 0xFF;
        } else if (*q >= 0xD0 && *q <= 0xD7) {
            segment_ends.push_back(std::size_t(o - begin));
        } else {
            segment_ends.push_back(std::size_t(o - begin));
            std::memset(o, 0, READ_SLACK);
            length = std::size_t(o - begin) + READ_SLACK;
            return true;
        }
        p = q + 1;
    }
}

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<Component> components;
    std::array<std::int32_t, 4> dc_quant {};
    std::array<bool, 4> quant_defined {};
    std::array<HuffmanTable, 4> dc_tables;
    std::array<HuffmanTable, 4> ac_tables;
    int restart_interval = 0;
    bool jfif = false;
    int adobe_transform = -1;
    std::vector<int> scan_order; // frame component indices in the scan's order
    std::size_t scan_start = 0;
};

bool parse_sof(Frame& frame, const std::uint8_t* seg, std::size_t length)
{
    if (!frame.components.empty() || length < 6 || seg[0] != 8)
        return false;
    frame.height = be16(seg + 1);
    frame.width = be16(seg + 3);
    const int count = seg[5];
    if (frame.width == 0 || frame.height == 0 || (count != 1 && count != 3)
        || length < 6 + 3 * std::size_t(count))
        return false;
    for (int i = 0; i < count; ++i) {
        Component component;
        component.id = seg[6 + 3 * i];
        component.h = seg[7 + 3 * i] >> 4;
        component.v = seg[7 + 3 * i] & 15;
        component.quant = seg[8 + 3 * i];
        if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4 || component.quant > 3)
            return false;
        for (const Component& other : frame.components)
            if (other.id == component.id)
                return false;
        frame.components.push_back(component);
    }
    return true;
}

bool parse_dht(Frame& frame, const std::uint8_t* seg, std::size_t length)
{
    std::size_t at = 0;
    while (at < length) {
        if (length - at < 17)
            return false;
        const int table_class = seg[at] >> 4;
        const int id = seg[at] & 15;
        if (table_class > 1 || id > 3)
            return false;
        int total = 0;
        for (int i = 0; i < 16; ++i)
            total += seg[at + 1 + i];
        if (total > 256 || length - at - 17 < std::size_t(total))
            return false;
        HuffmanTable& table = table_class ? frame.ac_tables[id] : frame.dc_tables[id];
        if (!build_table(table, seg + at + 1, seg + at + 17, total, table_class == 1))
            return false;
        at += 17 + std::size_t(total);
    }
    return true;
}

bool parse_dqt(Frame& frame, const std::uint8_t* seg, std::size_t length)
{
    std::size_t at = 0;
    while (at < length) {
        const int precision = seg[at] >> 4;
        const int id = seg[at] & 15;
        const std::size_t bytes = precision ? 128 : 64;
        if (precision > 1 || id > 3 || length - at - 1 < bytes)
            return false;
        // Only the DC step matters here; it comes first in either order.
        frame.dc_quant[id] = precision ? be16(seg + at + 1) : seg[at + 1];
        frame.quant_defined[id] = true;
        at += 1 + bytes;
    }
    return true;
}

bool parse_sos(Frame& frame, const std::uint8_t* seg, std::size_t length)
{
    if (frame.components.empty() || length < 1)
        return false;
    const int count = seg[0];
    if (count != int(frame.components.size()) || length < 4 + 2 * std::size_t(count))
        return false;
    for (int i = 0; i < count; ++i) {
        const int id = seg[1 + 2 * i];
        const auto found = std::find_if(frame.components.begin(), frame.components.end(),
            [id](const Component& component) { return component.id == id; });
        if (found == frame.components.end())
            return false;
        const int index = int(found - frame.components.begin());
        if (std::find(frame.scan_order.begin(), frame.scan_order.end(), index) != frame.scan_order.end())
            return false;
        found->dc_table = seg[2 + 2 * i] >> 4;
        found->ac_table = seg[2 + 2 * i] & 15;
        if (found->dc_table > 3 || found->ac_table > 3 || !frame.dc_tables[found->dc_table].defined
            || !frame.ac_tables[found->ac_table].defined || !frame.quant_defined[found->quant])
            return false;
        frame.scan_order.push_back(index);
    }
    // A sequential scan covers all coefficients at full precision.
    const std::uint8_t* tail = seg + 1 + 2 * count;
    return tail[0] == 0 && tail[1] == 63 && tail[2] == 0;
}

// Markers up to the first scan. False for anything this decoder leaves to the JPEG library.
bool parse_headers(Frame& frame, const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    std::size_t at = 2;
    while (true) {
        if (size - at < 4 || data[at] != 0xFF)
            return false;
        const int marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = be16(data + at + 2);
        if (length < 2 || size - at - 2 < length)
            return false;
        const std::uint8_t* seg = data + at + 4;
        const std::size_t body = length - 2;
        bool ok = true;
        switch (marker) {
        case 0xC0:
        case 0xC1:
            ok = parse_sof(frame, seg, body);
            break;
        case 0xC4:
            ok = parse_dht(frame, seg, body);
            break;
        case 0xDB:
            ok = parse_dqt(frame, seg, body);
            break;
        case 0xDD:
            ok = body == 2;
            if (ok)
                frame.restart_interval = be16(seg);
            break;
        case 0xE0:
            if (body >= 5 && std::memcmp(seg, "JFIF\0", 5) == 0)
                frame.jfif = true;
            break;
        case 0xEE:
            if (body >= 12 && std::memcmp(seg, "Adobe", 5) == 0)
                frame.adobe_transform = seg[11];
            break;
        case 0xDA:
            if (!parse_sos(frame, seg, body))
                return false;
            frame.scan_start = at + 2 + length;
            return true;
        default:
            // Other frame types (progressive, lossless, arithmetic), DNL and standalone markers
            // before the scan go to the JPEG library; APPn and COM are skipped.
            if ((marker >= 0xC2 && marker <= 0xCF) || marker == 0xDC || marker < 0xC0
                || (marker >= 0xD0 && marker <= 0xD9))
                return false;
            break;
        }
        if (!ok)
            return false;
        at += 2 + length;
    }
}

// Three components are YCbCr unless the file says RGB, as the JPEG library decides.
bool is_ycbcr(const Frame& frame)
{
    if (frame.jfif)
        return true;
    if (frame.adobe_transform >= 0)
        return frame.adobe_transform == 1;
    const auto& c = frame.components;
    return !(c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B');
}

std::uint8_t clamp_sample(std::int64_t value)
{
    return std::uint8_t(std::clamp<std::int64_t>(value, 0, 255));
}

// Lanes of a segment split below this many bytes each are not worth their start-up.
constexpr std::size_t MIN_LANE_BYTES = 64 * 1024;
// How far a lane walks into the next lane's stretch, to meet it there.
constexpr std::size_t LANE_OVERLAP_BYTES = 4096;
constexpr int MAX_LANES = 4;

// Lanes worth splitting `bytes` of one segment into.
int lanes_for(std::size_t bytes, int lanes)
{
    return int(
        std::clamp<std::size_t>(bytes / MIN_LANE_BYTES, 1, std::size_t(std::clamp(lanes, 1, MAX_LANES))));
}

struct LaneRecords {
    std::unique_ptr<std::uint32_t[]> starts; // left uninitialised: only the written part is touched
    std::size_t capacity = 0;
};

// A lane from byte `from` of the scan that walks until byte `stop`, noting up to `count` block
// starts (more than that can only be garbage).
void prepare_lane(Lane& lane, LaneRecords& own, const std::uint8_t* base, std::size_t from, std::size_t stop,
    const Phase* first, std::size_t count)
{
    if (own.capacity < count + BATCH + 2) {
        own.capacity = count + BATCH + 2;
        own.starts.reset(new std::uint32_t[own.capacity]);
    }
    lane = Lane {};
    lane.walk = walk_from(base, std::uint32_t(from * 8), first);
    lane.walk.record = own.starts.get();
    *lane.walk.record++ = lane.walk.position;
    lane.record_end = own.starts.get() + own.capacity;
    lane.stop = std::uint32_t(stop * 8);
}

void walk(Lane* walkers, int lanes, const std::uint8_t* base)
{
    switch (lanes) {
    case 4:
        walk_lanes(walkers, base, std::make_index_sequence<4>());
        break;
    case 3:
        walk_lanes(walkers, base, std::make_index_sequence<3>());
        break;
    case 2:
        walk_lanes(walkers, base, std::make_index_sequence<2>());
        break;
    default:
        walk_lanes(walkers, base, std::make_index_sequence<1>());
        break;
    }
}

// The starts of the `count` blocks of the restart segment that ends at byte `end` of the scan into
// `out`, from the records of `lanes` lanes that walked it (the first from the segment's start);
// false when the segment's data is damaged.
bool stitch(const std::uint8_t* base, std::size_t end, const Phase* phases, int blocks_in_mcu,
    std::size_t count, std::uint32_t* out, const Lane* walkers, const LaneRecords* records, int lanes)
{
    const auto recorded = [&](int j) {
        return std::size_t(walkers[std::size_t(j)].walk.record - records[std::size_t(j)].starts.get());
    };
    const auto start_of = [&](int j, std::size_t i) { return records[std::size_t(j)].starts[i]; };

    // Stitch: lane 0 is right from its first block; a later lane is right from the first block
    // start it shares with the right walk before it, at the same place in the MCU. Where no lane
    // meets the next, one walker goes on alone until it meets a later lane or the segment ends.
    const std::size_t mcu = std::size_t(blocks_in_mcu);
    const std::uint32_t last_bit = std::uint32_t(end * 8);
    std::size_t n = 0;
    int lane = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t have = recorded(lane);
        if (from >= have)
            return false; // lane 0 recorded nothing: the segment starts with a bad code
        std::size_t until = have;
        int met = -1;
        std::size_t met_at = 0;
        if (lane + 1 < lanes) {
            const std::size_t theirs = recorded(lane + 1);
            std::size_t q = 0;
            for (std::size_t i = from; i < have && met < 0; ++i) {
                const std::uint32_t at = start_of(lane, i);
                while (q < theirs && start_of(lane + 1, q) < at)
                    ++q;
                if (q < theirs && start_of(lane + 1, q) == at && q % mcu == i % mcu) {
                    until = i;
                    met = lane + 1;
                    met_at = q;
                }
            }
        }
        for (std::size_t i = from; i < until && n < count; ++i)
            out[n++] = start_of(lane, i);
        if (n == count)
            break;
        if (met >= 0) {
            lane = met;
            from = met_at;
            continue;
        }
        // Alone from this lane's last block start, which the copy above took.
        Walk walker = walk_from(base, out[n - 1], &phases[(n - 1) % mcu]);
        int target = lane + 1;
        std::size_t q = 0;
        while (true) {
            if (!walk_block(walker, base))
                return false;
            const std::uint32_t at = walker.position;
            if (at > last_bit)
                return false; // read past its segment: damaged or truncated data
            // Lanes that stopped before this point can no longer be met.
            while (target < lanes && (recorded(target) == 0 || start_of(target, recorded(target) - 1) < at)) {
                ++target;
                q = 0;
            }
            if (target < lanes) {
                while (q < recorded(target) && start_of(target, q) < at)
                    ++q;
                if (start_of(target, q) == at && q % mcu == n % mcu)
                    break;
            }
            out[n++] = at;
            if (n == count)
                break;
        }
        if (n == count)
            break;
        lane = target;
        from = q;
    }
    // The last block must end inside its segment.
    Walk walker = walk_from(base, out[count - 1], &phases[(count - 1) % mcu]);
    return walk_block(walker, base) && walker.position <= last_bit;
}

// The starts of the `count` blocks of the restart segment [begin, end) (bytes of the unstuffed
// scan) into `out`, walked in up to `lanes` lanes; false when the segment's data is damaged.
bool locate_blocks(const std::uint8_t* base, std::size_t begin, std::size_t end, const Phase* phases,
    int blocks_in_mcu, std::size_t count, std::uint32_t* out, int lanes,
    std::array<LaneRecords, MAX_LANES>& records)
{
    lanes = lanes_for(end - begin, lanes);
    std::array<Lane, MAX_LANES> walkers;
    for (int j = 0; j < lanes; ++j) {
        const std::size_t from = begin + (end - begin) * std::size_t(j) / std::size_t(lanes);
        const std::size_t to = j + 1 < lanes
            ? begin + (end - begin) * std::size_t(j + 1) / std::size_t(lanes) + LANE_OVERLAP_BYTES
            : end;
        prepare_lane(walkers[std::size_t(j)], records[std::size_t(j)], base, from, std::min(to, end),
            &phases[0], count);
    }
    walk(walkers.data(), lanes, base);
    return stitch(base, end, phases, blocks_in_mcu, count, out, walkers.data(), records.data(), lanes);
}

struct Scratch {
    Buffer stream;
    std::vector<std::uint32_t> starts;
    std::array<LaneRecords, MAX_LANES> records;

    // Memory of an unusually large file is not kept for the next one.
    void trim()
    {
        constexpr std::size_t KEEP_BYTES = std::size_t(64) << 20;
        if (stream.capacity > KEEP_BYTES || starts.capacity() * 4 > KEEP_BYTES) {
            stream = {};
            starts = {};
            records = {};
        }
    }
};

} // namespace

std::optional<DcImage> decode_jpeg_dc(const unsigned char* data, std::size_t size, int lanes)
{
    if (!data)
        return std::nullopt;
    const auto parsed = std::make_unique<Frame>(); // the tables are too large for a worker's stack
    Frame& frame = *parsed;
    if (!parse_headers(frame, data, size))
        return std::nullopt;
    const int count = int(frame.components.size());
    if (count == 3 && !is_ycbcr(frame))
        return std::nullopt;
    if (frame.adobe_transform > 1)
        return std::nullopt;

    const int out_width = (frame.width + 7) / 8;
    const int out_height = (frame.height + 7) / 8;
    if (std::int64_t(frame.width) * frame.height > MAX_PIXELS)
        return std::nullopt;

    // One component: its blocks, one per MCU. Several: MCUs of every component's blocks.
    int h_max = 1;
    int v_max = 1;
    int mcu_columns = out_width;
    int mcu_rows = out_height;
    if (count == 1) {
        frame.components[0].h = frame.components[0].v = 1;
    } else {
        int blocks = 0;
        for (const Component& component : frame.components) {
            h_max = std::max(h_max, component.h);
            v_max = std::max(v_max, component.v);
            blocks += component.h * component.v;
        }
        if (blocks > MAX_BLOCKS_IN_MCU)
            return std::nullopt;
        for (const Component& component : frame.components)
            if (h_max % component.h || v_max % component.v)
                return std::nullopt;
        mcu_columns = (frame.width + 8 * h_max - 1) / (8 * h_max);
        mcu_rows = (frame.height + 8 * v_max - 1) / (8 * v_max);
    }
    // Working memory is kept per thread: fresh pages for every card cost more than the copy.
    thread_local Scratch scratch;
    scratch.trim();
    std::vector<std::size_t> segment_ends;
    std::size_t stream_size = 0;
    if (!unstuff(data + frame.scan_start, data + size, scratch.stream, stream_size, segment_ends))
        return std::nullopt;
    // Block starts are noted as 32-bit bit positions.
    if (stream_size >= (std::size_t(1) << 29))
        return std::nullopt;
    // Every block takes at least two bits (its DC size and the end of its AC run): a header that
    // claims more blocks than the data can hold is refused before anything is allocated for them.
    std::int64_t blocks = 0;
    for (const Component& component : frame.components)
        blocks += std::int64_t(mcu_columns) * component.h * mcu_rows * component.v;
    if (blocks * 2 > std::int64_t(stream_size - READ_SLACK) * 8)
        return std::nullopt;
    for (Component& component : frame.components) {
        component.stride = mcu_columns * component.h;
        component.plane.assign(
            std::size_t(component.stride) * std::size_t(mcu_rows) * std::size_t(component.v), 0);
    }
    const std::int64_t mcus = std::int64_t(mcu_columns) * mcu_rows;
    const std::int64_t interval = frame.restart_interval ? frame.restart_interval : mcus;
    if (std::int64_t(segment_ends.size()) != (mcus + interval - 1) / interval)
        return std::nullopt;

    // The blocks of one MCU in scan order.
    std::vector<Phase> phases;
    for (const int index : frame.scan_order) {
        const Component& component = frame.components[std::size_t(index)];
        for (int v = 0; v < component.v; ++v)
            for (int h = 0; h < component.h; ++h)
                phases.push_back(Phase { &frame.dc_tables[std::size_t(component.dc_table)],
                    &frame.ac_tables[std::size_t(component.ac_table)], nullptr, nullptr, nullptr, index, v,
                    h });
    }
    const int blocks_in_mcu = int(phases.size());
    for (std::size_t b = 0; b < phases.size(); ++b) {
        Phase& phase = phases[b];
        phase.next = &phases[(b + 1) % phases.size()];
        phase.ac_steps = phase.ac->steps.data();
        phase.next_dc_steps = phase.next->dc->steps.data();
    }

    // Where each block of the MCU writes its value.
    struct Target {
        std::uint8_t* origin;
        std::size_t row_step; // per MCU row
        std::size_t column_step;
        std::uint8_t* at;
        std::int64_t quant;
        const HuffmanTable* dc;
        int component;
    };
    std::vector<Target> targets;
    for (const Phase& phase : phases) {
        Component& component = frame.components[std::size_t(phase.component)];
        targets.push_back(Target { component.plane.data()
                + std::size_t(phase.v) * std::size_t(component.stride) + std::size_t(phase.h),
            std::size_t(component.stride) * std::size_t(component.v), std::size_t(component.h), nullptr,
            frame.dc_quant[std::size_t(component.quant)], phase.dc, phase.component });
    }
    const std::uint8_t* base = scratch.stream.data.get();
    std::vector<std::uint32_t>& starts = scratch.starts;
    starts.resize(std::size_t(std::min(interval, mcus) * blocks_in_mcu));
    std::array<LaneRecords, MAX_LANES>& records = scratch.records;
    // Each block's DC difference, read again at its start; predictions restart with the segment.
    const auto read_dc = [&](std::int64_t first_mcu, std::int64_t segment_mcus) {
        std::array<std::int32_t, 3> predictions {};
        const std::uint32_t* start = starts.data();
        for (std::int64_t mcu = first_mcu; mcu < first_mcu + segment_mcus;) {
            const std::int64_t row = mcu / mcu_columns;
            const std::int64_t column = mcu % mcu_columns;
            const std::int64_t run
                = std::min<std::int64_t>(mcu_columns - column, first_mcu + segment_mcus - mcu);
            for (std::size_t b = 0; b < targets.size(); ++b)
                targets[b].at = targets[b].origin + std::size_t(row) * targets[b].row_step
                    + std::size_t(column) * targets[b].column_step;
            for (std::int64_t i = 0; i < run; ++i)
                for (Target& target : targets) {
                    const std::uint32_t at = *start++;
                    std::uint64_t word;
                    std::memcpy(&word, base + at / 8, 8);
                    word = __builtin_bswap64(word) << (at % 8);
                    const int entry = symbol_at(*target.dc, word);
                    const int length = entry >> 8;
                    const int magnitude = entry & 15;
                    // Without branches: the sign of a difference is a coin toss.
                    const std::int32_t raw = std::int32_t(((word << length) >> 1) >> (63 - magnitude));
                    const std::int32_t negative = -std::int32_t(raw < ((1 << magnitude) >> 1));
                    const std::int32_t difference = raw - (negative & ((1 << magnitude) - 1));
                    std::int32_t& prediction = predictions[std::size_t(target.component)];
                    prediction = std::int32_t(std::uint32_t(prediction) + std::uint32_t(difference));
                    // The 1 x 1 inverse DCT: the dequantised DC, descaled by 8, centred.
                    *target.at = clamp_sample(((std::int64_t(prediction) * target.quant + 4) >> 3) + 128);
                    target.at += target.column_step;
                }
            mcu += run;
        }
    };
    std::int64_t first_mcu = 0;
    for (std::size_t segment = 0; segment < segment_ends.size();) {
        const std::size_t begin = segment ? segment_ends[segment - 1] : 0;
        // Segments too short to split walk side by side instead, each lane from a segment's start.
        int together = 1;
        if (lanes_for(segment_ends[segment] - begin, lanes) == 1)
            together = int(std::min<std::size_t>(
                std::size_t(std::clamp(lanes, 1, MAX_LANES)), segment_ends.size() - segment));
        if (together == 1) {
            const std::int64_t segment_mcus = std::min(interval, mcus - first_mcu);
            if (!locate_blocks(base, begin, segment_ends[segment], phases.data(), blocks_in_mcu,
                    std::size_t(segment_mcus * blocks_in_mcu), starts.data(), lanes, records))
                return std::nullopt;
            read_dc(first_mcu, segment_mcus);
            ++segment;
            first_mcu += interval;
            continue;
        }
        std::array<Lane, MAX_LANES> walkers;
        for (int j = 0; j < together; ++j) {
            const std::size_t from
                = segment + std::size_t(j) ? segment_ends[segment + std::size_t(j) - 1] : 0;
            const std::int64_t segment_mcus = std::min(interval, mcus - first_mcu - j * interval);
            prepare_lane(walkers[std::size_t(j)], records[std::size_t(j)], base, from,
                segment_ends[segment + std::size_t(j)], &phases[0],
                std::size_t(segment_mcus * blocks_in_mcu));
        }
        walk(walkers.data(), together, base);
        for (int j = 0; j < together; ++j, ++segment, first_mcu += interval) {
            const std::int64_t segment_mcus = std::min(interval, mcus - first_mcu);
            if (!stitch(base, segment_ends[segment], phases.data(), blocks_in_mcu,
                    std::size_t(segment_mcus * blocks_in_mcu), starts.data(), &walkers[std::size_t(j)],
                    &records[std::size_t(j)], 1))
                return std::nullopt;
            read_dc(first_mcu, segment_mcus);
        }
    }

    DcImage image;
    image.width = out_width;
    image.height = out_height;
    image.bands = count;
    image.pixels.resize(qsizetype(out_width) * out_height * count);
    auto* out = reinterpret_cast<std::uint8_t*>(image.pixels.data());
    if (count == 1) {
        const Component& grey = frame.components[0];
        for (int y = 0; y < out_height; ++y)
            std::memcpy(out + std::size_t(y) * std::size_t(out_width),
                grey.plane.data() + std::size_t(y) * std::size_t(grey.stride), std::size_t(out_width));
        return image;
    }
    // Subsampled components are repeated (the JPEG library does no smoothing at this scale either).
    const Component& c0 = frame.components[0];
    const Component& c1 = frame.components[1];
    const Component& c2 = frame.components[2];
    // The JPEG library's integer YCbCr to RGB as tables (16-bit fixed point, same rounding).
    constexpr int SCALE = 16;
    constexpr std::int32_t HALF = std::int32_t(1) << (SCALE - 1);
    constexpr auto fix = [](double x) { return std::int32_t(x * (1 << SCALE) + 0.5); };
    std::array<std::int32_t, 256> cr_r, cb_b, cr_g, cb_g;
    for (int i = 0; i < 256; ++i) {
        const std::int32_t x = i - 128;
        cr_r[std::size_t(i)] = (fix(1.40200) * x + HALF) >> SCALE;
        cb_b[std::size_t(i)] = (fix(1.77200) * x + HALF) >> SCALE;
        cr_g[std::size_t(i)] = -fix(0.71414) * x;
        cb_g[std::size_t(i)] = -fix(0.34414) * x + HALF;
    }
    // Column of each output pixel in each plane.
    std::vector<int> columns(std::size_t(out_width) * 3);
    for (int x = 0; x < out_width; ++x) {
        columns[std::size_t(x) * 3] = x / (h_max / c0.h);
        columns[std::size_t(x) * 3 + 1] = x / (h_max / c1.h);
        columns[std::size_t(x) * 3 + 2] = x / (h_max / c2.h);
    }
    const auto sample = [](std::int32_t value) { return std::uint8_t(std::clamp(value, 0, 255)); };
    for (int y = 0; y < out_height; ++y) {
        const std::uint8_t* row0 = c0.plane.data() + std::size_t(y / (v_max / c0.v)) * std::size_t(c0.stride);
        const std::uint8_t* row1 = c1.plane.data() + std::size_t(y / (v_max / c1.v)) * std::size_t(c1.stride);
        const std::uint8_t* row2 = c2.plane.data() + std::size_t(y / (v_max / c2.v)) * std::size_t(c2.stride);
        std::uint8_t* pixel = out + std::size_t(y) * std::size_t(out_width) * 3;
        const int* column = columns.data();
        for (int x = 0; x < out_width; ++x, pixel += 3, column += 3) {
            const std::int32_t luma = row0[column[0]];
            const std::uint8_t cb = row1[column[1]];
            const std::uint8_t cr = row2[column[2]];
            pixel[0] = sample(luma + cr_r[cr]);
            pixel[1] = sample(luma + ((cb_g[cb] + cr_g[cr]) >> SCALE));
            pixel[2] = sample(luma + cb_b[cb]);
        }
    }
    return image;
}

} // namespace tsm::detail
