// The version of the programs this project ships (tovrel and the stand-ins),
// as their --version prints it; the release archive's name carries it too
// (the build reads these three lines). The runtime library has a version of
// its own (lib/version.h).
#pragma once

#define TOVREL_VERSION_MAJOR 7
#define TOVREL_VERSION_MINOR 7
#define TOVREL_VERSION_BUILD 26170
