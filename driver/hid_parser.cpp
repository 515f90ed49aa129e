/*
 * Walks a HID report descriptor's item stream and produces one HIDData per field of every Input,
 * Output or Feature main item. Parser keeps the global state (ranges, unit, size, report id) in a
 * template field, the local usage list, and the stack of collection nodes. parse_report_desc calls
 * Parser::next until the stream ends, stores only fields with a declared usage, and records the
 * byte length each report reaches. The find functions search that table in descriptor order.
 * GetValue and SetValue read and write a field's bits in a report buffer whose byte 0 is the
 * report id.
 */
#include "hid_parser.hpp"

#include <algorithm>
#include <new>

#include "common.hpp"

namespace ambrix_driver {

// Only the first Size nodes take part, so nodes left over past Size never affect equality.
bool HIDPath::operator==(const HIDPath& o) const {
    return Size == o.Size && std::equal(Node.begin(), Node.begin() + Size, o.Node.begin());
}

namespace {

// Gives the item data as signed, so 0xFF reads as -1 with one byte but as 255 with two; a
// zero-byte item gives 0.
std::int64_t sign_extend(std::uint32_t value, int bytes) {
    switch (bytes) {
        case 1:
            return static_cast<std::int8_t>(value);
        case 2:
            return static_cast<std::int16_t>(value);
        case 4:
            return static_cast<std::int32_t>(value);
        default:
            return 0;
    }
}

// Each report id has three running bit offsets; anything that is neither Input nor Output shares
// slot 2 with Feature.
int type_slot(std::uint8_t type) {
    return type == ITEM_INPUT ? 0 : (type == ITEM_OUTPUT ? 1 : 2);
}

// Keeps the offsets per report id and type slot, so the fields of one type in one report are
// packed in descriptor order whatever other items lie between them.
class Parser {
  public:
    explicit Parser(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.data()), len_(bytes.size()) {}

    // One search step: the next field of a main item, or false at the end.
    bool next(HIDData& out, bool& found);
    std::size_t path_depth() const { return path_.size(); }
    std::size_t usage_depth() const { return usage_depth_; }
    std::size_t length() const { return len_; }
    // True only when every byte is consumed and no field of the last main item is still waiting to
    // be emitted.
    bool at_end() const { return pos_ >= len_ && pending_ == 0; }

  private:
    void read_item();
    void reset_local() {
        usages_.clear();
        usage_depth_ = 0;
    }
    // Usages are taken from the front, so the n-th field of a main item gets the n-th declared
    // usage. Once the list is empty, later fields get usage 0. usage_depth_ falls with each call,
    // including calls for usages that were counted but dropped.
    std::uint32_t pop_usage() {
        if (usage_depth_ > 0) --usage_depth_;
        if (usages_.empty()) return 0;
        std::uint32_t u = usages_.front();
        usages_.erase(usages_.begin());
        return u;
    }
    std::uint32_t top_usage() const { return usages_.empty() ? 0 : usages_.front(); }

    const std::uint8_t* bytes_;
    std::size_t len_;
    std::uint32_t pos_ = 0;
    std::uint8_t prefix_ = 0;
    std::uint32_t value_ = 0;
    int value_size_ = 0;
    HIDData env_;
    std::vector<std::uint32_t> path_;
    // Next free bit offset, indexed report id * 3 + type slot.
    std::array<std::uint32_t, 256 * 3> offsets_{};
    std::uint8_t report_count_ = 0;
    // While nonzero, next() reuses the current prefix and value instead of reading a new item, and
    // emits one more field of the same main item.
    std::uint8_t pending_ = 0;
    std::uint16_t usage_page_ = 0;
    std::vector<std::uint32_t> usages_;
    std::size_t usage_depth_ = 0;
};

// The low two prefix bits give 0, 1, 2 or 4 data bytes, taken little-endian. For example, 0x75
// 0x08 gives size 1 and value 8. Bytes past the end read as 0, but pos_ still advances, so the
// loop in next() stops.
void Parser::read_item() {
    prefix_ = bytes_[pos_++];
    static constexpr int sizes[4] = {0, 1, 2, 4};
    value_size_ = sizes[prefix_ & 3];
    value_ = 0;
    for (int i = 0; i < value_size_; ++i) {
        std::uint32_t b = pos_ < len_ ? bytes_[pos_] : 0;
        value_ |= b << (8 * i);
        ++pos_;
    }
}

bool Parser::next(HIDData& out, bool& found) {
    while (pending_ > 0 || pos_ < len_) {
        if (pending_ == 0) read_item();
        // Masking the size bits leaves the tag and type, so one- and two-byte forms of an item
        // share a case: 0x05 and 0x06 both select Usage Page.
        switch (prefix_ & 0xFC) {
            case 0x04:
                usage_page_ = static_cast<std::uint16_t>(value_);
                break;
            case 0x08:
                // Usages beyond the stack are counted (for the limit check) but dropped.
                ++usage_depth_;
                // A four-byte usage already carries its page. A shorter one is joined to the
                // current page, so page 0x0001 with usage 0x0002 gives 0x00010002.
                if (usages_.size() < kMaxUsageStack)
                    usages_.push_back(value_size_ == 4
                                          ? value_
                                          : (std::uint32_t{usage_page_} << 16) | (value_ & 0xFFFF));
                break;
            case 0x14:
                env_.LogMin = sign_extend(value_, value_size_);
                break;
            case 0x24:
                env_.LogMax = sign_extend(value_, value_size_);
                // With LogMin 0 and a one-byte LogMax of 0xFF, sign extension gives -1. The raw
                // unsigned value 255 is then used instead.
                if (env_.LogMax < env_.LogMin) {
                    drv_logx(kLogWarning,
                             "%s: LogMax is less than LogMin. Vendor HID report descriptor may be "
                             "incorrect; interpreting LogMax %ld as %u in ReportID: 0x%02x",
                             "HIDParse", static_cast<long>(env_.LogMax), value_, env_.ReportID);
                    env_.LogMax = value_;
                }
                break;
            case 0x34:
                env_.PhyMin = sign_extend(value_, value_size_);
                env_.have_PhyMin = true;
                break;
            case 0x44:
                env_.PhyMax = sign_extend(value_, value_size_);
                env_.have_PhyMax = true;
                break;
            case 0x54: {
                auto e = static_cast<std::int8_t>(value_ & 0xFF);
                // The exponent is a signed 4-bit nibble: 0x0E becomes -2, while 0x02 stays 2.
                if (e >= 8) e = static_cast<std::int8_t>(static_cast<std::uint8_t>(e) | 0xF0);
                env_.UnitExp = e;
                break;
            }
            case 0x64:
                env_.Unit = value_;
                break;
            case 0x74:
                env_.Size = static_cast<std::uint8_t>(value_);
                break;
            case 0x84:
                env_.ReportID = static_cast<std::uint8_t>(value_);
                break;
            case 0x94:
                report_count_ = static_cast<std::uint8_t>(value_);
                break;
            // The collection takes the first pending usage as its node. A collection type of 0x80
            // or more adds a second, vendor-typed node 0x00FF0000 + (type & 0x7F), which End
            // Collection removes together with the usage beneath it.
            case 0xA0:
                path_.push_back(pop_usage());
                if (value_ >= 0x80) path_.push_back(0x00FF0000u + (value_ & 0x7F));
                reset_local();
                break;
            case 0xC0:
                // An End Collection with no open collection only resets the local usages.
                if (!path_.empty()) {
                    std::uint32_t last = path_.back();
                    path_.pop_back();
                    if ((last >> 16) == 0x00FF && !path_.empty()) path_.pop_back();
                }
                reset_local();
                break;
            case 0x80:
            case 0x90:
            case 0xB0: {
                // On first entry the field count comes from Report Count. Each call emits one
                // field and returns, so a count of 3 gives three calls that share the item's
                // attribute and global state.
                if (pending_ == 0) {
                    pending_ = report_count_;
                    if (pending_ == 0) {  // a main item without fields
                        reset_local();
                        break;
                    }
                }
                // A field with no usage left is still emitted so offsets and report lengths
                // advance, but parse_report_desc does not store it.
                found = top_usage() != 0;
                path_.push_back(pop_usage());
                env_.Type = prefix_ & 0xFC;
                env_.Attribute = static_cast<std::uint8_t>(value_ & 0xFF);
                // With Report Size 8, the three fields of a count-3 Input item land at bits 0, 8
                // and 16 of their report's input offsets.
                std::uint32_t& offset = offsets_[env_.ReportID * 3 + type_slot(env_.Type)];
                out = env_;
                out.Offset = offset;
                // The size may be kMaxPathNodes + 1 so that an over-deep path can be recognized
                // and dropped, while the copy never exceeds the node array.
                out.Path.Size =
                    static_cast<std::uint8_t>(std::min(path_.size(), kMaxPathNodes + 1));
                std::copy_n(path_.begin(), std::min(path_.size(), kMaxPathNodes),
                            out.Path.Node.begin());
                offset += env_.Size;
                // The field's own node is removed again, so path_ holds only collection nodes
                // between calls.
                path_.pop_back();
                if (--pending_ == 0) reset_local();
                return true;
            }
            // A long item: the size bits read its two header bytes, whose low byte is the data
            // length, and that many data bytes are skipped.
            case 0xFC:
                pos_ += value_ & 0xFF;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

// Returns null when no field was stored or an allocation failed. Reports that only have usage-less
// fields still get a length in replen.
std::unique_ptr<HIDDesc> parse_report_desc(std::span<const std::uint8_t> bytes) {
    try {
        auto desc = std::make_unique<HIDDesc>();
        desc->items.reserve(kMaxItems);
        Parser p(bytes);
        HIDData item;
        // The limits are checked after every step, but each is reported once per
        // parse: a hostile descriptor would otherwise log a line per field.
        bool path_logged = false, size_logged = false, usage_logged = false;
        const auto log_once = [](bool& logged, const char* text) {
            if (logged) return;
            logged = true;
            drv_logx(kLogErr, "%s: %s", "HIDParse", text);
        };
        // Stops once kMaxItems fields are stored, even when the descriptor has more.
        while (desc->items.size() < kMaxItems) {
            bool found = false;
            bool more = p.next(item, found);
            if (p.path_depth() >= kMaxPathNodes) log_once(path_logged, "HID path too long");
            // The transport reads descriptors of up to kMaxReportDescSize bytes.
            if (p.length() > kMaxReportDescSize) log_once(size_logged, "Report descriptor too big");
            if (p.usage_depth() >= kMaxUsageStack) log_once(usage_logged, "HID Usage too high");
            if (!more) break;
            // Rounds up to cover the field's last bit: Offset 16 and Size 8 give (16 + 8 + 7) / 8
            // = 3 bytes.
            std::size_t bytes_needed = (std::size_t{item.Offset} + item.Size + 7) / 8;
            auto& rl = desc->replen[item.ReportID];
            if (bytes_needed > rl) rl = bytes_needed;
            // A path deeper than a HIDPath holds cannot be looked up; leave it out.
            if (found && item.Path.Size <= kMaxPathNodes) desc->items.push_back(item);
        }
        // Logged only when fields or bytes actually remain after the cap.
        if (desc->items.size() >= kMaxItems && !p.at_end())
            drv_logx(kLogErr, "ERROR in %s: Too many HID objects", "parse_report_desc");
        // A descriptor with no usable field is treated like a parse failure.
        if (desc->items.empty()) return nullptr;
        desc->items.shrink_to_fit();
        return desc;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Prefix match, first in descriptor order. An empty path matches the first item of the type.
HIDData* find_object_with_path(HIDDesc& desc, const HIDPath& path, std::uint8_t type) {
    for (auto& item : desc.items) {
        if (item.Type != type || item.Path.Size < path.Size) continue;
        if (std::equal(path.Node.begin(), path.Node.begin() + path.Size, item.Path.Node.begin()))
            return &item;
    }
    return nullptr;
}

HIDData* find_object_with_id_node(HIDDesc& desc, std::uint8_t report_id, std::uint32_t node) {
    for (auto& item : desc.items) {
        // Items with an empty path have no last node and are skipped.
        if (item.ReportID != report_id || item.Path.Size == 0) continue;
        if (item.Path.Node[item.Path.Size - 1] == node) return &item;
    }
    return nullptr;
}

namespace {

// Bit i of the result comes from bit start + i, counting LSB-first within each byte. Bits past the
// buffer stay 0; for example, start 9 with count 4 reads bits 1 to 4 of byte 1.
std::uint64_t read_bits(std::span<const std::uint8_t> buf, std::uint64_t start, unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::uint64_t bit = start + i;
        std::uint64_t byte = bit / 8;
        if (byte >= buf.size()) break;
        if ((buf[byte] >> (bit % 8)) & 1) v |= std::uint64_t{1} << i;
    }
    return v;
}

// Number of significant bits; 0 gives 0, 127 gives 7 and 255 gives 8.
unsigned bit_count(std::uint64_t m) {
    unsigned b = 0;
    while (m) {
        ++b;
        m >>= 1;
    }
    return b;
}

}  // namespace

std::int64_t GetValue(std::span<const std::uint8_t> buf, const HIDData& item) {
    unsigned size = std::min<unsigned>(item.Size, 64);
    // The + 8 skips the report-id byte at the front of the buffer.
    std::uint64_t v = read_bits(buf, std::uint64_t{item.Offset} + 8, size);

    auto magnitude = [](std::int64_t x) -> std::uint64_t {
        // -1 - x maps -128 to 127, the magnitude that fits beside a sign bit.
        return x < 0 ? static_cast<std::uint64_t>(-1 - x) : static_cast<std::uint64_t>(x);
    };
    std::uint64_t m = std::max(magnitude(item.LogMax), magnitude(item.LogMin));
    unsigned b = bit_count(m);

    // For a signed range, bit b is the sign bit. With LogMin -128 and LogMax 127, b is 7: raw 0xFF
    // has bit 7 set and becomes -1, while raw 0x7F is masked to 8 bits and stays 127.
    if (item.LogMin < 0) {
        if (b < 64 && ((v >> b) & 1)) {
            v |= ~std::uint64_t{0} << b;
        } else if (b < 63) {
            v &= (std::uint64_t{1} << (b + 1)) - 1;
        }
    } else {
        // An unsigned range keeps only b bits. With LogMax 100 (b = 7), raw 228 becomes 228 & 127
        // = 100; a 0..0 range always reads 0.
        v = b >= 64 ? v : (v & ((std::uint64_t{1} << b) - 1));
    }
    auto value = static_cast<std::int64_t>(v);
    // A final clamp: with range 0..100, raw 127 survives the mask and is returned as 100.
    if (value < item.LogMin) return item.LogMin;
    if (value > item.LogMax) return item.LogMax;
    return value;
}

// Writes the low Size bits (at most 64) from bit Offset + 8, LSB-first. There is no range check,
// and bits past the buffer end are dropped.
void SetValue(const HIDData& item, std::span<std::uint8_t> buf, std::int64_t value) {
    unsigned size = std::min<unsigned>(item.Size, 64);
    auto v = static_cast<std::uint64_t>(value);
    std::uint64_t start = std::uint64_t{item.Offset} + 8;
    for (unsigned i = 0; i < size; ++i) {
        std::uint64_t bit = start + i;
        std::uint64_t byte = bit / 8;
        if (byte >= buf.size()) break;
        auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if ((v >> i) & 1)
            buf[byte] |= mask;
        else
            buf[byte] &= static_cast<std::uint8_t>(~mask);
    }
}

}  // namespace ambrix_driver
