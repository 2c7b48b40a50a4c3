#include "main/app.h"
#include "main/health.h"

int main(int argc, char** argv) {
    // The status command reads the running daemon's files and never starts one.
    if (station_isStatusCommand(argc, argv)) return station_statusMain(argc, argv);
    return app_main(argc, argv);
}
