/*
 * Fills the static function table the audio server calls through and exposes it together with the
 * driver's reference. The table links each interface slot to a plugin_ function defined elsewhere.
 */
#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/kelvane_driver.h"

namespace kel::driver {
namespace {

// The initialiser is positional, so the entries must keep the order of the interface struct; the
// leading null fills the slot COM reserves.
AudioServerPlugInDriverInterface kDriverInterface = {
    nullptr,
    plugin_query_interface,
    plugin_add_ref,
    plugin_release,
    plugin_initialize,
    plugin_create_device,
    plugin_destroy_device,
    plugin_add_device_client,
    plugin_remove_device_client,
    plugin_perform_device_configuration_change,
    plugin_abort_device_configuration_change,
    plugin_has_property,
    plugin_is_property_settable,
    plugin_get_property_data_size,
    plugin_get_property_data,
    plugin_set_property_data,
    plugin_start_io,
    plugin_stop_io,
    plugin_get_zero_timestamp,
    plugin_will_do_io_operation,
    plugin_begin_io_operation,
    plugin_do_io_operation,
    plugin_end_io_operation,
};

}  // namespace

AudioServerPlugInDriverInterface* driver_interface_table() { return &kDriverInterface; }

// The reference is a pointer to a pointer to the table, so it comes from the driver object and not
// from the table itself.
AudioServerPlugInDriverRef driver_reference() { return KelvaneDriver::instance().reference(); }

}  // namespace kel::driver
