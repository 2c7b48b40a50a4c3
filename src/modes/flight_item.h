// One aircraft's queued update: a presence flag and a value per field of the wire
// message FlightData. A new item has every flag clear and every value zero. A plain
// record so that every producer (the selector, the UAT intake) can fill one without
// depending on the queues that carry it.
#pragma once

#include <cstdint>

struct FlightItem {
    uint8_t kind = 0;        // 5 once queued by the selector
    uint64_t timestamp = 0;  // wall-clock ms when the selector started on this aircraft

    bool has_addr = false;
    int32_t addr = 0;
    bool has_callsign = false;
    char callsign[9] = {};
    bool has_altitude = false;
    int32_t altitude = 0;
    bool has_altitude_geo = false;
    int32_t altitude_geo = 0;
    bool has_position = false;  // latitude and longitude together
    double latitude = 0;
    double longitude = 0;
    bool has_heading = false;  // tens of degrees
    int32_t heading = 0;
    bool has_gnd_speed = false;  // tens of knots
    int32_t gnd_speed = 0;
    bool has_ias = false;  // tens of knots
    int32_t ias = 0;
    bool has_vert_rate = false;  // tens of ft/min
    int32_t vert_rate = 0;
    bool has_squawk = false;
    int32_t squawk = 0;
    bool has_airborne = false;
    bool airborne = false;
    bool has_is_mlat = false;
    bool is_mlat = false;
    bool has_is_978 = false;
    bool is_978 = false;
    bool has_nav_altitude_fms = false;
    int32_t nav_altitude_fms = 0;
    bool has_nav_altitude_mcp = false;
    int32_t nav_altitude_mcp = 0;
    bool has_nav_qnh = false;
    int32_t nav_qnh = 0;
    bool has_nav_heading = false;
    int32_t nav_heading = 0;
    bool has_nav_altitude_src = false;
    int32_t nav_altitude_src = 0;       // raw NavAltitudeSource
    uint32_t nav_altitude_src_mask = 0;  // bit 7 aircraft, bit 8 MCP, bit 9 FMS

    // Presence-only: set means the mode is on.
    bool nav_modes_autopilot = false;
    bool nav_modes_vnav = false;
    bool nav_modes_alt_hold = false;
    bool nav_modes_approach = false;
    bool nav_modes_lnav = false;
    bool nav_modes_tcas = false;

    bool has_wind_dir = false;  // derived wind, tens of degrees
    int32_t wind_dir = 0;
    bool has_wind_speed = false;  // knots
    int32_t wind_speed = 0;
    bool has_temperature = false;  // derived, whole degrees Celsius
    int32_t temperature = 0;
    bool has_pos_nic = false;
    uint32_t pos_nic = 0;
    bool has_nic_baro = false;
    bool nic_baro = false;
    bool has_nac_p = false;
    uint32_t nac_p = 0;
    bool has_nac_v = false;
    uint32_t nac_v = 0;
    bool has_sil = false;
    uint32_t sil = 0;
    bool has_sil_type = false;
    int32_t sil_type = 0;
    bool has_gnd_speed_full = false;
    double gnd_speed_full = 0;
    bool has_vert_rate_full = false;
    int32_t vert_rate_full = 0;
    bool has_ias_full = false;
    uint32_t ias_full = 0;
    bool has_heading_full = false;
    double heading_full = 0;
    bool has_tas = false;
    uint32_t tas = 0;
    bool has_track = false;
    double track = 0;
    bool has_true_heading = false;
    double true_heading = 0;
    bool has_adsb_version = false;
    int32_t adsb_version = 0;
    bool has_adsr_version = false;
    int32_t adsr_version = 0;
    bool has_tisb_version = false;
    int32_t tisb_version = 0;
    bool has_mrar_wind_speed = false;
    double mrar_wind_speed = 0;
    bool has_mrar_wind_dir = false;
    double mrar_wind_dir = 0;
    bool has_mrar_pressure = false;
    double mrar_pressure = 0;
    bool has_mrar_temperature = false;
    double mrar_temperature = 0;
    bool has_mrar_turbulence = false;
    int32_t mrar_turbulence = 0;
    bool has_mrar_humidity = false;
    double mrar_humidity = 0;
    bool has_roll = false;
    double roll = 0;
};
