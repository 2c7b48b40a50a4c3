// The process-wide stop flag: 0 while running, set once to 1 by SIGINT/SIGTERM and
// polled by every loop. Nothing sets it back.
#pragma once

#include <chrono>

bool stop_requested();
void stop_request();
// Sleeps up to `total`, waking early as soon as the stop flag is set.
// Returns false when the stop flag ended the sleep.
bool stop_sleep(std::chrono::milliseconds total);
// A descriptor that becomes readable (POLLIN) when the stop flag is set, for threads
// that wait in poll on other descriptors too; never read it. -1 if it could not be made.
int stop_fd();
// Tests only: clear the flag again so one process can run several start/stop cycles.
void stop_resetForTests();
