#include "imaging/jpeg_dc_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tsm::detail {

namespace {

// AC steps look this many bits ahead; DC codes (short) and the rare AC symbols a step does not
// cover resolve through a smaller table, longer codes walk the code lengths. Small tables stay in
// the first-level cache while the scan streams past them.
constexpr int LOOKAHEAD = 12;
constexpr int LOOKUP_BITS = 9;
// Zero bytes after the unstuffed scan: an MCU reads at most 10 blocks x 64 symbols x 31 bits
// (about 2.5 KB) before the reader's position is checked, so no read leaves the buffer.
constexpr std::size_t READ_SLACK = 4096;
constexpr int MAX_BLOCKS_IN_MCU = 10;
// A step entry: the low half takes the first symbol alone, the high half every whole symbol the
// looked-ahead bits hold (up to the end of the block); each half holds the bits to drop (0-4), the
// coefficients passed (5-10) and whether the block ends (11).
constexpr std::uint32_t STEP_END = 1u << 11;
constexpr std::uint32_t STEP_MANY = 1u << 15;  // the high half holds two symbols or more
constexpr int MAX_STEP_ADVANCE = 63;
std::uint32_t step_half(int bits, int advance, bool end)
{
    return std::uint32_t(bits) | (std::uint32_t(advance) << 5) | (end ? STEP_END : 0);
}
constexpr std::int64_t MAX_PIXELS = std::int64_t(1) << 31;

struct HuffmanTable {
    bool defined = false;
    // (code length << 8) | symbol for codes of up to LOOKUP_BITS bits; 0 for a longer code.
    std::array<std::uint16_t, 1 << LOOKUP_BITS> lookup {};
    // AC only: the steps over whole symbols (code and magnitude bits) that start with the next
    // LOOKAHEAD bits (STEP_* fields); 0 where those bits do not hold a whole code.
    std::array<std::uint32_t, 1 << LOOKAHEAD> steps {};
    std::array<std::int32_t, 17> maxcode {};
    std::array<std::int32_t, 17> mincode {};
    std::array<std::int32_t, 17> first_value {};
    std::array<std::uint8_t, 256> values {};
};

// Joins the one-symbol steps: as many whole symbols as the looked-ahead bits hold.
void join_steps(HuffmanTable& table, const std::array<std::uint32_t, 1 << LOOKAHEAD>& single)
{
    constexpr std::uint32_t MASK = (1u << LOOKAHEAD) - 1;
    for (std::uint32_t slot = 0; slot <= MASK; ++slot) {
        table.steps[slot] = single[slot];
        int bits = 0;
        int advance = 0;
        int symbols = 0;
        bool end = false;
        while (!end) {
            const std::uint32_t next = single[(slot << bits) & MASK];
            const int next_bits = int(next & 31);
            const int next_advance = int((next >> 5) & 63);
            if (!next || bits + next_bits > LOOKAHEAD || advance + next_advance > MAX_STEP_ADVANCE)
                break;
            bits += next_bits;
            advance += next_advance;
            end = next & STEP_END;
            ++symbols;
        }
        if (symbols >= 2)
            table.steps[slot] |= STEP_MANY | (step_half(bits, advance, end) << 16);
    }
}

bool build_table(HuffmanTable& table, const std::uint8_t* counts, const std::uint8_t* symbols, int total, bool ac)
{
    table = HuffmanTable {};
    std::array<std::uint32_t, 1 << LOOKAHEAD> single {};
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
            const int spread = LOOKAHEAD - length;
            if (length <= LOOKUP_BITS)
                for (int low = 0; low < (1 << (LOOKUP_BITS - length)); ++low)
                    table.lookup[std::size_t((code << (LOOKUP_BITS - length)) | low)] = std::uint16_t((length << 8) | symbol);
            if (!ac)
                continue;
            const int run = symbol >> 4;
            const int magnitude = symbol & 15;
            std::uint32_t step = 0;
            if (symbol == 0x00)
                step = step_half(length, 0, true);
            else if (symbol == 0xF0)
                step = step_half(length, 16, false);
            else if (magnitude)
                step = step_half(length + magnitude, run + 1, false);
            for (int low = 0; low < (1 << spread); ++low)
                single[std::size_t((code << spread) | low)] = step;
        }
        // The next code must still fit this length (the JPEG library's own test).
        if (code >= (std::int32_t(1) << length))
            return false;
        code <<= 1;
    }
    if (ac)
        join_steps(table, single);
    table.defined = true;
    return true;
}

// Reads the unstuffed scan most significant bit first; the buffer ends in READ_SLACK zero bytes.
struct BitReader {
    const std::uint8_t* next = nullptr;
    std::uint64_t bits = 0;
    int count = 0;

    void reset(const std::uint8_t* at)
    {
        next = at;
        bits = 0;
        count = 0;
    }
    // At least 56 bits in the buffer afterwards.
    void refill()
    {
        std::uint64_t word;
        std::memcpy(&word, next, 8);
        bits |= __builtin_bswap64(word) >> count;
        next += (63 - count) >> 3;
        count |= 56;
    }
    std::uint32_t peek(int n) const { return std::uint32_t(bits >> (64 - n)); }
    void drop(int n)
    {
        bits <<= n;
        count -= n;
    }
    std::size_t position_bits(const std::uint8_t* base) const { return std::size_t(next - base) * 8 - std::size_t(count); }
};

// A code longer than LOOKUP_BITS from the next 16 bits: (length << 8) | symbol, or 0 for a code
// the table does not have. The reader stays with the caller, in registers.
[[gnu::noinline]] int slow_symbol(const HuffmanTable& table, std::uint32_t code16)
{
    for (int length = LOOKUP_BITS + 1; length <= 16; ++length) {
        const std::int32_t code = std::int32_t(code16 >> (16 - length));
        if (code <= table.maxcode[length])
            return (length << 8) | table.values[std::size_t(table.first_value[length] + code - table.mincode[length]) & 0xFF];
    }
    return 0;
}

[[gnu::always_inline]] inline int symbol_of(const HuffmanTable& table, BitReader& reader)
{
    int entry = table.lookup[reader.peek(LOOKUP_BITS)];
    if (!(entry >> 8)) {
        entry = slow_symbol(table, reader.peek(16));
        if (!entry)
            return -1;
    }
    reader.drop(entry >> 8);
    return entry & 0xFF;
}

// One block: its DC difference; the AC coefficients are only stepped over. False on a bad code.
[[gnu::always_inline]] inline bool decode_block(
    const HuffmanTable& dc, const HuffmanTable& ac, BitReader& reader, std::int32_t& difference)
{
    reader.refill();
    const int size = symbol_of(dc, reader);
    if (size < 0)
        return false;
    difference = 0;
    if (size) {
        const std::int32_t raw = std::int32_t(reader.peek(size));
        reader.drop(size);
        difference = raw < (1 << (size - 1)) ? raw - (1 << size) + 1 : raw;
    }
    for (int k = 1; k < 64;) {
        reader.refill();
        const std::uint32_t step = ac.steps[reader.peek(LOOKAHEAD)];
        if (step) {
            // All the symbols only when the block stays open before the last of them. Chosen by
            // arithmetic: as a branch it is mispredicted about as often as taken.
            const std::uint32_t open = std::uint32_t(k + int((step >> 21) & 63) - 64) >> 31;
            const std::uint32_t many = (step >> 15) & open;
            const std::uint32_t half = step >> (many << 4);
            reader.drop(int(half & 31));
            k += int((half >> 5) & 63);
            if (half & STEP_END)
                break;
            continue;
        }
        const int symbol = symbol_of(ac, reader);
        if (symbol < 0)
            return false;
        const int run = symbol >> 4;
        const int magnitude = symbol & 15;
        if (magnitude == 0) {
            if (run != 15)
                break;
            k += 16;
            continue;
        }
        reader.drop(magnitude);
        k += run + 1;
    }
    return true;
}

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    int quant = 0;
    int dc_table = 0;
    int ac_table = 0;
    int stride = 0;  // blocks per plane row
    std::vector<std::uint8_t> plane;  // one value per block
};

std::uint16_t be16(const std::uint8_t* at)
{
    return std::uint16_t((at[0] << 8) | at[1]);
}

// The entropy-coded data of the scan without byte stuffing, split where restart markers stood.
// False when the data ends without a marker (a truncated file).
bool unstuff(const std::uint8_t* p, const std::uint8_t* end, std::vector<std::uint8_t>& out,
    std::vector<std::size_t>& segment_ends)
{
    out.reserve(std::size_t(end - p) + READ_SLACK);
    while (p < end) {
        const auto* mark = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, std::size_t(end - p)));
        if (!mark)
            return false;
        out.insert(out.end(), p, mark);
        const std::uint8_t* q = mark + 1;
        while (q < end && *q == 0xFF)
            ++q;
        if (q >= end)
            return false;
        if (*q == 0x00) {
            out.push_back(0xFF);
        } else if (*q >= 0xD0 && *q <= 0xD7) {
            segment_ends.push_back(out.size());
        } else {
            segment_ends.push_back(out.size());
            out.resize(out.size() + READ_SLACK, 0);
            return true;
        }
        p = q + 1;
    }
    return false;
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
    std::vector<int> scan_order;  // frame component indices in the scan's order
    std::size_t scan_start = 0;
};

bool parse_sof(Frame& frame, const std::uint8_t* seg, std::size_t length)
{
    if (!frame.components.empty() || length < 6 || seg[0] != 8)
        return false;
    frame.height = be16(seg + 1);
    frame.width = be16(seg + 3);
    const int count = seg[5];
    if (frame.width == 0 || frame.height == 0 || (count != 1 && count != 3) || length < 6 + 3 * std::size_t(count))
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
            if ((marker >= 0xC2 && marker <= 0xCF) || marker == 0xDC || marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD9))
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

// The JPEG library's integer YCbCr to RGB (16-bit fixed point, same rounding).
void ycbcr_to_rgb(int y, int cb, int cr, std::uint8_t* out)
{
    constexpr int SCALE = 16;
    constexpr std::int32_t HALF = std::int32_t(1) << (SCALE - 1);
    constexpr auto fix = [](double x) { return std::int32_t(x * (1 << SCALE) + 0.5); };
    const std::int32_t cb0 = cb - 128;
    const std::int32_t cr0 = cr - 128;
    out[0] = clamp_sample(y + ((fix(1.40200) * cr0 + HALF) >> SCALE));
    out[1] = clamp_sample(y + ((-fix(0.34414) * cb0 - fix(0.71414) * cr0 + HALF) >> SCALE));
    out[2] = clamp_sample(y + ((fix(1.77200) * cb0 + HALF) >> SCALE));
}

} // namespace

std::optional<DcImage> decode_jpeg_dc(const unsigned char* data, std::size_t size)
{
    if (!data)
        return std::nullopt;
    const auto parsed = std::make_unique<Frame>();  // the tables are too large for a worker's stack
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
    std::vector<std::uint8_t> stream;
    std::vector<std::size_t> segment_ends;
    if (!unstuff(data + frame.scan_start, data + size, stream, segment_ends))
        return std::nullopt;
    // Every block takes at least two bits (its DC size and the end of its AC run): a header that
    // claims more blocks than the data can hold is refused before anything is allocated for them.
    std::int64_t blocks = 0;
    for (const Component& component : frame.components)
        blocks += std::int64_t(mcu_columns) * component.h * mcu_rows * component.v;
    if (blocks * 2 > std::int64_t(stream.size() - READ_SLACK) * 8)
        return std::nullopt;
    for (Component& component : frame.components) {
        component.stride = mcu_columns * component.h;
        component.plane.assign(std::size_t(component.stride) * std::size_t(mcu_rows) * std::size_t(component.v), 0);
    }
    const std::int64_t mcus = std::int64_t(mcu_columns) * mcu_rows;
    const std::int64_t interval = frame.restart_interval ? frame.restart_interval : mcus;
    if (std::int64_t(segment_ends.size()) != (mcus + interval - 1) / interval)
        return std::nullopt;

    BitReader reader;
    const std::uint8_t* base = stream.data();
    reader.reset(base);
    std::size_t segment = 0;
    std::array<std::int32_t, 3> predictions {};
    std::int64_t left_in_interval = interval;
    for (int mcu_row = 0; mcu_row < mcu_rows; ++mcu_row) {
        for (int mcu_column = 0; mcu_column < mcu_columns; ++mcu_column) {
            if (left_in_interval-- == 0) {
                left_in_interval = interval - 1;
                // Each restart interval starts on a byte of its own with fresh predictions.
                reader.reset(base + segment_ends[segment]);
                ++segment;
                predictions = {};
            }
            for (const int index : frame.scan_order) {
                Component& component = frame.components[std::size_t(index)];
                const HuffmanTable& dc = frame.dc_tables[component.dc_table];
                const HuffmanTable& ac = frame.ac_tables[component.ac_table];
                const std::int64_t step = frame.dc_quant[component.quant];
                for (int v = 0; v < component.v; ++v) {
                    std::uint8_t* row = component.plane.data()
                        + std::size_t(mcu_row * component.v + v) * std::size_t(component.stride)
                        + std::size_t(mcu_column * component.h);
                    for (int h = 0; h < component.h; ++h) {
                        std::int32_t difference = 0;
                        if (!decode_block(dc, ac, reader, difference))
                            return std::nullopt;
                        std::int32_t& prediction = predictions[std::size_t(index)];
                        prediction = std::int32_t(std::uint32_t(prediction) + std::uint32_t(difference));
                        // The 1 x 1 inverse DCT: the dequantised DC, descaled by 8, centred.
                        row[h] = clamp_sample(((std::int64_t(prediction) * step + 4) >> 3) + 128);
                    }
                }
            }
            if (reader.position_bits(base) > segment_ends[segment] * 8)
                return std::nullopt;  // read past its interval: damaged or truncated data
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
    const int h0 = h_max / c0.h, v0 = v_max / c0.v;
    const int h1 = h_max / c1.h, v1 = v_max / c1.v;
    const int h2 = h_max / c2.h, v2 = v_max / c2.v;
    for (int y = 0; y < out_height; ++y) {
        const std::uint8_t* row0 = c0.plane.data() + std::size_t(y / v0) * std::size_t(c0.stride);
        const std::uint8_t* row1 = c1.plane.data() + std::size_t(y / v1) * std::size_t(c1.stride);
        const std::uint8_t* row2 = c2.plane.data() + std::size_t(y / v2) * std::size_t(c2.stride);
        std::uint8_t* pixel = out + std::size_t(y) * std::size_t(out_width) * 3;
        for (int x = 0; x < out_width; ++x, pixel += 3)
            ycbcr_to_rgb(row0[x / h0], row1[x / h1], row2[x / h2], pixel);
    }
    return image;
}

} // namespace tsm::detail
