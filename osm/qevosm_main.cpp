/*
 * Passes the command line to OsmMain and exits with its result.
 */
#include "osm/Osm.h"

int main(int argc, char** argv) { return static_cast<int>(OsmMain(argc, argv)); }
