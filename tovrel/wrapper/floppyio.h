// The floppy channel: short texts passed between host and guest through an
// image file that the hypervisor shows the guest as a floppy disk. The image
// holds one data area per direction and one control byte per area; a writer
// fills its area and sets the byte to 1, the reader takes the text and sets
// it back to 0.
//
// Image layout (an interface with the software inside the VM; must not
// change), 28672 bytes:
//   offset     0, 14335 bytes: host -> guest area
//   offset 14335, 14335 bytes: guest -> host area
//   offset 28670: control byte of the host -> guest area
//   offset 28671: control byte of the guest -> host area
// A text fills the start of its area (at most 14334 bytes), zero bytes follow.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace FloppyIONS {

// The longest text a data area holds.
constexpr size_t MAX_TEXT = 14334;

// Open flags, combinable.
enum {
    F_KEEPDATA = 1,   // do not zero the image after opening
    F_NOCREATE = 2,   // open the existing image untruncated (created if missing)
    F_WAITPEER = 4,   // send/receive wait for the peer
    F_THROW = 8,      // errors throw FloppyIOException
    F_GUESTSIDE = 16  // use the guest's side of the layout
};

class FloppyIOException : public std::exception {
public:
    int code;
    std::string message;

    FloppyIOException() : code(0) {}
    FloppyIOException(int c, const std::string& m);
    // The message, ". Error code = " and the code.
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

// Filled with code and message before a copy of it is thrown.
extern FloppyIOException __FloppyIOExceptionSingleton;

class FloppyIO {
public:
    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Number of text bytes written (the text is cut at 14334), or -1 (stream
    // failure), -2 (peer did not take it in time), -4 (not ready).
    int send(std::string text);
    // Length of the received text, or -1, -2 or -4 as for send.
    int receive(std::string* text);
    // The received text; "" after a failure (see errorCode).
    std::string receive();
    // Zeroes the whole image; sets -4 when the stream is not ready.
    void reset();
    bool ready();
    // Forgets the recorded error and the stream's failure state.
    void clear();
    // 0 when the byte at controlOffset reads `state`; -2 after `timeout`
    // seconds (0 = no limit), -1 when the stream fails.
    int waitForSync(int controlOffset, char state, int timeout);
    // Records an error (newest text first, older ones nested in
    // parentheses) and returns `code`, or throws with F_THROW.
    int setError(int code, std::string message);

    int inputOffset;
    int inputSize;
    int outputOffset;
    int outputSize;
    int inputControlOffset;
    int outputControlOffset;
    bool waitForPeer;
    int syncTimeout;
    int errorCode;
    std::string errorText;
    bool throwOnError;

private:
    std::unique_ptr<std::fstream> fIO;

public:
    int imageSize;
};

}  // namespace FloppyIONS
