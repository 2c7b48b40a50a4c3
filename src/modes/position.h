// Turning stored CPR reports into positions: global pair decoding, relative decoding
// against the last position or the receiver, range and speed checks, and the integrity
// (NIC and containment radius) of each report.
#pragma once

#include <cstdint>

#include "modes/modes_message.h"

struct Aircraft;

// Runs after the tracker stored a new CPR report of mm in a (the tracker holds the
// table lock). Times are the message's reception time.
void positionUpdate(ModesMessage* mm, Aircraft* a);

// NIC and Rc (metres, 0 unknown) of the position report in mm for aircraft a.
void positionIntegrity(const ModesMessage* mm, const Aircraft* a, unsigned* nic, unsigned* rc);

// Whether a move from a's current position to lat/lon is possible by `now`.
bool positionSpeedCheck(const Aircraft* a, int surface, double lat, double lon, uint64_t now);

// Distance in metres over the Earth's surface.
double greatCircleMeters(double lat1, double lon1, double lat2, double lon2);
// The same from the receiver (modesSettings().station_lat/lon) to lat/lon, bit for bit,
// with the receiver's sine and cosine kept instead of computed for every report.
double greatCircleFromStation(double lat, double lon);
// greatCircleFromStation(lat, lon) > limit, the same answer every time, without the
// trigonometry for a position plainly within the limit (the range checks' usual case).
bool beyondStationRange(double lat, double lon, double limit);
