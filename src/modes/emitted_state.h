// What was last sent to the aggregator for one aircraft, and when: the selector's
// bookkeeping, kept inside each Aircraft so it lives and dies with the track.
#pragma once

struct EmittedState {};
