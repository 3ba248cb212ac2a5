#include "tovrel/wrapper/engine_choice.h"

#include "tovrel/engine/vbox/vbox_vboxmanage.h"

VBOX_VM* make_engine() { return new vboxmanage::VBOX_VM(); }
