/*
 * Converts between dotted textual HID paths and numeric usage paths, and reads and writes item
 * values through a per-report byte cache. hid_get_item_data parses a path with string_to_path and
 * looks the item up in the descriptor. hid_get_data_value refetches the item's report when the
 * cached copy is too old, extracts the raw field, maps it from the logical to the physical range
 * and applies the unit exponent. hid_set_data_value runs that conversion backwards, sends the
 * whole cached report and then marks every cached report stale. hid_get_events fills the same
 * cache from interrupt reports, so new_report_buffer must have built it before any of these are
 * used.
 */
#include "hid_access.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "str_util.hpp"
#include "usb_transport.hpp"

namespace ambrix_driver {

// Builds one cache entry per report ID used by the descriptor's items. Returns nullptr if
// allocation fails.
std::unique_ptr<ReportBuffer> new_report_buffer(const HIDDesc& desc) {
    try {
        auto rb = std::make_unique<ReportBuffer>();
        for (const auto& item : desc.items) {
            auto& e = rb->reports[item.ReportID];
            // Many items share a report, so an ID that already has a length is left as it is.
            if (e.len) continue;
            // The extra byte holds the report ID. A descriptor length of 5 gives len 6, stored in
            // 8 zeroed bytes because requests limited by max_report_size ask for 8.
            e.len = desc.replen[item.ReportID] + 1;
            // Room for what a fixed-size request may bring back as well.
            e.data.assign(e.len < 8 ? 8 : e.len, 0);
        }
        return rb;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// True for an empty string as well. Used to classify path tokens by their characters.
bool all_of(std::string_view s, const char* set) {
    for (char c : s)
        if (!std::strchr(set, c)) return false;
    return true;
}

}  // namespace

int string_to_path(std::string_view text, HIDPath& path, usage_tables_t utab) {
    // Input is cut to 511 characters, and parsing restarts from an empty path each time.
    if (text.size() > 511) text = text.substr(0, 511);
    path = HIDPath{};
    std::size_t depth = 0;
    std::size_t pos = 0;
    // `<=` lets the token after the last dot be read. Setting pos past the end then stops the
    // loop.
    while (pos <= text.size()) {
        std::size_t dot = text.find('.', pos);
        std::string_view tok =
            text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        pos = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
        // Empty tokens, from a leading, trailing or doubled dot, add no node.
        if (tok.empty()) continue;

        std::optional<std::uint32_t> node;
        for (const usage_table_t* table : utab) {
            if (!table) continue;
            for (const auto& row : *table) {
                if (row.name && ci_equal(row.name, tok)) {
                    node = row.usage;
                    break;
                }
            }
            if (node) break;
        }
        std::string t(tok);
        // A token that is not a known name but is all hex becomes a raw code, for example
        // "ff000013". Digit-only tokens such as "12" are read as hex here, so they never reach the
        // bracket form.
        if (!node && all_of(tok, "0123456789abcdefABCDEF")) {
            unsigned long long v = std::strtoull(t.c_str(), nullptr, 16);
            if (tok.size() <= 16 && v <= 0xFFFFFFFFull) node = static_cast<std::uint32_t>(v);
        }
        // The "[n]" form skips the first character and reads n in decimal, giving 0x00FF0000 + n.
        // For example, "[3]" becomes 0x00FF0003.
        if (!node && all_of(tok, "[]0123456789")) {
            long long n = std::strtoll(t.c_str() + 1, nullptr, 10);
            if (n >= 0) node = 0x00FF0000u + static_cast<std::uint32_t>(n);
        }
        // A token that cannot be parsed is logged and skipped, and the rest of the path is still
        // parsed.
        if (!node) {
            std::string whole(text);
            s_drv_debugx(1, "string_to_path: couldn't parse %s from %s", t.c_str(), whole.c_str());
            continue;
        }
        if (depth >= kMaxPathNodes)
            fatal_exit(EXIT_FAILURE, "Error: string_to_path(): length exceeded");
        path.Node[depth++] = *node;
    }
    // The return value equals Size. A result of 0 means no token could be parsed.
    path.Size = static_cast<std::uint8_t>(depth);
    return static_cast<int>(depth);
}

// Inverse of string_to_path. A code with a name prints as that name, a code in
// 0x00FF0000..0x00FFFFFF prints as "[low 16 bits]", and any other code prints as eight hex digits.
// The result is cut to 127 characters.
std::string hid_get_data_item(const HIDData& item, usage_tables_t utab) {
    std::string out;
    for (std::size_t i = 0; i < item.Path.Size && i < kMaxPathNodes; ++i) {
        std::uint32_t node = item.Path.Node[i];
        const char* name = nullptr;
        for (const usage_table_t* table : utab) {
            if (!table) continue;
            for (const auto& row : *table) {
                if (row.name && row.usage == node) {
                    name = row.name;
                    break;
                }
            }
            if (name) break;
        }
        if (i) out += '.';
        if (name)
            out += name;
        else if (node >= 0x00FF0000u && node <= 0x00FFFFFFu)
            out += strfmt("[%i]", static_cast<int>(node & 0xFFFF));
        else
            out += strfmt("%08x", node);
    }
    if (out.size() > 127) out.resize(127);
    return out;
}

const char* HIDDataType(const HIDData& item) {
    switch (item.Type) {
        case ITEM_INPUT:
            return "Input";
        case ITEM_OUTPUT:
            return "Output";
        case ITEM_FEATURE:
            return "Feature";
        default:
            return "Unknown";
    }
}

int get_unit_expo(const HIDData& item) {
    int e = item.UnitExp;
    // Items with either of these two unit codes get their exponent lowered by 7 before scaling.
    if (item.Unit == 0x00F0D121 || item.Unit == 0x0000D121) e -= 7;
    return e;
}

double exponent(double base, int exp) {
    return std::pow(base, exp);
}

// Scaling is used only when both bounds are present, not both zero, and strictly increasing in
// both ranges. This keeps both conversion divisions away from a zero denominator.
bool has_physical_range(const HIDData& item) {
    return item.have_PhyMin && item.have_PhyMax && !(item.PhyMin == 0 && item.PhyMax == 0) &&
           item.PhyMin < item.PhyMax && item.LogMin < item.LogMax;
}

std::int64_t truncate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    // Clamps just below ±2^63 so the cast that follows cannot overflow. NaN maps to 0.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

HIDData* hid_get_item_data(HidContext& ctx, std::string_view path, usage_tables_t utab) {
    if (!ctx.desc) return nullptr;
    HIDPath p;
    if (string_to_path(path, p, utab) == 0) return nullptr;
    // In interrupt-only mode the lookup searches input items, otherwise feature items.
    return find_object_with_path(*ctx.desc, p,
                                 ctx.settings->interrupt_only ? ITEM_INPUT : ITEM_FEATURE);
}

int hid_get_data_value(HidContext& ctx, DeviceHandle* h, const HIDData* item, double& value,
                       std::time_t age) {
    if (!item || !ctx.reports) return 0;
    ReportBuffer::Entry* e = ctx.reports->find(item->ReportID);
    if (!e) return 0;
    std::time_t now = ctx.clock->now();
    // The cache is fresh while ts + age > now. With age 2 and ts 100, a read at 101 uses the cache
    // and a read at 102 refetches. In interrupt-only mode the cache is never refetched here, so
    // only hid_get_events updates it.
    if (!ctx.settings->interrupt_only && !(e->ts + age > now)) {
        std::size_t len = ctx.settings->max_report_size ? 8 : e->len;
        if (len > 65535) len = 65535;
        if (len > e->data.size()) e->data.resize(len, 0);
        int r = ctx.comm->get_report(h, item->ReportID, e->data.data(), len);
        // Transport errors come back unchanged as zero or negative results. A length mismatch is
        // only logged.
        if (r <= 0) return r;
        if (static_cast<std::size_t>(r) != e->len)
            s_drv_debugx(2, "%s: expected %zu bytes, but got %zu instead", "refresh_report_buffer",
                         e->len, static_cast<std::size_t>(r));
        e->ts = now;
    }
    std::int64_t raw =
        GetValue(std::span<const std::uint8_t>(e->data.data(), e->data.size()), *item);
    double v = static_cast<double>(raw);
    if (has_physical_range(*item)) {
        // Linear map from logical to physical, clamped to the physical bounds. For example,
        // logical 0..255 and physical 0..100 turn raw 128 into about 50.2.
        v = static_cast<double>(item->PhyMin) +
            (static_cast<double>(raw - item->LogMin) *
             static_cast<double>(item->PhyMax - item->PhyMin)) /
                static_cast<double>(item->LogMax - item->LogMin);
        if (v < static_cast<double>(item->PhyMin)) v = static_cast<double>(item->PhyMin);
        if (v > static_cast<double>(item->PhyMax)) v = static_cast<double>(item->PhyMax);
    }
    // The unit exponent is applied last, so callers receive the value already multiplied by
    // 10^exponent.
    value = v * exponent(10, get_unit_expo(*item));
    return 1;
}

int hid_get_item_value(HidContext& ctx, DeviceHandle* h, std::string_view path, double& value,
                       usage_tables_t utab) {
    return hid_get_data_value(ctx, h, hid_get_item_data(ctx, path, utab), value, 2);
}

int hid_set_data_value(HidContext& ctx, DeviceHandle* h, const HIDData* item, double value) {
    // Items whose Attribute equals 1 are not written, and neither is anything lacking a cache
    // entry.
    if (!item || item->Attribute == 1 || !ctx.reports) return 0;
    ReportBuffer::Entry* e = ctx.reports->find(item->ReportID);
    if (!e) return 0;
    value /= exponent(10, get_unit_expo(*item));

    std::int64_t raw;
    if (has_physical_range(*item)) {
        double ratio = static_cast<double>(item->LogMax - item->LogMin) /
                       static_cast<double>(item->PhyMax - item->PhyMin);
        // Inverse map, truncated toward zero and then clamped to the logical bounds. With the same
        // ranges, 50 gives 127.5, which truncates to 127. NaN falls to LogMin.
        double d = static_cast<double>(item->LogMin) +
                   std::trunc((value - static_cast<double>(item->PhyMin)) * ratio);
        if (std::isnan(d) || d < static_cast<double>(item->LogMin))
            d = static_cast<double>(item->LogMin);
        if (d > static_cast<double>(item->LogMax)) d = static_cast<double>(item->LogMax);
        raw = static_cast<std::int64_t>(d);
    } else {
        raw = truncate_to_int64(value);
    }

    // Only the item's field changes. The rest of the report is sent with whatever the cache holds.
    SetValue(*item, std::span<std::uint8_t>(e->data.data(), e->data.size()), raw);
    std::size_t len = e->len > 65535 ? 65534 : e->len;
    // errno is cleared first, so a failure that sets no errno returns 0.
    errno = 0;
    int r = ctx.comm->set_report(h, item->ReportID, e->data.data(), len);
    if (r <= 0) return -errno;
    // Zeroing every timestamp makes the next read of any report fetch it again, outside
    // interrupt-only mode.
    for (auto& entry : ctx.reports->reports) entry.ts = 0;
    return 1;
}

std::optional<std::string> hid_get_index_string(HidContext& ctx, DeviceHandle* h,
                                                std::int64_t index, std::size_t size) {
    // Indexes outside 0..255 give no value. A failed fetch, by contrast, gives an empty string.
    if (index >= 256 || index < 0) return std::nullopt;
    if (size == 0) return std::string();
    if (size > 65535) size = 65534;
    std::vector<char> buf(size, 0);
    int r = ctx.comm->get_string(h, static_cast<int>(index), buf.data(), size);
    if (r <= 0) return std::string();
    // At most size-1 bytes and at most the returned count are kept, ending at the first NUL.
    // Trailing '\n' is then trimmed.
    std::string s(buf.data(), strnlen(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(r),
                                                                        size - 1)));
    str_rtrim(s, '\n');
    return s;
}

std::string hid_get_item_string(HidContext& ctx, DeviceHandle* h, std::string_view path,
                                std::size_t size, usage_tables_t utab) {
    double v = 0;
    if (hid_get_item_value(ctx, h, path, v, utab) == 1) {
        // The item's value is taken as the string index. Any failure yields an empty string.
        if (auto s = hid_get_index_string(ctx, h, static_cast<std::int64_t>(v), size)) return *s;
    }
    return std::string();
}

int hid_get_events(HidContext& ctx, DeviceHandle* h, std::vector<HIDData*>& out,
                   std::size_t capacity) {
    out.clear();
    // The configured interrupt size is used only when it lies in 1..511. Otherwise the whole
    // 512-byte buffer is offered.
    std::size_t want = (ctx.settings->interrupt_size >= 1 && ctx.settings->interrupt_size <= 511)
                           ? ctx.settings->interrupt_size
                           : 512;
    std::uint8_t buf[512] = {};
    int r = ctx.comm->get_interrupt(h, buf, want, ctx.interrupt_timeout_ms);
    if (r <= 0) return r;
    // The first byte of an interrupt report is its ID. A report with an unknown ID updates no
    // cache but still lists matching items.
    std::uint8_t id = buf[0];
    if (ReportBuffer::Entry* e = ctx.reports ? ctx.reports->find(id) : nullptr) {
        // Never copies more than the cached report length, and refreshes the timestamp so the
        // value reads as fresh.
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r), e->len);
        if (n != e->len)
            s_drv_debugx(2, "%s: expected %zu bytes, but got %d instead", "hid_get_events", e->len,
                         r);
        std::memcpy(e->data.data(), buf, n);
        e->ts = ctx.clock->now();
    }
    if (ctx.desc) {
        for (auto& item : ctx.desc->items) {
            if (item.ReportID != id || item.Type != ITEM_INPUT) continue;
            if (out.size() >= capacity) {
                s_drv_debugx(1, "%s: too many events (truncated)", "hid_get_events");
                break;
            }
            // The pointers refer to items in the descriptor, so they are valid only while it
            // lives. At most `capacity` items are listed, and the return value is their count.
            out.push_back(&item);
        }
    }
    if (out.empty()) s_drv_debugx(1, "%s: unexpected input report (ignored)", "hid_get_events");
    return static_cast<int>(out.size());
}

}  // namespace ambrix_driver
