// Fuzz target for the floppy channel over an image the guest has written:
// the input is the image file (any size, any bytes). The host side receives
// and sends on it; a received text never exceeds its area, and a text sent
// reads back unchanged from the guest's side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/wrapper/floppyio.h"

using namespace FloppyIONS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || !fuzz_slot::enter()) return 0;
    if (!fuzz_slot::put_file("floppy.img", data, size)) return 0;
    int flags = F_KEEPDATA | F_NOCREATE;
    if (size > 0 && (data[0] & 1)) flags |= F_GUESTSIDE;
    {
        FloppyIO channel("floppy.img", flags);
        std::string text;
        int n = channel.receive(&text);
        if (n > 14335 || (n >= 0 && static_cast<size_t>(n) != text.size())) abort();
    }
    std::string sent(reinterpret_cast<const char*>(data), size < 14334 ? size : 14334);
    sent = sent.substr(0, sent.find('\0'));
    FloppyIO host("floppy.img", F_KEEPDATA | F_NOCREATE);
    if (host.send(sent) != static_cast<int>(sent.size())) abort();
    FloppyIO guest("floppy.img", F_KEEPDATA | F_NOCREATE | F_GUESTSIDE);
    std::string got;
    if (guest.receive(&got) < 0 || got != sent) abort();
    return 0;
}
