// The runtime library's version, carried in crash reports and in the marker
// text by which the client recognises the runtime's interface version.
#pragma once

#define ZELKA_MAJOR_VERSION 7
#define ZELKA_MINOR_VERSION 7
#define ZELKA_RELEASE 0
#define ZELKA_VERSION_STRING "7.7.0"
