// The VM front end stand-in (VBoxHeadless).
#include "sim/vbox/frontend.h"

int main(int argc, char** argv) { return frontend_main(argc, argv); }
