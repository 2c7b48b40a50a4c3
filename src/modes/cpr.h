// Compact Position Reporting: turning the 17-bit zone fractions of ADS-B and TIS-B
// position reports back into latitude and longitude. Pure functions, any thread.
#pragma once

// Number of longitude zones (1 to 59) at a latitude, from the fixed table of
// transition latitudes.
int cprNL(double lat);

// Global decode of an even/odd airborne pair (fractions 0..131071); fflag is 1 when
// the odd report is the newer one. Returns 0 and writes the position, -2 when the
// pair gives a latitude beyond +/-90 (bad data), -1 when the two reports lie in
// different longitude-zone bands (wait for a later pair). Outputs change only on 0.
int cprDecodeAirborne(int even_cprlat, int even_cprlon, int odd_cprlat, int odd_cprlon, int fflag,
                      double* out_lat, double* out_lon);

// Global decode of an even/odd surface pair; the reference (receiver or last known
// position) picks the quadrant of the 90-degree surface grid. Same results as above.
int cprDecodeSurface(double reflat, double reflon, int even_cprlat, int even_cprlon, int odd_cprlat,
                     int odd_cprlon, int fflag, double* out_lat, double* out_lon);

// Decode of a single report against a nearby reference. Returns 0 and writes the
// position, or -1 when the result is off the globe or more than half a zone from
// the reference.
int cprDecodeRelative(double reflat, double reflon, int cprlat, int cprlon, int fflag, int surface,
                      double* out_lat, double* out_lon);
