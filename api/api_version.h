// The marker text by which the client tells the runtime's interface version
// from the executable file without running it. Nothing in the program reads
// it; the build makes the linker keep it in every executable that links the
// runtime.
#pragma once

extern const char* api_version;
