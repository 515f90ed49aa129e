/*
 * Declares the PowerCOM subdriver's exported data and converters: the vendor usage table, the
 * usage table list, the HID-to-variable mapping, the beeper lookup, one lookup record per status
 * or voltage converter, and the timer records. The *_fun converters turn a raw report value into
 * optional text. The *_nuf encoders go the other way, turning optional command text into an
 * optional raw number, where an empty result means the write is refused. The stay-off timer has an
 * encoder but no decoder.
 */
#pragma once
// PowerCOM subdriver tables.

#include "hid_types.hpp"

namespace ambrix_driver {

extern const usage_table_t powercom_usage_lkp;
extern const usage_tables_t powercom_utab;
extern const mapping_table_t powercom_hid2var;

extern const lookup_table_t powercom_beeper_info;

// Converter records.
extern const lookup_table_t powercom_online_conversion;
extern const lookup_table_t powercom_lowbatt_conversion;
extern const lookup_table_t powercom_trim_conversion;
extern const lookup_table_t powercom_boost_conversion;
extern const lookup_table_t powercom_overload_conversion;
extern const lookup_table_t powercom_upsfail_conversion;
extern const lookup_table_t powercom_replacebatt_conversion;
extern const lookup_table_t powercom_test_conversion;
extern const lookup_table_t powercom_shutdownimm_conversion;
extern const lookup_table_t powercom_voltage_conversion;
extern const lookup_table_t powercom_startup_info;
extern const lookup_table_t powercom_shutdown_info;
extern const lookup_table_t powercom_stayoff_info;

// Each status converter tests bits of one raw vendor status word and turns the outcome into flag
// text.
std::optional<std::string> powercom_online_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_lowbatt_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_trim_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_boost_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_overload_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_upsfail_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_replacebatt_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_test_conversion_fun(ConverterContext& ctx, double value);
std::optional<std::string> powercom_shutdownimm_conversion_fun(ConverterContext& ctx, double value);
// Multiplies the raw vendor voltage by 4.
std::optional<std::string> powercom_voltage_conversion_fun(ConverterContext& ctx, double value);

// Timer fields. Shutdown delays: minutes in the low byte, seconds in the high byte, plus a
// mode bit (0x4000 restart when power returns, 0x8000 stay off). Start delays: minutes,
// high byte first.
std::optional<std::string> powercom_startup_fun(ConverterContext& ctx, double value);
// Takes seconds from the text or from ups.delay.start and encodes whole minutes.
std::optional<double> powercom_startup_nuf(ConverterContext& ctx,
                                           std::optional<std::string_view> text);
std::optional<std::string> powercom_shutdown_fun(ConverterContext& ctx, double value);
std::optional<double> powercom_shutdown_nuf(ConverterContext& ctx,
                                            std::optional<std::string_view> text);
// Same encoding as the shutdown encoder, but with the 0x8000 stay-off bit.
std::optional<double> powercom_stayoff_nuf(ConverterContext& ctx,
                                           std::optional<std::string_view> text);

}  // namespace ambrix_driver
