// What was last sent to the aggregator for one aircraft, and when: the selector's
// bookkeeping, kept inside each Aircraft so it lives and dies with the track.
// Zero-initialised with the aircraft, so the first pass finds every field due.
// Times are wall-clock seconds; values are kept in the form they are compared in.
#pragma once

#include <cstdint>

struct EmittedState {
    char callsign[9] = {};
    uint64_t callsign_time = 0;

    uint8_t airborne = 0;  // 0 on ground, 1 airborne
    uint64_t airborne_time = 0;

    int alt_geom = 0;
    uint64_t alt_geom_time = 0;
    int alt_baro = 0;
    uint64_t alt_baro_time = 0;

    unsigned pos_nic = 0;
    uint64_t pos_nic_time = 0;

    float mag_heading = 0;  // heading / 10
    uint64_t mag_heading_time = 0;

    float gs = 0;  // speed / 10
    uint64_t gs_time = 0;

    int geom_rate = 0;  // rate / 10, truncated toward zero
    uint64_t geom_rate_time = 0;
    int baro_rate = 0;
    uint64_t baro_rate_time = 0;

    unsigned squawk = 0;
    uint64_t squawk_time = 0;

    unsigned ias = 0;  // speed / 10
    uint64_t ias_time = 0;

    unsigned nav_modes = 0;
    uint64_t nav_modes_time = 0;

    unsigned nav_altitude_fms = 0;
    uint64_t nav_altitude_fms_time = 0;
    unsigned nav_altitude_mcp = 0;
    uint64_t nav_altitude_mcp_time = 0;

    float nav_qnh = 0;
    uint64_t nav_qnh_time = 0;

    int nic_baro = 0;
    uint64_t nic_baro_time = 0;
    int nac_p = 0;
    uint64_t nac_p_time = 0;
    int nac_v = 0;
    uint64_t nac_v_time = 0;
    int sil = 0;
    uint64_t sil_time = 0;

    unsigned tas = 0;
    uint64_t tas_time = 0;

    float track = 0;
    uint64_t track_time = 0;
    float true_heading = 0;
    uint64_t true_heading_time = 0;
    float roll = 0;
    uint64_t roll_time = 0;

    int16_t temperature = 0;  // derived, whole degrees Celsius
    uint64_t temperature_time = 0;

    int16_t wind_dir = 0;    // derived, tens of degrees
    int16_t wind_speed = 0;  // derived, knots
    uint64_t wind_time = 0;

    float mrar_wind_speed = 0;
    uint64_t mrar_wind_time = 0;
    float mrar_pressure = 0;
    uint64_t mrar_pressure_time = 0;
    float mrar_temperature = 0;
    uint64_t mrar_temperature_time = 0;
    float mrar_humidity = 0;
    uint64_t mrar_humidity_time = 0;
    int mrar_turbulence = 0;
    uint64_t mrar_turbulence_time = 0;

    int adsb_version = 0;
    uint64_t adsb_version_time = 0;
    int adsr_version = 0;
    uint64_t adsr_version_time = 0;
    int tisb_version = 0;
    uint64_t tisb_version_time = 0;
};
