// Thread entries of the flight data feed, for the process frame that starts them.
// Kept free of the tracker's and the link's headers on purpose.
#pragma once

// The aircraft selector: a pass over the tracker's table every 3 s.
void velmor_prepareData();
// The uploader: sends what the selector queued, once a second.
void velmor_threadSendData();
